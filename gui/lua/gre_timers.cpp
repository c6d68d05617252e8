// The library gre, part three: one-shot and periodic timers on the engine's timer
// manager, animations built at run time with completion callbacks, easing curves
// (tweens) written in Lua, and Lua functions run on threads of their own.
//
// Timer expiries, completion events and tween evaluations run on the main loop and
// take the interpreter lock; they do nothing once the plugin has no interpreter.
// The animation list and the tween registry are changed on the main loop only.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "gui/engine/motion/motion.h"
#include "gui/lua/internal.h"

namespace lgre {
namespace {

// These names are Lua globals. The timer table maps a timer pointer to its Lua function, the
// animation table maps an id string to its callback record, and the tween table maps a TweenData
// pointer to its Lua function. Pointers are stored as light userdata, so Lua never frees what they
// point to.
const char* k_timer_table = "gre_lua_timer_table";
const char* k_anim_table = "gre_lua_animation_table";
const char* k_tween_table = "gre_lua_tweens";

// Pushes the global table of that name, creating it when missing.
void push_table(lua_State* L, const char* name) {
  // Leaves exactly one value on the stack, which the caller must pop. A global that holds
  // something other than a table is replaced by a new one. The new table is duplicated first
  // because lua_setglobal pops one copy.
  lua_getglobal(L, name);
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setglobal(L, name);
  }
}

/* ---- timers ---- */

constexpr int k_repeat = 1, k_finished = 2;

// Allocated with calloc and handed to the timer manager together with free, so destroying the
// timer is what releases it.
struct TimerRec {
  gr_application_t* app;
  gr_timer_t* timer;
  int flags;
  // Number of timer_invoke calls now in progress for this timer. It goes above 1 when a callback
  // clears its own timer, and the timer is destroyed only by the call that brings it back to 0.
  int pending;
};

// Shared end of an expiry and of a clear. Example: an interval whose function clears itself enters
// with pending 1, and the nested clear raises it to 2, sets k_finished, skips the function and
// returns with pending 1. The outer call then reaches 0, sees k_finished and destroys the timer. A
// one-shot timer gets there after its first run, because it lacks k_repeat.
void timer_invoke(lua_State* L, TimerRec* r, bool clearing) {
  // A second clear from inside the callback still finds the table entry, which stays until the
  // outer call ends, so it must stop here.
  if (r->flags & k_finished) return;
  ++r->pending;
  if (clearing) r->flags |= k_finished;
  push_table(L, k_timer_table);
  lua_pushlightuserdata(L, r->timer);
  lua_rawget(L, -2);
  bool has = lua_isfunction(L, -1);
  // Both branches leave only the table on the stack: lua_pcall consumes the function and leaves a
  // message only on failure, while a function that is not called is popped.
  if (has && !(r->flags & k_finished)) {
    if (lua_pcall(L, 0, 0, 0) != 0) {
      error(L, "Problem with timer callback: %s", lua_tostring(L, -1));
      lua_pop(L, 1);
    }
  } else {
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  --r->pending;
  if (r->pending == 0 && !(r->flags & k_repeat)) r->flags |= k_finished;
  if (r->pending == 0 && (r->flags & k_finished)) {
    // The entry goes before the timer does, so l_timer_clear reports a later use of this id as
    // expired instead of touching a destroyed timer.
    push_table(L, k_timer_table);
    lua_pushlightuserdata(L, r->timer);
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    gr_timer_destroy(r->timer);  // releases the record (now, or after its callback)
  }
}

int lua_timer_callback(gr_timer_t*, void* arg, int) {
  lua_State* L = gr_lua_state();
  if (!L) return 1;
  qv_lua_lock(L);
  timer_invoke(L, (TimerRec*)arg, false);
  qv_lua_unlock(L);
  return 0;
}

// Expects the function at index 1 and the timeout in milliseconds at index 2, and returns the
// timer pointer as the script's id. Each refused argument is logged and the script gets no value
// back.
int set_timer(lua_State* L, bool repeat) {
  if (lua_gettop(L) != 2) {
    error(L, "Invalid number of arguments (Need function, timeout)");
    return 0;
  }
  if (lua_type(L, 2) != LUA_TNUMBER) {
    error(L, "Invalid argument, timeout provided is not a number");
    return 0;
  }
  lua_Integer ms = lua_tointeger(L, 2);
  if (ms <= 0) {
    error(L, "Timeout interval must be > 0");
    return 0;
  }
  if (!lua_isfunction(L, 1)) {
    error(L, "Invalid argument, function provided is not a valid function");
    return 0;
  }
  gr_application_t* app = app_of(L);
  gr_timermgr_t* tm = app && app->managers ? app->managers->timer : nullptr;
  if (!tm) {
    error(L, "Invalid argument, no application pointer");
    return 0;
  }
  // The engine call takes an int. A timeout of 3000000000 ms is cut to 2147483647 ms, about 24.8
  // days, where a plain cast could turn it negative.
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  TimerRec* r = (TimerRec*)calloc(1, sizeof *r);
  // The record is the callback's argument, and free is passed along to dispose of it. If calloc
  // failed, no timer is created and the free below gets null, which is harmless.
  gr_timer_t* t = r ? tm->create(tm, lua_timer_callback, free, r) : nullptr;
  if (!t) {
    free(r);
    error(L, "Timer creation failed -- no memory");
    error(L, "Timer creation failed");
    return 0;
  }
  r->app = app;
  r->timer = t;
  r->flags = repeat ? k_repeat : 0;
  push_table(L, k_timer_table);
  lua_pushlightuserdata(L, t);
  lua_pushvalue(L, 1);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  // Armed last, once the record is filled and the function is in the table, so that an expiry
  // finds both. The third argument is the repeat interval, 0 for a one-shot timer.
  gr_timer_set(t, (int)ms, repeat ? (int)ms : 0);
  lua_pushlightuserdata(L, t);
  return 1;
}

int l_timer_set_timeout(lua_State* L) { return set_timer(L, false); }
int l_timer_set_interval(lua_State* L) { return set_timer(L, true); }

// Serves timeouts and intervals alike, since both kinds share one table and one record type.
int l_timer_clear(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "Timer not available, no application pointer");
    return 0;
  }
  if (lua_isnoneornil(L, 1)) {
    gre_app_log(app, 5, "nil timer id provided to clear");
    return 0;
  }
  void* id = lua_touserdata(L, 1);
  bool live = false;
  // The id is only compared as a table key here. It is used as a timer pointer only after an entry
  // is found, so an id that has expired is not dereferenced.
  if (id) {
    push_table(L, k_timer_table);
    lua_pushlightuserdata(L, id);
    lua_rawget(L, -2);
    live = !lua_isnil(L, -1);
    lua_pop(L, 2);
  }
  if (!live) {
    error(L, "Invalid or expired timer provided to clear");
    return 0;
  }
  gr_timer_t* t = (gr_timer_t*)id;
  // Timer times are zeroed before the invoke because the destruction may be put off: when the
  // clear comes from the timer's own callback, the timer exists until that callback returns.
  gr_timer_set(t, 0, 0);
  // Passing true marks the timer finished without running its function once more.
  timer_invoke(L, (TimerRec*)gr_timer_get_args(t), true);
  return 0;
}

