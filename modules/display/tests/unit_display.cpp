// Backlight control, display data channels, the "display" shell command and the
// page-set command, in-process (PWM read back from the simulated kernel).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "modules/display/display.h"
#include "modules/display/display_data.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "platform/kernel/kernel_pwm.h"

using namespace nvtest;

namespace {

// Drives the backlight control inside the test process and reads its effects back from the
// simulated kernel's PWM, NV memory, the signal page and the captured log. Tests that need a
// configuration write an XML file and load it with displayCtrl_readConfig, then either call
// displayBrightness directly or step the control with displayCtrl_start and displayCtrl_pass. A
// gateway double stands in for the measuring source, and deliver feeds it one value. The control,
// the double and the log outlive a single test, so SetUp resets them. Shell and page-set tests
// judge mostly by return values, printed text and log lines.
class Display : public ::testing::Test {
 protected:
  void SetUp() override {
    logtapInit();
    freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
    ASSERT_EQ(error_mgr_initState(), 1);
    gw_double_reset();
    gw_double_setStartReply(true, GW_ST_OK, 0);
    displayCtrl_resetForTest();
    seramSignalPage.display_brightness = 0;
    logtapDrain();
  }
  void TearDown() override {
    displayCtrl_resetForTest();
    gw_double_reset();
  }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is used. Each call overwrites the same file.
  std::string writeConfig(const std::string& body) {
    std::string p = deviceDir() + "/display_test.xml";
    std::ofstream(p) << body;
    return p;
  }
  static kernel_pwmOut_t pwm() {
    kernel_pwmOut_t o{};
    EXPECT_TRUE(kernelPwmOutGet(0, &o));
    return o;
  }
  static float nvFloat(const nvram_elem_t& e) {
    float v = -1;
    EXPECT_EQ(nvram_dbs_read(e.id, 0, &v, 4), 4);
    return v;
  }
  static uint8_t nvPos() {
    uint8_t v = 0xEE;
    EXPECT_EQ(nvram_dbs_read(nvram_DispBright_Elem.id, 0, &v, 1), 1);
    return v;
  }
  // Delivers one physical value (f32 channel, b = 1) to the only subscription.
  static void deliver(float v) {
    auto s = gw_double_setups();
    ASSERT_FALSE(s.empty());
    // Four leading bytes come before the value, which follows high byte first whatever the host's
    // byte order: 3.5 has the bits 0x40600000 and fills slot[4] to slot[7] with 40 60 00 00.
    uint8_t slot[8] = {0, 0, 0, 1};
    uint32_t bits;
    memcpy(&bits, &v, 4);
    slot[4] = (uint8_t)(bits >> 24);
    slot[5] = (uint8_t)(bits >> 16);
    slot[6] = (uint8_t)(bits >> 8);
    slot[7] = (uint8_t)bits;
    EXPECT_EQ(gw_double_deliver(s.back().magic, GW_ST_OK, slot), 1);
  }
  // With a, c, d and e zero and b and f one, the raw float comes through the conversion unchanged.
  // The top byte of adr, 0x30, is the PID the double reports.
  static std::string input() {
    return "<BrightnessInput type=\"FLOAT\" adr=\"30001000\" mask=\"0\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" "
           "f=\"1\" name=\"BrightSw\"/>";
  }
};

std::string percs(const std::vector<int>& v) {
  std::string s = "<Brightness>";
  for (int p : v) s += "<perc value=\"" + std::to_string(p) + "\"/>";
  return s + "</Brightness>";
}

TEST_F(Display, PercentageToDutyAndFrequency) {
  struct Case {
    std::vector<int> perc;
    // Zero-based, while stored positions count from 1.
    int index;
    // Percent and Hz. Below 2 % duty the frequency shrinks in proportion: 0.5 / 2 * 20000 gives
    // 5000 Hz.
    float duty, freq;
  } cases[] = {
      {{10, 20, 60}, 2, 38.0f, 20000.0f},  // position 3
      {{}, 2, 92.25f, 20000.0f},           // nothing given: 95 %
      {{5}, 0, 0.5f, 5000.0f},             // below 2 % duty the frequency follows
      {{0}, 0, 0.0f, 0.0f},
      {{120}, 0, 100.0f, 20000.0f},        // past the curve's end: limited to 100 %
      {{10, -1, 20}, 1, 4.3333333f, 20000.0f},  // -1 uses up no position
      {{10, 20, 60}, 9, 92.25f, 20000.0f},  // index limited to 5, not given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // Without the reset, percentages from the previous case could stay in force and the empty list
    // would no longer prove the default.
    displayCtrl_resetForTest();
    ASSERT_EQ(displayCtrl_readConfig(writeConfig("<Display version=\"1\">" + percs(c.perc) + "</Display>").c_str()),
              1);
    displayBrightness(c.index);
    kernel_pwmOut_t o = pwm();
    EXPECT_NEAR(o.duty, c.duty, 1e-3);
    EXPECT_NEAR(o.frequency, c.freq, 1e-1);
    EXPECT_NEAR(nvFloat(nvram_DispBright_Duty_Elem), c.duty, 1e-3);
    EXPECT_NEAR(nvFloat(nvram_DispBright_Freq_Elem), c.freq, 1e-1);
  }
}

TEST_F(Display, NvOutputIsWrittenOnlyWhenItChanges) {
  displayBrightness(0);
  ASSERT_NEAR(nvFloat(nvram_DispBright_Duty_Elem), 92.25f, 1e-3);
  // Plants a value behind the control's back. With no configuration, index 0 and index 3 both mean
  // 95 %, or 92.25 % duty, so a needless write would put 92.25 back over the 50.
  float other = 50.0f;
  ASSERT_EQ(nvram_dbs_write(nvram_DispBright_Duty_Elem.id, 0, &other, 4), 4);
  displayBrightness(3);  // same percentage, same output: no write
  EXPECT_EQ(nvFloat(nvram_DispBright_Duty_Elem), 50.0f);
}

// A rejected configuration still returns 1; the missing file at the end returns 0. Rejection is
// total: percentages read before the error don't count either, and all six indices give 95.
TEST_F(Display, ConfigurationErrors) {
  struct Case {
    const char* what;
    std::string xml;
    const char* log;
  } cases[] = {
      {"two Brightness", "<Display version=\"1\">" + percs({10}) + percs({20}) + "</Display>",
       "display_ini(): brightness found second time"},
      {"seven perc", "<Display version=\"1\">" + percs({1, 2, 3, 4, 5, 6, 7}) + "</Display>",
       "display_ini(): too many brightness tags found"},
      {"no attributes", "<Display>" + percs({10, 20, 30}) + "</Display>", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    displayCtrl_resetForTest();
    logtapDrain();
    ASSERT_EQ(displayCtrl_readConfig(writeConfig(c.xml).c_str()), 1);
    auto lines = logtapDrain();
    if (c.log != nullptr) {
      EXPECT_EQ(logtapCount(lines, c.log), 1);
      EXPECT_EQ(logtapCount(lines, "brightnessCtrl_task(): exeption thrown BrightnessCtrl init failed"), 1);
    }
    for (int i = 0; i < 6; i++) EXPECT_EQ(displayCalcBrightness(i), 95);
  }
  displayCtrl_resetForTest();
  logtapDrain();
  EXPECT_EQ(displayCtrl_readConfig((deviceDir() + "/none.xml").c_str()), 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "brightness_task(): could not find display.xml, no brightness config!"), 1);
}

// A stored position is pulled into 1 to 6 and written back. displayCtrl_start publishes it and
// enters state 1; the first pass moves to state 2, after which the PWM must match.
TEST_F(Display, StartRepairsTheStoredPositionAndAppliesItOnce) {
  struct Case {
    uint8_t stored, expect;
  } cases[] = {{0, 1}, {7, 6}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    displayCtrl_resetForTest();
    ASSERT_EQ(nvram_dbs_write(nvram_DispBright_Elem.id, 0, &c.stored, 1), 1);
    ASSERT_EQ(displayCtrl_readConfig(writeConfig("<Display version=\"1\">" + percs({10, 20, 60}) + "</Display>").c_str()),
              1);
    displayCtrl_start();
    EXPECT_EQ(displayCtrl_state(), 1);
    EXPECT_EQ(seramSignalPage.display_brightness, c.expect);
    EXPECT_EQ(nvPos(), c.expect);
    displayCtrl_pass();
    EXPECT_EQ(displayCtrl_state(), 2);
    // Turns the position back into an index. Stored 7 ends as position 6, index 5, which the three
    // percentages don't cover, so 95 % applies; stored 3 gives index 2, 60 % and 38 % duty.
    EXPECT_NEAR(pwm().duty, display_brightness_bg((float)displayCalcBrightness(c.expect - 1)), 1e-3);
    uint32_t sets = pwm().sets;
    displayCtrl_pass();  // no channel: later passes change nothing
    EXPECT_EQ(pwm().sets, sets);
  }
}

TEST_F(Display, ChannelGivesThePositionAndTimesOut) {
  ASSERT_EQ(displayCtrl_readConfig(
                writeConfig("<Display version=\"1\">" + input() + percs({10, 20, 30, 40, 50, 60}) + "</Display>").c_str()),
            1);
  // The subscription exists as soon as the configuration is read, before displayCtrl_start.
  auto s = gw_double_setups();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].pid, 0x30);
  EXPECT_EQ(s[0].raster, 4);
  displayCtrl_start();
  struct Step {
    // Values are rounded and limited to 1 to 6: 3.5 gives 4, 0.2 is raised to 1, 9 is cut to 6.
    // The NAN row expects the 6 left by the row before it, so the row order matters.
    float value;
    uint8_t pos;
  } steps[] = {{3.5f, 4}, {0.2f, 1}, {9.0f, 6}, {NAN, 6}, {2.4f, 2}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.value);
    deliver(st.value);
    displayCtrl_pass();
    EXPECT_EQ(seramSignalPage.display_brightness, st.pos);
    EXPECT_EQ(nvPos(), st.pos);
  }
  EXPECT_NEAR(pwm().duty, display_brightness_bg(20), 1e-3);
  // Passes without data: the error after 60 s worth of passes, once.
  auto list = gw_double_setups()[0];
  // The no-answer report ends the valid data, and passes are counted from here. 60,000 of them
  // stand for 60 s, so a pass counts as 1 ms: 59,999 must leave the error list empty and the next
  // one files the entry.
  gw_double_deliver(list.magic, GW_ST_NOANSWER, nullptr);
  for (int i = 0; i < 60 * 1000 - 1; i++) displayCtrl_pass();
  EXPECT_EQ(error_mgr_numEntries(), 0);
  displayCtrl_pass();
  ASSERT_EQ(error_mgr_numEntries(), 1);
  error_mgr_entry_t e;
  error_mgr_getEntry(0, &e);
  EXPECT_EQ(e.type, 0x52) << "type 22, Brightness channel timeout";
  EXPECT_EQ(e.path, 0x2020) << "path 490, DISPLAY";
  // Used twice: unchanged over 100 more passes, it shows the error isn't filed again; changed
  // after the next delivery, it shows the error was cleared.
  uint32_t changes = error_mgr_changeCounter();
  for (int i = 0; i < 100; i++) displayCtrl_pass();
  EXPECT_EQ(error_mgr_changeCounter(), changes);
  EXPECT_EQ(seramSignalPage.display_brightness, 2);
  deliver(5.0f);
  displayCtrl_pass();
  EXPECT_EQ(seramSignalPage.display_brightness, 5);
  EXPECT_NE(error_mgr_changeCounter(), changes) << "data back clears the error";
}

