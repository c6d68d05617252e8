// Condition evaluation (0x0C): one gateway input compared with a second input, a
// constant, a ladder of constants or a window, debounced, held and shaped as level,
// blink, pulse or toggle. Condition combination (0x0D): sixteen gateway booleans as a
// sum of products (four AND groups ORed), shaped the same way with times in ms. Both
// run every 10 ms and publish sub-channel 1.
#include <cmath>
#include <cstring>
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/logic/awm_logic.h"

// ------------------------------------------------------------------ shared gateway helpers
void awm_logic_gw_setup(const uint8_t* record, awm_gw_input_t* in, uint16_t raster) {
  // NaN marks an input that has received nothing yet. It is stored before the subscription starts,
  // so it cannot overwrite a value that has already arrived.
  in->value.store(__builtin_nanf(""), std::memory_order_relaxed);
  awm_gw_channel_t ch = awm_gw_channel_read(record);
  if (ch.address != 0) awm_man_setup_gw_meas(&ch, in, raster);
}

void awm_logic_gw_stop(const uint8_t* record, awm_gw_input_t* in) {
  // Asks the same address as the setup did, so an input that was never subscribed is not stopped.
  // The record must therefore still be readable and unchanged at shutdown.
  if (awm_rd32(record) != 0) awm_man_stop_gw_meas(in);
}

awm_gw_channel_t awm_gw_channel_columns(const uint8_t* ds, uint32_t adrOff, uint32_t coefOff, uint32_t n,
                                        uint32_t typeOff, uint32_t i) {
  awm_gw_channel_t ch{};
  ch.address = awm_rd32(ds + adrOff + 4 * i);
  float* co[6] = {&ch.a, &ch.b, &ch.c, &ch.d, &ch.e, &ch.f};
  // The coefficients lie in columns of n floats, first a for all inputs, then b and so on. With n
  // = 16, b of input 2 is at byte 4 * 16 * 1 + 4 * 2 = 72 from coefOff.
  for (uint32_t k = 0; k < 6; k++) *co[k] = awm_rdf32(ds + coefOff + 4 * n * k + 4 * i);
  ch.dataType = awm_rd16(ds + typeOff + 2 * i);
  return ch;
}

float awm_gw_convert_f32(const uint8_t* r, float x) {
  float a = awm_rdf32(r + 8), b = awm_rdf32(r + 12), c = awm_rdf32(r + 16), d = awm_rdf32(r + 20),
        e = awm_rdf32(r + 24), f = awm_rdf32(r + 28);
  // A quotient of two quadratics; with b = 2, c = 1, f = 1 and the rest 0, an x of 10 gives 21.
  return (a * x * x + b * x + c) / (d * x * x + e * x + f);
}

// ------------------------------------------------------------------ 0x0C condition evaluation
uint8_t awm_0x0C_evaluate(double a, double b, uint8_t op) {
  switch (op) {
    case 0:
      return a == b;
    case 1:
      return a != b;
    case 2:
      return a >= b;
    case 3:
      return a <= b;
    case 4:
      return a > b;
    case 5:
      return a < b;
    case 6: {
      // Bit test: true when each bit set in b is also set in a. 0x0D against 0x05 is true, 0x09
      // against 0x05 is false, and a b of 0 is true for any a.
      uint32_t ua = awm_out_integer(a, AWM_U32, nullptr), ub = awm_out_integer(b, AWM_U32, nullptr);
      return (ua & ub) == ub;
    }
    default:
      return 0;
  }
}

