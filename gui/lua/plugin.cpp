// The plugin "lua": one interpreter for the process with the standard libraries,
// "gre" and "bit32"; the bundle's scripts folder loaded at start (in name order,
// through require, so each file runs once and may require another first); the
// action "gra.lua", which calls a global Lua function with a table describing the
// action, its object and its event, on the main loop or on a thread of its own.
//
// Files are read through the application's file manager (scripts, require's
// search, loadfile, dofile). At stop no new thread starts, running ones get a
// bounded wait, and an interpreter still used by one is left open rather than
// closed under it.
#include <dirent.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/lua/internal.h"
#include "gui/plugins/plugins.h"

extern "C" {
#include <lua-bit32.h>
}

namespace {

std::atomic<lua_State*> g_lua_state{nullptr};
// The interpreter each application made, kept in its plugin record: the library serves the
// newest one (g_lua_state), and each application closes its own at stop, also when another
// application in the same process made one after it.
struct lua_plugin_state {
  lua_State* L;
};
int g_hold_changes = 1;
int g_gc_after_actions = 0;

// The thread registry lives as long as the process, through its exit too: a script
// thread that kept the interpreter at a stop may still run while the exit handlers
// destroy static objects, so these are made once and never destroyed.
std::mutex& g_thr_m = *new std::mutex;
std::condition_variable& g_thr_cv = *new std::condition_variable;
int g_threads = 0;
bool g_stopping = false;
// Applications whose plugin stopped with Lua threads still running (written and read
// under the interpreter lock), and the count of blocking calls into an application's
// managers in progress with the lock free (under g_thr_m).
std::vector<gr_application_t*>& g_stopped_apps = *new std::vector<gr_application_t*>;
int g_app_work = 0;
// Applications that received "gre.quit", with the thread of their loop (under
// g_thr_m): from then on only that thread reaches them through the library, since
// the application is torn down once its loop ends.
std::vector<std::pair<gr_application_t*, pthread_t>>& g_quitting_apps =
    *new std::vector<std::pair<gr_application_t*, pthread_t>>;
// Interpreters left open at a stop (under g_thr_m): closed by the last Lua thread to end.
std::vector<lua_State*>& g_abandoned = *new std::vector<lua_State*>;

const char* k_deprecated = "DEPRECATED: Use table keys instead";

gr_datamgr_t* dm_of(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }

/* ---- file access through the application's file manager ---- */

gr_fiomgr_t* fio_of(lua_State* L) {
  gr_application_t* app = lgre::app_of(L);
  return app ? gr_get_fio_mgr(app) : nullptr;
}

struct Reader {
  gr_fiomgr_t* fm;
  gr_fio_handle_t h;
  char buf[4096];
  bool first;
};

const char* read_chunk(lua_State*, void* ud, size_t* size) {
  Reader* r = (Reader*)ud;
  size_t n = r->fm->read(r->fm, r->buf, 1, sizeof r->buf, r->h);
  if (r->first && n > 0 && r->buf[0] == '#') {
    // A first line starting with '#' (an interpreter line) is skipped, its newline kept.
    size_t i = 0;
    while (i < n && r->buf[i] != '\n') r->buf[i++] = ' ';
  }
  r->first = false;
  *size = n;
  return n ? r->buf : nullptr;
}

// luaL_loadfile through the file manager: 0 with the chunk pushed, else the Lua
// error code with the message pushed.
int fio_loadfile(lua_State* L, const char* path) {
  gr_fiomgr_t* fm = fio_of(L);
  gr_fio_handle_t h = fm && fm->open ? fm->open(fm, path, "r") : nullptr;
  if (!h) {
    lua_pushfstring(L, "cannot open %s", path);
    return LUA_ERRFILE;
  }
  auto r = std::make_unique<Reader>();
  r->fm = fm;
  r->h = h;
  r->first = true;
  std::string chunk = std::string("@") + path;
  int rc = lua_load(L, read_chunk, r.get(), chunk.c_str());
  fm->close(fm, h);
  return rc;
}

bool fio_readable(lua_State* L, const char* path) {
  gr_fiomgr_t* fm = fio_of(L);
  gr_fio_handle_t h = fm && fm->open ? fm->open(fm, path, "r") : nullptr;
  if (h) fm->close(fm, h);
  return h != nullptr;
}

int l_loadfile(lua_State* L) {
  const char* path = luaL_optstring(L, 1, nullptr);
  if (!path) return luaL_error(L, "loadfile of the standard input not supported");
  if (fio_loadfile(L, path) == 0) return 1;
  lua_pushnil(L);
  lua_insert(L, -2);
  return 2;
}

int l_dofile(lua_State* L) {
  const char* path = luaL_optstring(L, 1, nullptr);
  if (!path) return luaL_error(L, "dofile of the standard input not supported");
  int base = lua_gettop(L);
  if (fio_loadfile(L, path) != 0) lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - base;
}

// require's search for a Lua file along package.path; a ";;" takes the bundle's
// script path. A template ending in ".lua" also finds the file spelt ".LUA".
// Returns 1 with the chunk or the list of files tried pushed, or -1 with an error
// message pushed (raised by the caller, once no C++ object is alive: a Lua error
// unwinds without destructors).
int search_lua(lua_State* L, const char* name) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "path");
  std::string path = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 2);
  lua_getglobal(L, "gr_bundle_path");
  if (lua_isstring(L, -1)) {
    std::string bundle = lua_tostring(L, -1);
    for (size_t at = 0; (at = path.find(";;", at)) != std::string::npos;) {
      path.replace(at, 2, ";" + bundle + ";");
      at += bundle.size() + 2;
    }
  }
  lua_pop(L, 1);
  std::string mod = name;
  std::replace(mod.begin(), mod.end(), '.', '/');
  std::string tried;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string tpl = path.substr(start, end - start);
    start = end + 1;
    if (tpl.empty()) continue;
    std::vector<std::string> names;
    std::string file = tpl;
    for (size_t q; (q = file.find('?')) != std::string::npos;) file.replace(q, 1, mod);
    names.push_back(file);
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".lua") == 0)
      names.push_back(file.substr(0, file.size() - 4) + ".LUA");
    for (const std::string& f : names) {
      if (!fio_readable(L, f.c_str())) {
        tried += "\n\tno file '" + f + "'";
        continue;
      }
      if (fio_loadfile(L, f.c_str()) != 0) {
        std::string msg = "error loading module '" + std::string(name) + "' from file '" + f + "':\n\t" +
                          (lua_isstring(L, -1) ? lua_tostring(L, -1) : "");
        lua_pop(L, 1);
        lua_pushstring(L, msg.c_str());
        return -1;
      }
      return 1;
    }
  }
  lua_pushstring(L, tried.c_str());
  return 1;
}

