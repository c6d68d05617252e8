// Minimal measurement server until it exists: records that the virtual channels were
// reported as registered.
#include <atomic>

#include "modules/ryncom/meas_man.h"

namespace {
std::atomic<uint32_t> g_calls{0};
std::atomic<uint32_t> g_canIoCalls{0};
}

void meas_man_virtChan_registered(void) { g_calls++; }
uint32_t meas_man_standinVirtChanCalls(void) { return g_calls.load(); }
int meas_man_virtChanAvailable(void) { return g_calls.load() > 0; }
void meas_man_CanIO_initialized(void) { g_canIoCalls++; }
uint32_t meas_man_standinCanIOCalls(void) { return g_canIoCalls.load(); }
