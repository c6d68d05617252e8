// The formula calculator: worked examples, the stateful instructions over runs, the stack
// rules, and random programs against an evaluator in Python written from the
// instruction table alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "modules/awm/modules/logic/awm_logic.h"
#include "modules/awm/tests/awm_test.h"

namespace {

// Checks the formula calculator awm_man_upn_calc, first against worked results and then against a
// Python evaluator. Programs are byte strings of five-byte instructions built in Prog; run1
// evaluates one once with no state, while Formula keeps cells, last result and clock so that
// stateful instructions can be followed over several runs. The fixture restarts the engine for
// each test under a fixed stamp, which awm_man_upn_init later gives to the 0xA5 cells, so a
// Formula must be created inside a test. The random test records its own results, sends the same
// programs and inputs to Python as lines of hex, and compares the two by distance in representable
// doubles.
struct Prog {
  std::vector<uint8_t> b;
  // Appends the opcode and then w with its low byte first, so op(0x20, 99) gives 20 63 00 00 00.
  // The four operand bytes are written even for opcodes that ignore them, because the calculator
  // steps through the program in fixed strides of five.
  Prog& op(uint8_t o, uint32_t w = 0) {
    b.push_back(o);
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(w >> (8 * i)));
    return *this;
  }
  // Stores the float's bit pattern, not its integer value: 2.0f is 0x40000000 and becomes the
  // bytes 00 00 00 00 40, the first being the opcode.
  Prog& f(float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    return op(0x00, w);
  }
  // The calculator takes a 16-bit length, so a program must stay within 65535 bytes, which is
  // 13107 instructions.
  uint16_t len() const { return (uint16_t)b.size(); }
};

// Passes a null state, both timestamps 0 and the first-run flag set, so the result depends on the
// program and the four inputs alone.
double run1(const Prog& p, double i1 = 0, double i2 = 0, double i3 = 0, double i4 = 0) {
  return awm_man_upn_calc(p.b.data(), p.len(), 0, nullptr, 0, 0, i1, i2, i3, i4, 1);
}

// A formula with its cells, run every 10 ms as the owner does.
struct Formula {
  Prog p;
  std::vector<upn_cell_t> cells;
  upn_state_t st{};
  uint32_t ts = 0;
  bool first = true;
  // The cells are sized before st.mem is taken, since a later resize could move them, and
  // awm_man_upn_init comes last because it writes starting values through st. The pointer leads
  // into this object's own vector, so a copied Formula would still work on the cells of the
  // original. With withCells false the state has no memory at all.
  explicit Formula(const Prog& prog, bool withCells = true) : p(prog) {
    if (withCells) cells.resize(awm_man_upn_memsize(p.b.data(), p.len()));
    st.mem = cells.empty() ? nullptr : cells.data();
    st.mem_cnt = (uint32_t)cells.size();
    awm_man_upn_init(p.b.data(), p.len(), &st);
    // Starts away from 0 because a previous timestamp of 0 means that no valid time step exists.
    ts = 50000;
  }
  // Advances the clock and runs the formula once. Only the first call passes the first-run flag,
  // on which the stateful instructions seed their cells instead of using a time step.
  double step(double i1 = 0, double i2 = 0, double i3 = 0, double i4 = 0) {
    uint32_t prev = ts;
    // Timestamps count units of 0.0001 s, so 100 of them are the 10 ms step.
    ts += 100;
    double r = awm_man_upn_calc(p.b.data(), p.len(), 0, &st, prev, ts, i1, i2, i3, i4, first ? 1 : 0);
    // The caller has to store the result, as 0xA3 reads st.last in the following run.
    st.last = r;
    first = false;
    return r;
  }
};

class Upn : public ::testing::Test {
 protected:
  awm_services_t svc_ = awmtest::fakeServices();
  void SetUp() override {
    // A fixed stamp makes the elapsed time of an untouched 0xA5 cell predictable.
    awmtest::fake().stamp = 12345;
    awm_engine_restart(&svc_);
  }
  void TearDown() override { awm_engine_discard(); }
};

