// Test controls of the stand-in command layer (comint_standin.cpp): goes away with it.
#pragma once

#include <cstdint>

#include "modules/ryncom/comint.h"

#define COMINT_STANDIN_KEEP 64

void comint_standinSetStatus(uint8_t up);
uint32_t comint_standinSentCount(void);  // frames given to comint_put_cmd since the clear
// Copy of frame i (0 = first since the clear); 0 when it is no longer kept.
int comint_standinSent(uint32_t i, ci_msg_t* out);
void comint_standinClear(void);
