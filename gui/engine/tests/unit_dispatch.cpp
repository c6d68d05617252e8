// Event dispatch over a loaded model: the order in which control, layer instance,
// layer, screen and application actions run; the built-in actions; pointer
// tracking; data keys and references resolved against every object kind.
#include <atomic>
#include <mutex>
#include <thread>

#include "gui/engine/motion/motion.h"
#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"

using namespace wox_test;

namespace {

// Points at the vector of the test that is running. Each test sets it before its loop runs and
// clears it afterwards. While it is null, the actions record nothing.
std::vector<std::string>* g_rec = nullptr;
// The vector has no lock, so another thread may wait on this counter but must join the loop before
// it reads the record.
std::atomic<int> g_rec_count{0};  // for waiting from another thread

// Records "id@event", for example "c1@ev", so one vector shows both which action ran and for which
// event.
void rec_action(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  const char* id = (const char*)gr_arg_map_get(args, "id");
  std::string s = id ? id : "?";
  s += std::string("@") + ctx->event->name;
  if (g_rec) g_rec->push_back(s);
  g_rec_count.fetch_add(1);
  const char* del = (const char*)gr_arg_map_get(args, "delete");
  // The control is only marked, because the list being walked belongs to it. Freeing it here would
  // pull that list away from under the dispatcher.
  if (del && ctx->control) gr_control_mark_for_deletion(ctx->control);
}

// Most objects answer "ev" with a "rec" action that carries their own id, so one event reveals the
// dispatch order. L2 lies over L1, L3 is hidden, and a screen shares the name L3 to test lookup.
// c1 is the one control with a focus index.
const char* k_model = R"(<model version="1.0">
<dimension width="100" height="100"/>
<data key="x" value="0" format="4s1"/><data key="y" value="0" format="4s1"/><data key="src" value="9" format="4s1"/>
<data key="next" value="e2" format="1s0"/>
<layers>
 <layer name="L1" width="100" height="50">
  <data key="lv" value="layer" format="1s0"/>
  <control name="c1" x="0" y="0" width="10" height="10" findex="1">
   <data key="v" value="0" format="4s1"/>
   <action type="rec" input_event="ev" data="id=c1"/>
   <action type="rec" input_event="gre.inbound" data="id=c1"/>
   <action type="rec" input_event="gre.outbound" data="id=c1"/>
   <action type="rec" input_event="gre.touch" data="id=c1"/>
   <action type="gra.datachange" input_event="set" data="${control:v}=5"/>
   <action type="rec" input_event="del" data="id=c1,delete=1"/>
   <action type="rec" input_event="del" data="id=c1-after"/>
  </control>
  <control name="c3" x="12" y="0" width="10" height="10">
   <action type="rec" input_event="gre.inbound" data="id=c3"/>
   <action type="rec" input_event="gre.outbound" data="id=c3"/>
   <action type="rec" input_event="gre.touch" data="id=c3"/>
  </control>
  <group name="G" x="30" y="0"><controls>
   <control name="gc" x="0" y="0" width="5" height="5"><action type="rec" input_event="ev" data="id=gc"/></control>
  </controls></group>
  <table name="T" x="0" y="20" width="40" height="10" rows="1" cols="4">
   <templates><control name="cell" width="10" height="10"/></templates>
  </table>
  <action type="rec" input_event="ev" data="id=L1"/>
 </layer>
 <layer name="L2" width="100" height="100">
  <control name="c2" x="50" y="50" width="10" height="10"><action type="rec" input_event="ev" data="id=c2"/></control>
  <action type="rec" input_event="ev" data="id=L2"/>
 </layer>
 <layer name="L3"><action type="rec" input_event="ev" data="id=L3"/></layer>
</layers>
<screens>
 <screen name="S" default="1">
  <data key="title" value="t" format="1s0"/>
  <instance layer="L1" index="0"/>
  <instance layer="L3" index="1" hidden="1"/>
  <instance layer="L2" index="2"/>
  <action type="rec" input_event="ev" data="id=S"/>
 </screen>
 <screen name="L3"><instance layer="L3"/></screen>
</screens>
<action type="rec" input_event="ev" data="id=A"/>
<action type="gra.datachange" input_event="batch" data="${app:x}=1,${app:y}=${app:src}"/>
<action type="gra.sendevent" input_event="e1" data="event=${app:next}"/>
<action type="rec" input_event="e2" data="id=A"/>
<action type="gra.log" input_event="log" data="a=1"/>
<action type="gra.sendevent" input_event="again" data="event=again"/>
</model>)";

// Loads the model anew for each test, registers "rec" and points g_rec at its own vector. The loop
// is not started here: a test queues events and calls run(), or drives the loop from a thread.
struct DispatchFixture : ::testing::Test {
  gr_application_t* app = nullptr;
  std::vector<std::string> rec;
  void SetUp() override {
    g_rec = &rec;
    app = gr_application_create_args(k_model, GR_SOURCE_TEXT, nullptr, 0);
    ASSERT_NE(nullptr, app);
    app->managers->action->add_action(app->managers->action, "rec", rec_action, nullptr);
    // Layer instances carry actions only from their scroll element; give two of
    // them one by hand.
    for (const char* n : {"S.L1", "S.L2"}) {
      gr_layer_instance_t* li = gr_application_find_layer_instance(app, n);
      ASSERT_NE(nullptr, li);
      // The fourth character of "S.L1" is "1", so the instances record themselves as I1 and I2.
      std::string id = std::string("id=I") + n[3];
      li->actions = gr_action_create(app, "rec", gr_parse_arg_list(nullptr, id.c_str()), "ev");
    }
  }
  void TearDown() override {
    gr_application_free(app);
    g_rec = nullptr;
  }
  // Queues the events, then a quit, and runs the loop until the quit.
  void run(std::vector<std::pair<const char*, const char*>> events) {
    // Each pair is the target followed by the event name. A null target sends the event
    // untargeted.
    for (auto& e : events) gr_application_send_event(app, e.first, e.second, nullptr, nullptr, 0);
    gr_application_quit(app);
    ASSERT_EQ(0, gr_application_run(app));
  }
  gr_control_t* ctl(const char* n) { return gr_application_find_control(app, n, nullptr); }
  gr_screenmgr_t* sm() { return app->managers->screen; }
};

