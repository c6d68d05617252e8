// Drawing of every primitive kind against the coverage model and the blend rule the
// driver promises: pixels inside, outside and on the edge, with antialiasing on and
// off. A differing target is written as PNGs.
#include <functional>

#include "platform/d2/tests/d2_test_util.h"

using namespace d2t;

namespace {

constexpr uint32_t kBg = 0xFF102030u;
constexpr uint32_t kColor = 0xC04020u;
constexpr uint32_t kAlpha = 200;
constexpr int16_t S = 16;  // 1/16 pixel per pixel

struct Probe {
  int x, y;
  uint32_t covAA, covNoAA;
};

struct Case {
  const char* name;
  std::function<void(d2_device*)> draw;
  std::vector<Probe> probes;
  int blends = 1;  // times a probe's pixel is blended (shared triangle edges)
};

const d2_point kPoly[] = {168, 968, 488, 968, 488, 1288};  // (10.5, 60.5) (30.5, 60.5) (30.5, 80.5)

std::vector<Case> cases() {
  return {
      {"box", [](d2_device* d) { d2_renderbox(d, 168, 160, 20 * S, 10 * S); },  // x 10.5 .. 30.5, y 10 .. 20
       {{15, 15, 255, 255}, {5, 5, 0, 0}, {10, 15, 128, 255}, {30, 15, 128, 255}, {31, 15, 0, 0}, {15, 20, 0, 0}}},
      {"outline band",
       [](d2_device* d) {
         d2_selectrendermode(d, D2_RM_OUTLINE);
         d2_outlinewidth(d, 24);  // 1.5 px around x 10 .. 30, y 10 .. 20
         d2_renderbox(d, 10 * S, 10 * S, 20 * S, 10 * S);
         d2_selectrendermode(d, D2_RM_SOLID);
       },
       {{9, 15, 255, 255}, {15, 15, 0, 0}, {8, 15, 128, 255}, {7, 15, 0, 0}, {15, 21, 128, 255}}},
      {"thick line", [](d2_device* d) { d2_renderline(d, 168, 20 * S, 50 * S, 20 * S, 5 * S, 0); },
       // x 10.5 .. 50, y 17.5 .. 22.5
       {{30, 20, 255, 255}, {30, 25, 0, 0}, {30, 17, 128, 255}, {30, 22, 128, 255}, {10, 20, 128, 255},
        {50, 20, 0, 0}, {9, 20, 0, 0}}},
      {"disc", [](d2_device* d) { d2_rendercircle(d, 648, 648, 164, 0); },  // centre 40.5, r 10.25
       {{40, 40, 255, 255}, {50, 40, 191, 255}, {52, 40, 0, 0}, {40, 29, 0, 0}, {40, 30, 191, 255}}},
      {"ring", [](d2_device* d) { d2_rendercircle(d, 648, 648, 10 * S, 4 * S); },  // radii 8 .. 12
       {{40, 40, 0, 0}, {50, 40, 255, 255}, {52, 40, 128, 255}, {48, 40, 128, 255}, {53, 40, 0, 0}, {47, 40, 0, 0}}},
      {"wedge below 180",
       [](d2_device* d) { d2_renderwedge(d, 648, 648, 10 * S, 0, 0, 65536, 65536, 0, 0); },  // lower right quarter
       {{45, 45, 255, 255}, {35, 45, 0, 0}, {45, 35, 0, 0}, {40, 45, 128, 255}, {45, 40, 128, 255}, {52, 40, 0, 0}}},
      {"wedge flag 0x40",
       [](d2_device* d) { d2_renderwedge(d, 648, 648, 10 * S, 0, 0, 65536, 65536, 0, D2_WF_CONCAVE); },
       {{45, 45, 255, 255}, {35, 45, 255, 255}, {45, 35, 255, 255}, {35, 35, 0, 0}, {40, 35, 128, 255}}},
      {"open polyline", [](d2_device* d) { d2_renderpolyline(d, kPoly, 3, 4 * S, 0); },
       {{20, 60, 255, 255}, {20, 62, 128, 255}, {31, 59, 255, 255}, {32, 60, 128, 255}, {20, 70, 0, 0},
        {20, 65, 0, 0}}},
      {"closed polyline", [](d2_device* d) { d2_renderpolyline(d, kPoly, 3, 4 * S, D2_LE_CLOSED); },
       {{20, 60, 255, 255}, {20, 70, 255, 255}, {24, 70, 0, 0}, {8, 60, 128, 255}}},
      {"triangle list",
       [](d2_device* d) {
         const d2_point p[] = {10 * S, 100 * S, 40 * S, 100 * S, 10 * S, 130 * S};
         d2_rendertrilist(d, p, nullptr, 1);
       },
       {{15, 105, 255, 255}, {35, 125, 0, 0}, {20, 119, 128, 255}, {9, 105, 0, 0}}},
      {"triangle fan shared edge",
       [](d2_device* d) {
         const d2_point p[] = {60 * S, 100 * S, 90 * S, 100 * S, 90 * S, 130 * S, 60 * S, 130 * S};
         d2_rendertrifan(d, p, nullptr, 2);
       },
       {{75, 115, 128, 255}},
       2},
      {"triangle fan",
       [](d2_device* d) {
         const d2_point p[] = {60 * S, 100 * S, 90 * S, 100 * S, 90 * S, 130 * S, 60 * S, 130 * S};
         d2_rendertrifan(d, p, nullptr, 2);
       },
       {{85, 105, 255, 255}, {65, 125, 255, 255}, {95, 110, 0, 0}}},
      {"triangle strip",
       [](d2_device* d) {
         const d2_point p[] = {110 * S, 100 * S, 140 * S, 100 * S, 110 * S, 130 * S, 140 * S, 130 * S};
         d2_rendertristrip(d, p, nullptr, 2);
       },
       {{115, 105, 255, 255}, {135, 125, 255, 255}, {145, 110, 0, 0}}},
  };
}

uint32_t expectPixel(uint32_t cov, int blends) {
  uint32_t p = kBg;
  if (cov == 0) return p;
  for (int i = 0; i < blends; i++) p = blendRef(kColor, effAlpha(kAlpha, cov), p);
  return p;
}

TEST(D2Draw, EveryPrimitiveFollowsTheCoverageModelAndBlendRule) {
  for (const Case& c : cases()) {
    for (int aa = 0; aa < 2; aa++) {
      SCOPED_TRACE(std::string(c.name) + (aa ? " antialiased" : " aliased"));
      Canvas cv(160, 140, kBg);
      Dev d(cv);
      d2_setcolor(d.dev, 0, 0xFF000000u | kColor);  // the alpha byte is ignored
      d2_setalpha(d.dev, kAlpha);
      d2_setantialiasing(d.dev, aa);
      c.draw(d.dev);
      d.run();
      bool bad = false;
      for (const Probe& p : c.probes) {
        uint32_t want = expectPixel(aa ? p.covAA : p.covNoAA, c.blends);
        EXPECT_EQ(cv.at(p.x, p.y), want) << "pixel (" << p.x << ", " << p.y << ")";
        bad = bad || cv.at(p.x, p.y) != want;
      }
      EXPECT_TRUE(cv.guardsIntact());
      if (bad) {
        std::string name = std::string("d2_") + c.name + (aa ? "_aa" : "");
        for (char& ch : name)
          if (ch == ' ') ch = '_';
        woxWriteMismatch(name, cv.w, cv.h, cv.pixels().data(), nullptr);
      }
    }
  }
}

TEST(D2Draw, BlendTableForColourAndAlpha) {
  struct Row {
    uint32_t cs, cd, as, ad, alpha, dst, want;
  };
  // Colour 0x80FF40 throughout.
  const Row rows[] = {
      {2, 3, 2, 3, 128, 0x00000000u, 0x40408020u},  // alpha 128 over transparent: alpha 64
      {2, 3, 2, 3, 255, 0x00000000u, 0xFF80FF40u},
      {2, 3, 2, 3, 128, 0xFF0000FFu, 0xBF40809Fu},
      {1, 0, 1, 0, 128, 0xFF0000FFu, 0x8080FF40u},  // source only: s and a
      {2, 3, 1, 0, 64, 0xFFFFFFFFu, 0x40DFFFCFu},
      {0, 1, 0, 1, 200, 0x12345678u, 0x12345678u},
      {2, 3, 1, 1, 128, 0x80000000u, 0xFF408020u},  // alpha one plus one saturates
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    Canvas cv(4, 4, r.dst);
    Dev d(cv);
    d2_setcolor(d.dev, 0, 0x80FF40u);
    d2_setalpha(d.dev, (d2_alpha)r.alpha);
    d2_setblendmode(d.dev, r.cs, r.cd);
    d2_setalphablendmode(d.dev, r.as, r.ad);
    d2_renderbox(d.dev, 0, 0, 4 * S, 4 * S);
    d.run();
    EXPECT_EQ(cv.at(1, 1), blendRef(0x80FF40u, r.alpha, r.dst, r.cs, r.cd, r.as, r.ad));
    EXPECT_EQ(cv.at(1, 1), r.want);
  }
}

TEST(D2Draw, ClearWritesItsValueUnblendedInsideTheClip) {
  Canvas cv(20, 20, kBg);
  Dev d(cv);
  d2_setalpha(d.dev, 10);
  d2_cliprect(d.dev, 5, 5, 9, 9);
  d2_clear(d.dev, 0x40123456u);
  d.run();
  EXPECT_EQ(cv.at(5, 5), 0x40123456u);
  EXPECT_EQ(cv.at(9, 9), 0x40123456u);
  EXPECT_EQ(cv.at(10, 9), kBg);
  EXPECT_EQ(cv.at(4, 5), kBg);
}

// A 4 x 4 ARGB source of distinct texels.
std::vector<uint32_t> source4() {
  std::vector<uint32_t> s(16);
  for (int i = 0; i < 16; i++) s[i] = ((uint32_t)(40 + 13 * i) << 24) | ((uint32_t)(16 * i) << 16) | ((uint32_t)(255 - 9 * i) << 8) | (uint32_t)(7 * i);
  return s;
}

// Sample of a 4 x 4 source blown up 2x at destination pixel (x, y): the pixel centre
// (x + 0.5) / 2 in texels; bilinear weighs the two nearest texel centres in 1/256.
uint32_t sample2x(const std::vector<uint32_t>& s, int x, int y, bool bilinear) {
  auto axis = [&](int i, int* i0, int* i1, int* w) {
    double p = (i + 0.5) / 2.0;
    if (!bilinear) {
      *i0 = *i1 = std::min(3, (int)std::floor(p));
      *w = 0;
      return;
    }
    double f = p - 0.5;
    int b = (int)std::floor(f);
    *w = (int)std::lround((f - b) * 256);
    *i0 = std::clamp(b, 0, 3);
    *i1 = std::clamp(b + 1, 0, 3);
  };
  int x0, x1, wx, y0, y1, wy;
  axis(x, &x0, &x1, &wx);
  axis(y, &y0, &y1, &wy);
  // Across x, then across y, each step rounded.
  uint32_t out = 0;
  for (int sh = 0; sh < 32; sh += 8) {
    auto c = [&](int xx, int yy) { return (s[yy * 4 + xx] >> sh) & 0xFF; };
    uint32_t top = (c(x0, y0) * (256 - wx) + c(x1, y0) * wx + 128) >> 8;
    uint32_t bot = (c(x0, y1) * (256 - wx) + c(x1, y1) * wx + 128) >> 8;
    out |= ((top * (256 - wy) + bot * wy + 128) >> 8) << sh;
  }
  return out;
}

TEST(D2Draw, BlitsNearestAndBilinearWithAndWithoutSourceAlpha) {
  std::vector<uint32_t> src = source4();
  std::vector<uint8_t> a8(16);
  for (int i = 0; i < 16; i++) a8[i] = (uint8_t)(src[i] >> 24);
  const uint32_t kFlags[] = {0x00, 0x0C, 0x20, 0x2C, 0x30, 0x3C};
  for (uint32_t flags : kFlags) {
    for (int aa = 0; aa < 2; aa++) {
      SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags << " aa " << aa);
      Canvas cv(16, 16, kBg);
      Dev d(cv);
      bool alpha8 = (flags & D2_BF_COLORIZE) != 0;
      if (alpha8)
        d2_setblitsrc(d.dev, a8.data(), 4, 4, 4, D2_MODE_ALPHA8);
      else
        d2_setblitsrc(d.dev, src.data(), 4, 4, 4, D2_MODE_ARGB8888);
      d2_setcolor(d.dev, 0, kColor);
      d2_setalpha(d.dev, kAlpha);
      d2_setantialiasing(d.dev, aa);
      d2_blitcopy(d.dev, 4, 4, 0, 0, 8 * S, 8 * S, 4 * S, 4 * S, flags);
      d.run();
      bool bilinear = (flags & 0x0C) == 0x0C;
      for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
          uint32_t want = kBg;
          if (x >= 4 && x < 12 && y >= 4 && y < 12) {
            uint32_t t = sample2x(alpha8 ? std::vector<uint32_t>(src) : src, x - 4, y - 4, bilinear);
            uint32_t rgb = alpha8 ? kColor : (t & 0xFFFFFF);
            uint32_t a = kAlpha;
            if (flags & D2_BF_USEALPHA) a = rdiv(a * (double)(t >> 24) / 255.0);
            want = blendRef(rgb, a, kBg);
          }
          ASSERT_EQ(cv.at(x, y), want) << "(" << x << ", " << y << ")";
        }
      EXPECT_TRUE(cv.guardsIntact());
    }
  }
}

