// Analog, frequency, LED, PWM, system-monitor, supervision and IMU drivers on the
// simulated board.
#include <cmath>
#include <cstring>
#include <vector>

#include "modules/apal/adc.h"
#include "modules/apal/imu.h"
#include "modules/apal/led.h"
#include "modules/apal/pwm.h"
#include "modules/apal/rotspeed.h"
#include "modules/apal/tests/board_fixture.h"
#include "modules/apal/xadc.h"
#include "modules/nvram/nvramst.h"
#include "platform/board/fpga_bus.h"
#include "platform/board/board.h"
#include "platform/kernel/kernel_pwm.h"

namespace {

using Analog = BoardTest;

// Runs one conversion path through its states in order: scaling, hold, lost power, return of
// power, publication, refused core. Each getter is compared with the voltage last set and with the
// one before, so a frozen value can be told from a live one.
TEST_F(Analog, CountsToVoltsAndFreezing) {
  ASSERT_EQ(adc_init(), 1u);
  EXPECT_EQ(board_anaControl() & 1u, 1u);
  // The filtered getter returns the first count and the unfiltered getter the second. One count is
  // 5/4096 V, so -4096 gives -5.0 V and 4095 gives 4.99878 V, one count short of +5 V.
  board_anaSetCounts(0, -4096, 4095);
  EXPECT_FLOAT_EQ(adc_getVoltageTS(0), -5.0f);
  EXPECT_FLOAT_EQ(adc_getVoltageUnfilTS(0), 4.998779296875f);
  // Channel 32 is out of range and reads as 0.0 V, which a caller can't tell from a real zero.
  EXPECT_EQ(adc_getVoltageTS(32), 0.0f);

  board_anaSetVolts(1, 2.5);
  EXPECT_FLOAT_EQ(adc_getVoltageTS(1), 2.5f);
  EXPECT_FLOAT_EQ(adc_getVoltageUnfilTS(1), 2.5f);
  // Hold freezes the filtered and the unfiltered getter at 2.5 V, while the bypass getter goes on
  // to the new 1.25 V. Releasing the hold makes the new value visible at once, without another
  // conversion call.
  adc_setHold(1);
  board_anaSetVolts(1, 1.25);
  EXPECT_FLOAT_EQ(adc_getVoltageTS(1), 2.5f);
  EXPECT_FLOAT_EQ(adc_getVoltageUnfilTS(1), 2.5f);
  EXPECT_FLOAT_EQ(adc_getVoltageBypassUnfilTS(1), 1.25f);
  adc_setHold(0);
  EXPECT_FLOAT_EQ(adc_getVoltageTS(1), 1.25f);
  EXPECT_FLOAT_EQ(adc_getVoltageUnfilTS(1), 1.25f);

  // Power not good: all three getters hold their last values.
  board_pinSetInput(75, 0);
  power_wox_1ms();
  board_anaSetVolts(1, 3.75);
  EXPECT_FLOAT_EQ(adc_getVoltageTS(1), 1.25f);
  EXPECT_FLOAT_EQ(adc_getVoltageUnfilTS(1), 1.25f);
  EXPECT_FLOAT_EQ(adc_getVoltageBypassUnfilTS(1), 1.25f);
  board_pinSetInput(75, 1);
  // Power good comes back on the 81st tick after a drop, so 81 calls are the fewest after which
  // the getters follow the 3.75 V that has been waiting at the input.
  for (int i = 0; i < 81; i++) power_wox_1ms();
  EXPECT_FLOAT_EQ(adc_getVoltageTS(1), 3.75f);

  // The published names count from one and the channels from zero: ana01 is channel 0 at 0.0 V,
  // ana02 is channel 1 at 0.25 V and ana16 is channel 15 at 15 x 0.25 = 3.75 V.
  for (unsigned ch = 0; ch < 16; ch++) board_anaSetVolts(ch, 0.25 * ch);
  ana_100ms();
  EXPECT_FLOAT_EQ(ana01, 0.0f);
  EXPECT_FLOAT_EQ(ana16, 3.75f);
  EXPECT_NEAR(seramSignalPage.ana02, 0.25f, 0.001f);  // published in the signal page

  // A different last letter in the core's id is enough for adc_init to refuse it, returning 0 and
  // logging once.
  board_coreIdentSet("Madc", BOARD_ID('M', 'a', 'd', 'x'), BOARD_VERSION(1, 3, 0x0D, 0));
  EXPECT_EQ(adc_init(), 0u);
  EXPECT_EQ(logCount("adc_init: Wrong MADC module"), 1);
}

TEST_F(Analog, PullupBankAndChannelChecksAndDiagnosisClasses) {
  adc_pullup_set(3, 0, 1);
  adc_pullup_set(1, 16, 1);
  // logCount uses up the records it looks through, so two messages from the same stretch of log
  // need one drain whose records are then counted twice.
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "adc_pullup_set(): no such bank 3"), 1);
  EXPECT_EQ(logtapCount(recs, "adc_pullup_set(): no such channel 16 (bank 1, req 1)!"), 1);
  // bit 31 = 1: the first measurement has the pull-up on.
  const struct {
    float u1, u2;
    uint8_t type;
  } cases[] = {{4950, 20, 7}, {30, 20, 6}, {3000, 4999, 5}, {3000, 1000, 0}};
  // u1 is measured with the pull-up and u2 without it. High only with the pull-up gives class 7,
  // low both times gives 6, near the top without the pull-up gives 5, and values in between give
  // 0.
  for (const auto& c : cases) EXPECT_EQ(adc_diagnostic_classify(c.u1, c.u2), c.type) << c.u1 << " " << c.u2;
}

