// LED and shift lights (0x0B): row priorities and blinking, shift-light steps with
// hysteresis and gear sets, dimming through the colour curves, the overwrite, and the
// LED array calls, on a manual 10 ms tick.
#include <array>
#include <random>

#include "modules/awm/tests/logic_test.h"
#include "modules/display/display.h"

using namespace awmtest;

namespace {
constexpr uint32_t kRow = 0x405000, kRpm = 0x405100, kGear = 0x405104;

struct LedCall {
  uint32_t row;
  uint8_t index;
  float r, g, b;
};
std::vector<LedCall>& ledCalls() {
  static std::vector<LedCall> c;
  return c;
}

struct Led : Logic {
  Ds d{};
  const uint8_t *top = nullptr, *idx0 = nullptr;
  explicit Led(uint8_t n = 4) {
    static awm_services_t svc;
    svc = logicServices();
    svc.ledSet = [](uint32_t row, uint8_t i, float r, float g, float b) { ledCalls().push_back({row, i, r, g, b}); };
    awm_engine_restart(&svc);
    ledCalls().clear();
    // Identity colour curves: a component dimmed to p percent is component x p / 100.
    for (float* c : {seramDataPage.CL_DISP_BRIGHT_LED_RED, seramDataPage.CL_DISP_BRIGHT_LED_GREEN,
                     seramDataPage.CL_DISP_BRIGHT_LED_BLUE})
      for (int i = 0; i < 11; i++) c[i] = c[11 + i] = 10.0f * i;
    seramSignalPage.display_brightness = 0;
    d = add(0x0B);
    d.set("row", 1).set("count", n).set("rank", 255);
    for (uint16_t i = 0; i < 14; i++) d.set("colors", (i + 1) * 0x010203, i);
    for (uint16_t i = 0; i < 6; i++) d.set("brightness", 100 - 10 * i, i);
  }
  // Condition row k (1 ... 32) on input kRow + 4 k with mode and pattern bytes.
  void row(uint32_t k, uint8_t mode, std::initializer_list<uint8_t> bytes, uint8_t n = 4) {
    d.set("adr", kRow + 4 * k, (uint16_t)(k - 1)).set("types", AWM_U8, (uint16_t)(k - 1)).set("modes", mode, (uint16_t)(k - 1));
    uint16_t i = 0;
    for (uint8_t b : bytes) d.set("patterns", b, (uint16_t)((k - 1) * n + i++));
  }
  // Shift lights on kRpm (u16) with thresholds 8000 ... 6200 in set 0 and 9000 ... 7200
  // in set 1 (gear 3); step s lights LED 0 with colour index s + 1.
  void shift(bool gear) {
    d.gw("value", kRpm, AWM_U16).set("hyst", 100).set("rank", 0);
    if (gear) d.gw("gear", kGear, AWM_U8).set("gears", 3, 0);
    for (uint16_t j = 0; j < 10; j++) {
      d.set("thresholds", 8000 - 200 * j, j).set("thresholds", 9000 - 200 * j, (uint16_t)(10 + j));
      d.set("thresholds", 8000 - 200 * j, (uint16_t)(80 + j));
      d.set("shiftPatterns", j + 1, j);
    }
  }
  void go() {
    start();
    top = measure(0, 1);
    idx0 = measure(0, 4);
  }
  uint16_t shiftStep() { return *idx0 == 0 ? 10 : *idx0 - 1; }
};
}  // namespace

TEST(Led, RowPrioritiesTransparencyAndBlinking) {
  {  // row 3 solid over row 5
    Led t;
    t.row(3, 0, {0xF2, 0xFF});
    t.row(5, 0, {0x04, 0x03});
    t.go();
    t.feed(kRow + 12, 1);
    t.feed(kRow + 20, 1);
    t.step();
    EXPECT_EQ(*t.top, 3);
    EXPECT_EQ(*t.idx0, 2);
    EXPECT_EQ(*t.measure(0, 5), 3);  // LED 1: row 3 transparent there
  }
  Led t;
  t.row(3, 1, {0xF2});
  t.row(5, 0, {0x04});
  t.row(7, 0, {0x05, 0x06});
  t.go();
  t.feed(kRow + 12, 1);
  t.feed(kRow + 20, 1);
  t.feed(kRow + 28, 1);
  std::vector<int> seen;
  for (int i = 0; i < 160; i++) {
    t.step();
    seen.push_back(*t.idx0);
  }
  std::vector<int> want;
  for (int p = 0; p < 2; p++) {
    want.insert(want.end(), 40, 2);
    want.insert(want.end(), 40, 4);
  }
  EXPECT_EQ(seen, want);
  EXPECT_EQ(*t.measure(0, 5), 0);  // row 3's and row 5's 0x00 switch LED 1 off over row 7
  EXPECT_EQ(awm_rd16(t.measure(0, 2)), 1u);  // lit mask
  t.feed(kRow + 12, 0);
  t.feed(kRow + 20, 0);
  t.step();
  EXPECT_EQ(*t.top, 7);
  EXPECT_EQ(*t.measure(0, 5), 6);
  t.feed(kRow + 28, -3.0);  // u8 raw 253: still active (converted unsigned)
  t.step();
  EXPECT_EQ(*t.top, 7);
}

