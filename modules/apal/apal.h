// Hardware start: brings the board's cores and devices up in a fixed order and names
// the first step that failed.
#pragma once

#include <cstdint>

#define APAL_INIT_OK 0
#define APAL_INIT_WRONG_VERSION 1
#define APAL_INIT_ADC_ERROR 3
#define APAL_INIT_GPIO_ERROR 6
#define APAL_INIT_PWMOUT_ERROR 9
#define APAL_INIT_SPI_ERROR 10
#define APAL_INIT_MAX7301_ERROR 13
#define APAL_INIT_ROTATIONALSPEED_ERROR 16
#define APAL_INIT_TSYN_ERROR 21
#define APAL_INIT_PULLUP_ERROR 26
#define APAL_INIT_SLED_ERROR 35
#define APAL_ERR_CODES 36

extern const char* const apal_err_codes[APAL_ERR_CODES];

// 0 when every step succeeded, else the code of the first failed step.
int apalInit(void);
