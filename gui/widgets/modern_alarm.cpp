// "Modern Alarm": an alarm tile drawn from three nine-patch parts (8 colours): a
// square left part, a middle part where the tile is wider than two squares, and a
// square right part.
#include "gui/widgets/widgets.h"

namespace {

// Supplies the artwork side of the alarm tile to the shared alarm_plugin, which gets everything
// through KIND. box_images loads the three source images of a colour, cut makes surfaces from them
// in the tile's size for one slot s, and draw_box draws those surfaces. Images must therefore be
// loaded before cutting, and cut before drawing.
constexpr const char* NAME = "Modern Alarm";
const char* const DIR = "images/ModernAlarm/";
const char* const* const COLOURS = wg::MODERN_COLOURS;
constexpr int NCOLOURS = 8;  // the modern colours but black
const char* const PARTS[3] = {"_box1.9.png", "_box2.9.png", "_box3.9.png"};

gr_application_t* appl = nullptr;
void* box_bg[NCOLOURS * 3];  // left, middle, right of each colour
void* reset_icon = nullptr;
uint8_t g_flood = 0;

// Part p of colour k sits at k * 3 + p, so colour 2 uses slots 6 to 8. The first part that fails
// ends the call with -1.
int box_images(gr_rendermgr_t* r, int k) {
  for (int p = 0; p < 3; ++p)
    if (wg::shared_image(&box_bg[k * 3 + p], NAME, r, appl, DIR, COLOURS[k], PARTS[p]) != 0) return -1;
  return 0;
}
// A tile of 200 by 60 gets two 60 by 60 ends and a middle 80 wide; at 120 or less there is no
// middle.
int cut(gr_rendermgr_t* r, wg::alarm* d, int k, int s) {
  int wt = d->tile_w, ht = d->tile_h;
  if (wg::update_surfaces(r, box_bg[k * 3], &d->tiles[s][0], ht, ht) != 0) return -1;
  if (wt > 2 * ht && wg::update_surfaces(r, box_bg[k * 3 + 1], &d->tiles[s][1], wt - 2 * ht, ht) != 0) return -1;
  return wg::update_surfaces(r, box_bg[k * 3 + 2], &d->tiles[s][2], ht, ht);
}
void draw_box(gr_rendermgr_t* r, wg::alarm* d, int k, int s, int x1, int y1) {
  int wt = d->tile_w, ht = d->tile_h;
  wg::draw_nine_patch(r, box_bg[k * 3], &d->tiles[s][0], x1, y1);
  if (wt > 2 * ht) wg::draw_nine_patch(r, box_bg[k * 3 + 1], &d->tiles[s][1], x1 + ht, y1);
  // Drawn last, so on a tile narrower than two squares it covers part of the left end: at 100 by
  // 60 it starts at 40.
  wg::draw_nine_patch(r, box_bg[k * 3 + 2], &d->tiles[s][2], x1 + wt - ht, y1);
}

// The initialisers must keep the order in which alarm_kind declares its members.
constexpr wg::alarm_kind KIND = {.name = NAME,
                                 .colours = NCOLOURS,
                                 .reset_ofs = 29,
                                 .reset_always = 1,
                                 .text_plus = 1,
                                 .flood = &g_flood,
                                 .appl = &appl,
                                 .reset_icon = &reset_icon,
                                 .images = box_bg,
                                 .nimages = NCOLOURS * 3,
                                 .box_images = box_images,
                                 .cut = cut,
                                 .draw_box = draw_box};
using plugin = wg::alarm_plugin<KIND>;

}  // namespace

extern "C" int gre_plugin_modern_alarm(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, plugin::init, plugin::fini);
}
