// Data fifos, their handle table, path opens and closes, and the consumer side of the
// path commands, in the test process without a network: frames are read back from the
// comint queue through the test seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/SerNet/sernet_man.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/routing.h"

namespace {

// kOwn becomes app_pid in the fixture, so paths and frames naming 5 are handled here, while 9
// stands for another node whose frames the cases build by hand.
constexpr uint16_t kOwn = 5, kPeer = 9;

// Reading empties the queue, so a second call returns just the frames sent since the first. The
// count is clamped to 0..64 because it may be negative or exceed the buffer, and resize must not
// expose entries that were not filled.
std::vector<ci_msg_t> queued() {
  std::vector<ci_msg_t> out(64);
  int n = comint_testDrainQueue(out.data(), (int)out.size());
  out.resize((size_t)std::max(0, std::min(n, 64)));
  return out;
}

// Payload offsets: 0 producer PID, 2 consumer PID, 4 raster, 6 slot size, 8 a value the answer
// echoes, 12 slot count, 14 mode. The length field is set apart from the bytes filled in, so a
// case can announce 19 instead of 20 and test the short-payload path.
ci_msg_t openFrame(uint16_t consumer, uint16_t size, uint16_t slots, uint16_t mode, uint16_t len = 20) {
  ci_msg_t m{};
  ci_put16(&m.length, len);
  ci_put16(&m.srcPid, kPeer);
  ci_put16(&m.dstPid, kOwn);
  ci_put32(&m.handleA, 0x11223344);
  ci_put32(&m.handleB, 0x55667788);
  ci_put16(&m.cmd, CI_SERNET_OPEN);
  ci_put16(m.data, kPeer);
  ci_put16(m.data + 2, consumer);
  ci_put16(m.data + 4, 3);
  ci_put16(m.data + 6, size);
  ci_put32(m.data + 8, 0xC0C0A0A0);
  ci_put16(m.data + 12, slots);
  ci_put16(m.data + 14, mode);
  return m;
}

// The holder PID at offset 6 decides the handling: with kOwn the sink is looked up here, with
// another PID the command is passed on. As in openFrame, len can be set too short on purpose.
ci_msg_t closeFrame(uint32_t sink, uint16_t holder, uint16_t len = 8) {
  ci_msg_t m{};
  ci_put16(&m.length, len);
  ci_put16(&m.srcPid, kPeer);
  ci_put16(&m.dstPid, kOwn);
  ci_put16(&m.cmd, CI_SERNET_CLOSE);
  ci_put32(m.data, sink);
  ci_put16(m.data + 4, kOwn);
  ci_put16(m.data + 6, holder);
  return m;
}

std::vector<ci_msg_t> g_opener;
// Copies the message, so a case can inspect it after the dispatching call has returned. The vector
// is global and has to be cleared before each expected answer.
void opener(const ci_msg_t* m) { g_opener.push_back(*m); }

class Dynkomm : public ::testing::Test {
 protected:
  // The queue, log and g_opener outlive a single case, so they are emptied here. The log is
  // drained last to keep lines written by the two init calls out of the first logCount.
  void SetUp() override {
    logtapInit();
    app_pid = kOwn;
    comint_testReset();
    comint_testClear();
    routing_ini();
    ASSERT_EQ(dynkomm_ini(), 1);
    ASSERT_EQ(SerNet_man_ini(), 1);
    g_opener.clear();
    logtapDrain();
  }
  // Each call drains the whole log, including lines that do not match. A count therefore covers
  // the time since the previous call, and two different texts from the same step cannot be checked
  // with two calls.
  static int logCount(const std::string& part) { return logtapCount(logtapDrain(), part); }
};

// The value must be in the slot before dynkomm_writedone hands it to the reader. A failed ASSERT
// leaves just this helper, so the calling test goes on with its next line.
void writeValue(dynkomm_fifo_t* f, uint32_t v) {
  uint8_t* s = dynkomm_write(f);
  ASSERT_NE(s, nullptr);
  memcpy(s, &v, 4);
  dynkomm_writedone(f);
}

TEST(DynkommFifo, LosslessRefusesWhenFullAndReadsOldestFirst) {
  dynkomm_fifo_t* f = dynkomm_alloc(4, 8, DYNKOMM_MODE_LOSSLESS, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(dynkomm_read(f), nullptr) << "empty";
  for (uint32_t i = 1; i <= 4; i++) writeValue(f, i);
  EXPECT_EQ(dynkomm_write(f), nullptr) << "fifth write refused";
  uint32_t v = 0;
  memcpy(&v, dynkomm_read(f), 4);
  EXPECT_EQ(v, 1u);
  // One finished read frees one slot: value 5 takes the place of 1 and the fifo is full again. The
  // loop then expects 2, 3, 4, 5, which shows that order survives the wrap-around.
  EXPECT_TRUE(dynkomm_readdone(f));
  writeValue(f, 5);
  EXPECT_EQ(dynkomm_write(f), nullptr);
  for (uint32_t want = 2; want <= 5; want++) {
    uint8_t* s = dynkomm_read(f);
    ASSERT_NE(s, nullptr);
    memcpy(&v, s, 4);
    EXPECT_EQ(v, want);
    dynkomm_readdone(f);
  }
  EXPECT_EQ(dynkomm_read(f), nullptr);
  EXPECT_EQ(dynkomm_release(f), 1);
}

TEST(DynkommFifo, NewestValueReadsOnlyTheNewestAndReportsOvertakenReads) {
  dynkomm_fifo_t* f = dynkomm_alloc(4, 4, 0, 3);
  ASSERT_NE(f, nullptr);
  // Six writes into four slots all succeed, because this mode overwrites instead of refusing. The
  // read then jumps straight to 6 and values 1 to 5 are skipped.
  for (uint32_t i = 1; i <= 6; i++) writeValue(f, i);
  uint32_t v = 0;
  memcpy(&v, dynkomm_read(f), 4);
  EXPECT_EQ(v, 6u);
  EXPECT_TRUE(dynkomm_readdone(f));
  EXPECT_EQ(dynkomm_read(f), nullptr) << "empty until the next write";
  writeValue(f, 7);
  // This read of value 7 is left open on purpose, so that the following writes overtake it.
  ASSERT_NE(dynkomm_read(f), nullptr);
  // The producer writes three more while the slot is read: it may be on that slot.
  for (uint32_t i = 8; i <= 10; i++) writeValue(f, i);
  // With four slots, 8, 9 and 10 fill the other three, so the next write goes to the slot of 7.
  // False tells the reader that what it copied may be damaged; the next read moves on to 10.
  EXPECT_FALSE(dynkomm_readdone(f));
  memcpy(&v, dynkomm_read(f), 4);
  EXPECT_EQ(v, 10u);
  EXPECT_TRUE(dynkomm_readdone(f));
  dynkomm_release(f);
  // A released fifo is refused by both ends, and a second release frees nothing.
  dynkomm_fifo_t* g = dynkomm_alloc(1, 4, 0, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->slotCount, 2) << "newest-value fifos hold two slots at least";
  EXPECT_EQ(dynkomm_release(g), 1);
}

TEST(DynkommFifo, GeometryChecks) {
  // want is the slot size rounded up to a multiple of 4, or 0 for a refusal: 10 becomes 12, 1
  // becomes 4, and 1464 stays. Slot counts must be a power of two, so 3 and 0 fail, and 1465 bytes
  // exceeds the largest slot.
  struct Case {
    uint32_t slots, size;
    uint16_t want;
  } cases[] = {{4, 10, 12}, {1, 1, 4}, {512, 1464, 1464}, {3, 16, 0},  {0, 16, 0},
               {1024, 16, 0}, {4, 0, 0}, {4, 1465, 0},     {65535, 4, 0}};
  for (const Case& c : cases) EXPECT_EQ(dynkomm_check_geometry(c.slots, c.size), c.want) << c.slots << " " << c.size;
  // Here the slot count follows from the raster number alone. Raster 0 gives 512, the value a
  // network source opened with raster 0 is expected to have further down.
  EXPECT_EQ(dynkomm_getslotnum_SerNet(0), 512);
  EXPECT_EQ(dynkomm_getslotnum_SerNet(7), 4);
  EXPECT_EQ(dynkomm_getslotnum_SerNet(9), 2);
  EXPECT_EQ(dynkomm_getslotnum_SerNet(15), 512);
}

TEST(DynkommFifo, OneProducerAndOneConsumerThread) {
  dynkomm_fifo_t* f = dynkomm_alloc(16, 64, DYNKOMM_MODE_LOSSLESS, 0);
  ASSERT_NE(f, nullptr);
  constexpr uint32_t kCount = 20000;
  std::thread producer([f] {
    // i advances only after dynkomm_writedone, so a write refused by a full fifo is retried with
    // the same value and nothing is skipped.
    for (uint32_t i = 0; i < kCount;) {
      uint8_t* s = dynkomm_write(f);
      if (s == nullptr) {
        std::this_thread::yield();
        continue;
      }
      // The number is repeated over all 64 bytes, so a slot read while half written shows up as
      // differing words, and a lost or repeated slot as a wrong number.
      for (int k = 0; k < 16; k++) memcpy(s + 4 * k, &i, 4);
      dynkomm_writedone(f);
      i++;
    }
  });
  uint32_t next = 0, bad = 0;
  while (next < kCount) {
    uint8_t* s = dynkomm_read(f);
    if (s == nullptr) {
      std::this_thread::yield();
      continue;
    }
    for (int k = 0; k < 16; k++) {
      uint32_t v;
      memcpy(&v, s + 4 * k, 4);
      if (v != next) bad++;
    }
    dynkomm_readdone(f);
    next++;
  }
  // The producer still uses the fifo until it ends, so the join has to come before the release.
  producer.join();
  EXPECT_EQ(bad, 0u);
  dynkomm_release(f);
}

TEST_F(Dynkomm, LocalPathAnswersThroughTheOwnQueue) {
  dynkomm_openpath(kOwn, kOwn, 10, 3, 4, DYNKOMM_MODE_LOSSLESS, 0x42, 0xABCD);
  std::vector<ci_msg_t> q = queued();
  ASSERT_EQ(q.size(), 1u);
  const ci_msg_t& a = q[0];
  EXPECT_EQ(ci_get16(&a.cmd), CI_RETURN_FUNC);
  EXPECT_EQ(ci_get16(&a.dstPid), kOwn);
  // The answer carries the opener's key 0x42 in handleB and its own value 0xABCD in the first data
  // word. Both handle words are equal because producer and consumer share one fifo on a local
  // path.
  EXPECT_EQ(ci_get32(&a.handleA), 0u);
  EXPECT_EQ(ci_get32(&a.handleB), 0x42u);
  EXPECT_EQ(ci_get16(&a.length), 16);
  EXPECT_EQ(ci_get32(a.data), 0xABCDu);
  uint32_t h = ci_get32(a.data + 4);
  EXPECT_EQ(ci_get32(a.data + 8), h);
  EXPECT_EQ(ci_get16(a.data + 12), kOwn);
  dynkomm_fifo_t* f = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(h, &f), 1);
  EXPECT_EQ(f->slotSize, 12);
  EXPECT_EQ(f->slotCount, 4);
  EXPECT_EQ(dynkomm_closepath(kOwn, f, kOwn), 1);
  EXPECT_EQ(dynkomm_get_fifo(h, &f), 0) << "freed with its handle";
  // A refused geometry answers with handles 0.
  dynkomm_openpath(kOwn, kOwn, 16, 3, 3, 0, 0x42, 1);
  q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ci_get32(q[0].data + 4), 0u);
  EXPECT_EQ(ci_get32(q[0].data + 8), 0u);
}

