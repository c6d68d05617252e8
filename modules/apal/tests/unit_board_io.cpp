// Digital I/O, SPI access layer and I/O expander on the simulated board.
#include <cstring>
#include <vector>

#include "modules/apal/adc.h"
#include "modules/apal/max7301.h"
#include "modules/apal/tests/board_fixture.h"
#include "platform/board/xgpiops.h"

namespace {

using Gpio = BoardTest;

TEST_F(Gpio, StartLevelsChannelsAndSharedPins) {
  // The models were reset: bring the block up again.
  gpio_resetForTest();
  ASSERT_EQ(gpio_ini(), 1);
  const struct {
    unsigned pin;
    int level;
  } start[] = {{66, 1}, {61, 0}, {57, 1}, {25, 0}, {9, 0}, {62, 0}, {68, 0}, {71, 0}};
  for (const auto& s : start) {
    EXPECT_TRUE(board_pinIsOutput(s.pin)) << s.pin;
    EXPECT_EQ(board_pinOutput(s.pin), s.level) << s.pin;
  }
  EXPECT_FALSE(board_pinIsOutput(54));
  EXPECT_FALSE(board_pinIsOutput(79));

  digital_ioOut(17, 0);
  EXPECT_EQ(board_pinOutput(79), 1);  // inverted output
  // Channels 16 and 3 drive the same pin 9, so the last write wins, whichever channel it came
  // through.
  digital_ioOut(16, 1);
  EXPECT_EQ(board_pinOutput(9), 1);
  digital_ioOut(3, 0);
  EXPECT_EQ(board_pinOutput(9), 0);

  // Input channels 1 and 2 both read pin 75 and must change together.
  board_pinSetInput(75, 0);
  EXPECT_EQ(digital_ioIn(1), 0);
  EXPECT_EQ(digital_ioIn(2), 0);
  board_pinSetInput(75, 1);
  EXPECT_EQ(digital_ioIn(1), 1);
  EXPECT_EQ(digital_ioIn(2), 1);
  EXPECT_EQ(digital_ioIn(4), 1);  // 12 V fault input idles high

  logtapDrain();
  EXPECT_EQ(digital_ioIn(9), 0);
  // Channel 1 is valid for input but not for output, so the number alone doesn't decide. Channel
  // 18 is unknown too.
  digital_ioOut(1, 1);
  digital_ioOut(18, 1);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "digital_ioIn(): call to unknown channel"), 1);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].text, "digital_ioOut(): call to unknown channel 1");
  EXPECT_EQ(recs[2].text, "digital_ioOut(): call to unknown channel 18");

  EXPECT_EQ(gpio_ini(), 0);  // the configuration record exists already
  EXPECT_EQ(logCount("gpioConfig_ini: gpioConfigPtr already exists"), 1);
}

TEST_F(Gpio, AllocationFailureFailsTheStep) {
  gpio_resetForTest();
  rtosFailPointArm("gpio.alloc", 1);
  EXPECT_EQ(gpio_ini(), 0);
  EXPECT_EQ(logCount("gpioConfig_ini: malloc of gpio config failed"), 1);
  rtosFailPointClear();
  // No reset comes before this call: it succeeds because the failed attempt left no record behind
  // that would count as already existing.
  EXPECT_EQ(gpio_ini(), 1);
}

using Spi = BoardTest;