TEST_F(Upn, WorkedExamples) {
  EXPECT_EQ(run1(Prog().f(2.0f).f(3.0f).op(0x41).op(0xFF)), -1.0);
  // Zero divided by zero is defined as 0 here, while any other value over zero keeps its infinite
  // result, as the next check shows.
  EXPECT_EQ(run1(Prog().f(0.0f).f(0.0f).op(0x43)), 0.0);
  EXPECT_EQ(run1(Prog().f(1.0f).f(0.0f).op(0x43)), std::numeric_limits<double>::infinity());
  // The remainder is floored and takes the sign of the divisor: 7 / -2 = -3.5, floor gives -4, and
  // 7 - (-4 * -2) = -1.
  EXPECT_EQ(run1(Prog().f(7.0f).f(-2.0f).op(0x44)), -1.0);
  // Bit operations round their operands to integers first: 2.5 becomes 3 and 1.4 becomes 1, and 3
  // | 1 = 3.
  EXPECT_EQ(run1(Prog().f(2.5f).f(1.4f).op(0x60)), 3.0);
  // Four bytes are one short of an instruction, so nothing runs and the result is 0.
  uint8_t shortProg[4] = {0x00, 0, 0, 0x80};
  EXPECT_EQ(awm_man_upn_calc(shortProg, 4, 0, nullptr, 0, 0, 0, 0, 0, 0, 1), 0.0);
  EXPECT_EQ(awm_man_upn_calc(nullptr, 10, 0, nullptr, 0, 0, 0, 0, 0, 0, 1), 0.0);
  EXPECT_EQ(run1(Prog().op(0xFF).f(5.0f)), 0.0);  // the cleared bottom slot
  // inputs, a trailing partial instruction is not run, unknown opcodes are skipped
  Prog p = Prog().op(0x10).op(0x13).op(0x41).op(0x20, 99);
  // A lone 0x45 would negate the result if it ran. The sum stays at 5 - 1.5 = 3.5, which also
  // shows that 0x20 left the stack alone.
  p.b.push_back(0x45);
  EXPECT_EQ(run1(p, 5.0, 0, 0, 1.5), 3.5);
}

TEST_F(Upn, RoundingAndTruth) {
  EXPECT_EQ(awm_upn_round(0.5), 1);
  EXPECT_EQ(awm_upn_round(0.49999999999999994), 1);  // + 0.5 rounds up in f64
  // Halves round away from zero: 0.5 is subtracted from a negative value and the fraction cut off,
  // so -0.5 gives -1 and -0.4 gives -0.9 and then 0.
  EXPECT_EQ(awm_upn_round(-0.5), -1);
  EXPECT_EQ(awm_upn_round(-0.4), 0);
  EXPECT_EQ(awm_upn_round(0.0), 0);
  // Values beyond the 32-bit range stop at its limits instead of wrapping.
  EXPECT_EQ(awm_upn_round(3e9), INT32_MAX);
  EXPECT_EQ(awm_upn_round(-3e9), INT32_MIN);
  EXPECT_EQ(awm_upn_round(std::nan("")), 0);
  // Truth is tested on the rounded value, so anything that rounds to 0 counts as false and 0x53
  // turns it into 1.
  EXPECT_EQ(run1(Prog().f(0.4f).op(0x53)), 1.0);  // 0.4 is false
  EXPECT_EQ(run1(Prog().f(-0.6f).op(0x63)), 0.0);  // ~(-1)
  EXPECT_EQ(run1(Prog().f(NAN).f(NAN).op(0x71)), 1.0);
  EXPECT_EQ(run1(Prog().f(NAN).f(1.0f).op(0x73)), 0.0);
  EXPECT_EQ(run1(Prog().f(NAN).f(1.0f).op(0x88)), 1.0);  // unordered takes b
  // The minimum is not symmetric for NaN: it returns the top operand whenever either one is NaN,
  // so swapping the operands of the line before gives NaN instead of 1.
  EXPECT_TRUE(std::isnan(run1(Prog().f(1.0f).f(NAN).op(0x88))));
  // checkNaN reports infinities as well as NaN; a huge but finite value passes.
  EXPECT_EQ(checkNaN(INFINITY), 1);
  EXPECT_EQ(checkNaN(-1e300), 0);
}

