// End-to-end support of the engine's tests: the program on a device folder whose stored
// data set carries the datasets of a wox-vcdata description, and VC values measured
// through one XCP DAQ list on the 10 ms event channel.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

namespace awme2e {

using xcptest::Bytes;
using xcptest::Frame;
using xcptest::Master;

constexpr uint32_t kPid = 0x22;
const Bytes kOk = {0xFF};

// The program with the vehicle-function datasets of a description in its stored data set.
struct Device : xcptest::XcpDevice {
  explicit Device(const std::string& description) : XcpDevice(kPid) {
    std::string xml = proc.deviceDir() + "/vcdata.xml";
    std::ofstream(xml) << description;
    auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + xml + " " + proc.deviceDir() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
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

}  // namespace awme2e
