// The GPU core's executor: one span-and-blend core, fed row by row by one coverage
// generator per primitive.
//
// Generators: a box and a blit's rectangle give the product of their x and y overlaps
// with the pixel (whole 1/16-pixel steps, so exact integers); every other shape is a
// set of parts, each with a signed distance at the pixel centre (positive outside),
// and a shape's distance is the smallest of its parts' (a polyline's segments and
// joins). The distance becomes coverage as d2.h says: clamp(0.5 - d) with
// antialiasing, d <= 0 without; in outline mode the band 0 < d <= width.
//
// The core (blendSpan) takes a row of coverage and the shader of the command (the
// solid colour, a texture or a blit source) and blends each covered pixel with the
// command's factors. Fast paths (constant results, 1:1 opaque copies) are entries
// that give the core's pixels exactly.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/d2/d2_core.h"

namespace {

// round(x / 255), and 255 for any x that rounds to 255 or more: (x + 128) * 257 >> 16
// is exact up to 255 x 255.
inline uint32_t div255(uint32_t x) { return x >= 65025 ? 255 : ((x + 128) * 257) >> 16; }

// ------------------------------------------------------------ pixels
inline uint32_t expand565(uint16_t v) {
  uint32_t r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
  r = (r << 3) | (r >> 2);
  g = (g << 2) | (g >> 4);
  b = (b << 3) | (b >> 2);
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}
inline uint16_t pack565(uint32_t c) {
  return (uint16_t)((((c >> 19) & 0x1F) << 11) | (((c >> 10) & 0x3F) << 5) | ((c >> 3) & 0x1F));
}

// Texel (x, y) of a surface as ARGB; an 8-bit alpha texel is white with that alpha.
// By default it reads the surface's format; the texture loop passes the format it has
// checked.
constexpr uint32_t kAnyFormat = ~0u;
template <uint32_t Fmt = kAnyFormat>
inline __attribute__((always_inline)) uint32_t texel(const d2c_surface& s, int x, int y) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(s.ptr));
  size_t i = (size_t)y * (size_t)s.pitch + (size_t)x;
  switch (Fmt != kAnyFormat ? Fmt : s.format) {
    case D2_MODE_ALPHA8: return ((uint32_t)base[i] << 24) | 0x00FFFFFFu;
    case D2_MODE_RGB565: return expand565(reinterpret_cast<const uint16_t*>(base)[i]);
    default: return reinterpret_cast<const uint32_t*>(base)[i];
  }
}

// Sampling at a point in 2^20 units per texel (pixel centre mapped). Nearest takes the
// texel under the point; a filtered axis weighs the two nearest texel centres in
// 1/256. Indices are clamped to [lo, hi].
struct Axis {
  int i0, i1;
  uint32_t w;  // weight of i1, 0..255
};
inline Axis axisAt(int64_t s20, bool filter, int lo, int hi) {
  Axis a;
  if (!filter) {
    a.i0 = (int)std::clamp<int64_t>(s20 >> 20, lo, hi);
    a.i1 = a.i0;
    a.w = 0;
    return a;
  }
  int64_t f = s20 - (1 << 19);
  int64_t i0 = f >> 20;
  uint32_t w = (uint32_t)(((f & 0xFFFFF) + 2048) >> 12);
  if (w == 256) {
    i0++;
    w = 0;
  }
  a.i0 = (int)std::clamp<int64_t>(i0, lo, hi);
  a.i1 = (int)std::clamp<int64_t>(i0 + 1, lo, hi);
  a.w = w;
  return a;
}
// Four channels in the 16-bit lanes of a word (B, R, G, A from the low end), so one
// multiply weighs them all; every lane stays below 65536.
constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
inline uint64_t spread(uint32_t p) {
  uint64_t v = p;
  return (v & 0x00FF00FFu) | ((v & 0xFF00FF00u) << 24);
}
inline uint32_t gather(uint64_t v) { return (uint32_t)((v & 0x00FF00FFu) | ((v >> 24) & 0xFF00FF00u)); }

// Bilinear weighing in two steps, each rounded: across x, then across y.
template <uint32_t Fmt = kAnyFormat>
inline __attribute__((always_inline)) uint32_t sample(const d2c_surface& s, const Axis& ax, const Axis& ay) {
  uint32_t c00 = texel<Fmt>(s, ax.i0, ay.i0);
  if (ax.w == 0 && ay.w == 0) return c00;
  uint64_t top = spread(c00), bot = top;
  if (ax.w != 0)
    top = (((top * (256 - ax.w) + spread(texel<Fmt>(s, ax.i1, ay.i0)) * ax.w) + 0x0080008000800080ull) >> 8) & kLanes;
  if (ay.w != 0) {
    bot = spread(texel<Fmt>(s, ax.i0, ay.i1));
    if (ax.w != 0)
      bot = (((bot * (256 - ax.w) + spread(texel<Fmt>(s, ax.i1, ay.i1)) * ax.w) + 0x0080008000800080ull) >> 8) & kLanes;
    top = ((top * (256 - ay.w) + bot * ay.w + 0x0080008000800080ull) >> 8) & kLanes;
  }
  return gather(top);
}

// ------------------------------------------------------------ the core
// n copies of a 32-bit value, 16 bytes per store (the compiler keeps a plain loop of
// unknown length scalar).
inline void fill32(uint32_t* p, size_t n, uint32_t v) {
  typedef uint32_t v4 __attribute__((vector_size(16)));
  const v4 pat = {v, v, v, v};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    memcpy(p + i, &pat, 16);
    memcpy(p + i + 4, &pat, 16);
  }
  for (; i + 4 <= n; i += 4) memcpy(p + i, &pat, 16);
  for (; i < n; i++) p[i] = v;
}

// The end of the run of full coverage that starts at i (cov[i] is 255), eight bytes
// at a time.
inline int fullRunEnd(const uint8_t* cov, int i, int n) {
  int j = i;
  for (; j + 8 <= n; j += 8) {
    uint64_t w;
    memcpy(&w, cov + j, 8);
    if (w != ~0ull) break;
  }
  while (j < n && cov[j] == 255) j++;
  return j;
}

struct Rect {
  int x0, y0, x1, y1;  // half-open
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Clip of a command: as set, inclusive, clamped to the target.
Rect clipOf(const d2c_state& st) {
  Rect r{std::max(st.clip[0], 0), std::max(st.clip[1], 0), std::min(st.clip[2], st.target.width - 1) + 1,
         std::min(st.clip[3], st.target.height - 1) + 1};
  return r;
}

inline uint32_t factor(uint8_t f, uint32_t a) {
  switch (f) {
    case D2_BM_ZERO: return 0;
    case D2_BM_ONE: return 255;
    case D2_BM_ALPHA: return a;
    default: return 255 - a;
  }
}

struct Target {
  uint8_t* base;
  int pitch;
  bool is565;
  uint32_t load(int x, int y) const {
    size_t i = (size_t)y * pitch + x;
    return is565 ? expand565(reinterpret_cast<uint16_t*>(base)[i]) : reinterpret_cast<uint32_t*>(base)[i];
  }
  void store(int x, int y, uint32_t v) const {
    size_t i = (size_t)y * pitch + x;
    if (is565)
      reinterpret_cast<uint16_t*>(base)[i] = pack565(v);
    else
      reinterpret_cast<uint32_t*>(base)[i] = v;
  }
};

Target targetOf(const d2c_state& st) {
  return Target{reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(st.target.ptr)), st.target.pitch,
                st.target.format == D2_MODE_RGB565};
}

// The factors of one effective alpha, with the source's share precomputed.
struct Blend1 {
  uint32_t fd, fda;
  uint32_t sr, sg, sb, sa;  // source channel x its factor
  bool lanes;               // one destination factor and no lane above 255 x 255
  uint64_t s64;             // the source shares (+ 128 for rounding) in lanes
  void set(const d2c_state& st, uint32_t src, uint32_t a) {
    uint32_t fs = factor(st.blendColor[0], a), fsa = factor(st.blendAlpha[0], a);
    fd = factor(st.blendColor[1], a);
    fda = factor(st.blendAlpha[1], a);
    sr = ((src >> 16) & 0xFF) * fs;
    sg = ((src >> 8) & 0xFF) * fs;
    sb = (src & 0xFF) * fs;
    sa = a * fsa;
    lanes = fd == fda && fs + fd <= 255 && fsa + fd <= 255;
    s64 = ((uint64_t)(sb + 128)) | ((uint64_t)(sr + 128) << 16) | ((uint64_t)(sg + 128) << 32) |
          ((uint64_t)(sa + 128) << 48);
  }
  uint32_t apply(uint32_t d) const {
    if (lanes) {
      // round(x / 255) as (x + 128 + ((x + 128) >> 8)) >> 8, exact up to 255 x 255.
      uint64_t y = s64 + spread(d) * fd;
      return gather(((y + ((y >> 8) & kLanes)) >> 8) & kLanes);
    }
    return (div255(sa + (d >> 24) * fda) << 24) | (div255(sr + ((d >> 16) & 0xFF) * fd) << 16) |
           (div255(sg + ((d >> 8) & 0xFF) * fd) << 8) | div255(sb + (d & 0xFF) * fd);
  }
};

