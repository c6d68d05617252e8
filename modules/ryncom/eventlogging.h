// Event logging: events of the error memory and the event channels, broadcast to every
// node of the device network.
#pragma once

#include <cstdint>

// One event as its sender gives it (14 bytes, native byte order, packed).
#pragma pack(push, 1)
struct eventlogging_event_t {
  uint32_t id;         // 0x01000000 + path index (error memory), 0x02000000 + event index
  uint32_t timeStamp;  // time_getTimestamp, 100 us units
  uint32_t value;      // 0xFFFFFFFF at a start, a duration at an end, 0 for an edge
  uint8_t kind;        // 3 error memory, 2 event channels, 0 overflow
  uint8_t severity;    // syslog severity code
};
#pragma pack(pop)
static_assert(sizeof(eventlogging_event_t) == 14, "event record is 14 bytes");

// Creates the queue (64 frames) and the raster "EventService" (10 ms); 1 or 0.
int eventlogging_service_init(void);
// Builds one event frame 0x1500 to all nodes and queues it without waiting. Until the
// device time is fully synchronised events are only counted as discarded.
void eventlogging_send(const eventlogging_event_t* event, const char* name, const char* text);
// The hook of "EventService": hands at most 10 queued frames to comint.
void eventloggingServiceTask(int slot);
