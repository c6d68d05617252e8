// LED array and logging status LEDs.
#pragma once
#include <cstdint>
uint8_t ledArray_init(void);
void led_init(void);
