// "Scroll Label": a one-line text in the element's common colour, shifted
// horizontally by an offset that the GUI model moves for texts wider than the
// control. It has no value and no limits, and counts a change for every one of its
// own arguments it receives.
#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Scroll Label";

struct data {
  char* text;
  char* font;
  int16_t font_size;
  uint8_t alignment;
  int16_t offset;
  int32_t text_len;
};

enum { A_TEXT = 12, A_FONT, A_FONT_SIZE, A_ALIGN, A_OFFSET };

gr_arg_def_t rext_args[] = {GR_RENDEREXT_COMMON_ARGS,
                            {A_TEXT, "text", "1s0"},
                            {A_FONT, "font", "1s0"},
                            {A_FONT_SIZE, "font_size", "4s1"},
                            {A_ALIGN, "alignment", "4s1"},
                            {A_OFFSET, "offset", "4s1"},
                            {0, nullptr, nullptr}};

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d) return;
  wg::parse_state ps;
  switch (id) {
    case A_TEXT:
      wg::set_str(ps, 1, &d->text, value);
      d->text_len = wg::update_strlen(d->text);
      break;
    case A_FONT: wg::set_str(ps, 1, &d->font, value); break;
    case A_FONT_SIZE: if (value) wg::set_s16(ps, 1, &d->font_size, value); break;
    case A_ALIGN: if (value) wg::set_u8(ps, 1, &d->alignment, value); break;
    case A_OFFSET: if (value) wg::set_s16(ps, 1, &d->offset, value); break;
    default: gr_renderext_common_parse(id, value, inst); return;
  }
  inst->changes++;
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::box b = wg::widget_box(c, inst);
  int x1 = b.x, y1 = b.y, x2 = b.x + b.w, y2 = b.y + b.h;
  wg::clip_frame f;
  if (!f.begin(r, c, wg::rect(x1, y1, x2, y2))) return 0;
  gr_font_desc_t font;
  gr_resource_ref_t* ref = nullptr;
  if (d->text_len != 0 && wg::get_font(NAME, c, &font, d->font, d->font_size, inst->color, &ref) == 0) {
    int tw = 0, th = 0;
    wg::text_extent(r, d->text, d->text_len, &font, &tw, &th);
    int x = d->alignment == 3 && tw <= x2 - x1 ? x2 - tw + d->offset : x1 + d->offset;
    r->draw_text(r, x, y1, d->text, d->text_len, &font);
    wg::release_font(c, &ref, &font);
  }
  f.end();
  inst->changes = 0;
  return 0;
}

void rext_free(gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d) return;
  wg::free_str(&d->text);
  wg::free_str(&d->font);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  data* nd = (data*)dst->data;
  const data* od = (const data*)src->data;
  if (!nd || !od || nd == od) return;
  rext_free(dst);
  *nd = *od;
  nd->text = wg::dup_str(od->text);
  nd->font = wg::dup_str(od->font);
}

const gr_renderext_handler_t rext_handler = {
    NAME, sizeof(data), rext_args,
    rext_parse, rext_render, wg::rext_nothing, wg::rext_nothing,
    rext_copy, rext_free, nullptr, {nullptr, nullptr}};

int rext_init(gr_application_t* app, const char*, void*) { return wg::register_handler(app, &rext_handler); }
void rext_fini(gr_application_t*, void*) {}

}  // namespace

extern "C" int gre_plugin_scroll_label(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