/* ---- animations ---- */

std::atomic<unsigned> g_anim_counter{0};
// Instance ids scripts started each animation under (the animate plugin keys an
// instance by its id): destroying the animation stops each of them before it is
// freed. Used under the interpreter lock. Like the records below never destroyed: a
// script thread may outlive the process's exit handlers.
std::map<std::string, std::set<std::string>>& g_anim_instances = *new std::map<std::string, std::set<std::string>>;

struct AnimRec {
  gr_application_t* app;
  std::string id;
  // Registry reference that keeps the Lua callback from being collected; it is given back with
  // luaL_unref when the record is released.
  int ref;
  // Copy of the auto-destroy choice. When set, the first completion or stop event ends the record;
  // otherwise it stays, and each later completion calls the function again.
  bool release;
};

// Every live callback record by animation id (the Lua table drops an entry at the
// first completion, while the record lives on until it is released). Used under the
// interpreter lock.
std::map<std::string, AnimRec*>& g_anim_recs = *new std::map<std::string, AnimRec*>;

// Listens to both the complete and the stop event of one animation. Both drop the table entry and
// may release the record, but only completion calls the Lua function.
void lua_animation_complete_cb(gr_iomgr_t* io, gr_event_t* ev, void* user) {
  AnimRec* r = (AnimRec*)user;
  lua_State* L = gr_lua_state();
  if (!L || !ev || !ev->name) return;
  qv_lua_lock(L);
  push_table(L, k_anim_table);
  lua_pushnil(L);
  lua_setfield(L, -2, r->id.c_str());
  lua_pop(L, 1);
  // The prefix is 21 characters long, so the comparison ignores the animation id that follows it.
  if (strncmp(ev->name, "gre.animate.complete.", 21) == 0) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, r->ref);
    int n = 0;
    if (ev->data && ev->data_size > 0) {
      // The data is a text ("1s0 id"): passed without its NUL.
      lua_pushlstring(L, (const char*)ev->data, strnlen((const char*)ev->data, (size_t)ev->data_size));
      n = 1;
    }
    if (lua_pcall(L, n, 0, 0) != 0) {
      error(L, "Problem with animation complete: %s", lua_tostring(L, -1));
      lua_pop(L, 1);
    }
  }
  if (r->release) {
    luaL_unref(L, LUA_REGISTRYINDEX, r->ref);
    io->rem_listener(io, lua_animation_complete_cb, r);
    auto it = g_anim_recs.find(r->id);
    // The map entry is erased only if it still points at this record, so an entry that belongs to
    // another record is left alone.
    if (it != g_anim_recs.end() && it->second == r) g_anim_recs.erase(it);
    qv_lua_unlock(L);
    delete r;
    return;
  }
  qv_lua_unlock(L);
}

