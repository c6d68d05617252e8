// wox-gui --gpu on the test bundle: the program's render manager draws on the soft
// GPU and the PNG files it writes of the shown frame equal the references.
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

}  // namespace