enum ShaderKind { SH_SOLID, SH_TEXTURE, SH_BLIT };

struct Shader {
  ShaderKind kind;
  uint32_t color;  // RGB of colour 0
  // texture
  d2c_surface tex;
  bool fx, fy;
  int64_t mapX, mapY;  // pixel-centre origin of the mapping, 1/16 pixel
  int64_t u0, v0, dxu, dyu, dxv, dyv;
  uint8_t op[4];
  // blit
  d2c_surface src;
  int sx0, sy0, sx1, sy1;  // source rectangle, inclusive
  int64_t bx, by;          // destination origin, 1/16 pixel
  int64_t dw, dh;          // destination size, 1/16 pixel
  int64_t sw, sh;          // source size, texels
  bool colorize, useAlpha;
  // solid: the blend of full coverage, set up once per command; constant when the
  // result does not depend on the destination
  Blend1 full;
  bool constant;
  uint32_t value;
};

// The source of a blit or texture for pixels x0 .. x0 + n - 1 of row y, ARGB.
// The texture's row, for one texel format: the texels taken as they are where the
// operation copies them, the colour (or alpha 255) elsewhere, as one mask.
template <uint32_t Fmt>
void textureRow(const Shader& s, int y, int x0, int n, uint32_t* out) {
  int64_t X = 16 * (int64_t)x0 + 8 - s.mapX, Y = 16 * (int64_t)y + 8 - s.mapY;
  int64_t u = s.u0 * 16 + s.dxu * X + s.dyu * Y, v = s.v0 * 16 + s.dxv * X + s.dyv * Y;
  int64_t du = 16 * s.dxu, dv = 16 * s.dxv;
  uint32_t keep = (s.op[0] == D2_TO_COPY ? 0xFF000000u : 0) | (s.op[1] == D2_TO_COPY ? 0x00FF0000u : 0) |
                  (s.op[2] == D2_TO_COPY ? 0x0000FF00u : 0) | (s.op[3] == D2_TO_COPY ? 0x000000FFu : 0);
  uint32_t rest = (0xFF000000u | s.color) & ~keep;
  const int wx = s.tex.width - 1, hy = s.tex.height - 1;
  for (int i = 0; i < n; i++, u += du, v += dv)
    out[i] = (sample<Fmt>(s.tex, axisAt(u, s.fx, 0, wx), axisAt(v, s.fy, 0, hy)) & keep) | rest;
}

void shadeRow(const Shader& s, int y, int x0, int n, uint32_t* out) {
  if (s.kind == SH_TEXTURE) {
    switch (s.tex.format) {
      case D2_MODE_ALPHA8: textureRow<D2_MODE_ALPHA8>(s, y, x0, n, out); break;
      case D2_MODE_RGB565: textureRow<D2_MODE_RGB565>(s, y, x0, n, out); break;
      default: textureRow<D2_MODE_ARGB8888>(s, y, x0, n, out); break;
    }
    return;
  }
  // Blit 1:1 at whole pixels: every pixel centre falls on a texel centre, nearest and
  // bilinear alike give that texel.
  if ((s.src.format == D2_MODE_ARGB8888 || s.src.format == D2_MODE_ALPHA8) && s.dw == 16 * s.sw &&
      s.dh == 16 * s.sh && !(s.bx & 15) && !(s.by & 15)) {
    int sy = std::clamp<int>(s.sy0 + (y - (int)(s.by >> 4)), s.sy0, s.sy1);
    int sx = s.sx0 + (x0 - (int)(s.bx >> 4));
    uint32_t opaque = s.useAlpha ? 0 : 0xFF000000u;
    if (s.src.format == D2_MODE_ARGB8888) {
      const uint32_t* row = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(s.src.ptr)) + (size_t)sy * s.src.pitch;
      // Clamped only outside the source rectangle; a plain copy within it.
      int lo = std::clamp(s.sx0 - sx, 0, n), hi = std::clamp(s.sx1 - sx + 1, lo, n);
      for (int i = 0; i < lo; i++) out[i] = row[s.sx0] | opaque;
      for (int i = lo; i < hi; i++) out[i] = row[sx + i] | opaque;
      for (int i = hi; i < n; i++) out[i] = row[s.sx1] | opaque;
    } else {
      // An alpha texel is white with that alpha, or the colour with it when colourised.
      const uint8_t* row = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(s.src.ptr)) + (size_t)sy * s.src.pitch;
      uint32_t rgb = s.colorize ? s.color : 0x00FFFFFFu;
      for (int i = 0; i < n; i++) out[i] = ((uint32_t)row[std::clamp(sx + i, s.sx0, s.sx1)] << 24 | rgb) | opaque;
    }
    return;
  }
  // Blit: the mapping is separable, so the row's axis is computed once; across the row
  // the source position floor(X sw 2^20 / dw) steps by a quotient and a remainder.
  // (|X| < 2^18, sw < 2^15: the products fit 64 bits.)
  auto floorDiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); };
  int64_t Y = 16 * (int64_t)y + 8 - s.by;
  int64_t v = ((int64_t)s.sy0 << 20) + floorDiv(Y * s.sh * (1 << 20), s.dh);
  Axis ay = axisAt(v, s.fy, s.sy0, s.sy1);
  int64_t K = s.sw * (1 << 20), X0 = 16 * (int64_t)x0 + 8 - s.bx;
  int64_t q = floorDiv(X0 * K, s.dw), rem = X0 * K - q * s.dw;
  const int64_t dq = 16 * K / s.dw, dr = 16 * K % s.dw;
  for (int i = 0; i < n; i++) {
    int64_t u = ((int64_t)s.sx0 << 20) + q;
    q += dq;
    rem += dr;
    if (rem >= s.dw) {
      rem -= s.dw;
      q++;
    }
    uint32_t t = sample(s.src, axisAt(u, s.fx, s.sx0, s.sx1), ay);
    if (s.colorize && s.src.format == D2_MODE_ALPHA8) t = (t & 0xFF000000u) | s.color;
    if (!s.useAlpha) t |= 0xFF000000u;
    out[i] = t;
  }
}

