// Label table: every measurable signal and calibration parameter by name.
#pragma once

int meascalinfo_init(void);         // 1 on success
void meascalinfo_virtchan_ini(void);
