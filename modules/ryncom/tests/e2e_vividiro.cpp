// Two programs, A and B, each in a host and a name scope of its own: A's telemetry (the
// logging application's test piece) carries four calibration values of B, which A's
// measurement client subscribes at B's measurement server. A listener in A's host checks
// every frame with a CRC code of its own (crcmod's MCRF4XX) and reports the values; B
// killed, the values go out as zeros in the same layout; B back, B's values return.
// A's shell shows B online and measuring.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/ryncom/tests/e2e_net.h"
#include "platform/testsupport/wox_net.h"
#include "platform/testsupport/wox_proc.h"

namespace {

std::string hexAddr(const void* field) {
  char b[16];
  snprintf(b, sizeof b, "%X", (unsigned)(seramConvertAddr2SeramAddr(field) & 0xFFFFFFu));
  return b;
}

// Per datagram one line: "<crc ok 0/1> <hex bytes>".
const char* kListener = R"(import socket, sys, time
import crcmod.predefined
crc = crcmod.predefined.mkCrcFun('crc-16-mcrf4xx')
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.settimeout(0.5)
end = time.time() + float(sys.argv[2])
while time.time() < end:
    try:
        d = s.recv(2048)
    except socket.timeout:
        continue
    ok = len(d) > 2 and crc(d[:-2]) == (d[-2] << 8 | d[-1])
    print('%d %s' % (ok, d.hex()), flush=True)
)";

struct Frame {
  bool crcOk = false;
  std::vector<uint8_t> b;
};

std::vector<Frame> frames(const std::string& text) {
  std::vector<Frame> r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3) continue;
    Frame f;
    f.crcOk = line[0] == '1';
    std::string hex = line.substr(2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) f.b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    r.push_back(f);
  }
  return r;
}

// The value bytes of the last frame whose values satisfy pred, from line 'from' on.
template <typename P>
bool waitFrame(const std::string& file, size_t from, P pred, int ms, size_t* at = nullptr) {
  return woxWaitUntil(
      [&] {
        std::vector<Frame> v = frames(e2enet::readFile(file));
        for (size_t i = from; i < v.size(); i++)
          if (v[i].b.size() == 21 && pred(v[i].b)) {
            if (at != nullptr) *at = i;
            return true;
          }
        return false;
      },
      ms);
}

const std::vector<uint8_t> kValuesOfB = {0x01, 0x2C, 0x00, 0x14, 0x41, 0xA0, 0x00, 0x00, 0x01};

bool valuesAre(const std::vector<uint8_t>& b, const std::vector<uint8_t>& v) {
  return std::equal(v.begin(), v.end(), b.begin() + 10);
}

}  // namespace

