// Control rendering and dirty tracking on a small model: damage of controls and
// groups, the layer's dirty list and content bounds, full redraws, tables outside
// the visible window, realisation, hit testing and rendering through the render
// extensions on the memory render manager.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"

namespace {

std::map<std::string, int> g_updates;

struct probe_data {
  uint32_t colour;
};
const gr_arg_def_t k_probe_args[] = {GR_RENDEREXT_COMMON_ARGS, {12, "fill", "4u1"}, {0, nullptr, nullptr}};
void probe_parse(uint32_t id, void* value, gr_renderext_t* r) {
  if (id == 12) {
    uint32_t v = *(uint32_t*)value;
    probe_data* d = (probe_data*)r->data;
    if (d->colour != v) r->changes++;
    d->colour = v;
    return;
  }
  gr_renderext_common_parse(id, value, r);
}
int probe_render(gr_rendermgr_t* rm, gr_control_t* c, gr_renderext_t* r) {
  gr_rect_t box = {0, 0, (int16_t)(c->size.width - 1), (int16_t)(c->size.height - 1)};
  gr_translate_rect(&box, c->rect.x1, c->rect.y1);
  rm->draw_fill(rm, &box, ((probe_data*)r->data)->colour);
  return 0;
}
int probe_update(gr_rendermgr_t*, gr_control_t* c, gr_renderext_t*) {
  g_updates[c->name ? c->name : ""]++;
  return 0;
}
gr_renderext_handler_t k_probe = {"probe", sizeof(probe_data), k_probe_args, probe_parse, probe_render, nullptr,
                                  nullptr, nullptr, nullptr, probe_update, {nullptr, nullptr}};

const char* k_model = R"(<model version="2.0"><dimension width="200" height="100"/>
<data key="col" value="1" format="4u1"/>
<layers><layer name="L" width="200" height="100">
  <control name="A" x="10" y="10" width="20" height="20"><render handler="probe" dynamic-args="fill=${app:col}"/></control>
  <control name="Z" x="50" y="10" width="10" height="10"><render handler="probe" static-args="alpha=0,fill=5"/></control>
  <control name="U" x="70" y="10" width="10" height="10"><render handler="nosuch"/></control>
  <group name="G" x="100" y="50"><controls>
    <control name="B" x="5" y="5" width="10" height="10"><render handler="probe" static-args="fill=7"/></control>
  </controls></group>
  <table name="T" x="0" y="60" width="60" height="20" rows="2" cols="2">
    <templates><control name="cell" width="30" height="10"><render handler="probe"/></control></templates>
  </table>
  <table name="Far" x="0" y="300" width="60" height="20" rows="2" cols="2">
    <templates><control name="farcell" width="30" height="10"><render handler="probe"/></control></templates>
  </table>
</layer></layers>
<screens><screen name="main" default="1"><instance layer="L"/></screen></screens></model>)";

struct Scene {
  gr_application_t* app;
  gr_layer_instance_t* li;
  gr_layer_t* l;
  gr_rendermgr_t* rm;
  Scene() {
    app = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
    gr_modelmgr_t* mm = app->managers->model;
    mm->rext_add(mm, &k_probe);
    rm = app->managers->render;
    li = gr_application_find_layer_instance(app, "main.L");
    l = li ? li->layer : nullptr;
    g_updates.clear();
  }
  ~Scene() { gr_application_free(app); }
  gr_control_t* c(const char* name) { return gr_layer_find_control(l, name); }
  // Brings every control up to date, as a finished render pass does.
  void settle() {
    gr_rect_t out;
    gr_layer_check_dirty(li, &out, 0);
    for (int i = 0; i < gr_darray_size(l->controls); ++i) {
      gr_control_t* k = *(gr_control_t**)gr_darray_item(l->controls, i);
      gr_control_clear_dirty(k);
      for (int j = 0; k->children && j < gr_darray_size(k->children); ++j)
        gr_control_clear_dirty(*(gr_control_t**)gr_darray_item(k->children, j));
      for (int j = 0; k->table && j < k->table->cell_rows * k->table->cell_cols; ++j)
        gr_control_clear_dirty(k->table->cells[j]);
    }
    gr_layer_clear_dirty(l);
  }
  std::vector<std::string> dirty() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l->dirty.count; ++i) {
      gr_rect_t& r = l->dirty.rects[i];
      out.push_back(std::to_string(r.x1) + "," + std::to_string(r.y1) + "," + std::to_string(r.x2) + "," +
                    std::to_string(r.y2));
    }
    return out;
  }
  void set_u32(const char* key, uint32_t v) { gr_application_set_data_sized(app, key, "4u1", &v, 4); }
  void set_s16(const char* key, int16_t v) { gr_application_set_data_sized(app, key, "2s1", &v, 2); }
};