// Takes fps, an optional auto-destroy flag and an optional completion function, and returns the
// new animation's id as a string, or nothing when it could not be made.
int l_animation_create(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "No application for animation_create");
    return 0;
  }
  if (lua_gettop(L) < 1) {
    error(L, "animation_create: Invalid number of arguments");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TNUMBER) {
    error(L, "aniation_create: fps should be a number");
    return 0;
  }
  int fps = (int)lua_tointeger(L, 1);
  if (fps <= 0) {
    error(L, "animation_create: fps must be above 0");
    return 0;
  }
  int auto_destroy = 0;
  switch (lua_type(L, 2)) {
    case LUA_TNONE:
    case LUA_TNIL: break;
    case LUA_TBOOLEAN: auto_destroy = lua_toboolean(L, 2); break;
    case LUA_TNUMBER: auto_destroy = lua_tointeger(L, 2) != 0; break;
    default: error(L, "animation_create: auto destroy should be a number, boolean or nil"); return 0;
  }
  // Ids are decimal texts counted up from "0"; the atomic increment gives two simultaneous callers
  // different ones.
  std::string id = std::to_string(g_anim_counter.fetch_add(1));
  bool made = false;
  // Locals can be captured by reference because on_loop returns only after the work is done. If
  // the job does not run, made stays false and no id is returned.
  on_loop(app, [&] {
    gr_animation_t* a = gr_animation_create(app, id.c_str(), fps, nullptr, nullptr, auto_destroy);
    if (!a) return;
    if (gr_application_add_animation(app, id.c_str(), a) != 0) {
      // The application did not take the animation, so it is still owned here and has to be freed.
      gr_animation_free(a);
      return;
    }
    made = true;
  });
  if (!made) return 0;
  if (!lua_isnoneornil(L, 3)) {
    // A bad callback is logged, but the animation already exists by now, so its id is still
    // returned and it simply runs without a callback.
    if (!lua_isfunction(L, 3)) {
      error(L, "animation_set_callback: Invalid argument, function provided is not a valid function");
    } else {
      // luaL_ref pops the value it stores, so a copy is pushed and the argument stays in place.
      lua_pushvalue(L, 3);
      AnimRec* r = new AnimRec{app, id, luaL_ref(L, LUA_REGISTRYINDEX), auto_destroy != 0};
      g_anim_recs[id] = r;
      push_table(L, k_anim_table);
      lua_pushlightuserdata(L, r);
      lua_setfield(L, -2, id.c_str());
      lua_pop(L, 1);
      gr_iomgr_t* io = app->managers->io;
      // Event names carry the id, so for animation "7" the record hears gre.animate.complete.7 and
      // gre.animate.stop.7 and not the events of other animations.
      std::string done = "gre.animate.complete." + id, stop = "gre.animate.stop." + id;
      on_loop(app, [&] {
        io->add_listener(io, done.c_str(), lua_animation_complete_cb, r);
        io->add_listener(io, stop.c_str(), lua_animation_complete_cb, r);
      });
    }
  }
  lua_pushstring(L, id.c_str());
  return 1;
}

