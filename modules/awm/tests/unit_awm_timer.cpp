// Toggle switch (0x15) and time (0x16): edges of gateway inputs, the power-good and
// start gate, NV elements 14 and 262 over a restart of the engine, and their errors.
#include "modules/awm/tests/logic_test.h"

using namespace awmtest;

namespace {
constexpr uint32_t kUp = 0x403000, kDown = 0x403004, kCount = 0x403008;
constexpr uint32_t kStart = 0x404000, kStop = 0x404004, kReset = 0x404008;

struct Toggle : Logic {
  const uint8_t *pos = nullptr, *upState = nullptr;
  explicit Toggle(bool keepNv = false) : Logic(keepNv) {}
  void make(uint8_t n, uint8_t wrap, bool countInput = false, uint16_t inst = 0) {
    Ds d = add(0x15);
    d.gw("up", kUp, AWM_U8).gw("down", kDown, AWM_U8).set("n", n).set("wrap", wrap).set("upEdge", 1);
    d.set("downEdge", 1).set("inst", inst);
    if (countInput) d.gw("count", kCount, AWM_U8);
    start();
    pos = measure(0, 0);
    upState = measure(0, 1);
  }
  void press(uint32_t adr) {
    feed(adr, 1);
    step();
    feed(adr, 0);
    step();
  }
  uint8_t nvPos(uint16_t inst = 0) {
    auto it = lnv().el.find((uint64_t)AWM_NV_TOGGLE << 32 | inst);
    return it == lnv().el.end() ? 0 : it->second[0];
  }
};
}  // namespace

TEST(Toggle, StepsWrapsAndPersists) {
  {
    Toggle t;
    t.make(3, 1);
    EXPECT_TRUE(hasLog(t.startLogs, "awm_0x15_toggle_ini: could not read switch position 0", 0x93));
    EXPECT_EQ(*t.pos, 1);  // unreadable: position 1, written back
    EXPECT_EQ(t.nvPos(), 1);
    t.feed(kUp, 0);
    t.feed(kDown, 0);
    t.step();  // primes both inputs
    std::vector<int> seen;
    for (int i = 0; i < 3; i++) {
      t.press(kUp);
      seen.push_back(*t.pos);
    }
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 1}));
    t.press(kDown);
    EXPECT_EQ(*t.pos, 3);
    EXPECT_EQ(t.nvPos(), 3);
    // An up and a down edge in one step: up first (3 -> 1 with wrap, then down: 3).
    t.feed(kUp, 1);
    t.feed(kDown, 1);
    t.step();
    EXPECT_EQ(*t.pos, 3);
    EXPECT_EQ(*t.upState, 1);
  }
  // A second start on the same NV: the position is kept.
  Toggle t(true);
  t.make(3, 0);
  EXPECT_EQ(*t.pos, 3);
  t.feed(kUp, 0);
  t.feed(kDown, 0);
  t.step();
  int writes = lnv().writes;
  t.press(kUp);  // without wrap an up edge at N writes nothing
  EXPECT_EQ(*t.pos, 3);
  EXPECT_EQ(lnv().writes, writes);
  t.press(kDown);
  EXPECT_EQ(*t.pos, 2);
}

TEST(Toggle, CountInputGateAndErrors) {
  {
    Toggle t;
    lnv().el[(uint64_t)AWM_NV_TOGGLE << 32] = {5};
    t.make(0, 0, true);
    EXPECT_EQ(*t.pos, 5);
    t.step();
    EXPECT_EQ(*t.pos, 5);  // count input invalid: N = 255
    t.feed(kCount, 3);
    t.step();
    EXPECT_EQ(*t.pos, 3);  // dropped from 5 to 3: limited and written
    EXPECT_EQ(t.nvPos(), 3);
  }
  {  // nothing before power-good and 2000 ms of application time
    Toggle t;
    t.make(5, 0);
    t.feed(kUp, 0);
    lnv().pwrGood = 0;
    t.step();
    t.press(kUp);
    EXPECT_EQ(*t.pos, 1);
    lnv().pwrGood = 1;
    fake().appl = {1, 0};
    t.press(kUp);
    EXPECT_EQ(*t.pos, 1);
    fake().appl = {3, 0};
    t.step();
    t.press(kUp);
    EXPECT_EQ(*t.pos, 2);
    lnv().failWrites = true;
    t.press(kUp);
    EXPECT_TRUE(hasLog(logs(), "awm_0x15_toggle_cyclicCall: could not write switch position 0", 0x93));
  }
  Toggle t;
  Ds d = t.add(0x15);
  d.set("inst", 4).set("n", 3);
  t.start();
  EXPECT_TRUE(hasLog(t.startLogs,
                     "awm_0x15_toggle_ini(): Configured more than the allowed instances of the toggle switch AWM (4 of max 4).",
                     0x93));
  EXPECT_EQ(awm_man_get_cfg_by_chan(0)->instance, nullptr);
  EXPECT_EQ(t.measure(0, 0), (const uint8_t*)awm_error_toggle_addr());
  uintptr_t va = 0;
  t.handles.push_back(awm_man_AWM_setupMeasure(vcAddr(0, 3), 3, &va));
  EXPECT_TRUE(hasLog(logs(), "awm_0x15_toggle_setupmeas: invalid subchannel measurement request", 0x93));
}

