// The logic types in the real program: conditions, a combination and an LED row with
// shift lights, a formula and a conditional function over the own node's simu signals
// (mirrored from the SIMU parameters the test master downloads into the working page),
// a toggle switch and a countdown that carry on over a second start on the same device
// folder; every value measured through XCP DAQ.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "modules/awm/tests/awm_e2e.h"
#include "modules/meas/seram.h"

using namespace awme2e;

namespace {

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%X", v);
  return b;
}
uint32_t sig(size_t off) { return 0x40000u + (uint32_t)off; }
#define SIG(name) sig(offsetof(seram_signalPage_t, name))
#define PAR(name) ((kPid << 24) | (uint32_t)offsetof(seram_dataPage_t, name))

// A gateway record of an own-node signal in its data type, identity conversion.
std::string gw(const char* field, uint32_t adr, const char* type) {
  return std::string("<Gw field=\"") + field + "\" adr=\"" + hex(adr) + "\" pid=\"0\" mask=\"0\" type=\"" + type +
         "\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>";
}
std::string fld(const char* name, double v, int index = 0) {
  char b[128];
  snprintf(b, sizeof b, "<Field name=\"%s\" index=\"%d\" value=\"%.9g\"/>", name, index, v);
  return b;
}
// An RPN program: (opcode, f32 operand) instructions, the rest 0xFF.
std::string prog(const char* name, std::initializer_list<std::pair<uint8_t, float>> ins) {
  uint8_t b[100];
  memset(b, 0xFF, sizeof b);
  int i = 0;
  for (auto& x : ins) {
    b[i] = x.first;
    memcpy(b + i + 1, &x.second, 4);
    i += 5;
  }
  std::string s;
  for (int k = 0; k < 100; k++) s += fld(name, b[k], k);
  return s;
}

// VC 0 condition simu16_1 > 100 (debounce 30 ms); VC 1 its AND with simu8_1; VC 2 the
// top LED row: condition row 1 from VC 1 (slow blink, LEDs 0 ... 4 colour 1), shift
// lights from simu16_2 on LEDs 5 ... 9 with gear simu8_2 (gear 3 selects set 1);
// VC 3 r = in1 * 2 - in2 / 4; VC 4 the greater of in1 and in2; VC 5 a toggle switch of
// 4 positions stepped by simu8_3 / simu8_4; VC 6 a 60 s countdown started by simu8_5.
std::string description() {
  std::string s = "<VcData>";
  s += "<Dataset type=\"0C\" outType=\"UINT8\">" + gw("inA", SIG(simu16_1), "UINT16") + fld("p", 30) +
       fld("p", 100, 1) + fld("count", 2) + fld("op", 4) + fld("mode", 1) + "</Dataset>";
  s += "<Dataset type=\"0D\">" + fld("adr", 0x7C0001) + fld("types", 1) + fld("adr", SIG(simu8_1), 1) +
       fld("types", 1, 1) + "</Dataset>";
  s += "<Dataset type=\"0B\">" + fld("adr", 0x7C0101) + fld("types", 1) + fld("modes", 1) +
       gw("value", SIG(simu16_2), "UINT16") + gw("gear", SIG(simu8_2), "UINT8") + fld("gears", 3) +
       fld("hyst", 100) + fld("rank", 1) + fld("row", 1) + fld("count", 10);
  for (int i = 0; i < 10; i++) s += fld("patterns", i < 5 ? 0xF1 : 0xFF, i);
  for (int j = 0; j < 10; j++) {
    s += fld("thresholds", 8000 - 200 * j, j) + fld("thresholds", 9000 - 200 * j, 10 + j);
    for (int led = 5; led < 10; led++) s += fld("shiftPatterns", led - 5 >= j / 2 ? 2 : 0, 10 * led + j);
  }
  for (int i = 0; i < 14; i++) s += fld("colors", 0x102030 * (i + 1) & 0xFFFFFF, i);
  for (int i = 0; i < 6; i++) s += fld("brightness", 100 - 15 * i, i);
  s += "</Dataset>";
  std::string in12 = gw("in1", SIG(simu16_1), "UINT16") + gw("in2", SIG(simu16_2), "UINT16") + fld("lower", -1e6) +
                     fld("upper", 1e6);
  s += "<Dataset type=\"10\" outType=\"FLOAT\" b=\"1\" f=\"1\">" + in12 + fld("raster", 3) +
       prog("prog", {{0x10, 0}, {0x00, 2}, {0x42, 0}, {0x11, 0}, {0x00, 4}, {0x43, 0}, {0x41, 0}}) + "</Dataset>";
  s += "<Dataset type=\"11\" outType=\"FLOAT\" b=\"1\" f=\"1\">" + in12 + fld("raster", 3) +
       prog("cond", {{0x10, 0}, {0x11, 0}, {0x72, 0}}) + prog("then", {{0x10, 0}}) + prog("else", {{0x11, 0}}) +
       "</Dataset>";
  s += "<Dataset type=\"15\">" + gw("up", SIG(simu8_3), "UINT8") + gw("down", SIG(simu8_4), "UINT8") + fld("n", 4) +
       fld("wrap", 1) + fld("upEdge", 1) + fld("downEdge", 1) + "</Dataset>";
  s += "<Dataset type=\"16\">" + gw("start", SIG(simu8_5), "UINT8") + fld("preset", 60) + fld("startEdge", 1) +
       "</Dataset>";
  return s + "</VcData>";
}

