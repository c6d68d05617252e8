// Screen driver in the test process against the kernel's display service: the boot
// logo, dump edge cases in memory and in files, and the round trip of the screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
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

// Created by the first SetUp and shared by the tests that run in the same process.
std::string g_dir;
// A static initialiser, so the namespace is joined before main and before any fixture is set up.
const bool g_env = [] {
  woxJoinNamespace("scrndrv");
  return true;
}();

// Gives each test fresh settings, a reset kernel and an empty log. The driver's own state is not
// reset, so tests that expect an uninitialised driver depend on running first in their process.
class Scrndrv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_env);
    if (g_dir.empty()) g_dir = woxMakeDeviceDir("scrndrv");
    rtosSettingsReload();
    kernelResetForTest();
    logtapInit();
    // Drops lines logged earlier, so the counts in a test cover its own messages only.
    logtapDrain();
  }
  // Keeps a fail point that was armed but not used from firing in the next test.
  void TearDown() override { rtosFailPointClear(); }
  // A memory line has 1024 words, of which 800 are visible.
  static uint32_t px(int x, int y) { return board_frameBuffer()[y * 1024 + x]; }
  // Also covers the words beyond the visible 800 of each line.
  static void fill(uint32_t v) {
    uint32_t* fb = board_frameBuffer();
    for (int i = 0; i < 480 * 1024; i++) fb[i] = v;
  }
  std::string path(const char* name) { return g_dir + "/" + name; }
};

