// Measurement store figures:
//   1. a QLFWriter fed from a back end that already holds N MB of packed 4000-byte
//      frames writes them into one file on "meas:" and closes it (flush, fsync,
//      directory sync), beside a plain write(2) of the same bytes to the same folder in
//      64 KiB blocks (the writer's stream buffer) with fsync and folder sync; rounds take
//      turns at going first, and the ratio is given per round and as the median;
//   2. actions per second through a back end with two writers, its high-water mark,
//      and the memory per queued byte.
//
//   bench_store [MB] [rounds]     (defaults 64, 5)
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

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

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The bytes written as a plain program would: write(2) in blocks of the writer's stream
// buffer, fsync, close, fsync of the folder. Gives the MB/s, 0 on a failure.
static double plainWriteRate(const std::string& path, const char* folder, const std::vector<uint8_t>& bytes) {
  const size_t block = 65536;
  double t0 = now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min(block, bytes.size() - at);
    ssize_t w = ::write(fd, bytes.data() + at, n);
    if (w <= 0) {
      ::close(fd);
      return 0;
    }
    at += (size_t)w;
  }
  bool ok = fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  int dfd = ::open(folder, O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return ok ? (double)bytes.size() / 1048576.0 / (now() - t0) : 0;
}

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
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  if (mb < 1 || mb > 4096 || rounds < 1) {
    fprintf(stderr, "usage: bench_store [MB 1..4096] [rounds]\n");
    return 2;
  }
  char dir[] = "/tmp/wox_bench_store_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchst" + std::to_string(getpid())).c_str(), 1);
  kernelInit();
  rtosMkdir("meas:", 0755);
  char host[4096];
  rtosResolvePath("meas:", host, sizeof host);

  // 1. writer throughput, in rounds that take turns with the plain write
  {
    std::vector<double> writerMBs, plainMBs, ratios;
    for (int round = 0; round < rounds; round++) {
      Backend* be = new Backend(0);
      MeasAppStore_FileInfo_s* r = record((uint8_t)(round + 1));
      VirtualFile* vf = virtualFiles.create(0, r);
      be->add(new ActionOpen(0, vf, vf->vfIdx()), 28);
      std::mt19937 rng(1 + round);
      const uint32_t frame = 4000;
      uint32_t frames = mb * 1048576u / frame;
      std::vector<uint8_t> plain;
      plain.reserve((size_t)frames * frame);
      for (uint32_t i = 0; i < frames; i++) {
        uint8_t* d = (uint8_t*)malloc(frame);
        for (uint32_t k = 0; k < frame; k += 4) *(uint32_t*)(d + k) = rng();
        d[0] = 1;
        plain.insert(plain.end(), d, d + frame);
        be->add(new ActionData(i, i, vf->vfIdx(), d, frame), frame + 28);
      }
      be->add(new ActionClose(0, vf->vfIdx()), 24);
      std::string path = std::string(host) + "/" + r->fileName;
      std::string ref = std::string(host) + "/ref" + std::to_string(round) + ".bin";
      double writer = 0, plainRate = 0;
      for (int turn = 0; turn < 2; turn++) {
        if ((turn == 0) == (round % 2 == 0)) {
          dataWriteCounts_t c{nullptr, nullptr};
          QLFWriter* w = new QLFWriter(*be, "meas:", c);
          double t0 = now();
          w->taskStart("r_QLFWriter1", 146, 10000, 0, 0);
          struct stat st;
          while (stat(path.c_str(), &st) != 0 || (st.st_mode & 0222) != 0) rtosSleepNs(200000);
          writer = (double)st.st_size / 1048576.0 / (now() - t0);

          delete be;  // stops and deletes its writer
        } else {
          plainRate = plainWriteRate(ref, host, plain);
        }
      }
      unlink(path.c_str());
      unlink(ref.c_str());
      writerMBs.push_back(writer);
      plainMBs.push_back(plainRate);
      ratios.push_back(plainRate > 0 ? writer / plainRate : 0);
      printf("round %d: writer %.1f MB/s, plain write %.1f MB/s, %.0f %%\n", round, writer, plainRate,
             100.0 * ratios.back());
    }
    printf("writer: %u MB of 4000-byte frames into one file (close with fsync and directory sync): median %.1f MB/s\n",
           mb, median(writerMBs));
    printf("plain write(2) of the same bytes in 64 KiB blocks (the writer's stream buffer), fsync, directory sync: "
           "median %.1f MB/s\n",
           median(plainMBs));
    printf("writer / plain write: median %.0f %%, lowest %.0f %% over %d rounds (goal at least 70 %%)\n",
           100.0 * median(ratios), 100.0 * *std::min_element(ratios.begin(), ratios.end()), rounds);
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