// Source-only blending of the texels of a 4 x 4 texture, taken as they are.
void textureSource(d2_device* d, std::vector<uint32_t>& src, uint32_t mode) {
  d2_setblendmode(d, 1, 0);
  d2_setalphablendmode(d, 1, 0);
  d2_setfillmode(d, D2_FM_TEXTURE);
  d2_settexture(d, src.data(), 4, 4, 4, D2_MODE_ARGB8888);
  d2_settexturemode(d, mode);
  d2_settextureoperation(d, 3, 3, 3, 3);
}

TEST(D2Draw, OneToOneBlitAndIdentityTextureCopyExactly) {
  std::vector<uint32_t> src = source4();
  for (uint32_t& p : src) p |= 0xFF000000u;
  {
    Canvas cv(8, 8, kBg);
    Dev d(cv);
    d2_setblitsrc(d.dev, src.data(), 4, 4, 4, D2_MODE_ARGB8888);
    d2_blitcopy(d.dev, 4, 4, 0, 0, 4 * S, 4 * S, 2 * S, 3 * S, D2_BF_FILTERX | D2_BF_FILTERY);
    d.run();
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) EXPECT_EQ(cv.at(2 + x, 3 + y), src[y * 4 + x]);
    EXPECT_EQ(cv.at(1, 3), kBg);
  }
  for (uint32_t mode : {0u, (uint32_t)(D2_TM_FILTERX | D2_TM_FILTERY)}) {
    Canvas cv(8, 8, 0);
    Dev d(cv);
    textureSource(d.dev, src, mode);
    d2_settexturemapping(d.dev, 0, 0, 0, 0, 1 << 16, 0, 0, 1 << 16);
    d2_renderquad(d.dev, 0, 0, 4 * S, 0, 4 * S, 4 * S, 0, 4 * S, 0);
    d.run();
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) EXPECT_EQ(cv.at(x, y), src[y * 4 + x]) << x << "," << y << " mode " << mode;
  }
}

