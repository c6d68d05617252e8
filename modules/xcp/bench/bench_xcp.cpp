// Benchmark of the XCP slave in the real process over loopback:
//  1. command round trip: SHORT_UPLOAD of 4 bytes, median and p99 of many;
//  2. DAQ throughput on the 1 ms event channel: one list with K ODTs of 255-byte DTOs,
//     for growing K, in a fresh process each; a run loses DTOs when the slave logs a
//     full transmit queue or the master receives fewer DTOs than were sampled.
// Run from the build folder: WOX_BUILD_DIR=$PWD modules/xcp/bench_xcp
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;
using Clock = std::chrono::steady_clock;

namespace {
constexpr uint32_t kPid = 0x22;

bool startSlave(WoxProc& p, uint16_t port) {
  p.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
  p.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
  return p.start() && p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 20000);
}

void roundTrip() {
  WoxProc p;
  uint16_t port = freeUdpPort();
  if (!startSlave(p, port)) {
    printf("slave did not start\n");
    return;
  }
  Master m(port);
  m.connect();
  std::vector<double> us;
  const int n = 20000;
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    Bytes a = m.shortUpload(4, (kPid << 24) | 0x20);
    auto t1 = Clock::now();
    if (a.size() != 5) {
      printf("lost answer at %d\n", i);
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  printf("SHORT_UPLOAD round trip over loopback (%zu commands): median %.1f us, p99 %.1f us, max %.1f us\n",
         us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  p.postrun();
  p.wait(15000);
}

// One run with K ODTs of 248/252 value bytes on the 1 ms channel for `ms` milliseconds.
void daqRun(int k, int ms) {
  WoxProc p;
  uint16_t port = freeUdpPort();
  if (!startSlave(p, port)) return;
  Master m(port);
  m.connect();
  m.cmd({0xD5, 0, 1, 0});
  m.cmd({0xD4, 0, 0, 0, (uint8_t)k});
  for (int o = 0; o < k; o++) {
    m.cmd({0xD3, 0, 0, 0, (uint8_t)o, 1});
    m.cmd({0xE2, 0, 0, 0, (uint8_t)o, 0});
    uint8_t size = o == 0 ? 248 : 252;
    m.cmd({0xE1, 0xFF, size, 0, 0x00, 0x00, 0x04, (uint8_t)kPid});  // signal page
  }
  m.cmd({0xE0, 0x10, 0, 0, 2, 0, 1, 0});
  m.cmd({0xDE, 1, 0, 0});
  auto t0 = Clock::now();
  m.waitDtos(SIZE_MAX, ms);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cmd({0xDD, 0});
  m.waitDtos(SIZE_MAX, 200);
  // Samples taken: ODT 0 time stamps (100 us) from the first to the last one received.
  uint32_t first = 0, last = 0;
  size_t odt0 = 0;
  for (const Frame& f : m.dtos())
    if (f.pkt[0] == 0) {
      uint32_t ts = f.pkt[3] | (f.pkt[4] << 8) | (f.pkt[5] << 16) | ((uint32_t)f.pkt[6] << 24);
      if (!odt0++) first = ts;
      last = ts;
    }
  size_t samples = odt0 ? (last - first + 5) / 10 + 1 : 0;
  size_t expected = samples * (size_t)k;
  p.drainLog();
  bool queueFull = p.find("xcpSendCpDAQ(): msgQSend Error") >= 0;
  size_t got = m.dtos().size();
  printf("K=%3d ODTs/ms: %8.0f DTO/s, %10.0f bytes/s received, %zu of %zu DTOs (%s)%s\n", k, got / secs,
         got * 259.0 / secs, got, expected, got >= expected ? "none lost" : "lost",
         queueFull ? ", transmit queue full" : "");
  p.postrun();
  p.wait(15000);
}
}  // namespace

int main() {
  roundTrip();
  for (int k : {1, 10, 25, 50, 75, 90, 100, 110, 150}) daqRun(k, 2000);
  return 0;
}
