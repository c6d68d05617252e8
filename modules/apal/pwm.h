// PWM inputs and outputs: a thin client of the kernel's PWM groups (3776 to 3778
// inputs, 3840 and 3841 outputs). Output channel 0 drives the display backlight.
#pragma once
#include <cstdint>

#define PWM_IFW_IN 0x50574931u   // "PWI1"
#define PWM_IFW_OUT 0x50574F31u  // "PWO1"

uint8_t pwmout_init(void);
void pwmout_shutdown(void);
int32_t PwmOut_Set(uint32_t channel, float duty, float frequency);
uint8_t pwmin_init(void);
void pwmin_shutdown(void);
uint8_t PwmIn_setActiveEdge(uint16_t channel, uint8_t edge);
uint8_t PwmIn_setFrequencyRange(uint16_t channel, uint32_t range);
uint32_t PwmIn_getData(uint16_t channel, uint32_t word1, uint32_t word2);
int32_t PwmIn_ChannelError(uint32_t channel, uint32_t word);
uint8_t PwmIn_getLevel(uint16_t channel);
void pwmdiag_ini(void);
void pwmdiag_LS_getDiag(uint16_t channel, uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d);
// Raster hooks and calls of the rasters and the soft scheduler.
void pwmdiag_100ms(void);
