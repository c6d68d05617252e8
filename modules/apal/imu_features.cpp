// VRG720 chip features: step counter, FIFO, offsets, NVM, interrupt status, self test.
#include <cstring>

#include "modules/apal/imu.h"

namespace {

int8_t check(const vrg720_dev* dev) {
  return (dev == nullptr || dev->read == nullptr || dev->write == nullptr || dev->delay_ms == nullptr)
             ? VRG720_E_NULL_PTR
             : VRG720_OK;
}

int8_t setBits(uint8_t reg, uint8_t mask, uint8_t value, const vrg720_dev* dev) {
  uint8_t v;
  int8_t r = vrg720_get_regs(reg, &v, 1, dev);
  if (r) return r;
  v = (uint8_t)((v & ~mask) | (value & mask));
  return vrg720_set_regs(reg, &v, 1, dev);
}

int8_t readAccel(const vrg720_dev* dev, int16_t out[3]) {
  uint8_t d[6];
  int8_t r = vrg720_get_regs(0x12, d, 6, dev);
  if (r) return r;
  for (int i = 0; i < 3; i++) out[i] = (int16_t)(uint16_t)(d[2 * i] | (d[2 * i + 1] << 8));
  return VRG720_OK;
}

}  // namespace

int8_t vrg720_set_step_counter(uint8_t enable, const vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  return setBits(0x7B, 0x08, enable == 1 ? 0x08 : 0x00, dev);
}

int8_t vrg720_read_step_counter(uint16_t* count, const vrg720_dev* dev) {
  if (check(dev) || count == nullptr) return VRG720_E_NULL_PTR;
  uint8_t d[2];
  int8_t r = vrg720_get_regs(0x78, d, 2, dev);
  if (r == VRG720_OK) *count = (uint16_t)(d[0] | (d[1] << 8));
  return r;
}

int8_t vrg720_get_fifo_data(const vrg720_dev* dev) {
  if (check(dev)) return VRG720_E_NULL_PTR;
  vrg720_fifo_frame* fifo = static_cast<vrg720_fifo_frame*>(dev->fifo);
  if (fifo == nullptr || fifo->data == nullptr) return VRG720_E_NULL_PTR;
  fifo->accel_byte_start_idx = fifo->gyro_byte_start_idx = fifo->aux_byte_start_idx = 0;
  fifo->skipped_frame_count = 0;
  fifo->sensor_time = 0;
  uint8_t lv[2];
  int8_t r = vrg720_get_regs(0x22, lv, 2, dev);
  if (r) return r;
  uint16_t level = (uint16_t)(lv[0] | ((lv[1] & 0x07) << 8));
  uint16_t want = fifo->length < level ? fifo->length : level;
  if (fifo->fifo_time_enable && (uint32_t)want + 25 <= fifo->length) want = (uint16_t)(want + 25);
  fifo->length = want;
  if (want == 0) return VRG720_OK;
  return vrg720_get_regs(VRG720_REG_FIFO_DATA, fifo->data, want, dev);
}

int8_t vrg720_set_fifo_flush(const vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  uint8_t cmd = 0xB0;
  return vrg720_set_regs(0x7E, &cmd, 1, dev);
}

int8_t vrg720_set_fifo_config(uint8_t config, uint8_t enable, const vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  uint8_t bits = config & 0xFE;
  int8_t r = setBits(0x47, bits, enable == 1 ? bits : 0, dev);
  if (r) return r;
  uint8_t v;
  r = vrg720_get_regs(0x47, &v, 1, dev);
  vrg720_fifo_frame* fifo = static_cast<vrg720_fifo_frame*>(dev->fifo);
  if (r == VRG720_OK && fifo) {
    fifo->fifo_time_enable = (v >> 1) & 1u;
    fifo->fifo_header_enable = (v >> 4) & 1u;
    fifo->fifo_data_enable = v & 0xE0;
  }
  return r;
}

