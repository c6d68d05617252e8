// Logger drives with the real program: the drive preparation at start-up (ready, a
// missing drive, a wrong directory size with and without the format service), the
// file counts over XCP, and wox-drive changing a drive while the program runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "modules/logger/tests/e2e_util.h"
#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

using loggere2e::A;
using loggere2e::kPid;
using loggere2e::label;

std::string driveTool() { return woxBuildPath("tools/drive/wox-drive"); }

// Fixture for tests that run the real program against its simulated drives and change them with
// wox-drive. Each test writes device.conf, if it needs one, before start(), and ends the program
// through stop().
class DrivesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!woxFileExists(WoxProc::executable()) || !woxFileExists(driveTool()))
      GTEST_SKIP() << "wox or wox-drive not built";
    unsetenv("WOX_TICK_MODE");
  }
  static void conf(WoxProc& p, const std::string& text) {
    std::ofstream f(p.deviceDir() + "/device.conf");
    // The stream is closed on return, so the text is complete before the caller starts the
    // program.
    f << text;
  }
  static void stop(WoxProc& p) {
    // Both checks are EXPECT, so the wait for the exit takes place even if the shutdown request
    // failed.
    EXPECT_TRUE(p.postrun(0));
    EXPECT_EQ(p.wait(20000), 0) << p.logText();
  }
};

TEST_F(DrivesE2e, DefaultDeviceIsReady) {
  WoxProc p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meas app disks READY, delayed ", 20000)) << p.logText();
  EXPECT_EQ(p.find("should be reformated"), -1);
  stop(p);
}

TEST_F(DrivesE2e, MissingDriveTimesOut) {
  WoxProc p;
  conf(p, "drive.meas.present = 0\n");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meas_app_BootPrepareDisks() timeout checking mask '0x02' ", 20000)) << p.logText();
  ASSERT_TRUE(p.waitLog("Disks not ready! Setting meas files read only skipped.", 5000)) << p.logText();
  // A missing drive may delay the start but not prevent it: start-up still has to finish after the
  // time-out.
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000));
  stop(p);
}

TEST_F(DrivesE2e, WrongDirectorySizeAsksTheFormatService) {
  {
    // without the service the start goes on after the open failure
    WoxProc p;
    // 340 is the capacity the drive is given here, 679 the directory size the start wants, so the
    // check has to ask for a format.
    conf(p, "drive.meas.capacity = 340\n");
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.waitLog("meas_app_BootPrepareDisks_checkDir(meas:) should be reformated NOW: directory size 340 -> "
                          "679 ",
                          20000))
        << p.logText();
    ASSERT_TRUE(p.waitLog("meas_app_BootPrepareDisks_format() msgQTx open failed: ", 5000)) << p.logText();
    ASSERT_TRUE(p.waitLog("meas app disks READY, delayed ", 5000));
    stop(p);
  }
  WoxProc p;
  conf(p, "drive.meas.capacity = 340\n");
  std::string out = p.deviceDir() + "/format.out";
  // Forked only after the WoxProc exists, because the service needs the namespace and device
  // folder that it sets up for this process.
  pid_t svc = fork();
  if (svc == 0) {
    std::string cmd = driveTool() + " serve-format -n 1 > " + out;
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
    // Reached only if execl fails. _exit ends the child without running the exit handlers of the
    // test program it was copied from.
    _exit(127);
  }
  // The service has to be listening before the program starts; otherwise the request would fail to
  // open its queue, as in the first part.
  ASSERT_TRUE(woxWaitUntil([&] {
    std::ifstream f(out);
    std::string l;
    return (bool)std::getline(f, l) && l == "serving format requests";
  }, 10000));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meas app disks READY, delayed ", 20000)) << p.logText();
  // The open failure of the first part was logged with this prefix, so its absence shows that the
  // request got through.
  EXPECT_EQ(p.find("meas_app_BootPrepareDisks_format()"), -1) << p.logText();
  int status = 0;
  // Polls without blocking, so a service that never gets its request fails the test instead of
  // hanging it; it is then killed.
  bool ended = woxWaitUntil([&] { return waitpid(svc, &status, WNOHANG) == svc; }, 10000);
  if (!ended) kill(svc, SIGKILL);
  EXPECT_TRUE(ended);
  std::ifstream f(out);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The request carries 2 x 340 = 680, one more than the 679 in the log. The file is read only
  // after the wait for the service's end, so its output is complete.
  EXPECT_NE(all.find("format request: 17 bytes, directory size 2 x 340, drive 'meas:'"), std::string::npos) << all;
  stop(p);
}