double awm_0x0C_conv2doubleParam(uint32_t w, uint16_t type) {
  switch (type) {
    case AWM_S8:
      // The sign bit is spread over the upper bytes: 0xFE becomes 0xFFFFFFFE, which is -2.
      if (w & 0x80u) w |= 0xFFFFFF00u;
      return (int32_t)w;
    case AWM_S16:
      if (w & 0x8000u) return (int32_t)(w | 0xFFFF0000u);
      return w;
    case AWM_U8:
    case AWM_U16:
    case AWM_U32:
    case AWM_BOOL:
      return w;
    case AWM_S32:
      return (int32_t)w;
    case AWM_F32: {
      float f;
      // The word holds the bit pattern of a float, not a number to convert: 0x3FC00000 is 1.5.
      memcpy(&f, &w, 4);
      return f;
    }
    default:
      return 0.0;
  }
}

namespace {

// State of one evaluation, written by the cyclic step. Measurements get addresses inside it, so it
// must not move or be freed while they run.
struct condeval_t {
  const uint8_t* ds;
  awm_gw_input_t a, b;
  uint8_t out;     // sub-channel 1
  uint32_t spare;  // sub-channel 2, always 0
  // T is the running delay and R the rest of the hold time, both in ms; pulse counts the cycles of
  // the current output phase.
  uint32_t T, pulse, R;
  uint32_t onT, offT, outMode;
  // S is the condition after debounce and hold, P its value one cycle earlier. S without P is the
  // rising edge that starts a blink or pulse or flips a toggle.
  uint8_t P, S;
  // Times in ms: D debounces, U and W are the waits before a ladder step up or down, H holds the
  // on state after the condition has fallen.
  uint32_t D, U, W, H;
  double thr, upper;
  uint8_t top, idx;
  // 0 off, 1 on, 2 on-delay, 3 off-delay of the ladder, 4 off-delay before the hold, 5 hold, 6
  // waiting to step up, 7 waiting to step down. S stays 1 in states 3 to 6.
  uint32_t state;
  uint8_t mode, op;
  uint16_t typeA;
};

uint32_t param(const uint8_t* ds, uint32_t i) { return awm_rd32(ds + AWM_0C_P + 4 * i); }

double ladder(const condeval_t* c, uint32_t i) { return awm_0x0C_conv2doubleParam(param(c->ds, 3 + i), c->typeA); }

// A delay: fires when at most 10 ms are left, else counts 10 ms down.
bool fires(uint32_t* t) {
  // A delay of 25 goes to 15, then 5, and fires on the third call, just as 30 does. The timer is
  // not reloaded here, so it fires again on later calls until a new time is set.
  if (*t <= 10) return true;
  *t -= 10;
  return false;
}

// A true condition in the off state: on at once without debounce, else the on-delay.
void arm(condeval_t* c) {
  if (c->D == 0) {
    c->S = 1;
    c->state = 1;
  } else {
    c->T = c->D;
    c->state = 2;
  }
}

// The on-delay: back off when the condition falls, on when the delay fires.
void onDelay(condeval_t* c, bool C) {
  // One false cycle cancels the delay; the next true one starts again with the full D, set by arm.
  if (!C)
    c->state = 0;
  else if (fires(&c->T)) {
    c->S = 1;
    c->state = 1;
  }
}

// A false condition on a ladder step: off at once without debounce, else the off-delay.
void disarm(condeval_t* c) {
  if (c->D == 0) {
    c->S = 0;
    c->state = 0;
  } else {
    // S is left at 1, so the output stays on until the delay fires.
    c->T = c->D;
    c->state = 3;
  }
}

void holdCheck(condeval_t* c, bool C) {
  if (c->R > 10) {
    c->R -= 10;
    return;
  }
  c->S = 0;
  // If the condition is back but not yet debounced when the hold ends, the on-delay goes on with
  // what is left of T. With D = 50 and H = 30 and a true condition throughout the hold, T is 20 at
  // this point.
  c->state = C ? 2 : 0;
}

void common(condeval_t* c, bool C) {
  switch (c->state) {
    case 0:
      if (C) arm(c);
      break;
    case 2:
      onDelay(c, C);
      break;
    case 1:
      if (C) break;
      // From the first false cycle the on state lasts D plus H: with D = 20 and H = 30, S drops
      // five cycles later. If both are 0 it drops at once.
      if (c->D != 0) {
        c->T = c->D;
        c->R = c->H;
        c->state = 4;
      } else if (c->H != 0) {
        c->R = c->H;
        // Without debounce T stays 0, so one true cycle during the hold leads straight back to on.
        c->T = 0;
        c->state = 5;
      } else {
        c->S = 0;
        c->state = 0;
      }
      break;
    case 4:
      if (C)
        c->state = 1;
      else if (fires(&c->T)) {
        if (c->H != 0) {
          c->R = c->H;
          // T now serves the way back: during the hold the condition must be true for D without a
          // break before the state returns to on.
          c->T = c->D;
          c->state = 5;
        } else {
          c->S = 0;
          c->state = 0;
        }
      }
      break;
    case 5:
      if (C) {
        if (c->T <= 10) {
          c->S = 1;
          c->state = 1;
          break;
        }
        c->T -= 10;
      } else {
        // A false cycle starts the debounce over, while the hold time keeps running down.
        c->T = c->D;
      }
      holdCheck(c, C);
      break;
    default:
      break;
  }
}

void ladderStep(condeval_t* c, bool C, double x) {
  switch (c->state) {
    case 0:
      if (C) {
        arm(c);
      } else if (c->W != 0) {
        c->T = c->W;
        c->state = 7;
      }
      break;
    case 2:
      onDelay(c, C);
      break;
    case 1:
      if (C) {
        if (c->U != 0) {
          c->T = c->U;
          c->state = 6;
        }
      } else {
        disarm(c);
      }
      break;
    case 3:
      if (C)
        c->state = 1;
      else if (fires(&c->T)) {
        c->S = 0;
        c->state = 0;
      }
      break;
    case 6:
      if (C) {
        // After U at a met threshold the next one is tried with the same x. Example for op 4 with
        // steps 10, 20, 30 and x = 25: 20 is met and stays on, 30 is not and switches off without
        // debounce. On the top step the state just remains.
        if (fires(&c->T) && c->idx < c->top) {
          c->idx++;
          c->thr = ladder(c, c->idx);
          if (awm_0x0C_evaluate(x, c->thr, c->op)) {
            c->state = 1;
          } else {
            c->S = 0;
            c->state = 0;
          }
        }
      } else {
        disarm(c);
      }
      break;
    case 7:
      if (C) {
        // Steps down only if the condition is false on the lower step too; otherwise the check
        // repeats each cycle. With steps 10, 20, 30, op 4 and step 30 active, x = 25 stays there,
        // while x = 15 moves to 20.
        arm(c);
      } else if (fires(&c->T) && c->idx > 0 && !awm_0x0C_evaluate(x, ladder(c, c->idx - 1u), c->op)) {
        c->idx--;
        c->thr = ladder(c, c->idx);
        c->state = 0;
      }
      break;
    default:
      break;
  }
}

// Output shaping with phase times in cycles (condition evaluation).
void shapeCycles(uint8_t* out, uint32_t* cnt, uint32_t mode, uint8_t S, uint8_t P, uint32_t onT, uint32_t offT) {
  switch (mode) {
    // The phase count is tested before it is lowered, so onT = 5 keeps the output on for six
    // cycles: the edge and five counts. A false S ends the blinking at once.
    case 1:
      if (!S) {
        *out = 0;
      } else if (!P) {
        *cnt = onT;
        *out = 1;
      } else if (*cnt == 0) {
        *cnt = *out ? offT : onT;
        *out = !*out;
      } else {
        (*cnt)--;
      }
      break;
    // The pulse runs to its end even if S falls earlier; a new rising edge starts it again at full
    // length.
    case 2:
      if (S && !P) {
        *cnt = onT;
        *out = 1;
      } else if (*cnt == 0) {
        *out = 0;
      } else {
        (*cnt)--;
      }
      break;
    case 3:
      if (S && !P) *out = !*out;
      break;
    default:
      *out = S;
      break;
  }
}

// The record's rational conversion in double precision.
double convertD(const uint8_t* r, double x) {
  return awm_rational(x, awm_rdf32(r + 8), awm_rdf32(r + 12), awm_rdf32(r + 16), awm_rdf32(r + 20),
                      awm_rdf32(r + 24), awm_rdf32(r + 28));
}

}  // namespace

