// The kernel's display service in a test process: flush and wait, the shown frame
// with its count and layer registers, and the boot-logo calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modules/display/display.h"
#include "modules/raster/tests/logtap.h"
#include "platform/board/board_gpu.h"
#include "platform/board/fpga_bus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Drives the kernel's display calls from inside the test process and checks what they leave
// behind: copied pixels, the frame count, layer values, return codes and log lines. The tests
// write the frame buffer and layer registers directly, flush through the raw call or the screen
// driver, and read the result with kernelDisplayShown. They share one device folder and the
// process environment, so setUp must come first in each test, and a changed logo setting counts
// only after rtosSettingsReload.
std::string g_dir;
// The initializer runs before main, so the process has joined its name scope before a test touches
// the kernel.
const bool g_env = [] {
  woxJoinNamespace("kdisp");
  return true;
}();

// The folder is made once and kept for later tests, while the kernel is reset each time, so a test
// can expect its first flush to be frame 1. The variable is removed before the reload, which is
// what makes the change take effect.
void setUp() {
  ASSERT_TRUE(g_env);
  if (g_dir.empty()) g_dir = woxMakeDeviceDir("kdisp");
  unsetenv("WOX_DISPLAY_BOOT_LOGO");
  rtosSettingsReload();
  kernelResetForTest();
}

long disp(uint32_t ifw, kword_t func, int num) { return kernelSyscall(0, (kword_t)ifw, func, 0, 0, 0, 0, 0, num); }

TEST(KernelDisplay, FlushShowsTheVisiblePixelsAndCountsFrames) {
  setUp();
  uint32_t* fb = board_frameBuffer();
  // Rows are 1024 words apart in the buffer but 800 in the shown frame: pixel (0,1) is word 1024,
  // holds 800 and must come out as shown[800]. The filler in the hidden columns is larger than the
  // highest pixel value, 383999, so it cannot pass for one.
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 1024; x++) fb[y * 1024 + x] = x < 800 ? (uint32_t)(y * 800 + x) : 0xDEADBEEFu;
  fpga_wr32(BOARD_DISP_LAYER(0), 3);
  fpga_wr32(BOARD_DISP_LAYER(4), 0);
  EXPECT_EQ(fpga_rd32(BOARD_DISP_LAYER(0)), 3u);
  EXPECT_EQ(disp(KERNEL_IFW_DISP, 1, 4225), 0);
  EXPECT_EQ(disp(KERNEL_IFW_DISP, 2, 4226), 0);
  std::vector<uint32_t> shown(800 * 480);
  uint64_t count = 0;
  uint32_t layers[5];
  ASSERT_TRUE(kernelDisplayShown(shown.data(), &count, layers));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(layers[0], 3u);
  EXPECT_EQ(layers[4], 0u);
  for (int i = 0; i < 800 * 480; i++) ASSERT_EQ(shown[i], (uint32_t)i) << i;  // no hidden word shown
  EXPECT_EQ(disp(KERNEL_IFW_DISP, 1, 4225), 0);
  ASSERT_TRUE(kernelDisplayShown(nullptr, &count, nullptr));
  EXPECT_EQ(count, 2u);
  // Another interface word, or another function, is refused.
  errno = 0;
  EXPECT_EQ(disp(KERNEL_IFW_RTC, 1, 4225), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(disp(KERNEL_IFW_DISP, 2, 4225), -1);
  EXPECT_EQ(disp(KERNEL_IFW_APPMAN, 2, 4226), -1);
  // Still 2: the refused calls above must not produce a frame.
  ASSERT_TRUE(kernelDisplayShown(nullptr, &count, nullptr));
  EXPECT_EQ(count, 2u);
}

TEST(KernelDisplay, ScreenDriverFlushAndItsFailureLine) {
  setUp();
  logtapInit();
  logtapDrain();
  EXPECT_EQ(scrndrvFlush(), 0);
  EXPECT_EQ(scrndrvWaitFlush(), 0);
  rtosFailPointArm("syscall.4225", 1);
  rtosFailPointArm("syscall.4226", 1);
  EXPECT_NE(scrndrvFlush(), 0);
  EXPECT_NE(scrndrvWaitFlush(), 0);
  rtosFailPointClear();
  auto recs = logtapDrain();
  // The tap was drained before the two successful calls, so exactly 1 also shows that a success
  // writes no such line.
  EXPECT_EQ(logtapCount(recs, "scrndrvFlush(): could not set flush display"), 1);
  EXPECT_EQ(logtapCount(recs, "scrndrvWaitFlush(): could not wait for flushing display"), 1);
}

