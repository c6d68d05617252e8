// The hardware start of the real program on prepared boards: every failed step ends
// the process with its own code and line; a dead I/O expander does not stop it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/testsupport/wox_proc.h"

namespace {

// Starts the real program as a child process with one prepared fault and checks how its start-up
// ends. Each table row names the fault, given as a board scenario or an environment setting, and
// the exit code and log lines expected. The parameterised test covers faults that must stop the
// program, and the last test one that must not. Scenario and environment have to be in place
// before start() is called.
struct StartCase {
  const char* name;
  const char* scenario;  // board.scn, or null
  const char* envKey;    // one environment setting, or null
  const char* envValue;
  int code;
  const char* codeName;
  const char* line;  // a further line the failure logs, or null
};

// Found by GoogleTest through argument lookup, so a failing case prints its name instead of the
// raw bytes of the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

void writeScenario(const WoxProc& p, const char* text) {
  std::string path = p.deviceDir() + "/board.scn";
  FILE* f = fopen(path.c_str(), "w");
  // A fatal assertion only leaves this helper; the calling test carries on.
  ASSERT_NE(f, nullptr);
  fputs(text, f);
  fclose(f);
}

class HardwareStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(HardwareStart, EndsWithTheStepsCodeAndLine) {
  const StartCase& c = GetParam();
  WoxProc p;
  if (c.scenario) writeScenario(p, c.scenario);
  if (c.envKey) p.setEnv(c.envKey, c.envValue);
  ASSERT_TRUE(p.start());
  // Waits up to 20 s for the exit; the log is attached to explain a wrong code.
  EXPECT_EQ(p.wait(20000), c.code) << p.logText();
  std::string want = std::string("apalInit() failed! (error code: ") + c.codeName + ")!";
  EXPECT_NE(p.find(want), -1) << p.logText();
  if (c.line) {
    EXPECT_NE(p.find(c.line), -1) << p.logText();
  }
  // The line of a completed start must be absent, which proves the process stopped during
  // initialisation.
  EXPECT_EQ(p.find("Startup wox: took"), -1);
}

// Each identity differs from what its driver expects. The RevC id, for example, is one above
// REVC_EXPECTED_ID, so RotationalSpeed_Init returns 0 and the process ends with code 16.
const StartCase kCases[] = {
    {"WrongIdentification", "ident yeb1 id 0x79656232\n", nullptr, nullptr, 1, "APAL_INIT_WRONG_VERSION", nullptr},
    {"WrongAnalogCore", "ident Madc version 0x10400000\n", nullptr, nullptr, 3, "APAL_INIT_ADC_ERROR",
     "adc_init: Wrong MADC module"},
    {"WrongTimeSyncCore", "ident TSYN id 0x5453594F\n", nullptr, nullptr, 21, "APAL_INIT_TSYN_ERROR",
     "time_init: Wrong TIME module"},
    {"WrongFrequencyCore", "ident RevC id 0x52657644\n", nullptr, nullptr, 16, "APAL_INIT_ROTATIONALSPEED_ERROR",
     nullptr},
    {"WrongLedCore", "ident SLED version 0x30100000\n", nullptr, nullptr, 35, "APAL_INIT_SLED_ERROR",
     "ledArray_init: Wrong ledArray module"},
    {"GpioAllocationFails", nullptr, "WOX_FAILPOINTS", "gpio.alloc", 6, "APAL_INIT_GPIO_ERROR",
     "gpioConfig_ini: malloc of gpio config failed"},
    {"KernelRefusesPwmWord", nullptr, "WOX_PWM_OUT_IFW", "0x12345678", 9, "APAL_INIT_PWMOUT_ERROR",
     "pwmout_init 0: compatibility check failed"},
    {"SpiTaskNotCreated", nullptr, "WOX_FAILPOINTS", "rtos.task.AxiSpiTask_1", 10, "APAL_INIT_SPI_ERROR",
     "AxiSpi_Init(): create AxiSpiTask_1 failed"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HardwareStart, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HardwareStartExpander, DeadExpanderIsLoggedAndTheStartGoesOn) {
  WoxProc p;
  writeScenario(p, "fault max7301_unpowered\n");
  ASSERT_TRUE(p.start());
  // Waiting for the completed start comes first, since the expander's error lines are looked up in
  // the log after it.
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  EXPECT_NE(p.find("apalInit() success!"), -1);
  EXPECT_NE(p.find("max7301_Init (Device = 0): failed to configure device!"), -1) << p.logText();
  EXPECT_NE(p.find("adc_pullup_set(): repeated setting of pullup 3 times (channel 0, bank 1, req 0)!"), -1)
      << p.logText();
  // The program keeps running after a good start, so the test has to end it and then expects exit
  // code 0.
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

}  // namespace