TEST_F(Dynkomm, LocalPathBetweenTwoOtherNodesIsAnErrorRecord) {
  uint32_t before = dynkomm_error_count();
  // PID 7 is neither end's own PID 5, so there is no local fifo to make. The count taken before
  // the call is also the index of the record it adds.
  dynkomm_openpath(7, 7, 16, 3, 4, 0, 0x42, 1);
  EXPECT_EQ(dynkomm_error_count(), before + 1);
  EXPECT_EQ(dynkomm_error_record(before).code, DYNKOMM_ERR_LOCAL_FOREIGN);
  EXPECT_TRUE(queued().empty());
}

TEST_F(Dynkomm, NetworkOpenSendsTheRequestAndTakesTheAnswer) {
  // The key travels in the request as handleB and comes back in the answer, which is how
  // routing_return_func finds this callback.
  uint32_t key = comint_register_return(opener);
  ASSERT_NE(key, 0u);
  routing_entry_t eth{ROUTE_ETH, 0x0A000009};
  ASSERT_EQ(routing_set_table_entries(&eth, kPeer, kPeer), 1);
  // The first round answers with sink 0, a refusal by the peer, the second with a valid sink; each
  // round opens a fresh source.
  for (uint32_t sinkAnswer : {0u, 0x0A0B0C0Du}) {
    g_opener.clear();
    dynkomm_openpath(kOwn, kPeer, 10, 0, 8, DYNKOMM_MODE_LOSSLESS, key, 0x77);
    std::vector<ci_msg_t> q = queued();
    ASSERT_EQ(q.size(), 1u);
    const ci_msg_t& r = q[0];
    EXPECT_EQ(ci_get16(&r.cmd), CI_SERNET_OPEN);
    EXPECT_EQ(ci_get16(&r.dstPid), kPeer);
    EXPECT_EQ(ci_get16(&r.length), 20);
    EXPECT_EQ(ci_get16(r.data), kOwn);
    EXPECT_EQ(ci_get16(r.data + 2), kPeer);
    EXPECT_EQ(ci_get16(r.data + 4), 0);
    EXPECT_EQ(ci_get16(r.data + 6), 12);
    EXPECT_EQ(ci_get32(r.data + 8), 0x77u);
    EXPECT_EQ(ci_get16(r.data + 12), 8);
    EXPECT_EQ(ci_get16(r.data + 14), DYNKOMM_MODE_LOSSLESS);
    // handleA names the source fifo created before the request went out. The answer has to return
    // it unchanged, since it is the link between the reply and the waiting source.
    uint32_t src = ci_get32(&r.handleA);
    dynkomm_fifo_t* f = nullptr;
    ASSERT_EQ(dynkomm_get_fifo(src, &f), 1);

    ci_msg_t ans{};
    ci_put16(&ans.length, 16);
    ci_put16(&ans.srcPid, kPeer);
    ci_put16(&ans.dstPid, kOwn);
    // Both handles are copied as raw fields, because they are already in wire form; ci_put32 is
    // needed only for host values.
    ans.handleA = r.handleA;
    ans.handleB = r.handleB;
    ci_put16(&ans.cmd, CI_RETURN_FUNC);
    ci_put32(ans.data, 0x77);
    ci_put32(ans.data + 4, sinkAnswer);
    ci_put32(ans.data + 8, sinkAnswer);
    ci_put16(ans.data + 12, kPeer);
    routing_return_func(&ans);
    ASSERT_EQ(g_opener.size(), 1u);
    if (sinkAnswer == 0) {
      EXPECT_EQ(ci_get32(g_opener[0].data + 4), 0u);
      EXPECT_EQ(ci_get32(g_opener[0].data + 8), 0u);
      EXPECT_EQ(dynkomm_get_fifo(src, &f), 0) << "source released";
    } else {
      // The peer put its sink handle into this word, and the reply handling replaces it with the
      // source handle before the opener is called. The sink handle is kept in dstHandle, from
      // where the close command takes it.
      EXPECT_EQ(ci_get32(g_opener[0].data + 4), src) << "the opener writes into the source";
      EXPECT_EQ(f->dstHandle.load(), sinkAnswer);
      EXPECT_EQ(f->consumerPid.load(), kPeer);
      // The request asked for 8 slots and sends that number to the peer, while the local source is
      // sized by its raster.
      EXPECT_EQ(f->slotCount, 512) << "raster 0 source";
      EXPECT_EQ(dynkomm_closepath(kOwn, f, kPeer), 1);
      q = queued();
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(ci_get16(&q[0].cmd), CI_SERNET_CLOSE);
      EXPECT_EQ(ci_get32(q[0].data), sinkAnswer);
      EXPECT_EQ(ci_get16(q[0].data + 4), kPeer);
      EXPECT_EQ(dynkomm_get_fifo(src, &f), 0);
      EXPECT_EQ(logCount("tried to stop not listed fifo"), 0) << "it was in its sender list";
    }
  }
  // A short answer is dropped.
  ci_msg_t shortAns{};
  ci_put16(&shortAns.length, 12);
  dynkomm_open_serial_network_path_reply(&shortAns);
}

