// "Modern Box": a value text, optionally under a title on a nine-patch title plate,
// on a nine-patch box background whose colour follows the value's limit state. The
// tiles depend only on the size, so a change of the box colour only redraws.
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

// Draws a value box from shared images kept per colour and from tiles kept per instance. The
// shared value_box code handles arguments and texts, while rext_render works out the layout, has
// update_images load and cut what is needed, and then draws from back to front. The cut flag links
// these steps: whatever changes a size clears it, and update_images sets it again.
constexpr const char* NAME = "Modern Box";
const char* const DIR = "images/ModernBox/";
const char* const* const COLOURS = wg::MODERN_COLOURS;
constexpr int NCOLOURS = sizeof wg::MODERN_COLOURS / sizeof wg::MODERN_COLOURS[0];

struct data {
  wg::value_box b;  // first: the shared parse handler takes the data as a value_box
  // 1 while both tile sets fit the current sizes; 0 makes the next update_images cut them again.
  uint8_t cut;
  wg::tile_set box_tiles, title_tiles;
  int16_t tile_w, tile_h;
  int32_t title_x, title_w, title_h, tb;
};

gr_application_t* appl = nullptr;
void* box_bg[NCOLOURS];
void* title_bg[NCOLOURS];
uint8_t g_flood = 0;
constexpr wg::value_box_kind KIND = {NAME, wg::LEVEL_CONTENT, false, &g_flood};

// Images are looked up on every call because the colour k may have changed, but surfaces are cut
// only when needed. The flag is set after both cuts succeed, so a failed one is tried again at the
// next render.
int update_images(gr_rendermgr_t* r, data* d, int k) {
  if (d->title_w > 0 && wg::shared_image(&title_bg[k], NAME, r, appl, DIR, COLOURS[k], "_title.9.png") != 0)
    return -1;
  if (wg::shared_image(&box_bg[k], NAME, r, appl, DIR, COLOURS[k], "_box.9.png") != 0) return -1;
  if (!d->cut) {
    if (d->title_w > 0 && wg::update_surfaces(r, title_bg[k], &d->title_tiles, d->title_w, d->title_h) != 0) return -1;
    if (wg::update_surfaces(r, box_bg[k], &d->box_tiles, d->tile_w, d->tile_h) != 0) return -1;
    d->cut = 1;
  }
  return 0;
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::value_box& b = d->b;
  int wc = c->size.width, hc = c->size.height;
  // Gets the address of refresh, so it has to run before refresh_box for a new size to count in
  // this same render.
  wg::track_size(&d->tile_w, &d->tile_h, wc, hc, &b.refresh);
  if (wg::refresh_box(&b)) d->cut = 0;
  int s = b.state;
  int k = wg::selector(b.box[s], NCOLOURS);
  // Leaves before the title font is opened, so there is nothing to release yet.
  if (k < 0) return -1;

  wg::title_text title;
  int title_w = -1, title_h = -1;
  d->tb = 4;
  d->title_x = 0;
  if (b.title_len != 0) {
    if (title.open(NAME, r, c, b.font, b.title_size, b.title[s], b.render_title, b.title_len, 16) != 0) return -1;
    // A title 20 high gives a plate 35 high and moves the value text's top down to 42; without a
    // title it stays at 4.
    d->tb = title.h + 22;
    title_h = title.h + 15;
    title_w = wc - 16;
    d->title_x = (wc - (wc - 16)) / 2 - 1;
  }
  // The title plate's tiles follow its size, which follows the title font.
  if (title_w != d->title_w || title_h != d->title_h) d->cut = 0;
  // Stored before update_images, which reads them; the -1 of a box without a title makes it skip
  // the plate.
  d->title_w = title_w;
  d->title_h = title_h;
  if (update_images(r, d, k) != 0) {
    title.release(c);
    return -1;
  }

  wg::box bx = wg::widget_box(c, inst);
  int X = bx.x, Y = bx.y, W = bx.w, H = bx.h;
  wg::clip_frame f;
  if (f.begin(r, c, wg::rect(X, Y, X + W, Y + H))) {
    wg::draw_nine_patch(r, box_bg[k], &d->box_tiles, X, Y);
    if (b.title_len != 0) {
      wg::draw_nine_patch(r, title_bg[k], &d->title_tiles, X + 7, Y + 8);
      title.draw(r, f, wg::rect(X + 1 + 7, Y + 2, X + 1 + 7 + d->title_w - 3, Y + d->tb), b.render_title,
                 b.title_len, 1);
    }
    // The value text gets what is left below tb.
    wg::draw_value_text(NAME, r, c, f, wg::rect(X + 2, Y + 1 + d->tb, X + W - 3, Y + H - 4),
                        {b.render_text, b.text_len, b.font, b.font_size, b.text[s], b.alignment, 3, 2, 1});
    f.end();
  }
  // Needed even when the clip could not begin, as the title was opened before it.
  title.release(c);
  inst->changes = 0;
  return 0;
}

void rext_free(gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (d) wg::value_box_free(&d->b);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  data* d = wg::copy_data<data>(dst, src, rext_free);
  if (!d) return;
  wg::value_box_copied(&d->b);
  // The copy must cut tiles of its own, and the zero size makes its first render see a size
  // change.
  d->cut = 0;
  d->tile_w = d->tile_h = 0;
}

const gr_renderext_handler_t rext_handler =
    wg::handler(NAME, sizeof(data), wg::image_box_args, wg::value_box_parse_handler<KIND>, rext_render, rext_copy,
                rext_free);

int rext_init(gr_application_t* app, const char*, void*) {
  appl = app;
  // Starts with empty image slots; update_images fills those of a colour when it is first drawn.
  memset(box_bg, 0, sizeof box_bg);
  memset(title_bg, 0, sizeof title_bg);
  return wg::register_handler(app, &rext_handler, wg::image_box_args, wg::VALUE_BOX_CFG);
}

void rext_fini(gr_application_t* app, void*) {
  wg::free_shared_images(app, box_bg, NCOLOURS);
  wg::free_shared_images(app, title_bg, NCOLOURS);
}

}  // namespace

extern "C" int gre_plugin_modern_box(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
