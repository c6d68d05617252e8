// System speed (type 0x07): one vehicle speed from up to four wheel speeds of the
// measurement gateway, leaving out wheels above a plausibility limit (or without a
// number) and choosing between the axles by the drive layout, integrated into the
// driven distance. Sub-channel 0 is the speed, 1 the distance: u16 0.1 km/h and s16 m
// (wrapping after 32767 m) for output type 2, f32 m/s and m for output type 6.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/awm/awm_man.h"

#define AWM_07_LEN 236u
#define AWM_07_WHEEL_GW 0x28u  // four records, 36 bytes apart
#define AWM_07_LIMIT 0xDCu
#define AWM_07_TOL 0xE0u
#define AWM_07_MODE 0xE4u
#define AWM_07_DRIVE 0xE6u

extern const awm_entry_t entry_0x07_systemspeed;
void* awm_0x07_systemspeed_ini(const uint8_t* dataset, uint16_t vc, uint16_t* raster);
// 1 when the outputs were updated, 0 when the cycle was skipped.
uint8_t awm_0x07_systemspeed_cyclicCall(void* instance, uint32_t timeStamp);
void* awm_0x07_systemspeed_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr);
uint8_t awm_0x07_systemspeed_shutdown(void* instance);

// Whether the module has outputs of that output type (only 2 and 6); with any other
// its sub-channels read the engine's error toggle.
bool awm_systemspeed_producesOutType(uint16_t outType);

// Body fields of type 0x07 (null, n = 0, for another type).
const awm_field_t* awm_systemspeed_fields(uint16_t type, size_t* n);
