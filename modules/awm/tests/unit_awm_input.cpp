// Input types 0x01, 0x02, 0x03, 0x05 and 0x06: values per sub-channel and output type,
// curve lookups, offset adjustments and their error paths.
#include <cmath>
#include <functional>
#include <limits>

#include "modules/awm/modules/input/awm_input.h"
#include "modules/awm/tests/awm_test.h"
#include "modules/ryncom/testsupport/gw_double.h"

using namespace awmtest;

namespace {

// VC 0 with sub-channel 3 gives 0x007C0003: the marker above bit 17, the VC from bit 8 and the
// sub-channel in the low byte.
constexpr uint32_t vcAddr(uint32_t vc, uint32_t sub) { return (0x1Fu << 18) | (vc << 8) | sub; }

const awm_field_t& field(uint16_t type, const char* name) { return fieldOf(type, name); }

// One VC 0 of a type on analog input 3 (frequency input 1 for 0x05 and 0x06), f32 output
// with factor 1, record 0 in the adapt page when withRecord.
struct Vc {
  uint16_t type;
  // Points into the calibration data the engine itself reads, so set() still has an effect on a VC
  // that is running, except for fields a type takes over at start.
  uint8_t* ds;
  uint32_t len;
  // Filled by start() and released in the destructor, so a test need not stop its measurements.
  std::vector<uintptr_t> handles;
  std::vector<LogRecord> startLogs;  // the engine's start
  // pre sets dataset fields the type reads at start.
  explicit Vc(uint16_t t, bool withRecord = false, const std::function<void(Vc&)>& pre = {}) : type(t) {
    // Must come first: it resets the engine, and everything below fills the configuration that
    // awm_man_ini() reads.
    freshEngine();
    // 0xFFFF means no adjustment record, so a VC has one only if the test asks for it.
    for (uint16_t& i : seramDataPage.CfgMat_AdjIndex) i = 0xFFFF;
    memset((void*)seramGetAdaptAddr(), 0, sizeof(seram_adaptVolatilePage_t));
    seramActiveOffset = 0;
    Chain c;
    ds = seramDataPage.CfgMat_VC_config + c.add(t);
    len = awm_type_cfg_len(t);
    // Types 5, 6 and 0x12 read frequency input 1, which tests drive through frq[0]; the others
    // read analog input 3, which is ana[2], since channel numbers start at 1.
    seramDataPage.CfgMat_Board_Channel[0] = (t == 5 || t == 6 || t == 0x12) ? 0x0201 : 0x0103;
    if (withRecord) seramDataPage.CfgMat_AdjIndex[0] = 0;
    set("outType", AWM_F32);
    set("b", 1);
    set("f", 1);
    // Runs after the defaults, so it can replace them, and before the start, so that types which
    // read their input or curve there see the values.
    if (pre) pre(*this);
    // The start loads the default record; the datasets are read when measured.
    EXPECT_EQ(awm_man_ini(), 1);
    // Taken out of the log here, so that a test's own logs() call holds only later messages.
    startLogs = logs();
  }
  ~Vc() {
    // The measurements end before the engine that owns them is shut down.
    for (uintptr_t h : handles) awm_man_AWM_shutdownMeasure(h);
    awm_man_shutdown();  // frees the module instances of the types that have one
  }
  void set(const char* name, double v, uint16_t i = 0) { ASSERT_TRUE(awm_ds_set(ds, len, field(type, name), i, v)); }
  // The argument is the record number and not the VC, so the record can still be read after a test
  // has taken it away from VC 0 in CfgMat_AdjIndex.
  float* rec() { return awm_man_get_adj_data(0); }
  // Starts sub-channel sc at raster 3.
  const uint8_t* start(uint32_t sc) {
    // The address returned is where the engine writes the value. It holds a new result only after
    // the next step(), and it may be read until the measurement is stopped.
    uintptr_t va = 0;
    uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(0, sc), 3, &va);
    EXPECT_NE(h, 0u);
    EXPECT_NE(va, 0u);
    handles.push_back(h);
    return (const uint8_t*)va;
  }
  // Raster 3 is the one start() uses; another raster would not update those measurements.
  void step() { awm_sched_call(3, 0); }
  uint8_t adjust(float mean, uint16_t cmd = 1) {
    // Calls the type's own handler with a mean raw input, past the engine's averaging cycle. Types
    // without an adjustment, such as 5, have a null pointer here and must not come this way. The
    // result is 1 when the record was changed and 0 when the request was refused.
    const awm_entry_t* e = AWM_Tab[type];
    return e->adjustment(awm_man_get_cfg_by_chan(0), 0, mean, cmd);
  }
};

float f32(const uint8_t* p) {
  float f;
  // The value lies in a byte buffer, so it is copied out and not read through a cast pointer.
  memcpy(&f, p, 4);
  return f;
}
uint16_t u16(const uint8_t* p) { return awm_rd16(p); }
void putf(uint8_t* p, float v) { memcpy(p, &v, 4); }

TEST(SensorOffset, ValueByOutputTypeAndSubChannel) {
  // The value is (mv - x0) / gain, held between lower and upper: (2500 - 500) / 20 = 100, while
  // 6000 gives 275 and is cut to 200. Limiting comes before the output type, so -150 stores -100.
  // Sub-channel 3 skips gain and limits and stores the raw input in 16 bits.
  const struct {
    uint16_t out;
    float x0, gain, lower, upper, mv;
    uint32_t sc;
    double want;
  } kCases[] = {
      {AWM_F32, 500, 20, 0, 200, 2500, 1, 100.0},
      {AWM_F32, 500, 20, 0, 200, 6000, 1, 200.0},  // upper limit
      {AWM_U8, 0, 1, -100, 100, 2.5, 1, 3},
      {AWM_U8, 0, 1, -100, 100, -3.0, 1, 0},
      {AWM_S8, 0, 1, -100, 100, -1.5, 1, -2},
      {AWM_S16, 0, 1, -100, 100, -150, 1, -100},  // lower limit
      {AWM_U16, 0, 1, 0, 1, 1234.4f, 3, 1234},    // raw input
      {AWM_U16, 0, 1, 0, 1, 70000, 3, 65535 & (uint32_t)70000},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(fmt("out %u mv %g sc %u", k.out, k.mv, k.sc));
    Vc v(0x01);
    v.set("outType", k.out);
    v.set("x0", k.x0);
    v.set("gain", k.gain);
    v.set("lower", k.lower);
    v.set("upper", k.upper);
    const uint8_t* val = v.start(k.sc);
    fake().ana[2] = k.mv;
    v.step();
    // Only the bytes that belong to the output type are read, with the sign the type has.
    double got = k.sc == 3 || k.out == AWM_U16 ? u16(val)
                 : k.out == AWM_F32            ? f32(val)
                 : k.out == AWM_S8             ? (int8_t)val[0]
                 : k.out == AWM_U8             ? val[0]
                                               : (int16_t)u16(val);
    EXPECT_DOUBLE_EQ(got, k.want);
  }
}