// A dump in the file format.
std::vector<uint8_t> dumpBytes(std::vector<uint32_t> pal, std::vector<uint16_t> runs, std::vector<uint8_t> data,
                               int P = -1, int R = -1, int D = -1) {
  std::vector<uint8_t> b(12);
  // A count of -1 is taken from the vector's size; any other value goes into the header as it is,
  // so a test can make header and arrays disagree.
  uint32_t h[3] = {P < 0 ? (uint32_t)pal.size() : (uint32_t)P, R < 0 ? (uint32_t)runs.size() : (uint32_t)R,
                   D < 0 ? (uint32_t)data.size() : (uint32_t)D};
  memcpy(b.data(), h, 12);
  for (uint32_t c : pal) b.insert(b.end(), (uint8_t*)&c, (uint8_t*)&c + 4);
  for (uint16_t r : runs) b.insert(b.end(), (uint8_t*)&r, (uint8_t*)&r + 2);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// Needs a process in which the driver has not started. It checks that the logo is reported only
// after the start, that layer 0 is switched on, and that the picture shown by the kernel equals a
// second drawing of the logo.
TEST_F(Scrndrv, BootLogoAtStartLayerOnAndGetBootLogo) {
  // Starts at 1 so that the 0 expected below must have been written by the call.
  uintptr_t a = 1;
  uint32_t n = 1;
  scrndrvGetBootLogo(&a, &n);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(n, 0u);
  scrndrvGetBootLogo(nullptr, nullptr);
  // Switched off first, so the 3 read later can only come from the start.
  fpga_wr32(BOARD_DISP_LAYER(0), 0);
  scrndrvInit();
  scrndrvGetBootLogo(&a, &n);
  ASSERT_NE(a, 0u);
  ASSERT_GT(n, 12u);
  EXPECT_EQ(fpga_rd32(BOARD_DISP_LAYER(0)), 3u);
  std::vector<uint32_t> shown(800 * 480);
  uint64_t count = 0;
  // Reads what the display service shows, not the frame buffer, so it also proves that the logo
  // was flushed.
  ASSERT_TRUE(kernelDisplayShown(shown.data(), &count, nullptr));
  for (uint32_t v : shown) ASSERT_EQ(v >> 24, 0xFFu);
  // The logo's own dump draws the same pixels.
  scrn_dump_t d{};
  ASSERT_EQ(scrndrvInitDumpWithBootLogo(&d), 1);
  // Cleared so that the comparison sees only pixels of the second drawing.
  fill(0);
  scrndrvDrawImg(&d);
  for (int i = 0; i < 800 * 480; i++) ASSERT_EQ(px(i % 800, i / 800), shown[(size_t)i]) << i;
}

// Fails the size call, then the copy call, and lets the third attempt through. After each failure
// the logo length must still read 0.
TEST_F(Scrndrv, FailedLogoCallsAreLoggedAndTheNextDrawTriesAgain) {
  // Runs first in its process: the driver is not yet initialised.
  rtosFailPointArm("syscall.4228", 1);
  scrndrvInit();
  EXPECT_EQ(logtapCount(logtapDrain(), "scrndrvInit(): syscall getBootLogoSize returns error"), 1);
  uint32_t n = 5;
  scrndrvGetBootLogo(nullptr, &n);
  EXPECT_EQ(n, 0u);
  rtosFailPointArm("syscall.4227", 1);
  scrn_dump_t none{};
  // This dump has no colours and is refused, but the start is tried before the dump is looked at.
  scrndrvDrawImg(&none);  // the draw tries the start-up again
  EXPECT_EQ(logtapCount(logtapDrain(), "scrndrvInit(): couldnt get boot logo, syscall returns error"), 1);
  scrndrvGetBootLogo(nullptr, &n);
  EXPECT_EQ(n, 0u);
  scrndrvDrawImg(&none);
  scrndrvGetBootLogo(nullptr, &n);
  EXPECT_GT(n, 0u);
}

// Works through small dumps made by hand: painting limits, refused buffers, the configured limits,
// forced alpha, bit packing and the layer range.
TEST_F(Scrndrv, DumpEdgeCases) {
  scrndrvInit();
  // P = 1: B = 0 and D = 0, every run paints colour 0, alpha forced.
  fill(0x12345678);
  auto one = dumpBytes({0x00ABCDEF}, {1000}, {});
  scrn_dump_t d{};
  ASSERT_EQ(scrndrvInitDumpByMem(&d, one.data(), one.data() + one.size()), 1);
  scrndrvDrawImg(&d);
  EXPECT_EQ(px(0, 0), 0xFFABCDEFu);
  EXPECT_EQ(px(199, 1), 0xFFABCDEFu);
  EXPECT_EQ(px(200, 1), 0x12345678u);  // the runs ran out: the rest keeps its content

  // A run of 1000 from pixel 700: 100 + 800 + 100 pixels; zero-length runs use an index.
  fill(0);
  auto two = dumpBytes({0x00000011, 0x00000022}, {700, 0, 1000}, {0x02});  // indices 0, 1, 0
  ASSERT_EQ(scrndrvInitDumpByMem(&d, two.data(), two.data() + two.size()), 1);
  scrndrvDrawImg(&d);
  EXPECT_EQ(px(699, 0), 0xFF000011u);
  EXPECT_EQ(px(700, 0), 0xFF000011u);  // the zero run used index 1, the third run is 0
  auto three = dumpBytes({0x00000011, 0x00000022}, {700, 1000}, {0x02});
  ASSERT_EQ(scrndrvInitDumpByMem(&d, three.data(), three.data() + three.size()), 1);
  fill(0);
  scrndrvDrawImg(&d);
  EXPECT_EQ(px(699, 0), 0xFF000011u);
  EXPECT_EQ(px(700, 0), 0xFF000022u);
  EXPECT_EQ(px(799, 0), 0xFF000022u);
  EXPECT_EQ(px(0, 1), 0xFF000022u);
  EXPECT_EQ(px(799, 1), 0xFF000022u);
  EXPECT_EQ(px(99, 2), 0xFF000022u);
  EXPECT_EQ(px(100, 2), 0u);

  // Rejected buffers: too short, arrays not in the buffer, no colour, too few index
  // bytes, more colours or runs than the settings allow.
  struct Bad {
    // Each entry breaks one rule. For example, 2 colours, 100 runs and 1 data byte need 221 bytes
    // where the buffer has 23, and 3 colours with 5 runs need 2 index bytes where there is 1.
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"11 bytes", std::vector<uint8_t>(11, 0)},
      {"arrays past the end", dumpBytes({1, 2}, {5}, {0}, 2, 100, 1)},
      {"P = 0", dumpBytes({}, {5}, {}, 0)},
      {"D too small", dumpBytes({1, 2, 3}, {5, 5, 5, 5, 5}, {0})},
      {"huge header", dumpBytes({1}, {}, {}, -1, -1, -1)},
  };
  // Replaces the header by counts that need 7516192780 bytes in a buffer of 16, a sum that does
  // not fit in 32 bits.
  bad[4].bytes = dumpBytes({1}, {}, {}, 0x40000000, 0x40000000, 0x40000000);
  for (const Bad& b : bad) {
    scrn_dump_t x{};
    EXPECT_EQ(scrndrvInitDumpByMem(&x, b.bytes.data(), b.bytes.data() + b.bytes.size()), 0) << b.what;
  }
  EXPECT_EQ(scrndrvInitDumpByMem(nullptr, one.data(), one.data() + one.size()), 0);
  // The end lies before the beginning, which must be refused before any size is computed.
  EXPECT_EQ(scrndrvInitDumpByMem(&d, one.data() + 4, one.data()), 0);
  // The environment is read on reload, so both limits apply from there on.
  setenv("WOX_SCRNDRV_MAX_COLORS", "2", 1);
  setenv("WOX_SCRNDRV_MAX_RUNS", "2", 1);
  rtosSettingsReload();
  // Each of these two breaks just one limit: 3 colours with 2 runs, then 2 colours with 3 runs.
  // Their index bytes suffice, so only the limit can refuse them.
  auto p3 = dumpBytes({1, 2, 3}, {1, 1}, {0});
  auto r3 = dumpBytes({1, 2}, {1, 1, 1}, {0});
  EXPECT_EQ(scrndrvInitDumpByMem(&d, p3.data(), p3.data() + p3.size()), 0);
  EXPECT_EQ(scrndrvInitDumpByMem(&d, r3.data(), r3.data() + r3.size()), 0);
  EXPECT_EQ(scrndrvInitDumpByMem(&d, two.data(), two.data() + two.size()), 0);  // 3 runs
  // Exactly 2 colours and 2 runs: the limits themselves are still allowed.
  EXPECT_EQ(scrndrvInitDumpByMem(&d, three.data(), three.data() + three.size()), 1);
  // Restored before the remaining checks, which would otherwise run with the small limits.
  unsetenv("WOX_SCRNDRV_MAX_COLORS");
  unsetenv("WOX_SCRNDRV_MAX_RUNS");
  rtosSettingsReload();

  // Palette alpha 0 is drawn as 0xFF with the colour bytes unchanged.
  auto a0 = dumpBytes({0x00102030}, {10}, {});
  ASSERT_EQ(scrndrvInitDumpByMem(&d, a0.data(), a0.data() + a0.size()), 1);
  scrndrvDrawImg(&d);
  EXPECT_EQ(px(5, 0), 0xFF102030u);

  // Packed indices cross byte boundaries, least significant bit first.
  const uint8_t bits[] = {0xB4, 0x01};  // 1011 0100 0000 0001
  // The lowest three bits of B4 are 0, 0 and 1, which gives 4.
  EXPECT_EQ(scrndrvGetColorIdx(0, 3, bits), 4u);
  // Takes the bits 0 and 1 from the top of the first byte and 1 from the bottom of the second.
  EXPECT_EQ(scrndrvGetColorIdx(6, 3, bits), 6u);
  EXPECT_EQ(scrndrvGetColorIdx(3, 0, bits), 0u);

  // Layers: 0..4 only.
  scrndrvLayerEnable(5);
  scrndrvLayerDisable(-1);
  // Off and then on, so both register values are seen whatever the layer's state was before.
  scrndrvLayerDisable(4);
  EXPECT_EQ(fpga_rd32(BOARD_DISP_LAYER(4)), 0u);
  scrndrvLayerEnable(4);
  EXPECT_EQ(fpga_rd32(BOARD_DISP_LAYER(4)), 3u);
  auto l = logtapDrain();
  EXPECT_EQ(logtapCount(l, "scrndrvLayerEnable(): unexpected layer 5"), 1);
  EXPECT_EQ(logtapCount(l, "scrndrvLayerDisable(): unexpected layer -1"), 1);
}

