// The logging application in process: configurations written to "cfg:", the ViviDiro
// client's test seam answering every list and delivering chosen slots, a real store
// on "meas:" read back with the reader. Each test drives the 1 ms step, the drains
// and the 10 ms check by hand, with the time-sync model frozen.
#include <fcntl.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "modules/apal/led.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/fifo/meas_fifo.h"
#include "modules/logger/app/tests/meas_app_env.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/store/tests/store_test_env.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/time/time_sync.h"
#include "modules/time/time_util.h"
#include "platform/testsupport/wox_proc.h"

using namespace storetest;
using loggertest::lastLine;


namespace {

constexpr uint32_t T0 = 2000000;
constexpr uint16_t PID = 0x30;

// ---- configuration text
struct Blk {
  int idx;
  const char* raster;
  int chans;       // u32 channels
  int condId = -1; // own start mask bit
};
struct Cond {
  int idx;
  int size;
};
std::string xmlConfig(const std::vector<Blk>& blocks, const std::vector<Cond>& conds = {}, int glob = -1,
                      const char* pretrigger = nullptr) {
  std::string s = "<AcqInfo ident=\"t\" num_blocks=\"" + std::to_string(blocks.size()) + "\" num_conditions=\"" +
                  std::to_string(conds.size()) + "\" version=\"3\" protocol=\"1\">";
  if (glob >= 0) s += "<GlobStartCond idx=\"" + std::to_string(glob) + "\"/>";
  if (pretrigger) s += std::string("<PreTriggerTime time=\"") + pretrigger + "\"/>";
  char buf[96];
  for (const Blk& b : blocks) {
    s += "<Block name=\"b\" idx=\"" + std::to_string(b.idx) + "\" num_seqs=\"1\" true_div=\"1\" false_div=\"1\" Raster=\"" +
         b.raster + "\"" + (b.condId >= 0 ? " cond_id=\"" + std::to_string(b.condId) + "\"" : std::string()) + ">";
    s += "<CopySeq align=\"4\" size=\"4\" num=\"" + std::to_string(b.chans) + "\" idx=\"0\">";
    for (int c = 0; c < b.chans; c++) {
      snprintf(buf, sizeof buf, "<adr adr=\"%X\" idx=\"%d\"/>", (unsigned)(PID << 24 | (0x1000 * (b.idx + 1) + 4 * c)),
               c);
      s += buf;
    }
    s += "</CopySeq></Block>";
  }
  for (const Cond& c : conds) {
    snprintf(buf, sizeof buf, "<Condition adr=\"%X\" idx=\"%d\" size=\"%d\" pretrigger=\"0\"/>",
             (unsigned)(PID << 24 | (0x9000 + c.idx)), c.idx, c.size);
    s += buf;
  }
  return s + "</AcqInfo>";
}

void writeFile(const char* path, const std::string& text) {
  rtosMkdir("cfg:", 0755);
  int fd = rtosOpen(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(rtosWrite(fd, text.data(), text.size()), (ssize_t)text.size());
  rtosClose(fd);
}

void be32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

class MeasApp : public ::testing::Test {
 protected:
  void SetUp() override {
    now = T0;
    ASSERT_TRUE(measapptest::setUp(T0));
    logtapDrain();
  }
  void TearDown() override { measapptest::tearDown(); }
  static void at(uint32_t t) {
    now = t;
    tsyn_setTimestamp(t);
  }
  static void step(int n = 1) { measapptest::step(n); }
  // Writes the configuration of kind 0, starts up and steps until the measurement runs.
  void start(const std::string& xml, const std::string& xml3 = "") {
    writeFile("cfg:/m01.xml", xml);
    if (!xml3.empty()) writeFile("cfg:/m03.xml", xml3);
    meas_app_ini();
    ASSERT_TRUE(waitFor([&] {
      step();
      return (meas_app_get_flags() & MEAS_FLAG_RUNNING) != 0;
    })) << std::hex << meas_app_get_flags();
  }
  // Subscriptions of the measurement lists of a raster (kind by the order of setups).
  static std::vector<gw_double_setup_t> lists(uint16_t raster) {
    std::vector<gw_double_setup_t> out;
    for (const gw_double_setup_t& s : gw_double_setups())
      if (s.raster == raster && s.magic != 0) out.push_back(s);
    return out;
  }
  // One slot: time stamp, then chans u32 values seq*16+c.
  static int deliver(magicNumber_t m, uint32_t ts, uint32_t seq, int chans = 1) {
    uint8_t slot[4 + 4 * 64];
    be32(slot, ts);
    for (int c = 0; c < chans; c++) be32(slot + 4 + 4 * c, c == 0 ? seq : seq * 16 + c);
    return gw_double_deliver(m, GW_ST_OK, slot);
  }
  // n slots of one channel from ts0 on, the clock moved along (a fifo refuses records
  // more than 100 ms ahead of its current time).
  static void feed(magicNumber_t m, uint32_t n, uint32_t ts0, uint32_t period, uint32_t seq0 = 0) {
    for (uint32_t i = 0; i < n; i++) {
      uint32_t ts = ts0 + period * i;
      if ((int32_t)(ts - now) > 0) {
        at(ts);
        meas_app_main();
      }
      ASSERT_EQ(deliver(m, ts, seq0 + i), 1);
    }
  }
  static int deliverCond(magicNumber_t m, uint32_t ts, uint8_t v) {
    uint8_t slot[5];
    be32(slot, ts);
    slot[4] = v;
    return gw_double_deliver(m, GW_ST_OK, slot);
  }
  // Stops the measurement and waits until every file is closed and written.
  std::vector<std::string> stopAndCollect() {
    meas_app_remotestop(0);
    EXPECT_TRUE(waitFor([&] {
      at(now + 10);
      step();
      return (meas_app_get_flags() & 0x7Fu) == 0 && MeasAppStore_queueCount() == 0;
    })) << std::hex << meas_app_get_flags();
    std::vector<std::string> files = closedFiles('A');
    if (files.empty())
      for (const LogRecord& r : logtapDrain()) ADD_FAILURE() << r.text;
    return files;
  }
  // Waits until the store has written everything and the kind's files are read-only.
  static std::vector<std::string> closedFiles(char letter, const char* drive = "meas:") {
    EXPECT_TRUE(waitFor([&] {
      if (meas_app_PreTrigIsOfflineDataFlushed() != 1 || filesOn(drive).empty()) return false;
      for (const std::string& f : filesOn(drive))
        if (f[0] == letter && !readOnly(drive, f)) return false;
      return true;
    }));
    std::vector<std::string> out;
    for (const std::string& f : filesOn(drive))
      if (f[0] == letter) out.push_back(f);
    return out;
  }
  static std::vector<uint32_t> seqsOf(const std::vector<std::string>& files, const char* drive = "meas:") {
    std::vector<uint32_t> all;
    for (const std::string& f : files) {
      ReadBack r = readFile(drive, f);
      EXPECT_EQ(r.verdict, MEASREAD_CLOSED) << f << ": " << r.text;
      all.insert(all.end(), r.seqs.begin(), r.seqs.end());
    }
    return all;
  }
  static std::vector<uint32_t> range(uint32_t a, uint32_t b) {
    std::vector<uint32_t> v;
    for (uint32_t i = a; i < b; i++) v.push_back(i);
    return v;
  }
  // Actions the kind's pretrigger stage still holds.
  static uint32_t storeHolds(int k) {
    uint8_t st = 0;
    uint32_t bytes = 0, maxBytes = 0, cnt = 0, maxCnt = 0;
    meas_app_PreTrigGetMeasVarsPT(static_cast<MeasStoreHandle>(meas[k].store), &st, &bytes, &maxBytes, &cnt, &maxCnt);
    return cnt;
  }
  static int globcondOf0() {
    step();
    return seramSignalPage.meas_globcond_m01;
  }
  static bool logged(const std::vector<LogRecord>& log, const std::string& part) {
    return !lastLine(log, part).empty();
  }
  static inline uint32_t now = T0;
};

TEST_F(MeasApp, ConfiguresFromCfgRecordsFromItsStartAndStopClosesACompleteFile) {
  start(xmlConfig({{0, "R10ms", 1}}));
  std::vector<LogRecord> log = logtapDrain();
  EXPECT_TRUE(logged(log, "Init new measurement"));
  EXPECT_TRUE(logged(log, "Start new measurement"));
  std::vector<gw_double_setup_t> l = lists(3);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].pid, PID);
  EXPECT_EQ(l[0].divisor, 1) << "a kind without a global start condition runs from its start";
  EXPECT_EQ(l[0].typeBits, 3);
  EXPECT_EQ(l[0].fifoSlots, 64);
  EXPECT_EQ(l[0].blockSize, 8);
  EXPECT_EQ(l[0].timeout, 50u);
  EXPECT_EQ(meas[0].state.load() & 1u, 1u);
  EXPECT_EQ(seramSignalPage.meas_app_running, 1);

