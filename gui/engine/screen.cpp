// The screen manager ("screen_mgr"): screens with their layer instances in index
// order, the current screen, the focus control, the hit test of pointer events and
// the rendering of screens.
//
// Rendering: redraw requests are folded into one queued "gre.redraw" event; its pass
// turns the dirty state of the shown layers into screen-coordinate dirty lists (one
// per usable display layer), damages every control that meets a dirty rectangle,
// draws those controls clipped to each rectangle they meet, flips the bounding box
// of the dirty rectangles and pushes the frame. A display of one layer gets every
// instance flattened into the layer "gre.screen.flat_layer"; with several display
// layers, consecutive instances of the same hwindex share one display layer.
// Translucent instances the render manager cannot blend as a layer are drawn
// off-screen and blended. Everything here runs on the main loop.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui/engine/model.h"
#include "gui/engine/motion/motion.h"

namespace {

// Used for the surface of the software cursor and for the off-screen surface of a translucent
// layer; the cursor code counts on four bytes a pixel.
constexpr uint32_t kFmtARGB8888 = 0x7888820;
// Further "dl" options are dropped silently once this many have been stored.
constexpr int kMaxExcluded = 16;
// Rectangles in this file have inclusive corners, so a cursor at (5, 5) covers 5..15 across and
// 5..23 down.
constexpr int kCursorW = 11, kCursorH = 19;

// Bits of screenmgr_priv::flags. s_init sets them from the option string, except SM_MULTI, which
// internalinit_listener sets once the display has reported a layer count other than one.
// SM_OVERLAY and SM_SWCURSOR are taken back when the render manager has no clear or the cursor
// image cannot be made.
enum : uint32_t {
  SM_TRANSITION = 1,
  SM_REDRAW_COMPLETE = 2,
  SM_SWCURSOR = 4,
  SM_FPS = 8,
  SM_MULTI = 16,
  SM_OVERLAY = 32,
};

// Slots are attached lazily, by layer_attach or gr_screenmgr_display_layer. Bit 0 is cleared for
// attached slots before a pass over several display layers and set again when an instance is drawn
// there, so an unused one stays hidden.
struct hw_layer {
  void* handle;    // render layer, null until attached
  uint32_t flags;  // bit 0: attached and shown
  int index;       // display layer index
};

// The public object and the private state are one allocation: ops must stay the first member,
// because SM() casts between the two and s_fini frees the whole through the public pointer. The
// memory comes from calloc, so zero has to be a valid start value for a new field.
struct screenmgr_priv {
  gr_screenmgr_t ops;
  gr_application_t* app;
  gr_rendermgr_t* rm;
  gr_batcher_t* batcher;
  gr_string_map_t* batches;  // screen name -> the batcher's object for that screen
  gr_screen_t* current;
  hw_layer* hw;
  int hw_count;
  gr_control_t* focus;
  gr_dirty_list_t* lists;  // one per usable display layer (only [0] with one layer)
  int list_count;
  int lists_ready;  // the first pass made them cover the screen
  gr_layer_t* flat_layer;
  gr_layer_instance_t* flat;
  int excluded[kMaxExcluded];
  int excluded_count;
  // Number of leading display layers that may be used, counted up to the first excluded one. It
  // stays 0 until "gre.internalinit" is handled, and s_render refuses to run while it is 0.
  int usable;
  uint32_t flags;
  // 1 is direct, 2 is double, 3 is the default. The value goes to the render manager when a layer
  // is configured, and 2 also makes a drawing pass cover the whole screen.
  int draw_mode;
  int redraw_pending;  // atomic: requests come from any thread that sets data
  // Filled by display_get_info. Entry 0 is read as the number of display layers; a non-zero entry
  // 6 replaces draw_mode.
  uint32_t info[7];
  int cursor_x, cursor_y;
  // The cursor surface is created from this buffer, so the buffer is kept for as long as the
  // surface and is freed after it.
  uint32_t* cursor_pixels;
  void* cursor_img;
  int cursor_follows;  // the "gre.motion" listener of the software cursor is registered
  // Milliseconds spent in the last completed s_render, published as "grd.display_time" and summed
  // by frame_stats.
  int32_t display_time;
  int32_t fps, render_rate;
  int32_t trans_frames, trans_duration;
  int64_t stat_render_ms, stat_start_ms;
  int stat_frames;
  int stat_open;
  int started;  // "gre.internalinit" handled
  int in_transition;  // atomic: a screen transition runs (gui/engine/motion)
  int refresh;        // atomic: data changed while it ran
  void* transition;
};

screenmgr_priv* SM(gr_screenmgr_t* t) { return (screenmgr_priv*)t; }
// The arrays hold pointers, so the item address has to be dereferenced once more to get the
// object.
void* ptr_at(gr_darray_t* a, int i) { return *(void**)gr_darray_item(a, i); }
gr_layer_instance_t* inst_at(gr_screen_t* s, int i) { return (gr_layer_instance_t*)ptr_at(s->instances, i); }

int64_t now_ms() { return gr_clock_now_ns() / 1000000; }

gr_iomgr_t* app_io(gr_application_t* app) { return app && app->managers ? app->managers->io : nullptr; }
gr_datamgr_t* app_dm(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }

// Times are taken in milliseconds but reported in nanoseconds: a step of 3 ms is passed on as
// 3000000. Without a callback nothing is measured.
void perf(screenmgr_priv* sm, const char* cat, const char* op, const char* name, int64_t start_ms) {
  gr_application_t* app = sm->app;
  if (app && app->perf_cb) app->perf_cb(app, cat, op, name ? name : "", (now_ms() - start_ms) * 1000000);
}

gr_rect_t screen_rect(screenmgr_priv* sm) {
  int w = sm->app ? sm->app->width : 0, h = sm->app ? sm->app->height : 0;
  // The far corner is inclusive: 800 x 480 gives {0, 0, 799, 479}. An unknown size gives {0, 0, 0,
  // 0}, which still covers one pixel, so callers that need the real display check the size first.
  return gr_rect_t{0, 0, (int16_t)(w > 0 ? w - 1 : 0), (int16_t)(h > 0 ? h - 1 : 0)};
}

// The dirty lists cover the display, whose size the model gives after the managers
// are initialised: the first list is set up on first use once the size is known.
gr_dirty_list_t* screen_dirty(screenmgr_priv* sm) {
  gr_application_t* app = sm->app;
  if (!sm->lists) return nullptr;
  // A capacity of 0 marks a list that has not been set up. While the size is unknown the result is
  // null, and callers have to cope with that.
  if (sm->lists[0].capacity == 0 && app && app->width > 0 && app->height > 0) {
    gr_rect_t b = screen_rect(sm);
    if (gr_rect_create_dirty(&sm->lists[0], &b, 4) != 0) gre_app_log(app, 0, "Unable to allocate dirty list");
  }
  return sm->lists[0].capacity ? &sm->lists[0] : nullptr;
}

// Picks the list an instance's damage belongs to. With several display layers it is the list at
// the instance's hwindex, created on first use; an index outside the range, or a list that could
// not be created, falls back to list 0.
gr_dirty_list_t* list_for(screenmgr_priv* sm, gr_layer_instance_t* li) {
  if ((sm->flags & SM_MULTI) && li && (int)li->hwindex < sm->list_count) {
    gr_dirty_list_t* d = &sm->lists[li->hwindex];
    if (d->capacity == 0) {
      gr_rect_t b = screen_rect(sm);
      gr_rect_create_dirty(d, &b, 4);
    }
    return d->capacity ? d : screen_dirty(sm);
  }
  return screen_dirty(sm);
}

// Keeps the capacity, so a list is set up once and reused from pass to pass.
void list_empty(gr_dirty_list_t* d) {
  if (d) d->count = 0;
}

void list_add_screen(screenmgr_priv* sm, gr_dirty_list_t* d) {
  gr_rect_t r = screen_rect(sm);
  gr_rect_add_dirty(d, &r);
}

void post_redraw(screenmgr_priv* sm);

void redraw_listener(gr_iomgr_t*, gr_event_t* ev, void* user);
void internalinit_listener(gr_iomgr_t*, gr_event_t* ev, void* user);
void init_listener(gr_iomgr_t*, gr_event_t* ev, void* user);
void motion_listener(gr_iomgr_t*, gr_event_t* ev, void* user);
void data_listener(gr_datamgr_t*, const char** keys, int count, void* user);

// Runs before the display exists: it reads the options, registers data variables and listeners and
// allocates list 0 without a size. The render manager's display is started later, by
// internalinit_listener.
int s_init(gr_screenmgr_t* t, gr_application_t* app, const char* options) {
  screenmgr_priv* sm = SM(t);
  sm->app = app;
  sm->draw_mode = 3;
  sm->lists = (gr_dirty_list_t*)calloc(1, sizeof *sm->lists);
  if (!sm->lists) {
    gre_app_log(app, 0, "Unable to allocate dirty list");
    return 1;
  }
  sm->list_count = 1;
  // Options: comma-separated name[=value]; unknown names belong to others.
  char* opts = strdup(options ? options : "");
  for (char* save = nullptr, *tok = strtok_r(opts, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
    // The token is cut in place: "draw_mode=double" becomes the name "draw_mode" and the value
    // "double". An option without "=" leaves val null, so the branches below test it before use.
    char* val = strchr(tok, '=');
    if (val) *val++ = 0;
    if (strcmp(tok, "redraw_complete") == 0) {
      // The bare name is not enough; the value must be 1.
      if (val && strtol(val, nullptr, 10) == 1) sm->flags |= SM_REDRAW_COMPLETE;
    } else if (strcmp(tok, "draw_mode") == 0) {
      // A missing or unknown value selects 3.
      sm->draw_mode = val && strcmp(val, "double") == 0 ? 2 : val && strcmp(val, "direct") == 0 ? 1 : 3;
    } else if (strcmp(tok, "swcursor") == 0) {
      sm->flags |= SM_SWCURSOR;
    } else if (strcmp(tok, "dl") == 0) {
      // Base 0 accepts decimal as well as hexadecimal, so "dl=0x2" and "dl=2" exclude the same
      // layer. The option may be repeated, once per layer.
      if (val && sm->excluded_count < kMaxExcluded) sm->excluded[sm->excluded_count++] = (int)strtol(val, nullptr, 0);
    } else if (strcmp(tok, "fps") == 0) {
      sm->flags |= SM_FPS;
    } else if (strcmp(tok, "overlay") == 0) {
      sm->flags |= SM_OVERLAY;
    }
  }
  free(opts);
  gr_rendermgr_t* rm = app && app->managers ? app->managers->render : nullptr;
  // Overlay mode clears the dirty rectangles before drawing, so it is dropped when the render
  // manager offers no clear.
  if ((sm->flags & SM_OVERLAY) && !(rm && rm->clear)) {
    gre_app_log(app, 1, "screen_mgr: overlay option now supported by renderer");
    sm->flags &= ~SM_OVERLAY;
  }
  gr_iomgr_t* io = app_io(app);
  gr_datamgr_t* dm = app_dm(app);
  if (dm) {
    // The bound entries are given the addresses of the fields, so the code here updates them by
    // plain assignment and does not call set_data for them.
    dm->create_data_entry(dm, "grd.transition.frames", "4s1", GR_DATA_BOUND, &sm->trans_frames);
    dm->create_data_entry(dm, "grd.transition.duration", "4s1", GR_DATA_BOUND, &sm->trans_duration);
    dm->create_data_entry(dm, "grd.display_time", "4s1", GR_DATA_BOUND, &sm->display_time);
    if (sm->flags & SM_FPS) dm->create_data_entry(dm, "grd_fps", "1s0", GR_DATA_OWNED, nullptr);
    dm->create_data_entry(dm, "grd_cpu", "1s0", GR_DATA_OWNED, nullptr);
    dm->add_listener(dm, data_listener, sm);
  }
  if (io) {
    io->add_listener(io, "gre.internalinit", internalinit_listener, sm);
    io->add_listener(io, "gre.init", init_listener, sm);
    io->add_listener(io, "gre.redraw", redraw_listener, sm);
  }
  // Must come after the option loop: the call does nothing unless SM_SWCURSOR is already set.
  gr_screenmgr_cursor_follow(t, 1);
  return 0;
}

void s_fini(gr_screenmgr_t* t) {
  screenmgr_priv* sm = SM(t);
  // A running transition is ended first, while the listeners, lists and layers it may refer to
  // still exist.
  gr_screen_transition_abort(t);
  gr_iomgr_t* io = app_io(sm->app);
  if (io) {
    io->rem_listener(io, internalinit_listener, sm);
    io->rem_listener(io, init_listener, sm);
    io->rem_listener(io, redraw_listener, sm);
  }
  gr_screenmgr_cursor_follow(t, 0);
  gr_datamgr_t* dm = app_dm(sm->app);
  if (dm) dm->rem_listener(dm, data_listener, sm);
  for (int i = 0; sm->lists && i < sm->list_count; ++i) gr_rect_free_dirty(&sm->lists[i]);
  free(sm->lists);
  if (sm->batches) gr_string_map_destroy(sm->batches, nullptr, nullptr);
  // The surface goes before the pixels it was created from.
  if (sm->cursor_img && sm->rm && sm->rm->surface_free) sm->rm->surface_free(sm->rm, sm->cursor_img);
  free(sm->cursor_pixels);
  // The instance goes before the layer it was created on.
  if (sm->flat) gr_layer_instance_free(sm->flat);
  if (sm->flat_layer) gr_layer_free(sm->flat_layer);
  free(sm->hw);
  free(t);
}

gr_screen_t* s_create(gr_screenmgr_t*, const char* name, gr_application_t* app) {
  gr_screen_t* s = (gr_screen_t*)calloc(1, sizeof *s);
  if (s) {
    s->name = strdup(name ? name : "");
    s->instances = gr_darray_create(sizeof(void*), 4, nullptr);
  }
  if (!s || !s->name || !s->instances) {
    gre_app_log(app, 0, "Unable to allocate screen: name=%s errno=%d", name ? name : "NULL", errno);
    if (s) {
      // The structure was zeroed, so whichever of the two allocations failed is null here and the
      // other one is released.
      free(s->name);
      gr_darray_free(s->instances);
      free(s);
    }
    return nullptr;
  }
  s->kind = GR_KIND_SCREEN;
  s->app = app;
  return s;
}

// The screen owns its instances, its actions and its name, and all of them go with it. The manager
// may be null; then only the current-screen pointer is left alone.
void s_free(gr_screenmgr_t* t, gr_screen_t* s) {
  if (!s) return;
  screenmgr_priv* sm = SM(t);
  gr_application_t* app = s->app;
  // The default name goes only with the screen registered under it: a screen
  // replaced by a later one of the same name leaves the marking to its successor.
  if (app && app->default_screen && strcmp(app->default_screen, s->name) == 0 &&
      gr_application_find_screen(app, s->name) == s) {
    free(app->default_screen);
    app->default_screen = nullptr;
  }
  // Keeps s_render and s_current from using the freed screen; s_current falls back to the default
  // screen afterwards.
  if (sm && sm->current == s) sm->current = nullptr;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) gr_layer_instance_free((gr_layer_instance_t*)ptr_at(s->instances, i));
  gr_darray_free(s->instances);
  gr_action_list_free((gr_action_t*)s->actions);
  free(s->name);
  free(s);
}

// Inserts an instance so that the array stays sorted by index, which drawing, hit testing and the
// early break in flatten depend on. Layer names must be unique within a screen: a duplicate is
// refused with -1, and the instance is then left to the caller.
int s_add_layer(gr_screenmgr_t* t, gr_screen_t* s, void* inst) {
  gr_layer_instance_t* li = (gr_layer_instance_t*)inst;
  if (!s || !li || !li->layer) return -1;
  int pos = gr_darray_size(s->instances);
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* o = (gr_layer_instance_t*)ptr_at(s->instances, i);
    if (o->layer && strcmp(o->layer->name, li->layer->name) == 0) {
      gre_app_log(SM(t)->app, 1, "Duplicate layer name found [%s]", li->layer->name);
      return -1;
    }
    // Only the first larger index sets pos; the loop goes on merely to finish the search for
    // duplicates. Equal indexes keep the order of adding: with 1, 3, 5 present, a new 3 goes to
    // position 2, behind the old 3.
    if (o->index > li->index && pos == gr_darray_size(s->instances)) pos = i;
  }
  return gr_darray_add(s->instances, &li, pos);
}

