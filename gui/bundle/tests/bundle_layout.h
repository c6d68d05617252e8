// Where the default bundle draws what, and in which colours, for the tests that check
// its frames: the status strip's boxes and alarms, the instruments, and a frame
// helper that counts pixels in rectangles.
#pragma once

#include <cstdint>
#include <vector>

namespace bundle_layout {

struct Point {
  int x, y;
};
struct Rect {
  int x0, y0, x1, y1;  // x1, y1 exclusive
};

constexpr uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF;
// The decorated images' main colours (the widgets' image generator).
constexpr uint32_t kOrange = 0xF08010, kYellow = 0xF0E010, kRedBlock = 0xE02020;
// The radar temperature box's background, normal and at its upper limit.
constexpr uint32_t kBoxNormal = 0x203040, kBoxUpper = 0xE02020;
// The gap bar's blocks: lit ones in the colour of their area, the last lit one with
// its area's mark (the generator's inverted darker colour), unlit ones dark.
constexpr uint32_t kGreenBlock = 0x20C040, kRedMark = 0x79ECEC, kGreenMark = 0xEC8CD9, kUnlitGreen = 0x082208;

constexpr Rect kRadarTemp{190, 360, 340, 410};
constexpr Point kRadarTempBg{193, 405};
constexpr Rect kCameraTemp{350, 360, 550, 410};
constexpr Rect kRadarAlarm{190, 420, 440, 470};
constexpr Point kRadarAlarmBox{260, 425};
constexpr Rect kRadarAlarmText{267, 421, 433, 469};
constexpr Rect kCameraAlarm{445, 420, 685, 470};
constexpr Point kCameraAlarmBox{515, 425};
constexpr Rect kCameraAlarmText{522, 421, 666, 469};
constexpr Rect kSpeedGauge{10, 300, 180, 470};
// The speed gauge's value text lies about its centre.
constexpr Rect kSpeedText{55, 365, 135, 405};
constexpr Rect kGapBar{690, 290, 790, 470};
// The gap bar fills from the bottom in eight blocks (12.5 m each): the centres of
// its first three.
constexpr Point kGapBlock[3] = {{767, 452}, {767, 432}, {767, 412}};

struct Shot {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0xAARRGGBB
  uint32_t rgb(int x, int y) const { return px[(size_t)y * w + x] & 0xFFFFFF; }
  uint32_t alpha(int x, int y) const { return px[(size_t)y * w + x] >> 24; }
  // Pixels of the rectangle that are not black.
  int lit(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) n += rgb(x, y) != kBlack;
    return n;
  }
  // Pixels of exactly this colour (0xRRGGBB).
  int count(const Rect& r, uint32_t colour) const {
    int n = 0;
    for (int y = r.y0; y < r.y1; y++)
      for (int x = r.x0; x < r.x1; x++) n += rgb(x, y) == colour;
    return n;
  }
  // Light pixels (text drawn white with its edges smoothed).
  int light(const Rect& r) const {
    int n = 0;
    for (int y = r.y0; y < r.y1; y++)
      for (int x = r.x0; x < r.x1; x++) {
        uint32_t p = rgb(x, y);
        n += (p >> 16) >= 0xC0 && ((p >> 8) & 0xFF) >= 0xC0 && (p & 0xFF) >= 0xC0;
      }
    return n;
  }
  // Pixels whose alpha is not 0 (the video area below the GUI is transparent).
  int opaque(const Rect& r) const {
    int n = 0;
    for (int y = r.y0; y < r.y1; y++)
      for (int x = r.x0; x < r.x1; x++) n += alpha(x, y) != 0;
    return n;
  }
};

}  // namespace bundle_layout
