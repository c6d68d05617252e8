// Test support: runs the real program as a child process on a fresh device folder,
// in a namespace of named objects of its own, and reads its system log.
//
// A test makes a WoxProc, optionally adds settings, environment and fail points,
// starts it, then reads log lines until a text appears, asks for the orderly
// shutdown, and waits for the exit status.
//
// Beside it, small helpers for tests that run the host tools (build path, command with
// its output and exit code, polling) or use the platform in the test process itself
// (a namespace and a device folder of their own); they are in wox_test_util.cpp and
// need nothing but the C library.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct WoxLogLine {
  unsigned prio;
  unsigned time;
  std::string tag;
  std::string devname;
  std::string text;
  size_t length;  // bytes received for the record
};

// ---- helpers for tests of the host tools and of the libraries in the test process

// $WOX_BUILD_DIR/<rel>: a program of the build the tests run from.
std::string woxBuildPath(const std::string& rel);
bool woxFileExists(const std::string& path);

struct WoxCommandResult {
  int status;       // exit code, -1 when the command did not exit normally
  std::string out;  // its standard output
};
// Runs a shell command line (a test adds " 2>&1" to see the error output too).
WoxCommandResult woxRunCommand(const std::string& cmd);

// Polls cond every 20 ms until it holds or ms have passed; gives its last value.
bool woxWaitUntil(const std::function<bool()>& cond, int ms);

// The name scope of this test process: WOX_TEST_SCOPE, which the test runner
// wox-testrun gives every test ("<suite>t<pid>", see scope_tidy.h), or "t<pid>" for a
// test program started by hand. Every named object of a test belongs to it or to a
// scope below it, so that the runner removes them all when the test ends.
std::string woxTestScope();
// A scope of its own below the test's: "<test scope>_<name>".
std::string woxScopeBelow(const std::string& name);
// For a test process that uses the platform itself: joins a namespace of named objects
// of its own, woxScopeBelow(prefix). Called before anything opens a named object (the
// platform reads the namespace once).
void woxJoinNamespace(const std::string& prefix);
// Makes a fresh device folder "/tmp/wox_<name>_XXXXXX" and points WOX_DEVICE_DIR at it;
// gives its path, "" when it could not be made. The folder is removed when the process
// ends normally.
std::string woxMakeDeviceDir(const std::string& name);

// Gives a device folder a valid stored calibration data set (the kernel's calibration
// page image of the built-in data set), without which the program refuses to start.
bool woxProvision(const std::string& deviceDir);

class WoxProc {
 public:
  // The device folder is made below $TMPDIR; the namespace of named objects is the test
  // process's scope (woxTestScope). The test process itself joins it (WOX_NAMESPACE) so
  // that it can open the program's queues and semaphores. The device folder is
  // provisioned (woxProvision); a test of the start-up checks replaces or removes the
  // image before start.
  WoxProc();
  // ownScope: a name scope of its own ("<test scope>_<n>", not joined by the test
  // process), so that several programs run side by side without sharing "/BASETICK0",
  // "/syslogq" or "/SemPostDrive0"; its log is read and its post-run semaphore given
  // through the host tools wox-logread and wox-postrun in that scope.
  explicit WoxProc(bool ownScope);
  ~WoxProc();

  const std::string& deviceDir() const { return dev_; }
  const std::string& ns() const { return ns_; }
  void setEnv(const std::string& key, const std::string& value);
  // Words put before the executable, such as a command that runs it in a network
  // namespace of the test network (WoxNet::launcher); the process keeps its id.
  void setLauncher(const std::vector<std::string>& words) { launcher_ = words; }
  // Path of the executable: $WOX_BUILD_DIR/modules/rtp/wox.
  static std::string executable();

  bool start(const std::vector<std::string>& args = {"0"});
  // Waits for the exit; the status as main returned it (-1 -> 255 is given back as -1),
  // or INT_MIN when it did not end in time (the child is then killed).
  int wait(int timeoutMs);
  bool running();
  pid_t pid() const { return pid_; }

  // Gives "/SemPostDrive<index>".
  bool postrun(int index = 0);

  // Log lines read so far (all records taken from "/syslogq").
  const std::vector<WoxLogLine>& log() { return log_; }
  // Reads the queue until a line containing text arrives; false after the time-out.
  // Lines before index 'from' are not looked at.
  bool waitLog(const std::string& text, int timeoutMs, size_t from = 0);
  // Drains what is in the queue now.
  void drainLog();
  // Index of the first line containing text at or after 'from', or -1.
  int find(const std::string& text, size_t from = 0) const;
  std::string logText() const;  // every line, for failure messages
  // What the program printed on its standard output and error (kept in the device
  // folder; logText() ends with the error output).
  std::string stdoutPath() const;
  std::string stdoutText() const;
  std::string stderrPath() const;
  std::string stderrText() const;

 private:
  std::string dev_;
  std::string ns_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::vector<WoxLogLine> log_;
  void* queue_ = nullptr;
  bool ownScope_ = false;
  pid_t logPid_ = -1;
  int logFd_ = -1;
  std::string pending_;
  void init();
  bool readOne(int timeoutMs);
  bool tryReap();
};
