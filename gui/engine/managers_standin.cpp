// The resource manager until it exists: missing on purpose (the manager set runs
// without one, and gr_get_fio_mgr then hands out the application's own file I/O
// manager).
#include "gui/engine/engine.h"

extern "C" gr_resourcemgr_t* gr_resourcemgr_create(void) { return nullptr; }
