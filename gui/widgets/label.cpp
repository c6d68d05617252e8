// "Label": a text without a box whose colour follows the value's limit state,
// placed on a keypad-like three-by-three grid of its box (alignment 1 top left to
// 9 bottom right), optionally turned by quarter turns; top-left unturned texts break
// into lines at "<br>".
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Label";

struct data {
  float value;
  char* render_text;
  int32_t text_len, state, refresh;
  int32_t cfg;
  char* font;
  int16_t font_size;
  uint8_t alignment;
  uint32_t text[3];
  wg::limits lim;
  int32_t orientation;
};

enum {
  A_VALUE = 12, A_TEXT, A_CFG, A_FONT, A_FONT_SIZE, A_ALIGN,
  A_LOWER_LIMIT = 21, A_UPPER_LIMIT, A_LOWER_VALUE, A_UPPER_VALUE, A_LOWER_HYST, A_UPPER_HYST, A_ORIENTATION
};

gr_arg_def_t rext_args[] = {GR_RENDEREXT_COMMON_ARGS,
                            {A_VALUE, "value", "4f1"},
                            {A_TEXT, "render_text", "1s0"},
                            {A_CFG, "cfg", "4s1"},
                            {A_FONT, "font", "1s0"},
                            {A_FONT_SIZE, "font_size", "4s1"},
                            {A_ALIGN, "alignment", "4s1"},
                            {18, "lower_text", "4s1"},
                            {19, "color_text", "4s1"},
                            {20, "upper_text", "4s1"},
                            {A_LOWER_LIMIT, "lower_limit", "1u1"},
                            {A_UPPER_LIMIT, "upper_limit", "1u1"},
                            {A_LOWER_VALUE, "lower_value", "4f1"},
                            {A_UPPER_VALUE, "upper_value", "4f1"},
                            {A_LOWER_HYST, "lower_hyst", "4f1"},
                            {A_UPPER_HYST, "upper_hyst", "4f1"},
                            {A_ORIENTATION, "orientation", "4s1"},
                            {0, nullptr, nullptr}};

// The 48-byte chunk.
void decode(const uint8_t* p, void* out) {
  data* d = (data*)out;
  d->font_size = wg::le_s16(p, 8);
  d->alignment = wg::le_u8(p, 10);
  wg::le_triple(p, 12, d->text);
  d->lim.lower_limit = wg::le_u8(p, 24);
  d->lim.upper_limit = wg::le_u8(p, 25);
  d->lim.lower_value = wg::le_f32(p, 28);
  d->lim.upper_value = wg::le_f32(p, 32);
  d->lim.lower_hyst = wg::le_f32(p, 36);
  d->lim.upper_hyst = wg::le_f32(p, 40);
  d->orientation = wg::le_s32(p, 44);
}
const wg::chunk_format CHUNK = {NAME, 48, decode};
uint8_t g_flood = 0;

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || (!value && id != A_TEXT && id != A_FONT)) return;
  wg::parse_state ps;
  switch (id) {
    case A_VALUE: wg::set_f32(ps, 1, &d->value, value); break;
    case A_TEXT: wg::set_str(ps, 1, &d->render_text, value); break;
    case A_CFG: {
      int32_t n;
      memcpy(&n, value, sizeof n);
      ps.changed(wg::apply_cfg(CHUNK, n, &d->cfg, &d->font, d, &g_flood));
      break;
    }
    case A_FONT: wg::set_str(ps, 1, &d->font, value); break;
    case A_FONT_SIZE: wg::set_s16(ps, 0, &d->font_size, value); break;
    case A_ALIGN: wg::set_u8(ps, 1, &d->alignment, value); break;
    case 18: case 19: case 20: wg::set_u32(ps, 1, &d->text[id - 18], value); break;
    case A_LOWER_LIMIT: wg::set_byte(ps, 1, &d->lim.lower_limit, value); break;
    case A_UPPER_LIMIT: wg::set_byte(ps, 1, &d->lim.upper_limit, value); break;
    case A_LOWER_VALUE: wg::set_f32(ps, 1, &d->lim.lower_value, value); break;
    case A_UPPER_VALUE: wg::set_f32(ps, 1, &d->lim.upper_value, value); break;
    case A_LOWER_HYST: wg::set_f32(ps, 1, &d->lim.lower_hyst, value); break;
    case A_UPPER_HYST: wg::set_f32(ps, 1, &d->lim.upper_hyst, value); break;
    case A_ORIENTATION: wg::set_s32(ps, 1, &d->orientation, value); break;
    default: gr_renderext_common_parse(id, value, inst); return;
  }
  wg::parse_done(ps, inst, &d->refresh);
}

