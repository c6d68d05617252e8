// Lap function: lap triggers and their distribution over the device network.
//
// The process whose lap function produces lap events is the lap-trigger master: each
// lap event goes out as the 36-byte lap signal (0x1200) to every target, and every
// receiver (the master itself included, served back by the command layer) releases its
// lap raster with the master's time stamp. The same frame carries counter updates and
// a periodic status. Further commands let any node ask for the lap data or reset and
// increment the counters remotely. The master and receiver records are single words
// shared between the model's raster task, start-up and "r_Comint" without locks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "modules/awm/awm_man.h"

// ---- lap-trigger master side (lap function and model)
// Fills the master record (lap time in 1/100 s, time stamp 0) without sending.
void laptrigger_init(uint16_t lap, uint16_t outing, float lapTimeS);
// Fills the master record with the time stamp now and sends a lap event to all targets.
void laptrigger_event(uint16_t lap, uint16_t outing, float lapTimeS);
// As laptrigger_event, but a counter update (releases no lap raster at the receivers).
void laptrigger_update(uint16_t lap, uint16_t outing, float lapTimeS);
// Raster hooks and calls of the rasters and the soft scheduler: the time stamp of the
// last lap event or update received.
uint32_t laptrigger_getLapTimeStamp(void);
// Lap time in 1/100 s of a lap time in seconds: x100 in double, rounded half away from
// zero, NaN 0, saturated to 0..0xFFFFFFFF.
uint32_t laptrigger_lapTime100(float lapTimeS);

// ---- comint handlers, 0x1200 to 0x120B
struct ci_msg_t;
// Dispatches one received frame by its code (after the source check, see below).
void laptrigger_serve_cmd(ci_msg_t* msg);
void laptrigger_signal_cmd(ci_msg_t* msg);               // 0x1200
void laptrigger_get_info_cmd(ci_msg_t* msg);             // 0x1201
void laptrigger_get_info_reply_cmd(ci_msg_t* msg);       // 0x1202
void laptrigger_meas(ci_msg_t* msg);                     // 0x1203
void laptrigger_check_outctr_cmd(ci_msg_t* msg);         // 0x1204
void laptrigger_reset_lap_cmd(ci_msg_t* msg);            // 0x1205
void laptrigger_reset_out_cmd(ci_msg_t* msg);            // 0x1206
void laptrigger_reset_lapdist_cmd(ci_msg_t* msg);        // 0x1207
void laptrigger_reset_best_laptime_cmd(ci_msg_t* msg);   // 0x1208
void laptrigger_incr_outing_cmd(ci_msg_t* msg);          // 0x1209
void laptrigger_incr_lap_cmd(ci_msg_t* msg);             // 0x120A
void laptrigger_reset_segments_cmd(ci_msg_t* msg);       // 0x120B
// The setting laptrigger.accept_pids: 1 when lap signals and lap-control commands from
// this source PID act ("all", the default, or a comma list; the own PID always).
int laptrigger_acceptsPid(uint16_t srcPid);

// ---- remote-control senders (header-only requests to all nodes)
void laptrigger_check_outctr(void);        // 0x1204
void laptrigger_resetlap(void);            // 0x1205
void laptrigger_resetout(void);            // 0x1206
void laptrigger_resetlapdist(void);        // 0x1207
void laptrigger_reset_best_laptime(void);  // 0x1208
void laptrigger_incr_outing(void);         // 0x1209
void laptrigger_incr_lap(void);            // 0x120A
void laptrigger_reset_segments(void);      // 0x120B

// ---- lap-control channels: 0 reset lap, 1 reset outing, 2 reset lap distance,
// 3 reset best lap time, 4 increment outing, 5 increment lap, 6 reset segments
#define LAPFUNC_CTRL_CHANNELS 7
void lapfunc_ctrl_Set(int channel);                    // counts one request
void lapfunc_ctrl_Send(int channel);                   // sends the channel's request
void lapfunc_ctrl_Get(int channel, uint8_t* pending);  // takes one pending request
int32_t lapfunc_ctrl_reqCount(int channel);            // for inspection

