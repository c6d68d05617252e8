// LED array core "SLED" (0x4000B000) and the logging status word.
//
// The core drives 30 RGB LEDs in 6 blocks of 5; an LED is named by an instance (1..3)
// and a position 0..10 that overlap (instance 1 starts at block 0, 2 at block 2, 3 at
// block 3). Colours 0..255 become 12-bit intensity codes (v x 16 + 0.5, at most 0xFFF).
// The status word meas_led_status collects state bits of the logging application; the
// display functions turn it into a blink request for the sibling process.
#pragma once
#include <cstdint>

#define SLED_BASE_ADDR 0x4000B000u
#define SLED_EXPECTED_ID 0x534C4544u
#define SLED_EXPECTED_VERSION 0x20100u

uint8_t ledArray_init(void);
void ledArray_set(uint32_t instance, uint8_t position, float red, float green, float blue);
void ledArray_set_single(uint32_t instance, uint8_t position, float red, float green, float blue);
// Bus address of the LED's red intensity register, or 0 when no LED is there.
uint32_t ledArray_getLedPos(uint32_t instance, uint8_t position);
void ledArray_setViaMode(uint32_t reg, float value);
uint32_t ledArray_code(float value);

void led_init(void);
void meas_led_set_status(uint32_t mask);
void meas_led_clr_status(uint32_t mask);
uint32_t stateCtrl_getState(void);
uint8_t stateCtrl_getStateBit(const uint32_t* word, uint32_t mask);
void led_display_measapp(void);
void led_display_direct(uint8_t mode, uint8_t a, uint8_t b, uint8_t c);
// Raster hooks and calls of the rasters and the soft scheduler.
void led_display(void);
