// CAN I/O in the real program: the configuration source chosen at start, and frames
// sent by wox-can decoded into memory_canin, read by an XCP master at the address of
// its label row.
#include <dirent.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "modules/canio/tests/canio_e2e.h"
#include "platform/rtos/rtos.h"

using namespace canioe2e;

namespace {

class CanInFromCalibration : public ::testing::TestWithParam<int> {};

TEST_P(CanInFromCalibration, FramesOfBothInterfacesLandInMemoryCanin) {
  Device d(param("CfgMat_CanVersion", GetParam()) + inMb(0, 0, 0x123) + inMb(1, 1, 0x80012345u) +
           inMb(2, 0, 0x456) +
           inSig(0, 0, 4, 12) +              // Intel 12 bits at 4
           inSig(1, 0, 4, 12 | 0x100) +      // Motorola 12 bits at 4
           inSig(2, 1, 16, 8 | 0x40) +       // signed 8 bits
           inSig(3, 1, 16, 8) +              // unsigned 8 bits
           inSig(4, 1, 24, 16, 500, 0x5A5A) +  // supervised
           inSig(5, 2, 0, 8));               // FD frame
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanIn_Init: CanIn successfully started (3 messages)", 5000)) << d.proc.logText();
  EXPECT_LT(d.proc.find("can_wox_ini(): starting task for XML"), 0);
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  EXPECT_EQ(waitCanin(m, 4, 0x5A5A), 0x5A5Au);  // its time-out value before the first frame
  canSend("can0 123#A53C");
  canSend("can1 00012345#0000803412");
  canSend("can0 456##0" + std::string("77") + std::string(22, '0'));
  EXPECT_EQ(waitCanin(m, 0, 0x3CA), 0x3CAu);
  EXPECT_EQ(waitCanin(m, 1, 0x53C), 0x53Cu);
  EXPECT_EQ(waitCanin(m, 2, 0xFFFFFF80u), 0xFFFFFF80u);
  EXPECT_EQ(waitCanin(m, 3, 0x80), 0x80u);
  EXPECT_EQ(waitCanin(m, 5, 0x77), 0x77u);
  // no further frame: after 500 ms the supervised channel falls back
  EXPECT_EQ(waitCanin(m, 4, 0x5A5A), 0x5A5Au);
}

INSTANTIATE_TEST_SUITE_P(Versions, CanInFromCalibration, ::testing::Values(4, -1));

// A time-out value takes the whole slot, extended as a decoded value is: a signed
// channel that last read a negative value must not keep its sign bits above the
// time-out value (7, not 0xFFFF0007); a negative time-out value reads sign-extended.
TEST(CanInTimeOut, ValueFillsTheWholeSlotAfterANegativeValue) {
  Device d(param("CfgMat_CanVersion", 4) + inMb(0, 0, 0x123) + inSig(0, 0, 16, 16 | 0x40, 300, 7) +
           inSig(1, 0, 0, 8 | 0x40, 300, 0xFE));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("CanIn_Init: CanIn successfully started (1 messages)", 5000)) << d.proc.logText();
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  EXPECT_EQ(waitCanin(m, 1, 0xFFFFFFFEu), 0xFFFFFFFEu);  // the preset, before any frame
  // Sent until the program has decoded it (a late look may already see the time-out).
  uint32_t v = 0;
  ASSERT_TRUE(woxWaitUntil(
      [&] {
        canSend("can0 123#FB0FFBFF");
        v = readCanin(m, 0);
        return v == 0xFFFFFFFBu;
      },
      10000))
      << std::hex << v;
  EXPECT_EQ(waitCanin(m, 0, 7), 7u);
  EXPECT_EQ(waitCanin(m, 1, 0xFFFFFFFEu), 0xFFFFFFFEu);
}

// The thread of process pid named comm, or 0.
pid_t threadNamed(pid_t pid, const std::string& comm) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    if (name == comm) found = (pid_t)atoi(e->d_name);
  }
  closedir(d);
  return found;
}

// Stops one thread of a child process (the others run on) until release() or the end
// of the scope; a tracer that dies lets the thread go on by itself.
struct ThreadHold {
  pid_t tid = 0;
  bool hold(pid_t t) {
    if (ptrace(PTRACE_SEIZE, t, nullptr, nullptr) != 0) return false;
    tid = t;
    int st = 0;
    return ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) == 0 && waitpid(t, &st, __WALL) == t;
  }
  void release() {
    if (tid != 0) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    tid = 0;
  }
  ~ThreadHold() { release(); }
};

