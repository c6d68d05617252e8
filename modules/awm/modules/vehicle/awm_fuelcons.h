// Fuel consumption (type 0x0A): one instance feeds the lap and fuel model's fuel step
// with its parameters, the converted fuel input and an optional reset input, publishes
// the model's fuel figures as six sub-channels and status-block signals, and keeps total
// fuel and fuel used since reset in NV element 6. The model writes both totals straight
// into the module's NV copy; the module writes the copy only when its bytes changed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/awm/awm_man.h"

extern const awm_entry_t entry_0x0A_fuelcons;

#define AWM_0A_LEN 148u
#define AWM_0A_RESET_GW 0x28u
#define AWM_0A_FUEL_GW 0x4Cu
#define AWM_0A_ADAPTION 0x70u
#define AWM_0A_CORRECTION 0x74u
#define AWM_0A_TANK 0x78u
#define AWM_0A_TARGET 0x7Cu
#define AWM_0A_RESET_TH 0x80u
#define AWM_0A_ACT_LVL 0x84u
#define AWM_0A_LAPREM_MODE 0x86u
#define AWM_0A_RESET_MODE 0x88u
#define AWM_0A_INPUT_MODE 0x8Au
#define AWM_0A_TOTAL_SET 0x8Cu
#define AWM_0A_CONS_SET 0x8Eu
#define AWM_0A_NV_ID 6u

void* awm_0x0A_fuelcons_ini(const uint8_t* dataset, uint16_t vc, uint16_t* raster);
uint16_t awm_0x0A_fuelcons_getCfgLen(void);
uint8_t awm_0x0A_fuelcons_cyclicCall(void* instance, uint32_t timeStamp);
void* awm_0x0A_fuelcons_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr);
uint8_t awm_0x0A_fuelcons_meas(void* instance, uint32_t timeStamp);
uint16_t awm_0x0A_fuelcons_getLatency(void* instance);
uint8_t awm_0x0A_fuelcons_shutdownMeasure(void* instance);
uint8_t awm_0x0A_fuelcons_shutdown(void* instance);

// Inputs of the model's fuel step (inactive values without instance or while the
// scheduler is stopped).
uint8_t awm_0x0A_fuelcons_getReset(void);
float awm_0x0A_fuelcons_getFuel(void);
uint8_t awm_0x0A_fuelcons_getLaptrigger(void);
float awm_0x0A_fuelcons_setLaptrigger(void);
// Getters: 1 and the value (null out: nothing written), 0 without instance.
uint8_t fuelconsGet_FuelLap(float* out);
uint8_t fuelconsGet_FuelLapOld(float* out);
uint8_t fuelconsGet_FuelRem(float* out);
uint8_t fuelconsGet_FuelTotal(float* out);

// Sub-channel conversions of the vehicle-function types, x*k formed in f64: half up
// into 0..65535 or 0..4294967295 (NaN and negatives 0), half away from zero into the
// s16 range (NaN 0); saturation comes before the integer conversion.
uint16_t awm_round_u16(float x, double k);
uint32_t awm_round_u32(float x, double k);
int16_t awm_round_s16(float x, double k);

// Body fields of type 0x0A (null, n = 0, for another type).
const awm_field_t* awm_fuelcons_fields(uint16_t type, size_t* n);
