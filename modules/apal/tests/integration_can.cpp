// CAN access layer and mailbox API on the kernel's CAN service of this process, with
// frames put on the bus as another node would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/apal/can_ucp.h"
#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Exercises CAN registration, polling, sending and bit timing, then the mailbox calls built on
// them, against a kernel running inside the test process. Frames placed on the shared bus are
// routed by the kernel into a queue, and canPoll_1ms hands them to callbacks that record into
// g_rx. Each test starts with a fresh kernel and an empty record. A test must wait in delivered()
// before polling, because routing runs alongside it.
std::string g_dir;

// One callback call as recorded by onFrame; of the payload only the first byte is kept, enough to
// tell frames apart.
struct Rx {
  uint32_t arg, id, dlc;
  uint8_t format;
  uint8_t first;
};
std::vector<Rx> g_rx;
void onFrame(uint32_t arg, uint32_t id, uint8_t format, uint32_t dlc, uint8_t* data) {
  g_rx.push_back(Rx{arg, id, dlc, format, data[0]});
}

class Can : public ::testing::Test {
 protected:
  void SetUp() override {
    // Directory, namespace and tick mode are set up once per process, by the first test to run.
    if (g_dir.empty()) {
      char dir[] = "/tmp/wox-can-test-XXXXXX";
      ASSERT_NE(mkdtemp(dir), nullptr);
      g_dir = dir;
      setenv("WOX_DEVICE_DIR", dir, 1);
      woxJoinNamespace("cantest");
      setenv("WOX_TICK_MODE", "manual", 1);
    }
    // Must follow the setenv calls so that the manual tick mode is picked up.
    rtosSettingsReload();
    kernelInit();
    logtapInit();
    logtapDrain();
    g_rx.clear();
    bus_ = canbusAttach();
    ASSERT_NE(bus_, nullptr);
    // Marks this fixture's frames as coming from a different sender than the kernel.
    token_ = canbusNewToken();
    // Needs the kernel started above, which provides the receive queue that this call opens.
    ASSERT_EQ(RtpManUsrCan_Init(), 1u);
  }
  void TearDown() override {
    // Clears an armed failure that a test did not use up, so it cannot hit the next test.
    rtosFailPointClear();
    kernelResetForTest();
    canbusDetach(bus_);
    shmUnlink(CANBUS_SHM_NAME);
    msgQUnlink("/msgQ_RX_Can_0");
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  }
  // A frame from another node of the bus.
  void put(uint32_t node, uint32_t id, std::vector<uint8_t> data, uint8_t ext = 0, uint8_t fd = 0) {
    canbus_frame_t f;
    memset(&f, 0, sizeof f);
    f.node = node;
    f.id = id;
    f.ext = ext;
    f.fd = fd;
    // The frame carries the fixture's own token, as a foreign node's would.
    f.sender = token_;
    for (uint8_t b : data) f.data[f.len++] = b;
    ASSERT_TRUE(canbusSend(bus_, &f));
    want_++;
  }
  // Waits until the kernel has queued every frame put so far (n routes each).
  bool delivered(uint64_t n) {
    // Counts routed frames since the kernel started, with dropped ones included so that a full
    // queue cannot hang the wait. Gives up after about 5 s. A frame without a registration is not
    // counted.
    for (int i = 0; i < 5000; i++) {
      kernel_can_stats_t st;
      kernelCanStats(&st);
      if (st.delivered + st.dropped >= n) return true;
      usleep(1000);
    }
    return false;
  }
  // Empties the reader without waiting, so it returns only frames already on the bus.
  std::vector<canbus_frame_t> sentFrames(canbus_reader_t* r) {
    std::vector<canbus_frame_t> out;
    canbus_frame_t f;
    while (canbusRecv(r, &f, 0) == 1) out.push_back(f);
    return out;
  }
  canbus_t* bus_ = nullptr;
  uint64_t token_ = 0;
  uint64_t want_ = 0;
};

