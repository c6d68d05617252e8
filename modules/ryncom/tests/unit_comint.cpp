// Command layer, routing table and socket registry in the test process, without a
// network: frames handed to comint_put_cmd and the handlers directly, the queue read
// back through the test seam.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cerrno>
#include <string>
#include <vector>

#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/bcsocket.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/routing.h"

namespace {

// The node's own PID. Most tests run with app_pid set to it; the version test changes app_pid per
// case, and the next SetUp puts it back.
constexpr uint16_t kOwn = 5;

// Builds a frame as it travels: ci_put16 and ci_put32 store the header fields in network order.
// The payload starts zeroed, and len is only written into the header, not checked against the
// data, so a test can claim a length of 493 or 15 without providing such a payload.
ci_msg_t frame(uint16_t cmd, uint16_t src, uint16_t dst, uint16_t len = 0, uint32_t ha = 0, uint32_t hb = 0) {
  ci_msg_t m{};
  ci_put16(&m.length, len);
  ci_put16(&m.srcPid, src);
  ci_put16(&m.dstPid, dst);
  ci_put32(&m.handleA, ha);
  ci_put32(&m.handleB, hb);
  ci_put16(&m.cmd, cmd);
  return m;
}

// Error records keep the header fields in the frame's byte order, so PIDs and commands must pass
// through here before a comparison. The record's code is a host value and needs no conversion.
uint16_t errField(uint16_t netOrder) { return ci_get16(&netOrder); }

// No comint task runs in this suite, so a queued frame stays where it is until queued() takes it
// out. That lets each test inspect exactly what a handler handed over.
class Comint : public ::testing::Test {
 protected:
  // app_pid must be set before routing_ini, which enters the own PID as the local route. The log
  // is drained last so that lines from the set-up do not count in a test.
  void SetUp() override {
    logtapInit();
    app_pid = kOwn;
    comint_testReset();
    comint_testClear();  // the queue, without a task
    routing_ini();
    logtapDrain();
  }
  static std::vector<ci_msg_t> queued() {
    // Room for more than the 512 frames the queue holds. The drain empties the queue even when the
    // buffer is smaller and may return more than it stored, hence the limit in the resize.
    std::vector<ci_msg_t> out(600);
    int n = comint_testDrainQueue(out.data(), (int)out.size());
    out.resize((size_t)std::min(n, 600));
    return out;
  }
  // Needs at least one recorded error: the count is a running total, and at 0 there is no record
  // before it.
  static uint32_t lastError() { return comint_error_record(comint_error_count() - 1).code; }
  // Each call drains the log, so a second call sees only lines written since. A test that counts
  // two texts in the same output drains once into a variable and uses logtapCount on it.
  static int logCount(const std::string& part) { return logtapCount(logtapDrain(), part); }
};

TEST_F(Comint, FramesGoByDestinationAndQueueFlag) {
  // Own PID with flag 0: queued, not routed. Payload 0: the 20-byte header only.
  ci_msg_t own = frame(0x0105, 9, kOwn);
  EXPECT_EQ(comint_put_cmd(&own, 0), 1);
  // Any destination with flag 1 is queued for the task.
  ci_msg_t other = frame(0x0105, kOwn, 9, 3);
  memcpy(other.data, "abc", 3);
  EXPECT_EQ(comint_put_cmd(&other, 1), 1);
  auto q = queued();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(ci_get16(&q[0].dstPid), kOwn);
  EXPECT_EQ(ci_get16(&q[1].dstPid), 9);
  EXPECT_EQ(memcmp(q[1].data, "abc", 3), 0);
  EXPECT_EQ(comint_error_count(), 0u);
  EXPECT_EQ(comint_testSentCount(), 2u) << "the seam records every frame handed over";

  // 0xFFFE without a multicast channel: not sent, so not dispatched locally either.
  ci_msg_t all = frame(0x0105, kOwn, CI_PID_ALL);
  EXPECT_EQ(comint_put_cmd(&all, 0), 0);
  EXPECT_EQ(ci_get16(&all.dstPid), CI_PID_ALL) << "destination untouched when the send failed";
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(lastError(), 100u);
}

TEST_F(Comint, UnusableRoutesGiveError101) {
  // PID 9 has a table entry whose type cannot be used for a send, while 64 and 0x1234 lie outside
  // the table of PIDs 0 to 63. Both kinds must end in the same error.
  struct Case {
    uint16_t dst;
    uint32_t type;
  } cases[] = {{9, ROUTE_NONE}, {9, ROUTE_LOCAL}, {64, ROUTE_NONE}, {0x1234, ROUTE_NONE}};
  for (const Case& c : cases) {
    // Only PIDs inside the table can be given an entry; setting one for 64 would be refused and
    // stop the test at the ASSERT.
    if (c.dst < 64) {
      routing_entry_t e{c.type, 0};
      ASSERT_EQ(routing_set_table_entries(&e, c.dst, c.dst), 1);
    }
    // The count before the call is also the index of the record the call will write: the first
    // case starts at 0 and checks record 0.
    uint32_t before = comint_error_count();
    ci_msg_t m = frame(0x0105, kOwn, c.dst);
    EXPECT_EQ(comint_put_cmd(&m, 0), 0) << c.dst;
    EXPECT_EQ(comint_error_count(), before + 1);
    EXPECT_EQ(lastError(), 101u) << "dst " << c.dst << " type " << c.type;
    EXPECT_EQ(errField(comint_error_record(before).dstPid), c.dst);
  }
  // A route over Ethernet or a local socket without a channel: a failed send, 100.
  for (uint32_t type : {ROUTE_ETH, ROUTE_LOCSOCK}) {
    routing_entry_t e{type, 0x0A000007};
    routing_set_table_entries(&e, 9, 9);
    ci_msg_t m = frame(0x0105, kOwn, 9);
    EXPECT_EQ(comint_put_cmd(&m, 0), 0);
    EXPECT_EQ(lastError(), 100u) << type;
  }
}

TEST_F(Comint, CodesWithoutHandlerAreError102) {
  for (uint16_t cmd : {0x0507, 0x1500, 0x0000, 0xFFFF}) {
    ci_msg_t m = frame(cmd, 9, kOwn);
    ci_serve_command(&m);
    EXPECT_EQ(lastError(), 102u) << std::hex << cmd;
    EXPECT_EQ(errField(comint_error_record(comint_error_count() - 1).cmd), cmd);
  }
  EXPECT_TRUE(queued().empty()) << "no other effect";
}

TEST_F(Comint, ErrorRingKeepsTheLast16) {
  // The source PID numbers the frames, so a record shows which error it holds. With 16 places,
  // frame 16 lands in place 16 - 16 = 0, while place 1 still holds frame 1. The count goes on to
  // 17.
  for (uint16_t i = 0; i < 17; i++) {
    ci_msg_t m = frame(0x0507, i, kOwn);
    comint_error(102, &m);
  }
  EXPECT_EQ(comint_error_count(), 17u);
  EXPECT_EQ(errField(comint_error_record(0).srcPid), 16) << "the 17th overwrote record 0";
  EXPECT_EQ(errField(comint_error_record(1).srcPid), 1);
}

TEST_F(Comint, FullQueueLogsOncePerOutageAndItsRecovery) {
  ci_msg_t m = frame(0x0105, 9, kOwn);
  // 512 frames fill the queue exactly; the five after them are refused. Each refusal returns 0,
  // but the outage gives one log line only.
  for (int i = 0; i < 512; i++) ASSERT_EQ(comint_put_cmd(&m, 1), 1) << i;
  for (int i = 0; i < 5; i++) EXPECT_EQ(comint_put_cmd(&m, 1), 0);
  EXPECT_EQ(lastError(), 100u);
  EXPECT_EQ(logCount("to comint task failed"), 1);
  ci_msg_t one;
  comint_testDrainQueue(&one, 1);  // drains all
  EXPECT_EQ(comint_put_cmd(&m, 1), 1);
  // The second success must stay silent: the recovery is logged by the first frame that gets
  // through, not by each one.
  EXPECT_EQ(comint_put_cmd(&m, 1), 1);
  auto lines = logtapDrain();
  EXPECT_EQ(logtapCount(lines, "Sending CI msg 0x105 to comint task back alive, 9->5"), 1);
  EXPECT_EQ(logtapCount(lines, "failed"), 0);
  // A second outage is logged again.
  queued();
  // 512 frames fit and the 513th fails. One new line shows that the recovery made the outage
  // message ready to be given again.
  for (int i = 0; i < 513; i++) comint_put_cmd(&m, 1);
  EXPECT_EQ(logCount("to comint task failed"), 1);
}

TEST_F(Comint, OversizedAndNullFramesAreRefused) {
  // One byte over the limit: 492 payload bytes and the 20-byte header make 512. The check goes by
  // the length field alone, and both ways into the queue refuse the frame.
  ci_msg_t m = frame(0x0105, 9, kOwn, 493);
  EXPECT_EQ(comint_queue_cmd(&m), 0);
  EXPECT_EQ(comint_put_cmd(&m, 1), 0);
  EXPECT_EQ(lastError(), 100u);
  EXPECT_GE(logCount("with payload length 493 refused"), 1);
  EXPECT_EQ(comint_queue_cmd(nullptr), 0);
  EXPECT_EQ(logCount("No valid message for comint message queue"), 1);
  ci_msg_t full = frame(0x0105, 9, kOwn, 492);
  // Marks the last byte of the largest payload, so a copy that stopped short would show after the
  // drain.
  full.data[491] = 0x5A;
  EXPECT_EQ(comint_queue_cmd(&full), 1);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].data[491], 0x5A);
}

