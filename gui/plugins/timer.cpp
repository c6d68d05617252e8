// The timer plugin: the action "gra.timer" starts, re-arms and stops named timers
// on the engine's timer manager. Each firing raises "timer." plus the name at the
// model object whose action last started the timer, until its count is used up.
// The timers of an application live in the plugin's map and are destroyed when the
// plugin stops, so none fires into a finished plugin.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gui/engine/model.h"
#include "gui/plugins/plugins.h"

namespace {

struct timer_state {
  gr_application_t* app;
  gr_string_map_t* timers;  // "timer.<name>" -> gr_timer_t*
};

struct timer_rec {
  gr_application_t* app;
  gr_timer_t* timer;
  char* event;
  char* target;
  int64_t remaining;  // -1: without limit
};

void timer_free_cb(void* arg) {
  timer_rec* r = (timer_rec*)arg;
  free(r->event);
  free(r->target);
  free(r);
}

// Runs on the main loop (the timer manager calls its timers there): the event is
// queued behind whatever the loop is doing.
int timer_trigger_cb(gr_timer_t*, void* arg, int) {
  timer_rec* r = (timer_rec*)arg;
  if (r->remaining == 0) return 1;
  if (r->remaining > 0) r->remaining--;
  gr_iomgr_t* io = r->app && r->app->managers ? r->app->managers->io : nullptr;
  if (io) {
    gr_event_t ev = {r->event, r->target, nullptr, 0, 0, nullptr};
    io->queue_event(io, &ev);
  }
  return 0;
}

enum { ARG_NAME, ARG_RTIME, ARG_REPEAT, ARG_COUNT };
const gr_arg_def_t k_timer_args[] = {{ARG_NAME, "name", "1s0"},
                                     {ARG_RTIME, "rtime", "4u1"},
                                     {ARG_REPEAT, "repeat", "4u1"},
                                     {ARG_COUNT, "count", "4u1"},
                                     {0, nullptr, nullptr}};

struct timer_args {
  std::string name;
  bool has_name = false;
  uint32_t rtime = 0, repeat = 0;
  int64_t count = -1;
};

void take_arg(uint32_t id, void* v, void* user) {
  timer_args* a = (timer_args*)user;
  if (!v) return;
  uint32_t u;
  switch (id) {
    case ARG_NAME:
      a->name = (const char*)v;
      a->has_name = true;
      break;
    case ARG_RTIME:
      memcpy(&a->rtime, v, 4);
      break;
    case ARG_REPEAT:
      memcpy(&a->repeat, v, 4);
      break;
    case ARG_COUNT:
      memcpy(&u, v, 4);
      a->count = u;
      break;
  }
}

void timer_action_handler(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  timer_state* s = (timer_state*)user;
  if (!s || !ctx || !args || !s->timers) return;
  gr_model_context_t m;
  memset(&m, 0, sizeof m);
  m.app = s->app;
  m.screen = ctx->screen;
  m.control = ctx->control;
  m.layer = ctx->layer;
  m.layer_instance = ctx->instance;
  timer_args a;
  gr_argmap_parse(&m, args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS | GR_ARGMAP_ASSIGN, k_timer_args, take_arg, &a);
  if (!a.has_name) return;
  std::string event = "timer." + a.name;
  // Times beyond what the timer manager takes (int milliseconds) are clamped.
  int rtime = a.rtime > 0x7fffffffu ? 0x7fffffff : (int)a.rtime;
  int repeat = a.repeat > 0x7fffffffu ? 0x7fffffff : (int)a.repeat;
  gr_timer_t* t = (gr_timer_t*)gr_string_map_get(s->timers, event.c_str());
  if (rtime == 0) {
    if (t) {
      gr_string_map_set(s->timers, event.c_str(), nullptr);
      gr_timer_destroy(t);
    }
    return;
  }
  timer_rec* r = nullptr;
  if (t) {
    r = (timer_rec*)gr_timer_get_args(t);
  } else {
    gr_timermgr_t* tm = s->app->managers ? s->app->managers->timer : nullptr;
    r = (timer_rec*)calloc(1, sizeof *r);
    if (!r || !tm) {
      free(r);
      return;
    }
    r->app = s->app;
    r->event = strdup(event.c_str());
    t = r->event ? tm->create(tm, timer_trigger_cb, timer_free_cb, r) : nullptr;
    if (!t) {
      free(r->event);
      free(r);
      return;
    }
    r->timer = t;
    gr_string_map_set(s->timers, event.c_str(), t);
  }
  r->remaining = a.count;
  free(r->target);
  r->target = gr_model_context_to_fqn(&m, nullptr, 0);
  if (r->target && !*r->target) {
    free(r->target);
    r->target = nullptr;
  }
  gr_timer_set(t, rtime, repeat);
}

int destroy_timer(const char*, void* value, void*) {
  if (value) gr_timer_destroy((gr_timer_t*)value);
  return 0;
}

int timer_init(gr_application_t* app, const char*, void* user) {
  timer_state* s = (timer_state*)user;
  s->app = app;
  s->timers = gr_string_map_create(5);
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (am && s->timers) am->add_action(am, "gra.timer", timer_action_handler, s);
  return 0;
}

void timer_fini(gr_application_t* app, void* user) {
  timer_state* s = (timer_state*)user;
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (am) am->rem_action(am, "gra.timer");
  if (s->timers) gr_string_map_destroy(s->timers, destroy_timer, nullptr);
  s->timers = nullptr;
}

}  // namespace

extern "C" int gre_plugin_timer(gr_plugin_info_t* info) {
  return gr_plugins_fill_info(info, "timer", sizeof(timer_state), timer_init, timer_fini);
}
