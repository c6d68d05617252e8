// Motion in the GUI model: animation records with their tasks and the tweens that
// move a value over time (five built-in easings and the model's cubic-bezier rates),
// table layout with scrolling by rows and columns and the active cell, and the
// kinetic scroller that lets a table or layer instance follow a finger.
//
// Everything here runs on the engine's main loop; timers hand their firings to it.
// Every time read goes through the engine's clock seam (gr_snapshot_time).
#pragma once

#include "gui/engine/model.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------ */
/* Animations and tweens                                                            */
/* ------------------------------------------------------------------------------ */

#define GR_TASK_START 0
#define GR_TASK_STEP 1
#define GR_TASK_END 2

typedef struct gr_animation_task {
  int32_t kind;    // GR_TASK_*
  char* key;       // data key to change
  char* from;      // null: the key's current value
  char* to;        // null when todelta is given
  char* todelta;   // added to the start value (without "to")
  char* offset;    // ms after the animation start (null: 0)
  char* duration;  // ms (null: the animation's duration)
  char* format;    // null: "4s1"
  char* rate;      // tween name (null: "linear")
  gr_tween_t* tween;  // cached by whoever drives the animation
} gr_animation_task_t;

typedef struct gr_animation {
  char* name;
  int32_t fps;     // at least 1
  int32_t period;  // 1000 / fps ms
  uint32_t reserved;
  char* duration;    // default duration of the tasks, or null
  char* iterations;  // or null
  gr_darray_t* tasks[3];  // gr_animation_task_t* per kind, made on first use
  gr_darray_iterator_t* iters[3];
  int32_t auto_destroy;
} gr_animation_t;

// The control points of a model rate and the coefficients derived from them on
// first use.
typedef struct gr_bezier_data {
  float p1x, p1y, p2x, p2y;
  float ax, ay, bx, by, cx, cy;
  int32_t computed;
} gr_bezier_data_t;

gr_animation_t* gr_animation_create(gr_application_t* app, const char* name, int fps, const char* duration,
                                    const char* iterations, int auto_destroy);
gr_animation_task_t* gr_animation_task_create(gr_application_t* app, const char* key, int kind);
// Appends the task to the list of its kind; -1 (task not kept) for another kind.
int gr_animation_add_task(gr_animation_t* a, gr_animation_task_t* task);
void gr_animation_task_free(gr_animation_task_t* task);
// (gr_animation_free is declared in engine.h: the application frees its animations.)

// The value at time t of a tween from "from" to "to" lasting d ms: it stays between
// the two whatever the easing overshoots and is exactly "to" at t = d. A null tween
// is linear.
float gr_animation_tween(int32_t t, float from, float to, int32_t d, const gr_tween_t* tween);
void gr_animation_reg_tweens(gr_modelmgr_t* mm);
float gr_tween_cubic_bezier(int32_t t, float b, float c, int32_t d, void* data);
// The model manager's tween of that name, else "linear".
const gr_tween_t* gr_tween_find(gr_application_t* app, const char* name);
// Frame period of a frame rate: the rate is clamped to 1 .. 1000 first (0 or less
// takes the application's rate).
int gr_motion_period(gr_application_t* app, int fps);

/* ------------------------------------------------------------------------------ */
/* Tables                                                                           */
/* ------------------------------------------------------------------------------ */

// Table flags (gr_table_info_t.flags).
#define GR_TABLE_WRAP 0x1
#define GR_TABLE_COLWRAP 0x2
#define GR_TABLE_SNAP 0x4
#define GR_TABLE_SCROLLING 0x10
// Direction bits of scrolling: the row (column) moves backwards.
#define GR_TABLE_DIR_UP 0x1
#define GR_TABLE_DIR_LEFT 0x2

