// Error memory: entries, events, publication, NV storage and restore.
#include <cstring>
#include <string>
#include <vector>

#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/nvram/tests/nv_test_env.h"
#include "modules/ryncom/eventlogging.h"

using namespace nvtest;

namespace {

// Drives the error memory through its public calls, with the events diverted into a vector and the
// NV elements kept on a test medium. Each test starts on a fresh device with an initialised NV
// store and a known EPK, sets and clears faults, then compares slots, signals, events or NV
// contents. No raster runs here: the tests call the 100 ms and 1000 ms hooks themselves, so
// durations, rotation and storage follow from the number of calls. Restarts initialise the NV
// store before the error memory, because the restore reads through the store.
struct SentEvent {
  eventlogging_event_t ev;
  std::string name, text;
};
std::vector<SentEvent> sent;

void sink(const void* ev, const char* name, const char* text) {
  SentEvent s;
  memcpy(&s.ev, ev, sizeof s.ev);
  s.name = name;
  s.text = text;
  sent.push_back(s);
}

class ErrorMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    freshDevice();
    ASSERT_EQ(nvram_dbs_init(), 1);
    // The EPK has to stand before error_mgr_initState, which compares it with element 257 and
    // leaves that element naming this EPK for later restarts.
    setEPK("EPK_TEST_A");
    ASSERT_EQ(error_mgr_initState(), 1);
    error_mgr_setEventSink(sink);
    sent.clear();
  }
  void TearDown() override {
    error_mgr_setEventSink(nullptr);
    rtosFailPointClear();
  }
  static void setEPK(const char* epk) { snprintf(seramDataPage.EPK, sizeof seramDataPage.EPK, "%s", epk); }
  // A restart of the process: NV store and error memory start again from the medium.
  static void restart() {
    nvMediaClose();
    ASSERT_EQ(nvram_dbs_init(), 1);
    ASSERT_EQ(error_mgr_initState(), 1);
  }
  static error_mgr_entry_t entry(int slot) {
    error_mgr_entry_t e;
    error_mgr_getEntry(slot, &e);
    return e;
  }
  static void hook100(int n) {
    for (int i = 0; i < n; i++) error_mgr_100ms();
  }
};

TEST_F(ErrorMgr, TwentyFirstPathDropsTheOldest) {
  // Paths 1 to 20 fill the slots; path 21 pushes out path 1 and the rest move down, so slot s
  // holds path s + 2 (slot 0 path 2, slot 19 path 21).
  for (uint32_t p = 1; p <= 21; p++) error_mgr_set(p, 7, 0);
  EXPECT_EQ(error_mgr_numEntries(), 20);
  for (int s = 0; s < 20; s++) EXPECT_EQ(entry(s).path, error_mgr_path_event[s + 2].code) << s;
  EXPECT_EQ(entry(19).type, 0x0007);
}

TEST_F(ErrorMgr, SetAgainClearAndSetAgain) {
  error_mgr_set(5, 7, 0);
  error_mgr_entry_t first = entry(0);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.flags, ERROR_MGR_FLAG_ACTIVE);
  hook100(3);
  error_mgr_set(5, 7, 1);  // same type while active: nothing changes
  EXPECT_EQ(entry(0).flags, ERROR_MGR_FLAG_ACTIVE);
  EXPECT_EQ(entry(0).duration, 3);
  error_mgr_set(5, 13, 1);  // another type: type and flags change, the count does not
  EXPECT_EQ(entry(0).type, 0x000D);
  EXPECT_EQ(entry(0).flags, ERROR_MGR_FLAG_ACTIVE | ERROR_MGR_FLAG_MIL);
  EXPECT_EQ(entry(0).count, 1);
  EXPECT_EQ(error_mgr_clear(5), 0);
  EXPECT_EQ(entry(0).flags, 0);  // the MIL request goes with the clear
  // A set after a clear is a new activation: the count goes from 1 to 2 and the flags are taken
  // afresh, so the earlier MIL request does not return.
  error_mgr_set(5, 13, 0);
  EXPECT_EQ(error_mgr_numEntries(), 1);
  EXPECT_EQ(entry(0).count, 2);
  EXPECT_EQ(entry(0).flags, ERROR_MGR_FLAG_ACTIVE);
}