// The default screen is looked up anew on each call and not stored, so sm->current stays null
// until a render or gr_screenmgr_set_current sets it.
gr_screen_t* s_current(gr_screenmgr_t* t) {
  screenmgr_priv* sm = SM(t);
  if (sm->current) return sm->current;
  if (sm->app && sm->app->default_screen) return gr_application_find_screen(sm->app, sm->app->default_screen);
  return nullptr;
}

// Bits are added, never removed. s_render reacts to bit 2 by rebuilding the focus list and clears
// it itself.
void s_set_flags(gr_screenmgr_t* t, gr_screen_t* s, uint32_t flags) {
  if (!s) s = s_current(t);
  if (s) s->flags |= flags;
}

void s_add_dirty(gr_screenmgr_t* t, gr_rect_t* r) { gr_rect_add_dirty(screen_dirty(SM(t)), r); }

// Puts a control's screen rectangle (layer rectangle moved by the instance and by
// its scroll offsets) into out.
void to_screen(gr_layer_instance_t* li, const gr_rect_t* r, gr_rect_t* out) {
  *out = *r;
  gr_translate_rect(out, li->x + li->xoffset, li->y + li->yoffset);
}

// A null or empty list meets nothing. The clipped rectangle is thrown away; only the fact of an
// overlap counts.
int meets_list(const gr_rect_t* r, gr_dirty_list_t* d) {
  gr_rect_t tmp;
  for (uint32_t i = 0; d && i < d->count; ++i)
    if (gr_rect_clip(r, &d->rects[i], &tmp)) return 1;
  return 0;
}

