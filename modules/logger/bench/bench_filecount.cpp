// Microseconds of the one-second count query (cfg_meas_getQlfFileCounts: open the drive,
// file-system statistics, close) on a drive holding 679 files, beside a plain readdir
// of the same folder.
//
//   bench_filecount [runs]     (default 500)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/logger/meas_drives.h"
#include "platform/rtos/rtos.h"

// Fills a drive in a temporary folder with small named files, then times two ways of counting
// them, one after the other in every run, and prints mean, median and p99 of each. The environment
// is set before the first rtos call so that the drive lands in that folder, which is removed at
// the end.
static double nowUs(void) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void report(const char* what, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  // With the default 500 runs the sorted samples at index 250 and 495 are printed as p50 and p99.
  double sum = 0;
  for (double u : us) sum += u;
  printf("%-34s n=%-5zu mean %8.1f us  p50 %8.1f us  p99 %8.1f us\n", what, us.size(), sum / us.size(),
         us[us.size() / 2], us[us.size() * 99 / 100]);
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 500;
  char dir[] = "/tmp/wox_bench_filecount_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchfc" + std::to_string(getpid())).c_str(), 1);
  for (int i = 0; i < 679; i++) {
    char name[64];
    // i / 16 and the low digit of i % 256 together fix i, so no name repeats: 678 gives
    // A01a602a.0a6.
    snprintf(name, sizeof name, "meas:/A01%02x%03x.%03x", i % 256, i / 16, i % 256);
    int fd = rtosOpen(name, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) rtosClose(fd);
  }
  char host[4096];
  rtosResolvePath("meas:", host, sizeof host);
  std::vector<double> q, r;
  for (int i = 0; i < runs; i++) {
    uint32_t n = 0, cap = 0;
    double t0 = nowUs();
    cfg_meas_getQlfFileCounts("meas:", &n, &cap);
    q.push_back(nowUs() - t0);
    t0 = nowUs();
    // The host path bypasses the rtos layer; names with a leading dot, such as . and .., are left
    // out of the count.
    DIR* d = opendir(host);
    int count = 0;
    while (struct dirent* e = d ? readdir(d) : nullptr) count += e->d_name[0] != '.';
    if (d) closedir(d);
    r.push_back(nowUs() - t0);
    // A wrong count is only printed; the timing stays in the samples.
    if (n != 679 || count != 679) fprintf(stderr, "counts %u %d\n", n, count);
  }
  report("count query (open, statistics)", q);
  report("plain readdir", r);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