TEST_F(ErrorMgr, ClearKeepsTheMilWhenAsked) {
  // While active the flags are 0x01 | 0x02 | 0x04 = 0x07; the clear then takes away only bit 0 and
  // leaves 0x06.
  error_mgr_set_mdl(9, 4, ERROR_MGR_FLAG_MIL | ERROR_MGR_FLAG_KEEP_MIL);
  error_mgr_clear(9);
  EXPECT_EQ(entry(0).flags, ERROR_MGR_FLAG_MIL | ERROR_MGR_FLAG_KEEP_MIL);
  hook100(1);
  EXPECT_EQ(error_mgr_get_mil_state(), 1);
  EXPECT_EQ(error_state, 1);
}

TEST_F(ErrorMgr, EventsOfSetAndClear) {
  error_mgr_set(423, 27, 0);  // CAN01, Busoff
  ASSERT_EQ(sent.size(), 1u);
  // The event id carries the path index, not the path code: 0x01000000 + 423 = 0x010001A7.
  EXPECT_EQ(sent[0].ev.id, 0x01000000u + 423);
  EXPECT_EQ(sent[0].ev.value, 0xFFFFFFFFu);
  EXPECT_EQ(sent[0].ev.kind, 3);
  EXPECT_EQ(sent[0].ev.severity, 3);
  EXPECT_EQ(sent[0].name, "CAN01");
  EXPECT_EQ(sent[0].text, "Busoff");
  error_mgr_clear(423);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].ev.timeStamp, sent[0].ev.timeStamp);
  EXPECT_NE(sent[1].ev.value, 0xFFFFFFFFu);
  EXPECT_EQ(sent[1].text, "Busoff");
  // The event logging's own paths and raw codes are recorded but never sent.
  error_mgr_set(496, 46, 0);
  error_mgr_set(497, 46, 0);
  error_mgr_set(0x3000, 0x300, 0);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(error_mgr_numEntries(), 4);
  EXPECT_EQ(entry(3).path, 0x3000);
  EXPECT_EQ(entry(3).type, 0x300);
  EXPECT_STREQ(error_mgr_get_path_text(0x3000), "");
  EXPECT_STREQ(error_mgr_get_path_text(496), "EVENTSOURCE");
}

TEST_F(ErrorMgr, TypeIndexWithoutARowMakesNoEntry) {
  for (uint32_t type : {48u, 100u, 509u}) error_mgr_set(1, type, 0);
  EXPECT_EQ(error_mgr_numEntries(), 0);
  EXPECT_TRUE(sent.empty());
  error_mgr_set(1, 510, 0);  // from 510 on the index is the code
  EXPECT_EQ(entry(0).type, 510);
  // Row 47 is the last one and its code is 0xFFFF; a free slot is therefore known by its path, not
  // by its type.
  error_mgr_set(2, 47, 0);
  EXPECT_EQ(entry(1).type, 0xFFFF);
}

TEST_F(ErrorMgr, ExportAndQueries) {
  uint32_t state = 9;
  EXPECT_EQ(error_mgr_get_state(&state), 0);
  EXPECT_EQ(state, 0u);
  for (uint32_t p = 1; p <= 5; p++) error_mgr_set(p, 2, 0);
  error_mgr_data_t data[5];
  // 36 bytes hold 36 / 12 = 3 records, fewer than the five entries, so the length sets the limit;
  // with 60 bytes both agree on five.
  EXPECT_EQ(error_mgr_get_data(data, 36), 3);
  EXPECT_EQ(error_mgr_get_data(data, sizeof data), 5);
  EXPECT_EQ(data[4].path, 5);
  EXPECT_EQ(data[4].flags, 1);
  EXPECT_EQ(error_mgr_get_state(&state), 0);
  EXPECT_EQ(state, 2u);
  uint32_t type = 0;
  EXPECT_EQ(error_mgr_get_path(3, &type), 0);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(error_mgr_get_path(0x777, &type), 0);
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(error_mgr_get_path(3, nullptr), 3);
  uint8_t version = 0;
  EXPECT_EQ(error_mgr_get_version(&version), 1);
  EXPECT_EQ(version, 1);
  EXPECT_EQ(error_mgr_get_version(nullptr), 0);
  // Clear all keeps only the active ones, restarted.
  error_mgr_clear(2);
  error_mgr_clear(4);
  // Paths 2 and 4 are inactive now; dropping them closes the gaps, so 1, 3 and 5 end up in slots 0
  // to 2 and slot 3 becomes free.
  EXPECT_EQ(error_mgr_clear_all(), 0);
  EXPECT_EQ(error_mgr_numEntries(), 3);
  EXPECT_EQ(entry(1).path, 3);
  EXPECT_EQ(entry(1).count, 1);
  EXPECT_EQ(entry(3).path, 0xFFFF);
}

