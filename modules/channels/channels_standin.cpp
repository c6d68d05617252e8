// Minimal event channels until they exist.
#include "modules/channels/event_channels.h"
int eventChannelsInit(void) { return 1; }