TEST_F(DispatchFixture, TargetedAndUntargetedOrder) {
  // A targeted event reaches its target, then the screen and the application. An untargeted one
  // goes through the visible instances from the top down, with the focused control before its
  // instance. An unknown target, or the focused control named as target, gives that same full
  // order.
  struct Case {
    const char* target;
    bool focus;
    std::vector<std::string> want;
  } cases[] = {
      {"L1.c1", false, {"c1@ev", "S@ev", "A@ev"}},
      {"c2", false, {"c2@ev", "S@ev", "A@ev"}},
      {"L1.G.gc", false, {"gc@ev", "S@ev", "A@ev"}},
      {"L2", false, {"L2@ev", "S@ev", "A@ev"}},
      {nullptr, false, {"I2@ev", "L2@ev", "I1@ev", "L1@ev", "S@ev", "A@ev"}},
      {nullptr, true, {"I2@ev", "L2@ev", "c1@ev", "I1@ev", "L1@ev", "S@ev", "A@ev"}},
      {"nosuch", true, {"I2@ev", "L2@ev", "c1@ev", "I1@ev", "L1@ev", "S@ev", "A@ev"}},
      {"L1.c1", true, {"I2@ev", "L2@ev", "c1@ev", "I1@ev", "L1@ev", "S@ev", "A@ev"}},
  };
  for (auto& c : cases) {
    rec.clear();
    // focus_set(null) focuses the first focusable control: forget the focus instead.
    if (c.focus)
      sm()->focus_set(sm(), ctl("L1.c1"));
    else
      gr_screen_focus_forget(sm(), (gr_control_t*)sm()->focus_get(sm()));
    gr_event_t ev = {"ev", c.target, nullptr, 0, 0, nullptr};
    // Dispatch through the io manager's listeners, as the loop does.
    gr_application_send_event(app, c.target, "ev", nullptr, nullptr, 0);
    (void)ev;
    gr_application_quit(app);
    ASSERT_EQ(0, gr_application_run(app));
    EXPECT_EQ(c.want, rec) << (c.target ? c.target : "(none)") << " focus=" << c.focus;
    // A fresh application per row keeps focus and the earlier quit from carrying over. It also
    // leaves one live application for the framework's own TearDown to free.
    TearDown();
    SetUp();
  }
}

TEST_F(DispatchFixture, DataChangeIsOneBatchAndResolvesAgainstTheControl) {
  // Counts notifications and keys separately. Together they tell one batch of two keys from two
  // batches of one.
  struct Counter {
    int calls = 0;
    int keys = 0;
  } counter;
  gr_datamgr_t* dm = app->managers->data;
  dm->add_listener(
      dm,
      [](gr_datamgr_t*, const char**, int count, void* user) {
        auto* c = (Counter*)user;
        c->calls++;
        c->keys += count;
      },
      &counter);
  // "batch" writes x and y in one notification, and y takes the 9 held by "src". "set" is aimed at
  // c1, so its control reference becomes "L1.c1.v". That makes two calls and three keys.
  run({{nullptr, "batch"}, {"L1.c1", "set"}});
  EXPECT_EQ(1, *(int32_t*)dm->get_data(dm, "x", nullptr));
  EXPECT_EQ(9, *(int32_t*)dm->get_data(dm, "y", nullptr));
  EXPECT_EQ(5, *(int32_t*)dm->get_data(dm, "L1.c1.v", nullptr));
  EXPECT_EQ(2, counter.calls);  // one for the batch of two, one for the control's
  EXPECT_EQ(3, counter.keys);
}

TEST_F(DispatchFixture, SendEventChainsThroughAVariable) {
  // The counter is global and keeps what earlier tests added, so it starts from 0 here.
  g_rec_count = 0;
  // run() would not do here. Its quit is queued before the loop handles "e1", so the "e2" sent
  // from there would land behind the quit. The test quits only once "e2" has been recorded.
  std::thread loop([&] { gr_application_run(app); });
  gr_application_send_event(app, nullptr, "e1", nullptr, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return g_rec_count.load() > 0; }));
  gr_application_quit(app);
  loop.join();
  EXPECT_EQ((std::vector<std::string>{"A@e2"}), rec);
}

// The model answers "again" by sending "again", so the queue never drains by itself. The quit from
// this thread must still be reached between two rounds.
TEST_F(DispatchFixture, SelfChainingEventGoesThroughTheQueueAndQuitStillEndsIt) {
  std::atomic<int> seen{0};
  void* h = gr_application_add_event_listener(
      app, "again", [](gr_application_t*, gr_event_t*, void* u) { ++*(std::atomic<int>*)u; }, &seen);
  std::thread loop([&] { gr_application_run(app); });
  gr_application_send_event(app, nullptr, "again", nullptr, nullptr, 0);
  EXPECT_TRUE(wait_until([&] { return seen.load() > 200; }));  // beyond the nesting limit: no recursion
  gr_application_quit(app);
  loop.join();
  // The listener points at a local of this test while the application lives on until TearDown, so
  // it is removed here.
  gr_application_rem_event_listener(app, h);
}

