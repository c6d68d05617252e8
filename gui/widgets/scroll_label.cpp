// "Scroll Label": a one-line text in the element's common colour, shifted
// horizontally by an offset that the GUI model moves for texts wider than the
// control. It has no value and no limits, and counts a change for every one of its
// own arguments it receives.
#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Scroll Label";

struct data : wg::plain_label {
  int16_t offset;
  int32_t text_len;
};

enum { A_OFFSET = wg::PLAIN_ARGS_END };

gr_arg_def_t rext_args[] = {GR_RENDEREXT_COMMON_ARGS, WG_PLAIN_LABEL_ARGS, {A_OFFSET, "offset", "4s1"},
                            {0, nullptr, nullptr}};

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d) return;
  if (id == A_OFFSET) {
    wg::parse_state ps;  // counted on receipt like the others
    if (value) wg::set_s16(ps, 1, &d->offset, value);
    inst->changes++;
  } else if (wg::plain_label_parse(d, id, value, inst) && id == wg::PLAIN_TEXT) {
    d->text_len = wg::update_strlen(d->text);
  }
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::text_frame t;
  if (!t.begin(r, c, inst)) return 0;
  if (d->text_len != 0 && t.get_font(NAME, d->font, d->font_size, inst->color)) {
    int tw = 0, th = 0;
    wg::text_extent(r, d->text, d->text_len, &t.font, &tw, &th);
    int x = d->alignment == 3 && tw <= t.x2 - t.x1 ? t.x2 - tw + d->offset : t.x1 + d->offset;
    r->draw_text(r, x, t.y1, d->text, d->text_len, &t.font);
  }
  return t.end(inst);
}

const gr_renderext_handler_t rext_handler =
    wg::handler(NAME, sizeof(data), rext_args, rext_parse, rext_render, wg::plain_label_copy_handler<data>,
                wg::plain_label_free_handler<data>);

}  // namespace

extern "C" int gre_plugin_scroll_label(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, wg::init_handler<rext_handler>, wg::fini_nothing);
}
