// GPS segment trigger mode stand-in (see awm_gps.h).
#include "modules/awm/modules/awm_gps.h"

#include <atomic>

namespace {
std::atomic<uint16_t> g_mode{0}, g_count{0};
}

void awm_0x17_gpsSetSegmentTriggerMode(uint16_t mode, uint16_t count) {
  g_mode.store(mode, std::memory_order_relaxed);
  g_count.store(count, std::memory_order_relaxed);
}
