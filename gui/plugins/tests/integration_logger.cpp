// The logger plugin: where log lines go (system log with its priorities, a dated
// file, the line buffer, error events), the performance CSV, and the printing of
// received events and variable changes through the harness.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gui/engine/model.h"
#include "gui/engine/tests/test_support.h"
#include "gui/harness/harness.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Most tests create an application with the logger's options and no running loop, write lines with
// gre_app_log and look for them in the one place the options chose. sink() stands in for the
// system log, files are read back with slurp(), and standard output is captured by gtest. Tests
// that read a file call stop() first, so that everything has been written. The last test runs the
// full harness to get real events and data changes.
const std::string k_model = wox_test::source_path("gui/plugins/tests/data/plugins.gapp");

// Guards g_sink, as lines may be logged from more than one thread. Both are global because the
// sink is a plain function.
std::mutex g_sink_m;
std::vector<std::pair<int, std::string>> g_sink;
void sink(int prio, const char* text) {
  std::lock_guard<std::mutex> l(g_sink_m);
  g_sink.emplace_back(prio, text);
}

struct LoggerTest : ::testing::Test {
  wox_test::LevelGuard level{9};
  gr_application_t* app = nullptr;
  std::string dir;
  void SetUp() override {
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char t[] = "/tmp/wox_logger_XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    dir = t;
    // Installed before any application exists, so that lines logged during creation are caught
    // too.
    gre_log_set_sink(sink);
    g_sink.clear();
  }
  // The application goes first, while its sink and directory still exist.
  void TearDown() override {
    if (app) gr_application_free(app);
    gre_log_set_sink(nullptr);
    std::string cmd = "rm -rf " + dir;
    (void)!system(cmd.c_str());
  }
  // The arguments come as a pair, the plugin's name and its option string.
  void create(const std::string& opts) {
    const char* argv[] = {"logger", opts.c_str()};
    app = gr_application_create_args(k_model.c_str(), GR_SOURCE_PATH, argv, 2);
    ASSERT_TRUE(app);
  }
  // Clears app so that TearDown does not free it again.
  void stop() {
    gr_application_free(app);
    app = nullptr;
  }
  // A negative prio matches lines of any priority.
  int sink_count(const std::string& part, int prio = -1) {
    std::lock_guard<std::mutex> l(g_sink_m);
    int n = 0;
    for (auto& e : g_sink)
      if (e.second.find(part) != std::string::npos && (prio < 0 || e.first == prio)) ++n;
    return n;
  }
};

// A file that does not exist reads as an empty string, so a check that text is absent passes for
// it as well.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(LoggerTest, SyslogxWriterUsesTheLevelsPrioritiesAndDropsTheScreenHandlerLine) {
  create("syslogx");
  gre_app_log(app, 3, "line three");
  gre_app_log(app, 5, "line five");
  // Level 1 is well within the fixture's 9, so it is the text, not the level, that keeps this line
  // out.
  gre_app_log(app, 1, "ACTION: Missing action handler [gra.screen] ... missing a plugin?");
  // Level 3 arrives with 0x96 and level 5 with 0x97; the next test shows level 0 with 0x93.
  EXPECT_EQ(1, sink_count("line three", 0x96));
  EXPECT_EQ(1, sink_count("line five", 0x97));
  EXPECT_EQ(0, sink_count("[gra.screen]"));
}

TEST_F(LoggerTest, LastOfOutputAndSyslogxWins) {
  create("output=" + dir + "/out.txt,syslogx");
  gre_app_log(app, 0, "to syslog");
  stop();
  EXPECT_EQ(1, sink_count("to syslog", 0x93));
  EXPECT_EQ(std::string::npos, slurp(dir + "/out.txt").find("to syslog"));
  // The same two options in reverse order. The sink still holds the first run's lines, hence the
  // different text.
  create("syslogx,output=" + dir + "/out.txt");
  gre_app_log(app, 0, "to file");
  stop();
  EXPECT_EQ(0, sink_count("to file"));
  EXPECT_NE(std::string::npos, slurp(dir + "/out.txt").find("to file"));
}

TEST_F(LoggerTest, PlusOutputAppendsToADatedFile) {
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char date[32];
  // tm_year counts from 1900 and tm_mon from 0. The result must match what the logger puts in
  // place of "%D".
  snprintf(date, sizeof date, "%d-%02d-%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
  std::string path = dir + "/log_" + date + ".txt";
  { std::ofstream(path) << "earlier\n"; }
  create("output=+" + dir + "/log_%D.txt");
  gre_app_log(app, 0, "appended");
  stop();
  std::string text = slurp(path);
  // Position 0 shows that the old content was kept and nothing was written before it.
  EXPECT_EQ(0u, text.find("earlier\n"));
  EXPECT_NE(std::string::npos, text.find("appended"));
}

TEST_F(LoggerTest, UnopenableFileFallsBackToStandardOutput) {
  // Starts before create(), since the failure to open the file is reported there.
  testing::internal::CaptureStdout();
  create("output=" + dir + "/missing/dir/x.txt");
  gre_app_log(app, 0, "still printed");
  stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("Logger can't open file " + dir + "/missing/dir/x.txt : "));
  EXPECT_NE(std::string::npos, out.find("still printed"));
}

