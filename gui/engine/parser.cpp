// The model file parser: reads the XML model (through the file I/O manager and the
// xmldom tree) into the object model. Element by element: the root's version, name
// and dimension, control templates, application data, layers with their controls,
// tables and groups, screens with their layer instances, animation rates and the
// application's actions.
//
// Input from the model file is bounded: the file at most GR_MAX_MODEL_BYTES, keys
// and names at most GR_MAX_KEY bytes, tables at most GR_MAX_TABLE_DIM rows and
// columns and GR_MAX_TABLE_CELLS cells; anything larger is refused with a log line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui/engine/model.h"
#include "gui/engine/motion/motion.h"
#include "platform/xmldom/xmldom.h"

namespace {

// Turns XML text into a filled gr_application_t. ezgr_parser_load_file and ezgr_parser_load_string
// bring in the text, parse_buffer makes the node tree, and gr_parser_load walks it and hands its
// elements to the parse functions. load_state travels with that walk; its map borrows nodes from
// the tree, so the tree must outlive the walk. Templates are indexed before controls are built,
// and layers before the screens that look them up by name. Layers, controls and screens are mostly
// built first and attached afterwards, and are freed here if attaching fails. A separate action,
// gra.load_model, asks for another model through events.
struct load_state {
  gr_application_t* app;
  gr_string_map_t* templates;  // name -> xd_node_t*
};

// Yields null when the application or its managers are absent, so callers test the result once
// instead of each link in the chain.
gr_datamgr_t* app_dm(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }
gr_screenmgr_t* app_sm(gr_application_t* app) { return app && app->managers ? app->managers->screen : nullptr; }

// Base 0 lets the text choose its radix: "16", "0x10" and "020" all give 16. Text that doesn't
// start with a number gives 0, not def, which applies just when the attribute is absent.
long attr_int(xd_node_t* n, const char* name, long def = 0) {
  const char* v = xd_attr(n, name);
  return v ? strtol(v, nullptr, 0) : def;
}
unsigned long attr_uint(xd_node_t* n, const char* name) {
  const char* v = xd_attr(n, name);
  return v ? strtoul(v, nullptr, 0) : 0;
}
// The number must be exactly 1; "true" parses as 0 and "2" isn't 1, so both count as off.
bool attr_flag(xd_node_t* n, const char* name) { return attr_int(n, name) == 1; }

// Applies a flag attribute to bit: set when 1, cleared when present otherwise.
void flag_bit(xd_node_t* n, const char* name, uint32_t bit, uint32_t* set, uint32_t* mask) {
  // An absent attribute touches neither word, which lets the caller keep the object's existing
  // bit. With hidden="0" the bit enters mask but not set, and that combination means "clear it".
  if (!xd_attr(n, name)) return;
  *mask |= bit;
  if (attr_flag(n, name)) *set |= bit;
}

// The limit is inclusive and counts bytes, not characters, so multibyte text reaches it sooner.
// The log prints at most 64 bytes of a refused name.
bool name_ok(gr_application_t* app, const char* what, const char* name) {
  if (strlen(name) <= GR_MAX_KEY) return true;
  gre_app_log(app, 0, "Model %s name longer than %d bytes, skipped [%.64s...]", what, GR_MAX_KEY, name);
  return false;
}

// Adds the arg children to map, or to a new map when none is given, and returns it. Values are
// duplicated because the node tree is freed after loading, while the map lives on with its action
// or extension.
gr_arg_map_t* args_from_children(xd_node_t* n, gr_arg_map_t* map) {
  if (!map) map = gr_arg_map_create(4);
  if (!map) return nullptr;
  for (xd_node_t* a = xd_child(n, "arg"); a; a = xd_next(a)) {
    const char* k = xd_attr(a, "k");
    if (!k) continue;
    char* v = strdup(xd_txt(a));
    if (!v) continue;
    // The pointer handed back by the set call is freed, so a key given twice doesn't leave its
    // earlier value behind.
    free(gr_arg_map_set(map, k, v));
  }
  return map;
}

/* Data seeding ---------------------------------------------------------------- */

void seed_data(load_state* st, xd_node_t* elem, const char* prefix) {
  gr_application_t* app = st->app;
  gr_datamgr_t* dm = app_dm(app);
  if (!dm) return;
  for (xd_node_t* d = xd_child(elem, "data"); d; d = xd_next(d)) {
    const char* key = xd_attr(d, "key");
    const char* value = xd_attr(d, "value");
    const char* event = xd_attr(d, "event");
    const char* fmt = xd_attr(d, "format");
    if (!key) {
      gre_app_log(app, 0, "Variable name missing in <data> block");
      continue;
    }
    // One of the two is enough. An entry with just an event creates no variable here; it goes
    // straight to bind_event under its full key.
    if (!value && !event) {
      gre_app_log(app, 0, "Initial value missing for variable %s", key);
      continue;
    }
    if (value && !fmt) {
      gre_app_log(app, 1, "Missing format for [%s]=[%s], assuming [%s]", key, value, "1s0");
      fmt = "1s0";
    }
    std::string full = prefix && *prefix ? std::string(prefix) + "." + key : std::string(key);
    // The limit is tested on the joined key, since a short key can still exceed it once its prefix
    // and the dot are added.
    if (full.size() > GR_MAX_KEY) {
      gre_app_log(app, 0, "Data key longer than %d bytes, skipped [%.64s...]", GR_MAX_KEY, full.c_str());
      continue;
    }
    if (value) {
      // The entry must exist before its value is converted, because the conversion asks the data
      // manager for the format stored under this key. If creation fails, the event binding is
      // skipped as well.
      if (dm->create_data_entry(dm, full.c_str(), fmt, GR_DATA_OWNED, nullptr) < 0) {
        gre_app_log(app, 0, "Can't create data key [%s]", full.c_str());
        continue;
      }
      void* v = gr_format_str_to_type(dm->get_format(dm, full.c_str()), value);
      // A successful set_data takes over the converted value; on failure it still belongs to this
      // function and is freed. A null conversion leaves the new entry without an initial value,
      // but its event is still bound.
      if (v && dm->set_data(dm, full.c_str(), v, 1, nullptr) != 0) free(v);
    }
    if (event) dm->bind_event(dm, app, full.c_str(), event);
  }
}

/* Actions and render extensions -------------------------------------------- */

void parse_actions(load_state* st, xd_node_t* elem, gr_action_t** list) {
  for (xd_node_t* a = xd_child(elem, "action"); a; a = xd_next(a)) {
    const char* type = xd_attr(a, "type");
    const char* ev = xd_attr(a, "input_event");
    if (!type || !ev) {
      gre_app_log(st->app, 1, "Missing action type or input_event");
      continue;
    }
    const char* data = xd_attr(a, "data");
    // The data attribute wins over arg children: when it is present, they aren't read. The map
    // belongs to the action once gr_action_create succeeds, and is destroyed here when it fails.
    gr_arg_map_t* args = data ? gr_parse_arg_list(nullptr, data) : args_from_children(a, nullptr);
    gr_action_t* act = gr_action_create(st->app, type, args, ev);
    if (!act) {
      gr_arg_map_destroy(args, gr_arg_map_cb_free, nullptr);
      continue;
    }
    gr_action_list_append(list, act);
  }
}

void parse_renderexts(load_state* st, xd_node_t* elem, gr_control_t* c) {
  for (xd_node_t* r = xd_child(elem, "render"); r; r = xd_next(r)) {
    const char* handler = xd_attr(r, "handler");
    if (!handler) {
      gre_app_log(st->app, 1, "Skipping state with no name or image");
      continue;
    }
    const char* sa = xd_attr(r, "static-args");
    const char* da = xd_attr(r, "dynamic-args");
    gr_arg_map_t* args;
    if (sa || da) {
      args = gr_parse_arg_list(nullptr, sa ? sa : "");
      // Dynamic arguments are set into the same map after the static ones, so a key found in both
      // ends up with the dynamic value.
      if (da) args = gr_parse_arg_list(args, da);
    } else {
      args = args_from_children(r, nullptr);
    }
    gr_renderext_t* inst = gr_renderext_create(c, handler, args);
    if (!inst) {
      gr_arg_map_destroy(args, gr_arg_map_cb_free, nullptr);
      gre_app_log(st->app, 1, "Unable to create render extension [%s]", handler);
      continue;
    }
    gr_control_add_renderext(c, inst);
  }
}

// Data, actions and render extensions of a control from its source element.
void parse_control_end(load_state* st, xd_node_t* src, gr_control_t* c) {
  if (xd_child(src, "data")) {
    char buf[128];
    // The key is built in buf when it fits, otherwise in allocated memory, so it may be freed only
    // when it differs from buf. On null the function returns early, and the control gets no
    // actions or extensions either.
    char* key = gr_alloc_control_data_key(c, nullptr, buf, sizeof buf);
    if (!key) {
      gre_app_log(st->app, 0, "Can't allocate memory for control data key [%s]", c->name);
      return;
    }
    seed_data(st, src, key);
    c->flags |= GR_CTRL_HASDATA;
    if (key != buf) free(key);
  }
  parse_actions(st, src, &c->actions);
  parse_renderexts(st, src, c);
}

// Picks the node that describes a control: the named template, or the element itself when it names
// none or the name isn't in the map. The choice is all or nothing, as attributes of the two nodes
// are not merged.
xd_node_t* source_of(load_state* st, xd_node_t* elem) {
  const char* t = xd_attr(elem, "template");
  xd_node_t* tmpl = t ? (xd_node_t*)gr_string_map_get(st->templates, t) : nullptr;
  return tmpl ? tmpl : elem;
}

/* Controls ---------------------------------------------------------------------- */

void parse_controls(load_state* st, gr_layer_t* layer, gr_control_t* group, xd_node_t* elem);
void parse_table(load_state* st, gr_layer_t* layer, gr_control_t* table, xd_node_t* elem);

// Creates a control of the given kind from src (attributes, geometry, flags).
gr_control_t* parse_control(load_state* st, gr_layer_t* layer, xd_node_t* src, int kind) {
  const char* name = xd_attr(src, "name");
  if (!name || !name_ok(st->app, "control", name)) return nullptr;
  gr_control_t* c = gr_control_create(name, layer, kind);
  if (!c) return nullptr;
  gr_model_note_name(st->app, (int)strlen(name));
  int w = (int)attr_int(src, "width"), h = (int)attr_int(src, "height");
  gr_control_set_pos(c, (int)attr_int(src, "x"), (int)attr_int(src, "y"));
  gr_control_set_size(c, w, h);
  // Groups are exempt from this notice, so a group without a width or height is accepted silently.
  if ((w == 0 || h == 0) && kind != GR_KIND_GROUP)
    gre_app_log(st->app, 2, "Control width or height set to zero: control=%s w=%d h=%d", name, w, h);
  uint32_t set = 0, mask = 0;
  // Having a findex at all makes the control focusable, whatever its number, including 0.
  if (xd_attr(src, "findex")) {
    gr_control_set_focus_index(c, (uint32_t)attr_int(src, "findex"));
    set |= GR_CTRL_FOCUSABLE;
    mask |= GR_CTRL_FOCUSABLE;
  }
  flag_bit(src, "hidden", GR_CTRL_HIDDEN, &set, &mask);
  flag_bit(src, "active", GR_CTRL_ACTIVE, &set, &mask);
  flag_bit(src, "opaque", GR_CTRL_OPAQUE, &set, &mask);
  // Only flags named in the source reach mask, so the others keep what gr_control_create gave
  // them.
  if (mask) gr_control_set_flags(c, set, mask);
  return c;
}

// Walks the children in document order whatever their tag, because that order sets the stacking.
// Calls itself for a group's inner controls, where z starts again at 0.
void parse_controls(load_state* st, gr_layer_t* layer, gr_control_t* group, xd_node_t* elem) {
  uint32_t z = 0;
  for (xd_node_t* child = xd_child(elem, nullptr); child; child = xd_ordered_next(child)) {
    const char* tag = xd_name(child);
    // Every tag other than table and group is treated as a control. Children without a name
    // attribute come back null from parse_control and are passed over.
    int kind = strcmp(tag, "table") == 0 ? GR_KIND_TABLE : strcmp(tag, "group") == 0 ? GR_KIND_GROUP : GR_KIND_CONTROL;
    xd_node_t* src = source_of(st, child);
    gr_control_t* c = parse_control(st, layer, src, kind);
    if (!c) continue;
    // Only controls that were made use up an index: if the first child is skipped, the second
    // still gets 0.
    c->zindex = c->applied_zindex = z++;
    c->parent = group;
    if (kind == GR_KIND_TABLE) {
      // Rows, columns and cell templates are read from the element itself, even where src is a
      // template; the template supplies just the attributes, data, actions and extensions. The
      // same holds for a group's inner controls.
      parse_table(st, layer, c, child);
    } else if (kind == GR_KIND_GROUP) {
      xd_node_t* inner = xd_child(child, "controls");
      if (inner) parse_controls(st, layer, c, inner);
    }
    parse_control_end(st, src, c);
    int rc = group ? gr_group_add_control(group, c) : gr_layer_add_control(layer, c);
    // Until it is attached the control belongs to this loop, so a refused one is freed here.
    if (rc != 0) gr_control_free(c);
  }
}

// Allocates first, so on null the caller's action list is unchanged. Otherwise it gains four
// actions that tie the pointer events to table scrolling. The position pointers stay null from
// calloc until the caller aims them at its own offsets.
gr_scroll_info_t* parse_scroll(load_state* st, xd_node_t* scroll, gr_action_t** actions) {
  gr_scroll_info_t* s = (gr_scroll_info_t*)calloc(1, sizeof *s);
  if (!s) return nullptr;
  s->args = args_from_children(scroll, nullptr);
  static const char* const pairs[4][2] = {{"gra.table.press", "gre.press"},
                                          {"gra.table.release", "gre.release"},
                                          {"gra.table.motion", "gre.motion"},
                                          {"gra.table.outbound", "gre.outbound"}};
  for (auto& p : pairs) {
    gr_action_t* a = gr_action_create(st->app, p[0], nullptr, p[1]);
    if (a) gr_action_list_append(actions, a);
  }
  s->friction = 0.95f;
  s->app = st->app;
  return s;
}

// Fills the table info that the control already carries: size, start cell, offsets, optional
// scroller and the array of cell templates. Layout, scroll setup and finalizing come last, once
// that array has no gaps to fill.
void parse_table(load_state* st, gr_layer_t* layer, gr_control_t* t, xd_node_t* elem) {
  gr_application_t* app = st->app;
  gr_table_info_t* ti = t->table;
  long rows = attr_int(elem, "rows"), cols = attr_int(elem, "cols");
  // The single limits are tested before the product, and || stops at the first hit, so the
  // multiplication only runs on values already known to lie within GR_MAX_TABLE_DIM. A refused
  // table isn't dropped but goes on with 0 rows and 0 columns.
  if (rows < 0 || cols < 0 || rows > GR_MAX_TABLE_DIM || cols > GR_MAX_TABLE_DIM ||
      rows * cols > GR_MAX_TABLE_CELLS) {
    gre_app_log(app, 0, "Table %s with %ld rows and %ld cols refused (at most %d each and %d cells)", t->name, rows, cols,
                GR_MAX_TABLE_DIM, GR_MAX_TABLE_CELLS);
    rows = cols = 0;
  }
  if (rows == 0 || cols == 0)
    gre_app_log(app, 1, "Table rows or column set to zero: rows=%d cols=%d", (int)rows, (int)cols);
  long row = attr_int(elem, "row", 1), col = attr_int(elem, "col", 1);
  // Rows and columns count from 1, so a start of 0 is raised to 1, each on its own. Absent
  // attributes already default to 1.
  if (row == 0 || col == 0) {
    gre_app_log(app, 1, "Table top row or column set to zero: %s row=%d col=%d", t->name, (int)row, (int)col);
    if (row == 0) row = 1;
    if (col == 0) col = 1;
  }
  ti->start_row = (int32_t)row;
  ti->start_col = (int32_t)col;
  ti->rows = (int32_t)rows;
  ti->cols = (int32_t)cols;
  ti->visible_rows = ti->rows;
  ti->visible_cols = ti->cols;
  uint32_t set = 0, mask = 0;
  flag_bit(elem, "wrap", 1, &set, &mask);
  flag_bit(elem, "colwrap", 2, &set, &mask);
  flag_bit(elem, "snap", 4, &set, &mask);
  // Replaces just the bits the element names. With flags 2, wrap="1" and snap="0", set is 1 and
  // mask is 5, giving 1 | (2 & ~5) = 3: colwrap survives.
  ti->flags = set | (ti->flags & ~mask);
  if (xd_attr(elem, "datasource"))
    gre_app_log(app, 1, "Table datasource set but unsupported source=%s", xd_attr(elem, "datasource"));
  ti->xoffset = ti->req_xoffset = (int16_t)attr_int(elem, "xoffset");
  ti->yoffset = ti->req_yoffset = (int16_t)attr_int(elem, "yoffset");
  xd_node_t* scroll = xd_child(elem, "scroll");
  if (scroll) {
    gr_scroll_info_t* s = parse_scroll(st, scroll, &t->actions);
    if (!s) {
      gre_app_log(app, 0, "Can't allocate memory for scroll data for layer instance data key [%s]", t->name);
    } else {
      // The scroller holds pointers into the table info, not copies, so it reads and moves the
      // table's own offsets and must not be used after that info is gone.
      s->cur_x = &ti->xoffset;
      s->cur_y = &ti->yoffset;
      s->req_x = &ti->req_xoffset;
      s->req_y = &ti->req_yoffset;
      ti->scroller = s;
    }
  }
  xd_node_t* templates = xd_child(elem, "templates");
  if (templates) {
    // Slot 0 holds the default template and slots 1 to cols belong to the columns, hence one
    // extra. Zeroed memory marks a slot as unassigned, which the later steps rely on.
    ti->template_slots = ti->cols + 1;
    ti->templates = (gr_control_t**)calloc((size_t)ti->template_slots, sizeof(gr_control_t*));
    if (!ti->templates) {
      gre_app_log(app, 0, "Out of memory [%s]", "_parse_table");
      // The column count goes to 0 along with the slot count, so that nothing takes the missing
      // array for one with columns.
      ti->cols = 0;
      ti->template_slots = 0;
      return;
    }
    for (xd_node_t* ce = xd_child(templates, "control"); ce; ce = xd_next(ce)) {
      const char* column = xd_attr(ce, "column");
      std::vector<long> slots;
      // No column attribute, or one that starts with '*', makes this the default template in slot
      // 0.
      if (!column || column[0] == '*') {
        slots.push_back(0);
      } else {
        std::string list(column);
        size_t p = 0;
        // Using <= lets the last piece through, as q then equals the size and p moves past it.
        // "1,3" gives 1 and 3; "2," gives 2 and then 0, because an empty piece converts to 0 and
        // so names the default slot.
        while (p <= list.size()) {
          size_t q = list.find(',', p);
          if (q == std::string::npos) q = list.size();
          slots.push_back(strtol(list.substr(p, q - p).c_str(), nullptr, 0));
          p = q + 1;
        }
      }
      xd_node_t* src = source_of(st, ce);
      gr_control_t* made = nullptr;
      for (long s : slots) {
        // Numbers out of range are ignored, and a slot already taken stays with the earlier
        // template.
        if (s < 0 || s > ti->cols || ti->templates[s]) continue;
        // The control is made at the first free slot, so an element whose slots are all taken or
        // invalid creates nothing. Further slots share the same pointer, so code that walks the
        // array must not treat its entries as distinct controls.
        if (!made) {
          made = parse_control(st, layer, src, GR_KIND_CONTROL);
          if (!made) break;
          made->parent = t;
          parse_control_end(st, src, made);
          if (made->size.height > ti->template_height) ti->template_height = made->size.height;
        }
        ti->templates[s] = made;
      }
    }
  }
  if (!ti->templates) {
    ti->template_slots = ti->cols + 1;
    ti->templates = (gr_control_t**)calloc((size_t)ti->template_slots, sizeof(gr_control_t*));
    if (!ti->templates) {
      gre_app_log(app, 0, "Out of memory [%s]", "_parse_table");
      ti->cols = 0;
      ti->template_slots = 0;
      return;
    }
  }
  // Without an explicit default, the lowest filled column supplies it. With 3 columns and one
  // template for column 2, slot 0 takes that control, and the fill below then gives it to columns
  // 1 and 3 too.
  if (!ti->templates[0]) {
    for (int i = 1; i < ti->template_slots; ++i) {
      if (ti->templates[i]) {
        ti->templates[0] = ti->templates[i];
        gre_app_log(app, 4, "%s: Assigning default table column %d", t->name, i);
        break;
      }
    }
  }
  if (!ti->templates[0]) {
    gre_app_log(app, 0, "%s: Table has no default template", t->name);
    // A table with no usable template still gets a control as its default. If this creation fails
    // as well, the empty slots stay null.
    ti->templates[0] = gr_control_create("", layer, GR_KIND_CONTROL);
    if (ti->templates[0]) ti->templates[0]->parent = t;
  }
  for (int i = 1; i < ti->template_slots; ++i)
    if (!ti->templates[i]) ti->templates[i] = ti->templates[0];
  gr_table_set_layout(t, ti->start_row, ti->start_col, ti->rows, ti->cols);
  gr_table_setup_scroll(t);
  gr_table_finalize(t);
}

/* Layers ------------------------------------------------------------------------ */

int parse_layers(load_state* st, xd_node_t* layers) {
  gr_application_t* app = st->app;
  int count = 0;
  for (xd_node_t* le = xd_child(layers, "layer"); le; le = xd_next(le)) {
    const char* name = xd_attr(le, "name");
    if (!name || !name_ok(app, "layer", name)) continue;
    // A later layer of the same name replaces the earlier one. No screen refers to
    // layers yet (screens come after all layers), so the earlier one goes at once.
    gr_layer_t* old = (gr_layer_t*)gr_application_find_layer(app, name);
    if (old) {
      gre_app_log(app, 1, "Duplicate %s names [%s] detected", "layer", name);
      // The name is cleared in the map before the layer is freed, so no lookup can return the
      // freed pointer.
      gr_string_map_set(app->layers, name, nullptr);
      gr_layer_free(old);
    }
    gr_layer_t* l = gr_layer_create(name, app);
    if (!l) {
      gre_app_log(app, 0, "Layer key memory allocation error %s", name);
      continue;
    }
    gr_model_note_name(app, (int)strlen(name));
    // A layer without its own size takes the application's, which is why gr_parser_load reads the
    // dimension element before any layer.
    gr_layer_set_size(l, (int)attr_int(le, "width", app->width), (int)attr_int(le, "height", app->height));
    gr_layer_set_format(l, parse_render_format(xd_attr(le, "format")));
    if (xd_attr(le, "colorkey")) gr_layer_set_colorkey(l, (uint32_t)attr_uint(le, "colorkey"));
    if (xd_attr(le, "clear")) gr_layer_set_clearcolor(l, (uint32_t)attr_uint(le, "clear"));
    seed_data(st, le, name);
    parse_controls(st, l, nullptr, le);
    parse_actions(st, le, &l->actions);
    // The layer is registered last, complete with controls and actions, so one failure here is
    // undone by freeing the layer alone.
    if (gr_application_add_layer(app, name, l) != 0) {
      gr_layer_free(l);
      continue;
    }
    ++count;
  }
  return count;
}

/* Screens ----------------------------------------------------------------------- */

// Returns the number of instances made, or -1 when the rest were skipped.
int parse_instances(load_state* st, gr_screen_t* screen, xd_node_t* se) {
  gr_application_t* app = st->app;
  gr_screenmgr_t* sm = app_sm(app);
  int made = 0;
  // Both indexes carry over: an instance without its own takes the one last given. With index="2"
  // on the first and none on the second, both get 2. Skipped instances don't count, since they
  // leave the loop before their indexes are read.
  long index = 0, hwindex = 0;
  for (xd_node_t* ie = xd_child(se, "instance"); ie; ie = xd_next(ie)) {
    const char* lname = xd_attr(ie, "layer");
    gr_layer_t* layer = lname ? (gr_layer_t*)gr_application_find_layer(app, lname) : nullptr;
    if (!layer) continue;
    bool dup = false;
    for (int i = 0; i < gr_darray_size(screen->instances); ++i) {
      gr_layer_instance_t* o = *(gr_layer_instance_t**)gr_darray_item(screen->instances, i);
      // Layers are compared by pointer, so a screen holds a given layer once, and the first
      // instance wins.
      if (o->layer == layer) dup = true;
    }
    if (dup) {
      gre_app_log(app, 1, "Duplicate layer name found [%s]", lname);
      continue;
    }
    if (xd_attr(ie, "index")) index = attr_int(ie, "index");
    if (xd_attr(ie, "hwindex")) hwindex = attr_int(ie, "hwindex");
    gr_layer_instance_t* li = gr_layer_instance_create(layer, screen, (int)index, (int)hwindex);
    if (!li) continue;
    // The first position of a new instance: applied and requested alike.
    li->x = (int32_t)attr_int(ie, "x");
    li->y = (int32_t)attr_int(ie, "y");
    li->req_x = (int16_t)li->x;
    li->req_y = (int16_t)li->y;
    uint32_t set = 0, mask = 0;
    flag_bit(ie, "hidden", 1, &set, &mask);
    flag_bit(ie, "opaque", 8, &set, &mask);
    if (mask) gr_layer_instance_set_flags(li, set, mask);
    if (xd_attr(ie, "alpha")) gr_layer_instance_set_alpha(li, (uint32_t)attr_int(ie, "alpha"));
    li->xoffset = li->req_xoffset = (int16_t)attr_int(ie, "xoffset");
    li->yoffset = li->req_yoffset = (int16_t)attr_int(ie, "yoffset");
    xd_node_t* scroll = xd_child(ie, "scroll");
    if (scroll) {
      gr_scroll_info_t* s = parse_scroll(st, scroll, &li->actions);
      if (!s) {
        gre_app_log(app, 0, "Can't allocate memory for scroll data for layer instance data key [%s.%s]", screen->name,
                    xd_name(ie));
      } else {
        // These point into the instance itself, so the scroller is only usable while the instance
        // lives. The layer's size serves as the viewport.
        s->cur_x = &li->xoffset;
        s->cur_y = &li->yoffset;
        s->req_x = &li->req_xoffset;
        s->req_y = &li->req_yoffset;
        s->viewport = layer->size;
        s->app = app;
        s->owner = li;
        li->scroller = s;
      }
    }
    // The variables are seeded only after the instance has been accepted. A refused instance is
    // freed here and leaves no data behind.
    if (!sm || !sm->add_layer || sm->add_layer(sm, screen, li) != 0) {
      gr_layer_instance_free(li);
      continue;
    }
    ++made;
    // Instance variables sit under both names: screen "Main", layer "Bar" and key "x" give
    // "Main.Bar.x".
    std::string prefix = std::string(screen->name) + "." + layer->name;
    seed_data(st, ie, prefix.c_str());
  }
  return made;
}

// Returns the number of screens added, or -1 when the screen manager is missing or a screen ends
// up without instances. gr_parser_load takes both 0 and -1 as failure.
int parse_screens(load_state* st, xd_node_t* screens) {
  gr_application_t* app = st->app;
  gr_screenmgr_t* sm = app_sm(app);
  if (!sm || !sm->screen_create) return -1;
  int count = 0;
  for (xd_node_t* se = xd_child(screens, "screen"); se; se = xd_next(se)) {
    const char* name = xd_attr(se, "name");
    if (!name || !name_ok(app, "screen", name)) continue;
    gr_model_note_name(app, (int)strlen(name));
    // A later screen of the same name replaces the earlier one; the earlier one goes
    // first, so that the variables of the new one's layer instances are its own.
    gr_screen_t* old = gr_application_find_screen(app, name);
    // Must be read before the old screen is freed below. It lets the replacement inherit the
    // default mark even if its own element doesn't carry one.
    int was_default = old && (old->flags & 1);
    if (old) {
      gre_app_log(app, 1, "Duplicate %s names [%s] detected", "screen", name);
      gr_string_map_set(app->screens, name, nullptr);
      sm->screen_free(sm, old);
    }
    gr_screen_t* s = sm->screen_create(sm, name, app);
    if (!s) continue;
    // The presence of the attribute decides, not its value.
    if (xd_attr(se, "default") || was_default) {
      if (sm->set_flags) sm->set_flags(sm, s, 1);
      else s->flags |= 1;
    }
    seed_data(st, se, name);
    parse_instances(st, s, se);
    // Instances naming unknown layers are skipped silently, so a screen can have instance elements
    // and still be empty. That ends the whole load, unlike the other problems in this loop, which
    // cost one screen.
    if (gr_darray_size(s->instances) == 0) {
      gre_app_log(app, 0, "Model error: Screen=%s has no layers", name);
      sm->screen_free(sm, s);
      return -1;
    }
    parse_actions(st, se, (gr_action_t**)&s->actions);
    if (gr_application_add_screen(app, s) != 0) {
      sm->screen_free(sm, s);
      continue;
    }
    ++count;
  }
  return count;
}

/* Animations -------------------------------------------------------------------- */

// One animation with its tasks from the start, step and end children in document
// order; a task without key, or without both to and todelta, is ignored.
void parse_animation(gr_application_t* app, xd_node_t* elem, int fps) {
  gr_animation_t* a = gr_animation_create(app, xd_attr(elem, "name"), fps, xd_attr(elem, "duration"),
                                          xd_attr(elem, "iterations"), 0);
  if (!a) return;
  for (xd_node_t* t = xd_child(elem, nullptr); t; t = xd_ordered_next(t)) {
    const char* tag = xd_name(t);
    int kind = strcmp(tag, "start") == 0 ? GR_TASK_START
               : strcmp(tag, "step") == 0 ? GR_TASK_STEP
               : strcmp(tag, "end") == 0  ? GR_TASK_END
                                          : -1;
    const char* key = xd_attr(t, "key");
    if (kind < 0 || !key || (!xd_attr(t, "to") && !xd_attr(t, "todelta"))) continue;
    gr_animation_task_t* task = gr_animation_task_create(app, key, kind);
    if (!task) continue;
    // The two arrays run in step, and the loop refers to entries by position: 2 is todelta, 4
    // duration, 5 format. Adding or moving a field means changing both arrays and those numbers.
    char** fields[] = {&task->from, &task->to, &task->todelta, &task->offset, &task->duration, &task->format,
                       &task->rate};
    const char* names[] = {"from", "to", "todelta", "offset", "duration", "format", "rate"};
    bool ok = true;
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
      const char* v = xd_attr(t, names[i]);
      // Works because "to" stands at index 1 and has been stored by now; with the order swapped,
      // both fields would be filled.
      if (i == 2 && task->to) continue;  // "to" wins over "todelta"
      if (!v && i == 4) v = a->duration;  // the animation's duration by default
      if (!v && i == 5) v = "4s1";
      if (v && !(*fields[i] = strdup(v))) ok = false;
    }
    // When a copy failed, the short circuit keeps the incomplete task out of the animation. Either
    // way a task that wasn't added still belongs to this loop and is freed with whatever strings
    // it got.
    if (!ok || gr_animation_add_task(a, task) != 0) {
      if (!ok) gre_app_log(app, 0, "Unable to allocate animation task: key=%s errno=%d", key, errno);
      gr_animation_task_free(task);
    }
  }
  // A later animation of the same name replaces the earlier one, which goes.
  gr_animation_t* old = (gr_animation_t*)gr_application_find_animation(app, a->name);
  if (gr_application_add_animation(app, a->name, a) != 0)
    gr_animation_free(a);
  else if (old && old != a)
    gr_animation_free(old);
}