// The span-and-blend core: pixels x0 .. x0 + n - 1 of row y with coverage cov[].
// Built twice (blendSpan below), for processors with AVX2 and for any other: the
// vector lanes are twice as wide there, the arithmetic the same.
template <int Variant>
inline __attribute__((always_inline)) void blendSpanBody(const d2c_state& st, const Shader& sh, const Target& t,
                                                         int y, int x0, int n, const uint8_t* cov) {
  // Source over destination with colour and alpha factors (alpha, one minus alpha), the
  // render manager's blend: both shares in the lanes of one word.
  const bool over = st.blendColor[0] == D2_BM_ALPHA && st.blendColor[1] == D2_BM_ONE_MINUS_ALPHA &&
                    st.blendAlpha[0] == D2_BM_ALPHA && st.blendAlpha[1] == D2_BM_ONE_MINUS_ALPHA && !t.is565;
  if (sh.kind == SH_SOLID) {
    // Full coverage has one effective alpha: its blend is set up once, and when it does
    // not depend on the destination the result is a constant.
    const Blend1& full = sh.full;
    const bool constant = sh.constant;
    const uint32_t value = sh.value;
    for (int i = 0; i < n; i++) {
      uint32_t c = cov[i];
      if (c == 0) continue;
      int x = x0 + i;
      if (c == 255 && !t.is565) {
        int j = fullRunEnd(cov, i, n);
        uint32_t* px = reinterpret_cast<uint32_t*>(t.base) + (size_t)y * t.pitch + x;
        if (constant) {
          fill32(px, (size_t)(j - i), value);
        } else if (full.lanes) {
          const uint64_t s64 = full.s64, fd = full.fd;
          int k = 0;
          // Four pixels at a time in vector lanes (bytes B, G, R, A widened to 16 bits),
          // the same arithmetic as the word lanes below.
          typedef uint8_t u8x16 __attribute__((vector_size(16)));
          typedef uint16_t u16x16 __attribute__((vector_size(32)));
          const uint16_t sb = (uint16_t)(full.sb + 128), sg = (uint16_t)(full.sg + 128),
                         sr = (uint16_t)(full.sr + 128), sa = (uint16_t)(full.sa + 128);
          const u16x16 S = {sb, sg, sr, sa, sb, sg, sr, sa, sb, sg, sr, sa, sb, sg, sr, sa};
          const uint16_t f = (uint16_t)full.fd;
          for (; k + 4 <= j - i; k += 4) {
            u8x16 d8;
            memcpy(&d8, px + k, 16);
            u16x16 y16 = __builtin_convertvector(d8, u16x16) * f + S;
            y16 = (y16 + (y16 >> 8)) >> 8;
            u8x16 o8 = __builtin_convertvector(y16, u8x16);
            memcpy(px + k, &o8, 16);
          }
          for (; k < j - i; k++) {
            uint64_t v = s64 + spread(px[k]) * fd;
            px[k] = gather(((v + ((v >> 8) & kLanes)) >> 8) & kLanes);
          }
        } else {
          for (int k = 0; k < j - i; k++) px[k] = full.apply(px[k]);
        }
        i = j - 1;
        continue;
      }
      if (c == 255) {
        if (t.is565) {
          t.store(x, y, full.apply(t.load(x, y)));
        } else {
          uint32_t* px = reinterpret_cast<uint32_t*>(t.base) + (size_t)y * t.pitch + x;
          *px = constant ? value : full.apply(*px);
        }
        continue;
      }
      uint32_t a = div255(st.alpha * c);
      if (over) {
        // Blend1's lane arithmetic for the factors (alpha, one minus alpha), without
        // setting up the factors for each pixel.
        uint32_t* px = reinterpret_cast<uint32_t*>(t.base) + (size_t)y * t.pitch + x;
        uint64_t v = spread((a << 24) | sh.color) * a + spread(*px) * (255 - a) + 0x0080008000800080ull;
        *px = gather(((v + ((v >> 8) & kLanes)) >> 8) & kLanes);
        continue;
      }
      Blend1 b;
      b.set(st, sh.color, a);
      t.store(x, y, b.apply(t.load(x, y)));
    }
    return;
  }
  // The source pixels: read in place for a 1:1 copy at whole pixels that stays inside
  // its source rectangle (the row's pixels as they are, the alpha forced to 255
  // without source alpha), else shaded into a row of their own.
  const uint32_t* src = nullptr;
  uint32_t force = 0;
  if (sh.kind == SH_BLIT && sh.src.format == D2_MODE_ARGB8888 && sh.dw == 16 * sh.sw && sh.dh == 16 * sh.sh &&
      !(sh.bx & 15) && !(sh.by & 15)) {
    int sy = sh.sy0 + (y - (int)(sh.by >> 4)), sx = sh.sx0 + (x0 - (int)(sh.bx >> 4));
    if (sy >= sh.sy0 && sy <= sh.sy1 && sx >= sh.sx0 && sx + n - 1 <= sh.sx1) {
      src = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(sh.src.ptr)) + (size_t)sy * sh.src.pitch + sx;
      force = sh.useAlpha ? 0 : 0xFF000000u;
    }
  }
  if (!src) {
    thread_local std::vector<uint32_t> row;
    if ((int)row.size() < n) row.resize(n);
    shadeRow(sh, y, x0, n, row.data());
    src = row.data();
  }
  int i = 0;
  if (over) {
    // Four pixels at a time in 16-bit vector lanes, one per channel: the effective
    // alpha round(round(alpha x c / 255) x sA / 255) (round(x / 255) as
    // (x + 128 + ((x + 128) >> 8)) >> 8, exact up to 255 x 255, as div255) and the
    // blend; with full coverage of opaque source pixels the effective alpha is the
    // command's. A pixel without coverage has alpha 0 and keeps its value.
    typedef uint8_t u8x16 __attribute__((vector_size(16)));
    typedef uint16_t u16x16 __attribute__((vector_size(32)));
    typedef uint32_t u32x4 __attribute__((vector_size(16)));
    uint32_t* row = reinterpret_cast<uint32_t*>(t.base) + (size_t)y * t.pitch + x0;
    const u16x16 alpha = (u16x16){} + (uint16_t)st.alpha;
    const u16x16 keep = {0xFFFF, 0xFFFF, 0xFFFF, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0,
                         0xFFFF, 0xFFFF, 0xFFFF, 0};  // the colour lanes; the alpha lane becomes a
    const u16x16 alpha_a = (alpha & ~keep);
    const u32x4 forced = (u32x4){} + force;
    auto div255v = [](u16x16& x) {  // in place: a 32-byte vector is not returned without AVX
      x += 128;
      x = (x + (x >> 8)) >> 8;
    };
    if (st.alpha != 255) {
      // Eight pixels at a time where all eight are fully covered and their texels
      // opaque (a blended copy of a screen): the effective alpha is the command's, the
      // arithmetic that of the four-pixel step below, which takes any other group.
      typedef uint8_t u8x32 __attribute__((vector_size(32)));
      typedef uint16_t u16x32 __attribute__((vector_size(64)));
      typedef uint32_t u32x8 __attribute__((vector_size(32)));
      const u16x32 keep8 = __builtin_shufflevector(keep, keep, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0,
                                                   1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
      const u16x32 a8 = (u16x32){} + (uint16_t)st.alpha;
      const u16x32 sa8 = a8 & ~keep8;
      const u16x32 d8f = (u16x32){} + (uint16_t)(255 - st.alpha);
      const u32x8 forced8 = (u32x8){} + force;
      while (i + 8 <= n) {
        uint64_t c8;
        memcpy(&c8, cov + i, 8);
        u32x8 sv;
        memcpy(&sv, src + i, 32);
        sv |= forced8;
        uint32_t sa_all = sv[0] & sv[1] & sv[2] & sv[3] & sv[4] & sv[5] & sv[6] & sv[7];
        if (c8 != ~0ull || (sa_all >> 24) != 255u) break;
        u8x32 s8, d8;
        memcpy(&s8, &sv, 32);
        memcpy(&d8, row + i, 32);
        u16x32 y16 = ((__builtin_convertvector(s8, u16x32) & keep8) | sa8) * a8 +
                     __builtin_convertvector(d8, u16x32) * d8f + 128;
        y16 = (y16 + (y16 >> 8)) >> 8;
        u8x32 o8 = __builtin_convertvector(y16, u8x32);
        memcpy(row + i, &o8, 32);
        i += 8;
      }
    }
    for (; i + 4 <= n; i += 4) {
      u32x4 sv;
      u8x16 s8, d8;
      memcpy(&sv, src + i, 16);
      sv |= forced;
      memcpy(&s8, &sv, 16);
      memcpy(&d8, row + i, 16);
      uint32_t c4;
      memcpy(&c4, cov + i, 4);
      u16x16 A, S = __builtin_convertvector(s8, u16x16) & keep;
      u32x4 sa = sv >> 24;
      if (c4 == 0xFFFFFFFFu && (sa[0] & sa[1] & sa[2] & sa[3]) == 255u) {
        if (st.alpha == 255) {  // an effective alpha of 255 writes the source as it is
          memcpy(row + i, &sv, 16);
          continue;
        }
        A = alpha;
        S |= alpha_a;
      } else {
        const uint8_t* c = cov + i;
        u8x16 c8 = {c[0], c[0], c[0], c[0], c[1], c[1], c[1], c[1], c[2], c[2], c[2], c[2], c[3], c[3], c[3], c[3]};
        u8x16 sa8 = __builtin_shufflevector(s8, s8, 3, 3, 3, 3, 7, 7, 7, 7, 11, 11, 11, 11, 15, 15, 15, 15);
        A = __builtin_convertvector(c8, u16x16) * alpha;
        div255v(A);
        A *= __builtin_convertvector(sa8, u16x16);
        div255v(A);
        S |= A & ~keep;
      }
      u16x16 y16 = S * A + __builtin_convertvector(d8, u16x16) * (255 - A) + 128;
      y16 = (y16 + (y16 >> 8)) >> 8;
      u8x16 o8 = __builtin_convertvector(y16, u8x16);
      memcpy(row + i, &o8, 16);
    }
  }
  for (; i < n; i++) {
    uint32_t c = cov[i];
    if (c == 0) continue;
    int x = x0 + i;
    uint32_t s = src[i] | force;
    uint32_t a = div255(div255(st.alpha * c) * (s >> 24));
    if (over) {
      uint32_t* px = reinterpret_cast<uint32_t*>(t.base) + (size_t)y * t.pitch + x;
      uint64_t v = spread((a << 24) | (s & 0x00FFFFFFu)) * a + spread(*px) * (255 - a) + 0x0080008000800080ull;
      *px = gather(((v + ((v >> 8) & kLanes)) >> 8) & kLanes);
      continue;
    }
    Blend1 b;
    b.set(st, s, a);
    t.store(x, y, b.apply(t.load(x, y)));
  }
}

