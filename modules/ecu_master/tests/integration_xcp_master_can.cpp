// XCP master on the simulated CAN bus, with the test answering as the slave: the start
// goes without GET_DAQ_PROCESSOR_INFO, a Motorola slave's WRITE_DAQ carries the address
// high byte first, and its DTO value bytes land reversed in the slot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/apal/can.h"
#include "modules/ecu_master/ecu_master.h"
#include "modules/ecu_master/tests/ecu_test_env.h"
#include "modules/meas/seram.h"
#include "modules/raster/tests/logtap.h"
#include "modules/rtp/appman.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The test itself steps the state machine: each command is taken from the bus, answered and fed
// back until the start is complete. It then sends one DTO and runs the DAQ queue by hand.
TEST(XcpMasterCan, MotorolaSlaveStartsAndDeliversReversedValues) {
  ASSERT_NO_FATAL_FAILURE(ecuTestSetUp("xcpmrcan"));
  memset(&seramDataPage, 0, sizeof seramDataPage);
  auto& p = seramDataPage;
  // After the memset every entry reads 0, which is a valid configuration index. 0xFF takes all of
  // them out, so only the entries set to 0 below take part.
  for (int k = 0; k < XCPMR_DAQ_CFGS; k++) p.CfgMat_XcpMr_DAQ_MRID[k] = 0xFF;
  for (int c = 0; c < XCPMR_CHANNELS; c++) {
    p.CfgMat_XcpMr_CHAN_DAQ[c] = 0xFF;
    p.CfgMat_XcpMr_CHAN_TIMEOUT[c] = 0xFFFFFFFFu;
  }
  p.CfgMat_XcpMr_TransportLayer[0] = 1;
  p.CfgMat_XcpMr_CANINTF[0] = 0;
  p.CfgMat_XcpMr_CMD_CANID[0] = 0x640;
  p.CfgMat_XcpMr_CMDRET_CANID[0] = 0x641;
  p.CfgMat_XcpMr_BIGENDIAN[0] = 1;
  p.CfgMat_XcpMr_DAQ_MRID[0] = 0;
  p.CfgMat_XcpMr_DAQ_ODT_NUM[0] = 2;
  p.CfgMat_XcpMr_DAQ_CANID[0] = 0x650;
  p.CfgMat_XcpMr_CHAN_ADR[0] = 0x12345678;
  p.CfgMat_XcpMr_CHAN_SIZE[0] = 4;
  p.CfgMat_XcpMr_CHAN_DAQ[0] = 0;

  canbus_t* bus = canbusAttach();
  ASSERT_NE(bus, nullptr);
  uint64_t token = canbusNewToken();
  canbus_reader_t rd{};
  canbusReaderInit(&rd, bus, token);
  auto sendFrame = [&](uint32_t id, const Bytes& d) {
    canbus_frame_t f;
    // Zeroed first so that bytes past the payload's length are defined.
    memset(&f, 0, sizeof f);
    f.id = id;
    f.len = (uint8_t)d.size();
    memcpy(f.data, d.data(), d.size());
    f.sender = token;
    // A failure here returns from the lambda only: the frame is not sent and the test goes on,
    // marked as failed.
    ASSERT_TRUE(canbusCheckFrame(&f));
    canbusSend(bus, &f);
  };

  xcpmr_inst_t* in = xcpmr_newInstance(0);
  ASSERT_EQ(xcpmr_handler_ini(in), 0);
  std::vector<Bytes> cmds;
  for (int guard = 0; guard < 100; guard++) {
    int r = xcpmr_statemachine_send(in);
    if (r == -1) break;
    // Nothing went out in this step, so waiting for a frame would fail the test.
    if (r == 0) continue;
    canbus_frame_t f{};
    bool got = false;
    for (int i = 0; i < 5000 && !got; i++) {
      canPoll_1ms();
      // Frames with another identifier are read and dropped; only the command identifier ends the
      // wait.
      got = canbusRecv(&rd, &f, 1000000) == 1 && f.id == 0x640;
    }
    ASSERT_TRUE(got) << "command frame " << cmds.size();
    cmds.emplace_back(f.data, f.data + f.len);
    // DISCONNECT gets no answer. Reporting the time-out at once moves the machine on to CONNECT.
    if (f.data[0] == 0xFE) {
      xcpmr_noReplyTimeout(in);
      continue;
    }
    // The answer to START_STOP_DAQ_LIST (0xDE) gives 0x20 as the first PID, which the DTO below
    // must carry to be matched to ODT 0.
    sendFrame(0x641, f.data[0] == 0xDE ? Bytes{0xFF, 0x20} : Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0});
    uint8_t reply[256];
    bool replied = false;
    for (int i = 0; i < 5000 && !replied; i++) {
      canPoll_1ms();
      replied = xcpmr_takeReplyForTest(in, reply) >= 0;
      if (!replied) usleep(200);
    }
    ASSERT_TRUE(replied);
    ASSERT_GE(xcpmr_statemachine_receive(in, reply, 8), -1);
  }
  EXPECT_EQ(seramSignalPage.xcpmr_status[0], XCPMR_ST_RUNNING);
  // Guards the indexing up to cmds[8].
  ASSERT_GE(cmds.size(), 9u);
  EXPECT_EQ(cmds[3], (Bytes{0xD6})) << "no GET_DAQ_PROCESSOR_INFO on CAN";
  // 0xFF is the bit offset for a whole element, then come size 4 and address extension 0.
  EXPECT_EQ(cmds[8], (Bytes{0xE1, 0xFF, 4, 0, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(cmds[2], (Bytes{0xFD})) << "packets go with their own length";

  // A DTO on the DAQ identifier: PID 0x20, value bytes in Motorola order.
  sendFrame(0x650, {0x20, 0xA1, 0xB2, 0xC3, 0xD4});
  for (int i = 0; i < 5000 && xcpmr_measdata[0].load() != 0xA1B2C3D4u; i++) {
    canPoll_1ms();
    xcpmr_runDaqQueueForTest();
    usleep(200);
  }
  // Checked again because the loop also ends when its 5000 tries run out.
  EXPECT_EQ(xcpmr_measdata[0].load(), 0xA1B2C3D4u);

  xcpmr_deleteInstance(in);
  canbusDetach(bus);
  ecuTestTearDown();
  ecuTestRemoveDir();
}

}  // namespace