// Registers the easing curves from rates first, then builds the animations. A rate needs a name
// and four readable coordinates, and is otherwise ignored.
void parse_animations(load_state* st, xd_node_t* anims) {
  gr_application_t* app = st->app;
  gr_modelmgr_t* mm = app->managers->model;
  xd_node_t* rates = xd_child(anims, "rates");
  for (xd_node_t* r = rates ? xd_child(rates, "rate") : nullptr; r; r = xd_next(r)) {
    const char* name = xd_attr(r, "name");
    float v[4];
    const char* keys[4] = {"x0", "y0", "x1", "y1"};
    bool ok = name != nullptr;
    for (int i = 0; ok && i < 4; ++i) {
      const char* a = xd_attr(r, keys[i]);
      // A missing or unreadable coordinate ends the loop through ok, so v is only used further
      // down when all four entries were written.
      ok = a && sscanf(a, "%f", &v[i]) == 1;
    }
    if (!ok) continue;
    gr_tween_t* tw = (gr_tween_t*)calloc(1, sizeof *tw);
    gr_bezier_data_t* params = (gr_bezier_data_t*)calloc(1, sizeof *params);
    char* nm = strdup(name);
    if (!tw || !params || !nm) {
      // Any of the three may have succeeded; free accepts null, so they can all be released
      // without asking which one failed.
      free(tw);
      free(params);
      free(nm);
      gre_app_log(app, 0, "Out of memory [%s]", "_parse_animation_rates");
      continue;
    }
    params->p1x = v[0];
    params->p1y = v[1];
    params->p2x = v[2];
    params->p2y = v[3];
    tw->name = nm;
    tw->fn = gr_tween_cubic_bezier;
    tw->data = params;
    // Marks the tween, its name and its data as heap memory that may be freed. On replacement, the
    // code below releases an old tween only if it carries this mark and leaves others alone.
    tw->owned = 1;
    gr_tween_t* old = mm->animation_tween_get ? (gr_tween_t*)mm->animation_tween_get(mm, name) : nullptr;
    if (mm->animation_tween_add && mm->animation_tween_add(mm, tw) == 0) {
      if (old && old->owned) {
        free((void*)old->name);
        free(old->data);
        free(old);
      }
    } else {
      free(nm);
      free(params);
      free(tw);
    }
  }
  // The rate carries over to later animations, and those before the first given rate are dropped.
  // With fps 30, none and 60 the animations run at 30, 30 and 60, and app->fps is raised to at
  // least 60. It starts again at 0 for each animations element.
  int fps = 0;
  for (xd_node_t* a = xd_child(anims, "animation"); a; a = xd_next(a)) {
    if (!xd_attr(a, "name")) continue;
    if (xd_attr(a, "fps")) fps = (int)attr_int(a, "fps");
    if (fps < 1) continue;  // no frame rate: dropped
    if (fps > app->fps) app->fps = fps;
    parse_animation(app, a, fps);
  }
}

