// FPGA identification and core compatibility.
#pragma once
#include <cstdint>
uint32_t ecfv_init(void);