TEST_F(Spi, RefusedArgumentsNeverTouchTheBus) {
  // The device word holds the driver in its lowest byte, then the module, then the chip select. So
  // 0x00010101 is chip select 1 on module 1, which has one, and 0x00000201 is module 2 of two.
  const struct {
    spiDevice_t dev;
    uint32_t mode;
    uint8_t len;
    const char* text;
  } cases[] = {
      {0x00000001, 0, 17, "Buffer size exceeded (17 > 16)"},
      {0x00000001, 0, 0, "Buffer cannot be 0"},
      {0x00010101, 0, 2, "ChipSelect invalid (1 >= 1)"},
      {0x00000201, 0, 2, "Module invalid (2 >= 2)"},
      {0x00000001, 4, 2, "Invalid phase/polarity setting #4"},
      {0x00000003, 0, 2, "unknown/unsupported driver for SPI device 0x03 0x00 0x00 (0x00000003)"},
      {0x00000002, 0, 2, "shall never be called"},
  };
  uint8_t buf[17] = {0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    board_spiStats before{}, after{};
    board_spiStatsGet(0, &before);
    EXPECT_EQ(spi_IOWriteRead(c.dev, c.mode, buf, buf, c.len), 0);
    board_spiStatsGet(0, &after);
    // A return of 0 could also follow a failed transfer. The unchanged counter shows that the
    // arguments were refused before anything was sent.
    EXPECT_EQ(after.transfers, before.transfers);
    EXPECT_EQ(logCount(c.text), 1);
  }
  uint16_t w[2] = {0, 0};
  // The 16-bit variant refuses drivers 0 and 2.
  EXPECT_EQ(spi_IOWriteRead16(0x00000000, 0, w, w, 2), 0);
  EXPECT_EQ(spi_IOWriteRead16(0x00000002, 0, w, w, 2), 0);
}

TEST_F(Spi, ClockModesUseTheStandardPolarityAndPhase) {
  const uint32_t cpol = 1u << 3, cpha = 1u << 4;
  // Bit 0 of the mode is the phase and bit 1 the polarity, so mode 1 sets cpha alone and mode 2
  // sets cpol alone. A swap of the two would show in these middle entries.
  const uint32_t expect[4] = {0, cpha, cpol, cpol | cpha};
  for (uint32_t mode = 0; mode < 4; mode++) {
    uint8_t tx[2] = {0, 0}, rx[2];
    ASSERT_EQ(spi_IOWriteRead(0x00010001, mode, tx, rx, 2), 1) << mode;  // chip select 1: nobody there
    EXPECT_EQ(board_spiLastXferControl(0) & (cpol | cpha), expect[mode]) << mode;
    EXPECT_EQ(rx[0], 0xFF);  // nobody drives the line
    EXPECT_EQ(board_spiControl(0), 0x1E6u);  // back to idle
  }
}

TEST_F(Spi, LostInterruptAndShortReceiveFailCleanly) {
  uint8_t tx[2] = {0x00, 0x00}, rx[2];
  // With the completion interrupt lost, the transfer must end by its own timeout in less than a
  // second, with the control register back at its idle value.
  board_spiDropIrq(0, 1);
  uint64_t t0 = rtosMonotonicNs();
  EXPECT_EQ(spi_IOWriteRead(0x00000001, 0, tx, rx, 2), 0);
  EXPECT_LT(rtosMonotonicNs() - t0, 1000000000ull);
  EXPECT_EQ(logCount("Unexpected internal with ISR Semaphore"), 1);
  EXPECT_EQ(board_spiControl(0), 0x1E6u);
  // The mutex was given back: the next transfer works.
  EXPECT_EQ(spi_IOWriteRead(0x00000001, 0, tx, rx, 2), 1);

  board_spiShortRx(0, 1);
  EXPECT_EQ(spi_IOWriteRead(0x00000001, 0, tx, rx, 2), 0);
  EXPECT_EQ(logCount("Did not receive the expected number of bytes"), 1);
  EXPECT_EQ(spi_IOWriteRead(0x00000001, 0, nullptr, nullptr, 2), 1);  // zeros out, answer dropped

  // Driver 0 also accepts a null buffer on either side. The receive bytes start at 9, so the zeros
  // show that a missing send buffer is answered with zeros and not left untouched.
  uint8_t lb[3] = {1, 2, 3}, lbr[3] = {9, 9, 9};
  EXPECT_EQ(spi_IOWriteRead(0x00000000, 0, lb, nullptr, 3), 1);
  EXPECT_EQ(spi_IOWriteRead(0x00000000, 0, nullptr, lbr, 3), 1);
  EXPECT_EQ(lbr[0] | lbr[1] | lbr[2], 0);
}

