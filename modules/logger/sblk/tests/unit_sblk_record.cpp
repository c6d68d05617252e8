// Status-block record: layout, the time-outs, busy buffers and the block slots.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modules/logger/filequeue/meas_filequeue.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/meascfg/meascfg.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "modules/logger/sblk/sb_state.h"
#include "modules/logger/tests/logger_test_env.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint_test.h"

namespace {

constexpr uint16_t kOwn = 5;

uint16_t be16(const std::vector<uint8_t>& r, size_t off) { return (uint16_t)(r[off] << 8 | r[off + 1]); }
std::string text(const std::vector<uint8_t>& r, size_t off, size_t max) {
  const char* p = reinterpret_cast<const char*>(r.data() + off);
  return std::string(p, strnlen(p, max));
}

// The two time fields get different byte runs, 0x10 to 0x15 and 0x20 to 0x25, so swapped or
// shifted fields show up in the record.
MeasAppStore_SbRequest_s request(const char* name) {
  MeasAppStore_SbRequest_s q{};
  q.vfIdx = (uint32_t)-1;  // no file: the record is built, nothing queued
  for (int i = 0; i < 6; i++) {
    q.created[i] = (uint8_t)(0x10 + i);
    q.requested[i] = (uint8_t)(0x20 + i);
  }
  snprintf(q.fileName, sizeof q.fileName, "%s", name);
  snprintf(q.projectFile, sizeof q.projectFile, "project.pst");
  snprintf(q.syslogFile, sizeof q.syslogFile, "sys0042");
  snprintf(q.userInfo, sizeof q.userInfo, "user text");
  return q;
}

// Cuts the buffer to the length sb_record() returns, so the size checks in the tests check that
// length.
std::vector<uint8_t> record(uint32_t kind) {
  std::vector<uint8_t> r(4212);
  int n = sb_record(kind, r.data(), (uint32_t)r.size());
  r.resize((size_t)n);
  return r;
}

class StatusBlock : public ::testing::Test {
 protected:
  // The configuration is set before sblk_testReset(), as the tests that change it reset again
  // afterwards. Draining the log last keeps lines from the set-up out of what a test reads.
  void SetUp() override {
    loggertest::freshStart();
    app_pid = kOwn;
    cfg_system.lapStackCtrlPID = 0xFFFF;
    cfg_system.id1 = cfg_system.id2 = 0;
    seramDataPage.OUTINGCTR_MODE = 0;
    sb_testSetConnected(1, 0);
    comint_testClear();
    sblk_testReset();
    logtapDrain();
  }
  void TearDown() override {
    sb_testSetConnected(0, 0);
    seramDataPage.OUTINGCTR_MODE = 0;
  }
  // Wake-ups of the task until nothing is pending (at most 10 s).
  bool stepUntilIdle(uint32_t kind) {
    // The sleep lets time pass so that the time-outs can expire; the bound ends the loop if the
    // block stays pending, and the result is then false.
    for (int i = 0; i < 2000 && sb_pending(kind); i++) {
      sblk_step();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !sb_pending(kind);
  }
};

// With nothing outstanding sb_create() returns 0 at once. No laps are stored, so LAP_END follows
// the zero count directly and the record ends at 1198 + 8 = 1206. The word at offset 20 counts the
// bytes from there to the end: 1206 - 20 = 1186.
TEST_F(StatusBlock, RecordLayout) {
  MeasAppStore_SbRequest_s q = request("A0101000.001");
  EXPECT_EQ(sb_create(&q, MEAS_CLOSE_PERIOD, 0), 0);
  std::vector<uint8_t> r = record(0);
  ASSERT_EQ(r.size(), 1206u);
  EXPECT_EQ(text(r, 0, 12), "StateData V");
  for (int i = 12; i < 16; i++) EXPECT_EQ(r[i], 0xFF) << i;
  EXPECT_EQ(be16(r, 16), 2);
  EXPECT_EQ(be16(r, 20), 1186);
  EXPECT_EQ(be16(r, 22), 0x0FDE);
  EXPECT_EQ(be16(r, 24), 0);
  EXPECT_EQ(be16(r, 32), seramDataPage.PCODE);
  EXPECT_EQ(be16(r, 34), (uint16_t)~seramDataPage.PCODE);
  EXPECT_EQ(be16(r, 86), 104);
  EXPECT_EQ(be16(r, 68), 1176);
  EXPECT_EQ(be16(r, 90), 1176);
  EXPECT_EQ(text(r, 116, 8), "PAGE_01");
  EXPECT_EQ(text(r, 1180, 8), "PAGE_03");
  EXPECT_EQ(text(r, 1188, 8), "LAP_STK");
  EXPECT_EQ(be16(r, 1196), 0);
  EXPECT_EQ(text(r, 1198, 8), "LAP_END");
  EXPECT_EQ(r[1205], 0);
  // Static page.
  const size_t pg = 124;
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(r[pg + i], 0x10 + i);
    EXPECT_EQ(r[pg + 6 + i], 0x20 + i);
  }
  EXPECT_EQ(text(r, pg + 416, 32), std::string("KAVRO ") + get_external_name());
  EXPECT_EQ(text(r, pg + 448, 80), "A0101000.001");
  EXPECT_EQ(text(r, pg + 528, 80), "project.pst");
  EXPECT_EQ(text(r, pg + 608, 80), "sys0042");
  EXPECT_EQ(text(r, pg + 688, 80), "user text");
  EXPECT_EQ(text(r, pg + 768, 256), std::string(seramSignalPage.ecu_annotation_info).substr(0, 255));
  EXPECT_EQ(text(r, pg + 1024, 32), std::string(seramGetEPKPtr()).substr(0, 31));

