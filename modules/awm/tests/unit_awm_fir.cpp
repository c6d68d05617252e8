// FIR filter stages: the tap tables' figures, every stage of the cascade against a
// direct convolution of the input, ring priming, stage sharing and link counts, and
// the latencies by channel kind.
#include <cmath>
#include <map>

#include "modules/awm/modules/input/awm_input.h"
#include "modules/awm/tests/awm_test.h"

using namespace awmtest;

namespace {

// Builds a measurement address with the VC from bit 8 and the sub-channel in the low byte:
// vcAddr(0, 2) is 0x7C0002.
constexpr uint32_t vcAddr(uint32_t vc, uint32_t sub) { return (0x1Fu << 18) | (vc << 8) | sub; }
// Period of each raster in samples of raster 0, indexed by raster number.
const uint32_t kPeriod[10] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// Only one half of the symmetric filter is stored, outermost tap first and centre last, so m = 28
// stands for 55 taps. Each outer tap counts twice as a cosine; f is a fraction of the sampling
// rate, with 0.5 as its upper end.
double response(const float* c, int m, double f) {
  double h = c[m - 1];
  for (int k = 0; k < m - 1; k++) h += 2.0 * c[k] * std::cos(2 * M_PI * f * (m - 1 - k));
  return h;
}

TEST(FirTaps, MeetTheirFigures) {
  const struct {
    const float* c;
    int m;
    float centre;
    double corner, stop, att;
  } kTabs[] = {{fir64d28_coeffs, 28, 0.45139098f, 0.219, 0.25, 50},
               {fir128d58_coeffs, 58, 0.18110572f, 0.0875, 0.1, 44},
               {fir64d24_coeffs, 24, 0.45257270f, 0.2185, 0.25, 45}};
  for (const auto& t : kTabs) {
    SCOPED_TRACE(t.m);
    EXPECT_EQ(t.c[t.m - 1], t.centre);
    EXPECT_NEAR(response(t.c, t.m, 0.0), 1.0, 1e-6);  // the taps sum to 1
    EXPECT_NEAR(20 * std::log10(std::fabs(response(t.c, t.m, t.corner))), -3.0, 0.1);
    double worst = 0;
    // Scans 4001 points from the stop edge up to 0.5 and keeps the largest magnitude, so the
    // attenuation must hold over the whole stop band.
    for (int i = 0; i <= 4000; i++) worst = std::max(worst, std::fabs(response(t.c, t.m, t.stop + (0.5 - t.stop) * i / 4000)));
    EXPECT_GE(-20 * std::log10(worst), t.att);
  }
}

// An analog VC 0 on analog input 3 (or another board channel), f32 output.
void vc(uint16_t chan) {
  // Patches the dataset in place and must do so before awm_man_ini. Gain 1 and a far upper limit
  // let the filter output through unchanged. A failing ASSERT leaves only this helper, not the
  // calling test.
  freshEngine();
  Chain c;
  uint32_t off = c.add(0x01);
  seramDataPage.CfgMat_Board_Channel[0] = chan;
  uint8_t* ds = seramDataPage.CfgMat_VC_config + off;
  ds[8] = AWM_F32;
  float one = 1, big = 1e9;
  memcpy(ds + 20, &one, 4);
  memcpy(ds + 36, &one, 4);
  memcpy(ds + AWM_01_GAIN, &one, 4);
  memcpy(ds + AWM_01_UPPER, &big, 4);
  ASSERT_EQ(awm_man_ini(), 1);
}

// The soft scheduler's order for sample n: raster 0, then every raster whose period came.
void sample(uint32_t n) {
  // Ascending order matters: a slower stage reads a faster one, which must already have run for
  // the same sample. At n = 10 rasters 0, 1, 2 and 3 run in this order.
  for (uint32_t r = 0; r < 10; r++)
    if (n % kPeriod[r] == 0) awm_sched_call(r, n);
}

// Two sines and a step every 1700 samples on an offset. The value stays between 200 and 4800, away
// from zero, so a relative tolerance is meaningful.
float input(uint32_t n) {
  double x = 2500 + 1000 * std::sin(2 * M_PI * n / 37.0) + 700 * std::sin(2 * M_PI * n / 730.0) +
             ((n / 1700) % 2 ? 600 : -600);
  return (float)x;
}

TEST(FirCascade, EveryStageEqualsTheDirectConvolution) {
  vc(0x0103);
  std::vector<uintptr_t> hs;
  // These six measurements pull in rasters 0, 2, 3 and 5 as sources, so all ten stages exist.
  for (uint16_t r : {1, 4, 6, 7, 8, 9}) {
    uintptr_t va = 0;
    hs.push_back(awm_man_AWM_setupMeasure(vcAddr(0, 0), r, &va));
    ASSERT_NE(hs.back(), 0u);
  }
  // Source raster, taps and g of kind A.
  const struct {
    // src is the raster whose output feeds the stage, and g is how many source samples the centre
    // tap lies behind the newest one.
    int src;
    const float* c;
    int m, g;
  } kA[7] = {{-1, nullptr, 0, 0},       {0, fir64d28_coeffs, 28, 29}, {0, fir128d58_coeffs, 58, 59},
             {2, fir64d28_coeffs, 28, 28}, {3, fir64d28_coeffs, 28, 28}, {3, fir128d58_coeffs, 58, 58},
             {5, fir64d24_coeffs, 24, 24}};
  std::vector<double> ref[7];
  int compared[10] = {};
  // Long enough for the slowest raster: the references first become complete at sample 120 for
  // raster 2, 400 for raster 3, 1550 for raster 5 and 3900 for raster 6. Raster 9 is then compared
  // at 4000, 5000 and so on to 11000, 8 times.
  for (uint32_t n = 0; n < 12000; n++) {
    fake().anaFilt[2] = input(n);
    sample(n);
    for (int r = 0; r < 10; r++) {
      if (n % kPeriod[r] != 0) continue;
      awm_fir_stage_t* st = awm_fir_find(vcAddr(0, 0), (uint16_t)r);
      ASSERT_NE(st, nullptr) << r;
      double want;
      if (r == 0) {
        want = input(n);
      } else if (r <= 6) {
        const std::vector<double>& s = ref[kA[r].src];
        // For raster 1 (m = 28, g = 29) the window reaches back 29 + 27 = 56 source samples, so
        // sample 56 gives its first full result.
        long newest = (long)s.size() - 1, centre = newest - kA[r].g, m = kA[r].m;
        // NAN marks a reference whose window is not full yet. It is stored as well, so it spreads
        // through the sums of the slower stages and keeps their start-up values out of the
        // comparison.
        want = NAN;
        if (centre - (m - 1) >= 0) {
          want = 0;
          for (long d = -(m - 1); d <= m - 1; d++) want += kA[r].c[m - 1 - std::labs(d)] * s[centre + d];
        }
      } else {
        // Rasters 7 to 9 do not filter but copy raster 6. Their periods are multiples of 100, so
        // raster 6 has a new value in the same sample.
        want = ref[6].back();
      }
      if (r <= 6) ref[r].push_back(want);
      if (std::isnan(want)) continue;
      ASSERT_NEAR(st->block.out, want, std::fabs(want) * 1e-5) << "raster " << r << " sample " << n;
      compared[r]++;
    }
  }
  for (int r = 0; r < 10; r++) EXPECT_GT(compared[r], 3) << r;
  for (uintptr_t h : hs) EXPECT_EQ(awm_man_AWM_shutdownMeasure(h), 1);
  // The source stages had no measurement of their own and must go with the last one that used
  // them.
  for (uint16_t r = 0; r < 10; r++) EXPECT_EQ(awm_fir_find(vcAddr(0, 0), r), nullptr);
}

TEST(FirCascade, FirstSamplePrimesTheRing) {
  vc(0x0103);
  uintptr_t va = 0;
  uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(0, 0), 1, &va);
  fake().anaFilt[2] = 1234.0f;
  sample(0);
  // The taps sum to 1, so a ring filled with the first value gives this value at once. With zeros
  // in the ring the result would be far off, since the window does not yet reach the newest
  // sample.
  EXPECT_NEAR(awm_fir_find(vcAddr(0, 0), 1)->block.out, 1234.0f, 1234.0f * 1e-6);
  float v;
  memcpy(&v, (const void*)va, 4);  // through the sensor: x0 0, gain 1
  EXPECT_NEAR(v, 1234.0f, 1234.0f * 1e-6);
  awm_man_AWM_shutdownMeasure(h);
}

