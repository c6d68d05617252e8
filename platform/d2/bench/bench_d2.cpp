// Speed of the soft GPU, each row beside its reference: memcpy for the 1:1 copy and
// the flush, pixman for alpha compositing and the bilinear transform, cairo for the
// antialiased round shapes. A reference library that is missing skips its row.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/board/board_gpu.h"
#include "platform/d2/d2.h"
#include "platform/d2/d2_core.h"
#include "platform/kernel/kernel.h"
#include "platform/testsupport/wox_proc.h"
#ifdef WOX_HAVE_PIXMAN
#include <pixman.h>
#endif
#ifdef WOX_HAVE_CAIRO
#include <cairo.h>
#endif

namespace {

// Times full frames and shapes drawn by the soft GPU, and the same kind of work done by memcpy,
// pixman or cairo, on 800 x 480 frames of 32-bit pixels. Each row builds its own Fixture, so rows
// start from the same pixels. A GPU row records commands in the timed loop and then calls run, so
// its time covers both building the list and executing it. Reference rows draw straight into the
// fixture's target.
constexpr int W = 800, H = 480;
// Sixteenths per pixel: the full width is 800 x 16 = 12800, which still fits the signed 16-bit
// d2_point.
constexpr int16_t S = 16;

struct Fixture {
  std::vector<uint32_t> dst, src;
  d2_device* dev;
  d2_renderbuffer* rb;
  Fixture() : dst((size_t)W * H, 0xFF202020u), src((size_t)W * H) {
    // A static initialiser runs once per process, however many fixtures are made. It must come
    // before the render buffer below, whose blocks come from the video heap set up here.
    static bool once = [] {
      woxJoinNamespace("bd2");
      woxMakeDeviceDir("bd2");
      d0_initheapmanager(board_videoMemory(), BOARD_VIDMEM_SIZE, 0, 0, 0, 0, 0, 0);
      return true;
    }();
    (void)once;
    // Every pixel has alpha 0x80 and a scattered colour, so the source is not one flat colour.
    for (size_t i = 0; i < src.size(); i++) src[i] = 0x80000000u | (uint32_t)(i * 2654435761u & 0xFFFFFF);
    dev = d2_opendevice(0);
    rb = d2_newrenderbuffer(dev, 1 << 20, 0);
    d2_selectrenderbuffer(dev, rb);
    d2_framebuffer(dev, dst.data(), W, W, H, D2_MODE_ARGB8888);
  }
  ~Fixture() {
    d2_freerenderbuffer(dev, rb);
    d2_closedevice(dev);
  }
  void run() {
    // Drawing calls have only appended commands so far; this executes them without going through
    // d2_executerenderbuffer.
    d2core_runBuffer(rb);
    // Selecting resets the buffer. Without it the next iteration would run the old commands again
    // and the list would keep growing.
    d2_selectrenderbuffer(dev, rb);
  }
};

// One frame counts as 800 x 480 x 4 = 1,536,000 bytes, so rows using this can be compared by
// throughput.
void setBytes(benchmark::State& st) { st.SetBytesProcessed((int64_t)st.iterations() * W * H * 4); }

void BM_BlitOpaque1to1(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    d2_setblitsrc(f.dev, f.src.data(), W, W, H, D2_MODE_ARGB8888);
    d2_blitcopy(f.dev, W, H, 0, 0, W * S, H * S, 0, 0, 0);
    f.run();
  }
  setBytes(st);
}
BENCHMARK(BM_BlitOpaque1to1);

void BM_MemcpyFrame(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    memcpy(f.dst.data(), f.src.data(), f.dst.size() * 4);
    // Makes the compiler treat the copied pixels as used, so it cannot drop the copy.
    benchmark::ClobberMemory();
  }
  setBytes(st);
}
BENCHMARK(BM_MemcpyFrame);

void BM_FillAlpha128(benchmark::State& st) {
  Fixture f;
  d2_setcolor(f.dev, 0, 0x3080C0u);
  d2_setalpha(f.dev, 128);
  for (auto _ : st) {
    // The width is 12799 sixteenths, or 799.9375 pixels. The last column's centre at 799.5 is
    // still inside, so without antialiasing that column is drawn too.
    d2_renderbox(f.dev, 0, 0, (d2_width)(W * S - 1), (d2_width)(H * S));
    f.run();
  }
  setBytes(st);
}
BENCHMARK(BM_FillAlpha128);

