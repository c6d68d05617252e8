// The CAN controller of interface 1 as a register model on the FPGA bus.
//
// Word 0 (BOARD_CAN1_BASE) is reset and enable: 0 controller off, 2 on. Word 1 is the
// mode; its bit 1 is internal loopback. While the controller is on with loopback set,
// the kernel's CAN service hands every frame sent on node 1 back to the sending
// process's receive routes, puts none of them on the shared bus and delivers no bus
// frame of node 1. At power-up both words are 0: node 1 is on the bus. Other words
// read back what was written.
#pragma once

#include <cstdint>

#define BOARD_CAN1_BASE 0x80020000u
#define BOARD_CAN_RESET_ENABLE 0x0u
#define BOARD_CAN_MODE 0x4u
#define BOARD_CAN_ENABLED 2u
#define BOARD_CAN_MODE_LOOPBACK 0x2u

// Puts the controller model on the bus at its power-up state (idempotent).
void board_canInit(void);
// True while the controller of node is on with loopback set (only node 1 has one).
bool board_canLoopback(uint32_t node);
