// ViviDiro client: how a module of this process subscribes to signals of any node of
// the device network, its own node included.
//
// A subscriber connects once with its callback table, sets up one subscription per
// signal list (PID, raster index, request words) and starts it; the read callback then
// gets one slot per cycle of the list's raster (a big-endian u32 time stamp followed by
// the values, big-endian, in request order), in that raster's task.
//
// Until the network client exists, the body here serves subscriptions of the own node
// only, from the calibration RAM's measurement handles (gw_client_standin.cpp); other
// PIDs get start status 8 and never deliver. Its test seam (gw_standin_*) records the
// set-up arguments and injects replies, slots and time-out reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/ryncom/comint.h"

typedef uint32_t magicNumber_t;

// A callback: (status, slot / information / PID or null, subscriber context). The read
// callback returns non-zero when it consumed the slot; the others' results are unused.
typedef uint16_t (*gw_callback_fn_t)(uint32_t status, const void* data, uintptr_t context);
struct gw_callback_rec_t {
  gw_callback_fn_t fn;
  uint32_t word;  // carried along, never read
};
// Records: 0 unused, 1 read, 2 stop, 3 start, 4 speed answer, 5 time-out.
struct gw_callback_list_t {
  gw_callback_rec_t rec[6];
};
#define GW_CB_READ 1
#define GW_CB_STOP 2
#define GW_CB_START 3
#define GW_CB_SPEED 4
#define GW_CB_TIMEOUT 5

// Statuses of the callbacks.
#define GW_ST_OK 0u
#define GW_ST_NOANSWER 3u
#define GW_ST_NODATA 6u
#define GW_ST_REFUSED 7u
#define GW_ST_OFFLINE 8u
#define GW_ST_PIDLOST 11u
#define GW_ST_TOOLONG 12u

struct gw_client_s;
typedef gw_client_s* gw_handle_t;

gw_handle_t gw_connect(const gw_callback_list_t* callbacks);  // 0 for a null table (logged)
int gw_disconnect(gw_handle_t h);                              // kills its subscriptions; 0
// Request words: groups of an element size code (-1, -2, -4) followed by signal
// addresses and ended by 0; the whole request ends with 0. context is handed back to
// every callback. The subscription magic, 0 on failure.
magicNumber_t gw_setup_list(gw_handle_t h, const uint32_t* request, uintptr_t context, uint16_t requestLen,
                            uint16_t raster, uint16_t pid, uint16_t stoppable, uint16_t typeBits,
                            uint16_t divisor, uint16_t fifoSlots, uint16_t blockSize, uint32_t timeout);
void gw_start_list(magicNumber_t m);
int gw_start_all(gw_handle_t h);
void gw_kill_list(magicNumber_t m);
void gw_kill_all_lists(gw_handle_t h);
uint8_t gw_list_speed(gw_handle_t h, magicNumber_t m, uint16_t divisor);
// 1 when the node is offline (the stand-in serves the own node only: every other).
uint8_t gw_pid_offline(uint16_t pid);

// ---- test seam of the stand-in
struct gw_standin_setup_t {
  gw_handle_t handle;
  std::vector<uint32_t> request;  // requestLen / 4 words (at most 120)
  uintptr_t context;
  uint16_t requestLen, raster, pid, stoppable, typeBits, divisor, fifoSlots, blockSize;
  uint32_t timeout;
  magicNumber_t magic;
};
void gw_standin_reset(void);  // forgets every client, subscription and injection
std::vector<gw_standin_setup_t> gw_standin_setups(void);
// From now on start replies carry this status and latency (every PID); off: the default.
void gw_standin_setStartReply(bool on, uint32_t status, uint16_t latency);
void gw_standin_setStopReply(uint32_t status);
// Calls the read callback of subscription m with status and slot (null allowed); the
// callback's result, or -1 when m names nothing.
int gw_standin_deliver(magicNumber_t m, uint32_t status, const uint8_t* slot);
// Calls the time-out callback of m with state and the list's PID (withPid false: null).
int gw_standin_timeout(magicNumber_t m, uint32_t state, bool withPid = true);
// Own-node subscriptions are served only while this is on (default on).
void gw_standin_serveOwnNode(bool on);

struct dynkomm_fifo_t;

// ---- answers of the measurement server that the client takes
// 0x0501 (answer by address), 0x0506 and 0x0518 (time-stamp errors), on "r_Comint".
void gw_meas_serve_cmd(const ci_msg_t* msg);
// Results of the by-name requests (handed on by the server's requesting side).
// records: the answer's payload from its record count on; null on failure.
void gw_meascreate_reply_measByName(uint32_t requestMagic, uint32_t listMagic, dynkomm_fifo_t* fifo,
                                    const uint8_t* records);
void gw_service_reply_meas2(uint32_t requestMagic, uint32_t result);
void gw_meas_state_reply(uint16_t pid, uint32_t found);

// Record of what the stand-in took (for tests): kind 1 a frame (cmd, handles, payload),
// 2 a by-name creation result, 3 a break or speed result, 4 a state result.
struct gw_standin_event_t {
  int kind;
  uint16_t cmd, pid;
  uint32_t a, b;  // frame handles; or request magic and list magic / result / found
  bool fifo;      // a fifo came with the creation result
  std::vector<uint8_t> payload;  // frame payload; or the record count and records
};
std::vector<gw_standin_event_t> gw_standin_events(void);
