// Math formula (0x10), conditional function (0x11), toggle switch (0x15) and time (0x16):
// results by output type and raster, the shared last result, positions and timers kept
// in NV memory over a restart of the engine.
#include <cmath>

#include "modules/awm/tests/logic_test.h"

using namespace awmtest;

namespace {
constexpr uint32_t kIn1 = 0x402000, kIn2 = 0x402004;

// A math dataset over input 1 (f32): r = in1 (+ program tail), limits -1e9 ... 1e9.
Ds mathOf(Logic& t, uint16_t raster, uint16_t outType = AWM_F32) {
  Ds d = t.add(0x10);
  d.gw("in1", kIn1, AWM_F32).set("lower", -1e9).set("upper", 1e9).set("raster", raster).set("outType", outType);
  d.prog("prog", {{0x10, 0}});
  return d;
}
}  // namespace

TEST(MathFormula, OutputTypesLimitsAndBoolean) {
  struct {
    double r;
    uint16_t type;
    float lo, hi;
    uint32_t want;   // output word, masked by width
    uint8_t flag;
  } kCases[] = {
      {70000, AWM_U16, -1e9f, 1e9f, 4464, 1},  {-0.4, AWM_S16, -1e9f, 1e9f, 0, 0},
      {-0.6, AWM_S16, -1e9f, 1e9f, 0xFFFF, 1}, {7, AWM_U8, 10, 5, 10, 1},
      {-5, AWM_U32, -1e9f, 1e9f, 0, 1},        {3e9, AWM_S32, -1e10f, 1e10f, 0x7FFFFFFF, 1},
      {0.6, AWM_BOOL, -1e9f, 1e9f, 1, 1},      {2.5, AWM_S8, -1e9f, 1e9f, 3, 1},
  };
  for (auto& c : kCases) {
    Logic t;
    Ds d = mathOf(t, 3, c.type);
    d.set("lower", c.lo).set("upper", c.hi);
    t.start();
    const uint8_t* out = t.measure(0, 0);
    const uint8_t* flag = t.measure(0, 1);
    const uint8_t* in = t.measure(0, 2);
    t.feed(kIn1, c.r);
    t.step();
    uint32_t w = awm_rd32(out);
    uint32_t width = c.type <= 1 || c.type == AWM_BOOL ? 8 : c.type <= 3 ? 16 : 32;
    EXPECT_EQ(w & (width == 32 ? 0xFFFFFFFFu : (1u << width) - 1), c.want) << c.r << " type " << c.type;
    EXPECT_EQ(*flag, c.flag) << c.r;
    EXPECT_EQ(rdF(in), (float)c.r);
  }
  {  // f32 ignores the output conversion; u16 applies it
    Logic t;
    mathOf(t, 3, AWM_F32).set("b", 10);
    mathOf(t, 3, AWM_U16).set("b", 10);
    t.start();
    const uint8_t* f = t.measure(0, 0);
    const uint8_t* u = t.measure(1, 0);
    t.feed(kIn1, 2.5);
    t.step();
    EXPECT_EQ(rdF(f), 2.5f);
    EXPECT_EQ(awm_rd16(u), 25);
  }
}

TEST(MathFormula, StatefulProgramAndInputScaling) {
  Logic t;
  // integrator of in1 (scaled 2 x + 1) with no reset: 0xA2 takes value and reset.
  Ds d = t.add(0x10);
  d.gw("in1", kIn1, AWM_F32, 2, 1).set("lower", -1e9).set("upper", 1e9).set("raster", 3);
  d.prog("prog", {{0x10, 0}, pushF(0), op(0xA2)});
  t.start();
  const uint8_t* out = t.measure(0, 0);
  const uint8_t* in = t.measure(0, 2);
  t.feed(kIn1, 0.5);  // scaled: 2.0
  std::vector<float> seen;
  for (int i = 0; i < 3; i++) {
    t.step();
    seen.push_back(rdF(out));
  }
  EXPECT_EQ(rdF(in), 2.0f);
  EXPECT_FLOAT_EQ(seen[0], 0.0f);
  EXPECT_FLOAT_EQ(seen[1], 0.02f);
  EXPECT_FLOAT_EQ(seen[2], 0.04f);
}

