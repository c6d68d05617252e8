// The object model: layers, layer instances, controls, groups and tables with their
// cells, their fully qualified names and lookup, the attribute variables (grd_*) that
// expose object fields to the data manager, duplication, and the model manager with
// its registries of render-extension handlers, tweens and render effects.
//
// Attribute variables of controls are created lazily: the data manager's miss
// listener creates all variables of a control the first time any key "<control
// key>.grd_..." is asked for. Their storage is the object's own field, so a variable
// must never outlive its object: freeing a control or a layer instance removes its
// variables first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/engine/model.h"
#include "gui/engine/motion/motion.h"

namespace {

// MM() casts the gr_modelmgr_t* that callers hold straight back to this struct, so ops has to stay
// the first member. The handlers and deletion arrays stay null until mm_init has run, which is why
// their users test them first.
struct modelmgr_priv {
  gr_modelmgr_t ops;
  gr_application_t* app;
  gr_string_map_t* tweens;
  gr_string_map_t* effects;
  gr_darray_t* handlers;  // const gr_renderext_handler_t*
  // Zero after a handler is appended; mm_rext_find then sorts before its binary search and sets it
  // to 1.
  int sorted;
  gr_darray_t* deletion;  // gr_control_t*, most recent last
  int deletion_hold;      // > 0 while an event is dispatched: the list is kept
  int longest_name;
};

modelmgr_priv* MM(gr_modelmgr_t* t) { return (modelmgr_priv*)t; }

gr_datamgr_t* app_dm(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }
gr_screenmgr_t* app_sm(gr_application_t* app) { return app && app->managers ? app->managers->screen : nullptr; }

char* dupstr(const char* s) { return s ? strdup(s) : strdup(""); }

// The elements are pointers, so gr_darray_add and gr_darray_rem are given the address of a pointer
// variable (&c), and ptr_at dereferences the slot once to get the object back.
gr_darray_t* ptr_array(int cap) { return gr_darray_create(sizeof(void*), cap, nullptr); }
void* ptr_at(gr_darray_t* a, int i) { return *(void**)gr_darray_item(a, i); }

// Adds the control's current area, in layer coordinates, to the layer's dirty list.
void add_area_dirty(gr_control_t* c) {
  // Without a layer there is no dirty list to add to.
  if (!c->layer) return;
  gr_rect_t r = c->rect;
  // A group's extent comes from its children, whose rectangles are relative to the group, so the
  // group's own origin is added afterwards. A group at 10,20 with one child at 5,5..14,14 gives
  // 15,25..24,34.
  if (c->kind == GR_KIND_GROUP) {
    calculate_group_rect(c, &r);
    gr_translate_rect(&r, c->rect.x1, c->rect.y1);
  }
  // Each enclosing group shifts the area by its origin until layer coordinates are reached. The
  // walk stops at the first parent that is not a group.
  for (gr_control_t* p = c->parent; p && p->kind == GR_KIND_GROUP; p = p->parent) gr_translate_rect(&r, p->rect.x1, p->rect.y1);
  gr_rect_add_dirty(&c->layer->dirty, &r);
}

// One row of a binding table: the suffix completes the object's key, and the offset is counted in
// bytes from the start of the struct that the particular table describes. The format has to match
// the field's width and sign, since the variable's storage is the field itself.
struct attr_def {
  const char* suffix;
  const char* format;
  size_t offset;
};

#define COFF(f) offsetof(gr_control_t, f)
// Position and size bind to the req_ fields, not to rect and size, so a write through a variable
// is only a request. The setters copy the applied values back into req_rect and req_size to keep
// the variables current.
const attr_def k_control_attrs[] = {
    {"grd_x", "2s1", COFF(req_rect) + offsetof(gr_rect_t, x1)},
    {"grd_y", "2s1", COFF(req_rect) + offsetof(gr_rect_t, y1)},
    {"grd_width", "2s1", COFF(req_size) + offsetof(gr_size_t, width)},
    {"grd_height", "2s1", COFF(req_size) + offsetof(gr_size_t, height)},
    {"grd_hidden", "4u1", COFF(hidden)},
    {"grd_active", "4u1", COFF(active)},
    {"grd_opaque", "4u1", COFF(opaque)},
    {"grd_zindex", "4u1", COFF(zindex)},
    {"grd_findex", "4u1", COFF(findex)},
};
#define TOFF(f) offsetof(gr_table_info_t, f)
// These offsets count from gr_table_info_t, so they must be added to c->table and not to the
// control.
const attr_def k_table_attrs[] = {
    {"grd_rows", "4s1", TOFF(rows)},
    {"grd_cols", "4s1", TOFF(cols)},
    {"grd_visible_rows", "4s1", TOFF(visible_rows)},
    {"grd_visible_cols", "4s1", TOFF(visible_cols)},
    {"grd_active_row", "4s1", TOFF(active_row)},
    {"grd_active_col", "4s1", TOFF(active_col)},
    {"grd_row", "4s1", TOFF(cur_row)},
    {"grd_col", "4s1", TOFF(cur_col)},
    {"grd_xoffset", "2s1", TOFF(req_xoffset)},
    {"grd_yoffset", "2s1", TOFF(req_yoffset)},
};
#define LOFF(f) offsetof(gr_layer_instance_t, f)
// Width and height are missing here because they live in the layer; gr_layer_instance_create binds
// them separately.
const attr_def k_instance_attrs[] = {
    {"grd_x", "2s1", LOFF(req_x)},
    {"grd_y", "2s1", LOFF(req_y)},
    {"grd_hidden", "4u1", LOFF(hidden)},
    {"grd_alpha", "4u1", LOFF(alpha)},
    {"grd_xoffset", "2s1", LOFF(req_xoffset)},
    {"grd_yoffset", "2s1", LOFF(req_yoffset)},
};

// Removes each variable whose key starts with the prefix. The names are copied before the first
// removal, so the loop does not depend on strings handed out by the data manager while its entries
// are being changed.
void remove_prefixed(gr_datamgr_t* dm, const char* prefix) {
  if (!dm || !prefix) return;
  int n = 0;
  const char** keys = dm->find_for_prefix(dm, prefix, &n);
  if (!keys) return;
  // At least one element is allocated, so an empty result takes the same path as the others.
  std::string* copies = new (std::nothrow) std::string[(size_t)(n > 0 ? n : 1)];
  if (!copies) {
    free(keys);
    return;
  }
  for (int i = 0; i < n; ++i) copies[i] = keys[i];
  free(keys);
  for (int i = 0; i < n; ++i) dm->set_data(dm, copies[i].c_str(), nullptr, 0, nullptr);
  delete[] copies;
}

// Builds "<screen>.<layer>." with the trailing dot, for example "Main.Menu.", and a missing name
// becomes an empty part. Creating and freeing an instance both derive the prefix here, so the
// names must not change in between or the variables would not be found again.
void instance_key_prefix(gr_layer_instance_t* li, std::string* out) {
  *out = li->screen && li->screen->name ? li->screen->name : "";
  *out += ".";
  *out += li->layer && li->layer->name ? li->layer->name : "";
  *out += ".";
}

// Frees every control of the list, last first; each is taken off the list before it
// is freed, so its own unlinking finds nothing left to do.
void free_control_list(gr_darray_t* a) {
  while (gr_darray_size(a) > 0) {
    gr_control_t* c = (gr_control_t*)ptr_at(a, gr_darray_size(a) - 1);
    a->count--;
    gr_control_free(c);
  }
}

// Releases everything a table owns. The calls that take the control and not the info struct need
// c->table to be still set, so the pointer is cleared last.
void free_table_info(gr_control_t* c) {
  gr_table_info_t* t = c->table;
  if (!t) return;
  if (t->cells) {
    // A cell that also waits in the deletion list is taken off it by its own detach step, so the
    // loop further down does not meet it again.
    for (int i = 0; i < gr_table_cell_count(c); ++i) gr_control_free(t->cells[i]);
    free(t->cells);
  }
  // Cells of an earlier grid still waiting for deletion go with their table.
  gr_modelmgr_t* mm = c->app && c->app->managers ? c->app->managers->model : nullptr;
  gr_darray_t* d = mm ? MM(mm)->deletion : nullptr;
  for (int i = gr_darray_size(d) - 1; i >= 0; --i) {
    gr_control_t* cell = (gr_control_t*)ptr_at(d, i);
    // Only cells whose parent is this table are taken; other controls in the list keep waiting for
    // their turn.
    if (cell->kind != GR_KIND_CELL || cell->parent != c) continue;
    gr_darray_rem(d, &cell);
    gr_control_free(cell);
    // Freeing a cell can take further entries off the list. Pulling the index back to the new size
    // makes the loop's decrement land on the last entry: with i at 5 and 3 entries left, i becomes
    // 3 and the next pass reads index 2.
    if (i > gr_darray_size(d)) i = gr_darray_size(d);
  }
  if (t->templates) {
    // A column slot may share the default template: free each distinct one once.
    for (int i = 0; i < t->template_slots; ++i) {
      gr_control_t* tc = t->templates[i];
      if (!tc) continue;
      for (int j = i + 1; j < t->template_slots; ++j)
        if (t->templates[j] == tc) t->templates[j] = nullptr;
      gr_control_free(tc);
    }
    free(t->templates);
  }
  gr_table_motion_free(c);
  gr_scroll_info_free((gr_scroll_info_t*)t->scroller);
  free(t);
  c->table = nullptr;
}

// The sort passes addresses of array slots, and each slot holds a pointer, hence the double
// indirection. The order must be the plain strcmp order that the binary search in mm_rext_find
// assumes.
int cmp_handler_name(const void* a, const void* b) {
  const gr_renderext_handler_t* ha = *(const gr_renderext_handler_t* const*)a;
  const gr_renderext_handler_t* hb = *(const gr_renderext_handler_t* const*)b;
  return strcmp(ha->name, hb->name);
}

}  // namespace

