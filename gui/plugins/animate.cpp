// The animate plugin plays the application's animations: the actions
// "gra.animate", "gra.animate.stop", "gra.animate.pause" and "gra.animate.resume"
// start and control instances (keyed by their "id", else the animation's name),
// and one engine timer ticking at the application's frame rate advances them all.
// Each instance renders frames at its own animation's period, counted from its
// start, so a late tick skips no frame time but draws at the next due one. The
// variables of one tick are written between a hold and a release of the data
// listeners, which then run once for all of them.
//
// Actions and ticks run on the main loop; scripts may invoke the actions from other
// threads, so the table of running instances is guarded by a mutex. Data listeners
// are held while the mutex is taken, so no listener runs (and re-enters) under it.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui/engine/model.h"
#include "gui/engine/motion/motion.h"
#include "gui/plugins/plugins.h"

namespace {

struct animate_state;

struct step_state {
  uint32_t flags;  // bit 0 finished, bit 1 values taken
  float start, end;
  float offset, duration;
  gr_animation_task_t* task;
  const gr_tween_t* tween;  // resolved on first use
  // The step's variable and its format, found at its first frame: the instance's
  // context does not change and a variable keeps its format. Not kept for a key
  // that names the current screen, which transitions change.
  std::string key, format;
};

struct running_anim {
  gr_animation_t* anim;
  animate_state* plugin;
  gr_application_t* app;
  gr_control_t* control;  // model context of the starting action, for references
  gr_layer_t* layer;
  char* key;  // instance key: the id, else the animation's name
  char* id;   // or null
  char* target;
  int64_t start_time, end_time, next_frame;
  int64_t elapsed, paused_elapsed;
  int32_t frame, frame_base;
  int64_t length;
  int32_t iterations;
  int32_t paused;
  std::vector<step_state> steps[3];
};

struct animate_state {
  gr_application_t* app;
  gr_datamgr_t* dm;
  gr_string_map_t* running;  // instance key -> running_anim*
  pthread_mutex_t lock;
  gr_timer_t* tick;
  int64_t now;
  int32_t tick_period;
  uint8_t stopped;
  uint8_t initialised;
};

// MODE_DROP: the application is being freed without its loop having quit; the
// instances go without events or end values (the registry frees the animations).
enum { MODE_SILENT, MODE_COMPLETED, MODE_STOPPED, MODE_DROP };

const char* const k_actions[4] = {ANIMATE_ACTION_START, ANIMATE_ACTION_STOP, ANIMATE_ACTION_PAUSE,
                                  ANIMATE_ACTION_RESUME};

/* Values -------------------------------------------------------------------- */

bool is_ref(const char* t) { return t && t[0] == '$'; }

// The key a step's key or reference names; *to_free gets the heap copy, if any.
const char* key_of(running_anim* r, const char* text, char** to_free) {
  *to_free = nullptr;
  if (!text) return nullptr;
  char* k = resolve_data_key(r->app, r->control, r->layer, text);
  if (k && k != text) *to_free = k;
  return k;
}

// A number written as text, a reference to a variable (its current value), or 0.
float text_value(running_anim* r, const char* text) {
  if (!text) return 0.0f;
  if (is_ref(text)) {
    char* owned;
    const char* key = key_of(r, text, &owned);
    float v = 0.0f;
    gr_datamgr_t* dm = r->plugin->dm;
    const char* fmt = key ? dm->get_format(dm, key) : nullptr;
    void* data = fmt ? dm->get_data(dm, key, nullptr) : nullptr;
    if (!data || gr_format_make_float(fmt, data, &v) != 0) v = 0.0f;
    free(owned);
    return v;
  }
  return strtof(text, nullptr);
}

void take_values(running_anim* r, step_state* s) {
  gr_animation_task_t* t = s->task;
  s->start = t->from ? text_value(r, t->from) : text_value(r, t->key);
  s->end = t->to ? text_value(r, t->to) : s->start + text_value(r, t->todelta);
  s->flags |= 2;
}

void assign_float(running_anim* r, step_state* s, float v) {
  gr_datamgr_t* dm = r->plugin->dm;
  if (s->format.empty()) {
    char* owned;
    const char* key = key_of(r, s->task->key, &owned);
    const char* fmt = key ? dm->get_format(dm, key) : nullptr;
    bool keep = fmt && strncmp(s->task->key, "${screen:", 9) != 0;
    if (keep) {
      s->key = key;
      s->format = fmt;
    } else if (fmt) {
      void* data = gr_format_float_to_type(fmt, &v);
      if (!data) gre_app_log(r->app, 1, "Can't allocate animation data");
      else if (dm->set_data(dm, key, data, GR_DATA_OWNED, nullptr) != 0) free(data);
    }
    free(owned);
    if (!keep) return;
  }
  void* data = gr_format_float_to_type(s->format.c_str(), &v);
  if (!data)
    gre_app_log(r->app, 1, "Can't allocate animation data");
  else if (dm->set_data(dm, s->key.c_str(), data, GR_DATA_OWNED, nullptr) != 0)
    free(data);
}

// Sets the step's variable from a text: another variable's value converted into
// the target's format, or the text itself converted.
void assign_text(running_anim* r, step_state* s, const char* text) {
  if (!text) return;
  char* owned;
  const char* key = key_of(r, s->task->key, &owned);
  gr_datamgr_t* dm = r->plugin->dm;
  const char* fmt = key ? dm->get_format(dm, key) : nullptr;
  if (fmt) {
    void* data = nullptr;
    bool done = false;
    if (is_ref(text)) {
      char* src_owned;
      const char* src = key_of(r, text, &src_owned);
      const char* sfmt = src ? dm->get_format(dm, src) : nullptr;
      void* sv = sfmt ? dm->get_data(dm, src, nullptr) : nullptr;
      if (sv) {
        data = gr_format_type_to_type(sfmt, fmt, sv);
        done = true;
      }
      free(src_owned);
    }
    if (!done) data = gr_format_str_to_type(fmt, text);
    if (data && dm->set_data(dm, key, data, GR_DATA_OWNED, nullptr) != 0) free(data);
  }
  free(owned);
}

/* Preparing ----------------------------------------------------------------- */

int64_t prepare_list(running_anim* r, std::vector<step_state>& list) {
  int64_t length = 0;
  for (step_state& s : list) {
    s.offset = s.task->offset ? text_value(r, s.task->offset) : 0.0f;
    s.duration = text_value(r, s.task->duration);
    if (s.offset < 0) s.offset = 0;
    if (s.duration < 0) s.duration = 0;
    s.flags = 0;
    if (s.offset == 0 || s.duration == 0) take_values(r, &s);
    int64_t end = (int64_t)s.offset + (int64_t)s.duration;
    length = std::max(length, end);
  }
  return length;
}

void prepare(running_anim* r) {
  int64_t len = 0;
  for (auto& list : r->steps) len = std::max(len, prepare_list(r, list));
  if (r->anim->duration) {
    float d = text_value(r, r->anim->duration);
    len = d > 0 ? (int64_t)d : 0;
  }
  r->length = len;
}

int task_count(gr_animation_t* a, int kind) { return a->tasks[kind] ? gr_darray_size(a->tasks[kind]) : 0; }

/* Frames -------------------------------------------------------------------- */

void apply_texts(running_anim* r, std::vector<step_state>& list) {
  for (step_state& s : list) assign_text(r, &s, s.task->to ? s.task->to : s.task->todelta);
}

void advance_steps(running_anim* r, bool done) {
  for (step_state& s : r->steps[GR_TASK_STEP]) {
    if (!s.tween) s.tween = gr_tween_find(r->app, s.task->rate);
    if (s.flags & 1) continue;
    if ((float)r->elapsed < s.offset) continue;
    if (!done && (float)r->elapsed < s.offset + s.duration) {
      if (!(s.flags & 2)) take_values(r, &s);
      float v = gr_animation_tween((int32_t)(r->elapsed - (int64_t)s.offset), s.start, s.end, (int32_t)s.duration,
                                   s.tween);
      assign_float(r, &s, v);
    } else {
      if (!(s.flags & 2)) take_values(r, &s);
      if (s.duration == 0 && s.task->to)
        assign_text(r, &s, s.task->to);
      else
        assign_float(r, &s, s.end);
      s.flags |= 1;
    }
  }
}

void set_end_data(running_anim* r, int64_t now) {
  gr_datamgr_t* dm = r->plugin->dm;
  const char* name = r->anim->name;
  int32_t frames = r->frame - 1;
  int32_t ms = (int32_t)(now - r->start_time);
  dm->set_data_sized(dm, "grd.animation.name", "1s0", name, (int)strlen(name) + 1);
  dm->set_data_sized(dm, "grd.animation.frames", "4s1", &frames, 4);
  dm->set_data_sized(dm, "grd.animation.duration", "4s1", &ms, 4);
}

bool anim_in_use(animate_state* st, gr_animation_t* a, running_anim* except) {
  struct look {
    gr_animation_t* a;
    running_anim* except;
    bool found;
  } l = {a, except, false};
  gr_string_map_traverse(
      st->running,
      [](const char*, void* v, void* u) {
        look* l = (look*)u;
        if (v && v != l->except && ((running_anim*)v)->anim == l->a) l->found = true;
        return 0;
      },
      &l, 1);
  return l.found;
}

// Ends an instance (lock held). Completed and stopped instances publish their end
// data, log and raise their event. Returns 1 when the animation destroyed itself.
int terminate(running_anim* r, int mode, int64_t now) {
  animate_state* st = r->plugin;
  gr_animation_t* a = r->anim;
  if (mode == MODE_COMPLETED || mode == MODE_STOPPED) {
    set_end_data(r, now);
    int64_t ms = now - r->start_time;
    int32_t frames = r->frame - 1;
    int32_t planned = a->period > 0 ? (int32_t)(r->length / a->period) : 0;
    double fps = ms > 0 ? frames * 1000.0 / (double)ms : 0.0;
    gre_app_log(r->app, 5, "Animation Time: %lld/%d (%.2f fps) Frames: %d/%d", (long long)ms, (int)r->length, fps,
                frames, planned);
    const char* prefix = mode == MODE_COMPLETED ? ANIMATE_EVENT_COMPLETE : ANIMATE_EVENT_STOP;
    gre_app_log(r->app, 4, mode == MODE_COMPLETED ? "Animation Completed: [%s]->[%s%s]" : "Animation Stopped: [%s]->[%s%s]",
                a->name, prefix, a->name);
    std::string ev_name = std::string(prefix) + a->name;
    const char* data = r->id ? r->id : a->name;
    gr_iomgr_t* io = r->app->managers ? r->app->managers->io : nullptr;
    if (io) {
      gr_event_t ev = {ev_name.c_str(), r->target, "1s0 id", 0, (int32_t)strlen(data) + 1, (void*)data};
      io->queue_event(io, &ev);
    }
  }
  gr_string_map_set(st->running, r->key, nullptr);
  int destroyed = 0;
  // An animation that destroys itself goes with its last running instance.
  if (mode != MODE_DROP && a->auto_destroy && !anim_in_use(st, a, r)) {
    if (gr_application_find_animation(r->app, a->name) == a) gr_application_free_animation(r->app, a->name);
    gr_animation_free(a);
    destroyed = 1;
  }
  free(r->key);
  free(r->id);
  free(r->target);
  delete r;
  return destroyed;
}

// One instance at a tick (lock held).
void run_one(running_anim* r, int64_t now) {
  if (r->paused || now < r->next_frame) return;
  r->elapsed = r->paused_elapsed + (now - r->start_time);
  bool done = now >= r->end_time;
  if (r->frame == 1) apply_texts(r, r->steps[GR_TASK_START]);
  advance_steps(r, done);
  if (done) {
    apply_texts(r, r->steps[GR_TASK_END]);
    if (r->iterations > 1) {
      r->iterations--;
      r->start_time = now;
      r->paused_elapsed = 0;
      prepare(r);
      r->frame = 1;
      r->frame_base = 0;
      r->end_time = r->start_time + r->length;
      r->next_frame = r->start_time + (int64_t)r->anim->period;
      return;
    }
  }
  r->frame++;
  if (done) {
    terminate(r, MODE_COMPLETED, now);
    return;
  }
  r->next_frame = r->start_time + (int64_t)r->anim->period * (r->frame - r->frame_base);
}

std::vector<running_anim*> all_running(animate_state* st) {
  std::vector<running_anim*> v;
  if (!st->running) return v;
  gr_string_map_traverse(
      st->running,
      [](const char*, void* val, void* u) {
        if (val) ((std::vector<running_anim*>*)u)->push_back((running_anim*)val);
        return 0;
      },
      &v, 1);
  return v;
}

void hold(animate_state* st) {
  if (st->dm->hold_listener) st->dm->hold_listener(st->dm);
}
void release(animate_state* st) {
  if (st->dm->release_listener) st->dm->release_listener(st->dm);
}

// Advances every running instance; returns how many run afterwards. With nothing
// running the tick timer is disarmed, under the lock, so that a start on another
// thread cannot be undone by it.
int run_tick(animate_state* st) {
  int left = 0;
  hold(st);
  pthread_mutex_lock(&st->lock);
  if (st->stopped || !st->running || gr_string_map_get_size(st->running) == 0) {
    if (st->tick) gr_timer_reset(st->tick, 0, 0, 0);
  } else {
    st->now = gr_snapshot_app_time(st->app);
    for (running_anim* r : all_running(st)) run_one(r, st->now);
    left = gr_string_map_get_size(st->running);
  }
  pthread_mutex_unlock(&st->lock);
  release(st);
  return left;
}

int tick_cb(gr_timer_t*, void* arg, int) {
  run_tick((animate_state*)arg);
  return 0;
}

/* Actions ------------------------------------------------------------------- */

enum { ARG_NAME, ARG_ID };
const gr_arg_def_t k_args[] = {{ARG_NAME, ANIMATE_ARG_NAME, "1s0"}, {ARG_ID, ANIMATE_ARG_ID, "1s0"}, {0, nullptr, nullptr}};

struct action_args {
  std::vector<std::string> names;
  std::string id;
  bool has_id = false;
};

// A "name" text names one animation, or several separated by ':' when no
// animation bears the whole text; they are tried in that order.
void add_names(action_args* a, const char* text) {
  a->names.emplace_back(text);
  if (!strchr(text, ':')) return;
  const char* p = text;
  for (;;) {
    const char* c = strchr(p, ':');
    std::string piece = c ? std::string(p, (size_t)(c - p)) : std::string(p);
    if (!piece.empty()) a->names.push_back(piece);
    if (!c) break;
    p = c + 1;
  }
}

void take_arg(uint32_t id, void* v, void* user) {
  action_args* a = (action_args*)user;
  if (!v) return;
  if (id == ARG_NAME && *(const char*)v) add_names(a, (const char*)v);
  if (id == ARG_ID && *(const char*)v) {
    a->id = (const char*)v;
    a->has_id = true;
  }
}

gr_model_context_t model_context(animate_state* st, gr_action_context_t* ctx) {
  gr_model_context_t m;
  memset(&m, 0, sizeof m);
  m.app = st->app;
  if (ctx) {
    m.screen = ctx->screen;
    m.control = ctx->control;
    m.layer = ctx->layer;
    m.layer_instance = ctx->instance;
  }
  return m;
}

action_args parse_args(animate_state* st, gr_action_context_t* ctx, gr_arg_map_t* args) {
  action_args a;
  gr_model_context_t m = model_context(st, ctx);
  if (args) gr_argmap_parse(&m, args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS, k_args, take_arg, &a);
  return a;
}

bool has_steps(gr_animation_t* a) {
  return task_count(a, GR_TASK_START) + task_count(a, GR_TASK_STEP) + task_count(a, GR_TASK_END) > 0;
}

// An action invoked on a thread other than the main loop's (a script's thread) is
// carried out on the loop, where the model and its variables belong: the context
// and a copy of the arguments travel with it. Returns true when it was handed over.
struct deferred_action {
  animate_state* st;
  gr_action_handler_t fn;
  gr_action_context_t ctx;
  gr_arg_map_t* args;
};

bool defer_to_loop(animate_state* st, gr_action_handler_t fn, gr_action_context_t* ctx, gr_arg_map_t* args) {
  gr_iomgr_t* io = st->app->managers ? st->app->managers->io : nullptr;
  if (!io || !gr_iomgr_foreign_thread(io)) return false;
  deferred_action* d = new deferred_action();
  d->st = st;
  d->fn = fn;
  if (ctx) d->ctx = *ctx;
  d->ctx.event = nullptr;
  d->ctx.app = st->app;
  d->args = gr_arg_map_copy(args);
  auto run = [](gr_iomgr_t*, void* p) {
    deferred_action* d = (deferred_action*)p;
    d->fn(&d->ctx, nullptr, d->args, d->st);
    gr_arg_map_destroy(d->args, gr_arg_map_cb_free, nullptr);
    delete d;
  };
  if (!d->args || io->queue_callback(io, run, d) != 0) {
    gre_app_log(st->app, 1, "Can't queue animation action");
    gr_arg_map_destroy(d->args, gr_arg_map_cb_free, nullptr);
    delete d;
  }
  return true;
}

void action_start(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  animate_state* st = (animate_state*)user;
  if (!st || !st->initialised) return;
  if (defer_to_loop(st, action_start, ctx, args)) return;
  action_args a = parse_args(st, ctx, args);
  gr_animation_t* anim = nullptr;
  for (const std::string& n : a.names) {
    gr_animation_t* c = (gr_animation_t*)gr_application_find_animation(st->app, n.c_str());
    if (c && has_steps(c)) {
      anim = c;
      break;
    }
  }
  if (!anim) return;
  std::string key = a.has_id ? a.id : std::string(anim->name);

  hold(st);
  pthread_mutex_lock(&st->lock);
  bool gone = false;
  if (st->stopped) {
    gone = true;
  } else if (running_anim* old = (running_anim*)gr_string_map_get(st->running, key.c_str())) {
    // Restarted under the same key: the old instance ends without a trace.
    gr_animation_t* old_anim = old->anim;
    if (terminate(old, MODE_SILENT, st->now) && old_anim == anim) gone = true;
  }
  if (!gone) {
    running_anim* r = new running_anim();
    r->anim = anim;
    r->plugin = st;
    r->app = st->app;
    r->control = ctx ? ctx->control : nullptr;
    r->layer = ctx ? ctx->layer : nullptr;
    r->key = strdup(key.c_str());
    r->id = a.has_id ? strdup(a.id.c_str()) : nullptr;
    gr_model_context_t m = model_context(st, ctx);
    r->target = gr_model_context_to_fqn(&m, nullptr, 0);
    if (r->target && !*r->target) {
      free(r->target);
      r->target = nullptr;
    }
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < task_count(anim, k); ++i) {
        step_state s{};
        s.task = *(gr_animation_task_t**)gr_darray_item(anim->tasks[k], i);
        r->steps[k].push_back(s);
      }
    st->now = gr_snapshot_app_time(st->app);
    r->start_time = st->now;
    prepare(r);
    std::stable_sort(r->steps[GR_TASK_STEP].begin(), r->steps[GR_TASK_STEP].end(),
                     [](const step_state& x, const step_state& y) { return x.offset < y.offset; });
    float it = anim->iterations ? text_value(r, anim->iterations) : 1.0f;
    r->iterations = it >= 1.0f ? (it > 1e9f ? 1000000000 : (int32_t)it) : 1;
    r->end_time = r->start_time + r->length;
    r->frame = 1;
    r->next_frame = r->start_time + anim->period;
    if (!r->key || (a.has_id && !r->id)) {
      gre_app_log(st->app, 0, "Can't allocate animation event");
      free(r->key);
      free(r->id);
      free(r->target);
      delete r;
    } else {
      gr_string_map_set(st->running, r->key, r);
      gre_app_log(st->app, 4, "Animation Start: [%s]", anim->name);
      if (!gr_timer_is_armed(st->tick)) gr_timer_set(st->tick, st->tick_period, st->tick_period);
    }
  }
  pthread_mutex_unlock(&st->lock);
  release(st);
}

