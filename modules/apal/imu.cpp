// VRG720 IMU: board glue and register interface.
#include "modules/apal/imu.h"

#include <cstring>

#include "modules/apal/spi.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_util.h"
#include "platform/board/board_io.h"
#include "platform/rtos/rtos.h"

#define IMU_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)    // 147
#define IMU_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)  // 150

// The glue functions work on this one instance. The SPI functions also report their faults into
// it, whichever device record the register interface was called with.
vrg720_dev vrg720_Device;

namespace {

constexpr uint8_t kRegChipId = 0x00, kRegErr = 0x02, kRegPmu = 0x03, kRegGyrData = 0x0C;
constexpr uint8_t kRegAccConf = 0x40, kRegAccRange = 0x41, kRegGyrConf = 0x42, kRegGyrRange = 0x43;
constexpr uint8_t kRegIntData = 0x58, kRegCmd = 0x7E, kRegSpiDummy = 0x7F;
constexpr uint8_t kAccSuspend = 0x10, kAccNormal = 0x11, kAccLowPower = 0x12;
constexpr uint8_t kGyrSuspend = 0x14, kGyrNormal = 0x15, kGyrFastStartup = 0x17;
constexpr uint16_t kBurst = AXISPI_FIFO - 1;  // data bytes per read transfer

int8_t nullCheck(const vrg720_dev* dev) {
  return (dev == nullptr || dev->read == nullptr || dev->write == nullptr || dev->delay_ms == nullptr)
             ? VRG720_E_NULL_PTR
             : VRG720_OK;
}

// Sets both the wanted and the recorded (prev_) settings to the state assumed after a soft reset.
// The setters compare the two and skip fields that match, so the record has to agree with the chip
// or a needed change is left out.
void defaults(vrg720_dev* dev) {
  dev->accel_cfg = {kAccSuspend, 8, 3, 2};
  dev->prev_accel_cfg = dev->accel_cfg;
  dev->gyro_cfg = {kGyrSuspend, 8, 0, 2};
  dev->prev_gyro_cfg = dev->gyro_cfg;
}

// Keeps bit 7 of the accelerometer configuration in step with the wanted power mode. Low power
// sets it and zeroes registers 0x58 and 0x59; the other modes clear it, and write only if it was
// set.
int8_t underSampling(vrg720_dev* dev) {
  uint8_t v = 0;
  int8_t r = vrg720_get_regs(kRegAccConf, &v, 1, dev);
  if (r) return r;
  if (dev->accel_cfg.power == kAccLowPower) {
    v |= 0x80;
    r = vrg720_set_regs(kRegAccConf, &v, 1, dev);
    if (r) return r;
    uint8_t z[2] = {0, 0};
    return vrg720_set_regs(kRegIntData, z, 2, dev);
  }
  if (v & 0x80) {
    v &= 0x7F;
    return vrg720_set_regs(kRegAccConf, &v, 1, dev);
  }
  return VRG720_OK;
}

int8_t setAccelPwr(vrg720_dev* dev) {
  uint8_t p = dev->accel_cfg.power;
  // The three accelerometer commands are consecutive (0x10 to 0x12), so a range test covers them.
  // The gyroscope codes skip 0x16, which is why setGyroPwr compares them one by one.
  if (p < kAccSuspend || p > kAccLowPower) return VRG720_E_INVALID_CONFIG;
  if (p == dev->prev_accel_cfg.power) return VRG720_OK;
  // Bit 7 is adjusted before the power command goes out, and a failure here leaves the power mode
  // as it was.
  int8_t r = underSampling(dev);
  if (r) return r;
  r = vrg720_set_regs(kRegCmd, &p, 1, dev);
  if (r) return r;
  if (dev->prev_accel_cfg.power == kAccSuspend) dev->delay_ms(5);
  // Recorded only after the command succeeded and the start-up wait is over, so a failed switch is
  // tried again on the next call. vrg720_set_regs also reads this field to choose between single
  // and grouped writes.
  dev->prev_accel_cfg.power = p;
  return VRG720_OK;
}

int8_t setGyroPwr(vrg720_dev* dev) {
  uint8_t p = dev->gyro_cfg.power;
  if (p != kGyrSuspend && p != kGyrNormal && p != kGyrFastStartup) return VRG720_E_INVALID_CONFIG;
  if (p == dev->prev_gyro_cfg.power) return VRG720_OK;
  int8_t r = vrg720_set_regs(kRegCmd, &p, 1, dev);
  if (r) return r;
  // The wait depends on the mode being left: 80 ms out of suspend, 10 ms from fast start-up to
  // normal, none otherwise.
  if (dev->prev_gyro_cfg.power == kGyrSuspend)
    dev->delay_ms(80);
  else if (dev->prev_gyro_cfg.power == kGyrFastStartup && p == kGyrNormal)
    dev->delay_ms(10);
  dev->prev_gyro_cfg.power = p;
  return VRG720_OK;
}

// Reads the configuration and range registers as a pair, replaces only the fields that differ from
// the record, and writes them back one at a time. Rate 12 with bandwidth 2 gives 0x0C | 0x20 =
// 0x2C in the low seven bits; bit 7 stays as underSampling left it.
int8_t setAccelConf(vrg720_dev* dev) {
  uint8_t d[2];
  int8_t r = vrg720_get_regs(kRegAccConf, d, 2, dev);
  if (r) return r;
  const vrg720_cfg& c = dev->accel_cfg;
  // An out-of-range field ends the call before anything is written, so chip and record stay
  // unchanged.
  if (c.odr > 12 || c.bw > 7 || c.range > 12) return VRG720_E_OUT_OF_RANGE;
  if (c.odr != dev->prev_accel_cfg.odr) d[0] = (uint8_t)((d[0] & ~0x0F) | c.odr);
  if (c.bw != dev->prev_accel_cfg.bw) d[0] = (uint8_t)((d[0] & ~0x70) | (c.bw << 4));
  if (c.range != dev->prev_accel_cfg.range) d[1] = (uint8_t)((d[1] & ~0x0F) | c.range);
  r = vrg720_set_regs(kRegAccConf, &d[0], 1, dev);
  if (r) return r;
  // Each register's fields are recorded right after its own write. If the range write then fails,
  // the record still matches what reached the chip.
  dev->prev_accel_cfg.odr = c.odr;
  dev->prev_accel_cfg.bw = c.bw;
  r = vrg720_set_regs(kRegAccRange, &d[1], 1, dev);
  if (r) return r;
  dev->prev_accel_cfg.range = c.range;
  return VRG720_OK;
}

int8_t setGyroConf(vrg720_dev* dev) {
  uint8_t d[2];
  int8_t r = vrg720_get_regs(kRegGyrConf, d, 2, dev);
  if (r) return r;
  const vrg720_cfg& c = dev->gyro_cfg;
  if (c.odr > 13 || c.bw > 2 || c.range > 4) return VRG720_E_OUT_OF_RANGE;
  if (c.odr != dev->prev_gyro_cfg.odr) d[0] = (uint8_t)((d[0] & ~0x0F) | c.odr);
  // Bandwidth is written on each call, without comparing it with the record as the rate and range
  // are.
  d[0] = (uint8_t)((d[0] & ~0x30) | (c.bw << 4));
  if (c.range != dev->prev_gyro_cfg.range) d[1] = (uint8_t)((d[1] & ~0x07) | c.range);
  r = vrg720_set_regs(kRegGyrConf, &d[0], 1, dev);
  if (r) return r;
  dev->prev_gyro_cfg.odr = c.odr;
  dev->prev_gyro_cfg.bw = c.bw;
  r = vrg720_set_regs(kRegGyrRange, &d[1], 1, dev);
  if (r) return r;
  dev->prev_gyro_cfg.range = c.range;
  return VRG720_OK;
}

int8_t checkInvalidSettg(const vrg720_dev* dev) {
  uint8_t e = 0;
  int8_t r = vrg720_get_regs(kRegErr, &e, 1, dev);
  // The error code sits in bits 1 to 4: a register value of 0x04 gives code 2, the gyroscope
  // error. If the read failed, e is still 0 and the default branch returns the read error.
  switch ((e >> 1) & 0x0F) {
    case 1: return VRG720_E_ACCEL_ODR_BW_INVALID;
    case 2: return VRG720_E_GYRO_ODR_BW_INVALID;
    case 3: return VRG720_E_LWP_PRE_FLTR_INT_INVALID;
    case 7: return VRG720_E_LWP_PRE_FLTR_INVALID;
    default: return r;
  }
}

// One framed read of at most 15 bytes.
bool readBurst(uint8_t reg, uint8_t* data, uint16_t len) {
  // One buffer serves for sending and receiving. The byte clocked in while the address goes out
  // carries no data, so the reply starts at frame + 1. The caller must keep len at 15 or less, or
  // the copy runs past the frame.
  uint8_t frame[AXISPI_FIFO] = {0};
  frame[0] = (uint8_t)(reg | 0x80);
  bool ok = spi_IOWriteRead(VRG720_SPI_DEVICE, 3, frame, frame, (uint8_t)(len + 1)) != 0;
  if (ok) memcpy(data, frame + 1, len);
  return ok;
}

}  // namespace

