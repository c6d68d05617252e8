// Analog input driver and sensor pull-ups.
#include "modules/apal/adc.h"

#include <atomic>
#include <cmath>

#include "modules/apal/board_sup.h"
#include "modules/apal/ecfv.h"
#include "modules/apal/max7301.h"
#include "modules/awm/awm_man.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/syslog/syslog.h"
#include "platform/board/board_io.h"
#include "platform/board/fpga_bus.h"
#include "platform/rtos/rtos.h"

// Reads the FPGA's analog counts as volts, switches the sensor pull-ups through the port expander
// and combines both in a wiring diagnosis. The voltage getters share sample(), which keeps the
// last count per channel so that a frozen getter can go on returning it. adc_diagnostic_task
// raises adc_hold, compares bypass readings with the pull-up on and off and reports to the error
// manager. adc_pullup_set records requests in pullupRegs, from which adc_pullup_reInit writes bank
// 1 again.
#define ADC_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)  // 147

uint32_t pullupRegs[2];
adcDiagEntry_t Adc_diagnostic[ADC_DIAG_ENTRIES];

namespace {

constexpr float kVoltsPerCount = 5.0f / 4096.0f;

std::atomic<uint8_t> adc_hold{0};
std::atomic<int32_t> s32_rawValue_last[ADC_CHANNELS];
std::atomic<int32_t> s32_rawValue_unfil_last[ADC_CHANNELS];
// Kept apart from the unfiltered counts, though both come from the registers at 0x200, so that
// diagnosis readings do not replace the value the application getter freezes on.
std::atomic<int32_t> s32_rawValueByp_unfil_last[ADC_CHANNELS];
std::atomic<uint8_t> task_run{0};
std::atomic<uint8_t> adc_rangemon_active{0};

float* const kAnaSignals[16] = {&ana01, &ana02, &ana03, &ana04, &ana05, &ana06, &ana07, &ana08,
                                &ana09, &ana10, &ana11, &ana12, &ana13, &ana14, &ana15, &ana16};

// Reads a channel's register while `live`, else converts the value kept from the last read.
float sample(uint32_t offset, uint16_t channel, std::atomic<int32_t>* kept, bool live) {
  if (channel >= ADC_CHANNELS) return 0.0f;
  if (live) {
    // The cast to int16_t keeps the sign: 0xFFFF becomes -1, about -1.2 mV, and 2048 becomes 2.5
    // V.
    int32_t raw = (int16_t)(fpga_rd32(ADC_BASE_ADDR + offset + 4u * channel) & 0xFFFFu);
    kept[channel].store(raw, std::memory_order_relaxed);
    return (float)raw * kVoltsPerCount;
  }
  // Gives 0 V for a channel that has not been read live yet, since the kept counts start at zero.
  return (float)kept[channel].load(std::memory_order_relaxed) * kVoltsPerCount;
}

// Mean of 10 bypass readings, one every 10 ms, in millivolts.
float measureMv(uint16_t channel) {
  _Vx_ticks_t d = sysClkRateGet() / 100;
  // A tick rate below 100 Hz divides to 0, which would take the 10 readings without a pause.
  if (d < 1) d = 1;
  float sum = 0;
  for (int i = 0; i < 10; i++) {
    sum += adc_getVoltageBypassUnfilTS(channel) * 1000.0f;
    taskDelay(d);
  }
  return sum / 10.0f;
}

bool near0(float mv) { return mv >= -100.0f && mv <= 100.0f; }
bool near5(float mv) { return mv >= 4900.0f && mv <= 5100.0f; }

}  // namespace

uint32_t adc_getID(void) { return fpga_rd32(ADC_BASE_ADDR); }
uint32_t adc_getVersion(void) { return fpga_rd32(ADC_BASE_ADDR + 4); }

void adc_enable(uint8_t on) {
  uint32_t c = fpga_rd32(ADC_BASE_ADDR + 8);
  fpga_wr32(ADC_BASE_ADDR + 8, on ? (c | 1u) : (c & ~1u));
}

uint32_t adc_reInit(void) {
  adc_enable(0);
  adc_enable(1);
  return 1;
}

uint32_t adc_init(void) {
  if (!fpga_IPCoreCompatibilityCheck(adc_getID(), ADC_EXPECTED_ID, adc_getVersion(), ADC_EXPECTED_VERSION)) {
    SYSLOGX_FLOOD(ADC_ERR, "adc_init: Wrong MADC module");
    return 0;
  }
  return adc_reInit();
}

float adc_getVoltageTS(uint16_t channel) {
  bool live = power_getPwrGood() && adc_hold.load(std::memory_order_relaxed) == 0;
  return sample(0x100, channel, s32_rawValue_last, live);
}

float adc_getVoltageUnfilTS(uint16_t channel) {
  bool live = power_getPwrGood() && adc_hold.load(std::memory_order_relaxed) == 0;
  return sample(0x200, channel, s32_rawValue_unfil_last, live);
}

// Ignores adc_hold, which lets the diagnosis measure while it holds the other two getters; only
// bad power freezes it.
float adc_getVoltageBypassUnfilTS(uint16_t channel) {
  return sample(0x200, channel, s32_rawValueByp_unfil_last, power_getPwrGood() != 0);
}

