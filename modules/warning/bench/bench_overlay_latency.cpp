// Radar frame to screen: the real program with the default bundle (simulation off) runs
// as a child; this process is a second node on its simulated CAN bus and plays the radar.
// Every burst moves one car sideways between two positions; the time from putting the
// burst's closing object-id frame on the bus to the "/SemDispSync" of the first shown
// frame in which its marker stands at the new place is one sample. Prints median and p99
// in milliseconds and as multiples of the application's frame period (60 frames a
// second). A second series times the overtake signal: from the object-id frame of a
// burst whose car on the left is due to overtake to `nuvik_ovtkLeft` reading 1 over XCP
// (the application's "overtake_wrn" taken back by the program).
// usage: bench_overlay_latency [samples]   (from the build folder, or with WOX_BUILD_DIR)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modules/warning/tests/bundle_copy.h"
#include "modules/warning/tests/label_read.h"
#include "modules/warning/warning.h"
#include "modules/xcp/tests/xcp_device.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/display_frame.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/bench_stats.h"
#include "platform/testsupport/wox_proc.h"

namespace {

constexpr double kFramePeriodMs = 1000.0 / 60.0;
constexpr uint32_t kPid = 0x22;

struct Radar {
  canbus_t* bus = nullptr;
  uint64_t token = 0;
  uint8_t status[8] = {}, oids[8] = {};
  // A burst of the status, car 0 and three empty cars; the time its object-id frame
  // went on the bus.
  uint64_t burst(const uint8_t car[8]) {
    static const uint8_t none[8] = {};
    send(0x3D2, status);
    send(0x3D3, car);
    for (uint32_t n = 1; n < 4; n++) send(0x3D3 + n, none);
    uint64_t t0 = rtosMonotonicNs();
    send(0x3D7, oids);
    return t0;
  }
  void send(uint32_t id, const uint8_t* data) {
    canbus_frame_t f;
    memset(&f, 0, sizeof f);
    f.node = 1;
    f.id = id;
    f.len = f.dlc = 8;
    memcpy(f.data, data, 8);
    f.sender = token;
    canbusSend(bus, &f);
  }
};

void takeFrame(uint32_t id, const uint8_t* data, void* ctx) {
  Radar* r = (Radar*)ctx;
  if (id == 0x3D2) memcpy(r->status, data, 8);
  if (id == 0x3D7) memcpy(r->oids, data, 8);
}

// A race-car frame with distance dx and offset dy in metres (the radar's signs are the
// decoder's inverted), lane 1 (left), time to overtake in seconds, valid.
void carFrame(double dx, double dy, double ttoS, uint8_t out[8]) {
  uint32_t rdx = (uint32_t)(int32_t)(-dx * 16) & 0xFFF, rdy = (uint32_t)(int32_t)(-dy * 64) & 0x3FFF;
  uint32_t tto = (uint32_t)(ttoS * 32) & 0x3FF, rtg = 0;
  out[0] = (uint8_t)rdx;
  out[1] = (uint8_t)(rdx >> 8);
  out[2] = 0;
  out[3] = (uint8_t)rdy;
  out[4] = (uint8_t)(((rdy >> 8) & 0x3F) | (1u << 6));
  out[5] = (uint8_t)tto;
  out[6] = (uint8_t)(((tto >> 8) & 3) | (1u << 2) | ((rtg & 0x1F) << 3));
  out[7] = (uint8_t)(rtg >> 5);
}

// A consistent copy of the shown frame (header, and the pixels when px is given), waiting
// out the kernel's writes of it.
bool copyFrame(const void* shm, dispframe_header_t* h, std::vector<uint32_t>* px) {
  for (int i = 0; i < 200; i++) {
    if (dispframe_copy(shm, h, px ? px->data() : nullptr)) return true;
    rtosSleepNs(100000);
  }
  return false;
}

// Whether the marker is drawn at x (on the line of the car's centre): its colour is green.
bool markerAt(const std::vector<uint32_t>& px, int x, int y) {
  uint32_t v = px[(size_t)y * DISPFRAME_WIDTH + (size_t)x];
  return ((v >> 8) & 0xFF) > 0x80 && ((v >> 16) & 0xFF) < 0x40 && (v & 0xFF) < 0x40;
}

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? atoi(argv[1]) : 200;
  if (samples < 10) samples = 10;
  benchFindBuildDir();
  if (!woxFileExists(woxBuildPath("gui/bundle/Vexil/NUVIK.gapp")) || !woxFileExists(WoxProc::executable())) {
    fprintf(stderr, "bench_overlay_latency: no built program and bundle below %s\n", woxBuildPath("").c_str());
    return 1;
  }
  xcptest::XcpDevice dev(kPid);
  WoxProc& proc = dev.proc;
  const std::string listen = "qvout-" + proc.ns();
  proc.setEnv("WOX_VEXIL_LISTEN_CHANNEL", listen);
  proc.setEnv("WOX_VEXIL_GUI_CHANNEL", "plop-" + proc.ns());
  std::string err = warningtest::copyBundle(woxBuildPath("gui/bundle/Vexil"), proc.deviceDir(),
                                            {{"<data key=\"channel\" value=\"qvout\"",
                                              "<data key=\"channel\" value=\"" + listen + "\""}});
  if (!err.empty()) {
    fprintf(stderr, "bench_overlay_latency: %s\n", err.c_str());
    return 1;
  }
  if (!dev.start() ||
      !proc.waitLog("nuvik_vexilListen(): overlay application started", 30000)) {
    fprintf(stderr, "bench_overlay_latency: the program did not start its overlay\n%s\n", proc.logText().c_str());
    return 1;
  }
  // The boot screen gives way to "main" after two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));