// Random rows of random counts and patterns, some blinking, switched on and off at
// random: every LED shows the colour of the highest-priority active row that is not
// transparent there, as computed here LED by LED.
TEST(Led, RandomRowsPaintByPriority) {
  std::mt19937 rng(20261228);
  for (int c = 0; c < 30; c++) {
    const uint8_t n = (uint8_t)(1 + rng() % 10);
    Led t(n);
    std::vector<uint32_t> rows;
    std::array<std::array<uint8_t, 10>, 33> pat{};
    std::array<uint8_t, 33> mode{};
    for (uint32_t k = 1; k <= 32; k++) {
      if (rng() % 3 == 0) continue;
      rows.push_back(k);
      mode[k] = (uint8_t)(rng() % 3);
      std::vector<uint8_t> b(n);
      for (uint8_t i = 0; i < n; i++) {
        uint8_t hi = rng() % 3 == 0 ? 15 : (uint8_t)(rng() % 16), lo = rng() % 3 == 0 ? 15 : (uint8_t)(rng() % 16);
        pat[k][i] = b[i] = (uint8_t)(hi << 4 | lo);
      }
      t.d.set("adr", kRow + 4 * k, (uint16_t)(k - 1)).set("types", AWM_U8, (uint16_t)(k - 1)).set("modes", mode[k], (uint16_t)(k - 1));
      for (uint8_t i = 0; i < n; i++) t.d.set("patterns", b[i], (uint16_t)((k - 1) * n + i));
    }
    t.go();
    for (uint32_t cycle = 0; cycle < 100; cycle++) {
      std::array<bool, 33> on{};
      for (uint32_t k : rows) t.feed(kRow + 4 * k, (on[k] = rng() % 2 == 0) ? 1 : 0);
      t.step();
      std::array<uint8_t, 10> want{};
      uint8_t top = 0;
      for (uint32_t k = 32; k >= 1; k--) {
        if (!on[k]) continue;
        bool high = (mode[k] == 1 && cycle % 80 >= 40) || (mode[k] == 2 && cycle % 40 >= 20);
        for (uint8_t i = 0; i < n; i++) {
          uint8_t v = high ? pat[k][i] >> 4 : pat[k][i] & 15;
          if (v != 15) want[i] = v;
        }
        top = (uint8_t)k;
      }
      ASSERT_EQ(*t.top, top) << "case " << c << " cycle " << cycle;
      for (uint8_t i = 0; i < n; i++) ASSERT_EQ(*t.measure(0, 4u + i), want[i]) << "case " << c << " cycle " << cycle << " LED " << (int)i;
    }
  }
}

TEST(Led, ShiftLightStepsHysteresisAndGearSets) {
  Led t;
  t.shift(true);
  t.go();
  auto at = [&](double rpm) {
    t.feed(kRpm, rpm);
    t.step();
    return t.shiftStep();
  };
  // v = 0: no shift lights (and set 0 with step 10 stays there).
  EXPECT_EQ(at(0), 10);
  EXPECT_EQ(at(0), 10);
  EXPECT_EQ(at(6500), 8);
  EXPECT_EQ(at(7000), 6);
  EXPECT_EQ(at(6750), 6);
  EXPECT_EQ(at(6690), 7);
  EXPECT_EQ(at(8500), 0);
  // Gear 3 selects set 1; an unknown gear keeps it.
  t.feed(kGear, 3);
  EXPECT_EQ(at(8500), 3);
  t.feed(kGear, 5);
  EXPECT_EQ(at(8500), 3);
  EXPECT_EQ(awm_rd16(t.measure(0, 24)), 1u);
  EXPECT_EQ(at(0), 10);
  EXPECT_EQ(awm_rd16(t.measure(0, 24)), 0u);
}

