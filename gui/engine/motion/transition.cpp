// Screen transitions: "gra.screen" replaces the current screen at once,
// "gra.screen.fade" cross-fades to the new one on a timer; any other unregistered
// "gra.screen..." name is a replace. Both send the show and hide events before and
// after, unrealise the old screen's controls and realise the new one's. A fade
// either blends two display layers (with more than one usable) or draws both
// screens into off-screen buffers and blends them into the transition target each
// frame; "layers=delta" keeps the instances both screens share at the bottom and
// top out of the blend. "gra.screen.hold" and ".release" group data changes into
// one redraw.
//
// While a transition runs the screen actions are unregistered (a second one is not
// performed), hit tests find nothing and data changes wait for the end, when the
// new screen is drawn once more. The frame rate is clamped to 1 .. 1000 (none: the
// application's), so the frame period is never 0.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/engine/motion/motion.h"

namespace {

constexpr uint32_t kFmtARGB8888 = 0x7888820;
// T_PER_LAYER is set once both display layers are ready; drawing, frame handling and cleanup
// choose their path by it.
constexpr uint32_t T_DELTA = 1, T_PER_LAYER = 2;

// State of one running transition. start_transition creates it and publishes it in the screen
// manager; the complete callback, or an abort, frees it. The three function pointers are what
// makes it a replace or a fade.
struct transition {
  gr_application_t* app;
  gr_screenmgr_t* sm;
  gr_rendermgr_t* rm;
  gr_timer_t* timer;
  // Owned surfaces, used by the buffer variant of the fade. The first two are blended each frame;
  // the other two hold shared instances and stay null without them.
  void *new_buf, *old_buf, *below_buf, *above_buf;
  gr_layer_instance_t* instance;  // shows the frames
  void* target;                   // its display layer
  void* layers[2];                // per-layer fade: old, new
  const gr_tween_t* tween;
  gr_screen_t* new_screen;
  gr_rect_t frame;
  int width, height;
  uint32_t format;
  std::string new_name, old_name, rate;
  // Counts of shared instances at either end of the stack, with -1 for none.
  int shared_top, shared_bottom;
  int frames_drawn;
  int fps, duration;
  // ticks counts timer periods, including missed ones, and is compared with total_frames;
  // frames_drawn counts what was really drawn.
  int total_frames, ticks;
  uint32_t flags;
  int period;
  int64_t start, end;
  int (*init)(transition* t);
  void (*draw)(transition* t, int64_t elapsed);
  void (*complete)(transition* t);
};

// Several members of the result are pointers into the screen manager's state, so writing through
// them, as with *a.transition, changes the manager and not the copy.
gr_screen_access_t access_of(gr_screenmgr_t* sm) {
  gr_screen_access_t a;
  memset(&a, 0, sizeof a);
  gr_screenmgr_access(sm, &a);
  return a;
}

gr_iomgr_t* app_io(gr_application_t* app) { return app && app->managers ? app->managers->io : nullptr; }

void action_screen_replace(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*);
void action_screen_fade(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*);
void handle_unknown_screen_transition(gr_action_context_t* ctx, const char* action, gr_arg_map_t* args);
void frame_listener(gr_iomgr_t*, gr_event_t*, void* user);

// Registered only while no transition runs: the transition actions and, with the
// software cursor, the pointer's motion.
void add_transitions(gr_application_t* app) {
  gr_actionmgr_t* am = app->managers->action;
  am->add_action(am, "gra.screen", action_screen_replace, app);
  am->add_action(am, "gra.screen.fade", action_screen_fade, app);
  am->add_unknown_handler(am, handle_unknown_screen_transition);
  gr_screenmgr_cursor_follow(app->managers->screen, 1);
}

// Must undo exactly what add_transitions registers, or an action would stay reachable during a
// transition or be registered twice after it.
void rem_transitions(gr_application_t* app) {
  gr_actionmgr_t* am = app->managers->action;
  am->rem_action(am, "gra.screen");
  am->rem_action(am, "gra.screen.fade");
  am->rem_unknown_handler(am, handle_unknown_screen_transition);
  gr_screenmgr_cursor_follow(app->managers->screen, 0);
}

void screen_event(gr_application_t* app, const char* name, const std::string& screen) {
  gr_iomgr_t* io = app_io(app);
  if (!io) return;
  // The data is the screen name with its terminating null, hence size + 1: "main" is sent as 5
  // bytes.
  gr_event_t ev = {name, screen.c_str(), "1s0 name", 0, (int32_t)screen.size() + 1, (void*)screen.c_str()};
  io->trigger_event(io, &ev);
}

// Phase 0 runs before anything is drawn, phase 1 from transition_fini once the new screen is up.
void transition_events(transition* t, int phase) {
  gr_screen_access_t a = access_of(t->sm);
  gr_application_t* app = t->app;
  if (phase == 0) {
    gr_control_t* f = *a.focus;
    if (f) {
      // The event's target is "layer.control", built while the focus is still known; the focus is
      // cleared right after the event.
      std::string target = std::string(f->layer && f->layer->name ? f->layer->name : "") + "." + f->name;
      gr_iomgr_t* io = app_io(app);
      gr_event_t ev = {"gre.lostfocus", target.c_str(), nullptr, 0, 0, nullptr};
      if (io) io->trigger_event(io, &ev);
      *a.focus = nullptr;
    }
    // Set before the events below go out, so that code reacting to them already finds the
    // transition running.
    __atomic_store_n(a.in_transition, 1, __ATOMIC_RELEASE);
    rem_transitions(app);
  } else if (phase == 1) {
    // Focus is rebuilt for the new screen before the actions return and the flag is cleared.
    gr_screen_build_focus(t->sm, t->new_screen, nullptr);
    add_transitions(app);
    __atomic_store_n(a.in_transition, 0, __ATOMIC_RELEASE);
  } else {
    gre_app_log(app, 0, "Invalid transition type");
    return;
  }
  const char* show = phase == 0 ? "gre.screenshow.pre" : "gre.screenshow.post";
  const char* hide = phase == 0 ? "gre.screenhide.pre" : "gre.screenhide.post";
  if (!t->new_name.empty()) screen_event(app, show, t->new_name);
  if (!t->old_name.empty()) screen_event(app, hide, t->old_name);
  if (phase == 0 && t->sm->control_iterate) {
    // The current screen is still the old one here. Its controls are unrealised before those of
    // the new screen are realised.
    gr_screen_t* cur = t->sm->get_current_screen(t->sm);
    if (cur) t->sm->control_iterate(t->sm, cur, gr_screen_control_unrealize_cb, t->rm);
    if (t->new_screen && gr_darray_size(t->new_screen->instances) > 0)
      t->sm->control_iterate(t->sm, t->new_screen, gr_screen_control_realize_cb, t->rm);
  }
}

// Safe to repeat, because each pointer is nulled after its surface is freed; the end of a fade
// calls it once directly and again through free_transition.
void free_buffers(transition* t) {
  void** bufs[] = {&t->new_buf, &t->old_buf, &t->below_buf, &t->above_buf};
  for (void** b : bufs) {
    if (*b && t->rm && t->rm->surface_free) t->rm->surface_free(t->rm, *b);
    *b = nullptr;
  }
}

void free_transition(transition* t) {
  // The timer goes first, since its callback holds t.
  if (t->timer) gr_timer_destroy(t->timer);
  free_buffers(t);
  delete t;
}

// Common end of replace, fade and failed start, called after the new screen has been rendered. It
// frees t through the complete callback, so callers must not touch t afterwards.
void transition_fini(transition* t) {
  gr_screen_access_t a = access_of(t->sm);
  t->end = gr_snapshot_time();
  int ms = (int)(t->end - t->start);
  *a.trans_frames = t->frames_drawn;
  *a.trans_duration = ms;
  // For example 30 frames in 500 ms log as 60.00; a duration of 0 ms logs 0.0 instead of dividing
  // by zero.
  gre_app_log(t->app, 5, "Transition: frames=%d duration=%d fps=%.2f", t->frames_drawn, ms,
              ms > 0 ? t->frames_drawn * 1000.0 / ms : 0.0);
  transition_events(t, 1);
  // Copied out because t is gone by the time of the last render below.
  gr_screen_t* screen = t->new_screen;
  gr_screenmgr_t* sm = t->sm;
  gr_iomgr_t* io = app_io(t->app);
  // The listener is registered with t as its data, so it has to be removed before t is freed.
  if (io) io->rem_listener(io, frame_listener, t);
  *a.transition = nullptr;
  t->complete(t);
  // Reading and clearing in one atomic step means a refresh requested at the same moment is either
  // drawn now or left set, not lost.
  if (__atomic_exchange_n(a.refresh, 0, __ATOMIC_ACQ_REL)) sm->render(sm, screen, 3);
}

/* Replace ----------------------------------------------------------------------- */

int replace_init(transition* t) {
  t->sm->render(t->sm, t->new_screen, 3);
  transition_fini(t);
  // Returning 0 tells ev_ready there is nothing left to do; t has already been freed by
  // transition_fini.
  return 0;
}

void replace_complete(transition* t) { free_transition(t); }

/* Fade -------------------------------------------------------------------------- */

void fade_complete(transition* t) {
  // The new screen was rendered before this runs. Both layers are hidden, the new screen's first,
  // before they are released.
  if (t->flags & T_PER_LAYER) {
    uint32_t hidden = 0;
    for (int i = 1; i >= 0; --i)
      if (t->layers[i]) t->rm->layer_set_attr(t->rm, t->layers[i], 3, &hidden, 4);
    for (int i = 0; i < 2; ++i) gr_screenmgr_release_display_layer(t->sm, i);
  }
  free_transition(t);
}

void fade_draw(transition* t, int64_t elapsed) {
  gr_rendermgr_t* rm = t->rm;
  const gr_tween_t* tw = t->tween;
  // The tween function takes 32-bit time, so a longer elapsed time is capped instead of wrapping
  // to a negative one.
  int32_t e = elapsed > INT32_MAX ? INT32_MAX : (int32_t)elapsed;
  float v = tw && tw->fn ? tw->fn(e, 0.0f, 255.0f, t->duration, tw->data) : 255.0f;
  // Tweens may overshoot: 270 becomes 255, -12 becomes 0 and 127.5 is cut to 127. NaN or infinity
  // counts as 255, tested first because converting such a value to an integer is undefined.
  uint32_t alpha = !std::isfinite(v) || v >= 255.0f ? 255u : v <= 0.0f ? 0u : (uint32_t)v;
  if (t->flags & T_PER_LAYER) {
    uint32_t one = 1;
    // No pixels are drawn in this variant: both screens are already in their layers and only the
    // upper layer's alpha changes. The alpha is set before the layer is made visible.
    rm->layer_set_attr(rm, t->layers[1], 6, &alpha, 4);
    rm->layer_set_attr(rm, t->layers[1], 3, &one, 4);
    return;
  }
  rm->draw_begin(rm, nullptr, t->target);
  // The old screen is laid down first and the new one blended over it. Alpha is disabled again so
  // that it covers just the second blit.
  rm->draw_blit(rm, t->old_buf, &t->frame, nullptr, &t->frame);
  rm->draw_enable(rm, 2, &alpha, 4);
  rm->draw_blit(rm, t->new_buf, &t->frame, nullptr, &t->frame);
  rm->draw_disable(rm, 2);
  rm->draw_end(rm);
}

// A buffer of the whole frame with a screen's instances from low to high index
// (-1: no bound) drawn into it.
void* screen_buffer(transition* t, gr_screen_t* s, uint32_t fmt, int sflags, int low, int high, int rflags) {
  void* b = t->rm->surface_create(t->rm, (int)fmt, t->width, t->height, 0, 0, 0, sflags);
  if (!b) return nullptr;
  t->sm->flatten(t->sm, s, b, nullptr, low, high, rflags);
  return b;
}

// The new and old buffers are required, and failure of either gives -1. The shared buffers are
// optional: frame_listener skips the ones that are null.
int fill_buffers(transition* t) {
  gr_screen_t* cur = t->sm->get_current_screen(t->sm);
  uint32_t display = kFmtARGB8888;
  if (t->target) t->rm->layer_get_attr(t->rm, t->target, 2, &display, 4);
  bool bottom = t->shared_bottom > 0, top = t->shared_top > 0;
  // With a shared bottom the blended buffers lie over below_buf, so they need an alpha channel;
  // otherwise the display layer's own format is used.
  t->format = bottom ? kFmtARGB8888 : display;
  int sflags = bottom ? 0 : 2;
  // Index of the last instance that is not shared: 5 instances with 2 shared on top give 2.
  // shared_count stops short of a whole list, so the result can't fall to -1, which would mean no
  // bound.
  auto high_of = [&](gr_screen_t* s) { return top ? gr_darray_size(s->instances) - t->shared_top - 1 : -1; };
  int low = bottom ? t->shared_bottom : -1;
  t->new_buf = screen_buffer(t, t->new_screen, t->format, sflags, low, high_of(t->new_screen), 66);
  if (!t->new_buf) return -1;
  t->old_buf = screen_buffer(t, cur, t->format, sflags, low, high_of(cur), 66);
  if (!t->old_buf) {
    free_buffers(t);
    return -1;
  }
  // Shared instances are taken from the current screen. With 5 instances, 1 shared below and 2 on
  // top, below_buf gets index 0 and above_buf indexes 3 and up.
  if (bottom) t->below_buf = screen_buffer(t, cur, display, 0, -1, t->shared_bottom - 1, 16);
  if (top) t->above_buf = screen_buffer(t, cur, kFmtARGB8888, 0, gr_darray_size(cur->instances) - t->shared_top, -1, 32);
  return 0;
}

// Puts the old screen in layer 0 and the new one in layer 1. On failure the layers obtained so far
// stay in t->layers, where fade_init finds and releases them.
int layer_fade_init(transition* t) {
  gr_rendermgr_t* rm = t->rm;
  gr_screen_t* cur = t->sm->get_current_screen(t->sm);
  for (int i = 0; i < 2; ++i) {
    t->layers[i] = gr_screenmgr_display_layer(t->sm, nullptr, i);
    if (!t->layers[i]) return -1;
    if (rm->layer_config(rm, t->layers[i], 0, 0, (int16_t)(t->width - 1), (int16_t)(t->height - 1),
                         (int)kFmtARGB8888, 1) == -1)
      return -1;
  }
  // Each screen is flattened once; the frames that follow just change an attribute.
  t->sm->flatten(t->sm, cur, nullptr, t->layers[0], -1, -1, 2);
  t->sm->flatten(t->sm, t->new_screen, nullptr, t->layers[1], -1, -1, 2);
  int16_t rect[4] = {0, 0, (int16_t)(t->width - 1), (int16_t)(t->height - 1)};
  rm->layer_set_attr(rm, t->layers[0], 1, rect, 8);
  rm->layer_set_attr(rm, t->layers[1], 1, rect, 8);
  uint32_t one = 1, zero = 0, none = 0;
  // The old screen shows at once, while the new one gets alpha 0 and stays hidden until the first
  // fade_draw.
  rm->layer_set_attr(rm, t->layers[0], 3, &one, 4);
  rm->layer_set_attr(rm, t->layers[1], 6, &none, 4);
  rm->layer_set_attr(rm, t->layers[1], 3, &zero, 4);
  // Set last, so a failure part way leaves the flag clear and the buffer variant can take over.
  t->flags |= T_PER_LAYER;
  return 0;
}

// Missed periods count as ticks: the last tick still comes after the duration.
int screen_animate(gr_timer_t*, void* arg, int dropped) {
  transition* t = (transition*)arg;
  // With total_frames 30 and no missed periods, ticks runs from 0 to 30 and 31 events are sent.
  // The tick itself draws nothing; frame_listener does that and judges the end by elapsed time.
  if (t->ticks > t->total_frames) return 1;
  t->ticks += 1 + (dropped > 0 ? dropped : 0);
  gr_iomgr_t* io = app_io(t->app);
  gr_event_t ev = {"transition", nullptr, nullptr, 0, 0, nullptr};
  if (io) io->trigger_event(io, &ev);
  return 0;
}

int transition_start(transition* t) {
  t->period = gr_motion_period(t->app, t->fps);
  // Rounded up so the ticks cover the whole duration: 500 ms at a period of 16 gives 32. Duration
  // 0 gives 0, and the first tick then ends the transition.
  t->total_frames = t->duration > 0 ? (t->duration + t->period - 1) / t->period : 0;
  gr_iomgr_t* io = app_io(t->app);
  gr_timermgr_t* tm = t->app->managers->timer;
  // Listening starts before the timer is armed, so the first tick has a receiver. If the timer
  // can't be created, the listener is taken off again.
  if (!io || !tm || io->add_listener(io, "transition", frame_listener, t) < 0) return -1;
  t->timer = gr_timer_create(tm, screen_animate, nullptr, t);
  if (!t->timer) {
    io->rem_listener(io, frame_listener, t);
    return -1;
  }
  t->frames_drawn = 0;
  t->start = gr_snapshot_time();
  gr_timer_set(t->timer, t->period, t->period);
  return 0;
}

int fade_init(transition* t) {
  gr_screen_access_t a = access_of(t->sm);
  // Two display layers are preferred. When they can't be set up the buffers are tried, but a
  // failing transition_start is returned as it is.
  if (a.usable > 1 && layer_fade_init(t) == 0) return transition_start(t);
  if (t->flags & T_PER_LAYER) t->flags &= ~T_PER_LAYER;
  // Gives back layers from a failed attempt before layer 0 is requested again, this time as the
  // target for the blended frames.
  for (int i = 0; i < 2; ++i)
    if (t->layers[i]) gr_screenmgr_release_display_layer(t->sm, i);
  t->layers[0] = t->layers[1] = nullptr;
  t->target = gr_screenmgr_display_layer(t->sm, t->instance, 0);
  if (!t->target || fill_buffers(t) != 0) return -1;
  return transition_start(t);
}

void blit_whole(transition* t, void* buf) {
  gr_rendermgr_t* rm = t->rm;
  // Has its own begin and end, so it must be called outside the pair in fade_draw.
  rm->draw_begin(rm, nullptr, t->target);
  rm->draw_blit(rm, buf, &t->frame, nullptr, &t->frame);
  rm->draw_end(rm);
}

void frame_listener(gr_iomgr_t*, gr_event_t*, void* user) {
  transition* t = (transition*)user;
  gr_rendermgr_t* rm = t->rm;
  int64_t elapsed = gr_snapshot_time() - t->start;
  // The fade ends once less than about a third of a period is left. With 500 ms and a period of
  // 16, elapsed 494 still draws (494 + 5 < 500), while 495 finishes.
  if (elapsed + t->period / 3 < t->duration) {
    // If the display can't start a frame, this one is dropped uncounted and the next tick tries
    // again with a later elapsed time.
    if (rm->display_start(rm) == -1) return;
    bool per_layer = t->flags & T_PER_LAYER;
    // Drawn from the bottom up: shared background, blended middle, shared top. Another order would
    // cover the wrong instances.
    if (t->below_buf && !per_layer) blit_whole(t, t->below_buf);
    if (t->draw) t->draw(t, elapsed);
    if (t->above_buf && !per_layer) blit_whole(t, t->above_buf);
    if (!per_layer) rm->layer_flip(rm, t->target, &t->frame);
    rm->display_update(rm);
    t->frames_drawn++;
    gre_app_log(t->app, 5, "Transition time: %lld/%d Frames: %d", (long long)elapsed, t->duration, t->frames_drawn);
    return;
  }
  // The timer is stopped before the buffers go. The new screen is then drawn in the ordinary way,
  // and transition_fini comes last because it frees t.
  gr_timer_set(t->timer, 0, 0);
  free_buffers(t);
  t->shared_top = t->shared_bottom = -1;
  t->sm->render(t->sm, t->new_screen, 3);
  transition_fini(t);
}

/* Starting ---------------------------------------------------------------------- */

enum { A_SCREEN, A_RATE, A_FRAMES, A_FPS, A_DURATION, A_LAYERS };
const gr_arg_def_t k_args[] = {{A_SCREEN, "screen", "1s0"}, {A_RATE, "rate", "1s0"},
                               {A_FRAMES, "frames", "4u1"}, {A_FPS, "fps", "4u1"},
                               {A_DURATION, "duration", "4u1"}, {A_LAYERS, "layers", "1s0"},
                               {0, nullptr, nullptr}};

struct parsed {
  // The numbers and names are written straight into the transition; the other fields hold what is
  // needed only while starting.
  transition* t = nullptr;
  bool has_screen = false, frames = false;
  std::string layers;
};

void take_arg(uint32_t id, void* v, void* user) {
  parsed* p = (parsed*)user;
  switch (id) {
    case A_SCREEN:
      p->t->new_name = (const char*)v;
      p->has_screen = true;
      break;
    case A_RATE: p->t->rate = (const char*)v; break;
    case A_FRAMES:
      p->frames = true;
      // "frames" and "fps" fill the same field, so if both are given the one parsed later counts.
      p->t->fps = (int)*(uint32_t*)v;
      break;
    case A_FPS: p->t->fps = (int)*(uint32_t*)v; break;
    case A_DURATION: p->t->duration = (int)*(uint32_t*)v; break;
    case A_LAYERS: p->layers = (const char*)v; break;
  }
}

bool same_place(gr_layer_instance_t* a, gr_layer_instance_t* b) {
  // Shared means the very same layer at the same offset; nothing else about the instances is
  // compared.
  return a->layer == b->layer && a->x == b->x && a->y == b->y;
}

// Instances both screens share from the bottom (from the top): -1 for none, or
// when the run reaches the end of either list without a difference.
int shared_count(gr_screen_t* a, gr_screen_t* b, bool from_top) {
  // For [bg, menu, list] and [bg, menu, info] the count from the bottom is 2, and from the top -1
  // because the first pair differs. The indexes run from each list's own end, so lengths may
  // differ.
  int na = gr_darray_size(a->instances), nb = gr_darray_size(b->instances);
  int n = 0;
  for (;; ++n) {
    if (n >= na || n >= nb) return -1;
    gr_layer_instance_t* x = *(gr_layer_instance_t**)gr_darray_item(a->instances, from_top ? na - 1 - n : n);
    gr_layer_instance_t* y = *(gr_layer_instance_t**)gr_darray_item(b->instances, from_top ? nb - 1 - n : n);
    if (!same_place(x, y)) break;
  }
  return n > 0 ? n : -1;
}

void ev_ready(gr_iomgr_t*, void* data) {
  transition* t = (transition*)data;
  // After a 0 result t may already be freed, as with a replace, so it must not be used.
  if (t->init(t) == 0) return;
  gre_app_log(t->app, 1, "ScreenMgr: Unable to initialize transition");
  free_buffers(t);
  if (t->timer) {
    gr_timer_destroy(t->timer);
    t->timer = nullptr;
  }
  // A fade that can't be set up ends like a replace: the new screen is drawn at once and the
  // closing events are still sent.
  t->sm->render(t->sm, t->new_screen, 3);
  transition_fini(t);
}

void start_transition(gr_action_context_t* ctx, gr_arg_map_t* args, bool fade) {
  gr_application_t* app = ctx ? ctx->app : nullptr;
  gr_screenmgr_t* sm = app && app->managers ? app->managers->screen : nullptr;
  if (!sm) return;
  // The parentheses zero the plain fields, so timer, buffers and layers start as null and the
  // cleanup code can test them.
  transition* t = new (std::nothrow) transition();
  if (!t) {
    if (fade) gre_app_log(app, 0, "Unable to allocate structure for fade transition");
    return;
  }
  t->app = app;
  t->sm = sm;
  t->rm = app->managers->render;
  t->init = fade ? fade_init : replace_init;
  t->draw = fade ? fade_draw : nullptr;
  t->complete = fade ? fade_complete : replace_complete;
  gr_screen_access_t a = access_of(sm);
  gr_screen_t* cur = sm->get_current_screen(sm);
  // Nothing starts without a current screen or while another transition is published. Up to that
  // publication t owns no timer or surface, so a plain delete is enough.
  if (!cur || *a.transition || !t->rm) {
    delete t;
    return;
  }
  parsed p;
  p.t = t;
  gr_model_context_t m;
  memset(&m, 0, sizeof m);
  m.app = app;
  m.control = ctx->control;
  m.layer = ctx->layer;
  if (args) gr_argmap_parse(&m, args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS, k_args, take_arg, &p);
  if (p.frames) gre_app_log(app, 1, "ScreenMgr: Using depricated *frames* in a transition, use *fps* instead");
  if (!p.has_screen) {
    gre_app_log(app, 1, "Transition to NULL screen");
    delete t;
    return;
  }
  t->new_screen = gr_application_find_screen(app, t->new_name.c_str());
  // A screen without instances is refused, just like an unknown name.
  if (!t->new_screen || gr_darray_size(t->new_screen->instances) == 0) {
    gre_app_log(app, 1, "Transition to invalid screen");
    delete t;
    return;
  }
  // Going to the screen already shown does nothing and sends no events.
  if (t->new_screen == cur) {
    delete t;
    return;
  }
  t->shared_top = t->shared_bottom = -1;
  t->old_name = cur->name ? cur->name : "";
  *a.transition = t;
  // Without "delta" both counts stay -1 and the whole of each screen is blended.
  if (p.layers == "delta") {
    t->flags |= T_DELTA;
    t->shared_bottom = shared_count(cur, t->new_screen, false);
    t->shared_top = shared_count(cur, t->new_screen, true);
  }
  t->width = app->width;
  t->height = app->height;
  t->frame = gr_rect_t{0, 0, (int16_t)(t->width - 1), (int16_t)(t->height - 1)};
  t->instance = a.flat ? a.flat : *(gr_layer_instance_t**)gr_darray_item(cur->instances, 0);
  t->tween = gr_tween_find(app, t->rate.empty() ? nullptr : t->rate.c_str());
  transition_events(t, 0);
  gr_iomgr_t* io = app_io(app);
  // ev_ready is handed to the I/O manager, or run right here if there is none or it refuses.
  // Either way t may be freed by then, so this has to stay the last statement.
  if (!io || io->trigger_callback(io, ev_ready, t) != 0) ev_ready(nullptr, t);
}

void action_screen_replace(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  start_transition(ctx, args, false);
}

void action_screen_fade(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  start_transition(ctx, args, true);
}

void handle_unknown_screen_transition(gr_action_context_t* ctx, const char* action, gr_arg_map_t* args) {
  // Compares the first 10 characters, the length of "gra.screen": "gra.screen.slide" becomes a
  // replace, and names outside that prefix are ignored.
  if (action && strncmp(action, "gra.screen", 10) == 0) start_transition(ctx, args, false);
}

void action_screen_hold(gr_action_context_t* ctx, const char*, gr_arg_map_t*, void*) {
  gr_datamgr_t* dm = ctx && ctx->app && ctx->app->managers ? ctx->app->managers->data : nullptr;
  if (dm) dm->hold_listener(dm);
}

void action_screen_release(gr_action_context_t* ctx, const char*, gr_arg_map_t*, void*) {
  gr_datamgr_t* dm = ctx && ctx->app && ctx->app->managers ? ctx->app->managers->data : nullptr;
  if (dm) dm->release_listener(dm);
}

}  // namespace

extern "C" {

// Drops a running transition without sending the closing events or drawing the new screen. The
// listener is removed first, because it holds the pointer that free_transition deletes.
void gr_screen_transition_abort(gr_screenmgr_t* sm) {
  gr_screen_access_t a = access_of(sm);
  transition* t = a.transition ? (transition*)*a.transition : nullptr;
  if (!t) return;
  gr_iomgr_t* io = app_io(t->app);
  if (io) io->rem_listener(io, frame_listener, t);
  *a.transition = nullptr;
  __atomic_store_n(a.in_transition, 0, __ATOMIC_RELEASE);
  free_transition(t);
}

void gr_screen_add_actions(gr_application_t* app) {
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (!am || !am->add_action) return;
  add_transitions(app);
  // Hold and release are registered once here and are not touched by rem_transitions, so they
  // remain available during a transition.
  am->add_action(am, "gra.screen.hold", action_screen_hold, app);
  am->add_action(am, "gra.screen.release", action_screen_release, app);
  gr_screen_focus_add_actions(am, app);
}

}  // extern "C"