TEST_F(Upn, StackDropsTheTwentySecondPushAndEmptyPopsReadTheBottom) {
  Prog p;
  for (int i = 1; i <= 22; i++) p.f((float)i);  // 22 is dropped
  // The stack holds 21 values, and 1 + 2 + ... + 21 = 231. Had the 22nd been kept, the twenty sums
  // would cover 2 to 22 and give 252.
  for (int i = 0; i < 20; i++) p.op(0x40);       // sums 21 values
  EXPECT_EQ(run1(p), 231.0);
  // popping past the bottom: 7 - 7 (the bottom slot read twice) = 0, then 0 + 7
  EXPECT_EQ(run1(Prog().f(7.0f).op(0x41).op(0x10).op(0x40), 7.0), 7.0);
  EXPECT_EQ(run1(Prog().f(7.0f).op(0x45).op(0x45).op(0x45)), -7.0);
  // another formula's stack never leaks into this one
  run1(Prog().f(42.0f).f(1.0f).op(0x40));
  EXPECT_EQ(run1(Prog().op(0xFF)), 0.0);
}

TEST_F(Upn, IntegratorEdgeAndMissingCells) {
  // 0xA2 takes the value to integrate and a reset condition, here 1 and false. The first run adds
  // nothing, having no valid time step; each later run adds 1 * 0.01.
  Formula integ(Prog().f(1.0f).f(0.0f).op(0xA2));
  EXPECT_EQ(integ.step(), 0.0);
  for (int i = 1; i <= 9; i++) EXPECT_NEAR(integ.step(), 0.01 * i, 1e-12) << i;

  // The second operand of 0xA9 chooses the direction: true reports a change from false to true,
  // false the opposite one.
  Formula edge(Prog().op(0x10).f(1.0f).op(0xA9));
  // The first run copies the input into the cell before comparing, so an input that is already
  // true at the start is not taken for an edge.
  EXPECT_EQ(edge.step(1.0), 0.0);  // no edge in the first run
  EXPECT_EQ(edge.step(0.0), 0.0);
  EXPECT_EQ(edge.step(1.0), 1.0);
  EXPECT_EQ(edge.step(1.0), 0.0);

  // Adds a derivative, a difference and a toggle of the same input, one cell each. A mix-up of
  // cells between the three would change the sum.
  Prog three = Prog().op(0x10).op(0xA0).op(0x10).op(0xA1).op(0x40).op(0x10).op(0xA8).op(0x40);
  EXPECT_EQ(awm_man_upn_memsize(three.b.data(), three.len()), 3);
  // Without cells each stateful instruction still pops its operands and pushes 0, so the sums
  // around it stay balanced.
  Formula none(three, false);
  none.step(4.0);
  EXPECT_EQ(none.step(9.0), 0.0);
  // the n-th stateful instruction keeps its own cell: derivative 500/s, difference 5, toggle 0
  Formula with(three);
  with.step(4.0);
  // The derivative is (9 - 4) / 0.01 = 500 and the difference is 9 - 4 = 5. The toggle flips in
  // both runs, since 4 and 9 are both true, and is back at 0.
  EXPECT_NEAR(with.step(9.0), 505.0, 1e-9);
}

