// "Basic Box": a flat value box, a filled background with a one-pixel frame, an
// optional title bar under a separator line, and the value text, all in the colours
// of the value's limit state. The text is given; the value only picks the colours.
#include <stdlib.h>
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Basic Box";

struct data {
  float value;
  char* render_title;
  char* render_text;
  int16_t font_size;
  int32_t title_len, text_len, state, refresh;
  int32_t cfg;  // applied chunk, 0 none; the chunk's fields follow
  char* font;
  uint8_t alignment;
  uint32_t text[3], title[3], box[3], bg[3];
  uint8_t title_size;
  wg::limits lim;
};

enum {
  A_VALUE = 12, A_TITLE, A_TEXT, A_FONT_SIZE, A_CFG, A_FONT, A_ALIGN,
  A_TEXT_C = 19,   // 19..21
  A_TITLE_C = 22,  // 22..24
  A_BOX_C = 25,    // 25..27
  A_BG_C = 28,     // 28..30
  A_LOWER_LIMIT = 31, A_UPPER_LIMIT, A_LOWER_VALUE, A_UPPER_VALUE, A_LOWER_HYST, A_UPPER_HYST, A_TITLE_SIZE
};

gr_arg_def_t rext_args[] = {GR_RENDEREXT_COMMON_ARGS,
                            {A_VALUE, "value", "4f1"},
                            {A_TITLE, "render_title", "1s0"},
                            {A_TEXT, "render_text", "1s0"},
                            {A_FONT_SIZE, "font_size", "4s1"},
                            {A_CFG, "cfg", "4s1"},
                            {A_FONT, "font", "1s0"},
                            {A_ALIGN, "alignment", "4s1"},
                            {19, "lower_text", "4s1"},
                            {20, "color_text", "4s1"},
                            {21, "upper_text", "4s1"},
                            {22, "lower_title", "4s1"},
                            {23, "color_title", "4s1"},
                            {24, "upper_title", "4s1"},
                            {25, "lower_box", "4s1"},
                            {26, "color_box", "4s1"},
                            {27, "upper_box", "4s1"},
                            {28, "lower_bg", "4s1"},
                            {29, "color_bg", "4s1"},
                            {30, "upper_bg", "4s1"},
                            {A_LOWER_LIMIT, "lower_limit", "1u1"},
                            {A_UPPER_LIMIT, "upper_limit", "1u1"},
                            {A_LOWER_VALUE, "lower_value", "4f1"},
                            {A_UPPER_VALUE, "upper_value", "4f1"},
                            {A_LOWER_HYST, "lower_hyst", "4f1"},
                            {A_UPPER_HYST, "upper_hyst", "4f1"},
                            {A_TITLE_SIZE, "title_size", "4s1"},
                            {0, nullptr, nullptr}};

