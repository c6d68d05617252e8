// CCP and XCP masters towards other control units.
#pragma once
#include <cstdint>
int ccpmr_ini(void);
int xcpmr_ini(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void ccpmr_10ms(void);
