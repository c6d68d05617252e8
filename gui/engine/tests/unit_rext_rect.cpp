// Render-extension instances (binding, common arguments, copy) and rectangles with
// dirty-rectangle lists.
#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"

using namespace wox_test;

namespace {

struct probe_data {
  // Counts the handler's own arguments, so a test can tell parsing apart from copying.
  int parsed;
  int freed_marker;
};

// The callbacks are plain functions without a user pointer, so they count in globals, which the
// test resets before use.
int g_frees = 0;
int g_copies = 0;

// The common arguments use ids below 12, so the handler's own start at 12. An entry with null
// names ends the table.
const gr_arg_def_t k_probe_args[] = {GR_RENDEREXT_COMMON_ARGS, {12, "label", "1s0"}, {0, nullptr, nullptr}};

// Has to pass the common ids on itself; otherwise rotation and alpha from the model would not
// reach the instance.
void probe_parse(uint32_t id, void* v, gr_renderext_t* r) {
  if (id < 12) gr_renderext_common_parse(id, v, r);
  else ((probe_data*)r->data)->parsed++;
}
int probe_render(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) { return 0; }
void probe_free(gr_renderext_t*) { ++g_frees; }
// Copies the whole data block, so a duplicate shows parsed == 1 without having parsed anything.
void probe_copy(gr_renderext_t* dst, gr_renderext_t* src) {
  ++g_copies;
  *(probe_data*)dst->data = *(probe_data*)src->data;
}

// The second member is the size of the per-instance data that the callbacks reach through r->data.
gr_renderext_handler_t k_probe = {"probe", sizeof(probe_data), k_probe_args, probe_parse, probe_render, nullptr,
                                  nullptr, probe_copy, probe_free, nullptr, {nullptr, nullptr}};
// Same name, but no data and no copy or free callbacks. The test tells the two handlers apart by
// address.
gr_renderext_handler_t k_probe2 = {"probe", 0, k_probe_args, probe_parse, probe_render, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}};

// The rotation of 450 has to be wrapped, x is bound to a variable, and no handler called "never"
// gets registered.
const char* k_model = R"(<model><dimension width="100" height="100"/>
<layers><layer name="L">
 <control name="c" width="20" height="10">
  <render handler="probe" static-args="rotation=450,alpha=128,label=hi" dynamic-args="x=${app:xpos}"/>
  <render handler="never"/>
 </control>
</layer></layers>
<screens><screen name="s" default="1"><instance layer="L"/></screen></screens></model>)";

TEST(RenderExt, BindsAtFirstUseParsesPlainArgumentsAndCopies) {
  LevelGuard lg(1);
  LogCapture cap;
  g_frees = g_copies = 0;
  gr_application_t* app = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  gr_control_t* c = gr_application_find_control(app, "L.c", nullptr);
  ASSERT_NE(nullptr, c);
  gr_renderext_t* r = c->rexts;
  ASSERT_NE(nullptr, r);
  gr_renderext_t* never = r->next;
  ASSERT_NE(nullptr, never);
  EXPECT_EQ(-1, gr_renderext_validate(r));  // not registered yet: stays unbound
  gr_modelmgr_t* mm = app->managers->model;
  // Registered after the model was loaded, so binding can't have happened at load time.
  ASSERT_EQ(0, mm->rext_add(mm, &k_probe2));
  ASSERT_EQ(0, mm->rext_add(mm, &k_probe));  // same name: replaces the earlier one
  EXPECT_TRUE(cap.has("Render extension [probe] registered again"));
  EXPECT_EQ(&k_probe, mm->rext_find(mm, "probe"));
  // Realizing the control looks up the handler by name, binds it and parses the plain arguments.
  EXPECT_EQ(0, gr_control_realize(app->managers->render, c));
  EXPECT_EQ(&k_probe, r->handler);
  EXPECT_FLOAT_EQ(90.0f, r->rotation);
  EXPECT_EQ(128u, r->alpha);
  // Bit 0 is set because alpha is below 255.
  EXPECT_EQ(1u, r->flags & 1);
  EXPECT_EQ(1, ((probe_data*)r->data)->parsed);
  EXPECT_EQ(3u, r->changes);  // created with 1, rotation and alpha changed
  EXPECT_EQ(1, gr_arg_map_get_size(r->args));  // only the bound argument stays
  EXPECT_NE(nullptr, gr_arg_map_get(r->args, "x"));
  EXPECT_EQ(nullptr, never->handler);
  EXPECT_EQ(-1, gr_renderext_validate(never));

  gr_layer_t* l = (gr_layer_t*)gr_application_find_layer(app, "L");
  // Copies the bound instance through probe_copy. The second instance has no handler, so the copy
  // count stays at 1.
  gr_control_t* d = gr_control_duplicate(c, l, "d", 0);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(1, g_copies);
  ASSERT_NE(nullptr, d->rexts);
  EXPECT_FLOAT_EQ(90.0f, d->rexts->rotation);
  EXPECT_EQ(1, ((probe_data*)d->rexts->data)->parsed);
  EXPECT_NE(0u, d->flags & GR_CTRL_CLONE);
  // Once in the layer, the duplicate is freed with the application, which makes two calls of
  // probe_free: one for the original and one for the copy.
  gr_layer_add_control(l, d);
  gr_application_free(app);
  EXPECT_EQ(2, g_frees);
}