void BM_BlitAlpha128(benchmark::State& st) {
  Fixture f;
  // The opacity is this constant, while BM_PixmanBlitOver takes it from the source pixels' own
  // alpha.
  d2_setalpha(f.dev, 128);
  for (auto _ : st) {
    d2_setblitsrc(f.dev, f.src.data(), W, W, H, D2_MODE_ARGB8888);
    d2_blitcopy(f.dev, W, H, 0, 0, W * S, H * S, 0, 0, 0);
    f.run();
  }
  setBytes(st);
}
BENCHMARK(BM_BlitAlpha128);

void shape(benchmark::State& st, int kind) {
  Fixture f;
  d2_setcolor(f.dev, 0, 0xE04020u);
  d2_setantialiasing(f.dev, 1);
  for (auto _ : st) {
    if (kind == 0) d2_rendercircle(f.dev, 400 * S, 240 * S, 200 * S, 0);
    if (kind == 1) d2_rendercircle(f.dev, 400 * S, 240 * S, 180 * S, 10 * S);
    // 270 degrees: everything but the upper right quarter.
    if (kind == 2) d2_renderwedge(f.dev, 400 * S, 240 * S, 200 * S, 0, 0, 65536, -65536, 0, D2_WF_CONCAVE);
    f.run();
  }
}
void BM_DiscAA(benchmark::State& st) { shape(st, 0); }
void BM_RingAA(benchmark::State& st) { shape(st, 1); }
void BM_Wedge270AA(benchmark::State& st) { shape(st, 2); }
BENCHMARK(BM_DiscAA);
BENCHMARK(BM_RingAA);
BENCHMARK(BM_Wedge270AA);

void BM_RotatedBilinearQuad(benchmark::State& st) {
  Fixture f;
  double a = 0.3, c = std::cos(a), s = std::sin(a);
  d2_setfillmode(f.dev, D2_FM_TEXTURE);
  d2_settexture(f.dev, f.src.data(), W, W, H, D2_MODE_ARGB8888);
  d2_settexturemode(f.dev, D2_TM_FILTERX | D2_TM_FILTERY);
  d2_settextureoperation(f.dev, 3, 3, 3, 3);
  // A rotation by 0.3 radians at scale 1: c becomes 62608 and s 19367 in 16.16, so u = c x - s y
  // and v = s x + c y, taken at pixel centres.
  d2_settexturemapping(f.dev, 0, 0, 0, 0, (int32_t)(c * 65536), (int32_t)(-s * 65536), (int32_t)(s * 65536),
                       (int32_t)(c * 65536));
  for (auto _ : st) {
    d2_renderquad(f.dev, 0, 0, W * S - 1, 0, W * S - 1, H * S, 0, H * S, 0);
    f.run();
  }
  setBytes(st);
}
BENCHMARK(BM_RotatedBilinearQuad);

void BM_TenThousandBoxes(benchmark::State& st) {
  Fixture f;
  for (auto _ : st) {
    for (int i = 0; i < 10000; i++) {
      d2_setcolor(f.dev, 0, (uint32_t)i * 77u);
      // The grid has 100 x 60 cells of 8 pixels, so from i = 6000 boxes land on used cells: i =
      // 6123 goes to x 184, y 8. All 10000 are recorded before the single run, which makes the
      // cost per command show.
      d2_renderbox(f.dev, (d2_point)((i % 100) * 8 * S), (d2_point)((i / 100 % 60) * 8 * S), 8 * S, 8 * S);
    }
    f.run();
  }
  st.SetItemsProcessed((int64_t)st.iterations() * 10000);
}
BENCHMARK(BM_TenThousandBoxes);

