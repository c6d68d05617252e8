// Gateway inputs (one ViviDiro subscription per configured signal input of a module),
// board channels, and the small conversions the module types share.
#include <cmath>
#include <cstring>

#include "modules/awm/awm_man.h"
#include "modules/awm/awm_priv.h"
#include "modules/meas/seram.h"
#include "modules/raster/framework.h"
#include "modules/rtp/appman.h"

// ------------------------------------------------------------------ gateway inputs
const gw_callback_list_t awm_man_callbacks = {{
    {nullptr, 0},
    {awm_man_meas_read, 100},
    {awm_man_meas_stop, 100},
    {awm_man_meas_start, 100},
    {nullptr, 0},
    {awm_man_meas_tout, 0},
}};

// Decodes one 36-byte gateway record field by field, so neither alignment nor host byte order
// matters. Only the first 34 bytes are used; the data type is the u16 at offset 32.
awm_gw_channel_t awm_gw_channel_read(const uint8_t* r) {
  awm_gw_channel_t c{};
  c.address = awm_rd32(r);
  c.mask = awm_rd32(r + 4);
  c.a = awm_rdf32(r + 8);
  c.b = awm_rdf32(r + 12);
  c.c = awm_rdf32(r + 16);
  c.d = awm_rdf32(r + 20);
  c.e = awm_rdf32(r + 24);
  c.f = awm_rdf32(r + 28);
  c.dataType = awm_rd16(r + 32);
  return c;
}

// Gives short periods more cycles so that the time-out does not shrink with them: a rate of 2
// gives 50 / 2 = 25 cycles, while a rate of 10 or more stays at 5.
uint32_t awm_gw_timeout_cycles(uint16_t raster) {
  int32_t r = raster2rate(raster);
  if (r <= 0) return 5;  // no period: the plain 5 cycles
  return 5 * r < 50 ? (uint32_t)(50 / r) : 5u;
}

// Subscribes one gateway input. The result is 0 on every path, so a caller learns about success
// from the record (handle, later the valid flag) and not from the return value.
uint32_t awm_man_setup_gw_meas(const awm_gw_channel_t* ch, awm_gw_input_t* in, uint16_t raster) {
  awm_engine_t& e = awm_engine();
  if (e.gw_client_h == nullptr || ch == nullptr || in == nullptr) return 0;
  // Address 0 means not configured: no new subscription is made, and the start call goes to
  // whatever handle the record already holds.
  if (ch->address == 0) {
    e.svc->gwStartList(in->handle);
    return 0;
  }
  int32_t code;
  uint16_t slot;
  // The request code is the negative byte width of the value, and the slot is 4 bytes longer than
  // the value, because awm_man_meas_read finds the value at offset 4. A 16-bit type gives -2 and
  // 6.
  switch (ch->dataType) {
    case AWM_S8:
    case AWM_U8:
    case AWM_BOOL:
      code = -1;
      slot = 5;
      break;
    case AWM_S16:
    case AWM_U16:
      code = -2;
      slot = 6;
      break;
    case AWM_S32:
    case AWM_U32:
    case AWM_F32:
      code = -4;
      slot = 8;
      break;
    default:
      SYSLOGX_FLOOD(AWM_ERR, "awm_man_setup_gw_meas: invalid data type %u, address 0x%X", ch->dataType,
                    ch->address);
      in->valid.store(0, std::memory_order_relaxed);
      return 0;
  }
  // The top address byte selects the node and the lower 24 bits the signal: 0x12345678 gives PID
  // 0x12 and address 0x345678. PID 0 is replaced by this process's own.
  uint16_t pid = (uint16_t)(ch->address >> 24);
  if (pid == 0) pid = app_pid;
  uint32_t timeout = awm_gw_timeout_cycles(raster);
  // Type and valid flag must be set before the list is set up and started, since the read callback
  // can run in another task from then on and decodes by this type.
  in->dataType = (uint8_t)ch->dataType;
  in->valid.store(0, std::memory_order_relaxed);
  uint32_t req[4] = {(uint32_t)code, ch->address & 0xFFFFFFu, 0, 0};
  // The record's own address is the callback context, so the record must neither move nor be freed
  // while the subscription lives.
  in->handle = e.svc->gwSetupList(e.gw_client_h, req, (uintptr_t)in, 16, raster, pid, 0, 0, 1, 4, slot, timeout);
  e.svc->gwStartList(in->handle);
  return 0;
}