// Stored output is checked before use. Duties of 0 and 2 % are raised to 4 % at 20 kHz, so the 0
// %, 0 Hz pair that zero brightness stores is accepted, while 0 Hz with 50 % duty, NAN, infinity
// or 150 % falls back to 95 % at 20 kHz. This 95 is the duty itself and doesn't pass through the
// curve that would make it 92.25.
TEST_F(Display, StartUpOutputFromNv) {
  struct Case {
    bool write;
    float duty, freq, expDuty, expFreq;
  } cases[] = {
      {false, 0, 0, 95.0f, 20000.0f},       // nothing stored
      {true, 2.0f, 2000.0f, 4.0f, 20000.0f},
      {true, 0.0f, 0.0f, 4.0f, 20000.0f},
      {true, 50.0f, 20000.0f, 50.0f, 20000.0f},
      {true, NAN, 20000.0f, 95.0f, 20000.0f},
      {true, 150.0f, 20000.0f, 95.0f, 20000.0f},
      {true, 50.0f, 0.0f, 95.0f, 20000.0f},
      {true, 50.0f, INFINITY, 95.0f, 20000.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duty);
    freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
    if (c.write) {
      ASSERT_EQ(nvram_dbs_write(nvram_DispBright_Duty_Elem.id, 0, &c.duty, 4), 4);
      ASSERT_EQ(nvram_dbs_write(nvram_DispBright_Freq_Elem.id, 0, &c.freq, 4), 4);
    }
    logtapDrain();
    // The start-up output only: the control stays in state 0, so its task waits.
    ASSERT_EQ(displayCtrl_ini(), 1);
    auto lines = logtapDrain();
    char want[96];
    snprintf(want, sizeof want, "displayCtrl_ini(): initial output %.2f%% at %.1fHz", (double)c.expDuty,
             (double)c.expFreq);
    EXPECT_EQ(logtapCount(lines, want), 1);
    // This line is logged only when nothing was stored; stored but unusable values get the same
    // defaults without it.
    EXPECT_EQ(logtapCount(lines, "displayCtrl_ini(): failed to load brightness duty-cycle"), c.write ? 0 : 1);
    EXPECT_NEAR(pwm().duty, c.expDuty, 1e-3);
    EXPECT_NEAR(pwm().frequency, c.expFreq, 1e-1);
    if (!c.write) {  // a new device keeps its start-up output for the next start
      EXPECT_NEAR(nvFloat(nvram_DispBright_Duty_Elem), 95.0f, 1e-3);
      EXPECT_NEAR(nvFloat(nvram_DispBright_Freq_Elem), 20000.0f, 1e-1);
    }
  }
}