TEST(ControlRender, DirtyCheckOfLayers) {
  Scene s;
  ASSERT_NE(s.li, nullptr);
  gr_rect_t out;

  // Full redraw: dirty, covering the whole layer.
  EXPECT_EQ(gr_layer_check_dirty(s.li, &out, 2), 1);
  EXPECT_EQ((std::vector<int>{out.x1, out.y1, out.x2, out.y2}), (std::vector<int>{0, 0, 199, 99}));
  // Content bounds: every visible control, and the origin.
  EXPECT_EQ((std::vector<int>{s.l->content.x1, s.l->content.y1, s.l->content.x2, s.l->content.y2}),
            (std::vector<int>{0, 0, 114, 319}));
  // The far table lies outside the layer's window: none of its cells was checked.
  EXPECT_EQ(g_updates.count("Far.1.1") + g_updates.count("Far.2.2"), 0u);
  EXPECT_GT(g_updates["T.1.1"], 0);

  s.settle();
  EXPECT_EQ(gr_layer_check_dirty(s.li, &out, 0), 0);
  EXPECT_TRUE(s.dirty().empty());

  // A bound argument changes: exactly that control's rectangle.
  s.set_u32("col", 9);
  EXPECT_EQ(gr_layer_check_dirty(s.li, &out, 0), 1);
  EXPECT_EQ(s.dirty(), std::vector<std::string>{"10,10,29,29"});
  s.settle();

  // Hidden: the old rectangle once, then nothing; shown again damages it.
  s.set_u32("L.A.grd_hidden", 1);
  gr_layer_check_dirty(s.li, &out, 0);
  EXPECT_EQ(s.dirty(), std::vector<std::string>{"10,10,29,29"});
  s.settle();
  EXPECT_EQ(gr_layer_check_dirty(s.li, &out, 0), 0);
  s.set_u32("L.A.grd_hidden", 0);
  EXPECT_EQ(gr_layer_check_dirty(s.li, &out, 0), 1);
  EXPECT_EQ(s.dirty(), std::vector<std::string>{"10,10,29,29"});
  s.settle();

  // A move: old and new rectangles.
  s.set_s16("L.A.grd_x", 150);
  gr_layer_check_dirty(s.li, &out, 0);
  EXPECT_EQ(s.dirty(), (std::vector<std::string>{"10,10,29,29", "150,10,169,29"}));
  s.settle();

  // A damaged group child damages the group in group coordinates and reaches the
  // layer moved by the group's position.
  gr_control_t* g = s.c("G");
  gr_control_t* b = s.c("G.B");
  ASSERT_TRUE(g && b);
  gr_control_damage_rect(b, nullptr);
  EXPECT_TRUE(g->flags & GR_CTRL_DAMAGED);
  EXPECT_EQ((std::vector<int>{g->damage.x1, g->damage.y1, g->damage.x2, g->damage.y2}),
            (std::vector<int>{5, 5, 14, 14}));
  gr_layer_check_dirty(s.li, &out, 0);
  EXPECT_EQ(s.dirty(), std::vector<std::string>{"105,55,114,64"});
  s.settle();
}

TEST(ControlRender, ScrolledInstanceDropsDamageOutsideItsWindow) {
  Scene s;
  gr_scroll_info_t* fake = (gr_scroll_info_t*)calloc(1, sizeof(gr_scroll_info_t));
  s.li->scroller = fake;  // freed with the instance
  s.li->xoffset = 50;
  gr_layer_set_dlist_bounds(s.li);
  s.settle();
  gr_rect_t inside = {10, 10, 20, 20}, outside = {160, 10, 170, 20};
  gr_layer_add_dirty(s.l, &outside);
  gr_layer_add_dirty(s.l, &inside);
  EXPECT_EQ(s.dirty(), std::vector<std::string>{"10,10,20,20"});
}