using Frequency = BoardTest;

// Speed is 50 MHz divided by the ticks per edge, and that quotient is a whole number: 1000000
// ticks over 3 edges gives 333333, hence about 150.00015 Hz. With 3 ticks over 5 edges the
// quotient is 0, so the result must be 0.0 instead of an infinite value. No edges also give 0.0.
TEST_F(Frequency, SpeedFromEdgesAndTicks) {
  const struct {
    uint8_t edges;
    uint32_t ticks;
    float hz;
  } cases[] = {{0, 12345, 0.0f}, {1, 50000, 1000.0f}, {2, 50000, 2000.0f}, {3, 1000000, 50e6f / 333333.0f},
               {5, 3, 0.0f}};
  for (const auto& c : cases) {
    board_freqSetRaw(2, c.edges, c.ticks);
    float v = RotationalSpeed_GetSpeed(2);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_FLOAT_EQ(v, c.hz) << (int)c.edges << " " << c.ticks;
  }
  board_freqSetHz(0, 123.0);
  EXPECT_NEAR(RotationalSpeed_GetSpeed(0), 123.0f, 0.01f);
  EXPECT_EQ(RotationalSpeed_GetSpeed(4), 0.0f);
  EXPECT_EQ(logCount("RotationalSpeed channel no 4 doesn't exist on this target!"), 1);
}

TEST_F(Frequency, ChannelConfigurationSaturatesLongPeriods) {
  ASSERT_EQ(RotationalSpeed_Init(), 1);
  EXPECT_EQ(board_freqReg(8) & 1u, 1u);
  // The top byte of the Tmax register doesn't belong to the period. It is filled beforehand to
  // show that InitChan changes the lower 24 bits and leaves 0xAB in place.
  fpga_wr32(REVC_BASE_ADDR + 0x84 + 16, 0xAB000000u);  // bits 24..31 of channel 1 Tmax
  // 0.5 s at 50 MHz is 25000000 ticks, more than the 16777215 that 24 bits hold, so Tmax saturates
  // at 0xFFFFFF. Tmin of 0.001 s becomes 50000 ticks and shares its register with the edge count 2
  // in the top byte. The filter register packs edge, hysteresis and threshold from the top down.
  RotationalSpeed_InitChan(1, 2, 0.5f, 0.001f, 16, 8, 1);
  EXPECT_EQ(board_freqReg(0x84 + 16), 0xABFFFFFFu);
  EXPECT_EQ(board_freqReg(0x80 + 16), (2u << 24) | 50000u);
  EXPECT_EQ(board_freqReg(0x14 + 4), (1u << 24) | (8u << 16) | 16u);
  EXPECT_EQ(logCount("exceeds the 24-bit field"), 1);
  RotationalSpeed_InitChan(1, 2, 0.5f, 0.001f, 16, 8, 1);
  EXPECT_EQ(logCount("exceeds the 24-bit field"), 0);  // once per channel

  // Each argument is checked by itself. Tmin 0.6 and threshold 64 are refused and keep their
  // earlier values 0.001 and 16, while the count 3, Tmax 0.1, hysteresis 63 and edge 0 from the
  // same call are taken over.
  RotationalSpeed_InitChan(1, 3, 0.1f, 0.6f, 64, 63, 0);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "RotationalSpeed Tmin: 0.600000 of channel 1 out of range 0...0.5!"), 1);
  EXPECT_EQ(logtapCount(recs, "RotationalSpeed Filter_Th: 64 of channel 1 out of range 0...63!"), 1);
  EXPECT_EQ(RotationalSpeed_GetZmin(1), 3);
  EXPECT_NEAR(RotationalSpeed_GetTmin(1), 0.001f, 1e-7);
  EXPECT_NEAR(RotationalSpeed_GetTmax(1), 0.1f, 1e-7);
  EXPECT_EQ(RotationalSpeed_GetFilter_Th(1), 16);
  EXPECT_EQ(RotationalSpeed_GetFilter_Hy(1), 63);
  EXPECT_EQ(RotationalSpeed_GetFilter_Edge(1), 0);

  // Channel type 0 drives pin 69 high and type 2 drives it low.
  RotationalSpeed_SetChanType(1, 0);
  EXPECT_EQ(board_pinOutput(69), 1);
  RotationalSpeed_SetChanType(1, 2);
  EXPECT_EQ(board_pinOutput(69), 0);

  // The successful init above set bit 0 of register 8. The reset comes first so that the zero read
  // at the end shows that a refused core is not enabled.
  board_ioReset();
  board_coreIdentSet("RevC", BOARD_ID('R', 'e', 'v', 'C'), BOARD_VERSION(1, 0x05, 0, 0));
  EXPECT_EQ(RotationalSpeed_Init(), 0);
  EXPECT_EQ(board_freqReg(8), 0u);
}

