// wox-gui on the demo bundle: a script of press, release, set and send commands
// writes PNG files equal to the reference frames, the same every run; commands from
// standard input; the lines of the application's creation; usage errors, a model that
// cannot be run and a failing command; box colour selectors of any value bound to data.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testsupport/png_ref.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string source_path(const std::string& rel) {
  std::string f = __FILE__;
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/wox_gui_e2e_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
};

const std::string k_model = source_path("gui/engine/tests/data/demo/demo.gapp");
const std::string k_refs = source_path("gui/engine/tests/data/demo/ref");

std::string tool() { return woxBuildPath("tools/gui/wox-gui"); }

// Empty when the PNG file equals the reference of that name.
std::string same_as_reference(const std::string& png, const std::string& name) {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  if (!woxPngRead(png, &w, &h, &px)) return "cannot read " + png;
  return woxCheckReference(k_refs, name, w, h, px.data());
}

TEST(GuiTool, ScriptWritesTheReferenceFrames) {
  TempDir d;
  std::ofstream(d.path + "/script") << "# the demo's frames\n"
                                       "png " << d.path << "/main.png\n"
                                       "set speed 4s1 123\n"
                                       "set gear 1s0 3\n"
                                       "png " << d.path << "/speed.png\n"
                                       "press 400 410\n"
                                       "png " << d.path << "/pressed.png\n"
                                       "release 400 410\n"
                                       "advance 100\n"
                                       "send warn.left.show\n"
                                       "png " << d.path << "/warn_left.png\n"
                                       "quit\n"
                                       "png " << d.path << "/after_quit.png\n";
  WoxCommandResult r = woxRunCommand(tool() + " --manual-clock " + k_model + " " + d.path + "/script 2>&1");
  ASSERT_EQ(0, r.status) << r.out;
  for (const char* name : {"main", "speed", "pressed", "warn_left"})
    EXPECT_EQ("", same_as_reference(d.path + "/" + name + ".png", name)) << name;
  EXPECT_FALSE(woxFileExists(d.path + "/after_quit.png"));
}

TEST(GuiTool, CommandsFromStandardInputWithEngineOptions) {
  TempDir d;
  WoxCommandResult r = woxRunCommand("printf 'send gre.redraw 4s1 x 4s1 y 4u1 width 4u1 height 0 0 0 0\\npng " +
                                     d.path + "/main.png\\n' | " + tool() +
                                     " -o screen_mgr=redraw_complete=1 " + k_model + " 2>&1");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ("", same_as_reference(d.path + "/main.png", "main"));
}

// "advance" on the manual clock waits for the timers it made due: 200 ms into the
// demo's 400 ms fade every run shows the half-way frame, also while other threads
// keep the machine busy.
TEST(GuiTool, AdvanceRunsEveryTimerItMadeDue) {
  TempDir d;
  std::atomic<bool> stop{false};
  std::vector<std::thread> load;
  for (int i = 0; i < 3; ++i)
    load.emplace_back([&] {
      volatile uint64_t x = 0;
      while (!stop.load(std::memory_order_relaxed)) x = x + 1;
    });
  for (int run = 0; run < 20; ++run) {
    std::string png = d.path + "/fade" + std::to_string(run) + ".png";
    WoxCommandResult r = woxRunCommand("printf 'send menu.open\\nadvance 200\\npng " + png + "\\n' | " + tool() +
                                       " --manual-clock " + k_model + " 2>&1");
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ("", same_as_reference(png, "menu_fade_half")) << "run " << run;
  }
  stop = true;
  for (auto& t : load) t.join();
}

// With the software cursor, pointer motion during a transition is not followed: the
// cursor stays where it was until the transition has ended.
TEST(GuiTool, SoftwareCursorStandsStillDuringATransition) {
  TempDir d;
  WoxCommandResult r = woxRunCommand("printf 'motion 100 100\\nsend menu.open\\nadvance 40\\nmotion 300 200\\nadvance 400\\n"
                                     "png " + d.path + "/after.png\\nmotion 500 300\\npng " + d.path + "/moved.png\\n' | " +
                                     tool() + " --manual-clock -o screen_mgr=swcursor " + k_model + " 2>&1");
  ASSERT_EQ(0, r.status) << r.out;
  auto cursor_at = [](const std::vector<uint32_t>& px, int x, int y) {
    // The arrow's tip is black, the pixel two below and one right of it white.
    return px[(size_t)y * 800 + x] == 0xff000000u && px[(size_t)(y + 2) * 800 + x + 1] == 0xffffffffu;
  };
  int w = 0, h = 0;
  std::vector<uint32_t> after, moved;
  ASSERT_TRUE(woxPngRead(d.path + "/after.png", &w, &h, &after));
  ASSERT_TRUE(woxPngRead(d.path + "/moved.png", &w, &h, &moved));
  EXPECT_TRUE(cursor_at(after, 100, 100));
  EXPECT_FALSE(cursor_at(after, 300, 200));
  EXPECT_TRUE(cursor_at(moved, 500, 300));
  EXPECT_FALSE(cursor_at(moved, 100, 100));
}

