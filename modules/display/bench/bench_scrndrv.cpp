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
#include "platform/testsupport/bench_stats.h"
#include "platform/testsupport/wox_proc.h"

namespace {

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
    double t0 = benchNowUs();
    scrndrvDrawImg(&dump);
    double t1 = benchNowUs();
    memcpy(dst.data(), src.data(), kPixels * 4);
    double t2 = benchNowUs();
    scrndrvFlush();
    flush.push_back(benchNowUs() - t2);
    sink += dst[(size_t)i % kPixels];
    src[(size_t)i % kPixels]++;
    draw.push_back(t1 - t0);
    copy.push_back(t2 - t1);
  }
  printf("bench_scrndrv: %d rounds (checksum %llu)\n", rounds, (unsigned long long)(sink & 0xFF));
  printf("%-40s median %9.1f us   p99 %9.1f us\n", "scrndrvDrawImg, 1000 runs, full screen", benchPct(draw, 0.5),
         benchPct(draw, 0.99));
  printf("%-40s median %9.1f us   p99 %9.1f us\n", "memcpy of one frame (1.5 MB)", benchPct(copy, 0.5), benchPct(copy, 0.99));
  printf("%-40s median %9.1f us   p99 %9.1f us\n", "of the draw: its flush alone", benchPct(flush, 0.5),
         benchPct(flush, 0.99));
  printf("draw / memcpy: median %.2fx, p99 %.2fx (goal <= 3x)\n", benchPct(draw, 0.5) / benchPct(copy, 0.5),
         benchPct(draw, 0.99) / benchPct(copy, 0.99));
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 0;
  return 0;
}