void* awm_0x0C_condeval_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  condeval_t* c = new (std::nothrow) condeval_t{};
  if (c == nullptr) return nullptr;
  c->ds = ds;
  uint8_t cnt = ds[AWM_0C_COUNT];
  c->op = ds[AWM_0C_OP];
  c->mode = ds[AWM_0C_MODE];
  c->typeA = awm_rd16(ds + AWM_0C_A + 32);
  awm_logic_gw_setup(ds + AWM_0C_A, &c->a, 3);
  if (c->mode == 0) awm_logic_gw_setup(ds + AWM_0C_B, &c->b, 3);
  // An optional parameter is 0 unless the count covers its whole group. In mode 0 a count of 4
  // therefore leaves both phase times and the output mode at 0, which means plain level.
  auto take = [&](uint32_t i, uint32_t need) { return cnt >= need ? param(ds, i) : 0u; };
  auto thr = [&](uint32_t i, uint32_t need) { return awm_0x0C_conv2doubleParam(take(i, need), c->typeA); };
  switch (c->mode) {
    case 0:
      c->D = take(0, 1);
      c->H = take(1, 2);
      // From ms to 10 ms cycles, rounded down: 55 becomes 5.
      c->onT = take(2, 5) / 10;
      c->offT = take(3, 5) / 10;
      c->outMode = take(4, 5);
      break;
    case 1:
      c->D = take(0, 2);
      c->thr = thr(1, 2);
      c->H = take(2, 3);
      c->onT = take(3, 6) / 10;
      c->offT = take(4, 6) / 10;
      c->outMode = take(5, 6);
      break;
    case 2: {
      c->D = take(0, 4);
      c->U = take(1, 4);
      c->W = take(2, 4);
      c->thr = thr(3, 4);
      // The ladder is p3 ... p7 at most: top index count - 4, limited to 0 ... 4.
      int top = (int)cnt - 4;
      // A count of 6 gives top 2, so the ladder has the steps p3, p4 and p5. With top 0 it never
      // moves up.
      c->top = (uint8_t)(top < 0 ? 0 : top > 4 ? 4 : top);
      break;
    }
    case 3:
      c->D = param(ds, 0);
      c->thr = awm_0x0C_conv2doubleParam(param(ds, 1), c->typeA);
      c->upper = awm_0x0C_conv2doubleParam(param(ds, 2), c->typeA);
      c->H = param(ds, 3);
      c->onT = param(ds, 4) / 10;
      c->offT = param(ds, 5) / 10;
      c->outMode = param(ds, 6);
      break;
    default:
      break;
  }
  if (raster) *raster = 3;
  return c;
}

