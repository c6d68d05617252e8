// The Lua plugin and the gre library in a running application (engine harness,
// memory render manager): script loading, the action "gra.lua" with its context
// table, variables and attributes, events, timers and script threads. Lua text is
// run either on the test's thread (like a script thread: the library hands model
// work to the main loop) or on the main loop through the action "run.chunk".
#include <gtest/gtest.h>
#include <mqueue.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gui/lua/tests/lua_support.h"

namespace {

using namespace lua_test;

// The fixture's SetUp has already started the application, so the scripts have run before the
// first check. Results are read from the Lua globals they left behind. Main comes first because
// byte order puts capitals ahead of lowercase, and b_helper precedes a_first because it is
// required.
TEST_F(LuaTest, ScriptsLoadOnceInNameOrderWithRequireFirst) {
  EXPECT_EQ(lua("return table.concat(load_order, ',')"), "Main,b_helper,a_first");
  // The helper is both required and present in the folder, so a count of 2 here would mean the
  // folder pass ran it again.
  EXPECT_EQ(lua("return helper_runs"), "1");
  EXPECT_EQ(lua("return first_helper_value"), "42");
  EXPECT_EQ(lua("return main_upper_ran"), "true");
  EXPECT_EQ(lua("return string_script_ran"), "true");
  EXPECT_EQ(lua("return hidden_ran"), "nil");
  EXPECT_EQ(lua("return string.upper('x')"), "X");  // the core library is still there
  // Loading happens inside make(), before h is assigned, so these messages are looked up in
  // capture, which the fixture constructs earlier.
  EXPECT_EQ(capture.count("File string.lua collides with Lua core module name"), 1);
  for (const char* f : {"a_first.lua", "b_helper.lua", "string.lua", "Main.LUA"})
    EXPECT_EQ(capture.count(std::string("Loading Lua script [") + f + "]"), 1) << f;
  EXPECT_EQ(capture.count("Loading Lua script [.hidden.lua]"), 0);
  EXPECT_EQ(capture.count("notes.txt"), 0);
  // Interpreter entries.
  EXPECT_NE(lua("return gre.SCRIPT_ROOT"), "nil");
  EXPECT_NE(lua("return gre.SCRIPT_ROOT:find('/scripts$')"), "nil");
  // In a Lua pattern a bare ? is a quantifier and a bare dot matches any character, so both are
  // escaped with % to match the literal text scripts/?.lua; in the path.
  EXPECT_NE(lua("return package.path:find('scripts/%?%.lua;')"), "nil");
  EXPECT_EQ(lua("return type(bit32.band)"), "function");
  EXPECT_NE(lua("local ok, e = pcall(io.popen, 'ls') return e"), "");
  EXPECT_NE(lua("local ok, e = pcall(io.popen, 'ls') return e").find("'popen' not supported"), std::string::npos);
  const char* st = (const char*)gr_string_map_get(h->app()->settings, "luastate");
  ASSERT_TRUE(st);
  EXPECT_NE(std::string(st), "");
}

TEST_F(LuaTest, LoadfileAndDofileReadBundleFiles) {
  EXPECT_EQ(lua("local f = loadfile(gre.SCRIPT_ROOT .. '/b_helper.lua') return type(f)"), "function");
  EXPECT_EQ(lua("return dofile(gre.SCRIPT_ROOT .. '/b_helper.lua').value"), "42");
  // loadfile reports a missing file by returning nil and a message instead of raising an error, so
  // no pcall is needed.
  EXPECT_EQ(lua("local f, e = loadfile('/nonexistent/x.lua') return f == nil and e ~= nil"), "true");
}

TEST_F(LuaTest, SyncActionGetsArgumentsAndContext) {
  h->send("run.sync");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return sync_calls"), "1");
  EXPECT_EQ(lua("return last_legacy"), "DEPRECATED: Use table keys instead");
  EXPECT_EQ(lua("return last_ctx.script"), "on_sync");
  EXPECT_EQ(lua("return last_ctx.extra"), "abc");
  EXPECT_EQ(lua("return last_ctx.spd"), "7");
  // lua() turns each result into text, so the check above would also pass for the string "7"; only
  // the type shows that a number arrived.
  EXPECT_EQ(lua("return type(last_ctx.spd)"), "number");
  EXPECT_EQ(lua("return last_ctx.lbl"), "hello");
  EXPECT_EQ(lua("return last_ctx.context_event"), "run.sync");
  EXPECT_EQ(lua("return last_ctx.context_app"), "");
  EXPECT_EQ(lua("return last_ctx.context_screen"), "S");
  // An absent key comes back as the text "nil", because lua() passes the value through tostring.
  EXPECT_EQ(lua("return last_ctx.context_control"), "nil");
  EXPECT_EQ(lua("return type(last_ctx.context_event_data)"), "table");
  EXPECT_EQ(h->count_log("Lua: [on_sync]"), 1);
  // The function name may come from a variable.
  h->send("run.byref");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return sync_calls"), "2");
  // An action without "script" does nothing.
  h->send("noscript");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return sync_calls"), "2");
}

TEST_F(LuaTest, ContextKeysPerKindOfObject) {
  struct Case {
    const char* event;
    const char* target;
    const char* control, *group, *row, *col, *layer, *target_key;
  };
  // Expected values are texts, with "nil" for a key that must be absent. For the cell,
  // main.tbl.1.1 splits into control main.tbl, row 1 and column 1.
  const Case cases[] = {
      {"ctx.control", "main.box", "main.box", "nil", "nil", "nil", "main", "context_control"},
      {"ctx.child", "main.grp.child", "main.grp.child", "main.grp", "nil", "nil", "main", "context_control"},
      {"ctx.cell", "main.tbl.1.1", "main.tbl", "nil", "1", "1", "main", "context_control"},
      {"ctx.layer", "S.main", "nil", "nil", "nil", "nil", "main", "nil"},
  };
  for (const Case& c : cases) {
    // Clearing the table keeps a case whose action did not run from passing on the context left by
    // the previous case.
    lua("last_ctx = nil");
    h->send(c.event, "", nullptr, 0, c.target);
    ASSERT_TRUE(h->settle());
    SCOPED_TRACE(c.event);
    // This must stop the test on failure: indexing a nil last_ctx would make each later lookup
    // return an error text instead of a value.
    ASSERT_EQ(lua("return type(last_ctx)"), "table");
    EXPECT_EQ(lua("return last_ctx.context_control"), c.control);
    EXPECT_EQ(lua("return last_ctx.context_group"), c.group);
    EXPECT_EQ(lua("return last_ctx.context_row"), c.row);
    EXPECT_EQ(lua("return last_ctx.context_col"), c.col);
    EXPECT_EQ(lua("return last_ctx.context_layer"), c.layer);
  }
  // A group's own action runs when a press meets one of its children.
  lua("last_ctx = nil");
  // The point has to lie on a child of main.grp in the test bundle, so moving that control means
  // changing these coordinates.
  h->press(22, 3);
  ASSERT_TRUE(h->settle());
  ASSERT_EQ(lua("return type(last_ctx)"), "table");
  EXPECT_EQ(lua("return last_ctx.context_event"), "gre.press");
  EXPECT_EQ(lua("return last_ctx.context_group"), "main.grp");
  EXPECT_EQ(lua("return last_ctx.context_layer"), "main");
}

TEST_F(LuaTest, EventDataIsDecodedByItsFormat) {
  // A 4-byte unsigned speed, a text label, a two-element array, then a name that
  // begins with a digit, which ends the decoding.
  std::vector<uint8_t> d(4 + 6 + 4 + 4);
  uint32_t speed = 123456;
  memcpy(d.data(), &speed, 4);
  // Six bytes are five letters and the terminating zero that ends a 1s0 text. Speed fills bytes 0
  // to 3 and the label 4 to 9, so the array starts at 10 and the last field at 14.
  memcpy(d.data() + 4, "fast!", 6);
  int16_t arr[2] = {-3, 9};
  memcpy(d.data() + 10, arr, 4);
  // Each pair is a type and a name: 4u1 is one unsigned 4-byte value, 2s2 two signed 2-byte
  // values. The fields follow one another without padding.
  h->send("run.sync", "4u1 speed 1s0 label 2s2 pair 4u1 9bad", d.data(), (int)d.size());
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return last_ctx.context_event_data.speed"), "123456");
  EXPECT_EQ(lua("return last_ctx.context_event_data.label"), "fast!");
  EXPECT_EQ(lua("return #last_ctx.context_event_data.label"), "5");
  EXPECT_EQ(lua("local p = last_ctx.context_event_data.pair return p[1] .. ',' .. p[2]"), "-3,9");
  EXPECT_EQ(lua("return last_ctx.context_event_data['9bad']"), "nil");
}

TEST_F(LuaTest, FailingFunctionsAreLoggedAndTheLoopGoesOn) {
  h->send("run.fail");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(h->count_log("LUA script failure (entry function: on_fail):"), 1);
  EXPECT_EQ(h->count_log("deliberate failure"), 1);
  // A second event after the failure shows that both the main loop and the interpreter still work.
  h->send("run.sync");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return sync_calls"), "1");
}

TEST_F(LuaTest, AsyncActionRunsOnItsOwnThread) {
  h->send("run.async");
  ASSERT_TRUE(h->settle());
  // settle() covers the main loop, not the script's thread, so the result has to be polled for.
  ASSERT_TRUE(wait_for([&] { return lua("return async_done") == "run.async"; }));
  // next() gives nil only for an empty table. This is a separate wait because the function can set
  // async_done before its thread's entry is removed.
  ASSERT_TRUE(wait_for([&] { return lua("return next(gre_lua_thread_table) == nil") == "true"; }));
  EXPECT_EQ(lua("return gre.get_value('async_seen')"), "1");
  // A failing asynchronous function does not stop the application.
  h->send("run.asyncfail");
  ASSERT_TRUE(h->settle());
  ASSERT_TRUE(wait_for([&] { return lua("return next(gre_lua_thread_table) == nil") == "true"; }));
  h->send("run.sync");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return sync_calls"), "1");
}

// Counts the notifications of "watched" (a data listener), whatever thread runs them.
std::atomic<int> g_notes{0};
// One call may carry several keys, so the whole array is scanned; a null key is skipped because
// strcmp must not receive one.
void watch(gr_datamgr_t*, const char** keys, int count, void*) {
  for (int i = 0; i < count; ++i)
    if (keys[i] && strcmp(keys[i], "watched") == 0) ++g_notes;
}

TEST_F(LuaTest, SyncActionHoldsListenersUntilTheScriptEnds) {
  gr_datamgr_t* dm = h->app()->managers->data;
  // The counter is global and shared with the hold=0 test, so it is reset before the listener is
  // added.
  g_notes = 0;
  dm->add_listener(dm, watch, nullptr);
  h->send("run.changes");
  ASSERT_TRUE(h->settle());
  // The same event gives 2 notifications with hold=0; here the changes are merged into 1.
  EXPECT_EQ(g_notes.load(), 1);
  dm->rem_listener(dm, watch, nullptr);
}

TEST(LuaHold, HoldZeroNotifiesEachChange) {
  LevelGuard level;
  // Plugin options must be given when the application is created, so this test calls make() itself
  // instead of using the fixture.
  auto h = make("lua", {{"lua", "hold=0,vmenv"}});
  ASSERT_TRUE(h);
  gr_datamgr_t* dm = h->app()->managers->data;
  g_notes = 0;
  dm->add_listener(dm, watch, nullptr);
  h->send("run.changes");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(g_notes.load(), 2);
  dm->rem_listener(dm, watch, nullptr);
}

TEST(LuaOptions, UnknownOptionIsLoggedAndOthersApply) {
  LevelGuard level;
  wox_test::LogCapture capture;
  auto h = make("lua", {{"lua", "vmenv,gc,dbg=" + k_data + "/lua/debug/debugger.lua"}});
  ASSERT_TRUE(h);
  EXPECT_EQ(capture.count("Unknown Lua plugin option [vmenv]"), 1);
  // The count is read from n because the # operator is unreliable on a table with nil entries, and
  // arguments 1 and 5 are nil.
  EXPECT_EQ(lua("return debugger_args.n"), "6");
  EXPECT_EQ(lua("return debugger_args[1] == nil and debugger_args[5] == nil"), "true");
  EXPECT_EQ(lua("return debugger_args[6] == gre.SCRIPT_ROOT"), "true");
  h->send("run.sync");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(lua("return sync_calls"), "1");
}

TEST(LuaLoading, BrokenScriptLeavesTheApplicationWithoutInterpreter) {
  LevelGuard level;
  wox_test::LogCapture capture;
  auto h = make("bad");
  ASSERT_TRUE(h);
  // With no interpreter, lua() would only return a placeholder text, so this test relies on the
  // state pointer, the log and the settings.
  EXPECT_EQ(gr_lua_state(), nullptr);
  EXPECT_EQ(capture.count("Problem loading Lua script [b_broken.lua]"), 1);
  EXPECT_EQ(capture.count("LUA failed to load all scripts"), 1);
  // Loading stops at the first broken script, so c_never.lua, which sorts after b_broken.lua, is
  // not reached.
  EXPECT_EQ(capture.count("Loading Lua script [c_never.lua]"), 0);
  EXPECT_EQ(gr_string_map_get(h->app()->settings, "luastate"), nullptr);
  h->send("run.sync");
  ASSERT_TRUE(h->settle());
  EXPECT_GE(h->count_log("Missing action handler [gra.lua]"), 1);
  // The interval timer the first script set finds no interpreter and does nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(h->settle());
}

TEST(LuaLoading, MissingScriptsFolderLeavesAnEmptyInterpreter) {
  LevelGuard level;
  wox_test::LogCapture capture;
  auto h = make("noscripts");
  ASSERT_TRUE(h);
  // Unlike a broken script, a missing folder keeps the interpreter, with the gre library
  // registered in it.
  EXPECT_NE(gr_lua_state(), nullptr);
  // The match ends at errno= so that the test does not depend on the error number.
  EXPECT_EQ(capture.count("Lua script directory doesn't exist[scripts]: errno="), 1);
  EXPECT_EQ(lua("return type(gre.set_data)"), "function");
}

}  // namespace

namespace {

// Two applications in one process: each stops with the interpreter it made, and the one
// still running keeps its own.
TEST(LuaLoading, EachApplicationClosesItsOwnInterpreter) {
  LevelGuard level;
  auto first = make("lua");
  ASSERT_TRUE(first);
  lua_State* a = gr_lua_state();
  auto second = make("lua");
  ASSERT_TRUE(second);
  // gr_lua_state() now gives the interpreter of the application made last, so a had to be saved
  // before the second make().
  lua_State* b = gr_lua_state();
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  // Destroying the first application must close only a and leave the current state pointer at b.
  first.reset();
  EXPECT_EQ(gr_lua_state(), b);
  // Running an action checks that b is usable, which the pointer comparison alone would not show.
  second->send("run.sync");
  ASSERT_TRUE(second->settle());
  EXPECT_EQ(lua("return sync_calls"), "1");
  second.reset();
  EXPECT_EQ(gr_lua_state(), nullptr);
}

}  // namespace
