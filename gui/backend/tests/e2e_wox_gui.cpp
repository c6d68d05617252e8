// wox-gui --gpu on the test bundle: the program's render manager draws on the soft
// GPU and the PNG files it writes of the shown frame equal the references; parts of
// a scene far beyond the driver's +-2048 pixel range change nothing on the display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string refs() {
  std::string f = __FILE__;
  for (int i = 0; i < 3; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/testbundle/ref";
}

std::string same_as_reference(const std::string& png, const std::string& name) {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  if (!woxPngRead(png, &w, &h, &px)) return "cannot read " + png;
  return woxCheckReference(refs(), name, w, h, px.data());
}

TEST(WoxGuiGpu, ShownFramesEqualTheReferences) {
  woxJoinNamespace("wguigpu");
  std::string dir = woxMakeDeviceDir("wguigpu");
  std::ofstream(dir + "/script") << "png " << dir << "/frames.png\n"
                                 << "set speed 4s1 77\n"
                                 << "png " << dir << "/speed.png\n";
  WoxCommandResult r = woxRunCommand(woxBuildPath("tools/gui/wox-gui") + " --gpu --manual-clock " +
                                     woxBuildPath("gui/testbundle/frames.gapp") + " " + dir + "/script 2>&1");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_EQ("", same_as_reference(dir + "/frames.png", "frames"));
  EXPECT_EQ("", same_as_reference(dir + "/speed.png", "speed"));
}

// A bundle folder of its own: the test bundle's font and a wide image whose every
// column has its own colour, so that a blit from the wrong source column shows.
std::string far_bundle(const std::string& dir) {
  std::string b = dir + "/bundle";
  (void)!system(("mkdir -p " + b + "/fonts " + b + "/images && cp " + woxBuildPath("gui/testbundle/fonts/DejaVuSans.ttf") +
                 " " + woxBuildPath("gui/testbundle/images/red.png") + " " + b + "/fonts/")
                    .c_str());
  (void)!system(("mv " + b + "/fonts/red.png " + b + "/images/").c_str());
  auto strip = [&](const std::string& name, int x0, int w) {
    std::vector<uint32_t> px((size_t)w * 20);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < w; ++x) {
        uint32_t c = (uint32_t)(x + x0);
        px[(size_t)y * w + x] = 0xff000000u | (c & 0xff) << 16 | ((c >> 8) * 60 & 0xff) << 8 | (uint32_t)(y * 12);
      }
    return woxPngWrite(b + "/images/" + name, w, 20, px.data());
  };
  // The whole strip, and the columns of it that the two scenes below show.
  if (!strip("wide.png", 0, 3000) || !strip("wide_seen.png", 2500, 500) || !strip("wide_seen2.png", 2490, 420)) return "";
  return b;
}

std::string far_model(bool far) {
  std::string w40(40, 'W'), w200(200, 'W');
  std::string m = R"(<?xml version="1.0" encoding="UTF-8"?>
<model version="2.0" name="far"><dimension width="800" height="480"/>
<layers><layer name="main" width="800" height="480">
<control name="bg" x="0" y="0" width="800" height="480"><render handler="fill" static-args="color=0xff102030"/></control>
)";
  auto control = [&](const std::string& name, int x, int y, int w, int h, const std::string& render) {
    m += "<control name=\"" + name + "\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
         std::to_string(w) + "\" height=\"" + std::to_string(h) + "\">" + render + "</control>\n";
  };
  auto text = [](const std::string& t) {
    return "<render handler=\"text\" static-args=\"text=" + t +
           ",font=fonts/DejaVuSans.ttf,size=24,color=0xffffffff,underline=1\"/>";
  };
  auto fill = [](const char* colour) { return std::string("<render handler=\"fill\" static-args=\"color=") + colour + "\"/>"; };
  auto outline = [](const char* colour) {
    return std::string("<render handler=\"rectangle\" static-args=\"color=") + colour + ",linewidth=3\"/>";
  };
  auto image = [](const char* name, bool scale) {
    return std::string("<render handler=\"image\" static-args=\"name=images/") + name + (scale ? ",scale=1" : "") + "\"/>";
  };
  if (far) {
    // A label of about 4,900 pixels, a strip of 3,000 from x = -2500, the same strip
    // at twice its size from x = -5000, a fill and an outline from x = -3000, and a
    // picture and a fill only beyond 4096 (where a wrapped position would show them).
    control("label", 10, 40, 6000, 40, text(w200));
    control("strip", -2500, 120, 3000, 20, image("wide.png", false));
    control("strip2", -5000, 150, 6000, 40, image("wide.png", true));
    control("fill", -3000, 200, 3100, 30, fill("0xffc04020"));
    control("frame", -3000, 240, 3200, 60, outline("0xff20c040"));
    control("pic", 4196, 320, 40, 20, image("red.png", false));
    control("fill2", 4300, 360, 100, 40, fill("0xff2040c0"));
  } else {
    control("label", 10, 40, 6000, 40, text(w40));
    control("strip", 0, 120, 500, 20, image("wide_seen.png", false));
    control("strip2", -20, 150, 840, 40, image("wide_seen2.png", true));
    control("fill", 0, 200, 100, 30, fill("0xffc04020"));
    control("frame", -10, 240, 210, 60, outline("0xff20c040"));
  }
  m += R"(</layer></layers>
<screens><screen name="Main" default="1"><instance layer="main"/></screen></screens></model>
)";
  return m;
}

TEST(WoxGuiGpu, FarAwayPartsChangeNothingOnTheDisplay) {
  woxJoinNamespace("wguifar");
  std::string dir = woxMakeDeviceDir("wguifar");
  std::string b = far_bundle(dir);
  ASSERT_NE("", b);
  std::vector<uint32_t> frame[2];
  for (int far = 0; far < 2; ++far) {
    std::string model = b + (far ? "/far.gapp" : "/near.gapp");
    std::ofstream(model) << far_model(far);
    std::string png = dir + (far ? "/far.png" : "/near.png");
    std::ofstream(dir + "/script") << "png " << png << "\n";
    WoxCommandResult r =
        woxRunCommand(woxBuildPath("tools/gui/wox-gui") + " --gpu --manual-clock " + model + " " + dir + "/script 2>&1");
    ASSERT_EQ(0, r.status) << r.out;
    int w = 0, h = 0;
    ASSERT_TRUE(woxPngRead(png, &w, &h, &frame[far])) << r.out;
    ASSERT_EQ(800 * 480, w * h);
  }
  // The near scene draws what it should: text up to the right edge, the strip's
  // column 2950 at x = 450 (row 10 of the strip).
  int lit = 0;
  for (int y = 40; y < 80; ++y)
    for (int x = 700; x < 800; ++x) lit += frame[0][y * 800 + x] != 0xff102030u;
  EXPECT_GT(lit, 100);
  EXPECT_EQ(0xff000000u | (2950u & 0xff) << 16 | ((2950u >> 8) * 60 & 0xff) << 8 | 120u, frame[0][130 * 800 + 450]);
  if (frame[0] != frame[1]) {
    woxWriteMismatch("far_away_parts", 800, 480, frame[1].data(), frame[0].data());
    int diff = 0, first = -1;
    for (size_t i = 0; i < frame[0].size(); ++i)
      if (frame[0][i] != frame[1][i]) {
        if (first < 0) first = (int)i;
        ++diff;
      }
    ADD_FAILURE() << diff << " pixels differ, the first at (" << first % 800 << ", " << first / 800 << ")";
  }
}

}  // namespace