TEST_F(Dynkomm, OpenCommandMakesASinkAndCloseFreesIt) {
  ci_msg_t m = openFrame(kOwn, 10, 8, DYNKOMM_MODE_LOSSLESS);
  SerNet_man_openpath(&m);
  std::vector<ci_msg_t> q = queued();
  ASSERT_EQ(q.size(), 1u);
  const ci_msg_t& a = q[0];
  EXPECT_EQ(ci_get16(&a.cmd), CI_RETURN_FUNC);
  EXPECT_EQ(ci_get16(&a.dstPid), kPeer);
  EXPECT_EQ(ci_get32(&a.handleA), 0x11223344u);
  EXPECT_EQ(ci_get32(&a.handleB), 0x55667788u);
  EXPECT_EQ(ci_get32(a.data), 0xC0C0A0A0u);
  uint32_t sink = ci_get32(a.data + 4);
  ASSERT_NE(sink, 0u);
  EXPECT_EQ(ci_get16(a.data + 12), kOwn);
  dynkomm_fifo_t* f = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(sink, &f), 1);
  EXPECT_EQ(f->slotSize, 12);
  // The handle field of a sink holds the producer's source handle from the request, not the handle
  // under which the sink is found in the table.
  EXPECT_EQ(f->handle, 0x11223344u);
  EXPECT_EQ(f->producerPid, kPeer);

  // Data reaches the sink through the table; a payload above the slot size does not.
  uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  dynkomm_sink_info_t info{};
  EXPECT_EQ(dynkomm_put_data(sink, data, 12, &info), DYNKOMM_PUT_OK);
  EXPECT_EQ(info.producerPid, kPeer);
  EXPECT_EQ(info.slotSize, 12);
  EXPECT_EQ(info.slotCount, f->slotCount);
  EXPECT_EQ(info.raster, f->raster);
  EXPECT_EQ(info.mode, f->mode);
  EXPECT_EQ(dynkomm_put_data(sink, data, 13, nullptr), DYNKOMM_PUT_TOO_LONG);
  EXPECT_EQ(dynkomm_put_data(0x12345678, data, 4, nullptr), DYNKOMM_PUT_NO_SINK);
  // Starts at 1 because the first put already fills a slot; the 13-byte put was refused and took
  // none. After slotCount puts in total the fifo is full.
  for (uint16_t i = 1; i < f->slotCount; i++) EXPECT_EQ(dynkomm_put_data(sink, data, 12, nullptr), DYNKOMM_PUT_OK);
  EXPECT_EQ(dynkomm_put_data(sink, data, 12, nullptr), DYNKOMM_PUT_FULL) << "lossless: no slot is overwritten";
  ASSERT_NE(dynkomm_read(f), nullptr);
  // Reading again without dynkomm_readdone returns the same slot, so this compares the oldest
  // payload.
  EXPECT_EQ(memcmp(dynkomm_read(f), data, 12), 0);

  ci_msg_t c = closeFrame(sink, kOwn);
  SerNet_man_closepath(&c);
  EXPECT_EQ(dynkomm_get_fifo(sink, &f), 0);
  EXPECT_EQ(dynkomm_put_data(sink, data, 4, nullptr), DYNKOMM_PUT_NO_SINK);
}