int8_t vrg720_spi_read(uint8_t devAddr, uint8_t reg, uint8_t* data, uint16_t len) {
  if (devAddr != 0) {
    // Rejected arguments set the same fault bit as a failed transfer, so the bit can be set
    // without any bus activity.
    SYSLOGX_FLOOD(IMU_ERR, "VRG720 device address invalid (%u != %u)", devAddr, 0u);
    DiagBuff_Write(&vrg720_Device.faults, VRG720_FAULT_SPI, VRG720_FAULT_SPI);
    return -1;
  }
  if (data == nullptr || len == 0) {
    SYSLOGX_FLOOD(IMU_ERR, "VRG720 SPI read length invalid (%u)", len);
    DiagBuff_Write(&vrg720_Device.faults, VRG720_FAULT_SPI, VRG720_FAULT_SPI);
    return -1;
  }
  // Reads longer than one transfer go in bursts; the FIFO data register is read in
  // place, every other register range moves on with the bytes read.
  uint8_t r = reg & 0x7F;
  bool ok = true;
  for (uint16_t done = 0; done < len && ok;) {
    // A 32-byte read is split into bursts of 15, 15 and 2. The loop stops at the first failed
    // burst, so data may then be partly filled.
    uint16_t n = (uint16_t)(len - done) > kBurst ? kBurst : (uint16_t)(len - done);
    ok = readBurst(r, data + done, n);
    done = (uint16_t)(done + n);
    if (r != VRG720_REG_FIFO_DATA) r = (uint8_t)((r + n) & 0x7F);
  }
  DiagBuff_Write(&vrg720_Device.faults, ok ? 0 : VRG720_FAULT_SPI, VRG720_FAULT_SPI);
  return ok ? 0 : -1;
}