// The buffer starts out as 0xEE so that a test can tell bytes the call wrote from bytes it left
// alone.
std::vector<uint8_t> logo(long* result, size_t bufSize) {
  std::vector<uint8_t> buf(bufSize, 0xEE);
  *result = kernelSyscall((kword_t)buf.data(), (kword_t)buf.size(), 0, 0, 0, 0, 0, 0, 4227);
  return buf;
}

TEST(KernelDisplay, BootLogoDefaultFileSmallBufferAndMissingFile) {
  setUp();
  // The default: a screen dump of two colours covering the screen.
  int32_t size = 0;
  ASSERT_EQ(kernelSyscall((kword_t)&size, 0, 0, 0, 0, 0, 0, 0, 4228), 0);
  ASSERT_GT(size, 12);
  long r = 0;
  std::vector<uint8_t> got = logo(&r, (size_t)size);
  EXPECT_EQ(r, size);
  uint32_t hdr[3];
  memcpy(hdr, got.data(), 12);
  EXPECT_EQ(hdr[0], 2u);
  EXPECT_EQ(12u + 4 * hdr[0] + 2 * hdr[1] + hdr[2], (uint32_t)size);
  uint32_t pixels = 0;
  // Run lengths are 16-bit little-endian and start at byte 20, after the header and two 4-byte
  // colours. One run holds at most 65535 pixels, so a full screen of 384000 needs at least six.
  for (uint32_t k = 0; k < hdr[1]; k++) pixels += got[12 + 8 + 2 * k] | (got[12 + 8 + 2 * k + 1] << 8);
  EXPECT_EQ(pixels, 800u * 480u);
  // A buffer smaller than the logo is refused and left alone.
  std::vector<uint8_t> small = logo(&r, (size_t)size - 1);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, EINVAL);
  for (uint8_t b : small) ASSERT_EQ(b, 0xEE);
  // A file of the device folder.
  FILE* f = fopen((g_dir + "/logo.bin").c_str(), "wb");
  // One colour and one run give 12 + 4 + 2 = 18 bytes. The run 0x8000 covers only 32768 pixels,
  // yet the file must come back unchanged.
  const uint8_t mine[] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x00, 0x80};
  fwrite(mine, 1, sizeof(mine), f);
  fclose(f);
  setenv("WOX_DISPLAY_BOOT_LOGO", "logo.bin", 1);
  rtosSettingsReload();
  ASSERT_EQ(kernelSyscall((kword_t)&size, 0, 0, 0, 0, 0, 0, 0, 4228), 0);
  EXPECT_EQ(size, (int32_t)sizeof(mine));
  got = logo(&r, 64);
  EXPECT_EQ(r, (long)sizeof(mine));
  EXPECT_EQ(memcmp(got.data(), mine, sizeof(mine)), 0);
  // A missing file makes both calls fail, with a kernel log line.
  setenv("WOX_DISPLAY_BOOT_LOGO", "nothere.bin", 1);
  rtosSettingsReload();
  EXPECT_EQ(kernelSyscall((kword_t)&size, 0, 0, 0, 0, 0, 0, 0, 4228), -1);
  logo(&r, 64);
  EXPECT_EQ(r, -1);
  bool noted = false;
  for (int i = 0; i < kernelLogCount(); i++) noted = noted || strstr(kernelLogLine(i), "boot logo nothere.bin") != nullptr;
  EXPECT_TRUE(noted);
  // A file above 4 MiB is refused the same way.
  f = fopen((g_dir + "/big.bin").c_str(), "wb");
  std::vector<uint8_t> big((4u << 20) + 1, 0);
  fwrite(big.data(), 1, big.size(), f);
  fclose(f);
  setenv("WOX_DISPLAY_BOOT_LOGO", "big.bin", 1);
  rtosSettingsReload();
  EXPECT_EQ(kernelSyscall((kword_t)&size, 0, 0, 0, 0, 0, 0, 0, 4228), -1);
  unsetenv("WOX_DISPLAY_BOOT_LOGO");
  rtosSettingsReload();
}

}  // namespace
