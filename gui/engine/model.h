// The GUI model: rectangles and dirty-rectangle lists, the file I/O manager, the
// object model (layers, layer instances, controls, groups, tables and their cells),
// data keys and variable references, model actions and event dispatch, and the
// render-extension framework. The model file parser fills these objects in.
//
// Every model object starts with its kind word and its action list, so generic code
// (dispatch, data keys, lookup) tells objects apart by the first word. All objects
// are used on the engine's main loop only; no lock protects them.
#pragma once

#include "gui/engine/engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------ */
/* Rectangles and dirty-rectangle lists                                             */
/* ------------------------------------------------------------------------------ */

typedef struct gr_size {
  int16_t width, height;
} gr_size_t;

// The entries in use never overlap. capacity 0 means "not set up": additions are
// ignored. A list holds at most GR_DIRTY_MAX entries; beyond that, or when it cannot
// grow, it collapses into its bounding box (drawing more than needed, never less).
typedef struct gr_dirty_list {
  gr_rect_t* rects;
  uint32_t capacity;
  uint32_t count;
  gr_rect_t bounds;
} gr_dirty_list_t;

#define GR_DIRTY_MAX 32
// gr_rect_create_dirty: the list could not be allocated; the caller redraws fully.
#define GR_DIRTY_NOMEM (-2)

void gr_translate_rect(gr_rect_t* r, int dx, int dy);
void gr_rect_to_size(const gr_rect_t* r, gr_size_t* size);
void gr_size_to_rect(gr_rect_t* r, const gr_size_t* size);
int gr_point_in_rect(int x, int y, const gr_rect_t* r);
void gr_rect_combine(gr_rect_t* a, const gr_rect_t* b);
int gr_rect_clip(const gr_rect_t* r, const gr_rect_t* clip, gr_rect_t* out);
int gr_rect_in_rect(const gr_rect_t* outer, const gr_rect_t* inner);
int gr_rect_intersect(const gr_rect_t* r, gr_rect_t* list, int count, int merge);
void gr_rect_bounds(gr_rect_t* out, const gr_rect_t* list, int count);
void gr_rect_rotate(const gr_rect_t* r, gr_size_t* size, float angle);
void gr_rect_rotate_f(const gr_rect_t* r, float* width, float* height, float angle);
int gr_rect_create_dirty(gr_dirty_list_t* d, const gr_rect_t* bounds, int capacity);
void gr_rect_add_dirty(gr_dirty_list_t* d, const gr_rect_t* r);
void gr_rect_free_dirty(gr_dirty_list_t* d);
// Test seam: when set, every allocation of the dirty lists fails.
void gr_rect_fail_alloc(int fail);

/* ------------------------------------------------------------------------------ */
/* File I/O manager                                                                 */
/* ------------------------------------------------------------------------------ */

void* gr_fiomgr_convert(gr_fio_handle_t h);  // the FILE* of a handle
gr_fiomgr_t* gr_get_fio_mgr(gr_application_t* app);

/* ------------------------------------------------------------------------------ */
/* Object model                                                                     */
/* ------------------------------------------------------------------------------ */

#define GR_KIND_CONTROL 0
#define GR_KIND_TABLE 1
#define GR_KIND_CELL 2
#define GR_KIND_GROUP 3
#define GR_KIND_LAYER 4
#define GR_KIND_INSTANCE 5
#define GR_KIND_SCREEN 6
#define GR_KIND_APP 7

#define GR_LAYER_REALIZED 0x10
#define GR_CTRL_HIDDEN 0x1
#define GR_CTRL_OPAQUE 0x4
#define GR_CTRL_ACTIVE 0x8
#define GR_CTRL_FOCUSABLE 0x10
#define GR_CTRL_DAMAGED 0x20
#define GR_CTRL_CLONE 0x40
#define GR_CTRL_REALIZED 0x80
#define GR_CTRL_DELETE 0x200
#define GR_CTRL_HASDATA 0x400  // data variables exist under the control's key

typedef struct gr_action {
  const char* name;   // interned
  const char* event;  // interned
  gr_arg_map_t* args;
  struct gr_action* next;
} gr_action_t;

typedef struct gr_layer gr_layer_t;
typedef struct gr_control gr_control_t;
typedef struct gr_renderext gr_renderext_t;

