// Minimal drivers until the board's drivers exist: every step succeeds and does nothing.
#include "modules/apal/adc.h"
#include "modules/apal/applcomm.h"
#include "modules/apal/board_sup.h"
#include "modules/apal/can.h"
#include "modules/apal/ecfv.h"
#include "modules/apal/gpio.h"
#include "modules/apal/imu.h"
#include "modules/apal/led.h"
#include "modules/apal/max7301.h"
#include "modules/apal/pwm.h"
#include "modules/apal/rotspeed.h"
#include "modules/apal/spi.h"

// Without the GPIO driver every input reads low.
