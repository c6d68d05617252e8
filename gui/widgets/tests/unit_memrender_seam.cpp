// The widget unit tests draw with the memory render manager, which records every
// operation: defining the factory here keeps the program's render manager out.
#include "gui/engine/engine.h"

extern "C" gr_rendermgr_t* gr_rendermgr_create(void) { return gr_memrender_create(800, 480); }
