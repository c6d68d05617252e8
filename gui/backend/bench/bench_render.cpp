// Speed of the "dave2d" render manager on the soft GPU, each row beside its
// reference: a whole gauge-like frame (full-screen image, two antialiased arcs and a
// ring, 50 tick lines, eight texts, a rotated needle) from display_start to the end
// of display_update against memcpy of the frame; a needle update; a full-screen
// translucent fill against pixman's OVER; text on glyph-cache miss and hit against
// FreeType's own load-and-render loop; the glyph cache and video memory over 10,000
// frames of changing values; triangulation of 10, 50 and 200 points.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gui/backend/backend.h"
#include "platform/board/board_gpu.h"
#include "platform/testsupport/bench_stats.h"
#include "platform/testsupport/wox_proc.h"
#ifdef WOX_HAVE_PIXMAN
#include <pixman.h>
#endif

namespace {

// The size equals the manager's fixed 800 x 480 display, so a full-screen draw here touches every
// visible pixel and W x H x 4 bytes is 1,536,000, the size of one packed 32-bit frame.
constexpr int W = 800, H = 480;
const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr float kNoCentre = GR_REXT_UNSET_CENTER;

// Builds a minimal PNG by hand: the scanlines are laid out raw, deflated by zlib in one call and
// wrapped in the three chunks a decoder needs. The seed only changes the colour pattern.
void write_png(const std::string& path, int w, int h, uint32_t seed) {
  std::vector<uint8_t> raw;
  for (int y = 0; y < h; y++) {
    // Each scanline of a PNG starts with its filter type; 0 means the samples that follow are
    // stored unfiltered.
    raw.push_back(0);
    for (int x = 0; x < w; x++) {
      // The product wraps modulo 2^32 and its three low bytes become R, G and B. With seed 40503,
      // pixel (1, 0) gives 7 x 40503 = 0x45381, hence the bytes 0x81, 0x53, 0x04.
      uint32_t v = (uint32_t)(x * 7 + y * 13) * seed;
      raw.insert(raw.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16)});
    }
  }
  // compressBound gives the worst-case size, so the single compress call has enough room; n then
  // holds the real length and the vector is cut to it.
  uLongf n = compressBound(raw.size());
  std::vector<uint8_t> z(n);
  compress(z.data(), &n, raw.data(), raw.size());
  z.resize(n);
  // PNG stores its 32-bit numbers high byte first, whatever the host's byte order.
  auto be = [](std::vector<uint8_t>& o, uint32_t v) {
    o.insert(o.end(), {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v});
  };
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
  // The length field counts the data alone, while the CRC covers the type and the data; td joins
  // these two so that one crc32 call spans both.
  auto chunk = [&](const char* type, const std::vector<uint8_t>& d) {
    be(out, (uint32_t)d.size());
    std::vector<uint8_t> td(type, type + 4);
    td.insert(td.end(), d.begin(), d.end());
    out.insert(out.end(), td.begin(), td.end());
    be(out, (uint32_t)crc32(0, td.data(), (uInt)td.size()));
  };
  std::vector<uint8_t> ihdr;
  be(ihdr, (uint32_t)w);
  be(ihdr, (uint32_t)h);
  // 8 bits per sample and colour type 2 (RGB), then the standard compression and filter methods
  // and no interlacing.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  std::ofstream(path, std::ios::binary).write((const char*)out.data(), (std::streamsize)out.size());
}