int l_animation_add_step(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "No application for animation_add_step");
    return 0;
  }
  if (lua_gettop(L) != 2) {
    error(L, "animation_add_step: Invalid number of arguments");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "animation_add_step: Invalid argument, name provided is not a string");
    return 0;
  }
  std::string id = lua_tostring(L, 1);
  if (!lua_istable(L, 2)) {
    error(L, "animation_add_step: Second argument must be a table");
    return 0;
  }
  // The order matters: the index of each name here is the index used for v, has and dup below.
  const char* names[] = {"key", "rate", "duration", "offset", "from", "to", "delta"};
  std::string v[7];
  bool has[7] = {};
  for (int i = 0; i < 7; ++i) {
    lua_getfield(L, 2, names[i]);
    // lua_isstring also accepts numbers, so from = 10 is stored as the text "10". The conversion
    // changes the copy on the stack, not the script's table. Fields of other types count as
    // absent.
    if (lua_isstring(L, -1)) {
      v[i] = lua_tostring(L, -1);
      has[i] = true;
    }
    lua_pop(L, 1);
  }
  if (!has[0]) {
    error(L, "animation_add_step: A data key must be provided");
    return 0;
  }
  // A bare key is taken as an application variable: "speed" becomes "${app:speed}", while a key
  // already starting with "${" is kept as it is.
  std::string key = v[0].rfind("${", 0) == 0 ? v[0] : "${app:" + v[0] + "}";
  // The job below may run on the loop's thread while the interpreter lock is free, so it must not
  // use L. It records the message here, and the error is reported after on_loop returns.
  const char* fail = nullptr;
  on_loop(app, [&] {
    gr_animation_t* a = (gr_animation_t*)gr_application_find_animation(app, id.c_str());
    if (!a) {
      fail = "animation_add_step: Unable to find animation";
      return;
    }
    gr_animation_task_t* t = gr_animation_task_create(app, key.c_str(), GR_TASK_STEP);
    if (!t) {
      fail = "animation_add_step: Unable to allocate animation step";
      return;
    }
    // The task needs heap copies, since the strings in v end with this function. An absent field
    // stays null, which keeps it distinct from an empty text.
    auto dup = [&](int i) { return has[i] ? strdup(v[i].c_str()) : nullptr; };
    t->rate = dup(1);
    t->duration = dup(2);
    t->offset = dup(3);
    t->from = dup(4);
    t->to = dup(5);
    t->todelta = dup(6);
    // A task that was not added still belongs to this function and is freed.
    if (gr_animation_add_task(a, t) != 0) gr_animation_task_free(t);
  });
  if (fail) error(L, "%s", fail);
  return 0;
}

// Invokes one of the animate plugin's actions for the animation on the main loop.
void invoke_animate(gr_application_t* app, const char* action, const std::string& id, const std::string& inst,
                    const std::string& context) {
  gr_actionmgr_t* am = app->managers ? app->managers->action : nullptr;
  if (!am || !am->invoke) return;
  // No real event leads to this action, so a placeholder on the stack stands in; it only has to
  // last until invoke returns.
  gr_event_t ev{};
  ev.name = "gre.null";
  ev.dispatch_time = (uint32_t)gr_snapshot_app_time(app);
  gr_model_context_t m{};
  bool found = false;
  if (!context.empty()) {
    char* tf = nullptr;
    // The resolved name may lie in the buffer returned through tf, so tf is freed only after the
    // lookup has used it.
    const char* name = redirect_data_key_text(app, nullptr, nullptr, context.c_str(), &tf);
    if (name) found = gr_fqn_to_model_context(app, name, &m) != nullptr;
    free(tf);
  }
  // With no context, or one that does not resolve, the action runs against the current screen. The
  // structure is cleared again because a failed lookup may have filled part of it.
  if (!found) {
    memset(&m, 0, sizeof m);
    m.app = app;
    m.screen = gr_current_screen(app);
  }
  gr_action_context_t ctx{};
  ctx.app = app;
  ctx.screen = (gr_screen_t*)m.screen;
  ctx.control = (gr_control_t*)m.control;
  ctx.layer = (gr_layer_t*)m.layer;
  ctx.instance = (gr_layer_instance_t*)m.layer_instance;
  // The target is the most specific object known: the control, else the layer instance, else the
  // screen, else the application itself.
  ctx.target = m.control ? m.control : m.layer_instance ? m.layer_instance : m.screen ? m.screen : (void*)app;
  ctx.event = &ev;
  gr_arg_map_t* args = gr_arg_map_create(2);
  if (!args) return;
  // The values are strdup copies because gr_arg_map_destroy below frees them through its callback.
  gr_arg_map_set(args, "name", strdup(id.c_str()));
  if (!inst.empty()) gr_arg_map_set(args, "id", strdup(inst.c_str()));
  am->invoke(am, &ctx, action, args);
  gr_arg_map_destroy(args, gr_arg_map_cb_free, nullptr);
}

