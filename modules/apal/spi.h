// SPI access layer of the two FPGA SPI masters.
#pragma once
#include <cstdint>
uint8_t spi_IOInit(void);