  feed(l[0].magic, 50, T0, 100);
  at(T0 + 100 * 50 + 4000);  // past the data delay
  step(3);
  log = logtapDrain();
  EXPECT_EQ(lastLine(log, "starting measurement"),
            "meas_app_saveblock(): starting measurement m01 with timestamp: " + std::to_string(T0));
  EXPECT_EQ(meas[0].storedFrames.load(), 50u);
  EXPECT_EQ(seramSignalPage.meas_cnt_ecu, 50u);
  EXPECT_EQ(seramSignalPage.meas_cnt_m01request, 1);
  EXPECT_EQ(seramSignalPage.meas_cnt_m01reply, 1);

  std::vector<std::string> files = stopAndCollect();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(seqsOf(files), range(0, 50));
  EXPECT_EQ(seramSignalPage.meas_app_running, 0);
  EXPECT_EQ(meas[0].further[0].load(), 0u);
  std::string tool = woxBuildPath("tools/measfile/wox-measfile");
  if (woxFileExists(tool)) {  // not built in every tree
    WoxCommandResult res = woxRunCommand(tool + " check " + hostDir("meas:") + "/" + files[0]);
    EXPECT_EQ(res.status, 0) << res.out;
  }
}

TEST_F(MeasApp, AStopWaitsForTheFifosToDrainAndStopAndStartInOneStepStopFirst) {
  start(xmlConfig({{0, "R10ms", 1}}));
  magicNumber_t m = lists(3)[0].magic;
  feed(m, 10, T0, 100);
  // the records are younger than the data delay: the stop waits for them
  at(T0 + 1000);
  meas_app_remotestop(0);
  step();
  EXPECT_EQ(meas_app_get_flags() & 0xFFu, MEAS_FLAG_BLKSTOP);
  EXPECT_EQ(seramSignalPage.meas_app_blkstopreq, 1);
  at(T0 + 1000 + 4000);
  step();
  EXPECT_EQ(meas_app_get_flags(), 0u);
  EXPECT_EQ(meas[0].storedFrames.load(), 10u);

  // a start while the stop is pending is refused; once the stop is done it starts
  meas_app_remotestart();
  step();
  ASSERT_EQ(meas_app_get_flags(), MEAS_FLAG_RUNNING);
  size_t n = lists(3).size();
  meas_app_remotestop(0);
  logtapDrain();
  step();
  ASSERT_EQ(meas_app_get_flags(), 0u);
  ASSERT_EQ(meas_app_remotestop(0), 1);
  EXPECT_EQ(meas_app_remotestart(), 0) << "refused while the stop is pending";
  ASSERT_EQ(meas_app_get_flags(), MEAS_FLAG_STOP);
  step();
  ASSERT_EQ(meas_app_remotestart(), 1);
  step();
  std::vector<LogRecord> log = logtapDrain();
  EXPECT_TRUE(logged(log, "Stopping measurement"));
  EXPECT_TRUE(logged(log, "Start new measurement"));
  size_t stopAt = 0, startAt = 0;
  for (size_t i = 0; i < log.size(); i++) {
    if (log[i].text.find("Stopping measurement") != std::string::npos) stopAt = i;
    if (log[i].text.find("Start new measurement") != std::string::npos) startAt = i;
  }
  EXPECT_LT(stopAt, startAt);
  EXPECT_EQ(meas_app_get_flags(), MEAS_FLAG_RUNNING);
  EXPECT_GT(lists(3).size(), n);
}

