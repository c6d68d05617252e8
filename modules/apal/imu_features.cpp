// VRG720 chip features: step counter, FIFO, offsets, NVM, interrupt status, self test.
#include <cstring>

#include "modules/apal/imu.h"

namespace {

// Checks all three function pointers together, so the functions below can call delay_ms without a
// test of their own.
int8_t check(const vrg720_dev* dev) {
  return (dev == nullptr || dev->read == nullptr || dev->write == nullptr || dev->delay_ms == nullptr)
             ? VRG720_E_NULL_PTR
             : VRG720_OK;
}

// Replaces only the bits in mask and keeps the rest of the register; value bits outside the mask
// are dropped. The read and the write are separate transfers, so two tasks changing the same
// register could lose one of the changes.
int8_t setBits(uint8_t reg, uint8_t mask, uint8_t value, const vrg720_dev* dev) {
  uint8_t v;
  int8_t r = vrg720_get_regs(reg, &v, 1, dev);
  if (r) return r;
  v = (uint8_t)((v & ~mask) | (value & mask));
  return vrg720_set_regs(reg, &v, 1, dev);
}

// Returns raw counts in the chip's own axes, without the scaling and axis change of
// vrg720_GetAccelGyro.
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
  // Only the value 1 switches the counter on; any other value switches it off.
  return setBits(0x7B, 0x08, enable == 1 ? 0x08 : 0x00, dev);
}

int8_t vrg720_read_step_counter(uint16_t* count, const vrg720_dev* dev) {
  if (check(dev) || count == nullptr) return VRG720_E_NULL_PTR;
  uint8_t d[2];
  int8_t r = vrg720_get_regs(0x78, d, 2, dev);
  if (r == VRG720_OK) *count = (uint16_t)(d[0] | (d[1] << 8));
  return r;
}

// Fills the caller's buffer from the chip and rewinds the three extraction positions, so records
// not yet extracted from the previous read are lost.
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
  // The fill level has 11 bits: 0x2C and 0x01 give 300 bytes.
  uint16_t level = (uint16_t)(lv[0] | ((lv[1] & 0x07) << 8));
  uint16_t want = fifo->length < level ? fifo->length : level;
  // The extra bytes leave room for a sensor time frame after the data, and are requested only if
  // the buffer holds them. At level 300 a 1024-byte buffer reads 325 bytes, a 310-byte buffer 300.
  if (fifo->fifo_time_enable && (uint32_t)want + 25 <= fifo->length) want = (uint16_t)(want + 25);
  // length now holds the bytes to read and no longer the buffer size. The caller must set it again
  // before the next call, or later reads stay limited to this amount.
  fifo->length = want;
  // An empty FIFO is a success. Without this return, vrg720_get_regs would reject the zero length.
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
  // Bit 0 is masked off, so a request for it has no effect. Bits not named in config keep their
  // setting.
  uint8_t bits = config & 0xFE;
  int8_t r = setBits(0x47, bits, enable == 1 ? bits : 0, dev);
  if (r) return r;
  uint8_t v;
  // The register is read back because the call may have changed only some of its bits. The
  // descriptor needs the full result: the frame walker relies on it to know whether headers are
  // present and which sensors each frame holds.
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
    // Each gyroscope offset has its low byte in a register of its own and its top two bits in the
    // shared seventh one. Low byte 0xD4 with top bits 2 gives 0x2D4 = 724, and 724 - 1024 = -300.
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
  // The enable bit in 0x6A is set before the command is sent.
  int8_t r = setBits(0x6A, 0x02, 0x02, dev);
  if (r) return r;
  uint8_t cmd = 0xA0;
  r = vrg720_set_regs(0x7E, &cmd, 1, dev);
  if (r) return r;
  uint8_t st;
  r = vrg720_get_regs(0x1B, &st, 1, dev);
  // The status is read once, and a clear bit 4 leads to a single 25 ms wait. A return of VRG720_OK
  // means that the transfers succeeded; the status is not read again.
  if (r == VRG720_OK && !(st & 0x10)) dev->delay_ms(25);
  return r;
}