// Dirty update: gathers the shown layers' dirty areas into the screen lists and
// damages every control that meets them. 1 when something must be drawn.
int update_dirty(screenmgr_priv* sm, gr_screen_t* s, int flags) {
  int64_t start = now_ms();
  int any = 0;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = inst_at(s, i);
    if (li->hidden || !li->layer) continue;
    gr_dirty_list_t* d = list_for(sm, li);
    // A changed instance passes 2 on to the layer check, the same bit that stands for a full
    // redraw in flags, so the layer is treated as if a full redraw had been asked for.
    int changed = gr_layer_instance_check_dirty(li);
    gr_rect_t box;
    int dirty = gr_layer_check_dirty(li, &box, (flags & 2) | (changed ? 2 : 0));
    if (changed || dirty) {
      gr_layer_instance_update_viewport(li);
      gr_rect_t r;
      // The box is in layer coordinates while the lists are in screen coordinates, so it has to be
      // moved before it is added.
      to_screen(li, &box, &r);
      gr_rect_add_dirty(d, &r);
      any = 1;
    }
  }
  gr_dirty_list_t* first = screen_dirty(sm);
  int listed = 0;
  // Rectangles may already be waiting, from s_add_dirty, a "gre.redraw" with data or a cursor
  // move. They are enough to start a pass even if no layer reports a change.
  for (int k = 0; k < sm->list_count; ++k) listed |= sm->lists[k].count > 0;
  if (!any && !(flags & 2) && !listed) return 0;
  // In double mode, or on a forced redraw, the whole screen is added to list 0, so all that is
  // drawn through that list is damaged below.
  if (sm->draw_mode == 2 || (flags & 2)) {
    list_add_screen(sm, first);
  }
  // List 0 was covered just above, so this starts at 1.
  if (sm->draw_mode == 2 && (sm->flags & SM_MULTI))
    for (int k = 1; k < sm->list_count; ++k) list_add_screen(sm, &sm->lists[k]);
  // Reverse pass: whatever meets a dirty rectangle is drawn again.
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = inst_at(s, i);
    if (li->hidden || !li->layer) continue;
    gr_dirty_list_t* d = list_for(sm, li);
    gr_darray_t* controls = li->layer->controls;
    for (int c = 0; c < gr_darray_size(controls); ++c) {
      gr_control_t* ctl = (gr_control_t*)ptr_at(controls, c);
      // A group that is not damaged as a whole is examined child by child, so a small dirty
      // rectangle does not damage all of its children. A damaged group takes the path below as one
      // control.
      if (ctl->kind == GR_KIND_GROUP && !(ctl->flags & GR_CTRL_DAMAGED) && ctl->children) {
        for (int k = 0; k < gr_darray_size(ctl->children); ++k) {
          gr_control_t* ch = (gr_control_t*)ptr_at(ctl->children, k);
          gr_rect_t lr = ch->rect, r;
          // A child's rectangle is relative to its group, so it moves twice: with the group at
          // (100, 50) and the instance at (20, 0), unscrolled, a child at (10, 5) lies at (110,
          // 55) in the layer and at (130, 55) on the screen.
          gr_translate_rect(&lr, ctl->rect.x1, ctl->rect.y1);
          to_screen(li, &lr, &r);
          if (meets_list(&r, d)) {
            gr_control_damage(ch);
            // The layer's own list takes layer coordinates, hence lr and not the screen rectangle
            // r.
            gr_layer_add_dirty(li->layer, &lr);
          }
        }
        continue;
      }
      gr_rect_t r;
      to_screen(li, &ctl->rect, &r);
      if (meets_list(&r, d)) {
        gr_control_damage(ctl);
        gr_layer_add_dirty(li->layer, &ctl->rect);
      }
    }
  }
  perf(sm, "qv_Screen", "size", s->name, start);
  return 1;
}

// Attaches the display layer on first use but configures it on each call, so a moved or resized
// instance takes effect when it is next drawn. A mode of 0 means the manager's draw_mode. Returns
// -1 without a layer, without a render manager or with an hwindex outside the usable range.
int layer_attach(screenmgr_priv* sm, gr_layer_instance_t* li, int mode, int shown) {
  if (!li || !li->layer || (int)li->hwindex >= sm->usable || !sm->rm) return -1;
  gr_rendermgr_t* rm = sm->rm;
  hw_layer* e = &sm->hw[li->hwindex];
  if (!e->handle) {
    e->handle = rm->layer_attach(rm, e->index);
    if (!e->handle) {
      gre_app_log(sm->app, 0, "Can't attach to layer index=%d", e->index);
      return -1;
    }
  }
  gr_layer_t* l = li->layer;
  if (rm->layer_config(rm, e->handle, (int16_t)li->x, (int16_t)li->y, (int16_t)(li->x + l->size.width - 1),
                       (int16_t)(li->y + l->size.height - 1), (int)l->format, mode ? mode : sm->draw_mode) == -1) {
    // The handle is given back and forgotten, so a later call starts again with a fresh attach
    // instead of using a half-configured layer.
    rm->layer_detach(rm, e->handle);
    e->handle = nullptr;
    return -1;
  }
  e->flags |= 1;
  uint32_t v = (uint32_t)shown;
  // Attribute 3 carries the visibility; s_render writes 0 to the same attribute to hide the layers
  // before a pass.
  rm->layer_set_attr(rm, e->handle, 3, &v, 4);
  if (li->alpha != 255) {
    uint32_t a = li->alpha;
    rm->layer_set_attr(rm, e->handle, 6, &a, 4);
  }
  if (l->flags & 4) {
    uint32_t k = l->color_key;
    rm->layer_set_attr(rm, e->handle, 1, &k, 4);
  }
  // The cursor image is made here because a display layer has just been attached and configured;
  // the test on cursor_img makes it happen once.
  if ((sm->flags & SM_SWCURSOR) && !sm->cursor_img) {
    // 11 x 19 arrow: black outline, white inside, the rest transparent.
    static const char* const k_rows[kCursorH] = {
        "B",           "BB",          "BWB",         "BWWB",        "BWWWB",       "BWWWWB",      "BWWWWWB",
        "BWWWWWWB",    "BWWWWWWWB",   "BWWWWWWWWB",  "BWWWWBBBBBB", "BWWBWWB",     "BWB.BWWB",    "BB..BWWB",
        "B....BWWB",   ".....BWWB",   "......BWWB",  "......BWWB",  ".......BB"};
    // The rows are shorter than 11 characters in places. The copy stops at the end of each string,
    // and the zeroes from calloc make the remaining pixels transparent.
    sm->cursor_pixels = (uint32_t*)calloc(kCursorW * kCursorH, 4);
    if (sm->cursor_pixels)
      for (int y = 0; y < kCursorH; ++y)
        for (int x = 0; k_rows[y][x]; ++x)
          sm->cursor_pixels[y * kCursorW + x] = k_rows[y][x] == 'B' ? 0xFF000000u : k_rows[y][x] == 'W' ? 0xFFFFFFFFu : 0;
    sm->cursor_img = sm->cursor_pixels
                         ? rm->surface_create_from(rm, sm->cursor_pixels, kCursorW, kCursorH, kCursorW * 4, kFmtARGB8888)
                         : nullptr;
    if (!sm->cursor_img) {
      // Without an image the option is switched off, so no later pass tries to draw the cursor or
      // to build it again.
      sm->flags &= ~SM_SWCURSOR;
      free(sm->cursor_pixels);
      sm->cursor_pixels = nullptr;
    }
  }
  return 0;
}

