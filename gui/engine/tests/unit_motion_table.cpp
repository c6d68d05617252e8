// Tables: layout with wrapping, scrolling at once and animated on the manual clock,
// the viewport event, the ${cell:} rewriting, navigation, the active cell with its
// focus events, a press on a cell, resizing and degenerate tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "gui/engine/tests/motion_support.h"

using namespace wox_test;

namespace {

// 10 rows of 20 pixels, 5 columns of 10 (column 5 of 14), 80 pixels tall: 4 rows show.
std::string table_model(const std::string& attrs, int rows = 10, int cols = 5) {
  // The widths add up to 4 x 10 + 14 = 54, so all columns fit into 60 pixels. Some tests below
  // edit this text by searching for the closing layer tag, height='20' and width='10', so these
  // spellings must stay as they are.
  return "<model version='2.0'><dimension width='100' height='100'/><layers><layer name='L' width='100' height='100'>"
         "<table name='T' active='1' x='5' y='5' width='60' height='80' rows='" +
         std::to_string(rows) + "' cols='" + std::to_string(cols) + "' " + attrs +
         "><templates>"
         "<control column='*' name='d' width='10' height='20'>"
         "<render handler='text' dynamic-args='text=${cell:label}'/></control>"
         "<control column='5' name='w' width='14' height='20'><render handler='fill' dynamic-args='text=${cell:label}'/></control>"
         "</templates></table></layer></layers>"
         "<screens><screen name='s' default='1'><instance layer='L'/></screen></screens></model>";
}

// Returns the visible rows from top to bottom, not in row order, which is what makes wrapping
// testable: with row 9 on top the result is 9, 10, 1, 2. Column 1 stands for the whole row.
std::vector<int> shown_rows(MotionApp& a, gr_control_t* t) {
  std::vector<int> rows;
  a.on_loop([&] {
    std::vector<std::pair<int, int>> v;  // y, row
    for (int r = 1; r <= t->table->cell_rows; ++r) {
      // Rows and columns count from 1. A missing cell is skipped, so a table without cells gives
      // an empty list.
      gr_control_t* c = gr_table_get_cell(t, r, 1);
      if (c && gr_control_visible(c)) v.push_back({c->rect.y1, r});
    }
    std::sort(v.begin(), v.end());
    for (auto& p : v) rows.push_back(p.second);
  });
  return rows;
}

TEST(Table, WrapScrollShowsRowsAroundAndReportsTheViewport) {
  MotionApp a(table_model("wrap='1'"));
  ASSERT_NE(nullptr, a.app);
  gr_control_t* t = a.control("L.T");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), shown_rows(a, t));
  int rc = -1;
  a.on_loop([&] { rc = gr_table_scroll(t, 1, 9, 0, 0, 0, nullptr); });
  // 1 means that the table moved at once. Both a refused scroll and one that has only started its
  // animation return 0, so the result alone does not tell those two apart.
  EXPECT_EQ(1, rc);
  a.settle();
  EXPECT_EQ((std::vector<int>{9, 10, 1, 2}), shown_rows(a, t));
  auto vp = a.seen("gre.table.viewport");
  ASSERT_EQ(1u, vp.size());
  EXPECT_EQ(9u, vp[0].word(0));
  EXPECT_EQ(1u, vp[0].word(1));
  EXPECT_EQ(2u, vp[0].word(2));  // bot_row wraps
  // The name follows the four numbers of four bytes each, hence offset 16.
  EXPECT_EQ("T", vp[0].text_at(16));
  // the column loop: 5 columns of 10 and 14 fit in 60 pixels
  EXPECT_EQ(5u, vp[0].word(3));
}

