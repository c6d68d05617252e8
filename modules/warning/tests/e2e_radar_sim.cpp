// The radar simulation in the real program: the fixed scene (NUVIK_SIMULATION 2, set
// with wox-provision -p) comes back through the CAN controller's loopback and is read
// over XCP at the radar interface's label rows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modules/meas/meascalinfo.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

constexpr uint32_t kPid = 0x22;

const meascalinfo_t* label(const char* name) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], name) == 0) return &allmeascalinfo[i];
  return nullptr;
}

// The label's value as a signed or unsigned integer of its type.
bool read(Master& m, const std::string& name, int64_t* out) {
  const meascalinfo_t* l = label(name.c_str());
  if (l == nullptr) return false;
  static const uint8_t sizes[7] = {1, 1, 2, 2, 4, 4, 4};
  uint8_t n = sizes[l->dType];
  Bytes up = m.shortUpload(n, (kPid << 24) | (l->pAdr & 0xFFFFFF));
  if (up.size() != (size_t)n + 1 || up[0] != 0xFF) return false;
  uint32_t u = 0;
  for (int i = 0; i < n; i++) u |= (uint32_t)up[(size_t)i + 1] << (8 * i);
  switch (l->dType) {
    case 1: *out = (int8_t)u; break;
    case 3: *out = (int16_t)u; break;
    case 5: *out = (int32_t)u; break;
    default: *out = u; break;
  }
  return true;
}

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
