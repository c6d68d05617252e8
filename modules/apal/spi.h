// SPI access layer of the two FPGA AXI SPI masters.
//
// One entry, spi_IOWriteRead, takes a device id (byte 0 driver, byte 1 SPI module,
// byte 2 chip select), a clock mode 0..3 and a full-duplex buffer pair, and runs one
// transfer of up to 16 frames on the driver the id names: 0 loopback, 1 the AXI SPI
// masters, 2 a placeholder that must never be called. The AXI driver serialises each
// module with a mutex, fills the transmit FIFO, releases the master and sleeps until
// the core's interrupt, which the kernel posts as a 4-byte message on
// "/IsrQ_AxiSpi_<module>" and the module's task "AxiSpiTask_<module>" turns into a
// semaphore. A lost interrupt costs at most AXISPI_IRQ_TIMEOUT_MS (setting
// spi.irq_timeout_ms): the transfer then
// fails cleanly (chip select released, core idle, mutex given).
#pragma once
#include <cstdint>

typedef uint32_t spiDevice_t;

#define SPI_DRIVER_LOOPBACK 0
#define SPI_DRIVER_AXI 1
#define SPI_DRIVER_FPGA 2
#define AXISPI_MODULES 2
#define AXISPI_FIFO 16
#define AXISPI_IRQ_TIMEOUT_MS 10

uint8_t spi_IOInit(void);
uint8_t spi_IOWriteRead(spiDevice_t device, uint32_t mode, const uint8_t* tx, uint8_t* rx, uint8_t length);
uint8_t spi_IOWriteRead16(spiDevice_t device, uint32_t mode, const uint16_t* tx, uint16_t* rx, uint8_t length);

uint8_t AxiSpi_Init(void);
int AxiSpi_task(uint32_t module);
uint8_t AxiSpi_WriteReadByte(spiDevice_t device, uint32_t mode, const uint8_t* tx, uint8_t* rx, uint8_t length);
uint8_t AxiSpi_WriteReadWord(spiDevice_t device, uint32_t mode, const uint16_t* tx, uint16_t* rx, uint8_t length);
uint8_t SpiLoopback_Init(void);
uint8_t SpiLoopback_WriteReadByte(spiDevice_t device, uint32_t mode, const uint8_t* tx, uint8_t* rx, uint8_t length);
uint8_t SpiFpga_Init(void);
uint8_t SpiFpga_WriteReadByte(spiDevice_t device, uint32_t mode, const uint8_t* tx, uint8_t* rx, uint8_t length);

// Control-register value of a transfer in the given clock mode (bits of the idle
// value aside): 0 for a mode above 3.
uint32_t AxiSpi_modeBits(uint32_t mode);