// ---- return table and the answers that use it
volatile uint16_t g_cell = 7;
// The callbacks are plain function pointers and cannot capture anything, so they report through
// globals. The counters are not reset between frames; the expected values below are running
// totals.
int g_bounces = 0;
std::vector<uint8_t> g_bounceData;
// Copies the payload so that the test can compare it after the handler has returned.
void onBounce(const uint8_t* d, uint16_t n) {
  g_bounces++;
  g_bounceData.assign(d, d + n);
}
int g_returns = 0;
void onReturn(const ci_msg_t*) { g_returns++; }

TEST_F(Comint, AnswersReachOnlyRegisteredEntriesOfTheirKind) {
  uint32_t cell = comint_register_cell(&g_cell);
  uint32_t bounce = comint_register_bounce(onBounce);
  uint32_t ret = comint_register_return(onReturn);
  ASSERT_NE(cell, 0u);
  ASSERT_NE(bounce, 0u);
  ASSERT_NE(ret, 0u);
  EXPECT_EQ(comint_register_bounce(onBounce), bounce) << "registered once";

  // The rows build on each other. 0x0103 writes 1 to a registered cell and 0x0104 writes 0, so
  // after the second row a wrongly accepted 0x0103 would show as 1. 0x0106 runs only a bounce
  // entry and 0x0107 only a return entry; key 0, unregistered keys and keys of another kind change
  // nothing. A bounce counted in row 8 stays in the totals of the rows after it.
  struct Case {
    uint16_t cmd;
    uint32_t key;
    int cellAfter, bounces, returns;
  } cases[] = {
      {0x0103, cell, 1, 0, 0},   {0x0104, cell, 0, 0, 0},     {0x0103, 0, 0, 0, 0},
      {0x0103, bounce, 0, 0, 0}, {0x0106, 0, 0, 0, 0},        {0x0106, 999, 0, 0, 0},
      {0x0106, ret, 0, 0, 0},    {0x0106, bounce, 0, 1, 0},   {0x0107, 0, 0, 1, 0},
      {0x0107, cell, 0, 1, 0},   {0x0107, ret, 0, 1, 1},      {0x0104, 129, 0, 1, 1},
  };
  // Starts from a value other than 1, so the first row proves that the cell was written.
  g_cell = 0;
  for (const Case& c : cases) {
    // The key goes into handleB, the field in which answers carry back the requester's handle.
    ci_msg_t m = frame(c.cmd, 9, kOwn, 2, 0, c.key);
    m.data[0] = 'h';
    m.data[1] = 'i';
    ci_serve_command(&m);
    EXPECT_EQ(g_cell, c.cellAfter) << std::hex << c.cmd << " key " << c.key;
    EXPECT_EQ(g_bounces, c.bounces) << std::hex << c.cmd << " key " << c.key;
    EXPECT_EQ(g_returns, c.returns) << std::hex << c.cmd << " key " << c.key;
  }
  EXPECT_EQ(g_bounceData, (std::vector<uint8_t>{'h', 'i'}));
}