// Common body of trigger, stop, pause and resume, which differ only in the action name. An
// optional table as second argument may give an instance id and a context.
int animation_control(lua_State* L, const char* action) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "No application for animation");
    return 0;
  }
  if (lua_gettop(L) < 1) {
    error(L, "animation: Invalid number of arguments");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "animation: Invalid animation argument");
    return 0;
  }
  std::string id = lua_tostring(L, 1), inst, context;
  if (lua_istable(L, 2)) {
    lua_getfield(L, 2, "id");
    if (lua_isstring(L, -1)) inst = lua_tostring(L, -1);
    lua_getfield(L, 2, "context");
    if (lua_isstring(L, -1)) context = lua_tostring(L, -1);
    lua_pop(L, 2);
  }
  bool active = true;
  on_loop(app, [&] {
    // The lookup and the action share one loop job, so the animation cannot be removed by other
    // loop work in between.
    if (!gr_application_find_animation(app, id.c_str())) {
      active = false;
      return;
    }
    invoke_animate(app, action, id, inst, context);
  });
  // Only a trigger with an instance id is remembered, so that l_animation_destroy can stop that
  // instance by name. Triggering "a" twice keeps one entry.
  if (!active) error(L, "animation: Animation (%s) not active", id.c_str());
  else if (!inst.empty() && strcmp(action, "gra.animate") == 0) g_anim_instances[id].insert(inst);
  return 0;
}

int l_animation_trigger(lua_State* L) { return animation_control(L, "gra.animate"); }
int l_animation_stop(lua_State* L) { return animation_control(L, "gra.animate.stop"); }
int l_animation_pause(lua_State* L) { return animation_control(L, "gra.animate.pause"); }
int l_animation_resume(lua_State* L) { return animation_control(L, "gra.animate.resume"); }

int l_animation_destroy(lua_State* L) {
  gr_application_t* app = app_of(L);
  if (!app) {
    error(L, "No application for animation_destroy");
    return 0;
  }
  if (lua_gettop(L) != 1) {
    error(L, "animation_destroy: Invalid number of arguments");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "animation_destroy: Invalid animation argument");
    return 0;
  }
  std::string id = lua_tostring(L, 1);
  push_table(L, k_anim_table);
  lua_pushnil(L);
  lua_setfield(L, -2, id.c_str());
  lua_pop(L, 1);
  AnimRec* r = nullptr;
  // The record leaves the map before on_loop is called, because on_loop may release the
  // interpreter lock and another thread must not find a record that is about to be deleted.
  if (auto it = g_anim_recs.find(id); it != g_anim_recs.end()) {
    r = it->second;
    g_anim_recs.erase(it);
  }
  bool active = true;
  std::set<std::string> instances;
  auto found = g_anim_instances.find(id);
  if (found != g_anim_instances.end()) {
    // Moved into a local set, since the loop job walks it at a time when the lock guarding the
    // shared map may be free.
    instances = std::move(found->second);
    g_anim_instances.erase(found);
  }
  on_loop(app, [&] {
    gr_animation_t* a = (gr_animation_t*)gr_application_find_animation(app, id.c_str());
    if (!a) {
      active = false;
      return;
    }
    // Named instances are stopped one by one, and then the run that was started without an id.
    for (const std::string& inst : instances) invoke_animate(app, "gra.animate.stop", id, inst, "");
    invoke_animate(app, "gra.animate.stop", id, "", "");
    // Looked up again because the stop actions may already have removed the animation, which would
    // leave the earlier pointer stale. One marked auto-destroy is not freed here.
    a = (gr_animation_t*)gr_application_find_animation(app, id.c_str());
    if (a && !a->auto_destroy) {
      gr_application_free_animation(app, id.c_str());
      gr_animation_free(a);
    }
  });
  // The record goes now: the stop events just queued call no function, and an
  // animation that was not running raises none.
  if (r) {
    gr_iomgr_t* io = app->managers ? app->managers->io : nullptr;
    // The listeners are removed first, and only then are the reference and the record released,
    // because an event delivered later would use both.
    if (io) on_loop(app, [&] { io->rem_listener(io, lua_animation_complete_cb, r); });
    luaL_unref(L, LUA_REGISTRYINDEX, r->ref);
    delete r;
  }
  // Merely logged, not reported as an error: an auto-destroy animation may be gone already, and
  // the script-side bookkeeping above has been cleaned up either way.
  if (!active) gre_app_log(app, 5, "animation_destroy: Animation (%s) not active", id.c_str());
  return 0;
}

