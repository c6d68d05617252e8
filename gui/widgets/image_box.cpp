// Arguments and chunk of the two image boxes ("Classic Box", "Modern Box"), the same
// in both but for the level of the box colour selectors.
#include <string.h>

#include "gui/widgets/widgets.h"

namespace wg {

namespace {

// Gives both image boxes one argument table, one chunk decoder and one set of parse, copy and free
// functions over the image_box struct. Each argument that arrives goes to image_box_parse, which
// stores it through a setter and gathers the outcome in a parse_state for parse_done. The cfg
// argument instead hands decode to apply_cfg, so a single number can fill many fields. The render
// text, title and font are strings the struct owns, so copying and freeing must treat the same
// three.
enum {
  // Each colour group takes three ids, so text has 19 to 21, title 22 to 24 and box 25 to 27, and
  // the limits follow at 28.
  A_VALUE = 12, A_TITLE, A_TEXT, A_FONT_SIZE, A_CFG, A_FONT, A_ALIGN, A_TEXT_C = 19, A_TITLE_C = 22, A_BOX_C = 25,
  A_LOWER_LIMIT = 28, A_UPPER_LIMIT, A_LOWER_VALUE, A_UPPER_VALUE, A_LOWER_HYST, A_UPPER_HYST, A_TITLE_SIZE
};

// The 68-byte chunk; the layout puts the chunk number first, so the shared code
// hands the image_box itself to the decoder.
void decode(const uint8_t* p, void* out) {
  image_box* d = (image_box*)out;
  // The fields run without overlap up to byte 68, the size given to chunk_format. No font size is
  // read, so font_size keeps the value it was given as an argument.
  d->alignment = le_u8(p, 8);
  le_triple(p, 12, d->text);
  le_triple(p, 24, d->title);
  le_triple(p, 36, d->box);
  d->title_size = le_u8(p, 48);
  d->lim.lower_limit = le_u8(p, 49);
  d->lim.upper_limit = le_u8(p, 50);
  d->lim.lower_value = le_f32(p, 52);
  d->lim.upper_value = le_f32(p, 56);
  d->lim.lower_hyst = le_f32(p, 60);
  d->lim.upper_hyst = le_f32(p, 64);
}

}  // namespace

gr_arg_def_t image_box_args[] = {GR_RENDEREXT_COMMON_ARGS,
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
                                 {A_LOWER_LIMIT, "lower_limit", "1u1"},
                                 {A_UPPER_LIMIT, "upper_limit", "1u1"},
                                 {A_LOWER_VALUE, "lower_value", "4f1"},
                                 {A_UPPER_VALUE, "upper_value", "4f1"},
                                 {A_LOWER_HYST, "lower_hyst", "4f1"},
                                 {A_UPPER_HYST, "upper_hyst", "4f1"},
                                 {A_TITLE_SIZE, "title_size", "4s1"},
                                 {0, nullptr, nullptr}};
// The count includes the common rows and the closing zero row, so a new argument needs
// IMAGE_BOX_ARGS raised with it or the build stops.
static_assert(sizeof image_box_args / sizeof image_box_args[0] == IMAGE_BOX_ARGS, "argument rows");

void image_box_parse(const char* widget, uint32_t id, void* value, gr_renderext_t* inst, image_box* d, int box_level,
                     uint8_t* flood) {
  // Only the three strings may arrive as null; the other cases read through the pointer, as the
  // memcpy for cfg does.
  if (!value && id != A_TITLE && id != A_TEXT && id != A_FONT) return;
  parse_state ps;
  switch (id) {
    case A_VALUE: set_f32(ps, 1, &d->value, value); break;
    case A_TITLE: set_str(ps, 0, &d->render_title, value); break;
    case A_TEXT: set_str(ps, 1, &d->render_text, value); break;
    case A_FONT_SIZE: set_s16(ps, 0, &d->font_size, value); break;
    case A_CFG: {
      int32_t n;
      memcpy(&n, value, sizeof n);
      // Built on each call because the widget's name differs between the two boxes.
      const chunk_format f = {widget, 68, decode};
      ps.changed(apply_cfg(f, n, &d->cfg, &d->font, d, flood));
      break;
    }
    case A_FONT: set_str(ps, 1, &d->font, value); break;
    case A_ALIGN: set_u8(ps, 1, &d->alignment, value); break;
    // The id's distance from the group's first id is the index: id 20, color_text, goes to
    // text[1].
    case 19: case 20: case 21: set_u32(ps, 1, &d->text[id - 19], value); break;
    case 22: case 23: case 24: set_u32(ps, 1, &d->title[id - 22], value); break;
    case 25: case 26: case 27: set_u32(ps, box_level, &d->box[id - 25], value); break;
    case A_LOWER_LIMIT: set_byte(ps, 1, &d->lim.lower_limit, value); break;
    case A_UPPER_LIMIT: set_byte(ps, 1, &d->lim.upper_limit, value); break;
    case A_LOWER_VALUE: set_f32(ps, 1, &d->lim.lower_value, value); break;
    case A_UPPER_VALUE: set_f32(ps, 1, &d->lim.upper_value, value); break;
    case A_LOWER_HYST: set_f32(ps, 1, &d->lim.lower_hyst, value); break;
    case A_UPPER_HYST: set_f32(ps, 1, &d->lim.upper_hyst, value); break;
    case A_TITLE_SIZE: set_u8(ps, 0, &d->title_size, value); break;
    // Common arguments leave here without parse_done, so they do not touch refresh.
    default: gr_renderext_common_parse(id, value, inst); return;
  }
  parse_done(ps, inst, &d->refresh);
}

// The assignment copies src's pointers, which are then replaced by duplicates; otherwise both
// structs would free the same strings. Strings dst held before are not freed here.
void image_box_copy(image_box* dst, const image_box* src) {
  *dst = *src;
  dst->render_title = dup_str(src->render_title);
  dst->render_text = dup_str(src->render_text);
  dst->font = dup_str(src->font);
  dst->refresh = LEVEL_LAYOUT;
}

void image_box_free(image_box* d) {
  free_str(&d->render_title);
  free_str(&d->render_text);
  free_str(&d->font);
}

}  // namespace wg
