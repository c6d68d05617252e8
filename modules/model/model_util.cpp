// Support blocks of the model: delays, debounce, low-pass, limited integrator, range
// diagnosis, rounding, non-finite constants and wide multiplication. Every block works
// only on state its caller owns; none allocates, locks or logs.
#include <cmath>
#include <cstring>

#include "modules/model/simulink.h"
#include "modules/time/time_util.h"

namespace {

constexpr uint32_t kElapsed = 0xFFFFFFFFu;

// Testing against kElapsed - b keeps the check itself from overflowing: 0xFFFFFFFE plus 5 stays at
// kElapsed instead of wrapping to 3, which would start a delay over.
uint32_t satAdd(uint32_t a, uint32_t b) { return a > kElapsed - b ? kElapsed : a + b; }

// A parameter array serves element by element only when it has at least 2 values and as
// many as there are elements; else its first value serves every element.
inline uint32_t pidx(uint8_t len, uint8_t n, uint32_t i) { return (len >= 2 && len == n) ? i : 0; }

uint32_t nowMs(void) { return (uint32_t)time_get_time_ms(); }

// Copies the bit pattern without converting the number; memcpy avoids the undefined behaviour of
// reading an integer through a float pointer.
float fromBits(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}
double fromBits64(uint64_t b) {
  double d;
  memcpy(&d, &b, 8);
  return d;
}

// Expects lo <= hi. A NaN fails both tests and comes back unchanged.
template <class T>
T limit(T y, T lo, T hi) {
  if (y > hi) return hi;
  if (y < lo) return lo;
  return y;
}

}  // namespace

uint32_t util_simulink_limitMs(float T) {
  float p = T * 1000.0f;
  if (!(p > 0.0f)) return 0;  // negative or not a number: at once
  if (p > 4294967296.0f) return kElapsed;
  // As an f32 literal 4294967295 rounds to 4294967296, so this catches exactly that value. The
  // next float below, 4294967040, still fits the cast, which is undefined from 4294967296 up.
  if (p >= 4294967295.0f) return kElapsed;
  return (uint32_t)p;
}

// The counter is compared before the step is added. With T 0.5 and step 250 the limit is 500: the
// calls see 0, 250 and 500, so the third one switches on.
void util_simulink_turnOn(uint8_t in, uint32_t step, float T, uint32_t* counter, uint8_t* out) {
  if (in == 0) {
    *counter = 0;
    *out = 0;
    return;
  }
  // Once elapsed, the output holds until the input drops, even if T is raised meanwhile. An output
  // of 1 with counter 0 is not taken as elapsed, so the delay is then evaluated from its start.
  if (*out == 1 && *counter != 0) return;
  if (T < 0.0f || *counter >= util_simulink_limitMs(T)) {
    *out = 1;
    *counter = kElapsed;
  } else {
    *out = 0;
    *counter = satAdd(*counter, step);
  }
}

void util_simulink_turnOff(uint8_t in, uint32_t step, float T, uint32_t* counter, uint8_t* out) {
  // Only an input of exactly 1 counts as on here; it switches the output on without delay and
  // rearms the counter.
  if (in == 1) {
    *counter = 0;
    *out = 1;
    return;
  }
  if (*out == 0 && *counter != 0) return;
  if (T < 0.0f || *counter >= util_simulink_limitMs(T)) {
    *out = 0;
    *counter = kElapsed;
  } else {
    *out = 1;
    *counter = satAdd(*counter, step);
  }
}

// Measures the delay on the millisecond clock instead of adding up steps, so the calls need not be
// evenly spaced.
void util_simulink_turnOnAsync(uint8_t in, float T, uint32_t* start, uint8_t* out) {
  if (in == 0) {
    *start = 0;
    *out = 0;
    return;
  }
  // Without this hold the output would drop again once the 32-bit time difference wrapped past
  // zero.
  if (*out == 1 && *start != 0) return;
  // Lets a caller preset the delay as already elapsed; the clock is not read.
  if (*start == kElapsed) {
    *out = 1;
    return;
  }
  uint32_t now = nowMs();
  // A start of 0 means the delay is not running yet. The unsigned difference below survives a
  // clock wrap: start 0xFFFFFFF0 and now 0x10 are 32 ms apart.
  if (*start == 0) *start = now;
  uint32_t lim = T < 0.0f ? 0 : util_simulink_limitMs(T);
  *out = (now - *start) >= lim ? 1 : 0;
}

