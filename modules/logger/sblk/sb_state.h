// State the status block shares with its version and lap-stack information exchange.
//
// The status-block task, the task that asks for a status block and the comint task all
// touch the version table, the node masks and the version slots of both static pages;
// sb_exchMutex guards all of them (also while a record copies a page).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#define SB_VERS_SLOTS 10
#define SB_PAGE_LEN 1056
#define SB_PAGE_VERS_OFF 32
#define SB_VERS_LEN 32

struct SbStatic_t {
  uint16_t lap;                       // last lap trigger: lap number
  uint32_t lapTime;                   // lap time, 1/100 s
  uint32_t lapTs;                     // lap-trigger time stamp
  uint16_t versTable[SB_VERS_SLOTS];  // PIDs ascending, 0xFFFF unused
  uint64_t versRequested;             // asked, reply not yet in (bit PID-1)
  uint64_t versAnswered;              // reply came (own bit from the start)
  uint64_t lapStackAnswered;          // lap-stack controllers answered this lap
  float lapValue;
  uint32_t fastLock;                  // requests of this fast phase sent
};

extern SbStatic_t tSB_static;
extern std::mutex sb_exchMutex;
extern std::atomic<uint32_t> sb_static_status;  // bit 0 versions, bit 1 lap stack, bit 12 written
extern std::atomic<uint64_t> ALL_LAPSTACK_CONTROLLERS;
extern std::atomic<uint32_t> sblk_task_fast;
extern std::atomic<uint8_t> sb_SwOff;

// Static page of buffer i (0 or 1), SB_PAGE_LEN bytes.
uint8_t* sb_static_page(int i);
// Own bit of this node in the PID masks.
uint64_t sb_own_bit(void);
// Empties the version table and sets the answered mask to this node (under the mutex).
void sb_exch_reset(void);
// Nodes with a connected command channel, bit PID-1.
uint64_t sb_connected_nodes(void);
// This node's version text, zero-filled to SB_VERS_LEN bytes.
void sb_own_version_text(char out[SB_VERS_LEN]);