extern "C" {

/* -------------------------------------------------------------------------- */
/* Actions                                                                    */
/* -------------------------------------------------------------------------- */

gr_action_t* gr_action_create(gr_application_t* app, const char* name, gr_arg_map_t* args, const char* event) {
  if (!name || !event) return nullptr;
  gr_action_t* a = (gr_action_t*)calloc(1, sizeof *a);
  if (!a) {
    gre_app_log(app, 0, "Unable to allocate action: name=%s errno=%d", name, errno);
    return nullptr;
  }
  // A null map is replaced by an empty one, so a finished action has a map even when no arguments
  // were given.
  if (!args) args = gr_arg_map_create(1);
  a->name = gr_str_get(nullptr, name);
  a->event = gr_str_get(nullptr, event);
  a->args = args;
  if (!a->name || !a->event || !a->args) {
    gre_app_log(app, 0, "Unable to allocate action: name=%s errno=%d", name, errno);
    // Dropping the pointer keeps gr_action_free from destroying the map: after a failed call a map
    // passed in still belongs to the caller, while after success it belongs to the action.
    a->args = nullptr;
    gr_action_free(a);
    return nullptr;
  }
  return a;
}

// Does not unlink the action from any list. Name and event came from gr_str_get, so they go back
// through gr_str_free and not free.
void gr_action_free(gr_action_t* a) {
  if (!a) return;
  if (a->name) gr_str_free(nullptr, a->name);
  if (a->event) gr_str_free(nullptr, a->event);
  gr_arg_map_destroy(a->args, gr_arg_map_cb_free, nullptr);
  free(a);
}

// Walks the links by address, so an empty list needs no special case. The action's next pointer is
// overwritten, so it must not be part of another list.
void gr_action_list_append(gr_action_t** head, gr_action_t* a) {
  if (!head || !a) return;
  a->next = nullptr;
  while (*head) head = &(*head)->next;
  *head = a;
}

void gr_action_list_free(gr_action_t* head) {
  while (head) {
    // The next pointer is read first because the node holding it is gone after the call below.
    gr_action_t* n = head->next;
    gr_action_free(head);
    head = n;
  }
}

void gr_control_add_action(gr_control_t* c, gr_action_t* a) {
  if (c) gr_action_list_append(&c->actions, a);
}

/* -------------------------------------------------------------------------- */
/* Controls                                                                   */
/* -------------------------------------------------------------------------- */

gr_control_t* gr_control_create(const char* name, gr_layer_t* layer, int kind) {
  // Kinds outside 0 to 3 are not controls and are refused before anything is allocated.
  if (kind < 0 || kind > 3) return nullptr;
  gr_application_t* app = layer ? layer->app : nullptr;
  gr_control_t* c = (gr_control_t*)calloc(1, sizeof *c);
  if (c) {
    c->kind = (uint32_t)kind;
    c->name = dupstr(name);
    if (kind == GR_KIND_GROUP) {
      c->children = ptr_array(10);
      c->iter = c->children ? gr_darray_iterator_create(c->children, 0) : nullptr;
    }
    if (kind == GR_KIND_TABLE) c->table = (gr_table_info_t*)calloc(1, sizeof(gr_table_info_t));
  }
  if (!c || !c->name || (kind == GR_KIND_GROUP && (!c->children || !c->iter)) ||
      (kind == GR_KIND_TABLE && !c->table)) {
    gre_app_log(app, 0, "Unable to allocate control: name=%s type=%d errno=%d", name ? name : "NULL", kind, errno);
    if (c) {
      gr_darray_iterator_free(c->iter);
      gr_darray_free(c->children);
      free(c->table);
      free(c->name);
      free(c);
    }
    return nullptr;
  }
  // The separate fields and the flag bits describe the same state twice, so both are given
  // matching start values here.
  c->active = 1;
  c->opaque = 1;
  c->alpha = 255;
  c->flags = GR_CTRL_OPAQUE | GR_CTRL_ACTIVE;
  // Right and bottom edges are inclusive, so a far corner of -1 with an origin of 0 means zero
  // width and height.
  c->rect = gr_rect_t{0, 0, -1, -1};
  c->req_rect = c->rect;
  // Only the back pointer is stored. The layer does not list the control until
  // gr_layer_add_control or gr_group_add_control is called, and its variables are not created yet
  // either.
  c->layer = layer;
  c->app = app;
  return c;
}

// Unlinks the control from the application's pointer state, the focus, the pressed
// list and its layer's lists, so that nothing refers to it once it is freed.
static void control_detach(gr_control_t* c) {
  // A control without an application cannot be in any of the application's shared state, so there
  // is nothing to look up.
  gr_application_t* app = c->app;
  if (!app) return;
  for (int i = GR_PS_IN_INSTANCE; i < 8; ++i)
    if (app->pointer_state[i] == c) app->pointer_state[i] = nullptr;
  // Slots of the pressed list are set to null and not removed, so the positions of the other
  // entries do not shift. Whoever reads the list has to expect null entries.
  gr_darray_t* pressed = (gr_darray_t*)app->pointer_state[GR_PS_PRESSED];
  if (pressed) {
    for (int i = 0; i < gr_darray_size(pressed); ++i)
      if (ptr_at(pressed, i) == c) *(void**)gr_darray_item(pressed, i) = nullptr;
  }
  gr_screenmgr_t* sm = app_sm(app);
  if (sm) gr_screen_focus_forget(sm, c);
  gr_modelmgr_t* mm = app->managers ? app->managers->model : nullptr;
  // A control can be freed directly while it is still marked for deletion. Without this its stale
  // pointer would be freed a second time when the list is emptied.
  if (mm && MM(mm)->deletion) gr_darray_rem(MM(mm)->deletion, &c);
  gr_layer_remove_control(c);
}

// The order matters: the control is unlinked and its variables removed while name, layer and
// parent are intact, since the variable key is built from them. Children, table, render extensions
// and actions follow, and the name and the block go last.
void gr_control_free(gr_control_t* c) {
  if (!c) return;
  if (c->app) {
    control_detach(c);
    // The flag is set by gr_control_create_data and duplicate_variables, so a control that never
    // had variables skips the prefix search.
    if (c->flags & GR_CTRL_HASDATA) gr_control_free_data(app_dm(c->app), c);
  }
  if (c->children) {
    // The children go before the array, because each child's unlinking still reaches this group's
    // children array through its parent pointer.
    free_control_list(c->children);
    gr_darray_iterator_free(c->iter);
    gr_darray_free(c->children);
  }
  free_table_info(c);
  for (gr_renderext_t* r = c->rexts; r;) {
    gr_renderext_t* n = r->next;
    gr_renderext_free(r);
    r = n;
  }
  gr_action_list_free(c->actions);
  free(c->name);
  free(c);
}

// Defers the free: the control goes inactive at once but stays valid memory until
// gr_model_free_deletion_list runs. The flag makes a second call on the same control harmless.
void gr_control_mark_for_deletion(gr_control_t* c) {
  if (!c) return;
  if (c->flags & GR_CTRL_DELETE) return;  // already listed
  // ACTIVE is in the mask but not in the set, so this one call raises DELETE and clears ACTIVE.
  gr_control_set_flags(c, GR_CTRL_DELETE, GR_CTRL_DELETE | GR_CTRL_ACTIVE);
  gr_modelmgr_t* mm = c->app && c->app->managers ? c->app->managers->model : nullptr;
  if (!mm || !MM(mm)->deletion || gr_darray_add(MM(mm)->deletion, &c, -1) != 0)
    gre_app_log(c->app, 0, "Out of memory [%s]", "gr_control_mark_for_deletion");
}

// Holds are counted and may be nested; each needs its own gr_model_release_deletions.
void gr_model_hold_deletions(gr_modelmgr_t* mm) {
  if (mm) MM(mm)->deletion_hold++;
}

void gr_model_release_deletions(gr_modelmgr_t* mm) {
  if (!mm) return;
  if (MM(mm)->deletion_hold > 0) MM(mm)->deletion_hold--;
  // Does nothing while an outer hold remains, so only the last release empties the list.
  gr_model_free_deletion_list(mm);
}

// Takes entries off the end and reads the size anew on each pass, because freeing one control can
// remove others from the list, such as its children or cells.
void gr_model_free_deletion_list(gr_modelmgr_t* mm) {
  if (!mm || !MM(mm)->deletion || MM(mm)->deletion_hold > 0) return;
  gr_darray_t* d = MM(mm)->deletion;
  while (gr_darray_size(d) > 0) {
    gr_control_t* c = (gr_control_t*)ptr_at(d, gr_darray_size(d) - 1);
    d->count--;
    // gr_control_free unlinks too, but only for a control that has an application; this call
    // covers the others.
    gr_layer_remove_control(c);
    gr_control_free(c);
  }
}

void gr_control_damage(gr_control_t* c) {
  if (!c) return;
  gr_control_damage_rect(c, nullptr);
  if (c->layer) c->layer->flags |= 0x20;
}

// Appends at the tail, so extensions keep the order in which they were added, which duplication
// also reproduces. The control owns the extension from here on and frees it with itself.
void gr_control_add_renderext(gr_control_t* c, gr_renderext_t* r) {
  if (!c || !r) return;
  r->next = nullptr;
  gr_renderext_t** p = &c->rexts;
  while (*p) p = &(*p)->next;
  *p = r;
  r->control = c;
  gr_control_damage(c);
}

// Unlinks the extension without freeing it, so the caller owns it after a return of 0. A result of
// -1 means it was not on this control's list.
int gr_control_remove_renderext(gr_control_t* c, gr_renderext_t* r) {
  if (!c || !r) return -1;
  for (gr_renderext_t** p = &c->rexts; *p; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      r->next = nullptr;
      gr_control_damage(c);
      return 0;
    }
  }
  return -1;
}

