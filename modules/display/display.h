// Screen driver, display and backlight control.
//
// The screen driver (scrndrv.cpp) owns the frame buffer of 800 x 480 pixels, the five
// layer switches and the kernel's display service, shows the boot logo at start and
// writes, reads and draws screen dumps (little-endian: u32 P, R, D; P u32 colours; R
// u16 run lengths; D bytes of B-bit palette indices, B the bits of P - 1, packed from
// bit 0 of byte 0 upwards). Drawing forces alpha to 0xFF.
#pragma once
#include <cstdint>

// A screen dump in memory. owned: the arrays are the dump's own (read from a file) and
// are released with it; otherwise they point into a buffer of someone else.
struct scrn_dump_t {
  uint32_t palCnt;
  uint32_t runCnt;
  uint32_t dataCnt;
  uint32_t* pal;
  uint16_t* run;
  uint8_t* data;
  uint32_t owned;
};

// Once per process: fetches the boot logo from the kernel and shows it. A failed
// attempt is repeated by the next draw.
void scrndrvInit(void);
// Draws the boot logo, flushes and switches layer 0 on.
void scrndrvLoadObj(void);
// Address and length of the boot logo (0 before a successful start); null is skipped.
void scrndrvGetBootLogo(uintptr_t* address, uint32_t* length);
// Ask the kernel to show the frame buffer, and wait until it is shown; 0 on success.
int scrndrvFlush(void);
int scrndrvWaitFlush(void);
void scrndrvLayerEnable(int layer);  // layers 0..4
void scrndrvLayerDisable(int layer);
// Fills the screen with one colour and flushes.
void scrndrvSetColor(uint32_t color);
// Writes the visible screen as a dump file: 0, or -1.
int scrndrvDumpImg(const char* path);
// Reads a dump file and draws it: 0, or -1.
int scrndrvLoadImg(const char* path);
// Reads a file into dump (its own arrays; the old ones are released): 0 or -1.
int scrndrvReadDump(const char* path, scrn_dump_t* dump);
// Writes a dump file (a new file renamed over the target): 0 or -1.
int scrndrvWriteDump(const char* path, const scrn_dump_t* dump);
// Draws a dump into the frame buffer and flushes; a dump that fails the checks is not
// drawn.
void scrndrvDrawImg(const scrn_dump_t* dump);
// Points dump into a buffer in the file format without copying: 1 when the buffer holds
// the whole dump and it passes the checks, else 0.
int scrndrvInitDumpByMem(scrn_dump_t* dump, const uint8_t* begin, const uint8_t* end);
// The same for the boot logo: 1, 0 when rejected, -1 when there is no logo.
int scrndrvInitDumpWithBootLogo(scrn_dump_t* dump);
// The bitCount-bit index at bitPos of data, least significant bit first.
uint32_t scrndrvGetColorIdx(uint32_t bitPos, uint32_t bitCount, const uint8_t* data);
// Releases the arrays a dump owns and empties it.
void scrndrvReleaseDump(scrn_dump_t* dump);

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
// The same in two steps, for many components at one percentage: the factors of the red,
// green and blue curves at percent, then a component dimmed by one factor.
void display_brightness_led_factors(float percent, float factor3[3]);
inline float display_brightness_led_dim(float component, float factor) {
  float v = component * factor * 0.01f;
  if (!(v > 0.0f)) return 0.0f;  // NaN too
  return v > 255.0f ? 255.0f : v;
}
