// "tbg": clears the area being redrawn to fully transparent pixels, so that what
// lies below the GUI layer (on the device the rear camera's picture) shows through.
// The element's own box plays no part: the cleared area is the engine's clip.
#include "gui/widgets/widgets.h"

namespace {

gr_arg_def_t renderext_tbg_args[] = {GR_RENDEREXT_COMMON_ARGS, {0, nullptr, nullptr}};

int tbg_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t*) {
  gr_rect_t clip;
  if (r->get_clip && r->get_clip(r, &clip) == 0) {
    r->clear(r, &clip);  // clears to colour 0 and removes the clip
    // A render manager whose clear keeps the clip (the memory one) ends the same way.
    r->remove_clip(r);
    return 0;
  }
  gre_app_log(c ? c->app : nullptr, 0, "renderext_tbg_render(): panic, no valid clipping rectangle provided!");
  return 0;
}

const gr_renderext_handler_t renderext_tbg_handler =
    wg::handler("tbg", 0, renderext_tbg_args, wg::parse_common, tbg_render, wg::copy_nothing, wg::free_nothing);

}  // namespace

extern "C" int gre_plugin_tbg(gr_plugin_info_t* info) {
  return wg::plugin_info(info, "tbg", wg::init_handler<renderext_tbg_handler>, wg::fini_nothing);
}
