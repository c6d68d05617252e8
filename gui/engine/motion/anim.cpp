// Animation and task records, the tween evaluation, the five built-in easings and
// the cubic-bezier easing of the model's rates. The records only describe an
// animation; whoever plays it (the animate plugin, a script) reads the tasks and
// calls gr_animation_tween for every frame.
//
// The easings are single precision. A duration of 0 or less, or a result that is
// not finite, gives the end value: callers convert the value to integers.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gui/engine/motion/motion.h"

namespace {

// Turns elapsed time into a value and manages the records that describe an animation. The easings
// take time, start, change and duration; gr_animation_tween hands the chosen one a rising range
// that starts at 0 or above, clamps the result and maps it back to the caller's range. Tweens are
// registered with the model manager as pointers into a static table, which is also the last resort
// of a lookup by name. An animation owns the tasks added to it and frees them with itself.
char* dup_or_null(const char* s) { return s ? strdup(s) : nullptr; }

float end_value(float v, float b, float c) { return std::isfinite(v) ? v : b + c; }

float pow5(float s) { return s * s * s * s * s; }

float tween_easenone(int32_t t, float b, float c, int32_t d, void*) {
  if (d <= 0) return b + c;
  return end_value(c * (float)t / (float)d + b, b, c);
}

float tween_easein(int32_t t, float b, float c, int32_t d, void*) {
  if (d <= 0) return b + c;
  float s = (float)t / (float)d;
  return end_value(c * pow5(s) + b, b, c);
}

float tween_easeout(int32_t t, float b, float c, int32_t d, void*) {
  if (d <= 0) return b + c;
  float u = (float)t / (float)d - 1.0f;
  return end_value(c * (pow5(u) + 1.0f) + b, b, c);
}

// Both halves are quintic over the whole number h = d / 2, so an odd d runs past s = 2. With d = 5
// and t = 5, s is 2.5 and the result is b + 1.015625 * c, which gr_animation_tween brings back to
// the end value.
float tween_easeinout(int32_t t, float b, float c, int32_t d, void*) {
  if (d <= 0) return b + c;
  int32_t h = d / 2;
  if (h < 1) h = 1;  // d = 1 would halve to 0
  float s = (float)t / (float)h;
  if (s < 1.0f) return end_value(b + (c * pow5(s)) * 0.5f, b, c);
  float u = s - 2.0f;
  return end_value(b + c * (pow5(u) + 2.0f) * 0.5f, b, c);
}

// Four parabolas of equal steepness that meet at the end value; the added constant is the low
// point of each rebound. At s = 0.5, u is about -0.045 and the result about b + 0.766 * c.
float tween_bounce(int32_t t, float b, float c, int32_t d, void*) {
  if (d <= 0) return b + c;
  float s = (float)t / (float)d;
  float v;
  if (s < 0.36363637f) {
    v = c * (7.5625f * s * s) + b;
  } else if (s < 0.72727275f) {
    float u = s - 0.54545456f;
    v = c * (7.5625f * u * u + 0.75f) + b;
  } else if ((double)s < 2.5 / 2.75) {
    float u = s - 0.8181818f;
    v = c * (7.5625f * u * u + 0.9375f) + b;
  } else {
    float u = s - 0.95454544f;
    v = c * (7.5625f * u * u + 0.984375f) + b;
  }
  return end_value(v, b, c);
}

// gr_tween_find returns entry 4 as its fallback, so linear has to keep that position.
gr_tween_t k_builtin[5] = {
    {"easein", tween_easein, nullptr, 0},       {"easeout", tween_easeout, nullptr, 0},
    {"easeinout", tween_easeinout, nullptr, 0}, {"bounce", tween_bounce, nullptr, 0},
    {"linear", tween_easenone, nullptr, 0},
};

float curve_x(const gr_bezier_data_t* p, float u) { return ((p->ax * u + p->bx) * u + p->cx) * u; }

// Finds the curve parameter u whose x coordinate is x. Newton steps start at u = x; if eight of
// them do not get within epsilon, or the slope is too flat to divide by, bisection over 0 to 1
// takes over.
float solve_curve_x(const gr_bezier_data_t* p, float x, double epsilon) {
  float u = x;
  for (int i = 0; i < 8; ++i) {
    float e = curve_x(p, u) - x;
    if (std::fabs(e) < epsilon) return u;
    double slope = (3.0f * p->ax * u + 2.0f * p->bx) * u + p->cx;
    if (std::fabs(slope) < 1e-6) break;
    u = u - (float)(e / slope);
  }
  if (x < 0.0f) return 0.0f;
  if (x > 1.0f) return 1.0f;
  float lo = 0.0f, hi = 1.0f;
  u = x;
  while (lo < hi) {
    float v = curve_x(p, u);
    if (std::fabs(v - x) < epsilon) return u;
    if (x <= v)
      hi = u;
    else
      lo = u;
    float next = lo + (hi - lo) * 0.5f;
    if (next == u) break;  // the interval no longer shrinks in single precision
    u = next;
  }
  return u;
}

int free_task_list(gr_darray_t* a) {
  for (int i = 0; i < gr_darray_size(a); ++i) gr_animation_task_free(*(gr_animation_task_t**)gr_darray_item(a, i));
  return 0;
}

}  // namespace

