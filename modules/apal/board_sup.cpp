// Board supervision measurements.
#include "modules/apal/board_sup.h"

#include <atomic>
#include <cmath>

#include "modules/apal/adc.h"
#include "modules/apal/gpio.h"
#include "modules/apal/imu.h"
#include "modules/apal/max7301.h"
#include "modules/apal/xadc.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvramst.h"
#include "modules/raster/softsched.h"
#include "modules/syslog/syslog.h"

// Turns analog inputs, chip sensors and the IMU into scaled signals in the raster hooks, and keeps
// the power-good state and two stored values, maximum temperature and life time. power_wox_1ms
// debounces the power input; while its flag is 0 the ADC getters return their last counts, so the
// voltages read through U() stand still. Values scaled here pass satU or satS16, which limit them
// before the integer cast. The two one-second hooks write to storage only after the stored value
// was read.
#define SUP_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)    // 147
#define SUP_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)  // 151

namespace {

// Good runs counted down after a drop. The counter goes from 80 to 0, and the next good run, the
// 81st, sets the flag.
constexpr uint32_t kOnCount = 80;
// A counter value, not a delay: 10 is reached after 70 good runs, so the hardware is set up while
// the getters are still frozen.
constexpr uint32_t kReinitAt = 10;

std::atomic<uint8_t> g_pwrGood{1};
uint32_t g_onCnt = 0;
uint16_t g_ubChannel = 16;
uint32_t g_lifeSeconds = 0;
bool g_lifeRead = false;   // the stored life time was read
bool g_lifeLogged = false;
bool g_maxRead = false;    // the stored maximum temperature was read
bool g_maxLogged = false;
bool g_tecuSensorError = false;
bool g_imuReady = false;

// Must rise strictly and have as many entries as kEambV: the search relies on the order, and the
// slope divides by the difference of neighbours. The curve is logarithmic, with 1, 2, 3 and 4 V
// standing for 10, 100, 1000 and 10000.
const float kEambU[30] = {0.477f, 1.0f,   1.301f, 1.698f, 2.0f,   2.301f, 2.477f, 2.602f, 2.698f, 2.778f,
                          2.845f, 2.903f, 2.954f, 3.0f,   3.301f, 3.477f, 3.602f, 3.698f, 3.778f, 3.845f,
                          3.903f, 3.954f, 4.0f,   4.176f, 4.301f, 4.477f, 4.602f, 4.698f, 4.778f, 4.845f};
const float kEambV[30] = {3,    10,   20,   50,    100,   200,   300,   400,   500,   600,
                          700,  800,  900,  1000,  2000,  3000,  4000,  5000,  6000,  7000,
                          8000, 9000, 10000, 15000, 20000, 30000, 40000, 50000, 60000, 70000};
const float kPtcU[20] = {0.133f, 0.16f,  0.194f, 0.238f, 0.294f, 0.366f, 0.464f, 0.582f, 0.739f, 0.938f,
                         1.196f, 1.514f, 1.899f, 2.339f, 2.819f, 3.309f, 3.766f, 4.148f, 4.438f, 4.645f};
const float kPtcV[20] = {150, 140, 130, 120, 110, 100, 90, 80, 70, 60, 50, 40, 30, 20, 10, 0, -10, -20, -30, -40};

// Integer part of a non-negative product, limited to max; negative gives 0.
uint32_t satU(float v, uint32_t max) {
  // The negated test also catches NaN, whose cast to an integer would be undefined.
  if (!(v > 0)) return 0;
  if (v > (float)max) return max;
  return (uint32_t)v;
}

int16_t satS16(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  if (std::isnan(v)) return 0;
  return (int16_t)v;
}

float U(uint16_t ch) { return adc_getVoltageTS(ch); }

float sensorVolts(uint8_t ch) { return ch < 16 ? adc_get_adc_unfil_newest(ch) * 0.001f : U(ch); }

}  // namespace

uint8_t power_getPwrGood(void) { return g_pwrGood.load(std::memory_order_relaxed); }

void power_wox_1ms(void) {
  if (digital_ioIn(2)) {
    if (g_onCnt == 0)
      g_pwrGood.store(1);
    else
      g_onCnt--;
    if (g_onCnt == kReinitAt) {
      adc_reInit();
      // The expander may have lost its supply with the board: its shadow no longer
      // tells what the ports hold, so every pull-up is written again.
      max7301_powerReturn();
      adc_pullup_reInit();
    }
  } else {
    g_pwrGood.store(0);
    // Only the first bad run is logged: while power stays bad the counter is 80 and neither branch
    // applies. A drop at counter 50 logs 30 ms ON.
    if (g_onCnt == 0)
      syslogx(SUP_DEBUG, "power_wox_1ms: power false detected (ON >= %dms), reset on_cnt to %d", (int)kOnCount,
              (int)kOnCount);
    else if (g_onCnt != kOnCount)
      syslogx(SUP_DEBUG, "power_wox_1ms: power false (re-)detected (ON for %dms), set on_cnt from %d to %d",
              (int)(kOnCount - g_onCnt), (int)g_onCnt, (int)kOnCount);
    g_onCnt = kOnCount;
  }
  b_pwr_good = g_pwrGood.load();
}

