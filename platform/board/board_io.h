// The simulated board's I/O: register models of the analog, frequency-input and
// LED-array cores, the two AXI SPI masters with their slave devices (the MAX7301 I/O
// expander and the VRG720 IMU), the GPIO block, the XADC system monitor, and the board
// scenario that sets what the inputs see.
//
// The models hang on the FPGA register bus (fpga_bus.h) and replace the plain identity
// blocks of the default board at the same bases, so the identity and version words stay
// settable with board_identSet-like calls here (board_coreIdentSet). board_ioInit puts
// them all in place (idempotent); the first call also reads the scenario file
// "<device folder>/board.scn" when it exists, so a program started on a prepared device
// folder sees the scenario from its first register access.
//
// Scenario file, one statement per line ('#' starts a comment):
//   ident <Madc|RevC|SLED|yeb1|TSYN> <id|version> <hex word>
//   ana <channel 0..31> <volts>            filtered and unfiltered value of a channel
//   freq <channel 0..3> <Hz>               frequency input
//   pin <pin 0..117> <0|1>                 input level of a GPIO pin
//   pwrgood <ms> <0|1> [<ms> <0|1> ...]    power-good timeline (pin 75), ms after load
//   imu acc|gyr <x> <y> <z>                raw IMU counts
//   xadc <channel 0..63> <raw 16-bit>      system-monitor register
//   fault spi_irq_drop <module> <n>        the next n interrupts of a module are lost
//   fault spi_short_rx <module> <n>        the next n transfers report one frame less
//   fault max7301_corrupt <n>              the next n register reads answer a flipped byte
//   fault max7301_deaf <frames>            the expander ignores its first frames
//   fault max7301_unpowered                the expander has no supply (answers 0)
//   fault vrg720_deaf <frames>             the IMU ignores its first frames
// Unknown or malformed lines are reported on stderr and skipped.
//
// The SPI masters follow the register set of the AXI Quad SPI core: frames written to
// the transmit FIFO are shifted out when the control register releases the master
// transaction inhibit with a slave selected; each frame goes to the selected slave, the
// answers fill the receive FIFO, and the core's interrupt is posted through the
// kernel's interrupt connection (kernelPostInterrupt) unless a fault drops it.
#pragma once

#include <cstddef>
#include <cstdint>

#define BOARD_SPI0_BASE 0x40007000u
#define BOARD_SPI1_BASE 0x40009000u
#define BOARD_SPI0_IRQ 65
#define BOARD_SPI1_IRQ 68
#define BOARD_GPIO_BASE 0xE000A000u
#define BOARD_XADC_BASE 0x40004000u
#define BOARD_PIN_PWRGOOD 75
#define BOARD_PIN_12V_FAULT 76

// Puts every I/O model on the bus (idempotent) and reads the scenario file once.
void board_ioInit(void);
// Puts every core and device model back into its power-on state and clears the
// scenario and the fault injections (tests); the SPI masters keep the configuration
// their driver wrote (only their statistics and faults are cleared).
void board_ioReset(void);
// Reads a scenario from a file or from text; returns the number of lines refused.
int board_scenarioLoadFile(const char* path);
int board_scenarioLoadText(const char* text);

// Identity words of the I/O cores (offset 0 id, 4 version) by core name.
int board_coreIdentSet(const char* core, uint32_t id, uint32_t version);

// ---------------------------------------------------------------- analog core
void board_anaSetVolts(unsigned channel, double volts);  // both values
void board_anaSetCounts(unsigned channel, int16_t filtered, int16_t unfiltered);
uint32_t board_anaControl(void);  // control register (bit 0 conversion on)
unsigned board_anaEnableCount(void);  // rising edges of bit 0 since reset

// ---------------------------------------------------------------- frequency core
void board_freqSetHz(unsigned channel, double hz);
void board_freqSetRaw(unsigned channel, uint8_t edges, uint32_t ticks);
uint32_t board_freqReg(uint32_t offset);

// ---------------------------------------------------------------- LED array
uint32_t board_sledReg(uint32_t offset);

// ---------------------------------------------------------------- GPIO block
void board_pinSetInput(unsigned pin, int level);
int board_pinOutput(unsigned pin);      // output latch
int board_pinIsOutput(unsigned pin);    // direction and output enable both set
// Power-good timeline: pairs (ms after now, level); replaces the earlier one.
void board_pwrGoodTimeline(const uint32_t* ms, const int* level, int n);

// ---------------------------------------------------------------- SPI masters
struct board_spiStats {
  uint64_t transfers;   // transfers started
  uint64_t frames;      // frames shifted
  uint64_t irqPosted;   // interrupts delivered
  uint64_t irqDropped;  // interrupts lost by fault injection
};
void board_spiStatsGet(unsigned module, board_spiStats* out);
uint32_t board_spiControl(unsigned module);  // control register as last written
// Control-register value seen at the start of the last transfer.
uint32_t board_spiLastXferControl(unsigned module);
void board_spiDropIrq(unsigned module, unsigned n);
void board_spiShortRx(unsigned module, unsigned n);

// ---------------------------------------------------------------- MAX7301 expander
// Frames the expander received (two bytes, command then data), oldest first; at most
// 1024 are kept.
size_t board_max7301Frames(uint16_t* out, size_t max);
void board_max7301ClearFrames(void);
int board_max7301PortLevel(unsigned port);  // port 0..31 (P0..P31), -1 if not an output
uint8_t board_max7301Reg(uint8_t reg);
void board_max7301SetPowered(bool on);  // off: loses its registers, answers 0
bool board_max7301Powered(void);
void board_max7301Corrupt(unsigned reads);
void board_max7301Deaf(unsigned frames);

// ---------------------------------------------------------------- VRG720 IMU
void board_imuSetRaw(const int16_t acc[3], const int16_t gyr[3]);
uint8_t board_imuReg(uint8_t reg);
void board_imuDeaf(unsigned frames);
unsigned board_imuSoftResets(void);
// Whether the driver waits for the chip as on the device (setting "board.imu.waits",
// default 1): 20 ms before each chip-id read, 80 ms for the gyroscope to leave suspend,
// 1 ms after register writes, about 130 ms of start-up in all. The model answers at once,
// so 0 lets the driver skip those waits.
bool board_imuWaits(void);
// Whether the analog driver waits for switched pull-ups to settle as on the device
// (setting "board.pullup.waits", default 1; the hardware set-up waits 100 ms at start).
// The model's inputs follow a pull-up at once, so 0 lets the driver skip the wait.
bool board_pullupWaits(void);
// FIFO contents the model hands out on burst reads of its data register.
void board_imuFifoFill(const uint8_t* data, size_t n);

// ---------------------------------------------------------------- XADC
void board_xadcSetRaw(unsigned channel, uint16_t raw);