TEST_F(Upn, CountersFiltersAndLastResult) {
  EXPECT_EQ(awm_engine().upn_first_ts, 0u);
  Formula sw(Prog().op(0x10).op(0xA5));
  // The engine's first timestamp is still 0 after the restart and is taken from the stamp when the
  // first formula is initialised.
  EXPECT_EQ(awm_engine().upn_first_ts, 12345u);
  // 0xA5 gives the seconds since its input was last true. Until that happens it counts from the
  // first stamp: (50100 - 12345) * 0.0001 = 3.7755.
  EXPECT_NEAR(sw.step(0.0), (50100.0 - 12345.0) * 0.0001, 1e-12);
  // A true input stores the present timestamp, 50200, so the next run at 50300 reads 100 units, or
  // 0.01 s.
  sw.step(1.0);
  EXPECT_NEAR(sw.step(0.0), 0.01, 1e-12);

  Formula cnt(Prog().op(0x10).op(0x11).op(0xA6));
  EXPECT_EQ(cnt.step(1, 0), 1.0);
  // 0xA6 counts runs with a true input, not edges, so an input held at 1 counts again.
  EXPECT_EQ(cnt.step(1, 0), 2.0);
  EXPECT_EQ(cnt.step(1, 1), 0.0);  // reset after counting

  Formula lp(Prog().op(0x10).f(1.0f).op(0xAA));
  // The first run seeds the low-pass filter with its input, or with 0 if that is not finite, so
  // one NaN cannot stay in the cell for good.
  EXPECT_EQ(lp.step(NAN), 0.0);
  // The smoothing factor is dt / (dt + 1 / (2 pi fc)) with dt = 0.01 and fc = 1, about 0.059. The
  // next step moves from 0 towards 10 by that share, to about 0.59.
  double k = 0.01 / (0.01 + 1.0 / 6.28318530716);
  EXPECT_NEAR(lp.step(10.0), 10.0 * k, 1e-12);

  // Computes last result + 1 + time step. The first run gives 0 + 1 + 0 = 1, the second 1 + 1 +
  // 0.01 = 2.01.
  Formula last(Prog().op(0xA3).f(1.0f).op(0x40).op(0xA4).op(0x40));
  EXPECT_EQ(last.step(), 1.0);
  EXPECT_NEAR(last.step(), 2.01, 1e-12);

  // 0xAB takes two signals, a hold condition and a threshold, and uses three cells: a peak for
  // each signal and a flag that both are above the threshold.
  Formula peak(Prog().op(0x10).op(0x11).f(0.0f).f(10.0f).op(0xAB));
  EXPECT_EQ(awm_man_upn_memsize(peak.p.b.data(), peak.p.len()), 3);
  // The first run only sets both peaks to the threshold and returns 0, whatever the inputs are.
  EXPECT_EQ(peak.step(30, 20), 0.0);
  // The result is the first peak's share of both in percent: 100 * 30 / (30 + 20) = 60.
  EXPECT_NEAR(peak.step(30, 20), 60.0, 1e-12);
  // Each peak only rises while both signals stay above 10: 15 leaves the first at 30, 40 lifts the
  // second from 20, and 3000 / 70 is about 42.86.
  EXPECT_NEAR(peak.step(15, 40), 100.0 * 30 / 70, 1e-12);
}

// ------------------------------------------------------------------ against Python
const char* kRef = R"PY(
import math, struct, sys
INF = float('inf'); NAN = float('nan')
def f64(h): return struct.unpack('<d', bytes.fromhex(h))[0]
def hx(v): return struct.pack('<d', v).hex()
def rnd(v):
    t = v + 0.5 if v > 0 else v - 0.5
    if t != t: return 0
    if t >= 2147483648.0: return 2147483647
    if t <= -2147483649.0: return -2147483648
    return int(t)
def tr(v): return rnd(v) != 0
def fin(v): return not (math.isnan(v) or math.isinf(v))
def div(a, b):
    if b == 0:
        if a == 0 or a != a: return NAN
        return math.copysign(INF, a) * math.copysign(1.0, b)
    return a / b
def floor(v): return float(math.floor(v)) if fin(v) else v
def fn(f, x):
    try: return f(x)
    except ValueError: return NAN
def log(x, f):
    if x == 0: return -INF
    return fn(f, x)
def isoddint(y): return fin(y) and y == math.floor(y) and math.fmod(y, 2) != 0
def pw(a, b):
    try: return math.pow(a, b)
    except OverflowError:
        return -INF if (a < 0 and isoddint(b)) else INF
    except ValueError:
        if a == 0 and b < 0:
            return math.copysign(INF, a) if isoddint(b) else INF
        return NAN
