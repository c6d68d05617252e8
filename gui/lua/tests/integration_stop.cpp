// An application stopped while a script thread keeps calling the library: the
// stop waits its bounded time, the application is freed, and the thread's later
// calls (variables, events, resources, attributes) find no application and fail
// cleanly instead of reaching freed managers. Told to end, the thread closes the
// interpreter that was left open for it.
#include "gui/lua/tests/lua_support.h"

namespace {

using namespace lua_test;

const char* k_busy_thread = R"(
  busy_calls, busy_errors, busy_stop = 0, 0, false
  gre.thread_create(function()
    local i = 0
    while not busy_stop do
      i = i + 1
      for _, call in ipairs({
        function() gre.set_value("busy_value", i) end,
        function() return gre.get_value("busy_value") end,
        function() gre.send_event("stress.self") end,
        function() gre.load_resource("image", "none.png") end,
        function() return gre.resolve_data_key("busy_value") end,
      }) do
        local ok = pcall(call)
        if not ok then busy_errors = busy_errors + 1 end
        busy_calls = busy_calls + 1
      end
      os.usleep(200)
    end
  end)
  return true
)";

TEST(LuaStop, ThreadCallingTheLibraryOutlivesItsApplication) {
  LevelGuard level;
  wox_test::LogCapture capture;
  auto h = make("lua");
  ASSERT_TRUE(h);
  lua_State* L = gr_lua_state();
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(lua_on(L, k_busy_thread), "true");
  ASSERT_TRUE(wait_for([&] { return std::stoi(lua_on(L, "return busy_calls")) > 100; }));
  h.reset();
  EXPECT_EQ(gr_lua_state(), nullptr);
  EXPECT_EQ(capture.count("Lua threads still running at stop: the interpreter is left open"), 1);
  // The thread goes on calling the library without an application for a while.
  int calls = std::stoi(lua_on(L, "return busy_calls"));
  EXPECT_TRUE(wait_for([&] { return std::stoi(lua_on(L, "return busy_calls")) > calls + 300; }))
      << lua_on(L, "return busy_calls") << " after " << calls;
  EXPECT_EQ(lua_on(L, "return gr_application_t"), "nil");
  // Told to end, the thread is the last one and closes the interpreter: L is gone then.
  lua_on(L, "busy_stop = true");
  EXPECT_TRUE(wait_for([&] { return capture.count("Lua interpreter left open at stop closed after its last thread") == 1; }));
  // A new application in the same process gets a working interpreter.
  auto again = make("lua");
  ASSERT_TRUE(again);
  EXPECT_EQ(lua("gre.set_value('after_stop', 5) return gre.get_value('after_stop')"), "5");
}

}  // namespace