typedef struct gr_table_info {
  int32_t rows, cols;
  int32_t visible_rows, visible_cols;
  int32_t cur_row, cur_col;
  int32_t active_row, active_col;
  int32_t start_row, start_col;
  int16_t req_xoffset, req_yoffset;  // grd_xoffset, grd_yoffset
  int16_t xoffset, yoffset;          // applied
  uint32_t flags;                    // 1 wrap, 2 colwrap, 4 snap
  gr_control_t** templates;          // slot 0 default, then one per column
  int32_t template_slots;
  int32_t template_height;
  // The grid: cell_rows x cell_cols, row-major. rows and cols above are the
  // requested size (the storage of grd_rows and grd_cols, which anyone may write);
  // a change re-creates the grid.
  gr_control_t** cells;
  int32_t cell_rows, cell_cols;
  void* scroller;
} gr_table_info_t;

struct gr_control {
  uint32_t kind;
  gr_action_t* actions;
  char* name;
  uint32_t hidden, active, opaque, alpha;
  uint32_t flags;
  uint32_t findex;
  uint32_t row, col;
  gr_rect_t damage;
  gr_rect_t rect;
  gr_rect_t req_rect;  // x1, y1: grd_x, grd_y
  gr_size_t size;
  gr_size_t req_size;  // grd_width, grd_height
  uint32_t zindex, applied_zindex;
  gr_layer_t* layer;
  gr_control_t* parent;  // group, the table of a cell, or null
  gr_application_t* app;
  gr_renderext_t* rexts;
  gr_darray_t* children;  // group: gr_control_t*
  gr_darray_iterator_t* iter;
  gr_table_info_t* table;  // table only
};

struct gr_layer {
  uint32_t kind;
  gr_action_t* actions;
  gr_size_t size;
  gr_size_t req_size;
  gr_rect_t content;
  uint32_t flags;  // bit 2 colour key, bit 4 realised (GR_LAYER_REALIZED), bit 5 dirty
  char* name;
  uint32_t clear_color;
  uint32_t color_key;
  uint32_t format;
  gr_application_t* app;
  gr_dirty_list_t dirty;
  gr_darray_t* focus;     // gr_control_t*
  gr_darray_t* controls;  // gr_control_t*
  gr_darray_iterator_t* iter;
};

typedef struct gr_layer_instance {
  uint32_t kind;
  gr_action_t* actions;
  uint32_t alpha, applied_alpha;
  uint32_t hidden;
  int16_t req_x, req_y;
  gr_layer_t* layer;
  gr_screen_t* screen;
  uint32_t flags;  // bit 0 hidden, bit 1 translucent, bit 3 opaque
  uint32_t index, hwindex;
  int32_t x, y;
  int16_t xoffset, yoffset;
  int16_t req_xoffset, req_yoffset;
  void* scroller;
} gr_layer_instance_t;

// Scroll information of a table or layer instance (the kinetic scroller builds on it).
typedef struct gr_scroll_info {
  gr_arg_map_t* args;
  float friction;
  int16_t* cur_x;
  int16_t* cur_y;
  int16_t* req_x;
  int16_t* req_y;
  gr_size_t viewport;
} gr_scroll_info_t;
void gr_scroll_info_free(gr_scroll_info_t* s);

// A named tween (first field its name), as kept in the model manager's registry.
typedef struct gr_tween {
  const char* name;
  float (*fn)(float elapsed, float start, float change, float duration, void* data);
  void* data;
  int owned;  // 1: name, data and record were allocated by the model loader
} gr_tween_t;

// Longest names accepted from a model: longer texts are refused with a log line.
#define GR_MAX_KEY 4096
#define GR_MAX_TABLE_DIM 10000
#define GR_MAX_TABLE_CELLS 100000
#define GR_MAX_MODEL_BYTES (16 * 1024 * 1024)
#define GR_MAX_REF_HOPS 32