TEST(SensorOffset, RecordOffsetScalingAndGainZero) {
  {
  // The scope shuts the first VC down before the second one resets the engine.
  Vc v(0x01, true);
  v.set("x0", 500);
  v.set("gain", 20);
  v.set("lower", -1000);
  v.set("upper", 1000);
  v.set("b", 2);
  v.set("c", 1);
  v.set("outType", AWM_S32);
  awm_adj_put(v.rec(), 0, 1.5f);
  const uint8_t* val = v.start(1);
  fake().ana[2] = 2500;
  v.step();
  EXPECT_EQ((int32_t)awm_rd32(val), 204);  // 1 + 2 * (100 + 1.5), rounded half away
  }

  // Gain 0 is logged once; x = x0 gives NaN, which the limits turn into the upper one.
  Vc g(0x01);
  g.set("x0", 500);
  g.set("gain", 0);
  g.set("lower", 0);
  g.set("upper", 7);
  const uint8_t* gv = g.start(1);
  // A gain of 0 does not refuse the measurement. It is logged at set-up, and the division then
  // gives NaN or an infinity for the limits to catch.
  EXPECT_TRUE(hasLog(logs(), "awm_0x01_sens_offs_setupmeas: gain 0.0, VC 0x00", 0x93));
  fake().ana[2] = 500;
  g.step();
  EXPECT_EQ(f32(gv), 7.0f);
  fake().ana[2] = 400;  // -inf
  g.step();
  EXPECT_EQ(f32(gv), 0.0f);
}

TEST(SensorOffset, ConversionSubChannelAndFilterErrors) {
  Vc v(0x01);
  v.set("gain", 1);
  v.set("upper", 1e9);
  // A value in a puts the conversion outside the linear form, so it is replaced by the identity as
  // a whole. That is why 42 comes out as 42 and not as 210, in spite of b = 5.
  v.set("a", 1);  // not linear
  v.set("outType", AWM_U32);
  v.set("b", 5);
  const uint8_t* val = v.start(1);
  auto l = logs();
  EXPECT_TRUE(hasLog(l, "awm_0x01_sens_offs_setupmeas: illegal conversion channel 0x00h", 0x93)) << dump(l);
  fake().ana[2] = 42;
  v.step();
  EXPECT_EQ(awm_rd32(val), 42u);  // factor 1, offset 0

  const uint8_t* bad = v.start(5);
  v.step();
  v.step();
  EXPECT_TRUE(hasLog(logs(), "awm_0x01_sens_offs_meas() SC_NUM 0x5 invalid", 0x93));  // repeats fold
  EXPECT_EQ(awm_rd32(bad), 0u);

  // A digital input has no filter stage: the filtered sub-channels stay at 0, logged once.
  seramDataPage.CfgMat_Board_Channel[0] = 0x0301;
  const uint8_t* filt = v.start(0);
  v.step();
  v.step();
  l = logs();
  int n = 0;
  for (const LogRecord& r : l) n += r.text.find("no filter stage for VC 0x00 sub-channel 0") != std::string::npos;
  EXPECT_EQ(n, 1) << dump(l);
  EXPECT_TRUE(hasLog(l, "awm_fir_filter_setupmeas(): wrong input channel for fir filter!", 0x93));
  EXPECT_EQ(awm_rd32(filt), 0u);
}

TEST(SensorOffset, GatewayInput) {
  Vc v(0x01);
  v.set("x0", 0);
  v.set("gain", 1);
  v.set("lower", -100);
  v.set("upper", 100);
  ASSERT_TRUE(awm_ds_set(v.ds, v.len, field(1, "gw"), 0, 0x00401234));
  // Record coefficients: x = 2 v + 1.
  putf(v.ds + AWM_IN_GW + 12, 2.0f);
  putf(v.ds + AWM_IN_GW + 16, 1.0f);
  putf(v.ds + AWM_IN_GW + 28, 1.0f);
  v.ds[AWM_IN_GW + 32] = AWM_F32;
  const uint8_t* v0 = v.start(0);
  const uint8_t* v3 = v.start(3);
  v.step();
  // Before the first sample the input has the value -1, and it is passed on without the 2 v + 1
  // conversion.
  EXPECT_EQ(f32(v0), -1.0f);  // not received yet
  auto s = gw_double_setups();
  // Each measurement has a subscription of its own, in the order of the start() calls, so both
  // records have to be filled.
  ASSERT_EQ(s.size(), 2u);
  auto* gi = (awm_gw_input_t*)s[0].context;
  // Writes the record as the read callback would; valid is set last, after the value.
  gi->value.store(20.0f);
  gi->valid.store(1);
  auto* gi3 = (awm_gw_input_t*)s[1].context;
  gi3->value.store(20.0f);
  gi3->valid.store(1);
  v.step();
  EXPECT_EQ(f32(v0), 41.0f);
  EXPECT_EQ(u16(v3), 41);
}