TEST_F(ErrorMgr, RotatingDisplays) {
  error_mgr_set(1, 2, 0);
  error_mgr_set(2, 3, 0);
  error_mgr_set(3, 4, 0);
  error_mgr_clear(2);
  // Every entry for 11 runs, in turn.
  std::vector<uint16_t> shown, shownActive;
  // 44 runs are four holds of 11: the full display shows paths 1, 2, 3 and 1 again, while the
  // active one skips the cleared path 2 and shows 1, 3, 1, 3.
  for (int run = 0; run < 44; run++) {
    error_mgr_100ms();
    shown.push_back(error_location_rotate);
    shownActive.push_back(error_act_loc_rotate);
  }
  for (int run = 0; run < 44; run++) {
    EXPECT_EQ(shown[run], (uint16_t)(1 + (run / 11) % 3)) << run;
    EXPECT_EQ(shownActive[run], (run / 11) % 2 == 0 ? 1 : 3) << run;
  }
  EXPECT_EQ(error_num_entries, 3);
  EXPECT_EQ(error_num_act, 2);
  EXPECT_EQ(error_state, 2);
  EXPECT_EQ(error_location[1], 2);
  EXPECT_EQ(error_active[1], 0);
  EXPECT_EQ(error_location[3], 0xFFFF);
  EXPECT_EQ(error_duration[0], 44);
  EXPECT_EQ(error_count[0], 1);
  EXPECT_GT(error_timestamp_yyyymmdd[0], 20200101u);
  error_mgr_clear(1);
  error_mgr_clear(3);
  // Twelve runs are one more than a hold, so the active display must come to a switch and find
  // nothing left to show.
  hook100(12);
  EXPECT_EQ(error_act_loc_rotate, 0xFFFF);
  EXPECT_EQ(error_act_type_rotate, 0xFFFF);
  EXPECT_EQ(error_state, 1);
}

TEST_F(ErrorMgr, WrittenToNvOnceTheStorageHookHasRunThreeTimes) {
  error_mgr_set(7, 5, 0);
  uint64_t stores = nvMediaStoreCount();
  for (int i = 0; i < 3; i++) error_mgr_1000ms();
  EXPECT_EQ(nvMediaStoreCount(), stores);
  error_mgr_1000ms();
  // One entry changed: it alone is stored, the 19 free slots hold what they held.
  EXPECT_EQ(nvMediaStoreCount(), stores + 1);
  error_mgr_1000ms();  // nothing changed since
  EXPECT_EQ(nvMediaStoreCount(), stores + 1);
  error_mgr_entry_t e;
  ASSERT_EQ(nvram_dbs_read(256, 0, &e, sizeof e), 20);
  EXPECT_EQ(e.path, 7);
  // A failing write is repeated a second later.
  error_mgr_set(8, 5, 0);
  // The fail point spoils one write: slot 1 keeps its old contents on NV, and the next run stores
  // the entry because it still counts as changed.
  rtosFailPointArm("syscall.2701", 1);
  error_mgr_1000ms();
  ASSERT_EQ(nvram_dbs_read(256, 1, &e, sizeof e), 20);
  EXPECT_EQ(e.path, 0xFFFF);  // still the free slot of the start
  error_mgr_1000ms();
  ASSERT_EQ(nvram_dbs_read(256, 1, &e, sizeof e), 20);
  EXPECT_EQ(e.path, 8);
}

