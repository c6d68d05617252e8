// The shell end to end: the host tool wox-shell against a running process, through the
// real queues, the shell pipe and the kernel's command table.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <regex>
#include <climits>
#include <string>
#include <thread>

#include "modules/error_mgr/error_mgr.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "platform/kernel/kshell.h"
#include "platform/testsupport/wox_proc.h"

extern char** environ;

namespace {

// Runs wox-shell with the environment of this process (device folder, namespace).
WoxCommandResult tool(const std::string& args) {
  return woxRunCommand(woxBuildPath("tools/shellcmd/wox-shell") + " " + args + " 2>&1");
}

// The test host with its shell and test commands.
class ShellHost : public ::testing::Test {
 protected:
  pid_t pid = -1;
  void SetUp() override {
    std::string exe = woxBuildPath("modules/shell/persist_host");
    if (!woxFileExists(exe) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell"))) GTEST_SKIP() << "not built";
    nvtest::freshDevice();
    start();
  }
  // Starts the host on the current device folder, on real ticks, and waits for its
  // shell.
  void start() {
    std::string exe = woxBuildPath("modules/shell/persist_host");
    char* argv[] = {(char*)exe.c_str(), (char*)"shell", (char*)"0", nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
      if (strncmp(*e, "WOX_TICK_MODE=", 14) != 0) env.emplace_back(*e);
    env.emplace_back("WOX_TICK_MODE=real");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    startedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    ASSERT_TRUE(woxWaitUntil(
        [] {
          const char* a[] = {"echo"};
          int32_t r;
          char t[16];
          return kshellCall(0, 1, a, 200, &r, t, sizeof t) == KSHELL_OK;
        },
        10000));
  }
  void TearDown() override { stop(); }
  // Ends the host with "quit" (the error memory is written a last time).
  void stop() {
    if (pid <= 0) return;
    tool("0 quit");
    int st;
    if (!woxWaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 3000)) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    pid = -1;
  }
  std::chrono::steady_clock::time_point startedAt;
};

// Reads instance 0 of the error memory's NV element as the medium holds it now.
static bool storedEntry(error_mgr_entry_t* e) {
  nvMediaClose();
  return nvram_dbs_init() == 1 && nvram_dbs_read(256, 0, e, sizeof *e) == (int)sizeof *e;
}

TEST_F(ShellHost, ErrorMemoryThroughTheShellAndAcrossARestart) {
  EXPECT_NE(tool("0 err_mgr_wox").out.find("   no errors read"), std::string::npos);
  auto beforeSet = std::chrono::steady_clock::now();
  ASSERT_EQ(tool("0 seterr 423 27").out, "result: 0\n");  // CAN01, Busoff
  auto setAt = std::chrono::steady_clock::now();
  WoxCommandResult r = tool("0 err_mgr_wox");
  // The duration column counts from the set: at most the time since, in tenths of a second
  // (on a loaded machine the listing can come a few tenths later).
  double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - beforeSet).count();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("   0x0400  0x0112 +([0-9]+\\.[0-9]) +TRUE "))) << r.out;
  EXPECT_LE(std::stod(m[1].str()), since + 0.1) << r.out;
  EXPECT_NE(r.out.find("    1 error(s) read"), std::string::npos) << r.out;
  // The storage raster writes from its fourth run on: within about a second of the
  // change once three seconds have passed since the start.
  error_mgr_entry_t e{};
  ASSERT_TRUE(woxWaitUntil([&] { return storedEntry(&e) && e.path == 0x0400; }, 10000));
  auto storedAt = std::chrono::steady_clock::now();
  EXPECT_GE(storedAt - startedAt, std::chrono::milliseconds(2900));
  // "About a second" after that; a sanitizer build on a loaded machine may delay the
  // 1000 ms raster by a few seconds, so only the order is strict.
  EXPECT_LE(storedAt - std::max(setAt, startedAt + std::chrono::seconds(3)), std::chrono::milliseconds(5000));
  EXPECT_EQ(e.flags & ERROR_MGR_FLAG_ACTIVE, ERROR_MGR_FLAG_ACTIVE);
  EXPECT_EQ(e.count, 1);
  // Restart: the same data set restores the entry, inactive, its count kept.
  stop();
  start();
  r = tool("0 err_mgr_wox");
  EXPECT_NE(r.out.find("   0x0400  0x0112"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FALSE"), std::string::npos) << r.out;
  ASSERT_EQ(tool("0 seterr 423 27").out, "result: 0\n");
  r = tool("0 err_mgr_wox");
  EXPECT_NE(r.out.find("TRUE "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    2   \n\r"), std::string::npos) << r.out;  // set twice
}

TEST_F(ShellHost, CommandLineAndReply) {
  WoxCommandResult r = tool("0 echo hello shell world");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hello shell world\nresult: 4\n");
  r = tool("0 'echo quoted line'");  // one argument is split at blanks
  EXPECT_EQ(r.out, "quoted line\nresult: 3\n");
  r = tool("0 nosuchcommand");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("has no command 'nosuchcommand'"), std::string::npos) << r.out;
  r = tool("1 echo x");  // no process 1
  EXPECT_EQ(r.status, 2);
}

TEST_F(ShellHost, CommonCommands) {
  const std::string measUsage =
      "usage meas <commands>\n"
      "    <start> and <stop> starts and stops measurement respectively;\n"
      "    <state> shows current measurement state;\n"
      "    <create> and <destroy> creates or detroys measurement;\n"
      "    <pidstate> prints pid specific status and error information.\n"
      "result: 0\n";
  struct Case {
    const char* line;
    std::string out;
  };
  const Case cases[] = {
      {"getvar x", "variable x not found\nresult: 0\n"},
      {"getvar", "usage: getvar <variable>\nresult: 0\n"},
      {"setvar lapdist 1.5", "variable lapdist not found\nresult: 0\n"},
      {"setvar lapdist", "usage: setvar <variable> <value>\nresult: 0\n"},
      {"meas", measUsage},
      {"meas start stop", measUsage},
      {"meas bogus", measUsage},
      {"meas start", "result: 0\n"},
  };
  for (const Case& c : cases) {
    WoxCommandResult r = tool(std::string("0 ") + c.line);
    EXPECT_EQ(r.status, 0) << c.line;
    EXPECT_EQ(r.out, c.out) << c.line;
  }
}

TEST_F(ShellHost, OutputBetweenCommandsIsDiscarded) {
  EXPECT_EQ(tool("0 later").out, "result: 0\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // "LATE" is printed meanwhile
  EXPECT_EQ(tool("0 echo x").out, "x\nresult: 2\n");
}

TEST_F(ShellHost, OutputOver4091BytesIsCut) {
  const char* args[] = {"big", "5000"};
  int32_t result = -9;
  static char text[KSHELL_MSG_MAX];
  ASSERT_EQ(kshellCall(0, 2, args, 5000, &result, text, sizeof text), KSHELL_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(strlen(text), 4091u);
  EXPECT_EQ(text[4090], 'a' + 4090 % 26);
  // What did not fit is not part of the next reply.
  WoxCommandResult r = tool("0 echo next");
  EXPECT_EQ(r.out, "next\nresult: 2\n");
  const char* args2[] = {"big", "4091"};
  ASSERT_EQ(kshellCall(0, 2, args2, 5000, &result, text, sizeof text), KSHELL_OK);
  EXPECT_EQ(strlen(text), 4091u);
}

TEST_F(ShellHost, BadRequestsAreAnsweredWithMinusOne) {
  uint32_t key;
  ASSERT_EQ(kshellLookup(0, "echo", &key), 0);
  uint8_t msg[64], reply[KSHELL_MSG_MAX];
  const char* args[] = {"echo", "x"};
  int len = kshellBuildRequest(key, 2, args, msg, sizeof msg);
  ASSERT_GT(len, 0);
  struct Case {
    const char* what;
    uint32_t word0, count;
  };
  const Case cases[] = {{"argument count 0", key, 0}, {"unknown key", 0x00FF0042, 2}, {"count too high", key, 14}};
  for (const Case& c : cases) {
    uint8_t m[64];
    memcpy(m, msg, (size_t)len);
    for (int i = 0; i < 4; i++) {
      m[i] = (uint8_t)(c.word0 >> (8 * i));
      m[4 + i] = (uint8_t)(c.count >> (8 * i));
    }
    int n = kshellSendRaw(0, m, (size_t)len, 5000, reply, sizeof reply);
    ASSERT_EQ(n, 5) << c.what;  // result and the zero byte, no text
    EXPECT_EQ(reply[0] & reply[1] & reply[2] & reply[3], 0xFF) << c.what;
    EXPECT_EQ(reply[4], 0) << c.what;
  }
  // The shell still serves good requests.
  EXPECT_EQ(tool("0 echo ok").out, "ok\nresult: 2\n");
}

// Names in "<device folder>/run" that start with prefix.
static std::vector<std::string> runEntries(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(rtosDeviceDir()) + "/run", ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

TEST_F(ShellHost, ListsCommandsAndTellsAnEndedProcessFromAFolderWithoutShell) {
  WoxCommandResult r = tool("-l 0");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* c : {"echo\n", "quit\n", "meas\n", "reset_wox\n", "getvar\n"})
    EXPECT_NE(r.out.find(c), std::string::npos) << c << " in " << r.out;
  EXPECT_EQ(tool("-l").status, 2);
  EXPECT_EQ(tool("-l x").status, 2);

  // While it runs, its shell pipe and marker are in run/; an orderly end removes both.
  std::vector<std::string> fifos = runEntries("pipe.");
  ASSERT_EQ(fifos.size(), 1u);
  EXPECT_EQ(runEntries("shell_0.lock").size(), 1u);
  stop();
  EXPECT_TRUE(runEntries("pipe.").empty());
  EXPECT_TRUE(runEntries("shell_").empty());

  // The queues outlive the process; the tool still says at once that it is not running
  // (well before the minute it would wait for a reply).
  auto t0 = std::chrono::steady_clock::now();
  r = tool("-t 60000 0 echo x");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "wox-shell: process 0 is not running\n");
  EXPECT_EQ(tool("-l 0").out, "wox-shell: process 0 is not running\n");

  // A device folder without the command table is named as such.
  std::string empty = std::string(rtosDeviceDir()) + "/elsewhere";
  mkdir(empty.c_str(), 0755);
  r = woxRunCommand("WOX_DEVICE_DIR=" + empty + " " + woxBuildPath("tools/shellcmd/wox-shell") + " 0 echo x 2>&1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("the device folder " + empty + " holds no shell of process 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WOX_DEVICE_DIR"), std::string::npos) << r.out;

  // A FIFO that a crashed run left (its pid no longer runs) goes when the next run starts.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  std::string suffix = fifos[0].substr(fifos[0].find('.', 5));  // ".<escaped name>"
  std::string stale = std::string(rtosDeviceDir()) + "/run/pipe." + std::to_string(dead) + suffix;
  ASSERT_EQ(mkfifo(stale.c_str(), 0600), 0);
  start();
  EXPECT_FALSE(woxFileExists(stale));
  EXPECT_EQ(runEntries("pipe.").size(), 1u);
  EXPECT_EQ(tool("0 echo again").out, "again\nresult: 2\n");
}

}  // namespace
