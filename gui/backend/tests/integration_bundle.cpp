// The test bundle through the engine (test harness) on the "dave2d" render manager:
// its frame reaches the display's frame buffer and equals the reference PNG, a data
// change executes only commands clipped to its control, and every display_update
// gives "/SemDispSync" once and counts one frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "gui/backend/tests/dave2d_fixture.h"
#include "gui/harness/harness.h"

namespace {

using d2f::Mgr;

std::string bundle() {
  const char* b = getenv("WOX_BUILD_DIR");
  return std::string(b ? b : ".") + "/gui/testbundle/frames.gapp";
}

std::string refs() {
  std::string f = __FILE__;
  for (int i = 0; i < 3; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/testbundle/ref";
}

struct Bundle {
  std::unique_ptr<gui_harness::Harness> h;
  Bundle() {
    d2f::deviceDir();
    gui_harness::Options o;
    o.manual_clock = true;
    std::string err;
    h = gui_harness::Harness::create(bundle(), o, &err);
    EXPECT_TRUE(h) << err;
    if (h) {
      EXPECT_TRUE(h->settle());
    }
  }
};

TEST(Dave2dBundle, FrameReachesTheDisplayAndEqualsItsReference) {
  Bundle b;
  ASSERT_TRUE(b.h);
  ASSERT_STREQ(b.h->render()->name, "dave2d");
  EXPECT_EQ(b.h->count_log("ERROR"), 0);
  for (auto& l : b.h->log())
    if (l.find("ERROR") != std::string::npos) ADD_FAILURE() << l;
  struct {
    const char* what;
    int x, y;
    uint32_t rgb;
  } px[] = {
      {"background", 5, 5, 0x102030},      {"image", 30, 110, 0xe02020},   {"scaled image", 150, 135, 0xe02020},
      {"bmp", 25, 205, 0x20c040},          {"tga", 45, 205, 0x3050d0},     {"gif", 65, 205, 0xf0e010},
      {"grey png", 105, 205, 0x606060},    {"grey+alpha png", 125, 205, 0x909090},
      {"nine-patch body", 320, 330, 0xc0c0c0}, {"nine-patch frame", 240, 330, 0x303030},
  };
  for (auto& p : px) EXPECT_EQ(b.h->pixel(p.x, p.y) & 0xFFFFFF, p.rgb) << p.what;
  uint32_t jpg = b.h->pixel(85, 205);
  EXPECT_NEAR((int)(jpg & 0xFF), 0x60, 2);
  // The translucent layer, drawn off-screen and blended at alpha 128.
  uint32_t g = b.h->pixel(550, 320);
  EXPECT_NEAR((int)((g >> 8) & 0xFF), (0xff * 128 + 0x20 * 127) / 255, 2);
  EXPECT_NEAR((int)((g >> 16) & 0xFF), (0x10 * 127) / 255, 2);
  EXPECT_EQ("", b.h->check_reference(refs(), "frames"));
}

TEST(Dave2dBundle, DataChangeDrawsOnlyInsideItsControl) {
  Bundle b;
  ASSERT_TRUE(b.h);
  SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, 0, nullptr);
  ASSERT_NE(sync, nullptr);
  while (semTake(sync, NO_WAIT) == OK) {
  }
  uint32_t n0 = 0, p0 = 0, s0 = 0, f0 = 0;
  dave2d_getMonitorTimes(&p0, &s0, &f0, &n0);
  d2core_traceEnable(4096);
  ASSERT_EQ(0, b.h->set_s32("speed", 120));
  ASSERT_TRUE(b.h->settle());
  auto t = d2f::trace();
  d2core_traceEnable(0);
  ASSERT_FALSE(t.empty());
  for (auto& e : t) {
    EXPECT_GE(e.st.clip[0], 400) << "command " << e.kind;
    EXPECT_GE(e.st.clip[1], 20) << "command " << e.kind;
    EXPECT_LE(e.st.clip[2], 599) << "command " << e.kind;
    EXPECT_LE(e.st.clip[3], 79) << "command " << e.kind;
  }
  EXPECT_GE(d2f::countKind(t, D2C_BLIT), 3);  // the three digits
  uint32_t n1 = 0, p1 = 0, s1 = 0, f1 = 0;
  dave2d_getMonitorTimes(&p1, &s1, &f1, &n1);
  ASSERT_GT(n1, n0);
  int given = 0;
  while (semTake(sync, NO_WAIT) == OK) given++;
  EXPECT_EQ(given, 1);  // binary: at least one give, and one frame for one change
  EXPECT_EQ(n1, n0 + 1);
  EXPECT_GE(p1, f0);
  EXPECT_LE(p1, s1);
  EXPECT_LE(s1, f1);
  semClose(sync);
}

}  // namespace

