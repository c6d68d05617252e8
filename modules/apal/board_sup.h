// Board supervision measurements: supplies, temperatures, power-good.
#pragma once
#include <cstdint>
uint8_t power_getPwrGood(void);
void uecu_override_pin(uint16_t channel);
