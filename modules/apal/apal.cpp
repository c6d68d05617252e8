// Hardware start.
#include "modules/apal/apal.h"

#include <cstdio>

#include "modules/apal/adc.h"
#include "modules/apal/ecfv.h"
#include "modules/apal/gpio.h"
#include "modules/apal/led.h"
#include "modules/apal/max7301.h"
#include "modules/apal/pwm.h"
#include "modules/apal/rotspeed.h"
#include "modules/apal/spi.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"

// Runs the hardware start steps one after another and stops at the first that fails, reporting its
// code by name on stdout and in syslog. apalInit walks a table of steps, each paired with its
// code; the code then indexes this name table directly, so every name must stay at the position of
// its APAL_INIT value.
const char* const apal_err_codes[APAL_ERR_CODES] = {
    "APAL_INIT_OK",          "APAL_INIT_WRONG_VERSION", "APAL_INIT_ERROR_2",
    "APAL_INIT_ADC_ERROR",   "APAL_INIT_ERROR_4",       "APAL_INIT_ERROR_5",
    "APAL_INIT_GPIO_ERROR",  "APAL_INIT_ERROR_7",       "APAL_INIT_ERROR_8",
    "APAL_INIT_PWMOUT_ERROR", "APAL_INIT_SPI_ERROR",    "APAL_INIT_ERROR_11",
    "APAL_INIT_ERROR_12",    "APAL_INIT_MAX7301_ERROR", "APAL_INIT_ERROR_14",
    "APAL_INIT_ERROR_15",    "APAL_INIT_ROTATIONALSPEED_ERROR", "APAL_INIT_ERROR_17",
    "APAL_INIT_ERROR_18",    "APAL_INIT_ERROR_19",      "APAL_INIT_ERROR_20",
    "APAL_INIT_TSYN_ERROR",  "APAL_INIT_ERROR_22",      "APAL_INIT_ERROR_23",
    "APAL_INIT_ERROR_24",    "APAL_INIT_ERROR_25",      "APAL_INIT_PULLUP_ERROR",
    "APAL_INIT_ERROR_27",    "APAL_INIT_ERROR_28",      "APAL_INIT_ERROR_29",
    "APAL_INIT_ERROR_30",    "APAL_INIT_ERROR_31",      "APAL_INIT_ERROR_32",
    "APAL_INIT_ERROR_33",    "APAL_INIT_ERROR_34",      "APAL_INIT_SLED_ERROR",
};

int apalInit(void) {
  struct Step {
    bool (*run)(void);
    int code;
  };
  // The order matters: the expander is initialized before adc_pullup_init, which writes the
  // pull-ups through max7301_Digital_Write. The codes do not follow the order, as
  // APAL_INIT_TSYN_ERROR (21) comes third. The lambdas turn the drivers' return values into one
  // bool signature.
  static const Step steps[] = {
      {[] { return gpio_ini() != 0; }, APAL_INIT_GPIO_ERROR},
      {[] { return ecfv_init() != 0; }, APAL_INIT_WRONG_VERSION},
      {[] { return time_init() != 0; }, APAL_INIT_TSYN_ERROR},
      {[] { return adc_init() != 0; }, APAL_INIT_ADC_ERROR},
      {[] { return spi_IOInit() != 0; }, APAL_INIT_SPI_ERROR},
      {[] { return max7301_Init() != 0; }, APAL_INIT_MAX7301_ERROR},
      {[] { return adc_pullup_init() != 0; }, APAL_INIT_PULLUP_ERROR},
      {[] { return pwmout_init() != 0; }, APAL_INIT_PWMOUT_ERROR},
      {[] { return ledArray_init() != 0; }, APAL_INIT_SLED_ERROR},
      {[] { return RotationalSpeed_Init() != 0; }, APAL_INIT_ROTATIONALSPEED_ERROR},
  };
  for (const Step& s : steps) {
    // A failure leaves the earlier steps in place and the later ones not run; a failed adc_init,
    // for example, returns 3 before spi_IOInit is called.
    if (!s.run()) {
      printf("failed to initialize apal! Return Code: %s\n", apal_err_codes[s.code]);
      fflush(stdout);
      syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "apalInit() failed! (error code: %s)!", apal_err_codes[s.code]);
      return s.code;
    }
  }
  return APAL_INIT_OK;
}