// 1:1 blits at whole pixels blended by the rule at every pixel: source pixels of every
// alpha, with and without source alpha, at several command alphas, over a background
// of its own at each pixel; rows of odd length, so that the eight- and four-pixel steps
// and the single pixels after them are taken. Rows 0 and 3 are opaque and row 1 is
// opaque but for one texel, so that with source alpha the eight-pixel step runs whole
// rows and stops in the middle of one.
TEST(D2Draw, OneToOneBlitsBlendEveryPixelByTheRule) {
  constexpr int SW = 29, SH = 5, CW = 35, CH = 9;
  std::vector<uint32_t> src((size_t)SW * SH);
  for (size_t i = 0; i < src.size(); i++) {
    size_t row = i / SW;
    uint32_t a = (i * 37) % 5 == 0 ? 0xFF : (i * 53) % 5 == 1 ? 0 : (i * 71) % 256;
    if (row == 0 || row == 3 || (row == 1 && i % SW != 12)) a = 0xFF;
    src[i] = a << 24 | (uint32_t)(i * 2654435761u & 0xFFFFFF);
  }
  auto bg = [](int x, int y) { return (uint32_t)((x * 29 + y * 113) % 256) << 24 | (uint32_t)((x * 7919 + y * 104729) & 0xFFFFFF); };
  for (uint32_t flags : {0u, (uint32_t)D2_BF_USEALPHA, (uint32_t)(D2_BF_USEALPHA | D2_BF_FILTERX | D2_BF_FILTERY)})
    for (uint32_t alpha : {255u, 200u, 128u, 1u}) {
      SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags << std::dec << " alpha " << alpha);
      Canvas cv(CW, CH, 0);
      for (int y = 0; y < CH; y++)
        for (int x = 0; x < CW; x++) cv.at(x, y) = bg(x, y);
      Dev d(cv);
      d2_setblitsrc(d.dev, src.data(), SW, SW, SH, D2_MODE_ARGB8888);
      d2_setalpha(d.dev, (d2_alpha)alpha);
      d2_blitcopy(d.dev, SW, SH, 0, 0, SW * S, SH * S, 3 * S, 2 * S, flags);
      d.run();
      for (int y = 0; y < CH; y++)
        for (int x = 0; x < CW; x++) {
          uint32_t want = bg(x, y);
          if (x >= 3 && x < 3 + SW && y >= 2 && y < 2 + SH) {
            uint32_t t = src[(size_t)(y - 2) * SW + (x - 3)];
            uint32_t a = flags & D2_BF_USEALPHA ? rdiv(alpha * (double)(t >> 24) / 255.0) : alpha;
            want = blendRef(t & 0xFFFFFF, a, bg(x, y));
          }
          ASSERT_EQ(cv.at(x, y), want) << "(" << x << ", " << y << ")";
        }
      EXPECT_TRUE(cv.guardsIntact());
    }
}

