// Cost of one soft-scheduler sample of the engine: N cyclic probe steps in the 1 ms or
// the 10 ms queue, each doing the rational conversion of one input and the shared
// output conversion, with and without N measurement steps behind them; against a
// plain loop doing the same arithmetic on the same N inputs, in the same run. Also the
// worst sample (n a multiple of 1000, all ten queues run) for 256 steps.
//
// usage: bench_awm [samples]   (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "modules/awm/awm_man.h"
#include "modules/raster/framework.h"

namespace {

struct Probe {
  float in;
  float a, b, c, d, e, f;
  uint16_t out;
};
std::vector<Probe> g_probes;

void step(void* arg, uint32_t) {
  Probe* p = (Probe*)arg;
  awm_out_integer(awm_rational(p->in, p->a, p->b, p->c, p->d, p->e, p->f), AWM_U16, &p->out);
}
uint8_t measStep(void* arg, uint32_t) {
  step(arg, 0);
  return 1;
}

using Clock = std::chrono::steady_clock;

// One sample as the soft scheduler runs it: the due queues, the adjustment after 3.
inline void sample(uint32_t n, uint32_t t) {
  for (uint32_t i = 0; i <= 9; i++) {
    int32_t rate = raster2rate(i);
    if (n % (uint32_t)rate != 0) continue;
    awm_sched_call(i, t);
    if (i == 3) awm_man_adjust();
  }
}

double engineNs(uint32_t n, uint16_t raster, bool meas, uint32_t samples, double* worstNs) {
  awm_engine_restart(nullptr);
  awm_sched_common_ini();
  g_probes.assign(n, Probe{1.5f, 0.0f, 2.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0});
  for (uint32_t k = 0; k < n; k++) {
    g_probes[k].in = (float)k;
    awm_sched_queue_head(step, &g_probes[k], raster);
  }
  std::vector<awm_meas_handle_t> handles(meas ? n : 0);
  if (meas)
    for (uint32_t k = 0; k < n; k++) awm_sched_queue_tail(measStep, &g_probes[k], &handles[k], raster);
  auto t0 = Clock::now();
  for (uint32_t s = 1; s <= samples; s++) sample(s, s);
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / samples;
  if (worstNs) {
    double worst = 0;
    for (uint32_t s = 1000; s <= 1000u * 200; s += 1000) {
      auto a = Clock::now();
      sample(s, s);
      worst = std::max(worst, std::chrono::duration<double, std::nano>(Clock::now() - a).count());
    }
    *worstNs = worst;
  }
  awm_engine_discard();
  return ns;
}

double plainNs(uint32_t n, uint32_t every, bool meas, uint32_t samples) {
  g_probes.assign(n, Probe{1.5f, 0.0f, 2.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0});
  for (uint32_t k = 0; k < n; k++) g_probes[k].in = (float)k;
  auto t0 = Clock::now();
  for (uint32_t s = 1; s <= samples; s++) {
    if (s % every != 0) continue;
    for (int rep = 0; rep < (meas ? 2 : 1); rep++)
      for (Probe& p : g_probes)
        awm_out_integer(awm_rational(p.in, p.a, p.b, p.c, p.d, p.e, p.f), AWM_U16, &p.out);
    __asm__ volatile("" ::: "memory");
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / samples;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t samples = argc > 1 ? (uint32_t)atoi(argv[1]) : 100000;
  if (samples < 1000) samples = 1000;
  printf("%-6s %-6s %-5s %12s %12s %7s\n", "steps", "queue", "meas", "engine ns", "plain ns", "ratio");
  for (uint32_t n : {16u, 64u, 256u}) {
    for (uint16_t raster : {(uint16_t)0, (uint16_t)3}) {
      for (bool meas : {false, true}) {
        double e = engineNs(n, raster, meas, samples, nullptr);
        double p = plainNs(n, raster == 0 ? 1 : 10, meas, samples);
        printf("%-6u %-6s %-5s %12.1f %12.1f %7.2f\n", n, raster == 0 ? "1ms" : "10ms", meas ? "yes" : "no", e, p,
               e / p);
      }
    }
  }
  double worst = 0;
  engineNs(256, 0, true, 1000, &worst);
  printf("worst sample, 256 steps + 256 measurements in the 1 ms queue, all ten queues due: %.1f us "
         "(sample period 1000 us)\n",
         worst / 1000.0);
  return 0;
}