TEST(Table, WithoutWrapAScrollPastTheEndIsRefused) {
  MotionApp a(table_model(""));
  gr_control_t* t = a.control("L.T");
  ASSERT_NE(nullptr, t);
  int rc8 = -1, rc7 = -1, rc11 = -1;
  a.on_loop([&] {
    // The last row allowed on top is 10 - 4 + 1 = 7, since row 8 would leave a gap below row 10.
    // The two refused calls come first, so the accepted one also shows that they left nothing
    // behind.
    rc8 = gr_table_scroll(t, 1, 8, 0, 0, 0, nullptr);
    rc11 = gr_table_scroll(t, 1, 11, 0, 0, 0, nullptr);
    rc7 = gr_table_scroll(t, 1, 7, 0, 0, 0, nullptr);
  });
  EXPECT_EQ(0, rc8);
  EXPECT_EQ(0, rc11);
  EXPECT_EQ(1, rc7);
  EXPECT_EQ((std::vector<int>{7, 8, 9, 10}), shown_rows(a, t));
}

TEST(Table, AnimatedScrollUsesAtMostOneFramePerPixelAndEndsOnTheTarget) {
  MotionApp a(table_model(""));
  gr_control_t* t = a.control("L.T");
  ASSERT_NE(nullptr, t);
  int rc = -1, frames = 0;
  a.on_loop([&] {
    // The arguments ask for 1000 ms at 100 frames a second.
    rc = gr_table_scroll(t, 1, 4, 0, 1000, 100, nullptr);
    frames = t->table->anim_frames;
  });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(60, frames);  // 3 rows of 20 pixels, not 100 frames of 10 ms
  auto frame = [&] {
    int f = -1;
    a.on_loop([&] { f = t->table->anim_frame; });
    return f;
  };
  int mid_y = 0;
  for (int i = 1; i < 60; ++i) {
    // 1000 ms over 60 frames is 16 ms in whole milliseconds. Each frame is awaited before the
    // clock moves again, so every step of the clock is matched with exactly one frame.
    gr_clock_manual_advance_ms(16);
    ASSERT_TRUE(wait_until([&] { return frame() == i; })) << i;
    if (i == 30) a.on_loop([&] { mid_y = t->table->anim_y; });
  }
  EXPECT_EQ(-30, mid_y);  // linear: half of the 60 pixels
  // Frame 59 has been drawn, and the viewport event may come only with the last one, when the top
  // row is final.
  EXPECT_TRUE(a.seen("gre.table.viewport").empty());
  gr_clock_manual_advance_ms(16);
  ASSERT_TRUE(wait_until([&] { return !a.seen("gre.table.viewport").empty(); }));
  EXPECT_EQ(4u, a.seen("gre.table.viewport")[0].word(0));
  EXPECT_EQ((std::vector<int>{4, 5, 6, 7}), shown_rows(a, t));
  uint32_t flags = 0;
  a.on_loop([&] { flags = t->table->flags; });
  EXPECT_EQ(0u, flags & GR_TABLE_SCROLLING);
  // a fast frame rate is clamped instead of dividing by a period of 0
  a.on_loop([&] { rc = gr_table_scroll(t, 1, 1, GR_TABLE_DIR_UP, 5, 5000, nullptr); });
  EXPECT_EQ(0, rc);
  a.advance(200, 1);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), shown_rows(a, t));
}

TEST(Table, CellReferencesAreRewrittenPerCell) {
  // The result is a new string that the caller frees. Null means that there was nothing to
  // rewrite, and an unclosed reference counts as nothing.
  char* s = gr_table_arg_modify("a ${cell:label} b ${cell:x}", 2, 5);
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("a ${label.2.5} b ${x.2.5}", s);
  free(s);
  EXPECT_EQ(nullptr, gr_table_arg_modify("no references", 1, 1));
  EXPECT_EQ(nullptr, gr_table_arg_modify("${cell:open", 1, 1));
  gr_arg_map_t* m = gr_parse_arg_list(nullptr, "${cell:k}=${cell:v},plain=1");
  // Keys are rewritten as well as values, so the entry has to move to its new key and the old one
  // must be gone. Arguments without a reference are left alone.
  gr_table_argmap_modify(m, 3, 2);
  EXPECT_STREQ("${v.3.2}", (const char*)gr_arg_map_get(m, "${k.3.2}"));
  EXPECT_EQ(nullptr, gr_arg_map_get(m, "${cell:k}"));
  EXPECT_STREQ("1", (const char*)gr_arg_map_get(m, "plain"));
  gr_arg_map_destroy(m, gr_arg_map_cb_free, nullptr);

  MotionApp a(table_model(""));
  gr_control_t* t = a.control("L.T");
  std::string text;
  a.on_loop([&] {
    // Column 5 comes from its own template, so this also covers a cell that does not use the
    // default one.
    gr_control_t* c = gr_table_get_cell(t, 2, 5);
    for (gr_renderext_t* e = c ? c->rexts : nullptr; e; e = e->next)
      if (gr_arg_map_get(e->args, "text")) text = (const char*)gr_arg_map_get(e->args, "text");
  });
  EXPECT_EQ("${label.2.5}", text);
}

