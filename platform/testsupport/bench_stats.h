// Timing helpers shared by the benchmarks: a monotonic clock in microseconds and the
// p-quantile (0..1) of a sample set.
#pragma once

#include <algorithm>
#include <chrono>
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
