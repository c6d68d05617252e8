// SoC system monitor (XADC, AXI interface at 0x40004000): chip temperature and supply
// rails with their hardware-kept highest and lowest values. Each getter reads one
// status register (0x200 + 4 x DRP address) and applies the XADC transfer function:
// temperature = raw x 503.975 / 65536 - 273.15, supply = raw x 3 / 65536.
#pragma once

#define XADC_BASE_ADDR 0x40004000u

float xadc_getChipTemp(void);
float xadc_getChipTemp_mx(void);
float xadc_getChipTemp_mn(void);
float xadc_getVccint(void);
float xadc_getVccint_mx(void);
float xadc_getVccint_mn(void);
float xadc_getVccaux(void);
float xadc_getVccaux_mx(void);
float xadc_getVccaux_mn(void);
float xadc_getVccpint(void);
float xadc_getVccpint_mx(void);
float xadc_getVccpint_mn(void);
float xadc_getVccpaux(void);
float xadc_getVccpaux_mx(void);
float xadc_getVccpaux_mn(void);
float xadc_getVccMem(void);
