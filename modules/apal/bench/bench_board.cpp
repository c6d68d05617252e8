// Cost of the board drivers' cyclic work on the simulated board: the inputs the 1 ms
// sampling step reads (16 analog channels filtered and unfiltered, 4 frequency
// inputs), the board part of the r1ms hook chain (power-good debouncing and supply
// voltage), and one verified expander write over SPI with its interrupt.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "modules/apal/adc.h"
#include "modules/apal/board_sup.h"
#include "modules/apal/gpio.h"
#include "modules/apal/max7301.h"
#include "modules/apal/rotspeed.h"
#include "modules/apal/spi.h"
#include "platform/board/board_io.h"
#include "platform/rtos/rtos.h"

namespace {

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  char ns[64];
  snprintf(ns, sizeof ns, "benchboard%d", (int)getpid());
  setenv("WOX_NAMESPACE", ns, 1);
  rtosSettingsReload();
  atexit([] {
    msgQUnlink("/IsrQ_AxiSpi_0");
    msgQUnlink("/IsrQ_AxiSpi_1");
  });
  gpio_ini();
  adc_init();
  RotationalSpeed_Init();
  spi_IOInit();
  max7301_Init();
  for (unsigned ch = 0; ch < 16; ch++) board_anaSetVolts(ch, 0.3 * ch);
  for (unsigned ch = 0; ch < 4; ch++) board_freqSetHz(ch, 100.0 * (ch + 1));
}

void BM_SamplingStepInputs(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    float sum = 0;
    for (uint16_t ch = 0; ch < 16; ch++) sum += adc_getVoltageTS(ch) + adc_getVoltageUnfilTS(ch);
    for (uint8_t ch = 0; ch < 4; ch++) sum += RotationalSpeed_GetSpeed(ch);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SamplingStepInputs);

void BM_R1msBoardHooks(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    power_wox_1ms();
    uecu_meas_1ms();
  }
}
BENCHMARK(BM_R1msBoardHooks);

void BM_ExpanderVerifiedWrite(benchmark::State& state) {
  setUp();
  uint8_t level = 0;
  for (auto _ : state) {
    level ^= 1;
    benchmark::DoNotOptimize(max7301_Digital_Write(0, 7, level));
  }
}
BENCHMARK(BM_ExpanderVerifiedWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
