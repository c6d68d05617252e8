// "Classic Alarm": an alarm tile on one nine-patch box of the classic box images
// (11 colours) over the whole control.
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Classic Alarm";
const char* const DIR = "images/ClassicBox/";
const char* const COLOURS[] = {"white1", "white2", "red",   "yellow", "orange", "green",
                               "blue",   "violet", "grey",  "black1", "black2"};
constexpr int NCOLOURS = sizeof COLOURS / sizeof COLOURS[0];

gr_application_t* appl = nullptr;
void* box_bg[NCOLOURS];
void* reset_icon = nullptr;
uint8_t g_flood = 0;

int box_images(gr_rendermgr_t* r, int k) {
  if (!box_bg[k]) box_bg[k] = wg::load_image(NAME, r, appl, DIR, COLOURS[k], "_box.9.png");
  return box_bg[k] ? 0 : -1;
}
int cut(gr_rendermgr_t* r, wg::alarm* d, int k, int s) {
  return wg::update_surfaces(r, box_bg[k], &d->tiles[s][0], d->tile_w, d->tile_h);
}
void draw_box(gr_rendermgr_t* r, wg::alarm* d, int k, int s, int x1, int y1) {
  wg::draw_nine_patch(r, box_bg[k], &d->tiles[s][0], x1, y1);
}

const wg::alarm_kind KIND = {NAME, NCOLOURS, 30, 0, 2, &g_flood, &appl, &reset_icon, box_images, cut, draw_box};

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

extern "C" int gre_plugin_classic_alarm(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
