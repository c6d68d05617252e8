// PWM groups of the simulated kernel: 3776 to 3778 (PWM inputs) and 3840, 3841 (PWM
// outputs). Both groups pass an interface word (KERNEL_IFW_PWMIN, KERNEL_IFW_PWMOUT);
// the word the output group accepts is the setting pwm.out_ifw (default
// KERNEL_IFW_PWMOUT), so a test can make the kernel refuse the program's word.
//
//   3840  function 0: compatibility check                          -> 0
//   3841  function 0: set output in[0] channel, in[1] duty (f32 bits, percent),
//         in[2] frequency (f32 bits, Hz)                            -> 0, -1 EINVAL
//   3776  function 0: compatibility check                          -> 0
//   3777  function 0 active edge (in[0] channel, in[1] edge), 1 frequency range
//         (in[0] channel, in[1] range); output u8 1                 -> 0
//   3778  function 0 data (in[0] channel, in[1], in[2] words; output u32 the channel's
//         period in microseconds), 1 channel error (in[0], in[1])   -> 0,
//         2 pin level (in[0] channel; output u8)                    -> 0
// Channels 0 to 7; others are refused (-1, EINVAL). Everything set is recorded, and
// every change of an output is a kernel-log line
// ("pwm: output %u duty %.2f%% frequency %.1f Hz").
#pragma once

#include <cstdint>

#define KERNEL_PWM_CHANNELS 8

struct kernel_pwmOut_t {
  float duty;
  float frequency;
  uint32_t sets;  // calls that set this channel
};
struct kernel_pwmIn_t {
  uint8_t edge;
  uint32_t range;
  uint8_t level;        // what the pin-level reading answers (tests set it)
  uint32_t periodUs;    // what the data reading answers (tests set it)
  uint32_t errorWord;   // last channel-error word
};

bool kernelPwmOutGet(unsigned channel, kernel_pwmOut_t* out);
bool kernelPwmInGet(unsigned channel, kernel_pwmIn_t* out);
void kernelPwmInSetLevel(unsigned channel, uint8_t level, uint32_t periodUs);