TEST_F(DispatchFixture, LogActionAndMissingHandler) {
  LevelGuard lg(1);
  LogCapture cap;
  int unknown_calls = 0;
  // The unknown-action handler has no user argument and its lambda cannot capture, so the counter
  // is reached through a static pointer that is set again on every run.
  static int* s_calls;
  s_calls = &unknown_calls;
  app->managers->action->add_unknown_handler(app->managers->action,
                                             [](gr_action_context_t*, const char*, gr_arg_map_t*) { ++*s_calls; });
  // Adds an action of an unregistered type to the same "log" event that the model's own log action
  // listens for. One event therefore exercises both paths.
  gr_action_list_append((gr_action_t**)&app->actions, gr_action_create(app, "no.such", nullptr, "log"));
  run({{nullptr, "log"}});
  // The argument "a=1" is logged as its name and value with a blank between them.
  EXPECT_TRUE(cap.has("Target [qvengine] Message: [a 1]"));
  EXPECT_EQ(1, cap.count("ACTION: Missing action handler [no.such] ... missing a plugin?"));
  EXPECT_EQ(1, unknown_calls);
}

TEST_F(DispatchFixture, ControlDeletedByItsOwnActionIsFreedAfterTheList) {
  gr_control_t* c1 = ctl("L1.c1");
  // The layer's focus list, the focus itself and the pointer state all refer to c1 now. Deleting
  // it must clear each of them, or they would point at freed memory.
  ASSERT_EQ(0, sm()->focus_set(sm(), c1));
  app->pointer_state[GR_PS_IN_CONTROL] = c1;
  gr_layer_t* l1 = (gr_layer_t*)gr_application_find_layer(app, "L1");
  ASSERT_EQ(1, gr_darray_size(l1->focus));
  // c1 has two actions for "del". The first marks the control, after which "c1-after" must not
  // run.
  run({{"L1.c1", "del"}});
  EXPECT_EQ((std::vector<std::string>{"c1@del"}), rec);  // the rest of its list is skipped
  EXPECT_EQ(nullptr, ctl("L1.c1"));
  gr_datamgr_t* dm = app->managers->data;
  EXPECT_EQ(nullptr, dm->get_format(dm, "L1.c1.v"));  // its variables went with it
  EXPECT_EQ(nullptr, sm()->focus_get(sm()));
  EXPECT_EQ(nullptr, app->pointer_state[GR_PS_IN_CONTROL]);
  EXPECT_EQ(0, gr_darray_size(l1->focus));
}

TEST_F(DispatchFixture, MultiTouchDerivesPointEventsWithoutTracking) {
  gr_control_t* c1 = ctl("L1.c1");
  // c1 also keeps its inbound and touch actions from the model, so pointer tracking would show up
  // in the record if it took place.
  for (const char* e : {"gre.mtpress", "gre.mtrelease", "gre.mtmotion"})
    gr_control_add_action(c1, gr_action_create(app, "rec", gr_parse_arg_list(nullptr, "id=c1"), e));
  // Two points: (2, 2) pressed and (3, 3) released, one (4, 4) in state 0.
  int n = 3;
  // The buffer is sized for three points, and their number is stored as a 16-bit value at byte 4.
  std::vector<uint8_t> d((size_t)gr_mt_get_event_data_size(n), 0);
  int16_t np = (int16_t)n;
  memcpy(&d[4], &np, 2);
  // Each row starts with x and y and ends with the state: 1 is the pressed point, 3 the released
  // one. All three points lie inside c1, yet state 0 yields no event.
  int16_t pts[3][5] = {{2, 2, 0, 1, 1}, {3, 3, 0, 2, 3}, {4, 4, 0, 3, 0}};
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < 5; ++a) gr_mt_set_point_element(d.data(), pts[i][a], a, i);
  char* fmt = gr_mt_get_event_fmt_string(app, n);
  gr_application_send_event(app, nullptr, "gre.mtevent", fmt, d.data(), (int)d.size());
  gr_application_send_event(app, nullptr, "gre.mtevent", fmt, d.data(), 10);  // too short
  free(fmt);
  // Opening the capture after the sends is early enough, because the payload size is checked when
  // the loop dispatches the event.
  LevelGuard lg(1);
  LogCapture cap;
  run({});
  EXPECT_EQ((std::vector<std::string>{"c1@gre.mtpress", "c1@gre.mtrelease"}), rec);
  EXPECT_TRUE(cap.has("Event [gre.mtevent] ignored (size mismatch)"));
}

// Builds the 20-byte payload of a pointer event. Button, timestamp and subtype take 4 + 4 + 2
// bytes, so x starts at byte 10 and y at 12. The remaining fields stay zero.
std::vector<uint8_t> pointer(int x, int y) {
  std::vector<uint8_t> d(20, 0);
  int16_t v[2] = {(int16_t)x, (int16_t)y};
  memcpy(&d[10], v, 4);
  return d;
}

TEST_F(DispatchFixture, PointerTrackingAndTouch) {
  const char* fmt = "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state";
  auto send = [&](const char* name, int x, int y) {
    auto d = pointer(x, y);
    gr_application_send_event(app, nullptr, name, fmt, d.data(), (int)d.size());
  };
  LevelGuard lg(1);
  LogCapture cap;
  // c1 covers columns 0 to 9 and c3 columns 12 to 21, both in rows 0 to 9.
  send("gre.motion", 2, 2);    // into c1
  send("gre.motion", 14, 2);   // c1 -> c3
  send("gre.motion", 95, 45);  // out of every control (still in L1 and L2)
  // The pointer was outside, so the press first reports inbound on c1.
  send("gre.press", 2, 2);
  send("gre.release", 2, 2);  // same control: touch
  // c1 is entered again although no outbound was recorded for it: the release before this ended
  // the tracking. The record therefore shows touch followed directly by another inbound.
  send("gre.press", 2, 2);
  send("gre.release", 14, 2);  // another control: no touch
  // Six bytes do not make up the 20 that the format describes, so the event is dropped with a
  // message and leaves nothing in the record.
  gr_application_send_event(app, nullptr, "gre.press", fmt, "short", 6);
  gr_application_quit(app);
  ASSERT_EQ(0, gr_application_run(app));
  EXPECT_EQ((std::vector<std::string>{"c1@gre.inbound", "c1@gre.outbound", "c3@gre.inbound", "c3@gre.outbound",
                                      "c1@gre.inbound", "c1@gre.touch", "c1@gre.inbound", "c1@gre.outbound",
                                      "c3@gre.inbound"}),
            rec);
  EXPECT_TRUE(cap.has("Event [gre.press] ignored (size mismatch)"));
}

