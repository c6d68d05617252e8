// The radar simulation in the real program: the fixed scene (NUVIK_SIMULATION 2, set
// with wox-provision -p) comes back through the CAN controller's loopback and is read
// over XCP at the radar interface's label rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modules/warning/tests/label_read.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

constexpr uint32_t kPid = 0x22;

bool read(Master& m, const std::string& name, int64_t* out) { return warningtest::readLabel(m, kPid, name, out); }

TEST(RadarSimE2E, FixedSceneIsDecodedFromTheLoopback) {
  XcpDevice d(kPid);
  WoxCommandResult r = woxRunCommand(woxBuildPath("tools/provision/wox-provision") + " -p NUVIK_SIMULATION=2 " +
                                     d.proc.deviceDir() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(d.start()) << d.proc.logText();
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  int64_t v = 0;
  ASSERT_TRUE(woxWaitUntil([&] { return read(m, "ZRV_RaceCar3_valid", &v) && v == 1; }, 10000));
  struct Want {
    int64_t dx, dy, tto, rtg, lane, oid;
  } want[4] = {{-5120, 256, 32, 512, 1, 0x0B},
               {-15360, -256, 128, 768, 2, 0x07},
               {-10240, 0, 16, 256, 1, 0x22},
               {-25600, 0, 163, 921, 1, 0x13}};
  for (int n = 0; n < 4; n++) {
    std::string c = "ZRV_RaceCar" + std::to_string(n) + "_";
    SCOPED_TRACE(c);
    const std::pair<const char*, int64_t> rows[] = {{"dx", want[n].dx},   {"dy", want[n].dy},     {"vx", 0},
                                                   {"TTO", want[n].tto}, {"RTG", want[n].rtg},   {"lane", want[n].lane},
                                                   {"OID", want[n].oid}, {"valid", 1}};
    for (const auto& row : rows) {
      ASSERT_TRUE(read(m, c + row.first, &v)) << row.first;
      EXPECT_EQ(v, row.second) << row.first;
    }
  }
  ASSERT_TRUE(read(m, "ZRV_Status_temperature", &v));
  EXPECT_EQ(v, -40);
  // The 10 ms raster's supervision: only the unconfigured ego inputs are missing.
  EXPECT_TRUE(woxWaitUntil([&] { return read(m, "ZRV_Errors", &v) && v != 0; }, 10000));
  EXPECT_EQ(v, 0x3);
  ASSERT_TRUE(read(m, "nuvik_radarState", &v));
  EXPECT_EQ(v, 4);
  ASSERT_TRUE(read(m, "nuvik_cameraState", &v));
  EXPECT_EQ(v, 1);
}

}  // namespace
