// GUI engine plugins: the greio receiver and action (other tasks and processes
// talk to the GUI over a greio channel). Each plugin is one entry of the static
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

#ifdef __cplusplus
}
#endif
