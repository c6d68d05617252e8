// The action manager ("action_mgr"): the registry of action types and the event
// dispatch that runs the model's actions.
//
// Every dispatched event reaches internal_event_listener. A targeted event runs the
// target's actions (control, or layer), an untargeted one the actions of the
// screen's shown layer instances from the last to the first (with the focused
// control's own actions first on its layer); then the screen's and the
// application's actions run. Pointer events are hit-tested against the current
// screen and derive "gre.inbound", "gre.outbound" and "gre.touch". Actions may
// trigger events recursively within the io manager's nesting limit.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gui/engine/model.h"

namespace {

// Heap record owned by the registry, released when its name is replaced or removed or when the
// manager ends. The user pointer is passed through to fn and is not owned.
struct action_entry {
  gr_action_handler_t fn;
  void* user;
};

// ops has to stay the first member: callers hold a pointer to it, and AM casts that pointer back
// to the whole record.
struct actionmgr_priv {
  gr_actionmgr_t ops;
  gr_application_t* app;
  gr_string_map_t* registry;  // name -> action_entry*
  gr_darray_t* unknown;       // gr_action_unknown_t
};

actionmgr_priv* AM(gr_actionmgr_t* t) { return (actionmgr_priv*)t; }

gr_screenmgr_t* app_sm(gr_application_t* app) { return app && app->managers ? app->managers->screen : nullptr; }
gr_actionmgr_t* app_am(gr_application_t* app) { return app && app->managers ? app->managers->action : nullptr; }

// The arrays hold pointers by value, so gr_darray_item gives the address of a slot and the slot is
// read here. There is no bounds check; callers keep i below the array size.
void* ptr_at(gr_darray_t* a, int i) { return *(void**)gr_darray_item(a, i); }

// Compares addresses with the context, not kinds, so a target that is the context's control reads
// as "control" even when it is a table, cell or group. The word goes into the log line of
// run_action_list.
const char* kind_word(gr_action_context_t* ctx, void* target) {
  if (!target) return "??";
  if (target == ctx->control) return "control";
  if (target == ctx->layer) return "layer";
  if (target == ctx->screen) return "screen";
  if (target == ctx->app) return "app";
  return "??";
}

// Clearing the record leaves target null, which is what makes run_action_list take its default
// target. A context that has already been through a list must be refilled before it serves another
// owner.
void fill_ctx(gr_action_context_t* ctx, gr_application_t* app, gr_screen_t* screen, gr_event_t* ev) {
  memset(ctx, 0, sizeof *ctx);
  ctx->app = app;
  ctx->screen = screen;
  ctx->event = ev;
}

// The event lives on this stack frame and carries no data. That works because the actions run
// before the call returns.
void invoke_named(gr_application_t* app, gr_screen_t* screen, gr_control_t* c, const char* name) {
  gr_event_t ev = {name, nullptr, nullptr, 0, 0, nullptr};
  gr_invoke_control_actions(app, screen, c, &ev);
}

// Runs the actions attached to the instance, with its layer as the target; the layer's own action
// list is not run here.
void invoke_instance(gr_application_t* app, gr_screen_t* screen, gr_layer_instance_t* li, gr_event_t* ev) {
  gr_action_context_t ctx;
  fill_ctx(&ctx, app, screen, ev);
  ctx.layer = li->layer;
  ctx.instance = li;
  run_action_list(&ctx, li->actions, li->layer);
}

/* Built-in actions -------------------------------------------------------- */

void action_datachange(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  // The application comes from the user pointer given at registration in am_init, not from the
  // context.
  gr_application_t* app = (gr_application_t*)user;
  gr_datamgr_t* dm = app && app->managers ? app->managers->data : nullptr;
  if (!dm || !args) return;
  gr_model_context_t mctx;
  memset(&mctx, 0, sizeof mctx);
  mctx.app = app;
  mctx.screen = ctx->screen;
  // The control is passed on just when it is the action's target. With a layer or screen as target
  // the arguments are resolved without a control, even if the context has one.
  mctx.control = ctx->target && ctx->target == ctx->control ? ctx->control : nullptr;
  mctx.layer = ctx->layer;
  mctx.layer_instance = ctx->instance;
  // Hold and release must stay paired around the assignments; an early return added between them
  // would leave the listeners held.
  dm->hold_listener(dm);
  gr_argmap_parse(&mctx, args, GR_ARGMAP_ASSIGN, nullptr, nullptr, nullptr);
  dm->release_listener(dm);
}

void action_log(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  gr_application_t* app = (gr_application_t*)user;
  const char* who = "??";
  if (ctx->target) {
    uint32_t k = *(uint32_t*)ctx->target;
    if (k == GR_KIND_APP || k == GR_KIND_SCREEN || k <= GR_KIND_GROUP) {
      const char* n = gr_object_name(ctx->target);
      if (n) who = n;
    }
  }
  // The joined text is a heap string owned here. It stays null without arguments, and the log line
  // then says "No Log Data"; free accepts the null.
  char* text = args && gr_arg_map_get_size(args) > 0 ? gr_argmap_concat(args, " ", " ") : nullptr;
  gre_app_log(app, -1, "Target [%s] Message: [%s]", who, text ? text : "No Log Data");
  free(text);
}

void action_sendevent(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  gr_application_t* app = (gr_application_t*)user;
  const char* name = args ? (const char*)gr_arg_map_get(args, "event") : nullptr;
  if (!name || !app || !app->managers || !app->managers->io) return;
  char* copy = nullptr;
  // The event name may refer to a data key, in which case resolved can point into copy. copy is
  // therefore released after queue_event, and the queue must not rely on the pointer after that
  // call.
  const char* resolved = redirect_data_key_text(app, ctx->control, ctx->layer, name, &copy);
  // A name that resolves to nothing or to an empty text sends no event. Otherwise the event goes
  // through the io manager's queue instead of being dispatched from inside this action.
  if (resolved && *resolved) {
    gr_event_t ev = {resolved, nullptr, nullptr, 0, 0, nullptr};
    gr_iomgr_t* io = app->managers->io;
    io->queue_event(io, &ev);
  }
  free(copy);
}

/* Pointer dispatch --------------------------------------------------------- */


gr_control_t* relookup(gr_application_t* app, gr_control_t* c);

// A control marked for deletion, or inside a group (or table) that is.
int pending_deletion(gr_control_t* c) {
  // The walk up the parents stops after 64 levels, so a damaged or circular parent chain cannot
  // hang the dispatch.
  for (int guard = 0; c && guard < 64; c = c->parent, ++guard)
    if (c->flags & GR_CTRL_DELETE) return 1;
  return 0;
}

// Walks the hits in the order object_hit returns them and runs their actions, then those of the
// screen and application. The pointer state in app->pointer_state lasts between events: it
// remembers what the pointer is in and which controls were pressed, and the derived events come
// from comparing it with the new hits.
void handle_event(gr_application_t* app, gr_event_t* ev, int x, int y, gr_screen_t* screen) {
  gr_screenmgr_t* sm = app_sm(app);
  gr_iomgr_t* io = app->managers->io;
  void** ps = app->pointer_state;
  gr_darray_t* hits = sm && sm->object_hit ? sm->object_hit(sm, screen, ev->name, x, y) : nullptr;
  int n = gr_darray_size(hits);
  if (n == 0) {
    gr_darray_free(hits);
    if (ps[GR_PS_IN_CONTROL]) {
      gr_control_t* in = (gr_control_t*)ps[GR_PS_IN_CONTROL];
      // The state is cleared before the outbound actions run, so an event they trigger recursively
      // does not find the old control and send gre.outbound a second time.
      ps[GR_PS_IN_CONTROL] = ps[GR_PS_IN_TABLE] = nullptr;
      invoke_named(app, screen, in, "gre.outbound");
    }
    gr_invoke_screen_app_actions(app, screen, ev);
    return;
  }
  int is_press = strcmp(ev->name, "gre.press") == 0;
  int is_release = strcmp(ev->name, "gre.release") == 0;
  int pointer = io->is_pointer_event && io->is_pointer_event(io, ev->name);
  if (is_press) {
    // A press starts a new list, replacing one whose release did not arrive. The list must outlive
    // this call because the matching release comes as a later event.
    gr_darray_free((gr_darray_t*)ps[GR_PS_PRESSED]);
    ps[GR_PS_PRESSED] = gr_darray_create(sizeof(void*), n, nullptr);
    if (!ps[GR_PS_PRESSED]) {
      gre_app_log(app, 0, "Out of memory [%s]", "handle_event");
      gr_darray_free(hits);
      return;
    }
  }
  int first_control = 1, first_layer = 1;
  for (int i = 0; i < n; ++i) {
    void* o = ptr_at(hits, i);
    // Hits are of mixed types, and the leading kind field tells which cast is valid below.
    uint32_t kind = *(uint32_t*)o;
    // Deleted by an action of an earlier hit: still allocated, but no longer there.
    if (kind <= GR_KIND_GROUP && pending_deletion((gr_control_t*)o)) continue;
    if (kind == GR_KIND_CONTROL || kind == GR_KIND_TABLE || kind == GR_KIND_CELL) {
      gr_control_t* c = (gr_control_t*)o;
      // Just the first control among the hits takes part in inbound and outbound; controls hit
      // after it still get the event itself.
      if (first_control && pointer) {
        gr_control_t* in = (gr_control_t*)ps[GR_PS_IN_CONTROL];
        gr_control_t* table = kind == GR_KIND_CELL ? c->parent : nullptr;
        // Moving from one cell to another of the same table sends outbound to the old cell and
        // inbound to the new one, but nothing to the table. Moving from a cell to a control
        // elsewhere sends outbound to both the cell and its table. Moving from a table onto its
        // own cell, or back, does not count as leaving the table.
        if (in && in != c) {
          gr_control_t* in_table = (gr_control_t*)ps[GR_PS_IN_TABLE];
          if (in != table) invoke_named(app, screen, in, "gre.outbound");
          if (in_table && in_table != c && in_table != table) invoke_named(app, screen, in_table, "gre.outbound");
          invoke_named(app, screen, c, "gre.inbound");
          ps[GR_PS_IN_CONTROL] = c;
          ps[GR_PS_IN_TABLE] = table;
        } else if (!in) {
          invoke_named(app, screen, c, "gre.inbound");
          ps[GR_PS_IN_CONTROL] = c;
          ps[GR_PS_IN_TABLE] = table;
        }
      }
      if (kind != GR_KIND_CELL || first_control) first_control = 0;
      if (is_press) {
        // The last-focus entry changes just when the screen manager accepts the focus and the
        // control is focusable; a refused focus leaves the earlier entry.
        if (sm && sm->focus_set && sm->focus_set(sm, c) == 0 && (c->flags & GR_CTRL_FOCUSABLE)) ps[GR_PS_LAST_FOCUS] = c;
        // Press tracking does not depend on focus: a control that cannot take the focus is still
        // listed and can receive gre.touch.
        gr_darray_add((gr_darray_t*)ps[GR_PS_PRESSED], &c, -1);
      }
      if (is_release) {
        gr_darray_t* pressed = (gr_darray_t*)ps[GR_PS_PRESSED];
        // A touch is a release over a control that was also hit by the press. The slot is emptied
        // before the actions run, so the same press cannot give that control a second touch.
        for (int j = 0; j < gr_darray_size(pressed); ++j) {
          if (ptr_at(pressed, j) != c) continue;
          *(void**)gr_darray_item(pressed, j) = nullptr;
          invoke_named(app, screen, c, "gre.touch");
        }
        // A release ends the stay in the control without gre.outbound, so the next pointer event
        // over it starts with gre.inbound again.
        if (ps[GR_PS_IN_CONTROL] == c) ps[GR_PS_IN_CONTROL] = ps[GR_PS_IN_TABLE] = nullptr;
      }
      // The derived events above may have deleted the control or rebuilt the table's cells. The
      // original event goes to the cell now at that row and column, or to nobody if the control is
      // gone.
      gr_control_t* again = relookup(app, c);
      if (again) gr_invoke_control_actions(app, screen, again, ev);
    } else if (kind == GR_KIND_GROUP) {
      // Groups get the event but take no part in inbound, outbound, focus or press tracking.
      gr_invoke_control_actions(app, screen, (gr_control_t*)o, ev);
    } else if (kind == GR_KIND_LAYER || kind == GR_KIND_INSTANCE) {
      gr_action_context_t ctx;
      fill_ctx(&ctx, app, screen, ev);
      // A hit may be a layer instance or a bare layer. A bare layer has no instance in the context
      // and gets no inbound or outbound.
      gr_layer_instance_t* li = kind == GR_KIND_INSTANCE ? (gr_layer_instance_t*)o : nullptr;
      ctx.layer = li ? li->layer : (gr_layer_t*)o;
      ctx.instance = li;
      if (first_layer && li && pointer) {
        gr_layer_instance_t* in = (gr_layer_instance_t*)ps[GR_PS_IN_INSTANCE];
        if (in && in != li) {
          gr_event_t out = {"gre.outbound", nullptr, nullptr, 0, 0, nullptr};
          invoke_instance(app, screen, in, &out);
          // Clearing the entry after the outbound lets the next test treat a change of instance
          // like a first entry, so outbound comes before inbound.
          ps[GR_PS_IN_INSTANCE] = nullptr;
        }
        if (!ps[GR_PS_IN_INSTANCE]) {
          gr_event_t inb = {"gre.inbound", nullptr, nullptr, 0, 0, nullptr};
          invoke_instance(app, screen, li, &inb);
          ps[GR_PS_IN_INSTANCE] = li;
        }
      }
      // Cleared for a bare layer too, so an instance hit later in the list does not count as the
      // first.
      first_layer = 0;
      run_action_list(&ctx, li ? li->actions : ((gr_layer_t*)o)->actions, ctx.layer);
      if (is_release && ps[GR_PS_IN_INSTANCE] == o) ps[GR_PS_IN_INSTANCE] = nullptr;
    }
  }
  gr_darray_free(hits);
  // The pressed list goes after the last hit, since each control hit by the release has to be
  // looked up in it.
  if (is_release) {
    gr_darray_free((gr_darray_t*)ps[GR_PS_PRESSED]);
    ps[GR_PS_PRESSED] = nullptr;
  }
  gr_invoke_screen_app_actions(app, screen, ev);
}

// Mirrors the bytes of a pointer event: 4 + 4 + 2 + 5 * 2 = 20, with no padding. Field order and
// widths must agree with k_pointer_fmt, because the struct is copied to and from raw event data.
struct pointer_data {
  uint32_t button;
  uint32_t timestamp;
  uint16_t subtype;
  int16_t x, y, z, id, state;
};
static_assert(sizeof(pointer_data) == 20, "pointer event data are 20 bytes");
const char* k_pointer_fmt = "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state";

// Works on a local copy with subtype set to 0, leaving the caller's event untouched. The copy's
// data pointer refers to this stack frame, so it is valid just until handle_event returns.
void single_touch(gr_application_t* app, gr_event_t* ev, gr_screen_t* screen) {
  // Shorter data are refused with a log line; longer data are accepted and the first 20 bytes
  // used.
  if (!ev->data || ev->data_size < 20) {
    gre_app_log(app, 1, "Event [%s] ignored (size mismatch)", ev->name);
    return;
  }
  pointer_data pd;
  memcpy(&pd, ev->data, sizeof pd);
  pd.subtype = 0;
  gr_event_t copy = *ev;
  copy.data = &pd;
  copy.data_size = 20;
  copy.format = k_pointer_fmt;
  handle_event(app, &copy, pd.x, pd.y, screen);
}

// Splits one event with several points into one pointer event per point and sends each through
// handle_event.
void multi_touch(gr_application_t* app, gr_event_t* ev, gr_screen_t* screen) {
  int16_t n = 0;
  // The point count is a signed 16-bit number in bytes 4 and 5, hence the minimum of 6 bytes. A
  // negative count is refused before the size for n points is worked out, so the loop below does
  // not read past the data.
  if (ev->data && ev->data_size >= 6) memcpy(&n, (const uint8_t*)ev->data + 4, 2);
  if (!ev->data || ev->data_size < 6 || n < 0 || ev->data_size < gr_mt_get_event_data_size(n)) {
    gre_app_log(app, 1, "Event [%s] ignored (size mismatch)", ev->name);
    return;
  }
  // The screen and application see the combined event before the per-point ones. Layers and
  // controls receive just the per-point events.
  gr_invoke_screen_app_actions(app, screen, ev);
  for (int i = 0; i < n; ++i) {
    uint16_t p[6];
    gr_mt_get_point_data(p, ev->data, i);
    // Point states other than 1, 2 and 3 produce no event, and the loop goes on with the next
    // point.
    const char* name = p[4] == 1 ? "gre.mtpress" : p[4] == 2 ? "gre.mtmotion" : p[4] == 3 ? "gre.mtrelease" : nullptr;
    if (!name) continue;
    gre_app_log(app, 7, "Generate [%s]", name);
    // The values are read as unsigned 16-bit words and turned back into signed ones, so 65535
    // becomes -1 and a position left of or above the origin survives.
    pointer_data pd = {0, 0, 0, (int16_t)p[0], (int16_t)p[1], (int16_t)p[2], (int16_t)p[3], 0};
    gr_event_t d = {name, nullptr, k_pointer_fmt, ev->dispatch_time, 20, &pd};
    handle_event(app, &d, pd.x, pd.y, screen);
  }
}

// Returns the control to go on with: itself if it is not marked, the current cell at the same row
// and column for a marked cell, or null. Reading the flags of a marked control works because its
// memory is held until the event ends.
gr_control_t* relookup(gr_application_t*, gr_control_t* c) {
  if (!(c->flags & GR_CTRL_DELETE)) return c;
  if (c->kind == GR_KIND_CELL) {
    gr_control_t* t = c->parent;
    return t ? gr_table_get_cell(t, (int)c->row, (int)c->col) : nullptr;
  }
  return nullptr;  // deleted: its remaining actions do not run
}

void dispatch_event(gr_iomgr_t* io, gr_event_t* ev, gr_application_t* app);

// Controls deleted by an action stay allocated until the whole event is handled:
// the hit list and the pressed list of a pointer event may still hold them.
void internal_event_listener(gr_iomgr_t* io, gr_event_t* ev, void* user) {
  gr_application_t* app = (gr_application_t*)user;
  if (!app || !ev || !ev->name) return;
  gr_modelmgr_t* mm = app->managers ? app->managers->model : nullptr;
  // Holding and releasing must stay paired. The dispatch sits in a function of its own so that no
  // return path in it can skip the release.
  gr_model_hold_deletions(mm);
  dispatch_event(io, ev, app);
  gr_model_release_deletions(mm);
}

void dispatch_event(gr_iomgr_t* io, gr_event_t* ev, gr_application_t* app) {
  int64_t start = app->perf_cb ? gr_snapshot_time() : 0;
  gr_screen_t* current = gr_current_screen(app);
  gr_screenmgr_t* sm = app_sm(app);
  if (!io->is_pointer_event || !io->is_pointer_event(io, ev->name)) {
    gr_screen_t* tscreen = nullptr;
    gr_layer_t* tlayer = nullptr;
    gr_control_t* tcontrol = nullptr;
    // The target name is looked up as a screen, then a layer, then a control, and the first match
    // wins. An empty name counts as no target.
    if (ev->target && *ev->target) {
      tscreen = gr_application_find_screen(app, ev->target);
      if (!tscreen) tlayer = (gr_layer_t*)gr_application_find_layer(app, ev->target);
      if (!tscreen && !tlayer) tcontrol = gr_application_find_control(app, ev->target, nullptr);
    }
    // A screen target replaces the current screen as context. Layer and control targets run in the
    // context of the current screen.
    gr_screen_t* screen = tscreen ? tscreen : current;
    gr_control_t* focus = sm && sm->focus_get ? (gr_control_t*)sm->focus_get(sm) : nullptr;
    gr_control_t* control = tcontrol;
    // This also covers a target name that matched nothing: the event is then handled like an
    // untargeted one and goes to the focused control and the shown layers.
    if (!tscreen && !tlayer && !tcontrol) control = focus;
    // Rows and columns count from 1 here, so 0 means no active cell. The active cell's actions run
    // before those of its table.
    if (control && control->kind == GR_KIND_TABLE && control->table && control->table->active_row > 0 &&
        control->table->active_col > 0) {
      gr_control_t* cell = gr_table_get_cell(control, control->table->active_row, control->table->active_col);
      if (cell) gr_invoke_control_actions(app, screen, cell, ev);
    }
    // A targeted event whose control has the focus takes this path too, so it also reaches the
    // actions of the shown layers; a control without the focus gets just its own.
    if (control && control == focus) gr_invoke_all_layer_actions(app, screen, focus, ev);
    else if (control) gr_invoke_control_actions(app, screen, control, ev);
    else if (tlayer) gr_invoke_layer_actions(app, screen, tlayer, ev);
    else gr_invoke_all_layer_actions(app, screen, nullptr, ev);
    gr_invoke_screen_app_actions(app, screen, ev);
  } else if (strcmp(ev->name, "gre.mtevent") == 0) {
    multi_touch(app, ev, current);
  } else {
    single_touch(app, ev, current);
  }
  if (app->perf_cb) app->perf_cb(app, "qv_Event", "dispatch", ev->name, gr_snapshot_time() - start);
}

/* Manager table ------------------------------------------------------------ */

int free_entry_cb(const char*, void* value, void*) {
  free(value);
  return 0;
}

// Returns the handler that was replaced. Null stands for both a new name and a failure, so callers
// cannot tell these apart from the result.
gr_action_handler_t am_add_action(gr_actionmgr_t* t, const char* name, gr_action_handler_t fn, void* user) {
  actionmgr_priv* am = AM(t);
  if (!name || !fn) return nullptr;
  action_entry* e = (action_entry*)malloc(sizeof *e);
  if (!e) {
    gre_app_log(am->app, 0, "ACTION: Failed to add action [%s] due to out of memory condition ", name);
    return nullptr;
  }
  e->fn = fn;
  e->user = user;
  action_entry* old = (action_entry*)gr_string_map_set(am->registry, name, e);
  // Reading the name back shows whether the map stored the entry. The old entry is released just
  // after this check, so a failed insertion does not free it.
  if (gr_string_map_get(am->registry, name) != e) {
    gre_app_log(am->app, 0, "ACTION: Failed to add action [%s] due to out of memory condition ", name);
    free(e);
    return nullptr;
  }
  gr_action_handler_t prev = nullptr;
  if (old) {
    prev = old->fn;
    gre_app_log(am->app, 4, "ACTION: Action handler overwrite [%s] @ 0x%lx", name, (unsigned long)(uintptr_t)old->fn);
    free(old);
  }
  return prev;
}

int am_rem_action(gr_actionmgr_t* t, const char* name) {
  if (!name) return 0;
  // Setting a name to null takes the entry out and returns it for release. An unknown name gives
  // null, which free accepts, and the result is 0 either way.
  free(gr_string_map_set(AM(t)->registry, name, nullptr));
  return 0;
}

void am_invoke(gr_actionmgr_t* t, gr_action_context_t* ctx, const char* name, gr_arg_map_t* args) {
  actionmgr_priv* am = AM(t);
  gr_application_t* app = am->app;
  int64_t start = app && app->perf_cb ? gr_snapshot_time() : 0;
  char* copy = nullptr;
  // The action name itself may refer to a data key. If it cannot be resolved, the name is used as
  // written.
  const char* resolved = redirect_data_key_text(app, ctx->control, ctx->layer, name, &copy);
  if (!resolved) resolved = name;
  action_entry* e = (action_entry*)gr_string_map_get(am->registry, resolved);
  if (e) {
    e->fn(ctx, resolved, args, e->user);
  } else {
    int n = gr_darray_size(am->unknown);
    // The handlers run from a copy of the list, so one that adds or removes unknown handlers does
    // not disturb the loop. This copy hides the outer variable of the same name, which is freed at
    // the end of the function.
    gr_action_unknown_t* copy = n > 0 ? (gr_action_unknown_t*)malloc((size_t)n * sizeof *copy) : nullptr;
    if (n > 0 && !copy) {
      gre_app_log(app, 0, "ACTION: Out of Memory Unable to process internal action [%s]", resolved);
    } else {
      for (int i = 0; i < n; ++i) copy[i] = *(gr_action_unknown_t*)gr_darray_item(am->unknown, i);
      for (int i = 0; i < n; ++i) copy[i](ctx, resolved, args);
      // Unknown handlers return nothing, so the manager cannot know whether one dealt with the
      // action; the line is logged in both cases.
      gre_app_log(app, 1, "ACTION: Missing action handler [%s] ... missing a plugin?", resolved);
    }
    free(copy);
  }
  if (app && app->perf_cb) app->perf_cb(app, "qv_Action", "func", resolved, gr_snapshot_time() - start);
  free(copy);
}

// The array stores function pointers by value, which is why the address of fn is passed. Removal
// below finds the entry by that same value.
int am_add_unknown(gr_actionmgr_t* t, gr_action_unknown_t fn) {
  if (!fn) return -1;
  return gr_darray_add(AM(t)->unknown, &fn, -1);
}

int am_rem_unknown(gr_actionmgr_t* t, gr_action_unknown_t fn) { return gr_darray_rem(AM(t)->unknown, &fn); }

int am_init(gr_actionmgr_t* t, gr_application_t* app, const char*) {
  actionmgr_priv* am = AM(t);
  am->app = app;
  // The io manager must already be in the manager set. Without it the built-in actions are still
  // registered, but no event reaches this manager.
  if (app && app->managers && app->managers->io) {
    gr_iomgr_t* io = app->managers->io;
    io->add_listener(io, "*", internal_event_listener, app);
  }
  // The application is registered as the user pointer, which the built-in handlers cast back.
  am_add_action(t, "gra.datachange", action_datachange, app);
  am_add_action(t, "gra.log", action_log, app);
  am_add_action(t, "gra.sendevent", action_sendevent, app);
  return 0;
}

void am_fini(gr_actionmgr_t* t) {
  actionmgr_priv* am = AM(t);
  if (am->app) {
    // A press without its release leaves the pressed list behind.
    gr_darray_free((gr_darray_t*)am->app->pointer_state[GR_PS_PRESSED]);
    // The remaining entries point to controls and instances owned by the model, so they are
    // cleared without being freed.
    memset(am->app->pointer_state, 0, sizeof am->app->pointer_state);
  }
  if (am->app && am->app->managers && am->app->managers->io) {
    gr_iomgr_t* io = am->app->managers->io;
    // The listener must go while the io manager still exists, so this manager has to be finalised
    // first. The same function and user pointer as in am_init identify it.
    io->rem_listener(io, internal_event_listener, am->app);
  }
  gr_string_map_destroy(am->registry, free_entry_cb, nullptr);
  gr_darray_free(am->unknown);
  free(am);
}

}  // namespace

