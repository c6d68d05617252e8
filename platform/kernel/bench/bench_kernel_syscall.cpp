// Cost of one system call through the dispatcher: a call without interface word
// (2694, drive availability, which reads a setting), an interface-word call (2752),
// and the refusal of an unknown number.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/kernel/kernel.h"

static void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string ns = "benchsys" + std::to_string(getpid());
  setenv("WOX_NAMESPACE", ns.c_str(), 1);
  setenv("WOX_TICK_MODE", "manual", 1);
  kernelInit();
}

static void BM_PlainCall(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(kernelSyscall((kword_t) "cfg:", 1, 0, 0, 0, 0, 0, 0, 2694));
}
BENCHMARK(BM_PlainCall);

static void BM_InterfaceWordCall(benchmark::State& state) {
  setup();
  for (auto _ : state)
    benchmark::DoNotOptimize(kernelSyscall(0, (kword_t)KERNEL_IFW_APPMAN, 0, 0, 0, 0, 0, 0, 2752));
}
BENCHMARK(BM_InterfaceWordCall);

static void BM_UnknownNumber(benchmark::State& state) {
  setup();
  for (auto _ : state) benchmark::DoNotOptimize(kernelSyscall(0, 0, 0, 0, 0, 0, 0, 0, 4000));
}
BENCHMARK(BM_UnknownNumber);

BENCHMARK_MAIN();
