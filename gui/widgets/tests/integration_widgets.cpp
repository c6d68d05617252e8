// The widgets through the GUI engine on the "dave2d" render manager, with the
// widget test bundle's image files decoded and DejaVu as the default font: pixels of
// the shown frame for every widget kind, their colours at the limits with
// hysteresis, the transparent window and the boot logo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gui/harness/harness.h"
#include "gui/widgets/tests/boot_logo.h"
#include "modules/display/display.h"
#include "platform/board/board_gpu.h"
#include "platform/testsupport/wox_proc.h"

namespace {

const std::string& deviceDir() {
  static std::string dir = [] {
    woxJoinNamespace("widgets");
    return woxMakeDeviceDir("widgets");
  }();
  return dir;
}

std::string model(const char* name) {
  const char* b = getenv("WOX_BUILD_DIR");
  return std::string(b ? b : ".") + "/gui/testbundle/" + name;
}

std::unique_ptr<gui_harness::Harness> open(const char* name) {
  deviceDir();
  gui_harness::Options o;
  o.manual_clock = true;
  std::string err;
  auto h = gui_harness::Harness::create(model(name), o, &err);
  EXPECT_TRUE(h) << err;
  if (h) {
    EXPECT_TRUE(h->settle());
  }
  return h;
}

// Pixels of exactly this colour (0xRRGGBB) inside the rectangle.
int count(const gui_harness::Harness& h, int x1, int y1, int x2, int y2, uint32_t rgb) {
  std::vector<uint32_t> f = h.frame();
  int n = 0, w = h.width();
  for (int y = y1; y <= y2; ++y)
    for (int x = x1; x <= x2; ++x)
      if ((f[(size_t)y * w + x] & 0xFFFFFF) == rgb) n++;
  return n;
}
int leftmost(const gui_harness::Harness& h, int x1, int y1, int x2, int y2, uint32_t rgb) {
  std::vector<uint32_t> f = h.frame();
  int w = h.width();
  for (int x = x1; x <= x2; ++x)
    for (int y = y1; y <= y2; ++y)
      if ((f[(size_t)y * w + x] & 0xFFFFFF) == rgb) return x;
  return -1;
}

TEST(WidgetStrip, EveryKindIsDrawnAndFollowsItsLimits) {
  auto h = open("widgets.gapp");
  ASSERT_TRUE(h);
  ASSERT_STREQ(h->render()->name, "dave2d");
  for (auto& l : h->log())
    if (l.find("ERROR") != std::string::npos) ADD_FAILURE() << l;
  struct px {
    const char* what;
    int x, y;
    uint32_t rgb;
  };
  px normal[] = {
      {"Basic Box background", 15, 62, 0x204060}, {"Basic Box frame", 11, 40, 0xc0c0c0},
      {"Classic Box (blue)", 226, 64, 0x3050d0},  {"Modern Box (green)", 436, 64, 0x20c040},
      {"Classic Alarm (grey)", 15, 214, 0x808080}, {"Classic Alarm icon (yellow)", 60, 160, 0xf0e010},
      {"reset symbol", 288, 118, 0xffffff},        {"Modern Alarm (grey)", 325, 214, 0x808080},
      {"Modern Alarm icon (white)", 380, 160, 0xffffff}, {"background", 5, 470, 0x102030},
  };
  for (auto& p : normal) EXPECT_EQ(h->pixel(p.x, p.y) & 0xFFFFFF, p.rgb) << p.what;
  // The transparent window: alpha 0 there, the background around it.
  EXPECT_EQ(h->pixel(700, 400) >> 24, 0u);
  EXPECT_EQ(h->pixel(700, 400) & 0xFFFFFF, 0u);
  EXPECT_EQ(h->pixel(630, 400) & 0xFFFFFF, 0x102030u);
  // Texts in their colours: the label, both lines of the menu label.
  EXPECT_GT(count(*h, 10, 240, 210, 280, 0x80ff80), 20);
  EXPECT_GT(count(*h, 220, 240, 420, 270, 0xffc000), 20);
  EXPECT_GT(count(*h, 220, 271, 420, 320, 0xffc000), 20);

  // At the upper limit the boxes take their upper colours and keep them within the
  // hysteresis; the alarms follow their state.
  struct step {
    float temp;
    const char* text;
    uint32_t basic, classic, modern;
  } steps[] = {{120.0f, "120", 0xe02020, 0xe02020, 0xe02020},
               {118.5f, "118", 0xe02020, 0xe02020, 0xe02020},
               {117.0f, "117", 0x204060, 0x3050d0, 0x20c040}};
  for (auto& s : steps) {
    ASSERT_EQ(0, h->set_data("temp", "4f1", &s.temp, 4));
    ASSERT_EQ(0, h->set_text("temp_text", s.text));
    ASSERT_TRUE(h->settle());
    EXPECT_EQ(h->pixel(15, 62) & 0xFFFFFF, s.basic) << s.temp;
    EXPECT_EQ(h->pixel(226, 64) & 0xFFFFFF, s.classic) << s.temp;
    EXPECT_EQ(h->pixel(436, 64) & 0xFFFFFF, s.modern) << s.temp;
  }
  float on = 1.0f;
  ASSERT_EQ(0, h->set_data("state", "4f1", &on, 4));
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(h->pixel(15, 214) & 0xFFFFFF, 0xf0e010u);
  EXPECT_EQ(h->pixel(325, 214) & 0xFFFFFF, 0xe02020u);

  // The scroll label moves with its offset.
  int x0 = leftmost(*h, 430, 240, 630, 280, 0xff8080);
  ASSERT_GE(x0, 430);
  ASSERT_EQ(0, h->set_s32("offset", 30));
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(leftmost(*h, 430, 240, 630, 280, 0xff8080), x0 + 30);
}

TEST(BootLogo, EveryRedrawShowsTheLogo) {
  deviceDir();
  std::vector<uint32_t> logo = drawnBootLogo();
  uint32_t* fb = board_frameBuffer();
  for (int i = 0; i < 480 * 1024; ++i) fb[i] = 0xFF123456u;

  auto h = open("boot.gapp");
  ASSERT_TRUE(h);
  for (int round = 0; round < 2; ++round) {
    std::vector<uint32_t> f = h->frame();
    ASSERT_EQ(f.size(), logo.size());
    int diff = 0;
    for (size_t i = 0; i < f.size(); ++i)
      if ((f[i] & 0xFFFFFF) != (logo[i] & 0xFFFFFF)) diff++;
    EXPECT_EQ(diff, 0) << "round " << round;
    ASSERT_EQ(0, h->set_s32("speed", 88 + round));
    ASSERT_TRUE(h->settle());
  }
}

}  // namespace
