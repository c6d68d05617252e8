// Test support: the helpers of wox_proc.h that need nothing but the C library, in a
// file of their own so that a test of the platform layers links them without pulling
// in the modules the program runner needs.
#include "platform/testsupport/wox_proc.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

std::string woxBuildPath(const std::string& rel) {
  const char* b = getenv("WOX_BUILD_DIR");
  return std::string(b ? b : ".") + "/" + rel;
}

bool woxFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

WoxCommandResult woxRunCommand(const std::string& cmd) {
  WoxCommandResult r{-1, ""};
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool woxWaitUntil(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

std::string woxTestScope() {
  const char* s = getenv("WOX_TEST_SCOPE");
  return s && *s ? std::string(s) : "t" + std::to_string(getpid());
}

std::string woxScopeBelow(const std::string& name) { return woxTestScope() + "_" + name; }

void woxJoinNamespace(const std::string& prefix) { setenv("WOX_NAMESPACE", woxScopeBelow(prefix).c_str(), 1); }

namespace {

// The folders this process made, removed when it ends: a test run makes thousands.
std::mutex madeMutex;
std::vector<std::string>& madeDirs() {
  static std::vector<std::string> d;
  return d;
}
void removeMadeDirs() {
  std::lock_guard<std::mutex> g(madeMutex);
  std::error_code ec;
  for (const std::string& d : madeDirs()) std::filesystem::remove_all(d, ec);
  madeDirs().clear();
}

}  // namespace

std::string woxMakeDeviceDir(const std::string& name) {
  std::string tmpl = "/tmp/wox_" + name + "_XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  setenv("WOX_DEVICE_DIR", tmpl.c_str(), 1);
  std::lock_guard<std::mutex> g(madeMutex);
  if (madeDirs().empty()) atexit(removeMadeDirs);
  madeDirs().push_back(tmpl);
  return tmpl;
}
