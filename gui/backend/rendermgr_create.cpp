// The engine's factory of the role "render_mgr": the "dave2d" manager. Alone in its
// file so that a test program can give the engine another render manager by
// defining this function itself.
#include "gui/backend/backend.h"

extern "C" gr_rendermgr_t* gr_rendermgr_create(void) { return dave2d_create(); }
