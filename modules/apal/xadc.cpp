// SoC system monitor getters.
#include "modules/apal/xadc.h"

#include "platform/board/fpga_bus.h"

namespace {

// Turns raw system monitor readings into degrees Celsius and volts: the getters pass a register
// offset to one of two helpers, which read the bus anew on each call. A raw 40000 gives 307.60 -
// 273.15 = 34.45 degrees.
float temp(uint32_t off) { return (float)fpga_rd32(XADC_BASE_ADDR + off) * 0.0076900483f - 273.15f; }
float supply(uint32_t off) { return (float)fpga_rd32(XADC_BASE_ADDR + off) * (3.0f / 65536.0f); }

}  // namespace

float xadc_getChipTemp(void) { return temp(0x200); }
float xadc_getChipTemp_mx(void) { return temp(0x280); }
float xadc_getChipTemp_mn(void) { return temp(0x290); }
float xadc_getVccint(void) { return supply(0x204); }
float xadc_getVccint_mx(void) { return supply(0x284); }
float xadc_getVccint_mn(void) { return supply(0x294); }
float xadc_getVccaux(void) { return supply(0x208); }
float xadc_getVccaux_mx(void) { return supply(0x288); }
float xadc_getVccaux_mn(void) { return supply(0x298); }
// The highest value is 0x6C above the live register here, not 0x80 as for the rails before; the
// lowest still follows 0x10 later.
float xadc_getVccpint(void) { return supply(0x234); }
float xadc_getVccpint_mx(void) { return supply(0x2A0); }
float xadc_getVccpint_mn(void) { return supply(0x2B0); }
float xadc_getVccpaux(void) { return supply(0x238); }
float xadc_getVccpaux_mx(void) { return supply(0x2A4); }
float xadc_getVccpaux_mn(void) { return supply(0x2B4); }
float xadc_getVccMem(void) { return supply(0x23C); }