int8_t vrg720_spi_write(uint8_t devAddr, uint8_t reg, uint8_t* data, uint16_t len) {
  if (devAddr != 0) {
    SYSLOGX_FLOOD(IMU_ERR, "VRG720 device address invalid (%u != %u)", devAddr, 0u);
    DiagBuff_Write(&vrg720_Device.faults, VRG720_FAULT_SPI, VRG720_FAULT_SPI);
    return -1;
  }
  // Each byte needs an address of its own in the frame, so the 16-byte limit allows 8 data bytes.
  // Longer writes are refused, not split.
  if (data == nullptr || 2u * len > AXISPI_FIFO || len == 0) {
    SYSLOGX_FLOOD(IMU_ERR, "VRG720 SPI write FIFO size out of limit!");
    DiagBuff_Write(&vrg720_Device.faults, VRG720_FAULT_SPI, VRG720_FAULT_SPI);
    return -1;
  }
  uint8_t frame[AXISPI_FIFO];
  for (uint16_t i = 0; i < len; i++) {
    // Two zero bytes for register 0x58 become the frame 58 00 59 00. Bit 7 is masked off because a
    // set bit marks a read.
    frame[2 * i] = (uint8_t)((reg + i) & 0x7F);
    frame[2 * i + 1] = data[i];
  }
  bool ok = spi_IOWriteRead(VRG720_SPI_DEVICE, 3, frame, frame, (uint8_t)(2 * len)) != 0;
  DiagBuff_Write(&vrg720_Device.faults, ok ? 0 : VRG720_FAULT_SPI, VRG720_FAULT_SPI);
  return ok ? 0 : -1;
}