TEST(SensorOffset, Adjustment) {
  Vc v(0x01, true);
  v.set("x0", 500);
  v.set("gain", 20);
  v.set("adjTarget", 0.0);
  EXPECT_EQ(v.adjust(700, 2), 0);  // only the offset adjustment
  // 700 stands for (700 - 500) / 20 = 10, and the target is 0, so the offset becomes -10.
  EXPECT_EQ(v.adjust(700), 1);
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), -10.0f);
  EXPECT_TRUE(hasLog(logs(), "awm_0x01_sens_offs_adjustment: offset adjustment value: -10.000000", 0x96));

  // The target is read at the active page.
  uint8_t* work = v.ds + SERAM_PAGE_SIZE;
  // The working page starts as a copy, so the two pages differ only in the target, the float at
  // byte 12. With 5 there the offset is 5 - 10 = -5; the reference page would give -10 again.
  memcpy(work, v.ds, v.len);
  putf(work + 12, 5.0f);
  seramActiveOffset = SERAM_PAGE_SIZE;
  EXPECT_EQ(v.adjust(700), 1);
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), -5.0f);
  // The page offset is global state, so it goes back before the following set() calls, which write
  // to the reference page.
  seramActiveOffset = 0;

  // Refused: a result that is not finite, gain 0; nothing changes.
  EXPECT_EQ(v.adjust(std::numeric_limits<float>::infinity()), 0);
  EXPECT_TRUE(hasLog(logs(), "not finite, refused", 0x93));
  v.set("gain", 0);
  EXPECT_EQ(v.adjust(700), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_0x01_sens_offs_adjustment: gain 0.0, offset adjustment refused", 0x93));
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), -5.0f);

  // A gateway VC and a VC without record.
  v.set("gain", 20);
  // A gateway address makes the VC one whose input is not on the board, and such a VC refuses the
  // offset adjustment.
  ASSERT_TRUE(awm_ds_set(v.ds, v.len, field(1, "gw"), 0, 0x00401234));
  EXPECT_EQ(v.adjust(700), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_0x01_sens_offs_adjustment: tried offset adjustment on TypII-AWM", 0x93));
  // Index 256 gives no record, so the adjustment ends with a message and writes nowhere.
  seramDataPage.CfgMat_AdjIndex[0] = 256;
  EXPECT_EQ(v.adjust(700), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_0x01_sens_offs_adjustment: adjData NULL", 0x93));
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), -5.0f);
}

// ------------------------------------------------------------------ curves
TEST(CurveLookup, InterpolatesExtrapolatesAndHandlesDegenerateCurves) {
  freshEngine();  // the log tap
  // The last argument of the lookup is the highest index and not the count, so 2 belongs to three
  // points. Outside the curve the nearest segment is extended: at 2500 it rises 20 per 1000 and
  // gives 30 + 10 = 40.
  const float xs[] = {0, 1000, 2000}, ys[] = {0, 10, 30};
  const struct {
    float x, want;
  } kCases[] = {{1500, 20}, {2500, 40}, {-500, -5}, {1000, 10}, {0, 0}, {2000, 30}};
  for (const auto& k : kCases) {
    float y = -99;
    awm_0x02_lookup(&y, ys, k.x, xs, 2);
    EXPECT_FLOAT_EQ(y, k.want) << k.x;
  }
  float y;
  awm_0x02_lookup(&y, ys, 12345, xs, 0);  // a single point
  EXPECT_EQ(y, 0.0f);
  // The first two and the last two points share an x, so extending the end segments would divide
  // by 0; the end value is used instead.
  const float flat[] = {5, 5, 7, 7}, fy[] = {1, 2, 3, 4};
  awm_0x02_lookup(&y, fy, 0, flat, 3);  // equal end points: the end value
  EXPECT_EQ(y, 1.0f);
  awm_0x02_lookup(&y, fy, 100, flat, 3);
  EXPECT_EQ(y, 4.0f);
  // No comparison with NaN is true, so the search finds no ascending pair around 1000; the lookup
  // takes a value of the curve and logs it.
  const float odd[] = {0, NAN, 2000}, dy[] = {1, 2, 3};  // no ascending pair around x
  logs();
  awm_0x02_lookup(&y, dy, 1000, odd, 2);
  EXPECT_EQ(y, 2.0f);
  EXPECT_TRUE(hasLog(logs(), "awm_0x02_lookup() invalid code path", 0x93));
  uint32_t lo, hi;
  float many[20];
  for (int i = 0; i < 20; i++) many[i] = (float)i;
  // Index 19 is cut to 15. 18.5 lies beyond that point, so both ends of the segment are 15.
  awm_0x02_binarysearch(&lo, &hi, 18.5f, many, 19);  // bounded to 16 points
  EXPECT_EQ(lo, 15u);
  EXPECT_EQ(hi, 15u);
}

TEST(Curve, MeasurementLimitsAndPointCount) {
  Vc v(0x02, true);
  v.set("n", 3);
  // The curve field holds the x values first and the y values right behind them, so where y starts
  // depends on n.
  const float pts[] = {0, 1000, 2000, 0, 10, 30};
  for (int i = 0; i < 6; i++) v.set("curve", pts[i], (uint16_t)i);
  v.set("lower", -100);
  v.set("upper", 35);
  awm_adj_put(v.rec(), 0, 1.0f);
  const uint8_t* y1 = v.start(1);
  const uint8_t* raw = v.start(3);
  const uint8_t* none = v.start(7);
  fake().ana[2] = 1500;
  v.step();
  // The curve gives 20 at 1500, and the record's offset adds 1. At 2500 that sum is 41, which the
  // upper limit cuts to 35, so the limit applies after the offset.
  EXPECT_FLOAT_EQ(f32(y1), 21.0f);
  EXPECT_EQ(u16(raw), 1500);
  fake().ana[2] = 2500;
  v.step();
  EXPECT_FLOAT_EQ(f32(y1), 35.0f);
  EXPECT_EQ(awm_rd32(none), 0u);
  EXPECT_FALSE(hasLog(logs(), "invalid"));  // an invalid sub-channel is silent

  // Target 10 where the curve gives 7.5: offset 2.5.
  v.set("adjTarget", 10);
  EXPECT_EQ(v.adjust(750), 1);
  // The new offset is the target minus the bare curve value. It replaces the 1.0 stored before and
  // is not added to it.
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), 2.5f);
  EXPECT_TRUE(hasLog(logs(), "awm_0x02_curve_adjustment: offset adjustment value: 2.500000", 0x96));
}

