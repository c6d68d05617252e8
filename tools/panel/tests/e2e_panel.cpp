// wox-panel under Xvfb (started here on a free display number): the window, grabbed
// with xwd and read by a small XWD reader, equals the shown frame over black, and a
// new flush appears in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/board/board_gpu.h"
#include "platform/kernel/kernel.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Checks wox-panel from the frame buffer to the pixels of its window. The test process starts
// Xvfb, draws and flushes a frame, reads back the shown frame and starts the panel as a child. It
// then grabs the window with xwd until it equals that frame composited over black, and repeats
// this with a second frame. The namespace is joined before anything is drawn or spawned, because
// the panel finds the frame and forms its window title through it.
pid_t spawn(const std::vector<std::string>& args, const std::string& display) {
  pid_t pid = fork();
  if (pid == 0) {
    // Set after the fork, so the DISPLAY of the test process stays unchanged.
    setenv("DISPLAY", display.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    // The pointers borrow the strings of args, which live until execvp replaces the process; the
    // null entry ends the list.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stream buffers that the
    // child copied from the test process.
    _exit(127);
  }
  return pid;
}

// Goes through uint8_t because a signed char of 0xFF would otherwise widen to 0xFFFFFFFF. The
// caller ensures that off + 3 lies inside d.
uint32_t be32(const std::string& d, size_t off) {
  return ((uint32_t)(uint8_t)d[off] << 24) | ((uint32_t)(uint8_t)d[off + 1] << 16) |
         ((uint32_t)(uint8_t)d[off + 2] << 8) | (uint32_t)(uint8_t)d[off + 3];
}

// A TrueColor XWD image of 32 bits per pixel as 0xRRGGBB words; false when it is not one.
bool readXwd(const std::string& path, int* w, int* h, std::vector<uint32_t>* rgb) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string d = ss.str();
  // The header fields read below end at byte 79, so this keeps each be32 in range.
  if (d.size() < 100) return false;
  uint32_t headerSize = be32(d, 0), width = be32(d, 16), height = be32(d, 20), byteOrder = be32(d, 28);
  uint32_t bpp = be32(d, 44), bpl = be32(d, 48), ncolors = be32(d, 76);
  uint32_t rmask = be32(d, 56), gmask = be32(d, 60), bmask = be32(d, 64);
  // Pixels follow the header, whose size includes the window name, and the 12-byte colour entries.
  size_t data = headerSize + 12ull * ncolors;
  if (bpp != 32 || d.size() < data + (size_t)bpl * height) return false;
  // Counts the zero bits below a mask: 0x00FF0000 gives 16. The test of m ends the loop for a zero
  // mask.
  auto shiftOf = [](uint32_t m) {
    int s = 0;
    while (m && !(m & 1)) {
      m >>= 1;
      s++;
    }
    return s;
  };
  rgb->assign((size_t)width * height, 0);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      // Rows lie bpl bytes apart, which can be more than 4 * width.
      const uint8_t* p = reinterpret_cast<const uint8_t*>(d.data()) + data + (size_t)y * bpl + 4 * x;
      // Order 0 means least significant byte first: 33 22 11 00 becomes 0x00112233.
      uint32_t v = byteOrder == 0 ? (p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24))
                                  : (((uint32_t)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]);
      uint32_t r = (v & rmask) >> shiftOf(rmask), g = (v & gmask) >> shiftOf(gmask), b = (v & bmask) >> shiftOf(bmask);
      (*rgb)[(size_t)y * width + x] = (r << 16) | (g << 8) | b;
    }
  *w = (int)width;
  *h = (int)height;
  return true;
}

// Uses the same integer formula as the panel, so pixels can be compared exactly. Colour 200 at
// alpha 128 gives (25600 + 127) / 255 = 100. The top byte stays 0, as in the words from readXwd.
uint32_t overBlack(uint32_t p) {
  uint32_t a = p >> 24;
  auto ch = [&](int sh) { return ((((p >> sh) & 0xFF) * a + 127) / 255) << sh; };
  return ch(16) | ch(8) | ch(0);
}

