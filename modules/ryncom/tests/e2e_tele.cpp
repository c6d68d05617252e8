// Frame telemetry in the real program: the logging application's test piece reads a
// description with two channels of the own node (the telemetry state and the period
// between frames) and sends frames by UDP to a receiver in the test, which checks each
// with a CRC of its own and sees the program's own telemetry state arrive. On the serial
// line a reader process at the far end of "<device folder>/tyCo0" takes the frames apart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/ryncom/tests/tele_test.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string hexAddr(const void* field) {
  char b[16];
  snprintf(b, sizeof b, "%X", (unsigned)(seramConvertAddr2SeramAddr(field) & 0xFFFFFFu));
  return b;
}

// Reads the far end of a serial line for a number of seconds and splits what came into
// frames (byte 3 is the length without the CRC), each checked with crcmod's MCRF4XX.
// Prints "skipped <n>" for bytes before the first good frame, then "frame <hex>" per
// frame, then "tail <n>" for a cut last frame or "bad <n>" where a frame failed.
const char* kSerialReader = R"PY(
import os, sys, time, select
import crcmod.predefined
crc = crcmod.predefined.mkCrcFun('crc-16-mcrf4xx')
path, secs = sys.argv[1], float(sys.argv[2])
end = time.monotonic() + 20
while not os.path.exists(path) and time.monotonic() < end:
    time.sleep(0.05)
fd = os.open(path, os.O_RDONLY | os.O_NOCTTY)
data = bytearray()
end = time.monotonic() + secs
while time.monotonic() < end:
    r, _, _ = select.select([fd], [], [], 0.2)
    if r:
        data += os.read(fd, 4096)
def good(i):
    if i + 4 > len(data):
        return False
    n = data[i + 3]
    return n >= 10 and i + n + 2 <= len(data) and crc(bytes(data[i:i + n])) == (data[i + n] << 8 | data[i + n + 1])
i = 0
while i < len(data) and not good(i):
    i += 1
print('skipped', i)
while i < len(data):
    if not good(i):
        n = data[i + 3] if i + 3 < len(data) else 0
        print('tail' if i + 4 > len(data) or i + n + 2 > len(data) else 'bad', len(data) - i)
        break
    n = data[i + 3]
    print('frame', bytes(data[i:i + n + 2]).hex())
    i += n + 2
)PY";

struct SerialRead {
  size_t skipped = 0;
  std::vector<std::vector<uint8_t>> frames;
  std::string end;  // "", "tail <n>" or "bad <n>"
};

SerialRead parseSerialRead(const std::string& out) {
  SerialRead r;
  std::istringstream in(out);
  std::string word, rest;
  while (in >> word) {
    std::getline(in, rest);
    rest.erase(0, rest.find_first_not_of(' '));
    if (word == "skipped") {
      r.skipped = std::stoul(rest);
    } else if (word == "frame") {
      std::vector<uint8_t> f;
      for (size_t i = 0; i + 1 < rest.size(); i += 2) f.push_back((uint8_t)std::stoul(rest.substr(i, 2), nullptr, 16));
      r.frames.push_back(f);
    } else {
      r.end = word + " " + rest;
    }
  }
  return r;
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

}  // namespace

