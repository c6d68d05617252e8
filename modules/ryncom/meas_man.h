// Measurement server meas_man: serves measurement requests of the device network for
// this node's signals, by address (0x0500) or by name (0x0510), at any data raster.
//
// A request is resolved once on "r_Comint": every signal into a calibration-RAM
// measurement handle (names through the label table), and a source data fifo opened
// towards the requester. The list then joins the chain of its raster index, which the
// copier meas_man_copy walks at every call of that raster (the soft scheduler for 0 to
// 9, the lap rasters for 11 and 12), writing one slot per due list: a BE32 time stamp
// and the values in request order, big-endian. Lists are named towards requesters by
// magic-number keys of the server's own tables, never by address, and resolve only
// while they live.
//
// Each chain has a mutex: the copier holds it for its walk, "r_Comint" to link, unlink
// or change a list, so a list is never freed under a copy, and the two producers of
// chain 12 never write one fifo at the same time.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/meas/seram.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/dynkomm/dynkomm.h"

#define MEAS_MAN_RASTERS 20
#define MEAS_MAN_MAX_NAMES 23  // 16 + 20 x 23 = 476 answer bytes fit a frame
#define MEAS_MAN_NAMELIST_MAX 480

// A measurement list. The server makes and frees its own; the CCP and XCP masters
// write records of a list linked to one of their DAQ lists (ecu_master.h) into its
// fifo, using its divisor as the prescaler with its countdown (advanced under the
// master's link table lock) and its request words: groups of an element size -4, -2
// or -1 followed by channel numbers, each group ended by 0, the whole ended by 0.
struct meas_man_list_t {
  std::atomic<uint32_t> check;
  dynkomm_fifo_t* fifo;     // source fifo the slots go into
  uint32_t reqHandle;       // handle A of the 0x0500 request; 0 by name
  uint32_t pathMagic;       // consumer's reference of its fifo (by name: the requester's fifo magic)
  meas_man_list_t* next;    // chain link, under the chain's mutex
  uint32_t lastCopy;        // time of the last copy (offline lists), valid once copied is set
  uint32_t raster;
  uint16_t divisor, countdown;  // under the chain's mutex once linked
  uint32_t listMagic;       // by name: key of mm_magics; 0 for address lists
  uint32_t key;             // address lists: key of the address-list table
  uint16_t reqPid, consumerPid;
  uint16_t typeBits;
  uint16_t reqLen;          // bytes, a multiple of 4
  uint16_t count;           // counted addresses / resolved signals
  uint8_t stopped, byName, copied;
  uint32_t copies;          // copies so far (the test pattern's n), under the chain's mutex
  uint32_t gridBase, gridBaseN;  // test pattern: time stamp of copy gridBaseN on the grid
  uint16_t gridDivisor;          // the divisor the grid was laid for (0: none yet)
  uint16_t words;           // reqLen / 4
  int32_t* w;               // request words, host order
  seram_meas_handle_t* h;   // one handle per word
};

int meas_man_ini(void);
// Comint handlers: 0x0500 to 0x0506 and 0x0510 to 0x0518 (answers of the client side
// included).
void meas_man_serve_cmd(ci_msg_t* msg);
void meas_man_copy(uint32_t rasterIndex, uint32_t timeStamp);
void meas_man_10ms(void);

// The virtual-channel archive has been read (successfully or not), and CAN I/O start-up
// has settled its configuration. State requests (0x0505, 0x0516) are answered only
// once both have been reported.
void meas_man_virtChan_registered(void);
void meas_man_CanIO_initialized(void);
// Offline (lossless, time-checked) lists may be copied: the device time has been in
// full synchronisation for more than ten 10 ms ticks.
uint8_t meas_man_copy_offline_data_enabled(void);
uint32_t meas_man_get_data_loss_cnt(void);

// Test pattern (setting `meas_man.pattern_source` 1, read by meas_man_ini): the copier
// fills the values of a list from meas_man_pattern instead of the memory, so that the
// logged files can be checked value by value. n counts the list's copies from 0 at its
// start, a copy whose slot the fifo refused included (that one is a counted loss);
// adr is the requested address's low 24 bits. An element of e bytes holds byte i of its
// value as (v >> 8 * (i % 4)) & 0xFF, in memory order for little-endian groups and
// reversed for big-endian ones. The mix is invertible in n for a 4-byte value. Slots
// of periodic rasters are stamped on the list's grid, one period per copy from the time
// of its first copy, so that a late or bursting raster stamps no two slots alike.
constexpr uint32_t MEAS_MAN_PATTERN_MUL = 0x9E3779B1u;
constexpr uint32_t MEAS_MAN_PATTERN_MUL_INV = 0x0E8B2F51u;  // MUL * MUL_INV == 1 (mod 2^32)
constexpr uint32_t meas_man_pattern(uint32_t adr, uint32_t n) {
  return (n * MEAS_MAN_PATTERN_MUL) ^ ((adr & 0xFFFFFFu) * 0x85EBCA77u);
}
// The copy number n whose 4-byte pattern value at adr is v.
constexpr uint32_t meas_man_patternIndex(uint32_t adr, uint32_t v) {
  return (v ^ ((adr & 0xFFFFFFu) * 0x85EBCA77u)) * MEAS_MAN_PATTERN_MUL_INV;
}
static_assert(MEAS_MAN_PATTERN_MUL * MEAS_MAN_PATTERN_MUL_INV == 1u);
static_assert(meas_man_patternIndex(0x1234, meas_man_pattern(0x1234, 77)) == 77u);

// Requesting side of the by-name form: sends 0x0510 to pid with a fifo reserved for
// the data; 1 when handed to comint. Name lists above 480 bytes are refused.
uint16_t meas_man_create2(uint32_t requestMagic, const char* names, uint16_t pid, uint16_t raster, uint16_t divisor,
                          uint16_t nameListLen, uint16_t nameCount, uint16_t fifoSlots, uint16_t typeBits);
// The f32 bit pattern in network byte order.
uint32_t htonl_float(uint32_t pattern);

// ---- inspection (tests, debug)
uint32_t meas_man_virtChanCalls(void);  // calls of meas_man_virtChan_registered
uint32_t meas_man_canIOCalls(void);
uint32_t meas_man_dataLoss(uint32_t rasterIndex);
uint32_t meas_man_listCount(uint32_t rasterIndex);  // lists in the chain
// Serves the time-sync supervision from a clean state (flags, counters, delays).
void meas_man_testResetSupervision(void);
