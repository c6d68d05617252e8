// Cost of one 10 ms cycle of logic types: 32 condition evaluations, 16 combinations,
// 16 math formulas (20 instructions with an integrator, a low-pass filter and an edge),
// 4 hysteresis switches and 2 LED rows with shift lights, against a plain loop that does
// the same arithmetic on the same inputs (hand-written expressions for the formulas), in
// the same run, in alternating rounds (the median round of each). Inputs change every cycle; they are written straight into the gateway
// input records outside the timed part (the read callbacks do that in their own task).
//
// usage: bench_awm_logic [cycles]   (default 20000)
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/awm/modules/logic/awm_logic.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/rtp/appman.h"
#include "platform/testsupport/bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// Looks a dataset field up by name and aborts on an unknown one, so a misspelled name ends the
// program instead of timing a wrong configuration.
const awm_field_t& F(uint16_t type, const char* name) {
  const awm_field_t* f = awm_field_find(type, name);
  if (f == nullptr) std::abort();
  return *f;
}

// Writes into one dataset inside the calibration page, which it does not own. The setters return
// the object so that calls can be chained.
struct W {
  uint8_t* p;
  uint16_t type;
  uint32_t len;
  // i selects the element of an array field. A double holds every 32-bit integer exactly, so float
  // bit patterns can be passed as numbers too.
  W& set(const char* f, double v, uint16_t i = 0) {
    awm_ds_set(p, len, F(type, f), i, v);
    return *this;
  }
  // Fills a gateway input record at fixed offsets: address at 0, the factor 1 at 12 and 28, type
  // at 32. The bytes between are not written and rely on the page having been cleared.
  W& gw(const char* f, uint32_t adr, uint16_t t) {
    uint8_t* r = p + F(type, f).offset;
    float one = 1;
    memcpy(r, &adr, 4);
    memcpy(r + 12, &one, 4);
    memcpy(r + 28, &one, 4);
    memcpy(r + 32, &t, 2);
    return *this;
  }
};

uint32_t g_pos = 0;
// Appends a dataset at g_pos and moves g_pos on by its framed length, so datasets lie back to back
// in call order. The two ones give an unscaled output, as in the plain loop.
W add(uint16_t type) {
  uint8_t* p = seramDataPage.CfgMat_VC_config + g_pos;
  uint32_t l = awm_ds_frame(p, AWM_CHAIN_BYTES - g_pos, type);
  g_pos += l;
  W w{p, type, l};
  w.set("outType", AWM_F32).set("b", 1).set("f", 1);
  return w;
}

// An instruction takes five bytes, the opcode and a float operand, and i moves past it. Operators
// without an operand still carry a zero, so 20 instructions fill 100 bytes.
void ins(uint8_t* q, int& i, uint8_t op, float v = 0.0f) {
  q[i] = op;
  memcpy(q + i + 1, &v, 4);
  i += 5;
}

// The formula of bench_awm_upn: max((in1 - in2) * 0.5 + integ(in3), lowpass(in1, 2 Hz))
// + rising edge of in4 > 0.5.
void formula(W& w) {
  // The program is in postfix order: operands first, then the operator that uses them. With in1 =
  // 10 and in2 = 4 the first five instructions leave (10 - 4) * 0.5 = 3 on the stack.
  uint8_t* q = w.p + AWM_10_PROG;
  memset(q, 0xFF, AWM_PROG_LEN);
  int i = 0;
  ins(q, i, 0x10), ins(q, i, 0x11), ins(q, i, 0x41), ins(q, i, 0x00, 0.5f), ins(q, i, 0x42);
  ins(q, i, 0x12), ins(q, i, 0x00, 0.0f), ins(q, i, 0xA2), ins(q, i, 0x40);
  ins(q, i, 0x10), ins(q, i, 0x00, 2.0f), ins(q, i, 0xAA), ins(q, i, 0x87);
  ins(q, i, 0x13), ins(q, i, 0x00, 0.5f), ins(q, i, 0x72), ins(q, i, 0x00, 1.0f), ins(q, i, 0xA9), ins(q, i, 0x40);
}

constexpr uint32_t kSig = 0x410000;  // 64 input signals kSig + 4 k (f32)

}  // namespace