CELLS = {0xA0:1,0xA1:1,0xA2:1,0xA5:1,0xA6:1,0xA7:1,0xA8:1,0xA9:1,0xAA:1,0xAB:3}
NOPS = {0xA0:1,0xA1:1,0xA2:2,0xA5:1,0xA6:2,0xA7:2,0xA8:1,0xA9:2,0xAA:2,0xAB:4}
for line in sys.stdin:
    f = line.split()
    prog = bytes.fromhex(f[0]); first_ts = int(f[1]); ncell = int(f[2]); runs = f[3:]
    ins = [prog[i:i+5] for i in range(0, len(prog) - 4, 5)]
    cells = [0.0] * ncell
    ci = 0
    for s in ins:
        op = s[0]
        if op not in CELLS: continue
        if ci + CELLS[op] > ncell: break
        if op == 0xA5: cells[ci] = first_ts
        elif op in (0xA6, 0xA8, 0xA9): cells[ci] = 0
        elif op == 0xAB: cells[ci+2] = 0
        ci += CELLS[op]
    last = 0.0; out = []
    for r in range(0, len(runs), 7):
        prev, cur, first = int(runs[r]), int(runs[r+1]), int(runs[r+2])
        inp = [f64(h) for h in runs[r+3:r+7]]
        S = [0.0] * 21; D = [0]
        def push(v):
            if D[0] < 21: S[D[0]] = v; D[0] += 1
        def pop():
            if D[0] > 0: D[0] -= 1
            return S[D[0]]
        tok = first == 0 and prev != 0
        dt = ((cur - prev) & 0xFFFFFFFF) * 0.0001
        ci = 0
        for s in ins:
            op = s[0]; w = int.from_bytes(s[1:5], 'little')
            if op == 0xFF: break
            if op == 0x00: push(struct.unpack('<f', s[1:5])[0])
            elif op == 0x01: push(float(w - (1 << 32) if w >= 1 << 31 else w))
            elif op == 0x02: push(float(w))
            elif op == 0x03: push(1.0 if w else 0.0)
            elif 0x10 <= op <= 0x13: push(inp[op - 0x10])
            elif op in (0x45, 0x53, 0x63, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x8A, 0x8B, 0x8C):
                x = pop()
                push({0x45: lambda: -x, 0x53: lambda: 0.0 if tr(x) else 1.0, 0x63: lambda: float(~rnd(x)),
                      0x80: lambda: abs(x), 0x81: lambda: fn(math.acos, x), 0x82: lambda: fn(math.asin, x),
                      0x83: lambda: math.atan(x), 0x84: lambda: fn(math.cos, x), 0x85: lambda: log(x, math.log),
                      0x86: lambda: log(x, math.log10), 0x8A: lambda: fn(math.sin, x),
                      0x8B: lambda: fn(math.sqrt, x), 0x8C: lambda: fn(math.tan, x)}[op]())
            elif op in (0x40,0x41,0x42,0x43,0x44,0x50,0x51,0x52,0x60,0x61,0x62,0x70,0x71,0x72,0x73,0x74,0x75,0x87,0x88,0x89,0x8D):
                b = pop(); a = pop()
                if op == 0x40: v = a + b
                elif op == 0x41: v = a - b
                elif op == 0x42: v = a * b
                elif op == 0x43: v = 0.0 if (a == 0 and b == 0) else div(a, b)
                elif op == 0x44: v = a if b == 0 else (0.0 if a == 0 else a - floor(div(a, b)) * b)
                elif op == 0x50: v = float(tr(a) or tr(b))
                elif op == 0x51: v = float(tr(a) and tr(b))
                elif op == 0x52: v = float(tr(a) != tr(b))
                elif op == 0x60: v = float(rnd(a) | rnd(b))
                elif op in (0x61, 0x8D): v = float(rnd(a) & rnd(b))
                elif op == 0x62: v = float(rnd(a) ^ rnd(b))
                elif op == 0x70: v = float(a == b)
                elif op == 0x71: v = float(a != b)
                elif op == 0x72: v = float(a > b)
                elif op == 0x73: v = float(a >= b)
                elif op == 0x74: v = float(a < b)
                elif op == 0x75: v = float(a <= b)
                elif op == 0x87: v = b if a < b else a
                elif op == 0x88: v = b if (a > b or a != a or b != b) else a
                else: v = pw(a, b)
                push(v)
            elif op == 0xA3: push(last)
            elif op == 0xA4: push(dt if tok else 0.0)
            elif op in CELLS:
                o = [0.0] * NOPS[op]
                for k in range(NOPS[op] - 1, -1, -1): o[k] = pop()
                n = CELLS[op]
                if ci + n > len(cells):
                    push(0.0); continue
                c = ci; ci += n; x = o[0]
                if op == 0xA0:
                    push(div(x - cells[c], dt) if tok else 0.0); cells[c] = x
                elif op == 0xA1:
                    push(x - cells[c] if first == 0 else 0.0); cells[c] = x
                elif op == 0xA2:
                    if fin(x) and tok: cells[c] = cells[c] + dt * x
                    if tr(o[1]): cells[c] = 0.0
                    push(cells[c])
                elif op == 0xA5:
                    if tr(x): cells[c] = cur
                    push((float(cur) - float(cells[c])) * 0.0001)
                elif op == 0xA6:
                    if tr(x): cells[c] = (cells[c] + 1) & 0xFFFFFFFF
                    if tr(o[1]): cells[c] = 0
                    push(float(cells[c]))
                elif op == 0xA7:
                    if fin(x) and tr(o[1]): cells[c] = x
                    push(cells[c])
                elif op == 0xA8:
                    if tr(x): cells[c] = 1 - cells[c]
                    push(float(cells[c]))
                elif op == 0xA9:
                    t = 1 if tr(x) else 0
                    if first: cells[c] = t
                    e = (t == 1 and cells[c] == 0) if tr(o[1]) else (t == 0 and cells[c] == 1)
                    push(1.0 if e else 0.0); cells[c] = t
                elif op == 0xAA:
                    fc = o[1]; k = 1.0
                    if tok:
                        if not (fc >= 0.01): fc = 0.01
                        k = div(dt, dt + div(1.0, 6.28318530716 * fc))
                    if first == 0:
                        if k != k: k = 0.0
                        if k > 1.0: k = 1.0
                        if fin(x): cells[c] = cells[c] + k * (x - cells[c])
                    else:
                        cells[c] = x if fin(x) else 0.0
                    push(cells[c])
                else:
                    A, B, hold, T = o[0], o[1], tr(o[2]), o[3]
                    if first:
                        cells[c] = T; cells[c+1] = T; cells[c+2] = 0; push(0.0); continue
                    if not hold and A > T and B > T:
                        if cells[c+2] == 0: cells[c] = T; cells[c+1] = T
                        if A > cells[c]: cells[c] = A
                        if B > cells[c+1]: cells[c+1] = B
                        cells[c+2] = 1
                    else:
                        cells[c+2] = 1 if (A > T and B > T) else 0
                    push(0.0 if cells[c] == 0 else div(100.0 * cells[c], cells[c] + cells[c+1]))
        res = pop(); last = res; out.append(hx(res))
    print(' '.join(out))
)PY";

