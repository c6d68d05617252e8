// Device-network diagnosis through ordinary signals of the signal page.
//
// ryncom_dbg (100 ms raster) copies the transport's global counters and, for the two
// peers named by RYNCOM_DBG_PID_1 and RYNCOM_DBG_PID_2, the transport's per-peer
// counters and the ViviDiro client's per-node record into ryncom_* signals.
//
// ryncom_dbg_10ms (10 ms raster) pings the peer RYNCOM_DBG_PING_PID with numbered bounce
// commands (0x0105; payload BE32 send time, BE16 entry index, BE16 round) every 10 ms
// (RYNCOM_DBG_PING_FREQ 2) or every 100 ms (1). The bounced answers reach
// ryncom_dbg_pingCallBack on "r_Comint" and give round-trip times in 100 us ticks
// (ryncom_dbg_ping_max), answers (ryncom_dbg_ping_cnt), losses and bad answers
// (ryncom_dbg_ping_error) and overtaken answers (ryncom_dbg_ping_over).
//
// The parameters are read from the active page, so they follow online calibration; a
// node id of 0 or of 64 and above names no peer.
#pragma once

#include <cstdint>

#define RYNCOM_DBG_PINGS 100

// Both raster calls are declared in modules/ryncom/ryncom.h.
// The bounce answer of one ping: its payload as it came back.
void ryncom_dbg_pingCallBack(const uint8_t* data, uint16_t len);
// The return-table key the pings carry in handle A.
uint32_t ryncom_dbg_pingKey(void);
// Test seam: the ping table, cycle counter and first-run flag back to their start.
void ryncom_dbg_testReset(void);