int s_layer_attach(gr_screenmgr_t* t, void* inst, int mode, int shown) {
  return layer_attach(SM(t), (gr_layer_instance_t*)inst, mode, shown);
}

// Null also when the slot exists but nothing has been attached to it yet.
void* inst_handle(screenmgr_priv* sm, gr_layer_instance_t* li) {
  return li && (int)li->hwindex < sm->usable ? sm->hw[li->hwindex].handle : nullptr;
}

// Draws the damaged controls of an instance into target (its own display layer
// when none is given). 1 drawn, 0 skipped, -1 failed; out gets the box drawn.
int render_layer(screenmgr_priv* sm, gr_layer_instance_t* li, void* target, void* surface, gr_rect_t* out) {
  gr_rendermgr_t* rm = sm->rm;
  gr_layer_t* l = li->layer;
  // With neither target nor surface, the instance is the first of its group and draws into its own
  // display layer, which is attached, configured and shown here.
  int own = !target && !surface;
  if (own) {
    if (layer_attach(sm, li, 0, 1) != 0) return -1;
    target = inst_handle(sm, li);
  }
  gr_dirty_list_t* d = list_for(sm, li);
  // A further instance on a shared display layer is skipped when its layer has nothing dirty. The
  // first one of the group is not skipped, since it provides the target for the others.
  if ((sm->flags & SM_MULTI) && !own && !gr_layer_dirty(l)) return 0;
  int offscreen = 0, alpha_on = 0;
  void* off = nullptr;
  gr_dirty_list_t whole{};
  gr_rect_t lrect = {0, 0, (int16_t)(l->size.width - 1), (int16_t)(l->size.height - 1)};
  if (li->alpha != 255) {
    uint32_t a = li->alpha;
    // The render manager is asked first whether it can apply the alpha while drawing (result 0).
    // If it cannot, the layer is drawn into a surface of its own and that surface is blended
    // afterwards.
    if (rm->draw_enable(rm, 6, &a, 4) == 0) {
      alpha_on = 1;
    } else {
      off = rm->surface_create(rm, kFmtARGB8888, l->size.width, l->size.height, 0, 0, 0, 5);
      if (!off) {
        // Keeps the layer dirty: the next pass tries again.
        gre_app_log(sm->app, 0, "screen_mgr: error: could not create surface for layer: rot=%d shader=%d alpha=%d", 0,
                    0, (int)li->alpha);
        return -1;
      }
      // The off-screen surface has the layer's coordinates, not the screen's, so the screen list
      // cannot be used for clipping there. One rectangle covering the layer takes its place.
      if (gr_rect_create_dirty(&whole, &lrect, 1) != 0) {
        rm->surface_free(rm, off);
        return -1;
      }
      gr_rect_add_dirty(&whole, &lrect);
      offscreen = 1;
    }
  }
  gr_dirty_list_t* draw_list = offscreen ? &whole : d;
  rm->draw_begin(rm, offscreen ? off : surface, target);
  gr_rect_t clip;
  if (offscreen) {
    clip = lrect;
  } else {
    gr_layer_instance_get_rect(li, &clip);
    // An instance may start left of or above the display; the part outside is cut off.
    if (clip.x1 < 0) clip.x1 = 0;
    if (clip.y1 < 0) clip.y1 = 0;
  }
  // Off-screen, only the scroll offsets apply, because the final blit puts the picture at the
  // instance's position. With x = 100 and xoffset = -20, tx is 80 when drawing directly and -20
  // off-screen.
  int tx = li->xoffset + (offscreen ? 0 : li->x), ty = li->yoffset + (offscreen ? 0 : li->y);
  if (tx || ty) rm->add_translation(rm, tx, ty);
  // The first instance of a display layer clears the dirty rectangles, so old pixels do not remain
  // where its controls leave gaps. Later instances of the group must not clear, or they would wipe
  // what was drawn before them.
  if ((sm->flags & SM_MULTI) && own && rm->clear)
    for (uint32_t i = 0; i < d->count; ++i) rm->clear(rm, &d->rects[i]);
  for (int c = 0; c < gr_darray_size(l->controls); ++c) {
    gr_control_t* ctl = (gr_control_t*)ptr_at(l->controls, c);
    if (!gr_control_visible(ctl) || !(ctl->flags & GR_CTRL_DAMAGED)) continue;
    int met = 0;
    // A control is drawn once for each dirty rectangle it meets, clipped to that rectangle, so
    // pixels between separate rectangles are left alone.
    for (uint32_t i = 0; i < draw_list->count; ++i) {
      gr_rect_t dr;
      if (!gr_rect_clip(&draw_list->rects[i], &clip, &dr)) continue;
      if (ctl->kind == GR_KIND_GROUP) {
        // A group is handed the rectangle without the overlap test below and counts as met.
        gr_group_render(rm, 0, ctl, &dr);
        met = 1;
        continue;
      }
      gr_rect_t cr = ctl->rect, in;
      gr_translate_rect(&cr, tx, ty);
      if (!gr_rect_clip(&cr, &dr, &in)) continue;
      // The overlap was found in target coordinates, but the translation is still active, so the
      // clip must go back to layer coordinates. With tx = 80, a control at 10..49 lies at 90..129;
      // a dirty range of 100..119 gives the clip 20..39.
      gr_translate_rect(&in, -tx, -ty);
      rm->add_clip(rm, &in);
      gr_control_render(rm, 0, ctl, &in);
      rm->remove_clip(rm);
      met = 1;
    }
    // A damaged control that met no rectangle is not rendered, so its damage is cleared here;
    // otherwise it would still be marked in the next pass.
    if (!met) gr_control_clear_dirty(ctl);
  }
  rm->draw_end(rm);
  perf(sm, "qv_Layer", "render", l->name, now_ms());
  if (tx || ty) rm->rem_translation(rm, tx, ty);
  if (alpha_on) rm->draw_disable(rm, 6);
  if (offscreen) {
    gr_rect_free_dirty(&whole);
    // A second drawing session now goes to the real target, with the alpha enabled for the blit.
    rm->draw_begin(rm, surface, target);
    uint32_t a = li->alpha;
    rm->draw_enable(rm, 2, &a, 4);
    gr_rect_t irect;
    gr_layer_instance_get_rect(li, &irect);
    for (uint32_t i = 0; i < d->count; ++i) {
      gr_rect_t dst;
      if (!gr_rect_clip(&d->rects[i], &irect, &dst)) continue;
      gr_rect_t src = dst;
      // The source is the same area seen from the layer's origin: with the instance at (50, 30), a
      // destination of {60, 40, 99, 79} is read from {10, 10, 49, 49}.
      gr_translate_rect(&src, -li->x, -li->y);
      rm->draw_blit(rm, off, &src, nullptr, &dst);
    }
    rm->draw_disable(rm, 2);
    rm->draw_end(rm);
    perf(sm, "qv_Layer", "blend", l->name, now_ms());
    rm->surface_free(rm, off);
  }
  if (out) gr_rect_bounds(out, d->rects, (int)d->count);
  // Reached only when the drawing was carried out; the failing paths above return earlier and
  // leave the layer dirty.
  gr_layer_clear_dirty(l);
  return 1;
}

