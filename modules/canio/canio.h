// CAN input and output of configured signals.
#pragma once
int can_wox_ini(void);
void CanOut_stop(void);