TEST_F(MeasApp, RequestSequences) {
  start(xmlConfig({{0, "R10ms", 1}}));
  size_t before = lists(3).size();
  // destroy, create, start: records again, running cleared by the destroy
  meas_app_remotestart();
  step();
  ASSERT_EQ(meas_app_get_flags(), MEAS_FLAG_RUNNING);
  meas_app_remotedestroy(0);
  ASSERT_TRUE(waitFor([&] {
    step();
    return meas[0].cfg == nullptr;
  }));
  EXPECT_EQ(meas_app_get_flags(), 0u) << "the destroy clears running";
  EXPECT_EQ(meas_app_remoteinit(), 0) << "a destroy from the shell locks the creation until the next stop";
  meas_app_remotestop(0);
  step();
  ASSERT_EQ(meas_app_remoteinit(), 1);
  step(2);
  EXPECT_EQ(meas_app_get_flags(), MEAS_FLAG_RUNNING) << "create starts the measurement again";
  std::vector<gw_double_setup_t> l = lists(3);
  ASSERT_GT(l.size(), before) << "its block is requested again";
  feed(l.back().magic, 5, now + 100, 100);
  at(now + 5000);
  step();
  EXPECT_EQ(meas[0].storedFrames.load(), 5u);

  // fast stop: the flag word shows only it, and the next drain runs it
  meas_app_remotefaststop();
  EXPECT_EQ(meas_app_get_flags() & ~MEAS_FLAG_RUNNING, MEAS_FLAG_FASTSTOP);
  meas_app_saveblock(0);
  EXPECT_EQ(meas_app_get_flags() & ~MEAS_FLAG_RUNNING, 0u);
  EXPECT_EQ(meas_app_get_powerdown(), 1);
  deliver(l.back().magic, now, 6);
  at(now + 5000);
  step();
  EXPECT_EQ(meas[0].storedFrames.load(), 5u) << "nothing is drained after the fast stop";
}