namespace {

using d2f::Mgr;

TEST(Dave2dBundle, FailedDisplaySetUpEndsTheApplication) {
  d2f::deviceDir();
  gui_harness::Options o;
  o.start = false;
  std::string err;
  auto h = gui_harness::Harness::create(bundle(), o, &err);
  ASSERT_TRUE(h) << err;
  rtosFailPointArm("dave2d.d2_newcontext", 1);
  ASSERT_EQ(0, h->start());
  // The application ends: wait for its loop (generously) rather than for a settle.
  for (int i = 0; i < 3000 && !h->loop_ended(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(h->loop_ended());
  rtosFailPointClear();
  EXPECT_EQ(1, h->count_log("D/AVE2D: d2_newcontext failed"));
  EXPECT_EQ(1, h->count_log("Can't initialize the display"));
}

// The resource loader thread creates and frees images and fonts while the main loop
// draws: FreeType and the video-memory counters are shared between them.
TEST(Dave2dBundle, ImagesAndFontsMadeOnAnotherThreadWhileFramesAreDrawn) {
  Mgr m;
  ASSERT_EQ(m.display_rc, 0);
  {
    std::ifstream in(d2f::kFont, std::ios::binary);
    mkdir((d2f::filesDir() + "/fonts").c_str(), 0755);
    d2f::writeFile("fonts/t.ttf", std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
  }
  gr_font_desc_t req{};
  req.one = 1;
  req.size = 20;
  req.colour = 0xFFFFFFFFu;
  void* font = m.r->font_create(m.r, "fonts/t.ttf", &req, nullptr);
  ASSERT_NE(font, nullptr);
  uint32_t base = dave2d_vidmem_in_use(m.r);
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    for (int i = 0; i < 30 && !stop; i++) {
      gr_font_desc_t r2 = req;
      r2.size = 10 + (uint32_t)(i % 7);
      void* f = m.r->font_create(m.r, "fonts/t.ttf", &r2, nullptr);
      void* s = m.r->surface_create(m.r, 32, 64, 64, 0, 0, 0, 0);
      m.r->surface_free(m.r, s);
      if (f) m.r->font_free(m.r, f);
    }
  });
  gr_font_desc_t s = req;
  s.font = font;
  for (int i = 0; i < 30; i++) {
    m.r->display_start(m.r);
    std::string t = std::to_string(i * 7919);
    m.r->draw_text(m.r, 10, 10, t.c_str(), (int)t.size(), &s);
    EXPECT_EQ(m.r->display_update(m.r), 0);
  }
  stop = true;
  loader.join();
  m.r->font_free(m.r, font);
  m.frame();
  EXPECT_EQ(dave2d_vidmem_in_use(m.r), base);
}

}  // namespace

namespace {

// The boot logo's way: write into the frame buffer, then skip the frame so that the
// GPU does not draw over it. Only the first frame carries the logo.
int g_logo_frames = 0;
int logo_render(gr_rendermgr_t*, gr_control_t*, gr_renderext_t*) {
  if (g_logo_frames++ > 0) return 0;
  uint32_t* fb = board_frameBuffer();
  for (int y = 0; y < 480; y++)
    for (int x = 0; x < 800; x++) fb[y * 1024 + x] = 0xFF000000u | (uint32_t)((x * 3) ^ (y * 5));
  dave2d_skipframe(1);
  return 0;
}
const gr_arg_def_t k_no_args[] = {GR_RENDEREXT_COMMON_ARGS, {0, nullptr, nullptr}};
gr_renderext_handler_t k_logo = {"testlogo", 0, k_no_args, nullptr, logo_render, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, {nullptr, nullptr}};

TEST(Dave2dBundle, SkippedFrameKeepsTheBootLogoThroughTheEngine) {
  d2f::deviceDir();
  gui_harness::Options o;
  o.start = false;
  o.manual_clock = true;
  std::string err;
  std::string model = bundle();
  model = model.substr(0, model.rfind('/')) + "/bootlogo.gapp";
  auto h = gui_harness::Harness::create(model, o, &err);
  ASSERT_TRUE(h) << err;
  gr_modelmgr_t* mm = h->app()->managers->model;
  ASSERT_EQ(0, mm->rext_add(mm, &k_logo));
  SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(sync, nullptr);
  while (semTake(sync, NO_WAIT) == OK) {
  }
  ASSERT_EQ(0, h->start());
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(g_logo_frames, 1);
  // The frame executed nothing: the pattern stays, yet the frame was synced and counted.
  EXPECT_EQ(h->pixel(100, 7), 0xFF000000u | (uint32_t)((100 * 3) ^ (7 * 5)));
  EXPECT_EQ(h->pixel(500, 40), 0xFF000000u | (uint32_t)((500 * 3) ^ (40 * 5)));
  EXPECT_EQ(semTake(sync, NO_WAIT), OK);
  uint32_t n0 = 0;
  dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &n0);
  EXPECT_GE(n0, 1u);
  // The next frame runs normally: the text's control is drawn over the pattern.
  ASSERT_EQ(0, h->set_s32("speed", 88));
  ASSERT_TRUE(h->settle());
  uint32_t n1 = 0;
  dave2d_getMonitorTimes(nullptr, nullptr, nullptr, &n1);
  EXPECT_EQ(n1, n0 + 1);
  EXPECT_EQ(h->pixel(500, 40) & 0xFFFFFF, 0x000040u);  // the background inside the control
  EXPECT_EQ(h->pixel(100, 7), 0xFF000000u | (uint32_t)((100 * 3) ^ (7 * 5)));  // outside: the logo
  semClose(sync);
}

}  // namespace