TEST_F(DispatchFixture, LookupByNames) {
  EXPECT_NE(nullptr, ctl("L1.G.gc"));
  // A full name has to include the group: "L1.gc" finds nothing, while the bare "gc" is searched
  // for and found inside it.
  EXPECT_EQ(nullptr, gr_application_find_object(app, "L1.gc", 0));
  EXPECT_EQ(ctl("L1.G.gc"), ctl("gc"));
  // Row and column follow the table's name and count from 1. Row 0 and row 2 of this one-row table
  // are therefore not found.
  gr_control_t* cell = (gr_control_t*)gr_application_find_object(app, "L1.T.1.4", 0);
  ASSERT_NE(nullptr, cell);
  EXPECT_EQ(2u, cell->kind);
  EXPECT_EQ(4u, cell->col);
  EXPECT_EQ(nullptr, ctl("T.1.4"));  // a dotted name is a full name
  // A search within a layer takes the name relative to that layer, so here "T.1.4" does find the
  // cell.
  EXPECT_EQ(cell, gr_layer_find_control((gr_layer_t*)gr_application_find_layer(app, "L1"), "T.1.4"));
  EXPECT_EQ(nullptr, gr_application_find_object(app, "L1.T.0.4", 0));
  EXPECT_EQ(nullptr, gr_application_find_object(app, "L1.T.2.1", 0));
  void* o = gr_application_find_object(app, "L3", 0);
  ASSERT_NE(nullptr, o);
  // Every object can be read this way because its kind is stored first, as a 32-bit value.
  EXPECT_EQ(6u, *(uint32_t*)o);  // the screen wins over the layer
  EXPECT_EQ(5u, *(uint32_t*)gr_application_find_object(app, "S.L1", 0));
  // The bare layer name is enough to find the instance of that layer.
  EXPECT_EQ(gr_application_find_layer_instance(app, "S.L2"), gr_application_find_layer_instance(app, "L2"));
  gr_model_context_t ctx;
  EXPECT_EQ(ctl("L1.G.gc"), gr_fqn_to_model_context(app, "L1.G.gc", &ctx));
  char buf[8];
  // "L1.G.gc" and its NUL fill the eight bytes exactly. The result is then the caller's own buffer
  // and must not be freed.
  char* fqn = gr_model_context_to_fqn(&ctx, buf, sizeof buf);
  EXPECT_STREQ("L1.G.gc", fqn);
  EXPECT_EQ(buf, fqn);
  gr_assign_model_context(cell, &ctx);
  EXPECT_EQ(nullptr, ctx.app);  // a cell leaves the context empty
}

TEST_F(DispatchFixture, AttributeVariablesAreCreatedOnFirstRead) {
  gr_datamgr_t* dm = app->managers->data;
  int n = -1;
  // The array of keys belongs to the caller and is freed although nothing matched. The zero count
  // shows that loading the model created no attribute variables for c2.
  const char** keys = dm->find_for_prefix(dm, "L2.c2.grd_", &n);
  free(keys);
  EXPECT_EQ(0, n);
  // This first read creates the control's attribute variables together, so the width can be asked
  // for by format right after it.
  int16_t* x = (int16_t*)dm->get_data(dm, "L2.c2.grd_x", nullptr);
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(50, *x);
  EXPECT_STREQ("2s1", dm->get_format(dm, "L2.c2.grd_width"));
  // Writing the variable writes the control's requested position.
  int16_t v = 7;
  // The variable is bound to the control's own field, so a local can be passed and its value lands
  // in req_rect.
  dm->set_data(dm, "L2.c2.grd_y", &v, 0, nullptr);
  EXPECT_EQ(7, ctl("L2.c2")->req_rect.y1);
  // Layer instances have theirs from the start.
  EXPECT_EQ(255u, *(uint32_t*)dm->get_data(dm, "S.L1.grd_alpha", nullptr));
  EXPECT_EQ(nullptr, dm->get_data(dm, "L1.T.1.1.grd_x", nullptr));  // cells have none
}

