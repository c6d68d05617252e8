// The logging pipeline of the test process in real time, for the logger's benchmarks:
// each tick is one millisecond of wall time in which every list of the ViviDiro
// client's test double delivers one slot, the storing raster runs one step, and the
// status block is woken as its raster would (every 1000 ms, every 5 ms in its fast mode).
#pragma once

#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "modules/logger/app/tests/meas_app_env.h"
#include "modules/logger/format/measformat.h"
#include "modules/logger/meas_nv.h"
#include "modules/logger/sblk.h"

namespace benchrec {

// A file on a volume ("cfg:/m01.xml") with the text; false when it cannot be written.
inline bool writeFile(const char* path, const std::string& text) {
  int fd = rtosOpen(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = fd >= 0 && rtosWrite(fd, text.data(), text.size()) == (ssize_t)text.size();
  if (fd >= 0) rtosClose(fd);
  return ok;
}

inline double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

struct Recorder {
  uint32_t now = 1000000;
  int steps = 0;
  double lastStepUs = 0;     // wall time of the last tick's storing step
  double lastStepCpuUs = 0;  // and the CPU time the step's thread spent in it
  bool fastWake = false;  // the status block's fast mode: woken by the 5 ms raster
  bool varying = true;    // slot values after the time stamp change with it (else 0)
  std::function<bool()> delivering = [] { return true; };
  std::vector<gw_double_setup_t> lists;
  std::vector<uint8_t> slot = std::vector<uint8_t>(4 + 4 * 100);
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
  // meas_app_ini, then ticks until the measurement runs and takes its lists; syncNv
  // stores every NV write in its caller (no NV task, meas_nv.h). False, with a line,
  // when it does not start.
  bool start(bool syncNv = false) {
    meas_app_ini();
    if (syncNv) meas_nv_stop();
    for (int i = 0; i < 10000 && !(meas_app_get_flags() & MEAS_FLAG_RUNNING); i++) tick();
    if (!(meas_app_get_flags() & MEAS_FLAG_RUNNING)) {
      fprintf(stderr, "the measurement did not start\n");
      return false;
    }
    refreshLists();
    return true;
  }
  void refreshLists() {
    lists.clear();
    for (const auto& s : gw_double_setups())
      if (s.magic) lists.push_back(s);
  }
  void tick() {
    now += 10;
    tsyn_setTimestamp(now);
    if (delivering())
      for (const auto& l : lists) {
        measfile_put32(slot.data(), now);
        if (varying)
          for (uint32_t v = 4; v + 4 <= l.blockSize && v + 4 <= slot.size(); v += 4)
            measfile_put32(slot.data() + v, now ^ v);
        gw_double_deliver(l.magic, GW_ST_OK, slot.data());
      }
    auto t0 = std::chrono::steady_clock::now();
    double c0 = threadCpuUs();
    measapptest::step();
    lastStepUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    lastStepCpuUs = threadCpuUs() - c0;
    ++steps;
    if (fastWake ? steps % 5 == 0 : steps % 1000 == 0) sblk_step();
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
};

}  // namespace benchrec
