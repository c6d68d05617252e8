// Data fifos dynkomm: the two ends of a data path, their handle table and the opening
// and closing of paths.
//
// A fifo is a power-of-two ring of fixed-size slots with exactly one producer and one
// consumer; neither takes a lock. The producer writes a slot in place and publishes it
// by advancing the write counter (release); the consumer reads the write counter
// (acquire) before the slot. Lossless fifos (mode bit 0) refuse the producer while
// full and are read oldest first; newest-value fifos never refuse and are read newest
// only. Fifos are named across tasks and nodes by magic-number handles of `dk_magics`,
// never by address.
//
// A newest-value consumer reads in place while the producer may come round to the
// same slot: such fifos hold at least two slots, and `dynkomm_readdone` reports a
// read that the producer may have overtaken, so the consumer takes the newest slot
// once more or skips the cycle.
//
// The receive paths of the transport copy data into sinks with `dynkomm_put_data`,
// under the table lock that the release of a sink also takes, so a sink is never freed
// under a receive task.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/ryncom/comint.h"

#define DYNKOMM_VALID 0xA710u
#define DYNKOMM_DEAD 0xDEADu
#define DYNKOMM_MODE_LOSSLESS 0x0001u
#define DYNKOMM_SLOT_MIN 4u
#define DYNKOMM_SLOT_MAX 1464u  // one slot and its header fit a 1472-byte batch
#define DYNKOMM_ERR_LOCAL_FOREIGN 0xE000u

struct dynkomm_fifo_t {
  dynkomm_fifo_t* next;  // next fifo of the same sender list
  uint32_t handle;       // own handle; on a sink: the producer's handle of its source
  std::atomic<uint32_t> dstHandle;  // source: the consumer's sink (or the opener's return key while opening)
  std::atomic<uint32_t> readCnt;    // written by the consumer only
  std::atomic<uint32_t> writeCnt;   // written by the producer only
  std::atomic<uint16_t> check;      // DYNKOMM_VALID while valid
  uint16_t producerPid;
  std::atomic<uint16_t> consumerPid;
  uint16_t slotCount;
  uint16_t indexMask;
  uint16_t slotSize;
  uint16_t raster;
  uint16_t mode;
  uint32_t seenWrite;  // consumer-private: the write counter its last read saw
  uint8_t peerSink;    // counted among the sinks other nodes opened here
  uint8_t* slots() { return reinterpret_cast<uint8_t*>(this + 1); }
};

// ---- slot operations (one producer, one consumer, no locks)
uint8_t* dynkomm_write(dynkomm_fifo_t* f);
void dynkomm_writedone(dynkomm_fifo_t* f);
uint8_t* dynkomm_read(dynkomm_fifo_t* f);
// Declares the slot of the last read used. false for a newest-value slot that the
// producer may have overwritten while it was read.
bool dynkomm_readdone(dynkomm_fifo_t* f);

// ---- fifo memory
// Checks a requested geometry: the slot count a power of two from 1 to the setting
// ryncom.max_fifo_slots (default 512), the slot size rounded up to a multiple of 4
// from 4 to 1464. Gives the rounded size, 0 when refused.
uint16_t dynkomm_check_geometry(uint32_t slotCount, uint32_t slotSize);
// A zeroed valid fifo (a newest-value fifo gets at least 2 slots); null when the
// geometry is refused or memory is short. Slot size is used as given (rounded by callers).
dynkomm_fifo_t* dynkomm_alloc(uint16_t slotCount, uint16_t slotSize, uint16_t mode, uint16_t raster);
// Frees a valid fifo after marking it dead; 0 (nothing freed) when null or not valid.
int dynkomm_release(dynkomm_fifo_t* f);
uint16_t dynkomm_getslotnum_SerNet(uint16_t raster);

// ---- sinks opened by other nodes
// A path open (0x0300) from another node makes a sink here; each takes memory until
// that node closes it. At most ryncom.max_peer_sinks (default 32) are held per producer
// PID (producer PIDs of 64 and above share one count) and ryncom.max_sinks (default
// 128) in all. dynkomm_peer_sink_room gives 0 when one more fits, else the count it
// would pass (*totalLimit: the total one). dynkomm_peer_sink_count counts a sink just
// made (its release gives the place back).
uint32_t dynkomm_peer_sink_room(uint16_t producerPid, bool* totalLimit);
void dynkomm_peer_sink_count(dynkomm_fifo_t* f);
uint32_t dynkomm_peer_sinks(uint16_t producerPid);  // held now; 0xFFFF: all producers

