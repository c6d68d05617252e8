// Events, greio channels and input injection from scripts, and timers and script
// threads: a greio peer in the test process on real message queues of its own
// names, the application's own queue observed through its dispatched events.
#include <unistd.h>

#include "gui/engine/greio.h"
#include "gui/engine/motion/motion.h"
#include "gui/lua/tests/lua_support.h"

namespace {

using namespace lua_test;

std::string channel(const std::string& tag) { return "luat" + std::to_string(getpid()) + tag; }

struct Msg {
  std::string name, target, format;
  std::vector<uint8_t> data;
};

// Receives one message on a channel this side created.
bool receive(gre_io_t* io, Msg* m) {
  gre_io_buffer_t* b = nullptr;
  if (gre_io_receive(io, &b) < 0 || !b) return false;
  char *t = nullptr, *n = nullptr, *f = nullptr;
  void* d = nullptr;
  int size = gre_io_unserialize(b, &t, &n, &f, &d);
  bool ok = size >= 0 && n;
  if (ok) {
    m->name = n;
    m->target = t ? t : "";
    m->format = f ? f : "";
    m->data.assign((uint8_t*)d, (uint8_t*)d + (d ? size : 0));
  }
  gre_io_free_buffer(b);
  return ok;
}

bool send_to(const std::string& ch, const char* name, const char* format, const void* data, int size) {
  gre_io_t* io = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE);
  if (!io) return false;
  gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, name, format, data, size);
  int rc = b ? gre_io_send(io, b) : -1;
  gre_io_free_buffer(b);
  gre_io_close(io);
  return rc == 0;
}

struct EventLog {
  std::mutex m;
  std::vector<Msg> events;
  static void on(gr_application_t*, gr_event_t* ev, void* u) {
    EventLog* l = (EventLog*)u;
    std::lock_guard<std::mutex> g(l->m);
    Msg msg;
    msg.name = ev->name ? ev->name : "";
    msg.format = ev->format ? ev->format : "";
    if (ev->data && ev->data_size > 0) msg.data.assign((uint8_t*)ev->data, (uint8_t*)ev->data + ev->data_size);
    l->events.push_back(msg);
  }
  std::vector<Msg> named(const std::string& n) {
    std::lock_guard<std::mutex> g(m);
    std::vector<Msg> out;
    for (auto& e : events)
      if (e.name == n) out.push_back(e);
    return out;
  }
};

