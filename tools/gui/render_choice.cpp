// The render manager of wox-gui: the memory render manager (the bundle's images from
// "images.lst", the synthetic font), or with --gpu the program's own, "dave2d" on the
// soft GPU, whose shown frames the panel window (wox-panel) displays.
#include "gui/backend/backend.h"

bool g_wox_gui_gpu = false;

extern "C" gr_rendermgr_t* gr_rendermgr_create(void) {
  return g_wox_gui_gpu ? dave2d_create() : gr_memrender_create(800, 480);
}