TEST(FirStages, SharedWithLinkCounts) {
  vc(0x0103);
  uintptr_t va = 0;
  uintptr_t h0 = awm_man_AWM_setupMeasure(vcAddr(0, 0), 3, &va);
  uintptr_t h2 = awm_man_AWM_setupMeasure(vcAddr(0, 2), 3, &va);
  // -1 stands for a stage that does not exist, to tell it from a link count.
  auto links = [](uint16_t r) {
    awm_fir_stage_t* s = awm_fir_find(vcAddr(0, 0), r);
    return s ? (int)s->links : -1;
  };
  // Raster 3 is fed by 2 and 2 by 0. Both measurements use this same path, so each of its stages
  // has two links, while rasters 1 and 4 are not on it.
  std::map<uint16_t, int> want{{0, 2}, {1, -1}, {2, 2}, {3, 2}, {4, -1}};
  for (auto [r, l] : want) EXPECT_EQ(links(r), l) << r;
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h0), 1);
  for (uint16_t r : {0, 2, 3}) EXPECT_EQ(links(r), 1) << r;
  sample(0);  // still running
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h2), 1);
  for (uint16_t r : {0, 2, 3}) EXPECT_EQ(links(r), -1) << r;

  // 100 ms: stages at 100, 50, 10, 5 and 1 ms; 200 ms then adds only its copy stage.
  uintptr_t a = awm_man_AWM_setupMeasure(vcAddr(0, 0), 6, &va);
  for (uint16_t r = 0; r < 10; r++) EXPECT_EQ(links(r), (r == 0 || r == 2 || r == 3 || r == 5 || r == 6) ? 1 : -1) << r;
  uintptr_t b = awm_man_AWM_setupMeasure(vcAddr(0, 0), 7, &va);
  for (uint16_t r = 0; r < 10; r++)
    EXPECT_EQ(links(r), r == 7 ? 1 : (r == 0 || r == 2 || r == 3 || r == 5 || r == 6) ? 2 : -1) << r;
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(a), 1);
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(b), 1);
  for (uint16_t r = 0; r < 10; r++) EXPECT_EQ(links(r), -1) << r;
  auto l = logs();
  EXPECT_FALSE(hasLog(l, "fir_filter_llist")) << dump(l);
}