// Looks at the control's own hidden field only; a control inside a hidden group or layer instance
// still counts as visible here.
int gr_control_visible(gr_control_t* c) { return c && c->hidden == 0; }
int gr_control_displayed(gr_control_t* c) { return c && (c->flags & GR_CTRL_REALIZED) && c->hidden == 0; }
void gr_control_set_focus_index(gr_control_t* c, uint32_t index) {
  if (c) c->findex = index;
}

// The old area is recorded before the move and the control is damaged after it, so that both the
// uncovered and the newly covered part are redrawn. An unchanged position returns early and costs
// no redraw.
void gr_control_set_pos(gr_control_t* c, int x, int y) {
  if (!c || (c->rect.x1 == x && c->rect.y1 == y)) return;
  if (gr_control_visible(c)) add_area_dirty(c);
  c->rect.x1 = (int16_t)x;
  c->rect.y1 = (int16_t)y;
  // Carries the far corner along with the new origin.
  gr_size_to_rect(&c->rect, &c->size);
  // req_rect is the storage behind grd_x and grd_y, so the variables read the applied position.
  c->req_rect = c->rect;
  gr_control_damage(c);
}

void gr_control_set_size(gr_control_t* c, int width, int height) {
  if (!c || (c->size.width == width && c->size.height == height)) return;
  if (gr_control_visible(c)) add_area_dirty(c);
  c->size.width = (int16_t)width;
  c->size.height = (int16_t)height;
  gr_size_to_rect(&c->rect, &c->size);
  // Keeps grd_width and grd_height equal to the applied size, for the same reason as in
  // gr_control_set_pos.
  c->req_size = c->size;
  c->req_rect = c->rect;
  gr_control_damage(c);
}

// Bits in the mask are cleared, then the set bits are added, so a set bit outside the mask is
// still turned on. With flags 0101, mask 0110 and set 0010 the result is 0011.
void gr_control_set_flags(gr_control_t* c, uint32_t set, uint32_t mask) {
  if (!c) return;
  uint32_t old = c->flags;
  c->flags = set | (old & ~mask);
  // Only a change of the hidden bit needs a redraw here. The area is recorded without asking for
  // visibility, because it has to be redrawn when the control disappears as well as when it
  // appears.
  if ((old ^ c->flags) & GR_CTRL_HIDDEN) {
    add_area_dirty(c);
    gr_control_damage(c);
    gr_screenmgr_t* sm = app_sm(c->app);
    if (sm && sm->set_flags) sm->set_flags(sm, nullptr, 2);
  }
  // These fields are the storage of grd_hidden, grd_opaque and grd_active. They follow the flags
  // here, whereas a write through a variable changes the field alone and leaves the flag bit as it
  // was.
  c->hidden = (c->flags & GR_CTRL_HIDDEN) ? 1 : 0;
  c->opaque = (c->flags & GR_CTRL_OPAQUE) ? 1 : 0;
  c->active = (c->flags & GR_CTRL_ACTIVE) ? 1 : 0;
}

// Gives the bounding box of the direct children in the group's own coordinates, hidden ones
// included. Children at 10,10..19,19 and 30,5..39,14 give 10,5..39,19. A group without children
// gives 0,0,0,0.
void calculate_group_rect(gr_control_t* g, gr_rect_t* out) {
  *out = gr_rect_t{0, 0, 0, 0};
  if (!g || !g->children) return;
  for (int i = 0; i < gr_darray_size(g->children); ++i) {
    gr_control_t* c = (gr_control_t*)ptr_at(g->children, i);
    // The first child replaces the start value; combining with it would pull the origin 0,0 into
    // each result.
    if (i == 0) *out = c->rect;
    else gr_rect_combine(out, &c->rect);
  }
}

/* -------------------------------------------------------------------------- */
/* Layers and layer instances                                                 */
/* -------------------------------------------------------------------------- */

gr_layer_t* gr_layer_create(const char* name, gr_application_t* app) {
  gr_layer_t* l = (gr_layer_t*)calloc(1, sizeof *l);
  if (l) {
    l->name = dupstr(name);
    l->controls = ptr_array(10);
    l->iter = l->controls ? gr_darray_iterator_create(l->controls, 0) : nullptr;
  }
  if (!l || !l->name || !l->controls || !l->iter) {
    gre_app_log(app, 0, "Unable to allocate layer: name=%s errno=%d", name ? name : "NULL", errno);
    if (l) {
      gr_darray_iterator_free(l->iter);
      gr_darray_free(l->controls);
      free(l->name);
      free(l);
    }
    return nullptr;
  }
  l->kind = GR_KIND_LAYER;
  l->app = app;
  // A new layer covers the whole application area until it is given another size; without an
  // application its size stays 0 by 0.
  if (app) {
    l->format = app->pixel_format;
    l->size.width = (int16_t)app->width;
    l->size.height = (int16_t)app->height;
  }
  l->req_size = l->size;
  return l;
}

void gr_layer_free(void* p) {
  gr_layer_t* l = (gr_layer_t*)p;
  if (!l) return;
  // Children first: their detach reads the layer's focus list.
  free_control_list(l->controls);
  gr_darray_iterator_free(l->iter);
  gr_darray_free(l->controls);
  gr_darray_free(l->focus);
  gr_action_list_free(l->actions);
  free(l->name);
  gr_rect_free_dirty(&l->dirty);
  free(l);
}

// The focus list is created with the first focusable control, so it may be null for a layer. Both
// callers ignore the result: a control that could not be listed is still added, but is missing
// from the focus list.
static int add_focus(gr_layer_t* l, gr_control_t* c) {
  if (!(c->flags & GR_CTRL_FOCUSABLE)) return 0;
  if (!l->focus) l->focus = ptr_array(10);
  return l->focus ? gr_darray_add(l->focus, &c, -1) : -1;
}

// Lists the control but does not set its layer pointer, which must already name this layer for
// gr_layer_remove_control to find it again.
int gr_layer_add_control(gr_layer_t* l, gr_control_t* c) {
  if (!l || !c) return -1;
  if (gr_darray_add(l->controls, &c, -1) != 0) return -1;
  add_focus(l, c);
  return 0;
}

int gr_group_add_control(gr_control_t* g, gr_control_t* c) {
  if (!g || !c || !g->children) return -1;
  if (gr_darray_add(g->children, &c, -1) != 0) return -1;
  // Focusable children are listed directly in the layer's focus list, not per group. The child's
  // parent pointer is not set here.
  if (g->layer) add_focus(g->layer, c);
  return 0;
}

// A control is listed in its group's children if its parent is a group, otherwise in the layer's
// controls. Cells are in neither list, since their table holds them. The result is 0 even when the
// control was not found in a list.
int gr_layer_remove_control(gr_control_t* c) {
  if (!c || !c->layer) return -1;
  if (c->parent && c->parent->kind == GR_KIND_GROUP) gr_darray_rem(c->parent->children, &c);
  else if (c->kind != GR_KIND_CELL) gr_darray_rem(c->layer->controls, &c);
  if (c->layer->focus) gr_darray_rem(c->layer->focus, &c);
  return 0;
}

void gr_layer_set_format(gr_layer_t* l, uint32_t f) {
  if (l) l->format = f;
}
void gr_layer_set_colorkey(gr_layer_t* l, uint32_t key) {
  if (!l) return;
  l->color_key = key;
  l->flags |= 4;
}
void gr_layer_set_clearcolor(gr_layer_t* l, uint32_t colour) {
  if (l) l->clear_color = colour;
}
void gr_layer_get_size(gr_layer_t* l, gr_size_t* out) {
  if (l && out) *out = l->size;
}
static void instance_report(gr_layer_instance_t* li);