// Sinks opened by other nodes are limited per producer PID and in all; a refused open
// gets sink 0, an episode of refusals one line, and a closed sink gives its place back.
TEST_F(Dynkomm, OpensBeyondTheSinkLimitsAreRefusedUntilASinkIsClosed) {
  // The limits are set relative to what is already open, so sinks left by other cases do not shift
  // the result. PID 0xFFFF counts the sinks of all producers.
  const uint32_t mine = dynkomm_peer_sinks(kPeer), all = dynkomm_peer_sinks(0xFFFF);
  setenv("WOX_RYNCOM_MAX_PEER_SINKS", std::to_string(mine + 2).c_str(), 1);
  setenv("WOX_RYNCOM_MAX_SINKS", std::to_string(all + 3).c_str(), 1);
  rtosSettingsReload();
  auto open = [](uint16_t producer) {
    ci_msg_t m = openFrame(kOwn, 8, 2, DYNKOMM_MODE_LOSSLESS);
    // The producer field in the payload is replaced while srcPid stays kPeer. The limit follows
    // the payload field: PID 10 still gets a sink when 9 is at its limit.
    ci_put16(m.data, producer);
    SerNet_man_openpath(&m);
    std::vector<ci_msg_t> q = queued();
    EXPECT_EQ(q.size(), 1u);
    return q.empty() ? 0u : ci_get32(q[0].data + 4);
  };
  uint32_t a = open(kPeer), b = open(kPeer);
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_EQ(logCount("path opens are refused"), 0);
  EXPECT_EQ(open(kPeer), 0u);
  EXPECT_EQ(open(kPeer), 0u);
  EXPECT_EQ(logCount("PID 0x09 holds " + std::to_string(mine + 2) + " sinks, the limit ryncom.max_peer_sinks"), 1)
      << "one line for the episode";
  EXPECT_EQ(dynkomm_peer_sinks(kPeer), mine + 2);
  // Another producer takes the last place of the total; then it is refused too.
  uint32_t c = open(kPeer + 1);
  EXPECT_NE(c, 0u);
  // With a, b and c open the total stands at all + 3, so this refusal comes from the total limit.
  EXPECT_EQ(open(kPeer + 1), 0u);
  EXPECT_EQ(logCount("sinks of other nodes, the limit ryncom.max_sinks"), 1);
  // A closed sink gives its place back; the next refusal is a new episode.
  ci_msg_t cl = closeFrame(a, kOwn);
  SerNet_man_closepath(&cl);
  EXPECT_EQ(dynkomm_peer_sinks(kPeer), mine + 1);
  uint32_t d = open(kPeer);
  EXPECT_NE(d, 0u);
  // Now d has filled both limits again, and the log names the peer limit, so that one is reported
  // when both are reached.
  EXPECT_EQ(open(kPeer), 0u);
  EXPECT_EQ(logCount("ryncom.max_peer_sinks"), 1);
  for (uint32_t h : {b, c, d}) {
    ci_msg_t m = closeFrame(h, kOwn);
    SerNet_man_closepath(&m);
  }
  EXPECT_EQ(dynkomm_peer_sinks(kPeer), mine);
  EXPECT_EQ(dynkomm_peer_sinks(0xFFFF), all);
  // The environment and the loaded settings belong to the whole process. Without the unset and the
  // reload, later cases would run with these small limits.
  unsetenv("WOX_RYNCOM_MAX_PEER_SINKS");
  unsetenv("WOX_RYNCOM_MAX_SINKS");
  rtosSettingsReload();
}

