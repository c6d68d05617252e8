// "Classic Box": a value text, optionally under a title with a line image below it,
// on a nine-patch box background whose colour follows the value's limit state. The
// box colour of each state is a selector into the colour names of the image files;
// each state has its own tiles and line image, so a selector change re-cuts them.
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Classic Box";
const char* const DIR = "images/ClassicBox/";
const char* const COLOURS[] = {"white1", "white2", "red",   "yellow", "orange", "green",
                               "blue",   "violet", "grey",  "black1", "black2"};
constexpr int NCOLOURS = sizeof COLOURS / sizeof COLOURS[0];

struct data {
  wg::image_box b;
  uint8_t cut[3];
  wg::tile_set tiles[3];
  void* line[3];
  uint16_t tile_w, tile_h;
  int32_t tb;
};

gr_application_t* appl = nullptr;
void* box_bg[NCOLOURS];
uint8_t g_flood = 0;

void free_images(gr_rendermgr_t* r, data* d) {
  for (int s = 0; s < 3; ++s) {
    d->cut[s] = 0;
    wg::free_image(r, &d->line[s]);
  }
}

int update_images(gr_rendermgr_t* r, data* d, int k) {
  int s = d->b.state;
  if (d->b.title_len != 0 && !d->line[s]) {
    d->line[s] = wg::load_image(NAME, r, appl, DIR, COLOURS[k], "_line.png");
    if (!d->line[s]) return -1;
  }
  if (!box_bg[k]) box_bg[k] = wg::load_image(NAME, r, appl, DIR, COLOURS[k], "_box.9.png");
  if (!box_bg[k]) return -1;
  if (!d->cut[s]) {
    if (wg::update_surfaces(r, box_bg[k], &d->tiles[s], d->tile_w, d->tile_h) != 0) return -1;
    d->cut[s] = 1;
  }
  return 0;
}

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (d) wg::image_box_parse(NAME, id, value, inst, &d->b, wg::LEVEL_LAYOUT, &g_flood);
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::image_box& b = d->b;
  int wc = c->size.width, hc = c->size.height;
  if (d->tile_w != (uint16_t)(wc - 2) || d->tile_h != (uint16_t)(hc - 2)) {
    d->tile_w = (uint16_t)(wc - 2);
    d->tile_h = (uint16_t)(hc - 2);
    b.refresh = wg::LEVEL_LAYOUT;
  }
  if (b.refresh == wg::LEVEL_LAYOUT) {
    wg::work_stats().layout.fetch_add(1, std::memory_order_relaxed);
    free_images(r, d);
    b.title_len = wg::update_strlen(b.render_title);
  }
  if (b.refresh <= wg::LEVEL_CONTENT) {
    b.state = wg::update_color_area(b.value, b.lim, b.state);
    b.text_len = wg::update_strlen(b.render_text);
    b.refresh = wg::LEVEL_NONE;
  }
  int s = b.state;
  int k = (int)b.box[s] - 1;
  if (k < 0 || k >= NCOLOURS) return -1;

  gr_font_desc_t tfont;
  gr_resource_ref_t* tref = nullptr;
  int ty = 0, tw = 0, th = 0;
  d->tb = 4;
  if (b.title_len != 0) {
    if (wg::get_font(NAME, c, &tfont, b.font, b.title_size, b.title[s], &tref) != 0) return -1;
    wg::text_extent(r, b.render_title, b.title_len, &tfont, &tw, &th);
    ty = 16 - (int)((float)b.title_size * 0.4f);
    d->tb = th + 21;
  }
  int lw = (int)((wc - 2.0) * 0.865);
  if (update_images(r, d, k) != 0) {
    if (tref) wg::release_font(c, &tref, &tfont);
    return -1;
  }

  wg::box bx = wg::widget_box(c, inst);
  int x1 = bx.x + 1, y1 = bx.y + 1, x2 = x1 + bx.w - 2, y2 = y1 + bx.h - 2;
  wg::clip_frame f;
  if (f.begin(r, c, wg::rect(x1, y1, x2, y2))) {
    wg::draw_nine_patch(r, box_bg[k], &d->tiles[s], x1, y1);
    if (b.title_len != 0) {
      uint16_t wh[2] = {(uint16_t)lw, 1};
      r->image_set_attr(r, d->line[s], 2, wh, sizeof wh);
      r->draw_image(r, d->line[s], (float)x1 + (float)((x2 - x1) - lw) * 0.5f, (float)(y1 + d->tb), lw, 1, -1.0f,
                    -1.0f);
      gr_rect_t tr = wg::rect(x1 + 1, y1 + 1, x2 - 2, y1 + d->tb - 1);
      if (tref && f.inner(tr))
        r->draw_text(r, tr.x1 + ((tr.x2 - tr.x1) - tw) / 2, tr.y1 + ty, b.render_title, b.title_len, &tfont);
    }
    wg::draw_value_text(NAME, r, c, f, wg::rect(x1 + 1, y1 + d->tb + 1, x2 - 2, y2 - 2),
                        {b.render_text, b.text_len, b.font, b.font_size, b.text[s], b.alignment, 3, 3, 0});
    f.end();
  }
  if (tref) wg::release_font(c, &tref, &tfont);
  inst->changes = 0;
  return 0;
}

void rext_free(gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d) return;
  free_images(wg::render_of(appl), d);
  wg::image_box_free(&d->b);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  data* nd = (data*)dst->data;
  const data* od = (const data*)src->data;
  if (!nd || !od || nd == od) return;
  rext_free(dst);
  *nd = *od;
  wg::image_box_copy(&nd->b, &od->b);
  for (int s = 0; s < 3; ++s) {
    nd->line[s] = nullptr;
    nd->cut[s] = 0;
  }
  nd->tile_w = nd->tile_h = 0;
}

const gr_renderext_handler_t rext_handler = {
    NAME, sizeof(data), wg::image_box_args,
    rext_parse, rext_render, wg::rext_nothing, wg::rext_nothing,
    rext_copy, rext_free, nullptr, {nullptr, nullptr}};

int rext_init(gr_application_t* app, const char*, void*) {
  appl = app;
  memset(box_bg, 0, sizeof box_bg);
  return wg::register_handler(app, &rext_handler, wg::image_box_args, wg::IMAGE_BOX_CFG);
}

void rext_fini(gr_application_t* app, void*) {
  gr_rendermgr_t* r = wg::render_of(app);
  if (r)
    for (void*& img : box_bg) wg::free_image(r, &img);
}

}  // namespace

extern "C" int gre_plugin_classic_box(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
