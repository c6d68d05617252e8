// The engine in the real program, on device folders written by wox-vcdata: the chain
// accepted or rejected at start, and VC addresses measured through XCP DAQ.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "modules/awm/tests/awm_e2e.h"

using namespace xcptest;
using namespace awme2e;

namespace {

std::string chain(const std::string& datasets) { return "<VcData>" + datasets + "</VcData>"; }
std::string repeat(const std::string& s, int n) {
  std::string o;
  for (int i = 0; i < n; i++) o += s;
  return o;
}

TEST(AwmStart, ChainOfEveryTypeIsAccepted) {
  std::string all;
  for (const char* t : {"01", "02", "03", "05", "06", "07", "08", "09", "0A", "0B", "0C", "0D", "0E", "0F", "10",
                        "11", "12", "13", "14", "15", "16", "17"})
    all += std::string("<Dataset type=\"") + t + "\"/>";
  Device d(chain(all));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000)) << d.proc.logText();
}

// A rejected chain leaves the process running without any VC: a DAQ entry on VC 0
// reads the calibration RAM's error toggle.
struct Rejected {
  const char* name;
  std::string description;
  const char* message;
};

void PrintTo(const Rejected& r, std::ostream* os) { *os << r.name; }

class AwmRejected : public ::testing::TestWithParam<Rejected> {};

void expectErrorToggle(Device& d, uint32_t addr) {
  auto v = daqValues(d, addr, 5);
  ASSERT_GE(v.size(), 5u);
  for (uint32_t x : v) EXPECT_TRUE(x == 0 || x == 0x7F7F7F7Fu) << std::hex << x;
  char want[96];
  snprintf(want, sizeof want, "seramMeasSetupMeas(): Address: 0x%x outside seram range", (kPid << 24) | addr);
  EXPECT_TRUE(d.proc.waitLog(want, 5000)) << d.proc.logText();
}

TEST_P(AwmRejected, RunsOnWithoutAnyVc) {
  Device d(GetParam().description);
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog(GetParam().message, 5000)) << d.proc.logText();
  EXPECT_LT(d.proc.find("Dataset valid"), 0);
  expectErrorToggle(d, 0x7C0000);
  EXPECT_TRUE(d.proc.running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AwmRejected,
    ::testing::Values(Rejected{"WrongLength", chain("<Dataset type=\"01\"/><Dataset type=\"0C\" length=\"160\"/>"),
                               "awm_man_ini: type C - invalid dataset len 152 != 160"},
                      Rejected{"TooMany", chain(repeat("<Dataset type=\"0E\"/>", 257)),
                               "awm_man_ini: dataset too large (>256)"}),
    [](const ::testing::TestParamInfo<Rejected>& i) { return i.param.name; });

TEST(AwmMeasure, VcWithoutDatasetReadsTheErrorToggle) {
  Device d(chain("<Dataset type=\"0C\"/>"));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000));
  expectErrorToggle(d, 0x7C0000 | (5u << 8));
}

TEST(AwmMeasure, VcIndexAbove255ReadsTheErrorToggle) {
  Device d(chain("<Dataset type=\"0C\"/>"));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  expectErrorToggle(d, 0x7C0000 | (300u << 8) | 1);
}

// A sensor with offset on analog input 3 (x0 500, gain 20, limits 0 and 200, f32) at a
// board voltage: sub-channel 1 unfiltered, 0 through the 10 ms filter stage, 3 raw mV.
struct SensorCase {
  const char* name;
  const char* volts;
  float value;
  uint32_t rawMv;
};
void PrintTo(const SensorCase& c, std::ostream* os) { *os << c.name; }
class AwmSensor : public ::testing::TestWithParam<SensorCase> {};

float asFloat(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}

