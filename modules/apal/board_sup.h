// Board supervision: power-good debouncing with re-initialisation at power return,
// supply, current, temperature, ambient-light and sensor-supply measurements, device
// life time and maximum temperature in the device record, and the IMU and system
// monitor values, each published as a signal.
//
// Power-good (digital input 2) is debounced in the 1 ms raster: a low millisecond
// clears b_pwr_good at once and restarts an 80 ms count; the analog core and the
// pull-ups are re-initialised in the 70th millisecond of continuous high input and
// b_pwr_good returns in the 81st.
#pragma once
#include <cstdint>

#include "modules/meas/seram.h"

// The published signals live in the signal page (modules/meas/seram.h) and are reached
// by their names: b_pwr_good, ub_cam, iecu_unit, ueamb, eamb, uled, the sens_* supply
// values, accx ... gyroz, tecu_sys ... vccmem_sys, utecu_core, tecu_core, lttecu_max,
// ltecu and ub (a u16 row holding the supply voltage in 0.1 V steps, at most 255).
// The calibration switches of the sensor supplies (non-zero: on), SENS_5V_1_ENABLE,
// SENS_5V_2_ENABLE, SENS_10V_ENABLE and SENS_12V_ENABLE, are parameters of the reference
// page (modules/meas/seram.h); sensor_pwr_10ms reads them in the active page.

uint8_t power_getPwrGood(void);
void uecu_override_pin(uint16_t channel);
void imu_ini(void);
void ucam_meas_1ms(void);
void uled_meas_10ms(void);
void iusb_meas_10ms(void);
uint8_t getSensorPwrI(uint8_t channel);
uint16_t getSensorPwrUpSeq(uint8_t channel);
uint16_t getSensorPwrU(uint8_t channel);
void utils_lookup(float* result, const float* values, float x, const float* voltages, uint32_t lastIndex);
void utils_binarysearch(uint32_t* low, uint32_t* high, float x, const float* voltages, uint32_t lastIndex);
// Looks a voltage up in the ambient-light (lux) or the ECU temperature (degC) table.
float board_sup_eambLookup(float volts);
float board_sup_ptcLookup(float volts);
// Tests: back to the start state (power good, counters and first-call flags cleared).
void board_sup_resetForTest(void);

// Raster hooks and calls of the rasters and the soft scheduler.
void power_wox_1ms(void);
void uecu_meas_1ms(void);
void iecu_meas_10ms(void);
void sensor_pwr_10ms(void);
void eamb_meas_10ms(void);
void imu_meas_50ms(void);
void xadc_meas_100ms(void);
void tecu_meas_1s(void);
void ltecu_meas_1s(void);