int l_search_lua(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  if (search_lua(L, name) < 0) return lua_error(L);
  return 1;
}

int l_popen(lua_State* L) { return luaL_error(L, "'popen' not supported"); }

int l_sleep(lua_State* L) {
  lua_Integer s = luaL_optinteger(L, 1, 0);
  if (s > 0) lgre::unlocked([&] { return sleep((unsigned)s); });
  return 0;
}

int l_usleep(lua_State* L) {
  lua_Number us = luaL_optnumber(L, 1, 0);
  if (us > 0) {
    // Whole seconds and the rest apart: a nanosecond field of a second or more
    // is refused by nanosleep.
    long long total = (long long)us;
    timespec ts{(time_t)(total / 1000000), (long)(total % 1000000) * 1000};
    lgre::unlocked([&] {
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      return 0;
    });
  }
  return 0;
}

void install_file_access(lua_State* L) {
  lua_pushcfunction(L, l_loadfile);
  lua_setglobal(L, "loadfile");
  lua_pushcfunction(L, l_dofile);
  lua_setglobal(L, "dofile");
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaders");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, l_search_lua);
    lua_rawseti(L, -2, 2);
  }
  lua_pop(L, 2);
  lua_getglobal(L, "io");
  lua_pushcfunction(L, l_popen);
  lua_setfield(L, -2, "popen");
  lua_pop(L, 1);
  lua_getglobal(L, "os");
  lua_pushcfunction(L, l_sleep);
  lua_setfield(L, -2, "sleep");
  lua_pushcfunction(L, l_usleep);
  lua_setfield(L, -2, "usleep");
  lua_pop(L, 1);
}

/* ---- set-up ---- */