TEST_F(DispatchFixture, ReferencesResolveAgainstEveryObjectKind) {
  gr_control_t* c1 = ctl("L1.c1");
  gr_control_t* gc = ctl("L1.G.gc");
  gr_control_t* cell = (gr_control_t*)gr_application_find_object(app, "L1.T.1.4", 0);
  gr_layer_t* l1 = (gr_layer_t*)gr_application_find_layer(app, "L1");
  ASSERT_TRUE(c1 && gc && cell && l1);
  // layer, when given, takes the place of the layer the object belongs to: the same text on c2
  // yields "L2.x" without it and "L1.x" with it. For a cell, a control reference names the table,
  // and the cell form appends row and column.
  struct Case {
    void* object;
    void* layer;
    const char* text;
    const char* want;  // null: the text comes back unchanged
  } cases[] = {
      {nullptr, nullptr, "${app:speed}", "speed"},
      {gc, nullptr, "${control:value}", "L1.G.gc.value"},
      {cell, nullptr, "${control:value}", "L1.T.value"},
      {cell, nullptr, "${cell:control:N}", "L1.T.N.1.4"},
      {c1, nullptr, "${group:value}", nullptr},
      {gc, nullptr, "${group:value}", "L1.G.value"},
      {ctl("L2.c2"), nullptr, "${layer:x}", "L2.x"},
      {ctl("L2.c2"), l1, "${layer:x}", "L1.x"},
      {nullptr, nullptr, "${layer:x}", nullptr},
      {nullptr, nullptr, "${screen:title}", "S.title"},
      {c1, nullptr, "${cell:control:N}", nullptr},
      {nullptr, nullptr, "speed", nullptr},
      {nullptr, nullptr, "${app:unclosed", nullptr},
      {nullptr, nullptr, "${other:x}", nullptr},
  };
  for (auto& c : cases) {
    char* k = resolve_data_key(app, c.object, c.layer, c.text);
    if (c.want) {
      // Ownership depends on the result. A resolved key is a new string the caller frees, while a
      // text that cannot be resolved comes back as the same pointer and must not be freed.
      EXPECT_NE(c.text, k) << c.text;
      EXPECT_STREQ(c.want, k) << c.text;
      free(k);
    } else {
      EXPECT_EQ(c.text, k) << c.text;
    }
  }
  char key[64];
  EXPECT_EQ(5, gr_create_app_data_key(nullptr, 0, "spee"));  // length plus one when only measuring
  EXPECT_EQ(7, gr_create_control_data_key(nullptr, 0, gc, nullptr));
  // The full key "L1.G.gc.N" has 9 characters, and that is returned even though only "L1." and its
  // NUL fit into the four bytes.
  EXPECT_EQ(9, gr_create_control_data_key(key, 4, gc, "N"));  // truncated like snprintf
  EXPECT_STREQ("L1.", key);
  // Here the name follows the cell's position, unlike the "L1.T.N.1.4" that the cell reference
  // gives above.
  gr_create_control_data_key(key, sizeof key, cell, "N");
  EXPECT_STREQ("L1.T.1.4.N", key);
  gr_create_layer_instance_data_key(key, sizeof key, gr_application_find_layer_instance(app, "S.L2"), "N");
  EXPECT_STREQ("S.L2.N", key);
  gr_create_screen_data_key(key, sizeof key, gr_application_find_screen(app, "S"), "N");
  EXPECT_STREQ("S.N", key);
  gr_create_layer_data_key(key, sizeof key, l1, nullptr);
  EXPECT_STREQ("L1", key);
}

TEST_F(DispatchFixture, ReferenceChainsAreFollowedAndBounded) {
  gr_datamgr_t* dm = app->managers->data;
  // The entry is created first because set_data does not create plain variables. The copied text
  // is then handed over to the manager.
  auto set_text = [&](const char* k, const char* v) {
    dm->create_data_entry(dm, k, "1s0", GR_DATA_OWNED, nullptr);
    dm->set_data(dm, k, strdup(v), 1, nullptr);
  };
  set_text("A", "${app:B}");
  set_text("B", "5");
  // C and D refer to each other, so following them has to stop by itself.
  set_text("C", "${app:D}");
  set_text("D", "${app:C}");
  char* last = nullptr;
  // A leads to B, and B holds "5", which is no reference. last receives the name of the variable
  // where the chain ended, as a string the caller frees.
  EXPECT_STREQ("5", (char*)redirect_data_key(app, nullptr, nullptr, "${app:A}", &last));
  EXPECT_STREQ("B", last);
  free(last);
  EXPECT_EQ(nullptr, redirect_data_key(app, nullptr, nullptr, "${app:C}", nullptr));  // a cycle counts as missing
  EXPECT_EQ(nullptr, redirect_data_key(app, nullptr, nullptr, "${app:missing}", nullptr));
  const char* plain = "plain";
  EXPECT_EQ(plain, redirect_data_key(app, nullptr, nullptr, plain, nullptr));
  void* v = nullptr;
  // A result of 1 means the value was converted into a new block, here the text "5" into a 4s1,
  // and the caller frees it. A result of 0, as for "src", points at the stored value, which must
  // not be freed.
  EXPECT_EQ(1, coerce_data_key_into_formatted_value(app, nullptr, "4s1", "${app:A}", &v, nullptr));
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(5, *(int32_t*)v);
  free(v);
  EXPECT_EQ(0, coerce_data_key_into_formatted_value(app, nullptr, "4s1", "src", &v, nullptr));
  EXPECT_EQ(9, *(int32_t*)v);
}

TEST_F(DispatchFixture, ObjectDataByName) {
  gr_control_t* c1 = ctl("L1.c1");
  gr_datamgr_t* dm = app->managers->data;
  int32_t* v = (int32_t*)malloc(sizeof(int32_t));
  *v = 11;
  // The name is relative to the control, so this writes "L1.c1.v". The block is taken over and not
  // freed here.
  EXPECT_EQ(0, gr_set_control_data(c1, "v", v, 1));
  EXPECT_EQ(11, *(int32_t*)gr_get_control_data(c1, "v"));
  EXPECT_STREQ("layer", (char*)gr_get_layer_data((gr_layer_t*)gr_application_find_layer(app, "L1"), "lv"));
  EXPECT_STREQ("t", (char*)gr_get_screen_data(gr_application_find_screen(app, "S"), "title"));
  dm->create_data_entry(dm, "ref", "1s0", GR_DATA_OWNED, nullptr);
  dm->set_data(dm, "ref", strdup("${app:src}"), 1, nullptr);
  EXPECT_EQ(9, *(int32_t*)gr_get_app_data(app, "ref"));  // a stored reference is followed
  // The attribute is written by object and name, and the value ends up in the instance's requested
  // offset.
  EXPECT_EQ(0, gr_dmgr_set_object_attr_int(dm, gr_application_find_layer_instance(app, "S.L1"), "grd_xoffset", -4));
  EXPECT_EQ(-4, gr_application_find_layer_instance(app, "S.L1")->req_xoffset);
  gr_layer_t* owner_layer = nullptr;
  gr_control_t* owner = nullptr;
  // Everything before the attribute name identifies the owner. A key without a dot has no such
  // part and gives -1.
  EXPECT_EQ(0, find_internal_key_owner(app, "L1.G.gc.grd_x", &owner_layer, &owner));
  EXPECT_EQ(ctl("L1.G.gc"), owner);
  EXPECT_EQ(-1, find_internal_key_owner(app, "nodot", &owner_layer, &owner));
}