// The simulated board may say its chip needs none of the device's waits.
void vrg720_delay_ms(uint32_t ms) {
  // Rounds up by one tick, since the first tick of a delay may already be partly over. At 60 ticks
  // per second, 20 ms gives 1200 / 1000 + 1 = 2 ticks.
  if (board_imuWaits()) taskDelay((_Vx_ticks_t)(ms * (uint32_t)sysClkRateGet() / 1000u + 1u));
}

int8_t vrg720_get_regs(uint8_t reg, uint8_t* data, uint16_t len, const vrg720_dev* dev) {
  if (dev == nullptr || dev->read == nullptr) return VRG720_E_NULL_PTR;
  if (len == 0) return VRG720_E_READ_WRITE_LENGTH_INVALID;
  if (dev->interface == 1) reg |= 0x80;
  // The read function's own code is passed on unchanged, while vrg720_set_regs turns any write
  // failure into VRG720_E_COM_FAIL.
  return dev->read(dev->id, reg, data, len);
}

int8_t vrg720_set_regs(uint8_t reg, uint8_t* data, uint16_t len, const vrg720_dev* dev) {
  if (dev == nullptr || dev->write == nullptr) return VRG720_E_NULL_PTR;
  if (len == 0) return VRG720_E_READ_WRITE_LENGTH_INVALID;
  if (dev->interface == 1) reg &= 0x7F;
  // Decides from the recorded power modes, not the wanted ones. With neither sensor in normal
  // mode, registers are written singly with 1 ms after each; otherwise the block goes out in one
  // transfer followed by a single wait.
  bool normal = dev->prev_accel_cfg.power == kAccNormal || dev->prev_gyro_cfg.power == kGyrNormal;
  if (!normal) {
    for (uint16_t i = 0; i < len; i++) {
      if (dev->write(dev->id, (uint8_t)(reg + i), data + i, 1) != 0) return VRG720_E_COM_FAIL;
      if (dev->delay_ms) dev->delay_ms(1);
    }
    return VRG720_OK;
  }
  if (dev->write(dev->id, reg, data, len) != 0) return VRG720_E_COM_FAIL;
  if (dev->delay_ms) dev->delay_ms(1);
  return VRG720_OK;
}

int8_t vrg720_soft_reset(vrg720_dev* dev) {
  int8_t r = nullCheck(dev);
  if (r) return r;
  uint8_t cmd = 0xB6;
  r = vrg720_set_regs(kRegCmd, &cmd, 1, dev);
  dev->delay_ms(1);
  // On SPI a read of register 0x7F follows the reset, as it does at the start of vrg720_init,
  // before other registers are used.
  if (r == VRG720_OK && dev->interface == 1) {
    uint8_t d;
    r = vrg720_get_regs(kRegSpiDummy, &d, 1, dev);
  }
  // The reset discards the chip's settings, so the record is reset too. Callers must configure the
  // sensors and power them up again afterwards.
  if (r == VRG720_OK) defaults(dev);
  return r;
}

int8_t vrg720_init(vrg720_dev* dev) {
  int8_t r = nullCheck(dev);
  if (r) return r;
  uint64_t t0 = time_get_time_ms();
  uint8_t d;
  if (dev->interface == 1) {
    r = vrg720_get_regs(kRegSpiDummy, &d, 1, dev);
    if (r) return r;
  }
  // Cleared so that an identifier from an earlier run cannot pass the test when the reads fail.
  dev->chip_id = 0;
  int reads = 0;
  while (reads < 3 && dev->chip_id != VRG720_CHIP_ID) {
    dev->delay_ms(20);
    r = vrg720_get_regs(kRegChipId, &dev->chip_id, 1, dev);
    reads++;
  }
  syslogx(IMU_INFO, "vrg720_init: time  %d ms, tries left: %i", (int)(time_get_time_ms() - t0), 2 - reads);
  // Both tests are needed: r covers only the last read, and a read can succeed on the bus and
  // still return another identifier.
  if (r == VRG720_OK && dev->chip_id == VRG720_CHIP_ID) {
    dev->any_sig_sel = -1;
    return vrg720_soft_reset(dev);
  }
  return VRG720_E_DEV_NOT_FOUND;
}

