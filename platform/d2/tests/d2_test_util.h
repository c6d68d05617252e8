// Shared pieces of the drawing tests: a guarded canvas, a device with its own render
// buffer run on the test's thread, and the coverage and blend model the driver
// promises, written out independently.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/board/board_gpu.h"
#include "platform/d2/d2.h"
#include "platform/d2/d2_core.h"
#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

namespace d2t {

// A W x H target inside a buffer with a guard band of G pixels on every side.
struct Canvas {
  static constexpr int G = 8;
  static constexpr uint32_t kGuard = 0xA5C3E1F7u;
  int w, h, pitch;
  std::vector<uint32_t> buf;
  Canvas(int w_, int h_, uint32_t fill = 0) : w(w_), h(h_), pitch(w_ + 2 * G), buf((size_t)(w_ + 2 * G) * (h_ + 2 * G), kGuard) {
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) at(x, y) = fill;
  }
  uint32_t* origin() { return &buf[(size_t)G * pitch + G]; }
  uint32_t& at(int x, int y) { return buf[(size_t)(y + G) * pitch + (x + G)]; }
  bool guardsIntact() const {
    for (int y = -G; y < h + G; y++)
      for (int x = -G; x < w + G; x++) {
        if (x >= 0 && x < w && y >= 0 && y < h) continue;
        if (buf[(size_t)(y + G) * pitch + (x + G)] != kGuard) return false;
      }
    return true;
  }
  std::vector<uint32_t> pixels() {
    std::vector<uint32_t> v((size_t)w * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) v[(size_t)y * w + x] = at(x, y);
    return v;
  }
};

inline void heapOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  woxJoinNamespace("d2t");
  woxMakeDeviceDir("d2t");
  d0_initheapmanager(board_videoMemory(), BOARD_VIDMEM_SIZE, 0, 0, 0, 0, 0, 0);
}

// A device drawing into a canvas through a render buffer of its own.
struct Dev {
  d2_device* dev;
  d2_renderbuffer* rb;
  explicit Dev(Canvas& c, uint32_t blockBytes = 32 * 1024) {
    heapOnce();
    dev = d2_opendevice(0);
    rb = d2_newrenderbuffer(dev, blockBytes, 0);
    d2_selectrenderbuffer(dev, rb);
    d2_framebuffer(dev, c.origin(), c.pitch, c.w, c.h, D2_MODE_ARGB8888);
  }
  ~Dev() {
    d2_freerenderbuffer(dev, rb);
    d2_closedevice(dev);
  }
  void run() {
    d2core_runBuffer(rb);
    d2_selectrenderbuffer(dev, rb);
  }
};

// ------------------------------------------------------------ the model
inline uint32_t rdiv(double v) { return (uint32_t)std::lround(v); }
inline uint32_t fac(int f, uint32_t a) { return f == 0 ? 0 : f == 1 ? 255 : f == 2 ? a : 255 - a; }

inline uint32_t blendRef(uint32_t src, uint32_t a, uint32_t d, int cs = 2, int cd = 3, int as = 2, int ad = 3) {
  uint32_t out = 0;
  for (int sh = 0; sh < 24; sh += 8) {
    double v = (((src >> sh) & 0xFF) * (double)fac(cs, a) + ((d >> sh) & 0xFF) * (double)fac(cd, a)) / 255.0;
    out |= std::min<uint32_t>(rdiv(v), 255) << sh;
  }
  double va = (a * (double)fac(as, a) + (d >> 24) * (double)fac(ad, a)) / 255.0;
  return out | (std::min<uint32_t>(rdiv(va), 255) << 24);
}
inline uint32_t effAlpha(uint32_t alpha, uint32_t cov) { return rdiv(alpha * (double)cov / 255.0); }
inline uint32_t covOf(double v) { return v <= 0 ? 0 : v >= 1 ? 255 : rdiv(v * 255.0); }

}  // namespace d2t