uint32_t vc(uint32_t index, uint32_t sc) { return 0x7C0000u | index << 8 | sc; }

// Downloads into the working page, selected for the ECU and XCP.
void download(Device& d, uint32_t addr, const Bytes& data) {
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);
  ASSERT_EQ(m.shortDownload(addr, data), kOk);
}
Bytes le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }

// The last of a few DAQ samples of addr, once pred holds (polling up to timeoutMs).
template <class P>
bool waitValue(Device& d, uint32_t addr, P pred, uint32_t* last, int timeoutMs = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    auto v = daqValues(d, addr, 3);
    if (!v.empty()) {
      *last = v.back();
      if (pred(*last)) return true;
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}
bool waitEq(Device& d, uint32_t addr, uint32_t mask, uint32_t want, uint32_t* last) {
  return waitValue(d, addr, [&](uint32_t v) { return (v & mask) == want; }, last);
}
float asF(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}

TEST(AwmLogic, ChainOverTheOwnNodesSignalsMeasuredThroughXcp) {
  Device d(description());
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000)) << d.proc.logText();
  uint32_t v = 0;
  download(d, PAR(SIMU16_1), le16(200));
  download(d, PAR(SIMU16_2), le16(7000));
  ASSERT_TRUE(waitEq(d, vc(0, 1), 0xFF, 1, &v)) << v;
  EXPECT_TRUE(waitEq(d, vc(1, 1), 0xFF, 0, &v)) << v;  // simu8_1 still 0
  // Formula and conditional function over 200 and 7000.
  ASSERT_TRUE(waitValue(d, vc(3, 0), [](uint32_t w) { return asF(w) == 200.0f * 2 - 7000.0f / 4; }, &v)) << asF(v);
  EXPECT_TRUE(waitEq(d, vc(3, 1), 0xFF, 1, &v));
  EXPECT_TRUE(waitValue(d, vc(4, 0), [](uint32_t w) { return asF(w) == 7000.0f; }, &v)) << asF(v);
  // Shift lights at 7000 in set 0: step 6, LEDs 8 and 9 lit (their patterns from step 6 on).
  EXPECT_TRUE(waitEq(d, vc(2, 24), 0xFFFF, 0x300, &v)) << std::hex << v;
  download(d, PAR(SIMU8_2), {3});  // gear 3: set 1 (9000 ... 7200): below every step
  EXPECT_TRUE(waitEq(d, vc(2, 24), 0xFFFF, 0, &v)) << std::hex << v;
  download(d, PAR(SIMU8_2), {5});  // unknown gear keeps the set
  download(d, PAR(SIMU16_2), le16(8100));
  EXPECT_TRUE(waitEq(d, vc(2, 24), 0xFFFF, 0x380, &v)) << std::hex << v;  // set 1 step 5
  // The condition row: simu8_1 = 1 makes VC 1 true, which lights row 1 of the LEDs in
  // slow blink (colour 1 for 40 cycles, nothing for 40).
  download(d, PAR(SIMU8_1), {1});
  ASSERT_TRUE(waitEq(d, vc(1, 1), 0xFF, 1, &v));
  ASSERT_TRUE(waitEq(d, vc(2, 1), 0xFF, 1, &v)) << v;
  auto led0 = daqValues(d, vc(2, 4), 200);
  ASSERT_GE(led0.size(), 200u);
  std::vector<int> runs;
  int run = 0;
  for (size_t i = 1; i < led0.size(); i++) {
    run++;
    if ((led0[i] & 0xFF) != (led0[i - 1] & 0xFF)) {
      runs.push_back(run);
      run = 0;
    }
  }
  // Whole phases lie between the first and the last change; a sample lost on the way
  // lengthens one, so the median counts.
  ASSERT_GE(runs.size(), 3u);
  std::vector<int> whole(runs.begin() + 1, runs.end());
  std::sort(whole.begin(), whole.end());
  EXPECT_NEAR(whole[whole.size() / 2], 40, 2);
  download(d, PAR(SIMU16_1), le16(50));
  EXPECT_TRUE(waitEq(d, vc(2, 1), 0xFF, 2, &v)) << v;  // the shift-light rank is now the highest
  // A refused sub-channel reads the engine's error toggle.
  auto t = daqValues(d, vc(0, 0), 5);
  ASSERT_GE(t.size(), 5u);
  for (uint32_t x : t) EXPECT_TRUE(x == 0 || x == 0x7F7F7F7Fu) << std::hex << x;
  EXPECT_TRUE(d.proc.waitLog("awm_0x0C_condeval_setupmeas: invalid subchannel measurement request", 5000));
  EXPECT_TRUE(d.proc.running());
}

