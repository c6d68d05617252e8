// Lua scripting of the GUI application: the plugin "lua" (one interpreter for the
// process, the bundle's scripts loaded at start, the action "gra.lua") and the
// library "gre" through which scripts reach the running application.
//
// One process-wide interpreter lock serialises Lua: it is taken at every entry into
// Lua from C (actions, timer expiries, completion events, tweens, script threads),
// is re-entrant on the thread that holds it, and is released inside every library
// call that blocks (sleeps, channel receives and sends, waits for the main loop).
// Work that touches the model, the managers' registries or the render manager runs
// on the main loop: called from another thread, such a library function converts
// its Lua values first and hands the work to the loop while the lock is free.
#pragma once

#include <stdint.h>

#include "gui/engine/engine.h"

#include <lua.hpp>

#ifdef __cplusplus
extern "C" {
#endif

// The interpreter lock (the state argument is not used: one lock for the process).
void qv_lua_lock(lua_State* L);
void qv_lua_unlock(lua_State* L);
// Releases every level the calling thread holds and returns how many; reacquire
// takes them back. Used around blocking calls.
int qv_lua_release_all(void);
void qv_lua_reacquire(int depth);
// Hold and wait times of the lock (outermost acquisitions), for the benchmark:
// the p-th percentile in microseconds of the samples since the last reset.
void qv_lua_lock_stats_reset(void);
double qv_lua_lock_hold_us(double p);
double qv_lua_lock_wait_us(double p);

// Opens the library "gre" (registered as the global gre).
int luaopen_lgre(lua_State* L);

// The two decoders of event data by data format (data from other processes):
// the "context_event_data" table of "gra.lua" and the data table of a received
// message. Each pushes one value (a table, or nil for the received one without
// format or data).
void gr_lua_push_context_event_data(lua_State* L, const char* format, const void* data, int size);
void greio_create_event_table(lua_State* L, const char* format, const void* data, int size);

// The plugin's entry points (the record function is declared in engine.h).
int script_lua_init(gr_application_t* app, const char* options, void* user);
void script_lua_fini(gr_application_t* app, void* user);
// The interpreter of the running plugin, or null (tests and the benchmark).
lua_State* gr_lua_state(void);

#ifdef __cplusplus
}
#endif