// The instances an action names (lock held): the one of its id when that runs,
// else those registered under one of its names.
std::vector<running_anim*> lookup(animate_state* st, const action_args& a) {
  std::vector<running_anim*> v;
  if (!st->running) return v;
  if (a.has_id) {
    if (running_anim* r = (running_anim*)gr_string_map_get(st->running, a.id.c_str())) {
      v.push_back(r);
      return v;
    }
  }
  for (const std::string& n : a.names) {
    running_anim* r = (running_anim*)gr_string_map_get(st->running, n.c_str());
    if (r && std::find(v.begin(), v.end(), r) == v.end()) v.push_back(r);
  }
  return v;
}

template <typename Fn>
void control(animate_state* st, gr_action_handler_t self, gr_action_context_t* ctx, gr_arg_map_t* args, Fn fn) {
  if (!st || !st->initialised) return;
  if (defer_to_loop(st, self, ctx, args)) return;
  action_args a = parse_args(st, ctx, args);
  hold(st);
  pthread_mutex_lock(&st->lock);
  if (!st->stopped) {
    st->now = gr_snapshot_app_time(st->app);
    for (running_anim* r : lookup(st, a)) fn(r, st->now);
  }
  pthread_mutex_unlock(&st->lock);
  release(st);
}

void action_stop(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  control((animate_state*)user, action_stop, ctx, args, [](running_anim* r, int64_t now) { terminate(r, MODE_STOPPED, now); });
}

