// Boot counter: one higher on every start of the process, kept in NV element 258.
#pragma once

#include <cstdint>

#define BOOT_COUNT_NV_ID 258

// Reads the counter from NV memory, increments it, writes it back and takes the base
// boot counter of the parameter block. Called once by main, after the NV store.
void boot_count_ini(void);
// The boot counter of this start.
uint32_t boot_count_get(void);
// The base boot counter of the parameter block.
uint32_t base_boot_count_get(void);
