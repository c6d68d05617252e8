// Logger drives in the test process: debounce, look-ups, readiness, file counts, the
// drive preparation with a format service of the test's own, and the file copy. Drive
// states change through the volume layer's C call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "modules/apal/led.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/meas_drives.h"
#include "modules/logger/tests/logger_test_env.h"
#include "modules/meas/seram.h"


namespace {

// Puts the volumes into chosen states and checks how the logger's drive functions react, by return
// value, signal page, state bit 0x8000 and log text. Time for the USB debounce comes from a clock
// the fixture installs, so a wait is just a new value in g_fakeMs. The boot preparation talks to a
// format service over two message queues, and the test plays that service in a thread. The copy
// tests extend the fixture with a settled, emptied USB drive and look at the resulting files
// through host paths, past the volume layer.
std::atomic<uint64_t> g_fakeMs{100000};
uint64_t fakeClock(void) { return g_fakeMs.load(); }

// Reads the state, lets f change it and writes it back, so fields f leaves alone keep their
// values. f is a plain function pointer: a lambda passed here cannot capture anything.
void setDrive(const char* drive, void (*f)(RtosDriveState&)) {
  RtosDriveState s;
  ASSERT_EQ(rtosDriveGet(drive, &s), 0);
  f(s);
  ASSERT_EQ(rtosDriveSet(drive, &s), 0);
}

// The i / 251 term keeps the content from repeating every 256 bytes, so misplaced data shows in a
// comparison: byte 0 is 0, while byte 256 is the low byte of 1792 + 1, which is 1.
void putFile(const std::string& path, size_t bytes) {
  int fd = rtosOpen(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  std::string data(bytes, 0);
  for (size_t i = 0; i < bytes; i++) data[i] = (char)(i * 7 + i / 251);
  ASSERT_EQ(rtosWrite(fd, data.data(), data.size()), (ssize_t)bytes);
  rtosClose(fd);
}

// Gives the host's own path of a volume file, for calls such as stat, opendir and rm that know
// nothing of volume names.
std::string hostPath(const char* volumePath) {
  char out[PATH_MAX];
  EXPECT_EQ(rtosResolvePath(volumePath, out, sizeof out), 0);
  return out;
}

class MeasDrives : public ::testing::Test {
 protected:
  void SetUp() override {
    loggertest::freshStart();
    rtosDriveReset();
    meas_app_setDebounceClockForTest(fakeClock);
  }
  // Tests pull drives and change capacities and quotas; the reset keeps those states, and the test
  // clock, from reaching the next test.
  void TearDown() override {
    meas_app_setDebounceClockForTest(nullptr);
    rtosDriveReset();
  }
};

TEST_F(MeasDrives, UsbDebounce) {
  // internal drives have no debounce
  EXPECT_EQ(meas_app_driveAvDebounce("meas:"), 0);
  EXPECT_EQ(meas_app_driveAvDebounce("meas2:"), -1);
  EXPECT_EQ(meas_app_driveAvDebounce("x:"), -1);
  // The result is the milliseconds still to wait, 0 once settled and -1 while absent. Plugged at
  // 100000 the drive has 3000 to go, at 101200 it has 1800. Pulling it at 109000 takes effect at
  // once, and the plug at 110000 begins the full wait again.
  struct Step {
    int plugged;   // -1 keep
    uint64_t at;   // fake ms
    int result;
  } steps[] = {
      {0, 100000, -1},  {1, 100000, 3000}, {-1, 101200, 1800}, {-1, 103000, 0},
      {-1, 109000, 0},  {0, 109000, -1},   {1, 110000, 3000},  {-1, 111000, 2000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    if (s.plugged == 1) setDrive("usb_meas:", [](RtosDriveState& d) { d.present = 1; });
    if (s.plugged == 0) setDrive("usb_meas:", [](RtosDriveState& d) { d.present = 0; });
    g_fakeMs = s.at;
    EXPECT_EQ(meas_app_driveAvDebounce("usb_meas:"), s.result);
  }
}

TEST_F(MeasDrives, LookUps) {
  logtapDrain();
  EXPECT_EQ(cfg_meas_getDevIdxFromDrvName("usb_meas:"), 3);
  // The colon belongs to the name: without it nothing matches.
  EXPECT_EQ(cfg_meas_getDevIdxFromDrvName("meas"), -1);
  EXPECT_EQ(cfg_meas_getDevIdxFromDrvName(nullptr), -1);
  EXPECT_EQ(cfg_meas_getHwIdxFromDrvName("usb_meas:"), 1);
  EXPECT_EQ(cfg_meas_getHwIdxFromDrvName("meas2:"), 0);
  EXPECT_EQ(cfg_meas_getHwIdxFromDrvName(nullptr), -1);
  EXPECT_EQ(cfg_meas_getTargetPartition(3), nullptr);
  EXPECT_STREQ(cfg_meas_getCfgPartition(1), "cfg:");
  EXPECT_EQ(meas_app_DiskReady(1), 0);  // telemetry's target is no drive
  EXPECT_EQ(meas_app_DiskReady(0), 0);
  EXPECT_EQ(meas_app_DiskReady(3), -1);
  // Room for 40 characters and the terminating zero; 40 is also the limit the log message below
  // reports.
  char drive[41];
  const char* colon = nullptr;
  EXPECT_EQ(meas_app_filenameGetDrive("meas:/A0101000.001", drive, &colon), 0);
  EXPECT_STREQ(drive, "meas:");
  EXPECT_EQ(*colon, ':');
  EXPECT_EQ(meas_app_filenameGetDrive("A0101000.001", drive, nullptr), -1);
  EXPECT_EQ(meas_app_driveAvailableService("nosuch:"), -1);
  EXPECT_EQ(meas_app_driveAvailableService("cfg:"), 0);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "cfg_meas_getDevIdxFromDrvName() drv NULL"), 1);
  EXPECT_EQ(logtapCount(recs, "cfg_meas_getHwIdxFromDrvName() drv NULL"), 1);
  EXPECT_EQ(logtapCount(recs, "meas_app_filenameGetDrive():posTerminator 40 could not find terminator char ':' in "
                              "A0101000.001"),
            1);
}

TEST_F(MeasDrives, ReadinessOfAllKinds) {
  EXPECT_EQ(meas_app_DisksReady(), 0);
  // The bit follows the latest result: set when all kinds are ready, cleared again as soon as one
  // drive is missing.
  EXPECT_NE(stateCtrl_getState() & 0x8000u, 0u);
  setDrive("meas:", [](RtosDriveState& d) { d.present = 0; });
  EXPECT_EQ(meas_app_DisksReady(), -1);
  EXPECT_EQ(stateCtrl_getState() & 0x8000u, 0u);
  // the second logging kind on its own partition needs "meas2:"
  setDrive("meas:", [](RtosDriveState& d) { d.present = 1; });
  seramDataPage.LOGGING2_TARGET_PARTITION = 1;
  // The setting takes effect only through this call. Both are put back below, so that kind 2
  // shares "meas:" again and is ready without "meas2:".
  cfg_meas_setPartition();
  EXPECT_EQ(meas_app_DiskReady(2), -1);
  seramDataPage.LOGGING2_TARGET_PARTITION = 0;
  cfg_meas_setPartition();
  EXPECT_EQ(meas_app_DiskReady(2), 0);
  EXPECT_STREQ(cfg_meas[2].target2, "usb_meas:");
}

TEST_F(MeasDrives, FileCounts) {
  for (int i = 1; i <= 5; i++) putFile("meas:/A010100" + std::to_string(i) + ".001", 10);
  uint32_t n = 0, cap = 0;
  EXPECT_EQ(cfg_meas_getQlfFileCounts("meas:", &n, &cap), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(cap, 679u);
  // Both outputs are optional.
  EXPECT_EQ(cfg_meas_getQlfFileCounts("meas:", nullptr, nullptr), 0);
  logtapDrain();
  EXPECT_EQ(cfg_meas_getQlfFileCounts("meas2:", &n, &cap), -1);  // not fitted
  // A failed query overwrites both outputs, so the 5 and 679 of the earlier call cannot be
  // mistaken for a result.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(cap, 0xFFFFFFFFu);
  EXPECT_EQ(cfg_meas_getQlfFileCounts(nullptr, &n, &cap), -1);
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "cfg_meas_getQlfFileCounts(meas2:) could not read drive"), 1);
  EXPECT_EQ(logtapCount(recs, "cfg_meas_getQlfFileCounts() missing drive name"), 1);
  cfg_meas_formatInfos();
  EXPECT_EQ(seramSignalPage.meas_fileCnt_part1, 5u);
  EXPECT_EQ(seramSignalPage.meas_maxFileCnt_part1, 679u);
}

