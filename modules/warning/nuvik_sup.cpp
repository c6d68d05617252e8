// Warning supervisor: the camera and radar health as two published states, and lasting
// faults as error-memory entries.
//
// Each state counts the cycles it has lasted (0 in the cycle it begins). A path of the
// table is set once its own state has lasted more than the row's limit, and cleared
// once any other state has; both repeat every cycle. A diagnosis starts with the first
// good state of its sensor or after 1500 cycles, so start-up noise reports nothing.
#include <atomic>

#include "modules/apal/can.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/warning/warning.h"
#include "modules/warning/warning_internal.h"

namespace {

constexpr uint32_t kDefect = 9;
constexpr uint32_t kDiagStart = 1500;

struct PathRow {
  uint32_t path;
  uint32_t state;
  uint32_t limit;  // more cycles than this report
};
// Path 503's limit is 10 after state 0 and 50 otherwise (chosen in the loop).
const PathRow cameraPaths[] = {{499, 1, 500}, {500, 2, 100}, {501, 3, 100}, {503, 5, 50}, {504, 6, 100}};
const PathRow radarPaths[] = {{505, 1, 100}, {506, 2, 100}, {507, 3, 10}, {508, 4, 100}, {509, 5, 100}};

struct Timing {
  uint32_t last, before, count;
};

bool camOverTemp, radarOverTemp, camDiag, radarDiag;
std::atomic<bool> shutdownFlag{false};  // set by the shutdown, read by the 10 ms raster
Timing cam, radar;
uint32_t cycles;

// The inputs are written by other tasks and the states read by the GUI link.
using warning_impl::get;
using warning_impl::put;

void inc(uint32_t& v) {
  if (v != 0xFFFFFFFFu) v++;
}

void track(Timing& t, uint32_t state) {
  if (state == t.last) {
    inc(t.count);
  } else {
    t.before = t.last;
    t.count = 0;
    t.last = state;
  }
}

void report(const PathRow* rows, size_t n, const Timing& t, bool camera) {
  for (size_t i = 0; i < n; i++) {
    uint32_t limit = rows[i].limit;
    if (camera && rows[i].path == 503 && t.before == 0) limit = 10;
    if (t.count <= limit) continue;
    if (t.last == rows[i].state)
      error_mgr_set(rows[i].path, kDefect, 0);
    else
      error_mgr_clear(rows[i].path);
  }
}

uint32_t cameraState(void) {
  uint32_t session = get(seramSignalPage.GEV_sessionState);
  if (get(seramSignalPage.gvsp_linkUp) == 0) return 1;
  if (session == 3) return 3;
  if (get(seramSignalPage.GEV_streamState) == 0) return camOverTemp ? 6 : 0;
  if (session == 2) return 5;
  return 2;
}

uint32_t radarState(void) {
  uint32_t e = get(seramSignalPage.ZRV_Errors);
  if (canBusState(1) != 0) return 1;
  if ((e & 0x11F0u) == 0x11F0u) return 2;
  if ((e & 0x11F0u) != 0) return 3;
  if ((e & 0xF000Fu) != 0) return 4;
  if (radarOverTemp) return 5;
  return 0;
}

}  // namespace

void nuvik_10ms(void) {
  if (shutdownFlag) {
    put(seramSignalPage.nuvik_cameraState, 0u);
    put(seramSignalPage.nuvik_radarState, 0u);
    return;
  }
  int8_t camT = get(seramSignalPage.GEV_temperature), radT = get(seramSignalPage.ZRV_Status_temperature);
  if (!camOverTemp && camT >= 70) camOverTemp = true;
  else if (camOverTemp && camT < 68) camOverTemp = false;
  if (!radarOverTemp && radT >= 120) radarOverTemp = true;
  else if (radarOverTemp && radT < 118) radarOverTemp = false;

  uint32_t c = cameraState();
  track(cam, c);
  uint32_t r = radarState();
  track(radar, r);
  put(seramSignalPage.nuvik_cameraState, c);
  put(seramSignalPage.nuvik_radarState, r);

  inc(cycles);
  if (c == 0 || cycles >= kDiagStart) camDiag = true;
  if (r == 0 || cycles >= kDiagStart) radarDiag = true;
  if (camDiag) report(cameraPaths, sizeof cameraPaths / sizeof cameraPaths[0], cam, true);
  if (radarDiag) report(radarPaths, sizeof radarPaths / sizeof radarPaths[0], radar, false);
}

void nuvik_shutdown(void) { shutdownFlag = true; }

void nuvik_supReset(void) {
  camOverTemp = radarOverTemp = camDiag = radarDiag = false;
  shutdownFlag = false;
  cam = Timing{0, 0, 0};
  radar = Timing{0, 0, 0};
  cycles = 0;
}