TEST(D2Draw, TextureTurnedByNinetyDegreesMapsExactly) {
  std::vector<uint32_t> src = source4();
  for (uint32_t& p : src) p |= 0xFF000000u;
  Canvas cv(8, 8, 0);
  Dev d(cv);
  textureSource(d.dev, src, D2_TM_FILTERX | D2_TM_FILTERY);
  // Screen (X, Y) shows texel (u, v) = (Y, 4 - X): a quarter turn.
  d2_settexturemapping(d.dev, 0, 0, 0, 4 << 16, 0, 1 << 16, -(1 << 16), 0);
  d2_renderbox(d.dev, 0, 0, 4 * S, 4 * S);
  d.run();
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) EXPECT_EQ(cv.at(x, y), src[(3 - x) * 4 + y]) << x << "," << y;
}

TEST(D2Draw, FramebufferInsideAListDrawsIntoTheSurfaceAndBack) {
  Canvas fb(16, 16, kBg);
  Canvas surf(8, 8, 0);
  Dev d(fb);
  d2_setblendmode(d.dev, 1, 0);
  d2_setalphablendmode(d.dev, 1, 0);
  d2_setcolor(d.dev, 0, 0x00FF00u);
  d2_framebuffer(d.dev, surf.origin(), surf.pitch, surf.w, surf.h, D2_MODE_ARGB8888);
  d2_renderbox(d.dev, 0, 0, 8 * S, 8 * S);
  d2_framebuffer(d.dev, fb.origin(), fb.pitch, fb.w, fb.h, D2_MODE_ARGB8888);
  d2_setblitsrc(d.dev, surf.origin(), surf.pitch, 8, 8, D2_MODE_ARGB8888);
  d2_blitcopy(d.dev, 8, 8, 0, 0, 8 * S, 8 * S, 4 * S, 4 * S, 0);
  d2_setcolor(d.dev, 0, 0x0000FFu);
  d2_renderbox(d.dev, 0, 0, 2 * S, 2 * S);
  // Nothing reaches a target before the list runs.
  EXPECT_EQ(surf.at(0, 0), 0u);
  d.run();
  EXPECT_EQ(surf.at(3, 3), 0xFF00FF00u);
  EXPECT_EQ(surf.at(0, 0), 0xFF00FF00u);  // the last box went to the frame buffer only
  EXPECT_EQ(fb.at(5, 5), 0xFF00FF00u);
  EXPECT_EQ(fb.at(1, 1), 0xFF0000FFu);
  EXPECT_EQ(fb.at(12, 12), kBg);
  EXPECT_TRUE(fb.guardsIntact() && surf.guardsIntact());
}