gr_control_t* gr_control_create(const char* name, gr_layer_t* layer, int kind);
void gr_control_free(gr_control_t* c);
void gr_control_mark_for_deletion(gr_control_t* c);
void gr_model_free_deletion_list(gr_modelmgr_t* mm);  // nothing while held
// While an event is dispatched the controls marked for deletion stay allocated
// (objects hit by a press may still be listed); the last release frees them.
void gr_model_hold_deletions(gr_modelmgr_t* mm);
void gr_model_release_deletions(gr_modelmgr_t* mm);
void gr_model_flush_deletions(gr_modelmgr_t* mm);  // frees them now (application teardown)
gr_action_t* gr_action_create(gr_application_t* app, const char* name, gr_arg_map_t* args, const char* event);
void gr_action_free(gr_action_t* a);
void gr_control_add_action(gr_control_t* c, gr_action_t* a);
void gr_action_list_append(gr_action_t** head, gr_action_t* a);
void gr_action_list_free(gr_action_t* head);
void gr_control_add_renderext(gr_control_t* c, gr_renderext_t* r);
int gr_control_remove_renderext(gr_control_t* c, gr_renderext_t* r);
void gr_control_damage(gr_control_t* c);
gr_layer_t* gr_layer_create(const char* name, gr_application_t* app);
int gr_layer_add_control(gr_layer_t* layer, gr_control_t* c);
int gr_group_add_control(gr_control_t* group, gr_control_t* c);
int gr_layer_remove_control(gr_control_t* c);
void gr_layer_set_format(gr_layer_t* l, uint32_t format);
void gr_layer_set_colorkey(gr_layer_t* l, uint32_t key);
void gr_layer_set_clearcolor(gr_layer_t* l, uint32_t colour);
void gr_layer_get_size(gr_layer_t* l, gr_size_t* out);
void gr_layer_set_size(gr_layer_t* l, int width, int height);
gr_layer_instance_t* gr_layer_instance_create(gr_layer_t* layer, gr_screen_t* screen, int index, int hwindex);
void gr_layer_instance_free(gr_layer_instance_t* li);
void gr_layer_instance_set_pos(gr_layer_instance_t* li, int x, int y);
int gr_layer_instance_set_flags(gr_layer_instance_t* li, uint32_t set, uint32_t mask);
void gr_layer_instance_set_alpha(gr_layer_instance_t* li, uint32_t alpha);
void gr_layer_instance_get_rect(gr_layer_instance_t* li, gr_rect_t* out);
void gr_layer_instance_set_size(gr_layer_instance_t* li);
int gr_layer_instance_get_brect(gr_layer_instance_t* li, gr_rect_t* out);
void gr_layer_instance_update_viewport(gr_layer_instance_t* li);
void gr_control_get_screen_rect(gr_screenmgr_t* sm, gr_control_t* c, gr_rect_t* out);
void gr_control_dirty_group(gr_control_t* group);
void gr_control_set_pos(gr_control_t* c, int x, int y);
void gr_control_set_size(gr_control_t* c, int width, int height);
void gr_control_set_flags(gr_control_t* c, uint32_t set, uint32_t mask);
void gr_control_set_focus_index(gr_control_t* c, uint32_t index);
int gr_control_visible(gr_control_t* c);
int gr_control_displayed(gr_control_t* c);
void calculate_group_rect(gr_control_t* group, gr_rect_t* out);
gr_control_t* gr_control_duplicate(gr_control_t* src, void* dest, const char* name, int kind);
gr_control_t* gr_group_duplicate(gr_control_t* src, void* dest, const char* name);
gr_control_t* gr_control_dup_content(gr_control_t* src, gr_control_t* obj, void* dest, const char* name, int kind);
int gr_control_create_data(gr_control_t* c);
void gr_control_free_data(gr_datamgr_t* dm, gr_control_t* c);
gr_control_t* gr_table_get_cell(gr_control_t* table, int row, int col);
int gr_table_finalize(gr_control_t* table);
// Rebuilds the grid for rows x cols; refused (-1, the requested size set back to
// the grid's) beyond GR_MAX_TABLE_DIM or GR_MAX_TABLE_CELLS.
int gr_table_resize(gr_application_t* app, gr_control_t* table, int rows, int cols);
int gr_table_cell_count(const gr_control_t* table);

