// Virtual-channel engine.
#pragma once
#include <cstdint>
int awm_man_ini(void);
void awm_man_stop(void);