// A burst of 500 frames while the 1 ms poll is held for 50 ms: the receive queue holds
// 32, the rest waits in the kernel and follows as the poll drains the queue, so every
// frame is decoded, the last one last, and nothing is lost.
TEST(CanInBurst, FramesBeyondTheQueueArriveWholeWhileThePollIsHeld) {
  Device d(param("CfgMat_CanVersion", 4) + inMb(0, 0, 0x321) + inSig(0, 0, 0, 16));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("CanIn_Init: CanIn successfully started (1 messages)", 5000)) << d.proc.logText();
  const meascalinfo_t* cnt = label("can_ReceiveCnt");
  ASSERT_NE(cnt, nullptr);
  const uint32_t cntAddr = (kPid << 24) | (cnt->pAdr & 0xFFFFFF);
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  auto received = [&] {
    Bytes up = m.shortUpload(4, cntAddr);
    return up.size() == 5 ? up[1] | (up[2] << 8) | (up[3] << 16) | ((uint32_t)up[4] << 24) : 0xFFFFFFFFu;
  };
  uint32_t before = received();
  ASSERT_NE(before, 0xFFFFFFFFu);
  std::string burst = d.proc.deviceDir() + "/burst.log";
  {
    std::ofstream f(burst);
    for (int i = 1; i <= 500; i++) {
      char line[64];
      snprintf(line, sizeof line, "(0.000000) can0 321#%02X%02X\n", i & 0xFF, i >> 8);
      f << line;
    }
  }
  MSG_Q_ID q = msgQOpen("/msgQ_RX_Can_0", 32, 72, 0, 0, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  pid_t poll = threadNamed(d.proc.pid(), "r_r1ms");
  ASSERT_NE(poll, 0);
  ThreadHold hold;
  ASSERT_TRUE(hold.hold(poll)) << strerror(errno);
  auto r = woxRunCommand(woxCan("replay -x " + burst) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(woxWaitUntil([&] { return msgQNumMsgs(q) == 32; }, 10000)) << msgQNumMsgs(q);
  usleep(50000);  // the poll stays held while the kernel has the burst
  hold.release();
  msgQClose(q);
  EXPECT_EQ(waitCanin(m, 0, 500), 500u);
  uint32_t got = 0;
  EXPECT_TRUE(woxWaitUntil(
      [&] {
        got = received() - before;
        return got >= 500;
      },
      10000));
  EXPECT_EQ(got, 500u);
  std::ifstream klog(d.proc.deviceDir() + "/kernel.log");
  std::string text((std::istreambuf_iterator<char>(klog)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
}

TEST(CanIoStart, FileSourceWithoutTheFileRunsWithoutCanIo) {
  Device d(param("CfgMat_CanVersion", 5));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("can_wox_ini(): starting task for XML", 5000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanWox_init(): cfg:/CAN.xml not found, no CAN In/Out", 10000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.running());
}

TEST(CanIoStart, FileSourceConfiguresInputAndOutput) {
  Device d(param("CfgMat_CanVersion", 5));
  writeCanXml(d, R"(<Can>
  <CanIn>
    <CanMb idx="0" intf="1" canId="80000555" fdf="false"/>
    <CanSignal chIdx="9" msgIdx="0" sBit="4" len="12" bigEndian="true" outType="UINT16" RCType="SIG"/>
  </CanIn>
  <CanOut>
    <CanMb idx="0" intf="0" canDlc="2" canId="2A0" event="R100ms" fdf="false" brs="false"/>
    <CanConstant chIdx="0" msgIdx="0" sBit="0" len="16" bigEndian="false" RCType="SIG" value="BEEF"/>
  </CanOut>
</Can>)");
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanIn_Init: CanIn successfully started (1 messages)", 10000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanOut_Init: CanOut configured 1 signals in 1 messages", 5000)) << d.proc.logText();
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  canSend("can1 00000555#A53C");
  EXPECT_EQ(waitCanin(m, 9, 0x53C), 0x53Cu);
  auto r = woxRunCommand(woxBuildPath("tools/canbus/wox-can") + " dump -n 2 -t 5000 -i can0");
  EXPECT_NE(r.out.find("can0 2A0#EFBE"), std::string::npos) << r.out;
}

TEST(CanIoStart, BadFileStartsCanIoUnconfigured) {
  Device d(param("CfgMat_CanVersion", 5));
  writeCanXml(d, R"(<Can><CanIn><CanMb idx="0" intf="0" canId="10" fdf="false"/></CanIn>
  <CanOut><CanMb idx="0" intf="0" canDlc="8" canId="10" event="R10ms" fdf="false" brs="false"/>
  <CanCounter chIdx="400" msgIdx="0" sBit="0" len="8" bigEndian="false" start="0" end="1"/></CanOut></Can>)");
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("can_wox_XmlCanIOParse(1): index out of range (chIdx)", 10000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("XmlCanIOParse(): xml config parse error: index out of range", 5000));
  EXPECT_TRUE(d.proc.waitLog("CanIn_Init: empty configuration", 5000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanOut_Init: CanOut configured 0 signals in 0 messages", 5000)) << d.proc.logText();
}

TEST(CanIoStart, FileSourceWithoutTheDriveGivesUpAfterTwentyChecks) {
  Device d(param("CfgMat_CanVersion", 100));
  d.proc.setEnv("WOX_DRIVE_CFG_PRESENT", "0");
  ASSERT_TRUE(d.proc.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("can_wox_ini(): starting task for XML", 20000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanWox_init(): no drive found, no CAN In/Out", 60000)) << d.proc.logText();
  EXPECT_LT(d.proc.find("CanIn_Init"), 0);
  EXPECT_TRUE(d.proc.running());
}

TEST(CanIoStart, BuiltInCalibrationConfiguresNothing) {
  Device d("");
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanIn_Init: empty configuration", 5000)) << d.proc.logText();
  EXPECT_LT(d.proc.find("CanIn_man_ini() error"), 0);
}

// One message in the 10 ms raster: an own-node signal, the counter, a constant, a
// signal of an unreachable node and an XOR checksum, read back with wox-can dump.
TEST(CanOutFromCalibration, MessageCarriesItsFieldsEvery10ms) {
  const meascalinfo_t* simu = label("simu16_1");
  ASSERT_NE(simu, nullptr);
  uint32_t simuAddr = simu->pAdr & 0xFFFFFF;
  // simu16_1 is copied from the data set's SIMU16_1 every 100 ms.
  Device d(param("CfgMat_CanVersion", 4) + param("SIMU16_1", 0x1234) + outMb(0, 0, 0x1A0, 8, 3) +
           param("CfgMat_CanOut_Mb_CounterStart", 0, 1) + param("CfgMat_CanOut_Mb_CounterEnd", 0, 3) +
           param("CfgMat_CanOut_Mb_ChksumType", 0, 1) + param("CfgMat_CanOut_Mb_ChksumMask", 0, 0x7F) +
           outSig(0, 0, 0, 0, 16, simuAddr, 3, 0xFFFF, 1) + outSig(1, 0, 3, 16, 8) +
           outSig(2, 0, 0, 24, 8, 0, 0, 0xAB) + outSig(3, 0, 0, 32, 8, 0x05000000u | simuAddr, 3, 0xFFFF, 1) +
           outSig(4, 0, 4, 56, 8));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("CanOut_Init: CanOut configured 5 signals in 1 messages", 5000)) << d.proc.logText();
  // The own-node field reads 0 until the first copy; from then on every frame has it.
  std::string first;
  ASSERT_TRUE(waitFrameStart("can0", {0x34, 0x12}, &first)) << first;
  auto r = woxRunCommand(woxCan("dump -n 40 -t 10000 -i can0"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto frames = parseDump(r.out);
  ASSERT_GE(frames.size(), 20u) << r.out;
  for (size_t i = 0; i < frames.size(); i++) {
    const DumpFrame& f = frames[i];
    ASSERT_EQ(f.id, 0x1A0u);
    ASSERT_EQ(f.data.size(), 8u);
    EXPECT_EQ(f.data[0], 0x34) << i;
    EXPECT_EQ(f.data[1], 0x12) << i;
    EXPECT_EQ(f.data[3], 0xAB);
    EXPECT_EQ(f.data[4], 0);  // node 5 is not reachable
    uint8_t x = 0;
    for (int b = 0; b < 7; b++) x ^= f.data[b];
    EXPECT_EQ(f.data[7], x);
    if (i > 0) {
      uint8_t prev = frames[i - 1].data[2];
      EXPECT_EQ(f.data[2], prev < 3 ? prev + 1 : 1) << i;
    }
  }
  d.proc.postrun();
  EXPECT_TRUE(d.proc.waitLog("CanOut_stop called", 15000)) << d.proc.logText();
}

}  // namespace
