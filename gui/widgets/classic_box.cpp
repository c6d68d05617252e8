// "Classic Box": a value text, optionally under a title with a line image below it,
// on a nine-patch box background whose colour follows the value's limit state. The
// box colour of each state is a selector into the colour names of the image files;
// each state has its own tiles and line image, so a selector change re-cuts them.
#include <string.h>

#include "gui/widgets/widgets.h"

namespace {

constexpr const char* NAME = "Classic Box";
const char* const DIR = "images/ClassicBox/";
const char* const* const COLOURS = wg::CLASSIC_COLOURS;
constexpr int NCOLOURS = sizeof wg::CLASSIC_COLOURS / sizeof wg::CLASSIC_COLOURS[0];

struct data {
  wg::value_box b;  // first: the shared parse handler takes the data as a value_box
  // Nonzero once tiles[s] has been cut for state s; cleared on a layout refresh so that the next
  // render in that state cuts again.
  uint8_t cut[3];
  wg::tile_set tiles[3];
  void* line[3];
  uint16_t tile_w, tile_h;
  // Distance from the box's top edge to the separator line: title height plus 21, or 4 without a
  // title.
  int32_t tb;
};

gr_application_t* appl = nullptr;
void* box_bg[NCOLOURS];
uint8_t g_flood = 0;
constexpr wg::value_box_kind KIND = {NAME, wg::LEVEL_LAYOUT, false, &g_flood};

// Leaves box_bg alone because other instances draw from it. The line images belong to this
// instance and must be emptied here, or shared_image() would keep the line of the old colour.
void free_images(gr_rendermgr_t* r, data* d) {
  for (int s = 0; s < 3; ++s) {
    d->cut[s] = 0;
    wg::free_image(r, &d->line[s]);
  }
}

// Prepares just the current state, so a state that never occurs costs no line image and no tiles.
// Returns -1 if an image is unavailable or cannot be cut.
int update_images(gr_rendermgr_t* r, data* d, int k) {
  int s = d->b.state;
  if (d->b.title_len != 0 && wg::shared_image(&d->line[s], NAME, r, appl, DIR, COLOURS[k], "_line.png") != 0)
    return -1;
  if (wg::shared_image(&box_bg[k], NAME, r, appl, DIR, COLOURS[k], "_box.9.png") != 0) return -1;
  if (!d->cut[s]) {
    if (wg::update_surfaces(r, box_bg[k], &d->tiles[s], d->tile_w, d->tile_h) != 0) return -1;
    d->cut[s] = 1;
  }
  return 0;
}

int rext_render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d || !c || wg::hidden(inst)) return 0;
  wg::value_box& b = d->b;
  int wc = c->size.width, hc = c->size.height;
  // Comes before update_images(), which cuts to tile_w by tile_h.
  wg::track_size(&d->tile_w, &d->tile_h, wc - 2, hc - 2, &b.refresh);
  if (wg::refresh_box(&b)) free_images(r, d);
  int s = b.state;
  // Checked before the title takes a font reference, so this return has nothing to release.
  int k = wg::selector(b.box[s], NCOLOURS);
  if (k < 0) return -1;

  wg::title_text title;
  d->tb = 4;
  if (b.title_len != 0) {
    if (title.open(NAME, r, c, b.font, b.title_size, b.title[s], b.render_title, b.title_len, 16) != 0) return -1;
    d->tb = title.h + 21;
  }
  // The line spans 86.5 % of the inner width, rounded down: a control 102 wide gives 86, and
  // centring it leaves 7 pixels on each side.
  int lw = (int)((wc - 2.0) * 0.865);
  if (update_images(r, d, k) != 0) {
    // The title may already hold a font reference, which has to go back on this path too.
    title.release(c);
    return -1;
  }

  wg::box bx = wg::widget_box(c, inst);
  int x1 = bx.x + 1, y1 = bx.y + 1, x2 = x1 + bx.w - 2, y2 = y1 + bx.h - 2;
  wg::clip_frame f;
  if (f.begin(r, c, wg::rect(x1, y1, x2, y2))) {
    // Tiles and box image must both be of the current selector and state; update_images() has just
    // ensured that.
    wg::draw_nine_patch(r, box_bg[k], &d->tiles[s], x1, y1);
    if (b.title_len != 0) {
      uint16_t wh[2] = {(uint16_t)lw, 1};
      r->image_set_attr(r, d->line[s], 2, wh, sizeof wh);
      r->draw_image(r, d->line[s], (float)x1 + (float)((x2 - x1) - lw) * 0.5f, (float)(y1 + d->tb), lw, 1, -1.0f,
                    -1.0f);
      title.draw(r, f, wg::rect(x1 + 1, y1 + 1, x2 - 2, y1 + d->tb - 1), b.render_title, b.title_len, 0);
    }
    wg::draw_value_text(NAME, r, c, f, wg::rect(x1 + 1, y1 + d->tb + 1, x2 - 2, y2 - 2),
                        {b.render_text, b.text_len, b.font, b.font_size, b.text[s], b.alignment, 3, 3, 0});
    f.end();
  }
  title.release(c);
  inst->changes = 0;
  return 0;
}

void rext_free(gr_renderext_t* inst) {
  data* d = (data*)inst->data;
  if (!d) return;
  // No render manager is passed in here, so it is reached through appl.
  free_images(wg::render_of(appl), d);
  wg::value_box_free(&d->b);
}

void rext_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  data* d = wg::copy_data<data>(dst, src, rext_free);
  if (!d) return;
  wg::value_box_copied(&d->b);
  // A line image has one owner. Pointers taken over from src would be freed by both instances, so
  // the copy starts empty and loads and cuts its own at its first render.
  for (int s = 0; s < 3; ++s) {
    d->line[s] = nullptr;
    d->cut[s] = 0;
  }
  d->tile_w = d->tile_h = 0;
}

const gr_renderext_handler_t rext_handler =
    wg::handler(NAME, sizeof(data), wg::image_box_args, wg::value_box_parse_handler<KIND>, rext_render, rext_copy,
                rext_free);

int rext_init(gr_application_t* app, const char*, void*) {
  // Set before registering, since render and free both work through appl.
  appl = app;
  memset(box_bg, 0, sizeof box_bg);
  return wg::register_handler(app, &rext_handler, wg::image_box_args, wg::VALUE_BOX_CFG);
}

// Frees the box images alone; each instance gives back its line images in rext_free().
void rext_fini(gr_application_t* app, void*) { wg::free_shared_images(app, box_bg, NCOLOURS); }

}  // namespace

extern "C" int gre_plugin_classic_box(gr_plugin_info_t* info) {
  return wg::plugin_info(info, NAME, rext_init, rext_fini);
}
