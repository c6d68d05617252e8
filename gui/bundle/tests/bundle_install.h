// Installs the built default bundle into a folder (a test device's read-only volume,
// or a folder of the test's own), with its greio channel renamed to the test's own
// (tests run devices side by side, and none may reach a device the user runs).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testsupport/wox_proc.h"

inline void copyDefaultBundle(const std::string& dir, const std::string& channel) {
  ASSERT_EQ(system(("mkdir -p '" + dir + "' && cp -r '" + woxBuildPath("gui/bundle/Vexil") + "/.' '" + dir + "'")
                       .c_str()),
            0);
  std::ifstream in(dir + "/NUVIK.gapp");
  std::stringstream text;
  text << in.rdbuf();
  std::string m = text.str();
  const std::string key = "<data key=\"channel\" value=\"qvout\"";
  size_t at = m.find(key);
  ASSERT_NE(at, std::string::npos);
  m.replace(at, key.size(), "<data key=\"channel\" value=\"" + channel + "\"");
  std::ofstream(dir + "/NUVIK.gapp") << m;
}

inline void installDefaultBundle(WoxProc& p, const std::string& channel) {
  copyDefaultBundle(p.deviceDir() + "/volumes/romfs/Vexil", channel);
}
