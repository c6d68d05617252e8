// Application and manager set: the engine's root object. Creation loads the nine
// managers in their fixed order (data, model, io, timer, file I/O, action, render,
// screen, resource), initialises them with their option strings, initialises the
// static plugins in table order and has the model manager load the model. Running
// the application runs the io manager's event loop on the calling thread until
// "gre.quit" has been dispatched; other threads only queue events into it.
//
// Options are (name, value) pairs; the values given for one name are joined with
// "," into that name's option string, which the manager or plugin of that name gets.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"

extern "C" {

}  // extern "C"

namespace {

const char* const k_build_date = "Jul 26 2017";
const char* const k_toolchain = "gcc-linux";

char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

char* suboption(const char* opts, const char* key) { return gr_option_value(opts, key); }

}  // namespace

// Looks up key in a list such as "plugin=a,mem_stats=1"; mem_stats gives "1". The first match
// wins, an item without "=" is skipped, and a value cannot contain a comma. The caller frees the
// result; null means not found or out of memory.
extern "C" char* gr_option_value(const char* opts, const char* key) {
  if (!opts) return nullptr;
  size_t kl = strlen(key);
  const char* p = opts;
  while (*p) {
    const char* end = strchr(p, ',');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    // The length test comes first so that p[kl] lies inside the item. The test for "=" stops "mem"
    // from matching "mem_stats=1". An item such as "plugin=" matches and gives an empty string.
    if (len > kl && strncmp(p, key, kl) == 0 && p[kl] == '=') {
      size_t vl = len - kl - 1;
      char* v = (char*)malloc(vl + 1);
      if (v) {
        memcpy(v, p + kl + 1, vl);
        v[vl] = 0;
      }
      return v;
    }
    p += len;
    if (*p == ',') ++p;
  }
  return nullptr;
}

