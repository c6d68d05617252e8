// Minimal CAN output until it exists: nothing is built or sent.
#include "modules/canio/canio.h"
#include "modules/syslog/syslog.h"

int CanOut_init(void) { return 0; }
void CanOut_stop(void) { syslogx(SYSLOG_INFO, "CanOut_stop called"); }
void CanOut_send_message(uint32_t) {}
void CanOut_event_message(void) {}
