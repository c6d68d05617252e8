// PWM-input and PWM-output groups of the simulated kernel (see kernel_pwm.h).
#include "platform/kernel/kernel_pwm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

// Held for every access to g_out and g_in, by the call handlers, the reset and the public
// functions alike.
std::mutex g_mutex;
kernel_pwmOut_t g_out[KERNEL_PWM_CHANNELS];
kernel_pwmIn_t g_in[KERNEL_PWM_CHANNELS];

// The word carries the float's bit pattern, so it is copied, not converted: 0x42480000 gives 50.0,
// where a cast would give 1112014848.
float bitsToFloat(kword_t w) {
  uint32_t u = (uint32_t)w;
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

// The unsigned comparison also refuses negative numbers: -1 becomes 4294967295. *ch is written
// only on success.
bool channelArg(const kword_t a[8], uint32_t* ch) {
  kword_t w;
  if (!kernelInputWord(a, 0, &w) || (uint32_t)w >= KERNEL_PWM_CHANNELS) return false;
  *ch = (uint32_t)w;
  return true;
}

long pwmOutSet(const kword_t a[8]) {
  if (a[2] != 0) return kernelFail(EINVAL);
  uint32_t ch;
  kword_t duty, freq;
  // All three words are fetched before anything is stored, so a refused call leaves the channel as
  // it was.
  if (!channelArg(a, &ch) || !kernelInputWord(a, 1, &duty) || !kernelInputWord(a, 2, &freq))
    return kernelFail(EINVAL);
  float d = bitsToFloat(duty), f = bitsToFloat(freq);
  bool changed;
  {
    std::lock_guard<std::mutex> l(g_mutex);
    // The first set counts as a change even when it sets 0 and 0, which the cleared table already
    // holds. Comparing bits keeps a repeated NaN from being noted on every call.
    changed = g_out[ch].sets == 0 || memcmp(&g_out[ch].duty, &d, 4) != 0 || memcmp(&g_out[ch].frequency, &f, 4) != 0;
    g_out[ch].duty = d;
    g_out[ch].frequency = f;
    g_out[ch].sets++;
  }
  // Every change is noted, so that a test of the program can follow an output (the
  // backlight, for one) from the device folder.
  if (changed) kernelLog("pwm: output %u duty %.2f%% frequency %.1f Hz", ch, (double)d, (double)f);
  return 0;
}

long pwmInSettings(const kword_t a[8]) {
  uint32_t ch;
  kword_t v;
  if (!channelArg(a, &ch) || !kernelInputWord(a, 1, &v)) return kernelFail(EINVAL);
  std::lock_guard<std::mutex> l(g_mutex);
  // An unknown function number returns before the answer byte is written.
  if (a[2] == 0)
    g_in[ch].edge = (uint8_t)v;
  else if (a[2] == 1)
    g_in[ch].range = (uint32_t)v;
  else
    return kernelFail(EINVAL);
  if (a[3]) *reinterpret_cast<uint8_t*>(a[3]) = 1;
  return 0;
}

long pwmInReadings(const kword_t a[8]) {
  uint32_t ch;
  if (!channelArg(a, &ch)) return kernelFail(EINVAL);
  std::lock_guard<std::mutex> l(g_mutex);
  switch (a[2]) {
    case 0:
      if (a[3]) *reinterpret_cast<uint32_t*>(a[3]) = g_in[ch].periodUs;
      return 0;
    case 1: {
      kword_t w = 0;
      // A missing second word does not refuse the call; w starts at 0 so that it is never read
      // unset.
      kernelInputWord(a, 1, &w);
      g_in[ch].errorWord = (uint32_t)w;
      return 0;
    }
    case 2:
      if (a[3]) *reinterpret_cast<uint8_t*>(a[3]) = g_in[ch].level;
      return 0;
    default:
      return kernelFail(EINVAL);
  }
}

// Clearing sets as well makes the next set of each output a logged change again, even with its
// earlier values.
void pwmReset(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  memset(g_out, 0, sizeof g_out);
  memset(g_in, 0, sizeof g_in);
}

}  // namespace

void kgroup_pwm_register(void) {
  // Read once here, so a later change of the setting has no effect until the group is registered
  // again.
  uint32_t outIfw = (uint32_t)kernelSettingRange("pwm.out_ifw", KERNEL_IFW_PWMOUT, 0, 0xFFFFFFFFL);
  kernelRegisterIfw(3776, KERNEL_IFW_PWMIN, kernelCompatCheck);
  kernelRegisterIfw(3777, KERNEL_IFW_PWMIN, pwmInSettings);
  kernelRegisterIfw(3778, KERNEL_IFW_PWMIN, pwmInReadings);
  kernelRegisterIfw(3840, outIfw, kernelCompatCheck);
  kernelRegisterIfw(3841, outIfw, pwmOutSet);
  kernelOnReset(pwmReset);
}

bool kernelPwmOutGet(unsigned channel, kernel_pwmOut_t* out) {
  if (channel >= KERNEL_PWM_CHANNELS || !out) return false;
  std::lock_guard<std::mutex> l(g_mutex);
  *out = g_out[channel];
  return true;
}

bool kernelPwmInGet(unsigned channel, kernel_pwmIn_t* out) {
  if (channel >= KERNEL_PWM_CHANNELS || !out) return false;
  std::lock_guard<std::mutex> l(g_mutex);
  *out = g_in[channel];
  return true;
}

// Level and period change under one lock; edge, range and error word stay.
void kernelPwmInSetLevel(unsigned channel, uint8_t level, uint32_t periodUs) {
  if (channel >= KERNEL_PWM_CHANNELS) return;
  std::lock_guard<std::mutex> l(g_mutex);
  g_in[channel].level = level;
  g_in[channel].periodUs = periodUs;
}
