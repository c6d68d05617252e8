// Latency and jitter from the kernel's 1 ms base tick to the hook of a 1 ms raster,
// on real ticks, idle and with load on the other cores, side by side in the same run
// with cyclictest (rt-tests) as the reference of what the machine itself gives.
//
// Latency of a run is its hook's start minus the instant its tick was scheduled for
// (the kernel's tick thread runs on an absolute 1 ms grid of CLOCK_MONOTONIC, and
// kernelTickLastDeadlineNs gives the grid), the same measure as cyclictest's: intended
// wake-up to actual wake-up, here through the kernel's give, the dispatcher and the
// raster task. Jitter is the deviation of the distance between two runs from 1 ms.
//
//   bench_raster_latency [seconds per phase, default 60] [--realtime] [--free] [--no-cyclictest]
//
// --realtime runs the tasks with their priorities as SCHED_FIFO (setting rtos.realtime;
// needs the privilege) and cyclictest at the r1ms task's FIFO priority, so both run in
// the same scheduling class; without it both run in the default class. cyclictest runs
// during each phase, beside the raster. --free undoes the scheduler's binding of the
// dispatcher and the 1 ms raster to one core in the real-time mode (the way before).
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <ctime>
#include <vector>

#include "modules/raster/raster.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace {

// Per run: its start and the scheduled instant of the tick that released it.
std::vector<uint64_t> g_stamps, g_deadlines, g_taken;
std::atomic<size_t> g_n{0};
std::atomic<bool> g_record{false};

uint64_t monoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// The raster is released once per tick. The tick of a run is the dispatcher's count
// of ticks taken minus the releases still pending on the raster's semaphore; the
// kernel's ticks are taken one by one in order, so that is also the kernel's count of
// that tick, and its deadline is the last deadline minus the ticks given since.
int g_slot = 0;
void probeHook(int) {
  if (!g_record.load(std::memory_order_relaxed)) return;
  uint64_t now = monoNs();
  uint64_t deadline = kernelTickLastDeadlineNs();
  uint64_t given = kernelTickCount();
  uint64_t seen = raster_ticksSeen();
  uint64_t taken = raster_lastTickTakenNs();
  SEM_INFO info;
  int backlog = semInfoGet(rasterTaskList[g_slot].sem, &info) == OK ? info.count : 0;
  uint64_t mine = seen - (uint64_t)backlog;
  size_t i = g_n.load(std::memory_order_relaxed);
  if (i < g_stamps.size()) {
    g_stamps[i] = now;
    g_deadlines[i] = deadline - (given > mine ? given - mine : 0) * 1000000ull;
    // The dispatcher's take of our tick, known while it has taken no later one.
    g_taken[i] = seen == mine ? taken : 0;
    g_n.store(i + 1, std::memory_order_relaxed);
  }
}

struct Figures {
  double p50, p99, max;
};

Figures percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, (size_t)(q * (double)(v.size() - 1)))]; };
  return {at(0.50), at(0.99), v.back()};
}

struct PhaseResult {
  Figures latency, jitter, kernelPart, rasterPart;
  size_t runs;
  uint32_t maxBacklog;
};

PhaseResult measure(int seconds, int slot) {
  g_stamps.assign((size_t)seconds * 1000 + 1000, 0);
  g_deadlines.assign(g_stamps.size(), 0);
  g_taken.assign(g_stamps.size(), 0);
  g_n = 0;
  rasterPerf[slot].semMax = 0;
  g_record = true;
  sleep((unsigned)seconds);
  g_record = false;
  usleep(100000);
  size_t n = g_n.load();
  std::vector<double> lat, jit, kern, rast;
  for (size_t i = 0; i < n; i++) {
    lat.push_back((double)(int64_t)(g_stamps[i] - g_deadlines[i]) / 1000.0);
    if (g_taken[i] >= g_deadlines[i] && g_taken[i] <= g_stamps[i]) {
      kern.push_back((double)(g_taken[i] - g_deadlines[i]) / 1000.0);
      rast.push_back((double)(g_stamps[i] - g_taken[i]) / 1000.0);
    }
    if (i > 0) jit.push_back(std::abs((double)(int64_t)(g_stamps[i] - g_stamps[i - 1]) - 1e6) / 1000.0);
  }
  return {percentiles(lat), percentiles(jit), percentiles(kern), percentiles(rast), n, rasterPerf[slot].semMax};
}