TEST(D2Draw, ClipsBeyondTheTargetChangeNothingOutsideIt) {
  struct Clip {
    int x1, y1, x2, y2;
  };
  const Clip clips[] = {{-32768, -32768, 32767, 32767}, {-5, -5, 100, 100}, {30, 30, 32767, 32767},
                        {32767, 32767, -32768, -32768}, {0, 0, 31, 31}};
  for (const Clip& c : clips) {
    Canvas cv(32, 32, 0);
    Dev d(cv);
    d2_cliprect(d.dev, (d2_border)c.x1, (d2_border)c.y1, (d2_border)c.x2, (d2_border)c.y2);
    d2_setantialiasing(d.dev, 1);
    d2_renderbox(d.dev, -32768, -32768, 32767, 32767);
    d2_rendercircle(d.dev, 16 * S, 16 * S, 32767, 0);
    d2_renderline(d.dev, -32768, 0, 32767, 32767, 32767, 0);
    d2_clear(d.dev, 0x11223344u);
    std::vector<uint32_t> src(4, 0xFFFFFFFFu);
    d2_setblitsrc(d.dev, src.data(), 2, 2, 2, D2_MODE_ARGB8888);
    d2_blitcopy(d.dev, 2, 2, 0, 0, 32767, 32767, -32768, -32768, 0x0C);
    d.run();
    EXPECT_TRUE(cv.guardsIntact()) << c.x1 << "," << c.y1 << "," << c.x2 << "," << c.y2;
  }
  // The frame buffer's last line: nothing beyond it is written.
  Canvas cv(800, 4, 0);
  Dev d(cv);
  d2_cliprect(d.dev, 0, 0, 799, 479);
  d2_renderbox(d.dev, 0, 0, 32767, 32767);
  d.run();
  EXPECT_TRUE(cv.guardsIntact());
  EXPECT_NE(cv.at(799, 3), 0u);
}

TEST(D2Draw, ABufferResetBeforeItRanChangesNoPixel) {
  Canvas cv(16, 16, kBg);
  Dev d(cv);
  d2_renderbox(d.dev, 0, 0, 16 * S, 16 * S);
  d2_clear(d.dev, 0);
  EXPECT_EQ(d2_renderbuffercommands(d.rb), 2u);
  d2_selectrenderbuffer(d.dev, d.rb);
  EXPECT_EQ(d2_renderbuffercommands(d.rb), 0u);
  d2core_runBuffer(d.rb);
  for (uint32_t p : cv.pixels()) ASSERT_EQ(p, kBg);
}