TEST_F(MeasDrives, BootPreparationAsksForAReformatOfAWrongDirectorySize) {
  // Cleared first, so that finding the bit set afterwards proves the preparation set it. The
  // directory size is right at this point and no format service is needed.
  meas_led_clr_status(0x8000u);
  EXPECT_EQ(meas_app_BootPrepareDisks(1, 2000), 0);
  EXPECT_NE(stateCtrl_getState() & 0x8000u, 0u);
  EXPECT_EQ(seramSignalPage.meas_maxFileCnt_part1, 679u);
  // a service of the test's own answers the request
  setDrive("meas:", [](RtosDriveState& d) { d.capacity = 340; });
  MSG_Q_ID rq = msgQOpen("/MeasAppFormat", 4, MEAS_FORMAT_MSG_LEN, MSG_Q_FIFO, OM_CREATE, nullptr);
  MSG_Q_ID aq = msgQOpen("/MeasAppFormatAck", 4, MEAS_FORMAT_MSG_LEN, MSG_Q_FIFO, OM_CREATE, nullptr);
  ASSERT_NE(rq, MSG_Q_ID_NULL);
  ASSERT_NE(aq, MSG_Q_ID_NULL);
  // Zeroed and four bytes longer than a message, so the drive name read from byte 1 ends in a zero
  // even if the message fills its whole length.
  char req[MEAS_FORMAT_MSG_LEN + 4] = {0};
  std::atomic<ssize_t> got{-1};
  std::thread service([&] {
    // The limited wait lets the thread end, and the join return, even when no request arrives; got
    // then stays different from the message length and the test fails instead of hanging.
    got = msgQReceive(rq, req, sizeof req, 5000);
    // The acknowledgement is the request sent back unchanged.
    msgQSend(aq, req, MEAS_FORMAT_MSG_LEN, NO_WAIT, MSG_PRI_NORMAL);
  });
  logtapDrain();
  EXPECT_EQ(meas_app_BootPrepareDisks(1, 2000), 0);
  // req is plain memory written by the thread, so it may be read only after the join.
  service.join();
  auto recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "meas_app_BootPrepareDisks_checkDir(meas:) should be reformated NOW: directory size "
                              "340 -> 679 "),
            1);
  ASSERT_EQ(got.load(), MEAS_FORMAT_MSG_LEN);
  EXPECT_EQ(req[0], 2);
  EXPECT_STREQ(req + 1, "meas:");
  EXPECT_EQ(logtapCount(recs, "meas_app_BootPrepareDisks_format()"), 0);
  msgQClose(rq);
  msgQClose(aq);
  // The names must be gone before the next call: with the queues left in place its open would
  // succeed and the missing service would not be noticed that way.
  msgQUnlink("/MeasAppFormat");
  msgQUnlink("/MeasAppFormatAck");
  // without the service: the open failure is logged and the preparation goes on
  EXPECT_EQ(meas_app_BootPrepareDisks(1, 2000), 0);
  recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "meas_app_BootPrepareDisks_format() msgQTx open failed: "), 1);
  // an absent drive times out with the mask of the pending devices
  setDrive("meas:", [](RtosDriveState& d) { d.present = 0; });
  // The short limit of 50 keeps the test quick, as the drive never appears.
  EXPECT_EQ(meas_app_BootPrepareDisks(1, 50), -1);
  recs = logtapDrain();
  EXPECT_EQ(logtapCount(recs, "meas_app_BootPrepareDisks() timeout checking mask '0x02' "), 1);
  EXPECT_EQ(stateCtrl_getState() & 0x8000u, 0u);
}

