// Minimal raster hooks until the module has them: empty and silent.
#include "modules/logger/sblk.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/tele_seam.h"

void sblk_task_trigger_fast(void) {}
void sblk_task_trigger_slow(void) {}
void meas_app_main(void) {}
void meas_app_saveblock(uint32_t) {}
void meas_app_timeout_close(uint32_t) {}
// Only the test-bench reset of the counters, and the telemetry test piece, until the
// start conditions exist.
void meas_app_check_measconditions(void) {
  LapOutFra_checkTestbenchReset();
  tele_seam_check();
}
void meas_app_check_datatimeout(void) {}
