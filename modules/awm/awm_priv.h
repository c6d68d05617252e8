// Engine-internal helpers shared by the engine's source files.
#pragma once

#include "modules/syslog/syslog.h"

#define AWM_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)       // 0x93
#define AWM_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)  // 0x94
#define AWM_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)     // 0x96
#define AWM_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)   // 0x97
