// Keyboard-style focus of the current screen: the focus list (focusable controls
// of the shown layer instances by focus index), next and previous within focus
// index bounds, a geometric move up, down, left or right, and "gre.gotfocus" /
// "gre.lostfocus" with the control's data key.
//
// The list is made from the layers whenever it is used, so a deleted control is
// never listed; the focused control is the screen manager's.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui/engine/motion/motion.h"

namespace {

// Moves the keyboard focus among the controls of the current screen and queues an event for the
// control that loses it and the one that gains it. The actions parse their arguments, pick a
// candidate from a freshly built list and pass it to focus_set, which makes the change and queues
// the events. The focused control is a pointer held by the screen manager and reached through its
// access record, so this code keeps no state of its own. That pointer has to be cleared before its
// control goes away.
gr_screen_access_t access_of(gr_screenmgr_t* sm) {
  gr_screen_access_t a;
  memset(&a, 0, sizeof a);
  gr_screenmgr_access(sm, &a);
  return a;
}

gr_screen_t* current(gr_screenmgr_t* sm) { return sm && sm->get_current_screen ? sm->get_current_screen(sm) : nullptr; }

bool takes_part(gr_control_t* c) {
  return c && !c->hidden && !(c->flags & GR_CTRL_HIDDEN) && (c->flags & GR_CTRL_FOCUSABLE) && c->findex != 0;
}

// Hidden instances are skipped but hidden controls are not, so callers that pick a target still
// test takes_part or rely on focus_set to refuse it. A layer shown by two instances adds its
// controls twice.
std::vector<gr_control_t*> focus_list(gr_screen_t* s) {
  std::vector<gr_control_t*> v;
  if (!s) return v;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = *(gr_layer_instance_t**)gr_darray_item(s->instances, i);
    if (!li->layer || li->hidden || (li->flags & 1)) continue;
    gr_darray_t* f = li->layer->focus;
    for (int k = 0; k < gr_darray_size(f); ++k) v.push_back(*(gr_control_t**)gr_darray_item(f, k));
  }
  // The stable sort leaves controls with equal focus indexes in instance order, then in the order
  // of the layer's own list.
  std::stable_sort(v.begin(), v.end(), [](gr_control_t* a, gr_control_t* b) { return a->findex < b->findex; });
  return v;
}

void focus_event(gr_application_t* app, const char* name, gr_control_t* c) {
  gr_iomgr_t* io = app && app->managers ? app->managers->io : nullptr;
  if (!io || !c) return;
  char buf[256];
  char* key = gr_alloc_control_data_key(c, nullptr, buf, sizeof buf);
  gr_event_t ev = {name, key, nullptr, 0, 0, nullptr};
  io->queue_event(io, &ev);
  // The key may be the stack buffer or a separate allocation; only the latter is freed.
  if (key && key != buf) free(key);
}

// A null control means the first one that takes part; if there is none, the focus is cleared
// without events and the result is -1. A control passed in must be visible and focusable, but its
// focus index is not checked, so 0 is accepted here. Setting the control that already has the
// focus returns 0 and queues nothing.
int focus_set(gr_screenmgr_t* sm, void* control) {
  gr_screen_access_t a = access_of(sm);
  gr_control_t* c = (gr_control_t*)control;
  if (!c) {
    for (gr_control_t* k : focus_list(current(sm)))
      if (takes_part(k)) {
        c = k;
        break;
      }
    if (!c) {
      *a.focus = nullptr;
      return -1;
    }
  } else if (c->hidden || (c->flags & GR_CTRL_HIDDEN) || !(c->flags & GR_CTRL_FOCUSABLE)) {
    return -1;
  }
  if (*a.focus == c) return 0;
  gr_control_t* old = *a.focus;
  // The loss is queued before the gain, so listeners see the two events in that order.
  if (old) focus_event(a.app, "gre.lostfocus", old);
  *a.focus = c;
  focus_event(a.app, "gre.gotfocus", c);
  return 0;
}

void* focus_get(gr_screenmgr_t* sm) { return *access_of(sm).focus; }

// A negative bound means no limit on that side, which is the default of both arguments.
bool in_bounds(gr_control_t* c, int min, int max) {
  return (min < 0 || (long)c->findex >= min) && (max < 0 || (long)c->findex <= max);
}