TEST_F(Can, RegistrationLimitsAndRefusals) {
  // Only interfaces 0 and 1 exist. The two calls report differently: receive gives 0 or 1 for
  // success or failure, transmit gives the slot number or -1.
  EXPECT_EQ(canRegisterRxFunc(2, 0, 0x100, onFrame, 0), 1u);
  EXPECT_EQ(canRegisterTxFunc(2, 0, 0x100, 8, 0), -1);
  auto logs = logtapDrain();
  EXPECT_EQ(logtapCount(logs, "canRegisterRxFunc: interface number too big 2"), 1);
  EXPECT_EQ(logtapCount(logs, "canRegisterTxFunc: interface number too big 2"), 1);

  // A registration the kernel refuses keeps its slot for the next one.
  rtosFailPointArm("syscall.2696", 1);
  EXPECT_EQ(canRegisterRxFunc(0, 0, 0x123, onFrame, 5), 1u);
  // The refused request was not counted, so the next registration lands in slot 0 again.
  EXPECT_EQ(canRxReqCnt, 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "canRegisterRxFunc: could not register rxfunc for 0x123"), 1);
  EXPECT_EQ(canRegisterRxFunc(0, 0, 0x124, onFrame, 6), 0u);
  EXPECT_EQ(rxReqMem[0].id, 0x124u);
  put(0, 0x124, {7});
  ASSERT_TRUE(delivered(1));
  canPoll_1ms();
  ASSERT_EQ(g_rx.size(), 1u);
  // The value 6 given at registration comes back, which shows the second request and not the
  // refused one was served.
  EXPECT_EQ(g_rx[0].arg, 6u);

  // Slot 0 is taken, so this fills the rest. The modulo binds first and keeps ids within 0x200 to
  // 0x6FF, inside the 11-bit range.
  for (int i = 1; i < CAN_MAX_REQ; i++) ASSERT_EQ(canRegisterRxFunc(1, 0, 0x200 + i % 0x500, onFrame, i), 0u) << i;
  logtapDrain();
  EXPECT_EQ(canRegisterRxFunc(0, 0, 0x100, onFrame, 0), 1u);
  EXPECT_EQ(logtapCount(logtapDrain(), "canRegisterRxFunc: too many requests"), 1);
  // The same id may be registered repeatedly; each call gets its own transmit slot until the table
  // is full.
  for (int i = 0; i < CAN_MAX_REQ; i++) ASSERT_EQ(canRegisterTxFunc(0, 0, 0x300, 8, 0), i);
  EXPECT_EQ(canRegisterTxFunc(0, 0, 0x300, 8, 0), -1);
}

