// "BootLogo": while a screen with this element is shown, every redraw puts the
// display kernel's boot logo into the frame buffer and makes the render manager skip
// the frame, so that none of the GUI's own drawing of that frame reaches the display.
#include "gui/backend/backend.h"
#include "gui/widgets/widgets.h"
#include "modules/display/display.h"

namespace {

gr_arg_def_t rext_args[] = {GR_RENDEREXT_COMMON_ARGS, {0, nullptr, nullptr}};
gr_application_t* appl = nullptr;

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) { gr_renderext_common_parse(id, value, inst); }

int rext_render(gr_rendermgr_t*, gr_control_t*, gr_renderext_t* inst) {
  scrndrvLoadObj();  // draws the logo, flushes, switches layer 0 on; its outcome is not examined
  dave2d_skipframe(1);
  inst->changes = 0;
  return 0;
}

void rext_copy(gr_renderext_t*, gr_renderext_t*) {}
void rext_free(gr_renderext_t*) {}

const gr_renderext_handler_t rext_handler = {
    "BootLogo", 0, rext_args,
    rext_parse, rext_render, wg::rext_nothing, wg::rext_nothing,
    rext_copy, rext_free, nullptr, {nullptr, nullptr}};

int rext_init(gr_application_t* app, const char*, void*) {
  appl = app;
  return wg::register_handler(app, &rext_handler);
}
void rext_fini(gr_application_t*, void*) { appl = nullptr; }

}  // namespace

extern "C" int gre_plugin_bootlogo(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "BootLogo", rext_init, rext_fini);
}