TEST(ViviDiroE2e, TelemetryCarriesValuesOfAnotherNode) {
  if (!woxFileExists(WoxProc::executable())) GTEST_SKIP() << "wox not built";
  if (woxRunCommand("/usr/bin/python3 -c 'import crcmod'").status != 0) GTEST_SKIP() << "python3-crcmod missing";
  WoxNet net({"10.0.0.5", "10.0.0.6"});
  if (!net.ok()) GTEST_SKIP() << "no test network: " << net.error();
  auto makeNode = [&](WoxProc& w, int host, int pid) { e2enet::placeNode(w, net, host, pid); };
  auto b = std::make_unique<WoxProc>(true);
  makeNode(*b, 1, 6);
  ASSERT_TRUE(b->start());
  ASSERT_TRUE(b->waitLog("Startup wox: took", 20000)) << b->logText();

  // A: a UINT16 with mask 0x0F00, a SINT16, a FLOAT and a BOOL of B in the fast block,
  // 100 kbit/s to the listener on A's own loopback.
  WoxProc a(true);
  makeNode(a, 0, 5);
  const uint16_t port = 40100;
  std::string tail = " a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\" pid=\"6\"/>\n";
  std::string desc = "<telemetry mode=\"2\" datarate=\"100\" prjcode=\"4660\" swid=\"2\" receiver=\"127.0.0.1\" port=\"" +
                     std::to_string(port) + "\">\n  <block nr=\"0\">\n" +
                     "    <ch type=\"UINT16\" mask=\"0F00\" adr=\"" + hexAddr(&seramDataPage.DATADELAY) + "\"" + tail +
                     "    <ch type=\"SINT16\" mask=\"0\" adr=\"" + hexAddr(&seramDataPage.NUVIK_OFFSET_Z_ABSOLUTE) +
                     "\"" + tail + "    <ch type=\"FLOAT\" mask=\"0\" adr=\"" +
                     hexAddr(&seramDataPage.NUVIK_WARN_RED_THRS) + "\"" + tail +
                     "    <ch type=\"BOOL\" mask=\"0\" adr=\"" + hexAddr(&seramDataPage.SENS_5V_1_ENABLE) + "\"" + tail +
                     "  </block>\n</telemetry>\n";
  ASSERT_EQ(system(("mkdir -p " + a.deviceDir() + "/volumes/cfg").c_str()), 0);
  std::ofstream(a.deviceDir() + "/volumes/cfg/tele.xml") << desc;
  std::ofstream(a.deviceDir() + "/listener.py") << kListener;
  a.setEnv("WOX_LOGGER_STANDIN_TELEMETRY", "cfg:/tele.xml");
  std::string file = a.deviceDir() + "/frames.txt";
  ASSERT_GT(net.spawn(0, "/usr/bin/python3 -u " + a.deviceDir() + "/listener.py " + std::to_string(port) + " 90", file),
            0);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.waitLog("Startup wox: took", 20000)) << a.logText();

  // B's values arrive; every frame passes the listener's CRC and keeps its layout.
  ASSERT_TRUE(waitFrame(file, 0, [](const std::vector<uint8_t>& f) { return valuesAre(f, kValuesOfB); }, 20000))
      << e2enet::readFile(file) << a.logText();
  for (const Frame& f : frames(e2enet::readFile(file))) {
    EXPECT_TRUE(f.crcOk);
    ASSERT_EQ(f.b.size(), 21u);
    EXPECT_EQ(f.b[0], 0x34);
    EXPECT_EQ(f.b[1], 0x12);
    EXPECT_EQ(f.b[2], 2);
    EXPECT_EQ(f.b[3], 19);
    EXPECT_EQ(f.b[4], 13);
    EXPECT_EQ(f.b[5], 0);
  }
  EXPECT_TRUE(a.waitLog("ViviDiro: Measurement for PID 0x6 is set up and running", 5000)) << a.logText();

  // A's shell: B online and measuring.
  WoxCommandResult r = woxRunCommand("WOX_NAMESPACE=" + a.ns() + " WOX_DEVICE_DIR=" + a.deviceDir() + " " +
                                     woxBuildPath("tools/shellcmd/wox-shell") + " 0 meas pidstate 2>&1");
  EXPECT_NE(r.out.find("PID: 6 [0x6] online -- measure is running\n"), std::string::npos) << r.out;

  // B killed: zeros of the full width, then offline; the layout stays.
  size_t mark = frames(e2enet::readFile(file)).size();
  size_t logMark = a.log().size();
  kill(b->pid(), SIGKILL);
  b->wait(5000);
  b.reset();
  const std::vector<uint8_t> zeros(9, 0);
  size_t at = 0;
  EXPECT_TRUE(waitFrame(file, mark, [&](const std::vector<uint8_t>& f) { return valuesAre(f, zeros); }, 10000, &at))
      << e2enet::readFile(file);
  EXPECT_TRUE(a.waitLog("ViviDiro: PID 0x6 is detected offline", 10000, logMark)) << a.logText();

  // B back: its values flow again.
  mark = frames(e2enet::readFile(file)).size();
  b = std::make_unique<WoxProc>(true);
  makeNode(*b, 1, 6);
  ASSERT_TRUE(b->start());
  ASSERT_TRUE(b->waitLog("Startup wox: took", 20000)) << b->logText();
  EXPECT_TRUE(waitFrame(file, mark, [](const std::vector<uint8_t>& f) { return valuesAre(f, kValuesOfB); }, 20000))
      << e2enet::readFile(file) << a.logText();
  for (WoxProc* w : {&a, b.get()}) {
    EXPECT_TRUE(w->postrun());
    EXPECT_EQ(w->wait(20000), 0) << w->logText();
  }
}

