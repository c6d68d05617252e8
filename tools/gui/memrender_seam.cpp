// wox-gui draws with the memory render manager for now: its bundles' frames are the
// memory render manager's (images from "images.lst", the synthetic font).
#include "gui/engine/engine.h"

extern "C" gr_rendermgr_t* gr_rendermgr_create(void) { return gr_memrender_create(800, 480); }