void awm_0x0C_condeval_cyclicCall(void* inst, uint32_t) {
  condeval_t* c = (condeval_t*)inst;
  if (c == nullptr || c->ds == nullptr) return;
  // Without a valid input A the state machine stands still, but the shaping below runs on with the
  // last S, so a blink keeps its rhythm.
  if (awm_gw_valid(c->a)) {
    double x = awm_man_conv2double(c->a.raw.load(std::memory_order_relaxed), c->a.dataType);
    switch (c->mode) {
      case 0: {
        if (!awm_gw_valid(c->b)) return;  // the whole step waits for input B
        double y = awm_man_conv2double(c->b.raw.load(std::memory_order_relaxed), c->b.dataType);
        // Both inputs are converted to physical values before the comparison. The other modes
        // compare the unconverted x, as their constants are read in the data type of input A.
        x = convertD(c->ds + AWM_0C_A, x);
        c->thr = convertD(c->ds + AWM_0C_B, y);
        common(c, awm_0x0C_evaluate(x, c->thr, c->op));
        break;
      }
      case 1:
        common(c, awm_0x0C_evaluate(x, c->thr, c->op));
        break;
      case 2:
        ladderStep(c, awm_0x0C_evaluate(x, c->thr, c->op), x);
        break;
      case 3:
        // Both limits belong to the window, and the operator plays no part.
        common(c, c->thr <= x && x <= c->upper);
        break;
      default:
        break;
    }
  }
  shapeCycles(&c->out, &c->pulse, c->mode == 2 ? 0 : c->outMode, c->S, c->P, c->onT, c->offT);
  // Must follow the shaping, which compares S with the previous cycle; set earlier, it would hide
  // each rising edge.
  c->P = c->S;
}

