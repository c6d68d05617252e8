// Minimal request setters until remote control exists: with logging enabled the setters change the
// request flags, with no refusal rules, locks or supervision.
#include <cstdio>

#include "modules/logger/app/meas_app_int.h"
#include "modules/logger/tele_seam.h"
#include "modules/syslog/syslog.h"

// Turns remote commands into request flags that the step consumes later, so a call returns before
// its request is carried out. Flags change under reqMx, so the step's consume never sees a
// half-written combination. The uint16_t setters return 1 even with logging disabled, so callers
// can't tell whether a flag was set.
#define MR_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)

using namespace measapp;

uint16_t meas_app_remotestart(void) {
  if (!enabled()) return 1;
  std::lock_guard<std::mutex> g(reqMx);
  if (!running.load()) {
    startreq = 1;
    syslogx(MR_INFO, "meas_app_remotestart: %03X", (unsigned)meas_app_get_flags());
  } else {
    syslogx(MR_INFO, "meas_app_remotestart: already running %03X, clear events ", (unsigned)meas_app_get_flags());
  }
  remotestopActive = 0;
  return 1;
}

uint16_t meas_app_remotestop(uint32_t) {
  if (!enabled()) return 1;
  std::lock_guard<std::mutex> g(reqMx);
  stopreq = 1;
  // Withdraws a start still pending: start then stop leaves startreq 0, stopreq 1.
  startreq = 0;
  return 1;
}

uint16_t meas_app_remoteinit(void) {
  if (!enabled()) return 1;
  std::lock_guard<std::mutex> g(reqMx);
  reinitreq = 1;
  return 1;
}

uint16_t meas_app_remotedestroy(uint32_t) {
  if (!enabled()) return 1;
  std::lock_guard<std::mutex> g(reqMx);
  // Pending init and start requests are dropped so none outlives the destroy.
  reinitreq = 0;
  hstinitreq = 0;
  startreq = 0;
  stopreq = 1;
  destroyreq = 1;
  return 1;
}

void meas_app_remotefaststop(void) {
  // Runs before the enabled check, hence even with logging disabled, and outside reqMx.
  tele_seam_stop();
  if (!enabled()) return;
  std::lock_guard<std::mutex> g(reqMx);
  faststopreq = 1;
}

void meas_app_remote_ini(void) {}
uint8_t meas_app_get_remotectrl_remotestart_lock(void) { return 0; }
uint8_t meas_app_get_remotestop_active(void) { return remotestopActive.load(); }
void meas_app_set_remotestop_active_for_test(uint8_t on) { remotestopActive = on ? 1 : 0; }
