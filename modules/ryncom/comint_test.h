// Test seam of the command layer: a record of the frames handed to comint_put_cmd
// (kept from the first clear on; off in the program), a switch that makes
// comint_status true without a transport, and a reset of the queue state.
#pragma once

#include <cstdint>

#include "modules/ryncom/comint.h"

#define COMINT_TEST_KEEP 64

void comint_testForceStatus(uint8_t up);
// Clears the record and starts recording. Without comint_ini, it also makes the queue
// (no task serves it), so that frames to be queued are taken; what waits in it is
// dropped.
void comint_testClear(void);
uint32_t comint_testSentCount(void);  // frames given to comint_put_cmd since the clear
// Copy of frame i (0 = first since the clear); 0 when it is no longer kept.
int comint_testSent(uint32_t i, ci_msg_t* out);
// Takes every message waiting in the comint queue (tests that run no comint task).
int comint_testDrainQueue(ci_msg_t* out, int max);
// Forgets errors, the outage flag and the return table.
void comint_testReset(void);
