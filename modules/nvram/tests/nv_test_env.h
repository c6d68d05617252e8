// Test support for the NV store and its users: each test process gets its own device
// folder and name scope; restartDevice() wipes the NV medium and the device record and
// starts the kernel afresh, as a new device would.
#pragma once

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/nvram/nvram_dbs.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/nv_media.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace nvtest {

inline std::string& deviceDir() {
  static std::string dir;
  return dir;
}

inline void setupProcessScope() {
  if (!deviceDir().empty()) return;
  deviceDir() = woxMakeDeviceDir("persist-test");
  if (deviceDir().empty()) abort();
  woxJoinNamespace("persisttest");
  setenv("WOX_TICK_MODE", "manual", 1);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(deviceDir(), ec);
    // and the named objects of the scope (queues, blocks, the NV medium's image)
    std::string pattern = std::string(rtosSetting("rtos.shmdir", "/dev/shm")) + "/wox." + getenv("WOX_NAMESPACE") + ".*";
    glob_t g;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; i++) unlink(g.gl_pathv[i]);
      globfree(&g);
    }
  });
}

// Restarts the kernel (settings read again); the NV medium and the device record stay.
inline void restartKernel() {
  setupProcessScope();
  rtosSettingsReload();
  rtosFailPointClear();
  kernelResetForTest();
  kernelInit();
}

// A new device: empty device folder, fresh kernel, NV store initialised on it.
inline void freshDevice() {
  setupProcessScope();
  kernelResetForTest();
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(deviceDir(), ec))
    if (e.path().filename() != "run") std::filesystem::remove_all(e.path(), ec);
  restartKernel();
  nvram_dbs_reset();
}

inline std::string mediumPath() { return nvMediaPath(); }

// The medium file as the kernel has written it back (stores first reach the kernel's
// image of the medium, then the file).
inline std::vector<uint8_t> readMedium(long offset, size_t len) {
  std::vector<uint8_t> out(len, 0xFF);
  std::string path = mediumPath();
  EXPECT_TRUE(nvMediaFlush());
  int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    ssize_t n = pread(fd, out.data(), len, offset);
    (void)n;
    close(fd);
  }
  return out;
}

// Edits the medium file from outside, as a tool would: the kernel closes the medium
// first (writing back what it holds) and opens the edited file at its next call.
inline void writeMedium(long offset, const std::vector<uint8_t>& bytes) {
  std::string path = mediumPath();
  nvMediaClose();
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), (ssize_t)bytes.size());
  close(fd);
}

// CRC-16/IBM-3740, written out independently of the store.
inline uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; i++) {
    crc ^= (uint16_t)(p[i] << 8);
    for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
  }
  return crc;
}

// One stored copy as the medium holds it: CRC, sequence number, data padded to E - 4.
inline std::vector<uint8_t> makeEntry(uint32_t id, uint16_t seq, const std::vector<uint8_t>& data) {
  uint32_t e = nvram_dbs_entryLen(id);
  std::vector<uint8_t> out(e, 0);
  for (size_t i = 0; i < data.size(); i++) out[4 + i] = data[i];
  uint16_t crc = crc16(out.data() + 4, data.size());
  out[0] = (uint8_t)crc;
  out[1] = (uint8_t)(crc >> 8);
  out[2] = (uint8_t)seq;
  out[3] = (uint8_t)(seq >> 8);
  return out;
}

// NV offset of copy (0 = A, 1 = B) of an instance.
inline long copyOffset(uint32_t id, uint32_t index, int copy) {
  return nvram_dbs_nvOffset(id) + (long)(2 * index + (uint32_t)copy) * (long)nvram_dbs_entryLen(id);
}

}  // namespace nvtest