TEST_F(LuaTest, SendEventReachesAGreioPeer) {
  std::string ch = channel("peer");
  gre_io_t* peer = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  ASSERT_TRUE(peer);
  lua("gre.send_event('app_init', '" + ch + "')");
  Msg m;
  ASSERT_TRUE(receive(peer, &m));
  EXPECT_EQ(m.name, "app_init");
  EXPECT_EQ(m.target, "");
  EXPECT_EQ(m.format, "");
  EXPECT_TRUE(m.data.empty());
  // Only b of the two items is in the table: its four bytes, with the full format.
  on_loop("gre.send_event_data('two', '4u1 a 4u1 b', { b = 7 }, '" + ch + "')");
  ASSERT_TRUE(receive(peer, &m));
  EXPECT_EQ(m.name, "two");
  EXPECT_EQ(m.format, "4u1 a 4u1 b");
  EXPECT_EQ(m.data, (std::vector<uint8_t>{7, 0, 0, 0}));
  // A warning payload of eight 4-byte words and two bytes arrives byte for byte.
  lua("gre.send_event_data('overtake_wrn', '4u8 w 1u2 tail', { w = { 1, 2, 3, 4, 5, 6, 7, 0xffffffff }, tail = { 9, 250 } }, '" +
      ch + "')");
  ASSERT_TRUE(receive(peer, &m));
  ASSERT_EQ(m.data.size(), 34u);
  uint32_t w[8];
  memcpy(w, m.data.data(), 32);
  EXPECT_EQ(w[0], 1u);
  EXPECT_EQ(w[7], 0xffffffffu);
  EXPECT_EQ(m.data[32], 9);
  EXPECT_EQ(m.data[33], 250);
  // The target variant; the default channel from GREIONAME.
  lua("GREIONAME = '" + ch + "' gre.send_event_target('tg', 'some.target') GREIONAME = nil");
  ASSERT_TRUE(receive(peer, &m));
  EXPECT_EQ(m.name, "tg");
  EXPECT_EQ(m.target, "some.target");
  // Without an application, set_data becomes "greio.iodata_set" messages on the default
  // channel: a number as "4u1", a text as "1s0" with its NUL.
  lua("local a = gr_application_t gr_application_t = nil GREIONAME = '" + ch +
      "' gre.set_data({ num = 5 }) gre.set_data({ txt = 'hi' }) gr_application_t = a GREIONAME = nil");
  ASSERT_TRUE(receive(peer, &m));
  EXPECT_EQ(m.name, "greio.iodata_set");
  EXPECT_EQ(m.target, "num");
  EXPECT_EQ(m.format, "4u1");
  EXPECT_EQ(m.data, (std::vector<uint8_t>{5, 0, 0, 0}));
  ASSERT_TRUE(receive(peer, &m));
  EXPECT_EQ(m.target, "txt");
  EXPECT_EQ(m.format, "1s0");
  EXPECT_EQ(m.data, (std::vector<uint8_t>{'h', 'i', 0}));
  // Disconnecting a channel never used logs nothing; a used one is closed.
  h->clear_log();
  lua("gre.greio_disconnect('neverused')");
  EXPECT_EQ(h->count_log("Channel Closed"), 0);
  lua("gre.greio_disconnect('" + ch + "')");
  EXPECT_EQ(h->count_log("Send Channel Closed [" + ch + "]"), 1);
  gre_io_close(peer);
  // Failures of sends.
  h->clear_log();
  lua("gre.send_event('x', 'luatnosuchchannel')");
  EXPECT_EQ(h->count_log("Can't open greio channel luatnosuchchannel"), 1);
  EXPECT_EQ(h->count_log("greio: queue " + gre_io_queue_name_of("luatnosuchchannel") +
                         " cannot be opened for sending: No such file or directory (no receiver has made it)"),
            1);
  EXPECT_NE(lua("return select(2, pcall(gre.send_event, {}))").find("bad argument"), std::string::npos);
  EXPECT_EQ(lua("gre.send_event_data('x', '4u1 a', 5) return 1"), "1");
  EXPECT_EQ(h->count_log("Argument must be a table"), 1);
}

// Lua values into data formats, as send_event_data (and set_data) convert them; the
// bytes are seen at a greio peer. A value that does not convert adds nothing.
TEST_F(LuaTest, ValueConversionTable) {
  std::string ch = channel("conv");
  gre_io_t* peer = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  ASSERT_TRUE(peer);
  struct Case {
    const char* format;
    const char* lua_value;
    std::vector<uint8_t> bytes;  // empty: the conversion fails
  };
  const Case cases[] = {
      {"4u1", "7", {7, 0, 0, 0}},
      {"2s1", "-2", {0xfe, 0xff}},
      {"1u1", "true", {1}},
      {"4s1", "'12'", {12, 0, 0, 0}},
      {"1s0", "'ab'", {'a', 'b', 0}},
      {"1s4", "'abcdef'", {'a', 'b', 'c', 'd'}},
      {"1s4", "'ab'", {'a', 'b', 0, 0}},
      {"2u2", "{ 1, 2 }", {1, 0, 2, 0}},
      {"2u2", "{ 1 }", {}},
      {"2u2", "5", {}},
      {"1u1", "{ 9 }", {9}},
      {"4u1", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.lua_value);
    lua(std::string("gre.send_event_data('conv', '") + c.format + " v', { v = " + c.lua_value + " }, '" + ch + "')");
    Msg m;
    ASSERT_TRUE(receive(peer, &m));
    EXPECT_EQ(m.data, c.bytes);
  }
  gre_io_close(peer);
  lua("gre.greio_disconnect('" + ch + "')");
  // Into a variable: converted into the variable's format, else logged.
  gr_datamgr_t* dm = h->app()->managers->data;
  dm->create_data_entry(dm, "small", "1u1", GR_DATA_OWNED, nullptr);
  lua("gre.set_data({ small = 200 })");
  EXPECT_EQ(*(uint8_t*)dm->get_data(dm, "small", nullptr), 200);
  lua("gre.set_data({ small = {} })");  // a table is not a value: skipped
  EXPECT_EQ(*(uint8_t*)dm->get_data(dm, "small", nullptr), 200);
}

