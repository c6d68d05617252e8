// Pieces the CCP and the XCP master share inside this module: the start condition
// record and its gateway subscription, and the links of measurement lists to DAQ
// records with the record a linked list gets at the end of a DAQ cycle.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "modules/ryncom/meas_man.h"
#include "modules/ryncom/gw_client.h"
#include "platform/rtos/rtos.h"

// ---- start condition: one subscribed gateway value
struct ecumr_cond_t {
  magicNumber_t magic = 0;
  std::atomic<uint32_t> value{0};
  std::atomic<uint8_t> valid{0};
  uint8_t configured = 0;
  int8_t size = 0;
};
// The read callback of a condition subscription (context: the record): with status 0
// and a known width it keeps the value and marks it valid, else clears valid.
uint16_t ecumr_condRead(uint32_t status, const void* data, uintptr_t context);
// Subscribes the value at addr (bits 24 to 31 the PID, 0 the own node) in the 10 ms
// raster and starts the subscription. badSize ("...0x%x.8...%d") is logged for a
// width other than 1, 2, 4 (signed: negative), setupFailed when the gateway refuses.
void ecumr_condSetup(gw_handle_t gw, ecumr_cond_t* c, uint32_t addr, int8_t size, const char* badSize,
                     const char* setupFailed);

// ---- measurement-list links
#define ECUMR_LINKS 128
#define ECUMR_DAQ_LINKS 16
struct ecumr_daq_links_t {
  meas_man_list_t* list[ECUMR_DAQ_LINKS] = {};
};
struct ecumr_link_table_t {
  struct Pair {
    meas_man_list_t* list;
    ecumr_daq_links_t* daq;
  } pair[ECUMR_LINKS] = {};
  std::mutex mx;
};
// Links list and daq: true, or false with "<who>: could not link daq to measlist, no free
// element" (no free pair) or "..., no free element in daq" logged.
bool ecumr_link(ecumr_link_table_t* t, meas_man_list_t* list, ecumr_daq_links_t* daq, const char* who);
// Unlinks list; logs "<who>: could not unlink measlist, measlist not found" or "<who>:
// could not unlink measlist from daq, measlist not found in daq".
void ecumr_unlink(ecumr_link_table_t* t, meas_man_list_t* list, const char* who);
// Forgets every pair whose DAQ record is daq (a record that goes away).
void ecumr_unlinkDaq(ecumr_link_table_t* t, ecumr_daq_links_t* daq);
// The end of a DAQ cycle: each linked list advances its prescaler countdown and at 1
// gets a record (the cycle time stamp, then its request's channel values in their
// group's width, big-endian; slots by getAddr). Returns how many records were not
// written (a full fifo, or a record too long for the fifo's slot).
typedef std::atomic<uint32_t>* (*ecumr_slot_fn)(uint32_t address);
int ecumr_cycleDone(ecumr_link_table_t* t, ecumr_daq_links_t* daq, uint32_t ts, ecumr_slot_fn getAddr);

// ---- instance tasks
// One message of an instance queue: while a command is out (waiting) until the reply
// deadline (system ticks), else for ever. The message length (>= 0); ECUMR_RX_TIMEOUT when
// the deadline passed; ECUMR_RX_GONE when the queue was deleted (the task ends); after any
// other error "<taskName>: _msgq_receive() result: %#x" is logged, a tick waited and
// ECUMR_RX_AGAIN given.
#define ECUMR_RX_TIMEOUT (-1)
#define ECUMR_RX_GONE (-2)
#define ECUMR_RX_AGAIN (-3)
ssize_t ecumr_receive(MSG_Q_ID q, void* buf, size_t cap, bool waiting, uint64_t deadline, const char* taskName);
// The clock of the reply deadlines: tick64Get, unless a test holds it
// (ecumr_holdReplyClockForTest in ecu_master.h).
uint64_t ecumr_replyTicks(void);
