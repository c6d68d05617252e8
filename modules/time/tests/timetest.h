// Test support of the time-sync driver and the time service: a fresh device (own
// folder and name scope, kernel on its manual tick, NV store and error memory), the
// TSYN model at its defaults, the log read back from the system-log queue, and
// command frames built as a peer would send them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "modules/error_mgr/error_mgr.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "modules/raster/tests/logtap.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/time/timeserv.h"
#include "platform/board/board.h"
#include "platform/board/tsyn_model.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace timetest {

inline void startLog() { logtapInit(); }

// Every log text waiting on the queue, oldest first.
inline std::vector<std::string> drainLog() {
  std::vector<std::string> out;
  for (const LogRecord& r : logtapDrain()) out.push_back(r.text);
  return out;
}

inline int countLog(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// A fresh device with the service reset to a fresh process's state.
inline void freshDevice() {
  nvtest::freshDevice();
  startLog();
  board_reset();
  timeserv_testReset();
  timeserv_setAlignHooks(nullptr, nullptr);
  time_testResetSyncLog();
  comint_testClear();
  comint_testForceStatus(0);
  app_pid = 0x21;
  drainLog();
}

// ---- frames as a peer sends them
struct Frame {
  ci_msg_t m;
  Frame(uint16_t cmd, uint16_t src, uint16_t len) {
    memset(&m, 0, sizeof m);
    ci_put16(&m.length, len);
    ci_put16(&m.srcPid, src);
    ci_put16(&m.dstPid, CI_PID_ALL);
    ci_put16(&m.cmd, cmd);
  }
  Frame& date(size_t off, const timeDate_t& d) {
    const uint16_t f[7] = {d.year, d.month, d.day, d.hour, d.minute, d.second, d.millisecond};
    for (int i = 0; i < 7; i++) ci_put16(m.data + off + 2 * i, f[i]);
    return *this;
  }
  Frame& u32(size_t off, uint32_t v) {
    ci_put32(m.data + off, v);
    return *this;
  }
  const ci_msg_t* operator&() const { return &m; }
};

// 0x0600 with every field (payload 32 unless cut shorter).
inline Frame distribute(uint16_t src, const timeDate_t& d, uint32_t quality, uint32_t id, uint32_t boot,
                        uint32_t nextGap = 0x1000, uint16_t len = 32) {
  Frame f(TIMESERV_CMD_DISTRIBUTE, src, len);
  f.u32(0, nextGap).date(4, d).u32(20, quality).u32(24, id).u32(28, boot);
  return f;
}

// ---- clocks
inline int64_t nowNs() {
  struct timespec t;
  rtosClockGettime(CLOCK_REALTIME, &t);
  return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The date of the system clock moved by offsetMs (millisecond resolution).
inline timeDate_t dateAt(int64_t offsetMs) {
  int64_t ns = nowNs() + offsetMs * 1000000LL;
  struct timespec t;
  t.tv_sec = (time_t)(ns / 1000000000LL);
  t.tv_nsec = (long)(ns % 1000000000LL);
  timeDate_t d{};
  conv_time_to_date(&t, &d);
  return d;
}

inline int64_t dateNs(const timeDate_t& d) {
  timeDate_t c = d;
  struct timespec t{};
  conv_date_to_time(&c, &t);
  return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Sets the system clock (and the simulated clock chip) to a known date.
inline void setClock(const timeDate_t& d) {
  timeDate_t c = d;
  struct timespec t{};
  conv_date_to_time(&c, &t);
  rtosClockSettime(CLOCK_REALTIME, &t);
}

// Polls cond every millisecond for up to limitMs.
inline bool waitFor(const std::function<bool()>& cond, int limitMs = 5000) {
  for (int i = 0; i < limitMs; i++) {
    if (cond()) return true;
    rtosSleepNs(1000000);
  }
  return cond();
}

inline int rtcWrites() { return kernelRtcLast(nullptr); }

}  // namespace timetest
