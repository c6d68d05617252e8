// wox-gui on the Lua test bundle with a greio peer in a process of its own (Python,
// ctypes): a script greets the peer over its channel, the peer answers on the
// application's channel and the script logs the answer decoded by its format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/testsupport/wox_proc.h"

namespace {

std::string source(const std::string& rel) {
  std::string f = __FILE__;
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

TEST(LuaGui, ScriptTalksToAGreioPeerInAnotherProcess) {
  woxJoinNamespace("luagui");  // the peer and its wox-gui inherit the scope
  std::string pid = std::to_string(getpid());
  std::string cmd = "python3 " + source("gui/lua/tests/greio_peer.py") + " " + woxBuildPath("tools/gui/wox-gui") +
                    " " + source("gui/lua/tests/data/lua/lua.gapp") + " luae2epeer" + pid + " luae2eapp" + pid + " 2>&1";
  WoxCommandResult r = woxRunCommand(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

}  // namespace