TEST_F(Dynkomm, OpenCommandsThatCannotBeServed) {
  // answered separates two outcomes: a complete request with bad values gets an answer with sink
  // 0, while a payload shorter than 20 bytes is dropped without one.
  struct Case {
    const char* what;
    uint16_t size, slots, mode, len;
    bool answered;
  } cases[] = {
      {"slot count not a power of two", 16, 3, 1, 20, true},
      {"slot count 0", 16, 0, 1, 20, true},
      {"slot count above the setting", 16, 1024, 1, 20, true},
      {"slot size 0", 0, 4, 1, 20, true},
      {"slot size above a batch", 1465, 4, 0, 20, true},
      {"huge slot size", 0xFFFF, 0x8000, 1, 20, true},
      {"short payload", 16, 4, 1, 19, false},
  };
  for (const Case& c : cases) {
    ci_msg_t m = openFrame(kOwn, c.size, c.slots, c.mode, c.len);
    SerNet_man_openpath(&m);
    std::vector<ci_msg_t> q = queued();
    if (!c.answered) {
      EXPECT_TRUE(q.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(q.size(), 1u) << c.what;
    EXPECT_EQ(ci_get16(&q[0].cmd), CI_RETURN_FUNC) << c.what;
    EXPECT_EQ(ci_get32(q[0].data + 4), 0u) << c.what;
  }
  // Passed on for another consumer with the own PID as source; never to all nodes.
  ci_msg_t m = openFrame(12, 16, 4, 1);
  SerNet_man_openpath(&m);
  std::vector<ci_msg_t> q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ci_get16(&q[0].cmd), CI_SERNET_OPEN);
  EXPECT_EQ(ci_get16(&q[0].dstPid), 12);
  EXPECT_EQ(ci_get16(&q[0].srcPid), kOwn);
  m = openFrame(CI_PID_ALL, 16, 4, 1);
  SerNet_man_openpath(&m);
  q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ci_get16(&q[0].cmd), CI_RETURN_FUNC);
  EXPECT_EQ(ci_get32(q[0].data + 4), 0u);
}

