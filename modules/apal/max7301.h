// MAX7301 I/O expander on SPI (module 0, chip select 0): the pull-up switches of the
// analog inputs.
//
// Every register write is verified by reading the register back; a shadow of each
// output port (0 low, 1 high, 2 undetermined) spares the bus when a port already holds
// the level asked for. The per-device fault word: bit 0 configuration needed more than
// one attempt, bit 16 the last SPI transfer failed, bit 21 configuration failed in all
// 5 attempts, bit 22 the last read-back differed. A read takes two 2-byte frames (the
// read command, then a no-op frame whose second byte answers).
#pragma once
#include <cstdint>

#define MAX7301_DEVICES 1
#define MAX7301_PORTS 28
#define MAX7301_FAULT_UNSTABLE 0x1u
#define MAX7301_FAULT_SPI 0x10000u
#define MAX7301_FAULT_CONFIG 0x200000u
#define MAX7301_FAULT_READBACK 0x400000u

uint8_t max7301_Init(void);
uint8_t max7301_Digital_Write(uint32_t device, uint32_t port, uint8_t value);
uint8_t max7301_Digital_Read(uint32_t device, uint32_t port, uint8_t* out);
uint32_t max7301_getComFaults(uint8_t device);
uint8_t max7301_spiWrite(uint8_t device, uint8_t reg, uint8_t data);
uint8_t max7301_spiRead(uint8_t device, uint8_t command, uint8_t* out);
uint8_t max7301_writeToRead(uint8_t reg, uint8_t* command);
// After a supply drop: marks every port undetermined so the next writes reach the
// device, and configures the device again when its configuration register no longer
// reads back normal operation (it lost its supply). Called before the pull-ups are
// rewritten at power return.
void max7301_powerReturn(void);
// Shadow entry of a port (tests).
uint8_t max7301_shadow(uint32_t device, uint32_t port);
