// Raster framework: the standard rasters and the fixed call order of their hooks.
#include "modules/raster/framework.h"

#include <atomic>

#include "modules/apal/adc.h"
#include "modules/apal/applcomm.h"
#include "modules/apal/board_sup.h"
#include "modules/apal/can.h"
#include "modules/apal/led.h"
#include "modules/apal/pwm.h"
#include "modules/awm/awm_man.h"
#include "modules/canio/canio.h"
#include "modules/ecu_master/ecu_master.h"
#include "modules/lap/lap.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/sblk.h"
#include "modules/meas/meas.h"
#include "modules/meas/seram.h"
#include "modules/model/simulink.h"
#include "modules/raster/raster.h"
#include "modules/raster/softsched.h"
#include "modules/ryncom/ryncom.h"
#include "modules/time/time_sync.h"
#include "modules/time/timeserv.h"
#include "modules/util/util.h"
#include "modules/warning/warning.h"
#include "modules/xcp/xcp.h"

namespace {

// Registers a table of hooks with the raster scheduler, which runs each in a task of its own once
// per release. A hook makes its calls in sequence, reporting each to the optional trace function
// first. The measurement and Ethernet hooks serve several slower indexes from one task by taking a
// run counter modulo each period. Registration must follow raster_initializeStep0, which clears
// the slot table, and nothing is released until raster_initializeStep1 sets the start enable.
std::atomic<framework_trace_t> g_trace{nullptr};
uint32_t g_measCycle = 0;
uint32_t g_ethOnlineCycle = 0;
uint32_t g_ethOfflineCycle = 0;

inline void trace(const char* call, uint32_t arg) {
  // Loaded once into a local, so a concurrent framework_setTrace(nullptr) cannot clear the pointer
  // between the test and the call.
  framework_trace_t t = g_trace.load(std::memory_order_relaxed);
  if (t) t(call, arg);
}

#define CALL0(fn)     \
  do {                \
    trace(#fn, 0);    \
    fn();             \
  } while (0)
// arg is only reported; the call's real arguments follow it and must repeat it. CALL(gw_raster, i,
// (uint16_t)i) traces i and calls gw_raster((uint16_t)i).
#define CALL(fn, arg, ...)        \
  do {                            \
    trace(#fn, (uint32_t)(arg));  \
    fn(__VA_ARGS__);              \
  } while (0)

// model(s): the generated model's rate slot s, partition 0 then 1.
inline void model(uint32_t s) {
  // Both partitions are traced with the same argument s, so only their order tells them apart in a
  // trace.
  CALL(callSimulinkFunc, s, s, 0);
  CALL(callSimulinkFunc, s, s, 1);
}
inline void gateway(uint32_t i) { CALL(gw_raster, i, (uint16_t)i); }
inline void canOut(uint32_t i) { CALL(CanOut_send_message, i, i); }
inline void daq(uint32_t e) { CALL(xcpSendDAQ, e, (uint8_t)e); }
inline void save(uint32_t i) { CALL(meas_app_saveblock, i, i); }

// The Ethernet send rasters: the fast indexes (0..3 and 10) every 10 ms in one batch,
// each slower index at its own period with its own phase.
void ethSend(uint32_t c, void (*sender)(uint32_t), const char* senderName, void (*flush)(void),
             const char* flushName) {
  // Takes the name as a string because CALL would report the parameter's name, sender, for both
  // senders.
  auto send = [&](uint32_t i) {
    trace(senderName, i);
    sender(i);
  };
  send(10);
  send(0);
  send(1);
  send(2);
  send(3);
  // c counts 10 ms runs, so c % 2 means 20 ms and c % 100 means 1 s. Indexes 8 and 9 fall on even
  // runs (12, 18) that miss the phases of 4 to 7, so each joins only the fast indexes; index 7 at
  // run 11 coincides with 4 and 5.
  if (c % 2 == 1) send(4);
  if (c % 5 == 1) send(5);
  if (c % 10 == 3) {
    send(6);
    send(11);
    send(12);
  }
  if (c % 20 == 11) send(7);
  if (c % 50 == 12) send(8);
  if (c % 100 == 18) send(9);
  trace(flushName, 0);
  flush();
}

struct standardRaster_t {
  const char* name;
  int priority;
  // Positive: period in ms, counted by the dispatcher. Negative: an event id that
  // raster_triggerTask looks up; it releases the first match only, so ids must be unique.
  int32_t rate;
  rasterHook_t hook;
  int stack;
  // Releases that may be pending before the watchdog feed is withheld: with 30, a backlog of 31
  // does it. -1 turns the check off.
  int32_t wdogLimit;
};

const standardRaster_t kRasters[] = {
    {"r1ms", 29, 1, r1ms, 524288, 30},
    {"r2ms", 65, 2, r2ms, 524288, 30},
    {"r5ms", 66, 5, r5ms, 524288, 30},
    {"r10ms", 67, 10, r10ms, 524288, 30},
    {"r20ms", 70, 20, r20ms, 524288, 30},
    {"r50ms", 71, 50, r50ms, 524288, 30},
    {"r100ms", 72, 100, r100ms, 524288, 30},
    {"r200ms", 87, 200, r200ms, 524288, 30},
    {"r500ms", 88, 500, r500ms, 524288, 30},
    {"r1000ms", 89, 1000, r1000ms, 524288, 30},
    {"rEthSend_online", 83, 10, rEthSend_online, 524288, 5000},
    {"rEthSend_offline", 84, 10, rEthSend_offline, 524288, 5000},
    {"rMeas", 132, 1, rMeasure, 1048576, 6000},
    {"sbLapPer", 82, -7, rLap_sb_per, 524288, -1},
    {"Lap", 85, -4, rLap, 524288, -1},
};

}  // namespace

int32_t raster2rate(uint32_t index) {
  // Index 12 reports 6000 here, yet rMeasure and ethSend serve it every 100 ms.
  static const int32_t kRates[13] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 1, -1, 6000};
  return index < 13 ? kRates[index] : -1;
}

int framework_initialize(void) {
  for (const standardRaster_t& r : kRasters) {
    // Core -1 requests no binding, but in real-time mode the scheduler still puts r1ms on core 0
    // (rate 1, priority 29); rMeas, at priority 132, stays free.
    if (raster_hookFunction(r.name, r.priority, r.rate, r.hook, r.stack, -1, r.wdogLimit) != 1) return 0;
  }
  return 1;
}

// Hooks run in several tasks, so the trace function can be entered concurrently.
void framework_setTrace(framework_trace_t t) { g_trace.store(t); }

void r1ms(int) {
  CALL0(timeserv_MeasTime_1ms);
  CALL0(power_wox_1ms);
  CALL0(adc_fifo_1ms);
  CALL0(uecu_meas_1ms);
  CALL0(wox_data_1ms);
  CALL0(canPoll_1ms);
  model(0);
  gateway(0);
  gateway(10);
  // DAQ event numbers are not raster indexes: 2 is sent here, 1 in r10ms and 0 in r100ms.
  daq(2);
  canOut(0);
  CALL0(CanIn_supervisor_1ms);
}

void r2ms(int) {
  model(1);
  gateway(1);
  canOut(1);
}

void r5ms(int) {
  model(2);
  CALL0(sblk_task_trigger_fast);
  gateway(2);
  canOut(2);
}

void r10ms(int) {
  model(3);
  CALL0(timedistr_measdata_10ms);
  gateway(3);
  CALL0(iecu_meas_10ms);
  CALL0(sensor_pwr_10ms);
  CALL0(ryncom_dbg_10ms);
  CALL0(wox_data_10ms);
  CALL0(eamb_meas_10ms);
  CALL0(Zorvane_10ms);
  CALL0(nuvik_vexilMon);
  CALL0(nuvik_vexilComm);
  CALL0(nuvik_10ms);
  daq(1);
  CALL0(ccpmr_10ms);
  CALL0(gw_meas_monitoring);
  CALL0(gw_request_timeout);
  CALL0(meas_man_10ms);
  CALL0(meas_app_check_measconditions);
  CALL0(CanOut_event_message);
  canOut(3);
  CALL0(applComm_10ms);
}

void r20ms(int) {
  model(4);
  gateway(4);
  canOut(4);
}

void r50ms(int) {
  model(5);
  gateway(5);
  canOut(5);
  CALL0(imu_meas_50ms);
}

void r100ms(int) {
  CALL0(led_display);
  CALL0(wox_data_100ms);
  model(6);
  CALL0(ryncom_dbg);
  CALL0(meas_fifo_data_update_load_vars);
  CALL0(pwmdiag_100ms);
  CALL0(adc_rangemon_100ms);
  CALL0(ana_100ms);
  CALL0(xadc_meas_100ms);
  gateway(6);
  gateway(11);
  gateway(12);
  canOut(6);
  CALL0(adc_diagnostic_100ms);
  CALL0(xcp_100ms);
  daq(0);
}

void r200ms(int) {
  model(7);
  gateway(7);
  canOut(7);
}

void r500ms(int) {
  model(8);
  gateway(8);
  canOut(8);
}

void r1000ms(int) {
  model(9);
  gateway(9);
  canOut(9);
  CALL0(sblk_task_trigger_slow);
  CALL0(gw_meas_1s);
  CALL0(dynkomm_1s);
  CALL0(SerNet_man_1s);
  CALL0(seram_1s);
  CALL0(mem_usage_1s);
  CALL0(tecu_meas_1s);
  CALL0(ltecu_meas_1s);
  CALL0(cfg_meas_formatInfos_1s);
}

void rLap(int) {
  // Read once, so the copies of 11 and 12 carry the same stamp; traced by hand because CALL0 drops
  // the return value.
  trace("laptrigger_getLapTimeStamp", 0);
  uint32_t ts = laptrigger_getLapTimeStamp();
  model(16);
  CALL(meas_man_copy, 11, 11, ts);
  CALL(meas_man_copy, 12, 12, ts);
}

void rLap_sb_per(int) { CALL(meas_man_copy, 12, 12, 0); }

// The offsets stagger the saving of the slower raster indexes over different
// milliseconds.
void rMeasure(int) {
  // Counts runs, not ticks; pending releases are made up one by one, so a late task still passes
  // through every phase.
  uint32_t c = g_measCycle;
  CALL0(meas_app_main);
  save(0);
  // every step, so that the 1 s frame age and the 3 s close deadline hold to the
  // millisecond
  CALL0(MeasAppStore_checkForFlush);
  if (c % 2 == 1) {
    save(1);
    save(10);
  }
  if (c % 5 == 2) save(2);
  if (c % 10 == 3) {
    save(3);
    CALL0(LapOutFra_checkExtLaptrgInit);
  }
  if (c % 20 == 11) save(4);
  // Modulo 50, the offsets of indexes 5 to 9 (16, 33, 111, 123, 187) leave 16, 33, 11, 23 and 37,
  // so no two of these share a run. A new offset should keep that.
  if (c % 50 == 16) save(5);
  if (c % 100 == 33) {
    save(6);
    save(11);
    save(12);
    CALL(meas_app_timeout_close, 11, 11);
    CALL(meas_app_timeout_close, 12, 12);
  }
  if (c % 200 == 111) save(7);
  if (c % 500 == 123) save(8);
  if (c % 1000 == 187) {
    save(9);
    CALL0(meas_app_calc_recording_rates);
    CALL0(meas_fifo_data_syslog);
    CALL0(meas_app_check_datatimeout);
  }
  g_measCycle = c + 1;
}

void rEthSend_online(int) {
  // Each send task has its own counter, so neither writes the other's and a delay in one does not
  // shift the other's phases.
  ethSend(g_ethOnlineCycle, SerNet_man_sender_online, "SerNet_man_sender_online", SerNet_man_flush_online,
          "SerNet_man_flush_online");
  g_ethOnlineCycle++;
}

void rEthSend_offline(int) {
  ethSend(g_ethOfflineCycle, SerNet_man_sender_offline, "SerNet_man_sender_offline", SerNet_man_flush_offline,
          "SerNet_man_flush_offline");
  g_ethOfflineCycle++;
}