void append_lua_string(gr_application_t* app, lua_State* L, const char* name, const char* text) {
  const char* dot = strchr(name, '.');
  std::string field = dot ? dot + 1 : name;
  if (dot) {
    std::string table(name, (size_t)(dot - name));
    lua_getglobal(L, table.c_str());
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushvalue(L, -1);
      lua_setglobal(L, table.c_str());
    } else if (!lua_istable(L, -1)) {
      gre_app_log(app, 1, "Expected table %s but was %d", name, lua_type(L, -1));
      lua_pop(L, 1);
      return;
    }
  } else {
    lua_pushvalue(L, LUA_GLOBALSINDEX);
  }
  lua_getfield(L, -1, field.c_str());
  std::string value = text;
  if (lua_type(L, -1) == LUA_TSTRING) {
    const char* old = lua_tostring(L, -1);
    if (*old == ';') ++old;
    value += ";";
    value += old;
  }
  lua_pop(L, 1);
  lua_pushstring(L, value.c_str());
  lua_setfield(L, -2, field.c_str());
  lua_pop(L, 1);
}

void load_debugger(gr_application_t* app, lua_State* L, const char* path) {
  lua_getglobal(L, "gre");
  lua_getfield(L, -1, "SCRIPT_ROOT");
  std::string root = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
  lua_pop(L, 2);
  if (root.empty()) {
    gre_app_log(app, 1, "Could not determine scripts root directory");
    return;
  }
  int base = lua_gettop(L);
  if (fio_loadfile(L, path) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    gre_app_log(app, 1, "Problem loading Lua script [%s] %s", path, lua_tostring(L, -1));
    lua_settop(L, base);
    return;
  }
  if (lua_gettop(L) > base && lua_isfunction(L, -1)) {
    lua_pushvalue(L, -1);
    for (int i = 0; i < 5; ++i) lua_pushnil(L);
    lua_pushstring(L, root.c_str());
    if (lua_pcall(L, 6, 0, 0) != 0) gre_app_log(app, 1, "Problem loading Lua script [%s] %s", path, lua_tostring(L, -1));
  }
  lua_settop(L, base);
}

const char* const k_core_modules[] = {"coroutine", "debug", "file", "io", "os", "package", "string", "table"};

// Loads every script of the bundle's scripts folder: 0, or -1 when one failed.
int load_scripts(lua_State* L, gr_application_t* app) {
  gr_resourcemgr_t* rm = app->managers ? app->managers->resource : nullptr;
  char* dirpath = rm && rm->resolve_filename ? rm->resolve_filename(rm, "scripts") : nullptr;
  DIR* dir = dirpath ? opendir(dirpath) : nullptr;
  if (!dir) {
    gre_app_log(app, 5, "Lua script directory doesn't exist[%s]: errno=%d", "scripts", dirpath ? errno : ENOENT);
    free(dirpath);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) names.push_back(e->d_name);
  closedir(dir);
  free(dirpath);
  std::sort(names.begin(), names.end());
  int rc = 0;
  for (const std::string& file : names) {
    if (file.empty() || file[0] == '.') continue;
    size_t ext = file.find(".lua");
    if (ext == std::string::npos) ext = file.find(".LUA");
    if (ext == std::string::npos) continue;
    std::string mod = file.substr(0, ext);
    bool core = false;
    for (const char* c : k_core_modules)
      if (mod == c) core = true;
    if (core) gre_app_log(app, 1, "File %s.lua collides with Lua core module name", mod.c_str());
    gre_app_log(app, 4, "Loading Lua script [%s]", file.c_str());
    int top = lua_gettop(L);
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaded");
    int loaded = lua_gettop(L);
    lua_getfield(L, loaded, mod.c_str());
    int library = lua_gettop(L);
    // A core library's name is already taken in package.loaded: the file is run all
    // the same and the library put back afterwards.
    if (core) {
      lua_pushnil(L);
      lua_setfield(L, loaded, mod.c_str());
    }
    lua_getglobal(L, "require");
    int err = 0;
    if (!lua_iscfunction(L, -1)) {
      lua_pop(L, 1);
      lua_pushstring(L, "Missing require loader for Lua");
      err = 1;
    } else {
      lua_pushstring(L, mod.c_str());
      err = lua_pcall(L, 1, 0, 0);
    }
    if (err) {
      gre_app_log(app, 0, "Problem loading Lua script [%s] %s", file.c_str(), lua_tostring(L, -1));
      lua_pop(L, 1);
    }
    if (core && !lua_isnil(L, library)) {
      lua_pushvalue(L, library);
      lua_setfield(L, loaded, mod.c_str());
    }
    lua_settop(L, top);
    if (err) {
      rc = -1;
      break;
    }
  }
  return rc;
}