// ---- routing table
TEST_F(Comint, RoutingTableAfterIni) {
  EXPECT_EQ(routing_get_next(kOwn).type, ROUTE_LOCAL);
  for (uint16_t p = 0; p < 64; p++)
    if (p != kOwn) {
      EXPECT_EQ(routing_get_next(p).type, ROUTE_NONE) << p;
    }
  // PIDs from 64 up, and the all-nodes PID, give "no route" instead of an entry, so a caller may
  // ask for any destination without checking the range first.
  EXPECT_EQ(routing_get_next(64).type, ROUTE_NONE);
  EXPECT_EQ(routing_get_next(CI_PID_ALL).type, ROUTE_NONE);
  EXPECT_EQ(routing_set_table_destination_local(64), 0);

  // A peer heard by beacon is entered once.
  EXPECT_EQ(routing_learn_peer(7, 0x0A000007), 1);
  // The second address is not taken over: 0 means nothing was entered, the first address stays,
  // and only one log line appears for the two calls.
  EXPECT_EQ(routing_learn_peer(7, 0x0A000008), 0);
  EXPECT_EQ(routing_get_next(7).addr, 0x0A000007u);
  EXPECT_EQ(logCount("BC2_UDP_listen add remote_pid 7"), 1);
}

TEST_F(Comint, RoutingCommandsSetRangesAndAnswer) {
  // The request holds the first PID at offset 0, the last at 2, the type at 4 and the address at
  // 8, 12 bytes in all. The last PID is included, so 0 to 63 is the full table and 64 is already
  // out of range.
  struct Case {
    uint16_t len, first, last;
    uint32_t type;
    uint16_t answer;
    int plausibleLog;
  } cases[] = {
      {12, 10, 9, ROUTE_ETH, 0x0104, 1},  // first above last: nothing changes
      {12, 0, 64, ROUTE_ETH, 0x0104, 1},
      {8, 0, 63, ROUTE_ETH, 0x0104, 0},   // too short to hold the range
      {12, 0, 63, ROUTE_ETH, 0x0103, 0},  // every entry, the own one too
  };
  for (const Case& c : cases) {
    ci_msg_t m = frame(0x0100, 3, kOwn, c.len, 0xCAFE, 0);
    // The whole range is written even for the case of length 8, so that case is refused for its
    // length field and not for its contents.
    ci_put16(m.data, c.first);
    ci_put16(m.data + 2, c.last);
    ci_put32(m.data + 4, c.type);
    ci_put32(m.data + 8, 0x0A000009);
    // PID 20 is the probe: it lies inside the ranges 0-64 and 0-63, so a refused request that was
    // applied in part would change it.
    routing_entry_t before = routing_get_next(20);
    ci_serve_command(&m);
    // PID 3 has no route in the first cases, yet the answer is found here: handlers queue their
    // answers for the task instead of sending them directly.
    auto q = queued();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(ci_get16(&q[0].cmd), c.answer) << c.first << "-" << c.last << " len " << c.len;
    EXPECT_EQ(ci_get16(&q[0].dstPid), 3);
    EXPECT_EQ(ci_get16(&q[0].srcPid), kOwn);
    EXPECT_EQ(ci_get32(&q[0].handleA), 0u);
    // The requester's handleA comes back in handleB, where its return table looks for the key;
    // handleA of the answer is 0.
    EXPECT_EQ(ci_get32(&q[0].handleB), 0xCAFEu);
    EXPECT_EQ(ci_get16(&q[0].length), 0);
    EXPECT_EQ(logCount("routing_set_table_entries(): PID not plausible"), c.plausibleLog);
    if (c.answer == 0x0104) {
      EXPECT_EQ(routing_get_next(20).type, before.type);
    }
  }
  // The accepted request has replaced the own node's local route as well, which is why the start
  // state is restored next.
  for (uint16_t p = 0; p < 64; p++) EXPECT_EQ(routing_get_next(p).type, ROUTE_ETH) << p;

  // 0x0102 restores the start state, without an answer.
  ci_msg_t init = frame(0x0102, 3, kOwn);
  ci_serve_command(&init);
  EXPECT_EQ(routing_get_next(kOwn).type, ROUTE_LOCAL);
  EXPECT_EQ(routing_get_next(20).type, ROUTE_NONE);
  EXPECT_TRUE(queued().empty());
}

