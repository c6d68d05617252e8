// "Label": a text without a box whose colour follows the value's limit state,
// placed on a keypad-like three-by-three grid of its box (alignment 1 top left to
// 9 bottom right), optionally turned by quarter turns; top-left unturned texts break
// into lines at "<br>".
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

// Draws a text straight from its arguments, without any images. rext_parse stores arguments one by
// one or through a cfg chunk, and parse_done receives the outcome together with refresh. On the
// next render refresh_content runs first, because the text length and the limit state are read
// right after it. draw_line then places one line at a time from the alignment, the orientation and
// the font height.
const char* const NAME = "Label";

struct data {
  float value;
  char* render_text;
  int32_t text_len, state, refresh;
  int32_t cfg;
  char* font;
  int16_t font_size;
  uint8_t alignment;
  // Indexed by state when drawing, so the order of the three colours must match the state numbers.
  uint32_t text[3];
  wg::limits lim;
  int32_t orientation;
};

// These ids differ from those of the image boxes, for example cfg is 14 here and 16 there.
enum {
  A_VALUE = 12, A_TEXT, A_CFG, A_FONT, A_FONT_SIZE, A_ALIGN, A_TEXT_C = 18,
  A_LIMITS = 21, A_ORIENTATION = A_LIMITS + wg::LIMIT_ARGS
};

gr_arg_def_t rext_args[] = {GR_RENDEREXT_COMMON_ARGS,
                            {A_VALUE, "value", "4f1"},
                            {A_TEXT, "render_text", "1s0"},
                            {A_CFG, "cfg", "4s1"},
                            {A_FONT, "font", "1s0"},
                            {A_FONT_SIZE, "font_size", "4s1"},
                            {A_ALIGN, "alignment", "4s1"},
                            WG_TRIPLE_ARGS(A_TEXT_C, "text"),
                            WG_LIMIT_ARGS(A_LIMITS),
                            {A_ORIENTATION, "orientation", "4s1"},
                            {0, nullptr, nullptr}};

// The 48-byte chunk.
void decode(const uint8_t* p, void* out) {
  data* d = (data*)out;
  // Unlike the image boxes' chunk, this one carries the font size. The orientation at 44 fills the
  // last four of the 48 bytes.
  d->font_size = wg::le_s16(p, 8);
  d->alignment = wg::le_u8(p, 10);
  wg::le_triple(p, 12, d->text);
  wg::le_limits(p, 24, 28, &d->lim);
  d->orientation = wg::le_s32(p, 44);
}
const wg::chunk_format CHUNK = {NAME, 48, decode};
// One flag for all labels, since every instance passes its address to apply_cfg.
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
    case A_TEXT_C: case A_TEXT_C + 1: case A_TEXT_C + 2: wg::set_u32(ps, 1, &d->text[id - A_TEXT_C], value); break;
    // Six consecutive ids become the indexes 0 to 5 for set_limit.
    case A_LIMITS: case A_LIMITS + 1: case A_LIMITS + 2: case A_LIMITS + 3: case A_LIMITS + 4: case A_LIMITS + 5:
      wg::set_limit(ps, &d->lim, (int)(id - A_LIMITS), value);
      break;
    case A_ORIENTATION: wg::set_s32(ps, 1, &d->orientation, value); break;
    default: gr_renderext_common_parse(id, value, inst); return;
  }
  wg::parse_done(ps, inst, &d->refresh);
}

void draw_line(gr_rendermgr_t* r, const data* d, gr_font_desc_t* font, int fh, const char* text, int len, int line,
               int x1, int y1, int x2, int y2) {
  int tw = 0, th = 0;
  wg::text_extent(r, text, len, font, &tw, &th);
  // A quarter turn swaps the sides of the space the text takes: the font height becomes its width
  // and the text width its height.
  bool quarter = d->orientation == 1 || d->orientation == 3;
  int bw = quarter ? fh : tw, bh = quarter ? tw : fh;
  // Alignment 6 gives a = 5, so column 2 and row 1: right edge, middle height. Alignment 0 gives
  // -1, which matches no case below and lands top left.
  int a = (int)d->alignment - 1;
  int col = a % 3, row = a / 3;
  // With 100 pixels of room and a text 40 wide, centring gives 30 and right alignment 60. A text
  // wider than the room gets a negative offset and sticks out on the left.
  int xo = col == 1 ? ((x2 - x1) - bw) / 2 : col == 2 ? (x2 - x1) - bw : 0;
  // Only the top row uses the line number; the other rows place a single line.
  int yo = row == 1 ? ((y2 - y1) - bh) / 2 : row == 2 ? (y2 - y1) - bh + 1 : fh * line;
  if (d->orientation == 0) {
    r->draw_text(r, x1 + xo, y1 + yo, text, len, font);
    return;
  }
  float angle = (float)d->orientation * 90.0f;
  r->draw_enable(r, 3, &angle, 4);
  int x, y;
  // The start point of the text moves with the turn: a half turn starts at the right end of the
  // space, three quarter turns at its lower end. For 1 and 3 bw equals fh, so the bracket adds
  // nothing.
  switch (d->orientation) {
    case 1: x = x1 + xo + (bw - fh); y = y1 + yo; break;
    case 2: x = x1 + xo + bw; y = y1 + yo; break;
    default: x = x1 + xo + (bw - fh); y = y1 + yo + bh; break;
  }
  r->draw_text(r, x, y, text, len, font);
  // Ends the rotation enabled above, so that later drawing is not turned as well.
  r->draw_disable(r, 3);
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::refresh_content(d);
  wg::text_frame t;
  if (!t.begin(r, c, inst)) return 0;
  if (d->text_len != 0 && t.get_font(NAME, d->font, d->font_size, d->text[d->state])) {
    int fh = wg::font_height(r, &t.font);
    if (d->orientation == 0 && d->alignment == 1) {
      int pos = 0, start = 0, len = 0;
      // An empty line draws nothing but still raises the line number, so the text after it keeps
      // its distance.
      for (int line = 0; wg::next_line(d->render_text, d->text_len, &pos, &start, &len); ++line)
        if (len > 0) draw_line(r, d, &t.font, fh, d->render_text + start, len, line, t.x1, t.y1, t.x2, t.y2);
    } else {
      // The text goes out whole here, so a "<br>" in it is not treated as a line break.
      draw_line(r, d, &t.font, fh, d->render_text, d->text_len, 0, t.x1, t.y1, t.x2, t.y2);
    }
  }
  return t.end(inst);
}

// The strings an instance owns. Free and copy both work from this list, so a new string field must
// be added here.
constexpr wg::text_field<data> TEXTS[] = {&data::render_text, &data::font};

void rext_free(gr_renderext_t* inst) {
  if (data* d = (data*)inst->data) wg::free_texts(d, TEXTS);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  data* d = wg::copy_data<data>(dst, src, rext_free);
  if (!d) return;
  wg::dup_texts(d, TEXTS);
  d->refresh = wg::LEVEL_LAYOUT;
}

const gr_renderext_handler_t rext_handler =
    wg::handler(NAME, sizeof(data), rext_args, rext_parse, rext_render, rext_copy, rext_free);

}  // namespace

extern "C" int gre_plugin_basic_label(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, wg::init_handler<rext_handler, rext_args, A_CFG>, wg::fini_nothing);
}
