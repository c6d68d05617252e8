// Test support of the measurement store: a fresh device per test, a measurement
// configuration with two blocks, file records as the file queue makes them, frames
// made with the codec whose records carry a sequence number, a writer that records
// what it executes, and the reader's view of the files on a drive.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/logger/format/measformat.h"
#include "modules/logger/meas_drives.h"
#include "modules/logger/measread/measread.h"
#include "modules/logger/store/store.h"
#include "modules/logger/store/tests/store_test_frames.h"
#include <sys/stat.h>
#include "modules/logger/tests/logger_test_env.h"
#include "platform/board/tsyn_model.h"

namespace storetest {

using namespace measure::store;

inline std::atomic<uint64_t>& debounceOffsetMs() {
  static std::atomic<uint64_t> v{0};
  return v;
}
inline uint64_t debounceClock(void) { return rtosMonotonicNs() / 1000000u + debounceOffsetMs().load(); }
// Lets the USB drive's settle time pass at once.
inline void skipDebounce() { debounceOffsetMs().fetch_add(4000); }

inline void setDrive(const char* drive, bool present, bool readonly = false, uint64_t quota = 0) {
  RtosDriveState st{};
  rtosDriveGet(drive, &st);
  st.present = present;
  st.readonly = readonly;
  st.quota = quota;
  rtosDriveSet(drive, &st);
}

// Block 1: ts + u32 sequence number (8 bytes); block 2: ts + u32 seq + u16 (10 bytes).
struct Config {
  MeasConfiguration_t cfg{};
  BlkInfo_t blocks[2]{};
  uint8_t image[64];
  Config() {
    blocks[0].blockId = 1;
    blocks[0].slotSize = 8;
    blocks[1].blockId = 2;
    blocks[1].slotSize = 10;
    cfg.blocks = blocks;
    cfg.blockCount = 2;
    for (int i = 0; i < 64; i++) image[i] = (uint8_t)(i * 7);
  }
};

inline Config& config() {
  static Config c;
  return c;
}

// A fresh device: NV store, drives from the settings ("meas:" present), an empty
// registry, default time limits, the kind states pointing at the configuration.
inline void freshStore() {
  loggertest::freshStart();
  rtosFailPointClear();
  virtualFiles.clearForTest();
  storeTimesReset();
  meas_cnt_resetForTest();
  meas_app_setDebounceClockForTest(debounceClock);
  for (int k = 0; k < 3; k++) {
    meas[k].cfg = &config().cfg;
    meas[k].cfgImage = config().image;
    meas[k].cfgImageLen = sizeof config().image;
    meas[k].fileWritten.store(0);
    meas[k].store = nullptr;
  }
  rtosMkdir("meas:", 0755);
  rtosMkdir("usb_meas:", 0755);
  logtapDrain();
}

// A packed frame of block 1 with n records; record i has time stamp ts0 + i and
// sequence number seq0 + i. The buffer comes from malloc.
struct Frame {
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  uint32_t firstTs = 0, lastTs = 0;
};
inline Frame frame(uint32_t seq0, uint32_t n, uint32_t ts0) {
  Frame f;
  f.buf = packedFrame(seq0, n, ts0, 1, &f.len);
  f.firstTs = ts0;
  f.lastTs = ts0 + n - 1;
  return f;
}

inline std::string hostDir(const char* drive) {
  char out[4096];
  if (rtosResolvePath(drive, out, sizeof out) != 0) return "";
  return out;
}

inline std::vector<std::string> filesOn(const char* drive) {
  std::vector<std::string> out;
  std::string dir = hostDir(drive);
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The reader's view of one file: verdict and the sequence numbers of block 1.
struct ReadBack {
  int verdict = -1;
  std::string text;
  MeasReadResult_t res;
  std::vector<uint32_t> seqs;
  std::vector<uint8_t> metaOrder;  // meta types in file order
};
inline ReadBack readFile(const char* drive, const std::string& name) {
  ReadBack rb;
  MeasReadOptions_t opt;
  opt.onRecord = [&](const MeasReadRecord_t& r) {
    if (r.blockId == 1 && r.size >= 8) rb.seqs.push_back(measfile_get32(r.data + 4));
  };
  opt.onItem = [&](const MeasReadItem_t& it) {
    if (it.kind == MEASREAD_ITEM_META) rb.metaOrder.push_back(it.metaType);
  };
  std::string path = hostDir(drive) + "/" + name;
  rb.verdict = measread_file(path.c_str(), opt, &rb.res);
  rb.text = measread_verdictText(rb.res);
  return rb;
}

inline bool readOnly(const char* drive, const std::string& name) {
  struct stat st;
  return stat((hostDir(drive) + "/" + name).c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
}

// Deletes the stores of the kind states and every file object left.
inline void dropStores() {
  for (int k = 0; k < 3; k++) {
    meas_app_PreTrigDelete((MeasStoreHandle)meas[k].store);
    meas[k].store = nullptr;
  }
  virtualFiles.clearForTest();
}

inline bool waitFor(const std::function<bool()>& cond, int ms = 10000) { return woxWaitUntil(cond, ms); }

// A writer that records what reaches it. It subscribes from its own task when asked,
// executes actions while not paused and answers alive as told.
class FakeWriter : public Writer {
 public:
  FakeWriter(uint8_t type, Backend& b) : Writer(type, b) {}
  ~FakeWriter() override { taskStop(WAIT_FOREVER); }
  std::atomic<bool> wantSubscribe{false}, paused{false}, isAlive{true};
  std::mutex m;
  std::vector<uint32_t> seen;  // first time stamps of executed data actions
  std::vector<std::string> calls;
  bool alive() override { return isAlive.load(); }
  bool isOpen(int) override { return true; }
  bool open(int) override { return true; }
  bool write(int vfIdx, const void*, uint32_t len) override {
    std::lock_guard<std::mutex> g(m);
    if (action_) seen.push_back(action_->firstTimestamp());
    calls.push_back("write " + std::to_string(vfIdx) + " " + std::to_string(len));
    return true;
  }
  bool flush(int) override { return note("flush"); }
  bool flushDir() override { return note("flushDir"); }
  bool flushAll() override { return note("flushAll"); }
  bool close(int vfIdx) override { return note("close " + std::to_string(vfIdx)); }
  bool note(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(s);
    return true;
  }
  size_t seenCount() {
    std::lock_guard<std::mutex> g(m);
    return seen.size();
  }
  int start(const char* name) { return taskStart(name, 146, 10000, 0, -1); }

 protected:
  bool taskMain() override {
    aliveTs_.store(storeNow());
    if (!isSubscribed()) {
      if (wantSubscribe.load()) subscribe();
      taskDelay(5);
      return true;
    }
    if (paused.load() || !step()) taskDelay(5);
    return true;
  }
};

// A data action of len bytes with first time stamp = time stamp = ts.
inline ActionData* data(uint32_t ts, uint32_t len = 8, int vfIdx = 0) {
  return new ActionData(ts, ts, vfIdx, (uint8_t*)calloc(1, len ? len : 1), len);
}

}  // namespace storetest
