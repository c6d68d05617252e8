/*
 * Exercises the render manager's function table and the dave2d_ helpers directly through the Mgr
 * fixture, with no engine in between. A frame runs from display_start through the draw calls to
 * display_update, and its effect is read back from the frame buffer, the "/SemDispSync" semaphore,
 * the log and the monitor counters. Fail points, environment settings and the command trace
 * outlive a Mgr, so the tests that change them put them back before they end. The semaphore is
 * emptied before a measured frame, because a give left from earlier would pass for the new one.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gui/backend/tests/dave2d_fixture.h"
#include "gui/backend/tests/image_fixtures.h"

namespace {

using d2f::Mgr;

constexpr float kNoCentre = GR_REXT_UNSET_CENTER;

TEST(Dave2dMonitor, NothingBeforeTheDisplayIsUp) {
  d2f::deviceDir();
  uint32_t a = 7, b = 7, c = 7, n = 7, mem = 9;
  dave2d_getMonitorTimes(&a, &b, &c, &n);
  // Starting at 7 tells an untouched value from a written zero: 4 x 7 = 28. The memory call
  // behaves differently and does write its result, so 9 becomes 0.
  EXPECT_EQ(a + b + c + n, 28u);  // untouched
  dave2d_getMonitorMem(&mem);
  EXPECT_EQ(mem, 0u);
  dave2d_getMonitorMem(nullptr);
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  dave2d_getMonitorTimes(nullptr, nullptr, nullptr, nullptr);
  dave2d_getMonitorMem(&mem);
  EXPECT_GT(mem, 0u);
}

TEST(Dave2dFrame, FramesSyncCountAndPublishTimesInOrder) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  EXPECT_STREQ(m.r->name, "dave2d");
  EXPECT_EQ(m.r->size, sizeof(gr_rendermgr_t));
  SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, 0, nullptr);
  ASSERT_NE(sync, nullptr);
  while (semTake(sync, NO_WAIT) == OK) {
  }
  uint32_t n0 = 0, p0 = 0, s0 = 0, f0 = 0;
  dave2d_getMonitorTimes(&p0, &s0, &f0, &n0);
  for (int i = 0; i < 3; i++) {
    m.r->display_start(m.r);
    gr_rect_t rc = {10, 10, 49, 29};
    // The colour changes with the frame number (0x20C040, then 41 and 42 at the end), so the pixel
    // check below can't be satisfied by what the previous frame left behind.
    m.r->draw_fill(m.r, &rc, 0xFF20C040u + (uint32_t)i);
    ASSERT_EQ(m.r->display_update(m.r), 0);
    EXPECT_EQ(semTake(sync, NO_WAIT), OK) << "frame " << i;
    // The semaphore must be empty again here, or the next round's first take could succeed without
    // its own frame.
    EXPECT_NE(semTake(sync, NO_WAIT), OK) << "given once, frame " << i;
    uint32_t n = 0, p = 0, s = 0, f = 0;
    dave2d_getMonitorTimes(&p, &s, &f, &n);
    EXPECT_EQ(n, n0 + 1);
    EXPECT_LE(p, s);
    EXPECT_LE(s, f);
    // The order holds across frames too: this frame's first time is not before the last time of
    // the frame before.
    EXPECT_GE(p, f0);
    n0 = n;
    f0 = f;
    EXPECT_EQ(m.fb(20, 20) & 0xFFFFFF, (0x20C040u + (uint32_t)i));
  }
  // The rectangle's right edge is inclusive at x = 49, so column 60 must still be black.
  EXPECT_EQ(m.fb(60, 20), 0u);
  semClose(sync);
}

TEST(Dave2dFrame, SkippedFrameKeepsTheBootLogo) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  m.frame();
  uint32_t* fb = board_frameBuffer();
  // Rows of the frame buffer are 1024 pixels apart although 800 are shown. The pattern is written
  // by the CPU, outside any frame.
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 800; x++) fb[y * 1024 + x] = 0xFF000000u | (uint32_t)(x ^ y);
  SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, 0, nullptr);
  while (semTake(sync, NO_WAIT) == OK) {
  }
  uint32_t n0 = 0;
  dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &n0);
  // The trace stays on over both frames. A count of 0 and then 1 proves that the skipped fill was
  // dropped, not merely postponed to the next list.
  d2core_traceEnable(64);
  m.r->display_start(m.r);
  dave2d_skipframe(1);  // as the boot-logo extension does while drawing
  gr_rect_t all = {0, 0, 799, 479};
  m.r->draw_fill(m.r, &all, 0xFF0000FFu);
  EXPECT_EQ(m.r->display_update(m.r), 0);
  EXPECT_EQ(d2core_traceCount(), 0);
  EXPECT_EQ(m.fb(100, 7), 0xFF000000u | (100 ^ 7));
  EXPECT_EQ(semTake(sync, NO_WAIT), OK);
  uint32_t n1 = 0;
  dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &n1);
  // A skipped frame still gives the semaphore and advances the count, so whoever waits for a frame
  // is not left hanging.
  EXPECT_EQ(n1, n0 + 1);
  // The next frame runs normally, without the skipped frame's commands.
  m.r->display_start(m.r);
  gr_rect_t small = {0, 0, 9, 9};
  m.r->draw_fill(m.r, &small, 0xFF00FF00u);
  EXPECT_EQ(m.r->display_update(m.r), 0);
  EXPECT_EQ(d2core_traceCount(), 1);
  EXPECT_EQ(m.fb(5, 5), 0xFF00FF00u);
  EXPECT_EQ(m.fb(100, 7), 0xFF000000u | (100 ^ 7));
  d2core_traceEnable(0);
  semClose(sync);
}

TEST(Dave2dFrame, LostInterruptTimesOutWithoutCountOrSync) {
  setenv("WOX_GPU_DONE_TIMEOUT_MS", "100", 1);
  // The timeout has to be reloaded from the environment before the display comes up.
  rtosSettingsReload();
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  LogCapture log;
  SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, 0, nullptr);
  while (semTake(sync, NO_WAIT) == OK) {
  }
  uint32_t n0 = 0;
  dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &n0);
  // Armed for a single hit: the first frame loses its interrupt and fails, the two after it
  // succeed.
  rtosFailPointArm("board.gpu.dropirq", 1);
  EXPECT_EQ(m.frame(), -1);
  EXPECT_EQ(log.count("GPU did not finish the display list within 100 ms"), 1);
  EXPECT_NE(semTake(sync, NO_WAIT), OK);
  uint32_t n1 = 0;
  dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &n1);
  EXPECT_EQ(n1, n0);
  // The next frames run and count again.
  EXPECT_EQ(m.frame(), 0);
  EXPECT_EQ(m.frame(), 0);
  dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &n1);
  // The count goes up by 2 over three frames, as the one that timed out is not counted.
  EXPECT_EQ(n1, n0 + 2);
  rtosFailPointClear();
  unsetenv("WOX_GPU_DONE_TIMEOUT_MS");
  // Without the unset and this reload, later tests in the process would run with the 100 ms limit.
  rtosSettingsReload();
  semClose(sync);
}

TEST(Dave2dFrame, DisplayInitStepsFailWithTheirMessage) {
  struct {
    const char* point;
    const char* message;
  } cases[] = {
      {"dave2d.freetype", "D/AVE2D: Unable to init freetype: -1"},
      {"dave2d.d2_opendevice", "D/AVE2D: d2_opendevice failed"},
      {"dave2d.d2_inithw", "D/AVE2D:  d2_inithw failed"},
      {"dave2d.d2_framebuffer", "D/AVE2D: d2_framebuffer failed, error:"},
      {"dave2d.semWaitDave", "D/AVE2D: could not create semaphore semWaitDave ("},
      {"dave2d.d2_newcontext", "D/AVE2D: d2_newcontext failed"},
      {"dave2d.d2_selectcontext", "D/AVE2D: d2_selectcontext failed, error:"},
      {"dave2d.d2_setalphablendmode", "D/AVE2D: d2_setalphablendmode(d2_bm_alpha, d2_bm_one_minus_alpha) failed"},
      {"dave2d.d2_setblendmode", "D/AVE2D: d2_setblendmode(d2_bm_alpha, d2_bm_one_minus_alpha) failed"},
      {"dave2d.d2_setalphamode", "D/AVE2D: d2_setalphamode(d2_am_constant) failed"},
      {"dave2d.d2_solidcontext", "D/AVE2D: d2_solidcontext failed"},
      {"dave2d.d2_outlinecontext", "D/AVE2D: d2_outlinecontext failed"},
  };
  for (auto& c : cases) {
    // The log capture must exist before Mgr, whose constructor already runs the display set-up.
    LogCapture log;
    rtosFailPointArm(c.point, 1);
    Mgr m;
    EXPECT_EQ(m.display_rc, -1) << c.point;
    EXPECT_EQ(log.count(c.message), 1) << c.point;
    // Exactly one error line per failed step: undoing the steps that had succeeded must not report
    // errors of its own.
    EXPECT_EQ(log.count("ERROR"), 1) << c.point;
    rtosFailPointClear();
  }
  // After all those failures a normal set-up must still work, so no failed attempt may leave
  // something behind that blocks it.
  Mgr ok;
  EXPECT_EQ(ok.display_rc, 0);
}

TEST(Dave2dTable, InfoLayersDumpAndTarget) {
  Mgr m(false);
  // The requested 320 x 240 at 16 bits is accepted, yet the info below reports the panel's fixed
  // 800 x 480.
  ASSERT_EQ(m.r->display_init(m.r, 320, 240, 16, 0), 0);
  uint32_t info[7];
  ASSERT_EQ(m.r->display_get_info(m.r, info), 0);
  const uint32_t want[7] = {1, 800, 480, 800, 480, 0, 0};
  EXPECT_EQ(memcmp(info, want, sizeof want), 0);
  void* a = m.r->layer_attach(m.r, 0);
  void* b = m.r->layer_attach(m.r, 3);
  EXPECT_EQ(a, b);
  EXPECT_EQ(m.r->layer_config(m.r, a, 0, 0, 799, 479, 0x7888820, 0), 0);
  uint32_t fmt = 0;
  EXPECT_EQ(m.r->layer_get_attr(m.r, b, 2, &fmt, 4), 0);
  EXPECT_EQ(m.r->layer_set_attr(m.r, b, 2, &fmt, 4), -1);
  EXPECT_EQ(m.r->layer_flip(m.r, a, nullptr), 0);
  // Starts non-null so that the null afterwards is proof that the call wrote it.
  void* dump = &fmt;
  EXPECT_EQ(m.r->display_dump(m.r, &dump, 1), 0);
  EXPECT_EQ(dump, nullptr);
  void* s = m.r->surface_create(m.r, 32, 4, 4, 0, 0, 0, 0);
  m.r->draw_begin(m.r, s, a);
  void* t[2] = {};
  EXPECT_EQ(m.r->get_render_target(m.r, t), 0);
  EXPECT_EQ(t[0], s);
  EXPECT_EQ(t[1], a);
  EXPECT_EQ(m.r->get_render_target(m.r, nullptr), -1);
  m.r->draw_end(m.r);
  m.r->surface_free(m.r, s);
  EXPECT_EQ(m.r->get_extension(m.r, "x"), nullptr);
}

TEST(Dave2dSurface, FillValuesAccountingAndExhaustion) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  LogCapture log;
  uint32_t base = dave2d_vidmem_in_use(m.r);
  struct {
    int fmt;
    uint32_t fill;
    int flags;
    uint32_t first_word;
  } cases[] = {
      {32, 0x12345678u, 1, 0x12345678u}, {32, 0xFFFFFFFFu, 1, 0xFFFFFFFFu}, {32, 0, 1, 0},
      {32, 0x12345678u, 0, 0},           {16, 0xFFFF0000u, 1, 0xF800F800u}, {16, 0xFF00FF00u, 1, 0x07E007E0u},
  };
  for (auto& c : cases) {
    // The colour is applied only with flag 1; the same colour with flags 0 leaves zeroed memory.
    // In 16-bit surfaces it is reduced to 5-6-5, so red 0xFFFF0000 becomes 0xF800, seen twice in
    // one 32-bit word.
    void* sf = m.r->surface_create(m.r, c.fmt, 10, 3, 0, 0, (int)c.fill, c.flags);
    ASSERT_NE(sf, nullptr);
    gr_surface_attr0_t a;
    ASSERT_EQ(m.r->surface_get_attr(m.r, sf, 0, &a, sizeof a), 0);
    uint32_t w;
    // Reads from byte 4 of the last of the three rows, which shows that the fill honours the
    // stride and gets to the end of the surface.
    memcpy(&w, (uint8_t*)a.pixels + (size_t)a.stride * 2 + 4, 4);
    EXPECT_EQ(w, c.first_word) << std::hex << c.fill << " fmt " << c.fmt;
    EXPECT_EQ(dave2d_vidmem_in_use(m.r), base + (uint32_t)(a.stride * 3));
    m.r->surface_free(m.r, sf);
    EXPECT_EQ(dave2d_vidmem_in_use(m.r), base);
  }
  uint32_t px[4];
  EXPECT_EQ(m.r->surface_create_from(m.r, nullptr, 2, 2, 8, 32), nullptr);
  void* from = m.r->surface_create_from(m.r, px, 2, 2, 8, 32);
  ASSERT_NE(from, nullptr);
  // A surface made from the caller's pixels adds nothing to the video memory count.
  EXPECT_EQ(dave2d_vidmem_in_use(m.r), base);
  m.r->surface_free(m.r, from);
  EXPECT_EQ(m.r->surface_get_attr(m.r, nullptr, 0, px, 16), -1);

  // 116 MiB of video memory: the second 64 MiB surface does not fit.
  void* big = m.r->surface_create(m.r, 32, 4096, 4096, 0, 0, 0, 0);
  ASSERT_NE(big, nullptr);
  // 4096 x 4096 x 4 bytes is 64 MiB, so two would need 128 MiB. The refused one must leave the
  // count as it was, which the last check confirms.
  EXPECT_EQ(m.r->surface_create(m.r, 32, 4096, 4096, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(log.count("surface creation OOM (GPU)"), 1);
  EXPECT_EQ(log.count("DAVE2D: failed to allocate video memory"), 1);
  m.r->surface_free(m.r, big);
  EXPECT_EQ(dave2d_vidmem_in_use(m.r), base);
}

}  // namespace
