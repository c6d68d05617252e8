// Start-up and shutdown time of the real program: median and worst of repeated runs.
//
// Start-up: from spawning the process to the log line "Startup wox: took"; shutdown:
// from giving the post-run semaphore to the process's exit. Also prints the program's
// own start-up figure (the "took %dms" of its log line). Each run starts a fresh device
// folder twice: the first start finds the NV memory erased and writes the error memory
// and the persistent variables for the first time, the second is the usual start of a
// device that has run before.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

static double msNow() { return (double)rtosMonotonicNs() / 1e6; }

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

static double worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

struct Figures {
  std::vector<double> up, own, down;
};

// One start and orderly shutdown; false when either failed.
static bool startStop(WoxProc& p, Figures& f, int run) {
  size_t from = p.log().size();
  double t0 = msNow();
  if (!p.start() || !p.waitLog("Startup wox: took", 30000, from)) {
    fprintf(stderr, "run %d: no start-up line\n%s", run, p.logText().c_str());
    return false;
  }
  f.up.push_back(msNow() - t0);
  int line = p.find("Startup wox: took", from);
  f.own.push_back(atof(p.log()[line].text.c_str() + strlen("Startup wox: took ")));
  double t1 = msNow();
  p.postrun(0);
  if (p.wait(30000) != 0) {
    fprintf(stderr, "run %d: shutdown failed\n%s", run, p.logText().c_str());
    return false;
  }
  f.down.push_back(msNow() - t1);
  return true;
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 10;
  Figures fresh, again;
  for (int i = 0; i < runs; i++) {
    WoxProc p;
    if (!startStop(p, fresh, i) || !startStop(p, again, i)) return 1;
  }
  printf("runs: %d\n", runs);
  const struct {
    const char* name;
    Figures* f;
  } kinds[] = {{"fresh device (NV memory erased)", &fresh}, {"second start of the device", &again}};
  for (const auto& k : kinds) {
    printf("%s:\n", k.name);
    printf("  start-up, spawn to \"Startup wox\" line: median %.1f ms, worst %.1f ms\n", median(k.f->up),
           worst(k.f->up));
    printf("  start-up as the program measures it:    median %.1f ms, worst %.1f ms\n", median(k.f->own),
           worst(k.f->own));
    printf("  shutdown, post-run give to exit:        median %.1f ms, worst %.1f ms\n", median(k.f->down),
           worst(k.f->down));
  }
  return 0;
}