// 384000 pixels are 5 * 65535 + 56325. A single colour needs no index bits, so the file has no
// data bytes at all.
TEST_F(Scrndrv, OneColourIsCapturedAsFiveFullRunsAndTheRest) {
  scrndrvInit();
  scrndrvSetColor(0x80336699);
  ASSERT_EQ(scrndrvDumpImg(path("one.dmp").c_str()), 0);
  scrn_dump_t d{};
  ASSERT_EQ(scrndrvReadDump(path("one.dmp").c_str(), &d), 0);
  EXPECT_EQ(d.palCnt, 1u);
  EXPECT_EQ(d.dataCnt, 0u);
  // Stops the test here if the count is wrong, before the runs are indexed.
  ASSERT_EQ(d.runCnt, 6u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(d.run[i], 65535);
  EXPECT_EQ(d.run[5], 56325);
  EXPECT_EQ(d.pal[0], 0x80336699u);  // the capture keeps alpha
  scrndrvReleaseDump(&d);
}

// Sends a picture of many colours through capture, file and drawing, then checks that files which
// cannot be read or written are reported.
TEST_F(Scrndrv, CaptureWriteReadDrawGiveTheSamePixelsAndFilesAreWholeAndChecked) {
  scrndrvInit();
  uint32_t* fb = board_frameBuffer();
  // Stripes 7 pixels wide that shift every 5 lines, with at most 300 colours. At y = 0, pixels 7
  // to 13 have the value 31 before alpha is added.
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 800; x++) fb[y * 1024 + x] = (uint32_t)(((x / 7) * 31 + y / 5) % 300) | 0x40000000u;
  std::vector<uint32_t> want(800 * 480);
  // Drawing forces alpha to 0xFF, so the expected pixels differ there from the 0x40 that was
  // captured.
  for (int i = 0; i < 800 * 480; i++) want[(size_t)i] = px(i % 800, i / 800) | 0xFF000000u;
  // A longer older file at the target: nothing of it may survive.
  {
    std::ofstream old(path("rt.dmp"), std::ios::binary);
    old << std::string(3000000, 'x');
  }
  ASSERT_EQ(scrndrvDumpImg(path("rt.dmp").c_str()), 0);
  scrn_dump_t d{};
  ASSERT_EQ(scrndrvReadDump(path("rt.dmp").c_str(), &d), 0);
  struct stat st;
  ASSERT_EQ(stat(path("rt.dmp").c_str(), &st), 0);
  // The size must be exactly header plus arrays, which shows that no tail of the older file is
  // left.
  EXPECT_EQ((uint64_t)st.st_size, 12 + 4ull * d.palCnt + 2ull * d.runCnt + d.dataCnt);
  // Holds as long as the process's file mode mask leaves these bits alone.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_GT(d.palCnt, 100u);
  scrndrvReleaseDump(&d);
  // Clears the captured picture, so the pixels compared below can only come from the file.
  fill(0);
  ASSERT_EQ(scrndrvLoadImg(path("rt.dmp").c_str()), 0);
  for (int i = 0; i < 800 * 480; i++) ASSERT_EQ(px(i % 800, i / 800), want[(size_t)i]) << i;

  // Missing and short files.
  logtapDrain();
  EXPECT_EQ(scrndrvReadDump(path("missing.dmp").c_str(), &d), -1);
  EXPECT_EQ(logtapCount(logtapDrain(), "scrndrvReadDump(): cant open file, " + path("missing.dmp")), 1);
  EXPECT_EQ(scrndrvLoadImg(path("missing.dmp").c_str()), -1);
  EXPECT_EQ(logtapCount(logtapDrain(), "scrndrvLoadImg(): Failed to read dump file"), 1);
  auto full = dumpBytes({1, 2}, {10, 10}, {0x02});
  // Three kinds of short file: an incomplete header, a header without arrays, and 24 of the 25
  // bytes needed.
  for (size_t cut : {size_t(5), size_t(12), full.size() - 1}) {
    std::ofstream f(path("short.dmp"), std::ios::binary | std::ios::trunc);
    f.write((const char*)full.data(), (std::streamsize)cut);
    f.close();
    EXPECT_EQ(scrndrvReadDump(path("short.dmp").c_str(), &d), -1) << cut;
    // The dump was released above and stays empty, as these files are refused before anything is
    // allocated.
    EXPECT_EQ(d.pal, nullptr);
  }
  // A header that claims more than the file holds allocates nothing and fails.
  auto liar = dumpBytes({1}, {}, {}, 0x10000000, 0x10000000, 0x10000000);
  {
    std::ofstream f(path("liar.dmp"), std::ios::binary | std::ios::trunc);
    f.write((const char*)liar.data(), (std::streamsize)liar.size());
  }
  EXPECT_EQ(scrndrvReadDump(path("liar.dmp").c_str(), &d), -1);
  // The folder does not exist, so the write must fail.
  EXPECT_EQ(scrndrvWriteDump((g_dir + "/no/such/dir/x.dmp").c_str(), &d), -1);
}