// The 80-byte chunk (offset 4, the font, is handled by the shared code).
void decode(const uint8_t* p, void* out) {
  data* d = (data*)out;
  d->alignment = wg::le_u8(p, 8);
  wg::le_triple(p, 12, d->text);
  wg::le_triple(p, 24, d->title);
  wg::le_triple(p, 36, d->box);
  wg::le_triple(p, 48, d->bg);
  d->title_size = wg::le_u8(p, 60);
  d->lim.lower_limit = wg::le_u8(p, 61);
  d->lim.upper_limit = wg::le_u8(p, 62);
  d->lim.lower_value = wg::le_f32(p, 64);
  d->lim.upper_value = wg::le_f32(p, 68);
  d->lim.lower_hyst = wg::le_f32(p, 72);
  d->lim.upper_hyst = wg::le_f32(p, 76);
}
const wg::chunk_format CHUNK = {NAME, 80, decode};
uint8_t g_flood = 0;

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || (!value && id != A_TITLE && id != A_TEXT && id != A_FONT)) return;
  wg::parse_state ps;
  switch (id) {
    case A_VALUE: wg::set_f32(ps, 1, &d->value, value); break;
    case A_TITLE: wg::set_str(ps, 0, &d->render_title, value); break;
    case A_TEXT: wg::set_str(ps, 1, &d->render_text, value); break;
    case A_FONT_SIZE: wg::set_s16(ps, 0, &d->font_size, value); break;
    case A_CFG: {
      int32_t n;
      memcpy(&n, value, sizeof n);
      ps.changed(wg::apply_cfg(CHUNK, n, &d->cfg, &d->font, d, &g_flood));
      break;
    }
    case A_FONT: wg::set_str(ps, 1, &d->font, value); break;
    case A_ALIGN: wg::set_u8(ps, 1, &d->alignment, value); break;
    case 19: case 20: case 21: wg::set_u32(ps, 1, &d->text[id - 19], value); break;
    case 22: case 23: case 24: wg::set_u32(ps, 1, &d->title[id - 22], value); break;
    case 25: case 26: case 27: wg::set_u32(ps, 1, &d->box[id - 25], value); break;
    case 28: case 29: case 30: wg::set_u32(ps, 1, &d->bg[id - 28], value); break;
    case A_LOWER_LIMIT: wg::set_byte(ps, 1, &d->lim.lower_limit, value); break;
    case A_UPPER_LIMIT: wg::set_byte(ps, 1, &d->lim.upper_limit, value); break;
    case A_LOWER_VALUE: wg::set_f32(ps, 1, &d->lim.lower_value, value); break;
    case A_UPPER_VALUE: wg::set_f32(ps, 1, &d->lim.upper_value, value); break;
    case A_LOWER_HYST: wg::set_f32(ps, 1, &d->lim.lower_hyst, value); break;
    case A_UPPER_HYST: wg::set_f32(ps, 1, &d->lim.upper_hyst, value); break;
    case A_TITLE_SIZE: wg::set_u8(ps, 0, &d->title_size, value); break;
    default: gr_renderext_common_parse(id, value, inst); return;
  }
  wg::parse_done(ps, inst, &d->refresh);
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  if (d->refresh == wg::LEVEL_LAYOUT) {
    wg::work_stats().layout.fetch_add(1, std::memory_order_relaxed);
    d->title_len = wg::update_strlen(d->render_title);
  }
  if (d->refresh <= wg::LEVEL_CONTENT) {
    d->state = wg::update_color_area(d->value, d->lim, d->state);
    d->text_len = wg::update_strlen(d->render_text);
    d->refresh = wg::LEVEL_NONE;
  }
  int s = d->state;

  gr_font_desc_t tfont;
  gr_resource_ref_t* tref = nullptr;
  int tb = 0, ty = 0, tw = 0, th = 0;
  if (d->title_len != 0) {
    if (wg::get_font(NAME, c, &tfont, d->font, d->title_size, d->title[s], &tref) != 0) return -1;
    wg::text_extent(r, d->render_title, d->title_len, &tfont, &tw, &th);
    tb = th + 21;
    ty = 17 - (int)((float)d->title_size * 0.4f);
  }

  wg::box b = wg::widget_box(c, inst);
  int x1 = b.x + 1, y1 = b.y + 1, x2 = x1 + b.w - 3, y2 = y1 + b.h - 3;
  wg::clip_frame f;
  if (f.begin(r, c, wg::rect(x1, y1, x2, y2))) {
    wg::fill_rect(r, wg::rect(x1, y1, x2, y2), d->bg[s]);
    uint32_t frame = wg::alpha_begin(r, d->box[s]);
    gr_rect_t outline = wg::rect(x1, y1, x2, y2);
    r->draw_rect(r, &outline, frame);
    if (d->render_title) {
      gr_rect_t sep = wg::rect(x1 + 1, y1 + tb, x2 - 1, y1 + tb);
      r->draw_rect(r, &sep, frame);
    }
    wg::alpha_end(r, d->box[s]);

    if (tref && f.inner(wg::rect(x1 + 1, y1 + 1, x2 - 1, y1 + tb - 1))) {
      int x = x1 + 1 + ((x2 - 1) - (x1 + 1) - tw) / 2;
      r->draw_text(r, x, y1 + 1 + ty, d->render_title, d->title_len, &tfont);
    }

    wg::draw_value_text(NAME, r, c, f, wg::rect(x1 + 1, y1 + tb + 1, x2 - 1, y2 - 1),
                        {d->render_text, d->text_len, d->font, d->font_size, d->text[s], d->alignment, 5, 5, 0});
    f.end();
  }
  if (tref) wg::release_font(c, &tref, &tfont);
  inst->changes = 0;
  return 0;
}

void rext_free(gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d) return;
  wg::free_str(&d->render_title);
  wg::free_str(&d->render_text);
  wg::free_str(&d->font);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  data* nd = (data*)dst->data;
  const data* od = (const data*)src->data;
  if (!nd || !od || nd == od) return;
  rext_free(dst);
  *nd = *od;
  nd->render_title = wg::dup_str(od->render_title);
  nd->render_text = wg::dup_str(od->render_text);
  nd->font = wg::dup_str(od->font);
  nd->refresh = wg::LEVEL_LAYOUT;
}

const gr_renderext_handler_t rext_handler = {
    NAME, sizeof(data), rext_args,
    rext_parse, rext_render, wg::rext_nothing, wg::rext_nothing,
    rext_copy, rext_free, nullptr, {nullptr, nullptr}};

int rext_init(gr_application_t* app, const char*, void*) {
  return wg::register_handler(app, &rext_handler, rext_args, A_CFG);
}
void rext_fini(gr_application_t*, void*) {}

}  // namespace

extern "C" int gre_plugin_basic_box(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