TEST_F(Display, LedAndBackgroundScaling) {
  // The scaling isn't a straight line: 50 % yields 20.4 of 255, which is 8 %. Percentages above
  // 100 count as 100.
  EXPECT_NEAR(display_brightness_led_red(255, 50), 20.4f, 1e-3);
  EXPECT_NEAR(display_brightness_led_red(255, 100), 255.0f, 1e-3);
  EXPECT_NEAR(display_brightness_led_blue(255, 1000), 255.0f, 1e-3);
  EXPECT_NEAR(display_brightness_bg(95), 92.25f, 1e-3);
  EXPECT_EQ(display_brightness_colSat(50), 255);
  EXPECT_EQ(limit1toMax(0, 6), 1);
  EXPECT_EQ(limit1toMax(9, 6), 6);
}

TEST_F(Display, ShellCommand) {
  ASSERT_EQ(displayCtrl_readConfig(
                writeConfig("<Display version=\"1\">" + percs({10, 20, 30, 40, 50, 60}) + "</Display>").c_str()),
            1);
  // Checked again after each case, because the command changes the output but not the position
  // kept in NV.
  uint8_t stored = 3;
  ASSERT_EQ(nvram_dbs_write(nvram_DispBright_Elem.id, 0, &stored, 1), 1);
  struct Case {
    const char* arg;
    int result;
    float percent;  // -1: output unchanged
  } cases[] = {{"1", 0, 10}, {"6", 0, 60}, {"9", 0, 60}, {"0", 0, 10}, {"x", -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // Index 2 puts the output at 30 % before each case, so a rejected argument can be told from an
    // applied one.
    displayBrightness(2);
    char a0[] = "display", a1[] = "brightness";
    std::string a2 = c.arg;
    char* argv[] = {a0, a1, a2.data()};
    testing::internal::CaptureStdout();
    EXPECT_EQ(displayCommandFunc(3, argv), c.result);
    std::string out = testing::internal::GetCapturedStdout();
    float expect = c.percent < 0 ? 30 : c.percent;
    EXPECT_NEAR(pwm().duty, display_brightness_bg(expect), 1e-3);
    if (c.result != 0) {
      EXPECT_EQ(out, "Invalid brightness switch position.\n");
    }
    EXPECT_EQ(nvPos(), 3);
  }
  // A call without a command and one with an unknown command both return 0 and print the usage
  // text, so the single capture holds it twice.
  char a0[] = "display", a1[] = "other";
  char* one[] = {a0};
  char* two[] = {a0, a1};
  const std::string usage =
      "controls display application\nusage: display <command> [<par>]\n    <brightness> <par>: set brightness<par>\n";
  testing::internal::CaptureStdout();
  EXPECT_EQ(displayCommandFunc(1, one), 0);
  EXPECT_EQ(displayCommandFunc(2, two), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), usage + usage);
}

