// Board digital inputs and outputs.
#pragma once
#include <cstdint>
uint8_t gpio_ini(void);
