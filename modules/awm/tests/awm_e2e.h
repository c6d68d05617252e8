// End-to-end support of the engine's tests: the program on a device folder whose stored
// data set carries the datasets of a wox-vcdata description, VC values measured through
// one XCP DAQ list on the 10 ms event channel, the mechanic's request word on the working
// page and the adapt page's records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/meas/meascalinfo.h"

#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

namespace awme2e {

using xcptest::Bytes;
using xcptest::Frame;
using xcptest::Master;

constexpr uint32_t kPid = 0x22;
const Bytes kOk = {0xFF};
constexpr uint32_t kVcConfig = 0x94;    // CfgMat_VC_config in the data page
constexpr uint32_t kAdapt = 0x50000;    // adjust_data_nv_copy, 28 bytes per record

// The program with the vehicle-function datasets of a description in its stored data set
// (datasets without their <VcData> element get one) and, when given, a board scenario.
struct Device : xcptest::XcpDevice {
  explicit Device(const std::string& description, const std::string& scenario = "") : XcpDevice(kPid) {
    std::string xml = proc.deviceDir() + "/vcdata.xml";
    if (description.rfind("<VcData", 0) == 0)
      std::ofstream(xml) << description;
    else
      std::ofstream(xml) << "<VcData>" << description << "</VcData>";
    auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + xml + " " + proc.deviceDir() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    if (!scenario.empty()) std::ofstream(proc.deviceDir() + "/board.scn") << scenario;
  }
  bool startVcs() { return start() && proc.waitLog("awm_man_ini: Dataset valid, starting awm...", 5000); }
};

inline Bytes u16(uint8_t cmd, uint8_t b1, uint16_t v) { return {cmd, b1, (uint8_t)v, (uint8_t)(v >> 8)}; }
inline Bytes writeDaq(uint8_t size, uint32_t addr) {
  return {0xE1, 0xFF, size, 0, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16), (uint8_t)(addr >> 24)};
}
inline Bytes listMode(uint16_t list, uint16_t ch, uint8_t prescaler) {
  return {0xE0, 0x10, (uint8_t)list, (uint8_t)(list >> 8), (uint8_t)ch, (uint8_t)(ch >> 8), prescaler, 0};
}

// Measures addr on the 10 ms event channel through one DAQ list; the values seen.
inline std::vector<uint32_t> daqValues(Device& d, uint32_t addr, size_t n) {
  Master m(d.port);
  std::vector<uint32_t> out;
  if (m.connect().size() != 8u) return out;
  EXPECT_EQ(m.cmd({0xD6}), kOk);  // a list of an earlier connection goes first
  EXPECT_EQ(m.cmd(u16(0xD5, 0, 1)), kOk);
  EXPECT_EQ(m.cmd({0xD4, 0, 0, 0, 1}), kOk);
  EXPECT_EQ(m.cmd({0xD3, 0, 0, 0, 0, 1}), kOk);
  EXPECT_EQ(m.cmd({0xE2, 0, 0, 0, 0, 0}), kOk);
  EXPECT_EQ(m.cmd(writeDaq(4, (kPid << 24) | addr)), kOk);
  EXPECT_EQ(m.cmd(listMode(0, 1, 1)), kOk);
  EXPECT_EQ(m.cmd(u16(0xDE, 1, 0)), (Bytes{0xFF, 0}));
  m.waitDtos(n, 5000);
  EXPECT_EQ(m.cmd({0xDD, 0}), kOk);
  for (const Frame& f : m.dtos()) {
    if (f.pkt.size() < 11) continue;
    out.push_back(f.pkt[7] | (f.pkt[8] << 8) | (f.pkt[9] << 16) | ((uint32_t)f.pkt[10] << 24));
  }
  return out;
}


inline uint32_t labelAddr(const char* name) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], name) == 0) return allmeascalinfo[i].pAdr & 0xFFFFFF;
  ADD_FAILURE() << "no label row " << name;
  return 0;
}

// A gateway input on an own-node signal, taken as it is (b 1, f 1).
inline std::string ownInput(const char* label, const char* type) {
  char adr[16];
  snprintf(adr, sizeof adr, "%X", labelAddr(label));
  return std::string("<Gw field=\"gw\" adr=\"") + adr + "\" pid=\"0\" mask=\"0\" type=\"" + type +
         "\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>";
}

inline std::string fieldXml(const char* name, double v, int index = -1) {
  std::string s = std::string("<Field name=\"") + name + "\"";
  if (index >= 0) s += " index=\"" + std::to_string(index) + "\"";
  char b[48];
  snprintf(b, sizeof b, "%.9g", v);
  return s + " value=\"" + b + "\"/>";
}

inline float asFloat(uint32_t w) {
  float f;
  memcpy(&f, &w, 4);
  return f;
}

// Measures a f32 VC value until it is within tol of want (the board's inputs and the
// gateway lists need a few cycles); the last value seen.
inline float waitVcFloat(Device& d, uint32_t addr, float want, float tol = 1e-4f) {
  float last = NAN;
  woxWaitUntil(
      [&] {
        auto v = daqValues(d, addr, 5);
        if (v.empty()) return false;
        last = asFloat(v.back());
        return std::fabs(last - want) <= tol;
      },
      20000);
  return last;
}

// A word of the adapt page read over XCP.
inline float adaptFloat(Master& m, uint32_t offset) {
  Bytes rec = m.shortUpload(4, (kPid << 24) | (kAdapt + offset));
  EXPECT_EQ(rec.size(), 5u);
  if (rec.size() != 5u) return NAN;
  float f;
  memcpy(&f, rec.data() + 1, 4);
  return f;
}

// A connection that waits for the slave (after a restart the old log is still there).
inline bool connectWhenUp(Master& m) {
  for (int i = 0; i < 100; i++) {
    if (m.connect().size() == 8u) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The mechanic's adjustment of the VC whose dataset starts at dsOffset of the VC
// configuration: request word 1 on the working page, wait for the cycle, then 0.
inline void mechanicAdjust(Device& d, Master& m, uint32_t dsOffset, uint16_t vc) {
  const uint32_t req = (kPid << 24) | (kVcConfig + dsOffset + 6);
  ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);  // working page for ECU and XCP
  ASSERT_EQ(m.shortDownload(req, {1, 0}), kOk);
  std::string ch = "ch #" + std::to_string(vc);
  ASSERT_TRUE(d.proc.waitLog("awm_man_adjust: calibration for " + ch + " finished after:", 10000)) << d.proc.logText();
  ASSERT_EQ(m.shortDownload(req, {0, 0}), kOk);
  ASSERT_TRUE(d.proc.waitLog("awm_man_adjust: calibration cycle for " + ch + " ended after:", 10000));
}

}  // namespace awme2e