/* ---- the action "gra.lua" ---- */

std::string object_key(gr_control_t* c) {
  char buf[256];
  char* k = gr_alloc_control_data_key(c, nullptr, buf, sizeof buf);
  std::string s = k ? k : "";
  if (k && k != buf) free(k);
  return s;
}

void set_str(lua_State* L, const char* key, const std::string& v) {
  lua_pushstring(L, v.c_str());
  lua_setfield(L, -2, key);
}

void set_nil(lua_State* L, const char* key) {
  lua_pushnil(L);
  lua_setfield(L, -2, key);
}

struct ArgPush {
  lua_State* L;
  gr_application_t* app;
  gr_action_context_t* ctx;
};

int push_arg(const char* key, void* value, void* user) {
  ArgPush* a = (ArgPush*)user;
  const char* text = (const char*)value;
  if (!key || !text) return 0;
  void* object = a->ctx->control ? (void*)a->ctx->control : a->ctx->target;
  char* last = nullptr;
  void* v = redirect_data_key(a->app, object, a->ctx->layer, text, &last);
  if (v == (void*)text) {
    lua_pushstring(a->L, text);
  } else {
    gr_datamgr_t* dm = dm_of(a->app);
    const char* fmt = v && last && dm ? dm->get_format(dm, last) : nullptr;
    free(last);
    if (!v || !fmt) return 0;
    int32_t n = 0;
    if (gr_format_is_text(fmt))
      lua_pushstring(a->L, (const char*)v);
    else if (gr_format_make_int(fmt, v, &n) == 0)
      lua_pushinteger(a->L, n);
    else
      return 0;
  }
  lua_setfield(a->L, -2, key);
  return 0;
}

void push_context(lua_State* L, gr_action_context_t* ctx, gr_arg_map_t* args) {
  gr_application_t* app = ctx->app;
  lua_newtable(L);
  ArgPush a{L, app, ctx};
  if (args) gr_arg_map_traverse(args, push_arg, &a, 0);
  char buf[256];
  gr_create_app_data_key(buf, sizeof buf, nullptr);
  set_str(L, "context_app", buf);
  if (ctx->screen && ctx->screen->name)
    set_str(L, "context_screen", ctx->screen->name);
  else
    set_nil(L, "context_screen");
  if (ctx->layer && ctx->layer->name)
    set_str(L, "context_layer", ctx->layer->name);
  else
    set_nil(L, "context_layer");
  gr_control_t* c = ctx->control;
  if (c) {
    gr_control_t* owner = c;  // the control whose group is reported
    if (c->kind == GR_KIND_CELL && c->parent) {
      owner = c->parent;
      set_str(L, "context_control", object_key(owner));
      lua_pushinteger(L, (lua_Integer)c->row);
      lua_setfield(L, -2, "context_row");
      lua_pushinteger(L, (lua_Integer)c->col);
      lua_setfield(L, -2, "context_col");
    } else if (c->kind == GR_KIND_GROUP) {
      set_nil(L, "context_control");
    } else {
      set_str(L, "context_control", object_key(c));
    }
    if (c->kind == GR_KIND_GROUP)
      set_str(L, "context_group", object_key(c));
    else if (owner->parent && owner->parent->kind == GR_KIND_GROUP)
      set_str(L, "context_group", object_key(owner->parent));
    else
      set_nil(L, "context_group");
  }
  const char* target = nullptr;
  if (ctx->target && ctx->target == (void*)app) target = "context_app";
  else if (ctx->target && ctx->target == (void*)ctx->control) target = "context_control";
  else if (ctx->target && ctx->target == (void*)ctx->screen) target = "context_screen";
  if (target)
    set_str(L, "context_target", target);
  else
    set_nil(L, "context_target");
  gr_event_t* ev = ctx->event;
  if (ev && ev->name) {
    set_str(L, "context_event", ev->name);
    gr_lua_push_context_event_data(L, ev->format, ev->data, ev->data_size);
    lua_setfield(L, -2, "context_event_data");
  }
}

struct AsyncCall {
  lua_State* co;
};

