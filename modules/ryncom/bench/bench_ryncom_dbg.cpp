// The diagnosis calls per call, to set against their rasters' budgets (100 ms, 10 ms):
//
//   Dbg/0          ryncom_dbg with no peer chosen (the global counters only)
//   Dbg/2          ryncom_dbg with both peers chosen (transport and client records)
//   Ping10ms/0     ryncom_dbg_10ms pinging a node that is not connected (scan only)
//   Ping10ms/1     ryncom_dbg_10ms pinging the own node: scan, send into the own comint
//                  queue (drained outside the timing every 256 calls)
#include <benchmark/benchmark.h>

#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/ryncom_dbg.h"

namespace {

void Dbg(benchmark::State& st) {
  seramActivePage().RYNCOM_DBG_PID_1 = st.range(0) > 0 ? 9 : 0;
  seramActivePage().RYNCOM_DBG_PID_2 = st.range(0) > 0 ? 10 : 0;
  for (auto _ : st) ryncom_dbg();
  benchmark::DoNotOptimize(seramSignalPage.ryncom_dbg_bcRxCnt);
}
BENCHMARK(Dbg)->Arg(0)->Arg(2);

void Ping10ms(benchmark::State& st) {
  static ci_msg_t q[512];
  app_pid = 5;
  comint_testReset();
  comint_testClear();
  ryncom_dbg_testReset();
  uint16_t target = st.range(0) > 0 ? app_pid : 9;
  BC2_testSetPeer(target, st.range(0) > 0, 0x0205);
  seramActivePage().RYNCOM_DBG_PING_PID = target;
  seramActivePage().RYNCOM_DBG_PING_FREQ = 2;
  int n = 0;
  for (auto _ : st) {
    ryncom_dbg_10ms();
    if (++n == 256) {
      st.PauseTiming();
      while (comint_testDrainQueue(q, 512) > 0) {
      }
      n = 0;
      st.ResumeTiming();
    }
  }
  BC2_testSetPeer(target, false, 0);
  seramActivePage().RYNCOM_DBG_PING_PID = 0;
}
BENCHMARK(Ping10ms)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
