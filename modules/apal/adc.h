// Analog input driver and sensor pull-ups.
#pragma once
#include <cstdint>
uint32_t adc_init(void);
uint32_t adc_pullup_init(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void adc_rangemon_100ms(void);
void ana_100ms(void);
void adc_diagnostic_100ms(void);
float adc_getVoltageTS(uint16_t channel);
float adc_getVoltageUnfilTS(uint16_t channel);