TEST(FirStages, LatencyByKindAndRaster) {
  // Expected latencies by raster for board channel 0x0103, and below for 0x0201. They differ only
  // in rasters 0 to 3.
  const uint16_t kA[10] = {21, 25, 16, 22, 25, 16, 20, 10, 4, 2};
  const uint16_t kB[10] = {0, 15, 12, 21, 25, 16, 20, 10, 4, 2};
  for (uint16_t chan : {0x0103, 0x0201}) {
    vc(chan);
    for (uint16_t r = 0; r < 10; r++) {
      uintptr_t va = 0;
      uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(0, 0), r, &va);
      EXPECT_EQ(awm_man_AWM_getLatency(h), chan == 0x0103 ? kA[r] : kB[r]) << chan << " " << r;
      EXPECT_EQ(awm_man_AWM_shutdownMeasure(h), 1);
    }
  }
  // Rasters 10 to 12 have a stage without filter; 20 and more none.
  vc(0x0103);
  uintptr_t va = 0;
  uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(0, 0), 11, &va);
  EXPECT_EQ(awm_man_AWM_getLatency(h), 0);
  EXPECT_NE(awm_fir_find(vcAddr(0, 0), 11), nullptr);
  // Runs the raster by hand to show that a stage without taps can be called.
  awm_sched_call(11, 0);
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h), 1);
  h = awm_man_AWM_setupMeasure(vcAddr(0, 0), 25, &va);
  EXPECT_EQ(awm_man_AWM_getLatency(h), 0);
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h), 1);
}

TEST(FirStages, HandleQueriesAndNullHandles) {
  vc(0x0103);
  uintptr_t va = 0;
  // The top byte of the address carries the id that awm_fir_filter_get_pid must return, here 0x22.
  awm_meas_handle_t* h = awm_man_AWM_start(0x22000000u | vcAddr(0, 0), 3, AWM_TYPE_FIR, &va);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(awm_fir_filter_get_pid(h), 0x22);
  EXPECT_EQ(awm_fir_filter_get_VC_NUM(h), 0);
  EXPECT_EQ(awm_fir_filter_get_raster(h), 3);
  EXPECT_EQ(awm_fir_filter_link_count(h), 1u);
  EXPECT_EQ(awm_man_AWM_shutdownMeasure((uintptr_t)h), 1);
  logs();
  // Each query has its own answer for a null handle: 0 links, VC 65535, and raster 20, which is
  // outside the rasters that have a stage.
  EXPECT_EQ(awm_fir_filter_link_count(nullptr), 0u);
  EXPECT_EQ(awm_fir_filter_get_VC_NUM(nullptr), 65535);
  EXPECT_EQ(awm_fir_filter_get_raster(nullptr), 20);
  EXPECT_EQ(awm_fir_filter_meas(nullptr, 0), 0);
  auto l = logs();
  EXPECT_TRUE(hasLog(l, "awm_fir_filter_link_count: handle NULL ", 0x93));
  EXPECT_TRUE(hasLog(l, "awm_fir_filter_get_raster: handle NULL ", 0x93));
}

}  // namespace