TEST(RenderExt, CommonArguments) {
  gr_renderext_t* r = gr_renderext_create(nullptr, "x", nullptr);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(255u, r->alpha);
  EXPECT_EQ(-1, r->width);
  EXPECT_FLOAT_EQ(GR_REXT_UNSET_CENTER, r->rot_center_x);
  // Rotations are brought into one turn: 450 - 360 = 90 and -90 + 360 = 270. Note that -360 gives
  // 360 and not 0.
  struct Case {
    float in, want;
  } rot[] = {{450, 90}, {-90, 270}, {-360, 360}, {370, 10}, {0, 0}};
  for (auto& c : rot) {
    gr_renderext_common_parse(7, &c.in, r);
    EXPECT_FLOAT_EQ(c.want, r->rotation) << c.in;
  }
  // The loop left the rotation at 0, so 10 is a real change. 370 wraps to 10 as well and must not
  // count again, because the comparison is made on the wrapped value.
  uint32_t before = r->changes;
  float ten = 10;
  gr_renderext_common_parse(7, &ten, r);
  float again = 370;
  gr_renderext_common_parse(7, &again, r);  // 370 after 10: no change
  EXPECT_EQ(before + 1, r->changes);
  // Bit 0 of the flags follows alpha in both directions: set at 128, cleared again at 255.
  uint32_t a128 = 128, a255 = 255;
  gr_renderext_common_parse(9, &a128, r);
  EXPECT_EQ(1u, r->flags & 1);
  gr_renderext_common_parse(9, &a255, r);
  EXPECT_EQ(0u, r->flags & 1);
  before = r->changes;
  float cx = 12.5f;
  gr_renderext_common_parse(10, &cx, r);
  // Storing the same value a second time leaves the change counter alone.
  gr_renderext_common_parse(10, &cx, r);
  EXPECT_EQ(before + 1, r->changes);
  // Ids from 12 up belong to the handler, so the common parser ignores them.
  uint32_t id12 = 5;
  gr_renderext_common_parse(12, &id12, r);
  EXPECT_EQ(before + 1, r->changes);
  gr_renderext_free(r);

  // The arguments are alignment, position, size and extent. Centring gives 10 + (20 - 5) / 2 = 17.
  // An item one larger than its extent is at 10 - 0.5, which the integer version rounds down to 9;
  // plain integer division would give 10. Alignment 3 is the far edge: 10 + 20 - 5 = 25.
  EXPECT_EQ(17, gr_renderext_calc_halign(2, 10, 5, 20));
  EXPECT_EQ(9, gr_renderext_calc_halign(2, 10, 21, 20));
  EXPECT_EQ(25, gr_renderext_calc_valign(3, 10, 5, 20));
  EXPECT_EQ(10, gr_renderext_calc_valign(1, 10, 5, 20));
  EXPECT_FLOAT_EQ(9.5f, gr_renderext_calc_halign_f(2, 10, 21, 20));
}

// Both corners are inclusive, so 0 to 99 is 100 pixels wide.
gr_rect_t R(int x1, int y1, int x2, int y2) { return gr_rect_t{(int16_t)x1, (int16_t)y1, (int16_t)x2, (int16_t)y2}; }
// A rectangle to pass by pointer (a ring of temporaries, enough for one call).
const gr_rect_t* P(int x1, int y1, int x2, int y2) {
  // Static, so the pointer outlives the call, but the slot is overwritten after eight more calls.
  // Don't keep the result.
  static gr_rect_t ring[8];
  static int next = 0;
  gr_rect_t* r = &ring[next++ % 8];
  *r = R(x1, y1, x2, y2);
  return r;
}
bool eq(const gr_rect_t& a, const gr_rect_t& b) { return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2; }

