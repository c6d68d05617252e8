// Tables: the cell grid made from the column templates, its layout (top row, left
// column, pixel offsets, wrapping), rendering of the visible cells, the active cell
// with its focus events, scrolling by rows and columns at once or animated on a
// timer, and the actions "gra.table.scroll", "gra.table.navigate" and
// "gra.table.resize".
//
// A table of 0 rows or columns has no cells: scrolling, navigation and the
// viewport event leave it alone (they would divide by its size). Every loop over
// pixel offsets steps by at least one pixel.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gui/engine/motion/motion.h"

namespace {

// The first two let rows and columns run round past their ends, k_snap makes gr_table_scroll jump
// without animation, and k_running is set while an animation is under way.
constexpr uint32_t k_wrap = 1, k_colwrap = 2, k_snap = 4, k_running = 0x10;

gr_datamgr_t* app_dm(gr_application_t* app) { return app && app->managers ? app->managers->data : nullptr; }
gr_iomgr_t* app_io(gr_application_t* app) { return app && app->managers ? app->managers->io : nullptr; }

int16_t clamp16(long v) { return (int16_t)(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v); }

// Slot 0 holds the default template and slots from 1 belong to the columns of that number, which
// is why the array needs cols + 1 slots. A column without its own template takes the default.
gr_control_t* template_of(gr_table_info_t* ti, int col) {
  if (!ti->templates || ti->template_slots <= 0) return nullptr;
  return col < ti->template_slots && ti->templates[col] ? ti->templates[col] : ti->templates[0];
}

// A missing template counts as 0 pixels wide, a case that uncover has to stop at.
int template_width(gr_table_info_t* ti, int col) {
  gr_control_t* t = template_of(ti, col);
  return t ? t->size.width : 0;
}

bool has_grid(gr_control_t* t) { return t && t->table && t->table->rows > 0 && t->table->cols > 0; }

// Events with a "1s0" name after some 32-bit numbers.
void send_event(gr_application_t* app, const char* name, const char* target, const char* format,
                const uint32_t* words, int nwords, const char* text) {
  gr_iomgr_t* io = app_io(app);
  if (!io) return;
  // The numbers are packed first and the text follows with its terminating zero. Two numbers and
  // "abc" make 8 + 4 = 12 bytes.
  std::string data((size_t)nwords * 4, '\0');
  if (nwords) memcpy(&data[0], words, (size_t)nwords * 4);
  data += text ? text : "";
  data.push_back('\0');
  gr_event_t ev = {name, target, format, 0, (int32_t)data.size(), &data[0]};
  io->trigger_event(io, &ev);
}

void send_cell_event(gr_control_t* t, gr_control_t* cell, const char* name, int row, int col) {
  char buf[256];
  char* key = gr_alloc_control_data_key(cell, nullptr, buf, sizeof buf);
  uint32_t w[2] = {(uint32_t)row, (uint32_t)col};
  // The cell's key is the event's target, so it may be freed only after the event has been sent.
  send_event(t->app, name, key, "4u1 row 4u1 col 1s0 table", w, 2, t->name);
  if (key && key != buf) free(key);
}

// Replaces every ${cell:NAME} of text by ${NAME.row.col}; false when there is none
// or one is not closed.
bool rewrite_cell_refs(const char* text, int row, int col, std::string* out) {
  if (!text || !strstr(text, "${cell:")) return false;
  out->clear();
  const char* p = text;
  const char* hit;
  while ((hit = strstr(p, "${cell:")) != nullptr) {
    // 7 is the length of "${cell:". For row 2 and column 3, "${cell:text}" becomes "${text.2.3}",
    // and the text around it is kept.
    const char* name = hit + 7;
    const char* close = strchr(name, '}');
    // out may hold a part of the result by now, so callers must not use it after false.
    if (!close) return false;
    out->append(p, (size_t)(hit - p));
    char tail[32];
    snprintf(tail, sizeof tail, ".%d.%d}", row, col);
    *out += "${";
    out->append(name, (size_t)(close - name));
    *out += tail;
    p = close + 1;
  }
  *out += p;
  return true;
}

// Carries the map and the cell's position through the traversal. Keys to be changed are only
// gathered here and replaced afterwards, so that no entry is renamed while the map is being
// walked.
struct rewrite_walk {
  gr_arg_map_t* map;
  int row, col;
  std::vector<std::pair<std::string, std::string>> renamed;  // old key, new key
};

int rewrite_entry(const char* key, void* value, void* user) {
  rewrite_walk* w = (rewrite_walk*)user;
  std::string nv;
  if (value && rewrite_cell_refs((const char*)value, w->row, w->col, &nv)) {
    char* copy = strdup(nv.c_str());
    // The map takes the copy and hands back the former value, which is freed here. If the copy
    // fails, the old value stays in place.
    if (copy) free(gr_arg_map_set(w->map, key, copy));
  }
  std::string nk;
  if (rewrite_cell_refs(key, w->row, w->col, &nk)) w->renamed.emplace_back(key, nk);
  return 0;
}

// Moves back from row (column) index while the offset pos is positive, by the size
// step(index) of each; stops at 1 without wrapping and at a step of 0 (which would
// never end).
void uncover(long* pos, int* index, int count, bool wrap, bool* wrapped, const std::function<int(int)>& step) {
  // With rows of 20 pixels, an offset of 50 at row 3 becomes 30 at row 2 and 10 at row 1. With
  // wrapping the last row follows at -10. Without it the offset stays 10 at row 1, which leaves a
  // gap above the first row.
  while (*pos > 0) {
    int size = step(*index);
    if (size <= 0) return;
    --*index;
    *pos -= size;
    if (*index >= 1) continue;
    if (wrap) {
      *index = count;
      *wrapped = true;
    } else {
      *pos += size;
      *index = 1;
      return;
    }
  }
}

void table_redraw(gr_control_t* t) {
  gr_control_damage(t);
  gr_screen_post_redraw(t->app);
}

}  // namespace

