// Kinetic scroller: a table or layer instance with a "scroll" element follows a
// finger. A press and a drag of more than 9 pixels move the owner's offsets (within
// the content's bounds, plus "bounce" pixels past them); the release flings on with
// the last speed, which "friction" lowers every 1/60 s until "decay" ms are over,
// and content pulled past its edge springs back in 200 ms.
//
// Everything runs on the main loop: the timer's callback only queues one animation
// step at a time behind the waiting events. Content sizes and bounds are 32-bit and
// the offsets written are clamped to the 16-bit range.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/engine/motion/motion.h"

namespace {

// Both bits share the sflags word. k_pending is set while one animation step is queued and not yet
// run.
constexpr uint32_t k_pending = 0x1, k_scrollable = 0x40;
constexpr int k_drag_threshold = 9;
constexpr int k_spring_ms = 200;
// The timer's period. Fling distances do not depend on it being exact, because auto_scroll_cb
// counts 1/60 s frames from the clock.
constexpr int k_tick_ms = 16;

// These values index the two name arrays below, so a new event needs its place in the enum and in
// both arrays, in the same order.
enum { K_DRAG_START, K_DRAG_STOP, K_DRAG_CANCEL, K_SCROLL_START, K_SCROLL_STOP, K_SCROLL_CANCEL };
const char* const k_table_events[] = {"gre.table.drag_start",   "gre.table.drag_stop",   "gre.table.drag_cancel",
                                      "gre.table.scroll_start", "gre.table.scroll_stop", "gre.table.scroll_cancel"};
const char* const k_layer_events[] = {"gre.drag.start",   "gre.drag.stop",   "gre.drag.cancel",
                                      "gre.scroll.start", "gre.scroll.stop", "gre.scroll.cancel"};

// Null means either no owner or a layer instance, and callers take it as the second once they know
// there is an owner. The kind field is read through a control pointer even for an instance, so an
// instance must not hold GR_KIND_TABLE at that place.
gr_control_t* owner_table(gr_scroll_info_t* s) {
  gr_control_t* c = (gr_control_t*)s->owner;
  return c && c->kind == GR_KIND_TABLE ? c : nullptr;
}

// Saturates instead of wrapping: 40000 becomes 32767, where a bare cast would turn it into a
// negative offset.
int16_t clamp16(long v) { return (int16_t)(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v); }

// The owner's visible size. A layer instance shows its layer up to the edge of
// the display, and its content is what the layer's controls cover (kept in the
// record's viewport field by the render pass), else the layer's size.
void viewport(gr_scroll_info_t* s, int* w, int* h) {
  // A table's content size is left alone here, since gr_table_finalize has already put it in the
  // record.
  gr_control_t* t = owner_table(s);
  if (t) {
    *w = t->size.width;
    *h = t->size.height;
    return;
  }
  gr_layer_instance_t* li = (gr_layer_instance_t*)s->owner;
  gr_layer_t* l = li ? li->layer : nullptr;
  if (!l) {
    *w = *h = 0;
    return;
  }
  // The room from the instance's position to the edge of the display. With a display 800 wide, an
  // instance at x 100 and a layer 1000 wide, aw is 700 and so is the visible width.
  int aw = s->app ? (int)s->app->width - li->x : l->size.width;
  int ah = s->app ? (int)s->app->height - li->y : l->size.height;
  *w = l->size.width < aw ? l->size.width : aw;
  *h = l->size.height < ah ? l->size.height : ah;
  // For a layer this call also refreshes the content size, so callers must run viewport() before
  // they read content_w or content_h.
  s->content_w = s->viewport.width > 0 ? s->viewport.width : l->size.width;
  s->content_h = s->viewport.height > 0 ? s->viewport.height : l->size.height;
}

void emit(gr_scroll_info_t* s, int kind) {
  gr_iomgr_t* io = s->app && s->app->managers ? s->app->managers->io : nullptr;
  if (!io || !s->owner) return;
  gr_control_t* t = owner_table(s);
  std::string target, name;
  const char* ev;
  if (t) {
    char buf[256];
    // The key may be the local buffer or a heap block, so it is freed only when it is not buf. The
    // target string copies it first, which lets the block go before the event is sent.
    char* key = gr_alloc_control_data_key(t, nullptr, buf, sizeof buf);
    target = key ? key : t->name;
    if (key && key != buf) free(key);
    name = t->name;
    ev = k_table_events[kind];
  } else {
    gr_layer_instance_t* li = (gr_layer_instance_t*)s->owner;
    target = name = li->layer && li->layer->name ? li->layer->name : "";
    ev = k_layer_events[kind];
  }
  // The data size counts the terminating zero. The pointers refer to local strings, which last
  // until this function returns.
  gr_event_t e = {ev, target.c_str(), "1s0 name", 0, (int32_t)name.size() + 1, (void*)name.c_str()};
  io->trigger_event(io, &e);
}

// Offsets change through the data manager's attribute, not by a direct store. The scroller reads
// the result back through req_x and req_y.
void write_offset(gr_scroll_info_t* s, const char* attr, long v) {
  gr_datamgr_t* dm = s->app && s->app->managers ? s->app->managers->data : nullptr;
  if (dm && s->owner) gr_dmgr_set_object_attr_int(dm, s->owner, attr, clamp16(v));
}

void damage_owner(gr_scroll_info_t* s) {
  gr_control_t* t = owner_table(s);
  if (t) gr_control_damage(t);
  gr_screen_post_redraw(s->app);
}

int64_t now_ms() { return gr_snapshot_time(); }

// The lowest offset of an axis: the content's end at the viewport's end, or 0 for
// content smaller than the viewport.
long low_limit(int view, int content) {
  // A viewport of 300 over content of 1000 gives -700, and content of 200 gives 0.
  long v = (long)view - content;
  return v < 0 ? v : 0;
}

void stop_timer(gr_scroll_info_t* s) {
  // The timer object is kept for the next fling. It is destroyed in gr_scroller_stop.
  if (s->timer) gr_timer_set(s->timer, 0, 0);
}

void auto_scroll_cb(gr_iomgr_t*, void* data);

int scroll_trigger_cb(gr_timer_t*, void* arg, int) {
  gr_scroll_info_t* s = (gr_scroll_info_t*)arg;
  if (s->state == GR_SCROLL_IDLE) return 1;
  // The old value of the bit tells whether a step is already queued. If so this tick is dropped,
  // which costs a fling no distance because the next step covers the whole time since last_update.
  if (__atomic_fetch_or(&s->sflags, k_pending, __ATOMIC_ACQ_REL) & k_pending) return 0;
  gr_iomgr_t* io = s->app && s->app->managers ? s->app->managers->io : nullptr;
  // When nothing could be queued, the bit has to be cleared again, or each later tick would take a
  // step for pending and the animation would stand still.
  if (!io || io->trigger_callback(io, auto_scroll_cb, s) != 0) __atomic_fetch_and(&s->sflags, ~k_pending, __ATOMIC_ACQ_REL);
  return 0;
}

// Springs back from (fx, fy) to the offsets (tx, ty) in 200 ms from now.
void begin_spring(gr_scroll_info_t* s, int32_t fx, int32_t fy, int32_t tx, int32_t ty, int64_t now) {
  // point_x and point_y hold the finger's position while pressed or dragging, and from here on the
  // offsets where the spring began.
  s->point_x = fx;
  s->point_y = fy;
  s->target_x = tx;
  s->target_y = ty;
  s->phase_start = now;
  s->state = GR_SCROLL_SPRING;
}

// Returns false when the offsets already lie within the content, which tells the caller to finish
// instead. With a low limit of -700, an offset of -740 springs to -700 and one of 30 springs to 0.
// An axis that does not scroll keeps its present offset as its target.
bool start_spring(gr_scroll_info_t* s, int64_t now) {
  int vw, vh;
  viewport(s, &vw, &vh);
  long x = *s->req_x, y = *s->req_y;
  long tx = x, ty = y;
  bool need = false;
  if (s->vscroll) {
    long lo = low_limit(vh, s->content_h);
    if (y > 0) ty = 0;
    else if (y < lo) ty = lo;
    need |= ty != y;
  }
  if (s->hscroll) {
    long lo = low_limit(vw, s->content_w);
    if (x > 0) tx = 0;
    else if (x < lo) tx = lo;
    need |= tx != x;
  }
  if (!need) return false;
  begin_spring(s, (int32_t)x, (int32_t)y, (int32_t)tx, (int32_t)ty, now);
  return true;
}

void finish(gr_scroll_info_t* s) {
  // Idle is set before the event goes out and the timer stops, so a tick or a queued step that
  // still comes finds nothing to do.
  s->state = GR_SCROLL_IDLE;
  emit(s, K_SCROLL_STOP);
  stop_timer(s);
}

void auto_scroll_cb(gr_iomgr_t*, void* data) {
  gr_scroll_info_t* s = (gr_scroll_info_t*)data;
  // Cleared before the early returns below, since with the bit left set no later tick could queue
  // a step.
  __atomic_fetch_and(&s->sflags, ~k_pending, __ATOMIC_ACQ_REL);
  if (s->state != GR_SCROLL_FLING && s->state != GR_SCROLL_SPRING) {
    stop_timer(s);  // a press took over
    return;
  }
  int64_t now = now_ms();
  int64_t elapsed = now - s->phase_start;
  int vw, vh;
  viewport(s, &vw, &vh);
  bool vertical = s->vscroll != 0;
  float speed = std::fabs(vertical ? s->vy : s->vx);
  bool fits = vertical ? s->content_h < vh : s->content_w < vw;
  long dx = 0, dy = 0;
  // The condition is written as "not still running" so that a speed that is not a number also ends
  // the fling, as it fails the comparison. Speed is in pixels per 1/60 s. When a spring starts
  // here, its first movement comes with the next step.
  if (s->state == GR_SCROLL_FLING && !(elapsed < s->decay && speed > 0.15f && !fits)) {
    if (!start_spring(s, now)) finish(s);
    return;
  }
  if (s->state == GR_SCROLL_SPRING) {
    // The end is judged by the offsets reached, not by the time. The stop event therefore goes out
    // on a later step than the one that wrote the target.
    bool done = (!s->vscroll || *s->req_y == s->target_y) && (!s->hscroll || *s->req_x == s->target_x);
    if (done) {
      finish(s);
      return;
    }
    const gr_tween_t* easein = gr_tween_find(s->app, "easein");
    int32_t t = elapsed > INT32_MAX ? INT32_MAX : (int32_t)elapsed;
    // The tween yields an absolute position, and the present offset is taken off so that the
    // shared code below can add a difference in both states. From -740 to -700, with the offset at
    // -720 and the tween at -710, dy is 10.
    if (s->vscroll)
      dy = (long)gr_animation_tween(t, (float)s->point_y, (float)s->target_y, k_spring_ms, easein) - *s->req_y;
    if (s->hscroll)
      dx = (long)gr_animation_tween(t, (float)s->point_x, (float)s->target_x, k_spring_ms, easein) - *s->req_x;
  } else {
    // Counts whole 1/60 s frames since the last step, at least one. After 55 ms n is 3: a vy of 10
    // moves 30 pixels, and with a friction of 0.9 it drops to 7.29, as three single steps of
    // friction would make it.
    double n = std::floor((double)(now - s->last_update) * 0.06);
    if (n < 1) n = 1;
    float vx = s->vx * (float)n, vy = s->vy * (float)n;
    // Converting an infinite or undefined float to an integer is undefined behaviour, so such a
    // speed moves nothing.
    dx = std::isfinite(vx) ? (long)vx : 0;
    dy = std::isfinite(vy) ? (long)vy : 0;
    float f = std::pow(s->friction, (float)n);
    s->vx *= f;
    s->vy *= f;
  }
  // Remembered before the axes are handled, because the x part may switch the state to a spring,
  // and the y part must still treat this step as a fling and check its bounds.
  bool springing = s->state == GR_SCROLL_SPRING;
  if (s->hscroll) {
    long x = (long)*s->req_x + dx;
    // A fling that runs past a bound stops on it and springs to the content's edge. With a
    // viewport of 300, content of 1000 and a bounce of 50, an x of -770 is set to -750 and the
    // spring's target is -700. The y offset is given as both start and target, so it has no way to
    // go.
    if (!springing && (x < s->min_x || x > s->max_x)) {
      x = x < s->min_x ? s->min_x : s->max_x;
      begin_spring(s, (int32_t)x, *s->req_y, x == s->min_x ? (int32_t)low_limit(vw, s->content_w) : 0, *s->req_y, now);
    }
    write_offset(s, "grd_xoffset", x);
  }
  if (s->vscroll) {
    long y = (long)*s->req_y + dy;
    if (!springing && (y < s->min_y || y > s->max_y)) {
      y = y < s->min_y ? s->min_y : s->max_y;
      // begin_spring overwrites both axes. If the x part has just started a spring, its target is
      // passed on so that x still returns to its edge.
      int32_t tx = s->state == GR_SCROLL_SPRING ? s->target_x : *s->req_x;
      begin_spring(s, *s->req_x, (int32_t)y, tx, y == s->min_y ? (int32_t)low_limit(vh, s->content_h) : 0, now);
    }
    write_offset(s, "grd_yoffset", y);
  }
  damage_owner(s);
  s->last_update = now;
}

// The scroller of an action's target: the table, else the event's layer instance.
gr_scroll_info_t* find_scroller(gr_action_context_t* ctx, const char* what) {
  gr_control_t* c = ctx ? ctx->control : nullptr;
  void* target = ctx ? ctx->target : nullptr;
  // The target's type is not known here, so its first 32 bits are read as the kind. A table given
  // as target takes precedence over the context's control.
  if (target && *(uint32_t*)target == GR_KIND_TABLE) c = (gr_control_t*)target;
  gr_scroll_info_t* s = nullptr;
  if (c && c->kind == GR_KIND_TABLE && c->table) {
    s = (gr_scroll_info_t*)c->table->scroller;
  } else if (ctx && ctx->instance) {
    s = (gr_scroll_info_t*)ctx->instance->scroller;
    // A layer's scroller gets its owner on first use, while a table's is set in
    // gr_table_setup_scroll.
    if (s && !s->owner) s->owner = ctx->instance;
  } else {
    gre_app_log(ctx ? ctx->app : nullptr, 0, "%s with no control/layer/context (%p)", what, (void*)ctx);
    return nullptr;
  }
  // ctx cannot be null at this point, as both branches that lead here have read from it.
  if (!s) gre_app_log(ctx->app, 0, "No Scroll Info allocated (%p)", (void*)ctx);
  return s;
}

bool touch_point(gr_action_context_t* ctx, int* x, int* y) {
  gr_event_t* ev = ctx->event;
  // The coordinates are two signed 16-bit numbers at bytes 10 and 12, hence 14 bytes at least. On
  // failure x and y stay untouched, and the release relies on that for its defaults.
  if (!ev || !ev->data || ev->data_size < 14) return false;
  int16_t px, py;
  memcpy(&px, (char*)ev->data + 10, 2);
  memcpy(&py, (char*)ev->data + 12, 2);
  *x = px;
  *y = py;
  return true;
}

void action_scroller_press(gr_action_context_t* ctx, const char*, gr_arg_map_t*, void*) {
  gr_scroll_info_t* s = find_scroller(ctx, "scroller_press");
  int x, y;
  if (!s || !touch_point(ctx, &x, &y)) return;
  if (!s->app) s->app = ctx->app;
  // The timer is created at the first press and used again for later flings.
  if (!s->timer) {
    gr_timermgr_t* tm = s->app && s->app->managers ? s->app->managers->timer : nullptr;
    if (tm) s->timer = gr_timer_create(tm, scroll_trigger_cb, nullptr, s);
  }
  // Options are read again at each press, so changed values take effect with the next gesture.
  gr_scroller_parse_args(s);
  switch (s->state) {
    case GR_SCROLL_FLING:
      // A press on moving content catches it: the scroll ends with a cancel event in place of the
      // stop event, and the speed is dropped.
      emit(s, K_SCROLL_CANCEL);
      s->vx = s->vy = 0;
      stop_timer(s);
      [[fallthrough]];
    case GR_SCROLL_IDLE:
    case GR_SCROLL_PRESSED:
    case 2:
      s->state = GR_SCROLL_PRESSED;
      s->last_update = now_ms();
      s->point_x = x;
      s->point_y = y;
      break;
    default: break;  // springing back or dragging
  }
}

// Runs once when a drag starts. The drag and the fling after it use these bounds. A viewport of
// 300, content of 1000 and a bounce of 50 give -750 to 50. Content smaller than the viewport gets
// 0 as its lower bound and can be pulled only in the positive direction.
void set_bounds(gr_scroll_info_t* s) {
  int vw, vh;
  viewport(s, &vw, &vh);
  if (s->hscroll) {
    s->min_x = s->content_w < vw ? 0 : (int32_t)((long)vw - s->content_w - s->bounce);
    s->max_x = s->bounce;
  }
  if (s->vscroll) {
    s->min_y = s->content_h < vh ? 0 : (int32_t)((long)vh - s->content_h - s->bounce);
    s->max_y = s->bounce;
  }
}

void action_scroller_motion(gr_action_context_t* ctx, const char*, gr_arg_map_t*, void*) {
  gr_scroll_info_t* s = find_scroller(ctx, "scroller_motion");
  int x, y;
  if (!s || !touch_point(ctx, &x, &y)) return;
  int64_t now = now_ms();
  if (s->state == GR_SCROLL_PRESSED) {
    // Only movement along an axis that scrolls counts, so a sideways swipe on a vertical list does
    // not start a drag.
    bool moved = (s->vscroll && std::abs(y - s->point_y) > k_drag_threshold) ||
                 (s->hscroll && std::abs(x - s->point_x) > k_drag_threshold);
    if (!moved) return;
    s->state = GR_SCROLL_DRAG;
    // The finger's position is taken anew, so the content starts from where it is and does not
    // jump by the distance of the threshold. This motion itself moves nothing.
    s->point_x = x;
    s->point_y = y;
    emit(s, K_DRAG_START);
    set_bounds(s);
    return;
  }
  if (s->state != GR_SCROLL_DRAG) return;
  float f = (float)((double)(now - s->last_update) * 0.06);
  // Motions less than one frame apart count as a full frame, which avoids a division by zero and
  // absurd speeds.
  if (f < 1.0f) f = 1.0f;
  s->last_update = now;
  // From the requested offsets: motions that arrive before the owner applied the
  // last one add up instead of overwriting each other.
  if (s->hscroll) {
    long d = x - s->point_x;
    // The speed is smoothed with four parts new to one part old, in the pixels per 1/60 s that
    // auto_scroll_cb expects. 20 pixels in 2 frames with an old speed of 5 give 10 * 0.8 + 5 * 0.2
    // = 9.
    s->vx = ((float)d / f) * 0.8f + s->vx * 0.2f;
    long nx = (long)*s->req_x + d;
    nx = nx < s->min_x ? s->min_x : nx > s->max_x ? s->max_x : nx;
    write_offset(s, "grd_xoffset", nx);
  }
  if (s->vscroll) {
    long d = y - s->point_y;
    s->vy = ((float)d / f) * 0.8f + s->vy * 0.2f;
    long ny = (long)*s->req_y + d;
    ny = ny < s->min_y ? s->min_y : ny > s->max_y ? s->max_y : ny;
    write_offset(s, "grd_yoffset", ny);
  }
  // Distances are measured from one motion to the next, so the reference point moves along with
  // the finger.
  s->point_x = x;
  s->point_y = y;
  damage_owner(s);
}

// Tests the content's own limits without the bounce. For content smaller than the viewport the
// lower limit is positive, so the result is false.
bool within(long v, int view, int content) { return v >= (long)view - content && v <= 0; }

void action_scroller_release(gr_action_context_t* ctx, const char*, gr_arg_map_t*, void*) {
  gr_scroll_info_t* s = find_scroller(ctx, "scroller_release");
  if (!s) return;
  if (s->state == GR_SCROLL_PRESSED || s->state == 2) {
    s->state = GR_SCROLL_IDLE;  // a tap
    return;
  }
  if (s->state != GR_SCROLL_DRAG) return;
  // If the event carries no coordinates, these defaults make the distance 0 and the time since the
  // last motion alone decides.
  int x = s->point_x, y = s->point_y;
  touch_point(ctx, &x, &y);
  int64_t now = now_ms();
  s->state = GR_SCROLL_FLING;
  emit(s, K_DRAG_STOP);
  // A finger that moved more than 2 pixels since the last motion, or whose last motion was at most
  // 200 ms ago, counts as flinging. Otherwise it was held still before the release.
  bool fling = (s->hscroll && std::abs(x - s->point_x) > 2) || (s->vscroll && std::abs(y - s->point_y) > 2) ||
               now - s->last_update <= 200;
  if (!fling) {
    int vw, vh;
    viewport(s, &vw, &vh);
    // Held still, the content simply stays unless it was pulled past an edge. In that case the
    // timer is started below and its steps lead to the spring.
    bool stop = s->bounce == 0 || (s->vscroll && within(*s->req_y, vh, s->content_h)) ||
                (s->hscroll && within(*s->req_x, vw, s->content_w));
    if (stop) {
      s->state = GR_SCROLL_IDLE;
      return;
    }
  }
  emit(s, K_SCROLL_START);
  // decay is measured from this moment, and the first step must not count the time before the
  // release as frames.
  s->phase_start = now;
  s->last_update = now;
  if (s->timer) gr_timer_set(s->timer, k_tick_ms, k_tick_ms);
}

// The numbers are the cases of scroll_parse, and the entry with a null name ends the list.
const gr_arg_def_t k_scroll_args[] = {{0, "scrollable", "4s1"}, {1, "bounce", "4s1"},   {2, "decay", "4s1"},
                                      {3, "vscroll", "4s1"},    {4, "hscroll", "4s1"},  {5, "friction", "4s1"},
                                      {0, nullptr, nullptr}};

void scroll_parse(uint32_t id, void* value, void* user) {
  gr_scroll_info_t* s = (gr_scroll_info_t*)user;
  // The six definitions share the format "4s1", so the value can be read as a 32-bit integer
  // before the id is looked at.
  int32_t v = *(int32_t*)value;
  switch (id) {
    case 0:
      if (v) s->sflags |= k_scrollable;
      else s->sflags &= ~k_scrollable;
      break;
    case 1: s->bounce = v < 0 ? 0 : v; break;
    case 2: s->decay = v < 0 ? 0 : v; break;
    case 3: s->vscroll = v; break;
    case 4: s->hscroll = v; break;
    // Turns a percentage into the factor applied to the speed per 1/60 s: 0 gives 1.0, 20 gives
    // 0.9 and 100 gives 0.5. The factor stays between 0.5 and 1, so friction cannot speed up or
    // reverse a fling.
    case 5: {
      int p = v < 0 ? 0 : v > 100 ? 100 : v;
      s->friction = 1.0f - (float)p * 0.01f * 0.5f;
      break;
    }
  }
}

}  // namespace