TEST_F(MeasApp, AStopWithOnlyLapListBlocksLeftSaysSo) {
  start(xmlConfig({{0, "R10ms", 1}, {1, "RLAP", 1}}));
  ASSERT_EQ(lists(11).size(), 1u);
  meas_app_remotestop(0);
  step();
  std::vector<LogRecord> log = logtapDrain();
  EXPECT_TRUE(logged(log, "meas_app_measstop RETURN all_special_blk_stopped, blkstopreq!!"));
  step(2);
  EXPECT_EQ(meas_app_get_flags(), 0u) << "the lap block of a kind that wrote nothing stops at its next drain";
}

TEST_F(MeasApp, DefaultConfigurationSetsNothing) {
  cfg_system.loggingEnabled = 0;
  meas_app_ini();
  EXPECT_EQ(meas_app_remotestart(), 1);
  EXPECT_EQ(meas_app_remotestop(0), 1);
  EXPECT_EQ(meas_app_remoteinit(), 1);
  EXPECT_EQ(meas_app_remotedestroy(0), 1);
  meas_app_remotefaststop();
  EXPECT_EQ(meas_app_get_flags(), 0u);
  step(5);
  EXPECT_EQ(meas_app_get_flags(), 0u);
  EXPECT_EQ(seramSignalPage.meas_cnt_ecu, 0u);
  EXPECT_EQ(seramSignalPage.meas_backend_buf_cnt_ecu, 0u);
  EXPECT_EQ(seramSignalPage.meas_backend_buf_size_fde_max, 0);
  meas_led_clr_status(0x10000);
  meas_app_check_measconditions();
  EXPECT_NE(stateCtrl_getState() & 0x10000u, 0u);
  EXPECT_TRUE(gw_double_setups().empty());
}

// ---- start conditions

TEST_F(MeasApp, OnlyTheConditionOfTheGlobalMaskStartsAndHaltsTheKind) {
  start(xmlConfig({{0, "R10ms", 1}}, {{0, 1}, {1, 1}}, 1));
  std::vector<gw_double_setup_t> l = lists(3);
  ASSERT_EQ(l.size(), 3u);  // the data block and two condition blocks on 10 ms
  const gw_double_setup_t* data = nullptr;
  std::vector<magicNumber_t> conds;
  for (const auto& s : l) (s.blockSize == 8 ? data = &s, void() : conds.push_back(s.magic));
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(data->divisor, 0) << "held until the condition is true";
  EXPECT_EQ(meas_app_getMeasStopped(0), 1);
  // conditions are listed head first: the later block is condition 1
  magicNumber_t c0 = conds[0], c1 = conds[1];
  deliverCond(c0, T0, 1);
  meas_app_check_measconditions();
  EXPECT_EQ(meas_app_getMeasStopped(0), 1) << "bit 0 is not in the mask";
  EXPECT_EQ(meas[0].condBits[0].load(), 1u);
  deliverCond(c1, T0, 1);
  logtapDrain();
  meas_app_check_measconditions();
  EXPECT_EQ(meas_app_getMeasStopped(0), 0);
  EXPECT_EQ(seramSignalPage.meas_globcond_m01 | 0, 0) << "published by the next step";
  step();
  EXPECT_EQ(seramSignalPage.meas_globcond_m01, 1);
  EXPECT_TRUE(logged(logtapDrain(), "m01, BLK #1 started"));
  EXPECT_EQ(stateCtrl_getState() & 0x10000u, 0x10000u);
  // false again: halted
  deliverCond(c1, T0 + 10, 0);
  meas_app_check_measconditions();
  EXPECT_EQ(meas_app_getMeasStopped(0), 1);
  EXPECT_TRUE(logged(logtapDrain(), "m01, BLK #1 stopped"));
  EXPECT_EQ(stateCtrl_getState() & 0x10000u, 0u);
  // a slot 150 ms ahead is refused and the bits stay
  deliverCond(c1, T0 + 1500, 1);
  meas_app_check_measconditions();
  EXPECT_TRUE(logged(logtapDrain(), "meas_app_check_measconditions: Illegal condition timestamp! m01"));
  EXPECT_EQ(meas[0].condBits[0].load(), 1u);
  EXPECT_EQ(meas_app_getMeasStopped(0), 1);
}