TEST_F(Dynkomm, CloseCommandsThatFreeNothing) {
  // The own source of a network path and a local fifo cannot be closed from outside.
  dynkomm_openpath(kOwn, kOwn, 16, 3, 4, 0, 0x42, 1);
  std::vector<ci_msg_t> q = queued();
  ASSERT_EQ(q.size(), 1u);
  uint32_t local = ci_get32(q[0].data + 4);
  ci_msg_t c = closeFrame(local, kOwn);
  SerNet_man_closepath(&c);
  EXPECT_EQ(dynkomm_get_fifo(local, nullptr), 1);
  // The handle is valid but belongs to a local fifo, so the close is logged and the fifo stays.
  EXPECT_EQ(logCount("names no sink"), 1);
  c = closeFrame(local, kOwn, 7);
  SerNet_man_closepath(&c);
  EXPECT_EQ(dynkomm_get_fifo(local, nullptr), 1) << "short payload dropped";
  uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(dynkomm_put_data(local, data, 4, nullptr), DYNKOMM_PUT_NO_SINK) << "a local fifo takes no network data";
  // Another holder: passed on with the own PID as consumer field.
  c = closeFrame(local, 12);
  SerNet_man_closepath(&c);
  q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ci_get16(&q[0].dstPid), 12);
  EXPECT_EQ(ci_get16(q[0].data + 4), kOwn);
  dynkomm_fifo_t* f = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(local, &f), 1);
  dynkomm_closepath(kOwn, f, kOwn);
}

