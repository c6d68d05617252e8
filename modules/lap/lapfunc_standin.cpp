// Lap function stand-in: no lap function is configured unless a test says so; the
// request functions only count their calls for the tests.
#include <atomic>
#include <cstring>

#include "modules/lap/lap.h"

namespace {
std::atomic<uint8_t> g_configured{0};
const char* const kNames[] = {"checkOutCtr", "resetLap",  "resetOut", "resetLapDist", "resetBestLapTime",
                              "incrOuting",  "incrLap",   "resetSegments"};
constexpr int kCount = sizeof(kNames) / sizeof(kNames[0]);
std::atomic<int> g_calls[kCount];
void call(int i) { g_calls[i].fetch_add(1, std::memory_order_relaxed); }
}  // namespace

// Without a lap function the model sees inactive inputs.
uint8_t awm_0x08_lapfunc_getTrigger(void) { return 0; }
uint8_t awm_0x08_lapfunc_getGpsTrigger(void) { return 0; }
uint16_t awm_0x08_lapfunc_getGpsSegmentTrigger(void) { return 0; }
float awm_0x08_lapfunc_getSpeed(void) { return 0.0f; }
uint8_t awm_0x08_lapfunc_getOutIncrReq(void) { return 0; }
void awm_0x08_lapfunc_ini_lof(void) {}
uint8_t awm_0x08_lapfunc_configured(void) { return g_configured.load(std::memory_order_relaxed); }
void awm_0x08_lapfunc_checkOutCtr(void) { call(0); }
void lapfunc_resetLap(void) { call(1); }
void lapfunc_resetOut(void) { call(2); }
void lapfunc_resetLapDist(void) { call(3); }
void lapfunc_resetBestLapTime(void) { call(4); }
void lapfunc_incrOuting(void) { call(5); }
void lapfunc_incrLap(void) { call(6); }
void lapfunc_resetSegments(void) { call(7); }

void lapfunc_standinSetConfigured(uint8_t on) { g_configured.store(on, std::memory_order_relaxed); }
int lapfunc_standinCalls(const char* name) {
  for (int i = 0; i < kCount; i++)
    if (strcmp(kNames[i], name) == 0) return g_calls[i].load(std::memory_order_relaxed);
  return -1;
}
void lapfunc_standinReset(void) {
  g_configured = 0;
  for (int i = 0; i < kCount; i++) g_calls[i] = 0;
}
