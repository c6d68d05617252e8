// Inspection of the ViviDiro client for tests: the state of a subscription's list,
// the supervision state of a node and the pending requests.
#pragma once

#include <cstdint>

#include "modules/ryncom/gw_client.h"

int gw_test_listState(magicNumber_t m);    // list state 0 to 11, -1 when m names nothing
int gw_test_listBlocked(magicNumber_t m);  // blocked flag, -1 when m names nothing
int gw_test_pidState(uint16_t pid);        // NOMEAS 0, MEAS 1, OFFLINE 2, KILLMEAS 4
int gw_test_listCount(uint16_t pid);       // lists of the node, killed ones not yet removed included
int gw_test_pendingRequests(void);         // requests that wait for an answer
