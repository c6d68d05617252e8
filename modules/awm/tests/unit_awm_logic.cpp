// Condition evaluation (0x0C) and combination (0x0D), gear lookup (0x0E) and hysteresis
// (0x0F): value tables and timing in 10 ms cycles on a manual tick.
#include <cmath>
#include <limits>

#include "modules/awm/tests/logic_test.h"

using namespace awmtest;

namespace {
constexpr uint32_t kA = 0x401000, kB = 0x401004;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// ------------------------------------------------------------------ condition evaluation
TEST(CondEval, OperatorsAndParameterWords) {
  struct {
    double a, b;
    uint8_t op, want;
  } kOps[] = {{7, 5, 6, 1},   {4, 5, 6, 0},    {-3.0, 0, 6, 1}, {2, 2, 0, 1},   {2, 3, 1, 1}, {3, 3, 2, 1},
              {4, 3, 3, 0},   {4, 3, 4, 1},    {3, 3, 5, 0},    {1, 1, 7, 0},   {kNaN, 1, 0, 0}, {kNaN, 1, 1, 1},
              {kNaN, 1, 4, 0}, {1e12, 5, 6, 1}, {2.5, 3, 6, 1}};
  for (auto& c : kOps) EXPECT_EQ(awm_0x0C_evaluate(c.a, c.b, c.op), c.want) << c.a << " op " << (int)c.op << " " << c.b;
  struct {
    uint32_t w;
    uint16_t type;
    double want;
  } kWords[] = {{0xFF, AWM_S8, -1.0},        {0x7F, AWM_S8, 127.0},        {0x180, AWM_U8, 384.0},
                {0x8000, AWM_S16, -32768.0}, {0x12345, AWM_S16, 74565.0},  {0xFFFFFFFF, AWM_S32, -1.0},
                {0xFFFFFFFF, AWM_U32, 4294967295.0}, {0x3FC00000, AWM_F32, 1.5}, {5, 9, 0.0}};
  for (auto& c : kWords) EXPECT_EQ(awm_0x0C_conv2doubleParam(c.w, c.type), c.want) << std::hex << c.w;
  // A received raw word is masked by its type.
  EXPECT_EQ(awm_man_conv2double(0x180, AWM_U8), 128.0);
}

namespace {
// Mode 1 (A > threshold 100 on a u16 input), with debounce, hold and output shaping.
struct Cond : Logic {
  const uint8_t* out = nullptr;
  void make(uint8_t mode, std::initializer_list<uint32_t> p, uint8_t op = 4, uint16_t typeA = AWM_U16) {
    Ds d = add(0x0C);
    d.gw("inA", kA, typeA).set("op", op).set("mode", mode).set("count", (double)p.size());
    uint16_t i = 0;
    for (uint32_t v : p) d.set("p", v, i++);
    if (mode == 0) d.gw("inB", kB, AWM_U16);
    start();
    out = measure(0, 1);
  }
  // The output after each step, with input A following xs.
  std::vector<int> run(std::initializer_list<double> xs) {
    std::vector<int> o;
    for (double x : xs) {
      feed(kA, x);
      step();
      o.push_back(*out);
    }
    return o;
  }
};
std::vector<int> repeat(std::vector<int> v, std::initializer_list<std::pair<int, int>> runs) {
  for (auto& r : runs) v.insert(v.end(), r.second, r.first);
  return v;
}
}  // namespace

TEST(CondEval, DebounceTakesEffectAfterItsCycles) {
  struct {
    uint32_t debounce;
    int cycle;  // of the first 1, the condition turning true at cycle 2
  } kCases[] = {{0, 2}, {10, 3}, {25, 5}, {30, 5}};
  for (auto& c : kCases) {
    Cond t;
    t.make(1, {c.debounce, 100});
    std::vector<int> o = t.run({50, 50, 200, 200, 200, 200, 200, 200});
    int first = -1;
    for (int i = 0; i < (int)o.size(); i++)
      if (o[i] == 1 && first < 0) first = i;
    EXPECT_EQ(first, c.cycle) << "debounce " << c.debounce;
  }
}

TEST(CondEval, BlinkPulseToggleAndHold) {
  {  // blink 30/50 ms: 4 cycles on, 6 off, from the rising edge
    Cond t;
    t.make(1, {0, 100, 0, 30, 50, 1});
    std::vector<int> o = t.run({200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 200, 50});
    EXPECT_EQ(o, repeat({}, {{1, 4}, {0, 6}, {1, 4}, {0, 1}}));
  }
  {  // pulse 30 ms: on-time cycles + 1 even when S falls earlier; S staying 1 keeps 0
    Cond t;
    t.make(1, {0, 100, 0, 30, 0, 2});
    EXPECT_EQ(t.run({200, 50, 50, 50, 50, 50}), repeat({}, {{1, 4}, {0, 2}}));
    EXPECT_EQ(t.run({200, 200, 200, 200, 200, 200, 200}), repeat({}, {{1, 4}, {0, 3}}));
  }
  {  // toggle
    Cond t;
    t.make(1, {0, 100, 0, 0, 0, 3});
    EXPECT_EQ(t.run({200, 200, 50, 200, 50, 200}), (std::vector<int>{1, 1, 1, 0, 0, 1}));
  }
  {  // hold 30 ms after the condition ends (no debounce)
    Cond t;
    t.make(1, {0, 100, 30});
    EXPECT_EQ(t.run({200, 50, 50, 50, 50, 50}), (std::vector<int>{1, 1, 1, 1, 0, 0}));
  }
}

TEST(CondEval, ModesWindowInputBAndUnknown) {
  {  // window 10 ... 20 inclusive at both ends
    Cond t;
    t.make(3, {0, 10, 20, 0, 0, 0, 0});
    EXPECT_EQ(t.run({9, 10, 20, 21, 15}), (std::vector<int>{0, 1, 1, 0, 1}));
  }
  {  // mode 0: A against B; B never received keeps the output 0
    Cond t;
    t.make(0, {0});
    EXPECT_EQ(t.run({200, 200, 200}), (std::vector<int>{0, 0, 0}));
    t.feed(kB, 150);
    EXPECT_EQ(t.run({200, 100}), (std::vector<int>{1, 0}));
  }
  {  // a mode of 4 or more keeps the output 0
    Cond t;
    t.make(4, {0, 100});
    EXPECT_EQ(t.run({200, 200}), (std::vector<int>{0, 0}));
  }
  {  // an input that turns invalid keeps the condition state
    Cond t;
    t.make(1, {0, 100});
    EXPECT_EQ(t.run({200}), (std::vector<int>{1}));
    t.fail(kA);
    t.step(3);
    EXPECT_EQ(*t.out, 1);
  }
}

TEST(CondEval, LadderStepsUpAndStaysInsideTheParameters) {
  // Thresholds 100, 200, 300 (count 6); step-up delay 20 ms, no debounce.
  {
    Cond t;
    t.make(2, {0, 20, 0, 100, 200, 300});
    std::vector<int> o = t.run({150, 150, 150, 150});
    EXPECT_EQ(o, (std::vector<int>{1, 1, 1, 0}));  // stepped to 200 after 2 cycles: false
    EXPECT_EQ(t.run({250, 250, 250, 250}), (std::vector<int>{1, 1, 1, 0}));  // then 300
  }
  // The top index is count - 4 limited to 0 ... 4 (thresholds p3 ... p7 = 100 ... 500,
  // input 450): a count of 7 stops below 500, a count of 20 reaches p7 and no further, a
  // count below 4 takes no parameter at all (threshold 0).
  struct {
    uint32_t count;
    int last;
  } kCounts[] = {{7, 1}, {20, 0}, {2, 1}};
  for (auto& c : kCounts) {
    Cond u;
    Ds d = u.add(0x0C);
    d.gw("inA", kA, AWM_U16).set("op", 4).set("mode", 2).set("count", c.count);
    for (uint16_t i = 0; i < 8; i++) d.set("p", i < 3 ? (i == 1 ? 10 : 0) : 100 * (i - 2), i);
    u.start();
    u.out = u.measure(0, 1);
    std::vector<int> r = u.run({450, 450, 450, 450, 450, 450, 450, 450, 450, 450, 450, 450});
    EXPECT_EQ(r.back(), c.last) << c.count;
  }
}

TEST(CondEval, SubChannelsAndRefusal) {
  Cond t;
  t.make(1, {0, 100});
  const uint8_t* spare = t.measure(0, 2);
  EXPECT_EQ(awm_rd32(spare), 0u);
  uintptr_t va = 0;
  uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(0, 0), 3, &va);
  t.handles.push_back(h);
  EXPECT_EQ(va, awm_error_toggle_addr());
  EXPECT_TRUE(hasLog(logs(), "awm_0x0C_condeval_setupmeas: invalid subchannel measurement request (0x007C0000)", 0x93));
}