void adc_setHold(uint8_t flag) { adc_hold.store(flag); }

void adc_pullup_set(uint8_t bank, uint8_t channel, uint8_t request) {
  if (bank != 1 && bank != 2) {
    syslogx(ADC_ERR, "adc_pullup_set(): no such bank %d", bank);
    return;
  }
  if (channel >= 16) {
    syslogx(ADC_ERR, "adc_pullup_set(): no such channel %d (bank %d, req %d)!", channel, bank, request);
    return;
  }
  uint32_t device = bank - 1u;
  // The request is recorded before the write, so a later adc_pullup_reInit repeats it for bank 1
  // even when all three attempts fail.
  if (request)
    pullupRegs[device] |= 1u << channel;
  else
    pullupRegs[device] &= ~(1u << channel);
  int failed = 0;
  while (failed < 3 && !max7301_Digital_Write(device, channel, request ? 0 : 1)) failed++;
  if (failed > 0)
    syslogx(ADC_ERR, "adc_pullup_set(): repeated setting of pullup %d times (channel %d, bank %d, req %d)!", failed,
            channel, bank, request);
}

uint32_t adc_pullup_reInit(void) {
  for (uint8_t ch = 0; ch < 16; ch++) adc_pullup_set(1, ch, (pullupRegs[0] >> ch) & 1u);
  return 1;
}

uint32_t adc_pullup_init(void) {
  pullupRegs[0] = pullupRegs[1] = 0;
  return adc_pullup_reInit();
}

void ana_100ms(void) {
  for (uint16_t n = 0; n < 16; n++) *kAnaSignals[n] = adc_getVoltageUnfilTS(n);
}

// Ground is tested first, so 20 mV with the pull-up on gives 6 whatever the other reading is. A
// line that follows the pull-up, such as 4990 mV on and 30 mV off, gives 7, while 2500 and 2300 mV
// give 0.
uint8_t adc_diagnostic_classify(float uOnMv, float uOffMv) {
  if (near0(uOnMv)) return 6;
  if (near5(uOffMv)) return 5;
  if (near5(uOnMv) && near0(uOffMv)) return 7;
  return 0;
}

void adc_diagnostic_task(void) {
  uint8_t expected = 0;
  if (!task_run.compare_exchange_strong(expected, 1)) return;
  uint64_t t0 = rtosMonotonicNs();
  adc_diagnostic_state = 1;
  adc_hold.store(1);
  for (const adcDiagEntry_t& e : Adc_diagnostic) {
    if (e.hwType != 0x100 || e.channel >= 16) continue;
    // Example: 0x00818000 decodes to bank 1, pull-up channel 3 and bit 31 clear, so the second
    // measurement has the pull-up on.
    bool offSecond = (e.pullup >> 31) & 1u;
    uint8_t bank = (uint8_t)((e.pullup >> 23) & 0xFF);
    uint8_t pch = (uint8_t)((e.pullup >> 15) & 0xFF);
    // Taken with the pull-up as it stands, so bit 31 has to match its state at this point: clear
    // when it is off, set when it is on.
    float u1 = measureMv(e.channel);
    adc_pullup_set(bank, pch, offSecond ? 0 : 1);
    _Vx_ticks_t settle = sysClkRateGet() / 20;
    adc_diagnostic_wait4PullUp(settle < 1 ? 1 : (uint32_t)settle);
    float u2 = measureMv(e.channel);
    float uOn = offSecond ? u1 : u2;
    float uOff = offSecond ? u2 : u1;
    uint8_t type = adc_diagnostic_classify(uOn, uOff);
    // Channel n uses error path n + 1, so channel 0 reports on path 1; a good result clears that
    // path.
    if (type)
      error_mgr_set(e.channel + 1u, type, 0);
    else
      error_mgr_clear(e.channel + 1u);
  }
  // Put every pull-up back as requested before the test.
  adc_pullup_reInit();
  adc_hold.store(0);
  adc_diagnostic_state = 0;
  syslogx(SYSLOG_LOCAL3 | SYSLOG_INFO, "adc_diagnostic: end diagnostic investigations after %d ms",
          (int)((rtosMonotonicNs() - t0) / 1000000u));
  // The pass switched the pull-ups: the engine sets the input hardware up again.
  awm_man_hwt_ini();
  // Released last, so that no new pass can start before awm_man_hwt_ini has returned.
  task_run.store(0);
}

void adc_diagnostic_ini(uint16_t, uint16_t, uint16_t, uint8_t, uint8_t, uint8_t) {}
void adc_diagnostic_100ms(void) {}
void adc_diagnostic_wait4PullUp(uint32_t ticks) {
  if (board_pullupWaits()) taskDelay((_Vx_ticks_t)ticks);
}
void adc_rangemon_ini(uint16_t, uint16_t, uint16_t, float, float) {}
void adc_rangemon_100ms(void) {}
void adc_rangemon_enable(void) { adc_rangemon_active.store(1); }
void adc_rangemon_disable(void) { adc_rangemon_active.store(0); }
uint8_t adc_rangemon_active_get(void) { return adc_rangemon_active.load(); }
