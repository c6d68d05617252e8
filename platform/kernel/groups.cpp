// The system-call groups of the simulated kernel. kernelInit calls
// kernelRegisterGroups once; each group's file has one function that registers its
// numbers with kernelRegister or kernelRegisterIfw (and, for state of its own that
// tests must start afresh, a hook with kernelOnReset). A new group adds its
// declaration and its call here, one line each.
#include "platform/kernel/kernel_internal.h"

void kgroup_appman_register(void);  // 2752, 2753: parameter block, watchdog, symbols
void kgroup_misc_register(void);    // 2694, 2695, 2700, 2703, 2704, 2705, 2706
void kgroup_rtc_register(void);     // 3904, 3905: real-time clock
void nv_media_register(void);       // 2692, 2693, 2701: NV media
void devrec_register(void);         // 3648-3651 device record, 2698 1-Wire ROM id
void kshell_register(void);         // 2690, 2691: shell commands
void calpage_register(void);        // 2688, 2689: calibration page store
void kcan_register(void);           // 2696, 2697, 2699, 2702: CAN service
void kgroup_pwm_register(void);     // 3776-3778, 3840, 3841: PWM inputs and outputs
void kgroup_disp_register(void);    // 4225, 4226 display flush, 4227, 4228 boot logo

void kernelRegisterGroups(void) {
  kgroup_appman_register();
  kgroup_misc_register();
  kgroup_rtc_register();
  nv_media_register();
  devrec_register();
  kshell_register();
  calpage_register();
  kcan_register();
  kgroup_pwm_register();
  kgroup_disp_register();
}
