// Event channels in the test process: the measurement lists the configuration makes
// (recorded by the ViviDiro client's test double), the configuration errors through
// the start-up task, the edge detection with slots fed through the double and the
// events as the event logging broadcasts them under full sync, and the list life cycle.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/channels/event_channels.h"
#include "modules/channels/tests/evch_test.h"
#include "modules/ryncom/eventlogging.h"
#include "modules/ryncom/tests/meas_fixture.h"
#include "platform/rtos/rtos.h"

using namespace meastest;
using namespace evchtest;

namespace {

constexpr uint32_t kNode9 = 0x09000000u;

void writeConfig(const std::string& text) {
  int fd = rtosOpen(EVCH_CONFIG_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(rtosWrite(fd, text.data(), text.size()), (ssize_t)text.size());
  rtosClose(fd);
}

std::unique_ptr<eventchannels> make(const std::string& text) {
  try {
    return std::make_unique<eventchannels>(text.c_str(), text.size(), EVCH_CONFIG_FILE);
  } catch (const char* e) {
    throw std::runtime_error(e);
  }
}

// The newest recorded set-up of the list of node `pid` that holds address `adr` (low
// 24 bits).
const gw_double_setup_t* listWith(const std::vector<gw_double_setup_t>& all, uint16_t pid, uint32_t adr) {
  for (auto s = all.rbegin(); s != all.rend(); ++s)
    if (s->pid == pid)
      for (size_t i = 1; i < s->request.size(); i++)
        if (s->request[i] == adr) return &*s;
  return nullptr;
}

std::vector<uint32_t> words(std::initializer_list<int64_t> w) {
  std::vector<uint32_t> r;
  for (int64_t v : w) r.push_back((uint32_t)v);
  return r;
}

class EvCh : public MeasServer {
 protected:
  void SetUp() override {
    MeasServer::SetUp();
    eventlogging_service_init();
    ticks(11);  // full sync: events leave as frames
    events();
    gw_double_setStartReply(true, GW_ST_OK, 0);
    gw_double_setStopReply(GW_ST_OK);
    memset(seramSignalPage.Cfg_events_arr, 0, sizeof seramSignalPage.Cfg_events_arr);
  }
  void TearDown() override {
    ev_.reset();
    eventChannelsDelete();
    gw_double_setStartReply(false, 0, 0);
    MeasServer::TearDown();
  }
  // The event frames the event logging broadcast since the last call.
  std::vector<ci_msg_t> events() {
    std::vector<ci_msg_t> all;
    for (;;) {
      eventloggingServiceTask(0);
      std::vector<ci_msg_t> got = withCmd(pump(), CI_EVENTLOG);
      if (got.empty()) return all;
      all.insert(all.end(), got.begin(), got.end());
    }
  }
  // One slot to the list of node 9 that holds `adr`: time stamp, then the bytes.
  void deliver(uint32_t adr, std::vector<uint8_t> values, uint32_t status = GW_ST_OK) {
    auto all = gw_double_setups();
    const gw_double_setup_t* s = listWith(all, 9, adr);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> slot = {0, 0, 0, 1};
    slot.insert(slot.end(), values.begin(), values.end());
    EXPECT_EQ(gw_double_deliver(s->magic, status, slot.data()), 1);
  }
  void cycleAt(uint32_t ts) {
    tsyn_setTimestamp(ts);
    ev_->cyclic();
  }
  std::unique_ptr<eventchannels> ev_;
};

TEST_F(EvCh, ListsPerNodeInChainOrderAndNodeZeroNeverRequested) {
  std::string t0 = trigger("UINT32", kNode9 | 0x100) + trigger("SINT16", kNode9 | 0x200) +
                   trigger("UINT8", kNode9 | 0x300) + trigger("FLOAT", kNode9 | 0x104) + trigger("BOOL", kNode9 | 0x301);
  std::string t1 = trigger("UINT16", 0x0C000010) + trigger("SINT32", 0x0C000020);
  std::string t2 = trigger("UINT8", 0x00000400);
  ev_ = make(file(event({.idx = 0}, t0) + event({.idx = 1}, t1) + event({.idx = 2}, t2)));
  EXPECT_EQ(ev_->eventCount(), 3);
  EXPECT_EQ(ev_->manager()->listCount(), 3u);  // node 0 too, never subscribed
  auto all = gw_double_setups();
  ASSERT_EQ(all.size(), 2u);
  for (const gw_double_setup_t& s : all) {
    EXPECT_NE(s.pid, 0);
    EXPECT_EQ(s.raster, 3);
    EXPECT_EQ(s.divisor, 1);
    EXPECT_EQ(s.fifoSlots, 4);
    EXPECT_EQ(s.typeBits, 0);
    EXPECT_EQ(s.stoppable, 0);
    EXPECT_EQ(s.timeout, 5u);
    EXPECT_EQ(s.requestLen, 4 * s.request.size());
  }
  const gw_double_setup_t* a = listWith(all, 9, 0x100);
  ASSERT_NE(a, nullptr);
  // Newest first within each size group; groups of 4, 2, 1 bytes; final 0.
  EXPECT_EQ(a->request, words({-4, 0x104, 0x100, 0, -2, 0x200, 0, -1, 0x301, 0x300, 0, 0}));
  EXPECT_EQ(a->blockSize, 4 + 2 * 4 + 2 + 2);
  const gw_double_setup_t* b = listWith(all, 12, 0x10);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->request, words({-4, 0x20, 0, -2, 0x10, 0, 0}));
  EXPECT_EQ(b->blockSize, 4 + 4 + 2);
  EXPECT_EQ(logCount("Eventlogging channel setup with 3/50 events"), 1);
}

TEST_F(EvCh, AListTakesChannelsUntilItsRequestReaches464Bytes) {
  std::string t;
  for (uint32_t i = 0; i < 120; i++) t += trigger("UINT32", kNode9 | (0x1000 + 4 * i));
  ev_ = make(file(event({.idx = 3}, t)));
  auto all = gw_double_setups();
  ASSERT_EQ(all.size(), 2u);
  const gw_double_setup_t* first = listWith(all, 9, 0x1000);
  const gw_double_setup_t* second = listWith(all, 9, 0x1000 + 4 * 119);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  // 114 channels: size word, 114 addresses and group end make 116 words = 464 bytes.
  EXPECT_EQ(first->requestLen, 117 * 4);
  EXPECT_EQ(first->blockSize, 4 + 114 * 4);
  EXPECT_EQ(first->request.front(), (uint32_t)-4);
  EXPECT_EQ(first->request[1], 0x1000u + 4 * 113);
  EXPECT_EQ(second->requestLen, (2 + 6 + 1) * 4);
  EXPECT_EQ(second->blockSize, 4 + 6 * 4);
  EXPECT_EQ(second->request, words({-4, 0x1000 + 4 * 119, 0x1000 + 4 * 118, 0x1000 + 4 * 117, 0x1000 + 4 * 116,
                                    0x1000 + 4 * 115, 0x1000 + 4 * 114, 0, 0}));
}

// Edges per event: (trigger value sequence) -> the cycles that fire, with the values
// the events carry. Each event has its own trigger on node 9.
TEST_F(EvCh, EdgesFireWithTheirValuesTimeStampsAndSeverities) {
  std::string f = file(event({.idx = 1, .edge = "rising", .severity = "Info"}, trigger("UINT8", kNode9 | 0x10)) +
                       event({.idx = 2, .edge = "falling", .severity = "Warning"}, trigger("UINT8", kNode9 | 0x11)) +
                       event({.idx = 3, .edge = "both", .severity = "Error"}, trigger("UINT8", kNode9 | 0x12)) +
                       event({.idx = 4, .edge = "both", .severity = "Alert", .name = "oil", .text = "low oil"},
                             trigger("UINT16", kNode9 | 0x14, "10")));
  ev_ = make(f);
  auto put = [&](uint8_t r, uint8_t fa, uint8_t bo, uint16_t scaled) {
    deliver(0x10, {(uint8_t)(scaled >> 8), (uint8_t)scaled, r, fa, bo});  // 2-byte group, then the 1-byte group
  };
  // The 1-byte chain is newest first: 0x12, 0x11, 0x10.
  auto putAll = [&](uint8_t r, uint8_t fa, uint8_t bo, uint16_t scaled) { put(bo, fa, r, scaled); };
  putAll(0, 1, 0, 0);
  cycleAt(1000);
  cycleAt(1100);  // second cycle with data, no change
  EXPECT_TRUE(events().empty());
  putAll(1, 1, 1, 9);  // 0.9 truncates to 0: no edge on event 4
  cycleAt(2000);
  auto e = events();
  ASSERT_EQ(e.size(), 2u);  // rising (1) and both (3)
  std::map<uint32_t, const ci_msg_t*> byId;
  for (const ci_msg_t& m : e) byId[ci_get32(m.data)] = &m;
  ASSERT_TRUE(byId.count(0x02000001) && byId.count(0x02000003));
  const ci_msg_t& r = *byId[0x02000001];
  EXPECT_EQ(ci_get32(r.data + 4), 2000u);
  EXPECT_EQ(ci_get32(r.data + 8), 0u);
  EXPECT_EQ(r.data[12], 2);
  EXPECT_EQ(r.data[13], 6);
  EXPECT_EQ(ci_get32(byId[0x02000003]->data + 8), 0xFFFFFFFFu);
  EXPECT_EQ(byId[0x02000003]->data[13], 3);
  EXPECT_EQ(seramSignalPage.Cfg_events_arr[1], 1);
  EXPECT_EQ(seramSignalPage.Cfg_events_arr[3], 1);
  cycleAt(2100);  // hold count 0: the flags go in the next cycle
  EXPECT_EQ(seramSignalPage.Cfg_events_arr[1], 0);

  putAll(1, 0, 0, 25);  // falling on 2, end of 3 (duration 2500 - 2000), rise of 4 (2.5)
  cycleAt(2500);
  e = events();
  ASSERT_EQ(e.size(), 3u);
  byId.clear();
  for (const ci_msg_t& m : e) byId[ci_get32(m.data)] = &m;
  ASSERT_TRUE(byId.count(0x02000002) && byId.count(0x02000003) && byId.count(0x02000004));
  EXPECT_EQ(ci_get32(byId[0x02000002]->data + 4), 2500u);
  EXPECT_EQ(byId[0x02000002]->data[13], 4);
  EXPECT_EQ(ci_get32(byId[0x02000003]->data + 4), 2000u) << "the rise's time stamp";
  EXPECT_EQ(ci_get32(byId[0x02000003]->data + 8), 500u) << "duration in 100 us";
  const ci_msg_t& oil = *byId[0x02000004];
  EXPECT_EQ(ci_get32(oil.data + 8), 0xFFFFFFFFu);
  EXPECT_EQ(oil.data[13], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(oil.data + 16), "oil");
  EXPECT_STREQ(reinterpret_cast<const char*>(oil.data + 20), "low oil");
  putAll(1, 0, 0, 0);
  cycleAt(2900);
  e = events();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(ci_get32(e[0].data + 4), 2500u);
  EXPECT_EQ(ci_get32(e[0].data + 8), 400u);
}

TEST_F(EvCh, DelayAbove250IsHeldAs250MsThatIs25Cycles) {
  ev_ = make(file(event({.idx = 49, .delay = 300}, trigger("UINT8", kNode9 | 0x10))));
  EXPECT_EQ(logCount("eventchannels::eventchannels(): illegal delay time 300 ms, using 250 ms instead"), 1);
  deliver(0x10, {0});
  cycleAt(100);
  cycleAt(200);
  deliver(0x10, {1});
  int held = 0;
  for (int i = 0; i < 40; i++) {
    cycleAt(300 + 100 * i);
    held += seramSignalPage.Cfg_events_arr[49];
    if (seramSignalPage.Cfg_events_arr[49] == 0) break;
  }
  EXPECT_EQ(held, 25);
  // Hold counts of other delays: 100 ms gives 9 further cycles, 5 ms none.
  ev_.reset();
  gw_double_reset();
  gw_double_setStartReply(true, GW_ST_OK, 0);
  for (auto [delay, cycles] : {std::pair{100, 10}, std::pair{5, 1}, std::pair{20, 2}}) {
    ev_ = make(file(event({.idx = 7, .delay = delay}, trigger("UINT8", kNode9 | 0x10))));
    deliver(0x10, {0});
    cycleAt(100);
    cycleAt(200);
    deliver(0x10, {1});
    held = 0;
    for (int i = 0; i < 40 && (i == 0 || seramSignalPage.Cfg_events_arr[7]); i++) {
      cycleAt(300 + 100 * i);
      held += seramSignalPage.Cfg_events_arr[7];
    }
    EXPECT_EQ(held, cycles) << delay;
    ev_.reset();
  }
}

TEST_F(EvCh, AfterFiveNoDataReportsTwoCyclesWithDataAreNeeded) {
  ev_ = make(file(event({.idx = 5, .edge = "both"}, trigger("UINT8", kNode9 | 0x10))));
  deliver(0x10, {0});
  cycleAt(100);
  cycleAt(200);
  // Four reports in a row keep the trigger's update flag: the edge fires at once.
  for (int i = 0; i < 4; i++) deliver(0x10, {}, GW_ST_NODATA);
  deliver(0x10, {1});
  cycleAt(300);
  EXPECT_EQ(events().size(), 1u);
  // The fifth clears it: the next change needs a second cycle with data.
  for (int i = 0; i < 5; i++) deliver(0x10, {}, GW_ST_NODATA);
  cycleAt(400);
  deliver(0x10, {0});
  cycleAt(500);
  EXPECT_TRUE(events().empty());
  deliver(0x10, {1});
  cycleAt(600);
  EXPECT_EQ(events().size(), 1u);

  evch_status_t st;
  ev_->manager()->getStatus(&st);
  EXPECT_TRUE(st.allValid);
  EXPECT_EQ(st.minNoData, 9);
  EXPECT_EQ(st.maxNoData, 9);
  EXPECT_EQ(st.noDataCount, 9u);
  EXPECT_EQ(st.nodeGroupMask, 1u);  // node 9: bit 0
  // Another status clears the flags and the list's validity at once.
  deliver(0x10, {}, GW_ST_OFFLINE);
  ev_->manager()->getStatus(&st);
  EXPECT_FALSE(st.anyValid);
}

TEST_F(EvCh, TheLastOfTwoTriggersIsEvaluatedAndEmptyEventsAreIgnored) {
  std::string two = trigger("UINT8", kNode9 | 0x10) + trigger("UINT8", kNode9 | 0x11);
  ev_ = make(file(event({.idx = 60}, "") + event({.idx = 8}, two) + "<Other><Event idx=\"x\"/></Other>"));
  EXPECT_EQ(ev_->eventCount(), 1);
  auto all = gw_double_setups();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].request, words({-1, 0x11, 0x10, 0, 0}));  // both subscribed
  deliver(0x10, {0, 0});
  cycleAt(100);
  cycleAt(200);
  deliver(0x10, {0, 1});  // the first trigger (0x10, second byte) rises: nothing
  cycleAt(300);
  EXPECT_TRUE(events().empty());
  deliver(0x10, {1, 1});  // the last one (0x11) rises
  cycleAt(400);
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(EvCh, StopStatusAndDelete) {
  evch_status_t st;
  {
    EventChDataManager empty;
    empty.getStatus(&st);
    EXPECT_FALSE(st.allValid);
    EXPECT_FALSE(st.anyValid);
    EXPECT_EQ(st.minNoData, 65535);
    EXPECT_EQ(st.maxNoData, 0);
  }
  ev_ = make(file(event({.idx = 0}, trigger("UINT8", kNode9 | 0x10) + trigger("UINT8", 0x30) +
                                        trigger("UINT8", 0x20000040))));
  // A no-data report of node 32 sets bit 2 of the node-group mask.
  auto all = gw_double_setups();
  const gw_double_setup_t* n32 = listWith(all, 32, 0x40);
  ASSERT_NE(n32, nullptr);
  EXPECT_EQ(gw_double_deliver(n32->magic, GW_ST_NODATA, nullptr), 1);
  ev_->manager()->getStatus(&st);
  EXPECT_EQ(st.nodeGroupMask, 1u << 2);
  EXPECT_EQ(ev_->manager()->listCount(), 3u);
  // A stop status other than 0 frees nothing but the node-0 list.
  gw_double_setStopReply(3);
  ev_->manager()->stopMeasurement();
  EXPECT_EQ(ev_->manager()->listCount(), 2u);
  ev_.reset();  // frees the rest; ASan sees what stays

  gw_double_reset();
  gw_double_setStartReply(true, GW_ST_OK, 0);
  gw_double_setStopReply(GW_ST_OK);
  ev_ = make(file(event({.idx = 0}, trigger("UINT8", kNode9 | 0x10) + trigger("UINT8", 0x30))));
  ev_->manager()->stopMeasurement();
  EXPECT_EQ(ev_->manager()->listCount(), 0u);
}