// Draws the shown instances into one target. Flag 8 says that the caller has already run
// update_dirty. 16 applies the upper index limit, 32 the lower and 64 both; a limit of -1 is
// ignored. Low 2 and high 4 with flag 64 draw the indexes 2 to 4. The dirty lists are not emptied
// here.
int flatten(screenmgr_priv* sm, gr_screen_t* s, void* surface, void* target, int low, int high, int flags) {
  if (!(flags & 8) && !update_dirty(sm, s, flags)) return 0;
  gr_dirty_list_t* first = screen_dirty(sm);
  gr_rendermgr_t* rm = sm->rm;
  // The clearing has its own session before the loop, so no instance can erase another one.
  if ((sm->flags & SM_OVERLAY) && first && rm->clear) {
    rm->draw_begin(rm, surface, target);
    for (uint32_t i = 0; i < first->count; ++i) rm->clear(rm, &first->rects[i]);
    rm->draw_end(rm);
  }
  int upper = (flags & 16) || (flags & 64), lower = (flags & 32) || (flags & 64);
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = inst_at(s, i);
    // Ending the loop here is right because the instances are sorted by index; s_add_layer keeps
    // them so.
    if (upper && high != -1 && (int)li->index > high) break;
    if (lower && low != -1 && (int)li->index < low) continue;
    if (li->hidden || !li->layer) continue;
    render_layer(sm, li, target, surface, nullptr);
  }
  return 1;
}

// A null screen means the current one. The default screen is not looked up here, so -1 comes back
// when no screen has been made current.
int s_flatten(gr_screenmgr_t* t, gr_screen_t* s, void* surface, void* target, int low, int high, int flags) {
  screenmgr_priv* sm = SM(t);
  if (!s) s = sm->current;
  if (!s || !sm->rm) return -1;
  return flatten(sm, s, surface, target, low, high, flags);
}

void draw_cursor(screenmgr_priv* sm, void* target, gr_rect_t* box) {
  gr_rendermgr_t* rm = sm->rm;
  rm->draw_begin(rm, nullptr, target);
  gr_rect_t clip;
  gr_layer_instance_get_rect(sm->flat, &clip);
  // Limits the cursor to the flat layer when it hangs over the edge.
  rm->add_clip(rm, &clip);
  gr_rect_t src = {0, 0, kCursorW - 1, kCursorH - 1};
  gr_rect_t dst = {(int16_t)sm->cursor_x, (int16_t)sm->cursor_y, (int16_t)(sm->cursor_x + kCursorW - 1),
                   (int16_t)(sm->cursor_y + kCursorH - 1)};
  rm->draw_blit(rm, sm->cursor_img, &src, nullptr, &dst);
  rm->remove_clip(rm);
  rm->draw_end(rm);
  gr_rect_t in;
  if (gr_rect_clip(&dst, &clip, &in)) {
    // An inverted box, such as the {0, 0, -1, -1} from s_render, means empty. Combining with it
    // would stretch the result to the origin, so it is replaced instead.
    if (box->x2 < box->x1)
      *box = in;
    else
      gr_rect_combine(box, &in);
  }
}

void frame_stats(screenmgr_priv* sm, int64_t start) {
  sm->stat_frames++;
  if (!sm->stat_open) {
    sm->stat_open = 1;
    sm->stat_start_ms = start;
  }
  // Uses the duration of the pass that has just ended, so s_render must store display_time before
  // the call.
  sm->stat_render_ms += sm->display_time;
  int64_t window = now_ms() - sm->stat_start_ms;
  // Nothing is reported before a full second has passed. The second test also protects the
  // division by stat_render_ms when all frames took less than a millisecond.
  if (window < 1000 || sm->stat_render_ms <= 0) return;
  sm->fps = (int32_t)(sm->stat_frames * 1000 / window);
  // The first rate is over elapsed time, the second over time spent rendering: 30 frames in 1000
  // ms with 300 ms of rendering give 30 and 100.
  sm->render_rate = (int32_t)(sm->stat_frames * 1000 / sm->stat_render_ms);
  gre_app_log(sm->app, 5, "Screen FPS: %d (%d frames in %d seconds)", sm->fps, sm->stat_frames, (int)(window / 1000));
  gre_app_log(sm->app, 5, "Render FPS: %d (%d frames in %d seconds)", sm->render_rate, sm->stat_frames,
              (int)(sm->stat_render_ms / 1000));
  sm->stat_frames = 0;
  sm->stat_open = 0;
  sm->stat_render_ms = 0;
  char text[16];
  snprintf(text, sizeof text, "%d", (int)sm->fps);
  gr_datamgr_t* dm = app_dm(sm->app);
  if (dm) dm->set_data(dm, "grd_fps", strdup(text), 1, nullptr);
}

// The screen's batch object, made on its first pass, selected; null without batcher.
void* select_batch(screenmgr_priv* sm, gr_screen_t* s) {
  gr_batcher_t* b = sm->batcher;
  if (!b || !b->create || !b->select || !b->end || !s->name) return nullptr;
  if (!sm->batches && !(sm->batches = gr_string_map_create(4))) return nullptr;
  // Batches are kept by name, so two screens of the same name share one.
  void* batch = gr_string_map_get(sm->batches, s->name);
  if (!batch) {
    batch = b->create(b, s->name);
    if (!batch) return nullptr;
    gr_string_map_set(sm->batches, s->name, batch);
  }
  b->select(b, batch);
  return batch;
}

// Renders s, or the current screen when s is null. Flag 1 pushes the finished frame to the
// display, 2 redraws everything and 4 builds a new focus list. Returns -1 before the start-up is
// complete, for a screen without layers or when the display cannot be started; having nothing to
// draw is not an error.
int s_render(gr_screenmgr_t* t, gr_screen_t* s, int flags) {
  screenmgr_priv* sm = SM(t);
  gr_rendermgr_t* rm = sm->rm;
  if (!rm || !sm->started || sm->usable == 0) return -1;
  // The first pass has nothing valid on the display, so all lists are made to cover the screen.
  if (!sm->lists_ready) {
    gr_rect_t b = screen_rect(sm);
    screen_dirty(sm);
    for (int k = 0; k < sm->list_count; ++k) {
      if (sm->lists[k].capacity == 0) gr_rect_create_dirty(&sm->lists[k], &b, 4);
      list_add_screen(sm, &sm->lists[k]);
    }
    sm->lists_ready = 1;
  }
  if (s) {
    // The comparison is by name, so a screen object replaced by another of the same name does not
    // count as a screen change and does not get flag 4 here.
    if (!sm->current || strcmp(sm->current->name, s->name) != 0) flags |= 4;
    sm->current = s;
  }
  s = sm->current;
  if (!s) return 0;
  if (gr_darray_size(s->instances) == 0) {
    gre_app_log(sm->app, 1, "Transition to a screen (%s) with no layers", s->name);
    return -1;
  }
  int64_t start = now_ms();
  int flipped = 0;
  // Without any damage the drawing is left out, but focus, timing and the completion event below
  // still take place.
  if (update_dirty(sm, s, flags)) {
    if (rm->display_start(rm) == -1) return -1;
    void* batch = select_batch(sm, s);
    if (!(sm->flags & SM_MULTI)) {
      if (!sm->hw[0].handle && layer_attach(sm, sm->flat, sm->draw_mode, 1) != 0) return -1;
      void* target = sm->hw[0].handle;
      // Flag 8 is added because update_dirty has just run for this pass.
      flatten(sm, s, nullptr, target, -1, -1, flags | 8);
      gr_dirty_list_t* first = screen_dirty(sm);
      gr_rect_t box = {0, 0, -1, -1};
      if (first && first->count) gr_rect_bounds(&box, first->rects, (int)first->count);
      // Drawn after all layers, so it lies on top, and its area is added to the box that is
      // flipped.
      if (sm->flags & SM_SWCURSOR) draw_cursor(sm, target, &box);
      if (first && first->count) {
        rm->layer_flip(rm, target, &box);
        flipped++;
      }
    } else {
      // All attached display layers are hidden first, and drawing an instance shows its layer
      // again. Display layers that the new screen does not use therefore disappear.
      for (int k = 0; k < sm->usable; ++k)
        if (sm->hw[k].handle) {
          sm->hw[k].flags &= ~1u;
          uint32_t zero = 0;
          rm->layer_set_attr(rm, sm->hw[k].handle, 3, &zero, 4);
        }
      int n = gr_darray_size(s->instances);
      void* group_target = nullptr;
      int drawn = 0;
      for (int i = 0; i < n; ++i) {
        gr_layer_instance_t* li = inst_at(s, i);
        // Neighbours with the same hwindex form a group. For hwindexes 0, 0, 1 the first two
        // instances draw into one display layer, flipped after the second, and the third draws
        // into another, flipped on its own.
        int first_of_group = i == 0 || inst_at(s, i - 1)->hwindex != li->hwindex;
        if (first_of_group) {
          group_target = nullptr;
          drawn = 0;
        }
        if (!li->hidden && li->layer) {
          // The first shown instance gets a null target and so attaches its own display layer; the
          // handle found afterwards is passed to the rest of the group.
          int r = render_layer(sm, li, group_target, nullptr, nullptr);
          if (r > 0) drawn = 1;
          if (r >= 0 && !group_target) group_target = inst_handle(sm, li);
        }
        int last_of_group = i == n - 1 || inst_at(s, i + 1)->hwindex != li->hwindex;
        if (last_of_group && drawn && group_target) {
          gr_dirty_list_t* d = list_for(sm, li);
          gr_rect_t box;
          gr_rect_bounds(&box, d->rects, (int)d->count);
          rm->layer_flip(rm, group_target, &box);
          flipped++;
          // Done here because the end of s_render empties list 0 alone.
          list_empty(d);
        }
      }
    }
    perf(sm, "qv_Screen", "render", s->name, start);
    if (batch) {
      sm->batcher->end(sm->batcher, batch);
      perf(sm, "qv_Screen", "batching", s->name, start);
    }
    // The frame is pushed once, after all flips, and not at all if nothing was flipped.
    if ((flags & 1) && flipped) {
      int64_t t0 = now_ms();
      rm->display_update(rm);
      perf(sm, "qv_Screen", "display_update", s->name, t0);
    }
  }
  // Focus: a new screen starts at its first focusable control; the screen's flag
  // asks for a new focus list that keeps the focused control.
  if (flags & 4) {
    gr_screen_build_focus(t, s, nullptr);
  } else if (s->flags & 2) {
    // Cleared first, so one request leads to one rebuild.
    s->flags &= ~2u;
    gr_screen_build_focus(t, s, sm->focus);
  }
  list_empty(screen_dirty(sm));
  sm->display_time = (int32_t)(now_ms() - start);
  if (sm->flags & SM_FPS) frame_stats(sm, start);
  if (sm->flags & SM_REDRAW_COMPLETE) {
    gr_iomgr_t* io = app_io(sm->app);
    gr_event_t ev = {"gre.redraw.complete", nullptr, nullptr, 0, 0, nullptr};
    if (io) io->trigger_event(io, &ev);
  }
  return 0;
}

