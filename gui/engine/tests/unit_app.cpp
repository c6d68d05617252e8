// Application and manager set, run on a test plugin table (this file links its own
// gre_static_plugins in place of the program's).
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"

using wox_test::LevelGuard;
using wox_test::LogCapture;
using wox_test::wait_until;

namespace {

// Checks how an application is created, run and freed: plugin start and stop, option strings,
// names and paths, screens, event delivery, logging and the in-memory renderer. The plugins come
// from a table defined here, and their init and fini functions write to one shared call log. Other
// tests' applications add to that log as well, so a test that compares it clears it first. Where a
// loop has to run, it is either put on a worker thread or given its quit event beforehand so that
// it returns on the test's own thread.
struct PluginLog {
  std::mutex m;
  std::vector<std::string> calls;
  int fail_init = 0;  // the "beta" plugin fails its init
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(s);
  }
};
// Process-wide, because the plugin callbacks get nothing of the test's but their own name as user
// data.
PluginLog g_plugins;

// Logs the name with its joined options, as in "init beta [b]"; null options show as "[]". A
// non-zero result reports failure.
int p_init(gr_application_t*, const char* opts, void* user) {
  g_plugins.add(std::string("init ") + (const char*)user + " [" + (opts ? opts : "") + "]");
  return strcmp((const char*)user, "beta") == 0 && g_plugins.fail_init ? 1 : 0;
}
void p_fini(gr_application_t*, void* user) { g_plugins.add(std::string("fini ") + (const char*)user); }

int fill(gr_plugin_info_t* info, const char* name) {
  memset(info, 0, sizeof *info);
  info->name = strdup(name);
  // A second copy, so name and user_data do not share storage and can be released independently.
  info->user_data = strdup(name);
  info->init = p_init;
  info->fini = p_fini;
  info->version[0] = 5;
  return 0;
}
int info_alpha(gr_plugin_info_t* i) { return fill(i, "alpha"); }
int info_beta(gr_plugin_info_t* i) { return fill(i, "beta"); }
// Reports success and has an init function but no name, so only the name check can reject it.
int info_noname(gr_plugin_info_t* i) {
  memset(i, 0, sizeof *i);
  i->init = p_init;
  return 0;
}
// The non-zero result is what turns this entry down; the record stays empty.
int info_refuses(gr_plugin_info_t* i) {
  memset(i, 0, sizeof *i);
  return 1;
}
// Has a name but no init function, the counterpart of the entry without a name.
int info_noinit(gr_plugin_info_t* i) {
  memset(i, 0, sizeof *i);
  i->name = strdup("noinit");
  return 0;
}

}  // namespace

extern "C" {
// The three unusable entries stand between alpha and beta, so beta being loaded shows that a
// rejected entry does not end the walk. The table sits outside the unnamed namespace because the
// engine has to link to it by name.
gr_plugin_info_fn gre_static_plugins[] = {info_alpha, info_noname, info_refuses, info_noinit, info_beta, nullptr};
}

