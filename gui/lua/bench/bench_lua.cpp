// Benchmarks of the Lua plugin: one "gra.lua" dispatch with a four-item event
// (context table and decoding) against a bare protected call of the same empty
// function; ten variables set from Lua against ten sets from C; and the
// interpreter lock's hold and wait times (p99) while script threads, asynchronous
// actions and the caller share it.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/model.h"
#include "gui/lua/lua.h"

namespace {

gr_application_t* app() {
  static gr_application_t* a = [] {
    std::string f = __FILE__;  // the test bundle beside this file's folder
    f = f.substr(0, f.rfind('/'));
    f = f.substr(0, f.rfind('/'));
    std::string model = f + "/tests/data/lua/lua.gapp";
    gr_application_t* x = gr_application_create(model.c_str());
    lua_State* L = gr_lua_state();
    qv_lua_lock(L);
    luaL_dostring(L,
                  "function bench_empty(ctx, legacy) end "
                  "function bench_set10() gre.set_data({ b0 = 1, b1 = 2, b2 = 3, b3 = 4, b4 = 5, b5 = 6, b6 = 7, "
                  "b7 = 8, b8 = 9, b9 = 10 }) end");
    qv_lua_unlock(L);
    return x;
  }();
  return a;
}

void BM_GraLuaDispatch(benchmark::State& st) {
  gr_application_t* a = app();
  gr_actionmgr_t* am = a->managers->action;
  gr_arg_map_t* args = gr_arg_map_create(2);
  gr_arg_map_set(args, "script", strdup("bench_empty"));
  uint8_t data[16] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  gr_event_t ev{"bench.ev", nullptr, "4u1 a 4u1 b 4s1 c 4u1 d", 0, 16, data};
  gr_action_context_t ctx{};
  ctx.app = a;
  ctx.screen = gr_current_screen(a);
  ctx.target = a;
  ctx.event = &ev;
  for (auto _ : st) am->invoke(am, &ctx, "gra.lua", args);
  gr_arg_map_destroy(args, gr_arg_map_cb_free, nullptr);
}
BENCHMARK(BM_GraLuaDispatch);

void BM_BarePcall(benchmark::State& st) {
  app();
  lua_State* L = gr_lua_state();
  for (auto _ : st) {
    qv_lua_lock(L);
    lua_getglobal(L, "bench_empty");
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pcall(L, 2, 0, 0);
    qv_lua_unlock(L);
  }
}
BENCHMARK(BM_BarePcall);

void BM_SetData10FromLua(benchmark::State& st) {
  app();
  lua_State* L = gr_lua_state();
  for (auto _ : st) {
    qv_lua_lock(L);
    lua_getglobal(L, "bench_set10");
    lua_pcall(L, 0, 0, 0);
    qv_lua_unlock(L);
  }
}
BENCHMARK(BM_SetData10FromLua);

void BM_SetData10FromC(benchmark::State& st) {
  gr_application_t* a = app();
  const char* keys[10] = {"b0", "b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9"};
  for (auto _ : st) {
    for (int i = 0; i < 10; ++i) {
      int32_t* v = (int32_t*)malloc(4);
      *v = i + 1;
      gr_application_set_data(a, keys[i], "4s1", v);
    }
  }
}
BENCHMARK(BM_SetData10FromC);

// Two script threads (one sleeping in short steps, one busy in Lua) and the caller
// running actions, for one second; the counters give the lock's p99 times.
void BM_LockUnderLoad(benchmark::State& st) {
  gr_application_t* a = app();
  gr_actionmgr_t* am = a->managers->action;
  lua_State* L = gr_lua_state();
  gr_arg_map_t* args = gr_arg_map_create(2);
  gr_arg_map_set(args, "script", strdup("bench_empty"));
  gr_event_t ev{"bench.ev", nullptr, nullptr, 0, 0, nullptr};
  gr_action_context_t ctx{};
  ctx.app = a;
  ctx.event = &ev;
  for (auto _ : st) {
    qv_lua_lock_stats_reset();
    qv_lua_lock(L);
    luaL_dostring(L,
                  "bench_stop = false "
                  "gre.thread_create(function() while not bench_stop do os.usleep(100) end end) "
                  "gre.thread_create(function() while not bench_stop do local t = {} for i = 1, 50 do t[i] = i end "
                  "os.usleep(1) end end)");
    qv_lua_unlock(L);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) am->invoke(am, &ctx, "gra.lua", args);
    qv_lua_lock(L);
    luaL_dostring(L, "bench_stop = true");
    qv_lua_unlock(L);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  st.counters["hold_p99_us"] = qv_lua_lock_hold_us(99);
  st.counters["wait_p99_us"] = qv_lua_lock_wait_us(99);
  gr_arg_map_destroy(args, gr_arg_map_cb_free, nullptr);
}
BENCHMARK(BM_LockUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