// Ends the subscription but leaves the record as it was: handle, last value and valid flag keep
// their contents.
void awm_man_stop_gw_meas(awm_gw_input_t* in) {
  if (in == nullptr) return;
  awm_engine().svc->gwKillList(in->handle);
}

uint16_t awm_man_gw_get_latency(const awm_gw_input_t* in) { return in ? in->latency : 0; }

// Read callback: turns one received slot into raw bits, float value and valid flag. On a bad
// status or a missing slot the value becomes -1 and the input invalid, while the raw bits keep
// their last state.
uint16_t awm_man_meas_read(uint32_t status, const void* slot, uintptr_t ctx) {
  awm_gw_input_t* in = (awm_gw_input_t*)ctx;
  if (in == nullptr) return 1;
  if (status != 0 || slot == nullptr) {
    in->value.store(-1.0f, std::memory_order_relaxed);
    in->valid.store(0, std::memory_order_relaxed);
    return 1;
  }
  const uint8_t* v = (const uint8_t*)slot + 4;
  uint32_t be32 = ((uint32_t)v[0] << 24) | ((uint32_t)v[1] << 16) | ((uint32_t)v[2] << 8) | v[3];
  uint32_t be16 = ((uint32_t)v[0] << 8) | v[1];
  uint32_t raw;
  float f;
  switch (in->dataType) {
    case AWM_S8:
      raw = v[0];
      f = (float)(int8_t)v[0];
      break;
    case AWM_U8:
    case AWM_BOOL:
      raw = v[0];
      f = (float)v[0];
      break;
    // The narrow cast supplies the sign: bytes FF FE form 0xFFFE, which is -2 here and 65534 as
    // AWM_U16.
    case AWM_S16:
      raw = be16;
      f = (float)(int16_t)be16;
      break;
    case AWM_U16:
      raw = be16;
      f = (float)be16;
      break;
    case AWM_S32:
      raw = be32;
      f = (float)(int32_t)be32;
      break;
    case AWM_U32:
      raw = be32;
      f = (float)be32;
      break;
    case AWM_F32:
      raw = be32;
      // Copies the bit pattern instead of converting the number: 0x3F800000 becomes 1.0.
      memcpy(&f, &be32, 4);
      break;
    default:
      in->valid.store(0, std::memory_order_relaxed);
      return 1;
  }
  // Raw bits are stored without sign extension (an S8 of -1 is stored as 255); awm_man_conv2double
  // restores the sign when given the same type code.
  in->raw.store(raw, std::memory_order_relaxed);
  in->value.store(f, std::memory_order_relaxed);
  in->valid.store(1, std::memory_order_relaxed);
  return 1;
}