TEST_F(DispatchFixture, GroupDuplicateCopiesChildrenAndTheirActions) {
  gr_layer_t* l1 = (gr_layer_t*)gr_application_find_layer(app, "L1");
  gr_control_t* g2 = gr_group_duplicate((gr_control_t*)gr_application_find_object(app, "L1.G", 0), l1, "G2");
  ASSERT_NE(nullptr, g2);
  // The copy is not in any layer yet. Only after it has been added can its child be found as
  // "L1.G2.gc".
  ASSERT_EQ(0, gr_layer_add_control(l1, g2));
  gr_control_t* gc2 = ctl("L1.G2.gc");
  ASSERT_NE(nullptr, gc2);
  EXPECT_NE(ctl("L1.G.gc"), gc2);
  EXPECT_EQ(g2, gc2->parent);
  EXPECT_NE(0u, gc2->flags & GR_CTRL_CLONE);
  run({{"L1.G2.gc", "ev"}});
  // The child's action was copied with its arguments, so it still records the id "gc". The record
  // alone does not tell the copy from the original, but the event was aimed at the copy.
  EXPECT_EQ((std::vector<std::string>{"gc@ev", "S@ev", "A@ev"}), rec);
  gr_datamgr_t* dm = app->managers->data;
  // The copy keeps the position of the original group, x = 30.
  EXPECT_EQ(30, *(int16_t*)dm->get_data(dm, "L1.G2.grd_x", nullptr));
}

TEST_F(DispatchFixture, HitTestOrderAndInstanceEdge) {
  // Lists the hits at a point as "kind:name". The kinds seen are 0 control, 1 table, 2 cell, 3
  // group, 4 layer and 5 layer instance. At (15, 25) the ten-pixel cells of table T make it column
  // 2.
  auto names = [&](int x, int y) {
    std::vector<std::string> out;
    gr_darray_t* hits = sm()->object_hit(sm(), nullptr, "gre.press", x, y);
    for (int i = 0; i < gr_darray_size(hits); ++i) {
      void* o = *(void**)gr_darray_item(hits, i);
      out.push_back(std::to_string(*(uint32_t*)o) + ":" + gr_object_name(o));
    }
    // Frees only the list. The objects in it belong to the model.
    gr_darray_free(hits);
    return out;
  };
  // c2 is opaque: the walk of instances stops in L2.
  EXPECT_EQ((std::vector<std::string>{"0:c2", "5:L2", "4:L2"}), names(55, 55));
  // L1 is 100 x 50 at (0, 0): the point (100, 50) still counts as inside it.
  EXPECT_EQ((std::vector<std::string>{"5:L2", "4:L2", "5:L1", "4:L1"}), names(100, 50));
  // One row further down the point leaves L1, so only the full-size L2 remains.
  EXPECT_EQ((std::vector<std::string>{"5:L2", "4:L2"}), names(100, 51));
  // A cell before its table, a group after its child.
  EXPECT_EQ((std::vector<std::string>{"5:L2", "4:L2", "2:T.1.2", "1:T", "5:L1", "4:L1"}), names(15, 25));
  // Group G starts at x = 30, so x = 31 is column 1 of its child gc.
  EXPECT_EQ((std::vector<std::string>{"5:L2", "4:L2", "0:gc", "3:G", "5:L1", "4:L1"}), names(31, 1));
}

TEST(DataKeyText, Utf8AndReverse) {
  uint16_t c = 0;
  // The result is the number of bytes used. C3 A9 carries the bits 3 and 0x29, and 3 * 64 + 0x29
  // gives 0xE9.
  EXPECT_EQ(2, gr_utf8_to_ucs2(&c, "\xC3\xA9", 2));
  EXPECT_EQ(0xE9, c);
  // A four-byte sequence stands for a character beyond 16 bits, which does not fit the result. The
  // next two are refused for a wrong and for an absent second byte.
  EXPECT_EQ(-1, gr_utf8_to_ucs2(&c, "\xF0\x9F\x98\x80", 4));
  EXPECT_EQ(-1, gr_utf8_to_ucs2(&c, "\xC3\x41", 2));
  EXPECT_EQ(-1, gr_utf8_to_ucs2(&c, "\xC3", 1));
  // The length counts bytes, but the text is reversed by characters, so the two bytes of the last
  // one keep their order. With no buffer given, the result is allocated for the caller.
  char* r = gr_reverse_string("ab\xC3\xA9", nullptr, 4);
  // The literal is split because a hex escape takes every hex digit that follows. In one piece,
  // "ba" would be read as part of the escape.
  EXPECT_STREQ("\xC3\xA9" "ba", r);
  free(r);
  EXPECT_EQ(1, gr_isspace(' '));
  EXPECT_EQ(0, gr_isspace('x'));
}

}  // namespace