void post_redraw(screenmgr_priv* sm) {
  // Only the caller that changes the flag from 0 to 1 queues an event; the others rely on the one
  // already waiting, whose pass will pick up their changes.
  if (__atomic_exchange_n(&sm->redraw_pending, 1, __ATOMIC_ACQ_REL)) return;
  gr_iomgr_t* io = app_io(sm->app);
  gr_event_t ev = {"gre.redraw", nullptr, "4s1 x 4s1 y 4u1 width 4u1 height", 0, 0, nullptr};
  // If queueing fails, the flag has to go back to 0, or all later requests would wait for an event
  // that never comes.
  if (!io || io->queue_event(io, &ev) != 0) __atomic_store_n(&sm->redraw_pending, 0, __ATOMIC_RELEASE);
}

void redraw_listener(gr_iomgr_t*, gr_event_t* ev, void* user) {
  screenmgr_priv* sm = (screenmgr_priv*)user;
  // Cleared before drawing, not after: a change that arrives during the pass can then queue
  // another one instead of being lost.
  __atomic_store_n(&sm->redraw_pending, 0, __ATOMIC_RELEASE);
  gr_dirty_list_t* first = screen_dirty(sm);
  if (ev->data && ev->data_size > 0) {
    int32_t v[4] = {0, 0, 0, 0};
    // Fewer bytes than the format (from another process): the whole screen.
    if (ev->data_size >= 16) memcpy(v, ev->data, 16);
    // 64-bit arithmetic keeps x + width from overflowing, since the width may be any 32-bit value.
    // x = -10 with width 30 ends at 19 and is cut to 0..19; a rectangle entirely outside the
    // screen adds nothing.
    int64_t x1 = v[0], y1 = v[1], w = (uint32_t)v[2], h = (uint32_t)v[3];
    gr_rect_t whole = screen_rect(sm);
    if (w != 0 && h != 0) {
      int64_t x2 = x1 + w - 1, y2 = y1 + h - 1;
      if (x1 < 0) x1 = 0;
      if (y1 < 0) y1 = 0;
      if (x2 > whole.x2) x2 = whole.x2;
      if (y2 > whole.y2) y2 = whole.y2;
      if (x1 <= x2 && y1 <= y2) {
        gr_rect_t r = {(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2};
        gr_rect_add_dirty(first, &r);
      }
    } else {
      gr_rect_add_dirty(first, &whole);
    }
  }
  s_render(&sm->ops, sm->current, 1);
}

void start_failed(screenmgr_priv* sm, const char* line) {
  gre_app_log(sm->app, 0, "%s", line);
  gr_application_quit(sm->app);
}

// Second stage of the start-up, run once: it starts the display, decides between one flattened
// layer and several display layers, and sets up the slots. Only after that does it set started and
// trigger "gre.init", which leads to the first frame.
void internalinit_listener(gr_iomgr_t* io, gr_event_t*, void* user) {
  screenmgr_priv* sm = (screenmgr_priv*)user;
  io->rem_listener(io, internalinit_listener, sm);
  gr_application_t* app = sm->app;
  sm->rm = app->managers ? app->managers->render : nullptr;
  gr_rendermgr_t* rm = sm->rm;
  if (!rm) return;
  if (rm->get_extension) sm->batcher = (gr_batcher_t*)rm->get_extension(rm, "batcher");
  if (rm->display_init(rm, app->width, app->height, (int)app->pixel_format, 0) == -1)
    return start_failed(sm, "Can't initialize the display");
  if (rm->display_get_info(rm, sm->info) == -1) return start_failed(sm, "Can't access the display information");
  int layers = (int)sm->info[0];
  // A negative or very large count is replaced by 64, which bounds the allocations below.
  if (layers < 0 || layers > 64) layers = 64;
  if (layers == 1) {
    sm->flat_layer = gr_layer_create("gre.screen.flat_layer", app);
    if (sm->flat_layer) {
      gr_layer_set_size(sm->flat_layer, app->width, app->height);
      sm->flat = gr_layer_instance_create(sm->flat_layer, nullptr, 0, 0);
    }
    if (!sm->flat) return start_failed(sm, "Can't create backing storage layer");
  } else {
    sm->flags |= SM_MULTI;
    if (layers >= 2) {
      gr_dirty_list_t* n = (gr_dirty_list_t*)realloc(sm->lists, (size_t)layers * sizeof *n);
      if (!n) return start_failed(sm, "No memory for dirty list available");
      // realloc keeps list 0, which may already hold rectangles, but leaves the new entries
      // undefined. They must be zero, because capacity 0 is what marks a list as not set up.
      memset(n + sm->list_count, 0, (size_t)(layers - sm->list_count) * sizeof *n);
      sm->lists = n;
      sm->list_count = layers;
    }
  }
  // The display's own answer wins over the draw_mode option.
  if (sm->info[6] != 0) sm->draw_mode = (int)sm->info[6];
  // At least one element, because calloc of zero elements may return null, which would look like a
  // lack of memory.
  sm->hw = (hw_layer*)calloc((size_t)(layers > 0 ? layers : 1), sizeof *sm->hw);
  if (!sm->hw) return start_failed(sm, "No memory for layers available");
  sm->hw_count = layers;
  int usable = 0;
  for (; usable < layers; ++usable) {
    int excluded = 0;
    for (int k = 0; k < sm->excluded_count; ++k) excluded |= sm->excluded[k] == usable;
    // An excluded layer ends the range, since valid hwindexes run from 0 without gaps: with four
    // layers and "dl=2", layers 0 and 1 are usable and 3 is not.
    if (excluded) break;
    sm->hw[usable].index = usable;
  }
  sm->usable = usable;
  if (usable == 0) {
    gre_app_log(app, 0, "No layers available for use");
    return;
  }
  sm->excluded_count = 0;
  // The release store pairs with the acquire load in data_listener: a thread that sees 1 also sees
  // the set-up done above. It must therefore stay behind that set-up.
  __atomic_store_n(&sm->started, 1, __ATOMIC_RELEASE);
  gr_event_t ev = {"gre.init", nullptr, nullptr, 0, 0, nullptr};
  io->trigger_event(io, &ev);
}

void send_screen_event(screenmgr_priv* sm, const char* name, gr_screen_t* s) {
  gr_iomgr_t* io = app_io(sm->app);
  gr_event_t ev = {name, s->name, nullptr, 0, 0, nullptr};
  if (io) io->trigger_event(io, &ev);
}

void realize_all(gr_rendermgr_t* rm, gr_control_t* c, int on) {
  if (!c) return;
  if (c->kind == GR_KIND_TABLE) {
    // The table functions are called for the table alone; its cells are not visited from here.
    if (on) gr_table_realize(rm, c);
    else gr_table_unrealize(rm, c);
    return;
  }
  if (on) gr_control_realize(rm, c);
  else gr_control_unrealize(rm, c);
  // A group is handled before its children, in both directions.
  if (c->kind == GR_KIND_GROUP && c->children)
    for (int i = 0; i < gr_darray_size(c->children); ++i) realize_all(rm, (gr_control_t*)ptr_at(c->children, i), on);
}

void init_listener(gr_iomgr_t*, gr_event_t*, void* user) {
  screenmgr_priv* sm = (screenmgr_priv*)user;
  gr_application_t* app = sm->app;
  gr_screen_t* s = app->default_screen ? gr_application_find_screen(app, app->default_screen) : nullptr;
  if (!s || gr_darray_size(s->instances) == 0) {
    gre_app_log(app, 0, "No default screen found [%s] in model", app->default_screen ? app->default_screen : "");
    return;
  }
  if (!sm->started) return;
  // Stand-in for the screen change of transitions: the default screen's controls are
  // realised, "pre" is sent before and "post" after its first complete frame.
  sm->ops.control_iterate(&sm->ops, s, gr_screen_control_realize_cb, sm->rm);
  send_screen_event(sm, "gre.screenshow.pre", s);
  // 3 is a full redraw plus the push to the display. s_render adds 4 itself when this screen's
  // name differs from the current one.
  s_render(&sm->ops, s, 3);
  send_screen_event(sm, "gre.screenshow.post", s);
}

void motion_listener(gr_iomgr_t*, gr_event_t* ev, void* user) {
  screenmgr_priv* sm = (screenmgr_priv*)user;
  // Pointer data from outside may be short: x and y sit at bytes 10 to 13.
  if (!ev->data || ev->data_size < 14 || !sm->cursor_img) return;
  int16_t x, y;
  // Copied bytewise, so the event data needs no particular alignment.
  memcpy(&x, (char*)ev->data + 10, 2);
  memcpy(&y, (char*)ev->data + 12, 2);
  gr_rect_t old = {(int16_t)sm->cursor_x, (int16_t)sm->cursor_y, (int16_t)(sm->cursor_x + kCursorW - 1),
                   (int16_t)(sm->cursor_y + kCursorH - 1)};
  // Both places are damaged: the old one so that the cursor vanishes there, the new one so that it
  // is drawn.
  gr_rect_add_dirty(screen_dirty(sm), &old);
  sm->cursor_x = x;
  sm->cursor_y = y;
  gr_rect_t now = {x, y, (int16_t)(x + kCursorW - 1), (int16_t)(y + kCursorH - 1)};
  gr_rect_add_dirty(screen_dirty(sm), &now);
  post_redraw(sm);
}

// Applies changed z-indexes: the control moves to the place of its z-index among
// its siblings (stable, so equal z-indexes keep their order) and its area is drawn
// again.
void apply_zindex(screenmgr_priv* sm, const char** keys, int count) {
  static const char k_suffix[] = ".grd_zindex";
  const size_t sl = sizeof k_suffix - 1;
  // Collects the lists to sort, so that a list with several changed controls is sorted once, after
  // all the new z-indexes have been taken over.
  std::vector<gr_darray_t*> touched;
  for (int i = 0; i < count; ++i) {
    const char* key = keys[i];
    size_t kl = key ? strlen(key) : 0;
    // The part before the suffix is the control's full name. Keys with nothing before the suffix,
    // and names of GR_MAX_KEY or more characters, are passed over.
    if (kl <= sl || strcmp(key + kl - sl, k_suffix) != 0 || kl - sl >= GR_MAX_KEY) continue;
    std::string name(key, kl - sl);
    gr_control_t* c = gr_application_find_control(sm->app, name.c_str(), nullptr);
    // The notification may come without a real change; comparing with the value used for the last
    // sort avoids a needless redraw.
    if (!c || c->zindex == c->applied_zindex) continue;
    c->applied_zindex = c->zindex;
    gr_darray_t* list = c->parent && c->parent->kind == GR_KIND_GROUP ? c->parent->children
                        : c->layer                                   ? c->layer->controls
                                                                     : nullptr;
    if (!list) continue;
    if (std::find(touched.begin(), touched.end(), list) == touched.end()) touched.push_back(list);
    // A hidden control still changes its place in the order but needs no drawing.
    if (gr_control_visible(c)) {
      gr_rect_t r;
      gr_control_get_screen_rect(&sm->ops, c, &r);
      gr_rect_add_dirty(screen_dirty(sm), &r);
      gr_control_damage(c);
    }
  }
  for (gr_darray_t* list : touched) {
    gr_control_t** items = (gr_control_t**)gr_darray_items(list);
    std::stable_sort(items, items + gr_darray_size(list),
                     [](gr_control_t* a, gr_control_t* b) { return a->applied_zindex < b->applied_zindex; });
  }
}

// Called on whichever thread set the data: only the started flag (published after
// the display is set up) is read before the main loop's state. z-index variables
// are bound to controls, so their changes arrive on the loop.
void data_listener(gr_datamgr_t*, const char** keys, int count, void* user) {
  screenmgr_priv* sm = (screenmgr_priv*)user;
  if (!__atomic_load_n(&sm->started, __ATOMIC_ACQUIRE)) return;
  apply_zindex(sm, keys, count);
  // A transition draws its own frames: the new screen is drawn once more at its end.
  if (__atomic_load_n(&sm->in_transition, __ATOMIC_ACQUIRE)) {
    // Only a note is left; no redraw is queued that would compete with the transition's frames.
    __atomic_store_n(&sm->refresh, 1, __ATOMIC_RELEASE);
    return;
  }
  post_redraw(sm);
}

// Calls cb with layer, control and user for the top-level controls, hidden ones included; going
// into groups is the callback's task. A non-zero result from cb stops the walk, and the return
// value is 0 in that case too. -1 means there was nothing to walk.
int s_control_iterate(gr_screenmgr_t* t, gr_screen_t* s, int (*cb)(void*, void*, void*), void* user) {
  if (!s) s = SM(t)->current;
  if (!s || !cb || gr_darray_size(s->instances) == 0) return -1;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = inst_at(s, i);
    if (!li->layer) continue;
    for (int c = 0; c < gr_darray_size(li->layer->controls); ++c)
      if (cb(li->layer, ptr_at(li->layer->controls, c), user)) return 0;
  }
  return 0;
}


