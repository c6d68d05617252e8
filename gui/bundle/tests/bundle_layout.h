// Where the default bundle draws what, and in which colours, for the tests that check
// its frames: the status strip's boxes and alarms, the instruments, and a frame
// helper that counts pixels in rectangles.
#pragma once

#include <algorithm>
#include <cmath>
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
// its area's mark (the same colour a quarter brighter), unlit ones dark.
constexpr uint32_t kGreenBlock = 0x20C040, kRedMark = 0xFF2828, kGreenMark = 0x28F050, kUnlitGreen = 0x082208,
                   kUnlitRed = 0x370303;

constexpr Rect kRadarTemp{190, 340, 340, 410};
constexpr Point kRadarTempBg{193, 405};
constexpr Rect kCameraTemp{350, 360, 550, 410};
constexpr Rect kRadarAlarm{190, 420, 440, 470};
constexpr Point kRadarAlarmBox{260, 425};
constexpr Rect kRadarAlarmText{267, 421, 433, 469};
constexpr Rect kCameraAlarm{445, 420, 685, 470};
constexpr Point kCameraAlarmBox{515, 425};
constexpr Rect kCameraAlarmText{522, 421, 666, 469};
// The alarms' icons (40 x 35 at 12 pixels from the tile's left edge).
constexpr Rect kRadarAlarmIcon{202, 428, 242, 463}, kCameraAlarmIcon{457, 428, 497, 463};
constexpr Rect kSpeedGauge{10, 300, 180, 470};
// The speed gauge's value text lies about its centre.
constexpr Rect kSpeedText{55, 365, 135, 405};
constexpr Rect kGapBar{690, 290, 790, 470};
// The bar's track with its blocks (below the right arrow's reach).
constexpr Rect kGapTrack{745, 295, 790, 470};
// The car markers' colours by closing speed.
constexpr uint32_t kMarkerGreen = 0x00C000, kMarkerYellow = 0xFFD000, kMarkerRed = 0xFF0000;
// The gap bar fills from the bottom in eight blocks (12.5 m each): the centres of
// its first three. The lowest lies in the lower area (red, to 20 m), the others in
// the normal one (green).
constexpr Point kGapBlock[3] = {{767, 452}, {767, 432}, {767, 412}};
constexpr int kGapBlocks = 8, kGapBlockStep = 20;
// The colours a block of the gap bar may show: unlit, lit, last lit, of its area.
inline bool gapBlockColourOfItsArea(int block, uint32_t c) {
  if (block == 0) return c == kUnlitRed || c == kRedBlock || c == kRedMark;
  return c == kUnlitGreen || c == kGreenBlock || c == kGreenMark;
}
// The speed gauge (170 x 170 at 10, 300): the centre its needle turns about and the
// outer radius of its ring; 0 to 300 km/h from 135 degrees (internal angle, from the
// x axis towards the y axis, down on the screen) over 270.
constexpr double kSpeedCx = 94.5, kSpeedCy = 384.5, kSpeedRing = 80.0;
inline double speedAngle(double kmh) { return 135.0 + kmh / 300.0 * 270.0; }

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
  // The speed gauge's needle (its orange pixels): how many, the farthest from the
  // gauge's centre, and their mean angle (internal degrees, 90 to 450 so that the
  // scale's range is unbroken).
  struct Needle {
    int pixels = 0;
    double farthest = 0, angle = 0;
  };
  Needle needle() const {
    Needle n;
    double sum = 0;
    for (int y = kSpeedGauge.y0; y < kSpeedGauge.y1; y++)
      for (int x = kSpeedGauge.x0; x < kSpeedGauge.x1; x++) {
        uint32_t p = rgb(x, y);
        int r = (int)(p >> 16), g = (int)((p >> 8) & 0xFF), b = (int)(p & 0xFF);
        if (r < 0xA0 || g < 0x40 || g > 0xB0 || b > 0x50) continue;
        double dx = x - kSpeedCx, dy = y - kSpeedCy, a = std::atan2(dy, dx) * 57.29577951308232;
        while (a < 90) a += 360;
        n.pixels++;
        n.farthest = std::max(n.farthest, std::sqrt(dx * dx + dy * dy));
        sum += a;
      }
    if (n.pixels) n.angle = sum / n.pixels;
    return n;
  }
  // The glyphs of a text drawn over the transparent video area, left to right: the
  // runs of columns of the rectangle that hold drawn pixels, with the rows they cover.
  struct Glyph {
    int x0, x1, y0, y1;  // inclusive
  };
  std::vector<Glyph> glyphs(const Rect& r) const {
    std::vector<Glyph> g;
    bool in = false;
    for (int x = r.x0; x < r.x1; x++) {
      int top = -1, bottom = -1;
      for (int y = r.y0; y < r.y1; y++)
        if (alpha(x, y) > 0x40) {
          if (top < 0) top = y;
          bottom = y;
        }
      if (top < 0) {
        in = false;
        continue;
      }
      if (!in) g.push_back({x, x, top, bottom});
      Glyph& l = g.back();
      l.x1 = x;
      l.y0 = std::min(l.y0, top);
      l.y1 = std::max(l.y1, bottom);
      in = true;
    }
    return g;
  }
  // Pixels of the car markers' colours (green, yellow, red: the overlay lies above the
  // instruments, and a near car's marker may cover them).
  int markerPixels(const Rect& r) const {
    return count(r, kMarkerGreen) + count(r, kMarkerYellow) + count(r, kMarkerRed);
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