namespace {

const std::string k_model_text = wox_test::mini_model("screen main default\nscreen other\n");
// Points into the constant string above, which must therefore be defined first and never change.
const char* k_model = k_model_text.c_str();

TEST(Application, OptionStringsJoinValuesOfOneName) {
  const char* opts[] = {"greio", "channel=plop", "logger", "syslogx", "greio", "queue"};
  // The count is in strings, not pairs: 4 covers the first two pairs, so the second "greio" is not
  // seen. With 6 it is, and its value is joined on with a comma. The caller frees the result.
  char* g = gr_application_option_string(opts, 4, "greio");
  EXPECT_STREQ("channel=plop", g);
  free(g);
  g = gr_application_option_string(opts, 6, "greio");
  EXPECT_STREQ("channel=plop,queue", g);
  free(g);
  g = gr_application_option_string(opts, 6, "logger");
  EXPECT_STREQ("syslogx", g);
  free(g);
  // A name that does not occur gives null, not an empty string.
  EXPECT_EQ(nullptr, gr_application_option_string(opts, 6, "timer"));
}

TEST(Application, CreatesManagersAndPluginsInOrder) {
  LevelGuard lg(1);
  LogCapture cap;
  g_plugins.calls.clear();
  // Eight strings make four pairs. The two for "alpha" are apart on purpose: its init must still
  // get them as one string, "a=1,c".
  const char* opts[] = {"alpha", "a=1", "beta", "b", "model_mgr", "mem_stats=0,user_lib_path=/lib/x", "alpha", "c"};
  gr_application_t* app = gr_application_create_args(k_model, GR_SOURCE_TEXT, opts, 8);
  ASSERT_NE(nullptr, app);
  EXPECT_EQ(7u, app->kind);
  // A model passed as text has no path to take a name from, so the fixed name is used and the
  // directory is empty.
  EXPECT_STREQ("qvengine", app->name);
  EXPECT_STREQ("", app->dir);
  EXPECT_EQ(1u, app->flags & 1);
  EXPECT_STREQ("/lib/x", app->user_lib_path);
  EXPECT_STREQ("main", app->default_screen);
  EXPECT_EQ(60, app->fps);
  gr_app_managers_t* m = app->managers;
  EXPECT_NE(nullptr, m->data);
  EXPECT_NE(nullptr, m->io);
  EXPECT_NE(nullptr, m->timer);
  EXPECT_NE(nullptr, m->resource);
  EXPECT_EQ(app, m->render->app);
  // Of the five table entries only alpha and beta count.
  EXPECT_EQ(2, m->plugin_count);
  EXPECT_EQ((std::vector<std::string>{"init alpha [a=1,c]", "init beta [b]"}), g_plugins.calls);
  EXPECT_TRUE(cap.has("Invalid plugin: missing name"));
  EXPECT_TRUE(cap.has("Invalid plugin: missing init function"));
  gr_application_free(app);
  // beta was started last and is also the last to stop, so plugins are not finalised in reverse
  // order.
  EXPECT_EQ("fini beta", g_plugins.calls.back());
}

TEST(Application, PathNameAndDirectory) {
  // The process id keeps test runs at the same time out of each other's directory.
  std::string dir = "/tmp/wox_gui_app_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  std::string path = dir + "/NUVIK.gapp";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the application reads it.
  std::ofstream(path) << wox_test::mini_model("screen s1 default\n");
  gr_application_t* app = gr_application_create(path.c_str());
  ASSERT_NE(nullptr, app);
  EXPECT_STREQ(dir.c_str(), app->dir);
  EXPECT_STREQ("NUVIK.gapp", app->name);
  gr_application_free(app);
  unlink(path.c_str());
  rmdir(dir.c_str());

  LogCapture cap;
  errno = 0;
  EXPECT_EQ(nullptr, gr_application_create((dir + "/missing.gapp").c_str()));
  EXPECT_TRUE(cap.has("Can't load model from [" + dir + "/missing.gapp]: -1"));
  EXPECT_EQ(nullptr, gr_application_create_args(nullptr, 0, nullptr, 0));
  // The model text itself is well formed here, which leaves the source kind 7 as the reason for
  // the refusal.
  EXPECT_EQ(nullptr, gr_application_create_args(wox_test::mini_model("screen a default").c_str(), 7, nullptr, 0));
}

TEST(Application, PluginInitFailureFailsCreation) {
  LogCapture cap;
  g_plugins.calls.clear();
  // beta follows alpha in the table, so alpha is already running when beta fails. The failed init
  // is logged but gets no matching fini.
  g_plugins.fail_init = 1;
  EXPECT_EQ(nullptr, gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0));
  // Reset straight after a non-fatal check, so the flag cannot stay set and break the tests that
  // follow.
  g_plugins.fail_init = 0;
  // alpha was initialised and is finalised again with the half-made application.
  EXPECT_EQ((std::vector<std::string>{"init alpha []", "init beta []", "fini alpha"}), g_plugins.calls);
}