namespace {

// Frames on one port ("F <hex>") and status texts on 10001 ("J <text>"), in one host.
const char* kBothListener = R"(import select, socket, sys, time
f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
f.bind(('127.0.0.1', int(sys.argv[1])))
j = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
j.bind(('127.0.0.1', 10001))
end = time.time() + float(sys.argv[2])
while time.time() < end:
    r, _, _ = select.select([f, j], [], [], 0.5)
    for s in r:
        d = s.recv(2048)
        if s is f:
            print('F %s' % d.hex(), flush=True)
        else:
            print('J %s' % d.decode('latin-1'), flush=True)
)";

// Sends the modem's status text to the node's interface address, port 10002, twice a
// second with malformed pairs beside it; after 4 s a 1500-byte datagram instead.
const char* kModem = R"(import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
good = b'{"plmn":"262-01","cid":"1A2B","band":"300","rsrp":"-95","ethernet_in":"70000"}'
junk = b'{"band":"abc","cid":"xyz","other":"7","plmn":"262"}'
big = b'{"rsrp":"-240"' + b' ' * 1480 + b',"band":"1"}'
start = time.time()
while time.time() < start + float(sys.argv[2]):
    for d in ((good, junk) if time.time() < start + 4 else (big,)):
        s.sendto(d, (sys.argv[1], 10002))
    time.sleep(0.5)
)";

std::vector<std::string> tagged(const std::string& text, char tag) {
  std::vector<std::string> r;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > 2 && line[0] == tag) r.push_back(line.substr(2));
  return r;
}

std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return b;
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

}  // namespace