TEST_F(ErrorMgr, SameEpkRestoresInactiveDifferentEpkEmpties) {
  error_mgr_set(11, 6, 1);
  error_mgr_set(12, 6, 0);
  error_mgr_clear(12);
  error_mgr_set(12, 6, 0);
  hook100(5);
  ASSERT_EQ(error_mgr_shutdown(), 0);
  restart();
  ASSERT_EQ(error_mgr_numEntries(), 2);
  EXPECT_EQ(entry(0).path, 11);
  EXPECT_EQ(entry(0).flags, ERROR_MGR_FLAG_MIL);  // inactive, the MIL request kept
  EXPECT_EQ(entry(0).duration, 5);
  EXPECT_EQ(entry(1).count, 2);
  EXPECT_EQ(entry(1).flags, 0);
  // Element 257 still names EPK_TEST_A here, so this start drops the entries, frees them on NV too
  // and stores the new name.
  setEPK("EPK_TEST_B");
  restart();
  EXPECT_EQ(error_mgr_numEntries(), 0);
  char id[64] = {};
  ASSERT_EQ(nvram_dbs_read(257, 0, id, 64), 64);
  EXPECT_STREQ(id, "EPK_TEST_B");
  error_mgr_entry_t e;
  ASSERT_EQ(nvram_dbs_read(256, 0, &e, sizeof e), 20);
  EXPECT_EQ(e.path, 0xFFFF);
}

TEST_F(ErrorMgr, RestoreSkipsDamagedAndDoubleEntries) {
  error_mgr_entry_t e;
  memset(&e, 0, sizeof e);
  e.count = 1;
  // Instance 1 repeats path 0x21 and instance 2 gets damaged below, which leaves instances 0 and
  // 3; the latter moves up to slot 1. The EPK is unchanged since SetUp, so the restart does
  // restore.
  const uint16_t paths[] = {0x21, 0x21, 0x22, 0x23};
  for (uint32_t i = 0; i < 4; i++) {
    e.path = paths[i];
    ASSERT_EQ(nvram_dbs_write(256, i, &e, sizeof e), 20);
  }
  // Instance 2 damaged on the medium (both copies).
  writeMedium(copyOffset(256, 2, 0), std::vector<uint8_t>(24, 0));
  writeMedium(copyOffset(256, 2, 1), std::vector<uint8_t>(24, 0));
  restart();
  ASSERT_EQ(error_mgr_numEntries(), 2);
  EXPECT_EQ(entry(0).path, 0x21);
  EXPECT_EQ(entry(1).path, 0x23);
  // The moved entry was written to its new instance, the rest made free.
  ASSERT_EQ(nvram_dbs_read(256, 1, &e, sizeof e), 20);
  EXPECT_EQ(e.path, 0x23);
  ASSERT_EQ(nvram_dbs_read(256, 3, &e, sizeof e), 20);
  EXPECT_EQ(e.path, 0xFFFF);
}

TEST_F(ErrorMgr, FailedNvWriteAtStartFailsTheInitialisation) {
  setEPK("EPK_TEST_C");
  nvMediaClose();
  ASSERT_EQ(nvram_dbs_init(), 1);
  // Armed after nvram_dbs_init so that only the error memory's start meets it; the new EPK makes
  // that start write to NV.
  rtosFailPointArm("syscall.2692", -1);
  EXPECT_EQ(error_mgr_initState(), 0);
}

TEST_F(ErrorMgr, ShellPrint) {
  error_mgr_set(423, 27, 0);
  // Text still buffered must leave before descriptor 1 is redirected; the flush after the command
  // likewise comes before the descriptor is put back, so the whole print lands in the file.
  fflush(stdout);
  char path[] = "/tmp/wox-errmgr-print-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = dup(1);
  dup2(fd, 1);
  EXPECT_EQ(cmd_err_mgr_dump(1, nullptr), 0);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out(8192, 0);
  ssize_t n = pread(fd, out.data(), out.size(), 0);
  close(fd);
  unlink(path);
  out.resize(n > 0 ? (size_t)n : 0);
  EXPECT_NE(out.find("   Path    Type      Duration(s)  Active  Timestamp              Count \n\r"), std::string::npos);
  // Index 423 prints as its code 0x0400 and type 27 as 0x0112; the duration is 0.0 because no 100
  // ms run took place.
  EXPECT_NE(out.find("   0x0400  0x0112        0.0      TRUE "), std::string::npos) << out;
  EXPECT_NE(out.find("    1 error(s) read"), std::string::npos);
  EXPECT_NE(out.find(std::string(79, '*')), std::string::npos);
}

}  // namespace