void* async_main(void* arg) {
  AsyncCall* call = (AsyncCall*)arg;
  lua_State* co = call->co;
  delete call;
  qv_lua_lock(co);
  if (lua_pcall(co, 2, 0, 0) != 0) {
    printf("Failed async lua call\n");
    fflush(stdout);
    lua_settop(co, 0);
  }
  lgre::unanchor_thread(co);
  qv_lua_unlock(co);
  lgre::thread_end();
  return nullptr;
}

void action_lua_script(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  lua_State* L = g_lua_state.load();
  gr_application_t* app = ctx ? ctx->app : nullptr;
  if (!L || !app || !args) return;
  const char* raw = (const char*)gr_arg_map_get(args, "script");
  if (!raw) return;
  void* object = ctx->control ? (void*)ctx->control : ctx->target;
  char* to_free = nullptr;
  const char* fn = redirect_data_key_text(app, object, ctx->layer, raw, &to_free);
  if (!fn || !*fn) {
    free(to_free);
    return;
  }
  std::string name = fn;
  free(to_free);
  bool async = gr_arg_map_get(args, "async") != nullptr;
  gre_app_log(app, 4, "Lua: [%s]", name.c_str());
  qv_lua_lock(L);
  if (!async) {
    int top = lua_gettop(L);
    lua_getglobal(L, name.c_str());
    push_context(L, ctx, args);
    lua_pushstring(L, k_deprecated);
    gr_datamgr_t* dm = dm_of(app);
    bool hold = g_hold_changes && dm;
    if (hold) dm->hold_listener(dm);
    int64_t t0 = app->perf_cb ? gr_snapshot_time() : 0;
    int rc = lua_pcall(L, 2, 0, 0);
    if (app->perf_cb) app->perf_cb(app, "qv_Lua", "func", name.c_str(), gr_snapshot_time() - t0);
    if (rc != 0) {
      gre_app_log(app, 0, "LUA script failure (entry function: %s): %s", name.c_str(), lua_tostring(L, -1));
    }
    lua_settop(L, top);
    if (g_gc_after_actions) lua_gc(L, LUA_GCCOLLECT, 0);
    qv_lua_unlock(L);
    // The listeners of the variables the script changed run once, after it (and
    // without the interpreter lock: they may be another thread's business).
    if (hold) dm->release_listener(dm);
    return;
  }
  if (!lgre::thread_begin()) {
    qv_lua_unlock(L);
    return;
  }
  lua_State* co = lgre::anchor_thread(L);
  lua_getglobal(co, name.c_str());
  push_context(co, ctx, args);
  lua_pushstring(co, k_deprecated);
  AsyncCall* call = new AsyncCall{co};
  pthread_t th;
  if (greal_pthread_create(&th, nullptr, async_main, call, "Lua Function") != 0) {
    delete call;
    gre_app_log(app, 0, "LUA script failure (entry function: %s): %s", name.c_str(), "cannot start thread");
    lgre::unanchor_thread(co);
    qv_lua_unlock(L);
    lgre::thread_end();
    return;
  }
  pthread_detach(th);
  qv_lua_unlock(L);
}

/* ---- options ---- */

void parse_options(gr_application_t* app, const char* options, std::string* dbg) {
  if (!options) return;
  std::string all = options;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string opt = all.substr(start, end - start);
    start = end + 1;
    if (opt.empty()) continue;
    size_t eq = opt.find('=');
    std::string key = opt.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : opt.substr(eq + 1);
    if (key == "dbg") {
      *dbg = value;
    } else if (key == "hold") {
      g_hold_changes = value.empty() || strtoul(value.c_str(), nullptr, 0) != 0;
    } else if (key == "gc") {
      g_gc_after_actions = 1;
    } else {
      gre_app_log(app, 0, "Unknown Lua plugin option [%s]", key.c_str());
    }
  }
}

}  // namespace