// The status text once a second to port 10001 of the receiver, and the modem's texts on
// port 10002 into the modem signals, which the node's own frames carry. Both ports are
// fixed: the node runs in a host of the test network, so parallel runs never share them.
TEST(TeleJsonE2e, StatusTextsGoOutAndModemTextsSetTheSignals) {
  if (!woxFileExists(WoxProc::executable())) GTEST_SKIP() << "wox not built";
  WoxNet net({"10.0.0.5"});
  if (!net.ok()) GTEST_SKIP() << "no test network: " << net.error();
  WoxProc a(true);
  e2enet::placeNode(a, net, 0, 5);
  const uint16_t port = 40101;
  std::string tail = " mask=\"0\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\" pid=\"5\"/>\n";
  auto ch = [&](const char* tag, const char* type, const void* field) {
    return std::string("    <") + tag + " type=\"" + type + "\" adr=\"" + hexAddr(field) + "\"" + tail;
  };
  std::string desc = "<telemetry mode=\"2\" datarate=\"100\" prjcode=\"4660\" swid=\"2\" receiver=\"127.0.0.1\" port=\"" +
                     std::to_string(port) + "\">\n  <block nr=\"0\">\n" +
                     ch("ch", "UINT32", &seramSignalPage.tele_modem_plmn) +
                     ch("ch", "UINT32", &seramSignalPage.tele_modem_cid) +
                     ch("ch", "UINT8", &seramSignalPage.tele_modem_band) +
                     ch("ch", "SINT8", &seramSignalPage.tele_modem_rsrp) +
                     ch("ch", "UINT16", &seramSignalPage.tele_modem_ethIn) + "  </block>\n" +
                     ch("lapdist", "UINT16", &seramDataPage.DATADELAY) +
                     ch("lat", "FLOAT", &seramDataPage.NUVIK_WARN_RED_THRS) +
                     ch("long", "FLOAT", &seramDataPage.NUVIK_WARN_YELLOW_THRS) + "</telemetry>\n";
  ASSERT_EQ(system(("mkdir -p " + a.deviceDir() + "/volumes/cfg").c_str()), 0);
  std::ofstream(a.deviceDir() + "/volumes/cfg/tele.xml") << desc;
  std::ofstream(a.deviceDir() + "/volumes/cfg/qfs.ini") << "123456789";
  std::ofstream(a.deviceDir() + "/listener.py") << kBothListener;
  std::ofstream(a.deviceDir() + "/modem.py") << kModem;
  a.setEnv("WOX_LOGGER_STANDIN_TELEMETRY", "cfg:/tele.xml");
  std::string file = a.deviceDir() + "/rx.txt";
  ASSERT_GT(net.spawn(0, "/usr/bin/python3 -u " + a.deviceDir() + "/listener.py " + std::to_string(port) + " 60", file),
            0);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.waitLog("Startup wox: took", 20000)) << a.logText();
  ASSERT_GT(net.spawn(0, "/usr/bin/python3 -u " + a.deviceDir() + "/modem.py " + net.addr(0) + " 30",
                      a.deviceDir() + "/modem.txt"),
            0);

  // The modem's values, as the node's frames carry them.
  auto modemSeen = [&](int8_t rsrp) {
    for (const std::string& h : tagged(e2enet::readFile(file), 'F')) {
      std::vector<uint8_t> b = unhex(h);
      if (b.size() != 24) continue;
      if (be32(&b[10]) == 262001u && be32(&b[14]) == 6699u && b[18] == 255 && (int8_t)b[19] == rsrp &&
          (b[20] << 8 | b[21]) == 65535)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(woxWaitUntil([&] { return modemSeen(5); }, 20000)) << e2enet::readFile(file) << a.logText();
  // The 1500-byte datagram: its "rsrp" -240 gives -128; it is cut to 1399 bytes, so its
  // late "band" never counts.
  EXPECT_TRUE(woxWaitUntil([&] { return modemSeen(-128); }, 20000)) << e2enet::readFile(file) << a.logText();
  EXPECT_TRUE(woxWaitUntil([&] { return tagged(e2enet::readFile(file), 'J').size() >= 3; }, 10000)) << e2enet::readFile(file);
  std::vector<std::string> texts = tagged(e2enet::readFile(file), 'J');
  bool sawPositions = false, sawConfig = false;
  for (const std::string& t : texts) {
    std::string q = "'" + t + "'";
    EXPECT_EQ(woxRunCommand("printf %s " + q + " | /usr/bin/python3 -c 'import json,sys; json.loads(sys.stdin.read())'")
                  .status,
              0)
        << t;
    if (woxRunCommand("command -v jq >/dev/null").status == 0) {
      EXPECT_EQ(woxRunCommand("printf %s " + q + " | jq . >/dev/null").status, 0) << t;
    }
    if (t.find("\"lapdist\":300,\"gps_lat\":20.000000,\"gps_long\":10.000000") != std::string::npos) sawPositions = true;
    if (t.find("\"qfs_ini_crc\":771566984, \"prjcode\":4660, \"sw_id\":2") != std::string::npos) sawConfig = true;
  }
  EXPECT_TRUE(sawPositions) << e2enet::readFile(file);
  EXPECT_TRUE(sawConfig) << e2enet::readFile(file);
  // At most one text a second: over 3 s no more than 4 (fewer under load).
  size_t before = tagged(e2enet::readFile(file), 'J').size();
  usleep(3000000);
  EXPECT_LE(tagged(e2enet::readFile(file), 'J').size() - before, 4u);
  EXPECT_TRUE(a.postrun());
  EXPECT_EQ(a.wait(20000), 0) << a.logText();
}
