// "Modern Box": a value text, optionally under a title on a nine-patch title plate,
// on a nine-patch box background whose colour follows the value's limit state. The
// tiles depend only on the size, so a change of the box colour only redraws.
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Modern Box";
const char* const DIR = "images/ModernBox/";
const char* const COLOURS[] = {"white", "red", "yellow", "orange", "green", "blue", "violet", "grey", "black"};
constexpr int NCOLOURS = sizeof COLOURS / sizeof COLOURS[0];

struct data {
  wg::image_box b;
  uint8_t cut;
  wg::tile_set box_tiles, title_tiles;
  int16_t tile_w, tile_h;
  int32_t title_x, title_w, title_h, tb;
};

gr_application_t* appl = nullptr;
void* box_bg[NCOLOURS];
void* title_bg[NCOLOURS];
uint8_t g_flood = 0;

int update_images(gr_rendermgr_t* r, data* d, int k) {
  if (d->title_w > 0 && !title_bg[k]) {
    title_bg[k] = wg::load_image(NAME, r, appl, DIR, COLOURS[k], "_title.9.png");
    if (!title_bg[k]) return -1;
  }
  if (!box_bg[k]) box_bg[k] = wg::load_image(NAME, r, appl, DIR, COLOURS[k], "_box.9.png");
  if (!box_bg[k]) return -1;
  if (!d->cut) {
    if (d->title_w > 0 && wg::update_surfaces(r, title_bg[k], &d->title_tiles, d->title_w, d->title_h) != 0) return -1;
    if (wg::update_surfaces(r, box_bg[k], &d->box_tiles, d->tile_w, d->tile_h) != 0) return -1;
    d->cut = 1;
  }
  return 0;
}

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (d) wg::image_box_parse(NAME, id, value, inst, &d->b, wg::LEVEL_CONTENT, &g_flood);
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::image_box& b = d->b;
  int wc = c->size.width, hc = c->size.height;
  if (d->tile_w != wc || d->tile_h != hc) {
    d->tile_w = (int16_t)wc;
    d->tile_h = (int16_t)hc;
    b.refresh = wg::LEVEL_LAYOUT;
  }
  if (b.refresh == wg::LEVEL_LAYOUT) {
    wg::work_stats().layout.fetch_add(1, std::memory_order_relaxed);
    d->cut = 0;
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
  int title_w = -1, title_h = -1;
  d->tb = 4;
  d->title_x = 0;
  if (b.title_len != 0) {
    if (wg::get_font(NAME, c, &tfont, b.font, b.title_size, b.title[s], &tref) != 0) return -1;
    wg::text_extent(r, b.render_title, b.title_len, &tfont, &tw, &th);
    ty = 16 - (int)((float)b.title_size * 0.4f);
    d->tb = th + 22;
    title_h = th + 15;
    title_w = wc - 16;
    d->title_x = (wc - (wc - 16)) / 2 - 1;
  }
  // The title plate's tiles follow its size, which follows the title font.
  if (title_w != d->title_w || title_h != d->title_h) d->cut = 0;
  d->title_w = title_w;
  d->title_h = title_h;
  if (update_images(r, d, k) != 0) {
    if (tref) wg::release_font(c, &tref, &tfont);
    return -1;
  }

  wg::box bx = wg::widget_box(c, inst);
  int X = bx.x, Y = bx.y, W = bx.w, H = bx.h;
  wg::clip_frame f;
  if (f.begin(r, c, wg::rect(X, Y, X + W, Y + H))) {
    wg::draw_nine_patch(r, box_bg[k], &d->box_tiles, X, Y);
    if (b.title_len != 0) {
      wg::draw_nine_patch(r, title_bg[k], &d->title_tiles, X + 7, Y + 8);
      gr_rect_t tr = wg::rect(X + 1 + 7, Y + 2, X + 1 + 7 + d->title_w - 3, Y + d->tb);
      if (tref && f.inner(tr))
        r->draw_text(r, tr.x1 + ((tr.x2 - tr.x1) - tw + 1) / 2, tr.y1 + ty, b.render_title, b.title_len, &tfont);
    }
    wg::draw_value_text(NAME, r, c, f, wg::rect(X + 2, Y + 1 + d->tb, X + W - 3, Y + H - 4),
                        {b.render_text, b.text_len, b.font, b.font_size, b.text[s], b.alignment, 3, 2, 1});
    f.end();
  }
  if (tref) wg::release_font(c, &tref, &tfont);
  inst->changes = 0;
  return 0;
}

void rext_free(gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (d) wg::image_box_free(&d->b);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  data* nd = (data*)dst->data;
  const data* od = (const data*)src->data;
  if (!nd || !od || nd == od) return;
  rext_free(dst);
  *nd = *od;
  wg::image_box_copy(&nd->b, &od->b);
  nd->cut = 0;
  nd->tile_w = nd->tile_h = 0;
}

const gr_renderext_handler_t rext_handler = {
    NAME, sizeof(data), wg::image_box_args,
    rext_parse, rext_render, wg::rext_nothing, wg::rext_nothing,
    rext_copy, rext_free, nullptr, {nullptr, nullptr}};

int rext_init(gr_application_t* app, const char*, void*) {
  appl = app;
  memset(box_bg, 0, sizeof box_bg);
  memset(title_bg, 0, sizeof title_bg);
  return wg::register_handler(app, &rext_handler, wg::image_box_args, wg::IMAGE_BOX_CFG);
}

void rext_fini(gr_application_t* app, void*) {
  gr_rendermgr_t* r = wg::render_of(app);
  if (!r) return;
  for (void*& img : box_bg) wg::free_image(r, &img);
  for (void*& img : title_bg) wg::free_image(r, &img);
}

}  // namespace

extern "C" int gre_plugin_modern_box(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
