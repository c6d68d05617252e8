// Cost of one formula run: a 20-instruction program with stateful instructions
// (integrator, low-pass filter, edge) over four inputs, against the same arithmetic as a
// compiled expression with its own state, on the same inputs in the same run.
//
// usage: bench_awm_upn [runs]   (default 1000000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/awm/modules/logic/awm_logic.h"

namespace {

using Clock = std::chrono::steady_clock;

void ins(std::vector<uint8_t>& p, uint8_t op, float v = 0.0f) {
  uint32_t w;
  std::memcpy(&w, &v, 4);
  p.push_back(op);
  for (int i = 0; i < 4; i++) p.push_back((uint8_t)(w >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t runs = argc > 1 ? (uint32_t)std::strtoul(argv[1], nullptr, 10) : 1000000u;
  // ((in1 - in2) * 0.5 + integ(in3, 0)) , lowpass(in1, 2.0) , max , edge(in4 > 0.5, rising) +
  // (in1 * in2 / 100)
  std::vector<uint8_t> p;
  ins(p, 0x10), ins(p, 0x11), ins(p, 0x41), ins(p, 0x00, 0.5f), ins(p, 0x42);
  ins(p, 0x12), ins(p, 0x00, 0.0f), ins(p, 0xA2), ins(p, 0x40);
  ins(p, 0x10), ins(p, 0x00, 2.0f), ins(p, 0xAA), ins(p, 0x87);
  ins(p, 0x13), ins(p, 0x00, 0.5f), ins(p, 0x72), ins(p, 0x00, 1.0f), ins(p, 0xA9), ins(p, 0x40);
  ins(p, 0xFF);
  std::vector<upn_cell_t> cells(awm_man_upn_memsize(p.data(), (uint16_t)p.size()));
  upn_state_t st{0.0, cells.data(), (uint32_t)cells.size()};
  awm_man_upn_init(p.data(), (uint16_t)p.size(), &st);

  std::vector<double> in(4 * 1024);
  for (size_t i = 0; i < in.size(); i++) in[i] = std::sin((double)i) * 100.0;

  double sink = 0.0;
  uint32_t ts = 1000;
  auto t0 = Clock::now();
  for (uint32_t r = 0; r < runs; r++) {
    const double* x = &in[4 * (r & 1023)];
    double v = awm_man_upn_calc(p.data(), (uint16_t)p.size(), 0, &st, ts, ts + 100, x[0], x[1], x[2], x[3], r == 0);
    st.last = v;
    sink += v;
    ts += 100;
  }
  auto t1 = Clock::now();
  // the same formula, hand-written
  double integ = 0.0, lp = 0.0;
  uint8_t edge = 0;
  double sink2 = 0.0;
  for (uint32_t r = 0; r < runs; r++) {
    const double* x = &in[4 * (r & 1023)];
    const bool first = r == 0;
    const double dt = 0.01;
    if (!first && std::isfinite(x[2])) integ += dt * x[2];
    double k = dt / (dt + 1.0 / (6.28318530716 * 2.0));
    if (first) lp = x[0];
    else lp += k * (x[0] - lp);
    double a = (x[0] - x[1]) * 0.5 + integ;
    double m = a < lp ? lp : a;
    uint8_t t = x[3] > 0.5 ? 1 : 0;
    if (first) edge = t;
    double e = (t && !edge) ? 1.0 : 0.0;
    edge = t;
    sink2 += m + e;
  }
  auto t2 = Clock::now();
  double nsCalc = std::chrono::duration<double, std::nano>(t1 - t0).count() / runs;
  double nsPlain = std::chrono::duration<double, std::nano>(t2 - t1).count() / runs;
  std::printf("formula run (20 instructions): %.1f ns, compiled expression: %.1f ns, ratio %.1f (check %g %g)\n",
              nsCalc, nsPlain, nsCalc / nsPlain, sink, sink2);
  return 0;
}