/* ---- tweens ---- */

struct TweenData {
  // Embedded here so that the model manager's pointer stays valid as long as this record; the
  // record must outlive the registration.
  gr_tween_t tween;
  // Owns the text that tween.name points into, so it must not change while the tween is
  // registered.
  std::string name;
};

// Passes t, b, c and d on to the Lua function in that order and returns its number. Without an
// interpreter or a function, or when the call fails or yields no number, the result is c.
float tween_generic(int32_t t, float b, float c, int32_t d, void* data) {
  lua_State* L = gr_lua_state();
  if (!L) return c;
  qv_lua_lock(L);
  float value = c;
  push_table(L, k_tween_table);
  lua_pushlightuserdata(L, data);
  lua_rawget(L, -2);
  if (lua_isfunction(L, -1)) {
    lua_pushinteger(L, t);
    lua_pushnumber(L, b);
    lua_pushnumber(L, c);
    lua_pushinteger(L, d);
    if (lua_pcall(L, 4, 1, 0) != 0) {
      error(L, "Problem with tween callback: %s", lua_tostring(L, -1));
    } else if (lua_type(L, -1) == LUA_TNUMBER) {
      value = (float)lua_tonumber(L, -1);
    }
  }
  // Each path leaves one value above the table, whether the result, the error message or the entry
  // that was no function, so two pops restore the stack.
  lua_pop(L, 2);
  qv_lua_unlock(L);
  return value;
}

int l_animation_create_tween(lua_State* L) {
  gr_application_t* app = app_of(L);
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  if (!mm) return 0;
  if (lua_gettop(L) != 2) {
    error(L, "Invalid number of arguments: name, function)");
    return 0;
  }
  if (lua_type(L, 1) != LUA_TSTRING) {
    error(L, "Missing function name");
    return 0;
  }
  if (!lua_isfunction(L, 2)) {
    error(L, "Missing function callback");
    return 0;
  }
  std::string name = lua_tostring(L, 1);
  TweenData* td = new TweenData;
  td->name = name;
  td->tween.name = td->name.c_str();
  td->tween.fn = tween_generic;
  // The record's own address is both the callback data and the key under which its Lua function is
  // stored.
  td->tween.data = td;
  td->tween.owned = 0;
  bool exists = false;
  on_loop(app, [&] {
    // Checking the name and adding the tween happen in the same loop job, so two scripts cannot
    // both register one name.
    if (mm->animation_tween_get(mm, name.c_str())) {
      exists = true;
      return;
    }
    mm->animation_tween_add(mm, &td->tween);
  });
  if (exists) {
    delete td;
    error(L, "Animation tween already exists");
    return 0;
  }
  // Storing the function in the table also keeps it from being collected. An evaluation that comes
  // before this point finds no entry and returns c.
  push_table(L, k_tween_table);
  lua_pushlightuserdata(L, td);
  lua_pushvalue(L, 2);
  lua_rawset(L, -3);
  lua_pop(L, 1);
  return 0;
}

/* ---- threads ---- */