// Gives the position of the layer's instance on the current or default screen, without its scroll
// offsets. Either output may be null.
int s_layer_translation(gr_screenmgr_t* t, const char* layer, int* x, int* y) {
  gr_screen_t* s = s_current(t);
  if (!s || !layer) return -1;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = (gr_layer_instance_t*)ptr_at(s->instances, i);
    if (li->layer && strcmp(li->layer->name, layer) == 0) {
      if (x) *x = li->x;
      if (y) *y = li->y;
      return 0;
    }
  }
  return -1;
}

int usable(gr_control_t* c) { return c->hidden == 0 && c->active != 0; }

// Walks the controls of list (last first) at local point (x, y); returns 1 when an
// opaque control was hit (the walk of the layer stops there).
int hit_list(gr_darray_t* list, const char* event, int x, int y, gr_darray_t* out, int* any) {
  // Later controls are drawn over earlier ones, so the walk runs from the topmost down.
  for (int i = gr_darray_size(list) - 1; i >= 0; --i) {
    gr_control_t* c = (gr_control_t*)ptr_at(list, i);
    if (!usable(c)) continue;
    int hit = 0;
    if (c->kind == GR_KIND_GROUP) {
      int before = gr_darray_size(out), child_any = 0;
      // Children are tested in the group's coordinates: the point (120, 60) in a group at (100,
      // 50) becomes (20, 10). The group's own area does not count; it is hit only if a child added
      // something, and it follows its children in the result.
      hit_list(c->children, event, x - c->rect.x1, y - c->rect.y1, out, &child_any);
      if (gr_darray_size(out) > before) {
        gr_darray_add(out, &c, -1);
        hit = 1;
      }
    } else if (gr_point_in_rect(x, y, &c->rect)) {
      if (c->kind == GR_KIND_TABLE && c->table && c->table->cells) {
        // A cell that was hit comes before its table, as children come before their group.
        gr_control_t* cell = gr_table_hit(c, event, x, y, nullptr);
        if (cell) gr_darray_add(out, &cell, -1);
      }
      gr_darray_add(out, &c, -1);
      hit = 1;
    }
    if (hit) {
      *any = 1;
      if (c->opaque) return 1;
    }
  }
  return 0;
}