// Reports each failure as false with a reason, including a window that does not exist yet, so it
// can be polled while the panel starts.
bool windowEquals(const std::string& grab, const std::string& display, const std::string& title,
                  const std::vector<uint32_t>& frame, std::string* why) {
  WoxCommandResult r =
      woxRunCommand("DISPLAY=" + display + " xwd -silent -name '" + title + "' -out " + grab + " 2>&1");
  if (r.status != 0) {
    *why = "xwd: " + r.out;
    return false;
  }
  int w = 0, h = 0;
  std::vector<uint32_t> rgb;
  // The size check also keeps frame[i] in range below, as frame holds 800 * 480 words.
  if (!readXwd(grab, &w, &h, &rgb) || w != 800 || h != 480) {
    *why = "not an 800x480 TrueColor window";
    return false;
  }
  for (size_t i = 0; i < rgb.size(); i++)
    if (rgb[i] != overBlack(frame[i])) {
      *why = "pixel " + std::to_string(i) + " differs";
      return false;
    }
  return true;
}

void drawFrame(uint32_t seed) {
  uint32_t* fb = board_frameBuffer();
  // Buffer rows are 1024 words apart although 800 are drawn. The colour term stays below 24 bits
  // (at most 311009 for seed 77), so it never reaches the alpha, which runs through all 256
  // values.
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 800; x++) fb[y * 1024 + x] = ((uint32_t)((x + y + seed) & 0xFF) << 24) | (x * 331u + y * 97u + seed);
  kernelSyscall(0, (kword_t)KERNEL_IFW_DISP, 1, 0, 0, 0, 0, 0, 4225);
}

TEST(PanelE2E, WindowShowsTheShownFrameOverBlackAndFollowsFlushes) {
  if (system("command -v Xvfb >/dev/null && command -v xwd >/dev/null") != 0) GTEST_SKIP() << "no Xvfb or xwd";
  woxJoinNamespace("panel");
  std::string dir = woxMakeDeviceDir("panel");
  // Xvfb picks a free display itself and names it once it takes clients (-displayfd):
  // no other server, of this run or of one beside it, can take the number between a
  // check and the start.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t xvfb = spawn({"Xvfb", "-displayfd", std::to_string(ready[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, "");
  // The child holds its own copy of the write end. Were this one left open, the read loop would
  // never see end of file if Xvfb died before naming a display.
  close(ready[1]);
  ASSERT_GT(xvfb, 0);
  std::string num;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') num += c;
  close(ready[0]);
  ASSERT_FALSE(num.empty()) << "Xvfb did not start";
  std::string display = ":" + num;

  drawFrame(1);
  std::vector<uint32_t> frame(800 * 480);
  // Takes the expected pixels from the kernel after the flush instead of computing them again from
  // the seed.
  ASSERT_TRUE(kernelDisplayShown(frame.data(), nullptr, nullptr));
  pid_t panel = spawn({woxBuildPath("tools/panel/wox-panel")}, display);
  std::string title = std::string("wox panel ") + getenv("WOX_NAMESPACE");
  std::string grab = dir + "/grab.xwd", why;
  // The wait covers the panel's start, its window creation and its first paint.
  EXPECT_TRUE(woxWaitUntil([&] { return windowEquals(grab, display, title, frame, &why); }, 30000)) << why;

  // Another seed changes the alpha and colours, so a window still showing the first frame cannot
  // match.
  drawFrame(77);
  ASSERT_TRUE(kernelDisplayShown(frame.data(), nullptr, nullptr));
  EXPECT_TRUE(woxWaitUntil([&] { return windowEquals(grab, display, title, frame, &why); }, 30000)) << why;

  // The panel ends before the server it is connected to, and each waitpid reaps its child.
  kill(panel, SIGTERM);
  waitpid(panel, nullptr, 0);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
}

}  // namespace
