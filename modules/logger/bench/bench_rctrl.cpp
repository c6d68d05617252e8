// Round trip of the analysis tool's stop (0xE1): the command as the command task
// carries it out, from its arrival to its reply, while the logging pipeline records N
// four-byte channels at 1 ms into "meas:" in real time (one step per millisecond of
// wall time, the status block woken once a second as by the 1000 ms raster). Beside
// it, the time from the same arrival until the store's writers have passed every action
// queued by then (the part of the round trip that is the drive's), and how much of the
// round trip is the blocks' drain (the data delay) and the status block's wait for its
// next wake-up. After each reply the
// tool's disconnect (0xEE) restarts, and the next round follows after 2 s of recording.
//
//   bench_rctrl [channels] [rounds]     (defaults 2000 and 5)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "modules/logger/app/tests/meas_app_env.h"
#include "modules/logger/bench/realtime_recorder.h"
#include "modules/logger/sblk.h"
#include "platform/testsupport/wox_proc.h"

using namespace storetest;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int channels = argc > 1 ? atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (channels < 1 || rounds < 1) return 2;
  const std::string dir = woxMakeDeviceDir("bench_rctrl");
  if (dir.empty()) return 1;
  woxJoinNamespace("benchrc");
  benchrec::Recorder rec;
  rec.varying = false;
  // A stopped list delivers nothing more: its blocks drain and leave.
  rec.delivering = [] {
    uint32_t f = meas_app_get_flags();
    return (f & MEAS_FLAG_RUNNING) && !(f & (MEAS_FLAG_STOP | MEAS_FLAG_BLKSTOP));
  };
  if (!measapptest::setUp(rec.now)) return 1;
  sb_testSetConnected(1, 0);
  sblk_testReset();
  rtosMkdir("cfg:", 0755);
  std::string xml = measapptest::oneMsConfig(channels);
  int fd = rtosOpen("cfg:/m01.xml", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || rtosWrite(fd, xml.data(), xml.size()) != (ssize_t)xml.size()) return 1;
  rtosClose(fd);
  meas_app_ini();

  std::vector<double> trip, store, stop;
  int refused = 0;
  for (int round = 0; round < rounds; round++) {
    for (int i = 0; i < 10000 && !(meas_app_get_flags() & MEAS_FLAG_RUNNING); i++) rec.tick();
    if (!(meas_app_get_flags() & MEAS_FLAG_RUNNING)) {
      fprintf(stderr, "the measurement did not start\n");
      return 1;
    }
    rec.refreshLists();
    for (int i = 0; i < 2000; i++) rec.tick();
    std::atomic<bool> answered{false};
    uint8_t reply[RCTRL_MSG_LEN] = {};
    Clock::time_point t0 = Clock::now(), tReply{}, tStore{}, tStop{};
    std::thread tool([&] {
      uint8_t msg[RCTRL_MSG_LEN];
      rctrl_encode(0xE1, 0, msg);
      remotectrl_handle(msg, sizeof msg, reply);
      tReply = Clock::now();
      answered = true;
    });
    bool stopped = false;
    while (!answered.load()) {
      rec.tick();
      if (!stopped && (meas_app_get_flags() & (MEAS_FLAG_STOP | MEAS_FLAG_BLKSTOP)) == 0) {
        stopped = true;
        tStop = Clock::now();
      }
      if (stopped && tStore == Clock::time_point{} && meas_app_PreTrigIsInternalDataFlushed() == 1)
        tStore = Clock::now();
    }
    tool.join();
    if (reply[0] != RCTRL_REPLY_DONE) refused++;
    trip.push_back(msSince(t0, tReply));
    stop.push_back(msSince(t0, tStop));
    store.push_back(tStore == Clock::time_point{} ? msSince(t0, tReply) : msSince(t0, tStore));
    printf("round %d: blocks stopped after %.1f ms; store's queued actions passed after %.1f ms; reply %02X after "
           "%.1f ms\n",
           round, stop.back(), store.back(), reply[0], trip.back());
    uint8_t msg[RCTRL_MSG_LEN];
    rctrl_encode(0xEE, 0, msg);
    remotectrl_handle(msg, sizeof msg, reply);
  }
  std::sort(trip.begin(), trip.end());
  std::sort(store.begin(), store.end());
  printf("0xE1 round trip (%d channels at 1 ms, %d rounds): p50 %.1f ms, max %.1f ms; store passed its actions "
         "p50 %.1f ms, max %.1f ms; status block woken once a second; %d refused\n",
         channels, rounds, trip[trip.size() / 2], trip.back(), store[store.size() / 2], store.back(), refused);
  meas_app_resetForTest();
  dropStores();
  std::filesystem::remove_all(dir);
  return refused == 0 ? 0 : 3;
}
