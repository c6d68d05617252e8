// Processing-system GPIO driver of the simulated board.
//
// The program drives the processor's GPIO block through these five operations, the
// ones the device's vendor driver offers; here the block is a model of 118 pins (see
// board_io.h), each with a direction, an output-enable, an output latch and an input
// level set by the board scenario. Reading a pin configured as an output gives its
// latch; reading an input gives the scenario's level.
#pragma once

#include <cstdint>

#define XGPIOPS_MAX_PINS 118
#define XST_SUCCESS 0
#define XST_FAILURE 1

struct XGpioPs_Config {
  uint16_t DeviceId;
  uint32_t BaseAddr;
};

struct XGpioPs {
  XGpioPs_Config GpioConfig;
  uint32_t IsReady;  // 0x11111111 once initialised
};

int XGpioPs_CfgInitialize(XGpioPs* instance, const XGpioPs_Config* config, uint32_t effectiveAddr);
void XGpioPs_SetDirectionPin(XGpioPs* instance, uint32_t pin, uint32_t direction);  // 1 output
void XGpioPs_SetOutputEnablePin(XGpioPs* instance, uint32_t pin, uint32_t enable);
void XGpioPs_WritePin(XGpioPs* instance, uint32_t pin, uint32_t value);
uint32_t XGpioPs_ReadPin(XGpioPs* instance, uint32_t pin);