void gr_table_set_layout(gr_control_t* t, int top, int left, int rows, int cols);
void gr_table_set_flags(gr_control_t* t, uint32_t flags, uint32_t mask);
// Binds the table's scroller record (if any) to the table.
void gr_table_setup_scroll(gr_control_t* t);
// The tallest template of the table's columns.
int gr_table_row_height(gr_control_t* t);
// Positions the cells from the top row, left column and offsets; shows the cells
// inside the table and hides the others.
void gr_table_layout(gr_control_t* t);
int gr_table_render(gr_rendermgr_t* rm, void* batcher, gr_control_t* t, const gr_rect_t* clip);
void gr_table_set_activecell(gr_control_t* t, int row, int col);
void gr_table_clear_activecell(gr_control_t* t);
// A cell was pressed: "cur_row" and "cur_col" change in one batch, then the cell
// becomes the active one.
void gr_table_cell_update(gr_control_t* t, int row, int col);
void gr_table_viewport_update(gr_control_t* t);
void gr_table_set_offset(gr_control_t* t);
int gr_table_dirty(gr_control_t* t, int force);
// Scrolls so that (row, col) is the top left cell: 1 when it moved at once, 0 when
// it animates (or nothing changed or the target is refused).
int gr_table_scroll(gr_control_t* t, int col, int row, int dir, int duration, int fps, const char* rate);
int gr_table_animate(gr_timer_t* timer, void* table, int dropped);
void gr_table_animate_complete(gr_control_t* t);
void gr_table_ensure_visible(gr_control_t* t, int row, int col, int* drow, int* dcol, int dir);
// ${cell:NAME} becomes ${NAME.row.col} in a text (new text, null when it has none
// or one is not closed) and in the keys and values of an argument map.
char* gr_table_arg_modify(const char* text, int row, int col);
void gr_table_argmap_modify(gr_arg_map_t* map, int row, int col);
void gr_table_add_actions(gr_application_t* app);
void gr_table_motion_free(gr_control_t* t);  // its scroll timer

/* ------------------------------------------------------------------------------ */
/* Kinetic scroller                                                                 */
/* ------------------------------------------------------------------------------ */

#define GR_SCROLL_IDLE 0
#define GR_SCROLL_PRESSED 1
#define GR_SCROLL_FLING 3
#define GR_SCROLL_SPRING 4
#define GR_SCROLL_DRAG 5

void gr_scroller_add_actions(gr_application_t* app);
void gr_scroller_parse_args(gr_scroll_info_t* s);
void gr_scroller_stop(gr_scroll_info_t* s);  // destroys its timer
int gr_table_scroller_state(gr_control_t* t);
// One animation step of a fling or spring-back, as the scroller's timer queues it.
void gr_scroller_step(gr_scroll_info_t* s);

/* ------------------------------------------------------------------------------ */
/* Screen transitions and focus                                                     */
/* ------------------------------------------------------------------------------ */

// The screen manager's state that transitions and focus work on.
typedef struct gr_screen_access {
  gr_application_t* app;
  gr_rendermgr_t* rm;
  gr_control_t** focus;   // the focused control
  int* in_transition;     // atomic: hit tests and redraws wait while it is set
  int* refresh;           // atomic: data changed during the transition
  int32_t* trans_frames;  // "grd.transition.frames"
  int32_t* trans_duration;
  void** transition;  // the running transition record
  int usable;         // usable display layers (0 before the display started)
  gr_layer_instance_t* flat;  // the flattened screen of a one-layer display, or null
} gr_screen_access_t;
int gr_screenmgr_access(gr_screenmgr_t* sm, gr_screen_access_t* out);
// With the software cursor: registers (on) or removes the "gre.motion" listener that
// moves it; transitions remove it while they run.
void gr_screenmgr_cursor_follow(gr_screenmgr_t* sm, int on);
// The display layer of an instance (attached when needed), or with a null
// instance display layer index; null when it cannot be attached.
void* gr_screenmgr_display_layer(gr_screenmgr_t* sm, gr_layer_instance_t* li, int index);
void gr_screenmgr_release_display_layer(gr_screenmgr_t* sm, int index);

// Installs the focus operations (slots 15 to 19) of the screen manager's table.
void gr_screen_focus_ops(gr_screenmgr_t* sm);
// The focus list of a screen: focusable, not hidden controls with a focus index
// of its shown instances' layers, by focus index. keep (if still listed) keeps the
// focus, else it moves to the first control of the list.
void gr_screen_build_focus(gr_screenmgr_t* sm, gr_screen_t* s, gr_control_t* keep);
// A control going away loses the focus without events.
void gr_screen_focus_forget(gr_screenmgr_t* sm, gr_control_t* c);
// Registers "gra.screen", "gra.screen.fade", the handler of other "gra.screen"
// names, hold and release and the focus actions.
void gr_screen_add_actions(gr_application_t* app);
void gr_screen_focus_add_actions(gr_actionmgr_t* am, gr_application_t* app);
// Frees a transition still running when the screen manager ends (no events).
void gr_screen_transition_abort(gr_screenmgr_t* sm);

#ifdef __cplusplus
}
#endif