TEST_F(MeasApp, AnOwnMaskBlockRunsWhileItsBitIsSetInAKindWithoutAGlobalMask) {
  start(xmlConfig({{0, "R10ms", 1}, {1, "R10ms", 1, 0}}, {{0, 1}}));
  std::vector<gw_double_setup_t> l = lists(3);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].divisor, 1);
  EXPECT_EQ(l[1].divisor, 0) << "its own mask holds it";
  logtapDrain();
  deliverCond(l[2].magic, T0, 1);
  meas_app_check_measconditions();
  EXPECT_TRUE(logged(logtapDrain(), "m01, BLK #2 started"));
  meas_app_check_measconditions();
  EXPECT_FALSE(logged(logtapDrain(), "BLK #2")) << "started once";
  deliverCond(l[2].magic, T0 + 10, 0);
  meas_app_check_measconditions();
  EXPECT_TRUE(logged(logtapDrain(), "m01, BLK #2 stopped"));
  EXPECT_EQ(meas_app_getMeasStopped(0), 0) << "the kind itself is never held";
}

TEST_F(MeasApp, ATimedConditionBecomesTrueAtThe202ndCheck) {
  start(xmlConfig({{0, "R10ms", 1}}, {{0, 1}}, 0));
  MeasBlock_t* cond = &meas[0].blocks[1];
  ASSERT_TRUE(cond->type & MEASBLK_COND);
  cond->condState.store(-1);
  // the application time of this process must be 2 s or more first
  time_util_ini();
  ASSERT_TRUE(waitFor([] {
    struct timespec ts {};
    clock_appltime(&ts);
    return ts.tv_sec >= 2;
  }));
  for (int i = 0; i < 201; i++) meas_app_check_measconditions();
  EXPECT_EQ(meas_app_getMeasStopped(0), 1);
  meas_app_check_measconditions();
  EXPECT_EQ(meas_app_getMeasStopped(0), 0) << "application time is past 2 s in a test process";
}

TEST_F(MeasApp, APretriggerKindIsArmedOnFalseAndTriggeredOnTrueAndItsFileHoldsThePretriggerTime) {
  start(xmlConfig({{0, "R10ms", 1}}, {{0, 1}}, 0, "2.5"));
  std::vector<gw_double_setup_t> l = lists(3);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].divisor, 1) << "a pretrigger kind records into its buffer";
  magicNumber_t data = l[0].magic, cond = l[1].magic;
  // 6 s of records at 10 ms, the condition true at 5 s
  uint32_t seq = 0;
  for (uint32_t t = 0; t < 60000; t += 100) {
    at(T0 + t);
    deliver(data, T0 + t, seq++);
    step();
    if (t == 50000) {
      deliverCond(cond, T0 + t, 1);
      meas_app_check_measconditions();
      EXPECT_EQ(meas_app_getMeasStopped(0), 0);
    }
  }
  at(now + 4000);
  step(3);
  // the pretrigger task forwards what the trigger released
  ASSERT_TRUE(waitFor([] { return storeHolds(0) == 0; }));
  // false: armed again, and no list was halted
  deliverCond(cond, now, 0);
  meas_app_check_measconditions();
  EXPECT_EQ(meas_app_getMeasStopped(0), 1);
  EXPECT_EQ(globcondOf0(), 0);
  for (const gw_double_setup_t& x : lists(3)) EXPECT_EQ(x.divisor, 1);
  std::vector<std::string> files = stopAndCollect();
  std::vector<uint32_t> s = seqsOf(files);
  ASSERT_FALSE(s.empty());
  // every record from 2.5 s before the trigger (5 s) up to the last one before the re-arm
  EXPECT_LE(s.front(), 250u);
  EXPECT_EQ(s.back(), 599u);
  for (size_t i = 1; i < s.size(); i++) ASSERT_EQ(s[i], s[i - 1] + 1) << "no gap";
}

// ---- time-stamp reset

TEST_F(MeasApp, ATimeStampThatJumpsBackRestartsWithTheSameLapAndOuting) {
  start(xmlConfig({{0, "R10ms", 1}}));
  magicNumber_t m = lists(3)[0].magic;
  feed(m, 10, T0, 100);
  at(T0 + 5000);
  step();
  at(T0 + 20000);  // the frame is older than 1 s: written out
  step();
  ASSERT_TRUE(waitFor([] { return meas[0].fileWritten.load() == 1; }));
  LapOutFraState_t before{};
  LapOutFra_getState(&before);
  logtapDrain();
  at(T0 - 50000);
  step();
  EXPECT_TRUE(logged(logtapDrain(), "meas_app_main(): timestamp reset detected: restarting measurement"));
  ASSERT_TRUE(waitFor([&] {
    step();
    return (meas_app_get_flags() & 0x7Fu) == 0 && lists(3).size() >= 2;
  }));
  LapOutFraState_t after{};
  LapOutFra_getState(&after);
  EXPECT_EQ(after.lap, before.lap);
  EXPECT_EQ(after.outing, before.outing);
  EXPECT_EQ(after.absLap, before.absLap);
  EXPECT_GT(after.fragment, before.fragment) << "the restarted measurement writes a new fragment";
  EXPECT_EQ(meas_app_get_flags(), MEAS_FLAG_RUNNING);
}