void uecu_override_pin(uint16_t channel) { g_ubChannel = channel; }

// 2.5 V at the input gives 2.5 * 52.074 = 130.2, stored as 130. The limit is 255 although ub is
// written as a 16-bit value.
void uecu_meas_1ms(void) { ub = (uint16_t)satU(U(g_ubChannel) * 5.2074f * 10.0f, 255); }
void ucam_meas_1ms(void) { ub_cam = (uint8_t)satU(U(29) * 5.2074f * 10.0f, 255); }
void iecu_meas_10ms(void) { iecu_unit = (uint16_t)satU(U(17) * 2.0f * 100.0f, 65535); }
void uled_meas_10ms(void) { uled = (uint16_t)satU(U(27) * 2.0f * 1000.0f, 65535); }
void iusb_meas_10ms(void) {}

// lastIndex is the index of the last entry, not the count. Inside the table low and high end up as
// neighbours around x; at or beyond an end both are that end. Example: 1.5 V in kEambU narrows
// 0..29 to 0..14, 0..7, 0..3, 1..3 and 2..3.
void utils_binarysearch(uint32_t* low, uint32_t* high, float x, const float* voltages, uint32_t lastIndex) {
  *low = 0;
  *high = lastIndex;
  if (x <= voltages[0]) {
    *low = *high = 0;
  } else if (x >= voltages[lastIndex]) {
    *low = *high = lastIndex;
  } else {
    while (*high - *low > 1) {
      uint32_t mid = (*low + *high) / 2;
      if (x < voltages[mid])
        *high = mid;
      else
        *low = mid;
    }
  }
}

void utils_lookup(float* result, const float* values, float x, const float* voltages, uint32_t lastIndex) {
  uint32_t lo, hi;
  utils_binarysearch(&lo, &hi, x, voltages, lastIndex);
  float slope = 0.0f;
  if (lastIndex == 0) {
    slope = 0.0f;
  } else if (lo != hi) {
    slope = (values[hi] - values[lo]) / (voltages[hi] - voltages[lo]);
  } else if (lo == 0) {
    slope = (values[1] - values[0]) / (voltages[1] - voltages[0]);
  } else if (lo == lastIndex) {
    slope = (values[lastIndex] - values[lastIndex - 1]) / (voltages[lastIndex] - voltages[lastIndex - 1]);
  } else {
    SYSLOGX_FLOOD(SUP_ERR, "utils_lookup() invalid code path");
  }
  *result = values[lo] + slope * (x - voltages[lo]);
}

float board_sup_eambLookup(float volts) {
  float r;
  utils_lookup(&r, kEambV, volts, kEambU, 29);
  return r;
}

float board_sup_ptcLookup(float volts) {
  float r;
  utils_lookup(&r, kPtcV, volts, kPtcU, 19);
  return r;
}

void eamb_meas_10ms(void) {
  float v = U(19);
  float lux = board_sup_eambLookup(v);
  ueamb = (uint16_t)satU(v * 1000.0f, 65535);
  eamb = (uint16_t)satU(lux, 65535);
}

// One volt is about 39.2 counts: 1.3 V still gives 50, and the limit in sensor_pwr_10ms is
// exceeded from 51, just above 1.3 V.
uint8_t getSensorPwrI(uint8_t channel) { return (uint8_t)satU(sensorVolts(channel) * 40.0f * 0.98039216f, 255); }
uint16_t getSensorPwrUpSeq(uint8_t channel) { return (uint16_t)satU(sensorVolts(channel) * 5207.4f, 65535); }
uint16_t getSensorPwrU(uint8_t channel) { return getSensorPwrUpSeq(channel); }

void sensor_pwr_10ms(void) {
  // The switches follow online calibration: read them in the active page every cycle.
  const seram_dataPage_t& cal = seramActivePage();
  digital_ioOut(8, cal.SENS_5V_1_ENABLE ? 1 : 0);
  digital_ioOut(9, cal.SENS_5V_2_ENABLE ? 1 : 0);
  digital_ioOut(10, cal.SENS_10V_ENABLE ? 1 : 0);
  digital_ioOut(11, cal.SENS_12V_ENABLE ? 1 : 0);
  sens_5V_1_i = getSensorPwrI(21);
  sens_5V_2_i = getSensorPwrI(22);
  sens_10V_i = getSensorPwrI(20);
  sens_5V_1_u = getSensorPwrUpSeq(24);
  sens_5V_2_u = getSensorPwrUpSeq(25);
  sens_10V_u = getSensorPwrUpSeq(23);
  sens_12V_u = getSensorPwrU(26);
  // Does not look at the enable switch: a voltage below 4500 sets the flag also when the supply is
  // switched off.
  sens_5V_1_curr = (sens_5V_1_u < 4500 || sens_5V_1_i > 50) ? 1 : 0;
  sens_5V_2_curr = (sens_5V_2_u < 4500 || sens_5V_2_i > 50) ? 1 : 0;
  sens_10V_curr = (sens_10V_u < 9500 || sens_10V_i > 50) ? 1 : 0;
  sens_12V_curr = digital_ioIn(4) ? 0 : 1;
}