void* awm_0x0C_condeval_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  // Set first, so that an invalid sub-channel or an absent instance still leaves the caller with
  // the error address.
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  condeval_t* c = vc != nullptr ? (condeval_t*)vc->instance : nullptr;
  uint32_t sc = addr & 0xFFu;
  if (sc != 1 && sc != 2) {
    syslogx(AWM_ERR, "awm_0x0C_condeval_setupmeas: invalid subchannel measurement request (0x%08X)", addr);
    return nullptr;
  }
  if (c != nullptr && valueAddr) *valueAddr = sc == 1 ? (uintptr_t)&c->out : (uintptr_t)&c->spare;
  return c;
}

// The published address points into the instance, which the cyclic step updates, so there is
// nothing to do per measurement.
uint8_t awm_logic_meas_one(void*, uint32_t) { return 1; }
uint16_t awm_logic_latency_none(void*) { return 0; }
// The measurement reads the module instance: nothing to free, 1 lets the engine free the
// handle.
uint8_t awm_logic_end_shared(void*) { return 1; }

uint8_t awm_0x0C_condeval_shutdown(void* inst) {
  condeval_t* c = (condeval_t*)inst;
  if (c == nullptr) return 0;
  // The subscriptions hold pointers into the instance and must end before it is deleted. Input B
  // is stopped under the same mode condition as it was set up.
  awm_logic_gw_stop(c->ds + AWM_0C_A, &c->a);
  if (c->mode == 0) awm_logic_gw_stop(c->ds + AWM_0C_B, &c->b);
  delete c;
  return 1;
}

const awm_entry_t entry_0x0C_condeval = {
    awm_0x0C_condeval_ini,     [] { return (uint16_t)152; }, awm_0x0C_condeval_cyclicCall,
    awm_0x0C_condeval_setupmeas, awm_logic_meas_one,         awm_logic_latency_none,
    awm_logic_end_shared,      nullptr,                      nullptr,
    awm_0x0C_condeval_shutdown, nullptr};

// ------------------------------------------------------------------ 0x0D condition combination
namespace {

struct condcomb_t {
  const uint8_t* ds;
  awm_gw_input_t in[16];
  // Last valid state of each input, already inverted; it stands in while a once received input is
  // not valid.
  uint8_t last[16];
  uint8_t out;  // sub-channel 1
  uint32_t cnt, onT, offT;
  uint8_t P;
};

}  // namespace

void* awm_0x0D_condcomb_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  condcomb_t* c = new (std::nothrow) condcomb_t{};
  if (c == nullptr) return nullptr;
  c->ds = ds;
  for (uint32_t i = 0; i < 16; i++) {
    // Inputs without an address get the NaN too, which is how the cyclic step knows to leave them
    // out.
    c->in[i].value.store(__builtin_nanf(""), std::memory_order_relaxed);
    awm_gw_channel_t ch = awm_gw_channel_columns(ds, AWM_0D_ADR, AWM_0D_COEF, 16, AWM_0D_TYPE, i);
    if (ch.address != 0) awm_man_setup_gw_meas(&ch, &c->in[i], 3);
  }
  c->onT = awm_rd16(ds + AWM_0D_ON);
  c->offT = awm_rd16(ds + AWM_0D_OFF);
  if (raster) *raster = 3;
  return c;
}

