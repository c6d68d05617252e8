// The engine's platform services: the platform's own functions.
#include "modules/apal/adc.h"
#include "modules/apal/board_sup.h"
#include "modules/apal/gpio.h"
#include "modules/apal/led.h"
#include "modules/apal/rotspeed.h"
#include "modules/awm/awm_man.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/raster/softsched.h"
#include "modules/time/time_sync.h"
#include "modules/time/time_util.h"
#include "platform/rtos/rtos.h"

namespace {
// Binds the clock to CLOCK_REALTIME, because the table entry takes just the timespec. This is
// wall-clock time, which can jump when the system clock is set.
void rtcNow(struct timespec* ts) { clock_gettime(CLOCK_REALTIME, ts); }
uint8_t digitalIn(uint32_t ch) { return digital_ioIn(ch); }
}  // namespace

// Filled by position, so the order must follow the fields of awm_services_t. Neighbours with the
// same signature, such as the unfiltered and averaged ADC reads, would compile silently if
// swapped. A caller that needs other services copies the table and replaces single entries.
const awm_services_t awm_default_services = {
    clock_appltime,
    time_getTimestamp,
    rtcNow,
    time_get_time_ms,
    power_getPwrGood,
    nvram_dbs_read,
    nvram_dbs_write,
    error_mgr_set,
    error_mgr_clear,
    adc_get_adc_unfil_sync,
    adc_get_adcchannel_sync,
    adc_get_adc_unfil_avg10,
    adc_get_frqchannel_sync,
    digitalIn,
    pinConfig_getAnaEnabled,
    pinConfig_getRevEnabled,
    adc_pullup_set,
    adc_rangemon_ini,
    adc_rangemon_enable,
    adc_rangemon_disable,
    adc_diagnostic_ini,
    adc_diagnostic_wait4PullUp,
    RotationalSpeed_InitChan,
    RotationalSpeed_SetChanType,
    sysClkRateGet,
    ledArray_set_single,
    gw_connect,
    gw_disconnect,
    gw_setup_list,
    gw_start_list,
    gw_kill_list,
};