// Returns the objects under a point from front to back: the controls of an instance, then the
// instance, then its layer. Null means a transition is running, there is nothing to test or memory
// ran out; an empty array means nothing was hit. The array passes to the caller.
gr_darray_t* s_object_hit(gr_screenmgr_t* t, gr_screen_t* s, const char* event, int x, int y) {
  if (__atomic_load_n(&SM(t)->in_transition, __ATOMIC_ACQUIRE)) return nullptr;
  if (!s) s = s_current(t);
  if (!s || gr_darray_size(s->instances) == 0) return nullptr;
  gr_darray_t* out = gr_darray_create(sizeof(void*), 5, nullptr);
  if (!out) {
    gre_app_log(SM(t)->app, 1, "Unable to allocate darray for object hit detection");
    return nullptr;
  }
  for (int i = gr_darray_size(s->instances) - 1; i >= 0; --i) {
    gr_layer_instance_t* li = (gr_layer_instance_t*)ptr_at(s->instances, i);
    // Bit 1 of the instance flags takes it out of hit testing although it is still drawn.
    if (li->hidden || (li->flags & 1) || !li->layer) continue;
    gr_layer_t* l = li->layer;
    // The edge is inclusive of x + width (not x + width - 1), as the hit test has
    // always done.
    if (x < li->x || x > li->x + l->size.width || y < li->y || y > li->y + l->size.height) continue;
    int any = 0;
    int opaque_hit = hit_list(l->controls, event, x - li->x, y - li->y, out, &any);
    // Added even when no control was hit, so the layer itself can receive the event.
    gr_darray_add(out, &li, -1);
    gr_darray_add(out, &l, -1);
    // Instances further back are not tested once an opaque control was hit or when bit 8 of the
    // instance flags is set.
    if (opaque_hit || (li->flags & 8)) break;
  }
  return out;
}

}  // namespace

extern "C" {

gr_screenmgr_t* gr_screenmgr_create(void) {
  screenmgr_priv* sm = (screenmgr_priv*)calloc(1, sizeof *sm);
  if (!sm) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_screenmgr_create");
    return nullptr;
  }
  sm->ops.size = sizeof sm->ops;
  sm->ops.init = s_init;
  sm->ops.fini = s_fini;
  sm->ops.screen_create = s_create;
  sm->ops.screen_free = s_free;
  sm->ops.add_layer = s_add_layer;
  sm->ops.set_flags = s_set_flags;
  sm->ops.add_dirty = s_add_dirty;
  sm->ops.get_layer_translation = s_layer_translation;
  sm->ops.object_hit = s_object_hit;
  // Fills in the focus operations, which live outside this file.
  gr_screen_focus_ops(&sm->ops);
  sm->ops.get_current_screen = s_current;
  sm->ops.layer_attach = s_layer_attach;
  sm->ops.render = s_render;
  sm->ops.flatten = s_flatten;
  sm->ops.control_iterate = s_control_iterate;
  return &sm->ops;
}

// May set up the list on the way, and returns null as long as the display size is unknown.
const gr_dirty_list_t* gr_screenmgr_dirty(gr_screenmgr_t* t) { return t ? screen_dirty(SM(t)) : nullptr; }

// Asks for one render pass: any number of requests before the main loop gets to it
// give one "gre.redraw".
int gr_screen_control_realize_cb(void* layer, void* control, void* user) {
  // Returns 0 so that control_iterate goes on to the next control. The layer flag is set again for
  // each of its controls, which does no harm.
  realize_all((gr_rendermgr_t*)user, (gr_control_t*)control, 1);
  if (layer) ((gr_layer_t*)layer)->flags |= GR_LAYER_REALIZED;
  return 0;
}

int gr_screen_control_unrealize_cb(void* layer, void* control, void* user) {
  realize_all((gr_rendermgr_t*)user, (gr_control_t*)control, 0);
  if (layer) ((gr_layer_t*)layer)->flags &= ~GR_LAYER_REALIZED;
  return 0;
}

void gr_screen_post_redraw(gr_application_t* app) {
  gr_screenmgr_t* t = app && app->managers ? app->managers->screen : nullptr;
  if (t) post_redraw(SM(t));
}

// Makes screen the current one (null returns to the default screen).
void gr_screenmgr_set_current(gr_screenmgr_t* t, gr_screen_t* s) {
  // Just stores the pointer and asks for no redraw. A following s_render with the same screen sees
  // no change of name, so a caller that needs a new focus list has to pass flag 4.
  if (t) SM(t)->current = s;
}

void gr_screenmgr_cursor_follow(gr_screenmgr_t* t, int on) {
  screenmgr_priv* sm = t ? SM(t) : nullptr;
  gr_iomgr_t* io = sm ? app_io(sm->app) : nullptr;
  // Nothing happens when the state is already the requested one, so the listener is not registered
  // twice.
  if (!io || !(sm->flags & SM_SWCURSOR) || !on == !sm->cursor_follows) return;
  if (on) io->add_listener(io, "gre.motion", motion_listener, sm);
  else io->rem_listener(io, motion_listener, sm);
  sm->cursor_follows = on ? 1 : 0;
}

// Gives out pointers to the live fields, not copies, so they are valid only until s_fini. usable
// is reported as 0 until the start-up is complete, and flat is null with several display layers.
int gr_screenmgr_access(gr_screenmgr_t* t, gr_screen_access_t* out) {
  if (!t || !out) return -1;
  screenmgr_priv* sm = SM(t);
  out->app = sm->app;
  out->rm = sm->rm;
  out->focus = &sm->focus;
  out->in_transition = &sm->in_transition;
  out->refresh = &sm->refresh;
  out->trans_frames = &sm->trans_frames;
  out->trans_duration = &sm->trans_duration;
  out->transition = &sm->transition;
  out->usable = sm->started ? sm->usable : 0;
  out->flat = sm->flat;
  return 0;
}

void* gr_screenmgr_display_layer(gr_screenmgr_t* t, gr_layer_instance_t* li, int index) {
  screenmgr_priv* sm = SM(t);
  if (!sm->hw || !sm->rm) return nullptr;
  if (li) {
    // An hwindex outside the range looks at slot 0 merely to stay inside the array; the result is
    // null either way, from layer_attach or from inst_handle.
    if (!sm->hw[li->hwindex < (uint32_t)sm->usable ? li->hwindex : 0].handle && layer_attach(sm, li, 0, 1) != 0)
      return nullptr;
    return inst_handle(sm, li);
  }
  if (index < 0 || index >= sm->usable) return nullptr;
  hw_layer* e = &sm->hw[index];
  // Attached by index alone, without position, size or format, because no instance is given;
  // configuring it is left to the caller.
  if (!e->handle) e->handle = sm->rm->layer_attach(sm->rm, e->index);
  return e->handle;
}

void gr_screenmgr_release_display_layer(gr_screenmgr_t* t, int index) {
  screenmgr_priv* sm = SM(t);
  if (!sm->hw || !sm->rm || index < 0 || index >= sm->usable || !sm->hw[index].handle) return;
  sm->rm->layer_detach(sm->rm, sm->hw[index].handle);
  // Forgetting the handle makes the next use attach the display layer anew.
  sm->hw[index].handle = nullptr;
  sm->hw[index].flags = 0;
}

}  // extern "C"