TEST(D2Driver, ErrorsAreCodesThatTheErrorStringExplains) {
  Canvas cv(4, 4);
  Dev d(cv);
  EXPECT_NE(d2_setblendmode(d.dev, 7, 0), 0);
  EXPECT_STREQ(d2_geterrorstring(d.dev), "illegal mode");
  EXPECT_EQ(d2_setblendmode(d.dev, 2, 3), 0);
  EXPECT_STREQ(d2_geterrorstring(d.dev), "no error");
  EXPECT_NE(d2_setcolor(d.dev, 2, 0), 0);
  EXPECT_NE(d2_framebuffer(d.dev, cv.origin(), 2, 4, 4, D2_MODE_ARGB8888), 0);  // pitch below width
  EXPECT_NE(d2_renderpolyline(d.dev, nullptr, 3, 16, 0), 0);
  EXPECT_NE(d2_rendertrilist(d.dev, kPoly, nullptr, 0), 0);
  d2_selectrenderbuffer(d.dev, d.rb);
  EXPECT_EQ(d2_renderbuffercommands(d.rb), 0u);
}

TEST(D2Driver, LongListsTakeSeveralBlocksFromVideoMemory) {
  Canvas cv(64, 64, 0);
  Dev d(cv, 1024);
  unsigned long freeBefore = d0_vidmemfree();
  d2_setblendmode(d.dev, 1, 0);
  d2_setalphablendmode(d.dev, 1, 0);
  for (int i = 0; i < 64; i++) {
    d2_setcolor(d.dev, 0, 0x010101u * (uint32_t)i);
    d2_renderbox(d.dev, (d2_point)((i % 8) * 8 * S), (d2_point)((i / 8) * 8 * S), 8 * S, 8 * S);
  }
  EXPECT_GT(d2_renderbufferblocks(d.rb), 3u);
  EXPECT_LT(d0_vidmemfree(), freeBefore);
  d2core_runBuffer(d.rb);
  for (int i = 0; i < 64; i++) EXPECT_EQ(cv.at((i % 8) * 8 + 3, (i / 8) * 8 + 3), 0xFF000000u | (0x010101u * (uint32_t)i));
}

TEST(D2Heap, AllocatesAlignedBlocksAndReusesFreedOnes) {
  heapOnce();
  unsigned long free0 = d0_vidmemfree();
  void* a = d0_allocvidmem(2, 100);
  void* b = d0_allocvidmem(2, 1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
  EXPECT_LT(reinterpret_cast<uintptr_t>(a), 0x100000000ull);  // fits a 32-bit register
  EXPECT_EQ(d0_vidmemsize(2, a), 100u);
  EXPECT_EQ(d0_vidmemsize(2, nullptr), 0u);
  EXPECT_EQ(d0_allocvidmem(2, BOARD_VIDMEM_SIZE), nullptr);
  d0_freevidmem(2, a);
  d0_freevidmem(2, b);
  d0_freevidmem(2, nullptr);
  EXPECT_EQ(d0_vidmemfree(), free0);
}

}  // namespace