// A short name is padded with zeros from the memset. A name of 16 or more characters fills the
// field without a terminator, so a reader has to stop at 16 bytes.
ci_msg_t pagesetFrame(uint16_t src, const char* name, uint16_t len = 16) {
  ci_msg_t m;
  memset(&m, 0, sizeof m);
  ci_put16(&m.length, len);
  ci_put16(&m.srcPid, src);
  ci_put16(&m.cmd, 0x1600);
  if (name != nullptr) memcpy(m.data, name, strnlen(name, 16));
  return m;
}

TEST_F(Display, PageSetCommand) {
  ci_msg_t zero = pagesetFrame(0x30, nullptr);
  display_pageset_cmd(&zero);
  auto lines = logtapDrain();
  EXPECT_EQ(logtapCount(lines, "display_pageset_cmd(): received active pageset '' -> ignored"), 1);
  EXPECT_EQ(logtapCount(lines, "startPostrun"), 0);
  for (int i = 0; i < 2; i++) {  // the same name again does the same
    ci_msg_t other = pagesetFrame(0x30, "PAGESET_0123456789");
    display_pageset_cmd(&other);
    lines = logtapDrain();
    EXPECT_EQ(logtapCount(lines, "display_pageset_cmd(): received pageset 'PAGESET_01234567'"), 1);
    EXPECT_EQ(logtapCount(lines, "startPostrun"), 1);
  }
  // The stated length of 4 is below the 16 bytes of the name field, so the frame is dropped
  // although its name isn't empty.
  ci_msg_t shortFrame = pagesetFrame(0x30, "PAGE", 4);
  display_pageset_cmd(&shortFrame);
  lines = logtapDrain();
  EXPECT_EQ(logtapCount(lines, "short frame of 4 bytes"), 1);
  EXPECT_EQ(logtapCount(lines, "startPostrun"), 0);
  EXPECT_EQ(displayIsOptimizedBootEnabled(), 0);
}