TEST(Curve, TooManyAndNoPoints) {
  {
    Vc v(0x02);
    v.set("n", 20);
    // With n bounded to 16 the y values start at 80 + 64: x = i, y = 2 i.
    for (int i = 0; i < 16; i++) {
      v.set("curve", i, (uint16_t)i);
      v.set("curve", 2 * i, (uint16_t)(16 + i));
    }
    v.set("lower", -1000);
    v.set("upper", 1000);
    const uint8_t* y = v.start(1);
    auto l = logs();
    EXPECT_TRUE(hasLog(l, "awm_0x02_curve_setupmeas: excessive data table size 'curve.len': 20, MAX: 16", 0x93))
        << dump(l);
    fake().ana[2] = 5.5f;
    // Between the points (5, 10) and (6, 12), so 11 also proves where the y values are taken from.
    v.step();
    EXPECT_FLOAT_EQ(f32(y), 11.0f);
  }
  // n stays 0 in this VC. The curve output then rests at 0 while the raw input is still delivered,
  // and an adjustment must leave the stored offset of 4 alone.
  Vc v(0x02, true);
  v.set("lower", -1000);
  v.set("upper", 1000);
  const uint8_t* y = v.start(1);
  const uint8_t* raw = v.start(3);
  EXPECT_TRUE(hasLog(logs(), "awm_0x02_curve_setupmeas: curve without points", 0x93));
  fake().ana[2] = 300;
  v.step();
  EXPECT_EQ(f32(y), 0.0f);
  EXPECT_EQ(u16(raw), 300);
  awm_adj_put(v.rec(), 0, 4.0f);
  EXPECT_EQ(v.adjust(300), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_0x02_curve_adjustment: curve without points, offset adjustment refused", 0x93));
  EXPECT_EQ(awm_adj_get(v.rec(), 0), 4.0f);
}

// ------------------------------------------------------------------ multiplexed input
TEST(Multiplexed, PositionsFromTheRecord) {
  Vc v(0x03, true);
  v.set("n", 6);
  for (int i = 0; i < 6; i++) v.set("values", 10 * (i + 1), (uint16_t)i);
  v.set("lower", -1000);
  v.set("upper", 1000);
  const uint8_t* y = v.start(1);
  const struct {
    float mv, want;
  } kCases[] = {{2000, 30}, {2500, 35}, {5500, 65}, {-500, 5}};
  // A fresh record has its set points at 0, 1000, 2000 and so on, so 2500 lies halfway between the
  // values 30 and 40. Outside the set points the end segment is extended: 5500 gives 65.
  for (const auto& k : kCases) {
    fake().ana[2] = k.mv;
    v.step();
    EXPECT_FLOAT_EQ(f32(y), k.want) << k.mv;
  }
  // Teaching position 3, then an offset adjustment.
  EXPECT_EQ(v.adjust(2100, 0x13), 1);
  EXPECT_EQ(awm_adj_get(v.rec(), 3), 2100.0f);
  EXPECT_EQ(awm_adj_get(v.rec(), 0), 0.0f);
  EXPECT_TRUE(hasLog(logs(), "awm_0x03_mpx_adjustment: SETPOINT3 adjustment value: 2100.000000", 0x96));
  // Puts the default set points back; with 2100 still in place, 2050 would not stand for 30.5.
  awm_man_init_adj_data(v.rec());
  v.set("adjTarget", 30);
  // 2050 lies 5 % of the way from 30 to 40, so the value is 30.5 and the offset 30 - 30.5 = -0.5.
  EXPECT_EQ(v.adjust(2050), 1);
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), -0.5f);
  EXPECT_EQ(v.adjust(2050, 0x42), 1);  // any other command clears the offset
  EXPECT_EQ(awm_adj_get(v.rec(), 0), 0.0f);
}

TEST(Multiplexed, CountsRecordsAndGateway) {
  // A single position gives its value for any input. A count of 0 is treated as 1 and a count of 9
  // as 6, each with a message.
  const struct {
    uint16_t n;
    float mv, want;
    bool logged;
  } kCases[] = {{1, 4000, 10, false}, {0, 4000, 10, true}, {9, 5500, 65, true}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.n);
    Vc v(0x03, true);
    v.set("n", k.n);
    for (int i = 0; i < 6; i++) v.set("values", 10 * (i + 1), (uint16_t)i);
    v.set("lower", -1000);
    v.set("upper", 1000);
    const uint8_t* y = v.start(1);
    EXPECT_EQ(hasLog(logs(), "awm_0x03_mpx_setupmeas: position count"), k.logged);
    fake().ana[2] = k.mv;
    v.step();
    EXPECT_FLOAT_EQ(f32(y), k.want);
  }
  {
  // Set points not ascending: y[lo], logged.
  Vc d(0x03, true);
  d.set("n", 3);
  for (int i = 0; i < 3; i++) d.set("values", 10 * (i + 1), (uint16_t)i);
  d.set("upper", 1000);
  // The set points are now 0, 3000 and 1000. The input of 4000 is past the last one, and the last
  // pair descends, so no slope is taken from it.
  awm_adj_put(d.rec(), 2, 3000.0f);
  awm_adj_put(d.rec(), 3, 1000.0f);
  const uint8_t* y = d.start(1);
  fake().ana[2] = 4000;
  d.step();
  EXPECT_FLOAT_EQ(f32(y), 30.0f);
  EXPECT_TRUE(hasLog(logs(), "awm_0x03_lookup() invalid code path", 0x93));
  }

  // Without a record: nothing stored, logged; gateway address: board channel used.
  Vc g(0x03);
  g.set("n", 2);
  g.set("upper", 1000);
  ASSERT_TRUE(awm_ds_set(g.ds, g.len, field(3, "gw"), 0, 0x00401234));
  const uint8_t* gy = g.start(1);
  const uint8_t* graw = g.start(3);
  auto l = logs();
  EXPECT_TRUE(hasLog(l, "awm_0x03_mpx_setupmeas: no TypII AWM possible", 0x93));
  // This type does not take its input from the gateway: the address is reported, no subscription
  // is made, and the raw value of 777 comes from the board input.
  EXPECT_TRUE(gw_double_setups().empty());
  fake().ana[2] = 777;
  g.step();
  EXPECT_TRUE(hasLog(logs(), "awm_0x03_mpx_meas: adjData NULL", 0x93));
  EXPECT_EQ(f32(gy), 0.0f);
  EXPECT_EQ(u16(graw), 777);
  EXPECT_EQ(g.adjust(700), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_0x03_mpx_adjustment: adjData NULL", 0x93));
}

