// Lap stack: the persistent history of the laps of the current outing.
//
// A ring of the last 256 laps (lap byte, lap time as minutes/seconds/hundredths, one
// further lap value x 100), mirrored in NV element 1 (started, completed) and the 256
// instances of NV element 2 (one per slot). An addition writes started, then the
// entry, then completed, so that a check after a power loss recognises the one
// interrupted entry and drops only it. Every addition and every read re-checks the NV
// copy first. A change of outing empties the history; after the power-down call the
// first such reset keeps a frozen copy that every later status block reports.
//
// One mutex guards the history; it is taken inside every sb_lapstack_* operation.
// Callers that hold the counter mutex (LapOutFraSem) may reset the history, never the
// other way round.
#pragma once

#include <cstddef>
#include <cstdint>

#define SB_LAPSTACK_ENTRIES 256
#define SB_LAPSTACK_ENTRY_LEN 6

struct tLapStack {
  uint16_t started;    // entries whose writing has begun; low byte = next slot
  uint16_t completed;  // entries completely written
  uint8_t entries[SB_LAPSTACK_ENTRIES][SB_LAPSTACK_ENTRY_LEN];
};
static_assert(sizeof(tLapStack) == 1540, "lap stack state is 1540 bytes");

// Adds the lap (lap number, lap time in hundredths, lap value).
void sb_lapstack_add_entry(uint32_t lap, uint32_t lapTimeHundredths, float lapValue);
// Appends a ready 6-byte entry: 0.
int sb_lapstack_add2hist(const uint8_t* entry);
// Writes the status-block section (u16 count big-endian, then the entries oldest
// first, values big-endian): bytes written, 0 when room is below 2.
int sb_lapstack_get(uint8_t* dest, int room);
// Empties the history (keeping the power-down copy once after the power-down call): 0.
int sb_lapstack_reset_history(void);
// Reloads the history from NV and repairs or empties it when it is inconsistent.
void sb_lapstack_check_read(void);
void sb_lapstack_power_down(void);

// Entry bytes of one lap (byte 4-5: the value in the processor's byte order).
void sb_lapstack_build_entry(uint32_t lap, uint32_t lapTimeHundredths, float lapValue, uint8_t* entry);
// A copy of the RAM state (under the lock).
void sb_lapstack_snapshot(tLapStack* out);
// Forgets the power-down copy and flags (a new process, for tests).
void sb_lapstack_resetForTest(void);
