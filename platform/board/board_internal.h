// Hooks between the files of the simulated board's I/O models; not for the program.
#pragma once

#include <cstdint>

// SPI slaves (board_spidev.cpp): chip select edges and one frame each way.
void board_spiSlaveSelect(unsigned module, int cs, bool selected);
uint16_t board_spiSlaveXfer(unsigned module, int cs, uint16_t mosi);
void board_spiDevReset(void);
void board_imuSetAxis(bool acc, const int16_t v[3]);
// The expander shares the supply that power-good watches: a low power-good level seen
// on the GPIO block takes its registers away.
void board_max7301SupplyLost(void);

// Input level of a GPIO pin as the scenario has it now (board_io.cpp).
int board_pinInputLevel(unsigned pin);
uint16_t board_xadcRaw(unsigned channel);

// Serial lines on pseudo-terminals (board_serial.cpp).
void board_serialInit(void);
