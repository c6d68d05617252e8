// Test support of the measurement-configuration tests: fixtures, files on "cfg:", the
// binary header's checksum after a change.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "modules/logger/meascfg/meascfg.h"
#include "modules/logger/tests/logger_test_env.h"
#include "modules/util/checksum.h"
#include "platform/rtos/rtos.h"

namespace mctest {

// Derives the directory from the path of this header as the compiler saw it, so the fixtures are
// found beside the header and not through the working directory.
inline std::string dataDir() {
  std::string f = __FILE__;
  return f.substr(0, f.rfind('/')) + "/data/";
}

inline std::string readData(const std::string& name) {
  std::ifstream in(dataDir() + name, std::ios::binary);
  // A missing fixture marks the test as failed but does not stop it; the caller then gets an empty
  // string.
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> readBin(const std::string& name) {
  std::string s = readData(name);
  return std::vector<uint8_t>(s.begin(), s.end());
}

inline void putFile(const std::string& volumePath, const std::string& bytes) {
  // Keeps the part up to and including the colon, so "cfg:/m01.xml" gives "cfg:".
  std::string dir = volumePath.substr(0, volumePath.find(':') + 1);
  // The result is ignored, because the directory may exist from an earlier call.
  rtosMkdir(dir.c_str(), 0755);
  int fd = rtosOpen(volumePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_GE(fd, 0) << volumePath;
  ASSERT_EQ(rtosWrite(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
  rtosClose(fd);
}

// Stores the high byte first; the caller must make sure that off + 1 lies inside the vector.
inline void be16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = (uint8_t)(v >> 8);
  b[off + 1] = (uint8_t)v;
}
inline void be32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  be16(b, off, (uint16_t)(v >> 16));
  be16(b, off + 2, (uint16_t)v);
}
inline uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 | b[off + 3];
}
inline uint16_t get16(const std::vector<uint8_t>& b, size_t off) { return (uint16_t)(b[off] << 8 | b[off + 1]); }

// Stores the header checksum over `tail` bytes from 0x14 (0x2E short, 0x34 long).
inline void reCrc(std::vector<uint8_t>& b, uint32_t tail) {
  // The sum covers bytes 0x00 to 0x11, leaves out its own field at 0x12 and goes on from 0x14 with
  // the first result as its start value.
  uint16_t crc = crc16_ccitt_lsb_accu(b.data(), 0x12, 0xFFFF);
  crc = crc16_ccitt_lsb_accu(b.data() + 0x14, tail, crc);
  be16(b, 0x12, crc);
}

// Binary load of a copy of the bytes (the loader takes ownership of its buffer).
inline MeasConfiguration_t* loadBin(const std::vector<uint8_t>& b, uint32_t kind = 0) {
  // Asks for at least one byte, so an empty input does not depend on what malloc(0) returns.
  char* c = (char*)malloc(b.empty() ? 1 : b.size());
  if (!b.empty()) memcpy(c, b.data(), b.size());
  return meas_app_load(kind, c, (uint32_t)b.size());
}

// Frees the configuration at the end of the scope, also when an ASSERT leaves the test early.
// Copying is deleted because two owners would free it twice.
struct CfgPtr {
  MeasConfiguration_t* p;
  explicit CfgPtr(MeasConfiguration_t* c) : p(c) {}
  ~CfgPtr() { meas_app_free_MEASConfiguration(p); }
  CfgPtr(const CfgPtr&) = delete;
  MeasConfiguration_t* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace mctest
