// Test host: runs the stores of kinds 0 and 2, each with its internal and its USB drive
// writer, and hands them frames as fast as it can until it is killed.
//
// Arguments: run number, progress file. Every run first hands one frame to the file
// "A7701001.001" (created by the first run, refused by every later one), then files of
// outing run + 1, lap 1, 2, ... of kinds 0 and 2 with 100 frames each. Frame i of a kind
// carries the sequence numbers 10 i to 10 i + 9 in its records, whose time stamps are
// the monotonic milliseconds of its hand-over; the progress file notes that time in word
// kind * 2^20 + i once the store has the frame, so the test knows what was handed when.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <cstring>
#include <ctime>

#include "modules/logger/cfg_system.h"
#include "modules/logger/format/measformat.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_drives.h"
#include "modules/logger/store/store.h"
#include "modules/logger/store/tests/store_test_frames.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/kernel.h"

static uint64_t settled(void) {
  // every drive is settled at once: the settle time has passed at the second look
  static std::atomic<int> calls{0};
  return rtosMonotonicNs() / 1000000u + (calls.fetch_add(1) > 0 ? 10000u : 0u);
}

// The machine's monotonic clock, which the test reads too.
static uint32_t nowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)((uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int run = atoi(argv[1]);
  kernelInit();
  syslog_queue_init();
  syslog_init();
  meas_app_setDebounceClockForTest(settled);
  meas_app_driveAvDebounce("usb_meas:");  // seen once: settled from the next look on
  // files come and go faster than the head start lasts: prune from the start
  measure::store::storeTimes.headStartMs = 0;
  cfg_meas_setPartition();
  static BlkInfo_t blocks[1];
  blocks[0].blockId = 1;
  blocks[0].slotSize = 8;
  static MeasConfiguration_t cfg;
  cfg.blocks = blocks;
  cfg.blockCount = 1;
  static uint8_t image[32] = {1, 2, 3};
  for (int k : {0, 2}) {
    meas[k].cfg = &cfg;
    meas[k].cfgImage = image;
    meas[k].cfgImageLen = sizeof image;
  }
  int fd = open(argv[2], O_RDWR | O_CREAT, 0644);
  const size_t words = 3u << 20;
  if (fd < 0 || ftruncate(fd, (off_t)(words * 4)) != 0) return 3;
  auto* progress = (uint32_t*)mmap(nullptr, words * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (progress == MAP_FAILED) return 4;
  MeasStoreHandle h[3] = {meas_app_PreTrigInit(0, 0), nullptr, meas_app_PreTrigInit(2, 0)};
  if (!h[0] || !h[2]) return 5;
  while (h[0]->getBackend()->subscribedCount() < 2 || h[2]->getBackend()->subscribedCount() < 2) taskDelay(5);
  // the name every run tries: only the first creates it
  MeasAppStore_FileInfo_s* x = storetest::record(0, 1, 0, 1, 0x77, 0x10);
  meas_app_PreTrigOpenFile(h[0], x);
  uint32_t len;
  uint8_t* b = storetest::packedFrame(0xF0000000u, 10, nowMs(), 0, &len);
  meas_app_PreTrigPutMeasFrame(h[0], x->vfIdx, b, (int)len, 0, 0);
  meas_app_PreTrigCloseFile(h[0], x->vfIdx);
  for (uint32_t file = 0;; file++) {
    int vf[3];
    for (int k : {0, 2}) {
      MeasAppStore_FileInfo_s* r = storetest::record((uint8_t)k, (uint8_t)(file + 1), 0, 1, (uint8_t)(run + 1), 0x20);
      meas_app_PreTrigOpenFile(h[k], r);
      vf[k] = r->vfIdx;
    }
    for (uint32_t i = file * 100; i < file * 100 + 100; i++) {
      for (int k : {0, 2}) {
        uint32_t ms = nowMs();
        b = storetest::packedFrame(10 * i, 10, ms, 0, &len);
        meas_app_PreTrigPutMeasFrame(h[k], vf[k], b, (int)len, ms, ms);
        __atomic_store_n(&progress[(uint32_t)k * (1u << 20) + i], ms ? ms : 1, __ATOMIC_RELEASE);
      }
      rtosSleepNs(1000000);
    }
    for (int k : {0, 2}) meas_app_PreTrigCloseFile(h[k], vf[k]);
  }
}
