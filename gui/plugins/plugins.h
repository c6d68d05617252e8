// GUI engine plugins: the greio receiver and action (other tasks and processes
// talk to the GUI over a greio channel), timers, animations, the logger and the
// render extensions circle, poly and path. Each plugin is one entry of the static
// plugin table (`gre_plugin_<name>` in gui/engine/engine.h); this header holds what
// tests and tools need beyond those entry points.
#pragma once

#include "gui/engine/engine.h"
#include "gui/engine/greio.h"

#ifdef __cplusplus
extern "C" {
#endif

// Fills a plugin record: the name, version 5.0.0.0, init and fini, and a zeroed
// state of state_size bytes as user data (none for 0), which the application frees
// after fini. -1 when out of memory.
int gr_plugins_fill_info(gr_plugin_info_t* info, const char* name, size_t state_size,
                         int (*init)(gr_application_t*, const char*, void*),
                         void (*fini)(gr_application_t*, void*));

// Settings key under which the greio plugin publishes its receive channel's name.
#define GREIO_CHANNELS_KEY "greio_channels"

// Test seam: makes the next start of the greio receive thread fail with this error
// number (0: start normally).
void greio_fail_thread_start(int err);

// The handling of one message received on the greio channel, as the receive thread
// does it (requests to the plugin, other events into the application). Returns 1
// for "greio.quit", else 0. For the fuzz target and tests; `state` is the user data
// of the application's greio plugin (null: the application's own plugin).
int greio_handle_message(gr_application_t* app, void* state, gre_io_buffer_t* buffer);

// The point-list and dash-pattern parsers of the poly and path extensions, as the
// extension runs them on a polyline (the dashes are counted, not drawn). Returns the
// number of points kept; *dashes gets the number of dashes, or -1 when the pattern
// is refused (the line is then drawn plain). For the fuzz target and tests.
int poly_parse_check(const char* points, const char* dash, int* dashes);

// The animate plugin's actions. Each takes the arguments "name" (the animation; a
// text of several names separated by ':' names the first of them that exists, when
// no animation bears the whole text) and "id" (optional instance id: instances are
// keyed by their id, else by the animation's name). Scripts control animations by
// invoking these through the action manager, from any thread:
//   start   an instance (one already running under the same key ends silently)
//   stop    the instance of "id" when it runs, else those keyed by the names
//   pause, resume   the same lookup as stop
// An instance that ends raises "gre.animate.complete.NAME" or
// "gre.animate.stop.NAME" at the starting action's object, data "1s0 id" holding
// the id (else the name), after setting "grd.animation.name", ".frames" and
// ".duration".
#define ANIMATE_ACTION_START "gra.animate"
#define ANIMATE_ACTION_STOP "gra.animate.stop"
#define ANIMATE_ACTION_PAUSE "gra.animate.pause"
#define ANIMATE_ACTION_RESUME "gra.animate.resume"
#define ANIMATE_ARG_NAME "name"
#define ANIMATE_ARG_ID "id"
#define ANIMATE_EVENT_COMPLETE "gre.animate.complete."
#define ANIMATE_EVENT_STOP "gre.animate.stop."

// Runs one tick of the application's animate plugin now, as its timer does, on the
// caller's thread (for benchmarks). Returns the number of instances still running,
// -1 when the plugin is not active.
int animate_tick_now(gr_application_t* app);

#ifdef __cplusplus
}
#endif
