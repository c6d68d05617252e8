// The interpreter lock under load: a greio sender feeds the application's channel
// at about 500 events a second for 10 s, every tenth event an asynchronous action,
// while one script thread waits on a channel of its own (fed as fast) and another
// sleeps and sends to its own application. Every event must be handled, nothing
// may deadlock, and the threads must end when told.
#include <unistd.h>

#include "gui/engine/greio.h"
#include "gui/lua/tests/lua_support.h"

namespace {

using namespace lua_test;

bool send_msg(gre_io_t* io, const char* name, uint32_t n) {
  gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, name, "4u1 n", &n, 4);
  int rc = b ? gre_io_send(io, b) : -1;
  gre_io_free_buffer(b);
  return rc == 0;
}

TEST(LuaLock, ThreadsActionsAndAFeedShareTheInterpreter) {
  LevelGuard level;
  std::string app_ch = "luatapp" + std::to_string(getpid());
  std::string rx_ch = "luatrx" + std::to_string(getpid());
  auto h = make("lua", {{"greio", "channel=" + app_ch}});
  ASSERT_TRUE(h);
  ASSERT_TRUE(wait_for([&] { return h->count_log("QVIO: Receiver registered") >= 1; }));
  lua("start_stress_threads('" + rx_ch + "')");
  gre_io_t* app_io = nullptr;
  gre_io_t* rx_io = nullptr;
  // On every way out (a failed assertion included) the script threads are told to
  // end and waited for before the application goes, and the channels are closed.
  struct StopThreads {
    gre_io_t*& app_io;
    gre_io_t*& rx_io;
    std::string rx_ch;
    ~StopThreads() {
      close();
      if (lua("return threads_done") == "2") return;
      lua("stop_threads = true");
      gre_io_t* io = gre_io_open(rx_ch.c_str(), GRE_IO_MODE_WRITE);
      gre_io_buffer_t* b = io ? gre_io_serialize(nullptr, nullptr, "stop", nullptr, nullptr, 0) : nullptr;
      bool sent = b && gre_io_send(io, b) == 0;
      gre_io_free_buffer(b);
      if (io) gre_io_close(io);
      if (sent) wait_for([] { return lua("return threads_done") == "2"; }, 60000);
    }
    void close() {
      if (app_io) gre_io_close(app_io);
      if (rx_io) gre_io_close(rx_io);
      app_io = rx_io = nullptr;
    }
  } stop{app_io, rx_io, rx_ch};
  ASSERT_TRUE(wait_for([&] { return h->count_log("Receive Channel Opened: channel_name = [" + rx_ch + "]") == 1; }));
  app_io = gre_io_open(app_ch.c_str(), GRE_IO_MODE_WRITE);
  rx_io = gre_io_open(rx_ch.c_str(), GRE_IO_MODE_WRITE);
  ASSERT_TRUE(app_io && rx_io);
  int ticks = 0, asyncs = 0, rx = 0;
  auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    ASSERT_TRUE(send_msg(app_io, "stress.tick", (uint32_t)ticks));
    ++ticks;
    if (ticks % 10 == 0) {
      ASSERT_TRUE(send_msg(app_io, "stress.async", 0));
      ++asyncs;
    }
    ASSERT_TRUE(send_msg(rx_io, "data", (uint32_t)rx));
    ++rx;
    next += std::chrono::milliseconds(2);
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(wait_for([&] { return lua("return ticks_seen") == std::to_string(ticks); }, 60000))
      << lua("return ticks_seen") << " of " << ticks;
  ASSERT_TRUE(wait_for([&] { return lua("return rx_seen") == std::to_string(rx); }, 60000))
      << lua("return rx_seen") << " of " << rx;
  ASSERT_TRUE(wait_for([&] { return lua("return async_seen_n") == std::to_string(asyncs); }, 60000));
  EXPECT_EQ(lua("return gre.get_value('tick_value')"), std::to_string(ticks - 1));
  // The sleeping thread's sends were each handled before its next one.
  lua("stop_threads = true");
  gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, "stop", nullptr, nullptr, 0);
  ASSERT_TRUE(b && gre_io_send(rx_io, b) == 0);
  gre_io_free_buffer(b);
  ASSERT_TRUE(wait_for([&] { return lua("return threads_done") == "2"; }, 60000));
  EXPECT_EQ(lua("return self_seen == self_sent"), "true");
  EXPECT_NE(lua("return self_seen"), "0");
}

}  // namespace