TEST_F(Comint, RouteListStopsAtTheFirstImplausibleItem) {
  ci_msg_t m = frame(0x0101, 3, kOwn, 36, 0x77, 0);
  // 70 is outside the table and stands between two valid PIDs, so the test can tell "stop here"
  // from "skip this item".
  const uint32_t pids[3] = {10, 70, 11};
  for (int i = 0; i < 3; i++) {
    ci_put32(m.data + 12 * i, pids[i]);
    ci_put32(m.data + 12 * i + 4, ROUTE_ETH);
    ci_put32(m.data + 12 * i + 8, 0x0A000000 + pids[i]);
  }
  ci_serve_command(&m);
  // Three lines although only PID 10 gets stored: this message does not prove that an entry was
  // made.
  EXPECT_EQ(logCount("routing_set_table_entries_by_list_cmd entering pid"), 3);
  // The item before the bad one is kept. The answer 0x0104 therefore means "not fully applied",
  // not "nothing changed".
  EXPECT_EQ(routing_get_next(10).type, ROUTE_ETH);
  EXPECT_EQ(routing_get_next(11).type, ROUTE_NONE);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ci_get16(&q[0].cmd), 0x0104);

  ci_msg_t empty = frame(0x0101, 3, kOwn, 0);
  ci_serve_command(&empty);
  q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ci_get16(&q[0].cmd), 0x0103) << "an empty list is applied";

  // A type 1 route for another PID is stored; the command layer cannot use it.
  ci_msg_t local = frame(0x0101, 3, kOwn, 12);
  ci_put32(local.data, 12);
  ci_put32(local.data + 4, ROUTE_LOCAL);
  ci_serve_command(&local);
  EXPECT_EQ(routing_get_next(12).type, ROUTE_LOCAL);
  // Takes the answer to the list out of the queue.
  queued();
  ci_msg_t to12 = frame(0x0105, kOwn, 12);
  EXPECT_EQ(comint_put_cmd(&to12, 0), 0);
  EXPECT_EQ(lastError(), 101u);
}

