// Minimal CAN.xml reading until it exists: every text is refused, which leaves the
// tables free, so CAN I/O starts unconfigured.
#include "modules/canio/canio.h"
#include "modules/syslog/syslog.h"

int XmlCanIOParse(const char*) {
  CanIn_initConfig();
  CanOut_initConfig();
  syslogx(SYSLOG_ERR, "XmlCanIOParse(): xml config parse error: %s", "CAN.xml reading is not available");
  return 1;
}
