// Minimal raster hooks until the module has them: empty and silent.
#include "modules/apal/board_sup.h"
#include "modules/apal/can.h"
#include "modules/apal/applcomm.h"
#include "modules/apal/led.h"
#include "modules/apal/pwm.h"
#include "modules/apal/adc.h"
#include "modules/apal/rotspeed.h"
#include "modules/apal/gpio.h"

void power_wox_1ms(void) {}
void uecu_meas_1ms(void) {}
void iecu_meas_10ms(void) {}
void sensor_pwr_10ms(void) {}
void eamb_meas_10ms(void) {}
void imu_meas_50ms(void) {}
void xadc_meas_100ms(void) {}
void tecu_meas_1s(void) {}
void ltecu_meas_1s(void) {}
void led_display(void) {}
void pwmdiag_100ms(void) {}
void adc_rangemon_100ms(void) {}
void ana_100ms(void) {}
void adc_diagnostic_100ms(void) {}
float adc_getVoltageTS(uint16_t) { return 0.0f; }
float adc_getVoltageUnfilTS(uint16_t) { return 0.0f; }
float RotationalSpeed_GetSpeed(uint8_t) { return 0.0f; }
uint8_t pinConfig_getAnaEnabled(uint16_t) { return 1; }
uint8_t pinConfig_getRevEnabled(uint16_t) { return 1; }