// Hooks of the logger: nothing to do here.
void laptrigger_meas_req(void);
void laptrigger_get_info_req(uint16_t masterPid);

// ---- lap function: AWM module type 0x08
// The bridge between its dataset, the lap trigger sources, NV memory and the lap and
// fuel model: it fills the model's parameters, hands it its inputs, publishes its
// outputs as 98 sub-channels and status-block signals, persists the lap record, lap
// distance, segment times and track length, and turns one-shot requests into the
// model's one-cycle "set" commands. At most one instance exists.
extern const awm_entry_t entry_0x08_lapfunc;
void* awm_0x08_lapfunc_ini(const uint8_t* dataset, uint16_t vc, uint16_t* raster);
uint16_t awm_0x08_lapfunc_getCfgLen(void);
uint8_t awm_0x08_lapfunc_cyclicCall(void* instance, uint32_t timeStamp);
void* awm_0x08_lapfunc_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr);
uint8_t awm_0x08_lapfunc_meas(void* instance, uint32_t timeStamp);
uint16_t awm_0x08_lapfunc_getLatency(void* instance);
uint8_t awm_0x08_lapfunc_shutdownMeasure(void* instance);
uint8_t awm_0x08_lapfunc_shutdown(void* instance);
// Inputs of the model: trigger level (1 ms step), GPS lap trigger, GPS segment
// trigger, speed in m/s and the outing-increment request (10 ms step).
uint8_t awm_0x08_lapfunc_getTrigger(void);
uint8_t awm_0x08_lapfunc_getGpsTrigger(void);
uint16_t awm_0x08_lapfunc_getGpsSegmentTrigger(void);
float awm_0x08_lapfunc_getSpeed(void);
uint8_t awm_0x08_lapfunc_getOutIncrReq(void);
void lapfunc_StoreGpsSegmentTrigger(uint16_t segment);
// Counter seeding, once at start-up after the modules were initialised.
void awm_0x08_lapfunc_ini_lof(void);
uint8_t awm_0x08_lapfunc_configured(void);  // 1 in state 2
void awm_0x08_lapfunc_checkOutCtr(void);
// Requests: each raises its flag; the cyclic step turns it into one model cycle.
void lapfunc_resetLap(void);
void lapfunc_resetOut(void);
void lapfunc_resetLapDist(void);
void lapfunc_resetBestLapTime(void);
void lapfunc_incrOuting(void);
void lapfunc_incrLap(void);
void lapfunc_resetSegments(void);
void lapfuncUpdate_LapOut(uint16_t lap, uint16_t outing);
// Body fields of the dataset (layout table of the dataset writers).
const awm_field_t* lapfunc_fields(size_t* n);
// Getters: 1 with an instance (the value written unless out is null), else 0.
uint8_t lapfuncGet_Lap(float* out);
uint8_t lapfuncGet_Outing(float* out);
uint8_t lapfuncGet_LapDist(float* out);
uint8_t lapfuncGet_LapTime(float* out);
uint8_t lapfuncGet_LapTimeOld(float* out);
// Write-if-changed of one NV element instance: 0, or -1 (null data, failed write).
int lapfunc_nvram_update(uint32_t id, uint32_t index, const void* data, uint32_t length, void* shadow);
// Test seams: the state (0, 1, 2) without a dataset, the calls of each request
// function by name ("checkOutCtr", "resetLap", ..., "resetSegments"), a full reset of
// the module, and the logger's counter functions the seeding uses (null: the logger's).
struct LapOutFraState_t;
void lapfunc_testSetState(uint8_t state);
int lapfunc_testCalls(const char* name);
void lapfunc_testReset(void);
void lapfunc_testSetLogger(void (*getState)(LapOutFraState_t*), void (*initLapOut)(uint16_t, uint16_t));
// Test seam: forgets the master and receiver records, the periodic-status time and the
// control counters.
void laptrigger_testReset(void);