// Writes the bytes in memory order, which the evaluator unpacks as little-endian, so every bit
// survives, signed zeros and NaN included. Each snprintf ends with a zero byte that the next one
// overwrites; the last lands in s[16].
std::string hex64(double v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  char s[17];
  for (int i = 0; i < 8; i++) std::snprintf(s + 2 * i, 3, "%02x", b[i]);
  return s;
}

// Opcodes computed by a math library function, where two libraries may differ in the last bit.
// Absolute value, maximum and minimum (0x80, 0x87, 0x88) lie near these ranges but are exact.
bool transcendental(uint8_t op) { return (op >= 0x81 && op <= 0x86) || (op >= 0x89 && op <= 0x8C); }

// Distance in representable doubles: 0 for identical values, 1 for neighbours. Any two NaNs count
// as equal, but a NaN against a number is as far apart as possible.
int64_t ulpDist(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return 0;
  if (std::isnan(a) || std::isnan(b)) return INT64_MAX;
  int64_t ia, ib;
  std::memcpy(&ia, &a, 8);
  std::memcpy(&ib, &b, 8);
  // Negative doubles grow downwards as integers, so they are mirrored to keep one continuous
  // order. -0.0 is INT64_MIN and maps to 0, the same as 0.0.
  if (ia < 0) ia = INT64_MIN - ia;
  if (ib < 0) ib = INT64_MIN - ib;
  return ia > ib ? ia - ib : ib - ia;
}