void* gr_application_find_object(gr_application_t* app, const char* name, int len);
gr_control_t* gr_application_find_control(gr_application_t* app, const char* name, gr_layer_t** layer);
gr_control_t* gr_layer_find_control(gr_layer_t* layer, const char* name);
gr_control_t* gr_screen_find_control(gr_screen_t* screen, const char* name);
gr_layer_instance_t* gr_application_find_layer_instance(gr_application_t* app, const char* name);
void gr_assign_model_context(void* object, gr_model_context_t* ctx);
char* gr_model_context_to_fqn(gr_model_context_t* ctx, char* buf, int size);
void* gr_fqn_to_model_context(gr_application_t* app, const char* name, gr_model_context_t* ctx);
const char* gr_object_name(void* object);
void gr_model_note_name(gr_application_t* app, int len);
int gr_model_longest_name(gr_application_t* app);
void gr_modelmgr_destroy(gr_modelmgr_t* mm);
void gr_screenmgr_set_current(gr_screenmgr_t* sm, gr_screen_t* s);
// The screen-wide dirty list (null until the model has given the display size).
const gr_dirty_list_t* gr_screenmgr_dirty(gr_screenmgr_t* sm);
// Asks for one render pass; requests before the main loop gets to it fold into one.
void gr_screen_post_redraw(gr_application_t* app);
// control_iterate callbacks for screen changes (user: the render manager): realise
// (or unrealise) the control, a table with its cells, a group with its children, and
// set (or clear) the layer's realised flag.
int gr_screen_control_realize_cb(void* layer, void* control, void* user);
int gr_screen_control_unrealize_cb(void* layer, void* control, void* user);
gr_screen_t* gr_current_screen(gr_application_t* app);

/* ------------------------------------------------------------------------------ */
/* Data keys                                                                        */
/* ------------------------------------------------------------------------------ */

int gr_create_app_data_key(char* buf, int size, const char* name);
int gr_create_screen_data_key(char* buf, int size, gr_screen_t* s, const char* name);
int gr_create_layer_data_key(char* buf, int size, gr_layer_t* l, const char* name);
int gr_create_layer_instance_data_key(char* buf, int size, gr_layer_instance_t* li, const char* name);
int gr_create_control_data_key(char* buf, int size, gr_control_t* c, const char* name);
char* gr_alloc_control_data_key(gr_control_t* c, const char* name, char* buf, int size);
char* gr_alloc_screen_data_key(gr_screen_t* s, const char* name, char* buf, int size);
char* gr_alloc_layer_data_key(gr_layer_t* l, const char* name, char* buf, int size);
char* gr_alloc_app_data_key(gr_application_t* app, const char* name, char* buf, int size);
// Variables of an object by name (the key function forms the object's key). Set
// hands the value to the data manager (owned: the manager frees it); get follows a
// stored reference to the value it names.
typedef int (*gr_key_fn_t)(char* buf, int size, void* object, const char* name);
int gr_set_model_data(gr_datamgr_t* dm, void* object, const char* name, void* value, int owned, gr_key_fn_t fn);
void* gr_get_model_data(gr_application_t* app, void* acting, void* object, const char* name, gr_key_fn_t fn);
int gr_set_control_data(gr_control_t* c, const char* name, void* value, int owned);
void* gr_get_control_data(gr_control_t* c, const char* name);
int gr_set_screen_data(gr_screen_t* s, const char* name, void* value, int owned);
void* gr_get_screen_data(gr_screen_t* s, const char* name);
int gr_set_layer_data(gr_layer_t* l, const char* name, void* value, int owned);
void* gr_get_layer_data(gr_layer_t* l, const char* name);
int gr_set_app_data(gr_application_t* app, const char* name, void* value, int owned);
void* gr_get_app_data(gr_application_t* app, const char* name);
int find_internal_key_owner(gr_application_t* app, const char* key, gr_layer_t** layer, gr_control_t** control);
int gr_dmgr_set_object_attr_int(gr_datamgr_t* dm, void* object, const char* attr, int value);
int* intdup(int value);
int gr_utf8_to_ucs2(uint16_t* out, const char* s, int n);
int gr_isspace(int code);
int gr_string_has_rtl(const char* text);
char* gr_reverse_string(const char* text, char* out, int len);

/* ------------------------------------------------------------------------------ */
/* Actions and event dispatch                                                       */
/* ------------------------------------------------------------------------------ */

