// Test support: the real program as a child process.
#include "platform/testsupport/wox_proc.h"
#include "platform/testsupport/scope_tidy.h"

#include <poll.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <glob.h>
#include <mqueue.h>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/calpage.h"
#include "platform/rtos/rtos.h"

extern char** environ;

bool woxProvision(const std::string& deviceDir) {
  char path[PATH_MAX];
  return calPagePathFor(deviceDir.c_str(), path, sizeof path) && seramProvisionFile(path, SERAM_IMAGE_VALID) == 0;
}

static int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

WoxProc::WoxProc() { init(); }

WoxProc::WoxProc(bool ownScope) : ownScope_(ownScope) { init(); }

void WoxProc::init() {
  char tmpl[PATH_MAX];
  const char* tmp = getenv("TMPDIR");
  snprintf(tmpl, sizeof(tmpl), "%s/woxdev.XXXXXX", tmp && *tmp ? tmp : "/tmp");
  char* made = mkdtemp(tmpl);
  dev_ = made ? made : "/tmp/woxdev.fallback";
  // One namespace per test process (the platform reads it once); the objects of one
  // run are unlinked when it ends, so runs in sequence start clean.
  ns_ = woxTestScope();
  if (ownScope_) {
    static int instances = 0;
    ns_ = woxScopeBelow(std::to_string(++instances));
    env_.emplace_back("WOX_NAMESPACE", ns_);
    env_.emplace_back("WOX_DEVICE_DIR", dev_);
    woxProvision(dev_);
    return;
  }
  setenv("WOX_NAMESPACE", ns_.c_str(), 1);
  setenv("WOX_DEVICE_DIR", dev_.c_str(), 1);
  woxProvision(dev_);
  queue_ = msgQOpen(SYSLOG_QUEUE_NAME, SYSLOG_QUEUE_MSGS, sizeof(SyslogMsg_t), MSG_Q_FIFO, OM_CREATE, nullptr);
}

WoxProc::~WoxProc() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (queue_) msgQClose((MSG_Q_ID)queue_);
  if (logPid_ > 0) {
    kill(logPid_, SIGKILL);
    waitpid(logPid_, nullptr, 0);
  }
  if (logFd_ >= 0) close(logFd_);
  // Every named object of the run lives in the namespace: remove them all, the greio
  // queues by the names of the program's channels where no mqueue file system lists them.
  std::vector<std::string> channels{"qvout", "plop"};
  for (auto& kv : env_)
    if (kv.first == "WOX_VEXIL_LISTEN_CHANNEL" || kv.first == "WOX_VEXIL_GUI_CHANNEL") channels.push_back(kv.second);
  std::vector<const char*> names;
  for (auto& c : channels) names.push_back(c.c_str());
  names.push_back(nullptr);
  woxTidyScope(ns_.c_str(), names.data(), false);
  if (!getenv("WOX_KEEP_DEVICE")) nftw(dev_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void WoxProc::setEnv(const std::string& key, const std::string& value) { env_.emplace_back(key, value); }

std::string WoxProc::executable() {
  const char* b = getenv("WOX_BUILD_DIR");
  return std::string(b ? b : ".") + "/modules/rtp/wox";
}

bool WoxProc::start(const std::vector<std::string>& args) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    bool overridden = false;
    for (auto& kv : env_)
      if (strncmp(*e, (kv.first + "=").c_str(), kv.first.size() + 1) == 0) overridden = true;
    if (!overridden) envs.emplace_back(*e);
  }
  for (auto& kv : env_) envs.push_back(kv.first + "=" + kv.second);
  // A default of the test runs, unless the environment or the test sets the variable.
  auto byDefault = [&](const char* key, const char* value) {
    bool set = getenv(key) != nullptr;
    for (auto& kv : env_) set = set || kv.first == key;
    if (!set) envs.emplace_back(std::string(key) + "=" + value);
  };
  // Sanitizer builds on a loaded machine may deliver an SPI interrupt later than the
  // device's 10 ms; the program waits longer for it.
  byDefault("WOX_SPI_IRQ_TIMEOUT_MS", "200");
  // The simulated IMU needs none of the device's start-up waits (about 130 ms).
  byDefault("WOX_BOARD_IMU_WAITS", "0");
  // Nor the pull-ups' settling wait (100 ms of start-up).
  byDefault("WOX_BOARD_PULLUP_WAITS", "0");
  // Test runs never open the panel window.
  byDefault("WOX_DISPLAY_WINDOW", "off");
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = executable();
  std::vector<std::string> argStore(launcher_);
  argStore.push_back(exe);
  for (auto& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  reaped_ = false;
  if (ownScope_ && logPid_ < 0) {
    // The log reader of the scope runs before the program, so that no line is missed.
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t la;
    posix_spawn_file_actions_init(&la);
    posix_spawn_file_actions_adddup2(&la, fds[1], 1);
    posix_spawn_file_actions_addclose(&la, fds[0]);
    std::string reader = woxBuildPath("tools/logread/wox-logread");
    std::vector<std::string> rargs{reader, "-f"};
    std::vector<char*> rargv;
    for (auto& a : rargs) rargv.push_back(a.data());
    rargv.push_back(nullptr);
    bool rok = posix_spawn(&logPid_, reader.c_str(), &la, nullptr, rargv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&la);
    close(fds[1]);
    if (!rok) {
      close(fds[0]);
      logPid_ = -1;
      return false;
    }
    logFd_ = fds[0];
    fcntl(logFd_, F_SETFL, O_NONBLOCK);
    usleep(100000);  // lets it create the queue
  }
  // The program's standard output goes to a file of the device folder.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const std::string& prog = launcher_.empty() ? exe : launcher_[0];
  bool ok = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  return ok;
}