TEST_F(EvCh, StartUpTaskLifeCycle) {
  rtosUnlink(EVCH_CONFIG_FILE);
  eventChannelsInitTask();
  EXPECT_EQ(logCount("eventChannelsInitTask(): could not find cfg:/eventcfg.xml, no event config!"), 1);
  EXPECT_EQ(eventChannelsInstance(), nullptr);

  writeConfig(file(event({.idx = 0}, trigger("UINT8", kNode9 | 0x10))));
  ASSERT_EQ(eventChannelsInit(), 1);
  ASSERT_TRUE(timetest::waitFor([] { return eventChannelsInstance() != nullptr; }, 10000));
  EXPECT_EQ(eventChannelsInit(), 1);
  EXPECT_EQ(logCount("eventChannelsInit(): called a 2nd time?!"), 1);
  // A configuration is loaded: another instance only logs.
  ev_ = make(file(event({.idx = 0}, trigger("UINT8", kNode9 | 0x20))));
  EXPECT_EQ(ev_->eventCount(), 0);
  EXPECT_EQ(logCount("eventchannels::eventchannels(): init called a 2nd time?!"), 1);
  ev_.reset();
  size_t lists = gw_double_setups().size();
  EXPECT_EQ(lists, 1u);
  eventChannels_10ms();
  eventChannelsDelete();
  EXPECT_EQ(eventChannelsInstance(), nullptr);
  eventChannels_10ms();  // nothing there: nothing happens
  // Deleted, the next start reads the file again.
  ASSERT_EQ(eventChannelsInit(), 1);
  ASSERT_TRUE(timetest::waitFor([] { return eventChannelsInstance() != nullptr; }, 10000));
}

