// Control rendering and dirty tracking: between two frames each changed control
// reports a damage rectangle, the layer gathers them in its dirty list, and the
// screen manager then draws the controls that meet a dirty area through their
// render extensions.
//
// Coordinates: a control's rectangle and damage rectangle are in its parent's
// coordinates (layer, group, or table for a cell); a group's damage rectangle is in
// the group's own coordinates. What reaches a layer's dirty list is in layer
// coordinates.
#include <cstring>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"
#include "gui/engine/motion/motion.h"

namespace {

// The arrays hold control pointers, hence the second dereference; the index must be in range,
// since a null item isn't tested.
gr_control_t* child_at(gr_darray_t* a, int i) { return *(gr_control_t**)gr_darray_item(a, i); }

void perf(gr_application_t* app, const char* cat, const char* name, int64_t start) {
  if (app && app->perf_cb) app->perf_cb(app, cat, "render", name ? name : "", gr_snapshot_time() - start);
}

// Folds the attribute words into the flags (a change of hidden reports the area).
void apply_attributes(gr_control_t* c) {
  uint32_t set = (c->hidden ? GR_CTRL_HIDDEN : 0) | (c->opaque ? GR_CTRL_OPAQUE : 0) | (c->active ? GR_CTRL_ACTIVE : 0);
  gr_control_set_flags(c, set, GR_CTRL_HIDDEN | GR_CTRL_OPAQUE | GR_CTRL_ACTIVE);
}

void add_layer_rect(gr_layer_t* l, const gr_rect_t* r) {
  gr_rect_add_dirty(&l->dirty, r);
  // Set together with each added rectangle and cleared together with the list; gr_layer_dirty
  // tests only this flag.
  l->flags |= 0x20;
}

}  // namespace