TEST(MathFormula, PerMeasurementRastersAndRefusals) {
  Logic t;
  mathOf(t, 0xFFFF).prog("prog", {{0x10, 0}, {0x11, 0}, op(0x40)});  // in1 + in2
  Ds d = t.add(0x10);  // raster 25: no queue, no instance, served per measurement
  d.gw("in1", kIn1, AWM_F32).set("lower", -1e9).set("upper", 1e9).set("raster", 25).prog("prog", {{0x10, 0}});
  mathOf(t, 12);  // raster 12: accepted, warned
  t.add(0x10).set("raster", 3).prog("prog", {pushF(5), op(0xA2)});  // stateful without memory in a measurement
  t.start();
  EXPECT_EQ(awm_man_get_cfg_by_chan(0)->instance, nullptr);
  EXPECT_EQ(awm_man_get_cfg_by_chan(1)->instance, nullptr);
  EXPECT_NE(awm_man_get_cfg_by_chan(2)->instance, nullptr);
  EXPECT_TRUE(hasLog(t.startLogs, "awm_0x10_math_ini: VC 0x01 raster index 25 has no queue, no instance", 0x93))
      << dump(t.startLogs);
  EXPECT_TRUE(hasLog(t.startLogs, "awm_0x10_math_ini: VC 0x02 raster index 12 is not run by the scheduler", 0x94));
  // Two measurements of VC 0 in two rasters: own instances and subscriptions.
  const uint8_t* a = t.measure(0, 0, 3);
  const uint8_t* b = t.measure(0, 0, 4);
  EXPECT_NE(a, b);
  t.feed(kIn1, 4);
  t.step(1, 3);
  EXPECT_EQ(rdF(a), 4.0f);
  EXPECT_EQ(rdF(b), 0.0f);
  t.step(1, 4);
  EXPECT_EQ(rdF(b), 4.0f);
  const uint8_t* c = t.measure(1, 0);
  t.feed(kIn1, 6);
  t.step();
  EXPECT_EQ(rdF(c), 6.0f);
  uintptr_t va = 0;
  t.handles.push_back(awm_man_AWM_setupMeasure(vcAddr(0, 6), 3, &va));
  EXPECT_EQ(va, awm_error_toggle_addr());
  EXPECT_TRUE(hasLog(logs(), "awm_0x10_math_setupmeas: invalid subchannel measurement request", 0x93));
}

// ------------------------------------------------------------------ conditional function
TEST(CondFunc, ConditionChoosesAndAllProgramsShareTheLastResult) {
  struct {
    float c;
    float want;
  } kCases[] = {{0.4f, 20}, {0.5f, 10}, {-3.0f, 20}, {1e20f, 10}};
  for (auto& k : kCases) {
    Logic t;
    Ds d = t.add(0x11);
    d.gw("in1", kIn1, AWM_F32).set("lower", -1e9).set("upper", 1e9).set("raster", 3);
    d.prog("cond", {{0x10, 0}}).prog("then", {pushF(10)}).prog("else", {pushF(20)});
    t.start();
    const uint8_t* out = t.measure(0, 0);
    t.feed(kIn1, k.c);
    t.step();
    EXPECT_EQ(rdF(out), k.want) << k.c;
  }
  // The then-program adds 1 to the last result (start 5), the else-program 2; the
  // condition is in1. Each run sees the result of the branch taken before.
  Logic t;
  Ds d = t.add(0x11);
  d.gw("in1", kIn1, AWM_F32).set("lower", -1e9).set("upper", 1e9).set("raster", 0xFFFF).set("start", 5);
  d.prog("cond", {{0x10, 0}}).prog("then", {op(0xA3), pushF(1), op(0x40)}).prog("else", {op(0xA3), pushF(2), op(0x40)});
  t.start();
  EXPECT_EQ(awm_man_get_cfg_by_chan(0)->queueEntry->raster, 0);  // 0xFFFF runs in the 1 ms queue
  const uint8_t* out = t.measure(0, 0);
  const uint8_t* flag = t.measure(0, 1);
  std::vector<float> r;
  for (float c : {1.f, 0.f, 1.f}) {
    t.feed(kIn1, c);
    t.step(1, 0);
    r.push_back(rdF(out));
  }
  EXPECT_EQ(r, (std::vector<float>{6, 8, 9}));
  EXPECT_EQ(*flag, 1);
  uintptr_t va = 0;
  t.handles.push_back(awm_man_AWM_setupMeasure(vcAddr(0, 2), 3, &va));
  EXPECT_EQ(va, awm_error_toggle_addr());
  EXPECT_TRUE(hasLog(logs(), "awm_0x11_condfunc_setupmeas: invalid subchannel measurement request", 0x93));
}
