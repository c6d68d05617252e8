// Gateway inputs through the ViviDiro stand-in, board channels and the shared
// conversions.
#include <cmath>

#include "modules/awm/tests/awm_test.h"
#include "modules/ryncom/testsupport/gw_double.h"

using namespace awmtest;

namespace {

// Tests that set up gateway inputs begin here, because an engine that was not started has no
// client and awm_man_setup_gw_meas() then subscribes nothing. freshEngine() comes first so that no
// state of an earlier test remains.
awm_engine_t& connected() {
  awm_engine_t& e = freshEngine();
  EXPECT_EQ(awm_man_ini(), 1);  // empty chain: connected, no VC
  return e;
}

// b and f of 1 with the other coefficients 0 make the conversion the identity, so the tests can
// compare values with the raw bytes directly.
awm_gw_channel_t channel(uint32_t addr, uint16_t type) {
  awm_gw_channel_t c{};
  c.address = addr;
  c.dataType = type;
  c.b = 1;
  c.f = 1;
  return c;
}

TEST(GatewayInputs, OneSubscriptionPerInput) {
  connected();
  // The code is the negative byte size of the type: 0xFFFFFFFE is -2 for the 16-bit types 2 and 3.
  // A slot is that size plus a header of 4 bytes, so 6 here.
  const struct {
    uint16_t type;
    uint32_t code;
    uint16_t slot;
  } kTypes[] = {{0, 0xFFFFFFFFu, 5}, {1, 0xFFFFFFFFu, 5}, {2, 0xFFFFFFFEu, 6}, {3, 0xFFFFFFFEu, 6},
                {4, 0xFFFFFFFCu, 8}, {5, 0xFFFFFFFCu, 8}, {6, 0xFFFFFFFCu, 8}, {7, 0xFFFFFFFFu, 5}};
  awm_gw_input_t in[8];
  for (size_t i = 0; i < 8; i++) {
    awm_gw_channel_t c = channel(0x00401234u + (uint32_t)i, kTypes[i].type);
    // The top byte of the address selects the PID, 0x22 for this input; without one the PID is
    // 0x26. The request itself carries only the lower 24 bits.
    if (i == 1) c.address |= 0x22000000u;
    EXPECT_EQ(awm_man_setup_gw_meas(&c, &in[i], 3), 0u);
  }
  auto s = gw_double_setups();
  ASSERT_EQ(s.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].request, (std::vector<uint32_t>{kTypes[i].code, 0x00401234u + (uint32_t)i, 0, 0}));
    EXPECT_EQ(s[i].requestLen, 16);
    // The context is the address of the caller's record, through which the callbacks find it. A
    // record therefore has to stay in place as long as its subscription is in use.
    EXPECT_EQ(s[i].context, (uintptr_t)&in[i]);
    EXPECT_EQ(s[i].raster, 3);
    EXPECT_EQ(s[i].pid, i == 1 ? 0x22 : 0x26);
    EXPECT_EQ(s[i].stoppable, 0);
    EXPECT_EQ(s[i].typeBits, 0);
    EXPECT_EQ(s[i].divisor, 1);
    EXPECT_EQ(s[i].fifoSlots, 4);
    EXPECT_EQ(s[i].blockSize, kTypes[i].slot);
    // Five cycles is what awm_gw_timeout_cycles() gives for raster 3.
    EXPECT_EQ(s[i].timeout, 5u);
    EXPECT_EQ(in[i].handle, s[i].magic);
    EXPECT_EQ(in[i].dataType, kTypes[i].type);
    EXPECT_EQ(in[i].valid.load(), 0);
  }
  // Data type 8 makes no subscription; address 0 only starts the record's handle.
  awm_gw_input_t bad{};
  awm_gw_channel_t c8 = channel(0x401300, 8);
  awm_man_setup_gw_meas(&c8, &bad, 3);
  EXPECT_TRUE(hasLog(logs(), "awm_man_setup_gw_meas: invalid data type 8", 0x93));
  awm_gw_channel_t c0 = channel(0, 3);
  awm_man_setup_gw_meas(&c0, &bad, 3);
  // Neither the bad type nor address 0 has added to the eight subscriptions above.
  EXPECT_EQ(gw_double_setups().size(), 8u);
  EXPECT_EQ(bad.handle, 0u);
}

TEST(GatewayInputs, NothingWithoutClient) {
  freshEngine();  // not started: no client
  awm_gw_input_t in{};
  awm_gw_channel_t c = channel(0x401234, 3);
  awm_man_setup_gw_meas(&c, &in, 3);
  EXPECT_TRUE(gw_double_setups().empty());
}