int8_t vrg720_set_fifo_down(uint8_t value, const vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  uint8_t v;
  int8_t r = vrg720_get_regs(0x45, &v, 1, dev);
  if (r) return r;
  v |= value;
  return vrg720_set_regs(0x45, &v, 1, dev);
}

int8_t vrg720_set_fifo_wm(uint8_t value, const vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  return vrg720_set_regs(0x46, &value, 1, dev);
}

int8_t vrg720_get_offsets(vrg720_offsets* off, const vrg720_dev* dev) {
  if (check(dev) || off == nullptr) return VRG720_E_NULL_PTR;
  uint8_t d[7];
  int8_t r = vrg720_get_regs(0x71, d, 7, dev);
  if (r) return r;
  off->off_acc_x = (int8_t)d[0];
  off->off_acc_y = (int8_t)d[1];
  off->off_acc_z = (int8_t)d[2];
  auto g = [&](int lo, int shift) {
    int16_t v = (int16_t)(d[lo] | (((d[6] >> shift) & 3) << 8));
    return (int16_t)(v & 0x200 ? v - 0x400 : v);  // 10-bit two's complement
  };
  off->off_gyro_x = g(3, 0);
  off->off_gyro_y = g(4, 2);
  off->off_gyro_z = g(5, 4);
  return VRG720_OK;
}

int8_t vrg720_update_nvm(const vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  int8_t r = setBits(0x6A, 0x02, 0x02, dev);
  if (r) return r;
  uint8_t cmd = 0xA0;
  r = vrg720_set_regs(0x7E, &cmd, 1, dev);
  if (r) return r;
  uint8_t st;
  r = vrg720_get_regs(0x1B, &st, 1, dev);
  if (r == VRG720_OK && !(st & 0x10)) dev->delay_ms(25);
  return r;
}

int8_t vrg720_get_int_status(uint8_t select, uint8_t* out, const vrg720_dev* dev) {
  if (check(dev) || out == nullptr) return VRG720_E_NULL_PTR;
  if (select == 15) return vrg720_get_regs(0x1C, out, 4, dev);
  for (uint8_t n = 0; n < 4; n++)
    if (select & (1u << n)) {
      int8_t r = vrg720_get_regs((uint8_t)(0x1C + n), &out[n], 1, dev);
      if (r) return r;
    }
  return VRG720_OK;
}

int8_t vrg720_perform_self_test(uint8_t select, vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  int8_t result;
  if (select == 1) {
    dev->accel_cfg.power = 0x11;
    dev->accel_cfg.range = 8;
    int8_t r = vrg720_set_sens_conf(dev);
    if (r) return r;
    uint8_t v = 0x2C;
    if ((r = vrg720_set_regs(0x40, &v, 1, dev)) != 0) return r;
    int16_t a[3], b[3];
    v = 0x0D;
    if ((r = vrg720_set_regs(0x6D, &v, 1, dev)) != 0) return r;
    dev->delay_ms(50);
    if ((r = readAccel(dev, a)) != 0) return r;
    v = 0x09;
    if ((r = vrg720_set_regs(0x6D, &v, 1, dev)) != 0) return r;
    dev->delay_ms(50);
    if ((r = readAccel(dev, b)) != 0) return r;
    result = 0;
    for (int i = 0; i < 3; i++)
      if ((int)b[i] - (int)a[i] < 8193) result = 2;
  } else if (select == 2) {
    dev->gyro_cfg.power = 0x15;
    int8_t r = vrg720_set_power_mode(dev);
    if (r) return r;
    if ((r = setBits(0x6D, 0x10, 0x10, dev)) != 0) return r;
    dev->delay_ms(15);
    dev->delay_ms(50);
    uint8_t st;
    if ((r = vrg720_get_regs(0x1B, &st, 1, dev)) != 0) return r;
    result = (st & 0x02) ? 0 : 1;
  } else {
    return VRG720_E_INVALID_INPUT;
  }
  int8_t r = vrg720_soft_reset(dev);
  return r ? r : result;
}