namespace {

// Common type for the create functions, whose real return types differ; each result is stored
// through manager_slot as a plain pointer.
typedef void* (*create_fn)(void);

// A null missing text marks a manager the application can do without.
struct manager_def {
  const char* name;
  const char* log_name;
  create_fn create;
  const char* missing;
};

// The position in this table is the index used by manager_slot, load_managers and init_one, so a
// change of order must be made in all of them.
const manager_def k_managers[9] = {
    {"data_mgr", "Data Manager", (create_fn)gr_datamgr_create, "Unable to load data manager"},
    {"model_mgr", "Model Manager", (create_fn)gr_modelmgr_create, "Unable to load model manager"},
    {"io_mgr", "IO Manager", (create_fn)gr_iomgr_create, "Unable to load io manager"},
    {"timer_mgr", "Timer Manager", (create_fn)gr_timermgr_create, "Unable to load timer manager"},
    {"fio_mgr", "File IO Manager", (create_fn)gr_fiomgr_create_file, "Unable to load file io manager"},
    {"action_mgr", "Action Manager", (create_fn)gr_actionmgr_create, "Unable to load action manager"},
    {"render_mgr", "Render Manager", (create_fn)gr_rendermgr_create, "Unable to load a renderer"},
    {"screen_mgr", "Screen Manager", (create_fn)gr_screenmgr_create, "Unable to load a screen manager"},
    {"resource_mgr", "Resource Manager", (create_fn)gr_resourcemgr_create, nullptr},
};

// Gives the address of the field for a table index so that managers can be stored and read in a
// loop. Any index outside 0 to 7 ends at the resource manager, so callers must stay within 0 to 8.
void** manager_slot(gr_app_managers_t* m, int i) {
  switch (i) {
    case 0: return (void**)&m->data;
    case 1: return (void**)&m->model;
    case 2: return (void**)&m->io;
    case 3: return (void**)&m->timer;
    case 4: return (void**)&m->fio;
    case 5: return (void**)&m->action;
    case 6: return (void**)&m->render;
    case 7: return (void**)&m->screen;
    default: return (void**)&m->resource;
  }
}

// Creates the tables without initialising them. After a failure the later slots are still null
// from calloc, which lets gr_application_free clean up a half-filled set.
int load_managers(gr_application_t* app, const char** options, int count) {
  gr_app_managers_t* m = app->managers;
  for (int i = 0; i < 9; ++i) {
    const manager_def& d = k_managers[i];
    char* opts = gr_application_option_string(options, count, d.name);
    char* plugin = suboption(opts, "plugin");
    // Index 6 is the render manager. The environment variable is just logged, and does not change
    // which renderer is created.
    if (!plugin && i == 6) {
      const char* env = getenv("RENDER_PLUGINS");
      if (env) gre_app_log(app, 5, "RENDER_PLUGINS=%s", env);
    }
    free(plugin);  // no loadable modules on this platform
    free(opts);
    gre_app_log(app, 5, "Manager: %s Internal: 0x%lx", d.name, (unsigned long)(uintptr_t)d.create);
    void* table = d.create();
    if (!table) gre_app_log(app, 0, "Unable to allocate render: name=%s", d.name);
    *manager_slot(m, i) = table;
    if (!table) {
      // A required manager that cannot be created ends the loading; the resource manager may stay
      // null, and the code that uses it checks for that.
      if (d.missing) {
        gre_app_log(app, 0, "%s", d.missing);
        return -1;
      }
      gre_app_log(app, 5, "No resource manager loaded");
    }
  }
  return 0;
}

int init_one(gr_application_t* app, int i, const char** options, int count) {
  gr_app_managers_t* m = app->managers;
  void* t = *manager_slot(m, i);
  // A manager that was not loaded counts as initialised, which keeps the optional resource manager
  // from failing the start.
  if (!t) return 0;
  int (*init)(void*, gr_application_t*, const char*) = nullptr;
  switch (i) {
    case 0: init = (int (*)(void*, gr_application_t*, const char*))m->data->init; break;
    case 1: init = (int (*)(void*, gr_application_t*, const char*))m->model->init; break;
    case 2: init = (int (*)(void*, gr_application_t*, const char*))m->io->init; break;
    case 3: init = (int (*)(void*, gr_application_t*, const char*))m->timer->init; break;
    case 4: init = (int (*)(void*, gr_application_t*, const char*))m->fio->init; break;
    case 5: init = (int (*)(void*, gr_application_t*, const char*))m->action->init; break;
    case 6: init = (int (*)(void*, gr_application_t*, const char*))m->render->init; break;
    case 7: init = (int (*)(void*, gr_application_t*, const char*))m->screen->init; break;
    default: init = (int (*)(void*, gr_application_t*, const char*))m->resource->init; break;
  }
  if (!init) return 0;
  char* opts = gr_application_option_string(options, count, k_managers[i].name);
  gre_app_log(app, 2, "Initialize %s [%s]", k_managers[i].log_name, opts ? opts : "");
  int rc = init(t, app, opts);
  // The option string is released as soon as init returns, so a manager must copy what it wants to
  // keep. It may be null when no option was given for that name.
  free(opts);
  return rc;
}

// Initialises in table order and stops at the first error code, which is returned.
int init_managers(gr_application_t* app, const char** options, int count) {
  int rc = 0;
  for (int i = 0; i <= 6 && rc == 0; ++i) rc = init_one(app, i, options, count);
  gr_rendermgr_t* r = app->managers->render;
  // Fills in the renderer's application if its init left it empty. This happens before the screen
  // and resource managers start, so they find it set.
  if (r && !r->app) r->app = app;
  for (int i = 7; i <= 8 && rc == 0; ++i) rc = init_one(app, i, options, count);
  return rc;
}

int init_plugins(gr_application_t* app, const char** options, int count) {
  gr_app_managers_t* m = app->managers;
  gr_plugin_info_fn* table = gr_application_get_plugins();
  for (int i = 0; table && table[i]; ++i) {
    // The array grows by one record at a time and realloc may move it, so a slot address must not
    // be kept across loop turns.
    if (m->plugin_capacity < m->plugin_count + 1) {
      int cap = m->plugin_count + 1;
      gr_plugin_slot_t* n = (gr_plugin_slot_t*)realloc(m->plugins, (size_t)cap * sizeof *n);
      if (!n) {
        gre_app_log(app, 0, "Can't allocate memory for internal plugins");
        return -1;
      }
      memset(n + m->plugin_capacity, 0, (size_t)(cap - m->plugin_capacity) * sizeof *n);
      m->plugins = n;
      m->plugin_capacity = cap;
    }
    // The next free record is used but not counted until its init succeeds. A skipped plugin
    // leaves the count unchanged and its record is cleared and used again.
    gr_plugin_slot_t* slot = &m->plugins[m->plugin_count];
    memset(slot, 0, sizeof *slot);
    gr_plugin_info_t* info = &slot->info;
    // A plugin that declines to give its information is passed over, and the application starts
    // without it.
    if (table[i](info) != 0) {
      free(info->name);
      memset(slot, 0, sizeof *slot);
      continue;
    }
    if (!info->name || !info->init) {
      gre_app_log(app, 1, "Invalid plugin: missing %s", !info->name ? "name" : "init function");
      free(info->name);
      free(info->user_data);
      memset(slot, 0, sizeof *slot);
      continue;
    }
    char* opts = gr_application_option_string(options, count, info->name);
    gre_app_log(app, 2, "Initialize plugin: [%s (%d.%d.%d.%d)] [%s]", info->name, info->version[0], info->version[1],
                info->version[2], info->version[3], opts ? opts : "");
    int rc = info->init(app, opts, info->user_data);
    free(opts);
    // Unlike a skipped plugin, a failed init ends the application's creation. This plugin is
    // released here without its fini, as it was not counted; those started earlier are finalised
    // by gr_application_free.
    if (rc != 0) {
      free(info->name);
      free(info->user_data);
      memset(slot, 0, sizeof *slot);
      return -1;
    }
    slot->initialized = 1;
    m->plugin_count++;
  }
  return 0;
}

int free_screen_cb(const char*, void* value, void* user) {
  gr_application_t* app = (gr_application_t*)user;
  gr_screenmgr_t* sm = app->managers ? app->managers->screen : nullptr;
  // Screens are released through the screen manager, so the screen map must be destroyed before
  // that manager is finalised.
  if (sm && sm->screen_free) sm->screen_free(sm, (gr_screen_t*)value);
  return 0;
}
int free_layer_cb(const char*, void* value, void*) {
  gr_layer_free(value);
  return 0;
}
int free_animation_cb(const char*, void* value, void*) {
  gr_animation_free(value);
  return 0;
}

void memory_snapshot(gr_application_t* app, const char* label) {
  uint64_t info[2] = {0, 0};
  gr_get_memory_info(app, info);
  // The values are bytes, cut to whole kilobytes before the cast: 1536 is logged as 1. A value of
  // zero counts as unknown and is not logged.
  if (info[0] > 0) perf_log(app, "process_memory", label, (double)(info[0] / 1024), "KB");
  if (info[1] > 0) perf_log(app, "malloc_memory", label, (double)(info[1] / 1024), "KB");
}

void write_sysinfo(gr_application_t* app) {
  gre_app_log(app, 2, "SYSINFO:BUILD_DATE=%s,BUILD_VERSION=%d.%d.%d.%d", k_build_date, app->version[0],
              app->version[1], app->version[2], app->version[3]);
  // Fields the system leaves empty are written as "unknown"; an empty node name drops its line.
  greal_utsname_t u;
  greal_uname(&u);
  gr_rendermgr_t* r = app->managers ? app->managers->render : nullptr;
  gre_app_log(app, 2, "SYSINFO:OS=%s,VERSION=%s,CPU=%s,TOOLCHAIN=%s,RENDERER=%s", u.sysname[0] ? u.sysname : "unknown",
              u.release[0] ? u.release : "unknown", u.machine[0] ? u.machine : "unknown", k_toolchain,
              r && r->name ? r->name : "unknown");
  if (u.nodename[0]) gre_app_log(app, 2, "SYSINFO:HWINFO=%s", u.nodename);
  if (app->managers)
    for (int i = 0; i < app->managers->plugin_count; ++i) {
      gr_plugin_slot_t* s = &app->managers->plugins[i];
      if (!s->initialized) continue;
      gre_app_log(app, 2, "SYSINFO:PLUGIN=%s,PLUGIN_VERSION=%d.%d.%d.%d", s->info.name ? s->info.name : "",
                  s->info.version[0], s->info.version[1], s->info.version[2], s->info.version[3]);
    }
  gre_app_log(app, 2, "SYSINFO:APPNAME=%s,BUNDLE_VERSION=%d.%d", app->name ? app->name : "", app->bundle_major,
              app->bundle_minor);
}

gr_datamgr_t* app_dm(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }

// With owned set, value belongs to this function from the call on: it is either handed to the data
// manager or freed on each failure path. Without it the memory stays the caller's and is not freed
// here.
int set_data_internal(gr_application_t* app, const char* key, const char* format, void* value, int owned) {
  gr_datamgr_t* dm = app_dm(app);
  if (!dm || !key || !value) {
    if (owned) free(value);
    return -1;
  }
  // A key without a format has no entry yet, so one is created with the caller's format. The
  // format is then read back from the manager and used for the comparison.
  const char* kfmt = dm->get_format(dm, key);
  if (!kfmt) {
    if (dm->create_data_entry(dm, key, format, GR_DATA_OWNED, nullptr) < 0) {
      if (owned) free(value);
      return -1;
    }
    kfmt = dm->get_format(dm, key);
    if (!kfmt) {
      if (owned) free(value);
      return -1;
    }
  }
  if (gr_format_compare(format, kfmt) != 0) {
    // A static value cannot be converted, since the entry is to point at the caller's own memory
    // in its own format. An owned one is converted into a new block and the old block freed.
    if (!owned) {
      gre_app_log(app, 0, "gr_application_set_data_static: format: %s does not match format, %s,for key %s",
                  format ? format : "", kfmt, key);
      return -1;
    }
    void* conv = gr_format_type_to_type(format, kfmt, value);
    free(value);
    if (!conv) return -1;
    value = conv;
  }
  int rc = dm->set_data(dm, key, value, owned ? 1 : 0, nullptr);
  // When set_data fails, ownership has not passed on, so the value is freed here.
  if (rc != 0 && owned) free(value);
  return rc;
}

// Ties a caller's callback to its application. The address of this record serves both as the
// listener's user pointer and as the handle returned to the caller.
struct listener_handle {
  gr_application_t* app;
  void (*cb)(gr_application_t*, gr_event_t*, void*);
  void* user;
};

// The io manager calls listeners with itself as first argument; this turns that into a call with
// the application and the caller's own user pointer.
void listener_trampoline(gr_iomgr_t*, gr_event_t* ev, void* user) {
  listener_handle* h = (listener_handle*)user;
  h->cb(h->app, ev, h->user);
}

// One allocation holds the record and the value, which starts at data and runs past the declared
// single byte for size bytes. Key and format are separate heap strings.
struct queued_set {
  gr_application_t* app;
  char* key;
  char* format;
  int size;
  uint8_t data[1];
};

// Runs from the io manager's callback queue and ends the life of the record. The result of the set
// is dropped, because the code that queued it has already returned.
void queued_set_run(gr_iomgr_t*, void* data) {
  queued_set* q = (queued_set*)data;
  gr_application_set_data_sized(q->app, q->key, q->format, q->data, q->size);
  free(q->key);
  free(q->format);
  free(q);
}

// A second object under a known name replaces the first and is logged; the first is not freed
// here. Adding the same object again logs nothing.
int add_registry(gr_application_t* app, gr_string_map_t* map, const char* name, void* object, const char* what) {
  if (!app || !map || !name || !object) return -1;
  void* old = gr_string_map_set(map, name, object);
  if (old && old != object) gre_app_log(app, 1, "Duplicate %s names [%s] detected", what, name);
  // Reading the entry back is how a failed insertion is noticed.
  return gr_string_map_get(map, name) == object ? 0 : -1;
}

}  // namespace