// The one engine set-up that the manager benchmarks share: a bundle directory with two images and
// a font, and the managers needed to draw from it. State left switched on in r by one benchmark
// would carry over into the next.
struct Env {
  gr_application_t app{};
  gr_app_managers_t mgrs{};
  gr_rendermgr_t* r = nullptr;
  void* bg = nullptr;
  void* needle = nullptr;
  void* font = nullptr;
  std::string dir;
  // The order matters: the bundle files exist before anything loads them, the managers are linked
  // to the application before they are initialised, and display_init comes before the images and
  // the font because it opens the GPU device and the font context.
  Env() {
    woxJoinNamespace("bdave2d");
    dir = woxMakeDeviceDir("bdave2d") + "/bundle";
    mkdir(dir.c_str(), 0755);
    write_png(dir + "/bg.png", W, H, 2654435761u);
    write_png(dir + "/needle.png", 160, 12, 40503u);
    {
      // The font goes into the bundle because make_font asks for it by its bare file name.
      std::ifstream in(kFont, std::ios::binary);
      std::ofstream(dir + "/font.ttf", std::ios::binary) << in.rdbuf();
    }
    app.dir = strdup(dir.c_str());
    app.managers = &mgrs;
    mgrs.app = &app;
    mgrs.fio = gr_fiomgr_create_file();
    mgrs.fio->init(mgrs.fio, &app, nullptr);
    mgrs.resource = gr_resourcemgr_create();
    mgrs.resource->init(mgrs.resource, &app, "");
    r = gr_rendermgr_create();
    mgrs.render = r;
    r->app = &app;
    r->init(r, &app, nullptr);
    r->display_init(r, W, H, 0x7888820, 0);
    bg = r->image_create(r, "bg.png", 32, nullptr, nullptr);
    needle = r->image_create(r, "needle.png", 32, nullptr, nullptr);
    font = make_font(24);
  }
  void* make_font(int px) {
    gr_font_desc_t req{};
    req.one = 1;
    req.size = (uint32_t)px;
    return r->font_create(r, "font.ttf", &req, nullptr);
  }
  // The size is fixed at 24, so the fonts passed in are made with 24 pixels as well.
  gr_font_desc_t style(void* f) {
    gr_font_desc_t s{};
    s.font = f;
    s.one = 1;
    s.size = 24;
    s.colour = 0xFFFFFFFFu;
    return s;
  }
  // Built on the first call, so a run filtered to the FreeType, pixman or triangulation rows never
  // opens the render manager.
  static Env& get() {
    static Env e;
    return e;
  }
};

// The pivot (80, 6) is the middle of the 160 x 12 image; placed at (320, 234) it falls on (400,
// 240), the centre of the display. Attribute 3 takes the angle as a 4-byte float and is switched
// off again so that later draws are not turned.
void needle_at(Env& e, float angle) {
  e.r->draw_enable(e.r, 3, &angle, 4);
  e.r->draw_image(e.r, e.needle, 320, 234, 160, 12, 80, 6);
  e.r->draw_disable(e.r, 3);
}

// The gauge: background, two arcs and a ring, 50 ticks, eight values, the needle.
void gauge(Env& e, int frame) {
  // The full-screen background comes first because what follows is painted over it.
  e.r->draw_image(e.r, e.bg, 0, 0, W, H, kNoCentre, kNoCentre);
  dave2d_draw_circle_center_radius(e.r, 400, 240, 200, 0x20C0FF, 4, 210, 330, 12);
  dave2d_draw_circle_center_radius(e.r, 400, 240, 180, 0xFF8020, 4, 30, 150, 8);
  dave2d_draw_circle_center_radius(e.r, 400, 240, 220, 0xFFFFFF, 4, 0, 360, 3);
  // Four floats per line: start x, start y, end x, end y.
  float ticks[50 * 4];
  for (int i = 0; i < 50; i++) {
    // The 50 ticks share 240 degrees in 49 steps, so the first stands at 150 degrees and the last
    // at 390; the factor turns degrees into radians.
    float a = (150.0f + 240.0f * (float)i / 49.0f) * 0.017453293f;
    ticks[4 * i] = 400 + 150 * cosf(a);
    ticks[4 * i + 1] = 240 + 150 * sinf(a);
    ticks[4 * i + 2] = 400 + 170 * cosf(a);
    ticks[4 * i + 3] = 240 + 170 * sinf(a);
  }
  dave2d_draw_lines(e.r, ticks, 50, 2.0f, 0xFFFFFF, 255);
  gr_font_desc_t s = e.style(e.font);
  for (int i = 0; i < 8; i++) {
    // The values change from frame to frame and differ within a frame: in frame 1 the third text
    // is 37 + 202 = 239.
    std::string t = std::to_string((frame * 37 + i * 101) % 10000);
    // Two rows of four texts, at x = 20, 210, 400 and 590.
    e.r->draw_text(e.r, 20 + (i % 4) * 190, i < 4 ? 20 : 430, t.c_str(), (int)t.size(), &s);
  }
  needle_at(e, (float)(frame % 240) - 120.0f);
}