// One navigation step: the table attributes, the active cell before it, the direction and the
// active cell expected after it.
struct NavCase {
  const char* attrs;
  int row, col;  // active cell before
  const char* direction;
  int want_row, want_col;
};

TEST(Table, NavigateMovesTheActiveCell) {
  // Either wrap or colwrap lets next and prev run over the ends of the table. Up and down are
  // shown wrapping with wrap, left and right with colwrap. An unknown direction leaves the active
  // cell where it is.
  const NavCase cases[] = {
      {"", 2, 2, "next", 2, 3},
      {"", 2, 5, "next", 3, 1},
      {"", 10, 5, "next", 10, 5},  // the last cell without wrapping stays
      {"wrap='1'", 10, 5, "next", 1, 1},
      {"colwrap='1'", 10, 5, "next", 1, 1},
      {"", 2, 1, "prev", 1, 5},
      {"", 1, 1, "prev", 1, 1},
      {"wrap='1'", 1, 1, "prev", 10, 5},
      {"colwrap='1'", 1, 1, "prev", 10, 5},
      {"", 1, 3, "up", 1, 3},
      {"wrap='1'", 1, 3, "up", 10, 3},
      {"", 10, 3, "down", 10, 3},
      {"wrap='1'", 10, 3, "down", 1, 3},
      {"", 4, 1, "left", 4, 1},
      {"colwrap='1'", 4, 1, "left", 4, 5},
      {"", 4, 5, "right", 4, 5},
      {"colwrap='1'", 4, 5, "right", 4, 1},
      {"", 4, 3, "home", 1, 1},
      {"", 4, 3, "end", 10, 5},
      {"", 4, 3, "sideways", 4, 3},
  };
  for (const NavCase& c : cases) {
    // A new application for each case keeps the active cell and scroll position of one case out of
    // the next.
    MotionApp a(table_model(c.attrs));
    gr_control_t* t = a.control("L.T");
    ASSERT_NE(nullptr, t);
    a.on_loop([&] { gr_table_set_activecell(t, c.row, c.col); });
    a.action("gra.table.navigate", std::string("control=T,direction=") + c.direction);
    a.settle();
    int r = 0, col = 0;
    a.on_loop([&] {
      r = t->table->active_row;
      col = t->table->active_col;
    });
    EXPECT_EQ(c.want_row, r) << c.attrs << " " << c.direction << " from " << c.row << "," << c.col;
    EXPECT_EQ(c.want_col, col) << c.attrs << " " << c.direction << " from " << c.row << "," << c.col;
  }
  // "set" by row and column, and the view follows the active cell
  MotionApp a(table_model("snap='1'"));
  gr_control_t* t = a.control("L.T");
  a.on_loop([&] { gr_table_set_activecell(t, 1, 1); });
  a.action("gra.table.navigate", "control=T,direction=set,row=6,col=2");
  a.settle();
  // The view moves just far enough to show the active cell at its bottom edge: 6 - 4 + 1 = 3
  // becomes the top row, and the step down to row 7 makes it 4.
  EXPECT_EQ((std::vector<int>{3, 4, 5, 6}), shown_rows(a, t));
  a.action("gra.table.navigate", "control=T,direction=down");
  a.settle();
  EXPECT_EQ((std::vector<int>{4, 5, 6, 7}), shown_rows(a, t));
}