TEST_F(MeasApp, ATimeStampResetRestartsNothingWhileARemoteStopIsActive) {
  start(xmlConfig({{0, "R10ms", 1}}));
  meas_app_set_remotestop_active_for_test(1);
  size_t n = lists(3).size();
  at(T0 - 50000);
  step(5);
  EXPECT_EQ(lists(3).size(), n);
  EXPECT_EQ(meas_app_get_flags() & 0x7Fu, 0u);
}

TEST_F(MeasApp, WithLoggingDisabledATimeStampResetChangesNoCounter) {
  cfg_system.loggingEnabled = 0;
  meas_app_ini();
  step(3);
  LapOutFraState_t before{};
  LapOutFra_getState(&before);
  at(T0 - 50000);
  step(10);
  LapOutFraState_t after{};
  LapOutFra_getState(&after);
  EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
}

// ---- sub-millisecond rasters

TEST_F(MeasApp, SubMillisecondBlocksAreDrainedAndStopSoDestroyIsAccepted) {
  start(xmlConfig({{0, "R5us", 1}}));
  std::vector<gw_double_setup_t> l = lists(14);
  ASSERT_EQ(l.size(), 1u);
  // 200 samples per slot: one slot per millisecond
  std::vector<uint8_t> slot(l[0].blockSize);
  for (uint32_t i = 0; i < 20; i++) {
    be32(slot.data(), T0 + 10 * i);
    be32(slot.data() + 4, i);
    ASSERT_EQ(gw_double_deliver(l[0].magic, GW_ST_OK, slot.data()), 1);
  }
  at(T0 + 5000);
  step();
  EXPECT_EQ(meas[0].storedFrames.load(), 20u);
  std::vector<std::string> files = stopAndCollect();
  EXPECT_EQ(files.size(), 1u);
  meas_app_remotedestroy(0);
  ASSERT_TRUE(waitFor([&] {
    step();
    return meas[0].cfg == nullptr;
  }));
  EXPECT_EQ(meas_app_get_flags(), 0u);
}

// ---- shell

TEST_F(MeasApp, ShellStateAndNodeStateOutput) {
  start(xmlConfig({{0, "R10ms", 1}}));
  testing::internal::CaptureStdout();
  meas_app_print_measstate();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("MEASURE SG   : loaded = YES, configured (incl. cond.) = 1, started = YES"), std::string::npos)
      << out;
  EXPECT_NE(out.find("MEASURE TELE not found"), std::string::npos);
  EXPECT_NE(out.find("meas_app_running           = 1"), std::string::npos);

  testing::internal::CaptureStdout();
  meas_app_print_errorPIDS();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("no error found !"), std::string::npos) << out;
  // the node of a new measurement is offline
  meas_app_remotedestroy(0);
  ASSERT_TRUE(waitFor([&] {
    step();
    return meas[0].cfg == nullptr;
  }));
  gw_double_setStartReply(true, GW_ST_OFFLINE, 0);
  writeFile("cfg:/m01.xml", xmlConfig({{0, "R10ms", 1}}));
  meas_app_remotestop(0);  // ends the destroy's lock of the creation
  step();
  ASSERT_EQ(meas_app_remoteinit(), 1);
  step(2);
  testing::internal::CaptureStdout();
  meas_app_print_errorPIDS();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("-->pid 48 [0x30] rate 10ms is offline!"), std::string::npos) << out;
  // started again, the node now answers with an error
  gw_double_setStartReply(true, GW_ST_REFUSED, 0);
  meas_app_remotestop(0);
  step(2);
  meas_app_remotestart();
  step(2);
  testing::internal::CaptureStdout();
  meas_app_print_errorPIDS();
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("-->pid 48 [0x30] rate 10ms replied with error!  0x"), std::string::npos) << out;
}

// ---- USB insertion

TEST_F(MeasApp, PluggingTheUsbStickWhileRecordingForcesANewFragment) {
  start(xmlConfig({{0, "R10ms", 1}}));
  magicNumber_t m = lists(3)[0].magic;
  deliver(m, T0, 0);
  at(T0 + 5000);
  step();
  setDrive("usb_meas:", false);
  meas_app_checkFragmentTrigOnUSBEvent();  // records the state
  LapOutFraState_t s0{};
  LapOutFra_getState(&s0);
  setDrive("usb_meas:", true);
  rtosMkdir("usb_meas:", 0755);
  meas_app_checkFragmentTrigOnUSBEvent();  // settling
  skipDebounce();
  meas_app_checkFragmentTrigOnUSBEvent();
  LapOutFraState_t s1{};
  LapOutFra_getState(&s1);
  EXPECT_EQ(s1.fragment, s0.fragment + 1) << "a new fragment";
  EXPECT_EQ(meas_app_forcedFragment[0].load(), 1u);
}