TEST_F(Comint, BounceSwapsPidsAndHandles) {
  // The sender puts its return key in handleA and gets it back in handleB, with the payload
  // unchanged. That is what lets the 0x0106 handler find the registered bounce callback on the
  // sender's side.
  ci_msg_t m = frame(0x0105, 3, kOwn, 4, 0x4B4B4B4B, 0);
  memcpy(m.data, "ping", 4);
  ci_serve_command(&m);
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ci_get16(&q[0].cmd), 0x0106);
  EXPECT_EQ(ci_get16(&q[0].srcPid), kOwn);
  EXPECT_EQ(ci_get16(&q[0].dstPid), 3);
  EXPECT_EQ(ci_get32(&q[0].handleA), 0u);
  EXPECT_EQ(ci_get32(&q[0].handleB), 0x4B4B4B4Bu);
  EXPECT_EQ(ci_get16(&q[0].length), 4);
  EXPECT_EQ(memcmp(q[0].data, "ping", 4), 0);
}

// ---- the task: pass-on failures and dispatch
TEST(ComintTask, PassedOnFramesWithoutRouteGive101Then103) {
  // Does its own set-up, since it starts the real task. By default gtest runs suite after suite,
  // so the Comint tests further down also run before this one; they read the queue themselves and
  // would compete with the task for its frames.
  logtapInit();
  app_pid = kOwn;
  comint_testReset();
  routing_ini();
  comint_testForceStatus(1);
  ASSERT_EQ(comint_ini(), 1);
  ci_msg_t m = frame(0x0105, kOwn, 9);
  ASSERT_EQ(comint_put_cmd(&m, 1), 1);
  // The task works in parallel, so the test polls in 1 ms steps for about 5 s at most and goes on
  // as soon as both errors are there.
  for (int i = 0; i < 5000 && comint_error_count() < 2; i++) usleep(1000);
  ASSERT_EQ(comint_error_count(), 2u);
  // One lost frame gives two records: 101 from the command layer, which finds no usable route,
  // then 103 for the pass-on that failed.
  EXPECT_EQ(comint_error_record(0).code, 101u);
  EXPECT_EQ(comint_error_record(1).code, 103u);
  // The same with a local route to another PID.
  routing_entry_t local{ROUTE_LOCAL, 0};
  ASSERT_EQ(routing_set_table_entries(&local, 9, 9), 1);
  ASSERT_EQ(comint_put_cmd(&m, 1), 1);
  for (int i = 0; i < 5000 && comint_error_count() < 4; i++) usleep(1000);
  ASSERT_EQ(comint_error_count(), 4u);
  EXPECT_EQ(comint_error_record(2).code, 101u);
  EXPECT_EQ(comint_error_record(3).code, 103u);
  // A frame for the own PID is served: the bounce answer to PID 9 fails the same way.
  ci_msg_t b = frame(0x0105, 9, kOwn);
  ASSERT_EQ(comint_put_cmd(&b, 1), 1);
  // Two more errors are expected, records 4 and 5. The request itself is served without one; its
  // answer goes through the queue to the task, which cannot pass it on to PID 9.
  for (int i = 0; i < 5000 && comint_error_count() < 6; i++) usleep(1000);
  ASSERT_EQ(comint_error_count(), 6u);
  EXPECT_EQ(errField(comint_error_record(5).cmd), 0x0106);
}