extern "C" {

// Null means that nothing had to be replaced and the caller can go on using its own text.
// Otherwise the result is a heap string that the caller must free.
char* gr_table_arg_modify(const char* text, int row, int col) {
  std::string out;
  if (!rewrite_cell_refs(text, row, col, &out)) return nullptr;
  return strdup(out.c_str());
}

void gr_table_argmap_modify(gr_arg_map_t* map, int row, int col) {
  if (!map) return;
  // Values first, then keys; a renamed key is entered anew, so walk again until
  // no key changes.
  for (int pass = 0; pass < 64; ++pass) {
    // The number of passes is limited so that names which keep producing new references cannot
    // loop for ever.
    rewrite_walk w = {map, row, col, {}};
    gr_arg_map_traverse(map, rewrite_entry, &w, 1);
    if (w.renamed.empty()) return;
    for (auto& r : w.renamed) {
      // Setting null takes the value out under the old key, and the same pointer is then entered
      // under the new one, so it is moved and not copied. A value already stored under the new key
      // is freed.
      void* v = gr_arg_map_set(map, r.first.c_str(), nullptr);
      if (v) free(gr_arg_map_set(map, r.second.c_str(), v));
    }
  }
}

// Only records the numbers. The cells follow with gr_table_finalize, which also checks the size,
// and gr_table_layout limits the start row and column. Start and target are set together so that
// completing an animation later does not go back to an old target.
void gr_table_set_layout(gr_control_t* t, int top, int left, int rows, int cols) {
  if (!t || !t->table) return;
  gr_table_info_t* ti = t->table;
  ti->start_row = ti->target_row = top;
  ti->start_col = ti->target_col = left;
  ti->rows = rows;
  ti->cols = cols;
}

void gr_table_set_flags(gr_control_t* t, uint32_t flags, uint32_t mask) {
  if (!t || !t->table) return;
  uint32_t old = t->table->flags;
  // Bits within mask are replaced and the others kept. Old flags 0x12 with flags 1 and mask 3 give
  // 0x11, so a running animation keeps its bit.
  t->table->flags = flags | (old & ~mask);
  if (t->table->flags != old) gr_control_damage(t);
}

// Ties the scroller to the table by pointers into its info record, which must therefore outlive
// the scroller's use. The scroller works on the requested offsets, and gr_table_set_offset copies
// them to the applied ones.
void gr_table_setup_scroll(gr_control_t* t) {
  if (!t || !t->table || !t->table->scroller) return;
  gr_scroll_info_t* s = (gr_scroll_info_t*)t->table->scroller;
  s->app = t->app;
  s->owner = t;
  s->cur_x = &t->table->xoffset;
  s->cur_y = &t->table->yoffset;
  s->req_x = &t->table->req_xoffset;
  s->req_y = &t->table->req_yoffset;
  s->viewport = t->size;
}

gr_control_t* gr_table_get_cell(gr_control_t* t, int row, int col) {
  if (!t || !t->table || !t->table->cells) return nullptr;
  gr_table_info_t* ti = t->table;
  // Checked against the grid as built, not against rows and cols, which may already hold a new
  // size before gr_table_finalize has run.
  if (row < 1 || col < 1 || row > ti->cell_rows || col > ti->cell_cols) return nullptr;
  // Cells are stored row by row. In a grid of 5 columns, row 2 and column 3 give index 1 * 5 + 2 =
  // 7. The entry can be null if the cell could not be created.
  return ti->cells[(size_t)(row - 1) * (size_t)ti->cell_cols + (size_t)(col - 1)];
}

// Counts the slots of the grid, including those left null.
int gr_table_cell_count(const gr_control_t* t) {
  return t && t->table && t->table->cells ? t->table->cell_rows * t->table->cell_cols : 0;
}

// Rows share one height, that of the tallest column template. The loop runs over the columns, so
// gr_table_finalize keeps the result in template_height.
int gr_table_row_height(gr_control_t* t) {
  if (!t || !t->table) return 0;
  gr_table_info_t* ti = t->table;
  int h = 0;
  for (int c = 1; c <= ti->cols; ++c) {
    gr_control_t* tm = template_of(ti, c);
    if (tm && tm->size.height > h) h = tm->size.height;
  }
  return h;
}

// Places the whole grid, beginning with the start row and column at the current pixel offset and
// running once round, then shows the cells that touch the table's area and hides the others. It
// has to run after any change of start, offsets or size, and before the viewport event, which
// reports the visible counts set here.
void gr_table_layout(gr_control_t* t) {
  if (!t || !t->table) return;
  gr_table_info_t* ti = t->table;
  int rows = ti->cell_rows, cols = ti->cell_cols;
  int rowh = ti->template_height;
  int width = t->size.width, height = t->size.height;
  if (rowh > 0) {
    // Rounds up so that a partly visible row counts: a height of 100 and rows of 30 give 4.
    int vr = (height + rowh - 1) / rowh;
    ti->visible_rows = vr < rows ? vr : rows;
  } else {
    ti->visible_rows = rows;
  }
  if (rows <= 0 || cols <= 0) {
    ti->visible_cols = 0;
    return;
  }
  // The animation's offset and the scroller's offset are added, so both can be in effect together.
  long y = (long)ti->anim_y + ti->yoffset, x = (long)ti->anim_x + ti->xoffset;
  int row = ti->start_row < 1 ? 1 : ti->start_row > rows ? rows : ti->start_row;
  int col = ti->start_col < 1 ? 1 : ti->start_col > cols ? cols : ti->start_col;
  bool rwrapped = false, cwrapped = false;
  // Move back over the rows and columns that the positive offsets uncover.
  uncover(&y, &row, rows, ti->flags & k_wrap, &rwrapped, [&](int) { return rowh; });
  uncover(&x, &col, cols, ti->flags & k_colwrap, &cwrapped, [&](int c) { return template_width(ti, c); });
  // When the start row has moved wholly above the top, one more row is laid out. That places the
  // start row a second time, behind the last one, and the later placement holds. With wrapping
  // this closes the gap at the bottom.
  int n = rows + (y < -(long)rowh ? 1 : 0);
  int most = 0;
  long ry = y;
  for (int i = 0; i < n; ++i) {
    long cx = x;
    int c = col;
    // Each row starts with its own copy, because the inner loop flips it when the columns run past
    // the end.
    bool cw = cwrapped;
    int shown = 0;
    for (int j = 0; j < cols; ++j) {
      gr_control_t* cell = gr_table_get_cell(t, row, c);
      if (cell) {
        long cwid = cell->size.width;
        cell->rect.x1 = clamp16(cx);
        cell->rect.y1 = clamp16(ry);
        // The right and bottom edges are inclusive, hence the - 1. Only the stored rectangle is
        // cut to 16 bits; the running positions keep their full range.
        cell->rect.x2 = clamp16(cx + cwid - 1);
        cell->rect.y2 = clamp16(ry + rowh - 1);
        cell->req_rect = cell->rect;
        // Tested with the uncut positions, so a cell far outside is not taken for visible because
        // its rectangle was clamped.
        bool inside = ry + rowh - 1 >= 0 && ry <= height - 1 && cx + cwid - 1 >= 0 && cx <= width - 1 &&
                      cwid > 0 && rowh > 0;
        // With 5 rows and start row 3 the order is 3, 4, 5, 1, 2. Rows 1 and 2 come after the end
        // and may be shown below row 5 only with k_wrap. Columns follow the same rule with
        // k_colwrap.
        bool wrapped_out = (rwrapped && !(ti->flags & k_wrap)) || (cw && !(ti->flags & k_colwrap));
        if (inside && !wrapped_out) {
          gr_control_show(cell);
          ++shown;
        } else {
          gr_control_hide(cell);
        }
        cx = cx + cwid;
      }
      if (++c > cols) {
        c = 1;
        cw = !cw;
      }
    }
    if (shown > most) most = shown;
    ry += rowh;
    if (++row > rows) {
      row = 1;
      rwrapped = !rwrapped;
    }
  }
  // Columns differ in width, so their visible number is counted and not calculated: the most cells
  // shown in one row, with partly visible ones included.
  ti->visible_cols = most < cols ? most : cols;
}

void gr_table_viewport_update(gr_control_t* t) {
  if (!has_grid(t)) return;
  gr_table_info_t* ti = t->table;
  int rows = ti->rows, cols = ti->cols;
  int top = ti->start_row > 1 ? ti->start_row : 1;
  // The last visible row. With top 4, 3 visible and 5 rows it would be 6, which becomes row 1 with
  // wrapping and row 5 without.
  int bot = top - 1 + ti->visible_rows;
  if (bot > rows) bot = (ti->flags & k_wrap) ? bot % rows : rows;
  int left = ti->start_col > 1 ? ti->start_col : 1;
  int right = left - 1 + ti->visible_cols;
  if (right > cols) right = (ti->flags & k_colwrap) ? right % cols : cols;
  uint32_t w[4] = {(uint32_t)top, (uint32_t)left, (uint32_t)bot, (uint32_t)right};
  send_event(t->app, "gre.table.viewport", nullptr, "4u1 top_row 4u1 left_col 4u1 bot_row 4u1 right_col 1s0 table",
             w, 4, t->name);
}

int gr_table_finalize(gr_control_t* t) {
  if (!t || !t->table) return -1;
  gr_table_info_t* ti = t->table;
  // An existing grid means a resize: the old cells have to go first, and the viewport event is
  // sent at the end.
  bool rebuild = ti->cells != nullptr;
  if (rebuild) {
    if (ti->cols + 1 > ti->template_slots && ti->template_slots > 0) {
      gr_control_t** n = (gr_control_t**)realloc(ti->templates, (size_t)(ti->cols + 1) * sizeof(gr_control_t*));
      if (!n) {
        // A failed realloc leaves the old array valid, so the table falls back to the number of
        // columns it was built with.
        gre_app_log(t->app, 0, "Table [%s] resized failed, reset cols to %d", t->name, ti->cell_cols);
        ti->cols = ti->cell_cols;
      } else {
        // The new columns take the default template. It is freed once with the
        // table (free_table_info frees each distinct template once).
        for (int i = ti->template_slots; i < ti->cols + 1; ++i) n[i] = n[0];
        ti->templates = n;
        ti->template_slots = ti->cols + 1;
      }
    }
    // An active position outside the new size falls back to the top left of the view.
    if (ti->active_row > ti->rows || ti->active_col > ti->cols) {
      ti->active_row = ti->start_row;
      ti->active_col = ti->start_col;
    }
    // The pointer refers to one of the old cells, which are given up below.
    ti->active_cell = nullptr;
    // The old cells may be running their own actions (a cell that resizes its
    // table): they are deleted once the event is handled. Their variables go now:
    // the new cells take the same keys.
    for (int i = 0; i < gr_table_cell_count(t); ++i) {
      gr_control_t* cell = ti->cells[i];
      if (!cell) continue;
      if (cell->flags & GR_CTRL_HASDATA) gr_control_free_data(app_dm(t->app), cell);
      // The flag says that the cell has variables, so it is cleared along with them.
      cell->flags &= ~GR_CTRL_HASDATA;
      gr_control_mark_for_deletion(cell);
    }
    free(ti->cells);
    ti->cells = nullptr;
    gr_model_free_deletion_list(t->app && t->app->managers ? t->app->managers->model : nullptr);
  }
  // From here until the new grid stands, lookups and layout see an empty table, including after
  // the error returns below.
  ti->cell_rows = ti->cell_cols = 0;
  if (!gr_table_size_ok(ti->rows, ti->cols)) {
    gre_app_log(t->app, 1, "Table [%s] with %d rows and %d cols refused (at most %d each and %d cells)", t->name,
                (int)ti->rows, (int)ti->cols, GR_MAX_TABLE_DIM, GR_MAX_TABLE_CELLS);
    // With a size of 0 the table counts as having no grid, so scrolling and navigation leave it
    // alone.
    ti->rows = ti->cols = 0;
    return -1;
  }
  // Must come before the scroller's content height, which is calculated from it.
  ti->template_height = gr_table_row_height(t);
  if (ti->scroller) {
    gr_scroll_info_t* s = (gr_scroll_info_t*)ti->scroller;
    // Summed in a wider type and then cut to the 32-bit fields of the scroller.
    long w = 0;
    for (int c = 1; c <= ti->cols; ++c) w += template_width(ti, c);
    s->content_w = (int32_t)(w > INT32_MAX ? INT32_MAX : w);
    long h = (long)ti->rows * ti->template_height;
    s->content_h = (int32_t)(h > INT32_MAX ? INT32_MAX : h);
  }
  // An empty table is no error: the layout resets the visible counts and 0 is returned.
  if (ti->rows <= 0 || ti->cols <= 0 || !ti->templates) {
    gr_table_layout(t);
    return 0;
  }
  size_t n = (size_t)ti->rows * (size_t)ti->cols;
  // The slots start as null, and one whose cell cannot be created stays so. Code that goes through
  // the grid has to test for null.
  ti->cells = (gr_control_t**)calloc(n, sizeof(gr_control_t*));
  if (!ti->cells) {
    gre_app_log(t->app, 0, "Out of memory [%s]", "gr_table_finalize");
    return -1;
  }
  // Set only once the array exists, since lookups trust these two numbers as its dimensions.
  ti->cell_rows = ti->rows;
  ti->cell_cols = ti->cols;
  int rowh = ti->template_height;
  for (int r = 1; r <= ti->rows; ++r) {
    long x = 0;
    for (int c = 1; c <= ti->cols; ++c) {
      gr_control_t* tmpl = template_of(ti, c);
      if (!tmpl) continue;
      char nm[GR_MAX_KEY + 32];
      // A cell is named after its table, row and column, for example "list.2.3".
      snprintf(nm, sizeof nm, "%s.%d.%d", t->name, r, c);
      // Parent, row and column first: the cell's variables are copied under its
      // key, which carries the path through the table (and its groups).
      gr_control_t* cell = (gr_control_t*)calloc(1, sizeof *cell);
      if (!cell) {
        gre_app_log(t->app, 0, "Can't create cell control @ %d,%d", r, c);
        continue;
      }
      cell->parent = t;
      cell->row = (uint32_t)r;
      cell->col = (uint32_t)c;
      if (!gr_control_dup_content(tmpl, cell, t->layer, nm, GR_KIND_CELL)) {
        gre_app_log(t->app, 0, "Can't create cell control @ %d,%d", r, c);
        // On failure the cell is freed and its slot stays null, while the loop goes on with the
        // next one.
        free(cell);
        continue;
      }
      gr_control_set_flags(cell, GR_CTRL_ACTIVE, GR_CTRL_ACTIVE | GR_CTRL_OPAQUE);
      cell->rect.x1 = clamp16(x);
      cell->rect.y1 = clamp16((long)(r - 1) * rowh);
      cell->size.width = tmpl->size.width;
      // The width comes from the column's template, but the height is that of the row, so a cell
      // from a lower template is made as tall as the tallest.
      cell->size.height = (int16_t)rowh;
      cell->req_size = cell->size;
      gr_size_to_rect(&cell->rect, &cell->size);
      cell->req_rect = cell->rect;
      // Turns ${cell:NAME} in the render extensions' arguments into the variables of this very
      // cell.
      for (gr_renderext_t* e = cell->rexts; e; e = e->next) gr_table_argmap_modify(e->args, r, c);
      // Cells start hidden, and gr_table_layout shows those that lie in view.
      gr_control_hide(cell);
      x += tmpl->size.width;
      ti->cells[(size_t)(r - 1) * (size_t)ti->cols + (size_t)(c - 1)] = cell;
    }
  }
  gr_table_layout(t);
  // The layout has to come first, because the event reports the visible rows and columns it
  // counts. The first build sends no event.
  if (rebuild) gr_table_viewport_update(t);
  return 0;
}

// Takes over the requested offsets as the applied ones and lays the cells out accordingly. Until
// this runs, a scroll changes only the request.
void gr_table_set_offset(gr_control_t* t) {
  if (!t || !t->table) return;
  t->table->xoffset = t->table->req_xoffset;
  t->table->yoffset = t->table->req_yoffset;
  gr_table_layout(t);
  gr_control_damage(t);
}

int gr_table_dirty(gr_control_t* t, int force) {
  if (!t || !t->table) return 0;
  gr_table_info_t* ti = t->table;
  // The scroller's copy of the size and its options are renewed on each check, even when no offset
  // has changed.
  if (ti->scroller) {
    gr_scroll_info_t* s = (gr_scroll_info_t*)ti->scroller;
    s->viewport = t->size;
    gr_scroller_parse_args(s);
  }
  if (force || ti->req_xoffset != ti->xoffset || ti->req_yoffset != ti->yoffset) {
    gr_table_set_offset(t);
    return 1;
  }
  return 0;
}

// The control-rendering hook: the table's own dirty check (a new size lays it out).
int gr_table_check_dirty(gr_control_t* t, int size_changed) { return gr_table_dirty(t, size_changed); }

int gr_table_render(gr_rendermgr_t* rm, void*, gr_control_t* t, const gr_rect_t* clip) {
  if (!rm || !t || !t->table) return 0;
  gr_rect_t tclip = t->rect;
  // A table wholly outside the clip draws nothing and returns 0.
  if (clip && !gr_rect_clip(&t->rect, clip, &tclip)) return 0;
  gr_table_render_cells(rm, 0, t, &tclip);
  return 1;
}

int gr_table_render_cells(gr_rendermgr_t* rm, int skip, gr_control_t* t, const gr_rect_t* clip) {
  if (!rm || !t || !t->table || !t->table->cells) return 0;
  gr_table_info_t* ti = t->table;
  gr_rect_t tclip = t->rect;
  if (clip && !gr_rect_clip(&t->rect, clip, &tclip)) return 0;
  // Cells are drawn relative to the table's corner. The translation is taken back after the loops,
  // so nothing between the two calls may return early.
  rm->add_translation(rm, t->rect.x1, t->rect.y1);
  for (int r = 1; r <= ti->cell_rows; ++r)
    for (int c = 1; c <= ti->cell_cols; ++c) {
      gr_control_t* cell = gr_table_get_cell(t, r, c);
      if (!cell || !gr_control_visible(cell)) continue;
      gr_rect_t cr = cell->rect;
      // The clip test needs the parent's coordinates, the drawing the table's. With the table at x
      // 100, a cell at 20 is tested at 120 and the clipped part is moved back by 100 before it is
      // passed on.
      gr_translate_rect(&cr, t->rect.x1, t->rect.y1);
      gr_rect_t in;
      if (!gr_rect_clip(&cr, &tclip, &in)) continue;
      gr_translate_rect(&in, -t->rect.x1, -t->rect.y1);
      // The clip is removed right after the cell is drawn, so it does not narrow the next cell.
      rm->add_clip(rm, &in);
      gr_control_render(rm, skip, cell, &in);
      rm->remove_clip(rm);
    }
  rm->rem_translation(rm, t->rect.x1, t->rect.y1);
  return 1;
}

void gr_table_set_activecell(gr_control_t* t, int row, int col) {
  if (!t || !t->table) return;
  gr_table_info_t* ti = t->table;
  gr_control_t* cell = gr_table_get_cell(t, row, col);
  // A position outside the grid, or the cell that is active already, changes nothing and sends no
  // event.
  if (!cell || cell == ti->active_cell) return;
  // The former cell is told first, while active_row and active_col still hold its position.
  if (ti->active_cell) send_cell_event(t, ti->active_cell, "gre.cell.lostfocus", ti->active_row, ti->active_col);
  ti->active_cell = cell;
  ti->active_row = row;
  ti->active_col = col;
  send_cell_event(t, cell, "gre.cell.gotfocus", row, col);
}

void gr_table_clear_activecell(gr_control_t* t) {
  if (!t || !t->table || !t->table->active_cell) return;
  gr_table_info_t* ti = t->table;
  send_cell_event(t, ti->active_cell, "gre.cell.lostfocus", ti->active_row, ti->active_col);
  // active_row and active_col keep their values, and gr_table_ensure_visible goes on comparing
  // with them.
  ti->active_cell = nullptr;
}

// Writes a variable of the table only when it does not already hold this value as a "4s1" number,
// and creates the entry first if it is missing. The caller has to make sure that there is a data
// manager.
static void set_cur(gr_control_t* t, const char* name, int value) {
  gr_datamgr_t* dm = app_dm(t->app);
  char buf[256];
  char* key = gr_alloc_control_data_key(t, name, buf, sizeof buf);
  if (!key) return;
  const char* f = dm->get_format(dm, key);
  if (!f) dm->create_data_entry(dm, key, "4s1", GR_DATA_OWNED, nullptr);
  int32_t* old = (int32_t*)dm->get_data(dm, key, nullptr);
  f = dm->get_format(dm, key);
  if (!(old && f && strcmp(f, "4s1") == 0 && *old == value)) gr_dmgr_set_object_attr_int(dm, t, name, value);
  if (key != buf) free(key);
}

void gr_table_cell_update(gr_control_t* t, int row, int col) {
  if (!t || !t->table) return;
  gr_control_t* cell = gr_table_get_cell(t, row, col);
  if (!cell || cell == t->table->active_cell) return;
  gr_datamgr_t* dm = app_dm(t->app);
  if (dm) {
    // cur_row and cur_col belong together, so both are written between holding and releasing the
    // listeners. The focus events follow once both are in place.
    dm->hold_listener(dm);
    set_cur(t, "cur_row", row);
    set_cur(t, "cur_col", col);
    dm->release_listener(dm);
  }
  gr_table_set_activecell(t, row, col);
}

static void clear_anim(gr_table_info_t* ti) {
  ti->anim_frames = ti->anim_frame = 0;
  ti->anim_dx = ti->anim_dy = ti->anim_x = ti->anim_y = ti->anim_start_x = ti->anim_start_y = 0;
  ti->flags &= ~k_running;
}

// Ends a running animation at its target at once and reports the new viewport. It does not lay out
// the cells; gr_table_scroll does that after calling it.
void gr_table_animate_complete(gr_control_t* t) {
  if (!t || !t->table) return;
  gr_table_info_t* ti = t->table;
  if (ti->anim_timer) gr_timer_set(ti->anim_timer, 0, 0);
  if (!(ti->flags & k_running)) return;
  ti->start_row = ti->target_row;
  ti->start_col = ti->target_col;
  clear_anim(ti);
  gr_table_viewport_update(t);
}

int gr_table_animate(gr_timer_t*, void* arg, int dropped) {
  gr_control_t* t = (gr_control_t*)arg;
  gr_table_info_t* ti = t->table;
  if (!ti) return 1;
  // Dropped ticks count as frames, so a busy loop makes the motion coarser but not longer: frame 4
  // with 2 dropped ticks goes on to frame 7.
  ti->anim_frame += 1 + (dropped > 0 ? dropped : 0);
  int stop = 0;
  if (ti->anim_frame < ti->anim_frames) {
    auto fn = ti->anim_tween && ti->anim_tween->fn ? ti->anim_tween->fn : gr_tween_find(t->app, "linear")->fn;
    void* data = ti->anim_tween ? ti->anim_tween->data : nullptr;
    float fy = fn(ti->anim_frame, (float)ti->anim_start_y, (float)ti->anim_dy, ti->anim_frames, data);
    float fx = fn(ti->anim_frame, (float)ti->anim_start_x, (float)ti->anim_dx, ti->anim_frames, data);
    // If the tween gives no finite number, the final position is used, since the conversion to an
    // integer would be undefined.
    ti->anim_y = std::isfinite(fy) ? (int32_t)fy : ti->anim_start_y + ti->anim_dy;
    ti->anim_x = std::isfinite(fx) ? (int32_t)fx : ti->anim_start_x + ti->anim_dx;
  } else {
    // Switching the start row and clearing the offset in the same step leaves the picture
    // unchanged. Scrolling from row 1 to row 4 with rows of 20 ends at -60, which is where row 4
    // stands at the top with offset 0.
    ti->start_row = ti->target_row;
    ti->start_col = ti->target_col;
    clear_anim(ti);
    gr_table_viewport_update(t);
    stop = 1;
  }
  gr_table_layout(t);
  table_redraw(t);
  return stop;
}

// A target row (column) of a table of n rows showing visible: past the end or
// before the start only with wrapping (once round), and no target whose view would
// run past the end without it. 0 stands for 1 without wrapping.
static bool scroll_target(int* v, int n, int visible, bool wrap) {
  // With 10 rows and 4 visible, row 8 is refused without wrapping, as 7 + 4 is more than 10, while
  // row 7 is accepted. With wrapping, 12 becomes 2 and -1 becomes 9.
  if (*v > n) {
    if (!wrap) return false;
    *v -= n;
  } else if (*v <= 0) {
    if (wrap)
      *v += n;
    else if (*v == 0)
      *v = 1;
    else
      return false;
  } else if (*v - 1 + visible > n && !wrap) {
    return false;
  }
  // Catches targets more than one round away: 25 of 10 rows becomes 15 and is refused.
  return *v >= 1 && *v <= n;
}

// Frames and period of a scroll of change pixels: at most one frame per pixel.
static void plan_frames(int change, int duration, int* frames, int* period) {
  // More frames than pixels would repeat positions. A change of 10 pixels in 300 ms planned with
  // 19 frames becomes 10 frames of 30 ms. A change of 0 leaves the plan as it is.
  int mag = change < 0 ? -change : change;
  if (mag >= 1 && mag < *frames) {
    *frames = mag;
    *period = duration / mag;
  }
}

// Returns 1 when the table jumped to the target at once, and 0 when an animation was started or
// the request was not carried out. Bit 1 of dir scrolls rows backwards and bit 2 columns
// backwards.
int gr_table_scroll(gr_control_t* t, int col, int row, int dir, int duration, int fps, const char* rate) {
  if (!has_grid(t) || !t->table->cells) return 0;
  gr_table_info_t* ti = t->table;
  int rows = ti->rows, cols = ti->cols;
  if (row == ti->start_row && col == ti->start_col) return 0;
  if (!scroll_target(&row, rows, ti->visible_rows, ti->flags & k_wrap) ||
      !scroll_target(&col, cols, ti->visible_cols, ti->flags & k_colwrap))
    return 0;
  // An animation still running is brought to its target first, so the distances below are measured
  // from where it was going and not from a half-way position.
  gr_table_animate_complete(t);
  int top = ti->start_row, left = ti->start_col;
  if ((ti->flags & k_snap) || duration <= 0 || fps <= 0) {
    ti->start_row = ti->target_row = row;
    ti->start_col = ti->target_col = col;
    clear_anim(ti);
    gr_table_layout(t);
    gr_table_viewport_update(t);
    gr_control_damage(t);
    return 1;
  }
  int rdist = 0, cdist = 0;
  if (row != top) {
    // Counts the rows passed in the given direction, round the end if necessary. With 10 rows,
    // going back from 2 to 9 takes 2 + (10 - 9) = 3 steps, over 1 and 10. Going forward from 9 to
    // 2 also takes 3.
    if (dir & 1)
      rdist = top < row ? top + (rows - row) : top - row;
    else
      rdist = top < row ? row - top : row + (rows - top);
  }
  if (col != left) {
    if (dir & 2)
      cdist = left < col ? left + (cols - col) : left - col;
    else
      cdist = left < col ? col - left : col + (cols - left);
  }
  int period = gr_motion_period(t->app, fps);
  if (period < 1) period = 1;
  // Rounds up so that the frames cover the whole duration: 300 ms at a period of 16 ms gives 19.
  int frames = (duration + period - 1) / period;
  long dy = (long)ti->template_height * rdist;
  // Half the 32-bit range leaves room for the negated value and for the sums with it.
  if (dy > INT32_MAX / 2) dy = INT32_MAX / 2;
  plan_frames((int)dy, duration, &frames, &period);
  long dx = 0;
  int c = left;
  // Columns may differ in width, so the distance is added up column by column. Going back, the
  // column that comes into view counts, so c moves first. Going forward it is the one that leaves,
  // so c moves afterwards.
  for (int i = 0; i < cdist; ++i) {
    if (dir & 2) {
      if (--c < 1) c = cols;
      dx += template_width(ti, c);
    } else {
      dx += template_width(ti, c);
      if (++c > cols) c = 1;
    }
    if (dx > INT32_MAX / 2) break;
  }
  plan_frames((int)dx, duration, &frames, &period);
  // The planning above may have divided the period down to 0, and gr_timer_set with 0 is used
  // elsewhere to stop the timer.
  if (period < 1) period = 1;
  ti->target_row = row;
  ti->target_col = col;
  ti->anim_frame = 0;
  ti->anim_frames = frames;
  // Going back, the target becomes the start row at once and the offset runs from -dy up to 0.
  // Going forward, the old start row stays and the offset runs from 0 down to -dy. From row 4 back
  // to row 1 with rows of 20, row 1 begins at -60, so row 4 is still at the top in the first
  // frame.
  if (dir & 1) {
    ti->start_row = row;
    ti->anim_start_y = (int32_t)-dy;
    ti->anim_dy = (int32_t)dy;
  } else {
    ti->anim_start_y = 0;
    ti->anim_dy = (int32_t)-dy;
  }
  if (dir & 2) {
    ti->start_col = col;
    ti->anim_start_x = (int32_t)-dx;
    ti->anim_dx = (int32_t)dx;
  } else {
    ti->anim_start_x = 0;
    ti->anim_dx = (int32_t)-dx;
  }
  // Set before the layout below, which would otherwise show the target for a moment when scrolling
  // backwards.
  ti->anim_y = ti->anim_start_y;
  ti->anim_x = ti->anim_start_x;
  ti->anim_tween = gr_tween_find(t->app, rate);
  if (!ti->anim_timer) {
    // The timer is created for the first animation and then reused until gr_table_motion_free.
    gr_timermgr_t* tm = t->app && t->app->managers ? t->app->managers->timer : nullptr;
    ti->anim_timer = tm ? gr_timer_create(tm, gr_table_animate, nullptr, t) : nullptr;
  }
  if (!ti->anim_timer) {  // no timer: jump to the target
    ti->start_row = ti->target_row;
    ti->start_col = ti->target_col;
    clear_anim(ti);
    gr_table_layout(t);
    gr_table_viewport_update(t);
    gr_control_damage(t);
    return 1;
  }
  // gr_table_animate_complete moves to the target only while this bit is set, so it is set once a
  // timer is there to run the animation.
  ti->flags |= k_running;
  gr_table_layout(t);
  gr_timer_set(ti->anim_timer, period, period);
  return 0;
}

// Returns through drow and dcol how far the view must move for the given cell to show, negative
// for backwards and 0 for no move. An axis on which the cell shares the active position is left
// alone.
void gr_table_ensure_visible(gr_control_t* t, int row, int col, int* drow, int* dcol, int dir) {
  *drow = *dcol = 0;
  if (!has_grid(t)) return;
  gr_table_info_t* ti = t->table;
  int rows = ti->rows, cols = ti->cols;
  if (row != ti->active_row) {
    // The distance of the row below the start row, counted round the end, and made non-negative by
    // the second remainder. With 10 rows, start 1 and 4 visible, row 6 lies at 5. Going forward
    // the result is 2, which makes it the last visible row. Going back to row 10, at distance 9,
    // gives -1.
    int rel = ((row + rows - ti->start_row) % rows + rows) % rows;
    int vis = ti->visible_rows;
    if ((dir & 1) && rel >= vis - 1)
      *drow = rel - rows;
    else if (!(dir & 1) && (rel >= vis || rel == 0))
      *drow = rel - vis + 1;
  }
  if (col != ti->active_col) {
    int rel = ((col + cols - ti->start_col) % cols + cols) % cols;
    int vis = ti->visible_cols;
    if ((dir & 2) && rel >= vis - 1)
      *dcol = rel - cols;
    else if (!(dir & 2) && (rel >= vis || rel == 0))
      *dcol = rel - vis + 1;
  }
}

// The timer holds the table as its argument, so this must run before the table is freed. Clearing
// the pointer allows a second call.
void gr_table_motion_free(gr_control_t* t) {
  if (!t || !t->table) return;
  if (t->table->anim_timer) gr_timer_destroy(t->table->anim_timer);
  t->table->anim_timer = nullptr;
}

}  // extern "C"
