// Persistent variables on a real NV store: repair of a fresh medium, creation, write
// through to NV and the signal, restart, labels, limits, failed NV writes and aging.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/meas/variables.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"

namespace {

void freshLog() {
  static int n;
  // The counter makes each line unique, so the log cannot fold it into the one before; the drain
  // then discards everything up to here, and a test counts just its own lines.
  syslogx(SYSLOG_LOCAL2 | SYSLOG_DEBUG, "variables test step %d", ++n);
  logtapDrain();
}

class Variables : public ::testing::Test {
 protected:
  // Runs once for the suite, and SetUp does not repeat the label table setup, so the tests use
  // variable names of their own. app_pid 0x26 is the top byte of the label addresses expected
  // below, such as 0x26041888.
  static void SetUpTestSuite() {
    nvtest::setupProcessScope();
    logtapInit();
    app_pid = 0x26;
    seramInitializeOffsets();
    ASSERT_EQ(meascalinfo_init(), 1);
  }
  void SetUp() override {
    nvtest::freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
    freshLog();
  }
  // Runs after a failed assertion too, so a fail point armed by one test cannot reach the next.
  void TearDown() override { rtosFailPointClear(); }
  // A restart of the process: the kernel and the NV store start again from the medium.
  void restart() {
    nvtest::restartKernel();
    ASSERT_EQ(nvram_dbs_init(), 1);
    // Cleared so that values seen in the signal after a restart can only come from NV. The log is
    // drained before variables_ini, which leaves its own lines for the caller to count.
    memset(seramSignalPage.variables_signal, 0, sizeof seramSignalPage.variables_signal);
    freshLog();
    variables_ini();
  }
  // Writes a record straight to NV, past the variables module, which learns of it at the next
  // restart. State -1 marks a free slot; from 0 on it counts the runs since the name was last
  // registered.
  static void store(uint32_t slot, const char* name, float value, int32_t state) {
    variables_record_t r;
    memset(&r, 0, sizeof r);
    strncpy(r.name, name, sizeof r.name - 1);
    r.value = value;
    r.state = state;
    ASSERT_EQ(nvram_dbs_write(21, slot, &r, sizeof r), (int)sizeof r);
  }
};

TEST_F(Variables, FreshMediumIsRepairedInOneLine) {
  variables_ini();
  std::vector<LogRecord> log = logtapDrain();
  EXPECT_EQ(logtapCount(log, "variables_ini: repaired nv 32 entries"), 1);
  float v;
  EXPECT_EQ(variables_getValue("", &v), 0);
  // the repaired records are valid free slots now: no repair at the next start
  restart();
  EXPECT_EQ(logtapCount(logtapDrain(), "repaired nv"), 0);
}

TEST_F(Variables, CreateWriteRestartAndMeasure) {
  variables_ini();
  ASSERT_EQ(variables_register("var_cwr_a"), 1);
  ASSERT_EQ(variables_register("var_cwr_b"), 1);
  EXPECT_EQ(variables_register("var_cwr_a"), 1);  // known: counted, no new slot
  float v = -1;
  ASSERT_EQ(variables_getValue("var_cwr_b", &v), 1);
  EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(variables_getValue("var_cwr_b", nullptr), 0);
  EXPECT_EQ(variables_getValue("VAR_CWR_B", &v), 0);  // case-sensitive
  EXPECT_EQ(variables_write("var_cwr_none", 1.0f), 0);
  ASSERT_EQ(variables_write("var_cwr_b", 42.25f), 1);
  // Slot number and signal index are the same: var_cwr_b was registered second, so it has slot 1
  // and its float lies 4 bytes after the start of the array, as the label address below confirms.
  EXPECT_EQ(seramSignalPage.variables_signal[1], 42.25f);  // measured at once
  ASSERT_NE(variables_getPointer("var_cwr_b"), nullptr);
  EXPECT_EQ(*variables_getPointer("var_cwr_b"), 42.25f);
  EXPECT_EQ(variables_getPointer("var_cwr_none"), nullptr);

  const meascalinfo_t* label = meascalinfo_getInfo("var_cwr_b");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->pAdr, 0x26041888u + 4);
  EXPECT_EQ(label->dType, 6u);
  EXPECT_EQ(label->dLength, 1u);
  EXPECT_EQ(label->bitmask, 0u);
  EXPECT_EQ(label->sens, 1.0f);
  EXPECT_EQ(label->offset, 0.0f);