void gr_layer_set_size(gr_layer_t* l, int w, int h) {
  if (!l) return;
  l->size.width = (int16_t)w;
  l->size.height = (int16_t)h;
  l->req_size = l->size;
  // The edges are inclusive, so a layer of 480 by 272 has the bounds 0,0..479,271.
  gr_rect_t b = {0, 0, (int16_t)(w - 1), (int16_t)(h - 1)};
  // Without a dirty list the layer is marked dirty as a whole (drawn fully); the
  // list is set up again at the next size change.
  if (gr_rect_create_dirty(&l->dirty, &b, 4) == GR_DIRTY_NOMEM) l->flags |= 0x20;
}

// Applies a size requested through grd_width or grd_height, which so far changed only req_size.
// The area is reported before and after the change, so a shrinking layer also gets the strip it no
// longer covers redrawn.
void gr_layer_instance_set_size(gr_layer_instance_t* li) {
  if (!li || !li->layer) return;
  gr_layer_t* l = li->layer;
  if (l->req_size.width == l->size.width && l->req_size.height == l->size.height) return;
  instance_report(li);
  l->size = l->req_size;
  if (!li->hidden) instance_report(li);
}

// Joins the visible top-level controls of the layer, moves the box to the instance's position and
// clips it to the application area. The return value is that of the clipping.
int gr_layer_instance_get_brect(gr_layer_instance_t* li, gr_rect_t* out) {
  if (!li || !li->layer || !out) return 0;
  // Starts as an empty rectangle and stays so if no control is visible; the flag below makes the
  // first visible control replace it.
  gr_rect_t u = {0, 0, -1, -1};
  int any = 0;
  for (int i = 0; i < gr_darray_size(li->layer->controls); ++i) {
    gr_control_t* c = (gr_control_t*)ptr_at(li->layer->controls, i);
    if (!gr_control_visible(c)) continue;
    gr_rect_t r = c->rect;
    if (c->kind == GR_KIND_GROUP) {
      calculate_group_rect(c, &r);
      gr_translate_rect(&r, c->rect.x1, c->rect.y1);
    }
    if (!any) u = r;
    else gr_rect_combine(&u, &r);
    any = 1;
  }
  gr_translate_rect(&u, li->x, li->y);
  gr_application_t* app = li->layer->app;
  gr_rect_t clip = {0, 0, (int16_t)((app ? app->width : 0) - 1), (int16_t)((app ? app->height : 0) - 1)};
  return gr_rect_clip(&u, &clip, out);
}

void gr_layer_instance_update_viewport(gr_layer_instance_t* li) {
  if (!li || !li->scroller || !li->layer) return;
  gr_size_t s;
  gr_rect_to_size(&li->layer->content, &s);
  ((gr_scroll_info_t*)li->scroller)->viewport = s;
}

// Unlike add_area_dirty this adds the origin of each parent whatever its kind, so a cell is also
// shifted by its table's position.
void gr_control_get_screen_rect(gr_screenmgr_t* sm, gr_control_t* c, gr_rect_t* out) {
  if (!c || !out) return;
  gr_rect_t r = c->rect;
  if (c->kind == GR_KIND_GROUP) {
    calculate_group_rect(c, &r);
    gr_translate_rect(&r, c->rect.x1, c->rect.y1);
  }
  for (gr_control_t* p = c->parent; p; p = p->parent) gr_translate_rect(&r, p->rect.x1, p->rect.y1);
  int x = 0, y = 0;
  // If the screen manager cannot give a translation for the layer, the result stays in layer
  // coordinates.
  if (sm && sm->get_layer_translation && c->layer && sm->get_layer_translation(sm, c->layer->name, &x, &y) == 0)
    gr_translate_rect(&r, x, y);
  *out = r;
}

// Damages each direct child and gathers their damage into one rectangle on the group. A group
// without children is left unmarked.
void gr_control_dirty_group(gr_control_t* g) {
  if (!g || !g->children) return;
  int any = 0;
  for (int i = 0; i < gr_darray_size(g->children); ++i) {
    gr_control_t* c = (gr_control_t*)ptr_at(g->children, i);
    gr_control_damage(c);
    if (!any) g->damage = c->damage;
    else gr_rect_combine(&g->damage, &c->damage);
    any = 1;
  }
  if (any) g->flags |= GR_CTRL_DAMAGED;
}

gr_layer_instance_t* gr_layer_instance_create(gr_layer_t* layer, gr_screen_t* screen, int index, int hwindex) {
  gr_layer_instance_t* li = (gr_layer_instance_t*)calloc(1, sizeof *li);
  gr_application_t* app = layer ? layer->app : nullptr;
  if (!li) {
    gre_app_log(app, 0, "Unable to allocate layer instance: name=%s errno=%d", layer && layer->name ? layer->name : "NULL",
                errno);
    return nullptr;
  }
  li->kind = GR_KIND_INSTANCE;
  // Both values start equal, so the first gr_layer_instance_set_alpha call with 255 is recognised
  // as no change.
  li->alpha = li->applied_alpha = 255;
  li->layer = layer;
  li->screen = screen;
  li->index = (uint32_t)index;
  li->hwindex = (uint32_t)hwindex;
  gr_datamgr_t* dm = app_dm(app);
  // The variable keys are made from the screen and layer names, so an instance lacking either gets
  // no variables.
  if (screen && layer && dm) {
    std::string prefix;
    instance_key_prefix(li, &prefix);
    for (const attr_def& a : k_instance_attrs)
      dm->create_data_entry(dm, (prefix + a.suffix).c_str(), a.format, GR_DATA_BOUND, (char*)li + a.offset);
    // The size belongs to the layer, so a write through one screen's variable is seen by all
    // instances of the same layer.
    dm->create_data_entry(dm, (prefix + "grd_width").c_str(), "2s1", GR_DATA_BOUND, &layer->req_size.width);
    dm->create_data_entry(dm, (prefix + "grd_height").c_str(), "2s1", GR_DATA_BOUND, &layer->req_size.height);
  }
  return li;
}

void gr_layer_instance_free(gr_layer_instance_t* li) {
  if (!li) return;
  // Its variables point into the object (and its layer): remove them first.
  gr_application_t* app = li->layer ? li->layer->app : nullptr;
  if (li->screen && li->layer && app_dm(app)) {
    std::string prefix;
    instance_key_prefix(li, &prefix);
    // The added "grd_" limits the removal to the attribute variables; others under the same screen
    // and layer prefix are kept.
    remove_prefixed(app_dm(app), (prefix + "grd_").c_str());
  }
  if (app) {
    for (int i = GR_PS_IN_INSTANCE; i < 8; ++i)
      if (app->pointer_state[i] == li) app->pointer_state[i] = nullptr;
  }
  gr_action_list_free(li->actions);
  gr_scroll_info_free((gr_scroll_info_t*)li->scroller);
  free(li);
}

// The position comes from the instance and the size from the layer. Both pointers must be valid,
// as they are not tested.
void gr_layer_instance_get_rect(gr_layer_instance_t* li, gr_rect_t* out) {
  out->x1 = (int16_t)li->x;
  out->y1 = (int16_t)li->y;
  gr_size_t s = li->layer ? li->layer->size : gr_size_t{0, 0};
  gr_size_to_rect(out, &s);
}

static void instance_report(gr_layer_instance_t* li) {
  gr_screenmgr_t* sm = li->layer ? app_sm(li->layer->app) : nullptr;
  if (!sm || !sm->add_dirty) return;
  gr_rect_t r;
  gr_layer_instance_get_rect(li, &r);
  sm->add_dirty(sm, &r);
}

void gr_layer_instance_set_pos(gr_layer_instance_t* li, int x, int y) {
  if (!li || (li->x == x && li->y == y)) return;
  // The old and the new area are reported separately around the move; a hidden instance covers
  // nothing and reports neither.
  if (!li->hidden) instance_report(li);
  li->x = x;
  li->y = y;
  li->req_x = (int16_t)x;
  li->req_y = (int16_t)y;
  if (!li->hidden) instance_report(li);
}

// Same set and mask rule as gr_control_set_flags. Bit 1 means hidden, and the result is 1 only if
// that bit changed, which lets a caller tell a real change from a repeated request.
int gr_layer_instance_set_flags(gr_layer_instance_t* li, uint32_t set, uint32_t mask) {
  if (!li) return 0;
  uint32_t old = li->flags;
  li->flags = set | (old & ~mask);
  int changed = ((old ^ li->flags) & 1) != 0;
  if (changed) {
    instance_report(li);
    gr_screenmgr_t* sm = li->layer ? app_sm(li->layer->app) : nullptr;
    if (sm && sm->set_flags) sm->set_flags(sm, nullptr, 2);
  }
  li->hidden = li->flags & 1;
  return changed;
}