TEST(Rect, Operations) {
  gr_rect_t out = R(0, 0, 0, 0);
  // With inclusive corners the two rectangles share column 10, which leaves a result one pixel
  // wide. A clip that ends at 9 shares nothing.
  EXPECT_EQ(1, gr_rect_clip(P(10, 0, 20, 10), P(0, 0, 10, 10), &out));
  EXPECT_TRUE(eq(R(10, 0, 10, 10), out));
  EXPECT_EQ(0, gr_rect_clip(P(10, 0, 20, 10), P(0, 0, 9, 10), &out));
  EXPECT_EQ(0, gr_rect_clip(P(10, 0, 20, 10), P(5, 0, 4, 10), &out));  // empty clip
  gr_rect_t list[3] = {R(0, 0, 1, 1), R(10, 10, 11, 11), R(20, 20, 21, 21)};
  // The rectangle is itself a member of the list, finds itself there and is left unchanged.
  EXPECT_EQ(1, gr_rect_intersect(&list[2], list, 3, 0));
  EXPECT_TRUE(eq(R(20, 20, 21, 21), list[2]));
  EXPECT_EQ(0, gr_rect_intersect(&list[0], nullptr, 3, 1));
  gr_rect_bounds(&out, list, 0);
  EXPECT_TRUE(eq(R(0, 0, 0, 0), out));
  gr_rect_bounds(&out, list, 3);
  EXPECT_TRUE(eq(R(0, 0, 21, 21), out));
  gr_size_t sz;
  // 100 x 50 pixels turned by 90 degrees swap to 50 x 100. At 45 degrees each side is (100 + 50) *
  // 0.7071 = 106.07, rounded up to 107.
  gr_rect_rotate(P(0, 0, 99, 49), &sz, 90);
  EXPECT_EQ(50, sz.width);
  EXPECT_EQ(100, sz.height);
  gr_rect_rotate(P(0, 0, 99, 49), &sz, 45);
  EXPECT_EQ(107, sz.width);
  EXPECT_EQ(107, sz.height);
  EXPECT_EQ(1, gr_point_in_rect(5, 5, &list[0]) == 0);
  EXPECT_EQ(1, gr_rect_in_rect(P(0, 0, 10, 10), P(0, 0, 10, 10)));
}

TEST(Rect, DirtyListMergesClipsAndNeverLosesArea) {
  gr_dirty_list_t d = {};
  gr_rect_t bounds = R(0, 0, 99, 99);
  ASSERT_EQ(0, gr_rect_create_dirty(&d, &bounds, 4));
  EXPECT_EQ(-1, gr_rect_create_dirty(&d, &bounds, 4));  // set up once
  // Clipped to the bounds before it is stored, so -10 becomes 0.
  gr_rect_add_dirty(&d, P(-10, 0, 5, 5));
  EXPECT_TRUE(eq(R(0, 0, 5, 5), d.rects[0]));
  gr_rect_add_dirty(&d, P(100, 0, 120, 5));  // outside: ignored
  gr_rect_add_dirty(&d, P(20, 0, 25, 5));
  EXPECT_EQ(2u, d.count);
  gr_rect_add_dirty(&d, P(5, 0, 20, 1));  // touches both: one box
  ASSERT_EQ(1u, d.count);
  EXPECT_TRUE(eq(R(0, 0, 25, 5), d.rects[0]));
  // Single rows at y = 10, 13, 16 and 19, too far apart to merge. With the box already there they
  // make five, one more than the capacity of 4.
  for (int i = 0; i < 4; ++i) gr_rect_add_dirty(&d, P(0, 10 + 3 * i, 1, 10 + 3 * i));
  EXPECT_EQ(5u, d.count);
  EXPECT_EQ(9u, d.capacity);  // grown by 5
  // Beyond the cap the list collapses into its bounding box.
  for (int i = 0; i < 40; ++i) gr_rect_add_dirty(&d, P(50 + (i % 20) * 2, 30 + (i / 20) * 3, 50 + (i % 20) * 2, 30 + (i / 20) * 3));
  EXPECT_LE(d.count, (uint32_t)GR_DIRTY_MAX);
  gr_rect_t all;
  // The bounding box of the list must still contain the first box and the last pixel added, for i
  // = 39: x = 50 + 19 * 2 = 88, y = 30 + 3 = 33.
  gr_rect_bounds(&all, d.rects, (int)d.count);
  EXPECT_TRUE(gr_rect_in_rect(&all, P(0, 0, 25, 5)));
  EXPECT_TRUE(gr_rect_in_rect(&all, P(88, 33, 88, 33)));
  // The stored rectangles must not overlap one another, or an area would be drawn twice.
  for (uint32_t i = 0; i < d.count; ++i)
    for (uint32_t j = i + 1; j < d.count; ++j) EXPECT_EQ(0, gr_rect_intersect(&d.rects[i], &d.rects[j], 1, 0));
  gr_rect_free_dirty(&d);

  // Allocation failures: set-up reports its own result, growth collapses.
  gr_dirty_list_t f = {};
  gr_rect_fail_alloc(1);
  EXPECT_EQ(GR_DIRTY_NOMEM, gr_rect_create_dirty(&f, &bounds, 4));
  EXPECT_EQ(0u, f.capacity);
  gr_rect_fail_alloc(0);
  // Room for one rectangle only, so the second needs the growth that is made to fail. Both are
  // then kept as one box from 0 to 51, which covers too much rather than losing an area.
  ASSERT_EQ(0, gr_rect_create_dirty(&f, &bounds, 1));
  gr_rect_add_dirty(&f, P(0, 0, 1, 1));
  gr_rect_fail_alloc(1);
  gr_rect_add_dirty(&f, P(50, 50, 51, 51));
  gr_rect_fail_alloc(0);
  ASSERT_EQ(1u, f.count);
  EXPECT_TRUE(eq(R(0, 0, 51, 51), f.rects[0]));
  gr_rect_free_dirty(&f);
}

}  // namespace

