// The frequency curve, the group adjustment with an adjustable channel, and the PWM
// output in the real program: values measured through XCP DAQ, adjustments made by
// the mechanic's request word or by the group's button, records read in the adapt page.
#include <cmath>

#include "modules/awm/awm_man.h"
#include "modules/awm/tests/awm_e2e.h"

using namespace awme2e;

namespace {

// Frequency input 1 at 115 Hz through the curve (100 Hz -> 0, 200 Hz -> 50): 7.5; the
// mechanic's adjustment to target 10 stores offset 2.5 and the value reads 10.
TEST(AwmFrequencyCurve, ValueAndAdjustmentThroughXcp) {
  Device d("<Dataset type=\"12\" outType=\"FLOAT\" b=\"1\" f=\"1\" adjTarget=\"10\">" + fieldXml("n", 2) +
               fieldXml("curve", 100, 0) + fieldXml("curve", 200, 1) + fieldXml("curve", 0, 2) +
               fieldXml("curve", 50, 3) + fieldXml("lower", -1000) + fieldXml("upper", 1000) +
               "</Dataset><BoardChannel vc=\"0\" kind=\"frequency\" number=\"1\"/><AdjIndex vc=\"0\" record=\"0\"/>",
           "freq 0 115\n");
  ASSERT_TRUE(d.startVcs()) << d.proc.logText();
  EXPECT_NEAR(waitVcFloat(d, 0x7C0001, 7.5f, 0.01f), 7.5f, 0.01f);
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  mechanicAdjust(d, m, 0, 0);
  EXPECT_GE(d.proc.find("awm_0x12_curve_adjustment: offset adjustment value: 2.49"), 0) << d.proc.logText();
  EXPECT_NEAR(adaptFloat(m, 0), 2.5f, 0.01f);
  EXPECT_NEAR(waitVcFloat(d, 0x7C0001, 10.0f, 0.01f), 10.0f, 0.01f);
}

// VC 0: a group adjustment whose button is simu8_1 (copied from the data set's SIMU8_1
// every 100 ms), listing VC 1; VC 1: an adjustable channel over simu16_1 (97) with
// target 100. A rising edge once the boot time has passed adjusts VC 1 by 3.
TEST(AwmGroupAdjustment, ButtonAdjustsTheAdjustableChannel) {
  std::string group = "<Dataset type=\"13\">" + ownInput("simu8_1", "UINT8") + fieldXml("edge", 0);
  for (int i = 0; i < 16; i++) group += fieldXml("vcs", i == 0 ? 1 : 0xFFFF, i);
  group += "</Dataset>";
  std::string channel = "<Dataset type=\"14\" outType=\"FLOAT\" b=\"1\" f=\"1\" adjTarget=\"100\">" +
                        ownInput("simu16_1", "UINT16") + fieldXml("lower", -1000) + fieldXml("upper", 1000) +
                        "</Dataset>";
  Device d(group + channel + "<AdjIndex vc=\"1\" record=\"0\"/><Param name=\"SIMU16_1\" value=\"97\"/>");
  ASSERT_TRUE(d.startVcs()) << d.proc.logText();
  EXPECT_EQ(waitVcFloat(d, 0x7C0100, 97.0f), 97.0f);
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);  // working page for ECU and XCP
  const uint32_t button = (kPid << 24) | labelAddr("SIMU8_1");
  // Edges within the first seconds after start are dropped: press until one counts,
  // never again once the adjustment is logged.
  const std::string line = "awm_0x14_adjust_adjustment: offset adjustment value: 3.000000";
  bool adjusted = woxWaitUntil(
      [&] {
        d.proc.drainLog();
        if (d.proc.find(line) >= 0) return true;
        EXPECT_EQ(m.shortDownload(button, {1}), kOk);
        bool done = d.proc.waitLog(line, 2000);
        EXPECT_EQ(m.shortDownload(button, {0}), kOk);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return done;
      },
      40000);
  ASSERT_TRUE(adjusted) << d.proc.logText();
  EXPECT_FLOAT_EQ(adaptFloat(m, 0), 3.0f);
  EXPECT_EQ(waitVcFloat(d, 0x7C0100, 100.0f), 100.0f);
  // one adjustment per edge
  int n = 0;
  for (const WoxLogLine& l : d.proc.log()) n += l.text.find("awm_0x14_adjust_adjustment: offset adjustment") != std::string::npos;
  EXPECT_EQ(n, 1);
}

// A PWM output dataset on board channel word 0x0403 with frequency 0 and the curve
// (0 -> 0, 100 -> 50) over simu16_1 (30): its sub-channels read 0. The type has no raw
// value getter, so the mechanic's adjustment averages samples nothing stored (0): the
// offset becomes target 20 - curve(0) = 20.
TEST(AwmPwmOutput, SubChannelsReadZeroAndTheOffsetIsAdjusted) {
  Device d("<Dataset type=\"09\" adjTarget=\"20\">" + ownInput("simu16_1", "UINT16") + fieldXml("n", 2) +
           fieldXml("curve", 0, 0) + fieldXml("curve", 100, 1) + fieldXml("curve", 0, 2) + fieldXml("curve", 50, 3) +
           fieldXml("freq", 0) +
           "</Dataset><BoardChannel vc=\"0\" kind=\"4\" number=\"3\"/><AdjIndex vc=\"0\" record=\"0\"/>"
           "<Param name=\"SIMU16_1\" value=\"30\"/>");
  ASSERT_TRUE(d.startVcs()) << d.proc.logText();
  for (uint32_t sc = 0; sc < 3; sc++) {
    auto v = daqValues(d, 0x7C0000 | sc, 5);
    ASSERT_GE(v.size(), 5u);
    EXPECT_EQ(v.back() & 0xFFFFu, 0u) << sc;
  }
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  mechanicAdjust(d, m, 0, 0);
  EXPECT_FLOAT_EQ(adaptFloat(m, 0), 20.0f);
}

}  // namespace
