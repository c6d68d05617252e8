// System log: every module reports through syslogx, which formats the text, folds
// identical repeats from one task, stamps the record and puts it, without waiting, on
// the machine-wide named queue "/syslogq" for the log reader outside the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtos/rtos.h"

typedef uint16_t SyslogPrio_t;

// Facility * 8 + severity.
#define SYSLOG_LOCAL1 (17 * 8)
#define SYSLOG_LOCAL2 (18 * 8)
#define SYSLOG_LOCAL3 (19 * 8)
#define SYSLOG_CRIT 2
#define SYSLOG_ERR 3
#define SYSLOG_WARNING 4
#define SYSLOG_NOTICE 5
#define SYSLOG_INFO 6
#define SYSLOG_DEBUG 7

#define SYSLOG_TAG_LEN 40
#define SYSLOG_DEVNAME_LEN 16
#define SYSLOG_TEXT_LEN 200
#define SYSLOG_QUEUE_NAME "/syslogq"
#define SYSLOG_QUEUE_MSGS 1024

// One record on "/syslogq"; integers little-endian.
struct SyslogMsg_t {
  uint32_t prio;
  uint32_t time;
  char tag[SYSLOG_TAG_LEN];
  char devname[SYSLOG_DEVNAME_LEN];
  char text[SYSLOG_TEXT_LEN];
};
static_assert(sizeof(SyslogMsg_t) == 264, "record layout");

extern const char* const syslogDeviceNameString;  // "NUVIK_WOX"

void syslog_queue_init(void);
int syslog_init(void);  // 0 when the log is on, 8 when the queue is missing
MSG_Q_ID syslog_getQueue(void);
MSG_Q_ID syslog_getFlashQueue(void);

void syslogx(SyslogPrio_t prio, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void syslogss_floodwarn(uint8_t* counter);
void get_task_name(char* buf, size_t size);
size_t syslogx_getMsgLen(SyslogMsg_t* msg);
void syslogx_handleMsgQSendRet(STATUS ret);

// Per-site flood counter: a site logs at most 13 messages and one flood warning.
#define SYSLOGX_FLOOD(prio, ...)                     \
  do {                                               \
    static uint8_t syslogx_site_ctr_ = 0;            \
    if (syslogx_site_ctr_ < 13) {                    \
      syslogx_site_ctr_++;                           \
      syslogx((prio), __VA_ARGS__);                  \
    } else if (syslogx_site_ctr_ == 13) {            \
      syslogx_site_ctr_++;                           \
      syslogss_floodwarn(&syslogx_site_ctr_);        \
    }                                                \
  } while (0)

// Call counters per severity, counted before any filtering.
extern uint16_t gSyslogMsgCtr[8];
