// Test support: the real program as a child process.
#include "platform/testsupport/wox_proc.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <glob.h>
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

WoxProc::WoxProc() {
  char tmpl[PATH_MAX];
  const char* tmp = getenv("TMPDIR");
  snprintf(tmpl, sizeof(tmpl), "%s/woxdev.XXXXXX", tmp && *tmp ? tmp : "/tmp");
  char* made = mkdtemp(tmpl);
  dev_ = made ? made : "/tmp/woxdev.fallback";
  // One namespace per test process (the platform reads it once); the objects of one
  // run are unlinked when it ends, so runs in sequence start clean.
  ns_ = "t" + std::to_string(getpid());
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
  // Every named object of the run lives in the namespace: remove them all.
  std::string pattern = std::string(rtosSetting("rtos.shmdir", "/dev/shm")) + "/wox." + ns_ + ".*";
  glob_t g;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) unlink(g.gl_pathv[i]);
    globfree(&g);
  }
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
  // Sanitizer builds on a loaded machine may deliver an SPI interrupt later than the
  // device's 10 ms; unless a test says otherwise the program waits longer for it.
  bool spiSet = getenv("WOX_SPI_IRQ_TIMEOUT_MS") != nullptr;
  for (auto& kv : env_) spiSet = spiSet || kv.first == "WOX_SPI_IRQ_TIMEOUT_MS";
  if (!spiSet) envs.emplace_back("WOX_SPI_IRQ_TIMEOUT_MS=200");
  // Test runs never open the panel window.
  envs.emplace_back("WOX_DISPLAY_WINDOW=off");
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = executable();
  std::vector<std::string> argStore{exe};
  for (auto& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);
  reaped_ = false;
  // The program's standard output goes to a file of the device folder.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdoutPath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  bool ok = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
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
  char name[64];
  snprintf(name, sizeof(name), "/SemPostDrive%d", index);
  SEM_ID s = semOpen(name, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, 0, nullptr);
  if (s == SEM_ID_NULL) return false;
  bool ok = semGive(s) == OK;
  semClose(s);
  return ok;
}

bool WoxProc::readOne(int timeoutMs) {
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
  return s;
}

std::string WoxProc::stdoutPath() const { return dev_ + "/stdout.txt"; }

std::string WoxProc::stdoutText() const {
  std::ifstream f(stdoutPath());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
