// A process running two stores (internal and USB writer each) killed at random moments:
// every file left is complete or validly cut, every file closed before the kill holds
// every frame handed to it on both drives, and no later run changes a file that exists
// or writes into an existing name.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "modules/logger/store/tests/store_test_env.h"

extern char** environ;

using namespace storetest;

namespace {

std::string content(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StoreCrash, KilledStoresLeaveValidFilesWithEverythingHandedOverEarlier) {
  std::string exe = woxBuildPath("modules/logger/store/store_host");
  if (!woxFileExists(exe)) GTEST_SKIP() << "store_host not built";
  freshStore();
  setenv("WOX_DRIVE_USB_MEAS_PRESENT", "1", 1);
  std::mt19937 rng(20261227);
  std::map<std::string, std::string> before;  // drive/name -> bytes, after the last run
  const char* drives[] = {"meas:", "usb_meas:"};
  uint64_t checked = 0;
  int refused = 0;
  for (int run = 0; run < 6; run++) {
    SCOPED_TRACE(run);
    std::string progressPath = nvtest::deviceDir() + "/progress" + std::to_string(run);
    std::string runArg = std::to_string(run);
    char* argv[] = {(char*)exe.c_str(), (char*)runArg.c_str(), (char*)progressPath.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // wait for the first frame, then kill at a random moment
    int pfd = -1;
    ASSERT_TRUE(waitFor([&] {
      if (pfd < 0) pfd = open(progressPath.c_str(), O_RDONLY);
      uint32_t w = 0;
      return pfd >= 0 && pread(pfd, &w, 4, 0) == 4 && w != 0;
    }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200 + rng() % 1500));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the host ended by itself: " << status;
    std::vector<uint32_t> progress(2u << 20);
    ASSERT_EQ(pread(pfd, progress.data(), progress.size() * 4, 0), (ssize_t)(progress.size() * 4));
    std::vector<uint32_t> progress2(1u << 20);
    ASSERT_EQ(pread(pfd, progress2.data(), progress2.size() * 4, (off_t)(2u << 20) * 4), (ssize_t)(progress2.size() * 4));
    close(pfd);
    auto recs = logtapDrain();
    if (run > 0 && before.count(std::string("meas:/") + "A7701001.001"))
      refused += logtapCount(recs, "QLFWriter::openFileAtomic: fd open err");
    // every file: complete or validly cut; the older ones unchanged
    std::map<std::string, std::set<uint32_t>> seqs;
    for (const char* d : drives) {
      for (const std::string& n : filesOn(d)) {
        ReadBack rb = readFile(d, n);
        EXPECT_NE(rb.verdict, MEASREAD_INVALID) << d << n << ": " << rb.text;
        seqs[std::string(d) + "/" + n] = std::set<uint32_t>(rb.seqs.begin(), rb.seqs.end());
        std::string key = std::string(d) + "/" + n, now = content(hostDir(d) + "/" + n);
        auto it = before.find(key);
        if (it != before.end()) {
          EXPECT_EQ(it->second, now) << key << " changed by a later run";
        }
        before[key] = now;
      }
    }
    // Every file its writer closed before the kill (synced and set read-only) holds all
    // the frames handed to it, on both drives. The writers may lag behind the hand-over
    // on a loaded machine (every close waits for fsync), so what a kill may cut is
    // known by the closes, not by the time since the hand-over.
    for (int k : {0, 2}) {
      const uint32_t* p = k == 0 ? progress.data() : progress2.data();
      for (uint32_t file = 0; file < (1u << 20) / 100 && p[file * 100 + 99] != 0; file++) {
        char name[16];
        LapOutFra_genFilenameAbsLap(name, sizeof name, (uint8_t)k, (uint8_t)(run + 1), (uint8_t)(file + 1), 1, 0x20);
        for (const char* d : drives) {
          if (!readOnly(d, name)) continue;
          const std::set<uint32_t>& s = seqs[std::string(d) + "/" + name];
          for (uint32_t q = 1000 * file; q < 1000 * file + 1000; q++) {
            ASSERT_TRUE(s.count(q)) << d << name << ": sequence " << q << " of a closed file is missing";
            checked++;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000u);
  EXPECT_GT(refused, 0);  // the existing name was refused, not written over
  unsetenv("WOX_DRIVE_USB_MEAS_PRESENT");
  RecordProperty("checked", (int)checked);
}

}  // namespace