namespace lgre {

gr_application_t* app_of(lua_State* L) {
  lua_getglobal(L, "gr_application_t");
  gr_application_t* app = (gr_application_t*)lua_touserdata(L, -1);
  lua_pop(L, 1);
  // A quitting application is torn down beside other threads: to them it is gone.
  return app_stopped(app) ? nullptr : app;
}

void error(lua_State* L, const char* fmt, ...) {
  char buf[100];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  gre_app_log(app_of(L), 1, "%s", buf);
}

namespace {
struct LoopJob {
  std::mutex m;
  bool cancelled = false;
  bool ran = false;
  const std::function<void()>* fn;
};
struct JobHolder {
  std::shared_ptr<LoopJob> job;
  gr_application_t* app;
};
// Jobs handed to a loop and not run yet (under g_thr_m): those of an application
// whose loop has ended are freed at its stop, since no loop dispatches them any more.
// Never destroyed, like the thread registry.
std::vector<JobHolder*>& g_pending_jobs = *new std::vector<JobHolder*>;

void run_job(gr_iomgr_t*, void* data) {
  auto* holder = (JobHolder*)data;
  {
    std::lock_guard<std::mutex> g(g_thr_m);
    auto it = std::find(g_pending_jobs.begin(), g_pending_jobs.end(), holder);
    if (it == g_pending_jobs.end()) return;  // discarded at the application's stop
    g_pending_jobs.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(holder->job->m);
    if (!holder->job->cancelled) {
      (*holder->job->fn)();
      holder->job->ran = true;
    }
  }
  delete holder;
}
}  // namespace

void discard_jobs(gr_application_t* app) {
  std::lock_guard<std::mutex> g(g_thr_m);
  for (auto it = g_pending_jobs.begin(); it != g_pending_jobs.end();) {
    if ((*it)->app != app) {
      ++it;
      continue;
    }
    delete *it;
    it = g_pending_jobs.erase(it);
  }
}

int on_loop(gr_application_t* app, const std::function<void()>& fn) {
  gr_iomgr_t* io = app && app->managers ? app->managers->io : nullptr;
  // Asked after the loop's state: a loop that ended after a quit has marked it.
  bool foreign = io && gr_iomgr_foreign_thread(io);
  if (app_stopped(app)) throw AppStopped{};
  if (!foreign) {
    fn();
    return 0;
  }
  auto job = std::make_shared<LoopJob>();
  job->fn = &fn;
  auto* holder = new JobHolder{job, app};
  {
    std::lock_guard<std::mutex> g(g_thr_m);
    g_pending_jobs.push_back(holder);
  }
  int rc = app_unlocked_raw([&] { return io->trigger_callback(io, run_job, holder); });
  if (rc == -1) {
    // Never queued.
    std::lock_guard<std::mutex> g(g_thr_m);
    g_pending_jobs.erase(std::find(g_pending_jobs.begin(), g_pending_jobs.end(), holder));
    delete holder;
  }
  {
    // Queued but not run (the loop stopped waiting for it, or ended before it was
    // dispatched): it must not run after we return.
    std::lock_guard<std::mutex> g(job->m);
    if (!job->ran) {
      job->cancelled = true;
      rc = -1;
    }
  }
  if (app_stopped(app)) throw AppStopped{};
  return rc == 0 ? 0 : -1;
}

lua_State* anchor_thread(lua_State* L) {
  lua_State* co = lua_newthread(L);
  lua_getglobal(L, "gre_lua_thread_table");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "gre_lua_thread_table");
  }
  lua_pushvalue(L, -2);
  lua_pushboolean(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 2);
  return co;
}

void unanchor_thread(lua_State* co) {
  lua_settop(co, 0);
  lua_getglobal(co, "gre_lua_thread_table");
  if (lua_istable(co, -1)) {
    lua_pushthread(co);
    lua_pushnil(co);
    lua_rawset(co, -3);
  }
  lua_settop(co, 0);
}

bool thread_begin() {
  std::lock_guard<std::mutex> g(g_thr_m);
  if (g_stopping) return false;
  ++g_threads;
  return true;
}

void thread_end() {
  std::vector<lua_State*> close;
  {
    std::lock_guard<std::mutex> g(g_thr_m);
    --g_threads;
    g_thr_cv.notify_all();
    if (g_threads == 0) close.swap(g_abandoned);
  }
  // No thread runs Lua any more: the interpreters left open at a stop go now.
  for (lua_State* L : close) {
    qv_lua_lock(L);
    close_channels(L);
    qv_lua_unlock(L);
    lua_close(L);
    gre_app_log(nullptr, 5, "Lua interpreter left open at stop closed after its last thread");
  }
}

void app_work_begin() {
  std::lock_guard<std::mutex> g(g_thr_m);
  ++g_app_work;
}

void app_work_end() {
  std::lock_guard<std::mutex> g(g_thr_m);
  --g_app_work;
  g_thr_cv.notify_all();
}