using Leds = BoardTest;

TEST_F(Leds, AddressingCodesAndRefusals) {
  ASSERT_EQ(ledArray_init(), 1);
  EXPECT_EQ(board_sledReg(8) & 1u, 1u);
  // Registers are laid out with 64 bytes per block, 12 bytes per LED and 4 bytes per colour, so
  // this address is the third colour of LED 4 in block 5.
  EXPECT_EQ(board_sledReg(0x304 + 64 * 5 + 12 * 4 + 8), 23u);
  const uint32_t b2l0 = 0x104 + 64 * 2;
  // A colour code is the value times 16 after limiting to 0...255. Thus 255 gives 0xFF0, 300 is
  // cut to the same code, and -5 becomes 0. Number 10 at position 1 lands in block 2, LED 0.
  ledArray_set_single(1, 10, 255.0f, 300.0f, -5.0f);
  EXPECT_EQ(board_sledReg(b2l0), 0xFF0u);
  EXPECT_EQ(board_sledReg(b2l0 + 4), 0xFF0u);
  EXPECT_EQ(board_sledReg(b2l0 + 8), 0u);
  // Position 2, number 0 addresses the same LED as the call before. Codes are rounded to the
  // nearest step: 0.03 x 16 = 0.48 becomes 0 and 0.04 x 16 = 0.64 becomes 1.
  ledArray_set_single(2, 0, 0.03f, 0.04f, NAN);
  EXPECT_EQ(board_sledReg(b2l0), 0u);
  EXPECT_EQ(board_sledReg(b2l0 + 4), 1u);
  ledArray_set(3, 1, 10.0f, 0, 0);  // position 1 counted from 1: block 3, led 0
  EXPECT_EQ(board_sledReg(0x104 + 64 * 3), 160u);
  logtapDrain();
  // ledArray_set counts LEDs from 1, so number 0 wraps to 255 in eight bits and the lookup refuses
  // it. The next call fails on the position instead, which has a message of its own.
  ledArray_set(1, 0, 1, 1, 1);
  ledArray_set_single(4, 0, 1, 1, 1);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "ledArray_getLedPos: could not find led position, pos 1, num 255"), 1);
  EXPECT_EQ(logtapCount(recs, "ledArray_getLedPos: could not find led instance position, pos 4, num 0"), 1);

  board_coreIdentSet("SLED", BOARD_ID('S', 'L', 'E', 'D'), BOARD_VERSION(2, 0x02, 0, 0));
  EXPECT_EQ(ledArray_init(), 0);
  EXPECT_EQ(logCount("ledArray_init: Wrong ledArray module"), 1);
}

using Pwm = BoardTest;

TEST_F(Pwm, OutputsAreRecordedByTheKernel) {
  ASSERT_EQ(pwmout_init(), 1);
  // The set values are read back through the kernel's record of the channel, not through the
  // driver, so the check covers the whole way down. Channel 9 is refused with -1.
  EXPECT_EQ(PwmOut_Set(0, 42.5f, 200.0f), 0);
  kernel_pwmOut_t o{};
  ASSERT_TRUE(kernelPwmOutGet(0, &o));
  EXPECT_FLOAT_EQ(o.duty, 42.5f);
  EXPECT_FLOAT_EQ(o.frequency, 200.0f);
  EXPECT_EQ(PwmOut_Set(9, 1.0f, 1.0f), -1);
  ASSERT_EQ(pwmin_init(), 1);
  kernelPwmInSetLevel(1, 1, 0);
  EXPECT_EQ(PwmIn_getLevel(1), 1);
  // A refused channel returns 0, the same as a low level, so the return value alone doesn't show
  // the refusal.
  EXPECT_EQ(PwmIn_getLevel(9), 0);  // refused call
  EXPECT_EQ(PwmIn_setActiveEdge(1, 1), 1);
  // The outputs start at 9 so that the zeros afterwards must have been written by
  // pwmdiag_LS_getDiag. The channel 0 message below belongs to this call too, since PwmOut_Set
  // accepted channel 0.
  uint8_t a = 9, b = 9, c = 9, d = 9;
  pwmdiag_LS_getDiag(0, &a, &b, &c, &d);
  EXPECT_EQ(a | b | c | d, 0);
  EXPECT_EQ(logCount("PWM_OUT channel no 0 doesn't exist on this target!"), 1);
}

using Monitor = BoardTest;