void BM_GaugeFrame(benchmark::State& state) {
  Env& e = Env::get();
  std::vector<uint32_t> copy((size_t)W * H);
  for (auto _ : state) {
    // The helper runs and times both lambdas itself, so one benchmark iteration is enough and the
    // results go out as counters.
    BenchSideBySide t = benchSideBySide(
        600,
        [&](int f) {
          e.r->display_start(e.r);
          gauge(e, f);
          e.r->display_update(e.r);
        },
        [&] {
          memcpy(copy.data(), board_frameBuffer(), copy.size() * 4);
          // Keeps the compiler from dropping a copy whose result nobody reads.
          benchmark::DoNotOptimize(copy.data());
        });
    state.counters["frame_p50_us"] = t.p50;
    state.counters["frame_p99_us"] = t.p99;
    // The median is in microseconds: 5,000 would give 200 frames per second.
    state.counters["fps"] = 1e6 / t.p50;
    state.counters["memcpy_p50_us"] = t.ref_p50;
    state.counters["x_memcpy"] = t.p50 / t.ref_p50;
  }
}
BENCHMARK(BM_GaugeFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NeedleUpdate(benchmark::State& state) {
  Env& e = Env::get();
  // One whole gauge is drawn before the loop, so the first timed update already changes a complete
  // picture.
  e.r->display_start(e.r);
  gauge(e, 0);
  e.r->display_update(e.r);
  std::vector<double> t;
  int f = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The union of the old and the new needle: its square about the pivot.
    gr_rect_t clip = {318, 158, 482, 322};
    e.r->display_start(e.r);
    // The corners of the needle lie sqrt(80² + 6²), about 80.2 pixels, from the pivot, so a box
    // reaching 82 pixels to each side of (400, 240) holds it at any angle.
    e.r->add_clip(e.r, &clip);
    e.r->draw_image(e.r, e.bg, 0, 0, W, H, kNoCentre, kNoCentre);
    needle_at(e, (float)(f++ % 240) - 120.0f);
    e.r->remove_clip(e.r);
    e.r->display_update(e.r);
    // Single times are kept because the percentiles below cannot be worked out from the mean that
    // the library reports.
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_us"] = benchPct(t, 0.5);
  state.counters["p99_us"] = benchPct(t, 0.99);
}
BENCHMARK(BM_NeedleUpdate)->Iterations(600)->Unit(benchmark::kMicrosecond);

void BM_TranslucentFill(benchmark::State& state) {
  Env& e = Env::get();
  int a = 128;
  // Rectangles include their right and bottom edges, hence the minus one.
  gr_rect_t all = {0, 0, W - 1, H - 1};
  for (auto _ : state) {
    e.r->display_start(e.r);
    e.r->draw_enable(e.r, 2, &a, 4);
    e.r->draw_fill(e.r, &all, 0xFF3080C0u);
    e.r->draw_disable(e.r, 2);
    e.r->display_update(e.r);
  }
}
BENCHMARK(BM_TranslucentFill)->Unit(benchmark::kMicrosecond);

#ifdef WOX_HAVE_PIXMAN
void BM_PixmanOver(benchmark::State& state) {
  std::vector<uint32_t> dst((size_t)W * H, 0xFF202020u);
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, dst.data(), W * 4);
  // pixman wants premultiplied 16-bit channels: 0x30 widens to 0x3030 and is halved to go with the
  // alpha of 0x8080, which matches the colour and the 128 of the fill above.
  pixman_color_t c = {0x3030 / 2, 0x8080 / 2, 0xC0C0 / 2, 0x8080};
  pixman_image_t* s = pixman_image_create_solid_fill(&c);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, s, nullptr, d, 0, 0, 0, 0, 0, 0, W, H);
    benchmark::DoNotOptimize(dst.data());
  }
  pixman_image_unref(s);
  pixman_image_unref(d);
}
BENCHMARK(BM_PixmanOver)->Unit(benchmark::kMicrosecond);
#endif

const char kText[] = "Lap 12  1:23.456";  // 16 characters

void BM_TextExtent(benchmark::State& state) {
  Env& e = Env::get();
  bool miss = state.range(0) == 0;
  void* f = miss ? nullptr : e.make_font(24);
  for (auto _ : state) {
    // A miss needs a font whose glyphs have not been used yet, so each iteration makes a new one
    // with the clock stopped.
    if (miss) {
      state.PauseTiming();
      f = e.make_font(24);
      state.ResumeTiming();
    }
    gr_font_desc_t s = e.style(f);
    gr_extent_line_t l = {0, 0};
    benchmark::DoNotOptimize(e.r->extent_text(e.r, kText, 16, &s, &l));
    if (miss) {
      state.PauseTiming();
      e.r->font_free(e.r, f);
      state.ResumeTiming();
    }
  }
  // In the miss case the loop has already freed its last font.
  if (!miss) e.r->font_free(e.r, f);
}
BENCHMARK(BM_TextExtent)->Arg(0)->Arg(1)->ArgName("hit")->Unit(benchmark::kMicrosecond);