void imu_ini(void) {
  if (vrg720_initialize(1) == 1)
    g_imuReady = true;
  else
    SYSLOGX_FLOOD(SUP_ERR, "imu_ini: Calling init fkt returned with error");
}

void imu_meas_50ms(void) {
  // Without a successful imu_ini the motion signals keep their values; nothing here tries the
  // start again.
  if (!g_imuReady) return;
  float ax, ay, az, gx, gy, gz;
  vrg720_GetAccelGyro(&ax, &ay, &az, &gx, &gy, &gz);
  accx = satS16(ax * 1000.0f);
  accy = satS16(ay * 1000.0f);
  accz = satS16(az * 1000.0f);
  gyrox = satS16(gx * 100.0f);
  gyroy = satS16(gy * 100.0f);
  gyroz = satS16(gz * 100.0f);
}

void xadc_meas_100ms(void) {
  tecu_sys = xadc_getChipTemp();
  tecu_sys_mx = xadc_getChipTemp_mx();
  tecu_sys_mn = xadc_getChipTemp_mn();
  vccint_sys = xadc_getVccint();
  vccint_sys_mx = xadc_getVccint_mx();
  vccint_sys_mn = xadc_getVccint_mn();
  vccpint_sys = xadc_getVccpint();
  vccpint_sys_mn = xadc_getVccpint_mn();
  vccpint_sys_mx = xadc_getVccpint_mx();
  vccaux_sys = xadc_getVccaux();
  vccaux_sys_mn = xadc_getVccaux_mn();
  vccaux_sys_mx = xadc_getVccaux_mx();
  vccpaux_sys = xadc_getVccpaux();
  vccpaux_sys_mn = xadc_getVccpaux_mn();
  vccpaux_sys_mx = xadc_getVccpaux_mx();
  vccmem_sys = xadc_getVccMem();
}

void tecu_meas_1s(void) {
  // The stored maximum must be known before it may be raised: a failed read is
  // retried every second, and until then nothing is written back.
  if (!g_maxRead) {
    float stored = 0.0f;
    if (nvramst_get_maxTECU(&stored) == 0) {
      g_maxRead = true;
      // Stored in degrees, published with an offset of 40, so that -40 becomes 0 and 85 becomes
      // 125.
      lttecu_max = (uint8_t)satU(stored + 40.0f, 255);
    } else if (!g_maxLogged) {
      g_maxLogged = true;
      syslogx(SUP_ERR, "tecu_meas_1s: reading the maximum temperature failed, retrying every second");
    }
  }
  float v = U(18);
  float t;
  if (v < 0.1f || v > 4.9f) {
    g_tecuSensorError = true;
    // Replacement for a voltage outside 0.1 to 4.9 V: tecu_core becomes 60, and the error flag
    // keeps it out of the maximum.
    t = 20.0f;
  } else {
    g_tecuSensorError = false;
    t = board_sup_ptcLookup(v);
  }
  utecu_core = (uint16_t)satU(v * 1000.0f, 65535);
  tecu_core = (uint8_t)satU(t + 40.0f, 255);
  if (g_maxRead && !g_tecuSensorError && tecu_core > lttecu_max) {
    lttecu_max = tecu_core;
    float m = (float)lttecu_max - 40.0f;
    nvramst_set_maxTECU(&m);
  }
}

void ltecu_meas_1s(void) {
  if (!g_lifeRead) {
    uint32_t stored = 0;
    if (nvramst_get_lifeTime(&stored) == 0) {
      g_lifeRead = true;
      g_lifeSeconds = stored;
    } else if (!g_lifeLogged) {
      g_lifeLogged = true;
      syslogx(SUP_ERR, "ltecu_meas_1s: reading the life time failed, retrying every second");
    }
    // Counting from 0 before the read succeeds would overwrite the stored life time; seconds until
    // then are not counted.
    if (!g_lifeRead) return;
  }
  g_lifeSeconds++;
  // 360 s are a tenth of an hour: 5400 s give 15, that is 1.5 h.
  double tenths = std::trunc((double)g_lifeSeconds / 360.0);
  ltecu = tenths > 65535.0 ? 65535 : (uint16_t)tenths;
  nvramst_set_lifeTime(&g_lifeSeconds);
}

void board_sup_resetForTest(void) {
  g_pwrGood.store(1);
  b_pwr_good = 1;
  g_onCnt = 0;
  g_ubChannel = 16;
  g_lifeSeconds = 0;
  g_lifeRead = g_lifeLogged = g_maxRead = g_maxLogged = false;
  g_tecuSensorError = false;
  g_imuReady = false;
}