int8_t vrg720_set_power_mode(vrg720_dev* dev) {
  int8_t r = nullCheck(dev);
  if (r) return r;
  r = setAccelPwr(dev);
  if (r) return r;
  return setGyroPwr(dev);
}

// Applies rates and ranges first, then power modes, and finally asks the chip whether it accepts
// the combination. The error register is read last so that it reflects the complete setting.
int8_t vrg720_set_sens_conf(vrg720_dev* dev) {
  int8_t r = nullCheck(dev);
  if (r) return r;
  if ((r = setAccelConf(dev)) != 0) return r;
  if ((r = setGyroConf(dev)) != 0) return r;
  if ((r = vrg720_set_power_mode(dev)) != 0) return r;
  return checkInvalidSettg(dev);
}

int8_t vrg720_get_sens_conf(vrg720_dev* dev) {
  int8_t r = nullCheck(dev);
  if (r) return r;
  uint8_t d[4];
  r = vrg720_get_regs(kRegAccConf, d, 4, dev);
  if (r) return r;
  // Only the wanted settings are updated. The power fields and the prev_ record keep their values.
  dev->accel_cfg.odr = d[0] & 0x0F;
  dev->accel_cfg.bw = (d[0] >> 4) & 0x07;
  dev->accel_cfg.range = d[1] & 0x0F;
  dev->gyro_cfg.odr = d[2] & 0x0F;
  dev->gyro_cfg.bw = (d[2] >> 4) & 0x03;
  dev->gyro_cfg.range = d[3] & 0x07;
  return VRG720_OK;
}

int8_t vrg720_get_power_mode(uint8_t* accelPower, uint8_t* gyroPower, const vrg720_dev* dev) {
  int8_t r = nullCheck(dev);
  if (r) return r;
  uint8_t v;
  r = vrg720_get_regs(kRegPmu, &v, 1, dev);
  if (r) return r;
  if (accelPower) *accelPower = (v >> 4) & 3u;
  if (gyroPower) *gyroPower = (v >> 2) & 3u;
  return VRG720_OK;
}

int8_t vrg720_get_sensor_data(uint8_t select, vrg720_sensor_data* accel, vrg720_sensor_data* gyro,
                              const vrg720_dev* dev) {
  if (nullCheck(dev)) return VRG720_E_NULL_PTR;
  uint8_t which = select & 3u;
  if (which == 0) return VRG720_E_INVALID_INPUT;
  if (((which & 1u) && accel == nullptr) || ((which & 2u) && gyro == nullptr)) return VRG720_E_NULL_PTR;
  // In select, bit 0 asks for acceleration, bit 1 for rotation rate and bit 2 for the sensor time.
  bool time = (select & 4u) != 0;
  uint8_t d[15] = {0};
  uint8_t reg;
  uint16_t len;
  if (which == 3) {
    reg = kRegGyrData;
    len = 12;
  } else if (which == 2) {
    reg = kRegGyrData;
    len = 6;
  } else {
    reg = 0x12;
    len = 6;
  }
  int8_t r;
  if (time && which != 2) {
    // The time registers directly follow the acceleration data, so one longer read covers both.
    // With both sensors that is 12 + 3 = 15 bytes, exactly one burst.
    r = vrg720_get_regs(reg, d, (uint16_t)(len + 3), dev);  // data up to 0x17, time 0x18..0x1A
  } else {
    r = vrg720_get_regs(reg, d, len, dev);
  }
  if (r) return r;
  uint32_t st = 0;
  if (time) {
    uint8_t t[3];
    if (which == 2) {
      // Gyroscope data ends at 0x11, short of the time registers, so the time takes a second
      // transfer and may be slightly later than the data.
      r = vrg720_get_regs(0x18, t, 3, dev);
      if (r) return r;
    } else {
      memcpy(t, d + len, 3);
    }
    st = (uint32_t)t[0] | ((uint32_t)t[1] << 8) | ((uint32_t)t[2] << 16);
  }
  auto s16 = [&](int i) { return (int16_t)(uint16_t)(d[i] | (d[i + 1] << 8)); };
  const int g0 = 0, a0 = which == 3 ? 6 : 0;
  if (which & 2u) *gyro = {s16(g0), s16(g0 + 2), s16(g0 + 4), st};
  if (which & 1u) *accel = {s16(a0), s16(a0 + 2), s16(a0 + 4), st};
  return VRG720_OK;
}

