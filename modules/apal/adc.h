// Analog input driver of the FPGA core "Madc" (0x40006000) and the sensor pull-ups.
//
// The core keeps a filtered (0x100 + 4 n) and an unfiltered (0x200 + 4 n) signed
// 16-bit count per channel, 5/4096 V per count. The getters freeze (return the count
// read last) while power is not good, and the two application getters also while a
// wiring test holds them. Pull-ups of the 16 analog inputs sit on expander ports 0..15
// (bank 1; a low output switches the pull-up on); the requested state is kept in
// pullupRegs so that a rewrite after a supply drop restores it.
#pragma once
#include <cstdint>

#include "modules/meas/seram.h"

typedef uint16_t adcChannel_t;

#define ADC_BASE_ADDR 0x40006000u
#define ADC_EXPECTED_ID 0x4D616463u  // "Madc"
#define ADC_EXPECTED_VERSION 0x1030Du
#define ADC_CHANNELS 32

// ana01 ... ana16, the unfiltered voltages of channels 0 to 15 in volts, are signals of
// the signal page (modules/meas/seram.h), reached by these names.
// adc_diagnostic_state (1 while the wiring diagnosis runs) is a signal of the signal page.
extern uint32_t pullupRegs[2];

uint32_t adc_init(void);
uint32_t adc_reInit(void);
void adc_enable(uint8_t on);
uint32_t adc_getID(void);
uint32_t adc_getVersion(void);
float adc_getVoltageBypassUnfilTS(uint16_t channel);
void adc_setHold(uint8_t flag);
void adc_pullup_set(uint8_t bank, uint8_t channel, uint8_t request);
uint32_t adc_pullup_reInit(void);
uint32_t adc_pullup_init(void);
void adc_diagnostic_task(void);
// Prepares the wiring diagnosis of one input (entry, kind, channel, its pull-up bank,
// position and flag).
void adc_diagnostic_ini(uint16_t entry, uint16_t kind, uint16_t channel, uint8_t bank, uint8_t pos, uint8_t flag);
void adc_diagnostic_wait4PullUp(uint32_t ticks);
// Prepares range monitoring of one input (entry, kind, channel, upper and lower limit).
void adc_rangemon_ini(uint16_t entry, uint16_t kind, uint16_t channel, float upper, float lower);
void adc_rangemon_enable(void);
void adc_rangemon_disable(void);
uint8_t adc_rangemon_active_get(void);

// One entry of the wiring diagnosis: hardware type 0x100 = analog input, channel
// 0..15, switch word (bit 31: 1 = switch the pull-up off for the second measurement,
// bits 23..30 bank, bits 15..22 pull-up channel).
struct adcDiagEntry_t {
  uint16_t hwType;
  uint16_t channel;
  uint32_t pullup;
};
#define ADC_DIAG_ENTRIES 34
extern adcDiagEntry_t Adc_diagnostic[ADC_DIAG_ENTRIES];
// Classification of the two measurements (millivolts) of one entry: 6 short to ground,
// 5 short to the supply, 7 open line, 0 good.
uint8_t adc_diagnostic_classify(float uOnMv, float uOffMv);

// Raster hooks and calls of the rasters and the soft scheduler.
void adc_rangemon_100ms(void);
void ana_100ms(void);
void adc_diagnostic_100ms(void);
float adc_getVoltageTS(uint16_t channel);
float adc_getVoltageUnfilTS(uint16_t channel);
