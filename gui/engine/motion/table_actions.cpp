// The table actions: "gra.table.scroll" (to a row and column, or by a delta),
// "gra.table.navigate" (moves the active cell and scrolls it into view) and
// "gra.table.resize". Their "control" argument may name several tables, separated
// by spaces or semicolons (an argument map holds each name once).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gui/engine/motion/motion.h"

namespace {

// Bits tested in a table's flags: k_wrap lets a step run past the last or first row, k_colwrap
// does the same for columns, and k_running is set while a scroll animation is in progress.
constexpr uint32_t k_wrap = 1, k_colwrap = 2, k_running = 0x10;

// Zero is also a valid value for the numbers, so the handlers look at seen to tell an absent
// argument from an explicit 0.
struct table_args {
  std::string control, direction, rate;
  int32_t row = 0, col = 0, delta_row = 0, delta_col = 0;
  int32_t rows = 0, cols = 0;
  uint32_t duration = 0, fps = 0;
  uint32_t seen = 0;  // bit per argument id
};

// The ids double as shift counts for seen (A_DROW is 3, so its bit is 8) and must therefore stay
// below 32.
enum { A_CONTROL, A_ROW, A_COL, A_DROW, A_DCOL, A_DURATION, A_FPS, A_RATE, A_DIRECTION, A_ROWS, A_COLS };

const gr_arg_def_t k_scroll_args[] = {{A_CONTROL, "control", "1s0"}, {A_ROW, "row", "4s1"},
                                      {A_COL, "col", "4s1"},         {A_DROW, "delta_row", "4s1"},
                                      {A_DCOL, "delta_col", "4s1"},  {A_DURATION, "duration", "4u1"},
                                      {A_FPS, "fps", "4u1"},         {A_RATE, "rate", "1s0"},
                                      {0, nullptr, nullptr}};
const gr_arg_def_t k_navigate_args[] = {{A_CONTROL, "control", "1s0"}, {A_DIRECTION, "direction", "1s0"},
                                        {A_DURATION, "duration", "4u1"}, {A_FPS, "fps", "4u1"},
                                        {A_ROW, "row", "4u1"},         {A_COL, "col", "4u1"},
                                        {A_RATE, "rate", "1s0"},       {0, nullptr, nullptr}};
const gr_arg_def_t k_resize_args[] = {
    {A_CONTROL, "control", "1s0"}, {A_ROWS, "rows", "4s1"}, {A_COLS, "cols", "4s1"}, {0, nullptr, nullptr}};

// Receives each parsed argument from gr_argmap_parse. The casts rely on the format strings in the
// tables above: "1s0" arrives as a C string, the others as a 4-byte integer. Strings are copied
// into the struct, so they don't depend on the parser's memory later.
void take_arg(uint32_t id, void* v, void* user) {
  table_args* a = (table_args*)user;
  a->seen |= 1u << id;
  switch (id) {
    case A_CONTROL: a->control = (const char*)v; break;
    case A_DIRECTION: a->direction = (const char*)v; break;
    case A_RATE: a->rate = (const char*)v; break;
    case A_ROW: a->row = *(int32_t*)v; break;
    case A_COL: a->col = *(int32_t*)v; break;
    case A_DROW: a->delta_row = *(int32_t*)v; break;
    case A_DCOL: a->delta_col = *(int32_t*)v; break;
    case A_ROWS: a->rows = *(int32_t*)v; break;
    case A_COLS: a->cols = *(int32_t*)v; break;
    case A_DURATION: a->duration = *(uint32_t*)v; break;
    case A_FPS: a->fps = *(uint32_t*)v; break;
  }
}

// False means only that the context or the map is missing. Absent arguments leave the defaults in
// place and still give true, so callers test seen themselves.
bool parse(gr_action_context_t* ctx, gr_arg_map_t* args, const gr_arg_def_t* defs, table_args* out) {
  if (!ctx || !args) return false;
  gr_model_context_t m;
  memset(&m, 0, sizeof m);
  m.app = ctx->app;
  m.control = ctx->control;
  m.layer = ctx->layer;
  gr_argmap_parse(&m, args, GR_ARGMAP_PLAIN | GR_ARGMAP_REFS, defs, take_arg, out);
  return true;
}

// Runs of separators give no empty names: "a; b" yields "a" at p=0, skips the empty piece at p=2
// and takes "b" at p=3. Repeated names are kept, so such a table is handled twice.
std::vector<std::string> names_of(const std::string& list) {
  std::vector<std::string> v;
  size_t p = 0;
  while (p < list.size()) {
    size_t q = list.find_first_of(" ;\t", p);
    if (q == std::string::npos) q = list.size();
    if (q > p) v.push_back(list.substr(p, q - p));
    p = q + 1;
  }
  return v;
}

// Looks in the action's own layer before the whole application. A control of that name in the
// layer that is no table ends the search with null; the application is not tried then.
gr_control_t* find_table(gr_action_context_t* ctx, const std::string& name) {
  gr_control_t* c = ctx->layer ? gr_layer_find_control(ctx->layer, name.c_str()) : nullptr;
  if (!c) c = gr_application_find_control(ctx->app, name.c_str(), nullptr);
  return c && c->kind == GR_KIND_TABLE && c->table ? c : nullptr;
}

void action_table_scroll(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  table_args a;
  if (!parse(ctx, args, k_scroll_args, &a)) return;
  const uint32_t pos = (1u << A_ROW) | (1u << A_COL) | (1u << A_DROW) | (1u << A_DCOL);
  if (!(a.seen & (1u << A_CONTROL)) || !(a.seen & pos)) return;
  bool redraw = false;
  for (const std::string& n : names_of(a.control)) {
    gr_control_t* t = find_table(ctx, n);
    if (!t) continue;
    gr_table_info_t* ti = t->table;
    // A missing coordinate falls back to the current first row or column, to which the delta is
    // then added: start_row 10 with delta_row -3 gives 7, while row 5 with delta_row 2 gives 7 as
    // well.
    int row = (a.seen & (1u << A_ROW)) ? a.row : ti->start_row;
    int col = (a.seen & (1u << A_COL)) ? a.col : ti->start_col;
    int dir = 0;
    row += a.delta_row;
    col += a.delta_col;
    // Direction bits: 1 is backwards through the rows, 2 backwards through the columns. Just the
    // deltas set them here, so an absolute row or col leaves dir at 0.
    if (a.delta_row < 0) dir |= 1;
    if (a.delta_col < 0) dir |= 2;
    // Sampled before gr_table_animate_complete, since the test below needs to know whether an
    // animation was running when the action arrived.
    bool was_running = ti->flags & k_running;
    gr_table_animate_complete(t);
    int moved = gr_table_scroll(t, col, row, dir, (int)a.duration, (int)a.fps, a.rate.empty() ? nullptr : a.rate.c_str());
    if (moved) redraw = true;
    // An animation was ended but no new scroll followed it, so the table is damaged and laid out
    // here.
    if (!moved && was_running) {
      gr_control_damage(t);
      gr_table_layout(t);
    }
  }
  if (redraw) gr_screen_post_redraw(ctx->app);
}

// The new active cell of a navigation step; false for an unknown direction.
bool navigate_target(gr_table_info_t* ti, const table_args& a, int* row, int* col, int* dir) {
  int rows = ti->rows, cols = ti->cols;
  bool wrap = ti->flags & k_wrap, colwrap = ti->flags & k_colwrap;
  // Cells count from 1. Without an active cell the step starts at 1,1, so "next" in a three-column
  // table then goes to column 2.
  int r = ti->active_row > 0 ? ti->active_row : 1, c = ti->active_col > 0 ? ti->active_col : 1;
  const std::string& d = a.direction;
  *dir = 0;
  if (d == "set") {
    r = a.row;
    c = a.col;
  } else if (d == "prev") {
    *dir = 2;
    if (c > 1) {
      --c;
    } else {
      *dir |= 1;
      // Past the first column the step goes to the end of the row above. At 1,1 of a table with 4
      // rows and 3 columns either wrap flag leads to 4,3; with neither the cell stays.
      if (colwrap) {
        c = cols;
        r = r > 1 ? r - 1 : rows;
      } else if (r > 1) {
        c = cols;
        --r;
      } else if (wrap) {
        r = rows;
        c = cols;
      }
    }
  } else if (d == "next") {
    if (c < cols) {
      ++c;
    } else {
      *dir = 2;
      // The mirror of "prev": from 4,3 of a 4 by 3 table either flag leads to 1,1. Going to a new
      // row takes the column back to 1, which is why dir is 2 although the step is forward.
      if (colwrap) {
        c = 1;
        r = r < rows ? r + 1 : 1;
      } else if (r < rows) {
        c = 1;
        ++r;
      } else if (wrap) {
        r = 1;
        c = 1;
      }
    }
  } else if (d == "up") {
    *dir = 1;
    if (--r < 1) r = wrap ? rows : 1;
  } else if (d == "down") {
    ++r;
    // With wrapping, r may be left at rows + 1. The caller passes that to gr_table_ensure_visible
    // first and turns it into 1 afterwards; "right" does the same with columns.
    if (!wrap && r > rows) r = rows;
  } else if (d == "left") {
    *dir = 2;
    if (--c < 1) c = colwrap ? cols : 1;
  } else if (d == "right") {
    ++c;
    if (!colwrap && c > cols) c = cols;
  } else if (d == "home") {
    *dir = 3;
    r = c = 1;
  } else if (d == "end") {
    r = rows;
    c = cols;
  } else {
    return false;
  }
  *row = r;
  *col = c;
  return true;
}

void action_table_navigate(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  table_args a;
  if (!parse(ctx, args, k_navigate_args, &a)) return;
  bool redraw = false;
  for (const std::string& n : names_of(a.control)) {
    gr_control_t* t = find_table(ctx, n);
    // Empty tables are skipped, so navigate_target can count on at least one row and one column.
    if (!t || t->table->rows <= 0 || t->table->cols <= 0) continue;
    gr_table_info_t* ti = t->table;
    int row, col, dir;
    if (!navigate_target(ti, a, &row, &col, &dir)) continue;
    int drow = 0, dcol = 0;
    gr_table_ensure_visible(t, row, col, &drow, &dcol, dir);
    // Must come after gr_table_ensure_visible, which gets the unwrapped position. With 4 rows,
    // "down" from row 4 arrives here as 5 and becomes 1. The test for 0 also covers a "set"
    // without row or col.
    if (row == ti->rows + 1 || row == 0) row = 1;
    if (col == ti->cols + 1 || col == 0) col = 1;
    gr_table_set_activecell(t, row, col);
    bool rows_fit = ti->visible_rows >= ti->rows, cols_fit = ti->visible_cols >= ti->cols;
    // The active cell has been set by now; the scroll is skipped if neither axis needs it. An axis
    // needs none when its delta is 0 or when the whole table fits in view along it.
    if ((drow == 0 || rows_fit) && (dcol == 0 || cols_fit)) continue;
    int top = ti->start_row + drow, left = ti->start_col + dcol;
    if (a.direction == "set") {
      // A jump must not start beyond the last row unless rows wrap. With 10 rows, start_row 8 and
      // drow 4, top would be 12, so the target row itself becomes the top and the scroll is marked
      // as backwards.
      if (top > ti->rows && !(ti->flags & k_wrap)) {
        top = row;
        dir |= 1;
      }
      if (left > ti->cols && !(ti->flags & k_colwrap)) {
        left = col;
        dir |= 2;
      }
    }
    if (gr_table_scroll(t, left, top, dir, (int)a.duration, (int)a.fps, a.rate.empty() ? nullptr : a.rate.c_str()))
      redraw = true;
  }
  if (redraw) gr_screen_post_redraw(ctx->app);
}

void action_table_resize(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  table_args a;
  if (!parse(ctx, args, k_resize_args, &a)) return;
  // Here the whole control string is looked up as one name, without names_of.
  gr_control_t* t = find_table(ctx, a.control);
  if (!t) {
    gre_app_log(ctx->app, 1, "Table Resize: Can't find table [%s]", a.control.c_str());
    return;
  }
  // A dimension that was not given keeps its current size, so rows alone leaves the columns
  // untouched.
  int rows = (a.seen & (1u << A_ROWS)) ? a.rows : t->table->rows;
  int cols = (a.seen & (1u << A_COLS)) ? a.cols : t->table->cols;
  gr_table_resize(ctx->app, t, rows, cols);
  gr_screen_post_redraw(ctx->app);
}

}  // namespace

extern "C" void gr_table_add_actions(gr_application_t* app) {
  gr_actionmgr_t* am = app && app->managers ? app->managers->action : nullptr;
  // Without an action manager nothing is registered. The handlers take the application from their
  // context and ignore the app pointer passed along here.
  if (!am || !am->add_action) return;
  am->add_action(am, "gra.table.navigate", action_table_navigate, app);
  am->add_action(am, "gra.table.scroll", action_table_scroll, app);
  am->add_action(am, "gra.table.resize", action_table_resize, app);
}
