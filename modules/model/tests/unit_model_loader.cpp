// Partition loader: the start-up calls, the slot table's bounds, the conversion table.
#include <gtest/gtest.h>

#include "modules/meas/conv.h"
#include "modules/model/simulink.h"
#include "modules/model/tests/model_test.h"
#include "modules/raster/tests/logtap.h"

namespace {

// Checks which step functions the model loader runs at start-up and through its slot table, and
// how it reacts to a refused conversion table. The fixture clears the log tap, the conversion
// registrations and the loader before each test, then installs the test inputs; the tests read the
// names of the steps that ran from modelInputs().calls. TearDown withdraws the inputs and resets
// again, so no registration is carried into the next test.
class ModelLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    logtapInit();
    convResetForTest();
    simulink_testReset();
    model_setInputs(modelTestInputs());
    modelInputs() = ModelInputs{};
    logtapDrain();
  }
  void TearDown() override {
    model_setInputs(nullptr);
    convResetForTest();
    simulink_testReset();
  }
};

TEST_F(ModelLoader, StartUpRunsEachRateStepOnceSlowestFirst) {
  ASSERT_EQ(simulink_initialize(), 1);
  EXPECT_EQ(modelInputs().calls, (std::vector<std::string>{"step2", "step1", "step0"}));
  auto logs = logtapDrain();
  EXPECT_EQ(logtapCount(logs, "SysCall failed"), 0) << "P2 and P3 do not exist: nothing logged";
  EXPECT_EQ(logtapCount(logs, "Init failed"), 0);
  // A measurement of the model's virtual page reads the zero word, not address 0.
  uint32_t v = 0xAAAAAAAAu;
  // The preset pattern would survive a copy that wrote nothing, so reading 0 shows that all four
  // bytes were stored.
  convMeasCopy(0x800000u, &v, 4);
  EXPECT_EQ(v, 0u);
  v = 0xAAAAAAAAu;
  convMeasCopy(0x800001u, &v, 4);
  EXPECT_EQ(v, 0u);
}

TEST_F(ModelLoader, RasterCallsOutsideTheTableOrOfNoFunctionDoNothing) {
  ASSERT_EQ(simulink_initialize(), 1);
  modelInputs().calls.clear();
  // Partition 256 (0x100) is expected to act like partition 0, while 1, 3 and 255 run nothing. A
  // null want means that no step may run.
  struct {
    uint32_t slot, partition;
    const char* want;
  } cases[] = {{16, 0, nullptr}, {0, 256, "step0"}, {3, 0, "step1"}, {6, 0x100, "step2"}, {0, 1, nullptr},
               {0, 3, nullptr},  {0, 255, nullptr}, {29, 0, nullptr}, {22, 0, nullptr},  {23, 0, nullptr},
               {1000, 0, nullptr}};
  for (auto& c : cases) {
    modelInputs().calls.clear();
    callSimulinkFunc(c.slot, c.partition);
    if (c.want == nullptr)
      EXPECT_TRUE(modelInputs().calls.empty()) << c.slot << "/" << c.partition;
    else
      EXPECT_EQ(modelInputs().calls, std::vector<std::string>{c.want}) << c.slot << "/" << c.partition;
  }
}

TEST_F(ModelLoader, RefusedConversionTableFailsTheStart) {
  // Static storage outlives the test body, so the table still exists when TearDown resets the
  // registrations.
  static conv_page_entry_t e[1] = {};
  static const uint32_t n = 0;
  static const conv_rule_t r[1] = {{1.0f, 0.0f}};
  static conv_table_t t = {e, &n, r};
  ASSERT_EQ(convRegisterVirtualMeasTable(0, &t), 1);  // page 0 already taken
  EXPECT_EQ(simulink_initialize(), 0);
  auto logs = logtapDrain();
  EXPECT_EQ(logtapCount(logs, "Registering virtual conversion table failed for partition 0"), 1);
  EXPECT_EQ(logtapCount(logs, "codegen_wrapperInit(): Init failed for Partition 1"), 1);
}

}  // namespace
