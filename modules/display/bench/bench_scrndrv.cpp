// Drawing a screen dump against copying a frame: scrndrvDrawImg of a full-screen dump
// of 1000 runs (16 colours, 4-bit indices; the draw includes its flush to the shown
// frame) and a memcpy of one 800 x 480 frame of 32-bit pixels, timed alternately in the
// same process. Prints median and p99 of each and their ratios.
// usage: bench_scrndrv [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/display/display.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

double nowUs() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 500;
  if (rounds < 20) rounds = 20;
  woxJoinNamespace("benchscrndrv");
  std::string dir = woxMakeDeviceDir("bench-scrndrv");
  if (dir.empty()) return 1;
  rtosSettingsReload();
  kernelInit();
  scrndrvInit();

  // 1000 runs of 384 pixels cover the 384000 pixels of the screen.
  constexpr uint32_t kRuns = 1000, kColors = 16, kPixels = 800 * 480;
  std::vector<uint32_t> pal(kColors);
  for (uint32_t i = 0; i < kColors; i++) pal[i] = 0xFF000000u | (i * 0x00101010u);
  std::vector<uint16_t> run(kRuns, (uint16_t)(kPixels / kRuns));
  std::vector<uint8_t> data(kRuns * 4 / 8);
  for (uint32_t k = 0; k < kRuns; k++) data[k / 2] |= (uint8_t)((k * 7 % kColors) << (4 * (k % 2)));
  scrn_dump_t dump{kColors, kRuns, (uint32_t)data.size(), pal.data(), run.data(), data.data(), 0};

  std::vector<uint32_t> src(kPixels), dst(kPixels);
  for (uint32_t i = 0; i < kPixels; i++) src[i] = i * 2654435761u;
  std::vector<double> draw, copy, flush;
  uint64_t sink = 0;
  for (int i = 0; i < rounds; i++) {
    double t0 = nowUs();
    scrndrvDrawImg(&dump);
    double t1 = nowUs();
    memcpy(dst.data(), src.data(), kPixels * 4);
    double t2 = nowUs();
    scrndrvFlush();
    flush.push_back(nowUs() - t2);
    sink += dst[(size_t)i % kPixels];
    src[(size_t)i % kPixels]++;
    draw.push_back(t1 - t0);
    copy.push_back(t2 - t1);
  }
  printf("bench_scrndrv: %d rounds (checksum %llu)\n", rounds, (unsigned long long)(sink & 0xFF));
  printf("%-40s median %9.1f us   p99 %9.1f us\n", "scrndrvDrawImg, 1000 runs, full screen", pct(draw, 0.5),
         pct(draw, 0.99));
  printf("%-40s median %9.1f us   p99 %9.1f us\n", "memcpy of one frame (1.5 MB)", pct(copy, 0.5), pct(copy, 0.99));
  printf("%-40s median %9.1f us   p99 %9.1f us\n", "of the draw: its flush alone", pct(flush, 0.5),
         pct(flush, 0.99));
  printf("draw / memcpy: median %.2fx, p99 %.2fx (goal <= 3x)\n", pct(draw, 0.5) / pct(copy, 0.5),
         pct(draw, 0.99) / pct(copy, 0.99));
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 0;
  return 0;
}