// ------------------------------------------------------------------ frequency inputs
TEST(Frequency, VelocityAndRevolution) {
  // Type 5 with k 3.6 and divisor 0.002 gives 1.8 per Hz, so 100 Hz is 180, which is limited to
  // 127 in a signed byte. Type 6 divides by 2 and cuts to the type's width: 600 Hz is 300, and 300
  // - 256 = 44. The raw value stops at 32767 in both; below 0 only type 5 keeps the sign.
  const struct {
    uint16_t type, out;
    uint32_t sc;
    float hz;
    double want;
  } kCases[] = {
      {5, AWM_U16, 1, 100, 180},   {5, AWM_S8, 1, 100, 127},       {5, AWM_F32, 1, 5.555556e5f, 1e6},
      {5, AWM_U16, 3, 40000, 32767}, {5, AWM_U16, 3, -5, -5},       {6, AWM_F32, 1, 100, 50},
      {6, AWM_U16, 3, 40000, 32767}, {6, AWM_U16, 3, -5, 0},        {6, AWM_U8, 1, 600, 44},  // 300 cut to 8 bits
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(fmt("type %u out %u sc %u hz %g", k.type, k.out, k.sc, k.hz));
    Vc v(k.type);
    v.set("outType", k.out);
    if (k.type == 5) {
      v.set("k", 3.6);
      v.set("divisor", 0.002);
    } else {
      v.set("divisor", 2);
    }
    const uint8_t* val = v.start(k.sc);
    fake().frq[0] = k.hz;
    v.step();
    double got = k.sc == 3 ? (k.type == 5 ? (double)(int16_t)u16(val) : u16(val))
                 : k.out == AWM_F32 ? f32(val)
                 : k.out == AWM_S8  ? (int8_t)val[0]
                 : k.out == AWM_U8  ? val[0]
                                    : u16(val);
    // Float results near 1e6 carry rounding errors, so they are compared relative to their size;
    // the integers must match exactly.
    if (k.out == AWM_F32 && k.sc == 1)
      EXPECT_NEAR(got, k.want, k.want * 1e-6);
    else
      EXPECT_EQ(got, k.want);
  }
}

TEST(Frequency, MessagesAndNoAdjustment) {
  Vc v(5);
  ASSERT_TRUE(awm_ds_set(v.ds, v.len, field(5, "gw"), 0, 0x00401234));
  v.start(9);
  v.step();
  auto l = logs();
  EXPECT_TRUE(hasLog(l, "awm_0x05_velocity_setupmeas: no TypII AWM possible", 0x93));
  EXPECT_TRUE(hasLog(l, "awm_0x05_velocity_meas() SC_NUM 0x9 invalid", 0x93));
  // With no adjustment and no raw reader in the table, a caller has to test these pointers before
  // using them.
  EXPECT_EQ(AWM_Tab[5]->adjustment, nullptr);
  EXPECT_EQ(AWM_Tab[5]->get_raw, nullptr);
}

TEST(Frequency, RevolutionMessages) {
  Vc r(6);
  // A value in a is not a linear conversion, which type 6 reports at set-up, as type 1 does.
  r.set("a", 1);
  r.start(4);
  r.step();
  auto l = logs();
  EXPECT_TRUE(hasLog(l, "awm_0x06_revolution_setupmeas: illegal conversion channel 0x00h", 0x93));
  EXPECT_TRUE(hasLog(l, "awm_0x06_revolution_meas: invalid subchannel 0x4 measurement request", 0x93));
}

}  // namespace

// ------------------------------------------------------------------ 0x12 frequency curve
namespace {
// Curve (100 -> 0, 200 -> 50) over frequency input 1.
void frequCurve(Vc& v, float lower = -1000, float upper = 1000) {
  v.set("n", 2);
  // Both x values, then both y values: y = (hz - 100) / 2, also outside the two points.
  const float pts[] = {100, 200, 0, 50};
  for (uint16_t i = 0; i < 4; i++) v.set("curve", pts[i], i);
  v.set("lower", lower);
  v.set("upper", upper);
}
}  // namespace

TEST(FrequencyCurve, ValueByOutputTypeAndSubChannel) {
  // The curve value is limited before the conversion. 150 Hz gives 25, and with b = 2 that is 50.
  // Unlike types 1 and 6, this type works out the full rational form, so a = 1 and b = 0 give 25 *
  // 25 = 625 and no message about the conversion.
  const struct {
    uint16_t out;
    float a, b, upper;
    uint32_t sc;
    float hz;
    double want;
  } kCases[] = {
      {AWM_F32, 0, 1, 1000, 1, 150, 25.0},   {AWM_F32, 0, 1, 1000, 1, 300, 100.0},  // extrapolated
      {AWM_F32, 0, 1, 40, 1, 300, 40.0},     // limited, no conversion
      {AWM_U16, 0, 2, 1000, 1, 150, 50},     // linear conversion
      {AWM_U16, 1, 0, 1000, 1, 150, 625},    // the whole rational form: y^2
      {AWM_U16, 0, 1, 1000, 3, -5, 0},       {AWM_U16, 0, 1, 1000, 3, 40000, 32767},
      {AWM_U16, 0, 1, 1000, 3, 1234.4f, 1234},
      {7, 0, 1, 1000, 1, 150, 0},            // nothing stored
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(fmt("out %u sc %u hz %g", k.out, k.sc, k.hz));
    Vc v(0x12);
    frequCurve(v, -1000, k.upper);
    v.set("outType", k.out);
    v.set("a", k.a);
    v.set("b", k.b);
    const uint8_t* val = v.start(k.sc);
    fake().frq[0] = k.hz;
    v.step();
    // An output type of 7 is read as four bytes, to show that none of them was written.
    double got = k.out == AWM_F32 ? f32(val) : k.out == 7 ? awm_rd32(val) : u16(val);
    EXPECT_DOUBLE_EQ(got, k.want);
    EXPECT_FALSE(hasLog(logs(), "illegal conversion channel"));
  }
}