TEST_F(Monitor, SystemMonitorTransferFunctions) {
  // Temperature is raw / 65536 x 503.975 - 273.15, so 0x9E00 (40448) gives 37.90 degC and a raw 0
  // gives -273.15. Supplies are raw / 65536 x 3 V: 0x5555 gives 0.99998 V and 0xFFF0 gives 2.99927
  // V.
  board_xadcSetRaw(0x00, 0x9E00);
  board_xadcSetRaw(0x24, 0);
  board_xadcSetRaw(0x01, 0x5555);
  board_xadcSetRaw(0x0F, 0xFFF0);
  EXPECT_NEAR(xadc_getChipTemp(), 37.90f, 0.01f);
  EXPECT_NEAR(xadc_getChipTemp_mn(), -273.15f, 0.001f);
  EXPECT_NEAR(xadc_getVccint(), 0.99998f, 0.00001f);
  EXPECT_NEAR(xadc_getVccMem(), 2.99927f, 0.00001f);
  // The periodic step copies the same readings into the global signals, which stay unchanged until
  // it runs.
  xadc_meas_100ms();
  EXPECT_NEAR(tecu_sys, 37.90f, 0.01f);
  EXPECT_NEAR(vccmem_sys, 2.99927f, 0.00001f);
  // published as floats in the signal page, fractions kept
  EXPECT_NEAR(seramSignalPage.vccint_sys, 0.99998f, 0.00001f);
}

using Supervision = BoardTest;

TEST_F(Supervision, ConversionsOfTheBoardSignals) {
  board_anaSetVolts(16, 3.0);
  uecu_meas_1ms();
  EXPECT_EQ(ub, 156);  // 3.0 V x 52.074
  // 5.0 V x 52.074 is about 260, more than the eight-bit signal can hold, so ub must stop at 255
  // and not wrap to 4.
  board_anaSetVolts(16, 5.0);
  uecu_meas_1ms();
  EXPECT_EQ(ub, 255);
  // From here ub is taken from channel 29. Channel 16 still carries 5.0 V, so 104 (2.0 x 52.074)
  // can't have come from the old input.
  uecu_override_pin(29);
  board_anaSetVolts(29, 2.0);
  uecu_meas_1ms();
  EXPECT_EQ(ub, 104);
  // 1.5 V gives 300, which is 200 units per volt.
  board_anaSetVolts(17, 1.5);
  iecu_meas_10ms();
  EXPECT_EQ(iecu_unit, 300);
  EXPECT_EQ(seramSignalPage.iecu_unit, 300);  // published in the signal page

  board_anaSetVolts(19, 4.99);
  eamb_meas_10ms();
  EXPECT_EQ(eamb, 65535);  // extrapolated above 70000 lux
  EXPECT_FLOAT_EQ(board_sup_eambLookup(2.0f), 100.0f);
  EXPECT_LT(board_sup_eambLookup(0.3f), 3.0f);
  EXPECT_FLOAT_EQ(board_sup_ptcLookup(3.309f), 0.0f);

  // Sensor supplies: 5 V_1 good, 10 V low, 12 V fault input low.
  board_anaSetVolts(24, 0.96);
  // Channels 24 and 25 carry the same 0.96 V, so the two 5 V supplies differ in their second
  // input: 0.2 V here passes, and 2.0 V on channel 22 raises the flag. A flag of 0 means good and
  // 1 means a fault.
  board_anaSetVolts(21, 0.2);
  board_anaSetVolts(23, 1.5);
  board_anaSetVolts(20, 0.2);
  board_anaSetVolts(25, 0.96);
  board_anaSetVolts(22, 2.0);
  board_pinSetInput(76, 0);
  sensor_pwr_10ms();
  EXPECT_EQ(sens_5V_1_curr, 0);
  EXPECT_EQ(sens_10V_curr, 1);
  EXPECT_EQ(sens_5V_2_curr, 1);  // current above 50
  EXPECT_EQ(sens_12V_curr, 1);
  EXPECT_EQ(board_pinOutput(62), 1);  // enabled supplies
  // The 12 V flag isn't latched: once the fault input is high again, the next 10 ms step clears
  // it.
  board_pinSetInput(76, 1);
  sensor_pwr_10ms();
  EXPECT_EQ(sens_12V_curr, 0);

  // tecu_core carries the temperature plus 40. A voltage this low counts as a sensor error and is
  // replaced by 20 degC, hence 60. With 2710 counts x 5/4096 = 3.3081 V the temperature is just
  // above 0 degC, hence 40.
  board_anaSetVolts(18, 0.05);
  tecu_meas_1s();
  EXPECT_EQ(tecu_core, 60);  // sensor error: 20 degC
  board_anaSetCounts(18, 2710, 2710);  // 3.3081 V: just above 0 degC
  tecu_meas_1s();
  EXPECT_EQ(tecu_core, 40);
}

