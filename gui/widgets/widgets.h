// The device's own widgets: render extensions of the GUI engine that draw value
// boxes, alarm tiles, labels, the boot logo and the transparent background (and,
// in gauges/, the gauges and bars). Every widget is one source unit with its own
// argument table, data block and drawing; this header holds what they share:
//
// - the refresh levels (0 layout, 1 value and colours, 2 nothing) and the parse
//   helpers that store an argument only when it differs and report the level;
// - the limit state with hysteresis that picks one colour of each triple;
// - the configuration chunks: a store of binary chunks and resource texts (empty on
//   the device, filled by tests), decoded field by field from little-endian;
// - fonts through the resource manager's "font" pool, shared images, nine-patch
//   tile sets, and the clipping frame every render runs in;
// - the handler records, the free and copy of a widget's texts, and the code that
//   each family of widgets shares: the value boxes (value_box.cpp), the alarm tiles
//   (alarm.cpp) and the plain labels.
//
// All of it runs on the GUI engine's main-loop thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"

// Binary widget-configuration store. getChunk gives the chunk's size and sets *chunk,
// or a value of 0 or less when there is none; getResource gives a heap copy of a
// resource text (the caller frees it) or null. The device's store is empty.
extern "C" {
int bindata_hdl_getChunk(int index, const uint8_t** chunk);
char* bindata_hdl_getResource(uint32_t id);
int bindata_hdl_load(void);
void bindata_hdl_unload(void);

// Test store: chunks and resource texts that the store then gives out (copied).
// A null chunk or text removes the entry; clear empties the store.
void bindata_test_set_chunk(int index, const void* data, int size);
void bindata_test_set_resource(uint32_t id, const char* text);
void bindata_test_clear(void);
}

