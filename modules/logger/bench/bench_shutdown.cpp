// The orderly shutdown's logger part under load: both logging kinds record N four-byte
// channels at 1 ms (kind 0) and N/10 (kind 2) in real time, each onto "meas:" and the
// USB drive "usb_meas:" (one step per millisecond of wall time, the status block woken
// once a second as by the 1000 ms raster). Then, as the shutdown does: the status
// block's power-down, the fast stop, the data delivery ended; the rasters go on (the
// status block woken every 5 ms in its fast mode) until the shutdown's wait sees the
// fast stop done and the store's offline data flushed.
//
// Reported per run and as p50/p99/max: the time from the fast-stop request to the last
// file closed, synced and read-only (the store's writers have passed every action, the
// close included; every file of both kinds on both drives is then read-only and
// complete for the reader, each with its status block), and beside it the parts: the
// step that carries out the fast stop, the status blocks written, every file read-only.
// Goal: at most half of the shutdown's 950 ms budget. A file left open, invalid or
// without its status block fails the run.
//
// The device has logged before: its lap history holds `laps` laps in NV (default 256,
// a full history). "fresh" instead leaves the lap history never written, as on a
// device's first run, where the first status block initialises it in NV.
//
// Files fragment at `fragment` MiB (the data set's size limit; default 0, none, so the
// last file change is the start, more than 3 s before the shutdown when seconds > 3).
// "sync" stores every NV write in its caller, as without the logger's NV task
// (meas_nv.h), for a comparison in one run.
//
//   bench_shutdown [channels] [runs] [seconds] [laps|fresh] [fragment] [sync]
//                  (defaults 2000, 10, 4, 256, 0)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "modules/logger/app/tests/meas_app_env.h"
#include "modules/logger/bench/realtime_recorder.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "modules/meas/seram.h"
#include "platform/testsupport/wox_proc.h"

using namespace storetest;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// Every file of both kinds on both drives: how many, and how many are not yet
// read-only or not complete for the reader (with a description of the first).
struct Verdict {
  int files = 0, open = 0, invalid = 0, noStatus = 0;
  int perDrive[2] = {0, 0};
  uint64_t bytes = 0;
  std::string first;
};
Verdict judge(bool read) {
  Verdict v;
  const char* drives[2] = {"meas:", "usb_meas:"};
  for (int d = 0; d < 2; d++)
    for (const std::string& f : filesOn(drives[d])) {
      if (f[0] != 'A' && f[0] != 'B') continue;
      v.files++;
      v.perDrive[d]++;
      struct stat st {};
      if (stat((hostDir(drives[d]) + "/" + f).c_str(), &st) == 0) v.bytes += (uint64_t)st.st_size;
      if (!readOnly(drives[d], f)) {
        v.open++;
        if (v.first.empty()) v.first = std::string(drives[d]) + f + " is not read-only";
      }
      if (!read) continue;
      ReadBack rb = readFile(drives[d], f);
      if (rb.verdict != MEASREAD_CLOSED) {
        v.invalid++;
        if (v.first.empty()) v.first = std::string(drives[d]) + f + ": " + rb.text;
      }
      if (std::find(rb.metaOrder.begin(), rb.metaOrder.end(), 2) == rb.metaOrder.end()) {
        v.noStatus++;
        if (v.first.empty()) v.first = std::string(drives[d]) + f + " has no status block";
      }
    }
  return v;
}

struct Run {
  double firstStep = -1, stopped = -1, statusBlocks = -1, flushed = -1, readOnly = -1;
  Verdict end;
};

// One recording of `seconds` and its shutdown, on a fresh device; false when the
// measurement could not be set up or did not start.
bool oneRun(int channels, int seconds, int laps, int fragmentMib, bool sync, Run* out) {
  benchrec::Recorder rec;
  if (!measapptest::setUp(rec.now)) return false;
  seramDataPage.FILEFRAGMENTATION_SIZE = (uint8_t)fragmentMib;
  if (laps >= 0) sb_lapstack_reset_history();
  for (int i = 0; i < laps; i++) sb_lapstack_add_entry((uint32_t)i + 1, 9000u + (uint32_t)i, 2.5f);
  seramDataPage.LOGGING2_TARGET_PARTITION = 0;  // kind 2 beside kind 0, on both drives
  cfg_meas_setPartition();
  setDrive("usb_meas:", true);
  meas_app_driveAvDebounce("usb_meas:");
  skipDebounce();
  meas_app_driveAvDebounce("usb_meas:");
  sb_testSetConnected(1, 0);
  sblk_testReset();
  rtosMkdir("cfg:", 0755);
  if (!benchrec::writeFile("cfg:/m01.xml", measapptest::oneMsConfig(channels)) ||
      !benchrec::writeFile("cfg:/m03.xml", measapptest::oneMsConfig(std::max(1, channels / 10))))
    return false;
  if (!rec.start(sync)) return false;
  for (int i = 0; i < seconds * 1000; i++) rec.tick();
  Verdict before = judge(false);
  if (before.perDrive[0] < 2 || before.perDrive[1] < 2) {
    fprintf(stderr, "expected files of both kinds on both drives before the shutdown, found %d on meas: and %d on "
                    "usb_meas:\n",
            before.perDrive[0], before.perDrive[1]);
    return false;
  }

  Clock::time_point t0 = Clock::now();
  sblk_power_down();
  meas_app_remotefaststop();
  rec.delivering = [] { return false; };
  rec.fastWake = true;
  int state = 0;
  for (int i = 0; i < 5000 && state < 2; i++) {
    if (i == 0) {  // the millisecond that carries out the fast stop, alone
      measapptest::step();
      out->firstStep = msSince(t0, Clock::now());
    }
    rec.tick();
    Clock::time_point t = Clock::now();
    if (out->statusBlocks < 0 && !sb_pending(0) && !sb_pending(2)) out->statusBlocks = msSince(t0, t);
    if (state == 0 && (meas_app_get_flags() & MEAS_FLAG_FASTSTOP) == 0) {
      state = 1;
      out->stopped = msSince(t0, t);
    }
    // from when on every file is read-only (a file that appears later starts it again)
    if (judge(false).open > 0) out->readOnly = -1;
    else if (out->readOnly < 0) out->readOnly = msSince(t0, t);
    if (state == 1 && meas_app_PreTrigIsOfflineDataFlushed() == 1) {
      state = 2;
      out->flushed = msSince(t0, t);
    }
  }
  // The last file closed between this step's look at the files and the flush check:
  // every file was read-only by the flush at the latest.
  if (state == 2 && out->readOnly < 0 && judge(false).open == 0) out->readOnly = out->flushed;
  out->end = judge(true);
  meas_app_resetForTest();
  dropStores();
  measapptest::tearDown();
  return true;
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  printf("%-44s p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms\n", what, v[v.size() / 2], v[(v.size() * 99) / 100],
         v.back());
}

}  // namespace