// The first insertion since start only opens a new fragment; a later one also copies the
// file that was being written when the stick came in, complete and read-only, to the stick.
TEST_F(MeasApp, ALaterUsbInsertionCopiesTheFinishedFileToTheStick) {
  start(xmlConfig({{0, "R10ms", 1}}));
  magicNumber_t m = lists(3)[0].magic;
  uint32_t seq = 0;
  auto record = [&](uint32_t n) {
    for (uint32_t i = 0; i < n; i++, seq++) {
      at(T0 + 100 * seq);
      step();
      ASSERT_EQ(deliver(m, T0 + 100 * seq, seq), 1);
    }
  };
  auto insert = [&] {
    setDrive("usb_meas:", false);
    meas_app_checkFragmentTrigOnUSBEvent();
    setDrive("usb_meas:", true);
    rtosMkdir("usb_meas:", 0755);
    meas_app_checkFragmentTrigOnUSBEvent();  // settling
    skipDebounce();
    meas_app_checkFragmentTrigOnUSBEvent();
  };
  meas_app_checkFragmentTrigOnUSBEvent();  // records the state
  record(100);
  insert();
  record(100);
  LapOutFraState_t before{};
  LapOutFra_getState(&before);
  insert();
  LapOutFraState_t after{};
  LapOutFra_getState(&after);
  EXPECT_EQ(after.fragment, before.fragment + 1);
  char name[16];
  ASSERT_EQ(LapOutFra_genFilenameAbsLap(name, sizeof name, 0, before.outing, before.lap, before.fragment, before.absLap),
            12);
  // the copy task waits a few seconds before it copies; meanwhile the measurement goes on
  // and the finished file closes
  std::string copied = std::string("copy success from 'meas:/") + name + "' to 'usb_meas:/" + name + "'";
  std::vector<LogRecord> log;
  ASSERT_TRUE(waitFor(
      [&] {
        record(10);
        for (LogRecord& r : logtapDrain()) log.push_back(r);
        return logged(log, copied.c_str());
      },
      30000))
      << copied << "\n" << [&] {
           std::string s;
           for (const LogRecord& r : log) s += r.text + "\n";
           return s;
         }();
  for (const std::string& f : filesOn("usb_meas:")) EXPECT_NE(f[0], '~') << "temporary copy left: " << f;
  EXPECT_TRUE(readOnly("usb_meas:", name));
  ReadBack src = readFile("meas:", name), copy = readFile("usb_meas:", name);
  EXPECT_EQ(copy.verdict, MEASREAD_CLOSED) << copy.text;
  EXPECT_EQ(copy.seqs, src.seqs);
  EXPECT_EQ(copy.seqs, range(100, 200)) << "the records between the two insertions";
}

}  // namespace

namespace {

// ---- fragmentation

TEST_F(MeasApp, FilesFragmentByTimeWithConsecutiveNamesAndNoRecordLostOrRepeated) {
  const uint16_t keep = seramDataPage.FILEFRAGMENTATION_TIME;
  seramDataPage.FILEFRAGMENTATION_TIME = 10;
  start(xmlConfig({{0, "R10ms", 1}}));
  magicNumber_t m = lists(3)[0].magic;
  logtapDrain();
  const uint32_t n = 2500;  // 25 s
  for (uint32_t i = 0; i < n; i++) {
    at(T0 + 100 * i);
    step();
    ASSERT_EQ(deliver(m, T0 + 100 * i, i), 1);
    // once a simulated second, the store's task forwards what it holds (the size
    // written decides whether a file is worth a new fragment) and the writer passes it:
    // the simulated clock must not run ten seconds past a writer that is still busy
    // (it would count as hung), as it could while the disk is slow
    if (i % 100 == 99) {
      ASSERT_TRUE(waitFor([] { return storeHolds(0) == 0 && meas_app_PreTrigIsInternalDataFlushed() == 1; }));
    }
  }
  at(now + 4000);
  step(3);
  std::vector<LogRecord> log = logtapDrain();
  EXPECT_TRUE(logged(log, "meas_app: Fragmentation because of time (10 s)"));
  std::vector<std::string> files = stopAndCollect();
  seramDataPage.FILEFRAGMENTATION_TIME = keep;
  ASSERT_GE(files.size(), 3u);
  for (size_t i = 1; i < files.size(); i++) {
    // same outing, lap and absolute lap; the fragment (last two hex digits) counts on
    EXPECT_EQ(files[i].substr(0, 10), files[0].substr(0, 10));
    EXPECT_EQ(std::stoul(files[i].substr(10), nullptr, 16), std::stoul(files[i - 1].substr(10), nullptr, 16) + 1)
        << files[i - 1] << " " << files[i];
  }
  EXPECT_EQ(seqsOf(files), range(0, n));
}

}  // namespace