// Returns 0 on success and -1 on failure. A failure isn't rolled back: whatever was already set or
// added stays in app, and the cleanup at the end releases just the template map.
int gr_parser_load(gr_application_t* app, xd_node_t* root) {
  if (!root || !app) return -1;
  const char* ver = xd_attr(root, "version");
  unsigned long major = 1, minor = 0;
  if (ver) {
    char* end = nullptr;
    major = strtoul(ver, &end, 10);
    // "2.5" gives major 2 and minor 5; "3" gives minor 0, as no dot follows. Without a version
    // attribute the model counts as 1.0.
    minor = end && *end == '.' ? strtoul(end + 1, nullptr, 10) : 0;
  }
  app->bundle_major = (uint16_t)major;
  app->bundle_minor = (uint16_t)minor;
  int16_t smajor = (int16_t)app->bundle_major;
  // Majors 1 to 3 are accepted. Text without a leading number parses as 0 and is refused here.
  if (smajor <= 0 || smajor > 3) {
    gre_app_log(app, 0, "Bundle file version (%d.%d) incompatible with runtime.", smajor, (int)(uint16_t)minor);
    return -1;
  }
  xd_node_t* dim = xd_child(root, "dimension");
  if (!dim) {
    gre_app_log(app, 0, "Invalid model detected, exiting");
    return -1;
  }
  gr_application_set_attributes(app, (int)attr_int(dim, "width"), (int)attr_int(dim, "height"),
                                parse_render_format(xd_attr(dim, "format")));
  const char* name = xd_attr(root, "name");
  if (name && *name) {
    char* n = strdup(name);
    if (n) {
      free(app->name);
      app->name = n;
    }
  }
  load_state st = {app, gr_string_map_create(8)};
  if (!st.templates) {
    gre_app_log(app, 0, "Out of memory [%s]", "gr_parser_load");
    return -1;
  }
  int rc = 0;
  xd_node_t* templates = xd_child(root, "templates");
  for (xd_node_t* t = templates ? xd_child(templates, "control") : nullptr; t; t = xd_next(t)) {
    const char* tn = xd_attr(t, "name");
    // The map stores the node itself, not a copy. A template defined twice is used in its later
    // form.
    if (tn) gr_string_map_set(st.templates, tn, t);
  }
  if (xd_child(root, "data")) {
    char buf[8];
    // As with control keys, the result may be buf itself or allocated memory, so it is freed only
    // when it isn't buf.
    char* key = gr_alloc_app_data_key(app, nullptr, buf, sizeof buf);
    if (!key) {
      gre_app_log(app, 0, "Can't create app datakey");
      rc = -1;
      goto done;
    }
    seed_data(&st, root, key);
    if (key != buf) free(key);
  }
  for (xd_node_t* ls = xd_child(root, "layers"); ls; ls = xd_next(ls)) {
    // The check is made per layers element, so a single empty one fails the load even if others
    // had layers. A model with no layers element at all never enters the loop and isn't refused
    // here.
    if (parse_layers(&st, ls) == 0) {
      gre_app_log(app, 0, "Model has no layers, exiting");
      rc = -1;
      goto done;
    }
  }
  for (xd_node_t* ss = xd_child(root, "screens"); ss; ss = xd_next(ss)) {
    if (parse_screens(&st, ss) <= 0) {
      gre_app_log(app, 0, "Model has no screens, exiting");
      rc = -1;
      goto done;
    }
  }
  for (xd_node_t* an = xd_child(root, "animations"); an; an = xd_next(an)) parse_animations(&st, an);
  parse_actions(&st, root, (gr_action_t**)&app->actions);
done:
  // Null callbacks, because the values are nodes of the tree, which parse_buffer frees as a whole.
  gr_string_map_destroy(st.templates, nullptr, nullptr);
  return rc;
}