void util_simulink_turnOffAsync(uint8_t in, float T, uint32_t* start, uint8_t* out) {
  if (in == 1) {
    *start = 0;
    *out = 1;
    return;
  }
  if (*out == 0 && *start != 0) return;
  if (*start == kElapsed) {
    *out = 0;
    return;
  }
  uint32_t now = nowMs();
  if (*start == 0) *start = now;
  uint32_t lim = T < 0.0f ? 0 : util_simulink_limitMs(T);
  *out = (now - *start) >= lim ? 0 : 1;
}

// Counts calls instead of time. With N 3 the calls see 0, 1, 2 and 3, so the fourth switches on; N
// 0 switches on at the first.
void util_simulink_turnOnN(uint8_t in, uint32_t N, uint32_t* counter, uint8_t* out) {
  if (in == 0) {
    *counter = 0;
    *out = 0;
    return;
  }
  if (*out == 1 && *counter != 0) return;
  if (*counter >= N) {
    *out = 1;
    *counter = kElapsed;
  } else {
    *out = 0;
    *counter = satAdd(*counter, 1);
  }
}

void util_simulink_turnOffN(uint8_t in, uint32_t N, uint32_t* counter, uint8_t* out) {
  if (in != 0) {
    *counter = 0;
    *out = 1;
    return;
  }
  if (*out == 0 && *counter != 0) return;
  if (*counter >= N) {
    *out = 0;
    *counter = kElapsed;
  } else {
    *out = 1;
    *counter = satAdd(*counter, 1);
  }
}

// Each element keeps its own counter and output. If lenT is 3 and n is 4, T[0] serves all four.
void util_simulink_turnOnVect(const uint8_t* in, uint32_t step, const float* T, uint32_t* c, uint8_t* out,
                              uint8_t lenT, uint8_t n) {
  for (uint32_t i = 0; i < n; i++) util_simulink_turnOn(in[i], step, T[pidx(lenT, n, i)], &c[i], &out[i]);
}
void util_simulink_turnOffVect(const uint8_t* in, uint32_t step, const float* T, uint32_t* c, uint8_t* out,
                               uint8_t lenT, uint8_t n) {
  for (uint32_t i = 0; i < n; i++) util_simulink_turnOff(in[i], step, T[pidx(lenT, n, i)], &c[i], &out[i]);
}
void util_simulink_turnOnAsyncVect(const uint8_t* in, const float* T, uint32_t* s, uint8_t* out, uint8_t lenT,
                                   uint8_t n) {
  for (uint32_t i = 0; i < n; i++) util_simulink_turnOnAsync(in[i], T[pidx(lenT, n, i)], &s[i], &out[i]);
}
void util_simulink_turnOffAsyncVect(const uint8_t* in, const float* T, uint32_t* s, uint8_t* out, uint8_t lenT,
                                    uint8_t n) {
  for (uint32_t i = 0; i < n; i++) util_simulink_turnOffAsync(in[i], T[pidx(lenT, n, i)], &s[i], &out[i]);
}
void util_simulink_turnOnNVect(const uint8_t* in, const uint32_t* N, uint32_t* c, uint8_t* out, uint8_t lenN,
                               uint8_t n) {
  for (uint32_t i = 0; i < n; i++) util_simulink_turnOnN(in[i], N[pidx(lenN, n, i)], &c[i], &out[i]);
}
void util_simulink_turnOffNVect(const uint8_t* in, const uint32_t* N, uint32_t* c, uint8_t* out, uint8_t lenN,
                                uint8_t n) {
  for (uint32_t i = 0; i < n; i++) util_simulink_turnOffN(in[i], N[pidx(lenN, n, i)], &c[i], &out[i]);
}

