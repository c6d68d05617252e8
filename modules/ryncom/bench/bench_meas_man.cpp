// The measurement server's sampling path and the data fifo, each beside its baseline in
// the same run:
//
//   MeasManCopy_10x50      one meas_man_copy of raster 0 with 10 lists of 50 FLOAT signals
//   HandleCopies_500       500 single big-endian 4-byte copies through handles (the work
//                          the copier does for those 500 values)
//   FifoPairs/64           write and read pairs of 64-byte slots, a producer thread and a
//                          consumer thread on one lossless 512-slot fifo
//   Memcpy/64              memcpy of the same slot size
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/SerNet/sernet_man.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/meas_man.h"
#include "modules/ryncom/routing.h"

namespace {

// Their product, 500, is the number of values per iteration in both sampling benchmarks, which
// makes the item rates comparable.
constexpr int kLists = 10, kSignals = 50;

// The 50 signals cycle through 20 consecutive 4-byte addresses, so signal 20 reads the same
// address as signal 0. If the name is not found, 0x40000 serves as the base.
std::vector<uint32_t> signalAddrs() {
  meascalinfo_init();
  const meascalinfo_t* e = meascalinfo_getInfo("CfgMat_HWTRangeMonLower");  // any f32 rows do
  std::vector<uint32_t> v;
  for (int i = 0; i < kSignals; i++) v.push_back((e != nullptr ? e->pAdr : 0x40000u) + 4u * (uint32_t)(i % 20));
  return v;
}

// Serving a command may queue further ones, so the queue is drained again until it is empty, for
// at most 8 rounds. Commands for other PIDs are dropped.
void serveQueue() {
  static ci_msg_t q[64];
  for (int round = 0; round < 8; round++) {
    int n = comint_testDrainQueue(q, 64);
    if (n <= 0) break;
    for (int i = 0; i < n && i < 64; i++)
      if (ci_get16(&q[i].dstPid) == app_pid) ci_serve_command(&q[i]);
  }
}

void setUpLists() {
  // The benchmark library may call a benchmark function several times while it looks for an
  // iteration count; the lists must be set up only once.
  static bool done = false;
  if (done) return;
  done = true;
  app_pid = 5;
  routing_ini();
  comint_testClear();
  dynkomm_ini();
  SerNet_man_ini();
  meas_man_ini();
  std::vector<uint32_t> a = signalAddrs();
  for (int l = 0; l < kLists; l++) {
    ci_msg_t m{};
    // The list is -4, the 50 addresses and two zeros, 53 words in all. That gives a length field
    // of 12 + 4 * 53 = 224, and the data fields at offsets 4 and 6 become 204 and 212.
    std::vector<int32_t> w = {-4};
    for (uint32_t x : a) w.push_back((int32_t)x);
    w.push_back(0);
    w.push_back(0);
    ci_put16(&m.cmd, 0x0500);
    ci_put16(&m.srcPid, app_pid);
    ci_put16(&m.dstPid, app_pid);
    // Gives each list its own handle, 1 to 10.
    ci_put32(&m.handleA, 1 + l);
    ci_put16(&m.length, (uint16_t)(12 + 4 * w.size()));
    ci_put16(m.data, 0);
    ci_put16(m.data + 2, 1);
    ci_put16(m.data + 4, (uint16_t)(4 + 4 * kSignals));
    ci_put16(m.data + 6, (uint16_t)(4 * w.size()));
    ci_put16(m.data + 8, 4);
    ci_put16(m.data + 10, 0);  // newest value: the copier never finds the fifo full
    for (size_t i = 0; i < w.size(); i++) ci_put32(m.data + 12 + 4 * i, (uint32_t)w[i]);
    ci_serve_command(&m);
    serveQueue();
  }
}

void MeasManCopy_10x50(benchmark::State& state) {
  setUpLists();
  // Without all ten lists the item count below would be wrong, so the run is reported as failed.
  if (meas_man_listCount(0) != kLists) {
    state.SkipWithError("lists not served");
    return;
  }
  uint32_t t = 0;
  for (auto _ : state) meas_man_copy(0, ++t);
  state.SetItemsProcessed(state.iterations() * kLists * kSignals);
}
BENCHMARK(MeasManCopy_10x50);

void HandleCopies_500(benchmark::State& state) {
  std::vector<uint32_t> a = signalAddrs();
  std::vector<seram_meas_handle_t> h(kLists * kSignals);
  // 500 handles are spread over the 50 addresses, the same mix of signals as in the ten lists.
  for (size_t i = 0; i < h.size(); i++) seramMeasSetupMeas(a[i % a.size()], 0, &h[i], 4);
  std::vector<uint8_t> out(4 * h.size());
  for (auto _ : state) {
    for (size_t i = 0; i < h.size(); i++) seramMeasCopy_bigEndian(out.data() + 4 * i, 4, &h[i]);
    // Keeps the compiler from dropping copies whose result is never read.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)h.size());
}
BENCHMARK(HandleCopies_500);

void FifoPairs(benchmark::State& state) {
  const uint16_t size = (uint16_t)state.range(0);
  dynkomm_fifo_t* f = dynkomm_alloc(512, size, DYNKOMM_MODE_LOSSLESS, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> got{0};
  // Polls without sleeping. The slot is copied out before dynkomm_readdone, because after that the
  // producer may fill it again.
  std::thread consumer([&] {
    uint8_t copy[DYNKOMM_SLOT_MAX];
    while (!stop.load(std::memory_order_relaxed)) {
      uint8_t* s = dynkomm_read(f);
      if (s == nullptr) continue;
      memcpy(copy, s, size);
      dynkomm_readdone(f);
      got.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::vector<uint8_t> slot(size, 0x5A);
  int64_t written = 0;
  for (auto _ : state) {
    uint8_t* s;
    // A null slot means the fifo is full; the producer spins, so waiting for the consumer is part
    // of the measured time.
    while ((s = dynkomm_write(f)) == nullptr) {
    }
    memcpy(s, slot.data(), size);
    dynkomm_writedone(f);
    written++;
  }
  // Every written slot must be read before stop is set, otherwise the consumer could leave with
  // slots pending. The fifo is released only after the join, when no thread uses it any more.
  while (got.load() < (uint64_t)written) {
  }
  stop.store(true);
  consumer.join();
  dynkomm_release(f);
  state.SetItemsProcessed(written);
  state.SetBytesProcessed(written * size);
}
// Two threads share the work, so the rates are based on elapsed time and not on the CPU time of
// the producer alone.
BENCHMARK(FifoPairs)->Arg(64)->UseRealTime();

void Memcpy(benchmark::State& state) {
  const size_t size = (size_t)state.range(0);
  std::vector<uint8_t> a(size, 1), b(size);
  for (auto _ : state) {
    memcpy(b.data(), a.data(), size);
    benchmark::DoNotOptimize(b.data());
    // Makes the compiler treat memory as used, so each iteration really performs its copy.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (int64_t)size);
}
BENCHMARK(Memcpy)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