TEST(GatewayInputs, TimeoutIsAtLeastFiftyMilliseconds) {
  const struct {
    uint16_t raster;
    // Raster 3 runs every 10 ms, so 50 ms are 5 cycles, while the faster rasters 0 to 2 need 50,
    // 25 and 10. Five is also the floor, which slower rasters and numbers such as 300 get.
    uint32_t cycles;
  } k[] = {{0, 50}, {10, 50}, {1, 25}, {2, 10}, {3, 5}, {4, 5}, {9, 5}, {11, 5}, {12, 5}, {19, 5}, {300, 5}};
  for (auto& c : k) EXPECT_EQ(awm_gw_timeout_cycles(c.raster), c.cycles) << c.raster;
}

TEST(GatewayInputs, ReadCallbackConvertsByDataType) {
  connected();
  const struct {
    uint16_t type;
    std::vector<uint8_t> bytes;
    uint32_t raw;
    float value;
  } k[] = {{3, {0x12, 0x34}, 0x1234, 4660.0f},         {6, {0x3F, 0x80, 0, 0}, 0x3F800000u, 1.0f},
           {0, {0xFF}, 0xFF, -1.0f},                   {1, {0x80}, 0x80, 128.0f},
           {2, {0xFF, 0xFE}, 0xFFFE, -2.0f},           {4, {0xFF, 0xFF, 0xFF, 0xFD}, 0xFFFFFFFDu, -3.0f},
           {5, {0x00, 0x01, 0x00, 0x00}, 0x10000, 65536.0f}, {7, {0x01}, 1, 1.0f}};
  for (auto& c : k) {
    SCOPED_TRACE(c.type);
    awm_gw_input_t in{};
    awm_gw_channel_t ch = channel(0x401234, c.type);
    awm_man_setup_gw_meas(&ch, &in, 3);
    // The first four bytes are the slot's header and must not reach the value. The data after them
    // is big-endian: 0x12 0x34 becomes 0x1234, or 4660.
    std::vector<uint8_t> slot = {0, 0, 0x10, 0x20};
    slot.insert(slot.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(gw_double_deliver(in.handle, 0, slot.data()), 1);
    EXPECT_EQ(in.raw.load(), c.raw);
    EXPECT_EQ(in.value.load(), c.value);
    EXPECT_EQ(in.valid.load(), 1);
    // Each of these states takes the value to -1 and clears valid. Since -1 is also a proper
    // reading, as for type 0 above, a reader has to look at valid and not at the value.
    for (uint32_t st : {6u, 8u, 12u}) {
      EXPECT_EQ(gw_double_deliver(in.handle, st, nullptr), 1);
      EXPECT_EQ(in.value.load(), -1.0f);
      EXPECT_EQ(in.valid.load(), 0);
      EXPECT_EQ(in.raw.load(), c.raw);  // kept
    }
    // A good sample after the error states makes the input valid again without a new subscription.
    EXPECT_EQ(gw_double_deliver(in.handle, 0, slot.data()), 1);
    EXPECT_EQ(in.valid.load(), 1);
  }
}

TEST(GatewayInputs, StartAndStopRepliesAndTimeoutReports) {
  awm_engine_t& e = connected();
  awm_gw_input_t in{};
  awm_gw_channel_t ch = channel(0x401234, 3);
  // The last two arguments are the status and the latency of the start reply; the latency is taken
  // over only when the status is 0.
  gw_double_setStartReply(true, 0, 0x0123);
  awm_man_setup_gw_meas(&ch, &in, 3);
  EXPECT_EQ(in.latency, 0x0123);
  EXPECT_EQ(awm_man_gw_get_latency(&in), 0x0123);
  EXPECT_EQ(awm_man_gw_get_latency(nullptr), 0);
  EXPECT_EQ(awm_man_measerr_get(), 0u);
  // A start refused with status 7 adds one to the error count and leaves the earlier latency of
  // 0x0123 alone.
  gw_double_setStartReply(true, 7, 0);
  gw_start_list(in.handle);
  EXPECT_EQ(awm_man_measerr_get(), 1u);
  EXPECT_EQ(in.latency, 0x0123);
  // A failed stop counts in the same counter as a failed start.
  gw_double_setStopReply(3);
  awm_man_stop_gw_meas(&in);
  EXPECT_EQ(awm_man_measerr_get(), 2u);
  EXPECT_EQ(awm_man_meas_stop(0, nullptr, 0), 1);

  // Time-out reports: state 6 is a warning during the first 4 s, an error afterwards.
  awm_gw_input_t in2{};
  // This start gets no reply, which is counted as the third error. The time-out messages below
  // print that count and do not raise it.
  gw_double_setStartReply(false, 0, 0);
  awm_gw_channel_t ch2 = channel(0x22401234u, 3);
  awm_man_setup_gw_meas(&ch2, &in2, 3);
  logs();
  // One nanosecond short of 4 s, the last moment at which a time-out is only a warning.
  fake().appl = {3, 999999999};
  EXPECT_EQ(gw_double_timeout(in2.handle, 6), 1);
  auto r = logs();
  EXPECT_TRUE(hasLog(r, "awm_man_meas_tout: PID:0x22 timeout , errcnt 3", 0x94)) << dump(r);  // + start status 8
  gw_double_timeout(in2.handle, 0);
  // Exactly 4 s already belongs to the error range.
  fake().appl = {4, 0};
  gw_double_timeout(in2.handle, 6);
  gw_double_timeout(in2.handle, 11);
  gw_double_timeout(in2.handle, 6, false);
  r = logs();
  EXPECT_TRUE(hasLog(r, "awm_man_meas_tout: PID:0x22 timeout , errcnt 3", 0x93)) << dump(r);
  EXPECT_TRUE(hasLog(r, "awm_man_meas_tout: PID:0x22 back online", 0x97)) << dump(r);
  EXPECT_TRUE(hasLog(r, "awm_man_meas_tout: PID:0x22 errorstate 11  ", 0x93)) << dump(r);
  EXPECT_TRUE(hasLog(r, "awm_man_meas_tout: invalid arguments, errorstate 6  ", 0x93)) << dump(r);
  (void)e;
}

TEST(Conversions, InputScaling) {
  freshEngine();
  awm_fact_offs_t o{};
  // The factor is b / f = 2 / 2 and the offset c / f = 1 / 2. The nines stand in a, d and e, which
  // this linear form leaves out.
  awm_man_quant2fact_offs(9, 2, 1, 9, 9, 2, &o);
  EXPECT_EQ(o.factor, 1.0f);
  EXPECT_EQ(o.offset, 0.5f);
  EXPECT_EQ(o.scaling, 1u);
  // 3 / 3 with offset 0 is the identity, so scaling is 0.
  awm_man_quant2fact_offs(0, 3, 0, 0, 0, 3, &o);
  EXPECT_EQ(o.scaling, 0u);
  EXPECT_EQ(o.factor, 1.0f);
  // A divisor of 0 is logged and replaced by the identity, so no division by zero reaches a value;
  // even the offset of 1 is dropped.
  awm_man_quant2fact_offs(0, 3, 1, 0, 0, 0, &o);
  EXPECT_EQ(o.factor, 1.0f);
  EXPECT_EQ(o.offset, 0.0f);
  EXPECT_EQ(o.scaling, 0u);
  EXPECT_TRUE(hasLog(logs(), "awm_man_quant2fact_offs: quantisation parameter F is 0.0 !!!", 0x93));
}

TEST(Conversions, SharedOutputConversion) {
  // Values are rounded half away from zero, limited to the 32-bit range of the type's sign, and
  // then cut to its width. So 70000 as type 3 keeps 70000 - 65536 = 4464, infinity as type 2
  // becomes 0x7FFFFFFF and stores 0xFFFF, and a negative value in an unsigned type becomes 0. NaN
  // gives 0.
  const struct {
    double z;
    uint16_t code;
    uint32_t stored;  // the low bits as stored
  } k[] = {{70000, 3, 4464},          {-1.5, 0, 0xFE},          {2.5, 1, 3},          {-3.0, 1, 0},
           {NAN, 4, 0},               {NAN, 5, 0},              {1e20, 4, 0x7FFFFFFF}, {-1e20, 4, 0x80000000u},
           {1e20, 5, 0xFFFFFFFFu},    {-1e20, 5, 0},            {INFINITY, 2, 0xFFFF}, {-INFINITY, 3, 0},
           {-2.5, 2, 0xFFFD},         {65535.4, 3, 0xFFFF},     {4294967295.6, 5, 0xFFFFFFFFu}};
  for (auto& c : k) {
    // The fill pattern shows whether a narrow type writes past its own bytes.
    uint8_t buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    awm_out_integer(c.z, c.code, buf);
    uint32_t n = c.code <= 1 ? 1 : c.code <= 3 ? 2 : 4;
    // Starting from 0, the copy of n low bytes can be compared as a number; this relies on a
    // little-endian host.
    uint32_t got = 0;
    memcpy(&got, buf, n);
    EXPECT_EQ(got, c.stored) << c.z << " code " << c.code;
    if (n < 4) {
      EXPECT_EQ(buf[n], 0xAA);
    }
  }
  uint8_t untouched[4] = {1, 2, 3, 4};
  awm_out_integer(5.0, 6, untouched);
  EXPECT_EQ(untouched[0], 1);
  // The rational form is (a x^2 + b x + c) / (d x^2 + e x + f), here 11 / 2 = 5.5.
  EXPECT_DOUBLE_EQ(awm_rational(2.0, 1, 2, 3, 0, 0, 2), (4 + 4 + 3) / 2.0);
}

TEST(Conversions, RawValuesByDataType) {
  // Bits above the width of the type are ignored: 0x1FF is cut to 0xFF, which is -1 signed and 255
  // unsigned. An unknown type gives 0.
  EXPECT_EQ(awm_man_conv2double(0x1FF, 0), -1.0);
  EXPECT_EQ(awm_man_conv2double(0x1FF, 1), 255.0);
  EXPECT_EQ(awm_man_conv2double(0x18000, 2), -32768.0);
  EXPECT_EQ(awm_man_conv2double(0x18000, 3), 32768.0);
  EXPECT_EQ(awm_man_conv2double(0xFFFFFFFF, 4), -1.0);
  EXPECT_EQ(awm_man_conv2double(0xFFFFFFFF, 5), 4294967295.0);
  EXPECT_EQ(awm_man_conv2double(0x3F800000, 6), 1.0);
  EXPECT_EQ(awm_man_conv2double(0x101, 7), 1.0);
  EXPECT_EQ(awm_man_conv2double(5, 8), 0.0);
  uint8_t v[4] = {9, 9, 9, 9};
  // Type 3 clears two bytes, so the third keeps its 9; the unknown type 9 clears nothing.
  awm_man_init_data(v, 3);
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 9);
  awm_man_init_data(v, 9);
  EXPECT_EQ(v[2], 9);
}

