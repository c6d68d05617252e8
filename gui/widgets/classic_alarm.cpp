// "Classic Alarm": an alarm tile on one nine-patch box of the classic box images
// (11 colours) over the whole control.
#include "gui/widgets/widgets.h"

namespace {

constexpr const char* NAME = "Classic Alarm";
const char* const DIR = "images/ClassicBox/";
const char* const* const COLOURS = wg::CLASSIC_COLOURS;
constexpr int NCOLOURS = sizeof wg::CLASSIC_COLOURS / sizeof wg::CLASSIC_COLOURS[0];

gr_application_t* appl = nullptr;
// One slot per colour for the whole plugin, not per widget instance: box_images() fills a slot the
// first time its colour is asked for.
void* box_bg[NCOLOURS];
void* reset_icon = nullptr;
uint8_t g_flood = 0;

// Loads on demand and returns 0, or -1 if the slot is still empty; k = 2 gives
// images/ClassicBox/red_box.9.png.
int box_images(gr_rendermgr_t* r, int k) {
  return wg::shared_image(&box_bg[k], NAME, r, appl, DIR, COLOURS[k], "_box.9.png");
}
// Needs box_bg[k] filled by box_images() first, since update_surfaces() answers -1 for a null
// image.
int cut(gr_rendermgr_t* r, wg::alarm* d, int k, int s) {
  return wg::update_surfaces(r, box_bg[k], &d->tiles[s][0], d->tile_w, d->tile_h);
}
void draw_box(gr_rendermgr_t* r, wg::alarm* d, int k, int s, int x1, int y1) {
  wg::draw_nine_patch(r, box_bg[k], &d->tiles[s][0], x1, y1);
}

// A compile-time constant, so it holds the addresses of appl, the icon slot and the flood counter;
// their values may change at run time without touching it.
constexpr wg::alarm_kind KIND = {.name = NAME,
                                 .colours = NCOLOURS,
                                 .reset_ofs = 30,
                                 .reset_always = 0,
                                 .text_plus = 2,
                                 .flood = &g_flood,
                                 .appl = &appl,
                                 .reset_icon = &reset_icon,
                                 .images = box_bg,
                                 .nimages = NCOLOURS,
                                 .box_images = box_images,
                                 .cut = cut,
                                 .draw_box = draw_box};
using plugin = wg::alarm_plugin<KIND>;

}  // namespace

extern "C" int gre_plugin_classic_alarm(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, plugin::init, plugin::fini);
}
