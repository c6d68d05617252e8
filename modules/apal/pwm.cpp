// PWM inputs and outputs through the kernel's service groups.
#include "modules/apal/pwm.h"

#include <cstring>
#include <initializer_list>

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/kernel.h"

// Packs arguments into kernel words and forwards them as system calls on behalf of the process in
// RtpIndex; no state is kept here. The call number picks the service group and the function number
// the operation within it. The init functions treat only -1 as failure, and most input functions
// turn a nonzero result into 0, while PwmOut_Set and PwmIn_ChannelError hand the kernel's result
// back.
#define PWM_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)  // 147

namespace {

// Pointers travel as plain words, so the buffers behind them must stay alive until the call
// returns.
long call(int num, uint32_t ifw, uint32_t func, void* out, uint32_t nIn, const kword_t* in) {
  return kernelSyscall((kword_t)RtpIndex, (kword_t)ifw, (kword_t)func, (kword_t)out, (kword_t)nIn, (kword_t)in, 0,
                       0, num);
}

// Copies the bit pattern instead of converting: 0.5 travels as 0x3F000000, whereas a numeric cast
// would send 0.
kword_t floatWord(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return (kword_t)u;
}

}  // namespace

uint8_t pwmout_init(void) {
  if (call(3840, PWM_IFW_OUT, 0, nullptr, 0, nullptr) == -1) {
    syslogx(PWM_ERR, "pwmout_init %d: compatibility check failed", (int)RtpIndex);
    return 0;
  }
  return 1;
}

void pwmout_shutdown(void) {}

int32_t PwmOut_Set(uint32_t channel, float duty, float frequency) {
  kword_t in[3] = {(kword_t)channel, floatWord(duty), floatWord(frequency)};
  return (int32_t)call(3841, PWM_IFW_OUT, 0, nullptr, 3, in);
}

uint8_t pwmin_init(void) {
  if (call(3776, PWM_IFW_IN, 0, nullptr, 0, nullptr) == -1) {
    syslogx(PWM_ERR, "pwmin_init %d: compatibility check failed", (int)RtpIndex);
    return 0;
  }
  return 1;
}

void pwmin_shutdown(void) {}

uint8_t PwmIn_setActiveEdge(uint16_t channel, uint8_t edge) {
  uint8_t out = 0;
  kword_t in[2] = {(kword_t)channel, (kword_t)edge};
  // A result of 0 can mean either a failed call or a genuine zero from the kernel; callers cannot
  // tell them apart.
  return call(3777, PWM_IFW_IN, 0, &out, 2, in) == 0 ? out : 0;
}

uint8_t PwmIn_setFrequencyRange(uint16_t channel, uint32_t range) {
  uint8_t out = 0;
  kword_t in[2] = {(kword_t)channel, (kword_t)range};
  return call(3777, PWM_IFW_IN, 1, &out, 2, in) == 0 ? out : 0;
}

uint32_t PwmIn_getData(uint16_t channel, uint32_t word1, uint32_t word2) {
  uint32_t out = 0;
  kword_t in[3] = {(kword_t)channel, (kword_t)word1, (kword_t)word2};
  return call(3778, PWM_IFW_IN, 0, &out, 3, in) == 0 ? out : 0;
}

int32_t PwmIn_ChannelError(uint32_t channel, uint32_t word) {
  kword_t in[2] = {(kword_t)channel, (kword_t)word};
  // No output buffer is passed: the answer is the call's own result, so nonzero values reach the
  // caller.
  return (int32_t)call(3778, PWM_IFW_IN, 1, nullptr, 2, in);
}

uint8_t PwmIn_getLevel(uint16_t channel) {
  uint8_t out = 0;
  kword_t in[1] = {(kword_t)channel};
  return call(3778, PWM_IFW_IN, 2, &out, 1, in) == 0 ? out : 0;
}

void pwmdiag_ini(void) {}
void pwmdiag_100ms(void) {}

void pwmdiag_LS_getDiag(uint16_t channel, uint8_t* a, uint8_t* b, uint8_t* c, uint8_t* d) {
  SYSLOGX_FLOOD(PWM_ERR, "PWM_OUT channel no %i doesn't exist on this target!", channel);
  // Every channel is reported as absent. The outputs are zeroed so callers read defined values,
  // and null pointers are skipped.
  for (uint8_t* p : {a, b, c, d})
    if (p) *p = 0;
}