__attribute__((target("avx2"))) void blendSpanAvx2(const d2c_state& st, const Shader& sh, const Target& t, int y,
                                                    int x0, int n, const uint8_t* cov) {
  blendSpanBody<1>(st, sh, t, y, x0, n, cov);
}
void blendSpanPlain(const d2c_state& st, const Shader& sh, const Target& t, int y, int x0, int n,
                    const uint8_t* cov) {
  blendSpanBody<0>(st, sh, t, y, x0, n, cov);
}
// Chosen at the first call (not by the loader, whose early choice the sanitizers'
// run-time does not survive).
void blendSpan(const d2c_state& st, const Shader& sh, const Target& t, int y, int x0, int n, const uint8_t* cov) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) blendSpanAvx2(st, sh, t, y, x0, n, cov);
  else blendSpanPlain(st, sh, t, y, x0, n, cov);
}

// ------------------------------------------------------------ coverage from distance
inline uint8_t cov255(double v) {
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  // lround for 0 < t < 255: t - floor(t) is exact there, so this rounds halves away
  // from zero as lround does, without the library call.
  double t = v * 255.0;
  int i = (int)t;
  return (uint8_t)(i + (t - i >= 0.5));
}

struct CoverageRule {
  bool aa;
  bool outline;
  double width;  // outline band, pixels
  uint8_t operator()(double d) const {
    if (!outline) return aa ? cov255(0.5 - d) : (d <= 0 ? 255 : 0);
    if (!aa) return (d > 0 && d <= width) ? 255 : 0;
    return cov255(std::min(0.5 - (d - width), 0.5 + d));
  }
  // The distance beyond which every pixel has coverage 0: solid, 0.5 with
  // antialiasing and 0 without; outline, the band's width plus the same.
  double reach() const { return (outline ? width : 0) + (aa ? 0.5 : 0.0); }
};

enum PartKind { P_SEGMENT, P_DISC, P_RING, P_WEDGE, P_POLYGON };

struct Part {
  PartKind kind;
  double bx0, by0, bx1, by1;  // bounds of the part (pixels)
  double cx, cy;              // segment start, disc / ring / wedge centre
  double ux, uy, len, half;   // segment: unit direction, length, half width
  double r, rw;               // radius, half ring width (ring, wedge with w > 0)
  double n1x, n1y, n2x, n2y;  // wedge: unit normals (0, 0 = always inside)
  bool either;                // wedge flag 0x40
  int nv;                     // polygon: vertices
  double vx[4], vy[4];        // polygon vertices
  double ex[4], ey[4];        // polygon: unit outward normals of the edges
};

template <PartKind K>
inline __attribute__((always_inline)) double partDistance(const Part& p, double x, double y) {
  switch (K) {
    case P_SEGMENT: {
      double dx = x - p.cx, dy = y - p.cy;
      double along = dx * p.ux + dy * p.uy;
      double across = std::fabs(dx * -p.uy + dy * p.ux);
      return std::max(std::max(-along, along - p.len), across - p.half);
    }
    case P_DISC: return std::sqrt((x - p.cx) * (x - p.cx) + (y - p.cy) * (y - p.cy)) - p.r;
    case P_RING: {
      double dist = std::sqrt((x - p.cx) * (x - p.cx) + (y - p.cy) * (y - p.cy));
      return std::max(dist - (p.r + p.rw), (p.r - p.rw) - dist);
    }
    case P_WEDGE: {
      double dx = x - p.cx, dy = y - p.cy;
      double dist = std::sqrt(dx * dx + dy * dy);
      double dr = p.rw > 0 ? std::max(dist - (p.r + p.rw), (p.r - p.rw) - dist) : dist - p.r;
      double d1 = -(p.n1x * dx + p.n1y * dy), d2 = -(p.n2x * dx + p.n2y * dy);
      double dh = p.either ? std::min(d1, d2) : std::max(d1, d2);
      return std::max(dr, dh);
    }
    case P_POLYGON: {
      double d = -1e300;
      for (int i = 0; i < p.nv; i++) d = std::max(d, (x - p.vx[i]) * p.ex[i] + (y - p.vy[i]) * p.ey[i]);
      return d;
    }
  }
  return 1e300;
}

// Columns [x, end) of row cy evaluated for one part, with its distance chosen once for
// the run: solid coverage keeps the largest of the parts', the outline band the
// smallest distance (cov and dist point at column x).
template <PartKind K>
void evaluateRun(const Part& p, double cy, int x, int end, const CoverageRule& rule, bool solid, uint8_t* cov,
                 double* dist) {
  for (int i = 0; i < end - x; i++) {
    double d = partDistance<K>(p, x + i + 0.5, cy);
    if (solid) {
      uint8_t c = rule(d);
      if (c > cov[i]) cov[i] = c;
    } else if (d < dist[i]) {
      dist[i] = d;
    }
  }
}
void evaluateRun(const Part& p, double cy, int x, int end, const CoverageRule& rule, bool solid, uint8_t* cov,
                 double* dist) {
  if (x >= end) return;
  switch (p.kind) {
    case P_SEGMENT: evaluateRun<P_SEGMENT>(p, cy, x, end, rule, solid, cov, dist); break;
    case P_DISC: evaluateRun<P_DISC>(p, cy, x, end, rule, solid, cov, dist); break;
    case P_RING: evaluateRun<P_RING>(p, cy, x, end, rule, solid, cov, dist); break;
    case P_WEDGE: evaluateRun<P_WEDGE>(p, cy, x, end, rule, solid, cov, dist); break;
    case P_POLYGON: evaluateRun<P_POLYGON>(p, cy, x, end, rule, solid, cov, dist); break;
  }
}

struct RowScratch {
  std::vector<double> dist;
  std::vector<uint8_t> cov;
  void size(int n) {
    if ((int)dist.size() < n) {
      dist.resize(n);
      cov.resize(n);
    }
  }
};
thread_local RowScratch t_rows;

// The box of the points within reach of a part, by its own distance. For a round part
// that is its box widened by reach; a segment's and a convex polygon's distance is the
// largest of their edge distances, so the points within reach form the shape offset
// with mitred corners, which reaches past the box of the corners plus reach at sharp
// corners. A polygon that is not convex gets no bounds (the clip and the per-row
// edge test limit it).
struct Box {
  double x0, y0, x1, y1;
};
Box reachBox(const Part& p, double reach) {
  if (p.kind == P_SEGMENT) {
    double nx = -p.uy, ny = p.ux, a = p.half + reach;
    double sx = p.cx - reach * p.ux, sy = p.cy - reach * p.uy;
    double l = p.len + 2 * reach;
    double xs[4] = {sx + a * nx, sx - a * nx, sx + l * p.ux + a * nx, sx + l * p.ux - a * nx};
    double ys[4] = {sy + a * ny, sy - a * ny, sy + l * p.uy + a * ny, sy + l * p.uy - a * ny};
    return Box{*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
               *std::max_element(ys, ys + 4)};
  }
  if (p.kind == P_POLYGON) {
    const Box none{-1e300, -1e300, 1e300, 1e300};
    Box b{1e300, 1e300, -1e300, -1e300};
    // Outward normals turn one way round a convex polygon: the cross product of
    // consecutive ones keeps its sign (or they point alike on a straight corner).
    double turn = 0;
    for (int i = 0; i < p.nv; i++) {
      int h = (i + p.nv - 1) % p.nv;
      double cross = p.ex[h] * p.ey[i] - p.ey[h] * p.ex[i];
      if (cross * turn < 0) return none;
      if (turn == 0) turn = cross;
    }
    for (int i = 0; i < p.nv; i++) {
      int h = (i + p.nv - 1) % p.nv;
      double dot = p.ex[h] * p.ex[i] + p.ey[h] * p.ey[i];
      double cross = p.ex[h] * p.ey[i] - p.ey[h] * p.ex[i];
      if ((cross == 0 && dot <= 0) || 1 + dot < 1e-9) return none;
      double t = reach / (1 + dot);
      double x = p.vx[i] + t * (p.ex[h] + p.ex[i]), y = p.vy[i] + t * (p.ey[h] + p.ey[i]);
      if (!std::isfinite(x) || !std::isfinite(y)) return none;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
    }
    return b;
  }
  return Box{p.bx0 - reach, p.by0 - reach, p.bx1 + reach, p.by1 + reach};
}

Rect boundsOf(const Box* boxes, int n, const Rect& clip) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (int i = 0; i < n; i++) {
    x0 = std::min(x0, boxes[i].x0);
    y0 = std::min(y0, boxes[i].y0);
    x1 = std::max(x1, boxes[i].x1);
    y1 = std::max(y1, boxes[i].y1);
  }
  Rect r{(int)std::max<double>(std::floor(x0), clip.x0), (int)std::max<double>(std::floor(y0), clip.y0),
         (int)std::min<double>(std::ceil(x1) + 1, clip.x1), (int)std::min<double>(std::ceil(y1) + 1, clip.y1)};
  return r;
}