// Compares the driver with a second, independent reading of the format: the script writes the dump
// and also the pixels it expects from it.
TEST_F(Scrndrv, DumpWrittenByPythonDrawsAsPythonComputesIt) {
  scrndrvInit();
  std::string file = path("py.dmp"), expect = path("py.txt");
  // Five colours (B = 3), runs crossing line ends, a zero run, and the expected pixels
  // computed by the same script from the format table.
  std::string script =
      "import struct\n"
      "pal=[0x00112233,0x80445566,0xFF778899,0x01AABBCC,0x7FDDEEFF]\n"
      "runs=[1000,0,799,65535,1,300,12345]\n"
      "idx=[4,1,2,0,3,1,2]\n"
      "B=3\n"
      "bits=0\n"
      "for k,i in enumerate(idx): bits|=i<<(k*B)\n"
      "D=(len(runs)*B+7)//8\n"
      "open('" + file + "','wb').write(struct.pack('<III',len(pal),len(runs),D)+"
      "b''.join(struct.pack('<I',c) for c in pal)+b''.join(struct.pack('<H',r) for r in runs)+"
      "bits.to_bytes(D,'little'))\n"
      "out=[]\n"
      "for r,i in zip(runs,idx): out+= [pal[i]|0xFF000000]*r\n"
      "out=out[:384000]\n"
      "open('" + expect + "','w').write('\\n'.join('%d %d'%(n,v) for n,v in enumerate(out)))\n";
  std::string py = path("mk.py");
  {
    std::ofstream f(py);
    f << script;
  }
  // The test needs python3 on the path; the script's own error output is shown if it fails.
  auto r = woxRunCommand("python3 " + py + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // A marker value that shows which pixels the dump leaves alone.
  fill(0x5A5A5A5A);
  ASSERT_EQ(scrndrvLoadImg(file.c_str()), 0);
  std::ifstream in(expect);
  int n = 0, count = 0;
  unsigned long v = 0;
  // Each line holds a pixel number and its colour; pixel n is column n % 800 of line n / 800.
  while (in >> n >> v) {
    ASSERT_EQ(px(n % 800, n / 800), (uint32_t)v) << n;
    count++;
  }
  // The runs add up to 79980, so an empty or cut expectation file cannot pass unnoticed.
  EXPECT_EQ(count, 1000 + 799 + 65535 + 1 + 300 + 12345);
  EXPECT_EQ(px(count % 800, count / 800), 0x5A5A5A5Au);
}

}  // namespace
