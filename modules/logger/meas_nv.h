// NV writes of the logging application, off the paths of their callers.
//
// The counters (NV elements 0 and 261) and the lap history (elements 1 and 2) are kept
// in RAM and written to the NV element store after every change. A store costs what the
// medium costs (a disk sync per write on the host), and the callers are the storing
// step, the status block and the tasks that trigger laps, which must not wait for it.
// So a write is queued here with its bytes, and the task "r_MeasNV" stores the queued
// writes one by one, in the order they were queued: the NV store sees the same writes
// in the same order as if each caller had stored its own at once, only later. A power
// loss (or a killed process) therefore leaves NV as an earlier one would have left it;
// the orders that let the next start recognise an interrupted change (the lap history's
// started, entry, completed) hold as they are.
//
// Until meas_nv_start is called (and after meas_nv_stop), a write is stored at once in
// the caller, as module tests and host tools want it. A full queue makes the caller wait
// for room. The callers keep the RAM state that the queued writes will give NV; while
// writes of an element are pending, its reader takes that state instead of NV
// (meas_nv_pending). At the process's normal exit the queue is stored to its end.
#pragma once

#include <cstdint>

#define MEAS_NV_QUEUE 1024     // writes held at most
#define MEAS_NV_MAX_BYTES 16   // bytes of one queued write

// Starts the task (once); later writes are queued.
void meas_nv_start(void);
// Stores what is queued, ends the task: writes are stored in the caller again.
void meas_nv_stop(void);
// Queues a write of instance `index` of element `id` (the bytes are copied): 1 queued or
// stored, 0 for a null pointer or a length above MEAS_NV_MAX_BYTES (nothing written).
// Stored at once, a failed store gives 0.
int meas_nv_write(uint32_t id, uint32_t index, const void* data, uint32_t length);
// Writes of element `id` that are queued or being stored.
uint32_t meas_nv_pending(uint32_t id);
// 1 when no write is queued or being stored.
int meas_nv_idle(void);
// Waits until every write queued before the call is stored: 1, or 0 after `timeoutMs`.
int meas_nv_flush(uint32_t timeoutMs);
// Stores that failed since the start of the process.
uint32_t meas_nv_failures(void);
// Holds the task before its next store (1) or lets it go on (0), for tests.
void meas_nv_pauseForTest(int on);