int main(int argc, char** argv) {
  int channels = argc > 1 ? atoi(argv[1]) : 2000;
  int runs = argc > 2 ? atoi(argv[2]) : 10;
  int seconds = argc > 3 ? atoi(argv[3]) : 4;
  int laps = argc > 4 ? (strcmp(argv[4], "fresh") == 0 ? -1 : atoi(argv[4])) : 256;
  int fragmentMib = argc > 5 ? atoi(argv[5]) : 0;
  const bool sync = argc > 6 && strcmp(argv[6], "sync") == 0;
  if (channels < 1 || channels > 8000 || runs < 1 || seconds < 1 || laps < -1 || laps > 100000 || fragmentMib < 0 ||
      fragmentMib > 255 || (argc > 6 && !sync)) {
    fprintf(stderr,
            "usage: bench_shutdown [channels 1..8000] [runs] [seconds] [laps|fresh] [fragment MiB 0..255] [sync]\n");
    return 2;
  }
  const std::string dir = woxMakeDeviceDir("bench_shutdown");
  if (dir.empty()) return 1;
  woxJoinNamespace("benchsd");
  std::vector<double> flushed, stopped, readOnly, firstStep, statusBlocks;
  int failed = 0;
  for (int r = 0; r < runs; r++) {
    Run run;
    if (!oneRun(channels, seconds, laps, fragmentMib, sync, &run)) return 1;
    const Verdict& v = run.end;
    bool ok = run.flushed >= 0 && v.open == 0 && v.invalid == 0 && v.noStatus == 0;
    if (!ok) failed++;
    printf("run %d: fast-stop step %.1f ms, fast stop done %.1f ms, status blocks written %.1f ms, files read-only "
           "%.1f ms, store flushed %.1f ms; %d files (%d meas:, %d usb_meas:, %.1f MB)%s%s\n",
           r, run.firstStep, run.stopped, run.statusBlocks, run.readOnly, run.flushed, v.files, v.perDrive[0],
           v.perDrive[1], v.bytes / 1e6, ok ? "" : "; FAILED: ",
           ok ? "" : (run.flushed < 0 ? "never flushed" : v.first.c_str()));
    fflush(stdout);
    if (run.flushed >= 0) {
      flushed.push_back(run.flushed);
      stopped.push_back(run.stopped);
      readOnly.push_back(run.readOnly);
      firstStep.push_back(run.firstStep);
      statusBlocks.push_back(run.statusBlocks);
    }
  }
  if (!flushed.empty()) {
    printf("shutdown, %d + %d channels at 1 ms on meas: and usb_meas:, %zu runs of %d s, lap history %s, "
           "fragments %s, NV writes %s:\n",
           channels, std::max(1, channels / 10), flushed.size(), seconds,
           laps < 0 ? "never written" : (std::to_string(laps) + " laps").c_str(),
           fragmentMib ? (std::to_string(fragmentMib) + " MiB").c_str() : "none",
           sync ? "stored by their callers" : "queued for the NV task");
    report("the step carrying out the fast stop", firstStep);
    report("fast-stop request to fast stop done", stopped);
    report("fast-stop request to status blocks written", statusBlocks);
    report("fast-stop request to every file read-only", readOnly);
    report("fast-stop request to last file closed+synced", flushed);
    printf("goal: at most 475 ms (half of the 950 ms budget): %s\n",
           *std::max_element(flushed.begin(), flushed.end()) <= 475.0 ? "met" : "MISSED");
  }
  std::filesystem::remove_all(dir);
  return failed == 0 ? 0 : 3;
}
