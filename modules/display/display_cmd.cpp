// Small entry points of the display: the shell command "display" (backlight by hand),
// the device-network page-set command and its sender, and the page-set name store,
// which keeps no name here: the active name is always 16 zero bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/display/display.h"
#include "modules/rtp/appman.h"
#include "modules/rtp/rtp.h"
#include "modules/ryncom/comint.h"
#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

// Turns outside requests into calls on the backlight and the page-set switch. A received page-set
// frame is checked for its length, then for its sender, then against the active name, and what
// passes ends in startPostrun(). Since the active name is empty, a non-empty name gets through
// each time, even when it repeats the last one.
#define DISP_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define DISP_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)

void pageSetName_ini(void) {}
void pageSetName_100ms(void) {}
int pageSetName_getName(char*, int) { return 0; }
void pageSetName_putName(const char*, int) {}

int displayIsOptimizedBootEnabled(void) { return 0; }

// Positions count from 1 and indices from 0: "3" gives index 2, 0 gives index 0 and 9 is cut to
// index 5. An unknown command prints the usage and still returns 0.
int displayCommandFunc(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "brightness") == 0) {
    unsigned pos;
    if (sscanf(argv[2], "%u", &pos) != 1) {
      printf("Invalid brightness switch position.\n");
      return -1;
    }
    int index = pos > 6 ? 5 : (int)pos - 1;
    displayBrightness(index < 0 ? 0 : index);
    return 0;
  }
  printf("controls display application\n");
  printf("usage: display <command> [<par>]\n");
  printf("    <brightness> <par>: set brightness<par>\n");
  return 0;
}

namespace {

// The setting display.pageset_senders: a list of PIDs allowed to change the page set
// (any sender when empty or "any").
bool senderAllowed(uint16_t pid) {
  const char* list = rtosSetting("display.pageset_senders", "any");
  if (list == nullptr || *list == '\0' || strcmp(list, "any") == 0) return true;
  const char* p = list;
  while (*p != '\0') {
    while (*p == ' ' || *p == ',') p++;
    if (*p == '\0') break;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and leading-0 octal, so "0x10, 5" admits the PIDs 16
    // and 5. When no digit is read, end stays at p; without the check below the loop would not
    // move on.
    unsigned long v = strtoul(p, &end, 0);
    if (end == p) {
      rtosSettingRefused("display", "display.pageset_senders", list, "PIDs separated by commas, or any",
                         "no sender is accepted");
      return false;
    }
    if (v == pid) return true;
    p = end;
  }
  return false;
}

}  // namespace

void display_pageset_cmd(ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  uint16_t src = ci_get16(&msg->srcPid);
  if (len < 16 || len > CI_MAX_PAYLOAD) {
    syslogx(DISP_WARN, "display_pageset_cmd(): short frame of %u bytes from pid 0x%02x ignored", len, src);
    return;
  }
  if (!senderAllowed(src)) {
    syslogx(DISP_WARN, "display_pageset_cmd(): pageset from pid 0x%02x not accepted (display.pageset_senders)", src);
    return;
  }
  char active[16] = {};
  pageSetName_getName(active, 16);
  const char* name = reinterpret_cast<const char*>(msg->data);
  // A 16-character name has no closing zero byte, so strnlen and %.*s keep to the 16 bytes that
  // the length check has ensured.
  int n = (int)strnlen(name, 16);
  int an = (int)strnlen(active, 16);
  if (n == an && memcmp(name, active, (size_t)n) == 0) {
    syslogx(DISP_INFO, "display_pageset_cmd(): received active pageset '%.*s' -> ignored", n, name);
    return;
  }
  syslogx(DISP_INFO, "display_pageset_cmd(): received pageset '%.*s'", n, name);
  pageSetName_putName(name, n);
  startPostrun();
}

// The cleared message pads a short name with zero bytes to the fixed 16 that the receiver demands;
// a null name goes out as 16 zero bytes.
void display_pageset_tlc(uint16_t pid, const char* name) {
  ci_msg_t m;
  memset(&m, 0, sizeof m);
  ci_put16(&m.length, 16);
  ci_put16(&m.srcPid, app_pid);
  ci_put16(&m.dstPid, pid);
  ci_put16(&m.cmd, 0x1600);
  size_t n = name == nullptr ? 0 : strnlen(name, 16);
  if (n > 0) memcpy(m.data, name, n);
  comint_put_cmd(&m, 1);
  syslogx(DISP_INFO, "display_pageset_tlc(): send new pageset to pid 0x%02x, \"%.16s\"", pid, name ? name : "");
}