TEST_F(DrivesE2e, FileCountsOverXcpAndAPulledDrive) {
  uint16_t port = freeUdpPort();
  WoxProc p;
  p.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
  p.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
  std::string dir = p.deviceDir() + "/volumes/meas";
  // Five files made before the start give the count of 5 expected below.
  std::string cmd = "mkdir -p " + dir + " && touch " + dir + "/A1 " + dir + "/A2 " + dir + "/A3 " + dir + "/A4 " +
                    dir + "/A5";
  ASSERT_EQ(system(cmd.c_str()), 0);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 20000)) << p.logText();
  Master m(port);
  ASSERT_EQ(m.connect().size(), 8u);
  const meascalinfo_t* cnt = label("meas_fileCnt_part1");
  const meascalinfo_t* cap = label("meas_maxFileCnt_part1");
  ASSERT_TRUE(cnt && cap);
  // Reads a 32-bit signal, low byte first: 05 00 00 00 gives 5. A failed upload returns -1, which
  // matches none of the expected counts, so the polling loops just try again.
  auto read32 = [&](const meascalinfo_t* l) -> long {
    Bytes up = m.shortUpload(4, A(l->pAdr & 0xFFFFFF));
    if (up.size() != 5 || up[0] != 0xFF) return -1;
    return (long)(up[1] | up[2] << 8 | up[3] << 16 | (uint32_t)up[4] << 24);
  };
  // Polled, since the program may fill in the counts some time after XCP is up. Both must fit in
  // the same pass.
  EXPECT_TRUE(woxWaitUntil([&] { return read32(cnt) == 5 && read32(cap) == 679; }, 5000))
      << read32(cnt) << " " << read32(cap);
  struct Diag {
    uint16_t id;
    const char* answer;
  } diags[] = {{0x8010, "FF 00 00 02 A7"},   // 679, big-endian
               {0x8011, "FF 00 00 00 00"},   // "meas2:" is not fitted
               {0x8018, "FF 00 00 00 00"}};  // the USB drive
  for (const Diag& d : diags) {
    // Two steps that must stay in this order: the user command makes the four-byte answer ready,
    // then UPLOAD (0xF5) fetches it.
    EXPECT_EQ(hex(m.userCmd(d.id)), "FF 04 00") << d.id;
    EXPECT_EQ(hex(m.cmd({0xF5, 4})), d.answer) << d.id;
  }
  // a file more, then the drive pulled: the last counts stay
  ASSERT_EQ(system(("touch " + dir + "/A6").c_str()), 0);
  // The count must have reached 6 before the drive is pulled, or the value that stays would still
  // be 5.
  EXPECT_TRUE(woxWaitUntil([&] { return read32(cnt) == 6; }, 5000));
  WoxCommandResult r = woxRunCommand(driveTool() + " pull meas: 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(woxRunCommand(driveTool() + " show").out.find("meas:      present 0"), std::string::npos);
  // Written to the folder directly, so the file appears although the drive counts as pulled.
  ASSERT_EQ(system(("touch " + dir + "/A7").c_str()), 0);
  // 2.5 s in which a count that still followed the folder would have gone to 7.
  rtosSleepNs(2500000000ull);
  EXPECT_EQ(read32(cnt), 6);
  EXPECT_EQ(woxRunCommand(driveTool() + " plug meas:").status, 0);
  // Back in place, the drive is counted again and A7 shows up.
  EXPECT_TRUE(woxWaitUntil([&] { return read32(cnt) == 7; }, 5000));
  stop(p);
}

TEST_F(DrivesE2e, ToolChangesStatesAndAttributesOfARunningProgram) {
  WoxProc p;  // its namespace and device folder are this process's too
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Startup wox: took", 20000)) << p.logText();
  std::string dir = p.deviceDir() + "/volumes/meas";
  ASSERT_EQ(system(("mkdir -p " + dir + " && echo x > " + dir + "/A0101000.001").c_str()), 0);
  // The steps build on each other and must keep their order: "show" checks the two settings before
  // it, and "attrib -1" takes bit 0 from the 0x05 set just before, leaving 0x04. Status 1 is a
  // name that is not found, 2 a wrong argument.
  struct Step {
    std::string args;
    int status;
    std::string out;  // part of the output, "" not compared
  } steps[] = {
      {"readonly usb_meas: on", 0, ""},
      {"quota usb_meas: 4096", 0, ""},
      {"show", 0, "usb_meas:  present 0 readonly 1 quota 4096 capacity 679"},
      {"attrib meas:/A0101000.001 +5", 0, "meas:/A0101000.001 attributes 0x05"},
      {"attrib meas:/A0101000.001 -1", 0, "meas:/A0101000.001 attributes 0x04"},
      {"dflag meas: on", 0, ""},
      {"dflag meas: off", 0, ""},
      {"dflag meas on", 0, ""},  // the drive name without its colon, as the other commands take it
      {"dflag x on", 1, "unknown drive 'x'"},
      {"quota usb_meas: -1", 2, "usage"},
      {"plug x:", 1, "unknown drive 'x:'"},
      {"attrib meas:/nosuch +1", 1, "meas:/nosuch"},
  };
  for (const Step& s : steps) {
    WoxCommandResult r = woxRunCommand(driveTool() + " " + s.args + " 2>&1");
    EXPECT_EQ(r.status, s.status) << s.args << ": " << r.out;
    EXPECT_NE(r.out.find(s.out), std::string::npos) << s.args << ": " << r.out;
  }
  struct stat st;
  ASSERT_EQ(stat((dir + "/A0101000.001").c_str(), &st), 0);
  // Attribute 0x04 is still set here, but it does not show in the permission bits; with bit 0
  // cleared the file is writable for its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // the program sees the states the tool set
  RtosDriveState usb;
  // Joins the drive states already in use, so it has to come before rtosDriveGet reads them in
  // this process.
  rtosDriveUseExisting();
  ASSERT_EQ(rtosDriveGet("usb_meas:", &usb), 0);
  EXPECT_EQ(usb.readonly, 1u);
  EXPECT_EQ(usb.quota, 4096u);
  int fd = rtosOpen("meas:", O_RDONLY, 0);
  uint32_t d = 0;
  ASSERT_EQ(rtosIoctl(fd, FIOGETDIRATTR, (intptr_t)&d), 0);
  // "dflag meas: off" had cleared the flag, so a 1 proves that the later "dflag meas on", without
  // the colon, reached the same drive.
  EXPECT_EQ(d, 1u);
  rtosClose(fd);
  stop(p);
}

}  // namespace