uint8_t vrg720_initialize(uint8_t enable) {
  vrg720_dev* dev = &vrg720_Device;
  // Cleared first, so vrg720_GetAccelGyro returns zeros until the whole bring-up has succeeded.
  dev->initialised = 0;
  DiagBuff_Initialize(&dev->faults);
  dev->enable = enable;
  // A disabled sensor counts as success here, yet vrg720_GetAccelGyro still returns 0 for it.
  if (!enable) return 1;
  dev->id = 0;
  dev->interface = 1;
  dev->read = vrg720_spi_read;
  dev->write = vrg720_spi_write;
  dev->delay_ms = vrg720_delay_ms;
  int8_t r = vrg720_init(dev);
  if (r) {
    SYSLOGX_FLOOD(IMU_ERR, "vrg720_init: failed rslt: %d", r);
    DiagBuff_Write(&dev->faults, VRG720_FAULT_DETECT, VRG720_FAULT_DETECT);
    return 0;
  }
  // The first pass changes only the power modes and waits for start-up. The second then sets rates
  // and ranges with both sensors already in normal mode.
  dev->accel_cfg.power = kAccNormal;
  dev->gyro_cfg.power = kGyrNormal;
  r = vrg720_set_sens_conf(dev);
  if (r) {
    SYSLOGX_FLOOD(IMU_ERR, "vrg720_set_sens_conf: power failed rslt: %d", r);
    return 0;
  }
  dev->accel_cfg.odr = 12;
  dev->accel_cfg.range = 12;
  dev->accel_cfg.bw = 2;
  dev->gyro_cfg.odr = 12;
  dev->gyro_cfg.range = 0;
  dev->gyro_cfg.bw = 2;
  r = vrg720_set_sens_conf(dev);
  if (r) {
    SYSLOGX_FLOOD(IMU_ERR, "vrg720_set_sens_conf: failed rslt: %d", r);
    return 0;
  }
  dev->initialised = 1;
  return 1;
}

uint8_t vrg720_GetAccelGyro(float* ax, float* ay, float* az, float* gx, float* gy, float* gz) {
  float* out[6] = {ax, ay, az, gx, gy, gz};
  auto zero = [&] {
    for (float* p : out)
      if (p) *p = 0.0f;
  };
  const vrg720_dev* dev = &vrg720_Device;
  if (!dev->enable || !dev->initialised) {
    zero();
    return 0;
  }
  vrg720_sensor_data a{}, g{};
  int8_t r = vrg720_get_sensor_data(3, &a, &g, dev);
  if (r) {
    SYSLOGX_FLOOD(IMU_ERR, "vrg720_get_sensor_data: failed rslt: %d", r);
    zero();
    return 0;
  }
  // The factors belong to the range codes set in vrg720_initialize (12 and 0) and must change with
  // them. 2048 counts give 1 g, and 164 counts give about 10 degrees per second.
  const float ka = 0.00048828125f, kg = 0.060975611f;
  // The negation is done in int, so a raw value of -32768 becomes +32768 without overflow.
  float v[6] = {a.z * ka, -a.x * ka, -a.y * ka, g.z * kg, -g.x * kg, -g.y * kg};
  for (int i = 0; i < 6; i++)
    if (out[i]) *out[i] = v[i];
  return 1;
}

uint32_t vrg720_getComFaults(void) {
  uint32_t errors = 0, tested = 0;
  DiagBuff_Read(&vrg720_Device.faults, 0xFFFFFFFFu, &errors, &tested);
  return errors;
}

uint8_t vrg720_getHWId(void) { return vrg720_Device.chip_id; }