bool app_stopped(gr_application_t* app) {
  if (!app) return false;
  std::lock_guard<std::mutex> g(g_thr_m);
  if (std::find(g_stopped_apps.begin(), g_stopped_apps.end(), app) != g_stopped_apps.end()) return true;
  for (auto& q : g_quitting_apps)
    if (q.first == app && !pthread_equal(q.second, pthread_self())) return true;
  return false;
}

void forget_app(gr_application_t* app) {
  std::lock_guard<std::mutex> g(g_thr_m);
  g_stopped_apps.erase(std::remove(g_stopped_apps.begin(), g_stopped_apps.end(), app), g_stopped_apps.end());
  g_quitting_apps.erase(std::remove_if(g_quitting_apps.begin(), g_quitting_apps.end(),
                                       [&](auto& q) { return q.first == app; }),
                        g_quitting_apps.end());
}

void on_quit(gr_iomgr_t*, gr_event_t*, void* user) {
  // Under the interpreter lock: a library call that found the application alive
  // finishes its work on it (it holds the lock) before the mark; after the mark
  // the next check fails, also in a call that had the lock free meanwhile. The wait
  // is bounded: a thread may hold the lock while it waits for this loop (a variable
  // read that the model answers on the loop); the mark is then set all the same.
  bool locked = lock_within(500);
  {
    std::lock_guard<std::mutex> g(g_thr_m);
    g_quitting_apps.push_back({(gr_application_t*)user, pthread_self()});
  }
  if (locked) qv_lua_unlock(nullptr);
}

namespace {
// Calls the library function kept in its upvalue; AppStopped becomes a Lua error
// once the function's frame is gone, so no C++ object is skipped by the longjmp.
int guarded_call(lua_State* L) {
  lua_CFunction fn;
  memcpy(&fn, lua_touserdata(L, lua_upvalueindex(1)), sizeof fn);
  bool stopped = false;
  int n = 0;
  try {
    n = fn(L);
  } catch (const AppStopped&) {
    stopped = true;
  }
  if (stopped) return luaL_error(L, "the application has stopped");
  return n;
}
}  // namespace

void set_funcs(lua_State* L, const luaL_Reg* funcs) {
  for (; funcs->name; ++funcs) {
    void* slot = lua_newuserdata(L, sizeof funcs->func);
    memcpy(slot, &funcs->func, sizeof funcs->func);
    lua_pushcclosure(L, guarded_call, 1);
    lua_setfield(L, -2, funcs->name);
  }
}

}  // namespace lgre

namespace {

// The application is freed after its plugin stops: threads still running Lua must not
// reach it any more. Under the interpreter lock the state loses its application
// (library calls then act as without one), the application is marked stopped (a call
// that was blocked in its managers ends with a Lua error when it gets the lock back),
// and what the application's managers hold of the state is removed. Then the blocked
// calls into the managers are waited for.
// True when the last thread ended meanwhile and the caller closes the interpreter;
// else the last thread to end closes it (or, when the lock was not had, nobody).
bool detach_application(lua_State* L, gr_application_t* app) {
  if (!lgre::lock_within(2000)) {
    gre_app_log(app, 0, "Lua thread holds the interpreter at stop: its library calls may fail");
    return false;
  }
  {
    std::lock_guard<std::mutex> g(g_thr_m);
    g_stopped_apps.push_back(app);
  }
  lua_pushnil(L);
  lua_setglobal(L, "gr_application_t");
  lgre::remove_tweens(L, app);
  lgre::remove_animation_listeners(L, app);
  lgre::remove_timers(L);
  bool idle_now;
  {
    std::lock_guard<std::mutex> g(g_thr_m);
    idle_now = g_threads == 0;
    if (!idle_now) g_abandoned.push_back(L);
  }
  if (idle_now) lgre::close_channels(L);
  qv_lua_unlock(L);
  std::unique_lock<std::mutex> g(g_thr_m);
  if (!g_thr_cv.wait_for(g, std::chrono::seconds(2), [] { return g_app_work == 0; }))
    gre_app_log(app, 0, "Lua thread still in a call to the application at stop");
  return idle_now;
}

}  // namespace

