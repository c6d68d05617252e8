// Version request 0x0F00 is answered with the EPK text, prefixed by the position tag
// of the wheel and body PIDs 40 to 47. No status block exists yet, so the answers
// 0x0F01 and the lap-stack information 0x0F04 are not kept.
#include <cstdio>
#include <cstring>

#include "modules/logger/sblk.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"

void ci_get_version_info_req(ci_msg_t* msg) {
  static const char* const kTags[8] = {"FL", "FR", "RL", "RR", "F", "R", "C", "GB"};
  ci_msg_t a{};
  ci_put16(&a.length, 32);
  ci_put16(&a.srcPid, app_pid);
  ci_put16(&a.dstPid, ci_get16(&msg->srcPid));
  a.handleB = msg->handleA;
  ci_put16(&a.cmd, 0x0F01);
  const char* epk = seramGetEPKPtr();
  if (epk == nullptr) epk = "";
  char text[33];
  if (app_pid >= 40 && app_pid <= 47)
    snprintf(text, sizeof text, "%s%s", kTags[app_pid - 40], epk);
  else
    snprintf(text, sizeof text, "%s", epk);
  memcpy(a.data, text, strnlen(text, 32));
  comint_put_cmd(&a, 1);
}

void ci_get_version_info_reply(ci_msg_t*) {}
void ci_get_lapstack_info(ci_msg_t*) {}