int8_t vrg720_get_int_status(uint8_t select, uint8_t* out, const vrg720_dev* dev) {
  if (check(dev) || out == nullptr) return VRG720_E_NULL_PTR;
  // All four registers come in one transfer. Any other selection reads them singly into out[n],
  // leaves unselected entries untouched, and with no bit set does nothing and succeeds.
  if (select == 15) return vrg720_get_regs(0x1C, out, 4, dev);
  for (uint8_t n = 0; n < 4; n++)
    if (select & (1u << n)) {
      int8_t r = vrg720_get_regs((uint8_t)(0x1C + n), &out[n], 1, dev);
      if (r) return r;
    }
  return VRG720_OK;
}

// Returns 0 for a pass, 2 for a failed accelerometer, 1 for a failed gyroscope and negative values
// for errors. A completed test ends in a soft reset, which leaves both sensors suspended with
// default settings, so the caller must configure them again.
int8_t vrg720_perform_self_test(uint8_t select, vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  int8_t result;
  if (select == 1) {
    dev->accel_cfg.power = 0x11;
    dev->accel_cfg.range = 8;
    int8_t r = vrg720_set_sens_conf(dev);
    if (r) return r;
    uint8_t v = 0x2C;
    // Written past the prev_ record, which therefore does not know this value. The soft reset at
    // the end brings record and chip together again.
    if ((r = vrg720_set_regs(0x40, &v, 1, dev)) != 0) return r;
    int16_t a[3], b[3];
    v = 0x0D;
    if ((r = vrg720_set_regs(0x6D, &v, 1, dev)) != 0) return r;
    dev->delay_ms(50);
    if ((r = readAccel(dev, a)) != 0) return r;
    // Differs from the first excitation value only in bit 2. The two readings are compared with
    // each other, so a constant offset cancels out.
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
  // A failed reset takes precedence over the test result, because the state of the chip is then
  // unknown.
  int8_t r = vrg720_soft_reset(dev);
  return r ? r : result;
}

// ------------------------------------------------------------ interrupt engines
namespace {

// Indexed by interrupt type, with no entry for type 13. vrg720_set_int_config calls the mapping
// functions only for types up to 12.
const uint8_t int_mask_lookup_table[13] = {0x04, 0x04, 0x01, 0x10, 0x20, 0x40, 0x80,
                                           0x02, 0x01, 0x08, 0x08, 0x02, 0x04};

// Takes n bits of v starting at bit lo: bitsOf(0x2C, 2, 3) is 0x0B & 7 = 3. The result is one
// byte, so n may be at most 8.
inline uint8_t bitsOf(uint32_t v, int lo, int n) { return (uint8_t)((v >> lo) & ((1u << n) - 1u)); }

int8_t pinConfig(const vrg720_int_settg* s, const vrg720_dev* dev) {
  uint16_t p = s->pin;
  // The register holds the four pin settings in the reverse order of the pin word: bit 0 moves to
  // bit 3, bit 1 to bit 2 and so on, so 0x03 becomes 0x0C.
  uint8_t four = (uint8_t)(((p & 1u) << 3) | (((p >> 1) & 1u) << 2) | (((p >> 2) & 1u) << 1) | ((p >> 3) & 1u));
  int8_t r = s->channel == 1 ? setBits(0x53, 0x0F, four, dev) : setBits(0x53, 0xF0, (uint8_t)(four << 4), dev);
  if (r) return r;
  uint8_t inBit = s->channel == 1 ? 0x10 : 0x20;
  // The latch duration in the low four bits is common to both pins, so the last call decides it
  // for INT1 and INT2 alike.
  return setBits(0x54, (uint8_t)(inBit | 0x0F), (uint8_t)((((p >> 4) & 1u) ? inBit : 0) | bitsOf(p, 5, 4)), dev);
}

int8_t mapFeature(const vrg720_int_settg* s, const vrg720_dev* dev) {
  uint8_t m = int_mask_lookup_table[s->type];
  uint8_t on1, on2;
  switch (s->channel) {
    case 0: on1 = 0, on2 = 0; break;
    case 1: on1 = 1, on2 = 0; break;
    case 2: on1 = 0, on2 = 1; break;
    case 3: on1 = 1, on2 = 1; break;
    default: return VRG720_E_OUT_OF_RANGE;
  }
  // Both mapping registers are written on each call, one per pin. This also removes the interrupt
  // from a pin it is no longer meant for; channel 0 removes it from both.
  int8_t r = setBits(0x55, m, on1 ? m : 0, dev);
  if (r) return r;
  return setBits(0x57, m, on2 ? m : 0, dev);
}

int8_t mapHardware(const vrg720_int_settg* s, const vrg720_dev* dev) {
  uint8_t m = int_mask_lookup_table[s->type];
  uint8_t v = 0;
  // Both pins share one register here, INT1 in the high half and INT2 in the low half. A mask of
  // 0x02 on both pins gives 0x22, so these types need masks that fit in four bits.
  if (s->channel == 1 || s->channel == 3) v |= (uint8_t)(m << 4);
  if (s->channel == 2 || s->channel == 3) v |= m;
  if (s->channel > 3) return VRG720_E_OUT_OF_RANGE;
  return setBits(0x56, (uint8_t)(m | (m << 4)), v, dev);
}

int8_t writeReg(uint8_t reg, uint8_t v, const vrg720_dev* dev) { return vrg720_set_regs(reg, &v, 1, dev); }

}  // namespace

// Sets the enable bits, then the pin, then the mapping, and last the parameters of the type. Type
// 13 gets only the pin settings, and types from 14 on are ignored with a success code.
int8_t vrg720_set_int_config(const vrg720_int_settg* s, vrg720_dev* dev) {
  if (check(dev) || s == nullptr) return VRG720_E_NULL_PTR;
  if (s->type >= 14) return VRG720_OK;
  uint16_t p = s->p;
  uint8_t b0 = (uint8_t)p, b1 = (uint8_t)(p >> 8), b2 = s->b2;
  int8_t r = VRG720_OK;
  // Keeps the first error. The argument is evaluated before the test, so later steps in the same
  // block still go out on the bus; the return after the mapping is what stops the parameter block.
  auto run = [&](int8_t x) {
    if (r == VRG720_OK) r = x;
  };
  switch (s->type) {
    case 0:
      // Types 0 and 1 share these three enable bits, so configuring one replaces the other, and
      // any_sig_sel notes which is active. For type 0, p = 0x0B has bit 0 set and bits 1 to 3
      // equal to 5, so 5 is written.
      run(setBits(0x50, 0x07, (p & 1u) ? bitsOf(p, 1, 3) : 0, dev));
      dev->any_sig_sel = (p & 1u) ? 0 : -1;
      break;
    case 1:
      run(setBits(0x50, 0x07, (p >> 5) & 1u ? 0x07 : 0, dev));
      dev->any_sig_sel = (p >> 5) & 1u ? 1 : -1;
      break;
    case 2: run(setBits(0x52, 0x08, (uint8_t)((p & 1u) << 3), dev)); break;
    case 3: run(setBits(0x50, 0x10, (uint8_t)(((p >> 11) & 1u) << 4), dev)); break;
    case 4: run(setBits(0x50, 0x20, (uint8_t)(((p >> 11) & 1u) << 5), dev)); break;
    case 5: run(setBits(0x50, 0x40, (uint8_t)((b2 & 1u) << 6), dev)); break;
    case 6: run(setBits(0x50, 0x80, (uint8_t)(((p >> 11) & 1u) << 7), dev)); break;
    case 7: run(setBits(0x51, 0x07, bitsOf(b0, 0, 3), dev)); break;
    case 8: run(setBits(0x51, 0x08, (uint8_t)(((b2 >> 4) & 1u) << 3), dev)); break;
    case 9: run(setBits(0x52, 0x07, bitsOf(p, 0, 3), dev)); break;
    case 10: run(setBits(0x51, 0x10, 0x10, dev)); break;
    case 11: run(setBits(0x51, 0x20, s->fifo_full ? 0x20 : 0, dev)); break;
    case 12: run(setBits(0x51, 0x40, s->fifo_wm ? 0x40 : 0, dev)); break;
    default: break;
  }
  run(pinConfig(s, dev));
  if (s->type <= 9)
    run(mapFeature(s, dev));
  else if (s->type <= 12)
    run(mapHardware(s, dev));
  if (r) return r;
  switch (s->type) {
    case 0:
      run(setBits(0x59, 0x80, (uint8_t)(((p >> 6) & 1u) << 7), dev));
      run(setBits(0x5F, 0x03, bitsOf(p, 4, 2), dev));
      // Register 0x60 also serves type 1, so the type configured last decides its content.
      run(writeReg(0x60, b1, dev));
      break;
    case 1:
      run(setBits(0x59, 0x80, (uint8_t)(((p >> 4) & 1u) << 7), dev));
      run(writeReg(0x60, b1, dev));
      run(setBits(0x62, 0x3E,
                  (uint8_t)((bitsOf(p, 0, 2) << 2) | (bitsOf(p, 2, 2) << 4) | (((p >> 5) & 1u) << 1)), dev));
      break;
    case 2: {
      static const uint8_t kModes[3][2] = {{0x15, 0x03}, {0x2D, 0x00}, {0x1D, 0x07}};
      uint8_t mode = bitsOf(p, 6, 2);
      // Modes 0 to 2 overwrite both registers completely with a fixed pair. That also clears bit 3
      // of 0x7B, the bit vrg720_set_step_counter sets, so the counter has to be enabled after
      // this. Mode 3 takes its values from p and keeps the other bits.
      if (mode < 3) {
        uint8_t d[2] = {kModes[mode][0], kModes[mode][1]};
        run(writeReg(0x7A, d[0], dev));
        run(writeReg(0x7B, d[1], dev));
      } else {
        run(setBits(0x7A, 0x1F, (uint8_t)((bitsOf(p, 1, 2) << 3) | bitsOf(p, 3, 3)), dev));
        run(setBits(0x7B, 0x07, bitsOf(p, 8, 3), dev));
      }
      break;
    }
    case 3:
    case 4: {
      run(setBits(0x58, 0x08, (uint8_t)(((p >> 10) & 1u) << 3), dev));
      // Types 3 and 4 share these registers, but only type 3 owns the low three bits of 0x63, so
      // type 4 leaves them alone. For type 3, p = 0x8A5 writes 0x41 to 0x63 and 5 to 0x64.
      uint8_t mask = (uint8_t)(0xC0 | (s->type == 3 ? 0x07 : 0));
      uint8_t v = (uint8_t)((((p >> 5) & 1u) << 6) | (((p >> 6) & 1u) << 7) | (s->type == 3 ? bitsOf(p, 7, 3) : 0));
      run(setBits(0x63, mask, v, dev));
      run(setBits(0x64, 0x1F, bitsOf(p, 0, 5), dev));
      break;
    }
    case 5:
      run(writeReg(0x65, (uint8_t)p, dev));
      // The fields land where they were in the word, so 0x66 receives the high byte of p.
      run(writeReg(0x66, (uint8_t)(bitsOf(p, 8, 6) | (((p >> 14) & 1u) << 6) | (((p >> 15) & 1u) << 7)), dev));
      break;
    case 6:
      run(setBits(0x67, 0x3F, bitsOf(p, 0, 6), dev));
      run(setBits(0x68, 0x37, (uint8_t)(bitsOf(p, 6, 3) | (bitsOf(p, 9, 2) << 4)), dev));
      break;
    case 7:
      // Types 7 and 8 share bit 7 of 0x58, where the last call wins. They also share 0x5C, but in
      // separate fields that the masks keep apart.
      run(setBits(0x58, 0x80, (uint8_t)(((b0 >> 5) & 1u) << 7), dev));
      run(setBits(0x5C, 0xC0, (uint8_t)(bitsOf(b0, 3, 2) << 6), dev));
      run(writeReg(0x5D, b2, dev));
      run(writeReg(0x5E, b1, dev));
      break;
    case 8:
      run(setBits(0x58, 0x80, (uint8_t)(((b2 >> 3) & 1u) << 7), dev));
      run(writeReg(0x5A, b0, dev));
      run(writeReg(0x5B, b1, dev));
      run(setBits(0x5C, 0x07, bitsOf(b2, 0, 3), dev));
      break;
    case 9:
      run(setBits(0x59, 0x80, (uint8_t)(((p >> 10) & 1u) << 7), dev));
      // The upper six bits of 0x5F belong to this type and the lower two to type 0; likewise bit 0
      // of 0x62 is separate from the fields of type 1. Masked writes let both settings stand.
      run(setBits(0x5F, 0xFC, (uint8_t)(bitsOf(p, 3, 6) << 2), dev));
      run(setBits(0x62, 0x01, (uint8_t)((p >> 9) & 1u), dev));
      run(writeReg(0x61, (uint8_t)s->p2, dev));
      break;
    default: break;
  }
  return r;
}

// ------------------------------------------------------------ offsets
int8_t vrg720_set_offsets(const vrg720_foc_conf* conf, const vrg720_offsets* off, const vrg720_dev* dev) {
  if (check(dev) || conf == nullptr || off == nullptr) return VRG720_E_NULL_PTR;
  uint8_t d[7];
  d[0] = (uint8_t)off->off_acc_x;
  d[1] = (uint8_t)off->off_acc_y;
  d[2] = (uint8_t)off->off_acc_z;
  d[3] = (uint8_t)off->off_gyro_x;
  d[4] = (uint8_t)off->off_gyro_y;
  d[5] = (uint8_t)off->off_gyro_z;
  // The inverse of vrg720_get_offsets: -300 is split into low byte 0xD4 and top bits 2. Gyroscope
  // offsets must lie within -512 to 511, or their upper bits are lost. The two enable bits live in
  // the same register, so each call sets them from conf as well.
  d[6] = (uint8_t)(((off->off_gyro_x >> 8) & 3) | (((off->off_gyro_y >> 8) & 3) << 2) |
                   (((off->off_gyro_z >> 8) & 3) << 4) | ((conf->acc_off_en & 1u) << 6) |
                   ((conf->gyro_off_en & 1u) << 7));
  return vrg720_set_regs(0x71, d, 7, dev);
}

int8_t vrg720_start_foc(const vrg720_foc_conf* conf, vrg720_offsets* off, const vrg720_dev* dev) {
  if (check(dev) || conf == nullptr || off == nullptr) return VRG720_E_NULL_PTR;
  int8_t r = setBits(0x77, 0xC0, (uint8_t)(((conf->acc_off_en & 1u) << 6) | ((conf->gyro_off_en & 1u) << 7)), dev);
  if (r) return r;
  // Gyroscope on with axis targets 3, 3 and 1 gives 0x40 | 0x30 | 0x0C | 0x01 = 0x7D. This must be
  // in place before the start command below.
  uint8_t cfg = (uint8_t)(((conf->foc_gyr_en & 1u) << 6) | ((conf->foc_acc_x & 3u) << 4) |
                          ((conf->foc_acc_y & 3u) << 2) | (conf->foc_acc_z & 3u));
  if ((r = vrg720_set_regs(0x69, &cfg, 1, dev)) != 0) return r;
  uint8_t cmd = 0x03;
  if ((r = vrg720_set_regs(0x7E, &cmd, 1, dev)) != 0) return r;
  // Polls bit 3 of the status up to 11 times with 25 ms after each miss, so the call can block the
  // task for about 275 ms.
  for (int i = 0; i < 11; i++) {
    uint8_t st = 0;
    if ((r = vrg720_get_regs(0x1B, &st, 1, dev)) != 0) return r;
    if (st & 0x08) {
      if ((r = vrg720_get_offsets(off, dev)) != 0) return r;
      // The sample is read and dropped; only the result of the transfer is returned.
      uint8_t data[12];
      return vrg720_get_regs(0x0C, data, 12, dev);
    }
    dev->delay_ms(25);
  }
  // Time-out: the ready bit did not appear. The value has no name among the error codes in the
  // header, and off is left unchanged.
  return -11;
}

// ------------------------------------------------------------ auxiliary interface
namespace {

bool auxEnabled(const vrg720_dev* dev) { return (dev->aux_cfg & 1u) != 0; }
uint16_t auxBurst(const vrg720_dev* dev) {
  static const uint16_t kBurst[4] = {1, 2, 6, 8};
  return kBurst[(dev->aux_cfg >> 2) & 3u];
}

}  // namespace

int8_t vrg720_config_aux_mode(const vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  // The 7-bit address occupies bits 1 to 7 of the register, so 0x10 is written as 0x20.
  uint8_t addr = (uint8_t)(dev->aux_addr << 1);
  int8_t r = vrg720_set_regs(0x4B, &addr, 1, dev);
  if (r) return r;
  // Manual mode goes to bit 7 and the burst code to bits 0 and 1: aux_cfg = 0x0F gives 0x83.
  r = setBits(0x4C, 0x83, (uint8_t)((((dev->aux_cfg >> 1) & 1u) << 7) | ((dev->aux_cfg >> 2) & 3u)), dev);
  dev->delay_ms(10);
  return r;
}

int8_t vrg720_aux_init(const vrg720_dev* dev) {
  if (int8_t r = check(dev)) return r;
  if (!auxEnabled(dev)) return VRG720_E_INVALID_INPUT;
  uint8_t cmd = 0x19;
  int8_t r = vrg720_set_regs(0x7E, &cmd, 1, dev);
  if (r) return r;
  // The interface gets 1 ms after its power command before it is enabled and configured.
  dev->delay_ms(1);
  if ((r = setBits(0x6B, 0x20, 0x20, dev)) != 0) return r;
  return vrg720_config_aux_mode(dev);
}

int8_t vrg720_aux_read(uint8_t reg, uint8_t* data, uint16_t len, const vrg720_dev* dev) {
  if (check(dev) || data == nullptr) return VRG720_E_NULL_PTR;
  if (!auxEnabled(dev)) return VRG720_E_INVALID_INPUT;
  uint16_t burst = auxBurst(dev);
  for (uint16_t done = 0; done < len;) {
    uint8_t r0 = (uint8_t)(reg + done);
    if (vrg720_set_regs(0x4D, &r0, 1, dev) != 0) return VRG720_E_COM_FAIL;
    dev->delay_ms(10);
    uint8_t tmp[8];
    // A full burst is fetched each time and only the wanted part copied. Ten bytes with a burst of
    // 8 take two rounds, the second keeping 2 bytes, so sensor registers beyond the requested
    // range are read too.
    if (vrg720_get_regs(0x04, tmp, burst, dev) != 0) return VRG720_E_COM_FAIL;
    uint16_t n = (uint16_t)(len - done) < burst ? (uint16_t)(len - done) : burst;
    memcpy(data + done, tmp, n);
    done = (uint16_t)(done + n);
  }
  return VRG720_OK;
}

int8_t vrg720_aux_write(uint8_t reg, const uint8_t* data, uint16_t len, const vrg720_dev* dev) {
  if (check(dev) || data == nullptr) return VRG720_E_NULL_PTR;
  if (!auxEnabled(dev)) return VRG720_E_INVALID_INPUT;
  for (uint16_t i = 0; i < len; i++) {
    uint8_t v = data[i], r0 = (uint8_t)(reg + i);
    // The data byte goes out before its target address, with 10 ms after each. Every byte thus
    // takes at least 20 ms, and the calling task is held for all of them.
    if (vrg720_set_regs(0x4F, &v, 1, dev) != 0) return VRG720_E_COM_FAIL;
    dev->delay_ms(10);
    if (vrg720_set_regs(0x4E, &r0, 1, dev) != 0) return VRG720_E_COM_FAIL;
    dev->delay_ms(10);
  }
  return VRG720_OK;
}

int8_t vrg720_set_aux_auto_mode(const uint8_t* reg, vrg720_dev* dev) {
  if (check(dev) || reg == nullptr) return VRG720_E_NULL_PTR;
  if (!auxEnabled(dev)) return VRG720_E_INVALID_INPUT;
  // reg points to a single register number. The cast only satisfies the signature;
  // vrg720_spi_write does not modify the buffer.
  int8_t r = vrg720_set_regs(0x4D, const_cast<uint8_t*>(reg), 1, dev);
  if (r) return r;
  if ((r = setBits(0x44, 0x0F, (uint8_t)(dev->aux_cfg >> 4), dev)) != 0) return r;
  // Has to happen before vrg720_config_aux_mode, which derives the chip's mode bit from this
  // field.
  dev->aux_cfg &= (uint8_t)~0x02u;  // leave manual mode
  return vrg720_config_aux_mode(dev);
}

int8_t vrg720_read_aux_data_auto_mode(uint8_t* data, const vrg720_dev* dev) {
  if (check(dev) || data == nullptr) return VRG720_E_NULL_PTR;
  // Refused while manual mode is set. On success eight bytes are stored whatever the burst code,
  // so data must have room for them.
  if (!auxEnabled(dev) || (dev->aux_cfg & 0x02)) return VRG720_E_INVALID_INPUT;
  return vrg720_get_regs(0x04, data, 8, dev);
}

// ------------------------------------------------------------ FIFO frames
namespace {

enum Sensor { kAux = 0, kGyro = 1, kAcc = 2 };

// Walks the FIFO buffer from *idx and copies up to `want` records of one sensor into
// sink(i, bytes); returns the number copied. Every length is checked against the
// bytes read, so a truncated last frame is never read past.
template <typename Sink>
uint8_t walk(vrg720_fifo_frame* f, uint16_t* idx, Sensor which, uint8_t want, Sink sink) {
  uint8_t found = 0;
  // Each sensor has its own position in the same buffer, so the three extract functions can be
  // called in any order, and each walk passes over the other sensors' records.
  uint16_t i = *idx;
  const uint16_t end = f->length;
  while (found < want && i < end) {
    bool aux, gyro, acc;
    if (f->fifo_header_enable) {
      uint8_t h = f->data[i];
      // The position stays on this byte, so further calls stop here again and find nothing.
      if (h == 0x80) break;  // end of valid data
      if (h == 0x40 || h == 0x48) {
        if (i + 2u > end) break;
        // The count replaces the previous one and is not added up. A 0x48 frame has the same
        // length, and its second byte is skipped.
        if (h == 0x40) f->skipped_frame_count = f->data[i + 1];
        i = (uint16_t)(i + 2);
        continue;
      }
      if (h == 0x44) {
        if (i + 4u > end) break;
        // The time is stored only when a walk gets this far. A call that reaches its wanted count
        // earlier leaves the field as it was.
        f->sensor_time = (uint32_t)f->data[i + 1] | ((uint32_t)f->data[i + 2] << 8) | ((uint32_t)f->data[i + 3] << 16);
        i = (uint16_t)(i + 4);
        continue;
      }
      // Only bits 2 to 4 may vary, one per sensor. 0x8C passes and announces gyroscope and
      // accelerometer data, 12 bytes in all.
      if ((h & 0xE3) != 0x80) break;  // not a data frame: nothing further can be trusted
      acc = h & 0x04;
      gyro = h & 0x08;
      aux = h & 0x10;
      i++;
    } else {
      aux = f->fifo_data_enable & 0x20;
      acc = f->fifo_data_enable & 0x40;
      gyro = f->fifo_data_enable & 0x80;
      // Without headers and with no sensor enabled the frame size would be 0, and the loop would
      // never advance.
      if (!aux && !acc && !gyro) break;
    }
    uint16_t size = (uint16_t)((aux ? 8 : 0) + (gyro ? 6 : 0) + (acc ? 6 : 0));
    if (i + (uint32_t)size > end) break;
    // Inside a frame the order is fixed: auxiliary 8 bytes, gyroscope 6, accelerometer 6. The
    // offset therefore moves past each sensor present, even if it is not the one wanted.
    uint16_t at = i;
    bool has = false;
    if (aux) {
      if (which == kAux) has = true, sink(found, f->data + at);
      at = (uint16_t)(at + 8);
    }
    if (gyro) {
      if (which == kGyro) has = true, sink(found, f->data + at);
      at = (uint16_t)(at + 6);
    }
    if (acc && which == kAcc) has = true, sink(found, f->data + at);
    // A frame without the wanted sensor is stepped over and does not count, so the records in the
    // output have no gaps.
    if (has) found++;
    i = (uint16_t)(i + size);
  }
  *idx = i;
  return found;
}

vrg720_sensor_data axes(const uint8_t* d) {
  auto s16 = [d](int k) { return (int16_t)(uint16_t)(d[k] | (d[k + 1] << 8)); };
  // The time is set to 0 because FIFO records carry none; it arrives in a frame of its own and
  // goes into the descriptor.
  return vrg720_sensor_data{s16(0), s16(2), s16(4), 0};
}

}  // namespace

// Works only on the buffer, without bus access. out needs room for *count records on entry. Asking
// for 10 when 4 remain returns 4 in *count, and the next call returns 0.
int8_t vrg720_extract_accel(vrg720_sensor_data* out, uint8_t* count, const vrg720_dev* dev) {
  if (dev == nullptr || dev->fifo == nullptr || out == nullptr || count == nullptr) return VRG720_E_NULL_PTR;
  auto* f = static_cast<vrg720_fifo_frame*>(dev->fifo);
  if (f->data == nullptr) return VRG720_E_NULL_PTR;
  *count = walk(f, &f->accel_byte_start_idx, kAcc, *count, [&](uint8_t n, const uint8_t* d) { out[n] = axes(d); });
  return VRG720_OK;
}

int8_t vrg720_extract_gyro(vrg720_sensor_data* out, uint8_t* count, const vrg720_dev* dev) {
  if (dev == nullptr || dev->fifo == nullptr || out == nullptr || count == nullptr) return VRG720_E_NULL_PTR;
  auto* f = static_cast<vrg720_fifo_frame*>(dev->fifo);
  // The buffer must be the one filled by vrg720_get_fifo_data, since the walk trusts length as the
  // number of bytes in it.
  if (f->data == nullptr) return VRG720_E_NULL_PTR;
  *count = walk(f, &f->gyro_byte_start_idx, kGyro, *count, [&](uint8_t n, const uint8_t* d) { out[n] = axes(d); });
  return VRG720_OK;
}

int8_t vrg720_extract_aux(vrg720_aux_fifo_data* out, uint8_t* count, const vrg720_dev* dev) {
  if (dev == nullptr || dev->fifo == nullptr || out == nullptr || count == nullptr) return VRG720_E_NULL_PTR;
  auto* f = static_cast<vrg720_fifo_frame*>(dev->fifo);
  // Auxiliary records are copied as raw bytes, since their layout depends on the attached sensor.
  if (f->data == nullptr) return VRG720_E_NULL_PTR;
  *count = walk(f, &f->aux_byte_start_idx, kAux, *count,
                [&](uint8_t n, const uint8_t* d) { memcpy(out[n].data, d, 8); });
  return VRG720_OK;
}