TEST(Table, FocusEventsInOrderAndAPressSetsTheCurrentCellInOneBatch) {
  MotionApp a(table_model(""));
  gr_control_t* t = a.control("L.T");
  // Four calls give three events. The first has no earlier cell to take the focus from, the repeat
  // and the row outside the table send nothing, and the move to 2,3 sends lostfocus before
  // gotfocus.
  a.on_loop([&] {
    gr_table_set_activecell(t, 1, 1);
    gr_table_set_activecell(t, 1, 1);  // already active: nothing
    gr_table_set_activecell(t, 2, 3);
    gr_table_set_activecell(t, 99, 3);  // outside: nothing
  });
  a.settle();
  auto ev = a.seen("gre.cell.");
  ASSERT_EQ(3u, ev.size());
  EXPECT_EQ("gre.cell.gotfocus", ev[0].name);
  EXPECT_EQ("L.T.1.1", ev[0].target);
  EXPECT_EQ("gre.cell.lostfocus", ev[1].name);
  EXPECT_EQ(1u, ev[1].word(0));
  EXPECT_EQ("gre.cell.gotfocus", ev[2].name);
  EXPECT_EQ(2u, ev[2].word(0));
  EXPECT_EQ(3u, ev[2].word(1));
  // The name comes after the row and column, four bytes each.
  EXPECT_EQ("T", ev[2].text_at(8));

  // Counts listener calls by whether they carry both keys of the current cell or just one. A call
  // with one key would let a listener see the new row together with the old column.
  struct Batches {
    int with_both = 0, other = 0;
  } b;
  a.on_loop([&] {
    gr_datamgr_t* dm = a.app->managers->data;
    dm->add_listener(
        dm,
        [](gr_datamgr_t*, const char** keys, int n, void* u) {
          Batches* bb = (Batches*)u;
          int hits = 0;
          for (int i = 0; i < n; ++i) {
            std::string k = keys[i];
            hits += k == "L.T.cur_row" || k == "L.T.cur_col";
          }
          if (hits == 2) bb->with_both++;
          else if (hits) bb->other++;
        },
        &b);
  });
  // Drops the focus events from the setup, so the names checked at the end come from the press
  // alone.
  a.clear();
  // From the table's corner at 5,5 this skips two columns of 10 and two rows of 20 and lands 3
  // pixels inside the cell, at 28,48.
  a.pointer("gre.press", 5 + 10 * 2 + 3, 5 + 20 * 2 + 3);  // row 3, column 3
  EXPECT_EQ(3, a.get_int("L.T.cur_row"));
  EXPECT_EQ(3, a.get_int("L.T.cur_col"));
  EXPECT_EQ(1, b.with_both);
  EXPECT_EQ(0, b.other);
  EXPECT_EQ((std::vector<std::string>{"gre.cell.lostfocus", "gre.cell.gotfocus"}), a.names("gre.cell."));
}

TEST(Table, ResizeGivesNewColumnsTheDefaultTemplateAndErrorsAreLogged) {
  LogCapture cap;
  LevelGuard level(4);
  MotionApp a(table_model(""));
  gr_control_t* t = a.control("L.T");
  // Rows are not given and stay at 10.
  a.action("gra.table.resize", "control=T,cols=7");
  a.settle();
  EXPECT_TRUE(cap.has("Table [T] resized to 10 rows 7 cols"));
  int w5 = 0, w6 = 0, w7 = 0, count = 0;
  a.on_loop([&] {
    w5 = gr_table_get_cell(t, 1, 5)->size.width;
    w6 = gr_table_get_cell(t, 1, 6)->size.width;
    w7 = gr_table_get_cell(t, 10, 7)->size.width;
    count = gr_table_cell_count(t);
  });
  // The existing column keeps its own template's width of 14, while the added columns 6 and 7 get
  // the 10 of the default template.
  EXPECT_EQ(14, w5);
  EXPECT_EQ(10, w6);
  EXPECT_EQ(10, w7);
  EXPECT_EQ(70, count);
  EXPECT_EQ(1u, a.seen("gre.table.viewport").size());
  a.action("gra.table.resize", "control=nosuch,rows=2");
  EXPECT_TRUE(cap.has("Table Resize: Can't find table [nosuch]"));
  // scroll without control or without a position does nothing
  a.action("gra.table.scroll", "row=3");
  a.action("gra.table.scroll", "control=T,duration=0");
  a.settle();
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), shown_rows(a, t));
}