/* gra.load_model ---------------------------------------------------------------- */

const gr_arg_def_t k_load_model_args[] = {{0, "model", "1s0"}, {0, nullptr, nullptr}};

// Resolves the "model" argument to a path and sends two events: gre.load_app with that path, then
// gre.quit. It loads nothing itself. The user pointer is the application given at registration.
void action_load_model(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void* user) {
  gr_application_t* app = (gr_application_t*)user;
  if (!app || !args || !app->managers || !app->managers->io) return;
  gr_model_context_t mctx;
  memset(&mctx, 0, sizeof mctx);
  mctx.app = app;
  mctx.control = ctx->control;
  mctx.layer = ctx->layer;
  std::string path;
  bool got = false;
  // The callback is a lambda without captures, so the path and the flag reach it through this
  // struct and the user pointer. It copies the value into the string, which therefore doesn't
  // depend on how long the parser keeps its own.
  struct cap {
    std::string* s;
    bool* got;
  } c = {&path, &got};
  gr_argmap_parse(&mctx, args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS | GR_ARGMAP_ASSIGN, k_load_model_args,
                  [](uint32_t, void* v, void* u) {
                    cap* k = (cap*)u;
                    *k->s = (const char*)v;
                    *k->got = true;
                  },
                  &c);
  if (!got) return;
  gr_iomgr_t* io = app->managers->io;
  // The size counts the terminating zero, hence the + 1. The event points into the local path,
  // which lasts until this function returns.
  gr_event_t load = {"gre.load_app", nullptr, "1s0 model", 0, (int32_t)path.size() + 1, (void*)path.c_str()};
  io->trigger_event(io, &load);
  gr_event_t quit = {"gre.quit", nullptr, "1s0 model", 0, 0, nullptr};
  io->trigger_event(io, &quit);
}

}  // namespace

