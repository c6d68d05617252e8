// The GPS module's 10 ms step with 50 segment points and 10 stored points and the lap
// function's GPS trigger step against the 10 ms period; one track-detection round over
// 10,000 tracks (the file limit) against its 250 ms period; and the parse of a
// 10,000-track "cfg:rtracks.xml".
//
//   bench_gps [iterations]     (default 20000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/awm/awm_man.h"
#include "modules/awm/modules/vehicle/awm_gps.h"
#include "modules/lap/bench/bench_timing.h"
#include "modules/lap/lap.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "platform/rtos/rtos.h"

namespace {

using lapbench::nowUs;
using lapbench::report;

// The test tracks lie around a reference point at 1 degree north, 1 degree east. latOf and lonOf
// turn metres from it into degrees; kK is radians per degree, and cos(kK), the cosine of 1 degree,
// widens the longitude step because meridians converge.
constexpr double kR = 6378137.0, kK = 0.017453292;
float latOf(double north) { return (float)(1.0 + std::asin(north / kR) / kK); }
float lonOf(double east) { return (float)(1.0 + std::asin(east / (kR * std::cos(kK))) / kK); }

// Delivers an f32 to every subscription of own-node address adr.
void feed(uint32_t adr, float v) {
  // The value goes out high byte first in bytes 4 to 7 of the slot, the first four staying zero:
  // 1.0f is 0x3F800000 and is sent as 3F 80 00 00.
  uint32_t w;
  memcpy(&w, &v, 4);
  for (const gw_double_setup_t& s : gw_double_setups()) {
    if (s.request.size() < 2 || s.request[1] != adr) continue;
    uint8_t slot[8] = {};
    for (int k = 0; k < 4; k++) slot[4 + k] = (uint8_t)(w >> (8 * (3 - k)));
    gw_double_deliver(s.magic, 0, slot);
  }
}

void setF(uint8_t* ds, const char* name, uint16_t i, double v) {
  const awm_field_t* f = awm_field_find(0x17, name);
  if (f != nullptr) awm_ds_set(ds, AWM_17_LEN, *f, i, v);
}
void gwRec(uint8_t* ds, const char* name, uint32_t adr) {
  // Fills the input record by byte offset: the address at 0, 1.0 at 12 and 28, the AWM_F32 type at
  // 32. The address must match the one feed() is called with later, or the input gets no values.
  const awm_field_t* f = awm_field_find(0x17, name);
  uint8_t* r = ds + f->offset;
  float one = 1.0f;
  uint16_t t = AWM_F32;
  memcpy(r, &adr, 4);
  memcpy(r + 12, &one, 4);
  memcpy(r + 28, &one, 4);
  memcpy(r + 32, &t, 2);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  char dir[] = "/tmp/wox-bench-gps-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchgps" + std::to_string(getpid())).c_str(), 1);
  // The environment is set first, so that this reload picks up the temporary folder and the
  // per-process namespace.
  rtosSettingsReload();
  static awm_services_t svc = awm_default_services;
  svc.errSet = [](uint32_t, uint32_t, uint8_t) { return 0; };
  svc.errClear = [](uint32_t) { return 0; };
  // NV reads deliver zeros and report the full length, and writes only report success, so these
  // stubs add no storage time to the measured steps.
  svc.nvRead = [](uint32_t, uint32_t, void* b, uint32_t len) {
    memset(b, 0, len);
    return (int)len;
  };
  svc.nvWrite = [](uint32_t, uint32_t, const void*, uint32_t len) { return (int)len; };
  svc.pwrGood = [] { return (uint8_t)1; };
  svc.appltime = [](struct timespec* t) { *t = {100, 0}; };
  awm_engine_restart(&svc);

  // GPS module: 50 segment points on a 1 km circle, 10 stored points, all inputs.
  static uint8_t ds[AWM_17_LEN];
  awm_ds_frame(ds, sizeof ds, 0x17);
  gwRec(ds, "lat", 0x100);
  gwRec(ds, "lon", 0x104);
  gwRec(ds, "speed", 0x108);
  gwRec(ds, "heading", 0x10C);
  setF(ds, "timeFactor", 0, 1.0);
  // A circumference of 1000 m gives r = 159.15 m. The 50 points are then 20 m apart, so their
  // circles of radius 15 overlap.
  const double r = 1000.0 / (2 * M_PI);
  for (int j = 0; j < 50; j++) {
    double th = 2 * M_PI * j / 50;
    setF(ds, "segLat", (uint16_t)j, latOf(r * std::sin(th)));
    setF(ds, "segLon", (uint16_t)j, lonOf(r * std::cos(th)));
    setF(ds, "segRadius", (uint16_t)j, 15);
  }
  for (int i = 0; i < 10; i++) {
    setF(ds, "storeAddr", (uint16_t)i, 0x110 + 4 * i);
    setF(ds, "storeB", (uint16_t)i, 1);
    setF(ds, "storeF", (uint16_t)i, 1);
    setF(ds, "storeType", (uint16_t)i, AWM_F32);
    setF(ds, "storeRadius", (uint16_t)i, 15);
  }
  uint16_t raster;
  void* inst = awm_0x17_gps_ini(ds, 0, &raster);
  // The trigger point is the circle's southernmost point, so the simulated car crosses it once per
  // 1000 m lap, first after 750 m or 12.5 s.
  initGpsTrigger(lonOf(0), latOf(-r), 15.0f, 1, 1);
  std::vector<double> mod, lap;
  for (int i = 0; i < n; i++) {
    double th = 60.0 * i * 0.01 / r;  // 60 m/s round the circle, a fix every 10th step
    float la = latOf(r * std::sin(th)), lo = lonOf(r * std::cos(th));
    // East and north speed are -sin and cos of th, so atan2(east, north) is a compass heading;
    // adding 360 before fmod keeps it from going negative. At th = 90 degrees the car drives west:
    // -90 + 360 = 270.
    float head = (float)std::fmod(std::atan2(-std::sin(th), std::cos(th)) * 57.29578 + 360.0, 360.0);
    if (i % 10 == 0) {
      feed(0x100, la);
      feed(0x104, lo);
      // 216 km/h is the 60 m/s used for th, which makes 0.6 m per step and 6 m between fixes.
      feed(0x108, 216.0f);
      feed(0x10C, head);
      for (int k = 0; k < 10; k++) feed(0x110 + 4 * k, (float)((i / 1000) % 2));
    }
    double t0 = nowUs();
    awm_0x17_gps_cyclicCall(inst, 0);
    mod.push_back(nowUs() - t0);
    t0 = nowUs();
    // Unlike the module, which sees a new fix every tenth step, the trigger gets a fresh position
    // in every step.
    getGpsTrigger(lo, la, 216.0f, head);
    lap.push_back(nowUs() - t0);
  }
  report("GPS module step, 50 + 10 points", mod, 10000);
  report("GPS lap trigger step", lap, 10000);

  // Track file and detection round over 10,000 tracks, the nearest 3 km apart.
  std::string xml = "<?xml version=\"1.0\"?>\n<Tracks><BaseTracks version=\"1\" num=\"10000\">\n";
  char line[200];
  for (int i = 0; i < 10000; i++) {
    // The tracks form a grid of 100 by 100 with 0.027 degrees, about 3 km, between neighbours, and
    // lengths from 3000 to 3999 m.
    snprintf(line, sizeof line,
             "<track name=\"Track %d\" trackId=\"%d\" latitude=\"%.6f\" longitude=\"%.6f\" tracklen=\"%d\"/>\n", i, i,
             1.0 + (i % 100) * 0.027, 1.0 + (i / 100) * 0.027, 3000 + i % 1000);
    xml += line;
  }
  xml += "</BaseTracks></Tracks>\n";
  std::vector<double> parse;
  int32_t count = 0;
  for (int k = 0; k < 5; k++) {
    tracks_s* t = nullptr;
    double t0 = nowUs();
    count = xml_load_tracks(xml.c_str(), &t);
    parse.push_back(nowUs() - t0);
    // Each parse hands over a new array that the caller must free, so the round benchmark below
    // loads its own copy.
    delete[] t;
  }
  tracks_s* t = nullptr;
  xml_load_tracks(xml.c_str(), &t);
  std::vector<double> round;
  for (int k = 0; k < 200; k++) {
    double t0 = nowUs();
    // The position lies inside the grid with more than ten tracks within 15 km, so all slots fill.
    // The timed span also covers copying the array and setting up a new detector.
    gps_trackdet_benchRounds(t, count, 1.1f, 1.1f, 1);
    round.push_back(nowUs() - t0);
  }
  delete[] t;
  report("track detection round, 10000 tracks", round, 250000);
  std::sort(parse.begin(), parse.end());
  printf("%-46s %d tracks, %zu bytes: median %.1f ms\n", "parse of cfg:rtracks.xml", count, xml.size(),
         parse[parse.size() / 2] / 1000.0);
  awm_0x17_gps_shutdown(inst);
  return 0;
}
