// Test helper: reads the records this process put on the system-log queue.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/syslog/syslog.h"
#include "platform/testsupport/wox_proc.h"

struct LogRecord {
  unsigned prio;
  std::string text;
};

// Brings the log up (idempotent) so that syslogx sends to the queue.
inline void logtapInit() {
  static bool done = false;
  if (done) return;
  // Records of this process only: a name scope of its own unless the test chose one.
  if (getenv("WOX_NAMESPACE") == nullptr) woxJoinNamespace("logtap");
  syslog_queue_init();
  syslog_init();
  done = true;
}

// Every record waiting on the queue, oldest first.
inline std::vector<LogRecord> logtapDrain() {
  std::vector<LogRecord> out;
  MSG_Q_ID q = syslog_getQueue();
  if (q == MSG_Q_ID_NULL) return out;
  SyslogMsg_t m;
  for (;;) {
    ssize_t n = msgQReceive(q, reinterpret_cast<char*>(&m), sizeof m, NO_WAIT);
    if (n <= 0) break;
    m.text[SYSLOG_TEXT_LEN - 1] = '\0';
    out.push_back(LogRecord{m.prio, m.text});
  }
  return out;
}

inline int logtapCount(const std::vector<LogRecord>& recs, const std::string& part) {
  int n = 0;
  for (const LogRecord& r : recs) n += r.text.find(part) != std::string::npos;
  return n;
}
