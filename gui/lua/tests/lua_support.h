// Shared by the Lua tests: a harness on the Lua test bundle, Lua text run on the
// test's thread or on the main loop, and waits.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/tests/test_support.h"
#include "gui/harness/harness.h"
#include "gui/lua/lua.h"
#include "platform/testsupport/wox_proc.h"

namespace lua_test {

inline const std::string k_data = wox_test::source_path("gui/lua/tests/data");

struct LevelGuard {
  int32_t old = g_debug_log_level;
  LevelGuard() { g_debug_log_level = 9; }
  ~LevelGuard() { g_debug_log_level = old; }
};

// The simulated GPU's interrupt queue, the display semaphores and the device folder are
// named objects: each test process takes a name scope and device folder of its own, so
// that parallel test processes drawing on "dave2d" do not take each other's interrupts.
inline void lua_test_scope() {
  static std::string dir = [] {
    woxJoinNamespace("luat");
    return woxMakeDeviceDir("luat");
  }();
  (void)dir;
}

inline std::unique_ptr<gui_harness::Harness> make(const std::string& bundle,
                                           std::vector<std::pair<std::string, std::string>> engine = {}) {
  lua_test_scope();
  gui_harness::Options o;
  o.engine = std::move(engine);
  std::string err;
  auto h = gui_harness::Harness::create(k_data + "/" + bundle, o, &err);
  EXPECT_TRUE(h) << err;
  if (h) {
    EXPECT_TRUE(h->settle());
  }
  return h;
}

// Runs Lua text on the calling thread under the interpreter lock, on the given state
// (also one the plugin no longer serves) or the plugin's; the text's result as
// Lua's tostring gives it.
inline std::string lua_on(lua_State* L, const std::string& code) {
  if (!L) return "<no interpreter>";
  qv_lua_lock(L);
  int top = lua_gettop(L);
  std::string out;
  if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    out = std::string("error: ") + lua_tostring(L, -1);
  } else {
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, -2);
    lua_call(L, 1, 1);
    out = lua_tostring(L, -1);
  }
  lua_settop(L, top);
  qv_lua_unlock(L);
  return out;
}
inline std::string lua(const std::string& code) { return lua_on(gr_lua_state(), code); }

inline bool wait_for(const std::function<bool()>& cond, int ms = 20000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

struct LuaTest : ::testing::Test {
  LevelGuard level;
  wox_test::LogCapture capture;
  std::unique_ptr<gui_harness::Harness> h;
  void SetUp() override {
    h = make("lua");
    ASSERT_TRUE(h);
    ASSERT_NE(gr_lua_state(), nullptr);
  }
  // Runs Lua text on the main loop (the action "run.chunk") and gives its result.
  std::string on_loop(const std::string& code) {
    lua("chunk_result = nil");
    h->set_text("chunk", code);
    h->send("run.chunk");
    EXPECT_TRUE(h->settle());
    return lua("return chunk_result");
  }
  int log_count(const std::string& part) { return h->count_log(part) + capture.count(part); }
};

}  // namespace lua_test