TEST(Application, RunsOnWorkerAndQuitsFromAnotherThread) {
  gr_application_t* app = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  struct Seen {
    std::mutex m;
    std::vector<std::string> names;
    std::vector<int> sizes;
    std::thread::id thread;
  } seen;
  gr_application_add_event_listener(
      app, nullptr,
      [](gr_application_t*, gr_event_t* ev, void* user) {
        Seen* s = (Seen*)user;
        std::lock_guard<std::mutex> g(s->m);
        // The screen manager's own start-up events come at a time of their own.
        if (strcmp(ev->name, "gre.init") == 0 || strncmp(ev->name, "gre.screenshow.", 15) == 0) return;
        s->names.push_back(ev->name);
        s->sizes.push_back(ev->data_size);
        s->thread = std::this_thread::get_id();
      },
      &seen);
  int rc = -9;
  std::thread worker([&] { rc = gr_application_run(app); });
  // Until the loop runs there is no other thread to send to, which is the case under test.
  EXPECT_TRUE(wait_until([&] { return gr_iomgr_loop_running(app->managers->io) == 1; }));
  int32_t v = 3;
  EXPECT_EQ(0, gr_application_send_event(app, "target", "updateCarData", "4s1 v", &v, 4));
  // The pointer is valid but the size is 0, and the listener must see size 0.
  EXPECT_EQ(0, gr_application_send_event(app, nullptr, "tick", nullptr, &v, 0));  // no data with size 0
  // An event without a name is refused and so must be missing from the recorded names.
  EXPECT_EQ(-1, gr_application_send_event(app, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(0, gr_application_quit(app));
  // Read before the join, since a joined thread object no longer has the id of its thread.
  std::thread::id worker_id = worker.get_id();
  // After the join nothing else writes rc or the record, so both are read below without the lock.
  worker.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ((std::vector<std::string>{"gre.internalinit", "updateCarData", "tick", "gre.quit"}), seen.names);
  EXPECT_EQ(4, seen.sizes[1]);
  EXPECT_EQ(0, seen.sizes[2]);
  EXPECT_EQ(worker_id, seen.thread);
  gr_application_free(app);
  EXPECT_EQ(-1, gr_application_quit(nullptr));
}

TEST(Application, NoDefaultScreenRunsNothing) {
  LevelGuard lg(1);
  LogCapture cap;
  gr_application_t* app = gr_application_create_args(wox_test::mini_model("screen plain\n").c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  int events = 0;
  gr_application_add_event_listener(
      app, nullptr, [](gr_application_t*, gr_event_t*, void* u) { ++*(int*)u; }, &events);
  // Can be called on the test's own thread because it fails at once instead of looping; not even a
  // start-up event is sent.
  EXPECT_EQ(-1, gr_application_run(app));
  EXPECT_EQ(0, events);
  EXPECT_TRUE(cap.has("No default screen in application file"));
  gr_application_free(app);
}

TEST(Application, DuplicateScreensReplaceWithWarning) {
  LevelGuard lg(1);
  LogCapture cap;
  gr_application_t* app = gr_application_create_args(wox_test::mini_model("screen a default\n").c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  gr_screenmgr_t* sm = app->managers->screen;
  // Kept now, because after the replacement a lookup of "a" finds the second screen.
  gr_screen_t* first = gr_application_find_screen(app, "a");
  gr_screen_t* second = sm->screen_create(sm, "a", app);
  second->flags = 1;
  gr_screen_t* b = sm->screen_create(sm, "b", app);
  // b carries the default bit as well, yet the default name must stay "a", the one set first.
  b->flags = 1;
  EXPECT_EQ(0, gr_application_add_screen(app, second));
  EXPECT_EQ(0, gr_application_add_screen(app, b));
  EXPECT_TRUE(cap.has("Duplicate screen names [a] detected"));
  EXPECT_EQ(second, gr_application_find_screen(app, "a"));
  EXPECT_STREQ("a", app->default_screen);
  // The application no longer finds the replaced screen, so the test frees it itself.
  sm->screen_free(sm, first);  // the replaced screen does not take the default name with it
  EXPECT_STREQ("a", app->default_screen);
  gr_application_free(app);
}

TEST(Application, RepeatedScreenNameKeepsTheDefaultAndRunsOnIt) {
  // The second "a" has no default flag of its own; the third default stays "a".
  std::string model = wox_test::mini_model("screen a default\nscreen a\nscreen b default\n");
  gr_application_t* app = gr_application_create_args(model.c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  ASSERT_STREQ("a", app->default_screen);
  gr_screen_t* a = gr_application_find_screen(app, "a");
  ASSERT_NE(nullptr, a);
  // The surviving "a" has the default bit even though the model's second "a" lacks it.
  EXPECT_EQ(1u, a->flags & 1);
  // Queued before the loop starts, so the run below reaches it and returns without a worker
  // thread.
  gr_application_quit(app);
  EXPECT_EQ(0, gr_application_run(app));
  EXPECT_EQ(a, gr_current_screen(app));
  gr_application_free(app);
}

TEST(Application, ScreenDirtyListCoversTheModelsDisplay) {
  gr_application_t* app =
      gr_application_create_args(wox_test::mini_model("screen a default\n").c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  gr_screenmgr_t* sm = app->managers->screen;
  // Both corners belong to the rectangle: 10 to 19 is ten pixels, and likewise a width of 100 ends
  // at 99.
  gr_rect_t r = {10, 10, 19, 19};
  sm->add_dirty(sm, &r);
  const gr_dirty_list_t* d = gr_screenmgr_dirty(sm);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(99, d->bounds.x2);  // the model's 100 x 50
  EXPECT_EQ(49, d->bounds.y2);
  ASSERT_EQ(1u, d->count);
  EXPECT_EQ(10, d->rects[0].x1);
  EXPECT_EQ(19, d->rects[0].y2);
  gr_application_free(app);
}

// Every line an application writes through its log callback.
struct AppLogLines {
  std::vector<std::string> v;
  // Registers its own address and never takes it back, so the object has to outlive the
  // application; the tests free the application before this leaves scope.
  explicit AppLogLines(gr_application_t* app) {
    gr_register_log_cb(
        app, [](gr_application_t*, int, const char* t, void* u) { ((AppLogLines*)u)->v.push_back(t); }, this,
        nullptr);
  }
};

TEST(Application, DebugCommandsAndSysinfo) {
  // Command 0 sets the level and returns the one before. The next call restores the saved level
  // and must therefore return 1, which is also what LevelGuard relies on.
  int prev = gr_application_debug(nullptr, 0, 1, 0);
  EXPECT_EQ(1, gr_application_debug(nullptr, 0, prev, 0));
  gr_application_t* app = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  AppLogLines lines(app);
  {
    LevelGuard lg(2);
    EXPECT_EQ(0, gr_application_debug(app, 1, 0, 0));
  }
  std::string all;
  for (auto& l : lines.v) all += l + "\n";
  EXPECT_NE(std::string::npos, all.find("SYSINFO:BUILD_DATE=Jul 26 2017,BUILD_VERSION=5.0.0.0"));
  EXPECT_NE(std::string::npos, all.find("SYSINFO:OS=vxworks,VERSION=unknown,CPU=unknown,"));
  EXPECT_NE(std::string::npos, all.find("RENDERER=memory"));
  EXPECT_EQ(std::string::npos, all.find("HWINFO"));
  EXPECT_NE(std::string::npos, all.find("SYSINFO:PLUGIN=alpha,PLUGIN_VERSION=5.0.0.0"));
  EXPECT_NE(std::string::npos, all.find("SYSINFO:APPNAME=qvengine,BUNDLE_VERSION=1.0"));
  // Command 5 stores a setting; its two strings travel as integers, hence the casts.
  gr_application_debug(app, 5, (intptr_t)"key", (intptr_t)"value");
  EXPECT_STREQ("value", (char*)gr_string_map_get(app->settings, "key"));
  gr_application_free(app);
}

TEST(Application, FirstPerfLogWritesSysinfoOnce) {
  gr_application_t* app = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  AppLogLines lines(app);
  LevelGuard lg(0);
  perf_log(app, "qv_Action", "render", 1.5, "ms");
  perf_log(app, "qv_Action", "render", 2.0, "ms");
  // Writing the system information must leave the process-wide level at 0, as the guard set it.
  EXPECT_EQ(0, g_debug_log_level);
  int sysinfo = 0, perf = 0;
  for (auto& l : lines.v) {
    if (l.find("SYSINFO:BUILD_DATE") != std::string::npos) sysinfo++;
    if (l.rfind("PERF: qv_Action, render, ", 0) == 0) perf++;
  }
  EXPECT_EQ(1, sysinfo);
  EXPECT_EQ(2, perf);
  // The last line is the 2.0 entry, so the one before it must be the first entry: the system
  // information came ahead of both. Values are printed with five decimals.
  EXPECT_EQ("PERF: qv_Action, render, 1.50000, ms", lines.v[lines.v.size() - 2]);
  gr_application_free(app);
}

TEST(Application, MemoryRenderManagerRecordsAndDraws) {
  gr_rendermgr_t* r = gr_memrender_create(16, 8);
  ASSERT_NE(nullptr, r);
  gr_rect_t clip{0, 0, 7, 7};
  r->add_clip(r, &clip);
  // Moves the fill from 0..9 to x 2..11 and y 1..10. The clip was added earlier and is not moved,
  // so what remains is x 2..7 and y 1..7. A moved clip would reach x 9 and colour pixel 8, 1.
  r->add_translation(r, 2, 1);
  gr_rect_t rect{0, 0, 9, 9};
  r->draw_fill(r, &rect, 0xff00ff00);
  EXPECT_EQ(0xff00ff00u, gr_memrender_pixel(r, 2, 1));
  EXPECT_EQ(0xff00ff00u, gr_memrender_pixel(r, 7, 7));
  EXPECT_EQ(0u, gr_memrender_pixel(r, 8, 1));  // clipped
  EXPECT_EQ(0u, gr_memrender_pixel(r, 1, 1));  // translated
  // The clip and the translation are recorded as operations too, so the fill has index 2; it is
  // kept with the coordinates as passed, before moving and clipping.
  ASSERT_EQ(3, gr_memrender_op_count(r));
  EXPECT_STREQ("draw_fill 0 0 9 9 0xff00ff00", gr_memrender_op(r, 2));
  r->fini(r);
}

}  // namespace