namespace {

TEST_F(MeasApp, FilesFragmentBySizeWithoutLosingARecord) {
  const uint8_t keep = seramDataPage.FILEFRAGMENTATION_SIZE;
  seramDataPage.FILEFRAGMENTATION_SIZE = 1;
  start(xmlConfig({{0, "R1ms", 100}}));
  gw_double_setup_t l = lists(0)[0];
  logtapDrain();
  std::vector<uint8_t> slot(l.blockSize);
  const uint32_t n = 6000;  // 6 s of 400 value bytes that do not pack
  uint32_t h = 12345;
  for (uint32_t i = 0; i < n; i++) {
    at(T0 + 10 * i);
    step();
    be32(slot.data(), T0 + 10 * i);
    be32(slot.data() + 4, i);
    for (uint32_t v = 8; v + 4 <= l.blockSize; v += 4) be32(slot.data() + v, h = h * 1103515245u + 12345u);
    ASSERT_EQ(gw_double_deliver(l.magic, GW_ST_OK, slot.data()), 1);
    if (i % 100 == 99) {
      ASSERT_TRUE(waitFor([] { return storeHolds(0) == 0; }));
    }
  }
  at(now + 4000);
  step(3);
  EXPECT_TRUE(logged(logtapDrain(), "meas_app: Fragmentation because of size (1024 kbytes)"));
  std::vector<std::string> files = stopAndCollect();
  seramDataPage.FILEFRAGMENTATION_SIZE = keep;
  EXPECT_GE(files.size(), 2u);
  EXPECT_EQ(seqsOf(files), range(0, n));
}

// ---- tasks together

// The ViviDiro producer, the 10 ms check, the shell's setters and the storing raster
// at once: nothing deadlocks, no list is changed unlocked, and what was stored is in
// complete files.
TEST_F(MeasApp, ProducersCheckSettersAndDrainRunTogether) {
  start(xmlConfig({{0, "R10ms", 1}, {1, "R10ms", 2, 0}}, {{0, 1}}));
  std::atomic<bool> done{false};
  std::thread producer([&] {
    uint32_t seq = 0, last = 0;
    while (!done.load()) {
      uint32_t t = time_getTimestamp();
      if (t != last) {
        for (const gw_double_setup_t& s : gw_double_setups())
          if (s.magic != 0) {
            uint8_t slot[12] = {};
            be32(slot, t);
            be32(slot + 4, seq);
            gw_double_deliver(s.magic, GW_ST_OK, slot);  // a stopped list's magic names nothing
          }
        seq++;
        last = t;
      }
      std::this_thread::yield();
    }
  });
  std::thread check([&] {
    while (!done.load()) {
      meas_app_check_measconditions();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread shell([&] {
    for (int i = 0; !done.load(); i++) {
      if (i % 3 == 0) meas_app_remotestop(0);
      else meas_app_remotestart();
      if (i % 50 == 0) {  // the shell's output goes to the test's output
        meas_app_print_measstate();
        meas_app_print_errorPIDS();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (int i = 0; i < 3000; i++) {
    at(now + 100);
    step();
  }
  done = true;
  producer.join();
  check.join();
  shell.join();
  // refused while a start may be carried out: the step carries it out first
  ASSERT_TRUE(waitFor([&] {
    if (meas_app_remotestop(0) == 1) return true;
    at(now + 100);
    step();
    return false;
  }));
  ASSERT_TRUE(waitFor([&] {
    at(now + 1000);  // a file whose blocks left closes 3 s after its close time stamp
    step();
    return (meas_app_get_flags() & 0x7Fu) == 0 && MeasAppStore_queueCount() == 0;
  })) << std::hex << meas_app_get_flags();
  // How much was recorded depends on the threads' interleaving; what was, is whole.
  ASSERT_TRUE(waitFor([] {
    if (meas_app_PreTrigIsOfflineDataFlushed() != 1) return false;
    for (const std::string& f : filesOn("meas:"))
      if (!readOnly("meas:", f)) return false;
    return true;
  }));
  for (const std::string& f : filesOn("meas:")) {
    ReadBack r = readFile("meas:", f);
    EXPECT_EQ(r.verdict, MEASREAD_CLOSED) << f << ": " << r.text;
  }
}

}  // namespace