// ---- socket registry
TEST(BcSocket, RegistryLimitsClosesOnceAndClosesAllAtExit) {
  logtapInit();
  logtapDrain();
  // A registry of its own, so the count starts empty and the limit is reached after exactly
  // BCSOCKET_MAX sockets.
  bcSocket reg;
  std::vector<int> fds;
  for (int i = 0; i < BCSOCKET_MAX; i++) {
    int fd = reg.get_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  EXPECT_EQ(reg.get_socket(AF_INET, SOCK_DGRAM, 0), -1);
  EXPECT_EQ(logtapCount(logtapDrain(), "bcSocket::get_socket(): maximum socket reached, no socket given"), 1);
  EXPECT_EQ(reg.close_socket(fds[7]), 0);
  // The second close of one descriptor closes nothing.
  errno = 0;
  // After the first close the system may give the same number to another descriptor. The registry
  // therefore refuses a number it no longer holds, with errno 9 (EBADF), instead of closing it.
  EXPECT_EQ(reg.close_socket(fds[7]), -1);
  EXPECT_EQ(errno, 9);
  EXPECT_EQ(logtapCount(logtapDrain(), "invalid file descriptor"), 1);
  fds[7] = reg.get_socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fds[7], 0) << "a place is free again";
  // Leave three open, close the rest; the exit closes the three.
  std::vector<int> open3(fds.end() - 3, fds.end());
  // Written as i + 3 < size, because size() - 3 is unsigned and would wrap around for fewer than
  // three entries.
  for (size_t i = 0; i + 3 < fds.size(); i++) ASSERT_EQ(reg.close_socket(fds[i]), 0);
  EXPECT_EQ(reg.count(), 3);
  logtapDrain();
  reg.shutdownAll();
  EXPECT_TRUE(reg.isShutdown());
  EXPECT_EQ(logtapCount(logtapDrain(), "bcSocket shutdown - closing 3 pending sockets"), 1);
  // F_GETFD fails on a closed descriptor, so -1 shows that the sockets were really closed and not
  // just dropped from the registry.
  for (int fd : open3) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "closed";
}

}  // namespace

// ---- stand-in handlers of other subsystems, reached through the dispatcher
#include "modules/lap/lap.h"
#include "modules/meas/seram.h"

