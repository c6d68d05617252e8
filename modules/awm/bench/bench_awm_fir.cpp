// Cost of the FIR filter cascade: one 1 ms sample of 64 analog sensor VCs, each measured
// filtered at 1, 10 and 100 ms (stages at 1, 5, 10, 50 and 100 ms per VC), against a
// plain loop in the same run that computes the same symmetric convolutions and sensor
// values on plain arrays; the cost of one step of each stage type; and the worst sample
// (n a multiple of 1000, every queue due) against the 1 ms period.
//
// usage: bench_awm_fir [samples]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/awm/modules/input/awm_input.h"
#include "modules/meas/seram.h"
#include "platform/testsupport/bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kVcs = 64;
const uint32_t kPeriod[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
float g_in[16];

awm_services_t services() {
  awm_services_t s = awm_default_services;
  s.errSet = [](uint32_t, uint32_t, uint8_t) { return 0; };
  s.errClear = [](uint32_t) { return 0; };
  s.anaUnfil = s.anaFilt = s.anaAvg10 = [](uint16_t c) { return c < 16 ? g_in[c] : 0.0f; };
  s.frq = [](uint16_t) { return 0.0f; };
  s.digital = [](uint32_t) { return (uint8_t)0; };
  s.anaEnabled = s.revEnabled = [](uint16_t) { return (uint8_t)1; };
  s.pullupSet = [](uint8_t, uint8_t, uint8_t) {};
  s.rangemonIni = [](uint16_t, uint16_t, uint16_t, float, float) {};
  s.rangemonEnable = s.rangemonDisable = [] {};
  s.diagnosticIni = [](uint16_t, uint16_t, uint16_t, uint8_t, uint8_t, uint8_t) {};
  s.wait4PullUp = [](uint32_t) {};
  s.revInitChan = [](uint8_t, float, float, float, uint8_t, uint8_t, uint8_t) {};
  s.revSetType = [](uint8_t, uint8_t) {};
  s.nvRead = [](uint32_t, uint32_t, void*, uint32_t) { return -1; };
  s.nvWrite = [](uint32_t, uint32_t, const void*, uint32_t len) { return (int)len; };
  s.clkRate = [] { return 1000; };
  return s;
}

void input(uint32_t n) {
  for (uint32_t c = 0; c < 16; c++) g_in[c] = 2500.0f + 1000.0f * std::sin(0.01f * (float)(n + 37 * c));
}

void sample(uint32_t n) {
  for (uint32_t r = 0; r < 10; r++)
    if (n % kPeriod[r] == 0) awm_sched_call(r, n);
}

std::vector<uintptr_t> g_handles;

void startEngine(void) {
  static awm_services_t svc = services();
  awm_engine_restart(&svc);
  memset(seramDataPage.CfgMat_VC_config, 0, sizeof seramDataPage.CfgMat_VC_config);
  uint32_t pos = 0;
  for (uint32_t vc = 0; vc < kVcs; vc++) {
    uint8_t* ds = seramDataPage.CfgMat_VC_config + pos;
    pos += awm_ds_frame(ds, AWM_CHAIN_BYTES - pos, 0x01);
    float one = 1, x0 = 500, gain = 20, hi = 1e9, lo = -1e9;
    ds[8] = AWM_F32;
    memcpy(ds + 20, &one, 4);
    memcpy(ds + 36, &one, 4);
    memcpy(ds + AWM_01_X0, &x0, 4);
    memcpy(ds + AWM_01_GAIN, &gain, 4);
    memcpy(ds + AWM_01_LOWER, &lo, 4);
    memcpy(ds + AWM_01_UPPER, &hi, 4);
    seramDataPage.CfgMat_Board_Channel[vc] = (uint16_t)(0x0101 + vc % 16);
  }
  awm_man_ini();
  for (uint32_t vc = 0; vc < kVcs; vc++)
    for (uint16_t r : {0, 3, 6}) {
      uintptr_t va = 0;
      g_handles.push_back(awm_man_AWM_setupMeasure((0x1Fu << 18) | (vc << 8), r, &va));
    }
}

void endEngine(void) {
  for (uintptr_t h : g_handles) awm_man_AWM_shutdownMeasure(h);
  g_handles.clear();
  awm_engine_discard();
}

// The plain loop: rings of 256 per stage and VC, the same taps and delays.
struct Plain {
  float ring[5][256];
  uint32_t last[5];
  float out[3];
};
std::vector<Plain> g_plain;

float conv(const float* R, uint32_t s, const float* c, uint32_t M, uint32_t g) {
  uint32_t i = (s - (g + M - 1)) & 255, j = (s - (g - M + 1)) & 255;
  float sum = 0.0f;
  for (uint32_t k = 0; k + 1 < M; k++) {
    sum += c[k] * (R[i] + R[j]);
    i = (i + 1) & 255;
    j = (j - 1) & 255;
  }
  return sum + c[M - 1] * R[(s - g) & 255];
}

void plainSample(uint32_t n) {
  for (uint32_t vc = 0; vc < kVcs; vc++) {
    Plain& p = g_plain[vc];
    float x = g_in[vc % 16];
    auto put = [&](int st, float v) {
      p.last[st] = (p.last[st] + 1) & 255;
      p.ring[st][p.last[st]] = v;
    };
    put(0, x);
    p.out[0] = (x - 500.0f) / 20.0f;
    if (n % 5 == 0) put(1, conv(p.ring[0], p.last[0], fir128d58_coeffs, 58, 59));
    if (n % 10 == 0) {
      put(2, conv(p.ring[1], p.last[1], fir64d28_coeffs, 28, 28));
      p.out[1] = (p.ring[2][p.last[2]] - 500.0f) / 20.0f;
    }
    if (n % 50 == 0) put(3, conv(p.ring[2], p.last[2], fir128d58_coeffs, 58, 58));
    if (n % 100 == 0) {
      put(4, conv(p.ring[3], p.last[3], fir64d24_coeffs, 24, 24));
      p.out[2] = (p.ring[4][p.last[4]] - 500.0f) / 20.0f;
    }
  }
  __asm__ volatile("" ::: "memory");
}

// Runs samples n0 + 1 .. n0 + count; ns per sample.
double perSample(uint32_t n0, uint32_t count, void (*fn)(uint32_t)) {
  auto t0 = Clock::now();
  for (uint32_t n = n0 + 1; n <= n0 + count; n++) {
    input(n);
    fn(n);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / count;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t samples = argc > 1 ? (uint32_t)atoi(argv[1]) : 100000;
  if (samples < 1000) samples = 1000;
  startEngine();
  g_plain.assign(kVcs, Plain{});
  // Warm-up, then both in alternating rounds of 1000 samples (every stage due once at
  // the round's end), so that a busy machine's pauses fall on both alike; the median
  // round of each.
  perSample(0, 2000, sample);
  perSample(0, 2000, plainSample);
  std::vector<double> te, tp;
  for (uint32_t n = 2000; n < 2000 + samples; n += 1000) {
    te.push_back(perSample(n, 1000, sample));
    tp.push_back(perSample(n, 1000, plainSample));
  }
  double e = benchPct(te, 0.5), p = benchPct(tp, 0.5);
  printf("64 VCs at 1, 10 and 100 ms: engine %.1f ns per sample, plain loop %.1f ns, ratio %.2f (goal 1.3; median of "
         "%zu rounds)\n",
         e, p, e / p, te.size());
  double worst = 0;
  for (uint32_t n = 1000; n <= 200000; n += 1000) {
    input(n);
    auto a = Clock::now();
    sample(n);
    worst = std::max(worst, std::chrono::duration<double, std::nano>(Clock::now() - a).count());
  }
  printf("worst sample (n a multiple of 1000): %.1f us (sample period 1000 us)\n", worst / 1000.0);
  // One step of each stage type of VC 0.
  for (uint16_t r : {0, 2, 3, 5, 6}) {
    awm_fir_stage_t* st = awm_fir_find(0x1Fu << 18, r);
    if (st == nullptr) continue;
    const uint32_t reps = 200000;
    auto a = Clock::now();
    for (uint32_t k = 0; k < reps; k++) awm_fir_filter_meas(st, k);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - a).count() / reps;
    printf("stage at %4u ms (%s): %.1f ns per step\n", kPeriod[r],
           r == 0 ? "sampler" : r == 2 || r == 5 ? "115 taps" : r == 3 ? "55 taps" : "47 taps", ns);
  }
  endEngine();
  return 0;
}