void action_pause(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  control((animate_state*)user, action_pause, ctx, args, [](running_anim* r, int64_t now) {
    if (r->paused) return;
    r->paused = 1;
    r->paused_elapsed += now - r->start_time;
    r->elapsed = r->paused_elapsed;
  });
}

void action_resume(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  control((animate_state*)user, action_resume, ctx, args, [](running_anim* r, int64_t now) {
    if (!r->paused) return;
    r->start_time = now;
    r->end_time = now + (r->length - r->paused_elapsed);
    r->frame_base = r->frame;
    r->paused = 0;
    r->next_frame = now + r->anim->period;
  });
}

/* Life cycle ---------------------------------------------------------------- */

// Removes the actions, disarms the tick and ends every running instance as
// completed (its end data set and its event queued).
void cleanup(animate_state* st, int mode) {
  if (!st->initialised || st->stopped) return;
  gr_actionmgr_t* am = st->app->managers ? st->app->managers->action : nullptr;
  if (am)
    for (const char* n : k_actions) am->rem_action(am, n);
  hold(st);
  pthread_mutex_lock(&st->lock);
  st->stopped = 1;
  if (st->tick) gr_timer_set(st->tick, 0, 0);
  int64_t now = gr_snapshot_app_time(st->app);
  for (running_anim* r : all_running(st)) terminate(r, mode, now);
  gr_string_map_destroy(st->running, nullptr, nullptr);
  st->running = nullptr;
  pthread_mutex_unlock(&st->lock);
  release(st);
}

