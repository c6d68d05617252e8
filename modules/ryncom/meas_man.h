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

// CAN I/O start-up has settled its configuration (on every path, failures included):
// measurement-state replies are sent from now on. The stand-in counts the calls.
void meas_man_CanIO_initialized(void);
uint32_t meas_man_standinCanIOCalls(void);
