// GPS module (type 0x17): takes latitude, longitude, speed and heading from the
// measurement gateway, extrapolates the position between fixes and watches up to 50
// segment points of its dataset and up to 10 stored points. A rising edge on a store
// input stores the current position as that stored point (NV element 19, shared by
// all instances). Every configured point has a distance in 0.1 m and a "passed" pulse
// of four calls when the car crosses its trigger line; the lap function can have
// segment points (mode 1) or stored points (mode 2) report lap segments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/awm/awm_man.h"

#define AWM_17_LEN 1176u
#define AWM_17_LAT_GW 0x28u
#define AWM_17_LON_GW 0x4Cu
#define AWM_17_SPEED_GW 0x70u
#define AWM_17_HEAD_GW 0x94u
#define AWM_17_ST_ADDR 0xB8u
#define AWM_17_ST_MASK 0xE0u
#define AWM_17_ST_A 0x108u  // a..f: ten f32 each, 0x28 apart
#define AWM_17_ST_TYPE 0x1F8u
#define AWM_17_ST_RADIUS 0x20Cu
#define AWM_17_SEG_LAT 0x234u
#define AWM_17_SEG_LON 0x2FCu
#define AWM_17_SEG_RADIUS 0x3C4u
#define AWM_17_TFACTOR 0x48Cu
#define AWM_17_STORED 10
#define AWM_17_SEGMENTS 50
#define AWM_17_NV_ID 19u

extern const awm_entry_t entry_0x17_gps;
void* awm_0x17_gps_ini(const uint8_t* dataset, uint16_t vc, uint16_t* raster);
uint16_t awm_0x17_gps_getCfgLen(void);
uint8_t awm_0x17_gps_cyclicCall(void* instance, uint32_t timeStamp);
void* awm_0x17_gps_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr);
uint8_t awm_0x17_gps_shutdown(void* instance);

// Which points report lap segments: mode 1 segment points, 2 stored points, others
// none; only points with an index below count report.
void awm_0x17_gpsSetSegmentTriggerMode(uint16_t mode, uint16_t count);

// Body fields of type 0x17 (null, n = 0, for another type).
const awm_field_t* awm_gps_fields(uint16_t type, size_t* n);
