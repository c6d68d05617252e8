// Label lookups and measurement copies, the two operations on the measurement path.
//
//   LabelLookup/10000       10,000 lookups of generated names (all 430 in turn)
//   LabelLookupMiss/10000   10,000 lookups of names that are not registered
//   MeasCopy_BE4            one big-endian 4-byte copy through a handle
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"

static void LabelLookup(benchmark::State& state) {
  meascalinfo_init();
  const int n = (int)state.range(0);
  for (auto _ : state) {
    for (int i = 0; i < n; i++) benchmark::DoNotOptimize(meascalinfo_getInfo(labelNames[i % meascalinfo_genRowCount]));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(LabelLookup)->Arg(10000)->Unit(benchmark::kMicrosecond);

static void LabelLookupMiss(benchmark::State& state) {
  meascalinfo_init();
  std::vector<std::string> names;
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++) names.push_back(std::string(labelNames[i]) + "_x");
  const int n = (int)state.range(0);
  for (auto _ : state) {
    for (int i = 0; i < n; i++) benchmark::DoNotOptimize(meascalinfo_getInfo(names[i % names.size()].c_str()));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(LabelLookupMiss)->Arg(10000)->Unit(benchmark::kMicrosecond);

static void MeasCopy_BE4(benchmark::State& state) {
  seram_meas_handle_t h;
  seramMeasSetupMeas(0x260416BCu, 0, &h, 4);
  uint8_t out[4];
  for (auto _ : state) {
    seramMeasCopy_bigEndian(out, 4, &h);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(MeasCopy_BE4);

BENCHMARK_MAIN();
