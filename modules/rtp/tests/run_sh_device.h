// The default device as scripts/run.sh runs it, for its end-to-end test and its
// benchmark: the script itself on this build (WOX_RUN_BUILD), on a device folder and in
// a name scope of its own, without a window, its output (the provisioning tools and
// the system log that wox-logread prints) in a file that is read as log lines.
//
// The script runs in a process group of its own and gets SIGTERM when the test process
// ends, so that it ends its program and siblings in order also when the test is killed;
// the scope's named objects and the folder go when the object is destroyed (WoxProc).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/testsupport/wox_net.h"
#include "platform/testsupport/wox_proc.h"

namespace rundevice {

// A file of the source tree.
inline std::string repoFile(const std::string& rel) { return woxSourcePath(rel); }

struct Line {
  unsigned prio = 0;  // facility * 8 + severity; 0 for lines of the tools
  std::string text;   // the message (after "<devname>: "), or the whole line
};

class Device {
 public:
  // ownNetwork: the script runs in a network namespace of its own (only its loopback
  // up), so that devices side by side do not share ports; a test that talks to the
  // device over XCP runs in a private namespace itself instead and shares it.
  explicit Device(bool ownNetwork = false) : scope_(true), ownNetwork_(ownNetwork) {
    // The scope's folder comes provisioned with the bare built-in data set; the
    // script provisions a new folder itself.
    unlink((dir() + "/calpage.bin").c_str());
  }
  ~Device() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& dir() const { return scope_.deviceDir(); }
  const std::string& ns() const { return scope_.ns(); }
  std::string outPath() const { return dir() + "/run.out"; }

  // Starts the script with these variables besides the scope, the folder, this build
  // and no window; its output is appended to outPath().
  bool start(const std::vector<std::pair<std::string, std::string>>& env) {
    if (pid_ > 0) return false;
    const char* build = getenv("WOX_BUILD_DIR");
    std::string script = repoFile("scripts/run.sh"), out = outPath();
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(126);
      if (ownNetwork_ && (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0)) _exit(125);
      setenv("WOX_RUN_BUILD", build ? build : ".", 1);
      setenv("WOX_NAMESPACE", ns().c_str(), 1);
      setenv("WOX_DEVICE_DIR", dir().c_str(), 1);
      setenv("WOX_DISPLAY_WINDOW", "off", 1);
      for (const auto& e : env) setenv(e.first.c_str(), e.second.c_str(), 1);
      FILE* f = freopen(out.c_str(), "a", stdout);
      if (!f || dup2(fileno(stdout), 2) < 0) _exit(124);
      int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      execl("/bin/bash", "bash", script.c_str(), (char*)nullptr);
      _exit(127);
    }
    setpgid(pid_, pid_);
    return true;
  }

  // Asks for the orderly shutdown as Ctrl-C does; the script's exit status, -1 when it
  // did not end in time (it is then killed).
  int stop(int timeoutMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = woxWaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The script's output so far, as lines.
  std::vector<Line> lines() const {
    std::vector<Line> v;
    std::ifstream f(outPath());
    std::string s;
    while (std::getline(f, s)) {
      Line l;
      l.text = s;
      unsigned prio = 0;
      int used = 0;
      if (sscanf(s.c_str(), "<%u>%n", &prio, &used) == 1 && used > 0) {
        size_t colon = s.find(": ");
        l.prio = prio;
        if (colon != std::string::npos) l.text = s.substr(colon + 2);
      }
      v.push_back(l);
    }
    return v;
  }
  // The index of the first line from `from` on that holds text, -1 when none does.
  int find(const std::string& text, size_t from = 0) const {
    std::vector<Line> v = lines();
    for (size_t i = from; i < v.size(); i++)
      if (v[i].text.find(text) != std::string::npos) return (int)i;
    return -1;
  }
  bool waitLine(const std::string& text, int timeoutMs, size_t from = 0) const {
    return woxWaitUntil([&] { return find(text, from) >= 0; }, timeoutMs);
  }
  std::string outText() const {
    std::ifstream f(outPath());
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all;
  }

  // The program of the script (the process whose executable is this build's wox and
  // whose parent is the script), 0 while there is none.
  pid_t program() const {
    if (pid_ <= 0) return 0;
    std::string exe = WoxProc::executable();
    char real[4096];
    if (!realpath(exe.c_str(), real)) return 0;
    std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    std::ifstream f(task);
    pid_t child;
    while (f >> child) {
      char buf[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), buf, sizeof buf - 1);
      if (n > 0 && std::string(buf, (size_t)n) == real) return child;
    }
    return 0;
  }

 private:
  WoxProc scope_;
  bool ownNetwork_;
  pid_t pid_ = -1;
};

}  // namespace rundevice
