// Radar interface in the test process: decoding of bursts, freshness supervision, the
// ego inputs sent to the radar and the seed/key exchange, on the real CAN service.
#include <functional>

#include "modules/warning/tests/warning_test.h"
#include "modules/ryncom/testsupport/gw_double.h"

using namespace warningtest;

namespace {

// Starts the radar interface on the fresh state WarningTest prepares, with both ego input
// addresses still 0, so these tests run without vehicle speed or yaw rate subscriptions. Time
// passes only through cycles(), which lets a test count 10 ms steps exactly.
class Zorvane : public WarningTest {
 protected:
  void SetUp() override {
    WarningTest::SetUp();
    Zorvane_ini();
  }
  Zorvane_carData_t cars[4];
  // Burst count as last reported by Zorvane_getCarInfo. It counts from Zorvane_ini and includes
  // the empty burst that the supervision injects.
  uint32_t bursts = 0;
  // The ASSERT needs a void function and leaves only this helper when it fails. The test goes on,
  // with cars and bursts possibly holding older values.
  void fetch() { ASSERT_EQ(Zorvane_getCarInfo(cars, &bursts), 1); }
  void cycles(int n) {
    for (int i = 0; i < n; i++) Zorvane_10ms();
  }
};

TEST_F(Zorvane, DecodesFieldsAndInvertsSignsIncludingTheEdges) {
  // dxRaw is a signed 12-bit number in 1/16 steps, dx is its negation times 16, and carDX is dx /
  // 256. So 0x140 = 320 gives -5120 and -20.0. 0x800 = -2048 would give +32768, one more than
  // int16 holds, and is held at 32767. 0x7FF = 2047 gives -32752 and needs no limiting.
  struct Case {
    uint32_t dxRaw;
    int16_t dx;
    float carDX;
  } cases[] = {{0x800, 32767, 127.99609375f}, {0x7FF, -32752, -127.9375f}, {0x140, -5120, -20.0f}, {0, 0, 0.0f}};
  for (const Case& c : cases) {
    // Both validity flags must be set before the burst is decoded, because an invalid yaw rate in
    // the status makes the cars invalid.
    rxStatus(-40, 1, 1);
    // vx -1.0 (raw -16), dy 1.5 (raw 96), lane 2, TTO 5.09375 (163), RTG 3.59765625 (921)
    rxCar(0, carFrame(c.dxRaw, (uint32_t)-16, 96, 2, 163, 1, 921));
    // The object-id frame closes a burst and triggers the decoding, so it has to follow the car
    // frames. Its first four bytes are the ids of cars 0 to 3.
    rxOids({0x0B, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4});
    fetch();
    SCOPED_TRACE(c.dxRaw);
    EXPECT_EQ(seramSignalPage.ZRV_RaceCar0_dx, c.dx);
    EXPECT_EQ(cars[0].carDX, c.carDX);
    EXPECT_EQ(cars[0].carVX, 1.0f);
    EXPECT_EQ(cars[0].carDY, -1.5f);
    EXPECT_EQ(cars[0].carTTO, 5.09375f);
    EXPECT_EQ(cars[0].carRTG, 3.59765625f);
    EXPECT_EQ(cars[0].carLane, 2);
    EXPECT_EQ(cars[0].carValid, 1);
    EXPECT_EQ(cars[0].OID, 0x0B);
    EXPECT_EQ(cars[0].carIdx, 0);
    EXPECT_EQ(cars[3].carIdx, 3);
  }
  // One burst for each of the four cases; the car frames alone do not count.
  EXPECT_EQ(bursts, 4u);
}

// Cars 1 and 3 get no frame. Car 1 still has the object id 0x07, which contradicts its zero
// validity and is logged. Car 3 has 0xFF, which agrees with an invalid car and logs nothing.
TEST_F(Zorvane, BurstWithMissingCarsDecodesThemFromZerosAndLogsInconsistency) {
  rxStatus(20, 1, 1);
  rxCar(0, carFrame(0x140, 0, 0, 1, 32, 1, 256));
  rxCar(2, carFrame(0x280, 0, 0, 1, 32, 1, 256));
  rxOids({0x0B, 0x07, 0x22, 0xFF, 0, 0, 0, 0});
  fetch();
  EXPECT_EQ(cars[1].carValid, 0);
  EXPECT_EQ(cars[1].carDX, 0.0f);
  EXPECT_EQ(cars[1].OID, 0x07);
  EXPECT_EQ(cars[3].carValid, 0);
  EXPECT_EQ(cars[3].OID, 0xFF);
  EXPECT_EQ(cars[2].carDX, -40.0f);
  auto l = logs();
  EXPECT_EQ(logtapCount(l, "Zorvane_RX_OIDs(): inconsistent validity (0 vs. 0x07)"), 1);
  // The shorter text would also match a complaint about another car, so a count of 1 shows that
  // cars 0, 2 and 3 raised none.
  EXPECT_EQ(logtapCount(l, "inconsistent validity"), 1);
  // The buffer is cleared after a burst: the next burst has no cars at all.
  rxOids({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  fetch();
  EXPECT_EQ(cars[0].carValid, 0);
  EXPECT_EQ(cars[0].carDX, 0.0f);
}

TEST_F(Zorvane, StatusWithYawRateInvalidInvalidatesTheNextBurst) {
  rxStatus(30, 0, 1);
  // The car frame itself says valid (1), so the invalid result can only come from the status
  // before it.
  rxCar(0, carFrame(0x140, 0, 0, 1, 32, 1, 256));
  rxOids({0x0B, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  fetch();
  EXPECT_EQ(cars[0].carValid, 0);
  EXPECT_EQ(seramSignalPage.ZRV_RaceCar0_valid, 0);
  // The error word is updated by the cycle and not by the receive callbacks, hence one cycle
  // before reading it. Of the two bits in the mask only 0x20000 may be set, as the speed is valid
  // and the yaw rate is not.
  cycles(1);
  EXPECT_EQ(seramSignalPage.ZRV_Errors & 0x30000u, 0x20000u);
  EXPECT_EQ(seramSignalPage.ZRV_Status_temperature, 30);
}

TEST_F(Zorvane, WrongIdentifiersAndLengthsAreLoggedAndDropped) {
  uint8_t d[8] = {0};
  // The counters are compared with their values before the calls, so the test does not depend on
  // where they start.
  uint16_t car0 = seramSignalPage.ZRV_RaceCar0_msgCtr, st = seramSignalPage.ZRV_Status_msgCtr,
           oid = seramSignalPage.ZRV_OIDs_msgCtr;
  // Each call breaks one rule: identifier, length or car index. Every expected text must then
  // appear exactly once, which also shows that a rejected frame stops at its first complaint.
  Zorvane_RX_RaceCar(0, 0x3D7, 0, 8, d);
  Zorvane_RX_RaceCar(0, 0x3D3, 0, 7, d);
  Zorvane_RX_RaceCar(4, 0x3D3, 0, 8, d);
  Zorvane_RX_Status(0, 0x3D3, 0, 8, d);
  Zorvane_RX_Status(0, 0x3D2, 0, 9, d);
  Zorvane_RX_OIDs(0, 0x3D2, 0, 8, d);
  Zorvane_RX_OIDs(0, 0x3D7, 0, 4, d);
  Zorvane_RX_Seed(0, 0x301, 0, 4, d);
  Zorvane_RX_Seed(0, 0x300, 0, 8, d);
  EXPECT_EQ(seramSignalPage.ZRV_RaceCar0_msgCtr, car0);
  EXPECT_EQ(seramSignalPage.ZRV_Status_msgCtr, st);
  EXPECT_EQ(seramSignalPage.ZRV_OIDs_msgCtr, oid);
  Zorvane_cryptoInfo_t ci;
  Zorvane_cryptoInfo(&ci);
  // A rejected seed must not count as an attempt, since the count decides how long later keys are
  // held back.
  EXPECT_EQ(ci.attackCtr, 0u);
  auto l = logs();
  const char* texts[] = {"Zorvane_RX_RaceCar(): unexpected message id (0x3D7)",
                         "Zorvane_RX_RaceCar(): invalid message 0x3D3 length 7 (!= 8), message dropped",
                         "Zorvane_RX_RaceCar(): invalid car index (4)",
                         "Zorvane_RX_Status(): unexpected message id (0x3D3)",
                         "Zorvane_RX_Status(): invalid message 0x3D2 length 9 (!= 8), message dropped",
                         "Zorvane_RX_OIDs(): unexpected message id (0x3D2)",
                         "Zorvane_RX_OIDs(): invalid message 0x3D7 length 4 (!= 8), message dropped",
                         "Zorvane_RX_Seed(): unexpected message id (0x301)",
                         "Zorvane_RX_Seed(): invalid message 0x300 length 8 (!= 4), message dropped"};
  for (const char* t : texts) EXPECT_EQ(logtapCount(l, t), 1) << t;
  EXPECT_EQ(Zorvane_getCarInfo(nullptr, nullptr), 0);
  EXPECT_EQ(logtapCount(logs(), "Zorvane_getCarInfo(): NULL pointer provided, cannot return data"), 1);
}

TEST_F(Zorvane, FreshnessFromStartEmptyBurstOnceAndStaleStatus) {
  cycles(1);
  // Right after the start nothing has been received, so the first cycle already reports the inputs
  // as stale. Bit 0x100 is still missing; it joins in the fifth cycle, giving 0x11F3.
  EXPECT_EQ(seramSignalPage.ZRV_Errors, 0x10F3u);
  cycles(3);
  EXPECT_EQ(seramSignalPage.ZRV_Errors, 0x10F3u);
  fetch();
  EXPECT_EQ(bursts, 0u);
  uint16_t oidCtr = seramSignalPage.ZRV_OIDs_msgCtr;
  cycles(1);  // the fifth cycle injects the one empty burst
  EXPECT_EQ(seramSignalPage.ZRV_Errors, 0x11F3u);
  fetch();
  EXPECT_EQ(bursts, 1u);
  EXPECT_EQ(cars[2].OID, 0xFF);
  EXPECT_EQ(cars[2].carValid, 0);
  // The injected burst raises the burst count but not the message counter, which counts received
  // frames only.
  EXPECT_EQ(seramSignalPage.ZRV_OIDs_msgCtr, oidCtr);
  // Continued silence must not inject a second empty burst, so the count stays at 1 over twenty
  // more cycles.
  cycles(20);
  fetch();
  EXPECT_EQ(bursts, 1u);

  // A fresh status keeps the temperature; thirty cycles without one make it stale.
  rxStatus(25, 1, 1);
  cycles(1);
  EXPECT_EQ(seramSignalPage.ZRV_Errors & 0x31000u, 0u);
  EXPECT_EQ(seramSignalPage.ZRV_Status_temperature, 25);
  // With the cycle above this makes 29 without a new status, the last one in which its values
  // still hold. The next cycle is the thirtieth.
  cycles(28);
  EXPECT_EQ(seramSignalPage.ZRV_Status_temperature, 25);
  cycles(1);
  EXPECT_EQ(seramSignalPage.ZRV_Status_temperature, -128);
  EXPECT_EQ(seramSignalPage.ZRV_Status_vehSpeedValid, 0);
  EXPECT_EQ(seramSignalPage.ZRV_Status_yawRateValid, 0);
  // Going stale clears both validity flags but raises only 0x1000. The two bits 0x30000 belong to
  // a status that is fresh and reports an invalid signal.
  EXPECT_EQ(seramSignalPage.ZRV_Errors & 0x31000u, 0x1000u);
}

// A burst that is still arriving when the fifth cycle without an object-id frame injects
// the empty burst keeps the car frames it brought before; older frames do not survive.
TEST_F(Zorvane, BurstArrivingAtTheEmptyBurstKeepsItsCars) {
  rxStatus(20, 1, 1);
  rxCar(2, carFrame(0x280, 0, 0, 1, 32, 1, 256));  // a car frame without its burst
  // This frame closes burst 1 and restarts the count of cycles without object ids, so the empty
  // burst falls in the fifth cycle from here.
  rxOids({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  rxCar(3, carFrame(0x100, 0, 0, 2, 32, 1, 256));  // stale by the fifth cycle
  cycles(4);
  rxCar(0, carFrame(0x140, 0, 0, 1, 32, 1, 256));
  cycles(1);  // the fifth cycle: the empty burst
  fetch();
  EXPECT_EQ(bursts, 2u);
  // Car 0's frame is already buffered, but the empty burst must not show it. It is held for the
  // object-id frame that really closes its burst.
  EXPECT_EQ(cars[0].carValid, 0);
  rxCar(1, carFrame(0x280, 0, 0, 2, 32, 1, 256));
  rxOids({0x0B, 0x07, 0xFF, 0xFF, 0, 0, 0, 0});
  fetch();
  EXPECT_EQ(bursts, 3u);
  EXPECT_EQ(cars[0].carValid, 1);
  EXPECT_EQ(cars[0].carDX, -20.0f);
  EXPECT_EQ(cars[1].carValid, 1);
  EXPECT_EQ(cars[1].carDX, -40.0f);
  // Car 3's frame came before the four silent cycles, so the empty burst discarded it and burst 3
  // decodes the slot from zeros.
  EXPECT_EQ(cars[3].carValid, 0);
  EXPECT_EQ(cars[3].carDX, 0.0f);
}

// Ego inputs: subscribed f32 values with the identity conversion.
class ZorvaneEgo : public WarningTest {
 protected:
  // Built on WarningTest and not on Zorvane, because the configuration has to be in place before
  // Zorvane_ini subscribes. It also has to follow WarningTest::SetUp, which sets both addresses to
  // 0.
  void SetUp() override {
    WarningTest::SetUp();
    for (int row = 0; row < 2; row++) {
      uint32_t* addr = row ? &seramDataPage.CfgMat_YawRate_address : &seramDataPage.CfgMat_VehSpeed_address;
      *addr = 0x30040000u + 4u * (uint32_t)row;
    }
    seramDataPage.CfgMat_VehSpeed_data_type = seramDataPage.CfgMat_YawRate_data_type = 6;
    // With b = f = 1 and the other coefficients 0 the conversion gives b * x / f = x.
    seramDataPage.CfgMat_VehSpeed_quant_b = seramDataPage.CfgMat_YawRate_quant_b = 1;
    seramDataPage.CfgMat_VehSpeed_quant_f = seramDataPage.CfgMat_YawRate_quant_f = 1;
    seramDataPage.CfgMat_VehSpeed_quant_a = seramDataPage.CfgMat_VehSpeed_quant_c = 0;
    seramDataPage.CfgMat_VehSpeed_quant_d = seramDataPage.CfgMat_VehSpeed_quant_e = 0;
    seramDataPage.CfgMat_YawRate_quant_a = seramDataPage.CfgMat_YawRate_quant_c = 0;
    seramDataPage.CfgMat_YawRate_quant_d = seramDataPage.CfgMat_YawRate_quant_e = 0;
    Zorvane_ini();
    auto s = gw_double_setups();
    ASSERT_EQ(s.size(), 2u);
    for (int i = 0; i < 2; i++) {
      // The context is the row: 0 for vehicle speed, 1 for yaw rate. The address is split, its top
      // byte 0x30 becoming the pid and its low 24 bits the second request word.
      EXPECT_EQ(s[i].context, (uintptr_t)i);
      EXPECT_EQ(s[i].raster, 3);
      EXPECT_EQ(s[i].pid, 0x30);
      EXPECT_EQ(s[i].blockSize, 8);
      EXPECT_EQ(s[i].fifoSlots, 4);
      EXPECT_EQ(s[i].timeout, 10u);
      ASSERT_GE(s[i].request.size(), 2u);
      // Minus the value size as a 32-bit word: -4 for a four-byte float. The block is those 4
      // bytes plus 4 in front of them.
      EXPECT_EQ(s[i].request[0], 0xFFFFFFFCu);
      EXPECT_EQ(s[i].request[1], 0x040000u + 4u * (uint32_t)i);
      magic_[i] = s[i].magic;
    }
  }
  // Builds the slot as the subscription expects it: four leading bytes, then the float's bits with
  // the high byte first. For example 1.0f is 0x3F800000 and is stored as 3F 80 00 00. The magic
  // number selects the subscription.
  void deliver(int row, float v, uint32_t status = GW_ST_OK) {
    uint8_t slot[8] = {0, 0, 0, 1};
    uint32_t bits;
    memcpy(&bits, &v, 4);
    slot[4] = (uint8_t)(bits >> 24), slot[5] = (uint8_t)(bits >> 16), slot[6] = (uint8_t)(bits >> 8),
    slot[7] = (uint8_t)bits;
    EXPECT_EQ(gw_double_deliver(magic_[row], status, slot), 1);
  }
  magicNumber_t magic_[2] = {0, 0};
};

uint16_t low16(const Frame& f) { return (uint16_t)(f.data[0] | (f.data[1] << 8)); }

TEST_F(ZorvaneEgo, ValuesAreConvertedClampedAndSentLowByteFirst) {
  // Speed is sent as value * 10 and yaw rate as value * 200 + 32768, both limited to 0..65535:
  // -1.0 gives 32568, and -200.0 would give -7232 and becomes 0. The order matters. 65535 for
  // speed and 0 for yaw rate are the invalid values, and their frames still go out only because an
  // earlier row left a fresh value.
  struct Case {
    int row;
    float value;
    uint32_t id;
    uint16_t sent;
  } cases[] = {{0, 123.4f, 0x616, 1234},  {0, 6553.5f, 0x616, 65535}, {0, 10000.0f, 0x616, 65535},
               {0, -3.0f, 0x616, 0},      {1, 0.0f, 0x174, 32768},    {1, -1.0f, 0x174, 32568},
               {1, 500.0f, 0x174, 65535}, {1, -200.0f, 0x174, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Discards frames of earlier cycles, so that only this cycle's frame can match.
    sent();
    deliver(c.row, c.value);
    Zorvane_10ms();
    auto fs = sent();
    bool found = false;
    for (const Frame& f : fs)
      if (f.id == c.id) {
        found = true;
        EXPECT_EQ(f.node, 1u);
        ASSERT_EQ(f.data.size(), 8u);
        EXPECT_EQ(low16(f), c.sent);
        for (int i = 2; i < 8; i++) EXPECT_EQ(f.data[i], 0);
      }
    EXPECT_TRUE(found);
  }
  EXPECT_EQ(seramSignalPage.ZRV_Errors & 0x3u, 0u);
}

TEST_F(ZorvaneEgo, InvalidValueNoLongerRefreshesAndTheFrameStopsNineCyclesLater) {
  deliver(0, 50.0f);
  Zorvane_10ms();
  // Takes the first frame off the bus uncounted, which is why 8 and not 9 are expected below.
  sent();
  int frames = 0;
  for (int i = 0; i < 15; i++) {
    deliver(0, 7000.0f);  // sent as 65535 = ZRV_EGOVEHSPEED_INVLD
    Zorvane_10ms();
    frames += count(sent(), 0x616);
  }
  EXPECT_EQ(frames, 8);  // nine cycles after the last fresh value, the first already counted above
  EXPECT_EQ(seramSignalPage.ZRV_EgoVehSpeedCAN, 65535);
  EXPECT_EQ(seramSignalPage.ZRV_Errors & 0x1u, 0x1u);
  // A value delivered with a non-data status changes nothing.
  deliver(0, 12.0f, GW_ST_NODATA);
  EXPECT_EQ(seramSignalPage.ZRV_EgoVehSpeedCAN, 65535);
}

TEST_F(ZorvaneEgo, NonFiniteConversionSendsTheInvalidValueAndStaysStale) {
  seramDataPage.CfgMat_VehSpeed_quant_f = 0;  // x / 0
  seramDataPage.CfgMat_YawRate_quant_b = 0;   // 0 / 0
  seramDataPage.CfgMat_YawRate_quant_f = 0;
  // Empties the log first. The six deliveries below must then leave a single record, so the
  // message is not repeated for each value.
  logs();
  for (int i = 0; i < 3; i++) {
    deliver(0, 5.0f);
    deliver(1, 5.0f);
    Zorvane_10ms();
  }
  EXPECT_EQ(seramSignalPage.ZRV_EgoVehSpeedCAN, 0xFFFF);
  EXPECT_EQ(seramSignalPage.ZRV_EgoYawRateCAN, 0);
  EXPECT_EQ(seramSignalPage.ZRV_Errors & 0x3u, 0x3u);
  EXPECT_EQ(count(sent(), 0x616), 0);
  EXPECT_EQ(logtapCount(logs(), "conversion is not finite, sent as invalid"), 1);
}

TEST_F(Zorvane, UnconfiguredInputsAreLoggedAndNeverSent) {
  cycles(12);
  auto fs = sent();
  EXPECT_EQ(count(fs, 0x616), 0);
  EXPECT_EQ(count(fs, 0x174), 0);
  EXPECT_EQ(seramSignalPage.ZRV_Errors & 0x3u, 0x3u);
  // The set-up lines of this fixture's Zorvane_ini were read by the fixture; start again.
  Zorvane_ini();
  auto l = logs();
  EXPECT_GE(logtapCount(l, "Zorvane_ini(): no vehicle speed channel configured"), 1);
  EXPECT_GE(logtapCount(l, "Zorvane_ini(): no yaw rate channel configured"), 1);
  EXPECT_TRUE(gw_double_setups().empty());
}

// Cycle numbers (1-based) in which a frame 0x301 went out, with its word.
struct KeySend {
  int cycle;
  uint32_t word;
};

class ZorvaneCrypto : public Zorvane {
 protected:
  // Runs the cycles from..to and returns each 0x301 frame with its cycle. The bus is read after
  // every cycle, as otherwise the cycle of a frame would be lost. The numbers are only labels, so
  // consecutive calls must continue the count. before runs ahead of its cycle and can feed in
  // radar frames.
  std::vector<KeySend> run(int from, int to, const std::function<void(int)>& before = nullptr) {
    std::vector<KeySend> out;
    for (int c = from; c <= to; c++) {
      if (before) before(c);
      Zorvane_10ms();
      for (const Frame& f : sent())
        if (f.id == 0x301) {
          EXPECT_EQ(f.data.size(), 4u);
          out.push_back(KeySend{c, (uint32_t)f.data[0] << 24 | (uint32_t)f.data[1] << 16 |
                                       (uint32_t)f.data[2] << 8 | f.data[3]});
        }
    }
    return out;
  }
};

TEST_F(ZorvaneCrypto, RequestsKeysPausesAndResumption) {
  // Without any radar data the first request goes out in cycle 14 and then every tenth cycle, each
  // with the word 0 as no seed has arrived.
  auto s = run(1, 34);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].cycle, 14);
  EXPECT_EQ(s[1].cycle, 24);
  EXPECT_EQ(s[2].cycle, 34);
  for (const KeySend& k : s) EXPECT_EQ(k.word, 0u);

  // A seed: its key in the second cycle after it, then every second cycle, three times.
  rxSeed(0x12345678);
  s = run(35, 48);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].cycle, 36);
  EXPECT_EQ(s[1].cycle, 38);
  EXPECT_EQ(s[2].cycle, 40);
  for (int i = 0; i < 3; i++) EXPECT_EQ(s[i].word, 0x6516cc15u);

  // Seeds 2 and 3 cost nothing; from the fourth on each costs 100 cycles of silence.
  rxSeed(1);
  // Three seeds in a row without a cycle between them: each one counts, but only the last is
  // answered, as the key of seed 3 below shows.
  rxSeed(2);
  rxSeed(3);
  Zorvane_cryptoInfo_t ci;
  Zorvane_cryptoInfo(&ci);
  EXPECT_EQ(ci.attackCtr, 4u);
  EXPECT_EQ(ci.attackDelay, 100u);
  // The pause covers cycles 49 to 148. The usual second cycle after it is 150, where the key
  // appears.
  s = run(49, 148);
  EXPECT_TRUE(s.empty());
  s = run(149, 152);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s[0].cycle, 150);
  EXPECT_EQ(s[0].word, SECA_CalcKey_UL(3));

  // Data resuming clears a pending key and nothing is sent while data flow.
  rxSeed(0x99);
  s = run(153, 180, [](int) {
    rxCar(1, carFrame(0, 0, 0, 0, 0, 0, 0));
    rxOids({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  });
  EXPECT_TRUE(s.empty());
  Zorvane_cryptoInfo(&ci);
  EXPECT_EQ(ci.key, 0u);
  EXPECT_EQ(ci.cryptoState, 1u);

  // No seed or key value reaches the log.
  for (const LogRecord& r : logs()) {
    EXPECT_EQ(r.text.find("12345678"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("6516"), std::string::npos) << r.text;
  }
}

TEST(ZorvaneKey, HmacSha1OfTheSeedUnderTheSecret) {
  const uint8_t test[] = {'w', 'o', 'x', '-', 'z', 'r', 'v', '-', 't', 'e', 's', 't', '-', 'k', 'e', 'y'};
  EXPECT_EQ(Zorvane_keyOf(test, sizeof test, 0), 0xf6627443u);
  EXPECT_EQ(Zorvane_keyOf(test, sizeof test, 0x12345678), 0x6516cc15u);
  EXPECT_EQ(Zorvane_keyOf(test, sizeof test, 0xFFFFFFFF), 0x3d5272a0u);
  // Longer than the 64-byte block of SHA-1, so HMAC has to hash the key before using it.
  uint8_t longKey[80];
  for (int i = 0; i < 80; i++) longKey[i] = (uint8_t)i;
  EXPECT_EQ(Zorvane_keyOf(longKey, sizeof longKey, 1), 0x920ea2a7u);
}

TEST(ZorvaneKey, SecretSettingIsHexOfOneTo64BytesElseTheDefault) {
  // Hex digits of either case are accepted. An odd number of digits ("abc") or a character that is
  // no hex digit ("zz") rejects the whole setting, and the 16-byte default is used.
  struct Case {
    const char* value;
    size_t len;
    uint8_t first;
  } cases[] = {{"01", 1, 0x01}, {"A0b1", 2, 0xA0}, {"", 16, 'w'}, {"abc", 16, 'w'}, {"zz", 16, 'w'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("WOX_RADAR_KEY_SECRET", c.value, 1);
    // A changed environment variable takes effect only after the settings are reloaded.
    rtosSettingsReload();
    uint8_t out[64];
    EXPECT_EQ(Zorvane_keySecret(out), c.len);
    EXPECT_EQ(out[0], c.first);
  }
  // 130 digits would be 65 bytes, one more than the buffer holds, so the default is used and
  // nothing is cut off. 128 digits fill the 64 bytes exactly.
  std::string big(130, 'a');
  setenv("WOX_RADAR_KEY_SECRET", big.c_str(), 1);
  rtosSettingsReload();
  uint8_t out[64];
  EXPECT_EQ(Zorvane_keySecret(out), 16u);
  big.resize(128);
  setenv("WOX_RADAR_KEY_SECRET", big.c_str(), 1);
  rtosSettingsReload();
  EXPECT_EQ(Zorvane_keySecret(out), 64u);
  // The environment outlives this test, and the key expected in ZorvaneCrypto depends on the
  // default secret.
  unsetenv("WOX_RADAR_KEY_SECRET");
  rtosSettingsReload();
}

}  // namespace