// Start callback: a failed start is counted in measerr and answered with 0. Otherwise the latency
// is taken from the first two data bytes, so 01 2C gives 300; without data it is 0.
uint16_t awm_man_meas_start(uint32_t status, const void* data, uintptr_t ctx) {
  awm_gw_input_t* in = (awm_gw_input_t*)ctx;
  if (status != 0) {
    awm_engine().measerr.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (in != nullptr) {
    const uint8_t* d = (const uint8_t*)data;
    in->latency = d ? (uint16_t)((d[0] << 8) | d[1]) : 0;  // big-endian, as the server answers
  }
  return 1;
}

// Failed stops go into the same counter as failed starts, so awm_man_measerr_get cannot tell them
// apart.
uint16_t awm_man_meas_stop(uint32_t status, const void*, uintptr_t) {
  if (status != 0) {
    awm_engine().measerr.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return 1;
}

// Reports state changes of a node in the log only. It does not touch the valid flags of the
// inputs; those follow the status given to awm_man_meas_read.
uint16_t awm_man_meas_tout(uint32_t state, const void* data, uintptr_t ctx) {
  if (data == nullptr || ctx == 0) {
    syslogx(AWM_ERR, "awm_man_meas_tout: invalid arguments, errorstate %d  ", (int)state);
    return 1;
  }
  uint16_t pid;
  // The PID is copied in host byte order, unlike the big-endian latency of the start callback, and
  // without assuming that data is aligned.
  memcpy(&pid, data, 2);
  awm_engine_t& e = awm_engine();
  if (state == 6) {
    struct timespec ts{};
    e.svc->appltime(&ts);
    // A time-out in the first 4 seconds of application time is just a warning; later ones are
    // errors.
    syslogx(ts.tv_sec < 4 ? AWM_WARN : AWM_ERR, "awm_man_meas_tout: PID:0x%X timeout , errcnt %u", pid,
            (unsigned)e.measerr.load(std::memory_order_relaxed));
  } else if (state == 0) {
    syslogx(AWM_DEBUG, "awm_man_meas_tout: PID:0x%X back online", pid);
  } else {
    syslogx(AWM_ERR, "awm_man_meas_tout: PID:0x%X errorstate %d  ", pid, (int)state);
  }
  return 1;
}

uint32_t awm_man_measerr_get(void) { return awm_engine().measerr.load(std::memory_order_relaxed); }

// ------------------------------------------------------------------ board channels
namespace {

enum which_t { UNFIL, FILT, AVG10 };

// Channel count of the board per kind (0: kinds whose getters give 0.0 on this board).
uint16_t kindChannels(uint8_t kind) {
  switch (kind) {
    case 0x01:
      return 16;
    case 0x02:
    case 0x07:
      return 4;
    case 0x03:
      return 9;
    default:
      return 0;
  }
}

// Splits an id into kind (high byte) and channel number counted from 1 (low byte), while the
// getters count from 0: 0x0110 reads analog index 15, and 0x0111 is out of range and gives 0.0.
float readChannel(uint16_t id, which_t w) {
  uint8_t kind = (uint8_t)(id >> 8), num = (uint8_t)id;
  uint16_t n = kindChannels(kind);
  if (n == 0) return 0.0f;
  if (num == 0 || num > n) {
    // One flag serves all ids and callers: after the first bad channel is logged, later ones give
    // 0.0 silently, which keeps cyclic reads from filling the log.
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) syslogx(AWM_ERR, "awm_get_channel: board channel 0x%04X does not exist", id);
    return 0.0f;
  }
  const awm_services_t* s = awm_engine().svc;
  uint16_t ch = (uint16_t)(num - 1);
  switch (kind) {
    case 0x01:
      return w == UNFIL ? s->anaUnfil(ch) : w == FILT ? s->anaFilt(ch) : s->anaAvg10(ch);
    case 0x02:
    case 0x07:
      return s->frq(ch);
    default:
      return (float)s->digital(ch);
  }
}

}  // namespace

uint16_t awm_man_get_adc_chan(uint16_t vc) {
  return vc < AWM_VC_MAX ? seramDataPage.CfgMat_Board_Channel[vc] : 0;
}

// Scans the whole channel table for an exact id. Do not ask for id 0: it would match the entries
// that have no channel.
int awm_man_typechan_used(uint16_t id) {
  for (uint32_t i = 0; i < AWM_VC_MAX; i++)
    if (seramDataPage.CfgMat_Board_Channel[i] == id) return 1;
  return 0;
}

float awm_get_channel(uint16_t id) { return readChannel(id, UNFIL); }
float awm_get_filt_channel(uint16_t id) { return readChannel(id, FILT); }

// Resolves an id once, with the same range checks as readChannel, so that a caller can keep the
// result. It holds the service table of the engine current at this moment. For number 0 the index
// wraps to 0xFFFF, so the index counts only for the analog, frequency and digital kinds.
awm_board_chan_t awm_board_chan(uint16_t id) {
  const uint8_t kind = (uint8_t)(id >> 8), num = (uint8_t)id;
  const uint16_t n = kindChannels(kind);
  awm_board_chan_t b{awm_engine().svc, id, (uint16_t)(num - 1), AWM_BOARD_BY_ID};
  if (n == 0)
    b.kind = AWM_BOARD_NONE;
  else if (num == 0 || num > n)
    b.kind = AWM_BOARD_BY_ID;
  else if (kind == 0x01)
    b.kind = AWM_BOARD_ANALOG;
  else if (kind == 0x02 || kind == 0x07)
    b.kind = AWM_BOARD_FREQUENCY;
  else
    b.kind = AWM_BOARD_DIGITAL;
  return b;
}
// The averaged and filtered forms differ from the plain one for analog ids only; frequency and
// digital ids read the same getter in all three.
float awm_get_channel_avg10(uint16_t id) { return readChannel(id, AVG10); }

// The channel table is consulted on each call, so a changed assignment takes effect at the next
// read. A VC without a channel reads 0.0.
float awm_man_adc_get_raw(uint16_t vc) {
  uint16_t id = awm_man_get_adc_chan(vc);
  return id == 0 ? 0.0f : awm_get_channel(id);
}
float awm_man_rev_get_raw(uint16_t vc) { return awm_man_adc_get_raw(vc); }

// ------------------------------------------------------------------ conversions
void awm_man_init_data(void* value, uint16_t t) {
  if (value == nullptr) return;
  // An unknown type code gives width 0, so the memory at value stays untouched.
  size_t n = (t == 0 || t == 1 || t == 7) ? 1 : (t == 2 || t == 3) ? 2 : (t >= 4 && t <= 6) ? 4 : 0;
  memset(value, 0, n);
}

// Only the low bits that belong to the type count: raw 0xFFFE is -2 as AWM_S16. A double holds
// every 32-bit integer exactly, so nothing is lost.
double awm_man_conv2double(uint32_t raw, uint16_t t) {
  switch (t) {
    case AWM_S8:
      return (int8_t)(raw & 0xFF);
    case AWM_U8:
    case AWM_BOOL:
      return raw & 0xFF;
    case AWM_S16:
      return (int16_t)(raw & 0xFFFF);
    case AWM_U16:
      return raw & 0xFFFF;
    case AWM_S32:
      return (int32_t)raw;
    case AWM_U32:
      return raw;
    case AWM_F32: {
      float f;
      memcpy(&f, &raw, 4);
      return f;
    }
    default:
      return 0.0;
  }
}

// Reduces the rational form to its linear part, using b, c and f only: b = 2, c = 10, f = 4 gives
// factor 0.5, offset 2.5 and scaling 1. A result within 1e-7 of identity gets scaling 0.
void awm_man_quant2fact_offs(float, float b, float c, float, float, float f, awm_fact_offs_t* out) {
  if (out == nullptr) return;
  if (f == 0.0f) {
    SYSLOGX_FLOOD(AWM_ERR, "awm_man_quant2fact_offs: quantisation parameter F is 0.0 !!!");
    *out = {1.0f, 0.0f, 0};
    return;
  }
  float factor = b / f, offset = c / f;
  if (std::fabs(factor - 1.0f) < 1e-7f && std::fabs(offset) < 1e-7f)
    *out = {1.0f, 0.0f, 0};
  else
    *out = {factor, offset, 1};
}

uint32_t awm_out_integer(double z, uint16_t code, void* dst) {
  uint32_t v;
  if (code > 5) return 0;
  // NaN must be caught first: it fails every comparison below and would reach the integer cast,
  // which is undefined for it.
  if (std::isnan(z)) {
    v = 0;
  } else if (code % 2 == 0) {
    double r = std::round(z);
    // The limits are tested before the cast, because casting an out-of-range double is undefined;
    // infinities saturate here too.
    int32_t s = r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : (int32_t)r;
    v = (uint32_t)s;
  } else {
    double r = std::round(z);
    v = r <= 0.0 ? 0u : r >= 4294967295.0 ? UINT32_MAX : (uint32_t)r;
  }
  // A null dst asks for the converted value only. Narrow codes store the low bits and do not
  // saturate to their own width: z = 300 with code 1 returns 300 but stores 44.
  if (dst != nullptr) {
    if (code <= 1) {
      uint8_t b = (uint8_t)v;
      memcpy(dst, &b, 1);
    } else if (code <= 3) {
      uint16_t h = (uint16_t)v;
      memcpy(dst, &h, 2);
    } else {
      memcpy(dst, &v, 4);
    }
  }
  return v;
}

// Computed in double because x is one. A zero denominator is not intercepted and yields an
// infinity or NaN, which awm_out_integer maps to a limit or to 0.
double awm_rational(double x, float a, float b, float c, float d, float e, float f) {
  return (a * x * x + b * x + c) / (d * x * x + e * x + f);
}
