// Page-set change until the page-set name store exists: the store keeps nothing, so
// the active name is always empty and any other name restarts the device.
#include <cstring>

#include "modules/display/display.h"
#include "modules/rtp/rtp.h"
#include "modules/ryncom/comint.h"
#include "modules/syslog/syslog.h"

void display_pageset_cmd(ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  if (len < 16) {
    syslogx(147, "display_pageset_cmd(): short frame of %u bytes ignored", len);
    return;
  }
  const char* name = reinterpret_cast<const char*>(msg->data);
  int n = (int)strnlen(name, 16);
  if (n == 0) {
    syslogx(150, "display_pageset_cmd(): received active pageset '%.*s' -> ignored", n, name);
    return;
  }
  syslogx(150, "display_pageset_cmd(): received pageset '%.*s'", n, name);
  startPostrun();
}
