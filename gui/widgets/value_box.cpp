// Arguments and chunks of the value boxes ("Basic Box", "Classic Box", "Modern Box"):
// one numbering and one chunk layout, into which Basic Box inserts its background
// triple after the box colours.
#include <string.h>

#include "gui/widgets/widgets.h"

namespace wg {

namespace {

enum {
  A_VALUE = 12, A_TITLE, A_TEXT, A_FONT_SIZE, A_CFG, A_FONT, A_ALIGN, A_TEXT_C = 19, A_TITLE_C = 22, A_BOX_C = 25,
  A_LIMITS = 28, A_TITLE_SIZE = A_LIMITS + LIMIT_ARGS,
  A_BG_C = 28,  // Basic Box: the background triple, the limits and title size 3 further on
  BG_ARGS = 3, BG_BYTES = 12
};
static_assert((int)VALUE_BOX_CFG == (int)A_CFG, "cfg argument");

// The rows both tables begin with (after the common arguments).
#define VALUE_BOX_HEAD_ARGS                                                                                  \
  {A_VALUE, "value", "4f1"}, {A_TITLE, "render_title", "1s0"}, {A_TEXT, "render_text", "1s0"},                \
      {A_FONT_SIZE, "font_size", "4s1"}, {A_CFG, "cfg", "4s1"}, {A_FONT, "font", "1s0"},                     \
      {A_ALIGN, "alignment", "4s1"}, WG_TRIPLE_ARGS(A_TEXT_C, "text"), WG_TRIPLE_ARGS(A_TITLE_C, "title"), \
      WG_TRIPLE_ARGS(A_BOX_C, "box")

// The chunk: 68 bytes, 80 with the background triple at 48. The layout puts the chunk
// number first, so the shared code hands the value_box itself to the decoder.
void decode_fields(const uint8_t* p, value_box* d, int bg) {
  d->alignment = le_u8(p, 8);
  le_triple(p, 12, d->text);
  le_triple(p, 24, d->title);
  le_triple(p, 36, d->box);
  if (bg) le_triple(p, 48, d->bg);
  d->title_size = le_u8(p, 48 + bg);
  le_limits(p, 49 + bg, 52 + bg, &d->lim);
}
void decode(const uint8_t* p, void* out) { decode_fields(p, (value_box*)out, 0); }
void decode_bg(const uint8_t* p, void* out) { decode_fields(p, (value_box*)out, BG_BYTES); }

constexpr text_field<value_box> TEXTS[] = {&value_box::render_title, &value_box::render_text, &value_box::font};

}  // namespace

gr_arg_def_t image_box_args[] = {GR_RENDEREXT_COMMON_ARGS,
                                 VALUE_BOX_HEAD_ARGS,
                                 WG_LIMIT_ARGS(A_LIMITS),
                                 {A_TITLE_SIZE, "title_size", "4s1"},
                                 {0, nullptr, nullptr}};
gr_arg_def_t basic_box_args[] = {GR_RENDEREXT_COMMON_ARGS,
                                 VALUE_BOX_HEAD_ARGS,
                                 WG_TRIPLE_ARGS(A_BG_C, "bg"),
                                 WG_LIMIT_ARGS(A_LIMITS + BG_ARGS),
                                 {A_TITLE_SIZE + BG_ARGS, "title_size", "4s1"},
                                 {0, nullptr, nullptr}};
static_assert(sizeof image_box_args / sizeof image_box_args[0] == IMAGE_BOX_ARGS, "argument rows");
static_assert(sizeof basic_box_args / sizeof basic_box_args[0] == BASIC_BOX_ARGS, "argument rows");

void value_box_parse(const value_box_kind& k, uint32_t id, void* value, gr_renderext_t* inst) {
  value_box* d = (value_box*)inst->data;
  if (!d || (!value && id != A_TITLE && id != A_TEXT && id != A_FONT)) return;
  parse_state ps;
  // With the background triple, the ids after it are taken in the image boxes' numbering.
  uint32_t a = k.bg && id >= A_BG_C + BG_ARGS ? id - BG_ARGS : id;
  if (k.bg && id >= A_BG_C && id < A_BG_C + BG_ARGS) {
    set_u32(ps, 1, &d->bg[id - A_BG_C], value);
    parse_done(ps, inst, &d->refresh);
    return;
  }
  switch (a) {
    case A_VALUE: set_f32(ps, 1, &d->value, value); break;
    case A_TITLE: set_str(ps, 0, &d->render_title, value); break;
    case A_TEXT: set_str(ps, 1, &d->render_text, value); break;
    case A_FONT_SIZE: set_s16(ps, 0, &d->font_size, value); break;
    case A_CFG: {
      int32_t n;
      memcpy(&n, value, sizeof n);
      const chunk_format f = k.bg ? chunk_format{k.name, 68 + BG_BYTES, decode_bg} : chunk_format{k.name, 68, decode};
      ps.changed(apply_cfg(f, n, &d->cfg, &d->font, d, k.flood));
      break;
    }
    case A_FONT: set_str(ps, 1, &d->font, value); break;
    case A_ALIGN: set_u8(ps, 1, &d->alignment, value); break;
    case A_TEXT_C: case A_TEXT_C + 1: case A_TEXT_C + 2: set_u32(ps, 1, &d->text[a - A_TEXT_C], value); break;
    case A_TITLE_C: case A_TITLE_C + 1: case A_TITLE_C + 2: set_u32(ps, 1, &d->title[a - A_TITLE_C], value); break;
    case A_BOX_C: case A_BOX_C + 1: case A_BOX_C + 2: set_u32(ps, k.box_level, &d->box[a - A_BOX_C], value); break;
    case A_LIMITS: case A_LIMITS + 1: case A_LIMITS + 2: case A_LIMITS + 3: case A_LIMITS + 4: case A_LIMITS + 5:
      set_limit(ps, &d->lim, (int)(a - A_LIMITS), value);
      break;
    case A_TITLE_SIZE: set_u8(ps, 0, &d->title_size, value); break;
    default: gr_renderext_common_parse(id, value, inst); return;
  }
  parse_done(ps, inst, &d->refresh);
}

void value_box_copied(value_box* d) {
  dup_texts(d, TEXTS);
  d->refresh = LEVEL_LAYOUT;
}

void value_box_free(value_box* d) { free_texts(d, TEXTS); }

}  // namespace wg
