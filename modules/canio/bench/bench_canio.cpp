// Cost of CAN input: decoding 8-byte frames with 8 signals and 64-byte FD frames with
// 32 signals and a 16-row multiplexer, against a hand-written decoder of the same
// signals (plain shifts and masks) in the same run; and one supervision call over 1000
// supervised channels. The decoder and the hand-written loop run in alternating rounds;
// the median round of each is given.
//
// usage: bench_canio [frames]   (default 1000000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/canio/canio.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile uint32_t g_sink[64];

double nsPer(Clock::time_point a, Clock::time_point b, long n) {
  return std::chrono::duration<double, std::nano>(b - a).count() / (double)n;
}

void sig(uint32_t ch, uint32_t mb, uint32_t s, uint32_t n, uint32_t rz = 0, uint32_t rv = 0) {
  CanInSignalConf[ch] = CanInSignal_t{mb, s, n, 1, 0, rz, rv, CANIN_NO_TIMEOUT, 0};
}

}  // namespace

int main(int argc, char** argv) {
  long frames = argc > 1 ? atol(argv[1]) : 1000000;
  char dir[] = "/tmp/wox-bench-canio-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchcanio" + std::to_string(getpid())).c_str(), 1);
  setenv("WOX_TICK_MODE", "manual", 1);
  kernelInit();
  RtpManUsrCan_Init();
  CanIn_initConfig();
  // message 0: 8 bytes, 8 signals of 8 bits; message 1: 64 bytes, 16 plain signals of
  // 16 bits, a multiplexer and 16 rows of one 16-bit signal each (32 signals touched
  // per frame with the row)
  CanInMailBoxConf[0] = CanInMailBox_t{0, 0x100, 0};
  CanInMailBoxConf[1] = CanInMailBox_t{0, 0x101, 1};
  for (uint32_t i = 0; i < 8; i++) sig(i, 0, 8 * i, 8);
  uint32_t ch = 8;
  for (uint32_t i = 0; i < 15; i++) sig(ch++, 1, 16 * i, 16);
  sig(ch++, 1, 240, 8, 1);
  for (uint32_t r = 0; r < 16; r++) sig(ch++, 1, 256 + 16 * r, 16, 2, r);
  if (CanIn_init() != 0) {
    fprintf(stderr, "CanIn_init failed\n");
    return 1;
  }
  uint8_t f8[64] = {1, 2, 3, 4, 5, 6, 7, 8}, f64[64];
  for (int i = 0; i < 64; i++) f64[i] = (uint8_t)(i * 7);
  auto dec8 = [&](long n) {
    for (long i = 0; i < n; i++) {
      f8[0] = (uint8_t)i;
      CanInRx_msg(0, 0x100, 0, 8, f8);
    }
  };
  auto hand8 = [&](long n) {
    for (long i = 0; i < n; i++) {
      f8[0] = (uint8_t)i;
      for (int k = 0; k < 8; k++) g_sink[k] = f8[k];
    }
  };
  auto dec64 = [&](long n) {
    for (long i = 0; i < n; i++) {
      f64[30] = (uint8_t)(i & 15);
      CanInRx_msg(1, 0x101, 0, 15, f64);
    }
  };
  auto hand64 = [&](long n) {
    for (long i = 0; i < n; i++) {
      f64[30] = (uint8_t)(i & 15);
      for (int k = 0; k < 15; k++) g_sink[k] = (uint32_t)f64[2 * k] | ((uint32_t)f64[2 * k + 1] << 8);
      uint32_t row = f64[30];
      g_sink[16] = row;
      if (row < 16) g_sink[17 + row] = (uint32_t)f64[32 + 2 * row] | ((uint32_t)f64[33 + 2 * row] << 8);
    }
  };
  // Rounds of each, side by side, so that a busy machine's pauses fall on both alike;
  // the median round of each is reported.
  const int rounds = 21;
  const long per = frames / rounds + 1;
  std::vector<double> t[4];
  for (int r = 0; r < rounds; r++) {
    auto a = Clock::now();
    dec8(per);
    auto b = Clock::now();
    hand8(per);
    auto c = Clock::now();
    dec64(per);
    auto d = Clock::now();
    hand64(per);
    auto e = Clock::now();
    t[0].push_back(nsPer(a, b, per));
    t[1].push_back(nsPer(b, c, per));
    t[2].push_back(nsPer(c, d, per));
    t[3].push_back(nsPer(d, e, per));
  }
  double m[4];
  for (int i = 0; i < 4; i++) m[i] = benchPct(t[i], 0.5);
  printf("8-byte frame, 8 signals:      %.1f ns per frame (hand-written %.1f ns): %.1fx\n", m[0], m[1], m[0] / m[1]);
  printf("64-byte FD frame, 32 signals: %.1f ns per frame (hand-written %.1f ns): %.1fx\n", m[2], m[3], m[2] / m[3]);
  printf("(median of %d rounds of %ld frames each)\n", rounds, per);
  printf("8000 classic frames/s: %.3f %% of one core\n", m[0] * 8000.0 / 1e7);
  // supervision of 1000 channels
  CanIn_reset();
  CanIn_initConfig();
  CanInMailBoxConf[0] = CanInMailBox_t{0, 0x200, 0};
  for (uint32_t i = 0; i < CANIN_SIGNALS; i++)
    CanInSignalConf[i] = CanInSignal_t{0, (i % 8) * 8, 8, 1, 0, 0, 0, 60000, 0};
  if (CanIn_init() != 0) return 1;
  long calls = frames / 100 + 1;
  auto s0 = Clock::now();
  for (long i = 0; i < calls; i++) CanIn_supervisor_1ms();
  auto s1 = Clock::now();
  printf("supervisor, 1000 supervised channels: %.0f ns per call\n", nsPer(s0, s1, calls));
  kernelResetForTest();
  return 0;
}