TEST(FrequencyCurve, FilterSubChannelAndPointCount) {
  {
    Vc v(0x12);
    frequCurve(v);
    v.start(0);
    EXPECT_EQ(awm_man_AWM_getLatency(v.handles[0]), 21);  // a frequency VC's 10 ms stage
    // Sub-channel 0 is the filtered value, so its start must have made a filter for this address
    // and raster.
    EXPECT_NE(awm_fir_find(vcAddr(0, 0), 3), nullptr);
    const uint8_t* bad = v.start(4);
    fake().frq[0] = 150;
    v.step();
    v.step();
    EXPECT_EQ(awm_rd32(bad), 0u);
    auto l = logs();
    EXPECT_TRUE(hasLog(l, "awm_0x12_curve_meas: invalid subchannel 0x4 measurement request", 0x93)) << dump(l);
  }
  {
    Vc v(0x12);
    v.set("n", 20);
    v.set("upper", 1000);
    // All 32 places are filled, x = 10 i and then y = 2 i. 25 Hz lies between (20, 4) and (30, 6)
    // and gives 5, which is right only if n was cut to 16 before the y values were located.
    for (uint16_t i = 0; i < 32; i++) v.set("curve", i < 16 ? 10.0 * i : 2.0 * (i - 16), i);
    const uint8_t* val = v.start(1);
    EXPECT_TRUE(hasLog(logs(), "awm_0x12_curve_setupmeas: excessive data table size 'curve.len': 20, MAX: 16", 0x93));
    fake().frq[0] = 25;  // between x 20 and 30: y values from the 17th value on
    v.step();
    EXPECT_FLOAT_EQ(f32(val), 5.0f);
  }
  {
    Vc v(0x12);
    const uint8_t* phys = v.start(1);
    const uint8_t* raw = v.start(3);
    EXPECT_TRUE(hasLog(logs(), "awm_0x12_curve_setupmeas: curve without points"));
    fake().frq[0] = 77;
    v.step();
    EXPECT_EQ(awm_rd32(phys), 0u);
    EXPECT_EQ(u16(raw), 77);
  }
}

TEST(FrequencyCurve, Adjustment) {
  Vc v(0x12, true);
  frequCurve(v);
  v.set("adjTarget", 10.0);
  EXPECT_EQ(v.adjust(115, 2), 0);
  // (115 - 100) / 2 = 7.5 against the target of 10 leaves 2.5. The measurement below adds it again
  // and so reaches the target.
  EXPECT_EQ(v.adjust(115), 1);  // the curve gives 7.5
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), 2.5f);
  EXPECT_TRUE(hasLog(logs(), "awm_0x12_curve_adjustment: offset adjustment value: 2.500000", 0x96));
  const uint8_t* val = v.start(1);
  fake().frq[0] = 115;
  v.step();
  EXPECT_FLOAT_EQ(f32(val), 10.0f);
  EXPECT_EQ(AWM_Tab[0x12]->get_raw, &awm_man_rev_get_raw);

  v.set("n", 0);
  EXPECT_EQ(v.adjust(115), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_0x12_curve_adjustment: curve without points, offset adjustment refused", 0x93));
  // The curve still has no points, yet the message is about the record, so the record is checked
  // first.
  seramDataPage.CfgMat_AdjIndex[0] = 0xFFFF;
  EXPECT_EQ(v.adjust(115), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_0x12_curve_adjustment: adjData NULL", 0x93));
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), 2.5f);
}

// ------------------------------------------------------------------ 0x13 group adjustment
namespace {

// VC 0 a group adjustment over a gateway button naming VCs 1 and 2 (sensors with
// records 1 and 2) and an out-of-range entry; the button's input record.
struct Group {
  // Belongs to the engine's subscription and not to this struct; it stays null if the set-up made
  // none, which the tests check before the first press().
  awm_gw_input_t* button = nullptr;
  explicit Group(uint16_t edge) {
    freshEngine();
    for (uint16_t& i : seramDataPage.CfgMat_AdjIndex) i = 0xFFFF;
    memset((void*)seramGetAdaptAddr(), 0, sizeof(seram_adaptVolatilePage_t));
    seramActiveOffset = 0;
    Chain c;
    uint8_t* g = seramDataPage.CfgMat_VC_config + c.add(0x13);
    uint32_t gl = awm_type_cfg_len(0x13);
    EXPECT_TRUE(awm_ds_set(g, gl, field(0x13, "gw"), 0, 0x00401234));
    g[AWM_IN_GW + 32] = AWM_U8;
    // 0xFFFF marks an unused entry. The entry 300 lies between two good ones, so the tests also
    // show that the list is read on past a bad entry.
    for (uint16_t i = 0; i < AWM_13_VC_MAX; i++) EXPECT_TRUE(awm_ds_set(g, gl, field(0x13, "vcs"), i, 0xFFFF));
    EXPECT_TRUE(awm_ds_set(g, gl, field(0x13, "vcs"), 0, 1));
    EXPECT_TRUE(awm_ds_set(g, gl, field(0x13, "vcs"), 1, 300));
    EXPECT_TRUE(awm_ds_set(g, gl, field(0x13, "vcs"), 2, 2));
    EXPECT_TRUE(awm_ds_set(g, gl, field(0x13, "edge"), 0, edge));
    for (uint16_t vc = 1; vc <= 2; vc++) {
      uint8_t* s = seramDataPage.CfgMat_VC_config + c.add(0x01);
      uint32_t sl = awm_type_cfg_len(0x01);
      EXPECT_TRUE(awm_ds_set(s, sl, field(0x01, "gain"), 0, 1));
      // Both sensors share analog input 3 but have a record each, so each of them can be adjusted
      // on its own.
      seramDataPage.CfgMat_Board_Channel[vc] = 0x0103;
      seramDataPage.CfgMat_AdjIndex[vc] = vc;
    }
    fake().appl.tv_sec = 1;
    EXPECT_EQ(awm_man_ini(), 1);
    auto l = logs();
    EXPECT_TRUE(hasLog(l, "awm_0x13_grpadj2_ini: VC 0x00 entry 1 names VC 300, ignored", 0x93)) << dump(l);
    auto s = gw_double_setups();
    // The button is the only gateway input; the two sensors read the board.
    EXPECT_EQ(s.size(), 1u);
    if (!s.empty()) button = (awm_gw_input_t*)s[0].context;
  }
  ~Group() { awm_man_shutdown(); }
  // One 10 ms step with the button at v (valid unless NaN is meant as invalid).
  void press(float v, bool valid = true) {
    button->value.store(v);
    button->valid.store(valid);
    awm_sched_call(3, 0);
  }
  // Runs the adjustment cycle to its end; the number of VCs adjusted.
  int adjusted() {
    // An adjustment averages over several calls and is not finished within press(). Thirty calls
    // of 10 ms are 300 ms, which lets both VCs come to their end.
    for (int i = 0; i < 30; i++) {
      fake().appl.tv_nsec += 10000000;
      awm_man_adjust();
    }
    int n = 0;
    // Counted from the log, which is emptied here, so each call reports only the VCs adjusted
    // since the previous one.
    for (const LogRecord& r : logs()) n += r.text.find("sens_offs_adjustment: offset adjustment value") != std::string::npos;
    return n;
  }
};

}  // namespace

