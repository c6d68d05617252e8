// CAN I/O in the real program: the configuration source chosen at start, and frames
// sent by wox-can decoded into memory_canin, read by an XCP master at the address of
// its label row.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "modules/meas/meascalinfo.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

constexpr uint32_t kPid = 0x22;

struct Device {
  WoxProc proc;
  uint16_t port = freeUdpPort();
  explicit Device(const std::string& params) {
    proc.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
    proc.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
    std::string xml = proc.deviceDir() + "/vcdata.xml";
    std::ofstream(xml) << "<VcData>" << params << "</VcData>";
    auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + xml + " " + proc.deviceDir() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  bool start() {
    return proc.start() && proc.waitLog("Startup wox: took", 20000) &&
           proc.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 5000);
  }
  ~Device() {
    if (proc.running()) {
      proc.postrun();
      proc.wait(15000);
    }
  }
};

std::string param(const std::string& name, int index, long long value) {
  return "<Param name=\"" + name + "\" index=\"" + std::to_string(index) + "\" value=\"" + std::to_string(value) +
         "\"/>";
}
std::string param(const std::string& name, long long value) {
  return "<Param name=\"" + name + "\" value=\"" + std::to_string(value) + "\"/>";
}

uint32_t caninAddr(uint32_t ch) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], "memory_canin") == 0) {
      EXPECT_EQ(allmeascalinfo[i].dLength, 1000u);
      return (kPid << 24) | ((allmeascalinfo[i].pAdr & 0xFFFFFF) + 4 * ch);
    }
  ADD_FAILURE() << "no label row memory_canin";
  return 0;
}

// Reads channel ch until it shows want (the frames travel through the bus and the
// 1 ms poll); the last value read.
uint32_t waitCanin(Master& m, uint32_t ch, uint32_t want) {
  uint32_t v = 0xDEADBEEF;
  woxWaitUntil(
      [&] {
        Bytes up = m.shortUpload(4, caninAddr(ch));
        if (up.size() != 5 || up[0] != 0xFF) return false;
        v = up[1] | (up[2] << 8) | (up[3] << 16) | ((uint32_t)up[4] << 24);
        return v == want;
      },
      10000);
  return v;
}

void canSend(const std::string& args) {
  auto r = woxRunCommand(woxBuildPath("tools/canbus/wox-can") + " send " + args + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
}

// Input mailbox and signal rows of the calibration source.
std::string inMb(int mb, int intf, uint32_t id) {
  return param("CfgMat_CanIn_Mb_CanIntf", mb, intf) + param("CfgMat_CanIn_Mb_CanID", mb, id);
}
std::string inSig(int ch, int mb, int start, int format, int timeout = 0xFFFF, uint32_t toValue = 0) {
  return param("CfgMat_CanIn_Ch_MsgInd", ch, mb) + param("CfgMat_CanIn_Ch_data_pos", ch, start) +
         param("CfgMat_CanIn_Ch_data_format", ch, format) + param("CfgMat_CanIn_Ch_timeout_ms", ch, timeout) +
         param("CfgMat_CanIn_Ch_timeout_value", ch, toValue);
}

class CanInFromCalibration : public ::testing::TestWithParam<int> {};

TEST_P(CanInFromCalibration, FramesOfBothInterfacesLandInMemoryCanin) {
  Device d(param("CfgMat_CanVersion", GetParam()) + inMb(0, 0, 0x123) + inMb(1, 1, 0x80012345u) +
           inMb(2, 0, 0x456) +
           inSig(0, 0, 4, 12) +              // Intel 12 bits at 4
           inSig(1, 0, 4, 12 | 0x100) +      // Motorola 12 bits at 4
           inSig(2, 1, 16, 8 | 0x40) +       // signed 8 bits
           inSig(3, 1, 16, 8) +              // unsigned 8 bits
           inSig(4, 1, 24, 16, 500, 0x5A5A) +  // supervised
           inSig(5, 2, 0, 8));               // FD frame
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanIn_Init: CanIn successfully started (3 messages)", 5000)) << d.proc.logText();
  EXPECT_LT(d.proc.find("can_wox_ini(): starting task for XML"), 0);
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  EXPECT_EQ(waitCanin(m, 4, 0x5A5A), 0x5A5Au);  // its time-out value before the first frame
  canSend("can0 123#A53C");
  canSend("can1 00012345#0000803412");
  canSend("can0 456##0" + std::string("77") + std::string(22, '0'));
  EXPECT_EQ(waitCanin(m, 0, 0x3CA), 0x3CAu);
  EXPECT_EQ(waitCanin(m, 1, 0x53C), 0x53Cu);
  EXPECT_EQ(waitCanin(m, 2, 0xFFFFFF80u), 0xFFFFFF80u);
  EXPECT_EQ(waitCanin(m, 3, 0x80), 0x80u);
  EXPECT_EQ(waitCanin(m, 5, 0x77), 0x77u);
  // no further frame: after 500 ms the supervised channel falls back
  EXPECT_EQ(waitCanin(m, 4, 0x5A5A), 0x5A5Au);
}

INSTANTIATE_TEST_SUITE_P(Versions, CanInFromCalibration, ::testing::Values(4, -1));

TEST(CanIoStart, FileSourceWithoutTheFileRunsWithoutCanIo) {
  Device d(param("CfgMat_CanVersion", 5));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("can_wox_ini(): starting task for XML", 5000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanWox_init(): cfg:/CAN.xml not found, no CAN In/Out", 10000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.running());
}

TEST(CanIoStart, FileSourceWithoutTheDriveGivesUpAfterTwentyChecks) {
  Device d(param("CfgMat_CanVersion", 100));
  d.proc.setEnv("WOX_DRIVE_CFG_PRESENT", "0");
  ASSERT_TRUE(d.proc.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("can_wox_ini(): starting task for XML", 20000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanWox_init(): no drive found, no CAN In/Out", 60000)) << d.proc.logText();
  EXPECT_LT(d.proc.find("CanIn_Init"), 0);
  EXPECT_TRUE(d.proc.running());
}

TEST(CanIoStart, BuiltInCalibrationConfiguresNothing) {
  Device d("");
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanIn_Init: empty configuration", 5000)) << d.proc.logText();
  EXPECT_LT(d.proc.find("CanIn_man_ini() error"), 0);
}

}  // namespace
