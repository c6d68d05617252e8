// This node's own version text: the EPK text with the position tag of the wheel and
// body PIDs 40 to 47.
#include <cstdio>
#include <cstring>

#include "modules/logger/sblk/sb_state.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"

void sb_own_version_text(char out[SB_VERS_LEN]) {
  static const char* const kFormats[8] = {"FL %s", "FR %s", "RL %s", "RR %s", "F %s", "R %s", "C %s", "GB %s"};
  const char* epk = seramGetEPKPtr();
  if (epk == nullptr) epk = "";
  memset(out, 0, SB_VERS_LEN);
  const char* fmt = app_pid >= 40 && app_pid <= 47 ? kFormats[app_pid - 40] : "%s";
  snprintf(out, SB_VERS_LEN, fmt, epk);
}

