// Start-up and shutdown time of the real program: median of repeated runs.
//
// Start-up: from spawning the process to the log line "Startup wox: took"; shutdown:
// from giving the post-run semaphore to the process's exit. Also prints the program's
// own start-up figure (the "took %dms" of its log line).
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

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 10;
  std::vector<double> up, own, down;
  for (int i = 0; i < runs; i++) {
    WoxProc p;
    double t0 = msNow();
    if (!p.start() || !p.waitLog("Startup wox: took", 30000)) {
      fprintf(stderr, "run %d: no start-up line\n%s", i, p.logText().c_str());
      return 1;
    }
    up.push_back(msNow() - t0);
    int line = p.find("Startup wox: took");
    own.push_back(atof(p.log()[line].text.c_str() + strlen("Startup wox: took ")));
    double t1 = msNow();
    p.postrun(0);
    if (p.wait(30000) != 0) {
      fprintf(stderr, "run %d: shutdown failed\n%s", i, p.logText().c_str());
      return 1;
    }
    down.push_back(msNow() - t1);
  }
  printf("runs: %d\n", runs);
  printf("start-up, spawn to \"Startup wox\" line: median %.1f ms\n", median(up));
  printf("start-up as the program measures it:    median %.1f ms\n", median(own));
  printf("shutdown, post-run give to exit:        median %.1f ms\n", median(down));
  return 0;
}