// The supply switches follow online calibration: the working page decides while it is
// active, and the reference page (built-in: all on) again after switching back.
TEST_F(Supervision, SupplySwitchesFollowTheActivePage) {
  ASSERT_EQ(seramDataPage.SENS_5V_1_ENABLE, 1);
  // Copying the reference page first keeps the other parameters the same on both pages, so
  // switching pages changes nothing but this one enable.
  seramCopyRefToWorkpage();
  seramWorkPage.SENS_5V_1_ENABLE = 0;
  seramSetWorkpageActive();
  sensor_pwr_10ms();
  EXPECT_EQ(board_pinOutput(62), 0);
  seramSetRefpageActive();
  sensor_pwr_10ms();
  EXPECT_EQ(board_pinOutput(62), 1);
  // The working page is global and outlives the test, so the switch is turned back on for whatever
  // runs next.
  seramWorkPage.SENS_5V_1_ENABLE = 1;
}

TEST_F(Supervision, DeviceRecordIsWrittenOnlyAfterAGoodRead) {
  // The device record read fails at first: nothing may be written back.
  rtosFailPointArm("syscall.3650", 2);
  ltecu_meas_1s();
  tecu_meas_1s();
  EXPECT_EQ(ltecu, 0);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "reading the life time failed"), 1);
  EXPECT_EQ(logtapCount(recs, "reading the maximum temperature failed"), 1);
  rtosFailPointClear();
  // The life count is past what ltecu can show, so the signal stops at its 16-bit limit of 65535.
  // The stored counter has more bits and goes on by one per call, from 23592960 to 23592961.
  uint32_t life = 23592960;
  ASSERT_EQ(nvramst_set_lifeTime(&life), 0);
  ltecu_meas_1s();
  EXPECT_EQ(ltecu, 65535);
  uint32_t stored = 0;
  ASSERT_EQ(nvramst_get_lifeTime(&stored), 0);
  EXPECT_EQ(stored, 23592961u);
}

using Imu = BoardTest;

