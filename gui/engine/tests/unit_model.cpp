// The model file parser end to end: the repository's test model loads into the
// expected object tree, and broken models are refused with their messages.
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"

using namespace wox_test;

namespace {

// The repository root, from this file's own path (gui/engine/tests/unit_model.cpp).
std::string source_path(const std::string& rel) {
  // Cuts four components off the path, the file name and three directories:
  // /r/gui/engine/tests/unit_model.cpp becomes /r. This needs a __FILE__ with a directory in front
  // of gui, and moving the file to another depth means changing the count.
  std::string f = __FILE__;
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

// A file that can't be opened gives an empty string and no error, so a missing expected dump shows
// up as a failed comparison.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ModelFile, TestModelLoadsIntoExpectedTree) {
  LevelGuard lg(4);
  LogCapture cap;
  gr_application_t* app = gr_application_create(source_path("gui/engine/tests/data/test_model.gapp").c_str());
  // Prints the engine's own messages before the ASSERT below ends the test, since a null
  // application alone gives no reason.
  if (!app)
    for (auto& l : cap.lines()) ADD_FAILURE() << l.text;
  ASSERT_NE(nullptr, app);
  char* dump = gr_model_dump(app);
  ASSERT_NE(nullptr, dump);
  std::string expected = read_file(source_path("gui/engine/tests/data/test_model.dump"));
  // With WOX_WRITE_DUMP set to a path, the current dump is saved there to become the new expected
  // file. The comparison still runs against the old one, so that run fails if the tree has
  // changed.
  if (getenv("WOX_WRITE_DUMP")) std::ofstream(getenv("WOX_WRITE_DUMP")) << dump;
  EXPECT_EQ(expected, std::string(dump));
  free(dump);
  // These complaints belong to a load that succeeded: the parser reports such elements, then skips
  // them or assumes a default, and carries on.
  for (const char* line : {"Missing format for [title]=[hello], assuming [1s0]", "Variable name missing in <data> block",
                           "Initial value missing for variable novalue",
                           "Control width or height set to zero: control=Z w=0 h=5",
                           "Table top row or column set to zero: T row=0 col=1",
                           "Table datasource set but unsupported source=db", "T: Assigning default table column 1",
                           "Skipping state with no name or image", "Missing action type or input_event",
                           "Data Event Register: [evvar] --> [speed.changed]"})
    EXPECT_TRUE(cap.has(line)) << line;
  gr_datamgr_t* dm = app->managers->data;
  // Keys come in several shapes: a bare name for a model variable, layer.control.name,
  // layer.table.row.column.name for a cell, and screen.layer.name or screen.name. The result is an
  // untyped pointer, so the cast has to match the variable's format.
  EXPECT_EQ(42, *(int32_t*)dm->get_data(dm, "speed", nullptr));
  EXPECT_STREQ("hello", (char*)dm->get_data(dm, "title", nullptr));
  EXPECT_STREQ("OK", (char*)dm->get_data(dm, "L.btn.label", nullptr));
  EXPECT_EQ(7, *(int32_t*)dm->get_data(dm, "L.T.2.3.v", nullptr));
  EXPECT_EQ(3, *(int32_t*)dm->get_data(dm, "main.L.iv", nullptr));
  EXPECT_STREQ("s", (char*)dm->get_data(dm, "main.sv", nullptr));
  EXPECT_EQ(90, app->fps);  // the larger of the default 60 and the animations' 90
  gr_tween_t* tw = (gr_tween_t*)app->managers->model->animation_tween_get(app->managers->model, "ease");
  ASSERT_NE(nullptr, tw);
  EXPECT_FLOAT_EQ(0.3f, ((float*)tw->data)[2]);
  // A tween that could not be used is absent from the lookup, and the caller gets null, not a
  // default.
  EXPECT_EQ(nullptr, app->managers->model->animation_tween_get(app->managers->model, "bad"));

  // The main loop runs on a worker thread and another thread ends it.
  std::thread loop([&] { EXPECT_EQ(0, gr_application_run(app)); });
  // The quit is sent once the loop reports that it is running. This is an EXPECT on
  // purpose-critical ground: an ASSERT would return while the thread is still joinable, and
  // destroying such a std::thread terminates the process.
  EXPECT_TRUE(wait_until([&] { return gr_iomgr_loop_running(app->managers->io) != 0; }));
  std::thread([&] { gr_application_quit(app); }).join();
  // The loop thread uses app, so it must have ended before the application is freed.
  loop.join();
  gr_application_free(app);
}

// Wraps a body in a model element. Attributes are written with single quotes so that they fit into
// C strings without escapes.
std::string model(const std::string& root_attrs, const std::string& body) {
  return "<model " + root_attrs + ">" + body + "</model>";
}

const char* k_dim = "<dimension width='10' height='10'/>";
// Together with k_dim this is a small model that loads: one layer and a default screen showing it.
// The cases below add to it or leave a part out to provoke one refusal at a time.
const char* k_body =
    "<layers><layer name='L'/></layers><screens><screen name='s' default='1'><instance layer='L'/></screen></screens>";

TEST(ModelFile, VersionsAndRequiredParts) {
  // Pairs a model text with whether it loads and the messages it must log. No version at all and
  // 3.9 are accepted, while 4.0 and 0.5 are refused. 65535.1 is reported as -1.1, because 65535
  // read as a signed 16-bit number is -1. The remaining cases lack a dimension, have an empty
  // layer list, show an unknown layer, or are not complete XML.
  struct Case {
    std::string text;
    bool loads;
    std::vector<std::string> lines;
  } cases[] = {
      {model("", std::string(k_dim) + k_body), true, {}},
      {model("version='3.9'", std::string(k_dim) + k_body), true, {}},
      {model("version='4.0'", std::string(k_dim) + k_body), false,
       {"Bundle file version (4.0) incompatible with runtime.", "Can't load model from [string]: -1"}},
      {model("version='0.5'", std::string(k_dim) + k_body), false,
       {"Bundle file version (0.5) incompatible with runtime."}},
      {model("version='65535.1'", std::string(k_dim) + k_body), false,
       {"Bundle file version (-1.1) incompatible with runtime."}},
      {model("", k_body), false, {"Invalid model detected, exiting"}},
      {model("", std::string(k_dim) + "<layers/>" + k_body), false, {"Model has no layers, exiting"}},
      {model("", std::string(k_dim) +
                     "<layers><layer name='L'/></layers><screens><screen name='s'><instance layer='X'/></screen></screens>"),
       false,
       {"Model error: Screen=s has no layers", "Model has no screens, exiting", "Can't load model from [string]: -1"}},
      {"<model", false, {"Invalid model, exiting"}},
      {"", false, {"Invalid model, exiting"}},
  };
  for (auto& c : cases) {
    // A new capture for each case, so a message logged by an earlier model can't satisfy a later
    // one.
    LogCapture cap;
    gr_application_t* app = gr_application_create_args(c.text.c_str(), GR_SOURCE_TEXT, nullptr, 0);
    EXPECT_EQ(c.loads, app != nullptr) << c.text;
    for (auto& l : c.lines) EXPECT_TRUE(cap.has(l)) << c.text << " : " << l;
    // Also reached for refused models, where app is null.
    gr_application_free(app);
  }
}

TEST(ModelFile, FileErrorsAndLimits) {
  LogCapture cap;
  EXPECT_EQ(-1, ezgr_parser_load_file(nullptr, nullptr));
  EXPECT_TRUE(cap.has("Missing model file, exiting"));
  // The process id keeps test runs going on at the same time from using each other's files.
  std::string dir = "/tmp/wox_gui_model_" + std::to_string(getpid());
  EXPECT_EQ(nullptr, gr_application_create((dir + "_missing.gapp").c_str()));
  EXPECT_TRUE(cap.has("File does not exist or can't be read [" + dir + "_missing.gapp], exiting"));
  std::string bad = dir + "_bad.gapp";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loader opens it.
  std::ofstream(bad) << "no xml here";
  EXPECT_EQ(nullptr, gr_application_create(bad.c_str()));
  EXPECT_TRUE(cap.has("Invalid model file [" + bad + "], exiting"));
  // A file over the size limit is refused before it is read.
  {
    std::ofstream big(bad);
    // Seeking past the end and writing one byte makes a file of GR_MAX_MODEL_BYTES + 11 bytes
    // without producing the content. The enclosing block closes the stream before the load.
    big.seekp(GR_MAX_MODEL_BYTES + 10);
    big << ' ';
  }
  EXPECT_EQ(nullptr, gr_application_create(bad.c_str()));
  EXPECT_TRUE(cap.has("larger than 16777216 bytes, refused"));
  unlink(bad.c_str());

  // Oversized tables and keys are refused; the rest of the model loads.
  std::string longkey(GR_MAX_KEY + 1, 'k');
  // T asks for 20000 rows in a single column. U has far shorter sides but would need 1000 * 1000,
  // a million cells.
  std::string text = model("", std::string(k_dim) +
                                   "<data key='" + longkey + "' value='1' format='4s1'/>"
                                   "<layers><layer name='L'><table name='T' rows='20000' cols='1'/>"
                                   "<table name='U' rows='1000' cols='1000'/></layer></layers>"
                                   "<screens><screen name='s' default='1'><instance layer='L'/></screen></screens>");
  gr_application_t* app = gr_application_create_args(text.c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  EXPECT_TRUE(cap.has("Table T with 20000 rows and 1 cols refused"));
  EXPECT_TRUE(cap.has("Table U with 1000 rows and 1000 cols refused"));
  EXPECT_TRUE(cap.has("Data key longer than 4096 bytes, skipped"));
  gr_control_t* t = gr_application_find_control(app, "L.T", nullptr);
  ASSERT_NE(nullptr, t);
  // A refused table stays in the tree as a control without rows, so lookups by name still find it.
  EXPECT_EQ(0, t->table->rows);
  gr_application_free(app);
}

TEST(ModelFile, LaterLayersAndScreensReplaceEarlierOnes) {
  LevelGuard lg(1);
  LogCapture cap;
  std::string text = model("", std::string(k_dim) +
                                   "<layers><layer name='L'><control name='a' width='1' height='1'/></layer>"
                                   "<layer name='L'><control name='b' width='1' height='1'/></layer></layers>"
                                   "<screens><screen name='s'><instance layer='L' x='1'/></screen>"
                                   "<screen name='s' default='1'><instance layer='L' x='2'/></screen></screens>");
  gr_application_t* app = gr_application_create_args(text.c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  EXPECT_TRUE(cap.has("Duplicate layer names [L] detected"));
  EXPECT_TRUE(cap.has("Duplicate screen names [s] detected"));
  // The second layer L replaces the first as a whole. Their controls are not merged, so a is gone
  // and b is there.
  EXPECT_EQ(nullptr, gr_application_find_control(app, "L.a", nullptr));
  EXPECT_NE(nullptr, gr_application_find_control(app, "L.b", nullptr));
  gr_datamgr_t* dm = app->managers->data;
  int16_t* x = (int16_t*)dm->get_data(dm, "s.L.grd_x", nullptr);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(2, *x);  // the variable is the surviving instance's
  // The data manager hands out the address of req_x inside the instance itself. Stepping back by
  // the field's offset must therefore give the instance found by name, which shows that the
  // variable was bound again and does not point into the replaced one.
  EXPECT_EQ(gr_application_find_layer_instance(app, "s.L"), (void*)((char*)x - offsetof(gr_layer_instance_t, req_x)));
  gr_application_free(app);
}

TEST(ModelFile, LoadModelActionSendsLoadAppThenQuit) {
  // The temporary string lives until the end of this full expression, so the pointer from c_str()
  // is valid during the whole call.
  gr_application_t* app = gr_application_create_args(model("", std::string(k_dim) + k_body).c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  std::vector<std::string> seen;
  std::string path;
  void* h = gr_application_add_event_listener(
      app, "*",
      [](gr_application_t*, gr_event_t* ev, void* user) {
        // The lambda captures nothing, as it has to convert to a plain function pointer, so the
        // vector comes in through user. A payload is appended as text after a colon, which relies
        // on it ending in a NUL.
        auto* s = (std::vector<std::string>*)user;
        std::string e = ev->name;
        if (ev->data_size > 0) e += std::string(":") + (const char*)ev->data;
        s->push_back(e);
      },
      &seen);
  // Just the application is filled in. The other context members are null, as the action is
  // invoked directly and not by a control or an event.
  gr_action_context_t ctx = {app, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  gr_arg_map_t* args = gr_parse_arg_list(nullptr, "model=/x/next.gapp");
  gr_actionmgr_t* am = app->managers->action;
  gr_arg_map_t* none = gr_arg_map_create(1);
  am->invoke(am, &ctx, "gra.load_model", none);  // without a model: nothing
  am->invoke(am, &ctx, "gra.load_model", args);
  // Nothing in the engine handles "gre.load_app"; the quit that follows ends the loop.
  EXPECT_EQ(0, gr_application_run(app));
  // The exact list also proves that the invocation without a model left no event behind, and that
  // the quit comes after load_app, so listeners see the path before the loop ends.
  EXPECT_EQ((std::vector<std::string>{"gre.internalinit", "gre.load_app:/x/next.gapp", "gre.quit"}), seen);
  gr_arg_map_destroy(args, gr_arg_map_cb_free, nullptr);
  gr_arg_map_destroy(none, gr_arg_map_cb_free, nullptr);
  gr_application_rem_event_listener(app, h);
  gr_application_free(app);
}

}  // namespace

namespace {

// A 2 by 2 table inside a group. The cell template gives each cell its own variable n with value
// 7, and three actions write 50, 0 or 20000 into the table's row variable when the event of that
// name arrives.
const char* k_table_model = R"(<model version="1.0"><dimension width="200" height="100"/>
<layers><layer name="fg">
 <group name="grp" x="0" y="0"><controls>
  <table name="tab" x="0" y="0" width="40" height="20" rows="2" cols="2">
   <templates><control name="cell" width="20" height="10"><data key="n" value="7" format="4s1"/></control></templates>
   <action type="gra.datachange" input_event="rows50" data="${app:fg.grp.tab.grd_rows}=50"/>
   <action type="gra.datachange" input_event="rows0" data="${app:fg.grp.tab.grd_rows}=0"/>
   <action type="gra.datachange" input_event="huge" data="${app:fg.grp.tab.grd_rows}=20000"/>
  </table>
 </controls></group>
</layer></layers>
<screens><screen name="S" default="1"><instance layer="fg"/></screen></screens></model>)";

// Copies the keys so that the result stays usable after the manager's variables change. The
// returned array is freed here but the strings in it are not, as they are not the caller's.
std::vector<std::string> keys_with(gr_datamgr_t* dm, const char* prefix) {
  int n = 0;
  const char** k = dm->find_for_prefix(dm, prefix, &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(k[i]);
  free(k);
  return out;
}

// Queues the events and then the quit before the loop starts, so one run on this thread handles
// them in order and returns. The ASSERT leaves this helper alone; the calling test goes on.
void run_events(gr_application_t* app, std::vector<const char*> events) {
  for (const char* e : events) gr_application_send_event(app, "fg.grp.tab", e, nullptr, nullptr, 0);
  gr_application_quit(app);
  ASSERT_EQ(0, gr_application_run(app));
}

TEST(Tables, CellVariablesInAGroupCarryTheFullPathAndGoWithTheCells) {
  gr_application_t* app = gr_application_create_args(k_table_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  gr_datamgr_t* dm = app->managers->data;
  ASSERT_NE(nullptr, dm->get_data(dm, "fg.grp.tab.2.1.n", nullptr));
  EXPECT_EQ(7, *(int32_t*)dm->get_data(dm, "fg.grp.tab.2.1.n", nullptr));
  // One variable n in each of the 2 * 2 cells leaves 4 keys, once the table's own grd_ variables
  // and the keys of the template control are taken off.
  EXPECT_EQ(4u, keys_with(dm, "fg.grp.tab.").size() - keys_with(dm, "fg.grp.tab.grd_").size() -
                    keys_with(dm, "fg.grp.tab.cell").size());
  EXPECT_TRUE(keys_with(dm, "fg.tab.").empty());  // no key without the group
  run_events(app, {"rows0"});
  EXPECT_TRUE(keys_with(dm, "fg.grp.tab.1.").empty());
  EXPECT_TRUE(keys_with(dm, "fg.grp.tab.2.").empty());
  gr_application_free(app);
}

TEST(Tables, ATableFreedWhileItsOldCellsWaitForDeletionTakesThemAlong) {
  gr_application_t* app = gr_application_create_args(k_table_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  gr_modelmgr_t* mm = app->managers->model;
  gr_control_t* t = (gr_control_t*)gr_application_find_object(app, "fg.grp.tab", 0);
  ASSERT_NE(nullptr, t);
  gr_model_hold_deletions(mm);  // as inside an event
  // The new grid of 3 * 2 = 6 cells is in place at once, while the four old cells still wait for
  // the release below.
  EXPECT_EQ(0, gr_table_resize(app, t, 3, 2));
  EXPECT_EQ(6, gr_table_cell_count(t));
  gr_control_mark_for_deletion(t);  // listed after its four old cells
  // Works through the held list, where the table follows cells that once belonged to it. Freeing
  // the table must not free those cells a second time.
  gr_model_release_deletions(mm);
  EXPECT_EQ(nullptr, gr_application_find_object(app, "fg.grp.tab", 0));
  gr_application_free(app);
}

TEST(Tables, WritingTheSizeVariablesRebuildsTheGrid) {
  LevelGuard lg(1);
  LogCapture cap;
  gr_application_t* app = gr_application_create_args(k_table_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  gr_datamgr_t* dm = app->managers->data;
  gr_control_t* t = (gr_control_t*)gr_application_find_object(app, "fg.grp.tab", 0);
  ASSERT_NE(nullptr, t);
  // From set_data outside any event.
  int32_t* cols = (int32_t*)malloc(4);
  *cols = 3;
  ASSERT_EQ(0, dm->set_data(dm, "fg.grp.tab.grd_cols", cols, 1, nullptr));
  // The grid follows the write directly, without the main loop: 2 rows by 3 columns.
  EXPECT_EQ(6, gr_table_cell_count(t));
  EXPECT_NE(nullptr, gr_table_get_cell(t, 2, 3));
  // From actions; above the limits the change is refused and the variables show
  // the grid's size again.
  run_events(app, {"rows50", "huge"});
  // rows50 took effect and huge did not, so 50 rows with the 3 columns set earlier make 150 cells.
  EXPECT_EQ(50, t->table->cell_rows);
  EXPECT_EQ(150, gr_table_cell_count(t));
  EXPECT_NE(nullptr, gr_table_get_cell(t, 50, 3));
  // Rows and columns count from 1, which makes 50 the last row and 51 the first one outside.
  EXPECT_EQ(nullptr, gr_table_get_cell(t, 51, 1));
  EXPECT_NE(nullptr, dm->get_data(dm, "fg.grp.tab.50.3.n", nullptr));
  ASSERT_NE(nullptr, dm->get_data(dm, "fg.grp.tab.1.1.n", nullptr));  // the new cell's, kept
  EXPECT_EQ(7, *(int32_t*)dm->get_data(dm, "fg.grp.tab.1.1.n", nullptr));
  EXPECT_TRUE(cap.has("Table [tab] resize to 20000 rows 3 cols refused"));
  // The action had written 20000, and the refusal put the actual size back, so model code reading
  // the variable sees the real grid.
  EXPECT_EQ(50, *(int32_t*)dm->get_data(dm, "fg.grp.tab.grd_rows", nullptr));
  // The text is not compared. The point is that a walk over the whole rebuilt tree completes.
  char* dump = gr_model_dump(app);
  free(dump);
  gr_application_free(app);

  // Down to no rows at all.
  app = gr_application_create_args(k_table_model, GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  dm = app->managers->data;
  t = (gr_control_t*)gr_application_find_object(app, "fg.grp.tab", 0);
  run_events(app, {"rows0"});
  EXPECT_EQ(0, gr_table_cell_count(t));
  // The size variables belong to the table and not to its cells, so they can still be read when
  // the grid is empty.
  EXPECT_EQ(0, *(int32_t*)dm->get_data(dm, "fg.grp.tab.grd_rows", nullptr));
  EXPECT_EQ(nullptr, gr_table_get_cell(t, 1, 1));
  gr_application_free(app);
}

}  // namespace
