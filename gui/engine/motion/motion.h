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

#ifdef __cplusplus
}
#endif
