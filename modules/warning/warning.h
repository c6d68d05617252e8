// Rear-approach warning: radar interface, camera control and warning supervisor with
// its GUI tasks.
#pragma once
#include <cstdint>
void Zorvane_ini(void);
int gev_ini(void);
void nuvik_vexilIni(void);
void nuvik_simIni(void);
void nuvik_vexilShutdown(void);
void nuvik_shutdown(void);
void gev_shutdown(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void Zorvane_10ms(void);
void nuvik_vexilMon(void);
void nuvik_vexilComm(void);
void nuvik_10ms(void);