// Runs cyclictest for the same time and parses its histogram (1 us buckets).
bool cyclictest(int seconds, int fifoPrio, Figures* out, double* minUs) {
  char cmd[256];
  char prio[16] = "";
  if (fifoPrio > 0) snprintf(prio, sizeof prio, " -p%d", fifoPrio);
  snprintf(cmd, sizeof cmd, "cyclictest -q -m -t1 -i1000 -h20000%s -D%d 2>/dev/null", prio, seconds);
  FILE* p = popen(cmd, "r");
  if (p == nullptr) return false;
  std::vector<uint64_t> hist;
  char line[512];
  double maxUs = 0, mn = 0;
  while (fgets(line, sizeof line, p)) {
    unsigned long bucket, count;
    if (line[0] != '#' && sscanf(line, "%lu %lu", &bucket, &count) == 2) {
      if (hist.size() <= bucket) hist.resize(bucket + 1, 0);
      hist[bucket] = count;
    }
    const char* m = strstr(line, "# Max Latencies:");
    if (m) maxUs = atof(m + 16);
    const char* mi = strstr(line, "# Min Latencies:");
    if (mi) mn = atof(mi + 16);
  }
  int rc = pclose(p);
  uint64_t total = 0;
  for (uint64_t c : hist) total += c;
  if (rc != 0 || total == 0) return false;
  auto q = [&](double f) {
    uint64_t want = (uint64_t)(f * (double)total), acc = 0;
    for (size_t b = 0; b < hist.size(); b++) {
      acc += hist[b];
      if (acc > want) return (double)b;
    }
    return (double)hist.size();
  };
  *out = {q(0.50), q(0.99), maxUs};
  *minUs = mn;
  return true;
}

std::atomic<bool> g_loadOn{false};
std::vector<std::thread> startLoad() {
  std::vector<std::thread> ts;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  g_loadOn = true;
  for (long c = 1; c < cpus; c++) {
    ts.emplace_back([c] {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET((int)c, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      volatile uint64_t x = 0;
      while (g_loadOn.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  return ts;
}
void stopLoad(std::vector<std::thread>& ts) {
  g_loadOn = false;
  for (auto& t : ts) t.join();
}

void print(const char* what, const Figures& f) {
  printf("  %-34s p50 %8.1f us   p99 %8.1f us   max %8.1f us\n", what, f.p50, f.p99, f.max);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  bool withCyclic = true, realtime = false, freeTasks = false;
  for (int a = 1; a < argc; a++) {
    if (strcmp(argv[a], "--no-cyclictest") == 0) {
      withCyclic = false;
    } else if (strcmp(argv[a], "--realtime") == 0) {
      realtime = true;
    } else if (strcmp(argv[a], "--free") == 0) {
      freeTasks = true;
    } else if (atoi(argv[a]) > 0) {
      seconds = atoi(argv[a]);
    }
  }
  if (realtime) setenv("WOX_RTOS_REALTIME", "1", 1);
  // The r1ms task's priority 29 as the rtos layer maps it onto SCHED_FIFO.
  const int fifoPrio = realtime ? 99 - (29 * 98) / 255 : 0;
  char ns[64];
  snprintf(ns, sizeof ns, "benchraster%d", (int)getpid());
  setenv("WOX_NAMESPACE", ns, 1);
  setenv("WOX_TICK_MODE", "real", 1);
  setenv("WOX_WATCHDOG_EXPIRY", "log", 1);
  char dir[] = "/tmp/woxbenchXXXXXX";
  if (mkdtemp(dir)) setenv("WOX_DEVICE_DIR", dir, 1);
  kernelInit();
  if (raster_initializeStep0() != 1 || raster_hookFunction("probe", 29, 1, probeHook, 65536, -1, 30) != 1 ||
      raster_initializeStep1() != 1) {
    fprintf(stderr, "raster set-up failed\n");
    return 1;
  }
  if (freeTasks) {
    // As before the scheduler kept the tick's chain on one core: both may run anywhere.
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    unsigned all = cpus >= 32 ? 0xFFFFFFFFu : (1u << cpus) - 1u;
    taskCpuAffinitySet(taskNameToId("r_notifyRasterTask"), all);
    taskCpuAffinitySet(rasterTaskList[0].task, all);
  }
  sleep(1);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  printf("base tick -> 1 ms raster hook, %d s per phase, %ld cpus, %s%s\n", seconds, sysconf(_SC_NPROCESSORS_ONLN),
         realtime ? "SCHED_FIFO (r1ms and cyclictest at FIFO priority 88)" : "default scheduling class",
         freeTasks ? ", dispatcher and raster free to run on any processor" : "");
  for (int loaded = 0; loaded < 2; loaded++) {
    std::vector<std::thread> load;
    if (loaded) load = startLoad();
    // cyclictest runs at the same time as the raster is measured, so both see the same
    // moments of the machine (other work on it comes and goes within seconds).
    Figures cyc{};
    double cycMin = 0;
    bool haveCyc = false;
    std::thread reference;
    if (withCyclic) reference = std::thread([&] { haveCyc = cyclictest(seconds, fifoPrio, &cyc, &cycMin); });
    PhaseResult r = measure(seconds, 0);
    if (reference.joinable()) reference.join();
    if (loaded) stopLoad(load);
    printf("%s:\n", loaded ? "with load on the other cores" : "idle");
    print("raster latency (tick deadline)", r.latency);
    print("  of it: deadline -> dispatcher", r.kernelPart);
    print("  of it: dispatcher -> hook", r.rasterPart);
    print("raster jitter (period - 1 ms)", r.jitter);
    if (haveCyc) {
      print("cyclictest latency", cyc);
      printf("  cyclictest min %.0f us; raster p99 / cyclictest p99 = %.2f\n", cycMin,
             cyc.p99 > 0 ? r.latency.p99 / cyc.p99 : 0.0);
    }
    printf("  runs %zu of %d ticks, largest r1ms backlog %u\n", r.runs, seconds * 1000, r.maxBacklog);
  }
  return 0;
}