TEST_F(EvCh, AnAbsentConfigurationDriveKeepsTheTaskWaitingSilently) {
  writeConfig(file(event({.idx = 0}, trigger("UINT8", kNode9 | 0x10))));
  RtosDriveState d;
  ASSERT_EQ(rtosDriveGet("cfg:", &d), 0);
  d.present = 0;
  ASSERT_EQ(rtosDriveSet("cfg:", &d), 0);
  timetest::drainLog();
  ASSERT_EQ(eventChannelsInit(), 1);
  taskDelay(sysClkRateGet() / 2);
  EXPECT_EQ(eventChannelsInstance(), nullptr);
  EXPECT_EQ(timetest::countLog(timetest::drainLog(), "eventChannels"), 0);
  d.present = 1;
  ASSERT_EQ(rtosDriveSet("cfg:", &d), 0);
  EXPECT_TRUE(timetest::waitFor([] { return eventChannelsInstance() != nullptr; }, 10000));
  rtosDriveReset();
  // Deleting it while it waits ends the task.
  eventChannelsDelete();
  d.present = 0;
  ASSERT_EQ(rtosDriveSet("cfg:", &d), 0);
  ASSERT_EQ(eventChannelsInit(), 1);
  eventChannelsDelete();
  rtosDriveReset();
  EXPECT_EQ(eventChannelsInstance(), nullptr);
}