extern "C" {

gr_animation_t* gr_animation_create(gr_application_t* app, const char* name, int fps, const char* duration,
                                    const char* iterations, int auto_destroy) {
  gr_animation_t* a = (gr_animation_t*)calloc(1, sizeof *a);
  if (a) {
    a->name = dup_or_null(name ? name : "");
    a->duration = dup_or_null(duration);
    a->iterations = dup_or_null(iterations);
  }
  // The record is zeroed, so a partly filled one can go to gr_animation_free. A null duration or
  // iterations is valid and only a failed copy counts as an error.
  if (!a || !a->name || (duration && !a->duration) || (iterations && !a->iterations)) {
    gre_app_log(app, 0, "Unable to allocate animation: name=%s errno=%d", name ? name : "", errno);
    gr_animation_free(a);
    return nullptr;
  }
  a->fps = fps < 1 ? 1 : fps;
  a->period = 1000 / a->fps;
  a->auto_destroy = auto_destroy ? 1 : 0;
  return a;
}

gr_animation_task_t* gr_animation_task_create(gr_application_t* app, const char* key, int kind) {
  gr_animation_task_t* t = (gr_animation_task_t*)calloc(1, sizeof *t);
  if (t) t->key = dup_or_null(key ? key : "");
  if (!t || !t->key) {
    gre_app_log(app, 0, "Unable to allocate animation task: key=%s errno=%d", key ? key : "", errno);
    free(t);
    return nullptr;
  }
  t->kind = kind;
  return t;
}

// The kind indexes the three-entry arrays, so it is checked before use. Once added, the task
// belongs to the animation and must not be freed separately.
int gr_animation_add_task(gr_animation_t* a, gr_animation_task_t* task) {
  if (!a || !task || task->kind < GR_TASK_START || task->kind > GR_TASK_END) return -1;
  int k = task->kind;
  if (!a->tasks[k]) {
    a->tasks[k] = gr_darray_create(sizeof(void*), 2, nullptr);
    if (!a->tasks[k]) return -1;
    a->iters[k] = gr_darray_iterator_create(a->tasks[k], 0);
  }
  return gr_darray_add(a->tasks[k], &task, -1);
}

// The tween pointer is only cached in the task and is not freed here.
void gr_animation_task_free(gr_animation_task_t* t) {
  if (!t) return;
  char* texts[] = {t->key, t->from, t->to, t->todelta, t->offset, t->duration, t->format, t->rate};
  for (char* s : texts) free(s);
  free(t);
}

void gr_animation_free(void* animation) {
  gr_animation_t* a = (gr_animation_t*)animation;
  if (!a) return;
  for (int k = 0; k < 3; ++k) {
    // The tasks go first because their pointers are read from the list that is freed below.
    free_task_list(a->tasks[k]);
    gr_darray_iterator_free(a->iters[k]);
    gr_darray_free(a->tasks[k]);
  }
  free(a->duration);
  free(a->iterations);
  free(a->name);
  free(a);
}

// Easings only ever see a rising range. For 10 to -10 it is shifted to 0 to 20; a quarter of the
// way a linear tween gives 5, shifting back gives -5, and mirroring gives 10 - (-5 + 10) = 5.
float gr_animation_tween(int32_t t, float from, float to, int32_t d, const gr_tween_t* tween) {
  auto fn = tween && tween->fn ? tween->fn : tween_easenone;
  bool descending = from > to;
  float lo = descending ? to : from, hi = descending ? from : to;
  float shift = 0.0f;
  if (lo < 0.0f) {
    shift = -lo;
    hi += shift;
    lo = 0.0f;
  }
  float v = fn(t, lo, hi - lo, d, tween ? tween->data : nullptr);
  if (!std::isfinite(v) || v > hi) v = hi;
  if (v < lo) v = lo;
  // Easings may miss the end slightly, through rounding or the bezier tolerance, so the last frame
  // is set outright.
  if (t == d || d <= 0) v = hi;
  v -= shift;
  if (descending) v = from - (v - to);
  return v;
}

void gr_animation_reg_tweens(gr_modelmgr_t* mm) {
  if (!mm || !mm->animation_tween_add) return;
  for (gr_tween_t& t : k_builtin) mm->animation_tween_add(mm, &t);
}

float gr_tween_cubic_bezier(int32_t t, float b, float c, int32_t d, void* data) {
  gr_bezier_data_t* p = (gr_bezier_data_t*)data;
  if (d <= 0 || !p) return b + c;
  // The coefficients are computed once per record; control points changed later have no effect
  // until computed is cleared. For p1x = 0.25 and p2x = 0.75 they are cx = 0.75, bx = 0.75 and ax
  // = -0.5, which add up to 1 so that the curve ends at 1.
  if (!p->computed) {
    p->cx = 3.0f * p->p1x;
    p->bx = 3.0f * (p->p2x - p->p1x) - p->cx;
    p->ax = 1.0f - p->cx - p->bx;
    p->cy = 3.0f * p->p1y;
    p->by = 3.0f * (p->p2y - p->p1y) - p->cy;
    p->ay = 1.0f - p->cy - p->by;
    p->computed = 1;
  }
  float x = (float)t / (float)d;
  // The tolerance equals 5 / d, so longer tweens are solved more finely: 0.05 for d = 100, 0.005
  // for d = 1000.
  double epsilon = 1.0 / ((double)d * 0.001 * 200.0);
  float u = solve_curve_x(p, x, epsilon);
  return end_value(b + c * (((p->ay * u + p->by) * u + p->cy) * u), b, c);
}

// Does not return null: an unknown name falls back to the manager's "linear", and then to the
// built-in entry.
const gr_tween_t* gr_tween_find(gr_application_t* app, const char* name) {
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  const gr_tween_t* t = nullptr;
  if (mm && mm->animation_tween_get && name) t = (const gr_tween_t*)mm->animation_tween_get(mm, name);
  if (!t && mm && mm->animation_tween_get) t = (const gr_tween_t*)mm->animation_tween_get(mm, "linear");
  return t ? t : &k_builtin[4];
}

int gr_motion_period(gr_application_t* app, int fps) {
  if (fps <= 0) fps = app && app->fps > 0 ? app->fps : 60;
  // Without this cap the integer division would give a period of 0 for higher rates. A rate of 60
  // gives 16.
  if (fps > 1000) fps = 1000;
  return 1000 / fps;
}

}  // extern "C"
