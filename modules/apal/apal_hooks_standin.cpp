// Minimal raster hooks until the module has them: empty and silent.
#include "modules/apal/board_sup.h"
#include "modules/apal/can.h"
#include "modules/apal/applcomm.h"
#include "modules/apal/led.h"
#include "modules/apal/pwm.h"
#include "modules/apal/adc.h"
#include "modules/apal/rotspeed.h"
#include "modules/apal/gpio.h"

