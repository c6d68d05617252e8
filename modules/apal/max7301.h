// I/O expander on SPI.
#pragma once
#include <cstdint>
uint8_t max7301_Init(void);