TEST_F(Can, PollDrainsTheQueueAndCountsFramesOfSlotsWithoutCallback) {
  canPoll_1ms();  // empty queue: nothing happens
  EXPECT_TRUE(g_rx.empty());
  ASSERT_EQ(canRegisterRxFunc(0, 0, 0x100, onFrame, 100), 0u);
  ASSERT_EQ(canRegisterRxFunc(1, 255, 0x1ABCDE, onFrame, 101), 0u);
  ASSERT_EQ(canRegisterRxFunc(1, 0, 0x300, nullptr, 0), 0u);  // counted, no callback
  // The counters live in a page shared by the whole process, so the test compares against their
  // starting values.
  uint32_t cnt0 = seramSignalPage.can_ReceiveCnt[0], cnt1 = seramSignalPage.can_ReceiveCnt[1];
  for (int i = 0; i < 30; i++) put(0, 0x100, {(uint8_t)i});
  put(1, 0x1ABCDE, {0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 1, 1);
  put(1, 0x300, {1});
  put(0, 0x101, {1});  // not registered: the kernel does not route it
  // 33 frames were sent, but the one for 0x101 has no route: 30 + 1 + 1 = 32.
  ASSERT_TRUE(delivered(32));
  canPoll_1ms();
  // One fewer than the 32 queued, because the frame for 0x300 has no callback.
  ASSERT_EQ(g_rx.size(), 31u) << "32 queued frames are dispatched in one call";
  for (int i = 0; i < 30; i++) EXPECT_EQ(g_rx[i].first, i);
  EXPECT_EQ(g_rx[30].arg, 101u);
  EXPECT_EQ(g_rx[30].id, 0x1ABCDEu);
  EXPECT_EQ(g_rx[30].format, 255);
  EXPECT_EQ(g_rx[30].dlc, 9u);  // the FD length code of 12 bytes
  EXPECT_EQ(seramSignalPage.can_ReceiveCnt[0], cnt0 + 30);
  // Counts both frames of node 1, including the one without a callback.
  EXPECT_EQ(seramSignalPage.can_ReceiveCnt[1], cnt1 + 2);

  // A message naming no registration is dropped; the loop goes on.
  MSG_Q_ID q = msgQOpen("/msgQ_RX_Can_0", 32, 72, 0, 0, nullptr);
  // A second handle on the kernel's queue lets the test inject messages that the kernel would not
  // produce.
  ASSERT_NE(q, MSG_Q_ID_NULL);
  canRxQueueMsg_t m;
  memset(&m, 0, sizeof m);
  m.slot = 999;
  ASSERT_EQ(msgQSend(q, (const char*)&m, sizeof m, NO_WAIT, 0), OK);
  m.slot = 0;
  m.dlc = 65;  // no frame has it: dropped
  ASSERT_EQ(msgQSend(q, (const char*)&m, sizeof m, NO_WAIT, 0), OK);
  m.dlc = 1;
  m.data[0] = 77;
  ASSERT_EQ(msgQSend(q, (const char*)&m, sizeof m, NO_WAIT, 0), OK);
  canPoll_1ms();
  // Three messages were injected but only the last, with a valid slot and DLC, reaches the
  // callback: 31 + 1.
  ASSERT_EQ(g_rx.size(), 32u);
  EXPECT_EQ(g_rx[31].first, 77);
  EXPECT_EQ(logtapCount(logtapDrain(), "canPoll_1ms: message with DLC 65 dropped"), 1);
  msgQClose(q);
}

TEST_F(Can, SendsAreCheckedBeforeTheKernelReadsTheCallersData) {
  // The reader is attached before the first send, so it sees every frame of this test.
  canbus_reader_t r;
  canbusReaderInit(&r, bus_, 0);
  int32_t h = canRegisterTxFunc(1, 0, 0x7E8, 8, 0);
  // Extended id with the FD flag and length code 15, which stands for 64 bytes.
  int32_t hFd = canRegisterTxFunc(0, 1, 0x1234567, 15, 1);
  ASSERT_EQ(h, 0);
  uint8_t data[80] = {0x11, 0x22, 0x33};
  // Of the nine sends below, three are valid: these first two and the canSend with 2 bytes.
  canTxMsg((uint32_t)h, 3, data);
  canTxMsg((uint32_t)hFd, 64, data);
  canTxMsg((uint32_t)hFd, 65, data);        // refused here
  canTxMsg((uint32_t)h, 9, data);           // the kernel refuses a classic 9
  canTxMsg((uint32_t)-1, 1, data);          // a failed registration
  canTxMsg(2, 1, data);                     // never registered
  canSend(0, 0x55, 0, 2, data, 0, 0);
  canSend(0, 0x55, 0, 200, data, 0, 1);     // refused here
  canSend(3, 0x55, 0, 1, data, 0, 0);       // the kernel refuses node 3
  auto logs = logtapDrain();
  EXPECT_EQ(logtapCount(logs, "CanTxMsg: length 65 refused for message 1"), 1);
  // The number logged is the message slot for canTxMsg, while canSend logs the interface, hence
  // the 3 further down.
  EXPECT_EQ(logtapCount(logs, "CanTxMsg: Send Error 0"), 1);
  EXPECT_EQ(logtapCount(logs, "CanTxMsg: Sending unregistered message: -1"), 1);
  EXPECT_EQ(logtapCount(logs, "CanTxMsg: Sending unregistered message: 2"), 1);
  EXPECT_EQ(logtapCount(logs, "canSend: length 200 refused on interface 0"), 1);
  EXPECT_EQ(logtapCount(logs, "CanTxMsg: Send Error 3"), 1);
  auto f = sentFrames(&r);
  // No refused send may leave a frame on the bus, not even a shortened one.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].node, 1u);
  EXPECT_EQ(f[0].id, 0x7E8u);
  EXPECT_EQ(f[0].len, 3);
  EXPECT_EQ(f[1].ext, 1);
  EXPECT_EQ(f[1].fd, 1);
  EXPECT_EQ(f[1].len, 64);
  EXPECT_EQ(f[2].id, 0x55u);
}

TEST_F(Can, LengthTableAndNodeStates) {
  // Indexed by length code. Codes up to 8 equal the byte count, 9 to 15 are the FD steps, and 16
  // checks that a code beyond the table gives 0.
  const uint32_t lens[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64, 0};
  for (uint32_t d = 0; d <= 16; d++) EXPECT_EQ(canDLC2length(d), lens[d]) << d;
  EXPECT_EQ(canDLC2length(0xFFFFFFFF), 0u);
  RtpManUsrCan_ReportNodeStatus(1, 3);
  // Node 2 does not exist: the report must be ignored, and reading its state gives 255.
  RtpManUsrCan_ReportNodeStatus(2, 9);
  EXPECT_EQ(canBusState(1), 3);
  EXPECT_EQ(canBusState(0), 0);
  EXPECT_EQ(canBusState(2), 255);
  EXPECT_EQ(seramSignalPage.can_NodeState[1], 3);
}

TEST_F(Can, BitTimingComesFromTheCalibrationAndTheKernelReportsItBack) {
  ASSERT_EQ(seramDataPage.CAN_BAUDRATES[0], 1000u) << "kbit/s";
  EXPECT_FLOAT_EQ(seramDataPage.CAN_SAMPLEPOINT[0], 75.0f);
  seramDataPage.CAN_SAMPLEPOINT[1] = 87.5f;
  seramDataPage.CAN_SJW[1] = 3;
  EXPECT_EQ(can_CtrlInit(), 1);
  EXPECT_FLOAT_EQ(seramSignalPage.can_samplepoint[0], 75.0f);
  EXPECT_EQ(seramSignalPage.can_sjw[0], 1);
  // 87.5 % of 20 quanta is 17.5, which cannot be set; 18 is used, giving 90 %. That leaves 2
  // quanta for phase segment 2, which in turn limits the jump width of 3 to 2.
  EXPECT_FLOAT_EQ(seramSignalPage.can_samplepoint[1], 90.0f);  // 18 of 20 quanta
  EXPECT_EQ(seramSignalPage.can_sjw[1], 2);  // limited to the 2 quanta of phase segment 2
  kernel_can_stats_t st;
  kernelCanStats(&st);
  EXPECT_TRUE(st.active);

  // A bit rate the controller cannot make fails that node; CAN is still activated.
  kernelResetForTest();
  // A new kernel forgets the first activation, so the active flag below can only come from the
  // next can_CtrlInit.
  kernelInit();
  seramDataPage.CAN_BAUDRATES[1] = 3;
  EXPECT_EQ(can_CtrlInit(), 0);
  EXPECT_EQ(logtapCount(logtapDrain(),
                        "can_setBaudrate: could not initialize node 1 with baudrate 3 samplepoint: 87.500000 swj: 3"),
            1);
  kernelCanStats(&st);
  EXPECT_TRUE(st.active);
  // Restores a valid rate so that the activation is the only step left to fail.
  seramDataPage.CAN_BAUDRATES[1] = 1000;
  rtosFailPointArm("syscall.2702", 1);
  EXPECT_EQ(can_CtrlInit(), 1) << "the activation does not change the result";
  EXPECT_EQ(logtapCount(logtapDrain(), "can_activate: could not activate can"), 1);
}

TEST_F(Can, WithoutTheQueueRegistrationsWorkAndThePollFindsNothing) {
  // Leaves one transmit registration behind, so the count of 0 below shows that RtpManUsrCan_Init
  // clears the table even when it fails.
  ASSERT_EQ(canRegisterTxFunc(0, 0, 0x10, 8, 0), 0);
  kernelResetForTest();  // the kernel takes its queue away
  EXPECT_EQ(RtpManUsrCan_Init(), 0u);
  EXPECT_EQ(logtapCount(logtapDrain(), "can_rtp_init: could not open queue /msgQ_RX_Can_0"), 1);
  EXPECT_EQ(canTxReqCnt, 0u);
  // Registering does not depend on this process having the queue open; only the poll does.
  EXPECT_EQ(canRegisterRxFunc(0, 0, 0x10, onFrame, 0), 0u);  // the kernel makes the route
  canPoll_1ms();
  EXPECT_TRUE(g_rx.empty());
}

// ---------------------------------------------------------------- mailbox API

class Ucp : public Can {
 protected:
  // The base set-up goes first because the mutex and mailboxes need the kernel and an initialised
  // CAN layer.
  void SetUp() override {
    Can::SetUp();
    ucp2ResetForTest();
    ASSERT_EQ(ucp2ActivateMutex(), 1u);
  }
};

TEST_F(Ucp, MailboxesReportNewFramesOnce) {
  // Mailbox interfaces count from 1, so 0 and 3 are refused, and 1 and 2 stand for bus nodes 0 and
  // 1.
  EXPECT_EQ(ucp2RegisterRxMsg(0, 0, 0x100), -1);
  EXPECT_EQ(ucp2RegisterRxMsg(3, 0, 0x100), -1);
  int32_t mb = ucp2RegisterRxMsg(1, 0, 0x100);
  int32_t mbFd = ucp2RegisterRxMsgFD(2, 255, 0x1000);
  ASSERT_EQ(mb, 0);
  ASSERT_EQ(mbFd, 1);
  ucp2Msg_t m;
  // Filled with a pattern so that the zero checked below must have been written by ucp2GetMsg.
  memset(&m, 0xEE, sizeof m);
  uint8_t isNew = 9;
  ucp2GetMsg(mb, &m, &isNew);
  EXPECT_EQ(isNew, 0);
  EXPECT_EQ(m.data[0], 0);
  put(0, 0x100, {1, 2, 3});
  put(1, 0x1000, std::vector<uint8_t>(32, 0x5A), 1, 1);
  ASSERT_TRUE(delivered(2));
  canPoll_1ms();
  ucp2GetMsg(mb, &m, &isNew);
  EXPECT_EQ(isNew, 1);
  EXPECT_EQ(m.id, 0x100u);
  EXPECT_EQ(m.dlc, 3);
  EXPECT_EQ(m.data[2], 3);
  // Reading takes away the new mark but not the data.
  ucp2GetMsg(mb, &m, &isNew);
  EXPECT_EQ(isNew, 0);
  EXPECT_EQ(m.data[2], 3) << "the same data again";

  ucp2MsgFD_t fd;
  memset(&fd, 0, sizeof fd);
  ucp2GetMsgFD(mbFd, &fd, &isNew);
  EXPECT_EQ(isNew, 1);
  EXPECT_EQ(fd.kind, 1);
  // On receive, dlc is the length code, 13 for 32 bytes, and length is the byte count.
  EXPECT_EQ(fd.dlc, 13);
  EXPECT_EQ(fd.length, 32);
  EXPECT_EQ(fd.data[31], 0x5A);
  EXPECT_EQ(fd.data[32], 0);

  // Invalid mailbox numbers zero the data and leave the flag alone.
  memset(&m, 0xEE, sizeof m);
  // 9 is neither of the flag's real values, so any write to it would show.
  isNew = 9;
  ucp2GetMsg(UCP2_MAX_MSGS, &m, &isNew);
  EXPECT_EQ(isNew, 9);
  EXPECT_EQ(m.data[7], 0);
  memset(&fd, 0xEE, sizeof fd);
  ucp2GetMsgFD(-1, &fd, &isNew);
  EXPECT_EQ(isNew, 9);
  EXPECT_EQ(fd.data[63], 0);
}

TEST_F(Ucp, SendingGoesStraightToTheBusAndAClassicRecordHoldsEightBytes) {
  canbus_reader_t r;
  canbusReaderInit(&r, bus_, 0);
  ucp2Msg_t m = {0, 2, 0x321, {9, 8, 7, 6, 5, 4, 3, 2}};
  // Interface 2 sends on node 1, as checked below; interfaces 0 and 3 do nothing.
  ucp2SendMsg(0, 2, &m);
  ucp2SendMsg(0, 0, &m);  // nothing
  ucp2SendMsg(0, 3, &m);  // nothing
  m.dlc = 9;
  ucp2SendMsg(0, 1, &m);  // refused: would read past the record
  // The id is logged in decimal: 0x321 is 801.
  EXPECT_EQ(logtapCount(logtapDrain(), "ucp2SendMsg(): length 9 refused IF:1 MSG:801"), 1);
  ucp2MsgFD_t fd;
  memset(&fd, 0, sizeof fd);
  fd.kind = 15;
  fd.format = 1;
  fd.fd = 1;
  // For sending, dlc holds the byte count, not the length code that a received record carries.
  fd.dlc = 48;
  fd.id = 0x123456;
  fd.data[47] = 0x47;
  ucp2SendMsgFD(0, 1, &fd);
  auto f = sentFrames(&r);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].node, 1u);
  EXPECT_EQ(f[0].id, 0x321u);
  EXPECT_EQ(f[0].len, 2);
  EXPECT_EQ(f[0].data[1], 8);
  EXPECT_EQ(f[1].node, 0u);
  EXPECT_EQ(f[1].len, 48);
  EXPECT_EQ(f[1].data[47], 0x47);
  EXPECT_EQ(ucp2RegisterTxMsg(), 0);
}

