// Data manager: variables, owned and bound values, listeners with hold and release,
// event binding, refused formats, copies for other threads, argument maps.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "gui/engine/tests/test_support.h"

using wox_test::LevelGuard;
using wox_test::LogCapture;

namespace {

// Owns one application built from a one-screen model given as text. dm is only borrowed from the
// application's managers, so it must not be used after the destructor has freed app.
struct App {
  gr_application_t* app;
  gr_datamgr_t* dm;
  App() {
    app = gr_application_create_args(wox_test::mini_model("screen main default\n").c_str(), GR_SOURCE_TEXT, nullptr, 0);
    // EXPECT, because an ASSERT returns from the function on failure and GoogleTest does not allow
    // that in a constructor.
    EXPECT_NE(nullptr, app);
    dm = app->managers->data;
  }
  ~App() { gr_application_free(app); }
};

// One inner vector per listener call: calls.size() counts notifications, and calls[i] holds the
// keys of one notification in the order they were delivered.
struct Batches {
  std::vector<std::vector<std::string>> calls;
};

void listener(gr_datamgr_t*, const char** keys, int count, void* user) {
  std::vector<std::string> b;
  // The keys are copied into strings, so a recorded batch does not depend on how long the manager
  // keeps its key array.
  for (int i = 0; i < count; ++i) b.push_back(keys[i]);
  ((Batches*)user)->calls.push_back(b);
}

// The block has to come from malloc because an owned value ends in free(), either directly by the
// manager or through count_release.
int* heap_int(int v) {
  int* p = (int*)malloc(sizeof(int));
  *p = v;
  return p;
}

// A release function receives the value pointer and nothing else, so the count has to be global.
// Tests set it to 0 just before the part they measure.
int g_released = 0;
void count_release(void* p) {
  g_released++;
  free(p);
}

TEST(DataManager, OwnedAndBoundValuesNotifyOnlyOnChange) {
  App a;
  Batches b;
  a.dm->add_listener(a.dm, listener, &b);
  // Creating returns 0 for a new entry, 1 when the key already exists and -1 when the entry is
  // refused.
  ASSERT_EQ(0, a.dm->create_data_entry(a.dm, "owned", "4s1", GR_DATA_OWNED, nullptr));
  EXPECT_EQ(1, a.dm->create_data_entry(a.dm, "owned", "1s0", GR_DATA_OWNED, nullptr));
  EXPECT_STREQ("4s1", a.dm->get_format(a.dm, "owned"));  // the first format stays
  int* v = heap_int(5);
  // With 1 as the fourth argument the manager takes the block over and later calls free() on it.
  // The test keeps v only to pass the same pointer again and must not free it.
  EXPECT_EQ(0, a.dm->set_data(a.dm, "owned", v, 1, nullptr));
  EXPECT_EQ(1u, b.calls.size());
  EXPECT_EQ(0, a.dm->set_data(a.dm, "owned", v, 1, nullptr));  // the same pointer: no change
  EXPECT_EQ(1u, b.calls.size());
  // A new block with the same value is taken over (the old one released) and is no
  // change either; another value is.
  g_released = 0;
  // With 2 the block is taken over together with its own release function, which is kept beside
  // the value until that value is replaced.
  EXPECT_EQ(0, a.dm->set_data(a.dm, "owned", heap_int(5), 2, count_release));
  EXPECT_EQ(1u, b.calls.size());
  EXPECT_EQ(0, g_released);  // the first block was the manager's to free()
  // 5 becomes 6, so this is a real change and the second notification. The replaced block is the
  // one that came with count_release, which takes g_released from 0 to 1.
  EXPECT_EQ(0, a.dm->set_data(a.dm, "owned", heap_int(6), 1, nullptr));
  EXPECT_EQ(1, g_released);  // the equal block, with the function it came with
  ASSERT_EQ(2u, b.calls.size());
  EXPECT_EQ(6, *(int*)a.dm->get_data(a.dm, "owned", nullptr));
  // Texts compare by their characters.
  ASSERT_EQ(0, a.dm->create_data_entry(a.dm, "text", "1s0", GR_DATA_OWNED, nullptr));
  // Of the three sets the first and third notify. With the two batches from "owned" that makes
  // four, and the last one, calls[3], names "text".
  EXPECT_EQ(0, a.dm->set_data(a.dm, "text", strdup("Radar"), 1, nullptr));
  EXPECT_EQ(0, a.dm->set_data(a.dm, "text", strdup("Radar"), 1, nullptr));
  EXPECT_EQ(0, a.dm->set_data(a.dm, "text", strdup("Radar 2"), 1, nullptr));
  ASSERT_EQ(4u, b.calls.size());
  EXPECT_EQ((std::vector<std::string>{"text"}), b.calls[3]);
  EXPECT_STREQ("Radar 2", (const char*)a.dm->get_data(a.dm, "text", nullptr));
  // Cuts the log back to one entry, so the bound part below can count from 1 and find its first
  // batch at calls[1].
  b.calls.resize(1);

  // A bound entry has no value of its own. The manager writes through the address it was given,
  // which is why storage itself reads 9 further down.
  int32_t storage = 7;
  ASSERT_EQ(0, a.dm->create_data_entry(a.dm, "bound", "4s1", GR_DATA_BOUND, &storage));
  // The type is 0 for a bound entry, 1 for an owned one and -1 for an unknown key.
  EXPECT_EQ(0, a.dm->get_type(a.dm, "bound"));
  EXPECT_EQ(1, a.dm->get_type(a.dm, "owned"));
  EXPECT_EQ(-1, a.dm->get_type(a.dm, "missing"));
  // Locals can be passed here because a set on a bound entry copies the value into storage and
  // takes nothing over. The first equals the 7 already there and stays silent.
  int32_t same = 7, other = 9;
  a.dm->set_data(a.dm, "bound", &same, 0, nullptr);
  EXPECT_EQ(1u, b.calls.size());
  a.dm->set_data(a.dm, "bound", &other, 0, nullptr);
  EXPECT_EQ(9, storage);
  ASSERT_EQ(2u, b.calls.size());
  EXPECT_EQ((std::vector<std::string>{"bound"}), b.calls[1]);

  // A bound entry is refused when its format is text or its address is null.
  EXPECT_EQ(-1, a.dm->create_data_entry(a.dm, "btext", "1s0", GR_DATA_BOUND, &storage));
  EXPECT_EQ(-1, a.dm->create_data_entry(a.dm, "bnull", "4s1", GR_DATA_BOUND, nullptr));
  int32_t unused = 1;
  // A set does not create a plain variable. An unknown key gives -1, and the caller keeps its
  // value.
  EXPECT_EQ(-1, a.dm->set_data(a.dm, "missing", &unused, 0, nullptr));
  // The longest key is the screen manager's own variable.
  EXPECT_EQ((int)strlen("grd.transition.duration"), a.dm->get_largest_key(a.dm));
}

TEST(DataManager, DeleteReleasesWithItsFunction) {
  App a;
  Batches b;
  a.dm->add_listener(a.dm, listener, &b);
  a.dm->create_data_entry(a.dm, "k", "4u1", GR_DATA_OWNED, nullptr);
  g_released = 0;
  // The first value brings its own release function, so replacing it by 2 raises the count to 1
  // and deleting the entry raises it to 2.
  a.dm->set_data(a.dm, "k", heap_int(1), 2, count_release);
  a.dm->set_data(a.dm, "k", heap_int(2), 2, count_release);  // the old value is released
  EXPECT_EQ(1, g_released);
  // The two sets above have already notified, so the number of batches is noted here and compared
  // after the delete.
  size_t before = b.calls.size();
  // A null value removes the whole entry, not just its value, which is why the format lookup below
  // returns null as well.
  EXPECT_EQ(0, a.dm->set_data(a.dm, "k", nullptr, 0, nullptr));
  EXPECT_EQ(2, g_released);
  EXPECT_EQ(before, b.calls.size());  // deleting notifies nobody
  EXPECT_EQ(nullptr, a.dm->get_format(a.dm, "k"));
}

TEST(DataManager, HoldAndReleaseGiveOneSortedBatch) {
  App a;
  Batches b;
  a.dm->add_listener(a.dm, listener, &b);
  a.dm->create_data_entry(a.dm, "zeta", "4s1", GR_DATA_OWNED, nullptr);
  a.dm->create_data_entry(a.dm, "alpha", "4s1", GR_DATA_OWNED, nullptr);
  // While held, changes are gathered by key. "zeta" is set twice but appears once in the batch,
  // and "alpha" comes first although it was set later.
  a.dm->hold_listener(a.dm);
  a.dm->set_data(a.dm, "zeta", heap_int(1), 1, nullptr);
  a.dm->set_data(a.dm, "alpha", heap_int(2), 1, nullptr);
  a.dm->set_data(a.dm, "zeta", heap_int(3), 1, nullptr);
  EXPECT_TRUE(b.calls.empty());
  a.dm->release_listener(a.dm);
  ASSERT_EQ(1u, b.calls.size());
  EXPECT_EQ((std::vector<std::string>{"alpha", "zeta"}), b.calls[0]);

  // The capture has to exist before the next release. That one has no hold to match, so it logs a
  // message and sends no batch.
  LevelGuard lg(1);
  LogCapture cap;
  a.dm->release_listener(a.dm);
  EXPECT_TRUE(cap.has("Mismatched data hold/release pairs (more releases than holds)"));
  EXPECT_EQ(1u, b.calls.size());
}

TEST(DataManager, BoundEventQueuedOncePerDispatch) {
  App a;
  gr_iomgr_t* io = a.app->managers->io;
  a.dm->create_data_entry(a.dm, "speed", "4s1", GR_DATA_OWNED, nullptr);
  ASSERT_EQ(0, a.dm->bind_event(a.dm, a.app, "speed", "speed.changed"));
  // 10, 11 and 12 are three real changes, yet one event is queued, because the first is still
  // waiting when the others arrive.
  for (int i = 0; i < 3; ++i) a.dm->set_data(a.dm, "speed", heap_int(i + 10), 1, nullptr);
  int held = 0;
  // The loop has not run yet, so the event must still be in the queue. The two figures not needed
  // here are passed as null.
  gr_iomgr_get_queue_info(io, &held, nullptr, nullptr);
  EXPECT_EQ(1, held);
  // A static member of a local struct converts to the plain function pointer the listener needs.
  // It can capture nothing, so its state comes through user.
  struct Count {
    static void cb(gr_application_t*, gr_event_t*, void* user) { ++*(int*)user; }
  };
  int redraws = 0;
  void* h = gr_application_add_event_listener(a.app, "speed.changed", Count::cb, &redraws);
  struct After {
    // Registered below without a name, so it sees every event and has to filter. The first
    // "speed.changed" sets 99, which queues the event again, and the second one quits.
    static void cb(gr_application_t* app, gr_event_t* ev, void* user) {
      if (strcmp(ev->name, "speed.changed") != 0) return;
      int* step = (int*)user;
      if ((*step)++ == 0) {
        gr_datamgr_t* dm = app->managers->data;
        dm->set_data(dm, "speed", heap_int(99), 1, nullptr);  // queues it again
      } else {
        gr_application_quit(app);
      }
    }
  };
  int step = 0;
  gr_application_add_event_listener(a.app, nullptr, After::cb, &step);
  // Returns only after the quit from After. The redraws are then 2: one for the three sets made
  // before the run and one for the 99.
  EXPECT_EQ(0, gr_application_run(a.app));
  EXPECT_EQ(2, redraws);
  EXPECT_EQ(0, gr_application_rem_event_listener(a.app, h));
}

TEST(DataManager, FormatsWithoutCanonicalFormAreRefused) {
  App a;
  // canonical is what the stored format must read afterwards. It keeps the first field only, with
  // a count of one, so "4s2 pair" becomes "4s1". A null canonical means the entry must not exist.
  struct Case {
    const char* fmt;
    int rc;
    const char* canonical;
  } cases[] = {
      {"4s1 x 4s1 y", 0, "4s1"}, {"4s2 pair", 0, "4s1"}, {"1s0", 0, "1s0"},   {"4f1 v", 0, "4f1"},
      {"8u1", 0, "8u1"},         {"8f1", -1, nullptr},   {"2f1", -1, nullptr}, {"1f1", -1, nullptr},
      {"4q1", -1, nullptr},      {"3s1", -1, nullptr},   {"", -1, nullptr},
  };
  int i = 0;
  for (auto& c : cases) {
    // Each row gets a fresh key, "k0" to "k10", since creating an existing key returns 1 and keeps
    // its first format.
    std::string key = "k" + std::to_string(i++);
    EXPECT_EQ(c.rc, a.dm->create_data_entry(a.dm, key.c_str(), c.fmt, GR_DATA_OWNED, nullptr)) << c.fmt;
    const char* f = a.dm->get_format(a.dm, key.c_str());
    if (c.canonical)
      EXPECT_STREQ(c.canonical, f);
    else
      EXPECT_EQ(nullptr, f);
  }
}

TEST(DataManager, SizedSetsAndCopiesForOtherThreads) {
  App a;
  int32_t v = 41;
  // Unlike set_data, the sized set is given a format and creates the missing variable by itself.
  EXPECT_EQ(0, a.dm->set_data_sized(a.dm, "n", "4s1", &v, 4));
  EXPECT_EQ(-1, a.dm->set_data_sized(a.dm, "n", "4s1", &v, 2));  // too short for its format
  EXPECT_EQ(-1, a.dm->set_data_sized(a.dm, "n", "8f1", &v, 8));
  // The entry keeps its 4s1 format and the float is rounded into it: 2.5 is stored as 3.
  float f = 2.5f;
  EXPECT_EQ(0, a.dm->set_data_sized(a.dm, "n", "4f1", &f, 4));  // converted, not reinterpreted
  int32_t out = 0;
  const char* fmt = nullptr;
  // The return value is the number of bytes copied. That is 4 here and 3 for the text "hi" below,
  // whose terminating NUL is counted, so a buffer of 2 is refused.
  EXPECT_EQ(4, a.dm->copy_data(a.dm, "n", &out, sizeof out, &fmt));
  EXPECT_EQ(3, out);
  EXPECT_STREQ("4s1", fmt);
  char text[3] = {'h', 'i', '!'};  // no NUL: only the given bytes are read
  EXPECT_EQ(0, a.dm->set_data_sized(a.dm, "t", "1s0", text, 2));
  char buf[8];
  EXPECT_EQ(3, a.dm->copy_data(a.dm, "t", buf, sizeof buf, nullptr));
  EXPECT_STREQ("hi", buf);
  EXPECT_EQ(-1, a.dm->copy_data(a.dm, "t", buf, 2, nullptr));  // does not fit

  void* data = nullptr;
  char* format = nullptr;
  // Both results are heap copies that belong to the caller, so data and format each need a free().
  ASSERT_EQ(0, gr_application_get_data(a.app, "t", &data, &format));
  EXPECT_STREQ("hi", (char*)data);
  EXPECT_STREQ("1s0", format);
  free(data);
  free(format);
  EXPECT_EQ(-1, gr_application_get_data(a.app, "nope", &data, &format));

  // Many threads set while one reads copies: never a torn or freed value.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  // The reader accepts the first text "hi" or anything that begins with "value-". It only counts
  // what does not fit, and the check is made after the join.
  std::thread reader([&] {
    while (!stop) {
      char b[32];
      // The longest text written is "value-21999", 12 bytes with its NUL, so 32 bytes are enough
      // for every copy.
      int n = a.dm->copy_data(a.dm, "t", b, sizeof b, nullptr);
      if (n > 0 && strncmp(b, "value-", 6) != 0 && strcmp(b, "hi") != 0) bad++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // The factor keeps the writers' ranges apart: writer 1 writes value-10000 to value-11999.
        std::string s = "value-" + std::to_string(w * 10000 + i);
        gr_application_set_data_sized(a.app, "t", "1s0", s.c_str(), (int)s.size() + 1);
      }
    });
  // The writers are joined before stop is set, so the reader overlaps all their writes. The reader
  // is joined before bad is read.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(0, bad.load());
}

TEST(DataManager, ApplicationSettersConvertOrRefuse) {
  App a;
  LevelGuard lg(0);
  // Both heap blocks go to the application setter, which takes them over, so the test frees
  // neither of them.
  int32_t* iv = heap_int(4);
  EXPECT_EQ(0, gr_application_set_data(a.app, "x", "4s1", iv));
  float* fv = (float*)malloc(4);
  *fv = 7.6f;
  EXPECT_EQ(0, gr_application_set_data(a.app, "x", "4f1", fv));  // converted into 4s1
  // The float 7.6 is rounded into the existing 4s1 variable and reads 8.
  EXPECT_EQ(8, *(int32_t*)a.dm->get_data(a.dm, "x", nullptr));
  float sf = 1.0f;
  LogCapture cap;
  // The static setter makes the variable use the caller's buffer directly, as the pointer
  // comparison below shows. Nothing can be converted in place, so a format other than the existing
  // 4s1 is refused.
  EXPECT_EQ(-1, gr_application_set_data_static(a.app, "x", "4f1", &sf));
  EXPECT_TRUE(cap.has("does not match format"));
  int32_t si = 12;
  EXPECT_EQ(0, gr_application_set_data_static(a.app, "x", "4s1", &si));
  EXPECT_EQ(&si, a.dm->get_data(a.dm, "x", nullptr));
  a.dm->set_data(a.dm, "x", nullptr, 0, nullptr);  // forget the caller's buffer

  // Marshalled onto the loop: applied when the loop runs it.
  int32_t q = 77;
  // This only queues the write. The variable does not exist until the loop has run.
  EXPECT_EQ(0, gr_application_queue_set_data(a.app, "late", "4s1", &q, 4));
  EXPECT_EQ(nullptr, a.dm->get_data(a.dm, "late", nullptr));
  // The quit is queued behind the write, so the loop applies the write before it ends. In the
  // opposite order "late" would stay missing.
  gr_application_quit(a.app);
  gr_application_run(a.app);
  ASSERT_NE(nullptr, a.dm->get_data(a.dm, "late", nullptr));
  EXPECT_EQ(77, *(int32_t*)a.dm->get_data(a.dm, "late", nullptr));
}

struct ArgSeen {
  std::vector<std::pair<uint32_t, int32_t>> got;
};
void arg_cb(uint32_t id, void* value, void* user) {
  int32_t v;
  // The value arrives as an untyped pointer and is read as four bytes, so this callback suits only
  // rows with a four-byte format.
  memcpy(&v, value, 4);
  ((ArgSeen*)user)->got.push_back({id, v});
}

TEST(ArgMap, PlainReferencesAndAssignments) {
  App a;
  // Each row gives the id passed to the callback, the argument name and the format wanted. The row
  // with a null name ends the table.
  const gr_arg_def_t defs[] = {{1, "x", "4s1"}, {2, "y", "4s1"}, {0, nullptr, nullptr}};
  gr_model_context_t ctx{};
  ctx.app = a.app;
  gr_arg_map_t* m = gr_arg_map_create(2);
  gr_arg_map_set(m, "x", strdup("10"));
  // Here the key is itself a reference, which makes the pair an assignment to the variable
  // "target" and not an argument.
  gr_arg_map_set(m, "${app:target}", strdup("5"));
  ArgSeen s;
  // With plain arguments alone, "x" reaches the callback as the number 10, while the assignment is
  // left undone and "target" is not created.
  EXPECT_EQ(0, gr_argmap_parse(&ctx, m, GR_ARGMAP_PLAIN, defs, arg_cb, &s));
  ASSERT_EQ(1u, s.got.size());
  EXPECT_EQ(1u, s.got[0].first);
  EXPECT_EQ(10, s.got[0].second);
  EXPECT_EQ(nullptr, a.dm->get_data(a.dm, "target", nullptr));
  s.got.clear();
  // The assignment is now carried out as well. It does not reach the callback, so got still holds
  // just "x".
  EXPECT_EQ(0, gr_argmap_parse(&ctx, m, GR_ARGMAP_PLAIN | GR_ARGMAP_ASSIGN, defs, arg_cb, &s));
  EXPECT_EQ(1u, s.got.size());
  ASSERT_NE(nullptr, a.dm->get_data(a.dm, "target", nullptr));
  EXPECT_STREQ("5", (char*)a.dm->get_data(a.dm, "target", nullptr));  // a new variable is text

  // A reference is converted into the row's format.
  float f = 3.4f;
  // 3.4 is converted to 4s1 on its way to row "y" and arrives as 3.
  a.dm->set_data_sized(a.dm, "fv", "4f1", &f, 4);
  gr_arg_map_set(m, "y", strdup("${app:fv}"));
  s.got.clear();
  // Only arguments whose value is a reference are handled in this pass, so "y" is delivered and
  // removed while the plain "x" stays in the map.
  gr_argmap_parse(&ctx, m, GR_ARGMAP_REFS | GR_ARGMAP_REMOVE, defs, arg_cb, &s);
  ASSERT_EQ(1u, s.got.size());
  EXPECT_EQ(2u, s.got[0].first);
  EXPECT_EQ(3, s.got[0].second);
  EXPECT_EQ(nullptr, gr_arg_map_get(m, "y"));  // removed after it was handed out
  // The text lists the assignment before "x" although "x" was set first, so it does not follow the
  // order of setting. The caller frees it.
  char* joined = gr_argmap_concat(m, "=", ",");
  EXPECT_STREQ("${app:target}=5,x=10", joined);
  free(joined);
  gr_arg_map_destroy(m, gr_arg_map_cb_free, nullptr);

  s.got.clear();
  // Text is split at commas and the blank before "y" is dropped. 0x10 is read as hexadecimal 16,
  // the reference is assigned, and "skip", having no equals sign, yields nothing.
  EXPECT_EQ(0, gr_arg_parse(&ctx, "x=4, y=0x10,${app:z}=7,skip", defs, arg_cb, &s));
  ASSERT_EQ(2u, s.got.size());
  EXPECT_EQ(4, s.got[0].second);
  EXPECT_EQ(16, s.got[1].second);
  EXPECT_STREQ("7", (char*)a.dm->get_data(a.dm, "z", nullptr));
  EXPECT_EQ(-1, gr_arg_parse(&ctx, nullptr, defs, arg_cb, &s));
  EXPECT_EQ(-1, gr_argmap_parse(nullptr, m, 1, defs, arg_cb, &s));
}

TEST(ArgMap, ReferencesInArgumentTextReachTheCallbackInTheRowsFormat) {
  App a;
  uint32_t num = 42;
  a.dm->set_data_sized(a.dm, "num", "4u1", &num, 4);
  a.dm->set_data_sized(a.dm, "small", "1u1", &num, 1);  // sizes that agree with a text
  // The length 3 counts the terminating NUL of "17".
  a.dm->set_data_sized(a.dm, "txt", "1s0", "17", 3);
  const gr_arg_def_t defs[] = {{1, "name", "1s0"}, {2, "n", "4s1"}, {0, nullptr, nullptr}};
  gr_model_context_t ctx{};
  ctx.app = a.app;
  std::vector<std::string> got;
  // Without captures the lambda converts to a plain function pointer, so the result vector has to
  // travel through user.
  auto cb = [](uint32_t id, void* value, void* user) {
    auto* g = (std::vector<std::string>*)user;
    // Row 1 asks for text, so its value is a string that can be used directly. Row 2 asks for 4s1
    // and delivers four bytes.
    if (id == 1) g->push_back((const char*)value);
    else {
      int32_t v;
      memcpy(&v, value, 4);
      g->push_back(std::to_string(v));
    }
  };
  // The number 42 must arrive as the text "42". Handing its bytes on unconverted would make the
  // callback read them as a string.
  EXPECT_EQ(0, gr_arg_parse(&ctx, "name=${app:num}", defs, cb, &got));
  EXPECT_EQ(0, gr_arg_parse(&ctx, "name=${app:small}", defs, cb, &got));
  EXPECT_EQ(0, gr_arg_parse(&ctx, "n=${app:txt}", defs, cb, &got));  // a text read as a number
  EXPECT_EQ((std::vector<std::string>{"42", "42", "17"}), got);
}

}  // namespace
