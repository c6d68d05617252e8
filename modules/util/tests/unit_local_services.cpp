// Weak stand-ins for the services the util components call (system log, boot
// counter, mutexes of the OS layer) so their unit tests link on their own; the real
// definitions take precedence wherever the core provides them.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

std::string gLocalLastLog;

__attribute__((weak)) void syslogx(SyslogPrio_t, const char* fmt, ...) {
  char buf[200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  gLocalLastLog = buf;
}

__attribute__((weak)) uint32_t boot_count_get(void) { return 0x1234A7; }

struct rtos_sem {
  std::recursive_mutex m;
};

static int gFailSem = 0;

__attribute__((weak)) bool rtosFailPoint(const char* name) {
  if (std::string(name) == "rtos.sem" && gFailSem != 0) {
    if (gFailSem > 0) gFailSem--;
    return true;
  }
  return false;
}
__attribute__((weak)) void rtosFailPointArm(const char* name, int hits) {
  if (std::string(name) == "rtos.sem") gFailSem = hits;
}
__attribute__((weak)) void rtosFailPointClear(void) { gFailSem = 0; }

__attribute__((weak)) SEM_ID semMCreate(int) {
  if (rtosFailPoint("rtos.sem")) {
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    return SEM_ID_NULL;
  }
  return new rtos_sem;
}
__attribute__((weak)) STATUS semTake(SEM_ID s, _Vx_ticks_t) {
  if (!s) {
    errno = S_objLib_OBJ_ID_ERROR;
    return ERROR;
  }
  s->m.lock();
  return OK;
}
__attribute__((weak)) STATUS semGive(SEM_ID s) {
  if (!s) {
    errno = S_objLib_OBJ_ID_ERROR;
    return ERROR;
  }
  s->m.unlock();
  return OK;
}
__attribute__((weak)) const char* rtosErrnoText(int err) {
  return err == S_objLib_OBJ_ID_ERROR ? "S_objLib_OBJ_ID_ERROR" : "error";
}