// What the application logs while it is created is shown too: a script that does not
// load, and with -v 2 a model warning and the plugins starting.
TEST(GuiTool, ShowsTheLinesOfTheApplicationsCreation) {
  TempDir d;
  WoxCommandResult r = woxRunCommand("printf 'quit\\n' | " + tool() + " --manual-clock " +
                                     source_path("gui/lua/tests/data/bad/bad.gapp") + " 2>&1");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Problem loading Lua script [b_broken.lua]")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("LUA failed to load all scripts")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("Initialize plugin")) << r.out;  // level 2, not shown at 0

  std::ofstream(d.path + "/twice.gapp")
      << "<model version=\"2.0\" name=\"twice\"><dimension width=\"80\" height=\"40\"/>"
         "<layers><layer name=\"L\" width=\"80\" height=\"40\"/></layers><screens>"
         "<screen name=\"S\" default=\"1\"><instance layer=\"L\"/></screen>"
         "<screen name=\"S\"><instance layer=\"L\"/></screen></screens></model>\n";
  r = woxRunCommand("printf 'quit\\n' | " + tool() + " -v 2 " + d.path + "/twice.gapp 2>&1");
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Duplicate screen names [S] detected")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Initialize plugin: [lua (5.0.0.0)]")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("Initialize plugin: [greio (5.0.0.0)]")) << r.out;
}

TEST(GuiTool, Errors) {
  TempDir d;
  struct Case {
    std::string args;
    int status;
    const char* says;
  } cases[] = {
      {"", 1, "usage: wox-gui"},
      {"--bogus " + k_model, 1, "usage: wox-gui"},
      {"-o novalue " + k_model, 1, "usage: wox-gui"},
      {"-v 10 " + k_model, 1, "usage: wox-gui"},
      {"-v x " + k_model, 1, "usage: wox-gui"},
      {d.path + "/missing.gapp", 2, "cannot open"},
      {k_model + " " + d.path + "/missing.script", 1, "cannot open"},
  };
  for (auto& c : cases) {
    WoxCommandResult r = woxRunCommand(tool() + " " + c.args + " </dev/null 2>&1");
    EXPECT_EQ(c.status, r.status) << c.args << ": " << r.out;
    EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.args << ": " << r.out;
  }
  // A failing command is named with its line; the commands after it still run.
  WoxCommandResult r = woxRunCommand("printf 'press 1\\nfly\\npng " + d.path + "/x.png\\n' | " + tool() + " " +
                                     k_model + " 2>&1");
  EXPECT_EQ(3, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("line 1: usage: press x y")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("line 2: unknown command \"fly\"")) << r.out;
  EXPECT_TRUE(woxFileExists(d.path + "/x.png"));
}

// The box colour selector of the alarms and of the classic and modern boxes is a
// data-bound number: any 32-bit value, the ones beyond every colour among them, is
// refused by the widget (it draws nothing) and the application runs on.
TEST(GuiTool, ColourSelectorsOfAnyValue) {
  const std::string bundle = woxBuildPath("gui/testbundle");
  if (!woxFileExists(bundle + "/widgets.gapp")) GTEST_SKIP() << "the widget test bundle is not built";
  TempDir d;
  ASSERT_EQ(0, system(("cp -r " + bundle + "/. " + d.path).c_str()));
  const char* boxes = "<arg k=\"lower_box\">${app:sel}</arg><arg k=\"color_box\">${app:sel}</arg>"
                      "<arg k=\"upper_box\">${app:sel}</arg>";
  std::ofstream(d.path + "/sel.gapp")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model version=\"2.0\" name=\"sel\">\n"
         "<dimension width=\"800\" height=\"480\"/>\n"
         "<data key=\"sel\" value=\"2\" format=\"4u1\"/><data key=\"v\" value=\"0\" format=\"4f1\"/>\n"
         "<layers><layer name=\"main\" width=\"800\" height=\"480\">\n"
      << [&] {
           std::string c;
           int x = 0;
           for (const char* kind : {"Classic Alarm", "Modern Alarm", "Classic Box", "Modern Box"}) {
             c += "<control name=\"w" + std::to_string(x) + "\" x=\"" + std::to_string(x * 200) +
                  "\" y=\"10\" width=\"190\" height=\"100\"><render handler=\"" + kind +
                  "\"><arg k=\"value\">${app:v}</arg><arg k=\"render_text\">A</arg><arg k=\"font_size\">24</arg>" +
                  boxes + "</render></control>\n";
             x++;
           }
           return c;
         }()
      << "</layer></layers>\n"
         "<screens><screen name=\"Main\" default=\"1\"><instance layer=\"main\"/></screen></screens></model>\n";
  std::string script;
  for (const char* v : {"2147483648", "4294967295", "0", "12", "1"})
    script += std::string("set sel 4u1 ") + v + "\npng " + d.path + "/sel_" + v + ".png\n";
  std::ofstream(d.path + "/script") << script << "quit\n";
  WoxCommandResult r = woxRunCommand(tool() + " --manual-clock " + d.path + "/sel.gapp " + d.path + "/script 2>&1");
  ASSERT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("runtime error")) << r.out;
  for (const char* v : {"2147483648", "4294967295", "0", "12", "1"})
    EXPECT_TRUE(woxFileExists(d.path + "/sel_" + std::string(v) + ".png")) << v;
}

}  // namespace
