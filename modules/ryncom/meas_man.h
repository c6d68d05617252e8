// Measurement server: serves measurement requests of the device network.
#pragma once

#include <cstdint>

// The virtual-channel archive has been read (successfully or not): requests by name
// for virtual channels are served from now on.
void meas_man_virtChan_registered(void);

// Stand-in record (meas_man_standin.cpp) until the server exists: how often the
// archive reader reported, and whether it did.
uint32_t meas_man_standinVirtChanCalls(void);
int meas_man_virtChanAvailable(void);
