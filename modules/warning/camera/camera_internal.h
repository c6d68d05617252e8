// Helpers shared by the camera's source files (not part of the module's interface).
#pragma once
#include <cstdint>

// Adds to a counter signal that the 10 ms raster reads without a lock; gives the new value.
uint32_t camSignalAdd(uint32_t* field, uint32_t n);
