// Rotational speed (frequency) inputs of the FPGA core "RevC" (0x4000A000).
//
// The core counts edges and 50 MHz ticks per channel; one 32-bit register gives both
// (edges in bits 24..31, ticks in 0..23), so a read is always a consistent pair. Period
// limits are in ticks in 24-bit fields: longer settings saturate at 0xFFFFFF (about
// 0.3355 s), logged once per channel, and bits 24..31 of the Tmax register are never
// touched.
#pragma once
#include <cstdint>

#define REVC_BASE_ADDR 0x4000A000u
#define REVC_EXPECTED_ID 0x52657643u
#define REVC_EXPECTED_VERSION 0x1041Bu
#define REVC_CHANNELS 4
#define REVC_TICKS_PER_S 50000000.0

uint8_t RotationalSpeed_Init(void);
uint32_t RotationalSpeed_GetId(uint32_t core);
uint32_t RotationalSpeed_GetVersion(uint32_t core);
void RotationalSpeed_InitChan(uint8_t channel, float zmin, float tmax, float tmin, uint8_t filterTh,
                              uint8_t filterHy, uint8_t edge);
void RotationalSpeed_SetChanType(uint8_t channel, uint8_t type);
void RotationalSpeed_SetZmin(uint8_t channel, uint8_t zmin);
uint8_t RotationalSpeed_GetZmin(uint8_t channel);
void RotationalSpeed_SetTmax(uint8_t channel, float tmax);
float RotationalSpeed_GetTmax(uint8_t channel);
float RotationalSpeed_GetTmin(uint8_t channel);
uint8_t RotationalSpeed_GetFilter_Th(uint8_t channel);
uint8_t RotationalSpeed_GetFilter_Hy(uint8_t channel);
uint8_t RotationalSpeed_GetFilter_Edge(uint8_t channel);
void RotationalSpeed_ChannelError(void);
uint32_t selectCore(uint8_t* channel);
// Raster hooks and calls of the rasters and the soft scheduler.
float RotationalSpeed_GetSpeed(uint8_t channel);