void quit_handler(gr_iomgr_t*, gr_event_t*, void* user) { cleanup((animate_state*)user, MODE_COMPLETED); }

int animate_init(gr_application_t* app, const char*, void* user) {
  animate_state* st = (animate_state*)user;
  if (!st || !app || app->fps <= 0 || !app->managers) return 0;
  gr_datamgr_t* dm = app->managers->data;
  gr_timermgr_t* tm = app->managers->timer;
  gr_actionmgr_t* am = app->managers->action;
  gr_iomgr_t* io = app->managers->io;
  if (!dm || !tm || !am || !io) return 0;
  st->app = app;
  st->dm = dm;
  st->running = gr_string_map_create(5);
  if (!st->running) return 0;
  st->tick_period = 1000 / app->fps;
  if (st->tick_period < 1) st->tick_period = 1;
  st->tick = tm->create(tm, tick_cb, nullptr, st);
  if (!st->tick) {
    gr_string_map_destroy(st->running, nullptr, nullptr);
    st->running = nullptr;
    return 0;
  }
  pthread_mutex_init(&st->lock, nullptr);
  st->initialised = 1;
  gr_action_handler_t fns[4] = {action_start, action_stop, action_pause, action_resume};
  for (int i = 0; i < 4; ++i) am->add_action(am, k_actions[i], fns[i], st);
  io->add_listener(io, "gre.quit", quit_handler, st);
  return 0;
}