// ---- configuration errors, each through the start-up task

struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;
};
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class EvChErrors : public EvCh, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(EvChErrors, DisableTheEventsWithTheTextAndItsPosition) {
  const ErrorCase& c = GetParam();
  writeConfig(c.text);
  eventChannelsInitTask();
  EXPECT_EQ(eventChannelsInstance(), nullptr);
  std::vector<std::string> log = timetest::drainLog();
  std::string line;
  for (const std::string& l : log)
    if (l.find("eventChannelsInitTask(): ") != std::string::npos) line = l;
  EXPECT_NE(line.find("eventChannelsInitTask(): " + c.message), std::string::npos) << line;
  EXPECT_NE(line.find(" in line "), std::string::npos) << line;
  EXPECT_TRUE(gw_double_setups().empty()) << "nothing subscribed";
  EXPECT_EQ(timetest::countLog(log, "Eventlogging channel setup"), 0);
}

std::string okEvents(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += event({.idx = i % 50}, trigger("UINT8", kNode9 | (uint32_t)i));
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EvChErrors,
    ::testing::Values(
        ErrorCase{"index", file(okEvents(2) + event({.idx = 50}, trigger("UINT8", kNode9))), "illegal index"},
        ErrorCase{"edge", file(okEvents(2) + event({.edge = "up"}, trigger("UINT8", kNode9))), "illegal trigger mode"},
        ErrorCase{"severity", file(event({.severity = "Debug"}, trigger("UINT8", kNode9))), "unsupported severity"},
        ErrorCase{"count", file(okEvents(51)), "events exceed supported number"},
        // The reader itself rejects a stray closing tag, before the walk sees it.
        ErrorCase{"close", "<Root><EventList>" + okEvents(1) + "</EventList></Root></Stray>",
                  "XmlScan Error: (File(cfg:/eventcfg.xml) Error(4):not well-formed"},
        ErrorCase{"mismatch", file(okEvents(1) + "<Foo></Other>"), "could not skip element"},
        ErrorCase{"cut", file(okEvents(1)).substr(0, 120), "XmlScan Error:"},
        ErrorCase{"trigger",
                  file(okEvents(1) + event({.idx = 9}, "<triggerInput type=\"UINT8\" adr=\"09000001\" mask=\"0\" "
                                                       "b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>")),
                  "mandatory attribute not found (a)"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

}  // namespace
