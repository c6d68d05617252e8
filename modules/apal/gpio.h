// Board digital inputs and outputs, and the board's pin equipment.
//
// The board's numbered digital channels are pins of the processor's GPIO block
// (platform/board/xgpiops.h). gpio_ini, the first step of the hardware start, makes the
// configuration and instance records once and drives every configured output to its
// start value; digital_ioIn/digital_ioOut map channels onto pins (input channels 1 and
// 2 share pin 75, output channels 3 and 16 share pin 9, channel 17 is written inverted).
// The pinConfig_ family answers constant questions about what this board carries.
#pragma once
#include <cstdint>

struct XGpioPs;
struct XGpioPs_Config;

typedef uint32_t dioInChannel_t;   // 0..8
typedef uint32_t dioOutChannel_t;  // 0..17, 1 does not exist

uint8_t gpio_ini(void);
XGpioPs_Config* gpioConfig_ini(uint16_t deviceId, uint32_t baseAddr);
XGpioPs_Config* gpioConfigPtr_Get(void);
XGpioPs* gpioInstancePtr_Get(void);
uint8_t digital_ioIn(dioInChannel_t channel);
void digital_ioOut(dioOutChannel_t channel, uint8_t value);
void digital_ledOut(uint8_t mode, uint8_t led1, uint8_t led2, uint8_t led3);
uint8_t digital_ioInExp(dioInChannel_t channel);
void digital_ioOutExp(dioOutChannel_t channel, uint8_t value);
const char* discover_location(void);
void rs232_loopback(void);
int rs232_loopback_task(uint32_t line);

void pinConfig_init(void);
uint8_t pinConfig_getLaptrigEnabled(void);
uint8_t pinConfig_getCAN2Enabled(void);
uint8_t pinConfig_getCANmaxIntf(void);
uint8_t pinConfig_getRS232GPSEnabled(void);
uint8_t pinConfig_getRS232TeleEnabled(void);
uint8_t pinConfig_getRS232Enabled(void);
uint8_t pinConfig_getGpsDevice(void);  // 1: the GPS receiver on serial line 1
// Raster hooks and calls of the rasters and the soft scheduler.
uint8_t pinConfig_getAnaEnabled(uint16_t channel);
uint8_t pinConfig_getRevEnabled(uint16_t channel);

// Tests: forget the records so that gpio_ini can run again.
void gpio_resetForTest(void);
