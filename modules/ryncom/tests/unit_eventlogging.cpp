// Event logging in the test process: the frame, the discarding before full sync, the
// runs of at most 10 frames, and the overflow episode with its error-memory entry.
#include "modules/ryncom/eventlogging.h"

#include "modules/ryncom/tests/meas_fixture.h"

using namespace meastest;

namespace {

// Gives each test a drained event queue and zeroed send and discard counters, so the exact counts
// below hold. Events go in through send; queued ones leave as frames only once runService has run
// the service task and pumped the communication layer, which lets a test place the events and the
// runs independently.
class EventLog : public MeasServer {
 protected:
  void SetUp() override {
    MeasServer::SetUp();
    eventlogging_service_init();  // the queue; the raster needs the framework, which does not run here
    // Repeats until a run broadcasts no event frame, which empties what an earlier test may have
    // queued. The counters are zeroed only afterwards, because these runs can move them too.
    while (!withCmd(runService(), CI_EVENTLOG).empty()) {
    }
    seramSignalPage.event_send_cnt = 0;
    seramSignalPage.event_send_discarded_cnt = 0;
  }
  std::vector<ci_msg_t> runService() {
    eventloggingServiceTask(0);
    return pump();
  }
  static void send(uint32_t id, uint32_t ts, const char* name = "Busoff", const char* text = "CAN 1") {
    eventlogging_event_t e{id, ts, 0xFFFFFFFFu, 3, 3};
    eventlogging_send(&e, name, text);
  }
  // Searches the first 20 error-memory entries by path and reports bit 0 of the flags as "active".
  // The type is written even for an inactive entry, while false covers both an inactive entry and
  // one that is not found, in which case *type stays as it was.
  static bool entry496(uint16_t* type) {
    for (int i = 0; i < 20; i++) {
      error_mgr_entry_t e;
      error_mgr_getEntry(i, &e);
      if (e.path == 0x20B0) {
        *type = e.type;
        return (e.flags & 1) != 0;
      }
    }
    return false;
  }
};

TEST_F(EventLog, DiscardedUntilFullSyncThenBroadcastAsFrames) {
  send(0x01000010, 77);
  EXPECT_TRUE(withCmd(runService(), CI_EVENTLOG).empty());
  EXPECT_EQ(seramSignalPage.event_send_discarded_cnt, 1u);
  // The first event was counted as discarded and is never sent later; after these ticks exactly
  // the two new events come out.
  ticks(11);
  send(0x01000010, 1234, std::string(90, 'n').c_str(), "ignored");
  send(0x01000011, 1235);
  auto out = withCmd(runService(), CI_EVENTLOG);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(seramSignalPage.event_send_cnt, 2u);
  // The 90-character name is cut to 80 and leaves no room for the text.
  EXPECT_EQ(lenOf(out[0]), 98);
  const ci_msg_t& m = out[1];
  // 16 fixed bytes, "Busoff" with its NUL (6 + 1) and "CAN 1" with its NUL (5 + 1) make 29, so the
  // text starts at 16 + 7 = 23.
  EXPECT_EQ(lenOf(m), 16 + 6 + 1 + 5 + 1);
  EXPECT_EQ(ci_get16(&m.srcPid), kOwn);
  EXPECT_EQ(dstOf(m), CI_PID_ALL);
  EXPECT_EQ(haOf(m), 0u);
  EXPECT_EQ(hbOf(m), 0u);
  EXPECT_EQ(ci_get32(m.data), 0x01000011u);
  EXPECT_EQ(ci_get32(m.data + 4), 1235u);
  EXPECT_EQ(ci_get32(m.data + 8), 0xFFFFFFFFu);
  EXPECT_EQ(m.data[12], 3);
  EXPECT_EQ(m.data[13], 3);
  EXPECT_EQ(ci_get16(m.data + 14), kOwn);
  EXPECT_STREQ(reinterpret_cast<const char*>(m.data + 16), "Busoff");
  EXPECT_STREQ(reinterpret_cast<const char*>(m.data + 23), "CAN 1");
}

TEST_F(EventLog, ThirtyEventsLeaveInThreeRunsOfTen) {
  ticks(11);
  for (uint32_t i = 0; i < 30; i++) send(0x01000000 + i, i);
  for (int run = 0; run < 3; run++) EXPECT_EQ(withCmd(runService(), CI_EVENTLOG).size(), 10u) << run;
  EXPECT_TRUE(withCmd(runService(), CI_EVENTLOG).empty());
  EXPECT_EQ(seramSignalPage.event_send_cnt, 30u);
}

TEST_F(EventLog, FullQueueReportsOneOverflowAndTheNextEventClearsIt) {
  ticks(11);
  // No service run happens in between, so all 64 stay queued and fill the queue.
  for (uint32_t i = 0; i < 64; i++) send(0x01000000 + i, i);
  timetest::drainLog();
  send(0x01000100, 4242);  // the first that does not fit
  send(0x01000101, 4243);
  // Pumping alone, without the service task, shows that the overflow frame bypasses the full
  // queue. Two events are lost but one frame goes out, stamped 4242 like the first loss.
  auto direct = withCmd(pump(), CI_EVENTLOG);
  ASSERT_EQ(direct.size(), 1u);
  const ci_msg_t& o = direct[0];
  EXPECT_EQ(ci_get32(o.data), 0u);
  EXPECT_EQ(ci_get32(o.data + 4), 4242u);
  EXPECT_EQ(ci_get32(o.data + 8), 0u);
  EXPECT_EQ(o.data[12], 0);
  EXPECT_EQ(o.data[13], 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(o.data + 16), "Event(s) discarded");
  EXPECT_EQ(lenOf(o), 16 + 18 + 1 + 0 + 1);
  // The empty text still has its NUL, at 16 + 18 + 1 = 35, the last of the 36 bytes.
  EXPECT_EQ(o.data[16 + 19], 0);
  EXPECT_GE(logCount("eventlogging_send(): cannot send msg to queue"), 1);
  EXPECT_EQ(seramSignalPage.event_send_discarded_cnt, 2u);

  uint16_t type = 0;
  EXPECT_EQ(withCmd(runService(), CI_EVENTLOG).size(), 10u);
  EXPECT_TRUE(entry496(&type));
  EXPECT_EQ(type, error_mgr_type_event[46].code);
  // The run above took 10 events out, which makes the room this event needs; the entry is inactive
  // once the following run is done.
  send(0x01000102, 4244);  // fits again
  runService();
  EXPECT_FALSE(entry496(&type));
}

}  // namespace