  // Header ids from the system configuration.
  cfg_system.id1 = 0x1234;
  cfg_system.id2 = 0x5678;
  sblk_testReset();
  EXPECT_EQ(sb_create(&q, MEAS_CLOSE_PERIOD, 2), 0);
  r = record(2);
  EXPECT_EQ(be16(r, 22), 0x1234);
  EXPECT_EQ(be16(r, 24), 0x5678);
  cfg_system.id1 = cfg_system.id2 = 0;
}

// Of 300 entries the record carries 256 at 6 bytes, which adds 1536 to the empty record: 1206 +
// 1536 = 2742.
TEST_F(StatusBlock, AFullLapHistoryIsCarriedWhole) {
  for (uint32_t i = 0; i < 300; i++) sb_lapstack_add_entry(i, 1000 + i, 1.5f);
  MeasAppStore_SbRequest_s q = request("A0101000.002");
  EXPECT_EQ(sb_create(&q, MEAS_CLOSE_PERIOD, 0), 0);
  std::vector<uint8_t> r = record(0);
  ASSERT_EQ(r.size(), 2742u);
  EXPECT_EQ(be16(r, 1196), 256);
  EXPECT_EQ(text(r, 1198 + 6 * 256, 8), "LAP_END");
  EXPECT_EQ(be16(r, 20), 2742 - 20);
}

// Node 20 answers before the request and node 30 does not answer, so the record can be finished
// only by the time-out. The result of sb_create() tells the cases apart: 2 means the record is
// still waiting, 3 that the block is busy.
TEST_F(StatusBlock, OutstandingVersionsTimeOutIntoARecordWithWhatArrived) {
  sb_testSetConnected(1, (1ull << 19) | (1ull << 29));  // PIDs 20 and 30
  ci_msg_t m{};
  ci_put16(&m.length, 32);
  ci_put16(&m.srcPid, 20);
  memcpy(m.data, "twenty", 6);
  ci_get_version_info_reply(&m);
  MeasAppStore_SbRequest_s q = request("A0101000.003");
  EXPECT_EQ(sb_create(&q, MEAS_CLOSE_LAPTRIG, 0), 2);  // waits for node 30
  EXPECT_TRUE(sb_pending(0));
  // A second request meanwhile is refused; the caller closes its file alone.
  MeasAppStore_SbRequest_s q2 = request("A0101000.004");
  EXPECT_EQ(sb_create(&q2, MEAS_CLOSE_LAPTRIG, 0), 3);
  // Shutdown and remote stop are not told "flushed" while the record is still due.
  EXPECT_EQ(meas_app_PreTrigIsOfflineDataFlushed(), 0);
  ASSERT_TRUE(stepUntilIdle(0));
  EXPECT_EQ(meas_app_PreTrigIsOfflineDataFlushed(), 1);
  auto logs = logtapDrain();
  EXPECT_NE(loggertest::lastLine(logs, "sb_create_check('A'): data timeout, static part of statusblock generated(laptrig)!"),
            "");
  EXPECT_NE(loggertest::lastLine(logs, "sb_static_status: 'A',  0x"), "");
  std::vector<uint8_t> r = record(0);
  ASSERT_EQ(r.size(), 1206u);
  // The name is that of the first request, so the refused one left the waiting data untouched.
  // Below, node 30 has no text and the second slot stays empty.
  EXPECT_EQ(text(r, 124 + 448, 80), "A0101000.003");
  EXPECT_EQ(text(r, 124 + 32, 32), "twenty");
  EXPECT_EQ(text(r, 124 + 64, 32), "");
}

// The controller does not reply, so the wait opened by the lap trigger runs out. The lap still
// gets its 6-byte entry: 1206 + 6 = 1212.
TEST_F(StatusBlock, OutstandingLapStackInformationGivesAnEntryOfValueZero) {
  cfg_system.lapStackCtrlPID = 33;
  sblk_testReset();
  sblk_task_laptrigger(4, 0, 777, 6543);
  MeasAppStore_SbRequest_s q = request("A0101000.005");
  EXPECT_EQ(sb_create(&q, MEAS_CLOSE_LAPTRIG, 2), 2);
  ASSERT_TRUE(stepUntilIdle(2));
  std::vector<uint8_t> r = record(2);
  ASSERT_EQ(r.size(), 1212u);
  EXPECT_EQ(be16(r, 1196), 1);
  EXPECT_EQ(r[1198], 4);  // lap number of the entry (low byte)
  EXPECT_EQ(r[1199], 1);  // 65.43 s: 1 min
  cfg_system.lapStackCtrlPID = 0xFFFF;
}

// Owns the slot buffer from construction to destruction. b.blkinfo points at the object's own
// info, so a copy would point into the original and release the buffer twice; do not copy it.
struct SlotBlock {
  BlkInfo_t info{};
  MeasBlock_t b{};
  SlotBlock() {
    info.raster = 12;
    info.pid = 9;
    info.blockId = 0x1A7;
    b.blkinfo = &info;
    b.kind = 0;
    b.recordSize = 8;
    b.sbBuf = sb_per_buffer_request(8);
  }
  ~SlotBlock() { sb_per_buffer_release(b.sbBuf); }
  // A record is a big-endian time followed by the value. Time 0 marks periodic data, any other
  // time lap-triggered data.
  void put(uint32_t ts, uint32_t value) {
    uint8_t rec[8] = {(uint8_t)(ts >> 24), (uint8_t)(ts >> 16), (uint8_t)(ts >> 8), (uint8_t)ts,
                      (uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
    sb_store_block_dyn(&b, rec);
  }
  // The record lies behind four leading bytes of the slot: time at 4 to 7, value at 8 to 11.
  uint32_t value() const {
    const uint8_t* p = b.sbBuf + 8;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
  }
};

// Bit 0 of sbFlags is set once a slot holds lap-triggered data. From then on periodic records are
// dropped, while a newer lap-triggered one still replaces the old, so the value goes 11, 22, 22,
// 44.
TEST_F(StatusBlock, SlotsKeepLapTriggeredDataAgainstPeriodicData) {
  SlotBlock s;
  s.put(0, 11);  // periodic: stored with the current time
  EXPECT_EQ(s.b.sbBuf[0], 0xA7);
  EXPECT_EQ(s.b.sbBuf[1], 1);
  EXPECT_EQ(s.b.sbFlags & 1u, 0u);
  EXPECT_EQ(s.value(), 11u);
  s.put(5000, 22);  // lap-triggered
  EXPECT_EQ(s.b.sbFlags & 1u, 1u);
  EXPECT_EQ(s.value(), 22u);
  EXPECT_EQ(s.b.sbBuf[4] << 24 | s.b.sbBuf[5] << 16 | s.b.sbBuf[6] << 8 | s.b.sbBuf[7], 5000);
  s.put(0, 33);  // does not replace it
  EXPECT_EQ(s.value(), 22u);
  s.put(6000, 44);
  EXPECT_EQ(s.value(), 44u);

  SlotBlock t;
  seramDataPage.OUTINGCTR_MODE = 1;  // test bench: lap-triggered data dropped
  t.put(5000, 55);
  // A byte that storing sets to 1 is still 0, so the dropped record left the slot unwritten, and
  // the periodic one below can go in.
  EXPECT_EQ(t.b.sbBuf[1], 0);
  EXPECT_EQ(t.b.sbFlags & 1u, 0u);
  t.put(0, 66);
  EXPECT_EQ(t.value(), 66u);
  MeasBlock_t* none = nullptr;
  // A null block has nothing to check afterwards; the call just has to return.
  sb_store_block_dyn(none, t.b.sbBuf + 4);
}

}  // namespace