void BM_TextDraw(benchmark::State& state) {
  Env& e = Env::get();
  bool miss = state.range(0) == 0;
  void* f = e.make_font(24);
  gr_font_desc_t s = e.style(f);
  // This frame puts the glyphs of the text in the cache, which is what the hit case then measures.
  e.r->display_start(e.r);
  e.r->draw_text(e.r, 10, 10, kText, 16, &s);
  e.r->display_update(e.r);
  for (auto _ : state) {
    // The clock runs only around draw_text, so the figure covers building the commands for the
    // text and not the GPU run or the flush.
    state.PauseTiming();
    if (miss) {
      e.r->font_free(e.r, f);
      f = e.make_font(24);
      // The style carries the font handle, so it has to be rebuilt when the font is replaced.
      s = e.style(f);
    }
    e.r->display_start(e.r);
    state.ResumeTiming();
    e.r->draw_text(e.r, 10, 10, kText, 16, &s);
    state.PauseTiming();
    e.r->display_update(e.r);
    state.ResumeTiming();
  }
  e.r->font_free(e.r, f);
}
BENCHMARK(BM_TextDraw)->Arg(0)->Arg(1)->ArgName("hit")->Unit(benchmark::kMicrosecond);

void BM_FreeTypeLoop(benchmark::State& state) {
  FT_Library lib;
  FT_Face face;
  FT_Init_FreeType(&lib);
  FT_New_Face(lib, kFont, 0, &face);
  // The same 24 pixels as the manager's font, so both loops render glyphs of equal size.
  FT_Set_Pixel_Sizes(face, 24, 24);
  for (auto _ : state)
    for (int i = 0; i < 16; i++) benchmark::DoNotOptimize(FT_Load_Char(face, (FT_ULong)kText[i], FT_LOAD_RENDER));
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
}
BENCHMARK(BM_FreeTypeLoop)->Unit(benchmark::kMicrosecond);

void BM_GlyphCacheOver10000Frames(benchmark::State& state) {
  Env& e = Env::get();
  gr_font_desc_t s = e.style(e.font);
  for (auto _ : state) {
    uint32_t mem0 = 0, glyphs_max = 0, mem_max = 0;
    for (int f = 0; f < 10000; f++) {
      e.r->display_start(e.r);
      // 7919 scatters the digits: frame 13 gives 102947 % 100000 = 2947. The largest product, 9999
      // x 7919, still fits in an int.
      std::string t = std::to_string(f * 7919 % 100000);
      e.r->draw_text(e.r, 10, 10, t.c_str(), (int)t.size(), &s);
      e.r->display_update(e.r);
      uint32_t mem = dave2d_vidmem_in_use(e.r);
      // The level at frame 100 is the baseline after warm-up; the maxima count later frames only,
      // so a steady rise would show as a gap between the two.
      if (f == 100) mem0 = mem;
      if (f > 100) {
        mem_max = std::max(mem_max, mem);
        glyphs_max = std::max(glyphs_max, (uint32_t)dave2d_glyph_count(e.r));
      }
    }
    state.counters["vidmem_after_100"] = mem0;
    state.counters["vidmem_max"] = mem_max;
    state.counters["glyphs_max"] = glyphs_max;
  }
}
BENCHMARK(BM_GlyphCacheOver10000Frames)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Triangulate(benchmark::State& state) {
  int n = (int)state.range(0);
  // The output needs room for 3 vertices of 2 floats per input point, as swr_triangulate requires.
  std::vector<float> pts(2 * (size_t)n), out(6 * (size_t)n);
  for (int i = 0; i < n; i++) {
    // The radius alternates between 80 and 100; the point counts used are even, so the pattern
    // also holds where the outline closes.
    float a = 6.2831853f * (float)i / (float)n, r = i % 2 ? 100.0f : 80.0f;  // a star: concave corners
    pts[2 * i] = 200 + r * cosf(a);
    pts[2 * i + 1] = 200 + r * sinf(a);
  }
  for (auto _ : state) benchmark::DoNotOptimize(swr_triangulate(nullptr, pts.data(), out.data(), n));
}
BENCHMARK(BM_Triangulate)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
