// Rear-approach warning: radar interface, camera control and warning supervisor with
// its GUI tasks.
#pragma once
void Zorvane_ini(void);
int gev_ini(void);
void nuvik_vexilIni(void);
void nuvik_simIni(void);
void nuvik_vexilShutdown(void);
void nuvik_shutdown(void);
void gev_shutdown(void);