void draw_line(gr_rendermgr_t* r, const data* d, gr_font_desc_t* font, int fh, const char* text, int len, int line,
               int x1, int y1, int x2, int y2) {
  int tw = 0, th = 0;
  wg::text_extent(r, text, len, font, &tw, &th);
  bool quarter = d->orientation == 1 || d->orientation == 3;
  int bw = quarter ? fh : tw, bh = quarter ? tw : fh;
  int a = (int)d->alignment - 1;
  int col = a % 3, row = a / 3;
  int xo = col == 1 ? ((x2 - x1) - bw) / 2 : col == 2 ? (x2 - x1) - bw : 0;
  int yo = row == 1 ? ((y2 - y1) - bh) / 2 : row == 2 ? (y2 - y1) - bh + 1 : fh * line;
  if (d->orientation == 0) {
    r->draw_text(r, x1 + xo, y1 + yo, text, len, font);
    return;
  }
  float angle = (float)d->orientation * 90.0f;
  r->draw_enable(r, 3, &angle, 4);
  int x, y;
  switch (d->orientation) {
    case 1: x = x1 + xo + (bw - fh); y = y1 + yo; break;
    case 2: x = x1 + xo + bw; y = y1 + yo; break;
    default: x = x1 + xo + (bw - fh); y = y1 + yo + bh; break;
  }
  r->draw_text(r, x, y, text, len, font);
  r->draw_disable(r, 3);
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  if (d->refresh <= wg::LEVEL_CONTENT) {
    d->state = wg::update_color_area(d->value, d->lim, d->state);
    d->text_len = wg::update_strlen(d->render_text);
    d->refresh = wg::LEVEL_NONE;
  }
  wg::box b = wg::widget_box(c, inst);
  int x1 = b.x, y1 = b.y, x2 = b.x + b.w, y2 = b.y + b.h;
  wg::clip_frame f;
  if (!f.begin(r, c, wg::rect(x1, y1, x2, y2))) return 0;
  gr_font_desc_t font;
  gr_resource_ref_t* ref = nullptr;
  if (d->text_len != 0 && wg::get_font(NAME, c, &font, d->font, d->font_size, d->text[d->state], &ref) == 0) {
    int fh = wg::font_height(r, &font);
    if (d->orientation == 0 && d->alignment == 1) {
      int pos = 0, start = 0, len = 0;
      for (int line = 0; wg::next_line(d->render_text, d->text_len, &pos, &start, &len); ++line)
        if (len > 0) draw_line(r, d, &font, fh, d->render_text + start, len, line, x1, y1, x2, y2);
    } else {
      draw_line(r, d, &font, fh, d->render_text, d->text_len, 0, x1, y1, x2, y2);
    }
    wg::release_font(c, &ref, &font);
  }
  f.end();
  inst->changes = 0;
  return 0;
}

void rext_free(gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d) return;
  wg::free_str(&d->render_text);
  wg::free_str(&d->font);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  data* nd = (data*)dst->data;
  const data* od = (const data*)src->data;
  if (!nd || !od || nd == od) return;
  rext_free(dst);
  *nd = *od;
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

extern "C" int gre_plugin_basic_label(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