extern "C" {

// A null rect stands for the whole control. The first report replaces the stored rectangle and
// later ones are combined with it. The walk goes on only through parents that are groups, so a
// table cell's damage stops at the cell. The guard ends the walk after 64 levels.
void gr_control_damage_rect(gr_control_t* c, const gr_rect_t* rect) {
  for (int guard = 0; c && guard < 64; ++guard) {
    gr_rect_t r = rect ? *rect : c->rect;
    if (!(c->flags & GR_CTRL_DAMAGED)) {
      c->flags |= GR_CTRL_DAMAGED;
      c->damage = r;
    } else {
      gr_rect_combine(&c->damage, &r);
    }
    // A group's rectangle is in another coordinate system than its damage, so clipping one by the
    // other would be meaningless there.
    if (c->kind != GR_KIND_GROUP) gr_rect_clip(&c->damage, &c->rect, &c->damage);
    if (!c->parent || c->parent->kind != GR_KIND_GROUP) break;
    rect = &r;  // the group takes the same rectangle
    c = c->parent;
  }
}

void gr_control_clear_damage(gr_control_t* c) {
  if (!c) return;
  c->flags &= ~(uint32_t)GR_CTRL_DAMAGED;
  memset(&c->damage, 0, sizeof c->damage);
}

// Also resets the change marks of the extensions; otherwise the next gr_control_dirty would damage
// the control again.
void gr_control_clear_dirty(gr_control_t* c) {
  if (!c) return;
  gr_control_clear_damage(c);
  for (gr_renderext_t* r = c->rexts; r; r = r->next)
    if (r->handler) r->changes = 0;
}

// Sets the attribute word as well as the flag, because gr_control_dirty rebuilds the flag from the
// word and would undo a change to the flag alone. No damage is reported here.
void gr_control_hide(gr_control_t* c) {
  if (!c) return;
  c->hidden = 1;
  c->flags |= GR_CTRL_HIDDEN;
}

void gr_control_show(gr_control_t* c) {
  if (!c) return;
  c->hidden = 0;
  c->flags &= ~(uint32_t)GR_CTRL_HIDDEN;
}

// Brings the control up to date before judging it: attributes, requested position and size,
// extension arguments, then extension updates. Returns nonzero if damage is pending. out is in the
// parent's coordinates and is written only in that case.
int gr_control_dirty(gr_control_t* c, gr_rect_t* out) {
  if (!c) return 0;
  apply_attributes(c);
  // An invisible control keeps its requested position and size pending until it is shown.
  if (!gr_control_visible(c)) return 0;
  int size_changed = 0;
  if (c->req_rect.x1 != c->rect.x1 || c->req_rect.y1 != c->rect.y1) gr_control_set_pos(c, c->req_rect.x1, c->req_rect.y1);
  if (c->req_size.width != c->size.width || c->req_size.height != c->size.height) {
    gr_control_set_size(c, c->req_size.width, c->req_size.height);
    size_changed = 1;
  }
  if (c->kind == GR_KIND_TABLE && c->table) gr_table_check_dirty(c, size_changed);
  gr_rendermgr_t* rm = c->app && c->app->managers ? c->app->managers->render : nullptr;
  for (gr_renderext_t* r = c->rexts; r; r = r->next) {
    if (gr_renderext_validate(r) != 0) continue;
    if (size_changed && (r->width == -1 || r->height == -1)) r->size_gen++;
    // Arguments are parsed again on each check, and before the update, so that the update works
    // with the current values.
    if (r->args && gr_arg_map_get_size(r->args) > 0) {
      gr_model_context_t ctx;
      memset(&ctx, 0, sizeof ctx);
      ctx.app = c->app;
      ctx.control = c;
      ctx.layer = c->layer;
      gr_argmap_parse(&ctx, r->args, GR_ARGMAP_REFS, r->handler->args,
                      [](uint32_t id, void* value, void* user) {
                        gr_renderext_t* e = (gr_renderext_t*)user;
                        if (e->handler->parse) e->handler->parse(id, value, e);
                      },
                      r);
    }
    if (r->handler->update) r->handler->update(rm, c, r);
    // Tested after the update, which may itself record changes. One changed extension damages the
    // control's whole rectangle.
    if (r->changes) gr_control_damage_rect(c, nullptr);
  }
  if (!(c->flags & GR_CTRL_DAMAGED)) return 0;
  if (c->kind == GR_KIND_GROUP) {
    gr_control_dirty_group(c);
    if (out) {
      *out = c->damage;
      // From the group's own coordinates to its parent's: damage 5,5 to 10,10 in a group at 100,50
      // becomes 105,55 to 110,60.
      gr_translate_rect(out, c->rect.x1, c->rect.y1);
    }
  } else if (out) {
    *out = c->damage;
  }
  return GR_CTRL_DAMAGED;
}

void gr_layer_add_dirty(gr_layer_t* l, const gr_rect_t* rect) {
  if (!l) return;
  // Corners are inclusive, so a layer of 800 by 480 gives 0,0 to 799,479.
  gr_rect_t whole = {0, 0, (int16_t)(l->size.width - 1), (int16_t)(l->size.height - 1)};
  add_layer_rect(l, rect ? rect : &whole);
}
void gr_layer_mark_dirty(gr_layer_t* l, const gr_rect_t* rect) { gr_layer_add_dirty(l, rect); }
void gr_layer_clear_dirty(gr_layer_t* l) {
  if (!l) return;
  l->dirty.count = 0;
  l->flags &= ~0x20u;
}
int gr_layer_dirty(gr_layer_t* l) { return l ? (int)(l->flags & 0x20) : 0; }
gr_dirty_list_t* gr_layer_get_dirty(gr_layer_t* l) { return l ? &l->dirty : nullptr; }

// Only ever widens the content area; gr_layer_check_dirty resets it to the origin before each
// pass, so the origin is always part of it.
void layer_update_viewport(gr_layer_t* l, const gr_rect_t* r) {
  if (!l || !r) return;
  if (r->x1 < l->content.x1) l->content.x1 = r->x1;
  if (r->y1 < l->content.y1) l->content.y1 = r->y1;
  if (r->x2 > l->content.x2) l->content.x2 = r->x2;
  if (r->y2 > l->content.y2) l->content.y2 = r->y2;
}

void gr_layer_set_dlist_bounds(gr_layer_instance_t* li) {
  if (!li || !li->layer) return;
  gr_layer_t* l = li->layer;
  gr_rect_t b = {0, 0, (int16_t)(l->size.width - 1), (int16_t)(l->size.height - 1)};
  // Moves the bounds to the part of the layer that is showing: with an x offset of -100 and a
  // width of 800 they run from 100 to 899.
  if (li->scroller) gr_translate_rect(&b, -li->xoffset, -li->yoffset);
  l->dirty.bounds = b;
}

// Checks the cells that meet the visible part of the table and adds their damage to the layer's
// list. Cells outside it are not updated at all, which keeps large tables cheap.
int _local_table_check_dirty(gr_control_t* t, gr_layer_instance_t* li, int flags) {
  if (!t || !t->table || !li || !li->layer) return 0;
  gr_layer_t* l = li->layer;
  gr_rect_t window = {0, 0, (int16_t)(l->size.width - 1), (int16_t)(l->size.height - 1)};
  gr_translate_rect(&window, -li->xoffset, -li->yoffset);
  gr_rect_t trect = t->rect;
  int gx = 0, gy = 0;
  if (t->parent && t->parent->kind == GR_KIND_GROUP) {
    gx = t->parent->rect.x1;
    gy = t->parent->rect.y1;
    // Inside a group the table's rectangle is relative to the group, while the window is in layer
    // coordinates.
    gr_translate_rect(&trect, gx, gy);
  }
  gr_rect_t visible;
  if (!gr_rect_clip(&trect, &window, &visible)) return 0;
  gr_table_info_t* ti = t->table;
  int result = 0;
  for (int row = 1; row <= ti->cell_rows; ++row) {
    int met = 0;
    for (int col = 1; col <= ti->cell_cols; ++col) {
      gr_control_t* cell = gr_table_get_cell(t, row, col);
      if (!cell) continue;
      gr_rect_t cr = cell->rect;
      gr_translate_rect(&cr, trect.x1, trect.y1);
      gr_rect_t dummy;
      if (!gr_rect_clip(&cr, &visible, &dummy)) continue;
      gr_rect_t d;
      int dirty = gr_control_dirty(cell, &d);
      if (flags & 2) {
        // In a forced pass no rectangle is added here, because gr_layer_check_dirty adds the whole
        // layer at its end.
        gr_control_damage_rect(cell, nullptr);
        result = 1;
      } else if (dirty && gr_control_visible(cell)) {
        gr_translate_rect(&d, trect.x1, trect.y1);
        gr_rect_t in;
        if (gr_rect_clip(&d, &trect, &in)) add_layer_rect(l, &d);
        result = dirty;
      }
      // One cell more than visible_cols, since a table scrolled by part of a column shows a piece
      // of a cell at either edge. With 3 visible columns a row stops after 4 cells; 0 turns the
      // limit off.
      if (ti->visible_cols > 0 && ++met >= ti->visible_cols + 1) break;
    }
  }
  return result;
}

// Updates the controls of the layer, the children of groups and the cells of tables, and gathers
// their damage in layer coordinates. Bit 2 of flags forces a full redraw: everything visited is
// damaged and the list receives the whole layer. Returns 1 if the layer is dirty; out receives the
// bounds of the list.
int gr_layer_check_dirty(gr_layer_instance_t* li, gr_rect_t* out, int flags) {
  if (!li || !li->layer) return 0;
  gr_layer_t* l = li->layer;
  l->content = gr_rect_t{0, 0, 0, 0};
  for (int i = 0; i < gr_darray_size(l->controls); ++i) {
    gr_control_t* c = child_at(l->controls, i);
    gr_rect_t d;
    int dirty = gr_control_dirty(c, &d);
    if (!gr_control_visible(c)) continue;
    // Comes after gr_control_dirty, which has just applied a requested move or resize to this
    // rectangle.
    layer_update_viewport(l, &c->rect);
    if (flags & 2)
      gr_control_damage_rect(c, nullptr);
    else if (dirty)
      add_layer_rect(l, &d);
    if (c->kind == GR_KIND_TABLE) _local_table_check_dirty(c, li, flags);
    if (c->kind != GR_KIND_GROUP || !c->children) continue;
    // The group was tested before its children, so damage they pass up now is not in its reported
    // rectangle; each child therefore adds its own.
    for (int k = 0; k < gr_darray_size(c->children); ++k) {
      gr_control_t* ch = child_at(c->children, k);
      gr_rect_t cr = ch->rect;
      gr_translate_rect(&cr, c->rect.x1, c->rect.y1);
      layer_update_viewport(l, &cr);
      gr_rect_t cd;
      int cdirty = gr_control_dirty(ch, &cd);
      if (flags & 2) {
        gr_control_damage_rect(ch, nullptr);
      } else if (cdirty && gr_control_visible(ch)) {
        gr_translate_rect(&cd, c->rect.x1, c->rect.y1);
        add_layer_rect(l, &cd);
      }
      if (ch->kind == GR_KIND_TABLE) _local_table_check_dirty(ch, li, flags);
    }
  }
  if (flags & 2) gr_layer_add_dirty(l, nullptr);
  if (out) gr_rect_bounds(out, l->dirty.rects, (int)l->dirty.count);
  return (l->flags & 0x20) ? 1 : 0;
}

// Applies the requested state of the instance. The result tells only of a changed scroll offset or
// visibility; moves, resizes and alpha changes don't show in it.
int gr_layer_instance_check_dirty(gr_layer_instance_t* li) {
  if (!li || !li->layer) return 0;
  int changed = 0;
  if (li->req_x != li->x || li->req_y != li->y) gr_layer_instance_set_pos(li, li->req_x, li->req_y);
  gr_layer_instance_set_size(li);
  gr_layer_set_dlist_bounds(li);
  gr_layer_instance_set_alpha(li, li->alpha);
  if (li->scroller) gr_scroller_parse_args((gr_scroll_info_t*)li->scroller);  // may follow variables
  if (li->scroller && (li->req_xoffset != li->xoffset || li->req_yoffset != li->yoffset)) {
    li->xoffset = li->req_xoffset;
    li->yoffset = li->req_yoffset;
    gr_screenmgr_t* sm = li->layer->app && li->layer->app->managers ? li->layer->app->managers->screen : nullptr;
    gr_rect_t r;
    // Scrolling shifts everything the instance shows, so its whole rectangle goes to the screen
    // manager and not to the layer's list.
    gr_layer_instance_get_rect(li, &r);
    if (sm && sm->add_dirty) sm->add_dirty(sm, &r);
    changed = 1;
  }
  if (gr_layer_instance_set_flags(li, li->hidden ? 1u : 0u, 1)) changed = 1;
  return changed;
}

int gr_table_realize(gr_rendermgr_t* rm, gr_control_t* t) {
  if (!t) return 0;
  gr_control_realize(rm, t);
  gr_table_info_t* ti = t->table;
  if (!ti) return 0;
  for (int row = 1; row <= ti->cell_rows; ++row)
    for (int col = 1; col <= ti->cell_cols; ++col) gr_control_realize(rm, gr_table_get_cell(t, row, col));
  // Rows and columns count from 1, so a smaller value means no active cell yet; the current cell
  // takes over.
  if (ti->active_col < 1 || ti->active_row < 1) {
    ti->active_row = ti->cur_row;
    ti->active_col = ti->cur_col;
  }
  return 0;
}

int gr_table_unrealize(gr_rendermgr_t* rm, gr_control_t* t) {
  if (!t) return 0;
  gr_table_info_t* ti = t->table;
  if (ti)
    for (int row = 1; row <= ti->cell_rows; ++row)
      for (int col = 1; col <= ti->cell_cols; ++col) {
        gr_control_t* cell = gr_table_get_cell(t, row, col);
        if (cell) gr_control_unrealize(rm, cell);
      }
  gr_control_unrealize(rm, t);
  return 0;
}

int gr_control_hit(gr_control_t* c, const char*, int x, int y, const gr_rect_t* translation) {
  if (!c) return 0;
  gr_rect_t r = c->rect;
  if (translation) gr_translate_rect(&r, translation->x1, translation->y1);
  return gr_point_in_rect(x, y, &r);
}

// Returns the first visible cell under the point, row by row. Only a press makes it the current
// cell; other events, or a null event, just look it up.
gr_control_t* gr_table_hit(gr_control_t* t, const char* event, int x, int y, const gr_rect_t* translation) {
  if (!t || !t->table) return nullptr;
  int state = gr_table_scroller_state(t);
  if (state == 3 || state == 5) return nullptr;
  // Cell rectangles are relative to the table: with the table at 100,40 the point 130,55 is tested
  // as 30,15.
  int px = x - t->rect.x1, py = y - t->rect.y1;
  gr_table_info_t* ti = t->table;
  for (int row = 1; row <= ti->cell_rows; ++row)
    for (int col = 1; col <= ti->cell_cols; ++col) {
      gr_control_t* cell = gr_table_get_cell(t, row, col);
      if (!cell || !gr_control_visible(cell) || !gr_control_hit(cell, event, px, py, translation)) continue;
      if (event && strcmp(event, "gre.press") == 0) {
        ti->cur_row = row;
        ti->cur_col = col;
        gr_table_cell_update(t, row, col);
      }
      return cell;
    }
  return nullptr;
}

// Draws the extensions in list order. With skip set nothing is drawn by them, yet their change
// marks and the control's damage are still cleared.
int gr_control_render(gr_rendermgr_t* rm, int skip, gr_control_t* c, const gr_rect_t* clip) {
  if (!c) return 0;
  gr_application_t* app = c->app;
  if (g_debug_log_level >= 6 && clip)
    gre_app_log(app, 6, "CONTROL RENDER: %s (%dx%d %dx%d)", c->name ? c->name : "", clip->x1, clip->y1, clip->x2,
                clip->y2);
  int64_t start = app && app->perf_cb ? gr_snapshot_time() : 0;
  for (gr_renderext_t* e = c->rexts; e; e = e->next) {
    if (gr_renderext_validate(e) != 0) continue;
    int rot = 0, lw = 0, al = 0;
    if (rm && e->rotation != 0.0f) {
      float f = e->rotation;
      // Zero means the state was enabled. The result is kept so that only states that were really
      // switched on are switched off after this extension and none leaks into the next.
      rot = rm->draw_enable(rm, 3, &f, 4) == 0;
    }
    if (rm && e->linewidth > 1) {
      uint32_t w = e->linewidth;
      lw = rm->draw_enable(rm, 5, &w, 4) == 0;
    }
    // Full alpha needs no blending state; an alpha of 0 leaves the extension out altogether below.
    if (rm && (e->flags & 1) && e->alpha != 255) {
      uint32_t a = e->alpha;
      al = rm->draw_enable(rm, 2, &a, 4) == 0;
    }
    if (!((e->flags & 1) && e->alpha == 0) && !skip && e->handler->render) {
      int64_t t0 = app && app->perf_cb ? gr_snapshot_time() : 0;
      e->handler->render(rm, c, e);
      if (app && app->perf_cb) perf(app, "qv_RenderExtension", e->handler->name, t0);
    }
    e->changes = 0;
    if (al) rm->draw_disable(rm, 2);
    if (rot) rm->draw_disable(rm, 3);
    if (lw) rm->draw_disable(rm, 5);
  }
  if (app && app->perf_cb) perf(app, "qv_Control", c->name, start);
  gr_control_clear_damage(c);
  // Cells come after the table's own extensions and so are drawn on top of them.
  if (c->kind == GR_KIND_TABLE) gr_table_render_cells(rm, skip, c, clip);
  return 0;
}

// Draws the visible children that meet the dirty area. The translation added here must be removed
// with the same values at the end, or whatever is drawn next would be shifted. Without a dirty
// rectangle no child is drawn.
int gr_group_render(gr_rendermgr_t* rm, int skip, gr_control_t* g, const gr_rect_t* dirty) {
  if (!g) return 1;
  rm->add_translation(rm, g->rect.x1, g->rect.y1);
  for (int i = 0; g->children && i < gr_darray_size(g->children); ++i) {
    gr_control_t* ch = child_at(g->children, i);
    if (!gr_control_visible(ch)) continue;
    int tx = 0, ty = 0;
    // Includes the translations of outer levels, so the child can be compared with the dirty
    // rectangle.
    rm->get_translation(rm, &tx, &ty);
    gr_rect_t r = ch->rect;
    gr_translate_rect(&r, tx, ty);
    gr_rect_t clipped;
    if (!dirty || !gr_rect_clip(&r, dirty, &clipped)) continue;
    // Back to the group's coordinates for the clip. In a group at 100,50 a child at 10,10 to 49,29
    // becomes 110,60 to 149,79; a dirty area starting at x 120 cuts it to 120,60 to 149,79, and
    // the clip is 20,10 to 49,29.
    gr_translate_rect(&clipped, -tx, -ty);
    rm->add_clip(rm, &clipped);
    gr_control_render(rm, skip, ch, &clipped);
    rm->remove_clip(rm);
  }
  gr_control_clear_damage(g);
  rm->rem_translation(rm, g->rect.x1, g->rect.y1);
  return 1;
}

}  // extern "C"