void animate_fini(gr_application_t* app, void* user) {
  animate_state* st = (animate_state*)user;
  if (!st || !st->initialised) return;
  // After a "gre.quit" the instances have completed already; without one (an
  // application freed without running) they are dropped without events.
  cleanup(st, MODE_DROP);
  gr_iomgr_t* io = app && app->managers ? app->managers->io : nullptr;
  if (io) io->rem_listener(io, quit_handler, st);
  gr_timer_destroy(st->tick);
  st->tick = nullptr;
  pthread_mutex_destroy(&st->lock);
  st->initialised = 0;
}

}  // namespace

extern "C" int animate_tick_now(gr_application_t* app) {
  gr_app_managers_t* m = app ? app->managers : nullptr;
  for (int i = 0; m && i < m->plugin_count; ++i) {
    gr_plugin_slot_t* slot = &m->plugins[i];
    if (!slot->info.name || strcmp(slot->info.name, "animate") != 0 || !slot->info.user_data) continue;
    animate_state* st = (animate_state*)slot->info.user_data;
    return st->initialised ? run_tick(st) : -1;
  }
  return -1;
}

extern "C" int gre_plugin_animate(gr_plugin_info_t* info) {
  return gr_plugins_fill_info(info, "animate", sizeof(animate_state), animate_init, animate_fini);
}
