// The ViviDiro client's running side, each beside its baseline in the same run:
//
//   MutexPair            one take and give of an uncontended rtos mutex
//   GwRaster/0           gw_raster of a raster index without running lists
//   GwRaster/50          gw_raster with 50 running lists of one subscriber each, one slot
//                        waiting in each (items: delivered slots)
//   Monitoring_63x20     one supervision round of gw_meas_monitoring over 63 connected
//                        nodes with 20 running lists each
//   TeleFrame            one frame of frame telemetry built and sent by UDP to a loopback
//                        receiver: the example block table (fast 8 value bytes, slow
//                        blocks of 4 and 12), the period the formula gives reported beside
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "modules/rtp/appman.h"
#include "modules/ryncom/ViviDiro/vividiro_test.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/tele/tele_app.h"
#include "modules/ryncom/tests/tele_test.h"
#include "platform/rtos/rtos.h"

namespace {

uint16_t onRead(uint32_t, const void*, uintptr_t) { return 1; }
const gw_callback_list_t kCb = {{{nullptr, 0}, {onRead, 100}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}}};

struct Env {
  gw_handle_t h = nullptr;
  std::vector<dynkomm_fifo_t*> fifos;  // sinks of the 50 lists of node 9
};

// Answers every 0x0500 waiting in the comint queue with a sink of this node.
void answerRequests(Env& e, uint16_t slotSize) {
  static ci_msg_t q[64];
  for (int round = 0; round < 64; round++) {
    int n = comint_testDrainQueue(q, 64);
    if (n <= 0) break;
    for (int i = 0; i < n && i < 64; i++) {
      if (ci_get16(&q[i].cmd) != 0x0500) continue;
      uint16_t pid = ci_get16(&q[i].dstPid);
      uint32_t sink = dynkomm_fifo_reserve(pid);
      dynkomm_fifo_activate(sink, pid, ci_get16(q[i].data), 8, slotSize, 0);
      dynkomm_fifo_t* f = nullptr;
      dynkomm_get_fifo(sink, &f);
      if (pid == 9) e.fifos.push_back(f);
      ci_msg_t a;
      dynkomm_frame(&a, 0x0501, app_pid, 0x100, ci_get32(&q[i].handleA), 6);
      ci_put16(&a.srcPid, pid);
      ci_put32(a.data, sink);
      ci_put16(a.data + 4, 1);
      gw_meascreate_reply(&a);
    }
  }
}

Env& env() {
  static Env* e = nullptr;
  if (e != nullptr) return *e;
  e = new Env();
  app_pid = 5;
  routing_ini();
  comint_testClear();
  dynkomm_ini();
  gw_meas_ini();
  e->h = gw_connect(&kCb);
  // Node 9 with 50 lists first, so that its sinks are there before the fifo table
  // fills; then every other node but the own one with 20 lists each.
  auto addLists = [&](uint16_t pid, int n) {
    BC2_testSetPeer(pid, true, 0x0204);
    for (int i = 0; i < n; i++) {
      uint32_t w[] = {0xFFFFFFFCu, 0x1000u + 4u * (uint32_t)i, 0, 0};
      uint16_t raster = pid == 9 ? 4 : 3;  // node 9's lists alone in raster 4
      gw_start_list(gw_setup_list(e->h, w, (uintptr_t)i, sizeof w, raster, pid, 1, 0, 1, 8, 8, 100));
    }
  };
  auto settle = [&] {
    for (int round = 0; round < 20; round++) {
      for (uint16_t pid = 0; pid < 64; pid++) gw_meas_state_reply(pid, 0);
      gw_meas_monitoring();
      answerRequests(*e, 8);
    }
  };
  addLists(9, 50);
  settle();
  for (uint16_t pid = 0; pid < 64; pid++)
    if (pid != app_pid && pid != 9) addLists(pid, 20);
  settle();
  return *e;
}

void MutexPair(benchmark::State& state) {
  SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  for (auto _ : state) {
    semTake(m, WAIT_FOREVER);
    semGive(m);
  }
  semDelete(m);
}
BENCHMARK(MutexPair);

void GwRaster(benchmark::State& state) {
  Env& e = env();
  const bool lists = state.range(0) != 0;
  uint8_t slot[8] = {};
  int64_t delivered = 0;
  for (auto _ : state) {
    if (lists) {
      for (dynkomm_fifo_t* f : e.fifos) {
        uint8_t* s = dynkomm_write(f);
        if (s != nullptr) {
          std::copy(slot, slot + 8, s);
          dynkomm_writedone(f);
        }
      }
      gw_raster(4);
      delivered += (int64_t)e.fifos.size();
    } else {
      gw_raster(5);
    }
  }
  if (lists) state.SetItemsProcessed(delivered);
  state.counters["lists"] = lists ? (double)e.fifos.size() : 0;
}
BENCHMARK(GwRaster)->Arg(0)->Arg(50);

void Monitoring_63x20(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    for (uint16_t pid = 0; pid < 64; pid++) gw_meas_state_reply(pid, 1);
    gw_meas_monitoring();
    state.PauseTiming();
    answerRequests(e, 8);
    state.ResumeTiming();
  }
  int running = 0;
  for (uint16_t pid = 0; pid < 64; pid++) running += gw_test_listCount(pid);
  state.counters["lists"] = running;
}
BENCHMARK(Monitoring_63x20);

void TeleFrame(benchmark::State& state) {
  env();
  uint16_t port = 0;
  int rx = teleReceiver(&port);
  std::vector<std::unique_ptr<ChanData>> keep;
  auto add = [&](const char* type) {
    keep.push_back(teleChan(type, "10", app_pid));
    return keep.back().get();
  };
  static tele_rec_t fast[2], s1[1], s2[3];
  fast[0] = {add("FLOAT"), 1, app_pid, 0, 0};
  fast[1] = {add("UINT32"), 1, app_pid, 0, 0};
  s1[0] = {add("SINT32"), 1, app_pid, 1, 0};
  for (tele_rec_t& r : s2) r = {add("FLOAT"), 1, app_pid, 2, 0};
  tele[0] = {fast, 2};
  tele[1] = {s1, 1};
  tele[2] = {s2, 3};
  tele_config cfg{};
  cfg.prjCode = 0x1234;
  cfg.swId = 2;
  cfg.ipAddr = htonl(INADDR_LOOPBACK);
  cfg.port = port;
  cfg.outputMode = TELE_MODE_UDP;
  cfg.dataRate = 2;
  tele_cfgset_t set{1, &cfg};
  if (rx < 0 || tele_app_start(&set) != 1) {
    state.SkipWithError("telemetry did not start");
    return;
  }
  uint8_t buf[512];
  uint32_t period = 0;
  for (auto _ : state) {
    period = tele_func();
    state.PauseTiming();
    while (recv(rx, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    state.ResumeTiming();
  }
  state.counters["period_ms"] = period;
  tele_app_stop();
  for (tele_blk_t& b : tele) b = {nullptr, 0};
  close(rx);
}
BENCHMARK(TeleFrame);

}  // namespace

BENCHMARK_MAIN();
