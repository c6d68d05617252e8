// Shared helpers of the engine tests: a capture of every line the engine sends to
// the system log, a wait-until helper and round trips through an application's loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/engine.h"
#include "modules/syslog/syslog.h"

namespace wox_test {

struct LogLine {
  int prio;
  std::string text;
};

inline std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
inline std::vector<LogLine>& log_lines() {
  static std::vector<LogLine> v;
  return v;
}
inline void log_sink(int prio, const char* text) {
  std::lock_guard<std::mutex> g(log_mutex());
  log_lines().push_back({prio, text});
}

// Captures the engine's system-log lines for the life of the object.
struct LogCapture {
  LogCapture() {
    clear();
    gre_log_set_sink(log_sink);
  }
  ~LogCapture() { gre_log_set_sink(nullptr); }
  void clear() {
    std::lock_guard<std::mutex> g(log_mutex());
    log_lines().clear();
  }
  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> g(log_mutex());
    return log_lines();
  }
  int count(const std::string& part) {
    int n = 0;
    for (auto& l : lines())
      if (l.text.find(part) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& part) { return count(part) > 0; }
};

inline bool wait_until(const std::function<bool()>& cond, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

// Round trips through an application's loop running on a worker thread: the test's
// event listener calls sync_arrived() (with m held) for the event "test.sync";
// sync_once() sends one and waits until it has been handled, and with it everything
// queued before it.
struct LoopSync {
  gr_application_t* app = nullptr;
  std::mutex m;
  std::condition_variable cv;
  int synced = 0;

  static bool is_sync(const gr_event_t* ev) { return strcmp(ev->name, "test.sync") == 0; }
  void sync_arrived() {
    synced++;
    cv.notify_all();
  }
  void sync_once() {
    int target;
    {
      std::lock_guard<std::mutex> l(m);
      target = synced + 1;
    }
    gr_application_send_event(app, nullptr, "test.sync", nullptr, nullptr, 0);
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return synced >= target; });
  }
  // Three rounds: start-up queues "gre.init", a pass may queue a redraw.
  void settle() {
    for (int i = 0; i < 3; ++i) sync_once();
  }
};

// A path below the source tree's top (this file is gui/engine/tests/test_support.h).
inline std::string source_path(const std::string& rel) {
  std::string f = __FILE__;
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

// Restores the process-wide log level after a test.
struct LevelGuard {
  int32_t saved;
  explicit LevelGuard(int level) : saved(gr_application_debug(nullptr, 0, level, 0)) {}
  ~LevelGuard() { gr_application_debug(nullptr, 0, saved, 0); }
};

// A minimal model file with one layer "L" and the screens of a list of lines
// "screen NAME [default]", each showing that layer.
inline std::string mini_model(const std::string& screens) {
  std::string out =
      "<model version=\"1.0\"><dimension width=\"100\" height=\"50\"/>"
      "<layers><layer name=\"L\"/></layers><screens>";
  std::istringstream in(screens);
  std::string word, name, flag;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    name.clear();
    flag.clear();
    if (!(ls >> word >> name) || word != "screen") continue;
    ls >> flag;
    out += "<screen name=\"" + name + "\"" + (flag == "default" ? " default=\"1\"" : "") +
           "><instance layer=\"L\"/></screen>";
  }
  return out + "</screens></model>";
}

}  // namespace wox_test