// ------------------------------------------------------------------ condition combination
namespace {
struct Comb : Logic {
  const uint8_t* out = nullptr;
  // Inputs i at addresses kA + 4 i (f32), inverted by mask.
  void make(std::initializer_list<int> inputs, uint16_t invert = 0, uint8_t mode = 0, uint16_t on = 0,
            uint16_t off = 0) {
    Ds d = add(0x0D);
    for (int i : inputs) {
      d.set("adr", kA + 4 * i, (uint16_t)i).set("types", AWM_F32, (uint16_t)i);
      d.set("cb", 1, (uint16_t)i).set("cf", 1, (uint16_t)i);
    }
    d.set("invert", invert).set("outMode", mode).set("on", on).set("off", off);
    start();
    out = measure(0, 1);
  }
  int at(std::initializer_list<std::pair<int, double>> vals) {
    for (auto& v : vals) feed(kA + 4 * v.first, v.second);
    step();
    return *out;
  }
};
}  // namespace

TEST(CondComb, SumOfProductsInversionErrorsAndMissingInputs) {
  {
    Comb c;
    c.make({});
    c.step(3);
    EXPECT_EQ(*c.out, 0);  // nothing configured
  }
  Comb c;
  c.make({0, 1, 2, 4, 5}, 1u << 4);
  EXPECT_EQ(c.at({{0, 1}, {1, 1}}), 1);  // input 2 never received: left out
  EXPECT_EQ(c.at({{2, 0}}), 0);
  EXPECT_EQ(c.at({{2, 1}}), 1);
  EXPECT_EQ(c.at({{0, 0}, {4, 0.0}, {5, 1}}), 1);  // group 1: inverted 0.0 is true
  EXPECT_EQ(c.at({{4, -0.5}}), 1);
  EXPECT_EQ(c.at({{4, 0.3}}), 0);
  EXPECT_EQ(c.at({{4, 0}}), 1);
  c.fail(kA + 4 * 4);  // an error keeps its last bit
  EXPECT_EQ(c.at({}), 1);
  c.fail(kA + 4 * 5);
  EXPECT_EQ(c.at({}), 1);
  EXPECT_EQ(c.at({{5, 0}}), 0);
}

