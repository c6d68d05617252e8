// "Menu Label": a multi-line text ("<br>" between lines) in the element's common
// colour, each line placed left, centred or right. It has no value and no limits,
// and counts a change for every one of its own arguments it receives.
#include "gui/widgets/widgets.h"

namespace {

const char* const NAME = "Menu Label";
using data = wg::plain_label;

gr_arg_def_t rext_args[] = {GR_RENDEREXT_COMMON_ARGS, WG_PLAIN_LABEL_ARGS, {0, nullptr, nullptr}};

void rext_parse(uint32_t id, void* value, gr_renderext_t* inst) {
  if (data* d = (data*)inst->data) wg::plain_label_parse(d, id, value, inst);
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::text_frame t;
  if (!t.begin(r, c, inst)) return 0;
  int len = wg::update_strlen(d->text);
  if (len != 0 && t.get_font(NAME, d->font, d->font_size, inst->color)) {
    int fh = wg::font_height(r, &t.font);
    int pos = 0, start = 0, n = 0, y = t.y1;
    while (wg::next_line(d->text, len, &pos, &start, &n)) {
      if (n > 0) {
        int tw = 0, th = 0;
        wg::text_extent(r, d->text + start, n, &t.font, &tw, &th);
        int w = t.x2 - t.x1;
        int x = d->alignment == 1 ? t.x1 : d->alignment == 2 ? t.x1 + (w - tw) / 2 : t.x1 + w - tw;
        r->draw_text(r, x, y, d->text + start, n, &t.font);
      }
      y += fh;
    }
  }
  return t.end(inst);
}

const gr_renderext_handler_t rext_handler =
    wg::handler(NAME, sizeof(data), rext_args, rext_parse, rext_render, wg::plain_label_copy_handler<data>,
                wg::plain_label_free_handler<data>);

}  // namespace

extern "C" int gre_plugin_menu_label(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, wg::init_handler<rext_handler>, wg::fini_nothing);
}
