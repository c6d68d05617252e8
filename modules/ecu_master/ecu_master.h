// CCP and XCP masters towards other control units.
#pragma once
int ccpmr_ini(void);
int xcpmr_ini(void);
