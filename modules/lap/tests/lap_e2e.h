// Test helpers of the lap module's end-to-end tests: label addresses of the device
// (PID 0x23), description lines for wox-vcdata and short uploads over XCP.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "modules/meas/meascalinfo.h"
#include "modules/xcp/tests/xcp_master.h"

namespace lape2e {

constexpr uint32_t kPid = 0x23;

inline meascalinfo_t* row(const char* name) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], name) == 0) return &allmeascalinfo[i];
  ADD_FAILURE() << "no label row " << name;
  return nullptr;
}
inline uint32_t local(const char* name, uint32_t offset = 0) {
  meascalinfo_t* r = row(name);
  return r ? (r->pAdr & 0xFFFFFF) + offset : 0;
}
inline uint32_t addr(const char* name) { return (kPid << 24) | local(name); }

inline std::string param(const std::string& name, int index, long long value) {
  return "<Param name=\"" + name + "\" index=\"" + std::to_string(index) + "\" value=\"" + std::to_string(value) +
         "\"/>";
}
// CAN input channel ch: mailbox mb, start bit, data format (bit length, 0x80 f32), no
// time-out.
inline std::string canInSig(int ch, int mb, int start, int format) {
  return param("CfgMat_CanIn_Ch_MsgInd", ch, mb) + param("CfgMat_CanIn_Ch_data_pos", ch, start) +
         param("CfgMat_CanIn_Ch_data_format", ch, format) + param("CfgMat_CanIn_Ch_timeout_ms", ch, 0xFFFF) +
         param("CfgMat_CanIn_Ch_timeout_value", ch, 0);
}
// A gateway record reading memory_canin[ch] of this node in data type type, y = x.
inline std::string gw(const char* field, int ch, const char* type = "UINT32") {
  char a[16];
  snprintf(a, sizeof a, "%X", local("memory_canin", 4 * ch));
  return std::string("<Gw field=\"") + field + "\" adr=\"" + a + "\" pid=\"0\" mask=\"0\" type=\"" + type +
         "\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>";
}
inline std::string field(const char* name, const char* value) {
  return std::string("<Field name=\"") + name + "\" value=\"" + value + "\"/>";
}

// n bytes little-endian at a, 0xDEADBEEF when the upload fails.
inline uint32_t upload(xcptest::Master& m, uint32_t a, uint8_t n) {
  xcptest::Bytes up = m.shortUpload(n, a);
  if (up.size() != (size_t)n + 1 || up[0] != 0xFF) return 0xDEADBEEF;
  uint32_t v = 0;
  for (int i = n; i >= 1; i--) v = (v << 8) | up[i];
  return v;
}

// One 4-byte sub-channel of a VC through one DAQ list on the 10 ms channel.
inline uint32_t daqRead(xcptest::Master& m, uint32_t vc, uint32_t sc) {
  const xcptest::Bytes ok = {0xFF};
  EXPECT_EQ(m.cmd({0xD6}), ok);
  EXPECT_EQ(m.cmd({0xD5, 0, 1, 0}), ok);
  EXPECT_EQ(m.cmd({0xD4, 0, 0, 0, 1}), ok);
  EXPECT_EQ(m.cmd({0xD3, 0, 0, 0, 0, 1}), ok);
  EXPECT_EQ(m.cmd({0xE2, 0, 0, 0, 0, 0}), ok);
  uint32_t a = (kPid << 24) | 0x7C0000u | (vc << 8) | sc;
  EXPECT_EQ(m.cmd({0xE1, 0xFF, 4, 0, (uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16), (uint8_t)(a >> 24)}), ok);
  EXPECT_EQ(m.cmd({0xE0, 0x10, 0, 0, 1, 0, 1, 0}), ok);
  m.dtos().clear();
  EXPECT_EQ(m.cmd({0xDE, 1, 0, 0}), (xcptest::Bytes{0xFF, 0}));
  m.waitDtos(5, 5000);
  EXPECT_EQ(m.cmd({0xDD, 0}), ok);
  uint32_t v = 0xDEADBEEF;
  for (const xcptest::Frame& f : m.dtos())
    if (f.pkt.size() >= 11) v = f.pkt[7] | (f.pkt[8] << 8) | (f.pkt[9] << 16) | ((uint32_t)f.pkt[10] << 24);
  return v;
}
}  // namespace lape2e