namespace {

TEST(FileIo, StdioBackedOperations) {
  gr_fiomgr_t* fm = gr_fiomgr_create_file();
  ASSERT_NE(nullptr, fm);
  EXPECT_EQ(0, fm->init(fm, nullptr, "anything"));
  EXPECT_EQ(0, fm->iterate(fm));
  EXPECT_EQ(nullptr, fm->open(fm, "/nonexistent/wox/file", "r"));
  EXPECT_EQ(nullptr, gr_fiomgr_convert(nullptr));
  // The process id keeps test runs at the same time from sharing a file.
  std::string path = "/tmp/wox_gui_fio_" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs("2.5 rest\nline two\n", f);
  fclose(f);
  gr_fio_handle_t h = fm->open(fm, path.c_str(), "r");
  ASSERT_NE(nullptr, h);
  EXPECT_NE(nullptr, gr_fiomgr_convert(h));
  double d = 0;
  // Returns the number of values converted and stops right after 2.5. The blank is therefore the
  // next character, and pushing it back makes it part of the line read below.
  EXPECT_EQ(1, fm->scan(fm, h, "%lf", &d));
  EXPECT_DOUBLE_EQ(2.5, d);
  EXPECT_EQ(' ', fm->getc(fm, h));
  EXPECT_EQ(' ', fm->ungetc(fm, ' ', h));
  char buf[32];
  EXPECT_STREQ(" rest\n", fm->gets(fm, buf, sizeof buf, h));
  // The first line, "2.5 rest" and its newline, is 9 bytes long.
  EXPECT_EQ(9, fm->tell(fm, h));
  // The last argument is the origin, 2 for the end and 0 for the start. End of file is reported
  // only after a read has failed there, and it does not count as an error.
  EXPECT_EQ(0, fm->seek(fm, h, 0, 2));
  EXPECT_EQ(-1, fm->getc(fm, h));
  EXPECT_NE(0, fm->eof(fm, h));
  EXPECT_EQ(-1, fm->scan(fm, h, "%lf", &d));
  EXPECT_EQ(0, fm->error(fm, h));
  // Seeking back also clears the end-of-file state, so the next read succeeds.
  EXPECT_EQ(0, fm->seek(fm, h, 0, 0));
  EXPECT_EQ(4u, fm->read(fm, buf, 1, 4, h));
  EXPECT_EQ(0, fm->close(fm, h));
  unlink(path.c_str());
  EXPECT_EQ(fm->seek(fm, nullptr, 0, 0), -1);
  fm->fini(fm);
  EXPECT_NE(nullptr, gr_get_fio_mgr(nullptr));  // the process-wide default
}

}  // namespace