void awm_0x0D_condcomb_cyclicCall(void* inst, uint32_t) {
  condcomb_t* c = (condcomb_t*)inst;
  if (c == nullptr || c->ds == nullptr) return;
  uint16_t inv = awm_rd16(c->ds + AWM_0D_INVERT);
  uint8_t R = 0;
  for (uint32_t g = 0; g < 4; g++) {
    // v starts at 1 as the neutral value of the AND; counted keeps a group without any usable
    // input from turning the result true.
    uint8_t v = 1, counted = 0;
    for (uint32_t k = 0; k < 4; k++) {
      uint32_t i = 4 * g + k;
      float f = c->in[i].value.load(std::memory_order_relaxed);
      if (awm_gw_valid(c->in[i])) {
        // Inversion works on the boolean, one bit per input: 0x0020 inverts input 5, the second of
        // group 1, which then counts as true when its value is 0 or less.
        c->last[i] = (uint8_t)((f > 0.0f) ^ ((inv >> i) & 1u));
      } else if (std::isnan(f)) {
        continue;  // never received or not configured: left out
      }
      v &= c->last[i];
      counted = 1;
    }
    // One group with all its counted inputs true is enough.
    R |= (uint8_t)(v & counted);
  }
  uint8_t mode = c->ds[AWM_0D_MODE];
  switch (mode) {
    // Times are in ms here and the last 10 are not counted down, so an on time of 50 gives five
    // cycles including the edge.
    case 1:
      if (!R) {
        c->out = 0;
      } else if (!c->P) {
        c->cnt = c->onT;
        c->out = 1;
      } else if (c->cnt <= 10) {
        c->cnt = c->out ? c->offT : c->onT;
        c->out = !c->out;
      } else {
        c->cnt -= 10;
      }
      break;
    case 2:
      // As in 0x0C, the pulse outlasts a falling result and starts anew on a rising edge.
      if (R && !c->P) {
        c->cnt = c->onT;
        c->out = 1;
      } else if (c->cnt <= 10) {
        c->out = 0;
      } else {
        c->cnt -= 10;
      }
      break;
    case 3:
      if (R && !c->P) c->out = !c->out;
      break;
    default:
      c->out = R;
      break;
  }
  // Kept for the edge test of the next cycle, so it is set after the shaping.
  c->P = R;
}

void* awm_0x0D_condcomb_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  condcomb_t* c = vc != nullptr ? (condcomb_t*)vc->instance : nullptr;
  if ((addr & 0xFFu) != 1) {
    syslogx(AWM_ERR, "awm_0x0D_condcomb_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  if (c != nullptr && valueAddr) *valueAddr = (uintptr_t)&c->out;
  return c;
}

uint8_t awm_0x0D_condcomb_shutdown(void* inst) {
  condcomb_t* c = (condcomb_t*)inst;
  if (c == nullptr) return 0;
  for (uint32_t i = 0; i < 16; i++)
    if (awm_rd32(c->ds + AWM_0D_ADR + 4 * i) != 0) awm_man_stop_gw_meas(&c->in[i]);
  delete c;
  return 1;
}

const awm_entry_t entry_0x0D_condcomb = {
    awm_0x0D_condcomb_ini,     [] { return (uint16_t)532; }, awm_0x0D_condcomb_cyclicCall,
    awm_0x0D_condcomb_setupmeas, awm_logic_meas_one,         awm_logic_latency_none,
    awm_logic_end_shared,      nullptr,                      nullptr,
    awm_0x0D_condcomb_shutdown, nullptr};