void* script_thread(void* arg) {
  // The coroutine arrives with the function to run as the only value on its stack, placed there by
  // l_thread_create.
  lua_State* co = (lua_State*)arg;
  qv_lua_lock(co);
  if (lua_pcall(co, 0, 0, 0) != 0) {
    error(co, "Failed async lua function call: %s", lua_tostring(co, -1));
    lua_settop(co, 0);
  }
  // The coroutine is given up while the lock is still held. thread_end comes after the unlock, as
  // the last step, because once this thread is no longer counted the interpreter may be closed.
  unanchor_thread(co);
  qv_lua_unlock(co);
  thread_end();
  return nullptr;
}

int l_thread_create(lua_State* L) {
  if (lua_gettop(L) != 1) {
    error(L, "thread_create: Invalid number of arguments");
    return 0;
  }
  if (!lua_isfunction(L, 1)) {
    error(L, "thread_create: Argument must be a function");
    return 0;
  }
  // Counted before the thread exists, so the interpreter cannot be closed between its creation and
  // its first lock. The failure path below has to balance this with thread_end.
  if (!thread_begin()) {
    error(L, "thread_create: Can't create thread");
    return 0;
  }
  lua_State* co = anchor_thread(L);
  // lua_xmove pops from the source stack, so a copy of the function is moved and the argument
  // stays.
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  pthread_t th;
  if (pthread_create(&th, nullptr, script_thread, co) != 0) {
    unanchor_thread(co);
    thread_end();
    error(L, "thread_create: Can't create thread");
    return 0;
  }
  // Nobody joins the thread; its end is tracked through thread_end instead.
  pthread_detach(th);
  lua_pushboolean(L, 1);
  return 1;
}

const luaL_Reg k_funcs[] = {
    {"timer_set_interval", l_timer_set_interval},
    {"timer_set_timeout", l_timer_set_timeout},
    {"timer_clear_interval", l_timer_clear},
    {"timer_clear_timeout", l_timer_clear},
    {"animation_create", l_animation_create},
    {"animation_add_step", l_animation_add_step},
    {"animation_destroy", l_animation_destroy},
    {"animation_trigger", l_animation_trigger},
    {"animation_stop", l_animation_stop},
    {"animation_pause", l_animation_pause},
    {"animation_resume", l_animation_resume},
    {"animation_create_tween", l_animation_create_tween},
    {"thread_create", l_thread_create},
    {nullptr, nullptr},
};

}  // namespace

void open_timers(lua_State* L) { set_funcs(L, k_funcs); }

void remove_tweens(lua_State* L, gr_application_t* app) {
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  // Read directly rather than through push_table, so no table is created merely to be emptied.
  lua_getglobal(L, k_tween_table);
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      TweenData* td = (TweenData*)lua_touserdata(L, -2);
      // Only the value is popped; lua_next needs the key left on the stack to find the following
      // entry.
      lua_pop(L, 1);
      if (!td) continue;
      // Removed only when the name still leads to this very tween, so one registered by someone
      // else under the same name survives. The record is deleted afterwards, when the manager no
      // longer points at it.
      if (mm && mm->animation_tween_get(mm, td->name.c_str()) == &td->tween)
        mm->animation_tween_rem(mm, td->name.c_str());
      delete td;
    }
  }
  lua_pop(L, 1);
}

void remove_timers(lua_State* L) {
  lua_getglobal(L, k_timer_table);
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      lua_pop(L, 1);
      // With the value popped, the key on top is the timer pointer. Destroying the timer also
      // releases its TimerRec.
      if (void* t = lua_touserdata(L, -1)) gr_timer_destroy((gr_timer_t*)t);
    }
  }
  lua_pop(L, 1);
  // Dropping the table discards the stale pointers and the functions; a later clear starts from an
  // empty table and reports the id as expired.
  lua_pushnil(L);
  lua_setglobal(L, k_timer_table);
}

void remove_animation_listeners(lua_State*, gr_application_t* app) {
  gr_iomgr_t* io = app && app->managers ? app->managers->io : nullptr;
  for (auto it = g_anim_recs.begin(); it != g_anim_recs.end();) {
    // The map is shared by all applications, so records of another one are passed over and keep
    // their listeners.
    if (it->second->app != app) {
      ++it;
      continue;
    }
    if (io) io->rem_listener(io, lua_animation_complete_cb, it->second);
    delete it->second;
    // erase returns the next iterator, which is why the loop header does not advance it.
    it = g_anim_recs.erase(it);
  }
}

}  // namespace lgre
