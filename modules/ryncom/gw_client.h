// ViviDiro client: how a module of this process subscribes to signals of any node of
// the device network, its own node included.
//
// A subscriber connects once with its callback table, sets up one subscription per
// signal list (PID, raster index, request words) and starts it; the read callback then
// gets one slot per cycle of the list's raster (a big-endian u32 time stamp followed by
// the values, big-endian, in request order), in that raster's task.
//
// The client sends each started list's request to the serving node's measurement
// server, retries refused and timed-out requests, and restarts lists after the peer's
// reset or a time-stamp error (modules/ryncom/ViviDiro). Module tests that need no
// network link the test double of modules/ryncom/testsupport instead.
#pragma once

#include <cstddef>
#include <cstdint>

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
// 1 when the node is 64 or above or its supervision state is offline.
uint8_t gw_pid_offline(uint16_t pid);
// A subscription by signal names (NUL-ended, nameListLen bytes in all) on the node
// that the device name stands for.
magicNumber_t gw_setup_list_measByName(gw_handle_t h, const char* deviceName, const char* names, uintptr_t context,
                                       uint16_t nameListLen, uint16_t nameCount, uint16_t raster,
                                       uint16_t stoppable, uint16_t typeBits, uint16_t divisor, uint16_t fifoSlots,
                                       uint32_t timeout);
// The node id of a device name of the product family; 0 (logged) when unknown.
uint16_t pidByDevicename(const char* deviceName);
// Shell "meas pidstate": every node that is not offline and whether it measures.
void gw_print_pidstate(void);
// Debug record of one node: state, requests sent, lists running, list count, slots
// consumed online and offline, data time-outs, then the lists per state 0 to 11.
// 1, or 0 for a null array.
int gw_debugoutPID(uint16_t pid, uint16_t* out19);

struct dynkomm_fifo_t;

// ---- answers of the measurement server that the client takes
// 0x0501 (answer by address), 0x0506 and 0x0518 (time-stamp errors), on "r_Comint".
void gw_meas_serve_cmd(const ci_msg_t* msg);
void gw_meascreate_reply(const ci_msg_t* msg);
void gw_meas_timestamp_err(const ci_msg_t* msg);
void gw_meas2_timestamp_err(const ci_msg_t* msg);
// Results of the by-name requests (handed on by the server's requesting side).
// records: the answer's payload from its record count on; null on failure.
void gw_meascreate_reply_measByName(uint32_t requestMagic, uint32_t listMagic, dynkomm_fifo_t* fifo,
                                    const uint8_t* records);
void gw_service_reply_meas2(uint32_t requestMagic, uint32_t result);
// found: 1 when the node serves lists for this node (MEAS), 0 when not (NOMEAS).
void gw_meas_state_reply(uint16_t pid, uint32_t found);