namespace {

// Every pixel of discs, rings and wedges against the model evaluated pixel by pixel
// here: the row spans that skip interiors and far columns must not change a value.
TEST(D2Draw, RoundShapesMatchTheModelAtEveryPixel) {
  struct Shape {
    int cx, cy, r, w;  // 1/16 pixel
    int32_t n1x, n1y, n2x, n2y;
    uint32_t flags;
    bool wedge;
  };
  const Shape shapes[] = {
      {517, 503, 300, 0, 0, 0, 0, 0, 0, false},       {512, 512, 400, 64, 0, 0, 0, 0, 0, false},
      {500, 530, 350, 0, 46341, 46341, -65536, 0, 0, true},
      {520, 500, 420, 90, 0, 65536, 65536, -20000, D2_WF_CONCAVE, true},
      {512, 512, 380, 0, -30000, 50000, 60000, 10000, D2_WF_CONCAVE, true},
      {512, 512, 380, 40, 30000, -50000, -60000, -10000, 0, true},
  };
  for (const Shape& s : shapes) {
    for (int aa = 0; aa < 2; aa++) {
      SCOPED_TRACE(testing::Message() << "shape r " << s.r << " w " << s.w << " aa " << aa);
      Canvas cv(64, 64, kBg);
      Dev d(cv);
      d2_setcolor(d.dev, 0, kColor);
      d2_setalpha(d.dev, kAlpha);
      d2_setantialiasing(d.dev, aa);
      if (s.wedge)
        d2_renderwedge(d.dev, (d2_point)s.cx, (d2_point)s.cy, (d2_width)s.r, (d2_width)s.w, s.n1x, s.n1y, s.n2x,
                       s.n2y, s.flags);
      else
        d2_rendercircle(d.dev, (d2_point)s.cx, (d2_point)s.cy, (d2_width)s.r, (d2_width)s.w);
      d.run();
      double cx = s.cx / 16.0, cy = s.cy / 16.0, r = s.r / 16.0, hw = s.w / 32.0;
      auto unit = [](int32_t nx, int32_t ny, double* ox, double* oy) {
        double x = nx / 65536.0, y = ny / 65536.0, l = std::sqrt(x * x + y * y);
        *ox = l == 0 ? 0 : x / l;
        *oy = l == 0 ? 0 : y / l;
      };
      double u1x, u1y, u2x, u2y;
      unit(s.n1x, s.n1y, &u1x, &u1y);
      unit(s.n2x, s.n2y, &u2x, &u2y);
      int bad = 0;
      for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++) {
          double dx = x + 0.5 - cx, dy = y + 0.5 - cy, dist = std::sqrt(dx * dx + dy * dy);
          double dr = hw > 0 ? std::max(dist - (r + hw), (r - hw) - dist) : dist - r;
          double D = dr;
          if (s.wedge) {
            double d1 = -(u1x * dx + u1y * dy), d2 = -(u2x * dx + u2y * dy);
            D = std::max(dr, (s.flags & D2_WF_CONCAVE) ? std::min(d1, d2) : std::max(d1, d2));
          }
          uint32_t cov = aa ? covOf(0.5 - D) : (D <= 0 ? 255 : 0);
          uint32_t want = cov ? blendRef(kColor, effAlpha(kAlpha, cov), kBg) : kBg;
          if (cv.at(x, y) != want && bad++ < 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
        }
      EXPECT_EQ(bad, 0);
    }
  }
}

// The state of the every-pixel tests: the colour at kAlpha, antialiasing on or off,
// solid or outline mode with a band of 1.5 pixels (returned).
double modelState(Dev& d, bool outline, bool aa) {
  d2_setcolor(d.dev, 0, kColor);
  d2_setalpha(d.dev, kAlpha);
  d2_setantialiasing(d.dev, aa);
  if (outline) {
    d2_selectrendermode(d.dev, D2_RM_OUTLINE);
    d2_outlinewidth(d.dev, 24);
  }
  return 1.5;
}

// The model's pixel for distance D, solid or in an outline band of width ow, drawn once
// over the background.
uint32_t modelPixel(double D, bool outline, bool aa, double ow) {
  uint32_t cov;
  if (!outline)
    cov = aa ? covOf(0.5 - D) : (D <= 0 ? 255 : 0);
  else
    cov = aa ? covOf(std::min(0.5 - (D - ow), 0.5 + D)) : (D > 0 && D <= ow ? 255 : 0);
  return cov ? blendRef(kColor, effAlpha(kAlpha, cov), kBg) : kBg;
}

// Thin lines and quads at odd angles, solid and outline, against the distance model at
// every pixel of the canvas (the rows of such a shape are mostly empty corners).
TEST(D2Draw, StraightShapesMatchTheModelAtEveryPixel) {
  struct Shape {
    bool quad;
    int32_t p[8];  // 1/16 pixel: a line's ends and width, or a quad's corners
    bool outline = true;  // also in outline mode
  };
  const Shape shapes[] = {
      {false, {70, 90, 950, 860, 24}},          // thin, about 41 degrees
      {false, {900, 120, 200, 980, 70}},        // thicker, the other diagonal
      {false, {100, 500, 990, 530, 16}},        // nearly flat
      {true, {500, 60, 980, 520, 560, 990, 80, 560}},  // a turned square
      // Sharp corners: the band within reach of the largest edge distance reaches past
      // the box of the corners plus the band (a long thin needle, a kite of about 11
      // degrees at its left, a spike given with its first corner repeated).
      {true, {120, 200, 300, 150, 900, 860, 720, 910}},
      {true, {100, 500, 900, 420, 1000, 500, 900, 580}},
      {true, {200, 900, 990, 100, 960, 180, 200, 900}},
  };
  for (const Shape& s : shapes)
    for (int mode = 0; mode < (s.outline ? 2 : 1); mode++)
      for (int aa = 0; aa < 2; aa++) {
        SCOPED_TRACE(testing::Message() << (s.quad ? "quad " : "line ") << s.p[0] << " outline " << mode << " aa "
                                        << aa);
        Canvas cv(64, 64, kBg);
        Dev d(cv);
        const double ow = modelState(d, mode, aa);
        const int32_t* q = s.p;
        if (s.quad)
          d2_renderquad(d.dev, (d2_point)q[0], (d2_point)q[1], (d2_point)q[2], (d2_point)q[3], (d2_point)q[4],
                        (d2_point)q[5], (d2_point)q[6], (d2_point)q[7], 0);
        else
          d2_renderline(d.dev, (d2_point)q[0], (d2_point)q[1], (d2_point)q[2], (d2_point)q[3], (d2_width)q[4], 0);
        d.run();
        auto dist = [&](double x, double y) {
          if (!s.quad) {
            double x1 = q[0] / 16.0, y1 = q[1] / 16.0, dx = q[2] / 16.0 - x1, dy = q[3] / 16.0 - y1;
            double len = std::sqrt(dx * dx + dy * dy), ux = dx / len, uy = dy / len;
            double along = (x - x1) * ux + (y - y1) * uy, across = std::fabs(-(x - x1) * uy + (y - y1) * ux);
            return std::max(std::max(-along, along - len), across - q[4] / 32.0);
          }
          double area = 0, D = -1e300;
          for (int i = 0; i < 4; i++) {
            int j = (i + 1) % 4;
            area += q[2 * i] / 16.0 * (q[2 * j + 1] / 16.0) - q[2 * j] / 16.0 * (q[2 * i + 1] / 16.0);
          }
          for (int i = 0; i < 4; i++) {
            int j = (i + 1) % 4;
            double vx = q[2 * i] / 16.0, vy = q[2 * i + 1] / 16.0, ex = q[2 * j] / 16.0 - vx,
                   ey = q[2 * j + 1] / 16.0 - vy, l = std::sqrt(ex * ex + ey * ey), sg = area > 0 ? 1.0 : -1.0;
            if (l > 0) D = std::max(D, (x - vx) * (sg * ey / l) + (y - vy) * (-sg * ex / l));
          }
          return D;
        };
        int bad = 0;
        for (int y = 0; y < 64; y++)
          for (int x = 0; x < 64; x++) {
            double D = dist(x + 0.5, y + 0.5);
            uint32_t want = modelPixel(D, mode, aa, ow);
            if (cv.at(x, y) != want && bad++ < 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
          }
        EXPECT_EQ(bad, 0);
      }
}

}  // namespace

namespace {

// Arcs and sectors at many start angles and spans (short, a quarter, past a half,
// nearly whole), solid and outline, against the distance model at every pixel: the
// columns that the rasteriser skips as beyond reach of the straight edges must all be
// pixels the model leaves untouched.
TEST(D2Draw, WedgesAtManyAnglesMatchTheModelAtEveryPixel) {
  const double spans[] = {20, 95, 190, 300};
  const int widths[] = {0, 80};  // a sector, a ring of 5 pixels
  int bad = 0;
  for (int start = 0; start < 360; start += 37)
    for (double span : spans)
      for (int w : widths)
        for (int mode = 0; mode < 2; mode++)
          for (int aa = 0; aa < 2; aa++) {
            SCOPED_TRACE(testing::Message() << "start " << start << " span " << span << " width " << w << " outline "
                                            << mode << " aa " << aa);
            const double kDeg = 3.14159265358979 / 180;
            double a = start * kDeg, b = (start + span) * kDeg;
            int32_t n[4] = {(int32_t)std::lround(std::cos(a) * 65536), (int32_t)std::lround(std::sin(a) * 65536),
                            (int32_t)std::lround(-std::cos(b) * 65536), (int32_t)std::lround(-std::sin(b) * 65536)};
            uint32_t flags = span >= 180 ? D2_WF_CONCAVE : 0;
            const int cx = 517, cy = 509, r = 400;  // 1/16 pixel
            Canvas cv(64, 64, kBg);
            Dev d(cv);
            const double ow = modelState(d, mode, aa);
            d2_renderwedge(d.dev, cx, cy, r, (d2_width)w, n[0], n[1], n[2], n[3], flags);
            d.run();
            double u[4];
            for (int i = 0; i < 4; i += 2) {
              double l = std::hypot(n[i] / 65536.0, n[i + 1] / 65536.0);
              u[i] = n[i] / 65536.0 / l;
              u[i + 1] = n[i + 1] / 65536.0 / l;
            }
            for (int y = 0; y < 64; y++)
              for (int x = 0; x < 64; x++) {
                double dx = x + 0.5 - cx / 16.0, dy = y + 0.5 - cy / 16.0, dist = std::sqrt(dx * dx + dy * dy);
                double R = r / 16.0, hw = w / 32.0;
                double dr = hw > 0 ? std::max(dist - (R + hw), (R - hw) - dist) : dist - R;
                double d1 = -(u[0] * dx + u[1] * dy), d2 = -(u[2] * dx + u[3] * dy);
                double D = std::max(dr, flags ? std::min(d1, d2) : std::max(d1, d2));
                uint32_t want = modelPixel(D, mode, aa, ow);
                if (cv.at(x, y) != want && bad++ < 5) ADD_FAILURE() << "pixel (" << x << ", " << y << ")";
              }
          }
  EXPECT_EQ(bad, 0);
}

}  // namespace