TEST_F(Upn, RandomProgramsAgreeWithPythonEvaluator) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  std::mt19937 rng(20261227);
  // Instructions that push values appear more than once so that later ones find operands; 0x20 and
  // 0xFE are not instructions and must be skipped.
  static const uint8_t ops[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13, 0x10, 0x11, 0x40, 0x41, 0x42,
                                0x43, 0x44, 0x45, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x62, 0x63, 0x70, 0x71, 0x72,
                                0x73, 0x74, 0x75, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A,
                                0x8B, 0x8C, 0x8D, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                                0xAB, 0x20, 0xFE, 0xFF};
  static const double vals[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 0.49999999999999994, -0.49999999999999994, 1.5,
                                -2.5, 2.5, 7.0, -2.0, 3e9, -3e9, 2147483647.5, 1e308, -1e-310, NAN, INFINITY,
                                -INFINITY, 100.0, 0.25};
  auto val = [&]() -> double {
    // A third of the values are random 32-bit integers scaled down by up to 2^39, for ordinary
    // magnitudes; the others are the special cases above.
    if (rng() % 3 == 0) return std::ldexp((double)(int32_t)rng(), -(int)(rng() % 40));
    return vals[rng() % (sizeof vals / sizeof vals[0])];
  };
  std::string in, want;
  std::vector<std::vector<double>> mine;
  std::vector<bool> trans;
  const uint32_t firstTs = awmtest::fake().stamp;
  for (int c = 0; c < 600; c++) {
    Prog p;
    bool t = false;
    for (int i = 0; i < 20; i++) {
      uint8_t op = ops[rng() % sizeof ops];
      // Three of four stops become additions, or many programs would end after a few instructions.
      if (op == 0xFF && rng() % 4 != 0) op = 0x40;
      t = t || transcendental(op);
      uint32_t w = rng();
      if (op == 0x00) {
        float f = (float)val();
        std::memcpy(&w, &f, 4);
      } else if (op == 0x03 && rng() % 2) {
        w = 0;
      }
      p.op(op, w);
    }
    std::vector<upn_cell_t> cells(awm_man_upn_memsize(p.b.data(), p.len()));
    // With one cell missing, the last stateful instruction no longer fits, and both evaluators
    // must push 0 for it.
    if (c % 7 == 0 && !cells.empty()) cells.pop_back();  // too few cells
    upn_state_t st{0.0, cells.empty() ? nullptr : cells.data(), (uint32_t)cells.size()};
    awm_man_upn_init(p.b.data(), p.len(), &st);
    std::string line;
    for (uint8_t b : p.b) line += awmtest::fmt("%02x", b);
    // A line holds the program, the first stamp and the cell count, then seven fields for each
    // run: previous time, present time, first-run flag and four inputs.
    line += awmtest::fmt(" %u %zu", firstTs, cells.size());
    std::vector<double> res;
    uint32_t prev = c % 5 == 0 ? 0 : 4000000000u + (uint32_t)c;
    for (int r = 0; r < 4; r++) {
      // A time step of 0 makes the derivative divide by zero, so infinities and NaN travel through
      // the rest of the program.
      uint32_t cur = prev + (r == 2 ? 0 : 100 + rng() % 50);  // one run without time passing, one wrap
      double in4[4] = {val(), val(), val(), val()};
      double v = awm_man_upn_calc(p.b.data(), p.len(), 0, &st, prev, cur, in4[0], in4[1], in4[2], in4[3], r == 0);
      st.last = v;
      res.push_back(v);
      line += awmtest::fmt(" %u %u %d", prev, cur, r == 0 ? 1 : 0);
      for (double d : in4) line += " " + hex64(d);
      prev = cur;
    }
    mine.push_back(res);
    trans.push_back(t);
    in += line + "\n";
  }
  std::string out = awmtest::runPython(kRef, in);
  size_t pos = 0, line = 0, checked = 0;
  while (pos < out.size() && line < mine.size()) {
    size_t e = out.find('\n', pos);
    std::string l = out.substr(pos, e - pos);
    pos = e + 1;
    for (size_t r = 0; r < mine[line].size(); r++) {
      double py;
      uint8_t b[8];
      // A result takes 16 digits and a space, so run r starts at column 17 * r, run 2 at 34.
      for (int i = 0; i < 8; i++) b[i] = (uint8_t)std::stoi(l.substr(r * 17 + 2 * i, 2), nullptr, 16);
      std::memcpy(&py, b, 8);
      int64_t u = ulpDist(mine[line][r], py);
      // Programs without library functions must agree exactly; the others may differ by one
      // representable value.
      EXPECT_LE(u, trans[line] ? 1 : 0) << "case " << line << " run " << r << ": " << mine[line][r] << " vs " << py
                                        ;
      checked++;
    }
    line++;
  }
  // The loop ends early if Python prints too little, so these counts keep a failed or empty
  // evaluation from passing: 600 programs and 2400 results are expected.
  EXPECT_EQ(line, mine.size());
  EXPECT_EQ(checked, 4 * mine.size());
}

}  // namespace