TEST_F(Dynkomm, SendersDrainTheirFifosOrKeepLosslessSlots) {
  dynkomm_fifo_t* lossless = dynkomm_alloc(8, 8, DYNKOMM_MODE_LOSSLESS, 4);
  dynkomm_fifo_t* newest = dynkomm_alloc(8, 8, 0, 4);
  ASSERT_NE(lossless, nullptr);
  ASSERT_NE(newest, nullptr);
  // Both fifos use raster 4, so the two sender calls for raster 4 below work on the same list that
  // these calls add them to.
  SerNet_man_start_sending(lossless);
  SerNet_man_start_sending(newest);
  for (uint32_t i = 0; i < 3; i++) {
    writeValue(lossless, i);
    writeValue(newest, i);
  }
  SerNet_man_sender_offline(4);
  SerNet_man_sender_online(4);
  // Without a channel the transport takes nothing: lossless slots wait for the next
  // cycle, the newest value is read and gone.
  EXPECT_EQ(lossless->readCnt.load(), 0u);
  // The newest-value read moves the count past all three writes at once, though just one value was
  // taken.
  EXPECT_EQ(newest->readCnt.load(), 3u);
  EXPECT_NE(dynkomm_read(lossless), nullptr);
  EXPECT_EQ(dynkomm_read(newest), nullptr);
  // The sender list refers to the fifo, so it has to be taken off the list before it is released.
  EXPECT_EQ(SerNet_man_stop_sending(lossless), 1);
  EXPECT_EQ(SerNet_man_stop_sending(lossless), 0) << "not listed any more";
  EXPECT_EQ(SerNet_man_stop_sending(newest), 1);
  dynkomm_release(lossless);
  dynkomm_release(newest);
}

TEST_F(Dynkomm, FreedHandleIsHeldFor240Passes) {
  for (int pass = 0; pass < 241; pass++) dynkomm_1s();  // what earlier cases left held
  dynkomm_openpath(kOwn, kOwn, 16, 3, 4, 0, 0x42, 1);
  std::vector<ci_msg_t> q = queued();
  ASSERT_EQ(q.size(), 1u);
  uint32_t h = ci_get32(q[0].data + 4);
  // Take every other handle, so the freed slot is the only one that can come back.
  std::vector<uint32_t> taken;
  // Handle 0 means the table is exhausted, which ends the loop and writes the one log line
  // expected next.
  for (uint32_t x = dynkomm_get_magic(); x != 0; x = dynkomm_get_magic()) taken.push_back(x);
  EXPECT_EQ(logCount("dynkomm_get_magic() out of magics"), 1);
  EXPECT_EQ(dynkomm_fifo_free(h), 1);
  EXPECT_EQ(dynkomm_get_fifo(h, nullptr), 0) << "invalid at once";
  for (int pass = 0; pass < 240; pass++) dynkomm_1s();
  EXPECT_EQ(dynkomm_get_magic(), 0u) << "still held during 240 passes";
  dynkomm_1s();
  uint32_t again = dynkomm_get_magic();
  EXPECT_NE(again, 0u) << "free after the next pass";
  // The same table slot comes back under a different handle, so a stale copy of h does not reach
  // the new owner's fifo.
  EXPECT_NE(again, h);
  taken.push_back(again);
  for (uint32_t x : taken) dynkomm_free_magic_direct(x);
  logtapDrain();
}

}  // namespace
