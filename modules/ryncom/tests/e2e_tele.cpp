// Frame telemetry in the real program: the logging application's test piece reads a
// description with two channels of the own node (the telemetry state and the period
// between frames) and sends frames by UDP to a receiver in the test, which checks each
// with a CRC of its own and sees the program's own telemetry state arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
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
