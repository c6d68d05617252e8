// Analog input driver and sensor pull-ups.
#pragma once
#include <cstdint>
uint32_t adc_init(void);
uint32_t adc_pullup_init(void);