// Steps from the focused control forwards (backwards) round the list to the first
// control that takes part within the bounds.
int focus_step(gr_screenmgr_t* sm, int min, int max, int dir) {
  std::vector<gr_control_t*> v = focus_list(current(sm));
  if (v.empty()) return -1;
  gr_control_t* cur = *access_of(sm).focus;
  int n = (int)v.size();
  int at = -1;
  for (int i = 0; i < n; ++i)
    if (v[i] == cur) at = i;
  // With no focused control in the list, the start is chosen so that the first step lands on the
  // first entry going forwards and on the last going backwards.
  if (at < 0) at = dir > 0 ? n - 1 : 0;
  for (int k = 1; k <= n; ++k) {
    // Adding n keeps the index positive when stepping back: at = 0, dir = -1, k = 1 and n = 4 give
    // (-1 + 4) % 4 = 3. Running k up to n covers the whole list even when the focused control is
    // not in it.
    gr_control_t* c = v[(size_t)(((at + dir * k) % n + n) % n)];
    if (c != cur && takes_part(c) && in_bounds(c, min, max)) return focus_set(sm, c);
  }
  return -1;
}

int focus_next(gr_screenmgr_t* sm, int min, int max) { return focus_step(sm, min, max, 1); }
int focus_prev(gr_screenmgr_t* sm, int min, int max) { return focus_step(sm, min, max, -1); }
int focus_direction(gr_screenmgr_t*, int, int, int) { return 0; }  // the action does the search

gr_model_context_t model_ctx(gr_action_context_t* ctx) {
  gr_model_context_t m;
  memset(&m, 0, sizeof m);
  m.app = ctx->app;
  m.control = ctx->control;
  m.layer = ctx->layer;
  return m;
}

struct focus_args {
  int32_t min = -1, max = -1, index = 0;
  // Tells an index of 0 that was given from one that was left out.
  bool has_index = false;
  std::string direction, control;
};

// Called by the argument parser for an argument it found. The ids must match k_focus_args, whose
// format also decides whether v is read as an integer or as text.
void take(uint32_t id, void* v, void* user) {
  focus_args* a = (focus_args*)user;
  switch (id) {
    case 0: a->min = *(int32_t*)v; break;
    case 1: a->max = *(int32_t*)v; break;
    case 2: a->direction = (const char*)v; break;
    case 3: a->control = (const char*)v; break;
    case 4:
      a->index = *(int32_t*)v;
      a->has_index = true;
      break;
  }
}

const gr_arg_def_t k_focus_args[] = {{0, "min", "4s1"},     {1, "max", "4s1"},   {2, "direction", "1s0"},
                                     {3, "control", "1s0"}, {4, "index", "4s1"}, {0, nullptr, nullptr}};

focus_args parse(gr_action_context_t* ctx, gr_arg_map_t* args) {
  focus_args a;
  gr_model_context_t m = model_ctx(ctx);
  if (args) gr_argmap_parse(&m, args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS, k_focus_args, take, &a);
  return a;
}

gr_screenmgr_t* screen_mgr(gr_action_context_t* ctx) {
  return ctx && ctx->app && ctx->app->managers ? ctx->app->managers->screen : nullptr;
}

void action_focus_next(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  focus_args a = parse(ctx, args);
  if (gr_screenmgr_t* sm = screen_mgr(ctx)) focus_next(sm, a.min, a.max);
}

void action_focus_prev(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  focus_args a = parse(ctx, args);
  if (gr_screenmgr_t* sm = screen_mgr(ctx)) focus_prev(sm, a.min, a.max);
}

// Screen position of a control: its own, its group's and its layer instance's.
void position(gr_screen_t* s, gr_control_t* c, int* x, int* y) {
  *x = c->rect.x1;
  *y = c->rect.y1;
  // Adds the offset of the immediate parent group only.
  if (c->parent && c->parent->kind == GR_KIND_GROUP) {
    *x += c->parent->rect.x1;
    *y += c->parent->rect.y1;
  }
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = *(gr_layer_instance_t**)gr_darray_item(s->instances, i);
    if (li->layer == c->layer) {
      *x += li->x;
      *y += li->y;
      // If several instances show the layer, the first one sets the position.
      break;
    }
  }
}

