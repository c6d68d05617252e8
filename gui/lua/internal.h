// Shared by the plugin and the library files of gui/lua: the application of a
// state, error reporting, running work on the main loop and the thread registry.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gui/engine/model.h"
#include "gui/lua/lua.h"

namespace lgre {

// The application in the global gr_application_t, or null (also once it has quit,
// to every thread but its loop's).
gr_application_t* app_of(lua_State* L);
// Formats into at most 99 characters and logs at level 1; no Lua error.
void error(lua_State* L, const char* fmt, ...) GR_FMT_PRINTF(2, 3);
// Runs fn on the main loop: at once when the caller is the loop (or no loop runs
// on another thread), else handed to the loop with the interpreter lock released
// until it has run. 0 when it ran.
int on_loop(gr_application_t* app, const std::function<void()>& fn);
// The same for a blocking call on the calling thread: the lock is free meanwhile,
// so fn must not touch any Lua state.
template <class F>
auto unlocked(F&& fn) {
  int depth = qv_lua_release_all();
  struct Back {
    int d;
    ~Back() { qv_lua_reacquire(d); }
  } back{depth};
  return fn();
}

// Thrown by app_unlocked when the application stopped while the lock was free;
// the library function's frame is left through it (its C++ objects destroyed) and
// the Lua caller gets the error "the application has stopped".
struct AppStopped {};
// Marks the blocking work on the application that runs with the lock free, so the
// plugin's stop can wait for it to end.
void app_work_begin();
void app_work_end();
// True once the plugin of app has stopped, or once app has quit and the caller is
// not its loop's thread.
bool app_stopped(gr_application_t* app);
// Forgets the stop and quit of app (a new application at its address).
void forget_app(gr_application_t* app);
// The listener of "gre.quit" that marks the application as quitting.
void on_quit(gr_iomgr_t* io, gr_event_t* ev, void* user);
// unlocked() for a call into the application's managers: after the lock is back,
// throws AppStopped when the application stopped meanwhile (its managers are gone).
// unlocked() for a call into the application's managers, counted as such while the
// lock is free; the caller checks app_stopped before and after.
template <class F>
auto app_unlocked_raw(F&& fn) {
  app_work_begin();
  return unlocked([&] {
    struct End {
      ~End() { app_work_end(); }
    } end;
    return fn();
  });
}
// The same for a library function: throws AppStopped when the application has
// stopped, before the call or meanwhile (its managers are gone then).
template <class F>
auto app_unlocked(gr_application_t* app, F&& fn) {
  if (app_stopped(app)) throw AppStopped{};
  auto r = app_unlocked_raw(fn);
  if (app_stopped(app)) throw AppStopped{};
  return r;
}
// Frees the main-loop jobs of app still queued (its loop has ended).
void discard_jobs(gr_application_t* app);
// Takes the interpreter lock like qv_lua_lock, waiting at most ms; false when not taken.
bool lock_within(int ms);

// A value of a Lua value converted into a data format's bytes (heap, malloc);
// null when it does not convert. *size gets the byte count.
void* lua_to_dmgr_format(lua_State* L, int idx, const char* format, int* size);
// The text of a data-format value of one item as a Lua value (string, number or nil).
void push_dmgr_value(lua_State* L, const char* format, const void* data, int size);

// Threads that run Lua beside the main loop (asynchronous actions, script threads):
// counted so that the interpreter is not closed under them. begin fails (false)
// once the plugin is stopping.
bool thread_begin();
// A new Lua thread of L, kept in gre_lua_thread_table (so it is not collected) until
// unanchor_thread (which also clears its stack); both under the interpreter lock.
lua_State* anchor_thread(lua_State* L);
void unanchor_thread(lua_State* co);
void thread_end();

// Default greio channel (the Lua global GREIONAME, the application's receive
// channel, the environment variable GREIONAME), or empty.
std::string greio_channel_name(lua_State* L);
// The application's own receive channel, or empty.
std::string own_channel(gr_application_t* app);

// Without an application, variables are set through "greio.iodata_set" messages
// on the default channel: texts as "1s0", numbers as "4u1".
void send_pairs_greio(lua_State* L, const std::vector<std::pair<std::string, std::string>>& texts,
                      const std::vector<std::pair<std::string, double>>& numbers);
// Closes the channels and frees the buffers still held (the state is closing).
void close_channels(lua_State* L);

// Registers a table of functions into the table on top of the stack, each behind a
// guard that turns AppStopped into a Lua error.
void set_funcs(lua_State* L, const luaL_Reg* funcs);

// Library parts, each adding its functions to the gre table on top of the stack.
void open_data(lua_State* L);
void open_events(lua_State* L);
void open_timers(lua_State* L);
// Fini helper: removes the tweens that scripts added from the model manager.
void remove_tweens(lua_State* L, gr_application_t* app);
// Destroys the timers scripts set that are still armed.
void remove_timers(lua_State* L);
// Completion-event listeners of animations (removed before the state closes).
void remove_animation_listeners(lua_State* L, gr_application_t* app);

}  // namespace lgre