TEST_P(AwmSensor, ReadsThePhysicalValueThroughDaq) {
  Device d(chain("<Dataset type=\"01\" outType=\"FLOAT\" b=\"1\" f=\"1\"><Field name=\"x0\" value=\"500\"/>"
                 "<Field name=\"gain\" value=\"20\"/><Field name=\"lower\" value=\"0\"/>"
                 "<Field name=\"upper\" value=\"200\"/></Dataset>"
                 "<BoardChannel vc=\"0\" kind=\"analog\" number=\"3\"/>"));
  std::ofstream(d.proc.deviceDir() + "/board.scn") << "ana 2 " << GetParam().volts << "\n";
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000));
  // The board's inputs read 0 until its analog core runs: the last values count.
  auto unfil = daqValues(d, 0x7C0001, 40);
  ASSERT_GE(unfil.size(), 40u);
  for (size_t i = unfil.size() - 10; i < unfil.size(); i++) EXPECT_EQ(asFloat(unfil[i]), GetParam().value);
  auto filt = daqValues(d, 0x7C0000, 100);  // well past the stage's 220 ms delay
  ASSERT_GE(filt.size(), 100u);
  std::string seen;
  for (uint32_t w : filt) seen += std::to_string(asFloat(w)) + " ";
  EXPECT_NEAR(asFloat(filt.back()), GetParam().value, 0.01) << seen;
  auto raw = daqValues(d, 0x7C0003, 5);
  ASSERT_GE(raw.size(), 5u);
  EXPECT_EQ(raw.back() & 0xFFFFu, GetParam().rawMv);
}

INSTANTIATE_TEST_SUITE_P(Volts, AwmSensor,
                         ::testing::Values(SensorCase{"At2V5", "2.5", 100.0f, 2500},
                                           SensorCase{"At6V0Limited", "6.0", 200.0f, 5000}),
                         [](const ::testing::TestParamInfo<SensorCase>& i) { return i.param.name; });

// A mechanic's offset adjustment over XCP on the working page: request word 1, wait,
// request word 0; the record in the adapt page holds the correction, also after a
// second start on the same device folder (NV element 7).
TEST(AwmAdjust, OffsetAdjustmentOverXcpSurvivesARestart) {
  Device d(chain("<Dataset type=\"01\" outType=\"FLOAT\" b=\"1\" f=\"1\" adjTarget=\"0\">"
                 "<Field name=\"x0\" value=\"500\"/><Field name=\"gain\" value=\"20\"/>"
                 "<Field name=\"lower\" value=\"-100\"/><Field name=\"upper\" value=\"200\"/></Dataset>"
                 "<BoardChannel vc=\"0\" kind=\"analog\" number=\"3\"/><AdjIndex vc=\"0\" record=\"0\"/>"));
  std::ofstream(d.proc.deviceDir() + "/board.scn") << "ana 2 0.625\n";  // 512 counts: 625 mV
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000));
  // The board's analog core runs once a measurement reads the input's value.
  auto v = daqValues(d, 0x7C0001, 40);
  ASSERT_GE(v.size(), 40u);
  ASSERT_FLOAT_EQ(asFloat(v.back()), 6.25f);
  const uint32_t kRequest = (kPid << 24) | 0x94 | 0;  // CfgMat_VC_config
  {
    Master m(d.port);
    ASSERT_EQ(m.connect().size(), 8u);
    ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);  // working page for ECU and XCP
    ASSERT_EQ(m.shortDownload(kRequest + 6, {1, 0}), kOk);
    ASSERT_TRUE(d.proc.waitLog("awm_man_adjust: calibration for ch #0 finished after:", 5000)) << d.proc.logText();
    EXPECT_TRUE(d.proc.waitLog("awm_0x01_sens_offs_adjustment: offset adjustment value: -6.250000", 1000));
    ASSERT_EQ(m.shortDownload(kRequest + 6, {0, 0}), kOk);
    ASSERT_TRUE(d.proc.waitLog("awm_man_adjust: calibration cycle for ch #0 ended after:", 5000));
    Bytes rec = m.shortUpload(4, (kPid << 24) | 0x50000);
    ASSERT_EQ(rec.size(), 5u);
    float f;
    memcpy(&f, rec.data() + 1, 4);
    EXPECT_EQ(f, -6.25f);
  }
  d.proc.postrun();
  d.proc.wait(15000);
  ASSERT_TRUE(d.start()) << d.proc.logText();
  Master m(d.port);
  // The log of the first run is still there: wait for the slave by its answer.
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    up = m.connect().size() == 8u;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up);
  Bytes rec = m.shortUpload(4, (kPid << 24) | 0x50000);
  ASSERT_EQ(rec.size(), 5u);
  float f;
  memcpy(&f, rec.data() + 1, 4);
  EXPECT_EQ(f, -6.25f);
}

}  // namespace
