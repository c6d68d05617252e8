// Helpers shared by the benchmarks: a monotonic clock in microseconds, the p-quantile
// (0..1) of a sample set, timing a frame beside its reference, and the build folder of a
// benchmark that runs the programs.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

inline double benchNowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The sample at rank p * size (the largest for p = 1); 0 for no samples.
inline double benchPct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// WOX_BUILD_DIR, unless it is set, from the benchmark's own path
// (<build>/modules/<module>/<bench>), so that it finds the programs of its build.
inline void benchFindBuildDir() {
  if (getenv("WOX_BUILD_DIR")) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string p(exe, (size_t)n);
  for (int i = 0; i < 3 && p.rfind('/') != std::string::npos; i++) p = p.substr(0, p.rfind('/'));
  setenv("WOX_BUILD_DIR", p.c_str(), 1);
}

// n rounds of frame() each followed at once by reference(), so that both see the same
// load: the frame's p50 and p99 and the reference's p50, in microseconds.
struct BenchSideBySide {
  double p50, p99, ref_p50;
};
template <class Frame, class Reference>
BenchSideBySide benchSideBySide(int n, Frame frame, Reference reference) {
  std::vector<double> frames, refs;
  for (int i = 0; i < n; i++) {
    double t0 = benchNowUs();
    frame(i);
    double t1 = benchNowUs();
    reference();
    double t2 = benchNowUs();
    frames.push_back(t1 - t0);
    refs.push_back(t2 - t1);
  }
  return {benchPct(frames, 0.5), benchPct(frames, 0.99), benchPct(refs, 0.5)};
}