extern "C" {

lua_State* gr_lua_state(void) { return g_lua_state.load(); }

int script_lua_init(gr_application_t* app, const char* options, void* user) {
  lua_plugin_state* own = (lua_plugin_state*)user;
  // A new application may have the address of one that stopped before.
  lgre::forget_app(app);
  g_hold_changes = 1;
  g_gc_after_actions = 0;
  {
    std::lock_guard<std::mutex> g(g_thr_m);
    g_stopping = false;
  }
  std::string dbg;
  parse_options(app, options, &dbg);
  lua_State* L = luaL_newstate();
  if (!L) {
    gre_app_log(app, 0, "LUA failed to create the interpreter");
    return 0;
  }
  if (own) own->L = L;
  qv_lua_lock(L);
  luaL_openlibs(L);
  lua_pushcfunction(L, luaopen_lgre);
  lua_call(L, 0, 0);
  lua_pushcfunction(L, luaopen_bit32);
  lua_pushstring(L, "bit32");
  lua_call(L, 1, 1);
  lua_setglobal(L, "bit32");
  install_file_access(L);
  gr_resourcemgr_t* rm = app->managers ? app->managers->resource : nullptr;
  char* path = rm && rm->resolve_filename ? rm->resolve_filename(rm, "scripts/?.lua") : nullptr;
  if (path) {
    append_lua_string(app, L, "package.path", path);
    append_lua_string(app, L, "gr_bundle_path", path);
    char* slash = strrchr(path, '/');
    if (slash) *slash = 0;
    append_lua_string(app, L, "gre.SCRIPT_ROOT", path);
    free(path);
  }
  if (app->user_lib_path && *app->user_lib_path) append_lua_string(app, L, "gre.EXTRA_LIB_ROOT", app->user_lib_path);
  lua_pushlightuserdata(L, app);
  lua_setglobal(L, "gr_application_t");
  if (!dbg.empty()) load_debugger(app, L, dbg.c_str());
  if (load_scripts(L, app) != 0) {
    gre_app_log(app, 0, "LUA failed to load all scripts");
    // Kept out of use and closed at stop: what the scripts before the failing one
    // registered finds no interpreter and does nothing.
    qv_lua_unlock(L);
    return 0;
  }
  g_lua_state = L;
  char text[32];
  snprintf(text, sizeof text, "%p", (void*)L);
  gr_application_debug(app, 5, (intptr_t) "luastate", (intptr_t)text);
  gr_actionmgr_t* am = app->managers ? app->managers->action : nullptr;
  if (am) am->add_action(am, "gra.lua", action_lua_script, nullptr);
  gr_iomgr_t* io = app->managers ? app->managers->io : nullptr;
  if (io) io->add_listener(io, "gre.quit", lgre::on_quit, app);
  qv_lua_unlock(L);
  return 0;
}

void script_lua_fini(gr_application_t* app, void* user) {
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (am) am->rem_action(am, "gra.lua");
  gr_iomgr_t* io = app && app->managers ? app->managers->io : nullptr;
  if (io) io->rem_listener(io, lgre::on_quit, app);
  lua_plugin_state* own = (lua_plugin_state*)user;
  lua_State* L = own ? own->L : nullptr;
  if (own) own->L = nullptr;
  if (L) {
    lua_State* expected = L;
    g_lua_state.compare_exchange_strong(expected, nullptr);
  }
  if (app && app->settings) free(gr_string_map_set(app->settings, "luastate", nullptr));
  bool idle;
  {
    std::unique_lock<std::mutex> g(g_thr_m);
    g_stopping = true;
    idle = g_thr_cv.wait_for(g, std::chrono::seconds(2), [] { return g_threads == 0; });
  }
  if (!L) return;
  if (!idle) {
    gre_app_log(app, 1, "Lua threads still running at stop: the interpreter is left open");
    bool close = detach_application(L, app);
    lgre::discard_jobs(app);
    if (close) lua_close(L);
    return;
  }
  qv_lua_lock(L);
  lgre::remove_tweens(L, app);
  lgre::remove_animation_listeners(L, app);
  lgre::remove_timers(L);
  lgre::close_channels(L);
  qv_lua_unlock(L);
  lua_close(L);
  lgre::discard_jobs(app);
}

int gre_plugin_script_lua(gr_plugin_info_t* info) {
  return gr_plugins_fill_info(info, "lua", sizeof(lua_plugin_state), script_lua_init, script_lua_fini);
}

}  // extern "C"