TEST(Led, ShiftRowRankAndTheLastSet) {
  {  // rank 2: above row 2, below row 1
    Led t;
    t.shift(false);
    t.d.set("rank", 1);
    t.row(1, 0, {0x0E});
    t.row(2, 0, {0x0D});
    t.go();
    t.feed(kRpm, 8500);
    t.feed(kRow + 8, 1);
    t.step();
    EXPECT_EQ(*t.idx0, 1);  // shift step 0 over row 2
    EXPECT_EQ(*t.top, 2);
    t.feed(kRow + 4, 1);
    t.step();
    EXPECT_EQ(*t.idx0, 14);
    EXPECT_EQ(*t.top, 1);
  }
  {  // rank 0 (255 + 1): never painted
    Led t;
    t.shift(false);
    t.d.set("rank", 255);
    t.go();
    t.feed(kRpm, 8500);
    t.step();
    EXPECT_EQ(*t.idx0, 0);
    EXPECT_EQ(*t.top, 0);
  }
  // Set 8 (the last) with the engine off: step 10 reads no threshold behind the set,
  // where the shift patterns lie; the row stays transparent.
  Led t;
  t.shift(true);
  t.d.set("gears", 1, 0).set("gears", 2, 1).set("gears", 3, 2).set("gears", 4, 3).set("gears", 5, 4);
  t.d.set("gears", 6, 5).set("gears", 7, 6).set("gears", 8, 7);
  t.go();
  t.feed(kGear, 8);
  for (double rpm : {0.0, 0.0, 100.0, 0.0}) {
    t.feed(kRpm, rpm);
    t.step();
    EXPECT_EQ(*t.idx0, 0) << rpm;
  }
  t.feed(kRpm, 7000);
  t.step();
  EXPECT_EQ(*t.idx0, 7);
}

TEST(Led, DimmingOverwriteAndLedArray) {
  Led t(2);
  t.row(1, 0, {0x01, 0x02}, 2);
  t.go();
  t.feed(kRow + 4, 1);
  struct {
    uint8_t brightness;
    float pct;
  } kLevels[] = {{0, 100}, {1, 100}, {3, 80}, {6, 50}, {9, 50}};
  for (auto& l : kLevels) {
    seramSignalPage.display_brightness = l.brightness;
    ledCalls().clear();
    t.step();
    ASSERT_EQ(ledCalls().size(), 2u);
    // colour 2 = 0x020406
    EXPECT_EQ(ledCalls()[1].row, 1u);
    EXPECT_EQ(ledCalls()[1].index, 1);
    EXPECT_NEAR(ledCalls()[1].r, 2 * l.pct / 100, 1e-4);
    EXPECT_NEAR(ledCalls()[1].g, 4 * l.pct / 100, 1e-4);
    EXPECT_NEAR(ledCalls()[1].b, 6 * l.pct / 100, 1e-4);
  }
  EXPECT_EQ(awm_rd32(t.measure(0, 3)), 0x3Fu);  // both LEDs red, green and blue
  // Overwrite LED 1 of the top row with 0xFF000000 (red): index 14.
  awm_0x0B_led_overwrite(1, 2, 0xFF000000u);
  seramSignalPage.display_brightness = 0;
  ledCalls().clear();
  t.step();
  EXPECT_EQ(*t.measure(0, 5), 14);
  EXPECT_NEAR(ledCalls()[1].r, 255, 1e-4);
  EXPECT_EQ(ledCalls()[1].g, 0);
  awm_0x0B_led_overwrite(1, 2, 0);
  t.step();
  EXPECT_EQ(*t.measure(0, 5), 0);
  EXPECT_EQ(awm_rd16(t.measure(0, 2)), 1u);
  // A curve that would go beyond 255 is limited.
  EXPECT_EQ(display_brightness_led_red(255, 100), 255.0f);
}

TEST(Led, MessagesRefusedSubChannelsAndTheDebugList) {
  Led t(12);
  t.row(2, 7, {0x01}, 10);
  t.go();
  EXPECT_TRUE(hasLog(t.startLogs, " LED module conf found pos 'POS_TOP'(1), shiftled 'FALSE', led# 12 ", 0x97))
      << dump(t.startLogs);
  t.feed(kRow + 8, 1);
  t.step();
  EXPECT_EQ(*t.idx0, 1);
  EXPECT_TRUE(hasLog(logs(), "awm_0x0B_led_setLED: unknown mode, using solid", 0x93));
  t.fail(kRow + 8);
  t.step(3);
  t.feed(kRow + 8, 1);
  t.step();
  EXPECT_TRUE(hasLog(logs(), "awm_0x0B_led_setLED: cond:hexcnt  2:3 ", 0x97));
  for (uint32_t sc : {0u, 14u, 23u, 25u}) {
    uintptr_t va = 0;
    t.handles.push_back(awm_man_AWM_setupMeasure(vcAddr(0, sc), 3, &va));
    EXPECT_EQ(va, awm_error_toggle_addr()) << sc;
  }
  EXPECT_TRUE(hasLog(logs(), "awm_0x0B_led_setupmeas: invalid subchannel measurement request", 0x93));
  ledCalls().clear();
  t.step();
  EXPECT_EQ(ledCalls().size(), 10u);  // a count above 10 drives 10 LEDs
}

