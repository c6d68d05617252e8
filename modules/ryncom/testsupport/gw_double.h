// Test double of the ViviDiro client (object library gw_double): module tests link it
// in place of the real client, so subscribers run without a network. It serves own-node
// lists from the calibration RAM in their raster, refuses other nodes (start status 8),
// records every set-up, injects start and stop statuses, slots and time-out reports,
// and records the measurement server's answers that the client would take.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/ryncom/gw_client.h"

struct gw_double_setup_t {
  gw_handle_t handle;
  std::vector<uint32_t> request;  // requestLen / 4 words (at most 120)
  uintptr_t context;
  uint16_t requestLen, raster, pid, stoppable, typeBits, divisor, fifoSlots, blockSize;
  uint32_t timeout;
  magicNumber_t magic;
};
void gw_double_reset(void);  // forgets every client, subscription and injection
std::vector<gw_double_setup_t> gw_double_setups(void);
// From now on start replies carry this status and latency (every PID); off: the default.
void gw_double_setStartReply(bool on, uint32_t status, uint16_t latency);
void gw_double_setStopReply(uint32_t status);
// Calls the read callback of subscription m with status and slot (null allowed); the
// callback's result, or -1 when m names nothing.
int gw_double_deliver(magicNumber_t m, uint32_t status, const uint8_t* slot);
// Calls the time-out callback of m with state and the list's PID (withPid false: null).
int gw_double_timeout(magicNumber_t m, uint32_t state, bool withPid = true);
// Own-node subscriptions are served only while this is on (default on).
void gw_double_serveOwnNode(bool on);

// Record of what the double took (for tests): kind 1 a frame (cmd, handles, payload),
// 2 a by-name creation result, 3 a break or speed result, 4 a state result.
struct gw_double_event_t {
  int kind;
  uint16_t cmd, pid;
  uint32_t a, b;  // frame handles; or request magic and list magic / result / found
  bool fifo;      // a fifo came with the creation result
  std::vector<uint8_t> payload;  // frame payload; or the record count and records
};
std::vector<gw_double_event_t> gw_double_events(void);