// ---- GPS geometry and the GPS lap trigger
// Angles in degrees (heading clockwise from north), distances in metres, speed in km/h,
// the earth a sphere of radius 6378137 m.
float gps_deg2rad(float deg);
float gps_rad2deg(float rad);
// Squared distance in m^2 between (lat1, lon1) and (lat2, lon2).
float gps_distCalc_sqr(float lat1, float lon1, float lat2, float lon2);

// Plausibility monitor of a speed or heading signal: accepts it once it showed a
// non-zero value, rejects it while it stays exactly 0 with the car moving over 20 m.
struct gps_monitor_state_t {
  uint32_t state;  // 0 start, 1 moving, 2 plausible, 3 implausible, 4 re-checking
  float refLong, refLat;
};
void gps_mon_init(gps_monitor_state_t* m);
uint8_t gps_dir_monitor(gps_monitor_state_t* m, float lon, float lat, float heading);  // 1 plausible
uint8_t gps_speed_monitor(gps_monitor_state_t* m, float lon, float lat, float speed);

// Position extrapolator between fixes, by speed and heading.
struct gps_interpol_state_t {
  float lon, lat, heading, speed;  // last fix
  float east, cosH, sinH, north, len;  // displacement per time unit
  float latStep, lonStep;  // per call
  float period;  // call period, s
  int32_t step;  // -1: no extrapolation yet
  uint8_t newFix, usable;
};
void gpsInterPolInit(gps_interpol_state_t* s, float period);
void gpsInterPol(gps_interpol_state_t* s, float T, float* lat, float* lon);

// Trigger of one watched point.
struct gps_trigger_state_t {
  float closing;  // closing rate per time unit, negative while approaching
  float dist, prevDist, crossDist, alongDist;
  float lon, lat, radius;
  uint32_t state;  // 0 armed, 1 near, 2 fired
};
void gpsTriggerInit(gps_trigger_state_t* t, float lon, float lat, float radius);
void gpsTriggerReset(gps_trigger_state_t* t);
uint8_t gpsTriggerCalc(gps_trigger_state_t* t, gps_interpol_state_t* e);  // 1 when it fires now

// Signal state of a lap-trigger input: 0 no value yet, 1 not configured, 2 plausible,
// 3 implausible.
void sig_set_valid(uint32_t* s);
uint8_t sig_is_valid(uint32_t s);

// The lap function's finish-line trigger, stepped every 10 ms. Speed or heading stuck
// at 0 while moving sets error path 456 (type 23 speed, 24 heading) and falls back to
// position only.
void initGpsTrigger(float lon, float lat, float radius, uint8_t speedCfg, uint8_t headingCfg);
uint8_t getGpsTrigger(float lon, float lat, float speed, float heading);
float getGpsActDist2trig(void);      // 0 unless the position is plausible
float getGpsActLongDist2trig(void);  // 0 unless speed and heading are plausible
float getGpsActVertDist2trig(void);

// ---- track detection from "cfg:rtracks.xml" (task "r_TrackDet", every 250 ms)
#define GPS_TRACKS_MAX 10000  // tracks one block of the file may announce
struct tracks_s {
  float longitude, latitude, tracklen;
  int32_t trackId;
  float d2;  // squared distance from the car at the last round
};
// Clears the result, reads the stored id (NV element 18) and starts the task.
void gps_trackdet_ini(void);
// 0: stores the position for the next round; 1 or 2 (new result, stored id the same or
// not): writes the result to the outputs that are not null instead.
uint8_t gps_trackdet_get(float lat, float lon, float dist, float* trigLat, float* trigLon, float* trackLen,
                         int32_t* trackId);
// Parses a track file: the count and a new[] array the caller deletes, or 0 (logged).
int32_t xml_load_tracks(const char* text, tracks_s** out);
// Benchmark seam: rounds detection rounds over a copy of tracks at one position (no
// task); a checksum of the tracks taken.
double gps_trackdet_benchRounds(const tracks_s* tracks, int32_t n, float lat, float lon, int rounds);
// Test seams: rounds run so far; ends the task and forgets the position.
uint32_t gps_trackdet_testRounds(void);
void gps_trackdet_testStop(void);
