// Radar simulation: the frames of each mode as the transmit path gets them, and the
// fixed scene through the controller's loopback into the radar interface.
#include <unistd.h>

#include <map>

#include "modules/warning/tests/warning_test.h"
#include "platform/board/board_can.h"
#include "platform/board/fpga_bus.h"

using namespace warningtest;

namespace {

// One race-car frame's raw fields, as the radar's layout gives them.
struct Raw {
  int dx, vx, dy, lane, tto, valid, rtg;
};

// Flips the sign bit, then subtracts its weight, which wraps the upper half of the range to
// negative numbers. With 12 bits, 0xEC0 becomes 0x6C0 (1728), minus 2048 gives -320. The value
// must have no bits set above the given width.
int sx(uint32_t v, int bits) { return (int)((v ^ (1u << (bits - 1))) - (1u << (bits - 1))); }

// Fields lie low bits first across the eight bytes: dx in bits 0-11, vx 12-23, dy 24-37, lane
// 38-39, tto 40-49, valid in bit 50 and rtg in 51-63. The scales the tests rely on are 16 per unit
// for dx and vx, 64 for dy, 32 for tto and 256 for rtg.
Raw unpack(const uint8_t* b) {
  return Raw{sx(b[0] | (b[1] & 0xFu) << 8, 12),
             sx((b[1] >> 4) | (uint32_t)b[2] << 4, 12),
             sx(b[3] | (b[4] & 0x3Fu) << 8, 14),
             b[4] >> 6,
             b[5] | (b[6] & 3) << 8,
             (b[6] >> 2) & 1,
             (b[6] >> 3) | b[7] << 5};
}

// The list keeps the sending order, repeats included, while the map holds just the latest data per
// id. A lookup of an id that was not sent throws and so fails the test.
struct Cycle {
  std::vector<uint32_t> ids;
  std::map<uint32_t, std::vector<uint8_t>> frames;
  Raw car(int slot) const { return unpack(frames.at(0x3D3u + (uint32_t)slot).data()); }
  uint8_t oid(int slot) const { return frames.at(0x3D7)[(size_t)slot]; }
};

// Advances the simulation by one step. The targets' positions carry over between calls, so a test
// calls nuvik_simReset() first to get known numbers.
Cycle cycle(uint8_t mode) {
  Cycle c;
  nuvik_simCycle(
      mode,
      [](uint32_t id, const uint8_t* d, void* ctx) {
        auto* cc = static_cast<Cycle*>(ctx);
        cc->ids.push_back(id);
        cc->frames[id] = std::vector<uint8_t>(d, d + 8);
      },
      &c);
  return c;
}

TEST(NuvikSimFrames, FixedSceneInSlotOrder0213WithStatus) {
  nuvik_simReset(2);
  Cycle c = cycle(2);
  EXPECT_EQ(c.ids, (std::vector<uint32_t>{0x3D3, 0x3D4, 0x3D5, 0x3D6, 0x3D7, 0x3D2}));
  struct Want {
    int dx, dy, tto, rtg, lane;
    uint8_t oid;
  } want[4] = {{320, -64, 32, 512, 1, 0x0B}, {960, 64, 128, 768, 2, 0x07}, {640, 0, 16, 256, 1, 0x22},
               {1600, 0, 163, 921, 1, 0x13}};
  for (int k = 0; k < 4; k++) {
    Raw r = c.car(k);
    SCOPED_TRACE(k);
    EXPECT_EQ(r.dx, want[k].dx);
    EXPECT_EQ(r.dy, want[k].dy);
    EXPECT_EQ(r.vx, 0);
    EXPECT_EQ(r.tto, want[k].tto);
    EXPECT_EQ(r.rtg, want[k].rtg);
    EXPECT_EQ(r.lane, want[k].lane);
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(c.oid(k), want[k].oid);
  }
  EXPECT_EQ(c.frames[0x3D7], (std::vector<uint8_t>{0x0B, 0x07, 0x22, 0x13, 0, 0, 0, 0}));
  // 0xD8 read as a signed byte is -40, the temperature the loopback test expects.
  EXPECT_EQ(c.frames[0x3D2], (std::vector<uint8_t>{0xD8, 1, 1, 0, 0, 0, 0, 0}));
}

TEST(NuvikSimFrames, MovingTargetsDistanceValidityAndOrder) {
  nuvik_simReset(1);
  Cycle c = cycle(1);
  // dist 255, 101, 1, 98: slots hold targets 2, 3, 1, 0.
  Raw t0 = c.car(3);
  // Target 0 is at 255, but a signed 12-bit field at 16 per unit ends just below 128, so 127 is
  // sent.
  EXPECT_EQ(t0.dx, 127 * 16);
  EXPECT_EQ(t0.vx, -20 * 16);
  // 127 / 20 = 6.35, times 32 is 203.2, cut to 203.
  EXPECT_EQ(t0.tto, 203);  // 6.35
  EXPECT_EQ(t0.valid, 0);
  EXPECT_EQ(c.car(1).dy, 8 * 64);
  EXPECT_EQ(c.car(2).tto, 1020);  // increment +1: 31.9
  // target 0 becomes valid when its distance falls below 105 (cycle 152: 104)
  for (int i = 2; i <= 150; i++) c = cycle(1);
  bool valid151 = false, valid152 = false;
  c = cycle(1);  // 151: dist 105
  // Slots are reassigned as distances change, so the target is searched for by its distance
  // instead of a fixed slot.
  for (int k = 0; k < 4; k++)
    if (c.car(k).dx == 105 * 16) valid151 = c.car(k).valid;
  c = cycle(1);  // 152: dist 104
  for (int k = 0; k < 4; k++)
    if (c.car(k).dx == 104 * 16 && c.car(k).vx == -320) {
      valid152 = c.car(k).valid;
      EXPECT_EQ(c.oid(k), 0x0B);
    }
  EXPECT_FALSE(valid151);
  EXPECT_TRUE(valid152);

  // At dx 10: target 3 (offset 8) is valid, target 1 (offset 10) is not.
  nuvik_simReset(1);
  // Bit 0 records target 3 and bit 1 target 1. The final check for 3 proves that both came past dx
  // 10, as the loop alone would pass without meeting either.
  int seen = 0;
  for (int i = 1; i <= 200; i++) {
    c = cycle(1);
    for (int k = 0; k < 4; k++) {
      Raw r = c.car(k);
      if (r.dx != 160) continue;
      if (r.dy == 8 * 64) {
        EXPECT_EQ(r.valid, 1);
        seen |= 1;
      }
      if (r.dy == 10 * 64) {
        EXPECT_EQ(r.valid, 0);
        seen |= 2;
      }
    }
  }
  EXPECT_EQ(seen, 3);
}

TEST(NuvikSimFrames, Mode3BouncesTarget3AndWeavesTarget0) {
  nuvik_simReset(3);
  // lastVx starts at the approach speed so that the first cycle does not count as a turn.
  int minDx = 1000, turns[2] = {0, 0}, nTurns = 0, lastVx = -320;
  bool weave = false;
  for (int i = 1; i <= 400; i++) {
    Cycle c = cycle(3);
    for (int k = 0; k < 4; k++) {
      Raw r = c.car(k);
      // target 3 has offset 10; target 0 crosses dy 10 only at dx 118
      if (r.dy == 10 * 64 && r.dx != 118 * 16) {
        // Leaving out dx 118 loses nothing for target 3, since its lowest point and its turns lie
        // elsewhere.
        if (r.dx < minDx) minDx = r.dx;
        if (r.vx != lastVx && nTurns < 2) turns[nTurns++] = i;
        lastVx = r.vx;
      }
      if (c.oid(k) == 0x0B && r.dx == 50 * 16) {
        weave = true;
        // The product is 204.8, cut to 204.
        EXPECT_EQ(r.dy, 204);  // (50 - 18) * 0.1 * 64
      }
    }
  }
  EXPECT_EQ(minDx, 30 * 16);
  // Cycle 1 is at 160, so 30 is reached 130 cycles later; 215 more steps up to 245 give cycle 346.
  EXPECT_EQ(turns[0], 131);  // 160 down to 30, then up
  EXPECT_EQ(turns[1], 346);  // up to 245, then down
  EXPECT_TRUE(weave);
}

TEST(NuvikSimFrames, OtherModeSendsFourInvalidTargets) {
  nuvik_simReset(0);
  Cycle c = cycle(7);
  // The frames are still sent, all zero and therefore with the valid bit clear.
  for (int k = 0; k < 4; k++) EXPECT_EQ(c.frames[0x3D3u + (uint32_t)k], std::vector<uint8_t>(8, 0));
  EXPECT_EQ(c.frames[0x3D7], (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

class NuvikSimLoopback : public WarningTest {
 protected:
  void TearDown() override {
    // Looked up by name because the task may not exist: mode 0 creates none, and the fixed-scene
    // test deletes it itself.
    TASK_ID t = taskNameToId("t_VexilSim");
    if (t != TASK_ID_NULL) taskDelete(t);
    seramDataPage.NUVIK_SIMULATION = 0;
    WarningTest::TearDown();
  }
};

TEST_F(NuvikSimLoopback, ModeZeroStartsNothing) {
  seramDataPage.NUVIK_SIMULATION = 0;
  nuvik_simIni();
  EXPECT_EQ(taskNameToId("t_VexilSim"), TASK_ID_NULL);
  EXPECT_EQ(fpga_rd32(BOARD_CAN1_BASE), 0u);
  EXPECT_EQ(fpga_rd32(BOARD_CAN1_BASE + 4), 0u);
  EXPECT_FALSE(board_canLoopback(1));
}

TEST_F(NuvikSimLoopback, FixedSceneComesBackThroughTheReceivePathAndNotTheBus) {
  seramDataPage.NUVIK_SIMULATION = 2;
  Zorvane_ini();
  nuvik_simIni();
  EXPECT_NE(taskNameToId("t_VexilSim"), TASK_ID_NULL);
  EXPECT_EQ(fpga_rd32(BOARD_CAN1_BASE), 2u);
  EXPECT_EQ(fpga_rd32(BOARD_CAN1_BASE + 4) & 2u, 2u);
  Zorvane_carData_t cars[4];
  uint32_t bursts = 0;
  // A first burst is decoded before the first status frame and is invalid; a burst
  // may also lose frames to a full receive queue: wait for a whole valid one.
  auto whole = [&] {
    for (const Zorvane_carData_t& c : cars)
      if (!c.carValid) return false;
    return true;
  };
  // The test drives reception itself by polling, for at least five seconds before giving up.
  for (int i = 0; i < 5000; i++) {
    canPoll_1ms();
    ASSERT_EQ(Zorvane_getCarInfo(cars, &bursts), 1);
    if (bursts >= 2 && whole()) break;
    usleep(1000);
  }
  ASSERT_TRUE(whole());
  // The raw scene after conversion: dx and dy change sign, so raw 320 / 16 = 20 arrives as -20 and
  // raw -64 / 64 as 1. Raw tto 163 / 32 is 5.09375 and rtg 921 / 256 is 3.59765625, both exact in
  // a float, so plain equality works.
  struct Want {
    float dx, dy, tto, rtg;
    uint8_t lane, oid;
  } want[4] = {{-20, 1, 1.0f, 2.0f, 1, 0x0B},
               {-60, -1, 4.0f, 3.0f, 2, 0x07},
               {-40, 0, 0.5f, 1.0f, 1, 0x22},
               {-100, 0, 5.09375f, 3.59765625f, 1, 0x13}};
  for (int k = 0; k < 4; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(cars[k].carDX, want[k].dx);
    EXPECT_EQ(cars[k].carDY, want[k].dy);
    EXPECT_EQ(cars[k].carTTO, want[k].tto);
    EXPECT_EQ(cars[k].carRTG, want[k].rtg);
    EXPECT_EQ(cars[k].carLane, want[k].lane);
    EXPECT_EQ(cars[k].OID, want[k].oid);
    EXPECT_EQ(cars[k].carValid, 1);
  }
  EXPECT_EQ(seramSignalPage.ZRV_Status_temperature, -40);
  // Nothing of node 1 reached the shared bus, and a bus frame of node 1 is not heard.
  taskDelete(taskNameToId("t_VexilSim"));
  // Uses up frames still queued from the deleted task. With the task running, its next status
  // would write -40 again and hide the effect of the bus frame below.
  for (int i = 0; i < 50; i++) canPoll_1ms();
  for (const Frame& f : sent()) EXPECT_NE(f.node, 1u) << std::hex << f.id;
  canbus_frame_t f;
  memset(&f, 0, sizeof f);
  f.node = 1;
  f.id = 0x3D2;
  f.len = 8;
  f.dlc = 8;
  // Differs from the simulated 0xD8, so a temperature still at -40 shows that the frame was not
  // taken.
  f.data[0] = 0x10;
  f.sender = 12345;
  ASSERT_TRUE(canbusSend(bus_, &f));
  // Gives the frame time to arrive before polling; otherwise the check could pass merely because
  // it came too early.
  usleep(50000);
  for (int i = 0; i < 50; i++) canPoll_1ms();
  EXPECT_EQ(seramSignalPage.ZRV_Status_temperature, -40);
}

}  // namespace
