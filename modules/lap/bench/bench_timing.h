// Timing helpers of the lap module's benchmarks: a microsecond clock and one report
// line per measured step (mean, median, 99th percentile and maximum, and the mean as a
// share of the step's period).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace lapbench {

inline double nowUs(void) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sorts us.
inline void report(const char* what, std::vector<double>& us, double periodUs) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  double mean = sum / us.size();
  printf("%-46s n=%-6zu mean %8.2f us  p50 %8.2f  p99 %8.2f  max %9.2f  = %.3f %% of %.0f ms\n", what, us.size(),
         mean, us[us.size() / 2], us[us.size() * 99 / 100], us.back(), 100.0 * mean / periodUs, periodUs / 1000);
}

}  // namespace lapbench