extern "C" {

// Runs the actions whose event name matches exactly, in list order. A target already set in the
// context, by the caller or by an earlier action, is kept; otherwise default_target is used. An
// event without a name runs nothing.
void run_action_list(gr_action_context_t* ctx, gr_action_t* list, void* default_target) {
  if (!ctx || !ctx->event || !ctx->event->name) return;
  gr_application_t* app = ctx->app;
  gr_actionmgr_t* am = app_am(app);
  gr_control_t* start_control = ctx->control;
  const char* ev = ctx->event->name;
  for (gr_action_t* a = list; a; a = a->next) {
    if (strcmp(a->event, ev) != 0) continue;
    if (!ctx->target) {
      // Choosing the default target also puts the starting control back, so target and control
      // belong together again.
      ctx->target = default_target;
      ctx->control = start_control;
    }
    if (!ctx->target) {
      gre_app_log(app, 1, "ACTION: No target found for action [%s] using context", a->name);
      // With no default either, the narrowest object in the context becomes the target: control,
      // then layer, then screen, then application.
      ctx->target = ctx->control ? (void*)ctx->control
                    : ctx->layer ? (void*)ctx->layer
                    : ctx->screen ? (void*)ctx->screen
                                  : (void*)ctx->app;
    }
    const char* tname = gr_object_name(ctx->target);
    gre_app_log(app, 4, "ACTION: Invoke [%s]->[%s] on %s [%s]", ev, a->name, kind_word(ctx, ctx->target),
                tname ? tname : "??");
    if (am && am->invoke) am->invoke(am, ctx, a->name, a->args);
    // A handler may delete the control it runs on. A rebuilt cell takes its place and the list
    // goes on; for other deleted controls the rest of the list is dropped.
    if (ctx->control && (ctx->control->flags & GR_CTRL_DELETE)) {
      gr_control_t* again = relookup(app, ctx->control);
      if (!again) break;
      ctx->control = again;
    }
  }
  // The deletion list is offered for release after each run. During a dispatched event the hold
  // taken in internal_event_listener keeps the objects until the event is finished.
  gr_model_free_deletion_list(app && app->managers ? app->managers->model : nullptr);
  ctx->control = start_control;
}

// The layer comes from the control and no instance is set, so these actions cannot tell through
// which instance the control is shown.
void gr_invoke_control_actions(gr_application_t* app, gr_screen_t* screen, gr_control_t* c, gr_event_t* ev) {
  if (!c) return;
  gr_action_context_t ctx;
  fill_ctx(&ctx, app, screen, ev);
  ctx.control = c;
  ctx.layer = c->layer;
  run_action_list(&ctx, c->actions, c);
}

void gr_invoke_layer_actions(gr_application_t* app, gr_screen_t* screen, gr_layer_t* l, gr_event_t* ev) {
  if (!l) return;
  gr_action_context_t ctx;
  fill_ctx(&ctx, app, screen, ev);
  ctx.layer = l;
  run_action_list(&ctx, l->actions, l);
}

void gr_invoke_screen_app_actions(gr_application_t* app, gr_screen_t* screen, gr_event_t* ev) {
  gr_action_context_t ctx;
  if (screen) {
    fill_ctx(&ctx, app, screen, ev);
    run_action_list(&ctx, (gr_action_t*)screen->actions, screen);
  }
  if (app) {
    // The context is filled again because the first run leaves the screen as its target, and the
    // application's actions would otherwise run on the screen.
    fill_ctx(&ctx, app, screen, ev);
    run_action_list(&ctx, (gr_action_t*)app->actions, app);
  }
}

void gr_invoke_all_layer_actions(gr_application_t* app, gr_screen_t* screen, gr_control_t* focus, gr_event_t* ev) {
  if (!screen) return;
  for (int i = gr_darray_size(screen->instances) - 1; i >= 0; --i) {
    // The size is read again because an action may have removed instances. If five shrink to two
    // while index 4 runs, indices 3 and 2 are skipped and the walk resumes at 1.
    if (i >= gr_darray_size(screen->instances)) continue;  // an action changed the screen
    gr_layer_instance_t* li = (gr_layer_instance_t*)ptr_at(screen->instances, i);
    if (li->hidden || (li->flags & 1)) continue;
    // The focused control runs before the instance and layer lists. If its layer is shown through
    // two instances of the screen, its actions run once for each.
    if (focus && focus->layer == li->layer) gr_invoke_control_actions(app, screen, focus, ev);
    gr_action_context_t ctx;
    fill_ctx(&ctx, app, screen, ev);
    ctx.layer = li->layer;
    ctx.instance = li;
    run_action_list(&ctx, li->actions, li->layer);
    // Refilled between the two lists because the first one may have changed the target or control.
    fill_ctx(&ctx, app, screen, ev);
    ctx.layer = li->layer;
    ctx.instance = li;
    run_action_list(&ctx, li->layer ? li->layer->actions : nullptr, li->layer);
  }
}

gr_actionmgr_t* gr_actionmgr_create(void) {
  actionmgr_priv* am = (actionmgr_priv*)calloc(1, sizeof *am);
  // calloc leaves both members null, so the failure path can pass whichever was not created to the
  // release functions.
  if (am) {
    am->registry = gr_string_map_create(10);
    am->unknown = gr_darray_create(sizeof(gr_action_unknown_t), 5, nullptr);
  }
  if (!am || !am->registry || !am->unknown) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_actionmgr_create");
    if (am) {
      gr_string_map_destroy(am->registry, nullptr, nullptr);
      gr_darray_free(am->unknown);
      free(am);
    }
    return nullptr;
  }
  am->ops.size = sizeof am->ops;
  am->ops.init = am_init;
  am->ops.fini = am_fini;
  am->ops.add_action = am_add_action;
  am->ops.rem_action = am_rem_action;
  am->ops.invoke = am_invoke;
  am->ops.add_unknown_handler = am_add_unknown;
  am->ops.rem_unknown_handler = am_rem_unknown;
  // The caller gets the address of the first member, which is also the address of the allocation.
  // am_fini frees the whole record, so the table must not be used after it.
  return &am->ops;
}

}  // extern "C"