TEST(CondComb, BlinkAndPulseInMilliseconds) {
  {
    Comb c;
    c.make({0}, 0, 1, 30, 50);
    std::vector<int> o;
    for (int i = 0; i < 12; i++) o.push_back(c.at({{0, 1}}));
    EXPECT_EQ(o, repeat({}, {{1, 3}, {0, 5}, {1, 3}, {0, 1}}));
  }
  {
    Comb c;
    c.make({0}, 0, 2, 0, 0);
    std::vector<int> o;
    for (int i = 0; i < 3; i++) o.push_back(c.at({{0, 1}}));
    EXPECT_EQ(o, (std::vector<int>{1, 0, 0}));
  }
  Comb c;
  c.make({0});
  uintptr_t va = 0;
  c.handles.push_back(awm_man_AWM_setupMeasure(vcAddr(0, 0), 3, &va));
  EXPECT_EQ(va, awm_error_toggle_addr());
  EXPECT_TRUE(hasLog(logs(), "awm_0x0D_condcomb_setupmeas: invalid subchannel measurement request", 0x93));
}

// ------------------------------------------------------------------ gear lookup
TEST(GearLookup, ExactMatchFirstEntryAndBoundedCount) {
  Logic t;
  Ds d = t.add(0x0E);
  d.gw("gw", kA, AWM_F32).set("default", 9).set("n", 20);
  float vals[16] = {1, 2, 2, 3};
  for (uint16_t i = 0; i < 16; i++) d.set("values", i < 4 ? vals[i] : 50 + i, i).set("gears", i + 1, i);
  // An entry behind the 16 (where a count of 20 would read) holds nothing that matches.
  t.start();
  const uint8_t* g = t.measure(0, 1);
  const uint8_t* g2 = t.measure(0, 1, 4);  // another raster: its own instance
  EXPECT_NE(g, g2);
  EXPECT_EQ(*g, 9);  // the default before anything is received
  struct {
    float x;
    int gear;
  } kCases[] = {{2.0f, 2}, {2.0001f, 9}, {1.0f, 1}, {3.0f, 4}, {65.0f, 16}, {0.0f, 9}};
  for (auto& c : kCases) {
    t.feed(kA, c.x);
    t.step();
    EXPECT_EQ(*g, c.gear) << c.x;
  }
  EXPECT_EQ(*g2, 9);  // raster 4 not stepped
  t.feed(kA, 3.0f);
  t.step();
  t.fail(kA);
  t.step();
  EXPECT_EQ(*g, 4);  // an error keeps the last gear
  uintptr_t va = 0;
  t.handles.push_back(awm_man_AWM_setupMeasure(vcAddr(0, 0), 3, &va));
  EXPECT_EQ(va, awm_error_toggle_addr());
  EXPECT_TRUE(hasLog(logs(), "awm_0x0E_gearlookup_setupmeas: invalid subchannel measurement request", 0x93));
}