void gr_layer_instance_set_alpha(gr_layer_instance_t* li, uint32_t alpha) {
  if (!li) return;
  // Only the low eight bits count, so 256 becomes 0.
  alpha &= 0xff;
  // Compared with applied_alpha and not alpha, because a write to grd_alpha changes alpha
  // directly. If 128 was written there while 255 is applied, a call with 128 must still take
  // effect.
  if (alpha == li->applied_alpha) return;
  li->alpha = li->applied_alpha = alpha;
  // Flag bit 2 is kept set exactly while the applied alpha is below 255.
  if (alpha < 255) li->flags |= 2;
  else li->flags &= ~2u;
  if (!li->hidden) instance_report(li);
}

/* -------------------------------------------------------------------------- */
/* Attribute variables                                                        */
/* -------------------------------------------------------------------------- */

int gr_control_create_data(gr_control_t* c) {
  // Cells get no variables of their own here, so they are refused like a missing data manager.
  gr_datamgr_t* dm = c ? app_dm(c->app) : nullptr;
  if (!dm || c->kind == GR_KIND_CELL) return -1;
  char buf[128];
  // The key is built once with a full variable name, then cut back to its prefix. For a control
  // btn in the layer Menu, "Menu.btn.grd_visible_cols" loses its last 16 characters and leaves
  // "Menu.btn.", to which each suffix is added.
  char* key = gr_alloc_control_data_key(c, "grd_visible_cols", buf, sizeof buf);
  if (!key) {
    gre_app_log(c->app, 0, "Control key buffer allocation failed");
    return -1;
  }
  std::string base(key);
  if (key != buf) free(key);
  // Raised before the entries are made, so that gr_control_free removes them even if only some
  // could be created.
  c->flags |= GR_CTRL_HASDATA;
  base.resize(base.size() - strlen("grd_visible_cols"));
  for (const attr_def& a : k_control_attrs)
    dm->create_data_entry(dm, (base + a.suffix).c_str(), a.format, GR_DATA_BOUND, (char*)c + a.offset);
  if (c->kind == GR_KIND_TABLE && c->table) {
    // The storage is the table info block, so these variables must go before free_table_info runs;
    // gr_control_free keeps to that order.
    for (const attr_def& a : k_table_attrs)
      dm->create_data_entry(dm, (base + a.suffix).c_str(), a.format, GR_DATA_BOUND, (char*)c->table + a.offset);
  }
  return 0;
}

// Removes everything under the control's key: the bound grd_ fields and also variables that were
// added under the same prefix.
void gr_control_free_data(gr_datamgr_t* dm, gr_control_t* c) {
  if (!dm || !c) return;
  char buf[128];
  char* key = gr_alloc_control_data_key(c, "", buf, sizeof buf);
  if (!key) {
    gre_app_log(c->app, 0, "Control key buffer allocation failed");
    return;
  }
  remove_prefixed(dm, key);  // "<key>." : the empty name leaves the dot
  if (key != buf) free(key);
}

// Lives on the stack of the requesting thread and borrows its key, which is only valid because
// that thread waits in trigger_callback until the request has been handled.
struct miss_request {
  gr_application_t* app;
  const char* key;
};

static void datamgr_miss_listener(gr_datamgr_t*, const char* key, void* user);

// Enters the listener a second time, now on the loop's own thread, so the thread test fails and
// the lookup is done there.
static void miss_on_loop(gr_iomgr_t*, void* data) {
  miss_request* r = (miss_request*)data;
  datamgr_miss_listener(nullptr, r->key, r->app);
}

static void datamgr_miss_listener(gr_datamgr_t*, const char* key, void* user) {
  gr_application_t* app = (gr_application_t*)user;
  // Everything before ".grd_" names the object: "Menu.list.grd_rows" gives the first 9 characters,
  // "Menu.list". Keys without that part are not attribute variables and are ignored.
  const char* p = key ? strstr(key, ".grd_") : nullptr;
  if (!p) return;
  gr_iomgr_t* io = app && app->managers ? app->managers->io : nullptr;
  if (gr_iomgr_foreign_thread(io)) {
    // The model belongs to the loop: look the object up there and wait for it.
    miss_request r = {app, key};
    io->trigger_callback(io, miss_on_loop, &r);
    return;
  }
  void* o = gr_application_find_object(app, key, (int)(p - key));
  if (!o) return;
  // Model objects begin with their kind as a 32-bit value, which allows a plain pointer to be
  // inspected before it is cast. Layer instances need nothing here, as their variables are made on
  // creation.
  uint32_t kind = *(uint32_t*)o;
  if (kind == GR_KIND_CONTROL || kind == GR_KIND_TABLE || kind == GR_KIND_GROUP) gr_control_create_data((gr_control_t*)o);
}

/* -------------------------------------------------------------------------- */
/* Tables (cells from the column templates)                                   */
/* -------------------------------------------------------------------------- */

int gr_table_resize(gr_application_t* app, gr_control_t* t, int rows, int cols) {
  if (!t || !t->table) return -1;
  gr_table_info_t* ti = t->table;
  if (!gr_table_size_ok(rows, cols)) {
    gre_app_log(app, 1, "Table [%s] resize to %d rows %d cols refused (at most %d each and %d cells)", t->name, rows,
                cols, GR_MAX_TABLE_DIM, GR_MAX_TABLE_CELLS);
    // A refused request is undone by copying the built grid's size back, so grd_rows and grd_cols
    // do not go on showing a size that does not exist.
    ti->rows = ti->cell_rows;
    ti->cols = ti->cell_cols;
    return -1;
  }
  gre_app_log(app, 4, "Table [%s] resized to %d rows %d cols", t->name, rows, cols);
  // The layout only records the wanted rows and columns; gr_table_finalize has to follow it to
  // build the grid, and its result is passed on to the caller.
  gr_table_set_layout(t, 1, 1, rows, cols);
  int rc = gr_table_finalize(t);
  gr_control_damage(t);
  gr_screen_post_redraw(app);
  return rc;
}

// A write to a table's grd_rows or grd_cols (from an action, set_data or greio)
// changes only the requested size: the grid follows here.
static void table_size_listener(gr_datamgr_t*, const char** keys, int count, void* user) {
  gr_application_t* app = (gr_application_t*)user;
  for (int i = 0; i < count; ++i) {
    const char* k = keys[i];
    size_t n = strlen(k);
    // Both suffixes are 9 characters long. Requiring more than 9 leaves at least one character for
    // the table's name, which is looked up from the remaining n - 9.
    size_t suffix = n > 9 && (strcmp(k + n - 9, ".grd_rows") == 0 || strcmp(k + n - 9, ".grd_cols") == 0) ? 9 : 0;
    if (!suffix) continue;
    gr_control_t* t = (gr_control_t*)gr_application_find_object(app, k, (int)(n - suffix));
    if (!t || t->kind != GR_KIND_TABLE || !t->table) continue;
    gr_table_info_t* ti = t->table;
    // Acts only while the requested size differs from the built grid. If one notification carries
    // both keys, the first one resizes with both values and the second finds nothing left to do.
    if (ti->rows != ti->cell_rows || ti->cols != ti->cell_cols) gr_table_resize(app, t, ti->rows, ti->cols);
  }
}

// Zero rows or columns are allowed. The product is taken in 64 bits so that it cannot wrap around
// before it is compared with the cell limit.
int gr_table_size_ok(int rows, int cols) {
  return rows >= 0 && cols >= 0 && rows <= GR_MAX_TABLE_DIM && cols <= GR_MAX_TABLE_DIM &&
         (long long)rows * cols <= GR_MAX_TABLE_CELLS;
}

/* -------------------------------------------------------------------------- */
/* Duplication                                                                */
/* -------------------------------------------------------------------------- */

static void duplicate_variables(gr_control_t* src, gr_control_t* dst) {
  // Copies the source's own variables to the same names under the copy's key, for example
  // "Menu.btn.text" to "Menu.btn2.text". The copies own their values, so the two controls change
  // independently.
  gr_datamgr_t* dm = app_dm(src->app);
  if (!dm) return;
  char b1[128], b2[128];
  char* sk = gr_alloc_control_data_key(src, "", b1, sizeof b1);
  char* dk = gr_alloc_control_data_key(dst, "", b2, sizeof b2);
  if (sk && dk) {
    int n = 0;
    const char** keys = dm->find_for_prefix(dm, sk, &n);
    size_t sl = strlen(sk);
    std::string* copies = keys ? new (std::nothrow) std::string[(size_t)(n > 0 ? n : 1)] : nullptr;
    if (copies) {
      // The names are copied because the loop below creates new entries in the data manager it is
      // reading from.
      for (int i = 0; i < n; ++i) copies[i] = keys[i];
      for (int i = 0; i < n; ++i) {
        const char* suffix = copies[i].c_str() + sl;
        // Attribute variables are bound to the copy's own fields and must not be replaced by
        // copied values. A further dot in the suffix means the variable belongs to something below
        // this control.
        if (strncmp(suffix, "grd_", 4) == 0 || strchr(suffix, '.')) continue;
        const char* fmt = dm->get_format(dm, copies[i].c_str());
        if (!fmt) continue;
        std::string nk = std::string(dk) + suffix;
        std::string f(fmt);
        void* v = dm->get_data(dm, copies[i].c_str(), nullptr);
        // The entry is created even when the source has no value yet, so the name and its format
        // exist for the copy too.
        if (dm->create_data_entry(dm, nk.c_str(), f.c_str(), GR_DATA_OWNED, nullptr) < 0) continue;
        dst->flags |= GR_CTRL_HASDATA;  // its keys go when it is freed
        if (!v) continue;
        int size = gr_format_calculate_size(f.c_str(), v);
        if (size <= 0) continue;
        void* copy = malloc((size_t)size);
        if (!copy) continue;
        memcpy(copy, v, (size_t)size);
        dst->flags |= GR_CTRL_HASDATA;
        // On success the data manager takes over the allocated block; on failure it still belongs
        // to this function.
        if (dm->set_data(dm, nk.c_str(), copy, 1, nullptr) != 0) free(copy);
      }
      delete[] copies;
    }
    free(keys);
  }
  if (sk && sk != b1) free(sk);
  if (dk && dk != b2) free(dk);
}

