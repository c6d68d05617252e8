// The alarm tiles ("Classic Alarm", "Modern Alarm"): a nine-patch box whose colour
// follows the value's limit state, an optional icon at the left, an optional reset
// symbol at the top right and a text. Everything scales with the widget's height
// against a design height of 120 pixels. The two differ in their box images and a
// few offsets (alarm_kind); the rest is here.
#include <stdio.h>
#include <string.h>

#include "gui/widgets/widgets.h"

namespace wg {

// Entries are addressed by position: icon_idx 1 is the first one and 0 means no icon, so moving an
// entry changes what stored configurations show. The name is the start of the image file's name;
// the numbers are width and height on a scale where 75 is the full icon height.
const alarm_icon ALARM_ICON_TABLE[ALARM_ICONS] = {
    {"cross", 75, 75},           {"plus", 75, 75},
    {"minus", 75, 23},           {"warning_filled", 75, 65},
    {"warning_lights", 75, 65},  {"turn_indicator_left", 47, 45},
    {"turn_indicator_right", 47, 45}, {"water_temp", 75, 68},
    {"oil", 75, 32},             {"mil_engine", 75, 53},
    {"gear", 75, 75},            {"gear_warning", 75, 75},
    {"fuelstation", 68, 68},     {"high_beam_lights", 75, 68},
    {"low_beam_lights", 75, 68}, {"sidelight", 72, 39},
    {"light", 75, 69},           {"lap_stopwatch", 62, 70},
    {"speedo", 61, 61},          {"signalhorn", 75, 47},
    {"windshield", 74, 74},      {"windshield_washer_fluid", 73, 58},
};
// The table is indexed with icon_color - 1 after a check against ALARM_ICON_COLOURS alone, so the
// two must agree in length.
static_assert(sizeof MODERN_COLOURS / sizeof MODERN_COLOURS[0] == ALARM_ICON_COLOURS, "icon colours");

namespace {

constexpr int DEFAULT_HEIGHT = 120;
constexpr int LABEL_OFS = 5;
const char* const ICON_DIR = "images/Icons/";
const char* const RESET_DIR = "images/ModernAlarm/";
const char* const RESET_FILE = "white_reset.png";

// The ids of a triple must stay consecutive, since alarm_parse turns them into an index: 20 to 22
// become text[0] to text[2], 23 to 25 box[0] to box[2]. The limits follow from 26 in the same way.
enum {
  A_VALUE = 12, A_TEXT, A_CFG, A_FONT, A_FONT_SIZE, A_ALIGN, A_ICON, A_ICON_COLOUR, A_TEXT_C = 20, A_BOX_C = 23,
  A_LIMITS = 26, A_RESET = A_LIMITS + LIMIT_ARGS
};
static_assert((int)ALARM_CFG == (int)A_CFG, "cfg argument");

// The 64-byte chunk.
void decode(const uint8_t* p, void* out) {
  alarm* d = (alarm*)out;
  d->font_size = le_s16(p, 8);
  d->text_alignment = le_u8(p, 10);
  d->reset_mode = le_u8(p, 11);
  le_triple(p, 12, d->text);
  le_triple(p, 24, d->box);
  d->icon_idx = le_u32(p, 36);
  d->icon_color = le_u32(p, 40);
  le_limits(p, 44, 48, &d->lim);
}

constexpr text_field<alarm> TEXTS[] = {&alarm::render_text, &alarm::font};

// Clearing the cut flags makes update_images cut each state's box again when it is next drawn. The
// box images and the reset symbol are shared through the kind and stay loaded until alarm_fini.
void free_images(gr_rendermgr_t* r, alarm* d) {
  for (uint8_t& c : d->cut) c = 0;
  free_image(r, &d->icon);
}

// Prepares what the current state needs and keeps it for later frames: a box is cut the first time
// its state is drawn. On a failure it returns -1, and the steps already done are kept for the next
// attempt.
int update_images(const alarm_kind& kind, gr_rendermgr_t* r, alarm* d, int k) {
  gr_application_t* app = *kind.appl;
  if (kind.box_images(r, k) != 0) return -1;
  int s = d->state;
  if (!d->cut[s]) {
    if (kind.cut(r, d, k, s) != 0) return -1;
    d->cut[s] = 1;
  }
  // A zero icon_h is what makes alarm_render skip the icon, even if an image from an earlier
  // setting is still loaded.
  if (d->icon_idx == 0) {
    d->icon_w = d->icon_h = 0;
  } else if (!d->icon) {
    if (d->icon_idx < 1 || d->icon_idx > ALARM_ICONS || d->icon_color < 1 || d->icon_color > ALARM_ICON_COLOURS)
      return -1;
    const alarm_icon& ic = ALARM_ICON_TABLE[d->icon_idx - 1];
    char suffix[32];
    snprintf(suffix, sizeof suffix, "_%s.png", MODERN_COLOURS[d->icon_color - 1]);
    d->icon = load_image(kind.name, r, app, ICON_DIR, ic.name, suffix);
    if (!d->icon) return -1;
    d->icon_w = ic.w;
    d->icon_h = ic.h;
  }
  if (d->reset_mode && shared_image(kind.reset_icon, kind.name, r, app, RESET_DIR, RESET_FILE, nullptr) != 0)
    return -1;
  return 0;
}

void set_size(gr_rendermgr_t* r, void* image, int w, int h) {
  uint16_t wh[2] = {(uint16_t)w, (uint16_t)h};
  r->image_set_attr(r, image, 2, wh, sizeof wh);
}

}  // namespace

gr_arg_def_t alarm_args[] = {GR_RENDEREXT_COMMON_ARGS,
                             {A_VALUE, "value", "4f1"},
                             {A_TEXT, "render_text", "1s0"},
                             {A_CFG, "cfg", "4s1"},
                             {A_ICON, "icon_idx", "4s1"},
                             {A_ICON_COLOUR, "icon_color", "4s1"},
                             {A_FONT, "font", "1s0"},
                             {A_FONT_SIZE, "font_size", "4s1"},
                             {A_ALIGN, "text_alignment", "4s1"},
                             WG_TRIPLE_ARGS(A_TEXT_C, "text"),
                             WG_TRIPLE_ARGS(A_BOX_C, "box"),
                             WG_LIMIT_ARGS(A_LIMITS),
                             {A_RESET, "reset_mode", "1u1"},
                             {0, nullptr, nullptr}};

// A null value is let through for the two strings alone; the other cases read their value from it.
void alarm_parse(const alarm_kind& kind, uint32_t id, void* value, gr_renderext_t* inst) {
  alarm* d = (alarm*)inst->data;
  if (!d || (!value && id != A_TEXT && id != A_FONT)) return;
  parse_state ps;
  uint16_t low;
  switch (id) {
    case A_VALUE: set_f32(ps, 1, &d->value, value); break;
    case A_TEXT: set_str(ps, 1, &d->render_text, value); break;
    case A_CFG: {
      int32_t n;
      memcpy(&n, value, sizeof n);
      const chunk_format f = {kind.name, 64, decode};
      ps.changed(apply_cfg(f, n, &d->cfg, &d->font, d, kind.flood));
      break;
    }
    case A_ICON:
    case A_ICON_COLOUR: {
      uint32_t* field = id == A_ICON ? &d->icon_idx : &d->icon_color;
      // The fields have 32 bits because the chunk stores them so, while the setter works on 16.
      // Going through low drops the upper half: a stored 65537 becomes 1.
      low = (uint16_t)*field;
      set_u16(ps, 0, &low, value);
      *field = low;
      break;
    }
    case A_FONT: set_str(ps, 1, &d->font, value); break;
    case A_FONT_SIZE: set_s16(ps, 0, &d->font_size, value); break;
    case A_ALIGN: set_u8(ps, 1, &d->text_alignment, value); break;
    case A_TEXT_C: case A_TEXT_C + 1: case A_TEXT_C + 2: set_u32(ps, 1, &d->text[id - A_TEXT_C], value); break;
    case A_BOX_C: case A_BOX_C + 1: case A_BOX_C + 2: set_u32(ps, 0, &d->box[id - A_BOX_C], value); break;
    case A_LIMITS: case A_LIMITS + 1: case A_LIMITS + 2: case A_LIMITS + 3: case A_LIMITS + 4: case A_LIMITS + 5:
      set_limit(ps, &d->lim, (int)(id - A_LIMITS), value);
      break;
    case A_RESET: set_byte(ps, 0, &d->reset_mode, value); break;
    default: gr_renderext_common_parse(id, value, inst); return;
  }
  parse_done(ps, inst, &d->refresh);
}

// The order matters: a layout pass drops the images before update_images loads them again, and the
// state is read after refresh_content. Missing colours or images return -1 before the text frame
// is begun, so nothing is half drawn.
int alarm_render(const alarm_kind& kind, gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) {
  alarm* d = (alarm*)inst->data;
  if (!d || !c || hidden(inst)) return 0;
  track_size(&d->tile_w, &d->tile_h, c->size.width, c->size.height, &d->refresh);
  if (layout_pass(d->refresh)) free_images(r, d);
  refresh_content(d);
  int s = d->state;
  int k = selector(d->box[s], kind.colours);
  if (k < 0) return -1;
  if (update_images(kind, r, d, k) != 0) return -1;

  text_frame t;
  if (!t.begin(r, c, inst)) return 0;
  int x1 = t.x1, y1 = t.y1, x2 = t.x2, y2 = t.y2, H = t.h;
  kind.draw_box(r, d, k, s, x1, y1);

  float sc = (float)H / (float)DEFAULT_HEIGHT;
  float iw = 0.0f, xo = 2.5f;
  if (d->icon_h != 0) {
    // The icon gets the height less 10, at most 75, and keeps its proportions. For a 75 x 65 icon,
    // a height of 120 gives 75 x 65 and a height of 60 gives about 50 x 43. Heights below 10 would
    // turn negative and are set to 0.
    float ih = (float)(H - 10 < 75 ? H - 10 : 75) * (float)d->icon_h / 75.0f;
    if (ih < 0.0f) ih = 0.0f;
    iw = (float)d->icon_w * ih / (float)d->icon_h;
    xo = 30.0f * sc > (float)LABEL_OFS ? 30.0f * sc : (float)LABEL_OFS;
    set_size(r, d->icon, (int)iw, (int)ih);
    r->draw_image(r, d->icon, (float)x1 + xo, (float)y1 + ((float)H - ih) * 0.5f, (int)iw, (int)ih, -1.0f, -1.0f);
  }
  // The room for the reset symbol is kept free of text even when the symbol is off if the kind
  // sets reset_always; otherwise it is given back to the text.
  int rx = (int)(sc * ((float)kind.reset_ofs + 0.5f));
  if (d->reset_mode) {
    int rs = (int)(sc * 20.5f), ry = (int)(sc * 10.0f);
    set_size(r, *kind.reset_icon, rs, rs);
    r->draw_image(r, *kind.reset_icon, (float)(x2 - rx), (float)(y1 + ry), rs, rs, -1.0f, -1.0f);
  } else if (!kind.reset_always) {
    rx = 0;
  }

  if (d->text_len != 0 && t.get_font(kind.name, d->font, d->font_size, d->text[s])) {
    // The text starts after the icon and 1.8 times its left offset: at height 120 with an icon 75
    // wide, 75 + 54 = 129 pixels in. Without an icon it is 4.
    gr_rect_t a = rect(x1 + (int)((double)iw + 1.8 * (double)xo), y1 + 1, x2 - (rx + 7), y2 - 1);
    if (t.f.inner(a)) {
      int tw = 0, th = 0;
      text_extent(r, d->render_text, d->text_len, &t.font, &tw, &th);
      int fh = font_height(r, &t.font);
      // 4 aligns left, 5 centres and any other value aligns right. In an area 100 wide, a text of
      // 40 starts at 30 when centred, and at 60 plus the kind's text_plus when right-aligned.
      int x = d->text_alignment == 4   ? a.x1
              : d->text_alignment == 5 ? a.x1 + ((a.x2 - a.x1) - tw) / 2
                                       : a.x1 + (a.x2 - a.x1) - tw + kind.text_plus;
      r->draw_text(r, x, a.y1 + ((a.y2 - a.y1) - fh) / 2, d->render_text, d->text_len, &t.font);
    }
  }
  return t.end(inst);
}

void alarm_free(const alarm_kind& kind, gr_renderext_t* inst) {
  alarm* d = (alarm*)inst->data;
  if (!d) return;
  free_images(render_of(*kind.appl), d);
  free_texts(d, TEXTS);
}

// The destination's own texts and icon are freed before the struct copy overwrites their pointers.
// Copying onto itself must return early, as that step would free the source.
void alarm_copy(const alarm_kind& kind, gr_renderext_t* dst, gr_renderext_t* src) {
  alarm* nd = (alarm*)dst->data;
  const alarm* od = (const alarm*)src->data;
  if (!nd || !od || nd == od) return;
  alarm_free(kind, dst);
  *nd = *od;
  // Until here both instances point at the same strings and icon. The strings are duplicated and
  // the icon is left to be loaded anew, so that each instance frees its own.
  dup_texts(nd, TEXTS);
  nd->refresh = LEVEL_LAYOUT;
  nd->tile_w = nd->tile_h = 0;
  nd->icon = nullptr;
  for (uint8_t& c : nd->cut) c = 0;
}

int alarm_init(const alarm_kind& kind, const gr_renderext_handler_t* h, gr_application_t* app) {
  *kind.appl = app;
  // The pointers are cleared without freeing, so images from an earlier run must have gone through
  // alarm_fini first.
  for (int i = 0; i < kind.nimages; ++i) kind.images[i] = nullptr;
  *kind.reset_icon = nullptr;
  return register_handler(app, h, alarm_args, ALARM_CFG);
}

void alarm_fini(const alarm_kind& kind, gr_application_t* app) {
  free_shared_images(app, kind.images, kind.nimages);
  free_shared_images(app, kind.reset_icon, 1);
}

}  // namespace wg
