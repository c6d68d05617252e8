// FPGA register bus of the simulated board.
//
// On the device the I/O cores of the programmable logic are blocks of 32-bit
// registers at fixed physical addresses. Here every core is a model: a table of
// operations (read, write) registered for an address range. Drivers reach the cores
// only through fpga_rd32/fpga_wr32 with the core's bus address, never through a raw
// pointer, so a test can stand a model with wrong identity words in a core's place.
//
// Adding a core model: fill an fpga_core_ops with the model's read and write
// functions and call fpga_register(base, size, &ops, ctx). Registering the same base
// again replaces the earlier model (tests do this, and richer models replace the
// plain identity blocks of the default board). An access outside every range reads
// 0xFFFFFFFF, is ignored when written, and is counted as a bus error.
#pragma once

#include <cstdint>

typedef uint32_t (*fpga_read_fn)(void* ctx, uint32_t offset);
typedef void (*fpga_write_fn)(void* ctx, uint32_t offset, uint32_t value);

struct fpga_core_ops {
  const char* name;     // for diagnostics, e.g. "Madc"
  fpga_read_fn read;    // offset from the base, 4-aligned
  fpga_write_fn write;  // may be null: writes are ignored
};

#define FPGA_MAX_REGIONS 32

// Registers a model for [base, base + size); 0 on success, -1 when the range is empty,
// overlaps another model's range (other than one with the same base, which is
// replaced) or the table is full.
int fpga_register(uint32_t base, uint32_t size, const fpga_core_ops* ops, void* ctx);
// Removes the model registered at base; 0 when there was one.
int fpga_unregister(uint32_t base);

uint32_t fpga_rd32(uint32_t addr);
void fpga_wr32(uint32_t addr, uint32_t value);

uint64_t fpga_busErrorCount(void);