// Fills an object supplied by the caller. Each null return comes before the object is touched, so
// a caller that fails only has to release what it allocated itself. The copy is not added to any
// list here.
gr_control_t* gr_control_dup_content(gr_control_t* src, gr_control_t* obj, void* dest, const char* name, int kind) {
  if (!src || !obj || !dest) return nullptr;
  uint32_t dkind = *(uint32_t*)dest;
  gr_layer_t* layer;
  gr_control_t* parent = nullptr;
  if (dkind == GR_KIND_GROUP) {
    parent = (gr_control_t*)dest;
    layer = parent->layer;
    // For a cell the destination group only supplies the layer.
    if (kind == GR_KIND_CELL) parent = nullptr;
  } else if (dkind == GR_KIND_LAYER) {
    layer = (gr_layer_t*)dest;
  } else {
    return nullptr;
  }
  char* nm = dupstr(name);
  if (!nm) return nullptr;
  free(obj->name);  // a group made by gr_group_duplicate comes with its own name
  obj->hidden = src->hidden;
  obj->active = src->active;
  obj->opaque = src->opaque;
  obj->alpha = src->alpha;
  // State that belongs to the source alone is not inherited: the copy is not realized, not marked
  // for deletion and has no variables yet. The clone bit marks it as a duplicate.
  obj->flags = (src->flags & ~(GR_CTRL_REALIZED | GR_CTRL_DELETE | GR_CTRL_HASDATA)) | GR_CTRL_CLONE;
  obj->findex = src->findex;
  obj->rect = src->rect;
  obj->req_rect = src->req_rect;
  obj->size = src->size;
  obj->req_size = src->req_size;
  obj->zindex = src->zindex;
  obj->applied_zindex = src->applied_zindex;
  obj->name = nm;
  obj->kind = (uint32_t)kind;
  obj->layer = layer;
  if (kind != GR_KIND_CELL) obj->parent = parent;  // a cell's table is set by its maker
  obj->app = src->app;
  obj->actions = nullptr;
  obj->rexts = nullptr;
  // Must come after name, kind, layer and parent are set, since the variable keys are derived from
  // them.
  if (kind != GR_KIND_CELL) gr_control_create_data(obj);
  duplicate_variables(src, obj);
  for (gr_renderext_t* r = src->rexts; r; r = r->next) {
    gr_renderext_t* n = gr_renderext_create(obj, r->name, gr_arg_map_copy(r->args));
    if (!n) continue;
    // Both sides are validated before the copy, so source and new extension are prepared when
    // their contents are transferred.
    gr_renderext_validate(r);
    gr_renderext_validate(n);
    gr_renderext_copy(n, r);
    gr_control_add_renderext(obj, n);
  }
  // Each action gets its own copy of the arguments, as gr_action_free destroys them with the
  // action. Appending keeps the source's order.
  for (gr_action_t* a = src->actions; a; a = a->next) {
    gr_action_t* n = gr_action_create(src->app, a->name, gr_arg_map_copy(a->args), a->event);
    if (n) gr_action_list_append(&obj->actions, n);
  }
  return obj;
}

// The object starts zeroed, so there is no old name to release when the content is filled in. The
// caller has to add the result to a layer or group.
gr_control_t* gr_control_duplicate(gr_control_t* src, void* dest, const char* name, int kind) {
  gr_control_t* c = (gr_control_t*)calloc(1, sizeof *c);
  if (!c || !gr_control_dup_content(src, c, dest, name, kind)) {
    gre_app_log(src ? src->app : nullptr, 0, "Unable to duplicate control: name=%s", name ? name : "NULL");
    free(c);
    return nullptr;
  }
  return c;
}

gr_control_t* gr_group_duplicate(gr_control_t* src, void* dest, const char* name) {
  if (!src || src->kind != GR_KIND_GROUP) return nullptr;
  // Created without a layer, since gr_control_dup_content sets layer, parent and application.
  // Going through gr_control_create provides the children array and iterator that a group needs.
  gr_control_t* g = gr_control_create(name, nullptr, GR_KIND_GROUP);
  if (!g || !gr_control_dup_content(src, g, dest, name, GR_KIND_GROUP)) {
    gre_app_log(src->app, 0, "Unable to duplicate group: name=%s", name ? name : "NULL");
    if (g) {
      gr_darray_iterator_free(g->iter);
      gr_darray_free(g->children);
      free(g->name);
      free(g);
    }
    return nullptr;
  }
  // dup_content copied the source's fields but not its children array.
  for (int i = 0; i < gr_darray_size(src->children); ++i) {
    gr_control_t* child = (gr_control_t*)ptr_at(src->children, i);
    // Nested groups are copied by recursion, so a whole tree is duplicated. Each child keeps its
    // name, which stays unique because the enclosing group has a new one.
    gr_control_t* d = child->kind == GR_KIND_GROUP ? gr_group_duplicate(child, g, child->name)
                                                     : gr_control_duplicate(child, g, child->name, (int)child->kind);
    if (!d) continue;
    d->parent = g;
    // A child that cannot be copied or added is dropped, and the rest of the group is still
    // duplicated.
    if (gr_group_add_control(g, d) != 0) gr_control_free(d);
  }
  return g;
}

/* -------------------------------------------------------------------------- */
/* Names and lookup                                                           */
/* -------------------------------------------------------------------------- */

const char* gr_object_name(void* o) {
  if (!o) return nullptr;
  switch (*(uint32_t*)o) {
    case GR_KIND_CONTROL:
    case GR_KIND_TABLE:
    case GR_KIND_CELL:
    case GR_KIND_GROUP: return ((gr_control_t*)o)->name;
    case GR_KIND_LAYER: return ((gr_layer_t*)o)->name;
    // An instance has no name of its own and answers with its layer's. The returned string still
    // belongs to the object.
    case GR_KIND_INSTANCE: {
      gr_layer_instance_t* li = (gr_layer_instance_t*)o;
      return li->layer ? li->layer->name : nullptr;
    }
    case GR_KIND_SCREEN: return ((gr_screen_t*)o)->name;
    case GR_KIND_APP: return ((gr_application_t*)o)->name;
    default: return nullptr;
  }
}

gr_screen_t* gr_current_screen(gr_application_t* app) {
  gr_screenmgr_t* sm = app_sm(app);
  return sm && sm->get_current_screen ? sm->get_current_screen(sm) : nullptr;
}

static int comp_eq(const char* a, int alen, const char* name) {
  // The component is not terminated, so its length is compared first and the characters after
  // that; "btn" therefore does not match "btn2".
  return name && (int)strlen(name) == alen && memcmp(a, name, (size_t)alen) == 0;
}

// Parses ".<row>.<col>" at p (within end); returns the characters consumed, 0 when absent.
static int parse_row_col(const char* p, const char* end, int* row, int* col) {
  // For ".3.12" this gives row 3 and column 12 and returns 5. The outputs are written only when
  // both numbers were read.
  const char* q = p;
  long v[2];
  for (int i = 0; i < 2; ++i) {
    if (q >= end || *q != '.') return 0;
    ++q;
    if (q >= end || *q < '0' || *q > '9') return 0;
    long n = 0;
    while (q < end && *q >= '0' && *q <= '9') {
      n = n * 10 + (*q - '0');
      // Stopping above 1000000 keeps the number from overflowing on a long run of digits.
      if (n > 1000000) return 0;
      ++q;
    }
    v[i] = n;
  }
  *row = (int)v[0];
  *col = (int)v[1];
  return (int)(q - p);
}

static void* match_in(gr_darray_t* list, const char* p, const char* end, int allow_descend) {
  // Resolves one name component within a list. The first entry with that name decides: if the rest
  // of the path does not fit it, the search ends with null and does not try later entries.
  const char* dot = (const char*)memchr(p, '.', (size_t)(end - p));
  const char* cend = dot ? dot : end;
  for (int i = 0; i < gr_darray_size(list); ++i) {
    gr_control_t* c = (gr_control_t*)ptr_at(list, i);
    if (!comp_eq(p, (int)(cend - p), c->name)) continue;
    if (cend == end) return c;
    int row = 0, col = 0;
    int used = parse_row_col(cend, end, &row, &col);
    // The row and column must use up the whole rest of the path. Cells count from 1, so "list.0.2"
    // finds nothing.
    if (c->kind == GR_KIND_TABLE && used && cend + used == end) {
      return row && col ? gr_table_get_cell(c, row, col) : nullptr;
    }
    // The zero passed on allows one level of groups only: "grp.btn" or "grp.list.1.2" resolves,
    // but a control in a group within a group does not.
    if (c->kind == GR_KIND_GROUP && allow_descend) return match_in(c->children, cend + 1, end, 0);
    return nullptr;
  }
  return nullptr;
}

