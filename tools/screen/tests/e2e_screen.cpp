// wox-screen against a shown frame of this test process: the PNG decodes (with
// Python's zlib and struct, independent of libpng) to exactly the shown pixels, and
// info prints the count and the layer registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/board/board_gpu.h"
#include "platform/board/fpga_bus.h"
#include "platform/kernel/kernel.h"
#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Decodes a PNG without libpng: each chunk takes 12 bytes (length, kind, CRC) plus its body, the
// IDAT bodies are joined and inflated, and the row filters 1 to 4 are undone with the left, upper
// and upper-left bytes. It prints width and height, then one AARRGGBB word per pixel, the layout
// of the frame buffer: the bytes 11 22 33 44 become 44112233.
const char* kDecode = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, w, h = 8, b'', 0, 0
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
        assert depth == 8 and ctype == 6
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
stride, prev, out = 4 * w, bytearray(4 * w), bytearray()
for y in range(h):
    f = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    out += line
    prev = line
sys.stdout.write('%d %d\n' % (w, h))
for i in range(0, len(out), 4):
    r, g, b, a = out[i:i + 4]
    sys.stdout.write('%08X\n' % ((a << 24) | (r << 16) | (g << 8) | b))
)PY";

TEST(ScreenE2E, PngOfAKnownFrameDecodesToTheShownPixels) {
  woxJoinNamespace("screen");
  std::string dir = woxMakeDeviceDir("screen");
  uint32_t* fb = board_frameBuffer();
  // Rows lie 1024 pixels apart though 800 are shown. Alpha wraps at 256 and varies along the row,
  // so a lost alpha would be noticed; the colour peaks at 843372, below 2^24, and never spills
  // into it. At x=40, y=0 the word is 0x180098A8.
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 800; x++) fb[y * 1024 + x] = ((uint32_t)(x * 7 + y) << 24) | (uint32_t)(x * 977 + y * 131);
  fpga_wr32(BOARD_DISP_LAYER(0), 3);
  // This call shows the frame and brings the count to 1, which the later --frame 0 and info checks
  // rely on.
  ASSERT_EQ(kernelSyscall(0, (kword_t)KERNEL_IFW_DISP, 1, 0, 0, 0, 0, 0, 4225), 0);
  std::vector<uint32_t> shown(800 * 480);
  // The reference is the kernel's copy of the shown frame, packed at 800 pixels a row, not the
  // frame buffer with its wider pitch.
  ASSERT_TRUE(kernelDisplayShown(shown.data(), nullptr, nullptr));

  std::string tool = woxBuildPath("tools/screen/wox-screen");
  std::string png = dir + "/shot.png";
  WoxCommandResult r = woxRunCommand(tool + " png -o " + png + " --frame 0 --timeout 10000 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  { std::ofstream(dir + "/decode.py") << kDecode; }
  // The stream's own block has ended, so decode.py is closed and complete before Python opens it.
  r = woxRunCommand("python3 " + dir + "/decode.py " + png);
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<uint32_t> decoded;
  int w = 0, h = 0, n = 0;
  const char* p = r.out.c_str();
  // %n stores how many characters were read and does not count in the return value, hence 2; p
  // then moves on by that amount.
  ASSERT_EQ(sscanf(p, "%d %d\n%n", &w, &h, &n), 2);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 480);
  p += n;
  unsigned v;
  while (sscanf(p, "%8X\n%n", &v, &n) == 1) {
    decoded.push_back(v);
    p += n;
  }
  // Equal sizes must hold first, as the loop below indexes both vectors with one counter.
  ASSERT_EQ(decoded.size(), shown.size());
  for (size_t i = 0; i < shown.size(); i++) ASSERT_EQ(decoded[i], shown[i]) << i;

  r = woxRunCommand(tool + " info --timeout 10000");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("frames 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("layers 3 0 0 0 0\n"), std::string::npos) << r.out;
  // A frame that never comes: status 2 after the time-out.
  r = woxRunCommand(tool + " png -o " + png + " --frame 5 --timeout 200 2>&1");
  // The count is still 1, which is not above 5, so the tool polls until its 200 ms are over.
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(woxRunCommand(tool + " bogus 2>&1").status, 1);
}

TEST(ScreenE2E, TheProgramShowsTheBootLogoRightAfterStart) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  std::string tool = woxBuildPath("tools/screen/wox-screen");
  WoxCommandResult r = woxRunCommand(tool + " info --timeout 10000 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // Startup must already have shown something, so a count of zero is a failure even though info
  // itself succeeded.
  EXPECT_EQ(r.out.find("frames 0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("layers 3 "), std::string::npos) << r.out;
  std::string png = p.deviceDir() + "/logo.png";
  r = woxRunCommand(tool + " png -o " + png + " --timeout 10000 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  ASSERT_TRUE(woxPngRead(png, &w, &h, &px));
  ASSERT_EQ(px.size(), 800u * 480u);
  bool twoColours = false;
  for (uint32_t v : px) {
    ASSERT_EQ(v >> 24, 0xFFu);
    // Alpha is masked off and each pixel compared with the first, so one differing pixel is enough
    // to set the flag.
    twoColours |= (v & 0xFFFFFF) != (px[0] & 0xFFFFFF);
  }
  EXPECT_TRUE(twoColours);  // the kernel's built-in logo has two colours
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

}  // namespace