  // A value that is not finite is refused by the writer as well: nothing changes.
  EXPECT_EQ(variables_write("var_cwr_b", std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(variables_write("var_cwr_b", std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(seramSignalPage.variables_signal[1], 42.25f);

  restart();
  ASSERT_EQ(variables_getValue("var_cwr_b", &v), 1);
  EXPECT_EQ(v, 42.25f);
  EXPECT_EQ(seramSignalPage.variables_signal[1], 42.25f);
  EXPECT_EQ(variables_getValue("var_cwr_a", &v), 1);
}

// The range is that of a float: 1e38 fits, while 1e40 lies above the maximum of about 3.4e38 and
// is refused. No fixture is needed, as parsing touches no store.
TEST(VariablesParse, OnlyFiniteF32NumbersAreValues) {
  struct Case {
    const char* text;
    int ok;
    float value;
  } const cases[] = {
      {"27.125", 1, 27.125f}, {"-3", 1, -3.0f},  {"1e38", 1, 1e38f}, {"1e-50", 1, 0.0f},  // underflow: still a number
      {"1e40", 0, 0},         {"-1e40", 0, 0},   {"nan", 0, 0},      {"inf", 0, 0},
      {"-infinity", 0, 0},    {"", 0, 0},        {"1.5x", 0, 0},     {"x", 0, 0},
  };
  for (const Case& c : cases) {
    float v = -7.0f;
    EXPECT_EQ(variables_parseValue(c.text, &v), c.ok) << c.text;
    EXPECT_FLOAT_EQ(v, c.ok ? c.value : -7.0f) << c.text;  // a refused text leaves the value
  }
}

TEST_F(Variables, StoredRecordBecomesALabelAtStart) {
  variables_ini();
  store(7, "var_stored_seven", 12.5f, 3);
  // A name alone does not make a slot used: with state -1 the record stays free, so it gets no
  // label and cannot be looked up.
  store(8, "var_stored_free", 1.0f, -1);
  store(9, "", 2.0f, 0);
  restart();
  float v = 0;
  ASSERT_EQ(variables_getValue("var_stored_seven", &v), 1);
  EXPECT_EQ(v, 12.5f);
  EXPECT_EQ(seramSignalPage.variables_signal[7], 12.5f);
  EXPECT_EQ(seramSignalPage.variables_signal[8], 1.0f);  // every slot's value is its signal
  EXPECT_EQ(variables_getValue("var_stored_free", &v), 0);
  const meascalinfo_t* label = meascalinfo_getInfo("var_stored_seven");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->pAdr, 0x26041888u + 7 * 4);
  EXPECT_EQ(meascalinfo_getInfo("var_stored_free"), nullptr);
}

TEST_F(Variables, LimitsOfNamesAndSlots) {
  variables_ini();
  std::string n31(31, 'q'), n32(32, 'q');
  EXPECT_EQ(variables_register(n32.c_str()), 0);  // refused, not cut to the 31 below
  EXPECT_EQ(logtapCount(logtapDrain(), "variables_register(): name too long"), 1);
  EXPECT_EQ(variables_register(n31.c_str()), 1);
  float v;
  // The 31 characters now stored are a prefix of n32, so a lookup that compared just that much
  // would find them by mistake.
  EXPECT_EQ(variables_getValue(n32.c_str(), &v), 0);
  EXPECT_EQ(variables_register(""), 0);
  EXPECT_EQ(variables_register(nullptr), 0);
  for (int i = 1; i < VARIABLES_SLOTS; i++)
    ASSERT_EQ(variables_register(("var_lim_" + std::to_string(i)).c_str()), 1) << i;
  freshLog();
  EXPECT_EQ(variables_register("var_lim_33"), 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "variables_register(): no more space for variables"), 1);
  EXPECT_EQ(variables_register("var_lim_5"), 1);  // known names still register
}

TEST_F(Variables, FailedNvWriteIsReportedAndTheRamValueIsSet) {
  variables_ini();
  ASSERT_EQ(variables_register("var_nvfail"), 1);
  rtosFailPointArm("syscall.2692", -1);
  // RAM and signal take 7.0 even though the NV write fails, and the 0 returned tells the caller
  // that the value will not survive a restart.
  EXPECT_EQ(variables_write("var_nvfail", 7.0f), 0);
  float v;
  ASSERT_EQ(variables_getValue("var_nvfail", &v), 1);
  EXPECT_EQ(v, 7.0f);
  EXPECT_EQ(seramSignalPage.variables_signal[0], 7.0f);
  EXPECT_EQ(variables_register("var_nvfail2"), 0);  // exists in RAM only
  EXPECT_EQ(variables_getValue("var_nvfail2", &v), 1);
  // Disarmed before the restart so that the store can start normally; the 0.0 read back is what
  // the registration had written.
  rtosFailPointClear();
  restart();
  ASSERT_EQ(variables_getValue("var_nvfail", &v), 1);
  EXPECT_EQ(v, 0.0f);  // the value of the last good write
  EXPECT_EQ(variables_getValue("var_nvfail2", &v), 0);
}

TEST_F(Variables, AgingFreesSlotsNotRegisteredForFiveRuns) {
  variables_ini();
  store(0, "var_age_old", 1.0f, 5);
  store(1, "var_age_kept", 2.0f, 4);
  store(2, "var_age_used", 3.0f, 5);
  restart();
  ASSERT_EQ(variables_register("var_age_used"), 1);
  // Names not registered in this run age by one, and those already at 5 are freed: old goes from 5
  // to -1, kept from 4 to 5, and used returns to 0 through its registration.
  variables_registration_complete();
  float v;
  EXPECT_EQ(variables_getValue("var_age_old", &v), 0);
  EXPECT_EQ(variables_getValue("var_age_kept", &v), 1);
  restart();
  // Read from NV rather than RAM, since the new states must have been written there to count over
  // several runs.
  variables_record_t r;
  ASSERT_EQ(nvram_dbs_read(21, 0, &r, sizeof r), (int)sizeof r);
  EXPECT_EQ(r.state, -1);
  ASSERT_EQ(nvram_dbs_read(21, 1, &r, sizeof r), (int)sizeof r);
  EXPECT_EQ(r.state, 5);
  ASSERT_EQ(nvram_dbs_read(21, 2, &r, sizeof r), (int)sizeof r);
  EXPECT_EQ(r.state, 0);
  // a freed slot is taken by a new name; the old name stays unknown
  ASSERT_EQ(variables_register("var_age_new"), 1);
  EXPECT_EQ(variables_getValue("var_age_old", &v), 0);
  EXPECT_EQ(variables_getValue("var_age_new", &v), 1);
  EXPECT_EQ(variables_write("var_age_new", 9.0f), 1);
  // The new name took slot 0, freed from var_age_old, so its value shows up at index 0.
  EXPECT_EQ(seramSignalPage.variables_signal[0], 9.0f);
}

}  // namespace
