// Microseconds per NV element write, with and without the medium's fdatasync, and the
// round trip of one shell command through the queues and the shell pipe.
//
//   bench_persist [writes [calls]]     (defaults 2000 writes, 500 calls)
//
// Runs in a temporary device folder, provisioned as the tests do (the program refuses to
// start without a stored calibration data set), and its own namespace, whose named
// objects are removed at the end. The shell round trip is
// measured against the test host (modules/shell/persist_host, command "echo") and,
// when the process wox is built, against wox with "getvar" (or "err_mgr_wox" while no
// module registers "getvar"). Both executables are looked up below $WOX_BUILD_DIR
// (default: the current folder).
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "modules/nvram/nvram_dbs.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/kshell.h"
#include "platform/kernel/nv_media.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/scope_tidy.h"
#include "platform/testsupport/wox_proc.h"

extern char** environ;

static double nowUs(void) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void report(const char* what, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  printf("%-44s n=%-5zu mean %9.1f us  p50 %9.1f us  p99 %9.1f us  max %9.1f us\n", what, us.size(), sum / us.size(),
         us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

static void restartKernel(void) {
  rtosSettingsReload();
  kernelResetForTest();
  kernelInit();
}

static void benchWrites(int n, bool sync) {
  setenv("WOX_NV_SYNC", sync ? "1" : "0", 1);
  restartKernel();
  if (nvram_dbs_init() != 1) {
    fprintf(stderr, "nvram_dbs_init failed\n");
    return;
  }
  std::vector<double> us;
  uint8_t data[40] = {};
  for (int i = 0; i < n; i++) {
    data[0] = (uint8_t)i;
    double t0 = nowUs();
    if (nvram_dbs_write(21, (uint32_t)(i % 32), data, sizeof data) != (int)sizeof data) {
      fprintf(stderr, "write failed\n");
      return;
    }
    us.push_back(nowUs() - t0);
  }
  report(sync ? "NV write 40 bytes, medium synced" : "NV write 40 bytes, no sync", us);
}

static bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

static void benchShell(const std::string& exe, std::vector<std::string> args, const char* cmd, const char* arg,
                       int calls, const char* label) {
  std::vector<char*> argv{(char*)exe.c_str()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  const char* call[2] = {cmd, arg};
  int nargs = arg ? 2 : 1;
  static char text[KSHELL_MSG_MAX];
  int32_t result;
  bool up = false;
  int rc = KSHELL_ERR_NOSHELL;
  for (int i = 0; i < 250 && !up; i++) {
    rc = kshellCall(0, nargs, call, 200, &result, text, sizeof text);
    up = rc == KSHELL_OK;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (up) {
    std::vector<double> us;
    for (int i = 0; i < calls; i++) {
      double t0 = nowUs();
      if (kshellCall(0, nargs, call, 5000, &result, text, sizeof text) != KSHELL_OK) break;
      us.push_back(nowUs() - t0);
    }
    report(label, us);
  } else {
    printf("%-44s %s\n", label, rc == KSHELL_ERR_UNKNOWN ? "command not registered" : "no shell");
  }
  kill(pid, SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int main(int argc, char** argv) {
  int writes = argc > 1 ? atoi(argv[1]) : 2000;
  int calls = argc > 2 ? atoi(argv[2]) : 500;
  char dir[] = "/tmp/wox-bench-persist-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  const std::string ns = "benchpersist" + std::to_string(getpid());
  setenv("WOX_NAMESPACE", ns.c_str(), 1);
  setenv("WOX_TICK_MODE", "manual", 1);
  if (!woxProvision(dir)) {
    fprintf(stderr, "bench_persist: cannot provision %s\n", dir);
    return 1;
  }

  benchWrites(writes, false);
  benchWrites(writes / 10 > 0 ? writes / 10 : 1, true);
  unsetenv("WOX_NV_SYNC");
  restartKernel();

  const char* b = getenv("WOX_BUILD_DIR");
  std::string build = b ? b : ".";
  std::string host = build + "/modules/shell/persist_host";
  if (exists(host)) benchShell(host, {"shell", "0"}, "echo", "x", calls, "shell round trip \"echo x\" (test host)");
  std::string wox = build + "/modules/rtp/wox";
  // The program needs a provisioned device folder (its calibration data set).
  std::string provision = build + "/tools/provision/wox-provision";
  if (exists(wox) && exists(provision) && system((provision + " " + dir + " >/dev/null").c_str()) != 0)
    fprintf(stderr, "wox-provision failed: the program's round trips are not measured\n");
  if (exists(wox)) {
    unsetenv("WOX_TICK_MODE");
    // "getvar" once a module registers it; the error memory's print until then.
    benchShell(wox, {"0"}, "getvar", "x", calls, "shell round trip \"getvar x\" (wox)");
    benchShell(wox, {"0"}, "err_mgr_wox", nullptr, calls, "shell round trip \"err_mgr_wox\" (wox)");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  woxTidyScope(ns.c_str(), nullptr, false);
  return 0;
}
