// Measurement store figures:
//   1. a QLFWriter fed from a back end that already holds N MB of packed frames writes
//      them into one file on "meas:" and closes it (flush, fsync, directory sync),
//      beside dd writing the same N MB to the same folder with conv=fsync;
//   2. actions per second through a back end with two writers, its high-water mark,
//      and the memory per queued byte.
//
//   bench_store [MB]     (default 64)
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_drives.h"
#include "modules/logger/store/store.h"
#include "platform/kernel/kernel.h"

using namespace measure::store;

static double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A writer that only takes actions off the queue.
class CountingWriter : public Writer {
 public:
  CountingWriter(uint8_t type, Backend& b) : Writer(type, b) {}
  ~CountingWriter() override { taskStop(WAIT_FOREVER); }
  std::atomic<uint64_t> n{0};
  bool isOpen(int) override { return true; }
  bool open(int) override { return true; }
  bool write(int, const void*, uint32_t) override {
    n++;
    return true;
  }

 protected:
  bool taskMain() override {
    if (!isSubscribed()) {
      subscribe();
      taskDelay(1);
    } else if (!step()) {
      taskDelay(0);
    }
    return true;
  }
};

static MeasAppStore_FileInfo_s* record(uint8_t lap) {
  auto* r = (MeasAppStore_FileInfo_s*)calloc(1, sizeof(MeasAppStore_FileInfo_s));
  r->owner = &meas[0];
  r->lap = lap;
  r->outing = 1;
  r->fragment = 1;
  r->closeTs = 0xFFFFFFFFu;
  r->vfIdx = -1;
  LapOutFra_genFilenameAbsLap(r->fileName, sizeof r->fileName, 0, 1, lap, 1, 0x30);
  return r;
}

int main(int argc, char** argv) {
  uint32_t mb = argc > 1 ? (uint32_t)atoi(argv[1]) : 64;
  char dir[] = "/tmp/wox_bench_store_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchst" + std::to_string(getpid())).c_str(), 1);
  kernelInit();
  rtosMkdir("meas:", 0755);
  char host[4096];
  rtosResolvePath("meas:", host, sizeof host);

  // 1. writer throughput
  {
    Backend* be = new Backend(0);
    MeasAppStore_FileInfo_s* r = record(1);
    VirtualFile* vf = virtualFiles.create(0, r);
    be->add(new ActionOpen(0, vf, vf->vfIdx()), 28);
    std::mt19937 rng(1);
    const uint32_t frame = 4000;
    uint32_t frames = mb * 1048576u / frame;
    for (uint32_t i = 0; i < frames; i++) {
      uint8_t* d = (uint8_t*)malloc(frame);
      for (uint32_t k = 0; k < frame; k += 4) *(uint32_t*)(d + k) = rng();
      d[0] = 1;
      be->add(new ActionData(i, i, vf->vfIdx(), d, frame), frame + 28);
    }
    be->add(new ActionClose(0, vf->vfIdx()), 24);
    std::string path = std::string(host) + "/" + r->fileName;
    dataWriteCounts_t c{nullptr, nullptr};
    QLFWriter* w = new QLFWriter(*be, "meas:", c);
    double t0 = now();
    w->taskStart("r_QLFWriter1", 146, 10000, 0, 0);
    struct stat st;
    while (stat(path.c_str(), &st) != 0 || (st.st_mode & 0222) != 0) rtosSleepNs(200000);
    double t1 = now();
    double writer = (double)st.st_size / 1048576.0 / (t1 - t0);
    std::string cmd = "dd if=/dev/zero of=" + std::string(host) + "/ref.bin bs=1M count=" + std::to_string(mb) +
                      " conv=fsync status=none";
    double d0 = now();
    if (system(cmd.c_str()) != 0) return 2;
    double ref = (double)mb / (now() - d0);
    printf("writer: %u MB into one file (close with fsync and directory sync): %.1f MB/s\n", mb, writer);
    printf("dd conv=fsync, same folder:                    %.1f MB/s\n", ref);
    printf("writer / dd: %.0f %% (goal at least 70 %%)\n", 100.0 * writer / ref);
    delete be;
  }

  // 2. back-end action rate with two writers, high-water mark, memory per queued byte
  {
    storeTimes.headStartMs = 0;
    Backend* be = new Backend(0);
    CountingWriter* a = new CountingWriter(1, *be);
    CountingWriter* b = new CountingWriter(2, *be);
    a->taskStart("tBenchA", 146, 10000, 0, -1);
    b->taskStart("tBenchB", 146, 10000, 0, -1);
    while (be->subscribedCount() < 2) rtosSleepNs(1000000);
    const uint32_t n = 2000000, len = 64;
    double t0 = now();
    for (uint32_t i = 0; i < n; i++) be->add(new ActionData(i, i, 0, (uint8_t*)malloc(len), len), len + 28);
    while (a->n.load() < n || b->n.load() < n) rtosSleepNs(100000);
    double t1 = now();
    uint32_t bytes, maxBytes, count, maxCount;
    be->getMeasValues(&bytes, &maxBytes, &count, &maxCount);
    printf("back end, two writers: %.0f actions/s (%u actions of %u bytes), high-water %u actions, %u bytes\n",
           n / (t1 - t0), n, len, maxCount, maxBytes);
    delete be;

    // memory: actions queued with no writer in the head start
    storeTimes.headStartMs = 60000;
    be = new Backend(0);
    const uint32_t m = 200000, mlen = 256;
    struct mallinfo2 m0 = mallinfo2();
    for (uint32_t i = 0; i < m; i++) be->add(new ActionData(i, i, 0, (uint8_t*)malloc(mlen), mlen), mlen + 28);
    struct mallinfo2 m1 = mallinfo2();
    double heap = (double)(m1.uordblks - m0.uordblks);
    printf("queued %u actions of %u bytes: accounted %u bytes (%.3f per data byte), heap %.3f per data byte\n", m,
           mlen, be->bytes(), (double)be->bytes() / ((double)m * mlen), heap / ((double)m * mlen));
    delete be;
  }
  std::string rm = std::string("rm -rf ") + dir;
  return system(rm.c_str()) == 0 ? 0 : 0;
}
