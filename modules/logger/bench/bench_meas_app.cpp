// Sustained load of the logging pipeline: N four-byte channels at 1 ms in blocks of at
// most 100 channels, delivered through the ViviDiro client's test seam into the data
// fifos, drained by the storing step into the file queue and written by the store to
// "meas:" in real time (one step per millisecond of wall time). Reports the step's own
// duration (p50, p99, max), records dropped (full fifos and the file queue), the
// samples per second and the raw and written bytes per second.
//
// Latency from a record's time stamp to its bytes in the file on the drive: a second
// thread reads the newest file every 50 ms with the reader and takes the age of its
// newest record (the records after it are at least that old when they land); p50, p99
// and max of those ages, beside the time one fsync of that file takes in the same run.
//
//   bench_meas_app [channels] [seconds]     (defaults 2000 and 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <fcntl.h>
#include <time.h>

#include "modules/logger/app/tests/meas_app_env.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/store/tests/store_test_env.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"

using namespace storetest;

namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

void step() { measapptest::step(); }

// CPU time of the calling thread: what a step costs, apart from the time other
// processes of a loaded machine take the core away.
double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

uint64_t bytesOn(const char* drive) {
  uint64_t sum = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(hostDir(drive), ec)) sum += e.file_size(ec);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int channels = argc > 1 ? atoi(argv[1]) : 2000;
  int seconds = argc > 2 ? atoi(argv[2]) : 10;
  if (channels < 1 || seconds < 1) return 2;
  char dir[] = "/tmp/wox_bench_measapp_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchma" + std::to_string(getpid())).c_str(), 1);
  uint32_t now = 1000000;
  if (!measapptest::setUp(now)) return 1;
  rtosMkdir("cfg:", 0755);
  std::string xml = measapptest::oneMsConfig(channels);
  int fd = rtosOpen("cfg:/m01.xml", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || rtosWrite(fd, xml.data(), xml.size()) != (ssize_t)xml.size()) return 1;
  rtosClose(fd);
  meas_app_ini();
  for (int i = 0; i < 5000 && !(meas_app_get_flags() & MEAS_FLAG_RUNNING); i++) step();
  if (!(meas_app_get_flags() & MEAS_FLAG_RUNNING)) {
    fprintf(stderr, "the measurement did not start\n");
    return 1;
  }
  std::vector<gw_double_setup_t> lists;
  for (const auto& s : gw_double_setups())
    if (s.magic) lists.push_back(s);
  std::atomic<uint32_t> clock{now};
  std::atomic<bool> done{false};
  std::vector<double> ageMs, fsyncMs;
  std::thread poller([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string newest;
      for (const std::string& f : filesOn("meas:"))
        if (f[0] == 'A') newest = f;
      if (newest.empty()) continue;
      std::string path = hostDir("meas:") + "/" + newest;
      uint32_t seen = clock.load();
      uint32_t last = 0;
      bool any = false;
      MeasReadOptions_t opt;
      opt.onRecord = [&](const MeasReadRecord_t& r) {
        if (!any || (int32_t)(r.timeStamp - last) > 0) last = r.timeStamp;
        any = true;
      };
      MeasReadResult_t res;
      measread_file(path.c_str(), opt, &res);
      if (any) ageMs.push_back((int32_t)(seen - last) / 10.0);
      if (ageMs.size() % 20 == 1) {  // now and then, what one fsync of that file costs
        int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
          auto t0 = std::chrono::steady_clock::now();
          fsync(fd);
          fsyncMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          close(fd);
        }
      }
    }
  });
  std::vector<uint8_t> slot(4 + 4 * 100);
  std::vector<double> us, cpuUs;  // wall time and the step thread's own CPU time
  uint64_t rawBytes = 0;
  auto next = std::chrono::steady_clock::now();
  for (int ms = 0; ms < seconds * 1000; ms++) {
    now += 10;
    tsyn_setTimestamp(now);
    clock.store(now);
    for (const auto& l : lists) {
      put32(slot.data(), now);
      for (uint32_t v = 4; v + 4 <= l.blockSize; v += 4) put32(slot.data() + v, now ^ v);
      gw_double_deliver(l.magic, GW_ST_OK, slot.data());
      rawBytes += l.blockSize;
    }
    auto t0 = std::chrono::steady_clock::now();
    double c0 = threadCpuUs();
    step();
    cpuUs.push_back(threadCpuUs() - c0);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  done = true;
  poller.join();
  uint32_t dropped = seramSignalPage.fifo_full_ctr + meas[0].further[0].load();
  meas_app_remotestop(0);
  for (int i = 0; i < 20000 && ((meas_app_get_flags() & 0x7Fu) || MeasAppStore_queueCount()); i++) {
    now += 100;
    tsyn_setTimestamp(now);
    step();
  }
  for (int i = 0; i < 1000 && meas_app_PreTrigIsOfflineDataFlushed() != 1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::sort(us.begin(), us.end());
  double written = (double)bytesOn("meas:");
  std::sort(cpuUs.begin(), cpuUs.end());
  printf("channels %d in %zu blocks, %d s: step p50 %.1f us, p99 %.1f us, max %.1f us (period 1000 us)\n", channels,
         lists.size(), seconds, us[us.size() / 2], us[us.size() * 99 / 100], us.back());
  printf("step CPU time (without preemption): p50 %.1f us, p99 %.1f us, max %.1f us\n", cpuUs[cpuUs.size() / 2],
         cpuUs[cpuUs.size() * 99 / 100], cpuUs.back());
  printf("dropped %u records; %d samples/s; raw %.0f B/s; written %.0f B/s (ratio %.2f)\n", dropped, channels * 1000,
         (double)rawBytes / seconds, written / seconds, rawBytes ? written / (double)rawBytes : 0.0);
  std::sort(ageMs.begin(), ageMs.end());
  std::sort(fsyncMs.begin(), fsyncMs.end());
  if (!ageMs.empty())
    printf("latency time stamp to file: p50 %.0f ms, p99 %.0f ms, max %.0f ms (%zu samples); fsync p50 %.1f ms, max %.1f ms\n",
           ageMs[ageMs.size() / 2], ageMs[ageMs.size() * 99 / 100], ageMs.back(), ageMs.size(),
           fsyncMs.empty() ? 0.0 : fsyncMs[fsyncMs.size() / 2], fsyncMs.empty() ? 0.0 : fsyncMs.back());
  meas_app_resetForTest();
  dropStores();
  std::filesystem::remove_all(dir);
  return dropped == 0 ? 0 : 3;
}