namespace {

TEST_F(Comint, VersionRequestAnswersTheEpkWithThePositionTag) {
  struct Case {
    uint16_t own;
    std::string prefix;
  } cases[] = {{41, "FR"}, {47, "GB"}, {40, "FL"}, {39, ""}, {kOwn, ""}};
  for (const Case& c : cases) {
    // The tag depends on the own PID, so the test takes on each node's PID in turn and addresses
    // the request to it.
    app_pid = c.own;
    ci_msg_t m = frame(0x0F00, 3, c.own, 0, 0x99, 0);
    ci_serve_command(&m);
    auto q = queued();
    ASSERT_EQ(q.size(), 1u) << c.own;
    EXPECT_EQ(ci_get16(&q[0].cmd), 0x0F01);
    EXPECT_EQ(ci_get16(&q[0].dstPid), 3);
    // Unlike the bounce answer, this one does not return the requester's handle: 0x99 was sent and
    // 0 comes back.
    EXPECT_EQ(ci_get32(&q[0].handleB), 0u);
    ASSERT_EQ(ci_get16(&q[0].length), 32);
    // The answer is 32 bytes long with at most 31 characters of text. A tag and its space take 3
    // of them, which leaves 28 for the EPK; a longer one is cut.
    std::string want = ((c.prefix.empty() ? "" : c.prefix + " ") + seramGetEPKPtr()).substr(0, 31);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q[0].data), strnlen((const char*)q[0].data, 32)), want);
  }
}

TEST_F(Comint, LapSignalStoresTheTimeStampOfLapEventsAndUpdates) {
  // Sends a lap record of 16 bytes: the flag at offset 0, the time stamp at 4, then 9000 at 8 and
  // two 16-bit values at 12 and 14. The length can be given separately to make the frame too
  // short.
  auto lap = [](uint32_t flag, uint32_t ts, uint16_t len = 16) {
    ci_msg_t m = frame(0x1200, 3, kOwn, len);
    ci_put32(m.data, flag);
    ci_put32(m.data + 4, ts);
    ci_put32(m.data + 8, 9000);
    ci_put16(m.data + 12, 4);
    ci_put16(m.data + 14, 2);
    ci_serve_command(&m);
  };
  lap(0xFFFFFFFF, 1234);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 1234u);
  lap(0xFFFFFFFE, 55);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 1234u) << "a periodic status keeps it";
  lap(0xFFFFFFFD, 77);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 77u);
  lap(0xFFFFFFFF, 88, 15);
  EXPECT_EQ(laptrigger_getLapTimeStamp(), 77u) << "a short frame is ignored";

  // 0x1203: the master record to all nodes, at most once per 5.9 s.
  laptrigger_testReset();
  // These arguments come back in the record below: 90.0 as 9000, in hundredths, and 4 and 2 in the
  // last two fields.
  laptrigger_init(4, 2, 90.0f);
  // Three requests in quick succession fall within the 5.9 s, so only the first is answered.
  for (int i = 0; i < 3; i++) {
    ci_msg_t m = frame(0x1203, 3, kOwn);
    ci_serve_command(&m);
  }
  auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(ci_get16(&q[0].cmd), 0x1200);
  EXPECT_EQ(ci_get16(&q[0].dstPid), CI_PID_ALL);
  // The record carries the periodic flag, with which a receiver keeps its stored lap time stamp,
  // as the second call of lap above shows.
  EXPECT_EQ(ci_get32(q[0].data), 0xFFFFFFFEu);
  EXPECT_EQ(ci_get32(q[0].data + 4), 0u);
  EXPECT_EQ(ci_get32(q[0].data + 8), 9000u);
  EXPECT_EQ(ci_get16(q[0].data + 12), 4);
  EXPECT_EQ(ci_get16(q[0].data + 14), 2);
}

TEST_F(Comint, PageSetChangeOnlyForAnotherName) {
  // The payload stays zeroed, and the handler takes this name as the active one, so no restart
  // follows.
  ci_msg_t same = frame(0x1600, 3, kOwn, 16);
  ci_serve_command(&same);
  EXPECT_EQ(logCount("display_pageset_cmd(): received active pageset '' -> ignored"), 1);
  ci_msg_t other = frame(0x1600, 3, kOwn, 16);
  // Copies 16 of the 18 characters, so the name fills the field without a NUL. The handler must
  // stop at 16 by itself, and the log line shows the name ending in 67.
  memcpy(other.data, "PAGESET_0123456789", 16);  // not terminated
  ci_serve_command(&other);
  auto lines = logtapDrain();
  EXPECT_EQ(logtapCount(lines, "display_pageset_cmd(): received pageset 'PAGESET_01234567'"), 1);
  EXPECT_EQ(logtapCount(lines, "startPostrun"), 1) << "the restart is asked for (no process frame here)";
}

}  // namespace
