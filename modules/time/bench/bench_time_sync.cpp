// Cost of the time stamp read that every measurement, lap trigger and event takes, and
// of the 1 ms measurement-time hook, on the simulated board's register bus.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "modules/time/time_sync.h"
#include "modules/time/timeserv.h"
#include "platform/board/board.h"
#include "platform/board/tsyn_model.h"
#include "platform/testsupport/wox_proc.h"

namespace {

void noAlign(uint32_t) {}

void BM_time_getTimestamp(benchmark::State& st) {
  board_init();
  for (auto _ : st) benchmark::DoNotOptimize(time_getTimestamp());
}
BENCHMARK(BM_time_getTimestamp)->ThreadRange(1, 4);

void BM_time_getSyncState(benchmark::State& st) {
  board_init();
  for (auto _ : st) benchmark::DoNotOptimize(time_getSyncState());
}
BENCHMARK(BM_time_getSyncState);

void BM_timeserv_MeasTime_1ms(benchmark::State& st) {
  board_init();
  timeserv_setAlignHooks(noAlign, noAlign);
  timeserv_MeasTime_ini();
  tsyn_setState(3, true);
  for (auto _ : st) timeserv_MeasTime_1ms();
  benchmark::DoNotOptimize(timeserv_getMeasTime());
}
BENCHMARK(BM_timeserv_MeasTime_1ms);

}  // namespace

int main(int argc, char** argv) {
  // Named objects of this run stay apart from everyone else's.
  woxJoinNamespace("benchtime");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