// Coverage of one shape (the union of its parts) into the core, row by row.
// Columns of row cy where a round part must be evaluated (its radius bounds widened by
// reach) and where it certainly covers (distance at most -0.5, which every coverage
// rule maps like a distance far inside). Margins keep both sets conservative, so the
// result is the pixel-by-pixel evaluation's.
struct RowSpans {
  int n = 0, ni = 0;
  int ea[4], eb[4];  // evaluate [ea, eb), in increasing order
  int ia[4], ib[4];  // inside [ia, ib), in increasing order
};

constexpr double kEps = 1e-6;

// Columns whose centre lies within [c - h, c + h], or outside (c - h, c + h) when
// outer is false, split in a left and a right interval.
void columnsWithin(double c, double h, int* a, int* b) {
  *a = (int)std::ceil(c - h - 0.5);
  *b = (int)std::floor(c + h - 0.5) + 1;
}

// Columns [*a, *b) whose centre X has nx (X - cx) >= rest: a half-line, all or none.
// Widened by a column of margin (grow, for columns that may have coverage) or narrowed
// to those certainly inside, so that either use stays conservative.
void halfLineColumns(double cx, double nx, double rest, bool grow, int* a, int* b) {
  constexpr int kFar = 1 << 30;
  *a = -kFar;
  *b = kFar;
  if (std::fabs(nx) < 1e-12) {
    if (rest > 0) *a = *b = 0;  // never
    return;
  }
  double t = cx + rest / nx;
  if (!(std::fabs(t) < kFar / 2)) {
    if ((nx > 0) == (t > 0)) *a = *b = 0;
    return;
  }
  if (nx > 0)
    *a = grow ? (int)std::ceil(t - 0.5 - kEps) - 1 : (int)std::ceil(t - 0.5 + kEps);
  else
    *b = grow ? (int)std::floor(t - 0.5 + kEps) + 2 : (int)std::floor(t - 0.5 - kEps) + 1;
}

// The half-lines of columns [h1a, h1b) and [h2a, h2b) united (flag 0x40) or
// intersected, as one or two increasing intervals; returns their count.
int combineHalfLines(bool either, int h1a, int h1b, int h2a, int h2b, int* ha, int* hb) {
  if (!either) {
    ha[0] = std::max(h1a, h2a);
    hb[0] = std::min(h1b, h2b);
    return 1;
  }
  bool first = h1a <= h2a;
  ha[0] = first ? h1a : h2a;
  hb[0] = first ? h1b : h2b;
  ha[1] = first ? h2a : h1a;
  hb[1] = first ? h2b : h1b;
  if (ha[1] > hb[0]) return 2;
  hb[0] = std::max(hb[0], hb[1]);  // overlapping half-lines make one interval
  return 1;
}

// The non-empty pairwise intersections of two increasing lists of disjoint intervals:
// those within one interval of the first list come before those within the next, so
// they come out increasing, as the walk along a row needs.
int intersectIntervals(const int* ra, const int* rb, int nr, const int* ha, const int* hb, int nh, int* oa, int* ob) {
  int n = 0;
  for (int i = 0; i < nr; i++)
    for (int j = 0; j < nh; j++) {
      int a = std::max(ra[i], ha[j]), b = std::min(rb[i], hb[j]);
      if (a < b) {
        oa[n] = a;
        ob[n] = b;
        n++;
      }
    }
  return n;
}

// Narrows a wedge's columns to evaluate to those within reach of its half-planes: a
// column where the half-plane term is beyond reach (for both normals with flag 0x40,
// for either without) is beyond reach of the wedge, whatever its radius, and has no
// coverage. So only the bands along the two straight edges are evaluated, not the
// whole chord of the circle. One column of margin keeps it conservative.
void wedgeReach(const Part& p, double dy, double reach, RowSpans* rs) {
  // Columns whose centre X has -(n . (X - cx, dy)) <= reach, that is n.x (X - cx) >=
  // -(reach + n.y dy).
  int h1a, h1b, h2a, h2b;
  halfLineColumns(p.cx, p.n1x, -(reach + kEps) - p.n1y * dy, true, &h1a, &h1b);
  halfLineColumns(p.cx, p.n2x, -(reach + kEps) - p.n2y * dy, true, &h2a, &h2b);
  int ha[2], hb[2];
  int nh = combineHalfLines(p.either, h1a, h1b, h2a, h2b, ha, hb);
  int ea[2], eb[2], ne = rs->n;
  for (int i = 0; i < ne; i++) {
    ea[i] = rs->ea[i];
    eb[i] = rs->eb[i];
  }
  rs->n = intersectIntervals(ea, eb, ne, ha, hb, nh, rs->ea, rs->eb);
}

void roundSpans(const Part& p, double cy, double reach, RowSpans* rs) {
  double dy = cy - p.cy, dy2 = dy * dy;
  double ro = (p.kind == P_DISC || (p.kind == P_WEDGE && p.rw <= 0)) ? p.r : p.r + p.rw;
  double ri = (p.kind == P_DISC || (p.kind == P_WEDGE && p.rw <= 0)) ? -1 : p.r - p.rw;
  double outer = ro + reach + kEps;
  if (outer * outer <= dy2) return;
  int a, b;
  columnsWithin(p.cx, std::sqrt(outer * outer - dy2) + kEps, &a, &b);
  double hole = ri - reach - kEps;
  if (hole > 0 && hole * hole > dy2) {
    int ha, hb;
    columnsWithin(p.cx, std::sqrt(hole * hole - dy2) - kEps, &ha, &hb);
    rs->ea[0] = a;
    rs->eb[0] = std::max(a, ha);
    rs->ea[1] = std::min(b, hb);
    rs->eb[1] = b;
    rs->n = 2;
  } else {
    rs->ea[0] = a;
    rs->eb[0] = b;
    rs->n = 1;
  }
  if (p.kind == P_WEDGE) wedgeReach(p, dy, reach, rs);
  // Inside the radius bounds.
  int ra[2], rb[2], nr = 0;
  double in = ro - 0.5 - kEps;
  if (in <= 0 || in * in <= dy2) return;
  int fa, fb;
  columnsWithin(p.cx, std::sqrt(in * in - dy2) - kEps, &fa, &fb);
  double inner = ri + 0.5 + kEps;
  if (ri >= 0 && inner * inner > dy2) {
    int ga, gb;
    columnsWithin(p.cx, std::sqrt(inner * inner - dy2) + kEps, &ga, &gb);
    // Outside the inner circle, one column of margin on each side.
    ra[0] = fa;
    rb[0] = std::min(fb, ga - 1);
    ra[1] = std::max(fa, gb + 1);
    rb[1] = fb;
    nr = 2;
  } else {
    ra[0] = fa;
    rb[0] = fb;
    nr = 1;
  }
  if (p.kind != P_WEDGE) {
    for (int i = 0; i < nr; i++) {
      rs->ia[i] = ra[i];
      rs->ib[i] = rb[i];
    }
    rs->ni = nr;
    return;
  }
  // A wedge is inside where its half-planes are too: n . p >= 0.5 holds on a half-line
  // of columns for each normal (both of them, or either with flag 0x40).
  int h1a, h1b, h2a, h2b;
  halfLineColumns(p.cx, p.n1x, 0.5 + kEps - p.n1y * dy, false, &h1a, &h1b);
  halfLineColumns(p.cx, p.n2x, 0.5 + kEps - p.n2y * dy, false, &h2a, &h2b);
  int ha[2], hb[2];
  int nh = combineHalfLines(p.either, h1a, h1b, h2a, h2b, ha, hb);
  rs->ni += intersectIntervals(ra, rb, nr, ha, hb, nh, rs->ia + rs->ni, rs->ib + rs->ni);
}

// The centres X on row cy where every edge term of a segment or polygon (the distance
// is the largest of them) is at most extra: [*lo, *hi], false when there are none.
bool straightRange(const Part& p, double cy, double extra, double* lo, double* hi) {
  *lo = -1e300;
  *hi = 1e300;
  bool none = false;
  // Edge term nx * X + k must be at most limit.
  auto edge = [&](double nx, double k, double limit) {
    if (nx > 1e-12)
      *hi = std::min(*hi, (limit - k) / nx);
    else if (nx < -1e-12)
      *lo = std::max(*lo, (limit - k) / nx);
    else if (k > limit + kEps)
      none = true;  // parallel to the row and beyond the limit everywhere on it
  };
  double dy = cy - p.cy;
  if (p.kind == P_SEGMENT) {
    double along0 = -p.cx * p.ux + dy * p.uy, across0 = p.cx * p.uy + dy * p.ux;
    edge(-p.ux, -along0, extra);
    edge(p.ux, along0 - p.len, extra);
    edge(-p.uy, across0, p.half + extra);
    edge(p.uy, -across0, p.half + extra);
  } else {
    for (int i = 0; i < p.nv; i++) edge(p.ex[i], -p.vx[i] * p.ex[i] + (cy - p.vy[i]) * p.ey[i], extra);
  }
  return !none && !(*lo > *hi);
}