TEST_F(LuaTest, EventsToTheOwnApplicationAreQueuedWithoutAChannel) {
  EventLog log;
  void* handle = gr_application_add_event_listener(h->app(), nullptr, EventLog::on, &log);
  struct Remove {
    gr_application_t* app;
    void* handle;
    ~Remove() { gr_application_rem_event_listener(app, handle); }
  } remove{h->app(), handle};
  // No greio channel known and the application present: its own queue.
  lua("gre.send_event('own.one')");
  ASSERT_TRUE(wait_for([&] { return log.named("own.one").size() == 1; }));
  EXPECT_EQ(lua("return gr_greio_handle_table"), "nil");
  // The touch: a press and, after 100 ms, a release with x 10 and y 20.
  on_loop("gre.touch(10, 20)");
  ASSERT_TRUE(wait_for([&] { return log.named("gre.release").size() == 1; }));
  for (const char* n : {"gre.press", "gre.release"}) {
    auto e = log.named(n);
    ASSERT_EQ(e.size(), 1u) << n;
    ASSERT_EQ(e[0].data.size(), 20u);
    std::vector<uint8_t> want(20, 0);
    want[10] = 10;
    want[12] = 20;
    EXPECT_EQ(e[0].data, want) << n;
    EXPECT_EQ(e[0].format, "4u1 button 4u1 timestamp 2u1 subtype 2s1 x 2s1 y 2s1 z 2s1 id 2s1 state");
  }
  lua("gre.key_down(65) gre.key_up(65) gre.key_repeat(66)");
  ASSERT_TRUE(wait_for([&] { return log.named("gre.keyrepeat").size() == 1; }));
  auto k = log.named("gre.keyrepeat");
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].data, (std::vector<uint8_t>{66, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(log.named("gre.keydown").size(), 1u);
  EXPECT_EQ(log.named("gre.keyup").size(), 1u);
}

TEST_F(LuaTest, ReceiveEventDecodesMessages) {
  std::string ch = channel("rx");
  // A script thread waits on its own channel and keeps what it receives.
  lua("received = {} gre.thread_create(function() for i = 1, 3 do received[i] = gre.receive_event('" + ch +
      "') end end)");
  ASSERT_TRUE(wait_for([&] { return h->count_log("Receive Channel Opened: channel_name = [" + ch + "]") == 1; }));
  const char raw[5] = {1, 2, 0, 4, 5};
  ASSERT_TRUE(send_to(ch, "raw", nullptr, raw, 5));
  const uint8_t items[] = {'A', 200, 0, 0, 0, 'h', 'i', 0, 0};
  ASSERT_TRUE(send_to(ch, "items", "1u1 c 4u1 n 1s0 s", items, 9));
  ASSERT_TRUE(send_to(ch, "empty", nullptr, nullptr, 0));
  ASSERT_TRUE(wait_for([&] { return lua("return received[3] ~= nil") == "true"; }));
  EXPECT_EQ(lua("return received[1].name .. ' ' .. received[1].nbytes .. ' ' .. #received[1].raw_data"), "raw 5 5");
  EXPECT_EQ(lua("return received[1].format == nil and received[1].data == nil"), "true");
  EXPECT_EQ(lua("local d = received[2].data return type(d.c) .. d.c .. ' ' .. d.n .. ' ' .. d.s"), "stringA 200 hi");
  EXPECT_EQ(lua("return received[2].format"), "1u1 c 4u1 n 1s0 s");
  EXPECT_EQ(lua("return received[3].nbytes .. tostring(received[3].raw_data)"), "0nil");
  lua("gre.greio_disconnect('" + ch + "', true)");
  EXPECT_EQ(h->count_log("Receive Channel Closed [" + ch + "]"), 1);
}

TEST_F(LuaTest, TimersFireAndClear) {
  h->clear_log();
  lua("gre.timer_set_timeout(function() end, 0) gre.timer_set_timeout(function() end, -5)");
  EXPECT_EQ(h->count_log("Timeout interval must be > 0"), 2);
  lua("gre.timer_set_timeout(function() end)");
  EXPECT_EQ(h->count_log("Invalid number of arguments (Need function, timeout)"), 1);
  lua("gre.timer_set_timeout(5, 10)");
  EXPECT_EQ(h->count_log("Invalid argument, function provided is not a valid function"), 1);
  // A timeout fires once; its id is then rejected.
  lua("fired = 0 tid = gre.timer_set_timeout(function() fired = fired + 1 end, 20)");
  ASSERT_TRUE(wait_for([&] { return lua("return fired") == "1"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(lua("return fired"), "1");
  lua("gre.timer_clear_timeout(tid)");
  EXPECT_EQ(h->count_log("Invalid or expired timer provided to clear"), 1);
  lua("gre.timer_clear_timeout(nil)");
  EXPECT_EQ(h->count_log("nil timer id provided to clear"), 1);
  // An interval cleared inside its own callback runs no more.
  lua("runs = 0 iid = gre.timer_set_interval(function() runs = runs + 1 if runs == 3 then gre.timer_clear_interval(iid) end end, 10)");
  ASSERT_TRUE(wait_for([&] { return lua("return runs") == "3"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(lua("return runs"), "3");
  EXPECT_EQ(lua("return gre_lua_timer_table[iid]"), "nil");
  // A running interval cleared from outside.
  lua("ticks = 0 t2 = gre.timer_set_interval(function() ticks = ticks + 1 end, 10)");
  ASSERT_TRUE(wait_for([&] { return lua("return ticks >= 2") == "true"; }));
  lua("gre.timer_clear_interval(t2) stopped_at = ticks");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(lua("return ticks == stopped_at"), "true");
  // An error inside a callback is logged and dropped.
  h->clear_log();
  lua("gre.timer_set_timeout(function() error('tick failed') end, 5)");
  ASSERT_TRUE(wait_for([&] { return h->count_log("Problem with timer callback:") == 1; }));
}

TEST_F(LuaTest, ThreadsRunBesideTheMainLoopAndSleep) {
  lua("thread_state = 'started' gre.thread_create(function() os.usleep(1500000) thread_state = 'done' end)");
  // While the thread sleeps the main loop runs Lua.
  h->send("run.sync");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return sync_calls"), "1");
  EXPECT_EQ(lua("return thread_state"), "started");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return lua("return thread_state") == "done"; }));
  // It slept well beyond the first half second (the whole 1.5 s from its start).
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(lua("return select('#', gre.thread_create())"), "0");
  EXPECT_EQ(h->count_log("thread_create: Invalid number of arguments"), 1);
  lua("gre.thread_create(function() error('thread failed') end)");
  ASSERT_TRUE(wait_for([&] { return h->count_log("Failed async lua function call:") == 1; }));
}

TEST_F(LuaTest, TweensAndAnimations) {
  h->clear_log();
  EXPECT_EQ(lua("return select('#', gre.animation_create(0))"), "0");
  EXPECT_EQ(h->count_log("animation_create: fps must be above 0"), 1);
  lua("a1 = gre.animation_create(30) a2 = gre.animation_create(30, nil, function() end)");
  EXPECT_EQ(lua("return tonumber(a2) == tonumber(a1) + 1"), "true");
  EXPECT_EQ(lua("return gre_lua_animation_table[a2] ~= nil"), "true");
  lua("gre.animation_add_step(a1, { key = 'speed', to = 50, duration = 100 })");
  gr_animation_t* a = nullptr;
  {
    std::string id = lua("return a1");
    a = (gr_animation_t*)gr_application_find_animation(h->app(), id.c_str());
  }
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->tasks[GR_TASK_STEP]);
  ASSERT_EQ(gr_darray_size(a->tasks[GR_TASK_STEP]), 1);
  auto* task = *(gr_animation_task_t**)gr_darray_item(a->tasks[GR_TASK_STEP], 0);
  EXPECT_STREQ(task->key, "${app:speed}");
  EXPECT_STREQ(task->to, "50");
  lua("gre.animation_add_step(a1, {})");
  EXPECT_EQ(h->count_log("animation_add_step: A data key must be provided"), 1);
  lua("gre.animation_trigger('nosuch')");
  EXPECT_EQ(h->count_log("animation: Animation (nosuch) not active"), 1);
  lua("gre.animation_destroy(a1)");
  EXPECT_EQ(gr_application_find_animation(h->app(), lua("return a1").c_str()), nullptr);
  // A Lua tween: a number result is the value, anything else gives the third argument.
  lua("gre.animation_create_tween('luahalf', function(t, b, c, d) return b + c * t / d / 2 end)"
      "gre.animation_create_tween('luastr', function(t, b, c, d) return 'x' end)");
  gr_modelmgr_t* mm = h->app()->managers->model;
  auto* half = (gr_tween_t*)mm->animation_tween_get(mm, "luahalf");
  auto* str = (gr_tween_t*)mm->animation_tween_get(mm, "luastr");
  ASSERT_TRUE(half && str);
  EXPECT_FLOAT_EQ(half->fn(50, 10.0f, 20.0f, 100, half->data), 15.0f);
  EXPECT_FLOAT_EQ(str->fn(50, 10.0f, 20.0f, 100, str->data), 20.0f);
  lua("gre.animation_create_tween('luahalf', function() end)");
  EXPECT_EQ(h->count_log("Animation tween already exists"), 1);
}

}  // namespace

namespace {

using namespace lua_test;

// Animations built by a script, played by the animate plugin.
TEST_F(LuaTest, ScriptAnimationsRunWithCompletionCallbacks) {
  lua("done = 0 anim = gre.animation_create(60, nil, function(d) done = done + 1 last_done = d end) "
      "gre.animation_add_step(anim, { key = 'speed', from = 0, to = 50, duration = 60 })");
  lua("gre.animation_trigger(anim)");
  ASSERT_TRUE(wait_for([&] { return lua("return done") == "1"; }));
  EXPECT_EQ(lua("return gre.get_value('speed')"), "50");
  EXPECT_EQ(lua("return last_done == anim"), "true");
  // Not destroyed on completion: it runs again, and so does its function.
  lua("gre.set_value('speed', 0) gre.animation_trigger(anim, { context = 'main.box' })");
  ASSERT_TRUE(wait_for([&] { return lua("return done") == "2"; }));
  EXPECT_EQ(lua("return gre.get_value('speed')"), "50");
  // A long instance started under an id is paused, resumed and stopped by the destroy.
  lua("long = gre.animation_create(60) gre.animation_add_step(long, { key = 'watched', from = 0, to = 1000, duration = 100000 })"
      "gre.animation_trigger(long, { id = 'i1' }) gre.animation_pause(long, { id = 'i1' }) "
      "gre.animation_resume(long, { id = 'i1' })");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(h->count_log("Missing action handler"), 0);
  lua("gre.animation_destroy(long) gre.animation_destroy(anim)");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(gr_application_find_animation(h->app(), lua("return long").c_str()), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // ticks that would find a freed animation
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return next(gre_lua_animation_table) == nil"), "true");
  h->clear_log();
  lua("gre.animation_destroy(anim)");
  EXPECT_EQ(h->count_log("animation_destroy: Animation (" + lua("return anim") + ") not active"), 1);
}

}  // namespace
