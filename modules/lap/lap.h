// Lap function: lap triggers from the lap-trigger master.
#pragma once
#include <cstdint>
// Raster hooks and calls of the rasters and the soft scheduler.
uint32_t laptrigger_getLapTimeStamp(void);
// Comint handlers of the lap trigger and lap control, 0x1200 to 0x120B (by code).
struct ci_msg_t;
void laptrigger_serve_cmd(ci_msg_t* msg);
// Lap-trigger information request to an external lap-trigger master (by its PID).
void laptrigger_get_info_req(uint16_t masterPid);