TEST_F(Display, PageSetSendersSetting) {
  setenv("WOX_DISPLAY_PAGESET_SENDERS", "0x21, 0x22", 1);
  rtosSettingsReload();
  ci_msg_t from30 = pagesetFrame(0x30, "NEW");
  display_pageset_cmd(&from30);
  auto lines = logtapDrain();
  EXPECT_EQ(logtapCount(lines, "pageset from pid 0x30 not accepted"), 1);
  EXPECT_EQ(logtapCount(lines, "startPostrun"), 0);
  ci_msg_t from22 = pagesetFrame(0x22, "NEW");
  display_pageset_cmd(&from22);
  EXPECT_EQ(logtapCount(logtapDrain(), "received pageset 'NEW'"), 1);
  // Left in place, the sender list would refuse PID 0x30 in later tests of the same process. The
  // reload makes the removal take effect.
  unsetenv("WOX_DISPLAY_PAGESET_SENDERS");
  rtosSettingsReload();
}

TEST_F(Display, PageSetSender) {
  app_pid = 0x26;
  comint_testClear();
  display_pageset_tlc(0x31, "A_VERY_LONG_PAGESET_NAME");
  ASSERT_EQ(comint_testSentCount(), 1u);
  ci_msg_t m;
  ASSERT_NE(comint_testSent(0, &m), 0);
  EXPECT_EQ(ci_get16(&m.length), 16);
  EXPECT_EQ(ci_get16(&m.srcPid), 0x26);
  EXPECT_EQ(ci_get16(&m.dstPid), 0x31);
  EXPECT_EQ(ci_get16(&m.cmd), 0x1600);
  // The name is cut to 16 bytes and has no terminator in the frame, so the string is built with an
  // explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.data), 16), "A_VERY_LONG_PAGE");
  EXPECT_EQ(logtapCount(logtapDrain(), "display_pageset_tlc(): send new pageset to pid 0x31, \"A_VERY_LONG_PAGE\""), 1);
}

}  // namespace
