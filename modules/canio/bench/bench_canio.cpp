// Cost of CAN input: decoding 8-byte frames with 8 signals and 64-byte FD frames with
// 15 plain 16-bit signals, a multiplexer and 16 rows, against hand-written decoders of
// the same signals in the same run (each called per frame like the receive callback,
// storing the same slots; checked to store the same values before timing); and one
// supervision call over 1000 supervised channels. The decoder and the hand-written
// decoders run in alternating rounds; the median round of each is given.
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

double nsPer(Clock::time_point a, Clock::time_point b, long n) {
  return std::chrono::duration<double, std::nano>(b - a).count() / (double)n;
}

void sig(uint32_t ch, uint32_t mb, uint32_t s, uint32_t n, uint32_t rz = 0, uint32_t rv = 0) {
  CanInSignalConf[ch] = CanInSignal_t{mb, s, n, 1, 0, rz, rv, CANIN_NO_TIMEOUT, 0};
}

// The hand-written decoders of the two messages: what one would write for these signals
// alone. Like the receive callback they are called once per frame with its DLC and
// buffer, read the frame's bytes, store only what the received length carries, and
// store each value into the channel's slot of memory_canin as the decoder does.
inline void put(uint32_t ch, uint32_t v) { __atomic_store_n(&seramSignalPage.memory_canin[ch], v, __ATOMIC_RELAXED); }

__attribute__((noinline)) void hand8(uint32_t dlc, const uint8_t* d) {
  const uint32_t len = canDLC2length(dlc);
  if (len >= 8) {
    for (uint32_t k = 0; k < 8; k++) put(k, d[k]);
  } else {
    for (uint32_t k = 0; k < len; k++) put(k, d[k]);
  }
}

inline uint32_t le16(const uint8_t* d) { return (uint32_t)d[0] | ((uint32_t)d[1] << 8); }

// Channels 8 to 22: 15 plain 16-bit signals, 23 the multiplexer, 24 to 39 its rows.
__attribute__((noinline)) void hand64(uint32_t dlc, const uint8_t* d) {
  const uint32_t len = canDLC2length(dlc);
  if (len >= 30) {
    for (uint32_t k = 0; k < 15; k++) put(8 + k, le16(d + 2 * k));
  } else {
    for (uint32_t k = 0; 2 * k + 2 <= len; k++) put(8 + k, le16(d + 2 * k));
  }
  if (len < 31) return;
  const uint32_t row = d[30];
  put(23, row);
  if (row < 16 && 34 + 2 * row <= len) put(24 + row, le16(d + 32 + 2 * row));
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
  // Both sides must store the same slots: every row, and frames too short for some signals.
  uint32_t* slots = seramSignalPage.memory_canin;
  for (uint32_t dlc = 1; dlc < 16; dlc++) {
    for (uint32_t row = 0; row < 18; row++) {
      uint8_t f[64];
      for (int i = 0; i < 64; i++) f[i] = (uint8_t)(i * 13 + row * 5 + dlc);
      f[30] = (uint8_t)row;
      uint32_t mine[40], hand[40];
      memset(slots, 0xA5, 40 * sizeof(uint32_t));
      CanInRx_msg(0, 0x100, 0, dlc, f);
      CanInRx_msg(1, 0x101, 0, dlc, f);
      memcpy(mine, slots, sizeof mine);
      memset(slots, 0xA5, 40 * sizeof(uint32_t));
      hand8(dlc, f);
      hand64(dlc, f);
      memcpy(hand, slots, sizeof hand);
      if (memcmp(mine, hand, sizeof mine) != 0) {
        fprintf(stderr, "the hand-written decoders differ from the decoder (DLC %u, row %u)\n", dlc, row);
        return 1;
      }
    }
  }
  auto dec8 = [&](long n) {
    for (long i = 0; i < n; i++) {
      f8[0] = (uint8_t)i;
      CanInRx_msg(0, 0x100, 0, 8, f8);
    }
  };
  auto byHand8 = [&](long n) {
    for (long i = 0; i < n; i++) {
      f8[0] = (uint8_t)i;
      hand8(8, f8);
    }
  };
  auto dec64 = [&](long n) {
    for (long i = 0; i < n; i++) {
      f64[30] = (uint8_t)(i & 15);
      CanInRx_msg(1, 0x101, 0, 15, f64);
    }
  };
  auto byHand64 = [&](long n) {
    for (long i = 0; i < n; i++) {
      f64[30] = (uint8_t)(i & 15);
      hand64(15, f64);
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
    byHand8(per);
    auto c = Clock::now();
    dec64(per);
    auto d = Clock::now();
    byHand64(per);
    auto e = Clock::now();
    t[0].push_back(nsPer(a, b, per));
    t[1].push_back(nsPer(b, c, per));
    t[2].push_back(nsPer(c, d, per));
    t[3].push_back(nsPer(d, e, per));
  }
  double m[4];
  for (int i = 0; i < 4; i++) m[i] = benchPct(t[i], 0.5);
  printf("8-byte frame, 8 signals:            %.1f ns per frame (hand-written %.1f ns): %.1fx\n", m[0], m[1], m[0] / m[1]);
  printf("64-byte FD frame, 17 of 32 signals: %.1f ns per frame (hand-written %.1f ns): %.1fx\n", m[2], m[3], m[2] / m[3]);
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