TEST(GroupAdjustment, RisingEdgeAfterBootAdjustsTheListedVcs) {
  Group g(0);
  ASSERT_NE(g.button, nullptr);
  fake().appl.tv_sec = 3;
  g.press(0);
  // The edge is lost and not kept for later: the button has to be released and pressed again once
  // the waiting time is over.
  g.press(1);  // 3 s after start: dropped
  EXPECT_EQ(g.adjusted(), 0);
  g.press(0);  // falling: not configured
  EXPECT_EQ(g.adjusted(), 0);
  fake().appl.tv_sec = 7;
  g.press(1);
  EXPECT_EQ(g.adjusted(), 2);
  // Holding the button is no new edge, and releasing it is none either with edge 0.
  g.press(1);
  g.press(0);
  EXPECT_EQ(g.adjusted(), 0);
  // Invalid for a while, valid again already pressed: no edge on the first reading.
  g.press(0, false);
  // After an invalid phase the first valid reading only sets the state to compare with. Without
  // that, a gateway coming back with the button held would start an adjustment.
  g.press(1);
  EXPECT_EQ(g.adjusted(), 0);

  // Sub-channel 0 is the state; others keep the error toggle.
  uintptr_t va = 0, h = awm_man_AWM_setupMeasure(vcAddr(0, 0), 3, &va);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(*(const uint8_t*)va, 1);
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h), 1);
  h = awm_man_AWM_setupMeasure(vcAddr(0, 1), 3, &va);
  EXPECT_EQ(va, awm_error_toggle_addr());
  EXPECT_TRUE(hasLog(logs(), "awm_0x13_grpadj2_setupmeas: invalid subchannel measurement request", 0x93));
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h), 1);

  // Adjusting the group VC itself adjusts the group.
  EXPECT_EQ(AWM_Tab[0x13]->adjustment(awm_man_get_cfg_by_chan(0), 0, 0.0f, 7), 1);
  EXPECT_EQ(g.adjusted(), 2);
}

TEST(GroupAdjustment, BothEdges) {
  // Edge 0 reacts to rising edges only, edge 2 to rising and falling ones.
  Group g(2);
  ASSERT_NE(g.button, nullptr);
  fake().appl.tv_sec = 10;
  g.press(0);
  g.press(0.4f);  // rounds to 0
  EXPECT_EQ(g.adjusted(), 0);
  // Any value that does not round to 0 counts as pressed, negative ones too.
  g.press(-1);
  EXPECT_EQ(g.adjusted(), 2);
  g.press(0);
  EXPECT_EQ(g.adjusted(), 2);
}

// ------------------------------------------------------------------ 0x14 adjustable channel
namespace {
void adjustableInput(Vc& v) {
  // Passed as pre, since the module makes its own subscription from this address at the engine's
  // start; set later, it would come too late.
  ASSERT_TRUE(awm_ds_set(v.ds, v.len, field(0x14, "gw"), 0, 0x00401234));
  putf(v.ds + AWM_IN_GW + 12, 1.0f);  // b
  putf(v.ds + AWM_IN_GW + 28, 1.0f);  // f
  v.ds[AWM_IN_GW + 32] = AWM_F32;
  v.set("lower", -1000);
  v.set("upper", 1000);
}
void feed(const gw_double_setup_t& s, float x, bool valid = true) {
  auto* gi = (awm_gw_input_t*)s.context;
  gi->value.store(x);
  gi->valid.store(valid);
}
}  // namespace

TEST(AdjustableChannel, OffsetFollowsTheInput) {
  Vc v(0x14, true, adjustableInput);
  v.set("adjTarget", 100.0);
  const uint8_t* val = v.start(0);
  const uint8_t* other = v.start(1);
  auto s = gw_double_setups();
  // get_raw() reads the module's own input, while each measurement has another one. The loops
  // below feed all three, so that both sides see the same value.
  ASSERT_EQ(s.size(), 3u);  // the module's and one per measurement
  EXPECT_EQ(s[0].raster, 3);
  EXPECT_EQ(AWM_Tab[0x14]->get_raw(0), 0.0f);
  for (const auto& x : s) feed(x, 97.0f);
  v.step();
  EXPECT_EQ(AWM_Tab[0x14]->get_raw(0), 97.0f);
  EXPECT_FLOAT_EQ(f32(val), 97.0f);
  EXPECT_EQ(v.adjust(97.0f, 2), 0);
  EXPECT_EQ(v.adjust(97.0f), 1);
  // 100 - 97 = 3. The offset then moves every later value, so 50 becomes 53.
  EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), 3.0f);
  EXPECT_TRUE(hasLog(logs(), "awm_0x14_adjust_adjustment: offset adjustment value: 3.000000", 0x96));
  v.step();
  EXPECT_FLOAT_EQ(f32(val), 100.0f);
  for (const auto& x : s) feed(x, 50.0f);
  v.step();
  EXPECT_FLOAT_EQ(f32(val), 53.0f);
  // An invalid input does not touch the output: it holds 53 and does not follow the 10.
  for (const auto& x : s) feed(x, 10.0f, false);
  v.step();
  EXPECT_FLOAT_EQ(f32(val), 53.0f);  // the last value while invalid
  EXPECT_EQ(awm_rd32(other), 0u);
  for (const auto& x : s) feed(x, std::numeric_limits<float>::quiet_NaN());
  v.step();
  EXPECT_FLOAT_EQ(f32(val), 1000.0f);  // a NaN becomes the upper limit
}