namespace {

// An action that deletes the control named by its argument "name".
void delete_named(gr_action_context_t* ctx, const char*, gr_arg_map_t* args, void*) {
  const char* n = (const char*)gr_arg_map_get(args, "name");
  gr_control_t* c = n ? (gr_control_t*)gr_application_find_object(ctx->app, n, 0) : nullptr;
  // The lookup can also return a layer, an instance or a screen. Those have higher kinds and are
  // no controls, so they are left alone. As in rec_action, the control is marked and not freed.
  if (c && c->kind <= GR_KIND_GROUP) gr_control_mark_for_deletion(c);
  if (g_rec) g_rec->push_back(std::string("del:") + (n ? n : "?"));
}

// Builds an application from model text and adds the two test actions before any loop runs.
// Returns null when the model cannot be loaded, and the caller frees the result.
gr_application_t* load(const char* text) {
  gr_application_t* app = gr_application_create_args(text, GR_SOURCE_TEXT, nullptr, 0);
  if (app) {
    app->managers->action->add_action(app->managers->action, "rec", rec_action, nullptr);
    app->managers->action->add_action(app->managers->action, "del", delete_named, nullptr);
  }
  return app;
}

// Presses at (x, y), releases, then quits and runs the loop.
void press_release(gr_application_t* app, int x, int y) {
  const char* fmt = "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state";
  auto d = pointer(x, y);
  // Both events are queued before the loop starts, so whatever the press deletes is already gone
  // when the release is dispatched.
  gr_application_send_event(app, nullptr, "gre.press", fmt, d.data(), (int)d.size());
  gr_application_send_event(app, nullptr, "gre.release", fmt, d.data(), (int)d.size());
  gr_application_quit(app);
  ASSERT_EQ(0, gr_application_run(app));
}

TEST(DispatchDeletion, ControlDeletedWhileStillInTheHitListIsSkipped) {
  // "top" lies over "under" and the group "G" (with "gc"); it is not opaque, so
  // one press hits all of them. Its press action deletes the controls below it.
  const char* model = R"(<model version="1.0"><dimension width="100" height="100"/>
<layers><layer name="L">
 <control name="under" x="0" y="0" width="20" height="20">
  <action type="rec" input_event="gre.press" data="id=under"/>
  <action type="rec" input_event="gre.touch" data="id=under"/>
 </control>
 <group name="G" x="0" y="0"><controls>
  <control name="gc" x="0" y="0" width="20" height="20"><action type="rec" input_event="gre.press" data="id=gc"/></control>
 </controls></group>
 <control name="top" x="0" y="0" width="20" height="20" opaque="0">
  <action type="del" input_event="gre.press" data="name=L.under"/>
  <action type="del" input_event="gre.press" data="name=L.G"/>
  <action type="rec" input_event="gre.press" data="id=top"/>
 </control>
</layer></layers>
<screens><screen name="S" default="1"><instance layer="L"/></screen></screens></model>)";
  std::vector<std::string> rec;
  g_rec = &rec;
  gr_application_t* app = load(model);
  ASSERT_NE(nullptr, app);
  // (5, 5) lies in "top", "under" and "gc" alike. "top" deletes the other two while they still
  // wait in the hit list, so neither may record its press, nor "under" its touch. The rest of the
  // actions of "top" still run, as it is not deleted itself.
  press_release(app, 5, 5);
  EXPECT_EQ((std::vector<std::string>{"del:L.under", "del:L.G", "top@gre.press"}), rec);
  EXPECT_EQ(nullptr, gr_application_find_control(app, "L.under", nullptr));
  EXPECT_EQ(nullptr, gr_application_find_object(app, "L.G", 0));
  gr_layer_t* l = (gr_layer_t*)gr_application_find_layer(app, "L");
  // Of the three entries the layer started with, only "top" is left. The group took its child with
  // it.
  EXPECT_EQ(1, gr_darray_size(l->controls));
  gr_application_free(app);
  g_rec = nullptr;
}

TEST(DispatchText, NonTextVariablesNamingEventsAndActionsAreConverted) {
  LevelGuard lg(1);
  LogCapture cap;
  // One "go" runs all the actions in order. Event names come from variables of several number
  // formats, and one action type comes from a variable as well: 5 becomes the type "5", for which
  // no handler exists.
  const char* model = R"(<model version="1.0"><dimension width="100" height="100"/>
<data key="num" value="42" format="4u1"/><data key="neg" value="-7" format="1s1"/>
<data key="act" value="5" format="2u1"/><data key="f" value="2.5" format="4f1"/>
<layers><layer name="L"/></layers>
<screens><screen name="S" default="1"><instance layer="L"/></screen></screens>
<action type="gra.sendevent" input_event="go" data="event=${app:num}"/>
<action type="gra.sendevent" input_event="go" data="event=${app:neg}"/>
<action type="gra.sendevent" input_event="go" data="event=${app:f}"/>
<action type="gra.sendevent" input_event="go" data="event=${app:missing}"/>
<action type="${app:act}" input_event="go"/>
<action type="gra.sendevent" input_event="go" data="event=last"/>
<action type="quit" input_event="last"/>
</model>)";
  gr_application_t* app = load(model);
  ASSERT_NE(nullptr, app);
  std::vector<std::string> seen;
  // Without a name the listener receives every event, so the expected list also contains the
  // engine's own events around the ones under test.
  void* h = gr_application_add_event_listener(
      app, nullptr, [](gr_application_t*, gr_event_t* ev, void* u) { ((std::vector<std::string>*)u)->push_back(ev->name); },
      &seen);
  app->managers->action->add_action(
      app->managers->action, "quit",
      [](gr_action_context_t* ctx, const char*, gr_arg_map_t*, void*) { gr_application_quit(ctx->app); }, nullptr);
  // The events sent by the actions are queued and not run at once, so "42" appears after
  // "gre.init". "last" is sent last and quits, which lets the earlier ones be dispatched first.
  gr_application_send_event(app, nullptr, "go", nullptr, nullptr, 0);
  ASSERT_EQ(0, gr_application_run(app));
  // The numbers in their canonical text; the missing variable sends nothing.
  EXPECT_EQ((std::vector<std::string>{"gre.internalinit", "go", "gre.init", "42", "-7", "2.500000", "last",
                                      "gre.screenshow.pre", "gre.screenshow.post", "gre.quit"}), seen);
  EXPECT_TRUE(cap.has("ACTION: Missing action handler [5]"));
  gr_application_rem_event_listener(app, h);
  gr_application_free(app);
}

}  // namespace