TEST(TeleE2e, OwnNodeChannelsGoOutAsFramesByUdp) {
  if (!woxFileExists(WoxProc::executable())) GTEST_SKIP() << "wox not built";
  uint16_t port = 0;
  int rx = teleReceiver(&port);
  ASSERT_GE(rx, 0);

  WoxProc p;
  p.setEnv("WOX_APPPARAM_PID", "38");
  std::string ch = "a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\" mask=\"0\" pid=\"38\"";
  std::string desc = "<telemetry mode=\"2\" datarate=\"2\" prjcode=\"4660\" swid=\"7\" receiver=\"127.0.0.1\" port=\"" +
                     std::to_string(port) + "\">\n" + "  <block nr=\"0\"><ch type=\"UINT8\" adr=\"" +
                     hexAddr(&seramSignalPage.telemetry_state) + "\" " + ch + "/></block>\n" +
                     "  <block nr=\"1\"><ch type=\"UINT16\" adr=\"" + hexAddr(&seramSignalPage.tele_fastblock_dt) +
                     "\" " + ch + "/></block>\n</telemetry>\n";
  ASSERT_EQ(system(("mkdir -p " + p.deviceDir() + "/volumes/cfg").c_str()), 0);
  std::ofstream(p.deviceDir() + "/volumes/cfg/tele.xml") << desc;
  p.setEnv("WOX_LOGGER_STANDIN_TELEMETRY", "cfg:/tele.xml");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Found a valid configuration for KAVRO telemetry.", 20000)) << p.logText();

  // 13-byte frames without CRC: header, time stamp, one u8 and one u16; the state the
  // program itself reads as 5 (UDP) comes back in the fast block.
  bool sawState = false;
  int frames = 0;
  for (int i = 0; i < 200 && !sawState; i++) {
    pollfd pf{rx, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << p.logText();
    uint8_t buf[300];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    ASSERT_EQ(n, 15);
    EXPECT_EQ(buf[0], 0x34);
    EXPECT_EQ(buf[1], 0x12);
    EXPECT_EQ(buf[2], 7);
    EXPECT_EQ(buf[3], 13);
    EXPECT_EQ(buf[4], 5);
    EXPECT_EQ(buf[5], 0);
    uint16_t crc = teleRefCrc(buf, 13);
    EXPECT_EQ(buf[13], crc >> 8);
    EXPECT_EQ(buf[14], crc & 0xFF);
    frames++;
    sawState = buf[10] == 5;
  }
  EXPECT_TRUE(sawState) << frames << " frames";
  EXPECT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  close(rx);
}

// Serial telemetry (mode 0) at 2400 baud with a gap of 5 ms: a reader process at the far
// end of the line sees frames back to back, nothing between them, each with a good CRC,
// the program's serial state (1) in the fast block, slow blocks 1, 3, 3 in turn, and
// frame time stamps the serial period apart: (15 * 1000 + 3000) / (2400 / 11) + 5 + 2 =
// 89 ms, and on average no closer than the line carries them.
TEST(TeleE2e, SerialFramesReachAReaderAtTheFarEndOfTheLine) {
  if (!woxFileExists(WoxProc::executable())) GTEST_SKIP() << "wox not built";
  if (woxRunCommand("/usr/bin/python3 -c 'import crcmod'").status != 0) GTEST_SKIP() << "python3-crcmod missing";
  WoxProc p;
  p.setEnv("WOX_APPPARAM_PID", "38");
  std::string ch = "a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\" mask=\"0\" pid=\"38\"";
  auto block = [&](int nr, const char* type, const void* field) {
    return "  <block nr=\"" + std::to_string(nr) + "\"><ch type=\"" + type + "\" adr=\"" + hexAddr(field) + "\" " + ch +
           "/></block>\n";
  };
  std::string desc = "<telemetry mode=\"0\" baud=\"2400\" gap=\"5\" prjcode=\"4660\" swid=\"7\">\n" +
                     block(0, "UINT8", &seramSignalPage.telemetry_state) +
                     block(1, "UINT16", &seramSignalPage.tele_fastblock_dt) +
                     block(3, "UINT16", &seramSignalPage.tele_slowblock_dt) + "</telemetry>\n";
  ASSERT_EQ(system(("mkdir -p " + p.deviceDir() + "/volumes/cfg").c_str()), 0);
  std::ofstream(p.deviceDir() + "/volumes/cfg/tele.xml") << desc;
  std::ofstream(p.deviceDir() + "/reader.py") << kSerialReader;
  p.setEnv("WOX_LOGGER_STANDIN_TELEMETRY", "cfg:/tele.xml");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Found a valid configuration for KAVRO telemetry.", 20000)) << p.logText();

  WoxCommandResult r =
      woxRunCommand("/usr/bin/python3 " + p.deviceDir() + "/reader.py " + p.deviceDir() + "/tyCo0 4 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  SerialRead got = parseSerialRead(r.out);
  // The far end holds every byte since the line opened, so the first frame starts at 0.
  EXPECT_EQ(got.skipped, 0u) << r.out;
  EXPECT_TRUE(got.end.empty() || got.end.rfind("tail", 0) == 0) << r.out;
  ASSERT_GE(got.frames.size(), 10u) << r.out << p.logText();

  std::vector<uint32_t> dts;
  bool sawState = false;
  for (size_t i = 0; i < got.frames.size(); i++) {
    const std::vector<uint8_t>& f = got.frames[i];
    ASSERT_EQ(f.size(), 15u) << r.out;
    EXPECT_EQ(f[0], 0x34);
    EXPECT_EQ(f[1], 0x12);
    EXPECT_EQ(f[2], 7);
    EXPECT_EQ(f[3], 13);
    EXPECT_EQ(f[4], 5);
    if (i > 0) dts.push_back(be32(f.data() + 6) - be32(got.frames[i - 1].data() + 6));
    sawState = sawState || f[10] == 1;
  }
  EXPECT_TRUE(sawState);
  // Slow blocks 1 and 3 go out as 1, 3, 3, 1, 3, 3, ..., numbered one less on the wire.
  size_t first = 0;
  while (first < got.frames.size() && got.frames[first][5] != 0) first++;
  ASSERT_LT(first, 3u);
  for (size_t i = first; i < got.frames.size(); i++)
    EXPECT_EQ(got.frames[i][5], (i - first) % 3 == 0 ? 0 : 2) << "frame " << i;
  // Time stamps count 100 us. The sender never puts more on the line than it carries
  // with the gap (the far end needs that much): over the run, the frames are at least
  // that far apart on average; the median stays near the period (loose above: other work
  // shares the machine). The period is waited for in ticks of the soft scheduler, which
  // catches up the ticks of a stall of its tick source at once, so on a loaded machine
  // the wait after a stall ends early by as much as the stall stretched the one before:
  // a single distance may be far below the period, never the run's average.
  const uint32_t period = (15u * 1000 + 3000) / (2400 / 11) + 5 + 2;
  const uint32_t onTheLine = 15u * 11 * 10000 / 2400 + 5 * 10;  // 100 us: 15 bytes of 11 bits, gap 5 ms
  const uint32_t span = be32(got.frames.back().data() + 6) - be32(got.frames.front().data() + 6);
  EXPECT_GE(span, onTheLine * dts.size()) << "mean frame distance " << span / 10.0 / dts.size() << " ms";
  std::sort(dts.begin(), dts.end());
  EXPECT_LT(dts[dts.size() / 2], period * 20) << "median frame distance " << dts[dts.size() / 2] / 10.0 << " ms";
  printf("serial telemetry: %zu frames, period %u ms, measured median %.1f ms, shortest %.1f ms\n", got.frames.size(),
         period, dts[dts.size() / 2] / 10.0, dts.front() / 10.0);
  EXPECT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

// Mode 1 holds serial telemetry while board input 3 (GPIO pin 18) is high: the line is
// opened but nothing comes out of it.
TEST(TeleE2e, SerialHeldWhileInputThreeIsHigh) {
  if (!woxFileExists(WoxProc::executable())) GTEST_SKIP() << "wox not built";
  if (woxRunCommand("/usr/bin/python3 -c 'import crcmod'").status != 0) GTEST_SKIP() << "python3-crcmod missing";
  WoxProc p;
  p.setEnv("WOX_APPPARAM_PID", "38");
  std::string desc = "<telemetry mode=\"1\" baud=\"115200\" prjcode=\"4660\" swid=\"7\">\n  <block nr=\"0\"><ch "
                     "type=\"UINT8\" adr=\"" +
                     hexAddr(&seramSignalPage.telemetry_state) +
                     "\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\" mask=\"0\" pid=\"38\"/></block>\n</telemetry>\n";
  ASSERT_EQ(system(("mkdir -p " + p.deviceDir() + "/volumes/cfg").c_str()), 0);
  std::ofstream(p.deviceDir() + "/volumes/cfg/tele.xml") << desc;
  std::ofstream(p.deviceDir() + "/board.scn") << "pin 18 1\n";
  std::ofstream(p.deviceDir() + "/reader.py") << kSerialReader;
  p.setEnv("WOX_LOGGER_STANDIN_TELEMETRY", "cfg:/tele.xml");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Found a valid configuration for KAVRO telemetry.", 20000)) << p.logText();
  WoxCommandResult r =
      woxRunCommand("/usr/bin/python3 " + p.deviceDir() + "/reader.py " + p.deviceDir() + "/tyCo0 2.5 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  SerialRead got = parseSerialRead(r.out);
  EXPECT_EQ(got.skipped, 0u) << r.out;
  EXPECT_TRUE(got.frames.empty()) << r.out;
  EXPECT_TRUE(got.end.empty()) << r.out;
  EXPECT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}