TEST(AdjustableChannel, ConversionAndRefusedAdjustments) {
  {
    Vc v(0x14, false, adjustableInput);
    v.set("outType", AWM_S16);
    v.set("b", -2);
    const uint8_t* val = v.start(0);
    for (const auto& x : gw_double_setups()) feed(x, 12.25f);
    v.step();
    // -2 * 12.25 = -24.5, which is rounded away from zero to -25.
    EXPECT_EQ((int16_t)u16(val), -25);
    EXPECT_EQ(v.adjust(12.0f), 0);
    EXPECT_TRUE(hasLog(logs(), "awm_0x14_adjust_adjustment: adjData NULL", 0x93));
  }
  {
    // This VC has a record but no gateway address, so the refusal comes from the missing input; in
    // the block above it came from the missing record.
    Vc v(0x14, true);  // no input
    const uint8_t* val = v.start(0);
    v.step();
    EXPECT_FLOAT_EQ(f32(val), 0.0f);
    EXPECT_EQ(v.adjust(12.0f), 0);
    EXPECT_TRUE(hasLog(logs(), "awm_0x14_curve_adjustment: tried offset adjustment on TypII-AWM", 0x93));
    EXPECT_EQ(awm_adj_get(v.rec(), 0), 0.0f);
    EXPECT_TRUE(gw_double_setups().empty());
  }
}

// ------------------------------------------------------------------ 0x09 PWM output

TEST(PwmOutput, InstanceSubChannelsAndAdjustment) {
  auto withInput = [](float hz, uint16_t n) {
    // hz and n are captured by value, because the returned function runs later, inside the Vc
    // constructor. There it also replaces the board channel that the constructor had chosen.
    return [hz, n](Vc& v) {
      ASSERT_TRUE(awm_ds_set(v.ds, v.len, field(0x09, "gw"), 0, 0x00401234));
      v.set("freq", hz);
      v.set("n", n);
      const float pts[] = {0, 100, 0, 50};
      for (uint16_t i = 0; i < 4; i++) v.set("curve", pts[i], i);
      seramDataPage.CfgMat_Board_Channel[0] = 0x0403;
    };
  };
  uint16_t chan = 0;
  float hz = 0;
  {
    Vc v(0x09, true, withInput(0.0f, 2));
    ASSERT_TRUE(awm_0x09_pwmout_config(0, &chan, &hz));
    // The channel 0x0403 is output number 3, reported counting from 0. A frequency of 0 in the
    // dataset becomes 100 Hz.
    EXPECT_EQ(chan, 2);
    EXPECT_EQ(hz, 100.0f);
    EXPECT_EQ(gw_double_setups().size(), 1u);
    const uint8_t* sc[3] = {v.start(0), v.start(1), v.start(2)};
    uintptr_t va = 0;
    uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(0, 3), 3, &va);
    v.handles.push_back(h);
    EXPECT_EQ(va, awm_error_toggle_addr());
    EXPECT_TRUE(hasLog(logs(), "awm_0x09_pwmout_setupmeas: invalid subchannel measurement request", 0x93));
    for (auto& x : gw_double_setups()) feed(x, 80.0f);
    v.step();
    // The three sub-channels can be measured but stay at 0, although the input is at 80.
    for (const uint8_t* p : sc) EXPECT_EQ(u16(p), 0);

    // The target comes from the dataset itself, not from the active page.
    v.set("adjTarget", 20.0);
    uint8_t* work = v.ds + SERAM_PAGE_SIZE;
    memcpy(work, v.ds, v.len);
    putf(work + 12, 99.0f);
    seramActiveOffset = SERAM_PAGE_SIZE;
    EXPECT_EQ(v.adjust(30.0f, 2), 0);
    // The curve gives 15 at 30, and the target of 20 leaves 5; the 99 on the active page would
    // give 84. This differs from type 1, which takes its target from the active page.
    EXPECT_EQ(v.adjust(30.0f), 1);
    seramActiveOffset = 0;
    EXPECT_FLOAT_EQ(awm_adj_get(v.rec(), 0), 5.0f);
    // Unlike the other types, this one stores the new offset without a message.
    EXPECT_FALSE(hasLog(logs(), "offset adjustment value"));
    seramDataPage.CfgMat_AdjIndex[0] = 0xFFFF;
    EXPECT_EQ(v.adjust(30.0f), 0);
    EXPECT_TRUE(hasLog(logs(), "awm_0x09_pwmout_adjustment: adjData NULL", 0x93));
  }
  {
    Vc v(0x09, false, withInput(250.0f, 20));
    // Too many points are reported at start, but the output is still set up with its own
    // frequency.
    ASSERT_TRUE(awm_0x09_pwmout_config(0, &chan, &hz));
    EXPECT_EQ(hz, 250.0f);
    EXPECT_TRUE(hasLog(v.startLogs, "awm_0x09_pwmout_ini: excessive data table size 'curve.len': 20, MAX: 16", 0x93));
  }
  {
    Vc v(0x09);  // no input: no instance
    // No instance means no configuration to return, so a caller has to check the result before
    // using chan and hz.
    EXPECT_FALSE(awm_0x09_pwmout_config(0, &chan, &hz));
  }
}