TEST(ControlRender, RealiseHitAndRender) {
  Scene s;
  wox_test::LogCapture log;
  wox_test::LevelGuard level(9);
  gr_control_t* a = s.c("A");
  gr_control_t* z = s.c("Z");
  gr_control_t* u = s.c("U");
  gr_control_t* t = s.c("T");
  ASSERT_TRUE(a && z && u && t);

  for (gr_control_t* k : {a, z, u}) {
    gr_control_realize(s.rm, k);
    EXPECT_TRUE(k->flags & GR_CTRL_REALIZED);
    gr_control_unrealize(s.rm, k);
    EXPECT_FALSE(k->flags & GR_CTRL_REALIZED);
  }
  t->table->cur_row = 2;
  t->table->cur_col = 1;
  gr_table_realize(s.rm, t);
  EXPECT_TRUE(gr_table_get_cell(t, 2, 2)->flags & GR_CTRL_REALIZED);
  EXPECT_EQ(t->table->active_row, 2);
  EXPECT_EQ(t->table->active_col, 1);
  gr_table_unrealize(s.rm, t);
  EXPECT_FALSE(gr_table_get_cell(t, 2, 2)->flags & GR_CTRL_REALIZED);
  EXPECT_FALSE(t->flags & GR_CTRL_REALIZED);

  // Inclusive of x2 and y2, moved by a translation.
  struct {
    int x, y, hit;
  } hits[] = {{10, 10, 1}, {29, 29, 1}, {30, 29, 0}, {9, 10, 0}};
  for (auto& h : hits) EXPECT_EQ(gr_control_hit(a, "gre.press", h.x, h.y, nullptr), h.hit) << h.x << "," << h.y;
  gr_rect_t tr = {100, 0, 0, 0};
  EXPECT_EQ(gr_control_hit(a, "gre.press", 129, 29, &tr), 1);
  EXPECT_EQ(gr_control_hit(nullptr, "gre.press", 0, 0, nullptr), 0);
  // A table cell: the point in the table's coordinates; a press makes it current.
  gr_control_t* cell = gr_table_hit(t, "gre.press", 35, 75, nullptr);
  EXPECT_EQ(cell, gr_table_get_cell(t, 2, 2));
  EXPECT_EQ(t->table->cur_row, 2);
  EXPECT_EQ(t->table->cur_col, 2);
  EXPECT_EQ(gr_table_hit(t, "gre.press", 500, 500, nullptr), nullptr);

  // Rendering: alpha 0 draws nothing but clears the change count; an unknown
  // handler is skipped silently.
  gr_control_realize(s.rm, a);
  gr_control_dirty(a, nullptr);  // reads the bound fill colour
  gr_memrender_clear_ops(s.rm);
  gr_control_render(s.rm, 0, a, &a->rect);
  gr_control_render(s.rm, 0, z, &z->rect);
  gr_control_render(s.rm, 0, u, &u->rect);
  std::vector<std::string> ops;
  for (int i = 0; i < gr_memrender_op_count(s.rm); ++i) ops.push_back(gr_memrender_op(s.rm, i));
  EXPECT_EQ(ops, (std::vector<std::string>{"draw_fill 10 10 29 29 0x00000001", "draw_enable 2 4", "draw_disable 2"}));
  EXPECT_EQ(z->rexts->changes, 0u);
  EXPECT_FALSE(a->flags & GR_CTRL_DAMAGED);
  EXPECT_EQ(log.count("nosuch"), 0);
  EXPECT_TRUE(log.has("CONTROL RENDER: A (10x10 29x29)"));

  // The skip flag brings the state up to date without drawing.
  gr_control_damage_rect(a, nullptr);
  gr_memrender_clear_ops(s.rm);
  gr_control_render(s.rm, 1, a, &a->rect);
  EXPECT_EQ(gr_memrender_op_count(s.rm), 0);
  EXPECT_FALSE(a->flags & GR_CTRL_DAMAGED);

  // A group: translated by its position, each child clipped to the dirty area.
  gr_control_t* g = s.c("G");
  gr_rect_t dirty = {100, 50, 109, 59};
  gr_memrender_clear_ops(s.rm);
  EXPECT_EQ(gr_group_render(s.rm, 0, g, &dirty), 1);
  ops.clear();
  for (int i = 0; i < gr_memrender_op_count(s.rm); ++i) ops.push_back(gr_memrender_op(s.rm, i));
  EXPECT_EQ(ops, (std::vector<std::string>{"add_translation 100 50", "add_clip 5 5 9 9",
                                           "draw_fill 5 5 14 14 0x00000007", "remove_clip",
                                           "rem_translation 100 50"}));
  EXPECT_EQ(gr_memrender_pixel(s.rm, 105, 55), 7u);
  EXPECT_EQ(gr_memrender_pixel(s.rm, 110, 60), 0u);
}

}  // namespace
