// "Modern Alarm": an alarm tile drawn from three nine-patch parts (8 colours): a
// square left part, a middle part where the tile is wider than two squares, and a
// square right part.
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Modern Alarm";
const char* const DIR = "images/ModernAlarm/";
const char* const COLOURS[] = {"white", "red", "yellow", "orange", "green", "blue", "violet", "grey"};
constexpr int NCOLOURS = sizeof COLOURS / sizeof COLOURS[0];
const char* const PARTS[3] = {"_box1.9.png", "_box2.9.png", "_box3.9.png"};

gr_application_t* appl = nullptr;
void* box_bg[NCOLOURS * 3];  // left, middle, right of each colour
void* reset_icon = nullptr;
uint8_t g_flood = 0;

int box_images(gr_rendermgr_t* r, int k) {
  for (int p = 0; p < 3; ++p) {
    void*& img = box_bg[k * 3 + p];
    if (!img) img = wg::load_image(NAME, r, appl, DIR, COLOURS[k], PARTS[p]);
    if (!img) return -1;
  }
  return 0;
}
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
  wg::draw_nine_patch(r, box_bg[k * 3 + 2], &d->tiles[s][2], x1 + wt - ht, y1);
}

const wg::alarm_kind KIND = {NAME, NCOLOURS, 29, 1, 1, &g_flood, &appl, &reset_icon, box_images, cut, draw_box};

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) { wg::alarm_parse(KIND, id, value, inst); }
int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) { return wg::alarm_render(KIND, r, c, inst); }
void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) { wg::alarm_copy(KIND, dst, src); }
void rext_free(gr_renderext_t* inst) { wg::alarm_free(KIND, inst); }

const gr_renderext_handler_t rext_handler = {
    NAME, sizeof(wg::alarm), wg::alarm_args,
    rext_parse, rext_render, wg::rext_nothing, wg::rext_nothing,
    rext_copy, rext_free, nullptr, {nullptr, nullptr}};

int rext_init(gr_application_t* app, const char*, void*) {
  appl = app;
  memset(box_bg, 0, sizeof box_bg);
  reset_icon = nullptr;
  return wg::register_handler(app, &rext_handler, wg::alarm_args, wg::ALARM_CFG);
}

void rext_fini(gr_application_t* app, void*) {
  gr_rendermgr_t* r = wg::render_of(app);
  if (!r) return;
  for (void*& img : box_bg) wg::free_image(r, &img);
  wg::free_image(r, &reset_icon);
}

}  // namespace

extern "C" int gre_plugin_modern_alarm(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