void* gr_application_find_object(gr_application_t* app, const char* name, int len) {
  if (!app || !name) return nullptr;
  // A length of zero or less means the whole string, which lets callers pass either a full name or
  // the front part of a longer key.
  if (len <= 0) len = (int)strlen(name);
  const char* end = name + len;
  const char* dot = (const char*)memchr(name, '.', (size_t)len);
  int flen = dot ? (int)(dot - name) : len;
  // Screens are tried before layers, so a screen hides a layer of the same name for paths that
  // start with it.
  gr_screen_t* s = (gr_screen_t*)gr_string_map_getl(app->screens, name, flen);
  if (s) {
    if (!dot) return s;
    const char* p = dot + 1;
    for (int i = 0; i < gr_darray_size(s->instances); ++i) {
      gr_layer_instance_t* li = (gr_layer_instance_t*)ptr_at(s->instances, i);
      // All text after the screen name must equal the layer name: "Main.Menu" gives the instance,
      // "Main.Menu.btn" gives null. Controls are reached through the layer name instead.
      if (li->layer && comp_eq(p, (int)(end - p), li->layer->name)) return li;
    }
    return nullptr;
  }
  gr_layer_t* l = (gr_layer_t*)gr_string_map_getl(app->layers, name, flen);
  if (!l) return nullptr;
  if (!dot) return l;
  return match_in(l->controls, dot + 1, end, 1);
}

static gr_control_t* find_check_control(gr_control_t* c, const char* name) {
  if (strcmp(c->name, name) == 0) return c;
  if (c->kind == GR_KIND_TABLE && c->table && c->table->cells) {
    for (int i = 0; i < c->table->rows * c->table->cols; ++i)
      if (c->table->cells[i] && strcmp(c->table->cells[i]->name, name) == 0) return c->table->cells[i];
  }
  return nullptr;
}

gr_control_t* gr_layer_find_control(gr_layer_t* l, const char* name) {
  if (!l || !name) return nullptr;
  int dots = 0;
  for (const char* p = name; *p; ++p) dots += *p == '.';
  // With one or three dots the first component is a group, and the rest is compared as a whole
  // with control and cell names: "grp.list.2.3" looks in grp for "list.2.3". Other counts use the
  // full name for the search below.
  if (dots == 1 || dots == 3) {
    const char* dot = strchr(name, '.');
    for (int i = 0; i < gr_darray_size(l->controls); ++i) {
      gr_control_t* g = (gr_control_t*)ptr_at(l->controls, i);
      if (g->kind != GR_KIND_GROUP || !comp_eq(name, (int)(dot - name), g->name)) continue;
      for (int j = 0; j < gr_darray_size(g->children); ++j) {
        gr_control_t* r = find_check_control((gr_control_t*)ptr_at(g->children, j), dot + 1);
        if (r) return r;
      }
    }
    return nullptr;
  }
  // Goes through the list in order and looks at each control, its cells and, for a group, its
  // direct children, before moving on. With duplicate names the earliest one wins.
  for (int i = 0; i < gr_darray_size(l->controls); ++i) {
    gr_control_t* c = (gr_control_t*)ptr_at(l->controls, i);
    gr_control_t* r = find_check_control(c, name);
    if (r) return r;
    if (c->kind == GR_KIND_GROUP) {
      for (int j = 0; j < gr_darray_size(c->children); ++j) {
        r = find_check_control((gr_control_t*)ptr_at(c->children, j), name);
        if (r) return r;
      }
    }
  }
  return nullptr;
}

// Carries the wanted name into the traversal of the layer map and the result back out.
struct find_ctl {
  const char* name;
  gr_control_t* hit;
  gr_layer_t* layer;
};

static int find_ctl_cb(const char*, void* value, void* user) {
  find_ctl* f = (find_ctl*)user;
  f->hit = gr_layer_find_control((gr_layer_t*)value, f->name);
  if (f->hit) f->layer = (gr_layer_t*)value;
  return f->hit != nullptr;
}

gr_control_t* gr_application_find_control(gr_application_t* app, const char* name, gr_layer_t** layer) {
  if (layer) *layer = nullptr;
  if (!app || !name) return nullptr;
  gr_control_t* c = nullptr;
  // A dotted name is taken as a full path; a bare one is searched for in the application's layers.
  if (strchr(name, '.')) {
    void* o = gr_application_find_object(app, name, 0);
    // A path may also resolve to another type, such as the layer instance behind "screen.layer".
    // The kind test keeps that from being cast to a control.
    if (o && *(uint32_t*)o <= GR_KIND_CELL) c = (gr_control_t*)o;
  } else {
    find_ctl f = {name, nullptr, nullptr};
    gr_string_map_traverse(app->layers, find_ctl_cb, &f, 1);
    c = f.hit;
  }
  if (c && layer) *layer = c->layer;
  return c;
}

gr_control_t* gr_screen_find_control(gr_screen_t* s, const char* name) {
  if (!s) return nullptr;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = (gr_layer_instance_t*)ptr_at(s->instances, i);
    gr_control_t* c = gr_layer_find_control(li->layer, name);
    if (c) return c;
  }
  return nullptr;
}

// Accepts "screen.layer" as well as "layer" and ".layer"; the last two refer to the current
// screen. Without such a screen the result is null.
gr_layer_instance_t* gr_application_find_layer_instance(gr_application_t* app, const char* name) {
  if (!app || !name) return nullptr;
  const char* dot = strchr(name, '.');
  gr_screen_t* s;
  const char* lname = name;
  if (dot && dot != name) {
    s = (gr_screen_t*)gr_string_map_getl(app->screens, name, (int)(dot - name));
    lname = dot + 1;
  } else {
    s = gr_current_screen(app);
    if (dot) lname = dot + 1;
  }
  if (!s) return nullptr;
  for (int i = 0; i < gr_darray_size(s->instances); ++i) {
    gr_layer_instance_t* li = (gr_layer_instance_t*)ptr_at(s->instances, i);
    if (li->layer && strcmp(li->layer->name, lname) == 0) return li;
  }
  return nullptr;
}

void gr_assign_model_context(void* o, gr_model_context_t* ctx) {
  if (!ctx) return;
  // Cleared first, so that whatever the object's kind does not supply reads as null. A null object
  // or a kind not listed below leaves the whole context empty.
  memset(ctx, 0, sizeof *ctx);
  if (!o) return;
  switch (*(uint32_t*)o) {
    case GR_KIND_CONTROL:
    case GR_KIND_TABLE:
    case GR_KIND_GROUP: {
      gr_control_t* c = (gr_control_t*)o;
      ctx->control = c;
      ctx->layer = c->layer;
      ctx->app = c->layer ? c->layer->app : c->app;
      break;
    }
    case GR_KIND_LAYER:
      ctx->layer = o;
      ctx->app = ((gr_layer_t*)o)->app;
      break;
    case GR_KIND_INSTANCE: {
      gr_layer_instance_t* li = (gr_layer_instance_t*)o;
      ctx->layer_instance = li;
      ctx->screen = li->screen;
      ctx->layer = li->layer;
      ctx->app = li->layer ? li->layer->app : nullptr;
      break;
    }
    case GR_KIND_SCREEN:
      ctx->screen = o;
      ctx->app = ((gr_screen_t*)o)->app;
      break;
    case GR_KIND_APP: ctx->app = (gr_application_t*)o; break;
    default: break;
  }
}

char* gr_model_context_to_fqn(gr_model_context_t* ctx, char* buf, int size) {
  std::string s;
  if (ctx && ctx->control) {
    // The first call without a buffer only measures the key. The second writes it with one more
    // byte for the terminator, which the last resize cuts off again.
    int n = gr_create_control_data_key(nullptr, 0, (gr_control_t*)ctx->control, nullptr);
    if (n >= 0) {
      s.resize((size_t)n + 1);
      gr_create_control_data_key(&s[0], n + 1, (gr_control_t*)ctx->control, nullptr);
      s.resize((size_t)n);
    }
  } else if (ctx && ctx->layer) {
    s = ((gr_layer_t*)ctx->layer)->name;
  } else if (ctx && ctx->screen) {
    s = ((gr_screen_t*)ctx->screen)->name;
  }
  // The terminator must fit too: an 11-character name needs a buffer of 12. Otherwise the result
  // is allocated, so a caller has to compare the returned pointer with its buffer to know whether
  // to free it.
  if (buf && size >= 1 && (int)s.size() < size) {
    memcpy(buf, s.c_str(), s.size() + 1);
    return buf;
  }
  char* h = (char*)malloc(s.size() + 1);
  if (h) memcpy(h, s.c_str(), s.size() + 1);
  return h;
}

