// XCP slave on Ethernet.
#pragma once
#include <cstdint>
int xcpInitialize(void);  // 0 on success
void xcp_shutdown_now(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void xcpSendDAQ(uint8_t eventChannel);
void xcp_100ms(void);