struct gr_action_context {
  gr_application_t* app;
  gr_screen_t* screen;
  gr_control_t* control;
  void* target;
  gr_event_t* event;
  gr_layer_t* layer;
  gr_layer_instance_t* instance;
};

// Pointer state in the application's pointer_state words.
#define GR_PS_PRESSED 0        // gr_darray_t* of hit objects of the last "gre.press"
#define GR_PS_IN_INSTANCE 1    // layer instance the pointer is in
#define GR_PS_IN_CONTROL 2     // control the pointer is in
#define GR_PS_IN_TABLE 3       // its table when that control is a cell
#define GR_PS_LAST_FOCUS 4     // last pressed object that took the focus

void run_action_list(gr_action_context_t* ctx, gr_action_t* list, void* default_target);
void gr_invoke_control_actions(gr_application_t* app, gr_screen_t* screen, gr_control_t* c, gr_event_t* ev);
void gr_invoke_layer_actions(gr_application_t* app, gr_screen_t* screen, gr_layer_t* l, gr_event_t* ev);
void gr_invoke_screen_app_actions(gr_application_t* app, gr_screen_t* screen, gr_event_t* ev);
void gr_invoke_all_layer_actions(gr_application_t* app, gr_screen_t* screen, gr_control_t* focus, gr_event_t* ev);

/* ------------------------------------------------------------------------------ */
/* Render-extension framework                                                       */
/* ------------------------------------------------------------------------------ */

struct gr_renderext_handler {
  const char* name;
  uint32_t data_size;
  const gr_arg_def_t* args;
  void (*parse)(uint32_t id, void* value, gr_renderext_t* inst);
  int (*render)(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst);
  int (*realize)(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst);
  int (*unrealize)(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst);
  void (*copy)(gr_renderext_t* dst, gr_renderext_t* src);
  void (*free)(gr_renderext_t* inst);
  int (*update)(gr_rendermgr_t* r, gr_control_t* c, gr_renderext_t* inst);
  void* reserved[2];
};

#define GR_REXT_UNSET_CENTER 9876543.0f

struct gr_renderext {
  uint32_t valign, halign, alpha;
  int32_t width, height;
  uint32_t color;
  float rotation;
  uint32_t linewidth;
  uint32_t changes;
  uint32_t size_gen;
  uint32_t flags;  // bit 0: alpha is not 255
  int32_t x, y;
  float rot_center_x, rot_center_y;
  const char* name;  // interned
  gr_arg_map_t* args;
  void* data;
  const gr_renderext_handler_t* handler;
  gr_control_t* control;
  gr_renderext_t* next;
};

// The twelve common arguments every handler's table starts with.
#define GR_RENDEREXT_COMMON_ARGS                                                               \
  {0, "x", "4s1"}, {1, "y", "4s1"}, {2, "width", "4u1"}, {3, "height", "4u1"}, {4, "color", "4u1"}, \
      {5, "valign", "4u1"}, {6, "halign", "4u1"}, {7, "rotation", "4f1"}, {8, "linewidth", "4u1"},  \
      {9, "alpha", "4u1"}, {10, "rot_center_x", "4f1"}, { 11, "rot_center_y", "4f1" }

gr_renderext_t* gr_renderext_create(gr_control_t* c, const char* name, gr_arg_map_t* args);
int gr_renderext_validate(gr_renderext_t* r);
void gr_renderext_common_parse(uint32_t id, void* value, gr_renderext_t* r);
void gr_renderext_free(gr_renderext_t* r);
void gr_renderext_copy(gr_renderext_t* dst, gr_renderext_t* src);
int gr_renderext_calc_valign(int align, int start, int content, int box);
int gr_renderext_calc_halign(int align, int start, int content, int box);
float gr_renderext_calc_valign_f(int align, float start, float content, float box);
float gr_renderext_calc_halign_f(int align, float start, float content, float box);
int gr_control_realize(gr_rendermgr_t* r, gr_control_t* c);
int gr_control_unrealize(gr_rendermgr_t* r, gr_control_t* c);

/* ------------------------------------------------------------------------------ */
/* Control rendering and dirty tracking                                             */
/* ------------------------------------------------------------------------------ */