// Collects the child's status if it has ended (exit code as main returned it, or
// -1000 - signal); true once it is collected.
bool WoxProc::tryReap() {
  if (reaped_) return true;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  reaped_ = true;
  status_ = WIFEXITED(st) ? (int)(signed char)WEXITSTATUS(st) : -1000 - WTERMSIG(st);
  return true;
}

int WoxProc::wait(int timeoutMs) {
  if (pid_ <= 0) return INT_MIN;
  for (int waited = 0; !tryReap(); waited += 5) {
    if (waited >= timeoutMs) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      reaped_ = true;
      status_ = INT_MIN;
      break;
    }
    drainLog();
    usleep(5000);
  }
  drainLog();
  return status_;
}

bool WoxProc::running() { return pid_ > 0 && !tryReap(); }

bool WoxProc::postrun(int index) {
  if (ownScope_)
    return woxRunCommand("WOX_NAMESPACE=" + ns_ + " " + woxBuildPath("tools/postrun/wox-postrun") + " " +
                         std::to_string(index))
               .status == 0;
  char name[64];
  snprintf(name, sizeof(name), "/SemPostDrive%d", index);
  SEM_ID s = semOpen(name, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, 0, nullptr);
  if (s == SEM_ID_NULL) return false;
  bool ok = semGive(s) == OK;
  semClose(s);
  return ok;
}

bool WoxProc::readOne(int timeoutMs) {
  if (ownScope_) {
    // Lines of wox-logread: "<prio> <time> <ms> <task> <devname>: <text>".
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        WoxLogLine l;
        l.prio = (unsigned)atoi(line.c_str() + 1);
        size_t p = 0;
        std::string words[4];
        for (int w = 0; w < 4 && p != std::string::npos; w++) {
          size_t sp = line.find(' ', p);
          words[w] = line.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
          p = sp == std::string::npos ? sp : sp + 1;
        }
        l.time = 0;
        l.tag = words[2] + " " + words[3];
        size_t colon = p == std::string::npos ? std::string::npos : line.find(": ", p);
        if (colon != std::string::npos) {
          l.devname = line.substr(p, colon - p);
          l.text = line.substr(colon + 2);
        }
        l.length = line.size();
        log_.push_back(l);
        return true;
      }
      if (logFd_ < 0) return false;
      pollfd pf{logFd_, POLLIN, 0};
      if (poll(&pf, 1, timeoutMs <= 0 ? 0 : timeoutMs) <= 0) return false;
      char buf[4096];
      ssize_t n = read(logFd_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, (size_t)n);
    }
  }
  if (!queue_) return false;
  SyslogMsg_t m;
  memset(&m, 0, sizeof(m));
  ssize_t n = msgQReceive((MSG_Q_ID)queue_, (char*)&m, sizeof(m), timeoutMs <= 0 ? NO_WAIT : timeoutMs);
  if (n < 0) return false;
  WoxLogLine l;
  l.prio = m.prio;
  l.time = m.time;
  l.tag.assign(m.tag, strnlen(m.tag, sizeof(m.tag)));
  l.devname.assign(m.devname, strnlen(m.devname, sizeof(m.devname)));
  l.text.assign(m.text, strnlen(m.text, sizeof(m.text)));
  l.length = (size_t)n;
  log_.push_back(l);
  return true;
}

void WoxProc::drainLog() {
  while (readOne(0)) {
  }
}

bool WoxProc::waitLog(const std::string& text, int timeoutMs, size_t from) {
  size_t checked = from;
  uint64_t end = rtosMonotonicNs() / 1000000u + (uint64_t)timeoutMs;
  for (;;) {
    for (; checked < log_.size(); checked++)
      if (log_[checked].text.find(text) != std::string::npos) return true;
    uint64_t now = rtosMonotonicNs() / 1000000u;
    if (now >= end) return false;
    readOne((int)std::min<uint64_t>(end - now, 50));
  }
}

int WoxProc::find(const std::string& text, size_t from) const {
  for (size_t i = from; i < log_.size(); i++)
    if (log_[i].text.find(text) != std::string::npos) return (int)i;
  return -1;
}

std::string WoxProc::logText() const {
  std::string s;
  for (auto& l : log_) s += "[" + std::to_string(l.prio) + "] " + l.tag + ": " + l.text + "\n";
  std::string err = stderrText();
  if (!err.empty()) s += "stderr:\n" + err;
  return s;
}

std::string WoxProc::stdoutPath() const { return dev_ + "/stdout.txt"; }
std::string WoxProc::stderrPath() const { return dev_ + "/stderr.txt"; }

static std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string WoxProc::stdoutText() const { return fileText(stdoutPath()); }
std::string WoxProc::stderrText() const { return fileText(stderrPath()); }
