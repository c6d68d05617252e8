// The plugin record every plugin of this folder fills the same way.
#include <stdlib.h>
#include <string.h>

#include "gui/plugins/plugins.h"

// Clears a caller's record, copies the name and allocates the state, then tests both allocations
// together, so that a failure of either frees the other (free takes null) and leaves no dangling
// pointer behind the -1.
extern "C" int gr_plugins_fill_info(gr_plugin_info_t* info, const char* name, size_t state_size,
                                    int (*init)(gr_application_t*, const char*, void*),
                                    void (*fini)(gr_application_t*, void*)) {
  memset(info, 0, sizeof *info);
  info->name = strdup(name);
  info->user_data = state_size ? calloc(1, state_size) : nullptr;
  info->init = init;
  info->fini = fini;
  info->version[0] = 5;
  if (!info->name || (state_size && !info->user_data)) {
    free(info->name);
    free(info->user_data);
    info->name = nullptr;
    info->user_data = nullptr;
    return -1;
  }
  return 0;
}
