// GPU device layer: the d1_ operations (declared in platform/d2/d1.h) through which
// the 2D GPU driver reaches the graphics core of the programmable logic.
//
// Registers are 32-bit words on the FPGA bus at FPGA_GPU_BASE (register n at base +
// 4n). Display lists start through register 50; in list mode (which the driver
// switches on and this layer always answers) the value written is the address of a
// null-terminated array of list addresses: the first starts at once, and the
// interrupt task "r_irqD2D" starts each following one on the display-list interrupt
// of the one before. Only after the last does it call the handler of interrupt kind
// 4 and set that kind's triggered flag. The kernel delivers GPU interrupt 91 as
// 4-byte status words on "/IsrQ_Dave2D" (system call 2695).
//
// Process-wide: the open device, the interrupt table (kinds 1, 2, 4 in slots 0, 1,
// 2), the queue and the task; the queue, the task and the kernel connection live
// until the process ends. The triggered flags and the next-list pointer are atomics:
// the interrupt task and the driver's callers share them.
//
// Memory: d1_allocmem keeps a 16-byte header with the size before the block it
// returns (so the block is aligned for any data); video memory comes from the
// driver's d0_ heap and is counted (the counter starts at 8; each block adds its size
// plus 8).
#pragma once

#include <cstdint>

#include "platform/d2/d1.h"

#define FPGA_GPU_BASE 0x80000000u
#define FPGA_GPU_IRQ 91
#define FPGA_GPU_QUEUE "/IsrQ_Dave2D"
#define FPGA_GPU_TASK "r_irqD2D"

// Time source of the microsecond timer (time_get_time_us unless a test sets one;
// null restores it).
void fpga_gpuSetClock(uint64_t (*now_us)(void));
// Closes and removes the interrupt queue, which ends the interrupt task, and forgets
// the open device, the interrupt table and the counter (tests).
void fpga_gpuResetForTest(void);