class Expander : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    // The device is configured before the frame record and the log are cleared, so each test
    // starts with a working expander and sees its own traffic alone.
    max7301_Init();
    board_max7301ClearFrames();
    logtapDrain();
  }
  static std::vector<uint16_t> frames() {
    std::vector<uint16_t> f(1024);
    // The count is capped at the vector's size, because growing it would add zeros that look like
    // real frames.
    f.resize(std::min<size_t>(board_max7301Frames(f.data(), f.size()), 1024));
    return f;
  }
};

TEST_F(Expander, ConfigurationAndPullupFramesWithReadBack) {
  max7301_Init();
  std::vector<uint16_t> want;
  // Each register takes three frames: the write, a read command with bit 7 set, and an empty frame
  // that clocks the answer out. Register 0x09 gives 0x0955, 0x8900, 0x0000.
  for (uint8_t reg = 0x09; reg <= 0x0F; reg++) {
    want.push_back((uint16_t)(reg << 8 | 0x55));
    want.push_back((uint16_t)((reg | 0x80) << 8));
    want.push_back(0);
  }
  want.push_back(0x0401);
  want.push_back(0x8400);
  want.push_back(0);
  EXPECT_EQ(frames(), want);
  EXPECT_EQ(max7301_getComFaults(0), 0u);

  board_max7301ClearFrames();
  ASSERT_EQ(adc_pullup_init(), 1u);
  want.clear();
  for (uint8_t n = 0; n < 16; n++) {
    // Pull-up channel n sits on port 4 + n, whose register is 0x24 + n. The level 1 written here
    // means pull-up off.
    want.push_back((uint16_t)((0x24 + n) << 8 | 0x01));
    want.push_back((uint16_t)((0xA4 + n) << 8));
    want.push_back(0);
  }
  EXPECT_EQ(frames(), want);
  for (unsigned n = 0; n < 16; n++) EXPECT_EQ(board_max7301PortLevel(4 + n), 1) << n;

  board_max7301ClearFrames();
  adc_pullup_set(1, 3, 1);  // pull-up on: port driven low
  EXPECT_EQ(board_max7301PortLevel(7), 0);
  EXPECT_EQ(frames().size(), 3u);
  // The frame record isn't cleared before this call, so a count still at 3 means that the repeated
  // request was answered from the shadow.
  adc_pullup_set(1, 3, 1);  // same level: no traffic
  EXPECT_EQ(frames().size(), 3u);
  EXPECT_EQ(pullupRegs[0], 1u << 3);
}

TEST_F(Expander, FaultBitsAndShadow) {
  ASSERT_EQ(max7301_Digital_Write(0, 5, 1), 1);
  board_max7301Corrupt(1);
  EXPECT_EQ(max7301_Digital_Write(0, 5, 0), 0);
  // After a failed read-back the shadow is 2, neither low nor high. No requested level equals it,
  // so the next write can't be skipped as unchanged and really goes out.
  EXPECT_EQ(max7301_shadow(0, 5), 2);
  EXPECT_TRUE(max7301_getComFaults(0) & MAX7301_FAULT_READBACK);
  EXPECT_EQ(logCount("data difference during read back check of command 0x29 (expected 0x00, read 0xFF)"), 1);
  EXPECT_EQ(max7301_Digital_Write(0, 5, 0), 1);  // reaches the device again
  EXPECT_FALSE(max7301_getComFaults(0) & MAX7301_FAULT_READBACK);

  // Index 27 is the last valid port and 28 the first invalid one. The board has a single device,
  // so device 1 is refused as well.
  EXPECT_EQ(max7301_Digital_Write(0, 27, 1), 1);
  EXPECT_EQ(max7301_Digital_Write(0, 28, 1), 0);
  EXPECT_EQ(max7301_Digital_Write(1, 0, 1), 0);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "Port invalid (28 >= 28)"), 1);
  EXPECT_EQ(logtapCount(recs, "MAX7301 device index invalid (1 >= 1)"), 1);
  uint8_t level = 9;
  EXPECT_EQ(max7301_Digital_Read(0, 27, &level), 1);
  EXPECT_EQ(level, 1);
}

