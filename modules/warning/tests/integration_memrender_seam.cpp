// The GUI application of the in-process warning tests draws with the memory render
// manager.
#include "gui/engine/engine.h"

extern "C" gr_rendermgr_t* gr_rendermgr_create(void) { return gr_memrender_create(800, 480); }
