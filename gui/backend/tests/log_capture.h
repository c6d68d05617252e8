// Captures the engine's log lines (null application) for the back-end tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gui/engine/engine.h"

// Collects log lines in a process-wide list while an instance lives: the constructor empties the
// list, raises the debug level to 9 and installs the sink, and the destructor removes the sink and
// restores the level. List and lock are static, so two instances must not overlap.
struct LogCapture {
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void sink(int, const char* text) {
    std::lock_guard<std::mutex> g(mu());
    lines().push_back(text);
  }
  LogCapture() {
    {
      std::lock_guard<std::mutex> g(mu());
      lines().clear();
    }
    saved_ = g_debug_log_level;
    g_debug_log_level = 9;
    gre_log_set_sink(&LogCapture::sink);
  }
  ~LogCapture() {
    gre_log_set_sink(nullptr);
    g_debug_log_level = saved_;
  }
  int count(const std::string& part) const {
    std::lock_guard<std::mutex> g(mu());
    int n = 0;
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) n++;
    return n;
  }
  int saved_;
};