void BM_Flush4225(benchmark::State& st) {
  // The call takes nothing from f, but the constructor joins the namespace and makes the device
  // directory.
  Fixture f;
  for (auto _ : st) kernelSyscall(0, (kword_t)KERNEL_IFW_DISP, 1, 0, 0, 0, 0, 0, 4225);
  setBytes(st);
}
BENCHMARK(BM_Flush4225);

#ifdef WOX_HAVE_PIXMAN
void pixmanOver(benchmark::State& st, bool solid, bool rotate) {
  Fixture f;
  pixman_image_t* d = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, f.dst.data(), W * 4);
  pixman_image_t* s;
  if (solid) {
    // Channels are 16 bits wide with the byte repeated: the colour bytes and alpha 128 of
    // BM_FillAlpha128.
    pixman_color_t col = {0x3030, 0x8080, 0xC0C0, 0x8080};
    s = pixman_image_create_solid_fill(&col);
  } else {
    s = pixman_image_create_bits(PIXMAN_a8r8g8b8, W, H, f.src.data(), W * 4);
  }
  if (rotate) {
    pixman_transform_t t;
    double a = 0.3;
    pixman_transform_init_rotate(&t, pixman_double_to_fixed(std::cos(a)), pixman_double_to_fixed(std::sin(a)));
    // Pixman's transform leads from destination to source coordinates, as the texture mapping in
    // BM_RotatedBilinearQuad does.
    pixman_image_set_transform(s, &t);
    pixman_image_set_filter(s, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  }
  for (auto _ : st) {
    // The rotated case replaces the target instead of blending.
    pixman_image_composite32(rotate ? PIXMAN_OP_SRC : PIXMAN_OP_OVER, s, nullptr, d, 0, 0, 0, 0, 0, 0, W, H);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(s);
  pixman_image_unref(d);
  setBytes(st);
}
void BM_PixmanFillOver128(benchmark::State& st) { pixmanOver(st, true, false); }
void BM_PixmanBlitOver(benchmark::State& st) { pixmanOver(st, false, false); }
void BM_PixmanRotatedBilinear(benchmark::State& st) { pixmanOver(st, false, true); }
BENCHMARK(BM_PixmanFillOver128);
BENCHMARK(BM_PixmanBlitOver);
BENCHMARK(BM_PixmanRotatedBilinear);
#endif

#ifdef WOX_HAVE_CAIRO
void cairoShape(benchmark::State& st, int kind) {
  Fixture f;
  cairo_surface_t* sf = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(f.dst.data()),
                                                            CAIRO_FORMAT_ARGB32, W, H, W * 4);
  cairo_t* cr = cairo_create(sf);
  cairo_set_source_rgb(cr, 0.88, 0.25, 0.12);
  for (auto _ : st) {
    cairo_new_path(cr);
    if (kind == 0) {
      cairo_arc(cr, 400, 240, 200, 0, 2 * M_PI);
      cairo_fill(cr);
    } else if (kind == 1) {
      // A stroke is centred on its path, so width 10 covers radii 175 to 185.
      cairo_arc(cr, 400, 240, 180, 0, 2 * M_PI);
      cairo_set_line_width(cr, 10);
      cairo_stroke(cr);
    } else {
      cairo_move_to(cr, 400, 240);
      // Cairo's angles grow from +x towards +y, which points down, so this arc leaves out the
      // upper right quarter, as the GPU wedge does.
      cairo_arc(cr, 400, 240, 200, 0, 1.5 * M_PI);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
    // Finishes pending drawing inside the timed loop.
    cairo_surface_flush(sf);
  }
  cairo_destroy(cr);
  // The surface uses f.dst without owning it; f is declared first and so outlives it.
  cairo_surface_destroy(sf);
}
void BM_CairoDisc(benchmark::State& st) { cairoShape(st, 0); }
void BM_CairoRing(benchmark::State& st) { cairoShape(st, 1); }
void BM_CairoWedge270(benchmark::State& st) { cairoShape(st, 2); }
BENCHMARK(BM_CairoDisc);
BENCHMARK(BM_CairoRing);
BENCHMARK(BM_CairoWedge270);
#endif

}  // namespace

// Supplies main, which runs the registered rows; pixman and cairo rows exist only when their
// macros were defined at build time.
BENCHMARK_MAIN();
