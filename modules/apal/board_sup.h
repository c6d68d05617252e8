// Board supervision measurements: supplies, temperatures, power-good.
#pragma once
#include <cstdint>
uint8_t power_getPwrGood(void);
void uecu_override_pin(uint16_t channel);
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
