// Lap function internals shared by its source files: dataset offsets, the instance,
// the persistent mirrors and the request flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/awm/awm_man.h"
#include "modules/lap/lap.h"
#include "modules/syslog/syslog.h"

// The best lap time that any valid lap beats: "no best lap yet".
#define LF_NO_BEST_LAP 100000.0f
#define LF_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define LF_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)

// dataset offsets
#define LF_TRIG_GW 0x28u
#define LF_SPEED_GW 0x4Cu
#define LF_LAT_GW 0x70u
#define LF_LON_GW 0x94u
#define LF_GPSSPEED_GW 0xB8u
#define LF_HEADING_GW 0xDCu
#define LF_TRACK_LEN 0x100u
#define LF_SPEED_MIN 0x104u
#define LF_DIST_MIN 0x108u
#define LF_DIST_MAX 0x10Cu
#define LF_MAIN_MIN 0x110u
#define LF_IM_MIN 0x114u
#define LF_MAIN_LOCK 0x118u
#define LF_IM_LOCK 0x11Cu
#define LF_LAPSEG 0x120u
#define LF_LAPSEGPRED 0x2B0u
#define LF_LAPTIMEPRED 0x440u
#define LF_BEST_PL 0x444u
#define LF_BEST_SET 0x448u
#define LF_TRIG_TH 0x44Cu
#define LF_CNTDOWN_SET 0x450u
#define LF_ACT_LVL 0x454u
#define LF_LAP_SET 0x456u
#define LF_OUT_SET 0x458u
#define LF_SEG_MODE 0x45Au
#define LF_CNTDOWN_MODE 0x45Cu
#define LF_M_LAP 0x45Eu
#define LF_M_OUT 0x460u
#define LF_M_LAPDIST 0x462u
#define LF_M_LAPTRG 0x464u
#define LF_M_BEST 0x466u
#define LF_M_SEG 0x468u
#define LF_GPS_LON 0x46Cu
#define LF_GPS_LAT 0x470u
#define LF_GPS_RADIUS 0x474u
#define LF_OUTINC_GW 0x478u
#define LF_OUTINC_EDGE 0x49Cu
#define LF_EQUAL_SEG 0x49Eu
#define LF_TRACKDET 0x4A0u
#define LF_GPSSEG_MODE 0x4A2u
#define LF_GPSSEG_COUNT 0x4A4u
#define LF_LEN 1196u

#define LF_NV_LAPREC 3u
#define LF_NV_LAPDIST 4u
#define LF_NV_SEGMENTS 5u
#define LF_NV_LAPLENGTH 22u

enum lf_trigMode_t : uint8_t { LF_MODE_BOARD, LF_MODE_GPS, LF_MODE_GW };

// Output block read by the sub-channels.
struct lapfunc_out_t {
  std::atomic<uint16_t> ddistlap, distlap;
  std::atomic<uint8_t> lapctr, lapcurr, lapcurr_sb;
  std::atomic<int16_t> lapdiff, lapdiffb, lapdiffpred;
  std::atomic<uint16_t> seg_best[16], seg_curr[16];
  std::atomic<int16_t> seg_dbest, seg_dlast, seg_dpred;
  std::atomic<uint16_t> seg_last[16];
  std::atomic<uint8_t> lapsegctr;
  std::atomic<uint32_t> laptime, laptime_sb, lapcurrpred, laptimebest, laptimeold;
  std::atomic<uint16_t> laptimeseg;
  std::atomic<uint8_t> outing;
  std::atomic<uint16_t> speed, cntdown;
  std::atomic<uint8_t> flags[12];  // b_bestlap ... b_speedlapmn (0x44 ... 0x4F)
  std::atomic<int16_t> gpsDist[3];
  std::atomic<uint8_t> gpslaptrg;
  std::atomic<uint16_t> lapctrLogger, outctrLogger;
  std::atomic<uint32_t> lapcurrpred_intrpl;
  std::atomic<int16_t> intrpl[3];  // dbest, dlast, dpred
};

struct lapfunc_instance_t {
  const uint8_t* ds;
  awm_gw_input_t trig, speed, lat, lon, heading, gpsSpeed, outIncr;
  uint16_t chan;
  lapfunc_out_t out;
  std::atomic<float> gpsLat, gpsLon, gpsSpd, gpsHead;
  uint16_t outBlock;
  uint8_t outLast, outHasLast;
  std::atomic<float> trackLen, trackLat, trackLon;
  std::atomic<int32_t> trackId;
  float radius;
  uint8_t trigMode;
  uint8_t hasSpeed, hasHeading, hasGpsSpeed;
};

// persistent lap record (NV element 3)
struct lapfunc_nv_t {
  int32_t cdStartS, cdStartNs, cdEndS, cdEndNs;
  float best;
};
static_assert(sizeof(lapfunc_nv_t) == 20, "lap record is 20 bytes");

extern std::atomic<lapfunc_instance_t*> local_data;
extern std::atomic<uint8_t> awm_0x08_init;
extern lapfunc_nv_t lf_nv;
extern float lf_cntdownStart;  // countdown start value remembered by the cyclic step

// requests (lapfunc_req.cpp)
void lapfunc_requestsToModel(const uint8_t* ds);
void lapfunc_nvLoad(lapfunc_instance_t* in);
void lapfunc_nvPersist(void);
float lf_nvBestGet(void);
float lf_rational(const uint8_t* record, float x);
void lf_raiseOutIncr(void);  // the request without the log line of the extern one
void lapfunc_testResetIni(void);