int main(int argc, char** argv) {
  const uint32_t cycles = argc > 1 ? (uint32_t)std::strtoul(argv[1], nullptr, 10) : 20000u;
  // Static, so that the address handed to the engine stays valid until the program ends. The
  // replaced entries keep power, LED and error handling of the platform out of the timing.
  static awm_services_t svc = awm_default_services;
  svc.pwrGood = [] { return (uint8_t)1; };
  svc.ledSet = [](uint32_t, uint8_t, float, float, float) {};
  svc.errSet = [](uint32_t, uint32_t, uint8_t) { return 0; };
  svc.errClear = [](uint32_t) { return 0; };
  app_pid = 0x26;
  awm_engine_restart(&svc);
  // Must come before the first add: fields that are not set below count on being zero.
  memset(seramDataPage.CfgMat_VC_config, 0, sizeof seramDataPage.CfgMat_VC_config);
  memset(seramDataPage.CfgMat_Board_Channel, 0, sizeof seramDataPage.CfgMat_Board_Channel);
  // 0x42C80000 is the bit pattern of 100.0f, the limit the plain loop compares with. The 20 is its
  // delay in ms; 30 and 50 are its on and off times.
  for (int i = 0; i < 32; i++)
    add(0x0C).gw("inA", kSig + 4 * (i % 64), AWM_F32).set("p", 20).set("p", 0x42C80000u, 1).set("p", 0, 2)
        .set("p", 30, 3).set("p", 50, 4).set("p", 1, 5).set("count", 6).set("op", 4).set("mode", 1);
  for (int i = 0; i < 16; i++) {
    W w = add(0x0D);
    for (int k = 0; k < 16; k++) w.set("adr", kSig + 4 * ((i + k) % 64), k).set("types", AWM_F32, k);
    w.set("outMode", 1).set("on", 30).set("off", 50);
  }
  for (int i = 0; i < 16; i++) {
    W w = add(0x10);
    for (int k = 0; k < 4; k++) w.gw(k == 0 ? "in1" : k == 1 ? "in2" : k == 2 ? "in3" : "in4", kSig + 4 * ((i + k) % 64), AWM_F32);
    w.set("lower", -1e9).set("upper", 1e9).set("raster", 3);
    formula(w);
  }
  for (int i = 0; i < 4; i++)
    add(0x0F).gw("gw", kSig + 4 * i, AWM_F32).set("upper", 100).set("lower", 90).set("highOut", 1).set("rise", 30);
  // Thresholds fall from 8000 to 6200 in steps of 200, repeated for nine groups of ten. Rank 4
  // places the shift lights between the patterns, which the plain loop copies at k == 4.
  for (int r = 0; r < 2; r++) {
    W w = add(0x0B);
    for (int k = 0; k < 32; k++) w.set("adr", kSig + 4 * ((r + k) % 64), k).set("types", AWM_F32, k).set("modes", k % 3, k);
    for (int k = 0; k < 320; k++) w.set("patterns", (k * 7) & 0xFF, k);
    w.gw("value", kSig + 4 * 60, AWM_F32).gw("gear", kSig + 4 * 61, AWM_F32).set("gears", 3).set("hyst", 100);
    for (int j = 0; j < 90; j++) w.set("thresholds", 8000 - 200 * (j % 10), j);
    for (int j = 0; j < 100; j++) w.set("shiftPatterns", j % 16, j);
    w.set("rank", 4).set("row", 1 + r).set("count", 10);
    for (int k = 0; k < 14; k++) w.set("colors", 0x112233 * (k + 1) & 0xFFFFFF, k);
  }
  // Runs after the whole chain is written, and before the setups are read below, since the start
  // of the VCs is what registers their gateway inputs.
  if (awm_man_ini() != 1) {
    std::fprintf(stderr, "chain not accepted\n");
    return 1;
  }
  // Pairs each input record with its signal number, taken back from the requested address: kSig +
  // 240 gives 60. The records belong to the engine and must not be used after it is discarded.
  std::vector<awm_gw_input_t*> ins;
  std::vector<uint32_t> sigOf;
  for (const gw_double_setup_t& s : gw_double_setups()) {
    ins.push_back((awm_gw_input_t*)s.context);
    sigOf.push_back((s.request[1] - kSig) / 4);
  }
  // Values swing within 120 around zero, except signal 60, which is raised by 7000 to lie among
  // the shift thresholds. The table has 256 rows, so cycle 256 reads row 0 again.
  std::vector<float> x(64 * 256);
  for (size_t i = 0; i < x.size(); i++) x[i] = (float)(std::sin((double)i * 0.37) * 120.0 + (i % 64 == 60 ? 7000 : 0));
  auto inputs = [&](uint32_t c) -> const float* { return &x[64 * (c & 255)]; };

  uint32_t ts = 100;
  // One engine cycle on the inputs of cycle c; its time.
  auto engineCycle = [&](uint32_t c) {
    const float* v = inputs(c);
    for (size_t k = 0; k < ins.size(); k++) {
      // Raw bits and float value must describe the same number. Relaxed stores suffice because the
      // same thread runs the queue afterwards.
      float f = v[sigOf[k]];
      uint32_t raw;
      memcpy(&raw, &f, 4);
      ins[k]->raw.store(raw, std::memory_order_relaxed);
      ins[k]->value.store(f, std::memory_order_relaxed);
      ins[k]->valid.store(1, std::memory_order_relaxed);
    }
    auto t0 = Clock::now();
    awm_sched_call(3, ts);
    auto t1 = Clock::now();
    ts += 100;
    return t1 - t0;
  };

  // The plain loop: the same arithmetic with its state in plain arrays.
  struct {
    // state is 0 for idle, 2 while the delay T runs and 1 once the condition holds. S is the
    // delayed condition, P its value in the cycle before.
    uint32_t T, pulse;
    uint8_t S, P, out, state;
  } ce[32] = {};
  struct {
    uint32_t cnt;
    uint8_t P, out;
  } cc[16] = {};
  double integ[16] = {}, lp[16] = {};
  uint8_t edge[16] = {};
  uint8_t hy[4] = {}, hyT[4] = {};
  // Step 10 means that no shift pattern is shown; 0 to 9 select one.
  uint8_t shiftStep[2] = {10, 10};
  const float* curves[3] = {seramActivePage().CL_DISP_BRIGHT_LED_RED, seramActivePage().CL_DISP_BRIGHT_LED_GREEN,
                            seramActivePage().CL_DISP_BRIGHT_LED_BLUE};
  // Collects the results of the plain loop and is printed at the end, so the compiler cannot drop
  // the work.
  double sink = 0.0;
  auto plainCycle = [&](uint32_t c) {
    const float* v = inputs(c);
    for (int i = 0; i < 32; i++) {
      bool C = v[i] > 100.0f;
      auto& s = ce[i];
      // T starts at 20 in the first true cycle, is 10 in the next, and the third sets S, 20 ms
      // after the start. A false condition during the delay returns to idle without setting S.
      if (s.state == 0 && C) {
        s.T = 20;
        s.state = 2;
      } else if (s.state == 2) {
        if (!C) s.state = 0;
        else if (s.T <= 10) s.S = 1, s.state = 1;
        else s.T -= 10;
      } else if (s.state == 1 && !C) {
        s.S = 0;
        s.state = 0;
      }
      if (!s.S) s.out = 0;
      else if (!s.P) s.pulse = 3, s.out = 1;
      else if (s.pulse == 0) s.pulse = s.out ? 5 : 3, s.out = !s.out;
      else s.pulse--;
      s.P = s.S;
      sink += s.out;
    }
    for (int i = 0; i < 16; i++) {
      // Four groups of four inputs: AND within a group, OR across the groups.
      uint8_t R = 0;
      for (int g = 0; g < 4; g++) {
        uint8_t a = 1;
        for (int k = 0; k < 4; k++) a &= v[(i + 4 * g + k) % 64] > 0.0f;
        R |= a;
      }
      auto& s = cc[i];
      // With cnt = 30 the output is on for three cycles (30, 20, 10), then off for five from 50.
      // The next length is chosen from the old output, so it must be read before the flip.
      if (!R) s.out = 0;
      else if (!s.P) s.cnt = 30, s.out = 1;
      else if (s.cnt <= 10) s.cnt = s.out ? 50 : 30, s.out = !s.out;
      else s.cnt -= 10;
      s.P = R;
      sink += s.out;
    }
    for (int i = 0; i < 16; i++) {
      double a1 = v[i % 64], a2 = v[(i + 1) % 64], a3 = v[(i + 2) % 64], a4 = v[(i + 3) % 64];
      const double dt = 0.01;
      // The first cycle has no earlier value: it seeds the low-pass filter with its input and
      // skips the integration.
      bool first = c == 0;
      if (!first && std::isfinite(a3)) integ[i] += dt * a3;
      // Smoothing factor of a 2 Hz low-pass at 10 ms: 0.01 / (0.01 + 0.0796) is about 0.112.
      double k = dt / (dt + 1.0 / (6.28318530716 * 2.0));
      if (first) lp[i] = a1;
      else lp[i] += k * (a1 - lp[i]);
      double a = (a1 - a2) * 0.5 + integ[i];
      double m = a < lp[i] ? lp[i] : a;
      uint8_t t = a4 > 0.5 ? 1 : 0;
      double e = (t && !edge[i]) ? 1.0 : 0.0;
      edge[i] = t;
      double r = m + e;
      r = r > 1e9 ? 1e9 : r < -1e9 ? -1e9 : r;
      sink += (float)r;
    }
    for (int i = 0; i < 4; i++) {
      float u = v[i];
      // Switches on at the third counted cycle above 100 and off at once below 90. Between the
      // limits the state stays as it is.
      if (!hy[i] && u > 100) {
        if (++hyT[i] >= 3) hy[i] = 1, hyT[i] = 0;
      } else if (hy[i] && u < 90) {
        hy[i] = 0;
      }
      sink += hy[i];
    }
    for (int r = 0; r < 2; r++) {
      uint8_t work[10] = {};
      // Runs downwards so that a lower index overwrites a higher one and thus has priority.
      for (int k = 31; k >= 0; k--) {
        if (v[(r + k) % 64] >= 0.5f) {
          bool high = (k % 3 == 1 && c % 80 >= 40) || (k % 3 == 2 && c % 40 >= 20);
          for (int i = 0; i < 10; i++) {
            // A pattern byte holds two colour numbers, the low nibble for the normal phase and the
            // high one for the blink phase. 15 leaves the LED as it was.
            uint8_t b = (uint8_t)(((k * 10 + i) * 7) & 0xFF);
            uint8_t n = high ? b >> 4 : b & 15;
            if (n != 15) work[i] = n;
          }
        }
        if (k == 4) {
          float rpm = v[60];
          // Walks from the last step to the new one, with a margin of 100 on the way down. From
          // step 10, 7000 rpm passes 6200, 6400, 6600 and 6800 and stops at step 6, which is left
          // again only below 6700.
          uint8_t& s = shiftStep[r];
          while (s > 0 && rpm > 8000 - 200 * (s - 1)) s--;
          while (s < 9 && rpm < 8000 - 200 * s - 100) s++;
          if (s < 10 && rpm < 8000 - 200 * s - 100) s = 10;
          for (int i = 0; i < 10; i++) work[i] = s == 10 ? work[i] : (uint8_t)((10 * i + s) % 16);
        }
      }
      // Dimming: each component through its 11-point curve at the percentage.
      const float pct = 100.0f;
      for (int i = 0; i < 10; i++) {
        // The shift by 8 puts the three components at bits 24, 16 and 8, where the loop below
        // picks them up.
        uint32_t col = ((0x112233u * work[i]) & 0xFFFFFFu) << 8;
        for (int k = 0; k < 3; k++) {
          const float* cv = curves[k];
          // A curve stores 11 x values followed by 11 y values. lo stops at 9, so lo + 1 and 12 +
          // lo stay inside the arrays even at or beyond the last point.
          int lo = 0;
          while (lo < 9 && pct >= cv[lo + 1]) lo++;
          float y = cv[11 + lo] + (cv[12 + lo] - cv[11 + lo]) / (cv[lo + 1] - cv[lo]) * (pct - cv[lo]);
          float c = (float)((col >> (24 - 8 * k)) & 0xFF) * y * 0.01f;
          sink += c < 0 ? 0 : c > 255 ? 255 : c;
        }
      }
    }
  };
  // Alternating rounds of both, so that a busy machine's pauses fall on both alike; the
  // median round of each.
  const uint32_t round = 200;
  std::vector<double> te, tp;
  // Works in whole rounds, so 300 cycles run as 400. Both sides get the same cycle numbers and
  // with them the same inputs.
  for (uint32_t c0 = 0; c0 < cycles; c0 += round) {
    Clock::duration e{};
    // Adds up the queue calls alone, since engineCycle writes the inputs before it starts its
    // clock.
    for (uint32_t c = c0; c < c0 + round; c++) e += engineCycle(c);
    auto t2 = Clock::now();
    for (uint32_t c = c0; c < c0 + round; c++) plainCycle(c);
    auto t3 = Clock::now();
    te.push_back(std::chrono::duration<double, std::micro>(e).count() / round);
    tp.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count() / round);
  }
  double usEngine = benchPct(te, 0.5), usPlain = benchPct(tp, 0.5);
  std::printf("logic cycle (32 cond, 16 comb, 16 math, 4 hyst, 2 LED rows): engine %.2f us, plain loop %.2f us, ratio %.1f (median of %zu rounds; check %g)\n",
              usEngine, usPlain, usEngine / usPlain, te.size(), sink);
  awm_man_shutdown();
  awm_engine_discard();
  return 0;
}
