// libFuzzer target: random state and drawing calls of the 2D GPU driver, with
// parameters anywhere in their 16-bit ranges, into a small surface with guard bytes
// around it. Every few calls the render buffer runs (on this thread); nothing may
// crash, and no guard byte may change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/d2/d1.h"
#include "platform/d2/d2.h"
#include "platform/d2/d2_core.h"

// The device layer and the board are not part of this target: no hardware.
d1_device* d1_opendevice(long) { return nullptr; }
int d1_closedevice(d1_device*) { return 0; }
void d1_setregister(d1_device*, int, int, long) {}
long d1_getregister(d1_device*, int, int) { return 0; }
// Drops whatever executor is handed over; the target runs the recorded commands itself through
// d2core_runBuffer.
void board_gpuSetExecutor(void (*)(uint32_t)) {}
void* board_videoMemory(void) { return nullptr; }

namespace {

// P is the row length in pixels with both guard bands, 37 + 2 * 16 = 69, so each buffer holds 69 *
// 55 = 3795 pixels.
constexpr int W = 37, H = 23, G = 16, P = W + 2 * G;
constexpr uint32_t kGuard = 0x5AA5C33Cu;

// Turns the input into parameters. Once the bytes run out it yields zeros, so a call begun near
// the end still gets all its arguments, and n == 0 ends the main loop.
struct Reader {
  const uint8_t* p;
  size_t n;
  int16_t s16() {
    // A single leftover byte is dropped, not returned as half a value; n must still reach 0 here.
    if (n < 2) {
      n = 0;
      return 0;
    }
    int16_t v = (int16_t)(p[0] | (p[1] << 8));
    p += 2;
    n -= 2;
    return v;
  }
  // The uint16_t casts stop a negative half from sign-extending over the other, and shifting as
  // uint32_t keeps the sign bit out of a signed shift.
  int32_t s32() { return (int32_t)(((uint32_t)(uint16_t)s16() << 16) | (uint16_t)s16()); }
  uint8_t u8() {
    if (n < 1) return 0;
    n--;
    return *p++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The heap outlives every input because the heap manager is given its memory just once; it must
  // be declared before the initializer that uses it.
  static std::vector<uint8_t> heap(8u << 20);
  static bool once = [] {
    d0_initheapmanager(heap.data(), heap.size(), 0, 0, 0, 0, 0, 0);
    return true;
  }();
  (void)once;
  std::vector<uint32_t> buf((size_t)P * (H + 2 * G), kGuard);
  uint32_t* origin = &buf[(size_t)G * P + G];
  std::vector<uint16_t> buf565((size_t)P * (H + 2 * G), (uint16_t)kGuard);
  uint16_t* origin565 = &buf565[(size_t)G * P + G];
  uint32_t tex[9 * 7];
  // Gives every texel its own value: the largest byte is 62 * 4 = 248, so no byte carries into the
  // next.
  for (int i = 0; i < 63; i++) tex[i] = 0x01020304u * (uint32_t)i;
  uint8_t a8[5 * 3] = {0, 50, 100, 150, 200, 250, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  int16_t pts[64];

  d2_device* d = d2_opendevice(0);
  d2_renderbuffer* rb = d2_newrenderbuffer(d, 1024, 0);
  d2_selectrenderbuffer(d, rb);
  d2_framebuffer(d, origin, P, W, H, D2_MODE_ARGB8888);
  Reader r{data, size};
  int calls = 0;
  // Each pass consumes at least the selector byte; the cap of 200 bounds the time spent on a long
  // input.
  while (r.n > 0 && calls < 200) {
    calls++;
    switch (r.u8() % 24) {
      case 0: d2_cliprect(d, r.s16(), r.s16(), r.s16(), r.s16()); break;
      case 1: d2_setblendmode(d, r.u8() % 5, r.u8() % 5); break;
      case 2: d2_setalphablendmode(d, r.u8() % 5, r.u8() % 5); break;
      case 3: d2_setalpha(d, r.u8()); break;
      case 4: d2_setantialiasing(d, r.u8() & 1); break;
      case 5: d2_selectrendermode(d, r.u8() % 3); break;
      case 6: d2_outlinewidth(d, r.s16()); break;
      case 7: d2_setfillmode(d, r.u8() % 4); break;
      case 8: d2_setcolor(d, r.u8() % 3, (uint32_t)r.s32()); break;
      case 9: d2_renderbox(d, r.s16(), r.s16(), r.s16(), r.s16()); break;
      case 10: d2_renderline(d, r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), r.u8()); break;
      case 11: d2_rendercircle(d, r.s16(), r.s16(), r.s16(), r.s16()); break;
      case 12:
        d2_renderwedge(d, r.s16(), r.s16(), r.s16(), r.s16(), r.s32(), r.s32(), r.s32(), r.s32(), r.u8());
        break;
      case 13:
      case 14:
      case 15:
      case 16: {
        // count is 1 to 10. Ten separate triangles of three x,y pairs take 60 values, which fits
        // the 64 in pts.
        uint32_t count = r.u8() % 10 + 1;
        for (int i = 0; i < 64; i++) pts[i] = r.s16();
        // The shape depends on the call's position, not on an input byte: the fifth call gives 5 %
        // 4 = 1, a triangle list.
        uint8_t op = (uint8_t)(calls % 4);
        if (op == 0) d2_renderpolyline(d, pts, count + 1, r.s16(), r.u8());
        if (op == 1) d2_rendertrilist(d, pts, nullptr, count % 10 + 1);
        if (op == 2) d2_rendertrifan(d, pts, nullptr, count);
        if (op == 3) d2_rendertristrip(d, pts, nullptr, count);
        break;
      }
      case 17:
        d2_renderquad(d, r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), 0);
        break;
      case 18:
        d2_settexture(d, tex, 9, 9, 7, D2_MODE_ARGB8888);
        d2_settexturemode(d, r.u8());
        d2_settextureoperation(d, r.u8() % 4, r.u8() % 4, r.u8() % 4, r.u8() % 4);
        d2_settexturemapping(d, r.s16(), r.s16(), r.s32(), r.s32(), r.s32(), r.s32(), r.s32(), r.s32());
        break;
      case 19:
        // Reading tex as RGB565 covers 9 * 7 * 2 = 126 of its 252 bytes, so both formats stay
        // inside the array.
        if (r.u8() & 1)
          d2_setblitsrc(d, a8, 5, 5, 3, D2_MODE_ALPHA8);
        else
          d2_setblitsrc(d, tex, 9, 9, 7, r.u8() & 1 ? D2_MODE_ARGB8888 : D2_MODE_RGB565);
        break;
      case 20:
        d2_blitcopy(d, r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), r.s16(), r.u8());
        break;
      case 21: d2_clear(d, (uint32_t)r.s32()); break;
      case 22:
        // Both surfaces share P and the same guard layout, so the target can change between them
        // in mid-sequence.
        if (r.u8() & 1)
          d2_framebuffer(d, origin565, P, W, H, D2_MODE_RGB565);
        else
          d2_framebuffer(d, origin, P, W, H, D2_MODE_ARGB8888);
        break;
      // Only selector 23 lands here. The buffer is selected again after the run so that later
      // calls record into it.
      default:
        d2core_runBuffer(rb);
        d2_selectrenderbuffer(d, rb);
        break;
    }
  }
  // Runs what was recorded since the last run; without this the guard check would miss those
  // commands.
  d2core_runBuffer(rb);
  for (int y = -G; y < H + G; y++)
    for (int x = -G; x < W + G; x++) {
      if (x >= 0 && x < W && y >= 0 && y < H) continue;
      size_t i = (size_t)(y + G) * P + (x + G);
      // One index serves both buffers, whichever was the target; abort() makes libFuzzer report
      // the input as a crash.
      if (buf[i] != kGuard || buf565[i] != (uint16_t)kGuard) abort();
    }
  d2_freerenderbuffer(d, rb);
  d2_closedevice(d);
  return 0;
}