TEST_F(Expander, UnstableAndDeadDevice) {
  // An attempt gives up after its first three frames, so six lost frames cost two attempts and the
  // third succeeds. That sets the unstable bit without the configuration bit.
  board_max7301Deaf(6);  // two attempts lost
  max7301_Init();
  EXPECT_EQ(max7301_getComFaults(0) & (MAX7301_FAULT_UNSTABLE | MAX7301_FAULT_CONFIG), MAX7301_FAULT_UNSTABLE);
  EXPECT_EQ(logCount("max7301_Init (Device = 0): 3 attempts were necessary to configure device"), 1);

  board_max7301SetPowered(false);
  EXPECT_EQ(max7301_Init(), 1);
  EXPECT_TRUE(max7301_getComFaults(0) & MAX7301_FAULT_CONFIG);
  EXPECT_EQ(logCount("max7301_Init (Device = 0): failed to configure device!"), 1);
  // The stored request is set to on first, so that asking for off counts as a change and reaches
  // the dead device.
  pullupRegs[0] = 1;
  adc_pullup_set(1, 0, 0);  // drives the port high; a dead device reads back 0
  EXPECT_EQ(logCount("adc_pullup_set(): repeated setting of pullup 3 times (channel 0, bank 1, req 0)!"), 1);
  EXPECT_EQ(pullupRegs[0] & 1u, 0u);  // the request is kept for the next rewrite
  EXPECT_EQ(adc_pullup_init(), 1u);   // the hardware start still goes on
}

TEST_F(Expander, PowerReturnRewritesEveryPullupOnAReconfiguredDevice) {
  ASSERT_EQ(adc_pullup_init(), 1u);
  adc_pullup_set(1, 2, 1);
  ASSERT_EQ(board_max7301PortLevel(6), 0);
  // Supply drop: the expander loses its registers, the shadow still holds the levels.
  board_pinSetInput(75, 0);
  power_wox_1ms();
  EXPECT_EQ(power_getPwrGood(), 0);
  EXPECT_EQ(board_max7301PortLevel(6), -1);
  board_pinSetInput(75, 1);
  // The counter runs on from setup, so the test compares with its value at this point.
  unsigned enables = board_anaEnableCount();
  // The countdown starts at 80. The converter is enabled once, at tick 70, and power good follows
  // at tick 81, so conversions are running before anyone is told that the values can be used.
  for (int ms = 1; ms <= 81; ms++) {
    power_wox_1ms();
    EXPECT_EQ(power_getPwrGood(), ms == 81 ? 1 : 0) << ms;
    EXPECT_EQ(board_anaEnableCount(), enables + (ms >= 70 ? 1u : 0u)) << ms;
  }
  // Channel 2 must come back low, its pull-up still on, and the others high: the kept requests are
  // written again, not the start values.
  for (unsigned n = 0; n < 16; n++) EXPECT_EQ(board_max7301PortLevel(4 + n), n == 2 ? 0 : 1) << n;
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "power_wox_1ms: power false detected (ON >= 80ms), reset on_cnt to 80"), 1);
  EXPECT_EQ(logtapCount(recs, "configuration lost, configuring again"), 1);
}

TEST_F(Expander, PowerFalseRedetectedDuringTheCount) {
  board_pinSetInput(75, 0);
  power_wox_1ms();
  board_pinSetInput(75, 1);
  for (int i = 0; i < 30; i++) power_wox_1ms();
  board_pinSetInput(75, 0);
  power_wox_1ms();
  // A new drop during the count starts it over: 30 good ticks had brought it from 80 down to 50,
  // and it goes back to 80.
  EXPECT_EQ(logCount("power_wox_1ms: power false (re-)detected (ON for 30ms), set on_cnt from 50 to 80"), 1);
  power_wox_1ms();  // still low: logged once per drop
  EXPECT_EQ(logCount("power false"), 0);
}

}  // namespace
