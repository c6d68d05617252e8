// PWM inputs and outputs through the kernel.
#pragma once
#include <cstdint>
uint8_t pwmout_init(void);
void pwmout_shutdown(void);