// Starts each copy test with a USB drive that has passed its debounce and holds no files. Without
// the settled debounce a copy would meet a drive still waiting, since the fake clock does not
// advance by itself.
class FileCopy : public MeasDrives {
 protected:
  void SetUp() override {
    MeasDrives::SetUp();
    setDrive("usb_meas:", [](RtosDriveState& d) { d.present = 1; });
    g_fakeMs = 0;
    meas_app_driveAvDebounce("usb_meas:");  // seen now ...
    g_fakeMs = 5000;                        // ... and settled
    ASSERT_EQ(meas_app_driveAvDebounce("usb_meas:"), 0);
    std::string cmd = "rm -rf " + hostPath("usb_meas:") + "/*";
    ASSERT_EQ(system(cmd.c_str()), 0);
    logtapDrain();
  }
  // A file that cannot be opened reads as empty, so two equal results do not prove that a copy
  // exists; the copy test adds a stat for that.
  static std::string slurp(const std::string& host) {
    std::string out;
    FILE* f = fopen(host.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  // Names beginning with a dot are left out, which covers the directory's own two entries. A
  // directory that cannot be opened counts as 0.
  static int filesOnUsb() {
    int n = 0;
    DIR* d = opendir(hostPath("usb_meas:").c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n;
  }
};

TEST_F(FileCopy, Cases) {
  // The quota of 100000 is below the 300000 bytes of the source, so the target opens and a later
  // write fails. The absent drive comes last because a drive plugged in again has to settle anew,
  // and the clock stands still here.
  struct Case {
    const char* name;
    size_t bytes;      // 0: no source file
    uint64_t quota;    // of the USB drive, 0 = none
    bool usbPresent;
    const char* message;
    bool copied;
  } cases[] = {
      {"missing source", 0, 0, true, "meas_app_copyLastFile() failed, does not exist meas:/A0102012.301", false},
      {"copy", 300000, 0, true, "meas_app_copyLastFile() copy success from 'meas:/A0102012.301' to "
                                "'usb_meas:/A0102012.301'", true},
      {"drive full mid-copy", 300000, 100000, true, "meas_app_copyLastFile() err fwrite 'usb_meas:/A0102012.301'",
       false},
      {"usb absent", 300000, 0, false, "meas_app_copyLastFile() err open 'usb_meas:/A0102012.301', usb not available",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed every round, so the case with 0 bytes really has no source.
    rtosUnlink("meas:/A0102012.301");
    std::string cmd = "rm -rf " + hostPath("usb_meas:") + "/*";
    ASSERT_EQ(system(cmd.c_str()), 0);
    if (c.bytes) putFile("meas:/A0102012.301", c.bytes);
    // A quota set by the previous case would otherwise limit this one.
    setDrive("usb_meas:", [](RtosDriveState& d) { d.quota = 0; });
    if (c.quota) {
      // Static, because the lambda can name such a variable without capturing it.
      static uint64_t q;
      q = c.quota;
      setDrive("usb_meas:", [](RtosDriveState& d) { d.quota = q; });
    }
    if (!c.usbPresent) setDrive("usb_meas:", [](RtosDriveState& d) { d.present = 0; });
    logtapDrain();
    // The numbers make up the name A0102012.301: outing 01, lap 02, absolute lap 0x0123 split into
    // 012 before the dot and 3 after it, then fragment 01.
    meas_app_copyFile(1, 2, 0x123, 1, 0, "usb_meas:");
    auto recs = logtapDrain();
    EXPECT_EQ(logtapCount(recs, c.message), 1);
    if (c.copied) {
      EXPECT_EQ(slurp(hostPath("usb_meas:/A0102012.301")), slurp(hostPath("meas:/A0102012.301")));
      struct stat st;
      ASSERT_EQ(stat(hostPath("usb_meas:/A0102012.301").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0444u);  // read-only bit copied
      EXPECT_EQ(filesOnUsb(), 1);           // no temporary name left
    } else {
      // A failed copy must also remove what it had already written.
      EXPECT_EQ(filesOnUsb(), 0);
    }
    setDrive("usb_meas:", [](RtosDriveState& d) { d.present = 1; });
  }
}

// The drive pulled in the middle of a copy: the debounce's clock, read on every check of
// a present drive, pulls it at a given reading (after that check has seen the drive).
// Two readings settle the drive, the third is the check before the open, the next ones
// the checks before each chunk: a pull at reading 3 fails the open of the temporary
// file, one at reading 5 the write of chunk 2.
std::atomic<int> g_clockReads{0};
std::atomic<int> g_pullAt{0};
// Compares for equality, so the drive is pulled once per round. The first reading is 10000 and all
// later ones 20000; the gap exceeds the 3000 ms wait, so the second check finds the drive settled.
uint64_t pullingClock(void) {
  int n = ++g_clockReads;
  if (n == g_pullAt) {
    RtosDriveState s;
    rtosDriveGet("usb_meas:", &s);
    s.present = 0;
    rtosDriveSet("usb_meas:", &s);
  }
  return n == 1 ? 10000 : 20000;
}

TEST_F(FileCopy, DrivePulledMidCopyLeavesNoFile) {
  struct Case {
    int pullAt;
    const char* message;
  } cases[] = {
      {3, "meas_app_copyLastFile() err open 'usb_meas:/A0102012.301', '"},
      {5, "meas_app_copyLastFile() err fwrite 'usb_meas:/A0102012.301'"},
  };
  putFile("meas:/A0102012.301", 300000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pullAt);
    // The round before left the drive pulled.
    setDrive("usb_meas:", [](RtosDriveState& d) { d.present = 1; });
    meas_app_setDebounceClockForTest(pullingClock);
    // Readings are counted from here, so the reset must come after the clock is installed and
    // before the first debounce call.
    g_clockReads = 0;
    g_pullAt = c.pullAt;
    // These two calls use up readings 1 and 2. One more or one less would shift the pull to
    // another stage of the copy.
    meas_app_driveAvDebounce("usb_meas:");
    ASSERT_EQ(meas_app_driveAvDebounce("usb_meas:"), 0);
    logtapDrain();
    meas_app_copyFile(1, 2, 0x123, 1, 0, "usb_meas:");
    auto recs = logtapDrain();
    EXPECT_EQ(logtapCount(recs, c.message), 1);
    EXPECT_EQ(logtapCount(recs, "copy success"), 0);
    EXPECT_EQ(filesOnUsb(), 0);  // neither the real name nor the temporary one
  }
}

}  // namespace