// ------------------------------------------------------------------ hysteresis
namespace {
struct Hyst : Logic {
  const uint8_t *out = nullptr, *flag = nullptr;
  void make(uint16_t rise = 0, uint16_t lock = 0, uint16_t outType = AWM_F32, float scale = 1) {
    Ds d = add(0x0F);
    d.gw("gw", kA, AWM_F32).set("upper", 100).set("lower", 90).set("highOut", 7).set("lowOut", 3);
    d.set("rise", rise).set("lock", lock).set("outType", outType).set("b", scale);
    start();
    out = measure(0, 0);
    flag = measure(0, 1);
  }
  float value() { return rdF(out); }
};
}  // namespace

TEST(Hysteresis, ThresholdsDelaysAndStartLock) {
  {
    Hyst h;
    h.make();
    EXPECT_EQ(h.value(), 3.0f);
    std::vector<float> seen;
    for (float v : {80.f, 100.f, 101.f, 95.f, 90.f, 89.f}) {
      h.feed(kA, v);
      h.step();
      seen.push_back(h.value());
    }
    EXPECT_EQ(seen, (std::vector<float>{3, 3, 7, 7, 7, 3}));
  }
  {  // rising delay 50 ms: switches at step k + 5; a dip restarts it
    Hyst h;
    h.make(50);
    std::vector<int> o;
    for (float v : {120.f, 120.f, 120.f, 100.f, 120.f, 120.f, 120.f, 120.f, 120.f, 120.f}) {
      h.feed(kA, v);
      h.step();
      o.push_back(h.value() == 7.0f);
    }
    EXPECT_EQ(o, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  }
  {  // start lock 3000 ms with a rising delay: the delay runs, the switch waits
    Hyst h;
    fake().appl = {2, 900000000};
    h.make(20, 3000);
    h.feed(kA, 200);
    std::vector<int> o;
    for (int i = 0; i < 14; i++) {
      h.step();
      o.push_back(h.value() == 7.0f);
    }
    EXPECT_EQ(o, repeat({}, {{0, 9}, {1, 5}}));  // the 10th step is the first at 3000 ms
  }
  {  // data type 6 publishes the configured value; u16 converts it
    Hyst h;
    h.make(0, 0, AWM_U16, 10);
    EXPECT_EQ(awm_rd16(h.out), 30);
    EXPECT_EQ(*h.flag, 0);
    h.feed(kA, 101);
    h.step();
    EXPECT_EQ(awm_rd16(h.out), 70);
    EXPECT_EQ(*h.flag, 1);
  }
  Hyst h;
  h.make();
  uintptr_t va = 0;
  h.handles.push_back(awm_man_AWM_setupMeasure(vcAddr(0, 2), 3, &va));
  EXPECT_EQ(va, awm_error_toggle_addr());
  EXPECT_TRUE(hasLog(logs(), "awm_0x0F_hysteresis_setupmeas: invalid subchannel measurement request", 0x93));
}

TEST(Hysteresis, BooleansFollowTheOutputValues) {
  Logic t;
  Ds d = t.add(0x0F);
  d.gw("gw", kA, AWM_F32).set("upper", 100).set("lower", 90).set("highOut", 0).set("lowOut", 1).set("init", 1);
  t.start();
  const uint8_t* flag = t.measure(0, 1);
  EXPECT_EQ(*flag, 0);  // starts high: the high state's boolean is 0
  t.feed(kA, 50);
  t.step();
  EXPECT_EQ(*flag, 1);
}