TEST(Table, ScrollActionNamesSeveralTables) {
  std::string m = table_model("");
  // 8 is the length of the closing layer tag, which is put back at the end of the inserted text.
  // The search cannot hit the closing tag of the layer list, because that has an s before the
  // bracket.
  m.replace(m.find("</layer>"), 8,
            "<table name='U' x='70' y='0' width='20' height='40' rows='6' cols='1'><templates>"
            "<control column='*' name='e' width='20' height='20'/></templates></table></layer>");
  MotionApp a(m);
  gr_control_t* t = a.control("L.T");
  gr_control_t* u = a.control("L.U");
  // Names are separated by a space, and delta_row counts from each table's own top row: both go
  // from 1 to 3. Table U shows only two rows of its six.
  a.action("gra.table.scroll", "control=T U,delta_row=2");
  a.settle();
  EXPECT_EQ((std::vector<int>{3, 4, 5, 6}), shown_rows(a, t));
  EXPECT_EQ((std::vector<int>{3, 4}), shown_rows(a, u));
  EXPECT_EQ(2u, a.seen("gre.table.viewport").size());
}

TEST(Table, DegenerateTablesLoadAndIgnoreScrolling) {
  // No rows, no columns and neither: in each case there is no cell to show or activate.
  for (auto rc : {std::pair<int, int>{0, 5}, {10, 0}, {0, 0}}) {
    MotionApp a(table_model("wrap='1' colwrap='1'", rc.first, rc.second));
    ASSERT_NE(nullptr, a.app);
    gr_control_t* t = a.control("L.T");
    ASSERT_NE(nullptr, t);
    a.action("gra.table.scroll", "control=T,row=3,col=2");
    a.action("gra.table.navigate", "control=T,direction=next");
    // Even a direct update must stay silent, because no viewport can be reported without cells.
    a.on_loop([&] { gr_table_viewport_update(t); });
    a.action("gra.table.resize", "control=T,rows=0,cols=3");
    a.settle();
    EXPECT_TRUE(a.seen("gre.table.viewport").empty());
    EXPECT_TRUE(a.seen("gre.cell.").empty());
  }
  // a row height of 0 with wrapping and offsets lays out without hanging
  std::string m = table_model("wrap='1' colwrap='1' yoffset='30' xoffset='25'");
  // Each replacement removes one match and the new text does not match again, so the loop ends.
  // The table's own height of 80 is kept.
  for (size_t p; (p = m.find("height='20'")) != std::string::npos;) m.replace(p, 11, "height='0'");
  // The closing quote in the pattern keeps width='100' out of it, and column 5 keeps its 14.
  for (size_t p; (p = m.find("width='10'")) != std::string::npos;) m.replace(p, 10, "width='0'");
  MotionApp a(m);
  ASSERT_NE(nullptr, a.app);
  gr_control_t* t = a.control("L.T");
  a.on_loop([&] {
    // A layout that walks on by the row height makes no progress when that is 0, so returning at
    // all is part of what is tested here.
    gr_table_layout(t);
    gr_table_scroll(t, 2, 3, 0, 100, 10, nullptr);
  });
  a.advance(200);
  // Cells without height never count as visible, wherever the scroll ended.
  EXPECT_TRUE(shown_rows(a, t).empty());
}

}  // namespace