namespace wg {

// Refresh levels.
enum { LEVEL_LAYOUT = 0, LEVEL_CONTENT = 1, LEVEL_NONE = 2 };

// Counters of the work renders do, for tests and benchmarks.
struct stats {
  std::atomic<uint64_t> layout{0};  // level-0 layout passes
  std::atomic<uint64_t> content{0};  // limit-state recomputations
  std::atomic<uint64_t> strlen_calls{0};  // text lengths taken
};
stats& work_stats();
void work_stats_reset();

// The default font file of every widget.
extern const char* const DEFAULT_FONT;
// Pixel format of shared images (ARGB8888 in the engine's notation).
constexpr int IMAGE_FORMAT = 0x7888820;

/* Argument parsing ------------------------------------------------------------- */

// One parse call: the pending level starts at LEVEL_NONE and each store that changes
// something lowers it to the argument's level.
struct parse_state {
  int pending = LEVEL_NONE;
  void changed(int level) {
    if (level < pending) pending = level;
  }
};
// Stores *value (float) when it differs (a NaN argument is a change from anything).
void set_f32(parse_state& ps, int level, float* field, const void* value);
// Stores a 32-bit integer argument ("4s1") at the field's width.
void set_u32(parse_state& ps, int level, uint32_t* field, const void* value);
void set_s32(parse_state& ps, int level, int32_t* field, const void* value);
void set_s16(parse_state& ps, int level, int16_t* field, const void* value);
void set_u16(parse_state& ps, int level, uint16_t* field, const void* value);  // low 16 bits
void set_u8(parse_state& ps, int level, uint8_t* field, const void* value);    // low byte of a "4s1"
void set_byte(parse_state& ps, int level, uint8_t* field, const void* value);  // a "1u1" byte
// Replaces *field by a copy of the text unless it holds an equal one. A null text
// clears the field.
void set_str(parse_state& ps, int level, char** field, const void* value);
// Ends a parse call: with a change, counts it on the instance and lowers *refresh.
void parse_done(const parse_state& ps, gr_renderext_t* inst, int32_t* refresh);

// Argument rows of a colour triple from id on: "lower_<name>", "color_<name>",
// "upper_<name>".
#define WG_TRIPLE_ARGS(id, name) \
  {(id), "lower_" name, "4s1"}, {(id) + 1, "color_" name, "4s1"}, { (id) + 2, "upper_" name, "4s1" }
// The six limit rows from id on, in the order of the limits' fields.
#define WG_LIMIT_ARGS(id)                                                                              \
  {(id), "lower_limit", "1u1"}, {(id) + 1, "upper_limit", "1u1"}, {(id) + 2, "lower_value", "4f1"},    \
      {(id) + 3, "upper_value", "4f1"}, {(id) + 4, "lower_hyst", "4f1"}, { (id) + 5, "upper_hyst", "4f1" }
enum { LIMIT_ARGS = 6 };

// Heap copy of s (null for null); frees and clears a string field.
char* dup_str(const char* s);
void free_str(char** s);

/* Limits and texts --------------------------------------------------------------- */

struct limits {
  uint8_t lower_limit, upper_limit;
  float lower_value, upper_value, lower_hyst, upper_hyst;
};
// Stores limit argument k of the six rows of WG_LIMIT_ARGS (0 lower_limit to 5
// upper_hyst); each is content (level 1).
void set_limit(parse_state& ps, limits* l, int k, const void* value);
// The limit state (0 at or beyond the lower limit, 1 normal, 2 at or beyond the
// upper one) of value v after state prev; the hysteresis delays only the leaving.
int update_color_area(float v, const limits& l, int prev);
// Length of a text, 0 for none.
int update_strlen(const char* s);
// Lines of a text separated by "<br>": the start and length of the line at *pos
// (which moves past the line and its separator); false when no line is left. Two
// separators in a row give an empty line.
bool next_line(const char* text, int len, int* pos, int* start, int* line_len);

/* Configuration chunks ------------------------------------------------------------ */

// Little-endian fields of a chunk.
uint8_t le_u8(const uint8_t* p, int off);
int16_t le_s16(const uint8_t* p, int off);
uint32_t le_u32(const uint8_t* p, int off);
int32_t le_s32(const uint8_t* p, int off);
float le_f32(const uint8_t* p, int off);
// The three consecutive u32 of a colour triple.
void le_triple(const uint8_t* p, int off, uint32_t out[3]);
// The limits of a chunk: the two limit flags (u8) at flags, the four f32 from values on.
void le_limits(const uint8_t* p, int flags, int values, limits* l);

// A widget's chunk format: its name, its size, and the decoder that stores a chunk's
// fields into the widget data (the font field at offset 4 is handled here).
struct chunk_format {
  const char* widget;
  int size;
  void (*decode)(const uint8_t* chunk, void* data);
};
// The "cfg" argument n: fetches chunk n - 1 and applies it (decode, font resource
// into *font, *applied := n). Returns LEVEL_LAYOUT when applied, else LEVEL_NONE
// (n not above 0, n already applied, no chunk, a size that does not match: logged
// at 0x92 under the widget's flood counter).
int apply_cfg(const chunk_format& f, int32_t n, int32_t* applied, char** font, void* data, uint8_t* flood);
// Replaces *font by the resource text of id (id 0: no text, the default font).
void loadCfgResources(char** font, uint32_t id);
// Replaces *dst by the resource text of id; the old text is released. Null when the
// store has no such resource.
void loadCfgResourceString(char** dst, uint32_t id);
// Test hook: receives the text of each chunk message as it goes to the system log.
void set_chunk_log_hook(void (*hook)(int prio, const char* text));

/* Fonts ---------------------------------------------------------------------------- */

// Fills desc for the font file (DEFAULT_FONT when null or empty), size and colour,
// and takes a reference from the application's "font" pool into *ref. 0, or -1 with
// the widget's message in the engine log. release_font gives the reference back.
int get_font(const char* widget, gr_control_t* c, gr_font_desc_t* desc, const char* file, int size, uint32_t colour,
             gr_resource_ref_t** ref);
void release_font(gr_control_t* c, gr_resource_ref_t** ref, gr_font_desc_t* desc);
// Width and height of len bytes of text (0, 0 when it cannot be measured).
void text_extent(gr_rendermgr_t* r, const char* text, int len, gr_font_desc_t* desc, int* w, int* h);
int font_height(gr_rendermgr_t* r, gr_font_desc_t* desc);

/* Images ----------------------------------------------------------------------------- */

// Creates the image "<app dir>/<dir><name><suffix>" (suffix may be null), logging
// "<widget>: Loading image <path>" at level 2. Null when the path does not fit or
// the render manager cannot create it.
void* load_image(const char* widget, gr_rendermgr_t* r, gr_application_t* app, const char* dir, const char* name,
                 const char* suffix);
void free_image(gr_rendermgr_t* r, void** image);
// The image in *slot, loaded as load_image does on first use: 0, or -1 when it cannot
// be had (it is tried again the next time).
int shared_image(void** slot, const char* widget, gr_rendermgr_t* r, gr_application_t* app, const char* dir,
                 const char* name, const char* suffix);
// Frees a plugin's n shared images at its fini (nothing without a render manager).
void free_shared_images(gr_application_t* app, void** slots, int n);
// Index k - 1 of a colour selector k (1 to n), or -1 when it names no colour. The
// selector is any data-bound value: it is compared unsigned, never turned into a
// signed index first.
inline int selector(uint32_t k, int n) {
  return n > 0 && k >= 1 && k <= (uint32_t)n ? (int)(k - 1) : -1;
}
// The image files' colour names: the classic box images (11) and the modern box,
// alarm and icon images (9; the modern alarm has the first 8).
extern const char* const CLASSIC_COLOURS[11];
extern const char* const MODERN_COLOURS[9];

// Nine tiles: source and destination rectangles, numbered row by row.
struct tile_set {
  gr_rect_t src[9];
  gr_rect_t dst[9];
};
// Cuts the tiles of an image w x h whose first stretched column span starts at sx
// with width sw and row span at sy with height sh, for a target W x H.
void gen_nine_patch_tiles(tile_set* t, int w, int h, int sx, int sw, int sy, int sh, int W, int H);
// The same from the image's size and guides (image attribute 0); -1 when those
// cannot be read. An image without guides stretches as a whole.
int update_surfaces(gr_rendermgr_t* r, void* image, tile_set* t, int W, int H);
// Blits the tiles of image at the translation (dx, dy); a tile whose destination is
// empty (a control smaller than the corners) is skipped.
void draw_nine_patch(gr_rendermgr_t* r, void* image, const tile_set* t, int dx, int dy);

/* Drawing frame ------------------------------------------------------------------------ */

// The widget's position and size: the control's corner plus the instance offset,
// the instance's size or the control's when it is -1.
struct box {
  int x, y, w, h;
};
box widget_box(const gr_control_t* c, const gr_renderext_t* e);
inline gr_rect_t rect(int x1, int y1, int x2, int y2) {
  return gr_rect_t{(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
}

// The clip around one render: begin saves the clip in force (the control's whole
// layer when none is set), intersects the widget's rectangle with it and sets the
// result; inner narrows to a part's rectangle (false: the part lies outside); end
// sets the saved clip again or removes it.
struct clip_frame {
  gr_rendermgr_t* r = nullptr;
  bool had_clip = false;
  gr_rect_t saved{0, 0, -1, -1};
  bool begin(gr_rendermgr_t* rm, const gr_control_t* c, const gr_rect_t& area);
  bool inner(const gr_rect_t& area);
  void end();
};

// The value text of a box in rectangle t (nothing when t is empty, outside the clip
// or its font cannot be had): alignment 1 at t.x1 + left, 2 centred, any other value
// ending right before t.x2; vertically centred, round (0 or 1) added before halving.
struct value_text {
  const char* text;
  int len;
  const char* font;
  int size;
  uint32_t colour;
  int alignment, left, right, round;
};
void draw_value_text(const char* widget, gr_rendermgr_t* r, gr_control_t* c, clip_frame& f, gr_rect_t t,
                     const value_text& v);

// Realize and unrealize of every widget: nothing to do.
int rext_nothing(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst);

// Fill and outline with a colour 0xAARRGGBB: an alpha below 0xFF goes through the
// render attribute alpha, switched off again after the draw.
void fill_rect(gr_rendermgr_t* r, gr_rect_t area, uint32_t argb);
void outline_rect(gr_rendermgr_t* r, gr_rect_t area, uint32_t argb);
// The same rule around several draws: begin switches the alpha on when needed and
// gives the colour to draw with (0xRRGGBB); end switches it off again.
uint32_t alpha_begin(gr_rendermgr_t* r, uint32_t argb);
void alpha_end(gr_rendermgr_t* r, uint32_t argb);
// Nothing is drawn for an instance with alpha 0 or any rotation.
inline bool hidden(const gr_renderext_t* e) { return e->alpha == 0 || e->rotation != 0.0f; }

// The frame of a render that draws text in the widget's whole box: the clip around
// (x1, y1) to (x2, y2) = (x + w, y + h), then the text's font once asked for.
struct text_frame {
  clip_frame f;
  gr_control_t* c = nullptr;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0, h = 0;
  gr_font_desc_t font{};
  gr_resource_ref_t* ref = nullptr;
  // False when the box lies outside the clip: nothing is drawn, the clip left alone.
  bool begin(gr_rendermgr_t* r, gr_control_t* ctl, const gr_renderext_t* inst);
  // Takes the font (false, with the widget's message logged, when it cannot be had).
  bool get_font(const char* widget, const char* file, int size, uint32_t colour);
  // Gives the font back, ends the clip and marks the instance drawn; 0.
  int end(gr_renderext_t* inst);
};

// The title of a box: its font in the colour of the state, its extent, and y, its
// offset into its rectangle (top - 0.4 * size).
struct title_text {
  gr_font_desc_t font{};
  gr_resource_ref_t* ref = nullptr;
  int w = 0, h = 0, y = 0;
  // -1 (the widget's message logged) when the font cannot be had.
  int open(const char* widget, gr_rendermgr_t* r, gr_control_t* c, const char* file, int size, uint32_t colour,
           const char* text, int len, int top);
  // Draws the text centred in t (round, 0 or 1, added before halving) at t.y1 + y, when
  // the font was had and t lies inside the clip.
  void draw(gr_rendermgr_t* r, clip_frame& f, const gr_rect_t& t, const char* text, int len, int round);
  void release(gr_control_t* c);
};

/* Refresh work ------------------------------------------------------------------------ */

// True at level 0, counted as a layout pass.
bool layout_pass(int32_t refresh);
// The content work at level 1 or below: the limit state of the value and the length
// of the value text again; leaves level 2. D: widget data with value, lim, state,
// render_text, text_len and refresh.
template <typename D>
void refresh_content(D* d) {
  if (d->refresh > LEVEL_CONTENT) return;
  d->state = update_color_area(d->value, d->lim, d->state);
  d->text_len = update_strlen(d->render_text);
  d->refresh = LEVEL_NONE;
}
// The same for a box with a title, whose length is taken again at level 0. True when
// it was a layout pass: the caller drops what it cut for the old layout.
template <typename D>
bool refresh_box(D* d) {
  bool layout = layout_pass(d->refresh);
  if (layout) d->title_len = update_strlen(d->render_title);
  refresh_content(d);
  return layout;
}
// A control size other than the one the tiles were cut for (w, h, kept at their own
// type) asks for a layout pass.
template <typename T>
void track_size(T* w, T* h, int nw, int nh, int32_t* refresh) {
  if (*w == (T)nw && *h == (T)nh) return;
  *w = (T)nw;
  *h = (T)nh;
  *refresh = LEVEL_LAYOUT;
}

/* Handlers ------------------------------------------------------------------------------ */

// A widget's handler record: realize and unrealize do nothing, and there is no update.
constexpr gr_renderext_handler_t handler(const char* name, uint32_t size, const gr_arg_def_t* args,
                                         void (*parse)(uint32_t, void*, gr_renderext_t*),
                                         int (*render)(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*),
                                         void (*copy)(gr_renderext_t*, gr_renderext_t*),
                                         void (*free)(gr_renderext_t*)) {
  return {name, size, args, parse, render, rext_nothing, rext_nothing, copy, free, nullptr, {nullptr, nullptr}};
}
// The handlers of a widget without data of its own: only the common arguments, no
// copy, nothing to free; and the plugin fini of a widget that keeps nothing.
void parse_common(uint32_t id, void* value, gr_renderext_t* inst);
void copy_nothing(gr_renderext_t* dst, gr_renderext_t* src);
void free_nothing(gr_renderext_t* inst);
void fini_nothing(gr_application_t* app, void* user);

// The texts a widget's data T owns, as members.
template <typename T>
using text_field = char* T::*;
template <typename T, size_t N>
void free_texts(T* d, const text_field<T> (&texts)[N]) {
  for (text_field<T> m : texts) free_str(&(d->*m));
}
// Gives a byte copy of the data copies of its own of the texts.
template <typename T, size_t N>
void dup_texts(T* d, const text_field<T> (&texts)[N]) {
  for (text_field<T> m : texts) d->*m = dup_str(d->*m);
}
// What every copy handler does first: nothing when either instance has no data or both
// have the same; else frees what dst holds (with the widget's free handler) and copies
// src's data byte for byte. Gives the copy to finish (its own texts and images, its
// work state again), or null.
template <typename T>
T* copy_data(gr_renderext_t* dst, gr_renderext_t* src, void (*free_handler)(gr_renderext_t*)) {
  T* nd = (T*)dst->data;
  const T* od = (const T*)src->data;
  if (!nd || !od || nd == od) return nullptr;
  free_handler(dst);
  *nd = *od;
  return nd;
}

/* The value boxes ("Basic Box", "Classic Box", "Modern Box") ------------------------------ */

// What all three keep: the value and texts, the work state and the fields of their
// chunk. Their arguments are the same but for the level of the box colour selectors
// (they re-cut the tiles of "Classic Box" only) and the background triple of "Basic
// Box" (arguments 28 to 30 and chunk offsets 48 to 59, moving what follows).
struct value_box {
  float value;
  char* render_title;
  char* render_text;
  int16_t font_size;
  int32_t title_len, text_len, state, refresh;
  int32_t cfg;
  char* font;
  uint8_t alignment;
  uint32_t text[3], title[3], box[3];
  uint32_t bg[3];  // "Basic Box" only
  uint8_t title_size;
  limits lim;
};
struct value_box_kind {
  const char* name;
  int box_level;  // of the box colour selectors
  bool bg;        // with the background triple
  uint8_t* flood;  // the widget's chunk message counter
};
// The argument tables: the image boxes' (both use one) and Basic Box's.
extern gr_arg_def_t image_box_args[];
extern gr_arg_def_t basic_box_args[];
enum { VALUE_BOX_CFG = 16, IMAGE_BOX_ARGS = 12 + 23 + 1, BASIC_BOX_ARGS = IMAGE_BOX_ARGS + 3 };
// The parse handler of a value box of kind K; the instance's data begins with its
// value_box.
void value_box_parse(const value_box_kind& k, uint32_t id, void* value, gr_renderext_t* inst);
template <const value_box_kind& K>
void value_box_parse_handler(uint32_t id, void* value, gr_renderext_t* inst) {
  value_box_parse(K, id, value, inst);
}
// Gives a byte copy of a value box its own texts (it starts at layout level), and
// frees the texts.
void value_box_copied(value_box* d);
void value_box_free(value_box* d);

/* The two plain labels ("Menu Label", "Scroll Label") ------------------------------------ */

// Their data begins with the text in the element's common colour, its font, size and
// alignment: arguments 12 to 15, each of which counts a change when it is received.
struct plain_label {
  char* text;
  char* font;
  int16_t font_size;
  uint8_t alignment;
};
enum { PLAIN_TEXT = 12, PLAIN_FONT, PLAIN_FONT_SIZE, PLAIN_ALIGN, PLAIN_ARGS_END };
#define WG_PLAIN_LABEL_ARGS                                                  \
  {wg::PLAIN_TEXT, "text", "1s0"}, {wg::PLAIN_FONT, "font", "1s0"},          \
      {wg::PLAIN_FONT_SIZE, "font_size", "4s1"}, { wg::PLAIN_ALIGN, "alignment", "4s1" }
// Stores one of the four (a null text clears it, a null number is ignored) and counts
// the change: true. Any other id goes to the common arguments: false.
bool plain_label_parse(plain_label* d, uint32_t id, void* value, gr_renderext_t* inst);
void plain_label_free(plain_label* d);
void plain_label_copied(plain_label* d);  // gives a byte copy its own texts
// The free and copy handlers of a plain label's data D (a plain_label or derived).
template <typename D>
void plain_label_free_handler(gr_renderext_t* inst) {
  if (D* d = (D*)inst->data) plain_label_free(d);
}
template <typename D>
void plain_label_copy_handler(gr_renderext_t* dst, gr_renderext_t* src) {
  if (D* d = copy_data<D>(dst, src, plain_label_free_handler<D>)) plain_label_copied(d);
}

/* The two alarm tiles ("Classic Alarm", "Modern Alarm") -------------------------------- */

// Icons are drawn from "images/Icons/<icon>_<colour>.png" at the sizes of this
// table (design height 120 pixels); numbers 1 to 22 and colours 1 to 9.
enum { ALARM_ICONS = 22, ALARM_ICON_COLOURS = 9 };
struct alarm_icon {
  const char* name;
  int w, h;
};
extern const alarm_icon ALARM_ICON_TABLE[ALARM_ICONS];  // colours: MODERN_COLOURS

struct alarm {
  float value;
  char* render_text;
  int32_t text_len, state, refresh;
  uint8_t cut[3];
  tile_set tiles[3][3];  // per limit state: the box ("Classic Alarm"), or left, middle, right part
  void* icon;
  uint16_t tile_w, tile_h;
  int32_t icon_w, icon_h;
  int32_t cfg;
  char* font;
  int16_t font_size;
  uint8_t text_alignment, reset_mode;
  uint32_t text[3], box[3];
  uint32_t icon_idx, icon_color;
  limits lim;
};

// What differs between the two: names, images, offsets, the box drawing.
struct alarm_kind {
  const char* name;
  int colours;       // box colour selectors 1..colours
  int reset_ofs;     // 30 or 29
  int reset_always;  // the reset reserve is kept without the reset symbol
  int text_plus;     // right-aligned text: + 2 or + 1
  uint8_t* flood;
  gr_application_t** appl;
  void** reset_icon;
  void** images;  // the plugin's shared box images
  int nimages;
  // Creates the shared box images of selector index k (-1 when one cannot be made),
  // cuts the tiles of a state, and draws the box.
  int (*box_images)(gr_rendermgr_t* r, int k);
  int (*cut)(gr_rendermgr_t* r, alarm* d, int k, int s);
  void (*draw_box)(gr_rendermgr_t* r, alarm* d, int k, int s, int x1, int y1);
};
extern gr_arg_def_t alarm_args[];
enum { ALARM_CFG = 14 };
void alarm_parse(const alarm_kind& k, uint32_t id, void* value, gr_renderext_t* inst);
int alarm_render(const alarm_kind& k, gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst);
void alarm_copy(const alarm_kind& k, gr_renderext_t* dst, gr_renderext_t* src);
void alarm_free(const alarm_kind& k, gr_renderext_t* inst);
// Plugin init (the shared images cleared, the handler registered) and fini (they are
// freed) of an alarm kind.
int alarm_init(const alarm_kind& k, const gr_renderext_handler_t* h, gr_application_t* app);
void alarm_fini(const alarm_kind& k, gr_application_t* app);

// The plugin of an alarm kind K: its handler record and plugin entry.
template <const alarm_kind& K>
struct alarm_plugin {
  static void parse(uint32_t id, void* value, gr_renderext_t* inst) { alarm_parse(K, id, value, inst); }
  static int render(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst) { return alarm_render(K, r, c, inst); }
  static void copy(gr_renderext_t* dst, gr_renderext_t* src) { alarm_copy(K, dst, src); }
  static void free(gr_renderext_t* inst) { alarm_free(K, inst); }
  static constexpr gr_renderext_handler_t rext_handler = handler(K.name, sizeof(alarm), alarm_args, parse, render,
                                                                 copy, free);
  static int init(gr_application_t* app, const char*, void*) { return alarm_init(K, &rext_handler, app); }
  static void fini(gr_application_t* app, void*) { alarm_fini(K, app); }
};

/* Registration -------------------------------------------------------------------------- */

// Fills a plugin record (name, init, fini, version 5.0.0.0). 0, or -1 out of memory.
int plugin_info(gr_plugin_info_t* info, const char* name, int (*init)(gr_application_t*, const char*, void*),
                void (*fini)(gr_application_t*, void*));
// Registers a handler with the application's model manager; a widget with a "cfg"
// argument passes its table and the id so that an optimised boot can end the
// table after it.
int register_handler(gr_application_t* app, const gr_renderext_handler_t* h, gr_arg_def_t* args = nullptr,
                     uint32_t cfg_id = 0);
gr_rendermgr_t* render_of(gr_application_t* app);
// The plugin init of a widget that keeps nothing but its handler H: registers it (a
// widget with a "cfg" argument names its table and the id, as for register_handler).
template <const gr_renderext_handler_t& H, gr_arg_def_t* ARGS = nullptr, uint32_t CFG = 0>
int init_handler(gr_application_t* app, const char*, void*) {
  return register_handler(app, &H, ARGS, CFG);
}

}  // namespace wg
