// Lap, outing and fragment counters.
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
int LapOutFra_queryLapOutCntTask(void);
int LapOutFra_cmds_init(void);  // 0 on success
// Raster hooks and calls of the rasters and the soft scheduler.
void LapOutFra_checkExtLaptrgInit(void);
