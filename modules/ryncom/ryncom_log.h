// Log priorities and the flood-limited log of the device-network modules.
#pragma once

#include "modules/syslog/syslog.h"

// Transport lines (facility local3): error, warning, information, debug.
#define BC2_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define BC2_WARN (SYSLOG_LOCAL3 | SYSLOG_WARNING)
#define BC2_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define BC2_DBG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

// A message site under a flood counter of its own: at most 13 lines, then one
// flood warning.
#define RYN_FLOOD(ctr, prio, ...)             \
  do {                                        \
    if ((ctr) < 13) {                         \
      (ctr)++;                                \
      syslogx((prio), __VA_ARGS__);           \
    } else if ((ctr) == 13) {                 \
      (ctr)++;                                \
      syslogss_floodwarn(&(ctr));             \
    }                                         \
  } while (0)
