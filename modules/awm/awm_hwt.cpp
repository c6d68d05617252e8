// Input hardware set-up from the calibration: analog pull-ups, range monitor and wiring
// diagnosis of the analog inputs the VCs use, and the rotational-speed inputs. Inputs
// a VC uses but the board lacks are entered in the error memory.
#include "modules/awm/awm_man.h"
#include "modules/meas/seram.h"

#define AWM_ERRTYPE_NOT_CONFIGURED 15u
#define AWM_ERRPATH_REV1 0xC1u
#define AWM_HWT_ANALOG 0x100u

void awm_man_hwt_ini(void) {
  awm_engine_t& e = awm_engine();
  const awm_services_t* s = e.svc;
  const seram_dataPage_t& cal = seramDataPage;
  s->rangemonDisable();
  uint8_t bank = 1, pos = 0;
  for (uint16_t n = 1; n <= 16; n++) {
    uint16_t i = (uint16_t)(n - 1);
    if (pos >= 16) {
      bank++;
      pos = 0;
    }
    bool used = awm_man_typechan_used((uint16_t)(0x100 + n)) != 0;
    if (!s->anaEnabled(i)) {
      if (used) s->errSet(n, AWM_ERRTYPE_NOT_CONFIGURED, 0);
      continue;
    }
    if (e.hwtFirstCall) s->errClear(n);
    uint8_t on = (uint8_t)(cal.CfgMat_HWTindex[i] & 1u);
    s->pullupSet(bank, pos, on);
    if (used) {
      s->rangemonIni(i, AWM_HWT_ANALOG, i, cal.CfgMat_HWTRangeMonUpper[i], cal.CfgMat_HWTRangeMonLower[i]);
      s->diagnosticIni(i, AWM_HWT_ANALOG, i, bank, pos, on);
    }
    pos++;
  }
  for (uint16_t j = 1; j <= 4; j++) {
    uint16_t i = (uint16_t)(15 + j);
    uint16_t path = (uint16_t)(AWM_ERRPATH_REV1 + j - 1);
    uint8_t ch = (uint8_t)(j - 1);
    if (!s->revEnabled(ch)) {
      if (awm_man_typechan_used((uint16_t)(0x200 + j))) s->errSet(path, AWM_ERRTYPE_NOT_CONFIGURED, 0);
      continue;
    }
    if (e.hwtFirstCall) s->errClear(path);
    s->revInitChan(ch, 2.0f, 0.5f, 0.001f, 16, 8, 0);
    uint16_t w = cal.CfgMat_HWTindex[i];
    s->revSetType(ch, (w & 1u) ? 2 : (w & 2u) ? 1 : 0);
  }
  int ticks = 2 * (s->clkRate() / 20);
  s->wait4PullUp(ticks < 1 ? 1u : (uint32_t)ticks);
  s->rangemonEnable();
  e.hwtFirstCall = false;
}