  Radar radar;
  radar.bus = canbusAttach();
  radar.token = canbusNewToken();
  void* shm = shmOpen(DISPFRAME_NAME, DISPFRAME_SIZE, false);
  SEM_ID sync = semOpen("/SemDispSync", SEM_TYPE_BINARY, 0, SEM_Q_FIFO, 0, nullptr);
  if (!radar.bus || !shm || !sync) {
    fprintf(stderr, "bench_overlay_latency: cannot reach the bus, the shown frame or /SemDispSync\n");
    return 1;
  }
  // The status and object-id frames of the simulation's fixed scene: sensors valid, -40 degC.
  nuvik_simReset(2);
  nuvik_simCycle(2, takeFrame, &radar);
  radar.oids[1] = radar.oids[2] = radar.oids[3] = 0xFF;

  // Car 0 at 20 m and +-1 m: its marker's centre lies 20 px left or right of the middle,
  // 20 px in radius, so the two places do not overlap.
  const double dx = -20.0, d = 20.0 - 0.0755;
  const int xs[2] = {(int)(400 - 400 / d + 0.5), (int)(400 + 400 / d + 0.5)};
  const int y = (int)(240 + 20 + 1200 / d + 0.5);
  std::vector<uint32_t> px(DISPFRAME_PIXELS);
  dispframe_header_t h;
  std::vector<double> lat;
  int missed = 0;
  for (int i = -4; i < samples; i++) {
    uint8_t car[8];
    carFrame(dx, (i & 1) ? 1.0 : -1.0, 5.0, car);
    while (semTake(sync, NO_WAIT) == OK) {
    }
    if (!copyFrame(shm, &h, nullptr)) {
      fprintf(stderr, "bench_overlay_latency: the shown frame cannot be read\n");
      return 1;
    }
    uint64_t seen = h.count;
    uint64_t t0 = radar.burst(car);
    bool moved = false;
    uint64_t tSync = 0;
    while (!moved && rtosMonotonicNs() - t0 < 1000000000ull) {
      if (semTake(sync, 20) != OK) continue;
      tSync = rtosMonotonicNs();
      // The frame of this sync is flushed right after it.
      for (int k = 0; k < 200; k++) {
        if (copyFrame(shm, &h, &px) && h.count > seen) break;
        rtosSleepNs(250000);
      }
      seen = h.count;
      moved = markerAt(px, xs[(i & 1) ? 1 : 0], y) != markerAt(px, xs[(i & 1) ? 0 : 1], y) &&
              markerAt(px, xs[(i & 1) ? 1 : 0], y);
    }
    if (i >= 0) {
      if (moved)
        lat.push_back((double)(tSync - t0) / 1e6);
      else
        missed++;
    }
    proc.drainLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The overtake signal: car 0 at 20 m on the left due in 0.5 s (below the warning's 1 s)
  // raises the left flag; due in 5 s it lowers it again once the arrow's hold has passed.
  xcptest::Master m(dev.port);
  std::vector<double> ovtk;
  int ovtkMissed = 0;
  if (m.connect().size() != 8) {
    fprintf(stderr, "bench_overlay_latency: no XCP connection\n");
    return 1;
  }
  auto left = [&](int64_t* v) { return warningtest::readLabel(m, kPid, "nuvik_ovtkLeft", v); };
  for (int i = -2; i < samples / 2; i++) {
    uint8_t warn[8], calm[8];
    carFrame(dx, 1.0, 0.5, warn);
    carFrame(dx, 1.0, 5.0, calm);
    int64_t v = 1;
    for (int k = 0; k < 40 && !(left(&v) && v == 0); k++) {
      radar.burst(calm);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    uint64_t t0 = radar.burst(warn), t1 = 0;
    while (rtosMonotonicNs() - t0 < 1000000000ull)
      if (left(&v) && v == 1) {
        t1 = rtosMonotonicNs();
        break;
      }
    if (i >= 0) {
      if (t1)
        ovtk.push_back((double)(t1 - t0) / 1e6);
      else
        ovtkMissed++;
    }
    proc.drainLog();
  }
  proc.postrun(0);
  proc.wait(20000);
  canbusDetach(radar.bus);
  printf("bench_overlay_latency: %zu samples, %d without a moved marker within 1 s\n", lat.size(), missed);
  printf("object-id frame to /SemDispSync of the moved marker: median %.2f ms, p99 %.2f ms\n", benchPct(lat, 0.5),
         benchPct(lat, 0.99));
  printf("in frame periods (%.2f ms): median %.2f, p99 %.2f (goal p99 <= 2.6)\n", kFramePeriodMs,
         benchPct(lat, 0.5) / kFramePeriodMs, benchPct(lat, 0.99) / kFramePeriodMs);
  printf("object-id frame to nuvik_ovtkLeft = 1 over XCP: %zu samples (%d missed), median %.2f ms, p99 %.2f ms\n",
         ovtk.size(), ovtkMissed, benchPct(ovtk, 0.5), benchPct(ovtk, 0.99));
  return lat.empty() || ovtk.empty() ? 1 : 0;
}
