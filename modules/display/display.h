// Screen driver, display and backlight control.
#pragma once
void scrndrvInit(void);
int displayCtrl_ini(void);
int brightnessCtrl_ini(void);
