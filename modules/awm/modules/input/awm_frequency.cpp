// Frequency input types: velocity (0x05) and revolution (0x06) from a rotational-speed
// input. Neither has a gateway input, an adjustment or a raw getter.
#include <cstring>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"

namespace {

void storeRaw(awm_input_inst_t* in, float x, uint16_t code) { awm_store_raw16(&in->out, x, code); }

// Copies the bits, since out is an integer word that also carries the integer output types.
void storeF32(awm_input_inst_t* in, float v) { memcpy(&in->out, &v, 4); }

}  // namespace

// ------------------------------------------------------------------ 0x05 velocity
void* awm_0x05_velocity_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  // Flags 0 mean that a configured gateway address is only logged and the board channel is
  // measured.
  awm_input_inst_t* in = awm_input_setup(addr, raster, valueAddr, "awm_0x05_velocity_setupmeas", 0);
  if (in == nullptr) return nullptr;
  // The limits are in output units and are fixed here so that the step need not decode the type
  // for them. An f32 output also lands in the default case, but its step returns before the limits
  // are used.
  switch (awm_rd16(in->ds + 8)) {
    case AWM_S8:
      in->lower = -128.0f, in->upper = 127.0f;
      break;
    case AWM_U8:
      in->lower = 0.0f, in->upper = 255.0f;
      break;
    case AWM_S16:
      in->lower = -32768.0f, in->upper = 32767.0f;
      break;
    case AWM_U16:
      in->lower = 0.0f, in->upper = 65535.0f;
      break;
    case AWM_U32:
      // A float cannot hold 4294967295; its nearest value is 2^32. The same goes for 2^31 in the
      // default case.
      in->lower = 0.0f, in->upper = 4294967296.0f;
      break;
    default:
      in->lower = -2147483648.0f, in->upper = 2147483648.0f;
      break;
  }
  return in;
}

uint8_t awm_0x05_velocity_meas(void* p, uint32_t) {
  float x;
  uint8_t ret;
  awm_input_inst_t* in = awm_input_step(p, &x, "awm_0x05_velocity_meas", AWM_SC_NUM, &ret);
  if (in == nullptr) return ret;
  uint32_t sc = awm_input_sc(in);
  const uint8_t* ds = in->ds;
  if (sc >= 2) {
    storeRaw(in, x, AWM_S16);
    return 1;
  }
  // With k = 2, x0 = 100 and divisor 0.5, an input of 1100 gives 2 * 1000 / 500 = 4.
  float v = awm_rdf32(ds + AWM_05_K) * (x - awm_rdf32(ds + AWM_05_X0)) / (awm_rdf32(ds + AWM_05_C) * 1000.0f);
  uint16_t code = awm_rd16(ds + 8);
  if (code == AWM_F32) {
    storeF32(in, v);
    return 1;
  }
  // Scaling comes before limiting: v = 4 with factor 100 and offset 0 is 400, which a u8 output
  // holds at 255.
  float z = in->offset + in->factor * v;
  if (z > in->upper) z = in->upper;
  if (z < in->lower) z = in->lower;
  awm_out_integer(z, code, &in->out);
  return 1;
}

const awm_entry_t entry_0x05_velocity = {
    awm_input_ini,          [] { return (uint16_t)92; }, nullptr, awm_0x05_velocity_setupmeas,
    awm_0x05_velocity_meas, awm_input_latency,           awm_input_end, nullptr,
    nullptr,                awm_input_shutdown,          nullptr};

// ------------------------------------------------------------------ 0x06 revolution
void* awm_0x06_revolution_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  return awm_input_setup(addr, raster, valueAddr, "awm_0x06_revolution_setupmeas", 0);
}

// Sub-channels 2 and 3 store the input itself; 0 and 1 divide it by the dataset's divisor, so 1200
// with divisor 60 gives 20. An f32 output takes that quotient directly, and only integer outputs
// use the instance's factor and offset.
uint8_t awm_0x06_revolution_meas(void* p, uint32_t) {
  float x;
  uint8_t ret;
  awm_input_inst_t* in = awm_input_step(p, &x, "awm_0x06_revolution_meas", AWM_SC_SUBCHANNEL, &ret);
  if (in == nullptr) return ret;
  uint32_t sc = awm_input_sc(in);
  const uint8_t* ds = in->ds;
  if (sc >= 2) {
    storeRaw(in, x, AWM_U16);
    return 1;
  }
  float r = x / awm_rdf32(ds + AWM_06_N);
  uint16_t code = awm_rd16(ds + 8);
  if (code == AWM_F32)
    storeF32(in, r);
  else
    awm_out_integer(in->offset + in->factor * r, code, &in->out);
  return 1;
}

const awm_entry_t entry_0x06_revolution = {
    awm_input_ini,            [] { return (uint16_t)84; }, nullptr, awm_0x06_revolution_setupmeas,
    awm_0x06_revolution_meas, awm_input_latency,           awm_input_end, nullptr,
    nullptr,                  awm_input_shutdown,          nullptr};
