// The standard rasters: registered as the table says, released at their periods, and
// each hook calling its modules in the fixed order.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "modules/raster/framework.h"
#include "modules/raster/softsched.h"
#include "modules/raster/tests/rastertest.h"

namespace {

// Hooks of different raster tasks can record at the same time, and the test reads from its own
// task, so g_calls is touched only with this mutex held.
std::mutex g_mx;
std::map<std::string, std::vector<std::string>> g_calls;  // per task, "call:arg"

// Runs in the task whose hook makes the traced call and files the call under that task's name. The
// order is therefore kept within one task, while the order between tasks is not recorded. A call
// from a task without a name lands under "?".
void recordCall(const char* call, uint32_t arg) {
  const char* task = taskName(taskIdSelf());
  std::lock_guard<std::mutex> lk(g_mx);
  g_calls[task ? task : "?"].push_back(std::string(call) + ":" + std::to_string(arg));
}

using Calls = std::vector<std::string>;

void add(Calls& v, std::initializer_list<std::string> items) { v.insert(v.end(), items.begin(), items.end()); }
// The call is expected twice in a row with the same argument, so one call too few or too many
// fails the comparison.
Calls model(int s) {
  return {"callSimulinkFunc:" + std::to_string(s), "callSimulinkFunc:" + std::to_string(s)};
}
std::string gw(int i) { return "gw_raster:" + std::to_string(i); }
std::string can(int i) { return "CanOut_send_message:" + std::to_string(i); }
std::string daq(int e) { return "xcpSendDAQ:" + std::to_string(e); }
std::string c0(const char* f) { return std::string(f) + ":0"; }

// Keeps the order of the parts, because the results are compared as whole sequences and not as
// sets.
Calls cat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One run of each periodic hook with a fixed body.
std::map<std::string, Calls> fixedBodies() {
  // The keys must be the full task names, "r_" included: they look up both the recorded calls and
  // the period, and periods.at() throws for a body without a period.
  std::map<std::string, Calls> m;
  // One index runs through a body's model, gw and can entries, from 0 for 1 ms to 9 for 1000 ms.
  // The additional gw indexes are 10 here and 11 and 12 in the 100 ms body. These two bodies make
  // other calls before the model; the remaining ones start with it.
  m["r_r1ms"] = cat({{c0("timeserv_MeasTime_1ms"), c0("power_wox_1ms"), c0("adc_fifo_1ms"), c0("uecu_meas_1ms"),
                      c0("wox_data_1ms"), c0("canPoll_1ms")},
                     model(0),
                     {gw(0), gw(10), daq(2), can(0), c0("CanIn_supervisor_1ms")}});
  m["r_r2ms"] = cat({model(1), {gw(1), can(1)}});
  m["r_r5ms"] = cat({model(2), {c0("sblk_task_trigger_fast"), gw(2), can(2)}});
  m["r_r10ms"] = cat({model(3),
                      {c0("timedistr_measdata_10ms"), gw(3), c0("iecu_meas_10ms"), c0("sensor_pwr_10ms"),
                       c0("ryncom_dbg_10ms"), c0("wox_data_10ms"), c0("eamb_meas_10ms"), c0("Zorvane_10ms"),
                       c0("nuvik_vexilMon"), c0("nuvik_vexilComm"), c0("nuvik_10ms"), daq(1), c0("ccpmr_10ms"),
                       c0("gw_meas_monitoring"), c0("gw_request_timeout"), c0("meas_man_10ms"),
                       c0("meas_app_check_measconditions"), c0("CanOut_event_message"), can(3),
                       c0("applComm_10ms")}});
  m["r_r20ms"] = cat({model(4), {gw(4), can(4)}});
  m["r_r50ms"] = cat({model(5), {gw(5), can(5), c0("imu_meas_50ms")}});
  m["r_r100ms"] = cat({{c0("led_display"), c0("wox_data_100ms")},
                       model(6),
                       {c0("ryncom_dbg"), c0("meas_fifo_data_update_load_vars"), c0("pwmdiag_100ms"),
                        c0("adc_rangemon_100ms"), c0("ana_100ms"), c0("xadc_meas_100ms"), gw(6), gw(11), gw(12),
                        can(6), c0("adc_diagnostic_100ms"), c0("xcp_100ms"), daq(0)}});
  m["r_r200ms"] = cat({model(7), {gw(7), can(7)}});
  m["r_r500ms"] = cat({model(8), {gw(8), can(8)}});
  m["r_r1000ms"] = cat({model(9),
                        {gw(9), can(9), c0("sblk_task_trigger_slow"), c0("gw_meas_1s"), c0("dynkomm_1s"),
                         c0("SerNet_man_1s"), c0("seram_1s"), c0("mem_usage_1s"), c0("tecu_meas_1s"),
                         c0("ltecu_meas_1s"), c0("cfg_meas_formatInfos_1s")}});
  return m;
}

// Expected calls of run c, counted from 0. The slower a block, the larger its modulus, and the
// differing remainders spread the slow blocks over different runs. For c = 33, 33 mod 2 = 1 adds
// blocks 1 and 10, 33 mod 10 = 3 adds block 3, and 33 mod 100 = 33 adds 6, 11 and 12 with their
// timeout calls; the other conditions fail. The order of the ifs is the expected order of the
// calls.
Calls measureRun(uint32_t c) {
  auto save = [](int i) { return "meas_app_saveblock:" + std::to_string(i); };
  Calls v = {c0("meas_app_main"), save(0), c0("MeasAppStore_checkForFlush")};
  if (c % 2 == 1) add(v, {save(1), save(10)});
  if (c % 5 == 2) add(v, {save(2)});
  if (c % 10 == 3) add(v, {save(3), c0("LapOutFra_checkExtLaptrgInit")});
  if (c % 20 == 11) add(v, {save(4)});
  if (c % 50 == 16) add(v, {save(5)});
  if (c % 100 == 33)
    add(v, {save(6), save(11), save(12), "meas_app_timeout_close:11", "meas_app_timeout_close:12"});
  if (c % 200 == 111) add(v, {save(7)});
  if (c % 500 == 123) add(v, {save(8)});
  if (c % 1000 == 187)
    add(v, {save(9), c0("meas_app_calc_recording_rates"),
            c0("meas_fifo_data_syslog"), c0("meas_app_check_datatimeout")});
  return v;
}

// The send rasters run every 10 ticks, so index 4 in every second run means every 20 ticks, and
// index 9 in every hundredth means every 1000. Indexes 10 and 0 to 3 go out in each run, with 10
// first. For c = 18 just index 9 joins them, since 18 mod 100 = 18 and no other condition holds.
// The flush comes last.
Calls ethRun(uint32_t c, const std::string& kind) {
  std::string s = "SerNet_man_sender_" + kind + ":";
  Calls v;
  for (int i : {10, 0, 1, 2, 3}) v.push_back(s + std::to_string(i));
  if (c % 2 == 1) v.push_back(s + "4");
  if (c % 5 == 1) v.push_back(s + "5");
  if (c % 10 == 3) add(v, {s + "6", s + "11", s + "12"});
  if (c % 20 == 11) v.push_back(s + "7");
  if (c % 50 == 12) v.push_back(s + "8");
  if (c % 100 == 18) v.push_back(s + "9");
  v.push_back("SerNet_man_flush_" + kind + ":0");
  return v;
}

// Compares whole strings, so an item ending in ":1" does not count one ending in ":10".
int countOf(const Calls& v, const std::string& item) {
  int n = 0;
  for (const std::string& s : v) n += s == item;
  return n;
}

TEST(Framework, RegistersTheStandardRastersAsTheTableSays) {
  RASTERTEST_FRESH();
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(framework_initialize(), 1);
  struct Row {
    const char* task;
    int32_t rate, limit;
  };
  const Row rows[] = {{"r_r1ms", 1, 30},         {"r_r2ms", 2, 30},           {"r_r5ms", 5, 30},
                      {"r_r10ms", 10, 30},       {"r_r20ms", 20, 30},         {"r_r50ms", 50, 30},
                      {"r_r100ms", 100, 30},     {"r_r200ms", 200, 30},       {"r_r500ms", 500, 30},
                      {"r_r1000ms", 1000, 30},   {"r_rEthSend_online", 10, 5000}, {"r_rEthSend_offline", 10, 5000},
                      {"r_rMeas", 1, 6000},      {"r_sbLapPer", -7, -1},      {"r_Lap", -4, -1}};
  // The row number is also the slot number, so this checks the order of registration as well as
  // the values.
  for (int i = 0; i < 15; i++) {
    SCOPED_TRACE(rows[i].task);
    EXPECT_STREQ(completeTaskNames[i], rows[i].task);
    EXPECT_EQ(rasterTaskList[i].rate, rows[i].rate);
    EXPECT_EQ(rasterTaskList[i].wdogLimit, rows[i].limit);
    ASSERT_TRUE(waitFor([&] { return taskNameToId(rows[i].task) != TASK_ID_NULL; }));
    int prio = -1;
    taskPriorityGet(taskNameToId(rows[i].task), &prio);
    // Same order as the rows. The priority is read back from the kernel, so it is the one the task
    // really has.
    const int prios[] = {29, 65, 66, 67, 70, 71, 72, 87, 88, 89, 83, 84, 132, 82, 85};
    EXPECT_EQ(prio, prios[i]);
  }
  // Fifteen rasters fill slots 0 to 14. Step 1 has not been called here, so no WATCHDOG raster
  // follows them.
  EXPECT_EQ(rasterTaskList[15].sem, SEM_ID_NULL);
}

TEST(Framework, HooksRunAtTheirPeriodsInTheFixedOrder) {
  RASTERTEST_FRESH();
  // Set before the framework starts, so that no hook call can go unrecorded.
  framework_setTrace(recordCall);
  adc_fifo_ini();
  ASSERT_EQ(raster_initializeStep0(), 1);
  ASSERT_EQ(framework_initialize(), 1);
  ASSERT_EQ(raster_initializeStep1(), 1);
  // 1000 ticks are one full period of the slowest raster, which therefore runs exactly once.
  giveTicks(1000);

  std::map<std::string, Calls> calls;
  {
    std::lock_guard<std::mutex> lk(g_mx);
    // The swap also empties g_calls, so what is recorded later comes from the two triggers alone.
    calls.swap(g_calls);
  }
  const std::map<std::string, int> periods = {{"r_r1ms", 1},     {"r_r2ms", 2},     {"r_r5ms", 5},
                                              {"r_r10ms", 10},   {"r_r20ms", 20},   {"r_r50ms", 50},
                                              {"r_r100ms", 100}, {"r_r200ms", 200}, {"r_r500ms", 500},
                                              {"r_r1000ms", 1000}};
  for (const auto& [task, body] : fixedBodies()) {
    SCOPED_TRACE(task);
    Calls want;
    // For example, the 20 ms body is expected 1000 / 20 = 50 times in succession.
    for (int run = 0; run < 1000 / periods.at(task); run++) want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(calls[task], want);
  }
  Calls meas, online, offline;
  for (uint32_t c = 0; c < 1000; c++) {
    Calls r = measureRun(c);
    meas.insert(meas.end(), r.begin(), r.end());
  }
  for (uint32_t c = 0; c < 100; c++) {
    Calls a = ethRun(c, "online"), b = ethRun(c, "offline");
    online.insert(online.end(), a.begin(), a.end());
    offline.insert(offline.end(), b.begin(), b.end());
  }
  EXPECT_EQ(calls["r_rMeas"], meas);
  EXPECT_EQ(calls["r_rEthSend_online"], online);
  EXPECT_EQ(calls["r_rEthSend_offline"], offline);
  // The staggering in numbers: in 1000 runs index 9 is saved once, index 6 ten times;
  // the send raster sends index 6 ten times and index 9 once in 100 runs.
  EXPECT_EQ(countOf(calls["r_rMeas"], "meas_app_saveblock:9"), 1);
  EXPECT_EQ(countOf(calls["r_rMeas"], "meas_app_saveblock:6"), 10);
  EXPECT_EQ(countOf(calls["r_rEthSend_online"], "SerNet_man_sender_online:6"), 10);
  EXPECT_EQ(countOf(calls["r_rEthSend_online"], "SerNet_man_sender_online:9"), 1);
  // Rasters with a negative rate are not released by ticks.
  EXPECT_TRUE(calls["r_Lap"].empty());
  EXPECT_TRUE(calls["r_sbLapPer"].empty());

  ASSERT_EQ(raster_triggerTask(-4), 1);
  ASSERT_EQ(raster_triggerTask(-7), 1);
  // A trigger only releases the task, so wait until both hooks have finished before reading their
  // calls.
  ASSERT_TRUE(waitFor([] { return idleExcept({}); }));
  std::lock_guard<std::mutex> lk(g_mx);
  EXPECT_EQ(g_calls["r_Lap"], cat({{c0("laptrigger_getLapTimeStamp")},
                                   model(16),
                                   {"meas_man_copy:11", "meas_man_copy:12"}}));
  EXPECT_EQ(g_calls["r_sbLapPer"], Calls({"meas_man_copy:12"}));
  // A third key would mean that a periodic raster ran without a tick.
  EXPECT_EQ(g_calls.size(), 2u);
}

}  // namespace