// Narrows the columns [*a, *b) of row cy that a segment or polygon must evaluate to
// those whose centre lies within reach of every edge line (no pixel farther than reach
// has coverage), and gives the columns certainly inside (every edge term at most
// -0.5). One column of margin on each side keeps both conservative.
void straightSpan(const Part& p, double cy, double reach, int* a, int* b, RowSpans* rs) {
  double lo, hi;
  bool any = straightRange(p, cy, reach + kEps, &lo, &hi);
  if (!std::isfinite(lo) || !std::isfinite(hi)) return;  // leave the whole range
  if (!any) {
    *b = *a;
    return;
  }
  double na = std::floor(lo - 0.5) - 1, nb = std::ceil(hi - 0.5) + 2;
  if (na > *a) *a = na < *b ? (int)na : *b;
  if (nb < *b) *b = nb > *a ? (int)nb : *a;
  if (straightRange(p, cy, -0.5 - kEps, &lo, &hi) && lo > -1e9 && hi < 1e9) {
    int ia = (int)std::ceil(lo - 0.5) + 1, ib = (int)std::floor(hi - 0.5);
    if (ia < ib) {
      rs->ia[0] = ia;
      rs->ib[0] = ib;
      rs->ni = 1;
    }
  }
}

// Coverage of one shape (the union of its parts) into the core, row by row.
void fillShape(const d2c_state& st, const Shader& sh, const Part* parts, int n) {
  Rect clip = clipOf(st);
  if (clip.empty() || n <= 0) return;
  CoverageRule rule{st.antialias != 0, st.renderMode == D2_RM_OUTLINE, st.outlineWidth / 16.0};
  thread_local std::vector<Box> boxes;
  if ((int)boxes.size() < n) boxes.resize(n);
  for (int i = 0; i < n; i++) boxes[i] = reachBox(parts[i], rule.reach());
  Rect r = boundsOf(boxes.data(), n, clip);
  if (r.empty()) return;
  Target t = targetOf(st);
  int w = r.x1 - r.x0;
  t_rows.size(w);
  double* dist = t_rows.dist.data();
  uint8_t* cov = t_rows.cov.data();
  double reach = rule.reach();
  const bool solid = !rule.outline;
  const uint8_t inside = rule(-1e300);
  // Blends the touched columns [lo, hi) of row y and starts an empty range.
  auto emit = [&](int y, int& lo, int& hi) {
    if (lo < hi) {
      if (!solid)
        for (int x = lo; x < hi; x++) cov[x - r.x0] = rule(dist[x - r.x0]);
      blendSpan(st, sh, t, y, lo, hi - lo, cov + (lo - r.x0));
    }
    lo = r.x1;
    hi = r.x0;
  };
  for (int y = r.y0; y < r.y1; y++) {
    double cy = y + 0.5;
    int lo = r.x1, hi = r.x0;  // columns touched
    for (int i = 0; i < n; i++) {
      const Part& p = parts[i];
      const Box& box = boxes[i];
      if (cy < box.y0 || cy > box.y1) continue;
      RowSpans rs;
      if (p.kind == P_DISC || p.kind == P_RING || p.kind == P_WEDGE) {
        roundSpans(p, cy, reach, &rs);
      } else {
        rs.n = 1;
        rs.ea[0] = (int)std::max<double>(std::floor(box.x0), r.x0);
        rs.eb[0] = (int)std::min<double>(std::ceil(box.x1) + 1, r.x1);
        straightSpan(p, cy, reach, &rs.ea[0], &rs.eb[0], &rs);
      }
      for (int k = 0; k < rs.n; k++) {
        int xa = std::max(r.x0, rs.ea[k]), xb = std::min(r.x1, rs.eb[k]);
        if (xa >= xb) continue;
        if (xa < lo || xb > hi) {
          // Widen the touched range, resetting the new columns.
          int nlo = std::min(lo, xa), nhi = std::max(hi, xb);
          auto reset = [&](int a, int b) {
            if (solid)
              std::fill(cov + (a - r.x0), cov + (b - r.x0), 0);
            else
              std::fill(dist + (a - r.x0), dist + (b - r.x0), 1e300);
          };
          if (lo >= hi) {
            reset(nlo, nhi);
          } else {
            reset(nlo, lo);
            reset(hi, nhi);
          }
          lo = nlo;
          hi = nhi;
        }
        // Walk [xa, xb): columns certainly inside take the far-inside value, the rest are
        // evaluated. Solid coverage falls as the distance grows, so the union's coverage
        // is the largest of its parts'; the outline band is not monotonic and keeps the
        // smallest distance instead.
        int x = xa;
        for (int k2 = 0; k2 <= rs.ni; k2++) {
          int ia = k2 < rs.ni ? std::clamp(rs.ia[k2], x, xb) : xb;
          int ib = k2 < rs.ni ? std::clamp(rs.ib[k2], ia, xb) : xb;
          evaluateRun(p, cy, x, ia, rule, solid, cov + (x - r.x0), dist + (x - r.x0));
          x = std::max(x, ia);
          if (solid)
            std::fill(cov + (ia - r.x0), cov + (ib - r.x0), inside);
          else
            std::fill(dist + (ia - r.x0), dist + (ib - r.x0), -1e300);
          x = std::max(x, ib);
        }
        // A single part's intervals of a row are disjoint and increasing: each is
        // blended on its own, so that the hole of a ring (or the gap between the
        // sides of a thin arc) is neither cleared nor scanned. Columns between them
        // have no coverage, so the pixels are those of one blend over the row.
        if (n == 1) emit(y, lo, hi);
      }
    }
    emit(y, lo, hi);
  }
}

// ------------------------------------------------------------ parts of the primitives
constexpr double kPx = 1.0 / 16.0;

Part segmentPart(double x1, double y1, double x2, double y2, double half) {
  Part p{};
  p.kind = P_SEGMENT;
  double dx = x2 - x1, dy = y2 - y1;
  p.len = std::sqrt(dx * dx + dy * dy);
  p.cx = x1;
  p.cy = y1;
  p.ux = dx / p.len;
  p.uy = dy / p.len;
  p.half = half;
  p.bx0 = std::min(x1, x2) - half;
  p.bx1 = std::max(x1, x2) + half;
  p.by0 = std::min(y1, y2) - half;
  p.by1 = std::max(y1, y2) + half;
  return p;
}

Part discPart(double cx, double cy, double r) {
  Part p{};
  p.kind = P_DISC;
  p.cx = cx;
  p.cy = cy;
  p.r = r;
  p.bx0 = cx - r;
  p.bx1 = cx + r;
  p.by0 = cy - r;
  p.by1 = cy + r;
  return p;
}

Part roundPart(const int32_t* q, PartKind ring) {
  double cx = q[0] * kPx, cy = q[1] * kPx, r = q[2] * kPx, w = q[3] * kPx;
  Part p = discPart(cx, cy, w > 0 ? r + w / 2 : r);
  if (w > 0) {
    p.kind = ring;
    p.r = r;
    p.rw = w / 2;
  } else if (ring == P_WEDGE) {
    p.kind = P_WEDGE;
    p.r = r;
    p.rw = 0;
  }
  return p;
}

void unitNormal(int32_t nx, int32_t ny, double* ox, double* oy) {
  double x = nx / 65536.0, y = ny / 65536.0, l = std::sqrt(x * x + y * y);
  if (l == 0) {
    *ox = *oy = 0;
    return;
  }
  *ox = x / l;
  *oy = y / l;
}