// Damages a control (null: its rectangle): the damage grows to the union, is
// clipped to the rectangle (not for groups) and reaches the enclosing groups.
void gr_control_damage_rect(gr_control_t* c, const gr_rect_t* rect);
void gr_control_clear_damage(gr_control_t* c);
void gr_control_clear_dirty(gr_control_t* c);  // also the extensions' change counts
void gr_control_hide(gr_control_t* c);         // without damaging anything
void gr_control_show(gr_control_t* c);
// Dirty check of one control: GR_CTRL_DAMAGED with the damage (layer or group
// coordinates) in out, else 0.
int gr_control_dirty(gr_control_t* c, gr_rect_t* out);
void gr_layer_add_dirty(gr_layer_t* l, const gr_rect_t* rect);  // null: the whole layer
void gr_layer_mark_dirty(gr_layer_t* l, const gr_rect_t* rect);
void gr_layer_clear_dirty(gr_layer_t* l);
int gr_layer_dirty(gr_layer_t* l);
gr_dirty_list_t* gr_layer_get_dirty(gr_layer_t* l);
void layer_update_viewport(gr_layer_t* l, const gr_rect_t* r);
void gr_layer_set_dlist_bounds(gr_layer_instance_t* li);
// Dirty check of a layer's controls (flags bit 1: full redraw); 1 when the layer
// is dirty, with the union of its dirty list in out.
int gr_layer_check_dirty(gr_layer_instance_t* li, gr_rect_t* out, int flags);
int _local_table_check_dirty(gr_control_t* table, gr_layer_instance_t* li, int flags);
int gr_layer_instance_check_dirty(gr_layer_instance_t* li);
int gr_table_realize(gr_rendermgr_t* r, gr_control_t* table);
int gr_table_unrealize(gr_rendermgr_t* r, gr_control_t* table);
int gr_control_hit(gr_control_t* c, const char* event, int x, int y, const gr_rect_t* translation);
gr_control_t* gr_table_hit(gr_control_t* table, const char* event, int x, int y, const gr_rect_t* translation);
int gr_control_render(gr_rendermgr_t* r, int skip, gr_control_t* c, const gr_rect_t* clip);
int gr_group_render(gr_rendermgr_t* r, int skip, gr_control_t* group, const gr_rect_t* dirty);
// Table layout hooks (the table part fills them in): the table's own dirty check,
// the rendering of its cells and its scroller's state (3 flinging, 5 dragging).
int gr_table_check_dirty(gr_control_t* table, int size_changed);
int gr_table_render_cells(gr_rendermgr_t* r, int skip, gr_control_t* table);
int gr_table_scroller_state(gr_control_t* table);

/* ------------------------------------------------------------------------------ */
/* Built-in render extensions: "rectangle", "fill", "image", "text"                 */
/* ------------------------------------------------------------------------------ */

void gr_renderext_reg_builtins(gr_modelmgr_t* mm);
int get_ext_size(gr_renderext_t* e, gr_control_t* c, int* w, int* h);
int stbi_is_nine_patch_name(const char* name);
// Draws an image by its nine-patch guides stretched to the box; -1 when it cannot
// (no guides, no surface, guides outside the image): the caller draws it plainly.
int render9patch(gr_rendermgr_t* r, void* image, int x, int y, int width, int height);
void renderext_text_cursor(gr_rendermgr_t* r, int x, int y, uint32_t colour);
int renderext_ensure_space(void* text_data, int capacity, int extra);

/* ------------------------------------------------------------------------------ */
/* Model file                                                                       */
/* ------------------------------------------------------------------------------ */

int ezgr_parser_load_file(gr_application_t* app, const char* path);
int ezgr_parser_load_string(gr_application_t* app, const char* text);
uint32_t parse_render_format(const char* name);
// Argument-list text "k=v,k2=v2" into a map (added to map when given).
gr_arg_map_t* gr_parse_arg_list(gr_arg_map_t* map, const char* text);
gr_arg_map_t* gr_arg_map_copy(gr_arg_map_t* src);
// Text dump of the object tree: one line per object with kind, name, geometry and
// the attribute variables it exposes (for tests and diagnostics).
char* gr_model_dump(gr_application_t* app);

#ifdef __cplusplus
}
#endif
