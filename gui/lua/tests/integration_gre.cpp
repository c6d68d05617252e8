// The gre library against a running application: variables, attributes, moving,
// cloning and deleting, text measurement, points, resources and the environment,
// each from the main loop and from another thread (which hands the work to the
// loop), plus the failures that are logged instead of raised.
#include "gui/engine/model.h"
#include "gui/lua/tests/lua_support.h"

namespace {

using namespace lua_test;

// The test bundle's colours: the box and the background.
constexpr uint32_t k_box = 0xff0000ff, k_bg = 0xff000000;

// The display's list may finish late on a loaded machine: the shown frame is waited for.
::testing::AssertionResult shows(gui_harness::Harness* h, int x, int y, uint32_t colour) {
  // Polls until the pixel matches or wait_for gives up. The failure text reads the pixel again, so
  // it reports the colour at that later moment.
  if (wait_for([&] { return h->pixel(x, y) == colour; })) return ::testing::AssertionSuccess();
  char text[64];
  snprintf(text, sizeof text, "pixel (%d, %d) is 0x%08x, not 0x%08x", x, y, h->pixel(x, y), colour);
  return ::testing::AssertionFailure() << text;
}

// The script writes through gre and the test reads the data manager directly, so both the stored
// format and the stored bytes are checked, not just what gre hands back.
TEST_F(LuaTest, SetDataCreatesAndConvertsVariables) {
  gr_datamgr_t* dm = h->app()->managers->data;
  // A new key takes its format from the Lua type: 12 becomes "4s1" and 'abc' becomes "1s0". The
  // variable speed already has a format, so the text '99' is converted into it. The entry under
  // the numeric key 1 must not disturb the others.
  lua("gre.set_data({ newnum = 12, newtext = 'abc', flag = true, speed = '99', [1] = 5 })");
  EXPECT_STREQ(dm->get_format(dm, "newnum"), "4s1");
  EXPECT_EQ(*(int32_t*)dm->get_data(dm, "newnum", nullptr), 12);
  EXPECT_STREQ(dm->get_format(dm, "newtext"), "1s0");
  EXPECT_STREQ((const char*)dm->get_data(dm, "newtext", nullptr), "abc");
  // A boolean is stored as a number: true reads back as the 32-bit integer 1.
  EXPECT_EQ(*(int32_t*)dm->get_data(dm, "flag", nullptr), 1);
  EXPECT_EQ(*(int32_t*)dm->get_data(dm, "speed", nullptr), 99);  // into the existing format
  // set_value: pairs; an odd last key is ignored.
  lua("gre.set_value('p1', 1, 'p2', 2, 'p3')");
  EXPECT_EQ(lua("return gre.get_value('p1')"), "1");
  EXPECT_EQ(lua("return gre.get_value('p2')"), "2");
  // A null format means that no variable exists, so the unpaired key p3 created nothing.
  EXPECT_EQ(dm->get_format(dm, "p3"), nullptr);
  lua("gre.set_value('only', 1, 'second')");
  EXPECT_EQ(lua("return gre.get_value('only')"), "1");
  // get_data / get_value.
  EXPECT_EQ(lua("local t = gre.get_data('speed', 'label', 'missing') return t.speed .. t.label .. tostring(t.missing)"),
            "99hellonil");
  // A missing key still takes up its place in the results as nil, so the values stay lined up with
  // the keys asked for.
  EXPECT_EQ(lua("local a, b = gre.get_value('label', 'missing') return a .. tostring(b)"), "hellonil");
  // select('#') counts results, which tells an empty return apart from a returned nil.
  EXPECT_EQ(lua("return select('#', gre.get_data())"), "0");
  // One result per key, also for far more keys than a C function has stack for.
  EXPECT_EQ(lua("local k = {} for i = 1, 2000 do k[i] = (i == 1500) and 'label' or 'missing' .. i end "
                "local r = { gre.get_value(unpack(k)) } return select('#', gre.get_value(unpack(k))) .. r[1500]"),
            "2000hello");
  // The same from the main loop.
  EXPECT_EQ(on_loop("gre.set_data({ loopnum = 3 }) return gre.get_value('loopnum')"), "3");
  // The result is a table indexed by the key as it was passed in, with the resolved name as its
  // value.
  EXPECT_EQ(on_loop("return gre.resolve_data_key('${app:speed}')['${app:speed}']"), "speed");
}

// The steps share one application, so each change stays in force for the checks after it.
TEST_F(LuaTest, AttributesOfControlsGroupsTablesAndLayers) {
  EXPECT_EQ(lua("local a = gre.get_control_attrs('main.box', 'x', 'y', 'width') return a.x .. ',' .. a.y .. ',' .. a.width"),
            "1,2,10");
  // Without a list of names the attributes are still returned, and an unknown one simply reads as
  // nil.
  EXPECT_EQ(lua("local a = gre.get_control_attrs('main.box') return a.height .. ',' .. tostring(a.nosuch)"), "5,nil");
  // The unknown attribute nosuch must not keep x and hidden from being applied.
  lua("gre.set_control_attrs('main.box', { x = 30, hidden = true, nosuch = 4 })");
  ASSERT_TRUE(h->settle());
  // hidden was set as true and comes back as the number 1.
  EXPECT_EQ(lua("local a = gre.get_control_attrs('main.box', 'x', 'hidden') return a.x .. ',' .. a.hidden"), "30,1");
  EXPECT_EQ(lua("return gre.get_group_attrs('main.grp', 'x').x"), "20");
  EXPECT_EQ(lua("return gre.get_table_attrs('main.tbl', 'rows').rows"), "2");
  EXPECT_EQ(lua("return gre.get_layer_attrs('S.main', 'x').x"), "0");
  on_loop("gre.set_layer_attrs('S.main', { x = 4 })");
  EXPECT_EQ(lua("return gre.get_layer_attrs('S.main', 'x').x"), "4");
  // The global variant takes the bare layer name, and the change is seen through the instance
  // S.main.
  lua("gre.set_layer_attrs_global('main', { y = 3 })");
  EXPECT_EQ(lua("return gre.get_layer_attrs('S.main', 'y').y"), "3");
  // Only xoffset: set, and the resize is refused with a log line.
  h->clear_log();
  lua("gre.set_table_attrs('main.tbl', { xoffset = 5 })");
  EXPECT_EQ(lua("return gre.get_table_attrs('main.tbl', 'xoffset').xoffset"), "5");
  EXPECT_EQ(h->count_log("Lua Table Resize: invalid rows/cols: 0x0"), 1);
  // Giving rows alone leaves the columns as they were: the table goes from 2 to 4 rows and still
  // has 3 columns.
  on_loop("gre.set_table_attrs('main.tbl', { rows = 4 })");
  EXPECT_EQ(lua("return gre.get_table_attrs('main.tbl', 'rows', 'cols').rows"), "4");
  EXPECT_EQ(lua("return gre.get_table_attrs('main.tbl', 'rows', 'cols').cols"), "3");
  EXPECT_EQ(lua("local c = gre.get_table_cell_attrs('main.tbl', 1, 2, 'width', 'hidden') return c.width .. ',' .. c.hidden"),
            "10,0");
}

// Positions build on each other here: each move starts from where the previous one left the box or
// the layer.
TEST_F(LuaTest, MoveCloneAndDelete) {
  // The first two numbers are offsets and the third is an absolute x that replaces the current one
  // before the offset is added: 100 + 5 = 105. No absolute y is given, so y stays 2 + 0.
  lua("gre.move_control('main.box', 5, 0, 100)");
  EXPECT_EQ(lua("local a = gre.get_control_attrs('main.box', 'x', 'y') return a.x .. ',' .. a.y"), "105,2");
  // With offsets alone the move is relative: 105 - 5 = 100 and 2 + 3 = 5.
  on_loop("gre.move_control('main.box', -5, 3)");
  EXPECT_EQ(lua("local a = gre.get_control_attrs('main.box', 'x', 'y') return a.x .. ',' .. a.y"), "100,5");
  lua("gre.move_layer('S.main', 2, 2)");
  EXPECT_EQ(lua("return gre.get_layer_attrs('S.main', 'x').x"), "2");
  // A clone appears with its attributes; it may be deleted again, a model object not.
  lua("gre.move_control('main.box', 0, 0, 1, 2)");
  ASSERT_TRUE(h->settle());
  // The layer sits at (2, 2) now.
  lua("gre.clone_control('main.box', 'copy', 'main', { x = 50, y = 20 })");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return gre.get_control_attrs('main.copy', 'x').x"), "50");
  // The clone is at (50, 20) in a layer at (2, 2), so it starts at (52, 22) on the display. With
  // the box's size of 10 by 5, (54, 24) lies inside it.
  EXPECT_TRUE(shows(h.get(), 54, 24, k_box));
  EXPECT_NE(gr_application_find_control(h->app(), "main.copy", nullptr), nullptr);
  h->clear_log();
  lua("gre.delete_control('main.box')");
  EXPECT_EQ(h->count_log("Model object can't be deleted main.box"), 1);
  // The generic delete accepts a clone too, this time called from the main loop.
  on_loop("gre.delete_object('main.copy')");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(shows(h.get(), 54, 24, k_bg));
  // The original must survive the deletion of its clone. It is at (1, 2) in the layer, so (3, 4)
  // on the display, and (5, 6) is inside it.
  EXPECT_TRUE(shows(h.get(), 5, 6, k_box));
  EXPECT_EQ(gr_application_find_control(h->app(), "main.copy", nullptr), nullptr);
  h->clear_log();
  // Deleting the same name again finds nothing, which shows that the name was released along with
  // the object.
  lua("gre.delete_control('main.copy')");
  EXPECT_EQ(h->count_log("Unable to find model object: main.copy"), 1);
}

// The display device stays open for the process: an application that loaded an image
// and ended must leave the next one's frames whole (moves and deletions shown).
TEST_F(LuaTest, ALaterApplicationStillShowsItsChanges) {
  lua("gre.load_image({ 'a.png', 'b.png' })");
  // The first application has to be gone before the next is made. Assigning the result of make
  // directly would build the second while the first was still alive.
  h.reset();
  h = make("lua");
  ASSERT_TRUE(h);
  lua("gre.move_control('main.box', 0, 0, 50, 20)");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(shows(h.get(), 52, 22, k_box));
  // (3, 3) was inside the box at its first place (1, 2), so background here proves that the old
  // area was repainted.
  EXPECT_TRUE(shows(h.get(), 3, 3, k_bg));
  lua("gre.clone_control('main.box', 'copy', 'main', { x = 10, y = 30 })");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(shows(h.get(), 12, 32, k_box));
  lua("gre.delete_control('main.copy')");
  ASSERT_TRUE(h->settle());
  EXPECT_TRUE(shows(h.get(), 12, 32, k_bg));
}

TEST_F(LuaTest, PolyStringEnvAndTime) {
  // Points come either as one list of x/y tables or as two parallel lists of x and y. Each point
  // is followed by a space, including the last.
  EXPECT_EQ(lua("return gre.poly_string({ { x = 1, y = 2 }, { x = 30, y = -4 } })"), "1:2 30:-4 ");
  EXPECT_EQ(lua("return gre.poly_string({ 1, 30 }, { 2, -4 })"), "1:2 30:-4 ");
  // A coordinate longer than four digits keeps its last four, so 123456 is written as 3456.
  EXPECT_EQ(lua("return gre.poly_string({ 123456 }, { -7 })"), "3456:-7 ");
  // Lists of different lengths give no result at all, not even nil.
  EXPECT_EQ(lua("return select('#', gre.poly_string({ 1 }, { 1, 2 }))"), "0");
  // These names are fixed expectations and do not depend on the machine that runs the test.
  EXPECT_EQ(lua("return gre.env('target_os') .. ' ' .. gre.env('target_cpu')"), "vxworks armle");
  EXPECT_EQ(lua("return gre.env('screen_width') .. 'x' .. gre.env('screen_height')"), "80x40");
  EXPECT_EQ(lua("return gre.env('active_screen')"), "S");
  EXPECT_EQ(lua("return tostring(gre.env('nosuch'))"), "nil");
  // A list of names returns a table indexed by name instead of a single value.
  EXPECT_EQ(lua("local t = gre.env({ 'target_os', 'active_screen' }) return t.target_os .. t.active_screen"), "vxworksS");
  EXPECT_EQ(lua("return type(gre.env('mem_stats').heap_used)"), "number");
  EXPECT_EQ(lua("return type(gre.mstime()) .. type(gre.mstime(true))"), "numbernumber");
  gre_app_log(h->app(), 0, "marker");
  lua("gre.log(0, 'from lua')");
  EXPECT_EQ(h->count_log("from lua"), 1);
  // Wrong arguments to gre.log do raise an error, so pcall catches it and select(2, ...) picks out
  // the message.
  EXPECT_NE(lua("return select(2, pcall(gre.log, 'x'))").find("bad argument"), std::string::npos);
}

// Each row is a bad call with the text it must log. The call has to return normally, so that a
// script carries on after it.
TEST_F(LuaTest, FailuresAreLoggedNotRaised) {
  struct Case {
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"gre.set_data(5)", "Argument must be a table"},
      {"gre.get_control_attrs()", "Invalid argument, no key provided"},
      {"gre.get_control_attrs('main.nosuch')", "Can't resolve main.nosuch"},
      {"gre.set_control_attrs('main.box', 5)", "Argument must be a table"},
      {"gre.set_control_attrs('main.nosuch', {})", "Can't resolve main.nosuch"},
      {"gre.get_table_cell_attrs('main.tbl', 1)", "Invalid argument: control, row, col must be provided"},
      {"gre.get_table_cell_attrs('main.box', 1, 1)", "Not a table"},
      {"gre.get_table_cell_attrs('main.tbl', 'a', 1)", "Argument must be an integer"},
      {"gre.get_table_cell_attrs('main.tbl', 9, 1)", "row/col greater than table size"},
      {"gre.move_control(5, 1, 1)", "Argument must be a string"},
      {"gre.move_control('main.box', 'a', 1)", "Argument must be an integer"},
      {"gre.move_control('main.box', 1, 1, 'x')", "Argument must be an integer"},
      {"gre.move_control('main.nosuch', 1, 1)", "Can't resolve main.nosuch"},
      {"gre.clone_control('main.box', 'c')", "clone_control must have at least 3 arguments"},
      {"gre.clone_control(1, 'c', 'main')", "Invalid reference name: Argument must be a string"},
      {"gre.clone_control('main.box', 1, 'main')", "Invalid control name: Argument must be a string"},
      {"gre.clone_control('main.box', 'c', 1)", "Invalid parent name: Argument must be a string"},
      {"gre.clone_control('main.nosuch', 'c', 'main')", "Unable to find reference main.nosuch to clone"},
      {"gre.clone_control('main.tbl', 'c', 'main')", "Unclonable reference main.tbl"},
      {"gre.clone_control('main.box', 'c', 'nolayer')", "Parent object nolayer does not exist"},
      {"gre.delete_control(1)", "Invalid template name: Argument must be a string"},
      {"gre.get_string_size()", "Invalid argument, no font name provided"},
      {"gre.get_string_size('f')", "Invalid argument, no font size provided"},
      {"gre.get_string_size('f', 10)", "Invalid argument, no string provided"},
      {"gre.get_string_size('nosuch.ttf', 10, 'x')", "Invalid argument, unable to find reference to font"},
      {"gre.load_image()", "Invalid arguments"},
      {"gre.load_image(5)", "Invalid argument, no resource name provided"},
      {"gre.load_resource('image')", "Invalid arguments"},
      {"gre.load_resource(1, 'x')", "Invalid argument, no pool name provided"},
      {"gre.load_resource('image', 1)", "Invalid argument, no resource name provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Clearing for each row keeps the count below to that row's own messages, as several rows
    // expect the same text.
    h->clear_log();
    // The appended return is reached only if the call before it did not raise, so "went on" proves
    // that the script continued.
    EXPECT_EQ(lua(std::string(c.code) + " return 'went on'"), "went on");
    EXPECT_EQ(h->count_log(c.text), 1);
  }
  // A long name is cut: the logged text stays within 99 characters.
  h->clear_log();
  lua("gre.get_control_attrs(string.rep('n', 300))");
  for (const std::string& l : h->log())
    if (l.find("Can't resolve") != std::string::npos) {
      // The length is measured from the start of the message, so whatever the log puts in front of
      // it does not count.
      EXPECT_LE(l.size() - l.find("Can't resolve"), 99u);
    }
}

TEST_F(LuaTest, ResourcesAndTextMeasurement) {
  // The bundle's images and font (DejaVu Sans) on the program's render manager.
  const char* has = "function pool_has(pool, part) for k in pairs(gre.walk_pool(pool)) do "
                    "if k:find(part, 1, true) then return true end end return false end";
  // Defined as a Lua global so that later chunks can call it. The plain-text flag of find keeps
  // the dot in names such as a.png from acting as a pattern.
  lua(has);
  lua("gre.load_image({ 'a.png', 'b.png' })");
  EXPECT_EQ(lua("return tostring(pool_has('image', 'a.png')) .. tostring(pool_has('image', 'b.png'))"), "truetrue")
      << lua("local s = '' for k in pairs(gre.walk_pool('image')) do s = s .. k .. ' ' end return s");
  EXPECT_EQ(lua("return gre.walk_pool()['image'] ~= nil"), "true");
  lua("gre.load_resource('font', 'f.ttf')");
  // Without a size the font is entered under size 18. The size is part of the pool key, so loading
  // size 12 below gives an entry of its own.
  EXPECT_EQ(lua("return pool_has('font', 'f.ttf:18')"), "true")
      << lua("local s = '' for k in pairs(gre.walk_pool('font')) do s = s .. k .. ' ' end return s");
  lua("gre.load_resource('font', 'f.ttf', { size = 12 })");
  EXPECT_EQ(lua("return pool_has('font', 'f.ttf:12')"), "true");
  lua("gre.dump_resource('image', 'a.png')");
  // get_string_size agrees with the render manager's own measurement.
  gr_rendermgr_t* r = h->render();
  gr_resourcemgr_t* rm = h->app()->managers->resource;
  gr_font_desc_t desc{};
  desc.one = 1;
  desc.size = 16;
  // The descriptor is passed by address as an integer, so it must be filled in first and stay
  // alive during the call. Its size of 16 matches the script's call below.
  gr_resource_ref_t* ref = rm->get_ref(rm, "font", "f.ttf", (intptr_t)&desc, 0);
  ASSERT_TRUE(ref);
  // The measurement needs the loaded font in the descriptor, and the reference is held until the
  // measurement is done.
  desc.font = rm->get_data(rm, ref);
  gr_extent_line_t line{0, 0};
  int fit = r->extent_text(r, "Hello", 5, &desc, &line);
  rm->release_ref(rm, ref);
  // Both nbytes and num_bytes must equal the count returned by extent_text.
  std::string got = lua("local s = gre.get_string_size('f.ttf', 16, 'Hello') return s.width .. ',' .. s.height .. ',' .. s.nbytes .. ',' .. s.num_bytes");
  EXPECT_EQ(got, std::to_string(line.width) + "," + std::to_string(line.height) + "," + std::to_string(fit) + "," +
                     std::to_string(fit));
}

}  // namespace