// Picks the nearest control on the requested side of the focused one. An unknown direction, or no
// control on that side, leaves the focus alone.
void action_focus_direction(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  gr_screenmgr_t* sm = screen_mgr(ctx);
  gr_screen_t* s = current(sm);
  gr_control_t* cur = sm ? *access_of(sm).focus : nullptr;
  if (!s || !cur) return;
  focus_args a = parse(ctx, args);
  int dir = a.direction == "up" ? 0 : a.direction == "down" ? 1 : a.direction == "left" ? 2 : a.direction == "right" ? 3 : -1;
  if (dir < 0) return;
  int cx, cy;
  position(s, cur, &cx, &cy);
  long ccx = cx + cur->size.width / 2, ccy = cy + cur->size.height / 2;
  gr_control_t* best = nullptr;
  long best_score = 0;
  for (gr_control_t* c : focus_list(s)) {
    if (c == cur || !takes_part(c) || !in_bounds(c, a.min, a.max)) continue;
    int x, y;
    position(s, c, &x, &y);
    // The side is judged by top left corners, while the distance below is measured between
    // centres.
    bool side = (dir == 0 && y < cy) || (dir == 1 && y > cy) || (dir == 2 && x < cx) || (dir == 3 && x > cx);
    if (!side) continue;
    long dx = std::labs(x + c->size.width / 2 - ccx), dy = std::labs(y + c->size.height / 2 - ccy);
    // Approximates the straight-line distance without a square root: dx = 30 and dy = 40 give 70 -
    // 15 = 55, where the exact distance is 50.
    long score = dx + dy - std::min(dx, dy) / 2;
    // The strict comparison lets the lower focus index win a tie, since the list is sorted by it.
    if (!best || score < best_score) {
      best = c;
      best_score = score;
    }
  }
  if (best) focus_set(sm, best);
}

void action_focus_set(gr_action_context_t* ctx, const char* action, gr_arg_map_t* args, void*) {
  gr_screenmgr_t* sm = screen_mgr(ctx);
  gr_screen_t* s = current(sm);
  if (!s) {
    gre_app_log(ctx ? ctx->app : nullptr, 0, "ACTION: No Current screen unable to set focus [%s]",
                action ? action : "");
    return;
  }
  focus_args a = parse(ctx, args);
  std::vector<gr_control_t*> v = focus_list(s);
  gr_control_t* found = nullptr;
  for (gr_control_t* c : v) {
    // A given index takes precedence and the name is then ignored. Otherwise the plain control
    // name is compared, and the first match in focus order wins.
    if (a.has_index ? (int64_t)c->findex == a.index : (c->name && a.control == c->name)) {
      found = c;
      break;
    }
  }
  if (!found && !a.has_index && !a.control.empty()) {
    // A fully qualified name ("layer.control") of a listed control.
    gr_control_t* c = gr_application_find_control(ctx->app, a.control.c_str(), nullptr);
    // A control found by its full name counts only if it is in this screen's list, which keeps the
    // focus off other screens.
    if (std::find(v.begin(), v.end(), c) != v.end()) found = c;
  }
  if (found) focus_set(sm, found);
}

}  // namespace

extern "C" {

void gr_screen_focus_ops(gr_screenmgr_t* sm) {
  if (!sm) return;
  // Three of the entries are stored as untyped pointers, so a caller must cast them back to the
  // exact signatures used here.
  sm->focus_next = (void*)focus_next;
  sm->focus_prev = (void*)focus_prev;
  sm->focus_set = focus_set;
  sm->focus_direction = (void*)focus_direction;
  sm->focus_get = focus_get;
}

void gr_screen_build_focus(gr_screenmgr_t* sm, gr_screen_t* s, gr_control_t* keep) {
  if (!sm) return;
  std::vector<gr_control_t*> v = focus_list(s);
  if (keep && std::find(v.begin(), v.end(), keep) == v.end()) keep = nullptr;
  // Clearing first makes focus_set choose the first control that takes part, and keeps it from
  // reading the old control to build a lost-focus event.
  if (!keep) *access_of(sm).focus = nullptr;
  focus_set(sm, keep);
}

// A pointer left behind would be read by the next focus_set, when it builds the data key of the
// control losing the focus.
void gr_screen_focus_forget(gr_screenmgr_t* sm, gr_control_t* c) {
  gr_screen_access_t a = access_of(sm);
  if (a.focus && *a.focus == c) *a.focus = nullptr;
}

void gr_screen_focus_add_actions(gr_actionmgr_t* am, gr_application_t* app) {
  am->add_action(am, "gra.screen.focus.next", action_focus_next, app);
  am->add_action(am, "gra.screen.focus.prev", action_focus_prev, app);
  am->add_action(am, "gra.screen.focus.direction", action_focus_direction, app);
  am->add_action(am, "gra.screen.focus.set", action_focus_set, app);
}

}  // extern "C"
