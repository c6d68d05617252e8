// The CCP master of the real program against wox-ecu on can0: parameters written by
// wox-vcdata, the start condition driven and the status read over XCP.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

constexpr uint32_t kPid = 0x23;
constexpr uint32_t A(uint32_t virt) { return (kPid << 24) | virt; }
const uint32_t kStatus = 0x40000u + (uint32_t)offsetof(seram_signalPage_t, ccpmr_status);
const uint32_t kSimuSig = 0x40000u + (uint32_t)offsetof(seram_signalPage_t, simu8_1);
const uint32_t kSimuParam = (uint32_t)offsetof(seram_dataPage_t, SIMU8_1);

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> cros(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line))
    if (line.rfind("CRO ", 0) == 0) v.push_back(line.substr(4));
  return v;
}

void param(std::string& xml, const std::string& name, int index, uint64_t value) {
  xml += "  <Param name=\"" + name + "\" index=\"" + std::to_string(index) + "\" value=\"" + std::to_string(value) +
         "\"/>\n";
}

TEST(EcuCcp, RealProgramConfiguresAndStopsTheSlaveByItsCondition) {
  WoxProc proc;
  uint16_t port = freeUdpPort();
  proc.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
  proc.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
  const std::string dev = proc.deviceDir();

  std::string xml = "<VcData>\n";
  param(xml, "CfgMat_CcpMr_CANINT", 0, 0);
  param(xml, "CfgMat_CcpMr_ACTIVE", 0, 1);
  param(xml, "CfgMat_CcpMr_CMD_CANID", 0, 0x600);
  param(xml, "CfgMat_CcpMr_CMDRET_CANID", 0, 0x601);
  param(xml, "CfgMat_CcpMr_STATIONADDRESS", 0, 0x1234);
  param(xml, "CfgMat_CcpMr_MODE", 0, 0x01);
  param(xml, "CfgMat_CcpMr_Cond1_Adr", 0, kSimuSig);
  param(xml, "CfgMat_CcpMr_Cond1_size", 0, 1);
  param(xml, "CfgMat_CcpMr_Cond1_Op", 0, 3);
  param(xml, "CfgMat_CcpMr_Cond1_Val", 0, 1);
  for (int k = 0; k < 20; k++) param(xml, "CfgMat_CcpMr_DAQ_MRID", k, k == 0 ? 0 : 255);
  param(xml, "CfgMat_CcpMr_DAQ_ID", 0, 2);
  param(xml, "CfgMat_CcpMr_DAQ_ODT_NUM", 0, 2);
  param(xml, "CfgMat_CcpMr_DAQ_EVT_CHAN", 0, 1);
  param(xml, "CfgMat_CcpMr_DAQ_EVT_PRESC", 0, 1);
  param(xml, "CfgMat_CcpMr_DAQ_CANID", 0, 0x610);
  for (int c = 0; c < 2; c++) {
    param(xml, "CfgMat_CcpMr_CHAN_ADR", c, 0x2000 + 0x100 * c);
    param(xml, "CfgMat_CcpMr_CHAN_SIZE", c, c == 0 ? 4 : 2);
    param(xml, "CfgMat_CcpMr_CHAN_TIMEOUT", c, 0xFFFFFFFFu);
  }
  for (int c = 2; c < 200; c++) param(xml, "CfgMat_CcpMr_CHAN_DAQ", c, 255);
  xml += "</VcData>\n";
  {
    std::ofstream(dev + "/ccp.xml") << xml;
  }
  auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + dev + "/ccp.xml " + dev + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;

  {
    std::ofstream(dev + "/ecu.conf") << "protocol = ccp\ninterface = can0\ncro = 600\ndto = 601\n"
                                        "byteorder = intel\ndaq_size = 2\nfirst_pid = 20\nevent_ms = 20\n"
                                        "mem = 2000 4 11223344\nmem = 2100 2 beef\n";
  }
  std::string out = dev + "/ecu.out";
  std::string cmd = "WOX_NAMESPACE=" + proc.ns() + " " + woxBuildPath("tools/ecu/wox-ecu") + " " + dev +
                    "/ecu.conf > " + out + " 2>&1";
  FILE* ecu = popen(cmd.c_str(), "w");
  ASSERT_NE(ecu, nullptr);
  ASSERT_TRUE(woxWaitUntil([&] { return readAll(out).find("ready") != std::string::npos; }, 10000)) << readAll(out);

  ASSERT_TRUE(proc.start());
  ASSERT_TRUE(proc.waitLog("CCPMR: starting instance 0, 1 DAQs.", 20000)) << proc.logText();
  ASSERT_TRUE(proc.waitLog("Startup wox: took", 20000)) << proc.logText();
  ASSERT_TRUE(proc.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 5000)) << proc.logText();
  Master m(port);
  ASSERT_EQ(m.connect()[0], 0xFF);
  EXPECT_EQ(m.shortUpload(1, A(kStatus)), (Bytes{0xFF, 3})) << "stopped while the condition is false";
  EXPECT_EQ(cros(readAll(out)).size(), 0u);

  // Working page for ECU and XCP: the parameter's address reaches its working copy.
  ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), (Bytes{0xFF}));
  ASSERT_EQ(m.shortDownload(A(kSimuParam), {1}), (Bytes{0xFF}));
  ASSERT_TRUE(woxWaitUntil([&] { return m.shortUpload(1, A(kStatus)) == Bytes{0xFF, 5}; }, 10000)) << readAll(out) << proc.logText();
  std::vector<std::string> want = {
      "01 00 34 12 00 00 00 00", "14 01 02 00 10 06 00 00", "15 02 02 00 00 00 00 00",
      "16 03 04 00 00 20 00 00", "15 04 02 00 01 00 00 00", "16 05 02 00 00 21 00 00",
      "06 06 01 02 00 01 01 00",
  };
  EXPECT_EQ(cros(readAll(out)), want);

  ASSERT_EQ(m.shortDownload(A(kSimuParam), {0}), (Bytes{0xFF}));
  ASSERT_TRUE(woxWaitUntil([&] { return m.shortUpload(1, A(kStatus)) == Bytes{0xFF, 3}; }, 10000)) << readAll(out);
  auto all = cros(readAll(out));
  ASSERT_EQ(all.size(), want.size() + 1);
  EXPECT_EQ(all.back(), "07 07 01 00 34 12 00 00") << "DISCONNECT, end of session";

  fputs("quit\n", ecu);
  pclose(ecu);
  proc.postrun();
  proc.wait(15000);
}

}  // namespace