void* gr_fqn_to_model_context(gr_application_t* app, const char* name, gr_model_context_t* ctx) {
  // An empty name stands for the application itself.
  if (!name || !*name) {
    if (ctx) {
      memset(ctx, 0, sizeof *ctx);
      ctx->app = app;
    }
    return app;
  }
  void* o = gr_application_find_object(app, name, 0);
  if (ctx) {
    gr_assign_model_context(o, ctx);
    // Even if the name was not found, the context ends up with the application set, while the
    // return value is null.
    if (!ctx->app) ctx->app = app;
  }
  return o;
}

/* -------------------------------------------------------------------------- */
/* Model manager                                                              */
/* -------------------------------------------------------------------------- */

int gr_parser_action_register(gr_application_t* app);  // the parser's actions

static int mm_init(gr_modelmgr_t* t, gr_application_t* app, const char* options) {
  modelmgr_priv* mm = MM(t);
  mm->app = app;
  char* fps = options ? gr_option_value(options, "fps") : nullptr;
  if (fps) {
    app->fps = (int32_t)strtol(fps, nullptr, 10);
    free(fps);
  }
  gr_parser_action_register(app);
  gr_datamgr_t* dm = app_dm(app);
  if (dm && dm->add_miss_listener) dm->add_miss_listener(dm, datamgr_miss_listener, app);
  if (dm && dm->add_listener) dm->add_listener(dm, table_size_listener, app);
  // The handler array has to exist before the built-in render extensions are registered, because
  // mm_rext_add refuses to work without it.
  mm->handlers = ptr_array(4);
  mm->deletion = ptr_array(4);
  gr_renderext_reg_builtins(t);
  gr_animation_reg_tweens(t);
  gr_table_add_actions(app);
  gr_scroller_add_actions(app);
  gr_screen_add_actions(app);
  if (dm) {
    dm->create_data_entry(dm, "grd.animation.name", "1s0", GR_DATA_OWNED, nullptr);
    dm->create_data_entry(dm, "grd.animation.frames", "4s1", GR_DATA_OWNED, nullptr);
    dm->create_data_entry(dm, "grd.animation.duration", "4s1", GR_DATA_OWNED, nullptr);
  }
  return 0;
}

static int mm_load(gr_modelmgr_t* t, int mode, const char* source) {
  gr_application_t* app = MM(t)->app;
  if (mode == GR_SOURCE_PATH) return ezgr_parser_load_file(app, source);
  if (mode == GR_SOURCE_TEXT) return ezgr_parser_load_string(app, source);
  return -1;
}

// Stores the handler's pointer and not a copy, so the handler must outlive the manager. Replacing
// one of the same name in place does not disturb the order, so only an append resets the sorted
// flag.
static int mm_rext_add(gr_modelmgr_t* t, const gr_renderext_handler_t* h) {
  modelmgr_priv* mm = MM(t);
  if (!h || !h->name || !mm->handlers) return -1;
  for (int i = 0; i < gr_darray_size(mm->handlers); ++i) {
    const gr_renderext_handler_t* old = (const gr_renderext_handler_t*)ptr_at(mm->handlers, i);
    if (strcmp(old->name, h->name) == 0) {
      gre_app_log(mm->app, 1, "Render extension [%s] registered again, replacing the earlier handler", h->name);
      *(const void**)gr_darray_item(mm->handlers, i) = h;
      return 0;
    }
  }
  if (gr_darray_add(mm->handlers, &h, -1) != 0) {
    gre_app_log(mm->app, 0, "Out of memory [%s]", "internal_rext_add");
    return -1;
  }
  mm->sorted = 0;
  return 0;
}

static const gr_renderext_handler_t* mm_rext_find(gr_modelmgr_t* t, const char* name) {
  modelmgr_priv* mm = MM(t);
  if (!name || !mm->handlers || gr_darray_size(mm->handlers) == 0) return nullptr;
  // Sorting is put off until the first lookup after an append, so registering many handlers in a
  // row costs one sort.
  if (!mm->sorted) {
    gr_darray_qsort(mm->handlers, cmp_handler_name);
    mm->sorted = 1;
  }
  int lo = 0, hi = gr_darray_size(mm->handlers) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const gr_renderext_handler_t* h = (const gr_renderext_handler_t*)ptr_at(mm->handlers, mid);
    int c = strcmp(h->name, name);
    if (c == 0) return h;
    if (c < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return nullptr;
}

// Frees only tweens marked as owned, with their name and data; records that belong to whoever
// registered them are left alone.
static int free_owned_tween(const char*, void* value, void*) {
  gr_tween_t* t = (gr_tween_t*)value;
  if (t && t->owned) {
    free((void*)t->name);
    free(t->data);
    free(t);
  }
  return 0;
}

// A record must begin with its name pointer, which is read here without knowing the type. The map
// is given the record itself, so it has to stay valid while it is registered.
static int named_add(gr_string_map_t* m, void* rec) {
  if (!m || !rec || !*(const char**)rec) return -1;
  gr_string_map_set(m, *(const char**)rec, rec);
  return 0;
}
static int mm_tween_add(gr_modelmgr_t* t, void* rec) { return named_add(MM(t)->tweens, rec); }
static int mm_tween_rem(gr_modelmgr_t* t, const char* name) {
  if (name) gr_string_map_set(MM(t)->tweens, name, nullptr);
  return 0;
}
static void* mm_tween_get(gr_modelmgr_t* t, const char* name) {
  return name ? gr_string_map_get(MM(t)->tweens, name) : nullptr;
}
static int mm_effect_add(gr_modelmgr_t* t, void* rec) { return named_add(MM(t)->effects, rec); }
static int mm_effect_rem(gr_modelmgr_t* t, const char* name) {
  if (name) gr_string_map_set(MM(t)->effects, name, nullptr);
  return 0;
}
static void* mm_effect_get(gr_modelmgr_t* t, const char* name) {
  return name ? gr_string_map_get(MM(t)->effects, name) : nullptr;
}

gr_modelmgr_t* gr_modelmgr_create(void) {
  modelmgr_priv* mm = (modelmgr_priv*)calloc(1, sizeof *mm);
  if (mm) {
    mm->tweens = gr_string_map_create(4);
    mm->effects = gr_string_map_create(4);
  }
  if (!mm || !mm->tweens || !mm->effects) {
    gre_app_log(nullptr, 0, "Out of memory [%s]", "gr_modelmgr_create");
    if (mm) {
      gr_string_map_destroy(mm->tweens, nullptr, nullptr);
      gr_string_map_destroy(mm->effects, nullptr, nullptr);
      free(mm);
    }
    return nullptr;
  }
  mm->ops.size = 48;
  mm->ops.init = mm_init;
  mm->ops.load = mm_load;
  mm->ops.rext_add = mm_rext_add;
  mm->ops.rext_find = mm_rext_find;
  mm->ops.animation_tween_add = mm_tween_add;
  mm->ops.animation_tween_rem = mm_tween_rem;
  mm->ops.animation_tween_get = mm_tween_get;
  mm->ops.render_effect_add = mm_effect_add;
  mm->ops.render_effect_rem = mm_effect_rem;
  mm->ops.render_effect_get = mm_effect_get;
  // This is also the start of the allocated block, but it has to be released with
  // gr_modelmgr_destroy so that the maps and arrays go with it.
  return &mm->ops;
}

// The model manager has no finaliser in its table; the manager set calls this after
// the model's objects are gone.
void gr_model_flush_deletions(gr_modelmgr_t* mm) {
  if (!mm) return;
  // Clears holds that were never released; otherwise the list would be kept and its controls not
  // freed.
  MM(mm)->deletion_hold = 0;
  gr_model_free_deletion_list(mm);
}

void gr_modelmgr_destroy(gr_modelmgr_t* t) {
  if (!t) return;
  modelmgr_priv* mm = MM(t);
  // Runs while the deletion array still exists, because freeing a control looks itself up there.
  // It does nothing while a hold is active.
  gr_model_free_deletion_list(t);
  gr_darray_free(mm->deletion);
  gr_darray_free(mm->handlers);
  gr_string_map_destroy(mm->tweens, free_owned_tween, nullptr);
  gr_string_map_destroy(mm->effects, nullptr, nullptr);
  free(mm);
}

void gr_scroll_info_free(gr_scroll_info_t* s) {
  if (!s) return;
  // The scroller is stopped before its arguments and memory are released, so nothing goes on using
  // them.
  gr_scroller_stop(s);
  gr_arg_map_destroy(s->args, gr_arg_map_cb_free, nullptr);
  free(s);
}

// Keeps a running maximum: lengths 5, 12 and 8 leave 12. It does not fall again when objects are
// freed.
void gr_model_note_name(gr_application_t* app, int len) {
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  if (mm && len > MM(mm)->longest_name) MM(mm)->longest_name = len;
}

int gr_model_longest_name(gr_application_t* app) {
  gr_modelmgr_t* mm = app && app->managers ? app->managers->model : nullptr;
  return mm ? MM(mm)->longest_name : 0;
}

}  // extern "C"
