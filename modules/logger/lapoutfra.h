// Lap, outing and fragment counters: the four counters that name every measurement
// file.
//
// The outing, the lap within it, an absolute lap counter that never goes back and the
// fragment (part number of a split file) live in one state guarded by the mutex
// LapOutFraSem, and survive restarts in NV element 0 (fragment, outing, lap) and
// element 261 (absolute lap). Every start begins a new absolute lap. The counters are
// valid once lap and outing were set after start (LapOutFra_initLapOutCnt), which also
// skips names already present on the logging drives. Four signals mirror them
// (lapctr, outctr, fractr: low 8 bits; abslap); the shell commands lof_* read and set
// them.
//
// File name (8.3, lower-case hex): letter ('A' kind 0, 'B' kind 2), outing (2), lap
// (2), absolute lap >> 4 (3), '.', absolute lap & 0xF (1), fragment (2).
//
// The valid flag, the time stamp and the absolute lap are also kept in atomics, so the
// readers that take no lock see whole values.
#pragma once
#include <cstdint>
struct LapOutFraState_t {
  uint16_t lap;
  uint16_t outing;
  uint16_t absLap;
  uint16_t fragment;
  uint32_t trigTimeStamp;
  uint8_t valid;
  uint8_t pad[3];
};
static_assert(sizeof(LapOutFraState_t) == 16, "counter state is 16 bytes");
int LapOutFra_init(void);   // 0 on success
void LapOutFra_getState(LapOutFraState_t* state);
void LapOutFra_initLapOutCnt(uint16_t lap, uint16_t outing);
void LapOutFra_setLapOutCnt(uint16_t lap, uint16_t outing, uint32_t timeStamp);
void LapOutFra_setFragmentTrig(uint32_t timeStamp);
uint8_t LapOutFra_isValid(void);
uint32_t LapOutFra_getTimeStamp(void);
// Name from the given values into buf: its length (12), size - 1 when it did not fit,
// -1 for kind 1 (empty name), a null buffer, size 0 or a kind of 3 or more.
int LapOutFra_genFilenameAbsLap(char* buf, uint32_t size, uint8_t kind, uint8_t outing, uint8_t lap,
                                uint8_t fragment, uint16_t absLap);
int LapOutFra_genFilename(char* buf, uint32_t size, uint8_t kind, uint8_t outing, uint8_t lap, uint8_t fragment);
int LapOutFra_queryLapOutCntTask(void);
int LapOutFra_cmds_init(void);  // 0 on success
// Raster hooks and calls of the rasters and the soft scheduler.
void LapOutFra_checkExtLaptrgInit(void);
// Test-bench reset of the 10 ms start-condition check.
void LapOutFra_checkTestbenchReset(void);
// Back to the state before LapOutFra_init (mutex deleted), for tests.
void LapOutFra_resetForTest(void);