extern "C" {

// Passes app as the user pointer, which action_load_model casts back, so app must outlive the
// registration. Returns -1 when there is no action manager to register with.
int gr_parser_action_register(gr_application_t* app) {
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  if (!am || !am->add_action) return -1;
  am->add_action(am, "gra.load_model", action_load_model, app);
  return 0;
}

// Names match without regard to case. Null and unknown names both give 0, so a caller can't tell a
// missing format from a misspelt one.
uint32_t parse_render_format(const char* name) {
  static const struct {
    const char* name;
    uint32_t code;
  } k[] = {{"PALETTE", 0x1888808}, {"MONO8", 0x2011108},    {"RGB565", 0x5056510},   {"BGR565", 0x4056510},
           {"ARGB1555", 0x7155510}, {"BGRA1555", 0x6155510}, {"RGB888", 0x5088818},   {"BGR888", 0x4088818},
           {"ARGB8888", 0x7888820}, {"BGRA8888", 0x8888820}};
  if (!name) return 0;
  for (auto& e : k)
    if (strcasecmp(e.name, name) == 0) return e.code;
  return 0;
}

// Reads comma-separated key=value pairs into map, or into a new one when map is null. Each piece
// is split at its first '=', so "a=1,,c=x=y" gives a the value 1 and c the value x=y, and skips
// the empty piece. There is no escape, so a value can't contain a comma. Null text returns the map
// as it is.
gr_arg_map_t* gr_parse_arg_list(gr_arg_map_t* map, const char* text) {
  if (!map) map = gr_arg_map_create(4);
  if (!map || !text) return map;
  std::string s(text);
  size_t p = 0;
  while (p <= s.size()) {
    size_t q = s.find(',', p);
    if (q == std::string::npos) q = s.size();
    std::string piece = s.substr(p, q - p);
    p = q + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key = eq == std::string::npos ? piece : piece.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : piece.substr(eq + 1);
    // A piece such as "=5" has no key and is dropped.
    if (key.empty()) continue;
    char* v = strdup(val.c_str());
    if (!v) continue;
    free(gr_arg_map_set(map, key.c_str(), v));
  }
  return map;
}

static int copy_arg(const char* key, void* value, void* user) {
  // Duplicated so that both maps own their values and either can be destroyed first. A value that
  // can't be copied is left out.
  char* v = strdup((const char*)value);
  if (v) free(gr_arg_map_set((gr_arg_map_t*)user, key, v));
  return 0;
}

// A null source gives an empty map, not null; null means that the map couldn't be created. The + 1
// keeps the requested size above 0 for an empty source.
gr_arg_map_t* gr_arg_map_copy(gr_arg_map_t* src) {
  gr_arg_map_t* m = gr_arg_map_create(src ? gr_arg_map_get_size(src) + 1 : 1);
  if (m && src) gr_arg_map_traverse(src, copy_arg, m, 1);
  return m;
}

// Owns the tree for the length of one load and frees it whatever the result, so anything that app
// keeps must have been copied by then. A null path marks text that came from memory and selects
// the message without a file name.
static int parse_buffer(gr_application_t* app, const char* buf, size_t len, const char* path) {
  xd_node_t* root = xd_parse(buf, len);
  if (!root) {
    if (path) gre_app_log(app, 0, "Invalid model file [%s], exiting", path);
    else gre_app_log(app, 0, "Invalid model, exiting");
    return -1;
  }
  int rc = gr_parser_load(app, root);
  xd_free(root);
  return rc;
}

// Reads the whole file into one buffer and parses it from there. The handle is closed on every
// path after opening, and before parsing starts.
int ezgr_parser_load_file(gr_application_t* app, const char* path) {
  if (!path) {
    gre_app_log(app, 0, "Missing model file, exiting");
    return -1;
  }
  gr_fiomgr_t* fm = gr_get_fio_mgr(app);
  gr_fio_handle_t h = fm ? fm->open(fm, path, "r") : nullptr;
  if (!h) {
    gre_app_log(app, 0, "File does not exist or can't be read [%s], exiting", path);
    return -1;
  }
  long size = -1;
  // Seeks to the end and asks for the position to learn the size. If that fails, size stays at -1
  // and the buffer starts small and grows.
  if (fm->seek(fm, h, 0, 2) == 0) size = fm->tell(fm, h);
  fm->seek(fm, h, 0, 0);
  if (size > GR_MAX_MODEL_BYTES) {
    gre_app_log(app, 0, "Model file [%s] larger than %d bytes, refused", path, GR_MAX_MODEL_BYTES);
    fm->close(fm, h);
    return -1;
  }
  // The spare byte lets the loop see the end without growing: a file of 100 bytes gets 101, the
  // first full read leaves room for 1, and the next returns 0 and stops.
  size_t cap = size > 0 ? (size_t)size + 1 : 1025, len = 0;
  char* buf = (char*)malloc(cap);
  bool too_big = false;
  while (buf) {
    // cap - len is never 0 here, because a full buffer is enlarged before the next round.
    // Otherwise a request for 0 bytes would look like the end of the file.
    size_t n = fm->read(fm, buf + len, 1, cap - len, h);
    if (n == 0) break;
    len += n;
    if (len > GR_MAX_MODEL_BYTES) {  // the file grew while being read
      too_big = true;
      break;
    }
    if (len == cap) {
      // Grows by about half each time: 1025 becomes 1025 + 512 + 1 = 1538.
      size_t ncap = cap + cap / 2 + 1;
      char* g = (char*)realloc(buf, ncap);
      if (!g) {
        // A failed realloc leaves the old block allocated, so it is freed here; the null buf then
        // tells the code after the loop that memory ran out.
        free(buf);
        buf = nullptr;
        break;
      }
      buf = g;
      cap = ncap;
    }
  }
  fm->close(fm, h);
  if (!buf) {
    gre_app_log(app, 0, "Out of memory [%s]", "ezxml_parse_fp");
    gre_app_log(app, 0, "Invalid model file [%s], exiting", path);
    return -1;
  }
  if (too_big) {
    free(buf);
    gre_app_log(app, 0, "Model file [%s] larger than %d bytes, refused", path, GR_MAX_MODEL_BYTES);
    return -1;
  }
  int rc = parse_buffer(app, buf, len, path);
  free(buf);
  return rc;
}

int ezgr_parser_load_string(gr_application_t* app, const char* text) {
  if (!text) {
    gre_app_log(app, 0, "Invalid model, exiting");
    return -1;
  }
  // Looks at no more than one byte past the limit, so very long text isn't scanned to its end. A
  // result of exactly the limit is accepted, and one more means too large.
  size_t len = strnlen(text, (size_t)GR_MAX_MODEL_BYTES + 1);
  if (len > GR_MAX_MODEL_BYTES) {
    gre_app_log(app, 0, "Model text larger than %d bytes, refused", GR_MAX_MODEL_BYTES);
    return -1;
  }
  return parse_buffer(app, text, len, nullptr);
}

}  // extern "C"
