// Sensor adjustment: loading the records from NV at start, persisting downloads, and the
// adjustment cycle's state machine on a manual 10 ms tick with the engine's clock seam.
#include <array>
#include <cmath>
#include <map>

#include "modules/awm/modules/input/awm_input.h"
#include "modules/awm/tests/awm_test.h"

using namespace awmtest;

namespace {

// Runs the sensor adjustment against an NV element 7 held in memory. start() builds a single VC
// and boots the engine, request() changes the request word in the active page, and tick() advances
// the clock and runs one adjustment cycle. The tests follow the state from 0 (idle) over 1
// (confirming) and 2 (sampling) to 3 (done, waiting for the word to read 0), then compare the
// adapt page with the stored records. Those records outlive a start only when keepNv is set.
struct Nv {
  std::map<uint32_t, std::array<uint8_t, 32>> el7;
  std::vector<uint32_t> writes;  // instance indexes in order
  // A failing write is still listed in writes, but the stored record stays as it was.
  bool failWrites = false;
};
Nv& nv() {
  static Nv n;
  return n;
}

// Image of one NV record: a 4-byte type and seven floats, 32 bytes in all. The adapt page holds
// just the floats, so its records are 28 bytes apart.
struct Rec {
  uint32_t type;
  float v[7];
};

awm_services_t g_svc;

// VC 0 of type 0x01 (x0 500, gain 20, analog input 3) with record index `index`, the
// working page active and holding a copy of the chain; then the engine's start.
uint8_t* g_ds;
std::vector<LogRecord> g_startLogs;  // the log of the last start
void start(uint16_t index = 0, uint16_t type = 0x01, bool keepNv = false) {
  freshEngine();
  if (!keepNv) nv() = Nv{};
  // Cleared even when the records are kept, so afterwards the list shows what this start itself
  // wrote.
  nv().writes.clear();
  g_svc = fakeServices();
  g_svc.nvRead = [](uint32_t id, uint32_t i, void* b, uint32_t len) {
    // A missing record reads as -1, which makes the engine fall back to a default record and write
    // it back.
    auto it = nv().el7.find(i);
    if (id != 7 || it == nv().el7.end() || len != 32) return -1;
    memcpy(b, it->second.data(), 32);
    return 32;
  };
  g_svc.nvWrite = [](uint32_t id, uint32_t i, const void* d, uint32_t len) {
    if (id != 7 || len != 32) return 0;
    nv().writes.push_back(i);
    if (nv().failWrites) return 0;
    memcpy(nv().el7[i].data(), d, 32);
    return 32;
  };
  awm_engine_restart(&g_svc);
  // 0xFFFF means no record; only VC 0 may get one.
  for (uint16_t& i : seramDataPage.CfgMat_AdjIndex) i = 0xFFFF;
  seramDataPage.CfgMat_AdjIndex[0] = index;
  seramDataPage.CfgMat_Board_Channel[0] = 0x0103;
  Chain c;
  g_ds = seramDataPage.CfgMat_VC_config + c.add(type);
  float x0 = 500, gain = 20;
  memcpy(g_ds + AWM_01_X0, &x0, 4);
  memcpy(g_ds + AWM_01_GAIN, &gain, 4);
  // Copied after x0 and gain are in place, since the engine works on this second page from here
  // on.
  memcpy(g_ds + SERAM_PAGE_SIZE, g_ds, awm_type_cfg_len(type));
  seramActiveOffset = SERAM_PAGE_SIZE;
  ASSERT_EQ(awm_man_ini(), 1);
  g_startLogs = logs();
}

// Goes to the active copy only; the dataset at g_ds keeps its old word.
void request(uint16_t word) { memcpy(g_ds + SERAM_PAGE_SIZE + 6, &word, 2); }

// The clock moves before the cycle runs, so n ticks are n cycles 10 ms apart.
void tick(int n = 1) {
  for (int i = 0; i < n; i++) {
    addMs(fake().appl, 10);
    awm_man_adjust();
  }
}

Rec nvRec(uint32_t i) {
  Rec r{};
  memcpy(&r, nv().el7.at(i).data(), 32);
  return r;
}

// Bypasses the write service, so it neither shows up in writes nor obeys failWrites. Call it
// before a start with keepNv, or the record is discarded.
void putNv(uint32_t i, const Rec& r) { memcpy(nv().el7[i].data(), &r, 32); }

TEST(Adjustment, OffsetAdjustmentThroughTheRequestWord) {
  start();
  ASSERT_EQ(nvRec(0).type, 1u);     // the default record was written back
  EXPECT_EQ(nvRec(0).v[2], 1000.0f);
  // Index 2 is analog input 3. The sensor reads (625 - 500) / 20 = 6.25, so the offset that brings
  // it to 0 is -6.25.
  fake().ana[2] = 625;
  request(1);
  tick();  // request seen
  EXPECT_EQ(awm_man_adjust_state(0), 1);
  // The tick that sees the request starts the 50 ms confirmation; four more make 40 ms and the
  // fifth completes it.
  tick(4);  // 40 ms: still confirming
  EXPECT_EQ(awm_man_adjust_state(0), 1);
  tick();  // 50 ms
  EXPECT_EQ(awm_man_adjust_state(0), 2);
  tick(9);
  EXPECT_EQ(awm_man_adjust_state(0), 2);
  nv().writes.clear();
  tick();  // the tenth sample
  EXPECT_EQ(awm_man_adjust_state(0), 3);
  EXPECT_FLOAT_EQ(awm_adj_get(awm_man_get_adj_data(0), 0), -6.25f);
  EXPECT_EQ(nv().writes, std::vector<uint32_t>{0});
  EXPECT_FLOAT_EQ(nvRec(0).v[0], -6.25f);
  auto l = logs();
  EXPECT_TRUE(hasLog(l, "awm_man_adjust: calibration for ch #0 finished after:  0,", 0x96)) << dump(l);
  // A word left standing must not start a second adjustment, so state 3 holds however long it
  // stays.
  tick(20);
  EXPECT_EQ(awm_man_adjust_state(0), 3);  // until the word reads 0
  request(0);
  tick();
  EXPECT_EQ(awm_man_adjust_state(0), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_man_adjust: calibration cycle for ch #0 ended after:  0,", 0x96));

  // A second start finds the record again.
  start(0, 0x01, true);
  EXPECT_FLOAT_EQ(awm_adj_get(awm_man_get_adj_data(0), 0), -6.25f);
  // No write at this start shows that the stored record was accepted and not replaced by a
  // default.
  EXPECT_TRUE(nv().writes.empty());
}

TEST(Adjustment, ChangedRequestIsDroppedAndTriggerSkipsConfirmation) {
  start();
  fake().ana[2] = 625;
  request(1);
  tick(2);
  // The word changes after two ticks, still within the confirmation. The cycle goes straight to
  // state 3 without sampling, and the new value is not taken as a request of its own.
  request(2);
  tick();
  EXPECT_EQ(awm_man_adjust_state(0), 3);
  tick(15);
  request(0);
  tick();
  EXPECT_EQ(awm_man_adjust_state(0), 0);
  EXPECT_EQ(awm_adj_get(awm_man_get_adj_data(0), 0), 0.0f);
  EXPECT_FALSE(hasLog(logs(), "finished after"));

  awm_man_trigger_adjust(0);
  EXPECT_EQ(awm_man_adjust_state(0), 2);
  tick(10);
  EXPECT_EQ(awm_man_adjust_state(0), 3);
  EXPECT_FLOAT_EQ(awm_adj_get(awm_man_get_adj_data(0), 0), -6.25f);
  tick();
  EXPECT_EQ(awm_man_adjust_state(0), 0);  // the request word already reads 0
  awm_man_trigger_adjust(300);             // out of range: nothing
  awm_man_handle_adjust_cmd(0);
  EXPECT_EQ(awm_man_adjust_state(0), 0);
  // Unlike the request word, this flag is set in the page at g_ds, not in the active copy.
  g_ds[10] = 1;  // the adjustment flag
  awm_man_handle_adjust_cmd(1);
  EXPECT_EQ(awm_man_adjust_state(0), 2);
}

// Starts at -1 so that a mean of 0 proves the probe was called.
float g_mean = -1;
uint8_t probeAdjust(vc_data_t*, uint16_t, float mean, uint16_t) {
  g_mean = mean;
  return 1;
}

TEST(Adjustment, TypeWithoutRawGetterAveragesStoredSamples) {
  start();
  static awm_entry_t probe = *AWM_Tab[0x01];
  probe.get_raw = nullptr;
  probe.adjustment = probeAdjust;
  // Swapped in after the start, so loading still ran with the real type. The entry is static
  // because the table keeps a pointer to it.
  awm_engine().tab[0x01] = &probe;
  fake().ana[2] = 625;
  awm_man_trigger_adjust(0);
  tick(10);
  EXPECT_EQ(g_mean, 0.0f);
  EXPECT_EQ(awm_man_adjust_state(0), 3);
}

TEST(Adjustment, LoadingReplacesBadRecords) {
  // The type matches, so only the NaN value can cause the replacement.
  Rec nan{1, {NAN, 0, 1, 2, 3, 4, 5}};
  Rec other{0x02, {7, 0, 1, 2, 3, 4, 5}};
  Rec good{1, {2.5f, 10, 20, 30, 40, 50, 60}};
  nv() = Nv{};
  putNv(0, nan);
  start(0, 0x01, true);
  EXPECT_EQ(awm_adj_get(awm_man_get_adj_data(0), 0), 0.0f);
  EXPECT_EQ(nv().writes, std::vector<uint32_t>{0});
  EXPECT_EQ(nvRec(0).v[0], 0.0f);

  putNv(0, other);
  start(0, 0x01, true);
  EXPECT_TRUE(hasLog(g_startLogs, "awm_man_ini(): adjustment data for wrong awm, type (VC=0x00), initializing", 0x93));
  EXPECT_EQ(nv().writes, std::vector<uint32_t>{0});
  EXPECT_EQ(nvRec(0).type, 1u);
  EXPECT_EQ(awm_man_get_adj_type(0), 1u);

  // Record index 255 is loaded like any other.
  putNv(255, good);
  start(255, 0x01, true);
  EXPECT_EQ(awm_adj_get(awm_man_get_adj_data(255), 0), 2.5f);
  EXPECT_EQ(awm_adj_get(awm_man_get_adj_data(255), 6), 60.0f);
  EXPECT_TRUE(nv().writes.empty());
}

TEST(Adjustment, DownloadPersistsTouchedRecordsAndWriteFailures) {
  start();
  uint8_t* page = (uint8_t*)seramGetAdaptAddr();
  nv().writes.clear();
  // Records are 28 bytes long, so bytes 30 to 33 lie within record 1, while bytes 20 to 47 below
  // touch records 0 and 1. The return value counts the records written successfully.
  EXPECT_EQ(awm_man_dwnl_adj_data(nullptr, page + 30, 4), 1);
  EXPECT_EQ(nv().writes, std::vector<uint32_t>{1});
  nv().writes.clear();
  EXPECT_EQ(awm_man_dwnl_adj_data(nullptr, page + 20, 28), 2);
  EXPECT_EQ(nv().writes, (std::vector<uint32_t>{0, 1}));
  nv().writes.clear();
  EXPECT_EQ(awm_man_dwnl_adj_data(nullptr, page + 255 * 28, 200), 1);  // ends with the page
  EXPECT_EQ(nv().writes, std::vector<uint32_t>{255});
  // A range that begins before the page is refused as a whole, although its last 4 bytes would
  // fall into record 0.
  EXPECT_EQ(awm_man_dwnl_adj_data(nullptr, page - 4, 8), 0);

  nv().failWrites = true;
  nv().writes.clear();
  EXPECT_EQ(awm_man_dwnl_adj_data(nullptr, page, 56), 0);
  EXPECT_EQ(nv().writes, (std::vector<uint32_t>{0, 1}));  // the rest is still written
  auto l = logs();
  EXPECT_TRUE(hasLog(l, "awm_man_dwnl_adj_data(): could not write data to nvram (0)", 0x93));
  EXPECT_TRUE(hasLog(l, "awm_man_dwnl_adj_data(): could not write data to nvram (1)", 0x93));
  fake().ana[2] = 625;
  awm_man_trigger_adjust(0);
  tick(10);
  EXPECT_TRUE(hasLog(logs(), "awm_man_adjust: error writing adjustment data", 0x93));
  EXPECT_FLOAT_EQ(awm_adj_get(awm_man_get_adj_data(0), 0), -6.25f);  // the adapt page keeps it
}

TEST(Adjustment, WithoutRecordNothingIsPersisted) {
  // The adjustment has nowhere to store its offset: it logs that, writes nothing and still ends in
  // state 3.
  start(0xFFFF);
  fake().ana[2] = 625;
  awm_man_trigger_adjust(0);
  tick(10);
  EXPECT_TRUE(hasLog(logs(), "awm_0x01_sens_offs_adjustment: adjData NULL", 0x93));
  EXPECT_TRUE(nv().writes.empty());
  EXPECT_EQ(awm_man_adjust_state(0), 3);
  // The request word reads 0, so a running engine would return to state 0 on the next tick;
  // staying at 3 shows the stop took effect.
  awm_man_stop();
  tick();  // a stopped engine freezes every VC
  EXPECT_EQ(awm_man_adjust_state(0), 3);
}

}  // namespace
