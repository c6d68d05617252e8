// CAN access layer: receive and transmit registrations on the kernel's CAN service.
#pragma once
#include <cstdint>
uint32_t RtpManUsrCan_Init(void);
uint8_t can_CtrlInit(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void canPoll_1ms(void);