TEST_F(LoggerTest, BufferPrintsOneBlockWhenTheNextLineWouldNotFit) {
  gr_application_debug(nullptr, 0, 0, 0);  // only these lines in the buffer
  create("buffer");
  testing::internal::CaptureStdout();
  std::string line(1000, 'x');
  // The leading digit tells the lines apart. Four lines make about 4 * 1016 = 4064 bytes, under
  // 4096; a fifth would bring 5080, so the first four are printed and the fifth is held.
  for (int i = 0; i < 4; ++i) gre_app_log(app, 0, "%d%s", i, line.c_str());
  std::string none = testing::internal::GetCapturedStdout();
  EXPECT_EQ("", none);  // four lines of about 1016 bytes fit in 4096
  testing::internal::CaptureStdout();
  gre_app_log(app, 0, "5%s", line.c_str());
  std::string block = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, block.find("0xxx"));
  EXPECT_NE(std::string::npos, block.find("3xxx"));
  EXPECT_EQ(std::string::npos, block.find("5xxx"));
  testing::internal::CaptureStdout();
  std::string huge(10000, 'y');  // longer than the whole buffer: flushed and printed at once
  gre_app_log(app, 0, "%s", huge.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // The fifth line, still held, has to come out along with the huge one.
  EXPECT_NE(std::string::npos, out.find("5xxx"));
  EXPECT_NE(std::string::npos, out.find(huge));
  EXPECT_EQ(0, sink_count("xxx"));
}

TEST_F(LoggerTest, PerfStateZeroFlushesTheBuffer) {
  gr_application_debug(nullptr, 0, 0, 0);
  create("buffer");
  testing::internal::CaptureStdout();
  gre_app_log(app, 0, "held back");
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  testing::internal::CaptureStdout();
  gr_arg_map_t* map = gr_parse_arg_list(nullptr, "state=0");
  // Only app is filled in; the rest of the context stays zero.
  gr_action_context_t ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.app = app;
  app->managers->action->invoke(app->managers->action, &ctx, "gra.perf_state", map);
  // The map remains the test's own after the call and is freed here.
  gr_arg_map_destroy(map, gr_arg_map_cb_free, nullptr);
  // Read while the application is still alive, so the output comes from the action and not from a
  // flush at stop.
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("held back"));
}

TEST_F(LoggerTest, TimeInTheOutputNameBecomesTheTime) {
  create("output=" + dir + "/log_%T.txt");
  gre_app_log(app, 0, "timed");
  stop();
  // The directory holds one file, so ls prints "log_", six digits, ".txt" and a newline: 4 + 6 + 4
  // + 1 = 15 characters. The digits are at 4 to 9, and the first 14 characters are the name.
  WoxCommandResult r = woxRunCommand("ls " + dir);
  ASSERT_EQ(0, r.status);
  // hhmmss: six digits where "%T" stood.
  ASSERT_EQ(15u, r.out.size()) << r.out;
  EXPECT_EQ(0u, r.out.find("log_"));
  for (int i = 4; i < 10; ++i) EXPECT_TRUE(isdigit((unsigned char)r.out[(size_t)i])) << r.out;
  EXPECT_NE(std::string::npos, slurp(dir + "/" + r.out.substr(0, 14)).find("timed"));
}

TEST_F(LoggerTest, ErrorLinesAreRaisedAsTheEvent) {
  create("event=log.error");
  int before = 0, after = 0;
  // No loop runs here, so a raised event stays queued and can be counted. Only the level 0 line
  // may add one.
  gr_iomgr_get_queue_info(app->managers->io, &before, nullptr, nullptr);
  gre_app_log(app, 0, "an error");
  gre_app_log(app, 1, "a warning");
  gr_iomgr_get_queue_info(app->managers->io, &after, nullptr, nullptr);
  EXPECT_EQ(before + 1, after);
  EXPECT_EQ(1, sink_count("an error"));
}

TEST_F(LoggerTest, PerfFileGetsTheHeaderAndOneLinePerSample) {
  create("perf,perf_file=" + dir + "/perf.csv");
  ASSERT_TRUE(app->perf_cb);
  app->perf_cb(app, "qv_Lua", "call", "on_press", 3);
  // A duration of 0 still gets its line.
  app->perf_cb(app, "qv_Action", "invoke", "gra.timer", 0);
  stop();
  std::string text = slurp(dir + "/perf.csv");
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("PERF,app_time,type,operation,name,duration", lines[0]);
  // The application time before the type varies from run to run, so the match starts at the comma
  // after it.
  EXPECT_NE(std::string::npos, lines[1].find(",qv_Lua,call,\"on_press\",3"));
  EXPECT_NE(std::string::npos, lines[2].find(",qv_Action,invoke,\"gra.timer\",0"));
}

TEST(LoggerHarness, FilterAndIoAndDataPrinting) {
  wox_test::LevelGuard level(0);
  gui_harness::Options o;
  o.engine = {{"logger", "io=3,data,filter=^gre.motion"}};
  std::string err;
  testing::internal::CaptureStdout();
  auto h = gui_harness::Harness::create(k_model, o, &err);
  ASSERT_TRUE(h) << err;
  ASSERT_TRUE(h->settle());
  h->motion(3, 3);
  // On a little-endian machine the bytes lie in memory as 44 43 42 41, which the dump shows as
  // "DCBA".
  int32_t v = 0x41424344;
  h->send("car.event", "4s1 x", &v, 4);
  h->set_s32("speed", 9);
  ASSERT_TRUE(h->settle());
  // Stops the application before the capture ends, so its last output is included.
  h.reset();
  std::string out = testing::internal::GetCapturedStdout();
  // The filter names what to leave out: the motion event matches it and is not printed, while
  // car.event is.
  EXPECT_EQ(std::string::npos, out.find("EVENT Received: [gre.motion]"));
  EXPECT_NE(std::string::npos, out.find("EVENT Received: [car.event] 4 bytes \nFormat: [4s1 x] \n0x00000000: 44 43 42 41 "));
  EXPECT_NE(std::string::npos, out.find("DCBA\n"));
  EXPECT_NE(std::string::npos, out.find("DATA CHANGE for key: [speed]"));
}

}  // namespace