extern "C" {

// The pairs ("io_mgr", "a=1") and ("io_mgr", "b=2") give "a=1,b=2" for io_mgr. The caller frees
// the result; null means that no pair matched or memory ran out.
char* gr_application_option_string(const char** options, int count, const char* name) {
  if (!options || !name) return nullptr;
  char* out = nullptr;
  size_t len = 0;
  // Stepping by two with i + 1 below count ignores a last name that has no value.
  for (int i = 0; i + 1 < count; i += 2) {
    if (!options[i] || !options[i + 1] || strcmp(options[i], name) != 0) continue;
    size_t vl = strlen(options[i + 1]);
    // The two extra bytes are for the comma and the terminating zero. Leading empty values add no
    // comma, because the comma is written just when text is already there.
    char* n = (char*)realloc(out, len + vl + 2);
    if (!n) {
      free(out);
      return nullptr;
    }
    out = n;
    if (len) out[len++] = ',';
    memcpy(out + len, options[i + 1], vl + 1);
    len += vl;
  }
  return out;
}

gr_application_t* gr_application_create_args(const char* source, int kind, const char** options, int count) {
  return gr_application_create_logged(source, kind, options, count, nullptr, nullptr);
}

// Builds the application in steps that depend on each other: maps, names, managers, plugins,
// model. A failure after the first allocations goes through gr_application_free, which copes with
// a partly built object.
gr_application_t* gr_application_create_logged(const char* source, int kind, const char** options, int count,
                                               gr_log_writer_t writer, void* user) {
  if (!source) return nullptr;
  // The zeroed memory matters: the failure paths and gr_application_free treat null members as not
  // created yet.
  gr_application_t* app = (gr_application_t*)calloc(1, sizeof *app);
  if (app) app->managers = (gr_app_managers_t*)calloc(1, sizeof(gr_app_managers_t));
  if (app && app->managers) {
    app->screens = gr_string_map_create(1);
    app->layers = gr_string_map_create(1);
    app->animations = gr_string_map_create(1);
    app->settings = gr_string_map_create(1);
  }
  if (!app || !app->managers || !app->screens || !app->layers || !app->animations || !app->settings) {
    // errno is saved before the release and log calls, which may change it, and put back so the
    // caller sees the original cause.
    int e = errno;
    if (app) {
      gr_string_map_destroy(app->screens, nullptr, nullptr);
      gr_string_map_destroy(app->layers, nullptr, nullptr);
      gr_string_map_destroy(app->animations, nullptr, nullptr);
      gr_string_map_destroy(app->settings, nullptr, nullptr);
      free(app->managers);
      free(app);
    }
    gre_app_log(nullptr, 0, "Unable to allocate application: name=%s errno=%d", source, e);
    errno = e;
    return nullptr;
  }
  app->kind = 7;
  app->version[0] = 5;
  app->fps = 60;
  app->log_writer = writer ? writer : gre_default_log_writer;
  // The caller's user pointer is kept just together with the caller's writer, so the default
  // writer gets null.
  app->log_user = writer ? user : nullptr;

  char* mm = gr_application_option_string(options, count, "model_mgr");
  char* mem = suboption(mm, "mem_stats");
  // The presence of mem_stats counts, not its value: "mem_stats=0" also turns the memory lines on.
  if (mem) app->flags |= 1;
  free(mem);
  app->user_lib_path = suboption(mm, "user_lib_path");
  free(mm);
  app->managers->app = app;
  // The level is shared through the global variable, so changing it for one application changes it
  // for others created here.
  app->log_level = &g_debug_log_level;
  app->start_time = gr_snapshot_time();

  if (kind == GR_SOURCE_PATH) {
    // "/data/app/main.gapp" becomes dir "/data/app" and name "main.gapp". A backslash is looked
    // for just when there is no slash, and a file directly under "/" gets an empty directory.
    const char* slash = strrchr(source, '/');
    if (!slash) slash = strrchr(source, '\\');
    if (slash) {
      app->dir = strndup(source, (size_t)(slash - source));
      app->name = strdup(slash + 1);
    } else {
      char cwd[200];
      // A working directory that does not fit in 200 bytes makes getcwd fail. The directory is
      // then left empty and creation goes on.
      if (getcwd(cwd, sizeof cwd)) {
        app->dir = strdup(cwd);
      } else {
        gre_app_log(app, 1, "Can't determine the current directory");
        app->dir = strdup("");
      }
      app->name = strdup(source);
    }
  } else {
    app->dir = strdup("");
    app->name = strdup("qvengine");
  }

  const char* what = kind == GR_SOURCE_TEXT ? "string" : source;
  // All tables are created before the first init runs, because an init may use another manager;
  // the action manager's, for one, adds its listener to the io manager.
  if (load_managers(app, options, count) != 0) {
    int e = errno;
    gre_app_log(app, 0, "Unable to Load Manager Plugins: name=%s errno=%d", what, e);
    gr_application_free(app);
    errno = e;
    return nullptr;
  }
  if (init_managers(app, options, count) != 0) {
    int e = errno;
    gre_app_log(app, 0, "Unable to Initialize Manager Plugins: name=%s errno=%d", what, e);
    gr_application_free(app);
    errno = e;
    return nullptr;
  }
  // Plugins start before the model is loaded, so what they register, such as action handlers, is
  // in place for it.
  if (init_plugins(app, options, count) != 0) {
    int e = errno;
    gr_application_free(app);
    errno = e;
    return nullptr;
  }
  gr_modelmgr_t* model = app->managers->model;
  // An unknown kind, or a model manager without a load function, counts as a failed load.
  int rc = (kind == 0 || kind == 1) && model->load ? model->load(model, kind, source) : -1;
  if (rc != 0) {
    int e = errno;
    gre_app_log(app, 0, "Can't load model from [%s]: %d", kind == GR_SOURCE_TEXT ? "string" : source, rc);
    gr_application_free(app);
    errno = e;
    return nullptr;
  }
  return app;
}

gr_application_t* gr_application_create(const char* path) {
  return gr_application_create_args(path, GR_SOURCE_PATH, nullptr, 0);
}

int gr_application_run(gr_application_t* app) {
  if (!app || !app->managers || !app->managers->io) return -1;
  // The name is set by gr_application_add_screen while the model loads. Without it the event loop
  // is not entered.
  if (!app->default_screen) {
    gre_app_log(app, 1, "No default screen in application file");
    return -1;
  }
  if (app->flags & 1) memory_snapshot(app, "pre_run");
  // The first event is handed to the loop directly rather than through the queue. It lives on this
  // frame, which lasts as long as the loop.
  gr_event_t first = {"gre.internalinit", nullptr, nullptr, 0, 0, nullptr};
  gr_iomgr_t* io = app->managers->io;
  io->event_loop(io, &first);
  if (app->flags & 1) memory_snapshot(app, "post_run");
  return 0;
}

int gr_application_quit(gr_application_t* app) {
  if (!app || !app->managers || !app->managers->io) return -1;
  gr_event_t ev = {"gre.quit", nullptr, nullptr, 0, 0, nullptr};
  gr_iomgr_t* io = app->managers->io;
  // The result tells whether the event was queued. The loop is still running when this returns and
  // ends after it reaches the event.
  return io->queue_event(io, &ev);
}

int gr_application_send_event(gr_application_t* app, const char* target, const char* name, const char* format,
                              const void* data, int size) {
  if (!app || !name || !app->managers || !app->managers->io) return -1;
  gr_event_t ev = {name, target, format, 0, 0, nullptr};
  // Null data or a size below 1 sends an event without data instead of failing. The block is
  // passed on as it is, with no copy made at this level.
  if (data && size >= 1) {
    ev.data = (void*)data;
    ev.data_size = size;
  }
  gr_iomgr_t* io = app->managers->io;
  return io->queue_event(io, &ev);
}

int gr_application_debug(gr_application_t* app, int command, intptr_t a, intptr_t b) {
  switch (command) {
    case 0: {
      // The level is read and written with atomic operations because threads may log while it
      // changes. Null for app is allowed here and sets the global level; the previous level is
      // returned.
      int prev = app && app->log_level ? __atomic_load_n(app->log_level, __ATOMIC_RELAXED)
                                       : __atomic_load_n(&g_debug_log_level, __ATOMIC_RELAXED);
      if (app && app->log_level) __atomic_store_n(app->log_level, (int32_t)a, __ATOMIC_RELAXED);
      __atomic_store_n(&g_debug_log_level, (int32_t)a, __ATOMIC_RELAXED);
      return prev;
    }
    case 1:
    case 4:
      if (app) write_sysinfo(app);
      return 0;
    case 5:
      // Here a and b carry pointers to the setting's name and value. A null value is stored as an
      // empty string, and the replaced string is freed because the map owns its values.
      if (app && a) {
        char* v = dup_or_null((const char*)b);
        if (!v) v = strdup("");
        char* old = (char*)gr_string_map_set(app->settings, (const char*)a, v);
        free(old);
      }
      return 0;
    default: return 0;
  }
}

// Takes over value even when it fails, so it must come from malloc and the caller must not free it
// afterwards.
int gr_application_set_data(gr_application_t* app, const char* key, const char* format, void* value) {
  return set_data_internal(app, key, format, value, 1);
}

// The data manager gets the pointer without ownership, so the memory must stay valid as long as
// the entry refers to it. A format that differs from the key's existing one is refused.
int gr_application_set_data_static(gr_application_t* app, const char* key, const char* format, void* value) {
  return set_data_internal(app, key, format, value, 0);
}

int gr_application_set_data_sized(gr_application_t* app, const char* key, const char* format, const void* value,
                                  int size) {
  gr_datamgr_t* dm = app_dm(app);
  if (!dm) return -1;
  return dm->set_data_sized(dm, key, format, value, size);
}

// Meant for callers outside the event loop: key, format and value are copied, so their buffers may
// be reused at once. A result of 0 means queued, not set.
int gr_application_queue_set_data(gr_application_t* app, const char* key, const char* format, const void* value,
                                  int size) {
  if (!app || !app->managers || !app->managers->io || !key || !format || !value || size <= 0) return -1;
  queued_set* q = (queued_set*)malloc(sizeof(queued_set) + (size_t)size);
  if (!q) return -1;
  q->app = app;
  q->key = strdup(key);
  q->format = strdup(format);
  q->size = size;
  memcpy(q->data, value, (size_t)size);
  gr_iomgr_t* io = app->managers->io;
  // Once queue_callback succeeds, queued_set_run owns the record; on failure it is still ours and
  // is freed here.
  if (!q->key || !q->format || io->queue_callback(io, queued_set_run, q) != 0) {
    free(q->key);
    free(q->format);
    free(q);
    return -1;
  }
  return 0;
}

int gr_application_get_data(gr_application_t* app, const char* key, void** data, char** format) {
  gr_datamgr_t* dm = app_dm(app);
  if (!dm || !key || !data || !format) return -1;
  // The value's size is not known beforehand, so the buffer grows until it fits: a value of 300
  // bytes fails at 64 and 256 and is read at 1024. The limit of 16 MB also keeps cap from
  // overflowing.
  for (int cap = 64; cap <= (1 << 24); cap *= 4) {
    void* buf = malloc((size_t)cap);
    if (!buf) return -1;
    const char* fmt = nullptr;
    int n = dm->copy_data(dm, key, buf, cap, &fmt);
    if (n >= 0) {
      *format = strdup(fmt);
      if (!*format) {
        free(buf);
        return -1;
      }
      *data = buf;
      return 0;
    }
    free(buf);
    // A negative count with a format means the buffer was too small, so the loop tries a larger
    // one.
    if (!fmt) return -1;  // no value at all
  }
  return -1;
}

void* gr_application_add_event_listener(gr_application_t* app, const char* pattern,
                                        void (*cb)(gr_application_t*, gr_event_t*, void*), void* user) {
  if (!app || !cb || !app->managers || !app->managers->io) return nullptr;
  listener_handle* h = (listener_handle*)malloc(sizeof *h);
  if (!h) return nullptr;
  h->app = app;
  h->cb = cb;
  h->user = user;
  if (!app->listener_handles) app->listener_handles = gr_darray_create(sizeof(void*), 4, nullptr);
  // The handle is recorded in the application as well, so one that is not removed by its owner is
  // freed in gr_application_free.
  if (!app->listener_handles || gr_darray_add(app->listener_handles, &h, -1) != 0) {
    free(h);
    return nullptr;
  }
  gr_iomgr_t* io = app->managers->io;
  io->add_listener(io, pattern, listener_trampoline, h);
  return h;
}

int gr_application_rem_event_listener(gr_application_t* app, void* handle) {
  if (!app || !handle || !app->managers || !app->managers->io) return -1;
  gr_iomgr_t* io = app->managers->io;
  // The listener is taken out before its record is freed, since the io manager holds the record as
  // user pointer. The handle must not be used again after this.
  io->rem_listener(io, listener_trampoline, handle);
  gr_darray_rem(app->listener_handles, &handle);
  free(handle);
  return 0;
}

int gr_application_add_screen(gr_application_t* app, gr_screen_t* screen) {
  if (!app || !screen || !screen->name) return -1;
  // A screen that replaces the default one of its name stays the default.
  gr_screen_t* old = gr_application_find_screen(app, screen->name);
  if (old && old != screen && (old->flags & 1)) screen->flags |= 1;
  // The first default screen fixes the name; later ones do not change it. Keeping a name instead
  // of a pointer means a screen replaced under that name is found without an update.
  if ((screen->flags & 1) && !app->default_screen) app->default_screen = strdup(screen->name);
  return add_registry(app, app->screens, screen->name, screen, "screen");
}

int gr_application_add_layer(gr_application_t* app, const char* name, void* layer) {
  // The null test is needed here because the map is read from app before add_registry can check
  // it.
  return add_registry(app, app ? app->layers : nullptr, name, layer, "layer");
}

int gr_application_add_animation(gr_application_t* app, const char* name, void* animation) {
  return add_registry(app, app ? app->animations : nullptr, name, animation, "animation");
}

gr_screen_t* gr_application_find_screen(gr_application_t* app, const char* name) {
  return app ? (gr_screen_t*)gr_string_map_get(app->screens, name) : nullptr;
}
void* gr_application_find_layer(gr_application_t* app, const char* name) {
  return app ? gr_string_map_get(app->layers, name) : nullptr;
}
void* gr_application_find_animation(gr_application_t* app, const char* name) {
  return app ? gr_string_map_get(app->animations, name) : nullptr;
}
void* gr_application_free_animation(gr_application_t* app, const char* name) {
  // The animation is taken out of the registry and returned; it is not freed here, so the caller
  // is left with the pointer. An unknown name gives null.
  return app ? gr_string_map_set(app->animations, name, nullptr) : nullptr;
}

void gr_application_set_attributes(gr_application_t* app, int width, int height, uint32_t pixel_format) {
  if (!app) return;
  // Sizes are stored in 16 bits, so 65537 would be kept as 1.
  app->width = (uint16_t)width;
  app->height = (uint16_t)height;
  app->pixel_format = pixel_format;
}

void gr_get_memory_info(gr_application_t*, uint64_t out[2]) {
  // Reports zero for both values, which memory_snapshot treats as unknown, so it writes no memory
  // lines.
  if (out) out[0] = out[1] = 0;
}

// Takes the application apart in an order set by who still uses what: plugins, model objects,
// managers, then the plain memory. It also serves creation that failed halfway, hence the null
// tests.
void gr_application_free(gr_application_t* app) {
  if (!app) return;
  gr_app_managers_t* m = app->managers;
  // The plugins go first: their threads (script threads, the greio receiver) read
  // the model until their plugin ends them, so the model must outlive them.
  if (m) {
    for (int i = 0; i < m->plugin_count; ++i) {
      gr_plugin_slot_t* s = &m->plugins[i];
      if (s->initialized && s->info.fini) {
        gre_app_log(app, 2, "Finalize %s", s->info.name ? s->info.name : "<noname>");
        s->info.fini(app, s->info.user_data);
      }
    }
  }
  // Controls still marked for deletion go while their layers exist.
  if (m) gr_model_flush_deletions(m->model);
  // The model objects go while the managers are still present, because the callbacks use them.
  gr_string_map_destroy(app->screens, free_screen_cb, app);
  gr_string_map_destroy(app->layers, free_layer_cb, app);
  gr_string_map_destroy(app->animations, free_animation_cb, app);
  // The maps are gone, so the pointers are cleared before the finalisers below run.
  app->screens = app->layers = app->animations = nullptr;
  gr_action_list_free((gr_action_t*)app->actions);
  app->actions = nullptr;
  if (m) {
    // The plugin records last until here: the model's render extensions belong to them.
    for (int i = 0; i < m->plugin_count; ++i) {
      free(m->plugins[i].info.name);
      free(m->plugins[i].info.user_data);
    }
    // Count and array are reset so that later code walking the plugins, such as write_sysinfo,
    // finds none.
    m->plugin_count = 0;
    free(m->plugins);
    m->plugins = nullptr;
    if (m->resource && m->resource->fini) {
      gre_app_log(app, 5, "Finalize %s", "Resource Manager");
      m->resource->fini(m->resource);
      m->resource = nullptr;  // later finalisers ask for the file I/O manager
    }
    if (m->screen && m->screen->fini) {
      gre_app_log(app, 5, "Finalize %s", "Screen Manager");
      m->screen->fini(m->screen);
    }
    if (m->render && m->render->fini) {
      gre_app_log(app, 5, "Finalize %s", "Render Manager");
      m->render->fini(m->render);
    }
    if (m->action && m->action->fini) {
      gre_app_log(app, 5, "Finalize %s", "Action Manager");
      // Comes before the io manager's end because the action manager removes its event listener
      // from it.
      m->action->fini(m->action);
    }
    if (m->fio && m->fio->fini) {
      gre_app_log(app, 5, "Finalize %s", "File IO Manager");
      m->fio->fini(m->fio);
    }
    if (m->timer && m->timer->fini) {
      gre_app_log(app, 5, "Finalize %s", "Timer Manager");
      m->timer->fini(m->timer);
    }
    if (m->io && m->io->fini) {
      gre_app_log(app, 5, "Finalize %s", "IO Manager");
      m->io->fini(m->io);
    }
    // Data and model managers were created first and go last, after the finalisers that may still
    // refer to them.
    gr_datamgr_destroy(m->data);
    gr_modelmgr_destroy(m->model);
  }
  gr_string_map_destroy(app->settings, gr_string_map_cb_free, nullptr);
  // These records are the user pointers of listeners, so they are freed after the io manager that
  // could call them has ended.
  for (int i = 0; i < gr_darray_size(app->listener_handles); ++i) free(*(void**)gr_darray_item(app->listener_handles, i));
  gr_darray_free(app->listener_handles);
  free(app->name);
  free(app->dir);
  free(app->user_lib_path);
  free(app->default_screen);
  free(m);
  // The application goes last because the log calls above still read its writer and level.
  free(app);
}

}  // extern "C"