// A convex polygon of 3 or 4 vertices (either winding); false when degenerate. A
// vertex repeated next to itself bounds nothing and is dropped (its edge of length 0
// would put every pixel at distance 0 at least).
bool polygonPart(const double* xs0, const double* ys0, int nv0, Part* out) {
  double xs[4], ys[4];
  int nv = 0;
  for (int i = 0; i < nv0 && i < 4; i++) {
    int j = (i + 1) % nv0;
    if (xs0[i] == xs0[j] && ys0[i] == ys0[j]) continue;
    xs[nv] = xs0[i];
    ys[nv] = ys0[i];
    nv++;
  }
  if (nv < 3) return false;
  double area = 0;
  for (int i = 0; i < nv; i++) {
    int j = (i + 1) % nv;
    area += xs[i] * ys[j] - xs[j] * ys[i];
  }
  if (area == 0 || !std::isfinite(area)) return false;
  Part p{};
  p.kind = P_POLYGON;
  p.nv = nv;
  p.bx0 = p.by0 = 1e300;
  p.bx1 = p.by1 = -1e300;
  for (int i = 0; i < nv; i++) {
    int j = (i + 1) % nv;
    double ex = xs[j] - xs[i], ey = ys[j] - ys[i], l = std::sqrt(ex * ex + ey * ey);
    p.vx[i] = xs[i];
    p.vy[i] = ys[i];
    if (l == 0) {
      p.ex[i] = p.ey[i] = 0;
    } else {
      // Outward normal: to the right of the edge for counter-clockwise order (y down).
      double s = area > 0 ? 1.0 : -1.0;
      p.ex[i] = s * ey / l;
      p.ey[i] = -s * ex / l;
    }
    p.bx0 = std::min(p.bx0, xs[i]);
    p.bx1 = std::max(p.bx1, xs[i]);
    p.by0 = std::min(p.by0, ys[i]);
    p.by1 = std::max(p.by1, ys[i]);
  }
  *out = p;
  return true;
}

void triangle(const d2c_state& st, const Shader& sh, const int16_t* a, const int16_t* b, const int16_t* c) {
  double xs[3] = {a[0] * kPx, b[0] * kPx, c[0] * kPx}, ys[3] = {a[1] * kPx, b[1] * kPx, c[1] * kPx};
  Part p;
  if (polygonPart(xs, ys, 3, &p)) fillShape(st, sh, &p, 1);
}

// ------------------------------------------------------------ area generators
// Overlap of pixel x (16 steps) with [a, a + w) in 1/16 pixel.
inline int overlap16(int px, int64_t a, int64_t w) {
  int64_t lo = std::max<int64_t>(16 * (int64_t)px, a), hi = std::min<int64_t>(16 * (int64_t)px + 16, a + w);
  return hi > lo ? (int)(hi - lo) : 0;
}
// Coverage of pixel (x, y) by the box: area product with antialiasing, centre test
// without.
inline uint32_t boxCoverage(bool aa, int ox, int oy) { return aa ? (255u * ox * oy + 128) / 256 : 0; }

void fillBox(const d2c_state& st, const Shader& sh, int64_t bx, int64_t by, int64_t bw, int64_t bh) {
  Rect clip = clipOf(st);
  if (clip.empty() || bw < 0 || bh < 0) return;
  bool aa = st.antialias != 0;
  bool outline = st.renderMode == D2_RM_OUTLINE;
  int64_t ow = outline ? st.outlineWidth : 0;
  int64_t ex = bx - ow, ey = by - ow, ew = bw + 2 * ow, eh = bh + 2 * ow;  // outer edge
  Rect r{(int)std::max<int64_t>(ex >> 4, clip.x0), (int)std::max<int64_t>(ey >> 4, clip.y0),
         (int)std::min<int64_t>(((ex + ew) >> 4) + 1, clip.x1), (int)std::min<int64_t>(((ey + eh) >> 4) + 1, clip.y1)};
  if (r.empty()) return;
  Target t = targetOf(st);
  int w = r.x1 - r.x0;
  t_rows.size(w);
  uint8_t* cov = t_rows.cov.data();
  auto inside = [](int p, int64_t a, int64_t len) {
    int64_t c = 16 * (int64_t)p + 8;
    return c >= a && c <= a + len;
  };
  // The x overlaps and centre tests depend on the column only.
  thread_local std::vector<uint8_t> oxE, oxB, inX;
  if ((int)oxE.size() < w) {
    oxE.resize(w);
    oxB.resize(w);
    inX.resize(w);
  }
  for (int x = r.x0; x < r.x1; x++) {
    oxE[x - r.x0] = (uint8_t)overlap16(x, ex, ew);
    oxB[x - r.x0] = (uint8_t)overlap16(x, bx, bw);
    inX[x - r.x0] = (uint8_t)((inside(x, ex, ew) ? 1 : 0) | (inside(x, bx, bw) ? 2 : 0));
  }
  int lastE = -1, lastB = -1;
  for (int y = r.y0; y < r.y1; y++) {
    int oyE = overlap16(y, ey, eh), oyB = overlap16(y, by, bh);
    bool inYE = inside(y, ey, eh), inYB = inside(y, by, bh);
    int keyE = aa ? oyE : (inYE ? 1 : 0), keyB = aa ? oyB : (inYB ? 1 : 0);
    if (keyE != lastE || keyB != lastB) {  // rows of the same overlaps share their coverage
      for (int i = 0; i < w; i++) {
        uint32_t c;
        if (aa) {
          c = boxCoverage(true, oxE[i], oyE);
          if (outline) c -= boxCoverage(true, oxB[i], oyB);
        } else {
          bool inE = inYE && (inX[i] & 1);
          bool inB = inYB && (inX[i] & 2);
          c = (outline ? (inE && !inB) : inE) ? 255 : 0;
        }
        cov[i] = (uint8_t)c;
      }
      lastE = keyE;
      lastB = keyB;
    }
    blendSpan(st, sh, t, y, r.x0, w, cov);
  }
}

Shader shaderOf(const d2c_state& st) {
  Shader s{};
  s.color = st.color[0] & 0x00FFFFFFu;
  if (st.fillMode == D2_FM_TEXTURE && st.texture.ptr != 0) {
    s.kind = SH_TEXTURE;
    s.tex = st.texture;
    s.fx = (st.textureMode & D2_TM_FILTERX) != 0;
    s.fy = (st.textureMode & D2_TM_FILTERY) != 0;
    s.mapX = st.mapping[0];
    s.mapY = st.mapping[1];
    s.u0 = st.mapping[2];
    s.v0 = st.mapping[3];
    s.dxu = st.mapping[4];
    s.dyu = st.mapping[5];
    s.dxv = st.mapping[6];
    s.dyv = st.mapping[7];
    memcpy(s.op, st.textureOp, 4);
  } else {
    s.kind = SH_SOLID;
    s.full.set(st, s.color, st.alpha);
    s.constant = s.full.fd == 0 && s.full.fda == 0;
    s.value = s.full.apply(0);
  }
  return s;
}

// ------------------------------------------------------------ commands
void runClear(const d2c_cmd* c) {
  Rect r = clipOf(c->st);
  if (r.empty()) return;
  Target t = targetOf(c->st);
  uint32_t v = (uint32_t)c->p[0];
  for (int y = r.y0; y < r.y1; y++) {
    if (t.is565) {
      uint16_t* row = reinterpret_cast<uint16_t*>(t.base) + (size_t)y * t.pitch;
      std::fill(row + r.x0, row + r.x1, pack565(v));
    } else {
      uint32_t* row = reinterpret_cast<uint32_t*>(t.base) + (size_t)y * t.pitch;
      fill32(row + r.x0, (size_t)(r.x1 - r.x0), v);
    }
  }
}

// 1:1 opaque copy of ARGB texels at whole pixels: the core's result is the texel with
// alpha 255 whenever the effective alpha is 255 and the factors keep the source.
bool blitCopyFast(const d2c_state& st, const Shader& sh) {
  auto keeps = [](const uint8_t* f) {
    return (f[0] == D2_BM_ONE || f[0] == D2_BM_ALPHA) && (f[1] == D2_BM_ZERO || f[1] == D2_BM_ONE_MINUS_ALPHA);
  };
  if (st.target.format != D2_MODE_ARGB8888 || sh.src.format != D2_MODE_ARGB8888 || sh.useAlpha || st.alpha != 255 ||
      st.renderMode == D2_RM_OUTLINE || !keeps(st.blendColor) || !keeps(st.blendAlpha))
    return false;
  if (sh.dw != sh.sw * 16 || sh.dh != sh.sh * 16 || (sh.bx & 15) || (sh.by & 15)) return false;
  Rect clip = clipOf(st);
  int dx = (int)(sh.bx >> 4), dy = (int)(sh.by >> 4);
  Rect r{std::max(clip.x0, dx), std::max(clip.y0, dy), std::min<int>(clip.x1, dx + (int)sh.sw),
         std::min<int>(clip.y1, dy + (int)sh.sh)};
  if (r.empty()) return true;
  Target t = targetOf(st);
  const uint32_t* src = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(sh.src.ptr));
  for (int y = r.y0; y < r.y1; y++) {
    uint32_t* d = reinterpret_cast<uint32_t*>(t.base) + (size_t)y * t.pitch + r.x0;
    const uint32_t* s = src + (size_t)(sh.sy0 + y - dy) * sh.src.pitch + (sh.sx0 + r.x0 - dx);
    int n = r.x1 - r.x0, i = 0;
    typedef uint32_t v4 __attribute__((vector_size(16)));
    const v4 opaque = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
    for (; i + 4 <= n; i += 4) {
      v4 v;
      memcpy(&v, s + i, sizeof(v));
      v |= opaque;
      memcpy(d + i, &v, sizeof(v));
    }
    for (; i < n; i++) d[i] = s[i] | 0xFF000000u;
  }
  return true;
}

