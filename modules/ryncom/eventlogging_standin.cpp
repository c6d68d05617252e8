// Stand-in until the event logging is built: events are dropped.
#include "modules/ryncom/eventlogging.h"

void eventlogging_send(const eventlogging_event_t*, const char*, const char*) {}