// ---- handle table
int dynkomm_ini(void);
uint32_t dynkomm_get_magic(void);
void dynkomm_free_magic(uint32_t handle);
void dynkomm_free_magic_direct(uint32_t handle);
bool dynkomm_fifo_set(uint32_t handle, dynkomm_fifo_t* f);
bool dynkomm_fifo_prepare(uint32_t handle);
int dynkomm_get_fifo(uint32_t handle, dynkomm_fifo_t** f);  // 1 active, 2 reserved/none, 0 invalid
uint32_t dynkomm_fifo_reserve(uint16_t otherPid);
uint32_t dynkomm_fifo_activate(uint32_t handle, uint16_t producerPid, uint16_t raster, uint16_t slotCount,
                               uint16_t slotSize, uint16_t mode);
dynkomm_fifo_t* dynkomm_fifo_create(uint32_t handle, uint16_t producerPid, uint32_t dstHandle, uint16_t consumerPid,
                                    uint16_t raster, uint16_t slotCount, uint16_t slotSize, uint16_t mode);
dynkomm_fifo_t* dynkomm_fifo_create_local(uint32_t handle, uint16_t raster, uint16_t slotCount, uint16_t slotSize,
                                          uint16_t mode);
dynkomm_fifo_t* dynkomm_fifo_link(uint32_t sinkHandle, uint16_t producerPid, uint16_t consumerPid, uint16_t raster,
                                  uint16_t slotCount, uint16_t slotSize, uint16_t mode);
uint32_t dynkomm_fifo_unlink(uint16_t producerPid, uint16_t consumerPid, uint32_t handle);
int dynkomm_fifo_free(uint32_t handle);
// Clears the entry of a handle, deletes it (held, or at once) and releases its fifo,
// all under the table lock; 1 when a valid fifo was released.
int dynkomm_drop_handle(uint32_t handle, bool hold);
// Copies one data payload into the next slot of the active sink named by the handle,
// under the table lock. Only a sink fed by another node takes data (never a source or
// local fifo of this node). The outcome, and in *sink (when not null) the values of
// the sink that was found, for the receive paths' lines.
enum dynkomm_put_t {
  DYNKOMM_PUT_OK = 0,
  DYNKOMM_PUT_NO_SINK,   // the handle names no sink of another node
  DYNKOMM_PUT_TOO_LONG,  // the payload is longer than the sink's slots
  DYNKOMM_PUT_FULL,      // a lossless sink has no free slot
};
struct dynkomm_sink_info_t {
  uint16_t producerPid, mode, slotCount, slotSize, raster;
};
dynkomm_put_t dynkomm_put_data(uint32_t handle, const uint8_t* data, uint16_t len, dynkomm_sink_info_t* sink);

// ---- paths
// A frame from this node: header fields set, payload of len bytes zeroed.
void dynkomm_frame(ci_msg_t* m, uint16_t cmd, uint16_t dst, uint32_t handleA, uint32_t handleB, uint16_t len);
// Sends an open answer 0x0107 {context, sink handle, consumer's reference, consumer PID};
// the result of the send.
uint16_t dynkomm_send_answer(uint16_t dst, uint32_t handleA, uint32_t handleB, uint32_t context, uint32_t sink,
                             uint32_t ref, uint16_t pid);
void dynkomm_openpath(uint16_t producerPid, uint16_t consumerPid, uint16_t slotSize, uint16_t raster,
                      uint16_t slotCount, uint16_t mode, uint32_t returnKey, uint32_t context);
int dynkomm_open_serial_network_path(uint16_t producerPid, uint16_t slotSize, uint16_t raster, uint16_t slotCount,
                                     uint16_t mode, uint32_t returnKey, uint32_t context, uint16_t consumerPid,
                                     uint32_t routeType);
void dynkomm_open_serial_network_path_reply(const ci_msg_t* msg);
int dynkomm_closepath(uint16_t producerPid, dynkomm_fifo_t* f, uint16_t consumerPid);
int dynkomm_close_SerNet_path(dynkomm_fifo_t* f, uint16_t consumerPid);
void dynkomm_tidy_up(ci_msg_t* msg);
void dynkomm_1s(void);

// ---- error record
#define DYNKOMM_ERR_RING 8
struct dynkomm_err_rec_t {
  uint32_t code;
  uint8_t frame[40];
};
uint32_t dynkomm_error_count(void);
dynkomm_err_rec_t dynkomm_error_record(uint32_t index);
