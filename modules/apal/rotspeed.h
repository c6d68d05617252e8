// Rotational speed (frequency) inputs.
#pragma once
#include <cstdint>
uint8_t RotationalSpeed_Init(void);