// The LED array values of random colour tables, brightness entries and colour curves at
// every brightness switch position, against a computation in Python written from the
// dimming rules (level, percentage limited to 1 ... 100, the 11-point curve
// interpolated, component x curve x 0.01 limited to 0 ... 255).
namespace {
const char* kLedRef = R"PY(
import sys
def lookup(xs, ys, x):
    if x <= xs[0]:
        lo, hi = 0, 1
    elif x >= xs[-1]:
        lo, hi = len(xs) - 2, len(xs) - 1
    else:
        lo = max(i for i in range(len(xs) - 1) if xs[i] <= x)
        hi = lo + 1
    return ys[lo] + (ys[hi] - ys[lo]) / (xs[hi] - xs[lo]) * (x - xs[lo])
for line in sys.stdin:
    w = line.split()
    db = int(w[0]); entries = [int(v) for v in w[1:7]]; color = int(w[7], 16)
    curves = [[float(v) for v in w[8 + 22 * k: 30 + 22 * k]] for k in range(3)]
    level = 0 if db == 0 else db - 1
    pct = entries[min(level, 5)]
    pct = min(max(pct, 1), 100)
    out = []
    for k, shift in enumerate((24, 16, 8)):
        c = (color >> shift) & 0xFF
        y = lookup(curves[k][:11], curves[k][11:], float(pct))
        out.append(min(max(c * y * 0.01, 0.0), 255.0))
    print(" ".join("%.9g" % v for v in out))
)PY";
}  // namespace

TEST(Led, LedArrayValuesAgreeWithPython) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not installed";
  std::mt19937 rng(34);
  std::string in;
  std::vector<std::array<float, 3>> mine;
  for (int round = 0; round < 40; round++) {
    Led t(10);
    float* curves[3] = {seramDataPage.CL_DISP_BRIGHT_LED_RED, seramDataPage.CL_DISP_BRIGHT_LED_GREEN,
                        seramDataPage.CL_DISP_BRIGHT_LED_BLUE};
    for (float* c : curves)
      for (int i = 0; i < 11; i++) {
        c[i] = 10.0f * i;
        c[11 + i] = (float)(rng() % 20000) / 100.0f;  // 0 ... 200 %: some limited at 255
      }
    uint8_t entries[6];
    for (uint16_t i = 0; i < 6; i++) t.d.set("brightness", entries[i] = (uint8_t)(rng() % 130), i);
    uint32_t colors[14];
    for (uint16_t i = 0; i < 14; i++) t.d.set("colors", colors[i] = rng() & 0xFFFFFF, i);
    std::vector<uint8_t> pat(10);
    for (auto& p : pat) p = (uint8_t)(rng() % 15);
    t.row(1, 0, {pat[0], pat[1], pat[2], pat[3], pat[4], pat[5], pat[6], pat[7], pat[8], pat[9]}, 10);
    t.go();
    t.feed(kRow + 4, 1);
    uint8_t db = (uint8_t)(round % 8);
    seramSignalPage.display_brightness = db;
    ledCalls().clear();
    t.step();
    ASSERT_EQ(ledCalls().size(), 10u);
    for (int i = 0; i < 10; i++) {
      uint32_t col = pat[i] == 0 ? 0 : colors[pat[i] - 1];
      std::string line = fmt("%u", db);
      for (uint8_t e : entries) line += fmt(" %u", e);
      line += fmt(" %08X", col << 8);
      for (float* c : curves)
        for (int k = 0; k < 22; k++) line += fmt(" %.9g", c[k]);
      in += line + "\n";
      EXPECT_EQ(ledCalls()[i].row, 1u);
      EXPECT_EQ(ledCalls()[i].index, i);
      mine.push_back({ledCalls()[i].r, ledCalls()[i].g, ledCalls()[i].b});
    }
  }
  std::string out = runPython(kLedRef, in);
  std::vector<std::array<double, 3>> ref;
  double a, b, c;
  int used = 0;
  for (const char* p = out.c_str(); sscanf(p, "%lf %lf %lf%n", &a, &b, &c, &used) == 3; p += used)
    ref.push_back({a, b, c});
  ASSERT_EQ(ref.size(), mine.size());
  for (size_t i = 0; i < ref.size(); i++)
    for (int k = 0; k < 3; k++) EXPECT_NEAR(mine[i][k], ref[i][k], 1e-4) << i << " " << k;
}