namespace {

// The lock is needed because a listener called on the wrong thread, which is what the test looks
// for, could run at the same time as one on the loop.
struct ThreadSeen {
  std::mutex m;
  std::vector<std::thread::id> ids;
};

TEST(DispatchThreads, AttributeWritesFromAnotherThreadRunOnTheLoop) {
  const char* model = R"(<model version="1.0"><dimension width="100" height="100"/>
<layers><layer name="L">
 <control name="c" x="0" y="0" width="20" height="20"><action type="rec" input_event="gre.press" data="id=c"/></control>
</layer></layers>
<screens><screen name="S" default="1"><instance layer="L"/></screen></screens></model>)";
  gr_application_t* app = load(model);
  ASSERT_NE(nullptr, app);
  gr_datamgr_t* dm = app->managers->data;
  ThreadSeen seen;
  dm->add_listener(
      dm,
      [](gr_datamgr_t*, const char** keys, int n, void* u) {
        ThreadSeen* s = (ThreadSeen*)u;
        for (int i = 0; i < n; ++i)
          if (strcmp(keys[i], "L.c.grd_hidden") == 0) {
            std::lock_guard<std::mutex> g(s->m);
            s->ids.push_back(std::this_thread::get_id());
          }
      },
      &seen);
  std::atomic<bool> started{false};
  std::thread::id loop_id;
  // Gives the loop its own thread, whose id is stored before started is set. The id can then be
  // compared once the thread has been joined.
  std::thread loop([&] {
    loop_id = std::this_thread::get_id();
    started = true;
    gr_application_run(app);
  });
  // The writes have to meet a running loop, because handing them over to its thread is what is
  // being tested.
  ASSERT_TRUE(wait_until([&] { return started.load() && gr_iomgr_loop_running(app->managers->io) == 1; }));
  constexpr int k_writes = 400;
  std::thread writer([&] {
    for (int i = 0; i < k_writes; ++i) {
      uint32_t* v = (uint32_t*)malloc(4);
      *v = (uint32_t)(i % 2);
      // The set succeeds by queueing the write, and the block is taken over with it, so the writer
      // neither frees nor reuses it.
      EXPECT_EQ(0, dm->set_data(dm, "L.c.grd_hidden", v, 1, nullptr));  // the first creates the variables
    }
  });
  const char* fmt = "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state";
  // Keeps the loop busy hit-testing the very control whose attribute the other thread is changing.
  for (int i = 0; i < 200; ++i) {
    auto d = pointer(10, 10);
    gr_application_send_event(app, nullptr, i % 2 ? "gre.release" : "gre.press", fmt, d.data(), (int)d.size());
  }
  writer.join();
  gr_application_quit(app);  // behind every queued write
  loop.join();
  gr_control_t* c = gr_application_find_control(app, "L.c", nullptr);
  ASSERT_NE(nullptr, c);
  // The loop may be read from here now that it has ended. The values alternate between 0 and 1,
  // and the last one, for i = 399, is 1. Writes carried out of order could leave 0.
  EXPECT_EQ((uint32_t)((k_writes - 1) % 2), c->hidden);
  ASSERT_FALSE(seen.ids.empty());
  // No lock is needed any more, as both other threads have been joined.
  for (auto& id : seen.ids) EXPECT_EQ(loop_id, id);
  gr_application_free(app);
}

TEST(DispatchThreads, AWriteQueuedBehindTheQuitIsDroppedWithoutALeak) {
  gr_application_t* app = load(wox_test::mini_model("screen S default\n").c_str());
  ASSERT_NE(nullptr, app);
  gr_datamgr_t* dm = app->managers->data;
  // Static storage outlives the application that is bound to it. It is set again below because the
  // initialiser runs only once, even if the test is repeated in one process.
  static uint32_t storage = 5;
  storage = 5;
  ASSERT_EQ(0, dm->create_data_entry(dm, "L.bound", "4u1", GR_DATA_BOUND, &storage));
  // A handshake: entered tells the test that the loop is inside the listener, and release lets the
  // listener return.
  std::atomic<bool> release{false}, entered{false};
  struct Ctx {
    std::atomic<bool>* release;
    std::atomic<bool>* entered;
  } ctx{&release, &entered};
  void* h = gr_application_add_event_listener(
      app, "hold",
      [](gr_application_t*, gr_event_t*, void* u) {
        Ctx* c = (Ctx*)u;
        *c->entered = true;
        while (!c->release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      &ctx);
  std::thread loop([&] { gr_application_run(app); });
  gr_application_send_event(app, nullptr, "hold", nullptr, nullptr, 0);
  // From here on the loop is blocked in the listener, so the quit and the write are sure to be
  // queued in this order before either is handled.
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  gr_application_quit(app);
  uint32_t* v = (uint32_t*)malloc(4);
  *v = 9;
  // 0 means accepted, not applied. The block now belongs to the manager, even though the write
  // will never be carried out.
  EXPECT_EQ(0, dm->set_data(dm, "L.bound", v, 1, nullptr));  // queued behind the quit
  release = true;
  // The loop stops at the quit and does not reach the write behind it, so storage keeps its 5.
  loop.join();
  EXPECT_EQ(5u, storage);  // never carried out
  gr_application_rem_event_listener(app, h);
  gr_application_free(app);  // frees the pending write (checked by the leak sanitizer)
}

}  // namespace
