// Downloads into the adapt page over XCP are persisted record by record: every record
// the download touches is written to NV element 7 and read back after a restart.
#include <cmath>

#include "modules/awm/tests/awm_e2e.h"

using namespace awme2e;

namespace {

Bytes floatBytes(const std::vector<float>& v) {
  Bytes b(4 * v.size());
  memcpy(b.data(), v.data(), b.size());
  return b;
}

void restart(Device& d) {
  d.proc.postrun();
  d.proc.wait(15000);
  ASSERT_TRUE(d.start()) << d.proc.logText();
}

TEST(AwmAdaptDownload, TouchedRecordsSurviveARestart) {
  // Two sensors with records 0 and 1 (28 bytes each: bytes 0..27 and 28..55).
  std::string sensor = "<Dataset type=\"01\" outType=\"FLOAT\" b=\"1\" f=\"1\">" + fieldXml("gain", 1) + "</Dataset>";
  Device d(sensor + sensor +
           "<BoardChannel vc=\"0\" kind=\"analog\" number=\"3\"/><BoardChannel vc=\"1\" kind=\"analog\" number=\"3\"/>"
           "<AdjIndex vc=\"0\" record=\"0\"/><AdjIndex vc=\"1\" record=\"1\"/>");
  ASSERT_TRUE(d.startVcs()) << d.proc.logText();
  float rec1v0 = 0, rec1v1 = 0;
  {
    Master m(d.port);
    ASSERT_EQ(m.connect().size(), 8u);
    // 4 bytes at offset 30: the upper half of record 1's value 0 and the lower half of
    // its value 1, so that both stay finite numbers.
    Bytes v0 = m.shortUpload(4, (kPid << 24) | (kAdapt + 28)), v1 = m.shortUpload(4, (kPid << 24) | (kAdapt + 32));
    ASSERT_EQ(v0.size(), 5u);
    ASSERT_EQ(v1.size(), 5u);
    ASSERT_EQ(m.shortDownload((kPid << 24) | (kAdapt + 30), {0x20, 0x41, 0x00, 0x00}), kOk);
    uint8_t b0[4] = {v0[1], v0[2], 0x20, 0x41}, b1[4] = {0x00, 0x00, v1[3], v1[4]};
    memcpy(&rec1v0, b0, 4);
    memcpy(&rec1v1, b1, 4);
    ASSERT_TRUE(std::isfinite(rec1v0) && std::isfinite(rec1v1));
    EXPECT_EQ(adaptFloat(m, 28), rec1v0);
  }
  restart(d);
  {
    Master m(d.port);
    ASSERT_TRUE(connectWhenUp(m));
    EXPECT_EQ(adaptFloat(m, 28), rec1v0);
    EXPECT_EQ(adaptFloat(m, 32), rec1v1);
    // 28 bytes at offset 20: values 5 and 6 of record 0 and values 0 to 4 of record 1.
    ASSERT_EQ(m.shortDownload((kPid << 24) | (kAdapt + 20), floatBytes({1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f})),
              kOk);
  }
  restart(d);
  Master m(d.port);
  ASSERT_TRUE(connectWhenUp(m));
  for (int i = 0; i < 7; i++) EXPECT_EQ(adaptFloat(m, 20 + 4 * i), 1.5f + i) << i;
}

}  // namespace