void runBlit(const d2c_cmd* c) {
  const d2c_state& st = c->st;
  const d2c_surface& src = st.blitSource;
  int32_t sw = c->p[0], shh = c->p[1], sx = c->p[2], sy = c->p[3];
  int32_t dw = c->p[4], dh = c->p[5], dx = c->p[6], dy = c->p[7];
  uint32_t flags = (uint32_t)c->p[8];
  if (src.ptr == 0 || sw <= 0 || shh <= 0 || dw <= 0 || dh <= 0) return;
  // The source rectangle must lie within the source surface.
  if (sx < 0 || sy < 0 || (int64_t)sx + sw > src.width || (int64_t)sy + shh > src.height) return;
  Shader s{};
  s.kind = SH_BLIT;
  s.color = st.color[0] & 0x00FFFFFFu;
  s.src = src;
  s.sx0 = sx;
  s.sy0 = sy;
  s.sx1 = sx + sw - 1;
  s.sy1 = sy + shh - 1;
  s.bx = dx;
  s.by = dy;
  s.dw = dw;
  s.dh = dh;
  s.sw = sw;
  s.sh = shh;
  s.fx = (flags & D2_BF_FILTERX) != 0;
  s.fy = (flags & D2_BF_FILTERY) != 0;
  s.colorize = (flags & D2_BF_COLORIZE) != 0;
  s.useAlpha = (flags & D2_BF_USEALPHA) != 0;
  if (blitCopyFast(st, s)) return;
  d2c_state solid = st;
  solid.renderMode = D2_RM_SOLID;
  fillBox(solid, s, dx, dy, dw, dh);
}

void runPolyline(const d2c_cmd* c) {
  const int16_t* xy = reinterpret_cast<const int16_t*>(c + 1);
  uint32_t n = c->points;
  double half = c->p[1] * kPx / 2;
  bool closed = (c->p[2] & D2_LE_CLOSED) != 0 && n >= 3;
  if (n < 2 || half < 0) return;
  std::vector<Part> parts;
  parts.reserve(2 * n + 1);
  uint32_t segs = closed ? n : n - 1;
  for (uint32_t i = 0; i < segs; i++) {
    const int16_t* a = xy + 2 * i;
    const int16_t* b = xy + 2 * ((i + 1) % n);
    if (a[0] == b[0] && a[1] == b[1]) continue;
    parts.push_back(segmentPart(a[0] * kPx, a[1] * kPx, b[0] * kPx, b[1] * kPx, half));
  }
  // Round joins where two segments meet.
  for (uint32_t i = closed ? 0 : 1; i < (closed ? n : n - 1); i++)
    parts.push_back(discPart(xy[2 * i] * kPx, xy[2 * i + 1] * kPx, half));
  fillShape(c->st, shaderOf(c->st), parts.data(), (int)parts.size());
}

void runTriangles(const d2c_cmd* c) {
  const int16_t* xy = reinterpret_cast<const int16_t*>(c + 1);
  Shader sh = shaderOf(c->st);
  uint32_t count = (uint32_t)c->p[0];
  for (uint32_t i = 0; i < count; i++) {
    const int16_t *a, *b, *d;
    if (c->kind == D2C_TRILIST) {
      if (3 * i + 2 >= c->points) break;
      a = xy + 6 * i;
      b = a + 2;
      d = a + 4;
    } else if (c->kind == D2C_TRIFAN) {
      if (i + 2 >= c->points) break;
      a = xy;
      b = xy + 2 * (i + 1);
      d = xy + 2 * (i + 2);
    } else {
      if (i + 2 >= c->points) break;
      a = xy + 2 * i;
      b = a + 2;
      d = a + 4;
    }
    triangle(c->st, sh, a, b, d);
  }
}

// ------------------------------------------------------------ trace
std::mutex g_traceLock;
std::vector<d2_trace_t> g_trace;
size_t g_traceNext, g_traceKept;
std::atomic<bool> g_traceOn{false};

void traceAdd(const d2c_cmd* c) {
  std::lock_guard<std::mutex> l(g_traceLock);
  if (g_trace.empty()) return;
  d2_trace_t& e = g_trace[g_traceNext];
  e.kind = c->kind;
  e.st = c->st;
  memcpy(e.p, c->p, sizeof(e.p));
  e.points = c->points;
  g_traceNext = (g_traceNext + 1) % g_trace.size();
  if (g_traceKept < g_trace.size()) g_traceKept++;
}

}  // namespace

void d2core_run(const d2c_cmd* c) {
  if (g_traceOn.load(std::memory_order_relaxed)) traceAdd(c);
  const d2c_state& st = c->st;
  if (st.target.ptr == 0) return;
  const int32_t* q = c->p;
  switch (c->kind) {
    case D2C_CLEAR: runClear(c); break;
    case D2C_BOX: fillBox(st, shaderOf(st), q[0], q[1], q[2], q[3]); break;
    case D2C_LINE: {
      double x1 = q[0] * kPx, y1 = q[1] * kPx, x2 = q[2] * kPx, y2 = q[3] * kPx;
      if ((q[0] == q[2] && q[1] == q[3]) || q[4] < 0) break;
      Part p = segmentPart(x1, y1, x2, y2, q[4] * kPx / 2);
      fillShape(st, shaderOf(st), &p, 1);
      break;
    }
    case D2C_CIRCLE: {
      if (q[2] < 0 || q[3] < 0) break;
      Part p = roundPart(q, P_RING);
      fillShape(st, shaderOf(st), &p, 1);
      break;
    }
    case D2C_WEDGE: {
      if (q[2] < 0 || q[3] < 0) break;
      Part p = roundPart(q, P_WEDGE);
      unitNormal(q[4], q[5], &p.n1x, &p.n1y);
      unitNormal(q[6], q[7], &p.n2x, &p.n2y);
      p.either = (q[8] & D2_WF_CONCAVE) != 0;
      fillShape(st, shaderOf(st), &p, 1);
      break;
    }
    case D2C_POLYLINE: runPolyline(c); break;
    case D2C_TRILIST:
    case D2C_TRIFAN:
    case D2C_TRISTRIP: runTriangles(c); break;
    case D2C_QUAD: {
      double xs[4] = {q[0] * kPx, q[2] * kPx, q[4] * kPx, q[6] * kPx};
      double ys[4] = {q[1] * kPx, q[3] * kPx, q[5] * kPx, q[7] * kPx};
      Part p;
      if (polygonPart(xs, ys, 4, &p)) fillShape(st, shaderOf(st), &p, 1);
      break;
    }
    case D2C_BLIT: runBlit(c); break;
    default: break;
  }
}

void d2core_runBlock(uint32_t blockAddress) {
  d2core_runBlockAt(reinterpret_cast<const d2c_block*>(static_cast<uintptr_t>(blockAddress)));
}

void d2core_runBlockAt(const d2c_block* b) {
  if (b == nullptr || b->magic != D2C_BLOCK_MAGIC) return;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b + 1);
  uint32_t off = 0;
  for (uint32_t i = 0; i < b->commands && off + sizeof(d2c_cmd) <= b->used; i++) {
    const d2c_cmd* c = reinterpret_cast<const d2c_cmd*>(p + off);
    if (c->bytes < sizeof(d2c_cmd) || c->bytes > b->used - off) break;
    d2core_run(c);
    off += c->bytes;
  }
}

void d2core_traceEnable(int capacity) {
  std::lock_guard<std::mutex> l(g_traceLock);
  g_trace.assign(capacity > 0 ? (size_t)capacity : 0, d2_trace_t{});
  g_traceNext = g_traceKept = 0;
  g_traceOn.store(capacity > 0);
}

int d2core_traceCount(void) {
  std::lock_guard<std::mutex> l(g_traceLock);
  return (int)g_traceKept;
}

bool d2core_traceGet(int i, d2_trace_t* out) {
  std::lock_guard<std::mutex> l(g_traceLock);
  if (i < 0 || (size_t)i >= g_traceKept || out == nullptr) return false;
  size_t first = (g_traceNext + g_trace.size() - g_traceKept) % g_trace.size();
  *out = g_trace[(first + (size_t)i) % g_trace.size()];
  return true;
}