// The timer moves between 0 and T + step, and the output changes only on the call after it reaches
// an end. With step 0.25 and T 0.5 it climbs to 0.75 in three calls and the fourth outputs ref.
void util_simulink_cmp_debounce(float step, uint8_t enable, float T, int32_t ref, int32_t in, float* timer,
                                int32_t* state, int32_t* out) {
  // While disabled the timer is parked at the end that matches the held state, so a change after
  // enabling needs the full delay.
  if (!enable) {
    *timer = (*state == ref) ? T + step : 0.0f;
    *out = *state;
    return;
  }
  if (in == ref) {
    // If the state is ref already, the timer jumps back to its top, so a brief departure from ref
    // does not shorten the next one.
    if (*timer < T + step && *state != ref) {
      *timer += step;
      *out = *state;
    } else {
      *timer = T + step;
      *out = ref;
    }
  } else {
    // Only leaving ref is delayed. While the state is another value, the input passes straight
    // through and the timer returns to 0.
    if (*timer > 0.0f && *state == ref) {
      *timer -= step;
      *out = *state;
    } else {
      *timer = 0.0f;
      *out = in;
    }
  }
  *state = *out;
}

// Reset wins over the first call, and the first call over enable. The output is also the filter's
// memory, so the caller must keep it between calls; it holds while disabled.
void util_simulink_lowpass_t(uint8_t* first, uint8_t reset, uint8_t enable, float tau, float step, float resetValue,
                             float initValue, float in, float* out) {
  if (reset) {
    *out = resetValue;
    *first = 0;
  } else if (*first) {
    *out = initValue;
    *first = 0;
  } else if (enable == 1) {
    // Keeps step / tau below 1, so the output cannot overshoot. With tau 0.5, step 0.1 and input
    // 10 it goes from 0 to 2, then 3.6.
    if (tau > step)
      *out += (in - *out) * step / tau;
    else
      *out = in;
  }
}

void util_simulink_integratorK(uint8_t* first, const uint8_t* resets, uint8_t resetsScalar, const uint8_t* enables,
                               uint8_t enablesScalar, const float* resetValues, uint8_t resetValuesScalar,
                               const float* in, uint8_t n, const float* gains, uint8_t gainsScalar, float step,
                               const float* lower, uint8_t lowerScalar, const float* upper, uint8_t upperScalar,
                               float initValue, float* out, double* states) {
  for (uint32_t i = 0; i < n; i++) {
    auto at = [i](uint8_t scalar) { return scalar == 1 ? 0u : i; };
    double lo = lower[at(lowerScalar)], hi = upper[at(upperScalar)];
    if (resets[at(resetsScalar)]) {
      // A reset acts for as long as its flag is set, and its value is limited too.
      states[i] = limit((double)resetValues[at(resetValuesScalar)], lo, hi);
    } else if (first[i]) {
      // Taken even when the element is disabled. The limits first act on this value at the next
      // enabled step.
      states[i] = initValue;
    } else if (enables[at(enablesScalar)]) {
      float inc = in[i] * step * gains[at(gainsScalar)];
      // Summing in double keeps small increments: 0.0001 added to 10000 would vanish in f32.
      states[i] = limit(states[i] + (double)inc, lo, hi);
    }
    out[i] = (float)states[i];
    first[i] = 0;
  }
}

// The status is debounced by a timer running between 0 and T, while outOfRange follows the value
// at once. The codes must be nonzero, because 0 stands for no fault.
void util_simulink_sensordiagQX9(uint8_t enable, uint8_t active, float value, float maximum, float minimum,
                                 int32_t codeAbove, int32_t codeBelow, float step, float T, float* timer,
                                 int32_t* state, int32_t* status, uint8_t* outOfRange, uint8_t* ok) {
  int32_t c = value > maximum ? codeAbove : (value < minimum ? codeBelow : 0);
  uint8_t oor = (value > maximum || value < minimum) ? 1 : 0;
  if (enable) {
    if (c == 0) {
      if (*timer < T && *state != 0) {
        *timer += step;
        *status = *state;
      } else {
        *timer = T;
        *status = 0;
      }
    } else {
      // Only the step from good to faulty waits. With a fault already in the state, a change
      // between the two codes shows at once.
      if (*timer > 0.0f && *state == 0) {
        *timer -= step;
        *status = 0;
      } else {
        *timer = 0.0f;
        *status = c;
      }
    }
    *state = *status;
    *outOfRange = oor;
    *ok = *status == 0 ? 1 : 0;
    return;
  }
  *timer = *state == 0 ? T : 0.0f;
  // Looked at only when not enabled. Inactive clears ok as well as the status; active holds the
  // last status and still updates outOfRange.
  if (!active) {
    *status = 0;
    *state = 0;
    *outOfRange = 0;
    *ok = 0;
    return;
  }
  *status = *state;
  *outOfRange = oor;
  *ok = *status == 0 ? 1 : 0;
}