TEST(BoardChannels, KindAndNumber) {
  freshEngine();
  for (int i = 0; i < 16; i++) fake().ana[i] = 100.0f + i;
  for (int i = 0; i < 16; i++) fake().anaFilt[i] = 200.0f + i;
  fake().frq[1] = 55.5f;
  fake().dig[8] = 1;
  // The high byte is the kind and the low byte the number, counted from 1: 0x0103 is analog input
  // 3, so ana[2] = 102. Number 0 and numbers past the last input, such as 0x0111 or 0x0205, read
  // as 0.
  const struct {
    uint16_t id;
    float unfil, filt;
  } k[] = {{0x0103, 102, 202}, {0x0110, 115, 215}, {0x0202, 55.5f, 55.5f}, {0x0702, 55.5f, 55.5f},
           {0x0309, 1, 1},     {0x0400, 0, 0},     {0x0000, 0, 0},         {0x0501, 0, 0},
           {0x0601, 0, 0},     {0x0801, 0, 0},     {0x0A01, 0, 0},         {0x0100, 0, 0},
           {0x0111, 0, 0},     {0x0205, 0, 0},     {0x030A, 0, 0}};
  for (auto& c : k) {
    EXPECT_EQ(awm_get_channel(c.id), c.unfil) << std::hex << c.id;
    EXPECT_EQ(awm_get_filt_channel(c.id), c.filt) << std::hex << c.id;
  }
  EXPECT_EQ(awm_get_channel_avg10(0x0103), 102.0f);
  auto r = logs();
  // Many ids in the table name no input, yet the message appears once for all of them, so a bad
  // channel does not flood the log at every step.
  EXPECT_EQ(logtapCount(r, "does not exist"), 1) << dump(r);  // logged once
  // From here on the argument is a VC number, and its channel comes from CfgMat_Board_Channel. VC
  // 8 has none assigned and reads 0.
  seramDataPage.CfgMat_Board_Channel[7] = 0x0103;
  EXPECT_EQ(awm_man_get_adc_chan(7), 0x0103);
  EXPECT_EQ(awm_man_adc_get_raw(7), 102.0f);
  EXPECT_EQ(awm_man_rev_get_raw(8), 0.0f);
  EXPECT_EQ(awm_man_typechan_used(0x0103), 1);
  EXPECT_EQ(awm_man_typechan_used(0x0104), 0);
}

}  // namespace
