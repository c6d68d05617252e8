// The default device as scripts/run.sh runs it, three of them side by side, each on a
// new device folder, in a name scope and a network namespace of its own: the radar
// simulation's fixed scene (mode 2), its moving targets (mode 1), and the same device
// with a silent radar (mode 0, nothing on the bus). Once each shows the driver's
// screen, the program's CPU time, resident memory, threads and shown frames are taken
// over the same window; the CPU share of each is also given against the silent one.
// usage: bench_default_device [seconds]   (from the build folder, or with WOX_BUILD_DIR;
//        default 60 s)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/rtp/tests/run_sh_device.h"
#include "platform/testsupport/bench_stats.h"

namespace {

struct Sample {
  double cpuS = 0;        // user + system time of the program
  long rssKiB = 0, threads = 0;
  unsigned long frames = 0;  // shown frames of the device's display
};

bool frames(const rundevice::Device& d, unsigned long* n) {
  WoxCommandResult r = woxRunCommand("WOX_NAMESPACE='" + d.ns() + "' WOX_DEVICE_DIR='" + d.dir() + "' " +
                                     woxBuildPath("tools/screen/wox-screen") + " info 2>&1");
  size_t at = r.out.find("frames ");
  if (r.status != 0 || at == std::string::npos) return false;
  *n = strtoul(r.out.c_str() + at + 7, nullptr, 10);
  return true;
}

bool sample(const rundevice::Device& d, Sample* s) {
  pid_t p = d.program();
  if (p <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  s->cpuS = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
  std::ifstream status("/proc/" + std::to_string(p) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s->rssKiB = strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) s->threads = strtol(line.c_str() + 8, nullptr, 10);
  }
  return frames(d, &s->frames);
}

// The driver's screen is up once the overlay application runs and the boot logo's
// 2 s have passed (frames are then the screen's own).
bool screenUp(const rundevice::Device& d) {
  return d.waitLine("nuvik_vexilListen(): overlay application started", 60000);
}

}  // namespace

int main(int argc, char** argv) {
  benchFindBuildDir();
  setenv("WOX_SOURCE_DIR", WOX_SOURCE_TREE, 0);  // scripts/run.sh and scripts/car/ of this tree
  int seconds = argc > 1 ? atoi(argv[1]) : 60;
  if (seconds <= 0) {
    fprintf(stderr, "usage: bench_default_device [seconds]\n");
    return 2;
  }
  struct Case {
    const char* name;
    int mode;
    std::unique_ptr<rundevice::Device> dev;
    Sample a, b;
  };
  std::vector<Case> cases;
  cases.push_back({"silent radar (mode 0)", 0, nullptr, {}, {}});
  cases.push_back({"fixed scene (mode 2)", 2, nullptr, {}, {}});
  cases.push_back({"moving targets (mode 1)", 1, nullptr, {}, {}});
  for (Case& c : cases) {
    c.dev = std::make_unique<rundevice::Device>(true);
    if (!c.dev->start({{"WOX_RADAR_SIM", std::to_string(c.mode)}})) {
      fprintf(stderr, "%s: the device did not start\n", c.name);
      return 1;
    }
  }
  for (Case& c : cases)
    if (!screenUp(*c.dev)) {
      // What went wrong is in the lines of error priority (a queue the machine's
      // message-queue limit refused, for example).
      fprintf(stderr, "%s: no overlay application\n", c.name);
      for (const rundevice::Line& l : c.dev->lines())
        if (l.prio != 0 && (l.prio & 7) <= 3 && l.text.find("overtook") == std::string::npos)
          fprintf(stderr, "  %s\n", l.text.c_str());
      return 1;
    }
  std::this_thread::sleep_for(std::chrono::seconds(5));  // past the boot logo, settled
  for (Case& c : cases)
    if (!sample(*c.dev, &c.a)) {
      fprintf(stderr, "%s: the program cannot be measured\n", c.name);
      return 1;
    }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (Case& c : cases)
    if (!sample(*c.dev, &c.b)) {
      fprintf(stderr, "%s: the program cannot be measured\n", c.name);
      return 1;
    }
  double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (Case& c : cases) c.dev->stop(30000);

  printf("the default device (scripts/run.sh), three side by side, %.1f s each\n", window);
  printf("%-26s %10s %10s %9s %8s %8s\n", "case", "CPU", "vs silent", "RSS", "threads", "fps");
  double silent = (cases[0].b.cpuS - cases[0].a.cpuS) / window;
  for (const Case& c : cases) {
    double cpu = (c.b.cpuS - c.a.cpuS) / window;
    printf("%-26s %9.1f%% %9.2fx %6.1f MB %8ld %8.1f\n", c.name, 100 * cpu, silent > 0 ? cpu / silent : 0.0,
           c.b.rssKiB / 1024.0, c.b.threads, (double)(c.b.frames - c.a.frames) / window);
  }
  return 0;
}