// Adds half and truncates toward zero: 2.5 gives 3, -2.5 gives -3. The limits come before the
// casts, which are undefined out of range.
double rt_round(double x) {
  if (std::isnan(x)) return 0.0;
  if (x >= 0.0) {
    double y = x + 0.5;
    if (y >= 4294967295.0) return 4294967295.0;
    return (double)(uint32_t)y;
  }
  double y = x - 0.5;
  if (y <= -2147483648.0) return -2147483648.0;
  return (double)(int32_t)y;
}

double rtInf, rtMinusInf, rtNaN;
float rtInfF, rtMinusInfF, rtNaNF;

// The variables above are 0 until this has run; the getters work without it.
void rt_InitInfAndNaN(size_t) {
  rtInf = rtGetInf();
  rtMinusInf = rtGetMinusInf();
  rtNaN = rtGetNaN();
  rtInfF = rtGetInfF();
  rtMinusInfF = rtGetMinusInfF();
  rtNaNF = rtGetNaNF();
}
double rtGetInf(void) { return fromBits64(0x7FF0000000000000ull); }
double rtGetMinusInf(void) { return fromBits64(0xFFF0000000000000ull); }
double rtGetNaN(void) { return fromBits64(0xFFF8000000000000ull); }
float rtGetInfF(void) { return fromBits(0x7F800000u); }
float rtGetMinusInfF(void) { return fromBits(0xFF800000u); }
float rtGetNaNF(void) { return fromBits(0xFFC00000u); }
bool rtIsInf(double x) { return x == rtGetInf() || x == rtGetMinusInf(); }
bool rtIsInfF(float x) { return x == rtGetInfF() || x == rtGetMinusInfF(); }
// Tests the bits: an exponent of all ones with a nonzero fraction. An infinity has the same
// exponent but a zero fraction.
bool rtIsNaN(double x) {
  uint64_t b;
  memcpy(&b, &x, 8);
  return ((b >> 52) & 0x7FF) == 0x7FF && (b & 0xFFFFFFFFFFFFFull) != 0;
}
bool rtIsNaNF(float x) {
  uint32_t b;
  memcpy(&b, &x, 4);
  return ((b >> 23) & 0xFF) == 0xFF && (b & 0x7FFFFFu) != 0;
}

// Builds the 64-bit product from four 16-bit partial products. For 0xFFFFFFFF squared both carries
// occur, giving hi 0xFFFFFFFE and lo 1.
void mul_wide_u32(uint32_t a, uint32_t b, uint32_t* hi, uint32_t* lo) {
  uint32_t aH = a >> 16, aL = a & 0xFFFFu, bH = b >> 16, bL = b & 0xFFFFu;
  uint32_t ll = aL * bL, lh = aL * bH, hl = aH * bL, hh = aH * bH;
  uint32_t mid = lh + hl;
  // The middle sum weighs 2^16, so its lost bit is worth 2^48, which is 0x10000 in the high word.
  uint32_t carryMid = mid < lh ? 0x10000u : 0u;  // the middle sum overflowed 32 bits
  uint32_t low = ll + (mid << 16);
  uint32_t carryLow = low < ll ? 1u : 0u;
  *lo = low;
  *hi = hh + (mid >> 16) + carryMid + carryLow;
}

uint32_t mul_u32_loSR(uint32_t a, uint32_t b, uint32_t s) {
  uint32_t hi, lo;
  mul_wide_u32(a, b, &hi, &lo);
  // Handled apart because the next line would shift hi by 32, which is undefined.
  if (s == 0) return lo;
  if (s < 32) return (hi << (32 - s)) | (lo >> s);
  if (s == 32) return hi;
  return 0;
}
