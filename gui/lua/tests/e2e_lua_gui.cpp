// wox-gui on the Lua test bundle with a greio peer in a process of its own (Python,
// ctypes): a script greets the peer over its channel, the peer answers on the
// application's channel and the script logs the answer decoded by its format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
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

// A script thread that keeps reading attributes of objects that do not exist (each a
// miss that the model answers), 2,000 in one call, while the application quits and
// is freed and the program exits: the thread never reaches a freed model or a
// destroyed object of the library (the sanitizer builds report any such access).
TEST(LuaGui, ThreadReadingAttributesWhileTheApplicationQuits) {
  woxJoinNamespace("luaquit");
  std::string dir = woxMakeDeviceDir("luaquit");
  ASSERT_EQ(0, system(("mkdir -p " + dir + "/bundle/scripts").c_str()));
  std::ofstream(dir + "/bundle/reader.gapp")
      << "<model version=\"2.0\" name=\"reader\"><dimension width=\"80\" height=\"40\"/>"
         "<action type=\"gra.lua\" input_event=\"start.reader\" data=\"script=start_reader\"/>"
         "<layers><layer name=\"main\" width=\"80\" height=\"40\"><control name=\"box\" x=\"1\" y=\"1\" "
         "width=\"10\" height=\"10\"><render handler=\"fill\" static-args=\"color=0xff0000ff\"/></control></layer>"
         "</layers><screens><screen name=\"S\" default=\"1\"><instance layer=\"main\"/></screen></screens></model>\n";
  std::ofstream(dir + "/bundle/scripts/reader.lua") << R"(
function start_reader()
  gre.thread_create(function()
    local keys = {}
    for i = 1, 2000 do keys[i] = "main.nobody" .. i .. ".grd_x" end
    keys[2001] = "main.box.grd_width"
    -- No pause: the thread keeps the interpreter, so the quit and the stop wait for
    -- it and give up, and it runs on through the teardown and the program's exit.
    while gr_application_t do
      gre.get_value(unpack(keys))
    end
  end)
end
)";
  // The script ends right after the thread has started: wox-gui quits and frees the
  // application while the thread reads.
  std::ofstream(dir + "/script") << "send start.reader\n";
  WoxCommandResult r = woxRunCommand(woxBuildPath("tools/gui/wox-gui") + " " + dir + "/bundle/reader.gapp " + dir +
                                     "/script 2>&1");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Sanitizer")) << r.out;
}

}  // namespace
