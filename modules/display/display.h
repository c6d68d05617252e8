// Screen driver, display and backlight control.
#pragma once
void scrndrvInit(void);
// Ask the kernel to show the frame buffer, and wait until it is shown; 0 on success.
int scrndrvFlush(void);
int scrndrvWaitFlush(void);
int displayCtrl_ini(void);
int brightnessCtrl_ini(void);
// Comint handler of the page-set change 0x1600 (16-character name).
struct ci_msg_t;
void display_pageset_cmd(ci_msg_t* msg);
// The LED colour curves: a colour component 0 ... 255 dimmed to a brightness percentage
// 1 ... 100 through CL_DISP_BRIGHT_LED_* of the active page (11 points), limited to
// 0 ... 255.
float display_brightness_led_red(float component, float percent);
float display_brightness_led_green(float component, float percent);
float display_brightness_led_blue(float component, float percent);
