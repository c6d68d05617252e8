// Cost of CAN output: 128 messages (64 per interface, 8 bytes each with a counter, a
// constant and an XOR checksum) built in every 1 ms raster call and sent under a rate
// limit of 8 messages per ms on both interfaces, through the kernel's send call onto
// the simulated bus. Reference in the same run: the bus's own send rate, the same
// kernel send call in a plain loop.
//
// Reported: the cost of one 1 ms call (mean, p99 and worst), which must stay far below the
// 1 ms period for 16,000 frames/s (2 x 8,000, the limit of two 1 Mbit/s buses) to be
// sustained; the cost of building all 128 messages in one call (goal under 100 us at p99);
// the frames per second the calls would carry if run back to back.
//
// usage: bench_canout [calls]   (default 20000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/canio/canio.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

double usBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void field(uint32_t i, uint32_t mb, uint32_t kind, uint16_t start, uint32_t len) {
  CanOutSignal_t& s = CanOutSignalConf[i];
  s = CanOutSignal_t{};
  s.msgIdx = mb;
  s.kind = kind;
  s.startBit = start;
  s.bitLen = len;
}

// All 128 messages in the 1 ms raster (time grid 0) with the given rate limit.
bool configure(float rate) {
  canOut_reset();
  CanOut_initConfig();
  for (uint32_t i = 0; i < CANOUT_INTERFACES; i++) CanOutIntfConf[i] = CanOutIntf_t{rate, 0};
  uint32_t ch = 0;
  for (uint32_t mb = 0; mb < CANOUT_MAILBOXES; mb++) {
    CanOutMailBox_t& m = CanOutMailBoxConf[mb];
    m = CanOutMailBox_t{};
    m.intf = mb % 2;
    m.canId = 0x100 + mb;
    m.dlc = 8;
    m.length = 8;
    m.timeGrid = 0;
    field(ch, mb, 3, 0, 8);
    CanOutSignalConf[ch].cntStart = 0;
    CanOutSignalConf[ch++].cntEnd = 255;
    field(ch, mb, 5, 8, 32);
    CanOutSignalConf[ch++].constant = 0xA5A5A5A5u;
    field(ch, mb, 4, 56, 8);
    CanOutSignalConf[ch].chksumType = 1;
    CanOutSignalConf[ch++].chksumMask = 0x7F;
  }
  return CanOut_init() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  long calls = argc > 1 ? atol(argv[1]) : 20000;
  if (calls < 1) calls = 1;
  char dir[] = "/tmp/wox-bench-canout-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchcanout" + std::to_string(getpid())).c_str(), 1);
  setenv("WOX_TICK_MODE", "manual", 1);
  kernelInit();
  if (nvram_dbs_init() != 1 || error_mgr_initState() != 1 || RtpManUsrCan_Init() != 1) {
    fprintf(stderr, "bench_canout: start-up failed\n");
    return 1;
  }
  gw_double_serveOwnNode(false);

  // Reference: the kernel's send call in a plain loop.
  long refFrames = calls * 16;
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto r0 = Clock::now();
  for (long i = 0; i < refFrames; i++) kernelSyscall(i & 1, 0, 0x100 + (kword_t)(i & 0x7F), 8, (kword_t)data, 8, 0, 0, 2697);
  auto r1 = Clock::now();
  double refRate = (double)refFrames / (usBetween(r0, r1) * 1e-6);

  // Rate limit 8 on both interfaces: 16 frames leave per 1 ms call.
  if (!configure(8.0f)) {
    fprintf(stderr, "bench_canout: CanOut_init failed\n");
    return 1;
  }
  uint32_t sent0 = canOut_sentCount(0) + canOut_sentCount(1);
  double worst = 0, total = 0;
  long worstAt = 0;
  std::vector<double> callUs;
  for (long i = 0; i < calls; i++) {
    auto a = Clock::now();
    CanOut_send_message(0);
    auto b = Clock::now();
    double us = usBetween(a, b);
    total += us;
    if (i >= 1000) callUs.push_back(us);  // the first calls warm caches and the bus ring
    if (us > worst && i >= 1000) {
      worst = us;
      worstAt = i;
    }
  }
  uint32_t sent = canOut_sentCount(0) + canOut_sentCount(1) - sent0;
  double mean = total / (double)calls;
  printf("bus reference: %.0f frames/s through the kernel's send call\n", refRate);
  printf("rate limit 8, 128 messages: %.1f frames per 1 ms call (%u in %ld calls)\n", (double)sent / (double)calls,
         sent, calls);
  printf("  1 ms call: mean %.1f us, p99 %.1f us, worst %.1f us (call %ld) against the 1000 us period\n", mean,
         benchPct(callUs, 0.99), worst, worstAt);
  printf("  %.0f frames/s at one call per ms; %.0f frames/s back to back (%.2f x the bus reference)\n",
         (double)sent / (double)calls * 1000.0, (double)sent / (total * 1e-6), (double)sent / (total * 1e-6) / refRate);

  // Building all 128 messages without sending: rate limit on, budget spent by the
  // call before, so the build dominates; compared with the unlimited case.
  configure(0.0f);
  auto u0 = Clock::now();
  for (long i = 0; i < calls / 10 + 1; i++) CanOut_send_message(0);
  auto u1 = Clock::now();
  double perUnlimited = usBetween(u0, u1) / (double)(calls / 10 + 1);
  configure(0.1f);
  double buildWorst = 0, buildTotal = 0;
  long builds = calls / 10 + 1;
  std::vector<double> buildUs;
  for (long i = 0; i < builds; i++) {
    auto a = Clock::now();
    CanOut_send_message(0);
    auto b = Clock::now();
    buildTotal += usBetween(a, b);
    if (i >= 100) {
      buildWorst = std::max(buildWorst, usBetween(a, b));
      buildUs.push_back(usBetween(a, b));
    }
  }
  printf("building all 128 messages in one call: mean %.1f us, p99 %.1f us, worst %.1f us (goal under 100 us at "
         "p99)\n",
         buildTotal / (double)builds, benchPct(buildUs, 0.99), buildWorst);
  printf("building and sending all 128 unlimited: %.1f us per call\n", perUnlimited);
  canOut_reset();
  kernelResetForTest();
  return 0;
}