TEST_F(Imu, BringUpAndVehicleAxes) {
  const int16_t acc[3] = {0, 0, 2048}, gyr[3] = {164, 0, 0};
  board_imuSetRaw(acc, gyr);
  ASSERT_EQ(vrg720_initialize(1), 1);
  EXPECT_EQ(board_imuSoftResets(), 1u);
  EXPECT_EQ(board_imuReg(0x40) & 0x0F, 12);
  EXPECT_EQ(board_imuReg(0x41) & 0x0F, 12);
  EXPECT_EQ(board_imuReg(0x03), 0x14);  // accelerometer and gyroscope normal
  EXPECT_EQ(logCount("vrg720_init: time"), 1);
  float v[6];
  // The chip is mounted turned: its z axis is the vehicle's first axis, so 2048 counts give 1.0 g.
  // Its x rotation appears negated on the second axis, where 164 counts / 16.4 give -10 degrees
  // per second.
  ASSERT_EQ(vrg720_GetAccelGyro(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 1);
  EXPECT_FLOAT_EQ(v[0], 1.0f);
  EXPECT_FLOAT_EQ(v[1], 0.0f);
  EXPECT_NEAR(v[4], -10.0f, 1e-4);

  imu_ini();
  // 3072 / 2048 is 1.5 g, published as 1500. The chip's x value is negated for accy, and +32768
  // doesn't fit in 16 bits, so the sign change has to happen in a wider type to reach 16000. The
  // rotation rates go past the signal range and stop at the 16-bit limits.
  const int16_t big[3] = {-32768, 0, 3072};
  const int16_t fast[3] = {-6560, 6560, 0};  // +-400 degrees per second
  board_imuSetRaw(big, fast);
  imu_meas_50ms();
  EXPECT_EQ(accx, 1500);
  EXPECT_EQ(seramSignalPage.accx, 1500);
  EXPECT_EQ(accy, 16000);
  EXPECT_EQ(gyroy, 32767);
  EXPECT_EQ(gyroz, -32768);
}

// The chip's waits are the device's unless the simulated board says it needs none.
TEST_F(Imu, DeviceWaitsUnlessTheBoardNeedsNone) {
  // A changed environment variable takes effect with rtosSettingsReload, so the two always go
  // together here, including the cleanup at the end.
  unsetenv("WOX_BOARD_IMU_WAITS");
  rtosSettingsReload();
  EXPECT_TRUE(board_imuWaits());
  uint64_t t0 = rtosMonotonicNs();
  ASSERT_EQ(vrg720_initialize(1), 1);
  // 20 ms before the chip-id read, 80 ms for the gyroscope to leave suspend, 5 ms for
  // the accelerometer: at least these, however loaded the machine
  EXPECT_GE(rtosMonotonicNs() - t0, 105000000ull);
  setenv("WOX_BOARD_IMU_WAITS", "0", 1);
  rtosSettingsReload();
  EXPECT_FALSE(board_imuWaits());
  ASSERT_EQ(vrg720_initialize(1), 1);  // the same bring-up, without the waits
  EXPECT_EQ(board_imuReg(0x03), 0x14);
  // One soft reset per bring-up: skipping the waits must not skip the reset.
  EXPECT_EQ(board_imuSoftResets(), 2u);
  unsetenv("WOX_BOARD_IMU_WAITS");
  rtosSettingsReload();
}

TEST_F(Imu, DetectionRetriesAndFailures) {
  // The dummy read and the first chip-id read are lost: found at the second read.
  board_imuDeaf(2);
  ASSERT_EQ(vrg720_initialize(1), 1);
  EXPECT_EQ(logCount("tries left: 0"), 1);

  // More losses than there are tries, so the counter runs down to -1 and the bring-up gives up.
  board_imuDeaf(1000);
  EXPECT_EQ(vrg720_initialize(1), 0);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "tries left: -1"), 1);
  EXPECT_EQ(logtapCount(recs, "vrg720_init: failed rslt: -3"), 1);
  EXPECT_TRUE(vrg720_getComFaults() & VRG720_FAULT_DETECT);
  // The values start at 1 so that the zeros prove that a failed read clears all six outputs and
  // leaves no old data behind.
  float v[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(vrg720_GetAccelGyro(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
  for (float x : v) EXPECT_EQ(x, 0.0f);

  board_imuDeaf(0);
  // With argument 0 the call reports success but the device isn't put to use, so reading still
  // returns 0 although the chip answers again.
  EXPECT_EQ(vrg720_initialize(0), 1);
  EXPECT_EQ(vrg720_GetAccelGyro(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
}

TEST_F(Imu, FramedTransfersStayInsideTheFrame) {
  ASSERT_EQ(vrg720_initialize(1), 1);
  // A FIFO read far longer than one transfer comes in 15-byte bursts of register 0x24.
  std::vector<uint8_t> fifo(1025);
  // A step of 7 makes neighbouring bytes differ, and bytes 15 apart too, so a lost, doubled or
  // repeated burst shows up. 1025 bytes are 68 full bursts and one of 5, which covers the short
  // last burst.
  for (size_t i = 0; i < fifo.size(); i++) fifo[i] = (uint8_t)(i * 7 + 1);
  board_imuFifoFill(fifo.data(), fifo.size());
  // The 16 bytes behind the requested length hold a marker, which would be overwritten if the last
  // burst were copied at full size.
  std::vector<uint8_t> got(1025 + 16, 0xEE);
  EXPECT_EQ(vrg720_spi_read(0, 0x24, got.data(), 1025), 0);
  for (size_t i = 0; i < fifo.size(); i++) ASSERT_EQ(got[i], fifo[i]) << i;
  EXPECT_EQ(got[1025], 0xEE);
  // A register-file read over two bursts moves on by 15 per burst.
  const int16_t acc[3] = {0x0102, 0x0304, 0x0506}, gyr[3] = {0x0708, 0x090A, 0x0B0C};
  board_imuSetRaw(acc, gyr);
  uint8_t regs[20];
  EXPECT_EQ(vrg720_spi_read(0, 0x00, regs, 20), 0);
  EXPECT_EQ(regs[0], 0xD1);
  // The second burst starts at register 0x0F, so 0x12 is its fourth byte. The value 0x0102 arrives
  // low byte first.
  EXPECT_EQ(regs[0x12], 0x02);
  EXPECT_EQ(regs[0x13], 0x01);
  uint8_t one;
  EXPECT_EQ(vrg720_spi_read(0, 0x00, &one, 0), -1);
  EXPECT_TRUE(vrg720_getComFaults() & VRG720_FAULT_SPI);
  uint8_t nine[9] = {0};
  // Eight data bytes are the most one write accepts: nine are refused with -1 and eight go through
  // below.
  EXPECT_EQ(vrg720_spi_write(0, 0x40, nine, 9), -1);
  EXPECT_EQ(logCount("VRG720 SPI write FIFO size out of limit!"), 1);
  uint8_t eight[8] = {0};
  EXPECT_EQ(vrg720_spi_write(0, 0x50, eight, 8), 0);
}

TEST_F(Imu, FifoReadsWhatIsThereAndWhatFits) {
  ASSERT_EQ(vrg720_initialize(1), 1);
  std::vector<uint8_t> fill(1000);
  for (size_t i = 0; i < fill.size(); i++) fill[i] = (uint8_t)i;
  std::vector<uint8_t> buf(2048, 0);
  vrg720_fifo_frame fifo{};
  vrg720_Device.fifo = &fifo;
  const struct {
    uint16_t size;
    uint8_t timeBit;
    uint16_t read;
  } cases[] = {{512, 0, 512}, {2048, 1, 1025}, {2048, 0, 1000}};
  for (const auto& c : cases) {
    board_imuFifoFill(fill.data(), fill.size());
    ASSERT_EQ(vrg720_set_fifo_config(0x02, c.timeBit, &vrg720_Device), 0);
    fifo.data = buf.data();
    // length is the buffer size on the way in and the number of bytes read on the way out, so it
    // has to be set again for each case.
    fifo.length = c.size;
    ASSERT_EQ(vrg720_get_fifo_data(&vrg720_Device), 0);
    EXPECT_EQ(fifo.length, c.read) << c.size;
    // The index stops at 999, the last byte filled, because what follows in the 1025-byte case is
    // not fill data. For 512 bytes it is index 511 with value 255.
    EXPECT_EQ(buf[999 < c.read - 1 ? 999 : c.read - 1], (uint8_t)(999 < c.read - 1 ? 999 : c.read - 1));
  }
  EXPECT_EQ(vrg720_set_fifo_flush(&vrg720_Device), 0);
  fifo.length = 64;
  ASSERT_EQ(vrg720_get_fifo_data(&vrg720_Device), 0);
  EXPECT_EQ(fifo.length, fifo.fifo_time_enable ? 25 : 0);
  // The frame lives on this test's stack while vrg720_Device is global, so the pointer must be
  // cleared before returning. The cleared pointer also serves to check the null error.
  vrg720_Device.fifo = nullptr;
  EXPECT_EQ(vrg720_get_fifo_data(&vrg720_Device), VRG720_E_NULL_PTR);

  EXPECT_EQ(vrg720_perform_self_test(3, &vrg720_Device), VRG720_E_INVALID_INPUT);
  ASSERT_EQ(vrg720_set_step_counter(1, &vrg720_Device), 0);
  EXPECT_EQ(board_imuReg(0x7B) & 0x08, 0x08);
  ASSERT_EQ(vrg720_set_step_counter(2, &vrg720_Device), 0);
  EXPECT_EQ(board_imuReg(0x7B) & 0x08, 0);
}

TEST_F(Supervision, PowerGoodTimelineOfTheScenario) {
  // The numbers are pairs of time and level: low from 0 and high from 300. The wait of 400 passes
  // the second point.
  ASSERT_EQ(board_scenarioLoadText("pwrgood 0 0 300 1\n"), 0);
  EXPECT_EQ(digital_ioIn(2), 0);
  taskDelay(400);
  EXPECT_EQ(digital_ioIn(2), 1);
  // The loader returns the number of lines it rejected and goes on after a bad one, so four bad
  // lines give 4.
  EXPECT_EQ(board_scenarioLoadText("pwrgood 0 2\nana 40 1\nfreq 1 -5\nident Foo id 1\n"), 4);
}

TEST_F(Imu, InterruptEnginesPlaceTheirFields) {
  ASSERT_EQ(vrg720_initialize(1), 1);
  board_spiStats before{}, after{};
  board_spiStatsGet(1, &before);
  vrg720_int_settg s{};
  s.type = 14;
  EXPECT_EQ(vrg720_set_int_config(&s, &vrg720_Device), 0);
  board_spiStatsGet(1, &after);
  // An unsupported type returns 0 like a success, so the unchanged transfer count is what shows
  // that it did nothing.
  EXPECT_EQ(after.transfers, before.transfers);  // nothing written

  s = vrg720_int_settg{};
  s.type = 2;
  s.channel = 1;
  s.p = (1u << 6) | 0x3F;  // step detector mode 1, other bits set
  ASSERT_EQ(vrg720_set_int_config(&s, &vrg720_Device), 0);
  EXPECT_EQ(board_imuReg(0x7A), 0x2D);
  EXPECT_EQ(board_imuReg(0x7B), 0x00);
  EXPECT_EQ(board_imuReg(0x55) & 0x01, 0x01);

  s = vrg720_int_settg{};
  s.type = 0;
  s.channel = 3;
  // The parameter word has the threshold in its high byte, the duration in bits 4 and 5, and the
  // enable and axis bits in the low four. The checks below find each field in its own register: 3
  // in 0x5F, 0x42 in 0x60 and the three axes in 0x50.
  s.p = (uint16_t)((0x42u << 8) | (3u << 4) | 0x0F);  // enabled, axes, duration 3, threshold 0x42
  ASSERT_EQ(vrg720_set_int_config(&s, &vrg720_Device), 0);
  EXPECT_EQ(board_imuReg(0x5F) & 0x03, 0x03);
  EXPECT_EQ(board_imuReg(0x60), 0x42);
  EXPECT_EQ(board_imuReg(0x50) & 0x07, 0x07);
  EXPECT_EQ(vrg720_Device.any_sig_sel, 0);

  s.channel = 4;
  EXPECT_EQ(vrg720_set_int_config(&s, &vrg720_Device), VRG720_E_OUT_OF_RANGE);
}

TEST_F(Imu, OffsetsRoundTripAndCalibration) {
  ASSERT_EQ(vrg720_initialize(1), 1);
  vrg720_foc_conf conf{1, 2, 3, 1, 1, 1};
  // 511 and -512 are the ends of a signed 10-bit range, and -300 doesn't fit in eight bits, so the
  // round trip also covers the upper gyroscope bits and their sign.
  vrg720_offsets off{-5, 7, 0, -300, 511, -512};
  ASSERT_EQ(vrg720_set_offsets(&conf, &off, &vrg720_Device), 0);
  EXPECT_EQ(board_imuReg(0x77) & 0xC0, 0xC0);
  vrg720_offsets back{};
  ASSERT_EQ(vrg720_get_offsets(&back, &vrg720_Device), 0);
  EXPECT_EQ(back.off_acc_x, -5);
  EXPECT_EQ(back.off_gyro_x, -300);
  EXPECT_EQ(back.off_gyro_y, 511);
  EXPECT_EQ(back.off_gyro_z, -512);
  vrg720_offsets foc{};
  EXPECT_EQ(vrg720_start_foc(&conf, &foc, &vrg720_Device), 0);
  // The gyroscope enable is bit 6, and the targets for x, y and z take two bits each below it:
  // 0x40 + 0x10 + 0x08 + 0x03 = 0x5B.
  EXPECT_EQ(board_imuReg(0x69), (1 << 6) | (1 << 4) | (2 << 2) | 3);
  EXPECT_EQ(foc.off_gyro_x, -300);
  EXPECT_EQ(vrg720_update_nvm(&vrg720_Device), 0);
}

TEST_F(Imu, AuxiliaryInterfaceNeedsToBeEnabled) {
  ASSERT_EQ(vrg720_initialize(1), 1);
  uint8_t buf[8];
  vrg720_Device.aux_cfg = 0;
  EXPECT_EQ(vrg720_aux_init(&vrg720_Device), VRG720_E_INVALID_INPUT);
  EXPECT_EQ(vrg720_aux_read(0x10, buf, 3, &vrg720_Device), VRG720_E_INVALID_INPUT);
  vrg720_Device.aux_cfg = 0x01 | 0x02 | (1u << 2);  // enabled, manual, 2-byte bursts
  vrg720_Device.aux_addr = 0x13;
  ASSERT_EQ(vrg720_aux_init(&vrg720_Device), 0);
  // The address is stored shifted left by one: 0x13 becomes 0x26.
  EXPECT_EQ(board_imuReg(0x4B), 0x26);
  EXPECT_EQ(board_imuReg(0x4C) & 0x83, 0x81);
  // Three bytes in 2-byte bursts need two bursts, at 0x10 and 0x12. The odd last byte still costs
  // a whole burst.
  EXPECT_EQ(vrg720_aux_read(0x10, buf, 3, &vrg720_Device), 0);
  EXPECT_EQ(board_imuReg(0x4D), 0x12);  // second burst started at register 0x12
  EXPECT_EQ(vrg720_read_aux_data_auto_mode(buf, &vrg720_Device), VRG720_E_INVALID_INPUT);  // manual mode
  uint8_t reg = 0x20;
  ASSERT_EQ(vrg720_set_aux_auto_mode(&reg, &vrg720_Device), 0);
  EXPECT_EQ(vrg720_read_aux_data_auto_mode(buf, &vrg720_Device), 0);
  // The device record is global, so the auxiliary interface is switched off again for the tests
  // that follow.
  vrg720_Device.aux_cfg = 0;
}

TEST_F(Imu, FifoFramesInHeaderMode) {
  ASSERT_EQ(vrg720_initialize(1), 1);
  // Header frames: gyro+accel, skipped frames, accel only, sensor time, end; then a
  // truncated accel frame past the end marker that must not be read.
  const uint8_t fifo[] = {0x8C, 1, 0, 2, 0, 3, 0, 10, 0, 20, 0, 30, 0,  // gyro (1,2,3), accel (10,20,30)
                          0x40, 5,                                      // 5 frames skipped
                          0x84, 0xFF, 0xFF, 0, 1, 2, 0,                 // accel (-1, 256, 2)
                          0x44, 0x01, 0x02, 0x03,                       // sensor time
                          0x80, 0x84, 9};
  std::vector<uint8_t> buf(64);
  vrg720_fifo_frame f{};
  f.data = buf.data();
  f.length = (uint16_t)buf.size();
  vrg720_Device.fifo = &f;
  board_imuFifoFill(fifo, sizeof fifo);
  // Bit 0x02 is not among the selected ones, so no 25 extra bytes are asked for and the length
  // read is exactly that of the frames.
  ASSERT_EQ(vrg720_set_fifo_config(0x10 | 0x40 | 0x80, 1, &vrg720_Device), 0);
  ASSERT_EQ(vrg720_get_fifo_data(&vrg720_Device), 0);
  ASSERT_EQ(f.length, sizeof fifo);
  vrg720_sensor_data acc[4], gyr[4];
  // n is the capacity of the array on the way in and the number of frames found on the way out, so
  // it is set to 4 again before the gyroscope pass. That pass finds one frame, because the second
  // data frame carries acceleration alone.
  uint8_t n = 4;
  ASSERT_EQ(vrg720_extract_accel(acc, &n, &vrg720_Device), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(acc[0].x, 10);
  EXPECT_EQ(acc[0].z, 30);
  EXPECT_EQ(acc[1].x, -1);
  EXPECT_EQ(acc[1].y, 256);
  EXPECT_EQ(f.skipped_frame_count, 5);
  n = 4;
  ASSERT_EQ(vrg720_extract_gyro(gyr, &n, &vrg720_Device), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(gyr[0].y, 2);
  // The three time bytes 01 02 03 arrive lowest first.
  EXPECT_EQ(f.sensor_time, 0x030201u);
  vrg720_Device.fifo = nullptr;
}

}  // namespace