TEST(AwmLogic, ToggleAndCountdownCarryOnOverASecondStart) {
  Device d(description());
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000)) << d.proc.logText();
  uint32_t v = 0;
  ASSERT_TRUE(waitEq(d, vc(5, 0), 0xFF, 1, &v)) << v;  // NV 14 unreadable on a fresh device: 1
  // Edges only count after power good and 2000 ms: wait until an up edge steps it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool stepped = false;
  while (!stepped && std::chrono::steady_clock::now() < until) {
    download(d, PAR(SIMU8_3), {1});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    download(d, PAR(SIMU8_3), {0});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stepped = waitValue(d, vc(5, 0), [](uint32_t w) { return (w & 0xFF) >= 2; }, &v, 500);
  }
  ASSERT_TRUE(stepped) << v;
  uint32_t pos = v & 0xFF;
  download(d, PAR(SIMU8_4), {1});  // down, then up again: back where it was
  ASSERT_TRUE(waitEq(d, vc(5, 0), 0xFF, pos - 1, &v)) << v;
  download(d, PAR(SIMU8_3), {1});
  ASSERT_TRUE(waitEq(d, vc(5, 0), 0xFF, pos, &v)) << v;
  // The countdown: a start edge sets 6000 hundredths and counts.
  download(d, PAR(SIMU8_5), {1});
  ASSERT_TRUE(waitValue(d, vc(6, 0), [](uint32_t w) { return (w & 0xFFFF) > 5000 && (w & 0xFFFF) < 6000; }, &v)) << v;
  auto seen = std::chrono::steady_clock::now();
  uint32_t before = v & 0xFFFF;

  d.proc.postrun();
  d.proc.wait(15000);
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(waitEq(d, vc(5, 0), 0xFF, pos, &v)) << v;  // NV 14 kept the position
  // Once its steps run the countdown shows the preset minus the wall-clock time since
  // the start edge, and keeps counting down.
  ASSERT_TRUE(waitValue(d, vc(6, 0), [](uint32_t w) { return (w & 0xFFFF) != 0; }, &v)) << v;
  double gone = std::chrono::duration<double>(std::chrono::steady_clock::now() - seen).count();
  double want = before - gone * 100;
  EXPECT_NEAR((double)(v & 0xFFFF), want, 60) << before << " after " << gone << " s";
  uint32_t later = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto l = daqValues(d, vc(6, 0), 3);
  ASSERT_FALSE(l.empty());
  later = l.back() & 0xFFFF;
  EXPECT_LT(later, v & 0xFFFF);
}

}  // namespace
