// Screen driver, display and backlight control.
#pragma once
void scrndrvInit(void);
// Ask the kernel to show the frame buffer, and wait until it is shown; 0 on success.
int scrndrvFlush(void);
int scrndrvWaitFlush(void);
#include <cstdint>

// ---- backlight control
// Start-up: lights the backlight with the output kept in NV memory and starts
// "r_DispCtrl"; then "r_Bright" reads "cfg:/display.xml" and starts the control.
int displayCtrl_ini(void);
int brightnessCtrl_ini(void);
void displayCtrl_start(void);  // state 0 -> 1 with the stored switch position
void displayCtrl_stop(void);   // state 1 -> 0
int displayCtrl_state(void);   // 0 stopped, 1 started, 2 running
// Applies brightness index 0..5 (switch position - 1) to PWM output 0.
void displayBrightness(int index);
void displayGetBrightnessChan(int* level, int* updated);
int displayCalcBrightness(int index);  // percentage of an index (95 when not given)
float display_brightness_bg(float percent);  // duty percent of a brightness percent
uint8_t display_brightness_colSat(float x);
int limit1toMax(int value, int max);
// Reads the configuration file (what "r_Bright" does); 0 when it is missing.
int displayCtrl_readConfig(const char* path);
// One pass of the control loop (what "r_DispCtrl" runs every tick).
void displayCtrl_pass(void);
void displayCtrl_resetForTest(void);

// ---- commands and page set
int displayCommandFunc(int argc, char** argv);  // the shell command "display"
// Comint handler of the page-set change 0x1600 (16-character name).
struct ci_msg_t;
void display_pageset_cmd(ci_msg_t* msg);
void display_pageset_tlc(uint16_t pid, const char* name);
int displayIsOptimizedBootEnabled(void);  // 0: the optimised boot is off
// The page-set name store keeps no name on this device.
void pageSetName_ini(void);
void pageSetName_100ms(void);
int pageSetName_getName(char* buffer, int length);
void pageSetName_putName(const char* name, int length);
// The LED colour curves: a colour component 0 ... 255 dimmed to a brightness percentage
// 1 ... 100 through CL_DISP_BRIGHT_LED_* of the active page (11 points), limited to
// 0 ... 255.
float display_brightness_led_red(float component, float percent);
float display_brightness_led_green(float component, float percent);
float display_brightness_led_blue(float component, float percent);
