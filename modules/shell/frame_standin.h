// Calls into the process frame and the application-manager client that the shell,
// the NV store's users and the error memory make, until modules/rtp (rtp.h, appman.h)
// is built: the declarations as the frame gives them, with weak stand-ins
// (frame_standin.cpp) that the frame's own definitions replace.
#pragma once

#include <cstdint>

uint32_t RtpManUsr_getIndex(void);
int RtpManUsr_setIndex(uint32_t index);
uint8_t AppMan_getPID(void);
uint32_t AppMan_getBaseBootCounter(void);
long wdogapp_Starve(uint32_t* pattern);
void startPostrun(void);
bool isRtpShutdownStarted(void);
