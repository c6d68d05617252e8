// "BootLogo": while a screen with this element is shown, every redraw puts the
// display kernel's boot logo into the frame buffer and makes the render manager skip
// the frame, so that none of the GUI's own drawing of that frame reaches the display.
#include "gui/backend/backend.h"
#include "gui/widgets/widgets.h"
#include "modules/display/display.h"

namespace {

gr_arg_def_t rext_args[] = {GR_RENDEREXT_COMMON_ARGS, {0, nullptr, nullptr}};
gr_application_t* appl = nullptr;

int rext_render(gr_rendermgr_t*, gr_control_t*, gr_renderext_t* inst) {
  scrndrvLoadObj();  // draws the logo, flushes, switches layer 0 on; its outcome is not examined
  dave2d_skipframe(1);
  inst->changes = 0;
  return 0;
}

const gr_renderext_handler_t rext_handler =
    wg::handler("BootLogo", 0, rext_args, wg::parse_common, rext_render, wg::copy_nothing, wg::free_nothing);

int rext_init(gr_application_t* app, const char*, void*) {
  appl = app;
  return wg::register_handler(app, &rext_handler);
}
void rext_fini(gr_application_t*, void*) { appl = nullptr; }

}  // namespace

extern "C" int gre_plugin_bootlogo(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "BootLogo", rext_init, rext_fini);
}
