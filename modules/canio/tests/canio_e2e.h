// Shared helpers of the end-to-end CAN I/O tests: the program with a data set written by
// wox-vcdata, calibration rows, cfg:/CAN.xml, memory_canin read over XCP and wox-can.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

namespace canioe2e {

using namespace xcptest;

constexpr uint32_t kPid = 0x22;

// The program with the parameters of a description in its stored data set.
struct Device : xcptest::XcpDevice {
  explicit Device(const std::string& params) : XcpDevice(kPid) {
    std::string xml = proc.deviceDir() + "/vcdata.xml";
    std::ofstream(xml) << "<VcData>" << params << "</VcData>";
    auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + xml + " " + proc.deviceDir() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
};

inline std::string param(const std::string& name, int index, long long value) {
  return "<Param name=\"" + name + "\" index=\"" + std::to_string(index) + "\" value=\"" + std::to_string(value) +
         "\"/>";
}
inline std::string param(const std::string& name, long long value) {
  return "<Param name=\"" + name + "\" value=\"" + std::to_string(value) + "\"/>";
}

inline uint32_t caninAddr(uint32_t ch) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], "memory_canin") == 0) {
      EXPECT_EQ(allmeascalinfo[i].dLength, 1000u);
      return (kPid << 24) | ((allmeascalinfo[i].pAdr & 0xFFFFFF) + 4 * ch);
    }
  ADD_FAILURE() << "no label row memory_canin";
  return 0;
}

// Channel ch now, or 0xDEADBEEF when the upload fails.
inline uint32_t readCanin(Master& m, uint32_t ch) {
  Bytes up = m.shortUpload(4, caninAddr(ch));
  if (up.size() != 5 || up[0] != 0xFF) return 0xDEADBEEF;
  return up[1] | (up[2] << 8) | (up[3] << 16) | ((uint32_t)up[4] << 24);
}

// Reads channel ch until it shows want (the frames travel through the bus and the
// 1 ms poll) or ms have passed; the last value read.
inline uint32_t waitCanin(Master& m, uint32_t ch, uint32_t want, int ms = 10000) {
  uint32_t v = 0xDEADBEEF;
  woxWaitUntil(
      [&] {
        v = readCanin(m, ch);
        return v == want;
      },
      ms);
  return v;
}

inline void canSend(const std::string& args) {
  auto r = woxRunCommand(woxBuildPath("tools/canbus/wox-can") + " send " + args + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
}

inline std::string woxCan(const std::string& args) {
  return woxBuildPath("tools/canbus/wox-can") + " " + args;
}

inline void writeCanXml(Device& d, const std::string& text) {
  std::string dir = d.proc.deviceDir() + "/volumes/cfg";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  std::ofstream(dir + "/CAN.xml") << text;
}

inline const meascalinfo_t* label(const char* name) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], name) == 0) return &allmeascalinfo[i];
  return nullptr;
}

struct DumpFrame {
  std::string intf;
  uint32_t id;
  std::vector<uint8_t> data;
};

// Parses candump log lines "(sec.usec) can0 123#11223344".
inline std::vector<DumpFrame> parseDump(const std::string& text) {
  std::vector<DumpFrame> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    char intf[8], frame[200];
    if (sscanf(line.c_str(), "(%*[0-9.]) %7s %199s", intf, frame) != 2) continue;
    const char* hash = strchr(frame, '#');
    if (!hash) continue;
    DumpFrame f{intf, (uint32_t)strtoul(std::string((const char*)frame, hash).c_str(), nullptr, 16), {}};
    for (const char* p = hash + 1; p[0] && p[1]; p += 2) f.data.push_back((uint8_t)strtoul(std::string(p, 2).c_str(), nullptr, 16));
    out.push_back(f);
  }
  return out;
}

inline std::string outMb(int mb, int intf, uint32_t id, int dlc, int grid) {
  return param("CfgMat_CanOut_Mb_CanIntf", mb, intf) + param("CfgMat_CanOut_Mb_CanID", mb, id) +
         param("CfgMat_CanOut_Mb_CanDlc", mb, dlc) + param("CfgMat_CanOut_Mb_Event", mb, grid);
}
inline std::string outSig(int i, int mb, int kind, int start, int len, uint32_t addr = 0, int type = 0, uint32_t mask = 0,
                   int fact = 0) {
  return param("CfgMat_CanOut_Ch_MsgInd", i, mb) + param("CfgMat_CanOut_Ch_RZ_type", i, kind) +
         param("CfgMat_CanOut_Ch_data_pos", i, start) + param("CfgMat_CanOut_Ch_data_format", i, len) +
         param("CfgMat_CanOut_Ch_address", i, addr) + param("CfgMat_CanOut_Ch_data_type", i, type) +
         param("CfgMat_CanOut_Ch_mask", i, mask) + param("CfgMat_CanOut_Ch_fact", i, fact);
}

// Input mailbox and signal rows of the calibration source.
inline std::string inMb(int mb, int intf, uint32_t id) {
  return param("CfgMat_CanIn_Mb_CanIntf", mb, intf) + param("CfgMat_CanIn_Mb_CanID", mb, id);
}
inline std::string inSig(int ch, int mb, int start, int format, int timeout = 0xFFFF, uint32_t toValue = 0) {
  return param("CfgMat_CanIn_Ch_MsgInd", ch, mb) + param("CfgMat_CanIn_Ch_data_pos", ch, start) +
         param("CfgMat_CanIn_Ch_data_format", ch, format) + param("CfgMat_CanIn_Ch_timeout_ms", ch, timeout) +
         param("CfgMat_CanIn_Ch_timeout_value", ch, toValue);
}

// Dumps single frames of intf until one starts with the bytes want (an own-node field
// reads 0 until the data set's value is first copied); false after 20 s.
inline bool waitFrameStart(const std::string& intf, const std::vector<uint8_t>& want, std::string* last) {
  return woxWaitUntil(
      [&] {
        *last = woxRunCommand(woxCan("dump -n 1 -t 2000 -i " + intf)).out;
        auto f = parseDump(*last);
        return f.size() == 1 && f[0].data.size() >= want.size() &&
               std::equal(want.begin(), want.end(), f[0].data.begin());
      },
      20000);
}

}  // namespace canioe2e
