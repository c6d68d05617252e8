// Render manager until the render back end exists: the memory render manager with
// the display size of this device.
#include "gui/engine/engine.h"

extern "C" gr_rendermgr_t* gr_rendermgr_create(void) { return gr_memrender_create(800, 480); }