// ------------------------------------------------------------------ time
namespace {
struct Timer : Logic {
  const uint8_t *value = nullptr, *end = nullptr;
  explicit Timer(bool keepNv = false) : Logic(keepNv) {}
  void make(float preset, uint8_t mode, int count = 1) {
    for (int i = 0; i < count; i++) {
      Ds d = add(0x16);
      d.gw("start", kStart, AWM_U8).gw("stop", kStop, AWM_U8).gw("reset", kReset, AWM_U8);
      d.set("preset", preset).set("mode", mode).set("startEdge", 1).set("stopEdge", 1).set("resetEdge", 1);
    }
    start();
    value = measure(0, 0);
    end = measure(0, 1);
    feed(kStart, 0);
    feed(kStop, 0);
    feed(kReset, 0);
    stepRtc();
  }
  void stepRtc(int n = 1) {
    for (int i = 0; i < n; i++) {
      addMs(lnv().rtc, 10);
      step();
    }
  }
  // An edge: 1 for one step, then 0 for one step.
  void edge(uint32_t adr) {
    feed(adr, 1);
    stepRtc();
    feed(adr, 0);
    stepRtc();
  }
  uint16_t v() { return awm_rd16(value); }
};
}  // namespace

TEST(Time, CountdownEndFlagStopResumeAndRestart) {
  Timer t;
  t.make(10, 0);
  EXPECT_EQ(t.v(), 0);
  t.edge(kStart);
  EXPECT_EQ(t.v(), 998);  // set to 1000 and counted in the same step, then once more
  t.stepRtc();
  EXPECT_EQ(t.v(), 997);
  t.edge(kStop);
  uint16_t stopped = t.v();
  t.stepRtc(5);
  EXPECT_EQ(t.v(), stopped);
  t.edge(kStart);  // a stopped timer resumes
  EXPECT_EQ(t.v(), stopped - 2);
  t.edge(kStart);  // a start edge while running restarts
  EXPECT_EQ(t.v(), 998);
  t.edge(kReset);  // reset while running: preset, still running
  EXPECT_EQ(t.v(), 998);
  t.stepRtc(998);
  EXPECT_EQ(t.v(), 0);
  std::vector<int> flags;
  for (int i = 0; i < 7; i++) {
    t.stepRtc();
    flags.push_back(*t.end);
  }
  EXPECT_EQ(flags, (std::vector<int>{1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(t.v(), 0);
}

TEST(Time, CountUpWithoutEndAndWithPreset) {
  {
    Timer t;
    t.make(0, 1);
    t.edge(kStart);
    EXPECT_EQ(t.v(), 2);
    t.stepRtc(60100);
    EXPECT_EQ(t.v(), 60000);
    t.edge(kStart);  // preset 0: always restarts at 0
    EXPECT_EQ(t.v(), 2);
  }
  Timer t;
  t.make(0.05f, 1);
  t.edge(kStart);
  t.stepRtc(3);
  EXPECT_EQ(t.v(), 5);
  EXPECT_EQ(*t.end, 0);
  t.stepRtc();
  EXPECT_EQ(*t.end, 1);
  t.edge(kReset);
  EXPECT_EQ(t.v(), 0);
}

TEST(Time, RestoredByTheWallClockAfterARestart) {
  {
    Timer t;
    t.make(5, 0);
    EXPECT_TRUE(hasLog(t.startLogs, "awm_0x16_time_ini: repaired nv object (0)", 0x93));
    t.edge(kStart);  // saved with 500 remaining
    EXPECT_EQ(t.v(), 498);
  }
  lnv().rtc.tv_sec += 3;
  {
    Timer t(true);
    t.make(5, 0);  // its first step restores: 500 - 300 - the steps since the save
    EXPECT_NEAR(t.v(), 197, 1);
    uint16_t v = t.v();
    t.stepRtc();
    EXPECT_EQ(t.v(), v - 1);
    t.edge(kStop);  // saved stopped
  }
  uint16_t kept;
  {
    Timer t(true);
    t.make(5, 0);
    kept = t.v();
    EXPECT_NEAR(kept, 194, 2);
    t.edge(kStart);
    EXPECT_EQ(t.v(), kept - 2);
  }
  lnv().rtc.tv_sec += 100;  // off longer than the rest: 0, stopped, no end flag
  {
    Timer t(true);
    t.make(5, 0);
    EXPECT_EQ(t.v(), 0);
    t.stepRtc(3);
    EXPECT_EQ(*t.end, 0);
    EXPECT_EQ(t.v(), 0);
  }
  {  // a changed mode ignores the entry
    Timer t(true);
    t.make(5, 1);
    EXPECT_EQ(t.v(), 0);
  }
}

TEST(Time, InstanceLimitPresetLimitAndErrors) {
  Timer t;
  t.make(1000, 0, 11);
  EXPECT_TRUE(hasLog(t.startLogs,
                     "awm_0x16_time_ini(): Configured more than the allowed instances of the time AWM (10 of max 10).",
                     0x93));
  EXPECT_TRUE(hasLog(t.startLogs, "awm_0x16_time_ini: preset 1000.000000 s above 655.35 s, limited", 0x93));
  EXPECT_NE(awm_man_get_cfg_by_chan(9)->instance, nullptr);
  EXPECT_EQ(awm_man_get_cfg_by_chan(10)->instance, nullptr);
  EXPECT_EQ(lnv().el.count((uint64_t)AWM_NV_TIME << 32 | 10), 0u);
  EXPECT_EQ(awm_engine().time_inst_cnt, 10);
  t.edge(kStart);
  EXPECT_EQ(t.v(), 65533);
  lnv().failWrites = true;
  t.edge(kStop);
  EXPECT_TRUE(hasLog(logs(), "awm_0x16_time: could not write nv object (0)", 0x93));
  uintptr_t va = 0;
  t.handles.push_back(awm_man_AWM_setupMeasure(vcAddr(0, 2), 3, &va));
  EXPECT_EQ(va, awm_error_toggle_addr());
  EXPECT_TRUE(hasLog(logs(), "awm_0x16_time_setupmeas: invalid subchannel measurement request", 0x93));
}