TEST_F(Ucp, TheMailboxTableIsBoundedAndARefusedRegistrationStillTakesAMailbox) {
  rtosFailPointArm("syscall.2696", 1);
  // The mailbox number is returned although the kernel refused the route, so callers learn of the
  // failure only from the log. The next registration therefore gets mailbox 1.
  EXPECT_EQ(ucp2RegisterRxMsg(1, 0, 0x77), 0);
  EXPECT_EQ(logtapCount(logtapDrain(), "ucp2RegisterRxMsg(): Error registering CAN MESSAGE IF:1 MSG:119"), 1);
  // The mask keeps each id within 11 bits, however large the table is.
  for (int i = 1; i < UCP2_MAX_MSGS; i++) ASSERT_EQ(ucp2RegisterRxMsgFD(2, 0, (uint32_t)(i & 0x7FF)), i);
  logtapDrain();
  EXPECT_EQ(ucp2RegisterRxMsg(1, 0, 0x100), -1);
  EXPECT_EQ(logtapCount(logtapDrain(), "ucp2RegisterRxMsg(): Too many UCP Messages"), 1);
}

// Built on Can rather than Ucp, whose set-up would already have activated the mutex.
TEST_F(Can, AFailedMutexActivationLeavesTheMailboxesUnlocked) {
  ucp2ResetForTest();
  rtosFailPointArm("rtos.sem", 1);
  EXPECT_EQ(ucp2ActivateMutex(), 0u);
  EXPECT_EQ(logtapCount(logtapDrain(), "Activation of UCP Mutex failed, in multicore, CAN transfers are not protected"),
            1);
  uint8_t data[8] = {4};
  // Feeds mailbox 3 directly, without bus or registration, to show that storing and reading still
  // work when no mutex exists.
  ucp2RxMsgProcessor(3, 0x10, 0, 1, data);
  ucp2Msg_t m;
  uint8_t isNew = 0;
  ucp2GetMsg(3, &m, &isNew);
  EXPECT_EQ(isNew, 1);
  EXPECT_EQ(m.data[0], 4);
}

}  // namespace
