// "Basic Box": a flat value box, a filled background with a one-pixel frame, an
// optional title bar under a separator line, and the value text, all in the colours
// of the value's limit state. The text is given; the value only picks the colours.
// Its arguments and chunk are those of the image boxes with a background triple.
#include "gui/widgets/widgets.h"

namespace {

constexpr const char* NAME = "Basic Box";
using data = wg::value_box;

uint8_t g_flood = 0;
constexpr wg::value_box_kind KIND = {NAME, wg::LEVEL_CONTENT, true, &g_flood};

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::refresh_box(d);
  int s = d->state;

  wg::title_text title;
  int tb = 0;
  if (d->title_len != 0) {
    if (title.open(NAME, r, c, d->font, d->title_size, d->title[s], d->render_title, d->title_len, 17) != 0) return -1;
    tb = title.h + 21;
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
    title.draw(r, f, wg::rect(x1 + 1, y1 + 1, x2 - 1, y1 + tb - 1), d->render_title, d->title_len, 0);
    wg::draw_value_text(NAME, r, c, f, wg::rect(x1 + 1, y1 + tb + 1, x2 - 1, y2 - 1),
                        {d->render_text, d->text_len, d->font, d->font_size, d->text[s], d->alignment, 5, 5, 0});
    f.end();
  }
  title.release(c);
  inst->changes = 0;
  return 0;
}

void rext_free(gr_renderext_t* inst) {
  if (data* d = (data*)inst->data) wg::value_box_free(d);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  if (data* d = wg::copy_data<data>(dst, src, rext_free)) wg::value_box_copied(d);
}

const gr_renderext_handler_t rext_handler =
    wg::handler(NAME, sizeof(data), wg::basic_box_args, wg::value_box_parse_handler<KIND>, rext_render, rext_copy,
                rext_free);

}  // namespace

extern "C" int gre_plugin_basic_box(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, wg::init_handler<rext_handler, wg::basic_box_args, wg::VALUE_BOX_CFG>,
                         wg::fini_nothing);
}