extern "C" {

// Needs app to be set, and leaves the options as they are without it. The context carries the
// table and its layer, or the instance's layer, for references in the arguments to be resolved
// against.
void gr_scroller_parse_args(gr_scroll_info_t* s) {
  if (!s || !s->args || !s->app) return;
  gr_model_context_t m;
  memset(&m, 0, sizeof m);
  m.app = s->app;
  gr_control_t* t = owner_table(s);
  if (t) {
    m.control = t;
    m.layer = t->layer;
  } else if (s->owner) {
    m.layer = ((gr_layer_instance_t*)s->owner)->layer;
  }
  gr_argmap_parse(&m, s->args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS, k_scroll_args, scroll_parse, s);
}

// The timer holds the record as its argument, so this has to run before the record is freed.
// Clearing the pointer makes a second call harmless and lets a later press create a new timer.
void gr_scroller_stop(gr_scroll_info_t* s) {
  if (!s || !s->timer) return;
  gr_timer_destroy(s->timer);
  s->timer = nullptr;
}

// Runs one step directly, without timer or queue. It moves something only during a fling or a
// spring.
void gr_scroller_step(gr_scroll_info_t* s) {
  if (s) auto_scroll_cb(nullptr, s);
}

// A control that is no table or has no scroller also yields 0.
int gr_table_scroller_state(gr_control_t* t) {
  if (!t || !t->table || !t->table->scroller) return 0;
  return ((gr_scroll_info_t*)t->table->scroller)->state;
}

void gr_scroller_add_actions(gr_application_t* app) {
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (!am || !am->add_action) return;
  am->add_action(am, "gra.table.press", action_scroller_press, app);
  am->add_action(am, "gra.table.release", action_scroller_release, app);
  am->add_action(am, "gra.table.motion", action_scroller_motion, app);
  // A finger that leaves the table ends the gesture exactly as a release does.
  am->add_action(am, "gra.table.outbound", action_scroller_release, app);
}

}  // extern "C"
