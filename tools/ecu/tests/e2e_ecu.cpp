// The masters of the real program against wox-ecu: parameters written by wox-vcdata,
// the bus captured by wox-can dump, the status read over XCP. The CCP master configures
// and stops its slave by its start condition; the XCP master is only initialised, so
// nothing of it reaches its slaves on CAN or UDP.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

// The program receives this number in decimal through WOX_APPPARAM_PID ("35"), and A() puts it in
// the top byte of an XCP address: A(0x40010) gives 0x23040010. The virtual address must stay below
// 0x1000000, since higher bits would mix with the PID.
constexpr uint32_t kPid = 0x23;
constexpr uint32_t A(uint32_t virt) { return (kPid << 24) | virt; }
// Signals are addressed from 0x40000 and parameters from 0, each plus the offset in its page
// struct, so the addresses follow the struct layout. The values carry no PID: conditions take them
// as they are, XCP accesses wrap them in A().
const uint32_t kStatus = 0x40000u + (uint32_t)offsetof(seram_signalPage_t, ccpmr_status);
const uint32_t kSimuSig = 0x40000u + (uint32_t)offsetof(seram_signalPage_t, simu8_1);
const uint32_t kSimuParam = (uint32_t)offsetof(seram_dataPage_t, SIMU8_1);
const uint32_t kXcpStatus = 0x40000u + (uint32_t)offsetof(seram_signalPage_t, xcpmr_status);
const uint32_t kXcpClock = 0x40000u + (uint32_t)offsetof(seram_signalPage_t, xcpmr_timestamp);

// A file that does not exist yet reads as an empty string, so the polling lambdas may call this
// before the tool has created its output.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Gives every command since the slave started, in order of arrival and without the 4-character
// prefix. Other output, such as "ready", is left out, so the size can be compared directly.
std::vector<std::string> cros(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream ss(out);
  std::string line;
  while (std::getline(ss, line))
    if (line.rfind("CRO ", 0) == 0) v.push_back(line.substr(4));
  return v;
}

// A host tool in the program's name scope, its output in a file, ended by SIGTERM.
struct Bg {
  // Stays -1 when fork fails; the destructor relies on that to know there is nothing to stop.
  pid_t pid = -1;
  Bg(const std::string& ns, const std::string& cmd, const std::string& out) {
    pid = fork();
    if (pid == 0) {
      // A process group of its own, so the pipeline's members end with it.
      setpgid(0, 0);
      // Set after the fork, so the test process and its other children keep their own environment.
      setenv("WOX_NAMESPACE", ns.c_str(), 1);
      // With exec the tool replaces the shell and keeps its process id, so the destructor waits
      // for the tool and not for a shell around it.
      std::string line = "exec " + cmd + " > " + out + " 2>&1";
      execl("/bin/sh", "sh", "-c", line.c_str(), (char*)nullptr);
      // Reached only when execl fails. _exit leaves out the exit handlers and stdio buffers copied
      // from the test process, which would otherwise run or be written twice.
      _exit(127);
    }
  }
  ~Bg() {
    // Without this check a failed fork (-1) would turn into kill(1, SIGTERM), a signal to process
    // 1.
    if (pid <= 0) return;
    // The negative number addresses the whole process group, which the child made its own under
    // its own id; waitpid then reaps just the direct child.
    kill(-pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// The frames of a candump log on one identifier, as "xx xx ..." byte lists.
std::vector<std::string> framesOn(const std::string& dump, const std::string& id) {
  std::vector<std::string> v;
  std::istringstream ss(dump);
  std::string line;
  while (std::getline(ss, line)) {
    std::istringstream words(line);
    std::string stamp, iface, frame;
    // Lines with fewer than three words or without a leading "(" time stamp are passed over, which
    // drops the dump's status text.
    if (!(words >> stamp >> iface >> frame) || stamp[0] != '(') continue;
    size_t hash = frame.find('#');
    // The identifier is compared as text, so callers must write it as the dump prints it, for
    // example "600" and not "0x600".
    if (hash == std::string::npos || frame.substr(0, hash) != id) continue;
    std::string data = frame.substr(hash + 1), bytes;
    // Takes two hex digits at a time: "01003412" becomes "01 00 34 12". An odd last digit is
    // dropped.
    for (size_t i = 0; i + 1 < data.size(); i += 2) bytes += (bytes.empty() ? "" : " ") + data.substr(i, 2);
    // Lower case matches the slave's %02x printout, so the result can be compared with cros()
    // directly.
    for (char& c : bytes) c = (char)tolower((unsigned char)c);
    v.push_back(bytes);
  }
  return v;
}

// Values are written in decimal, so 0x600 appears as value="1536". Name and value are not escaped,
// so names must hold no XML special characters.
void param(std::string& xml, const std::string& name, int index, uint64_t value) {
  xml += "  <Param name=\"" + name + "\" index=\"" + std::to_string(index) + "\" value=\"" + std::to_string(value) +
         "\"/>\n";
}

// Instance 0 of the CCP master on can0 (commands 0x600, replies 0x601, station 0x1234,
// connect and disconnect), and its DAQ configuration 0 (list 2, two ODTs, event channel
// 1, prescaler 1, frames 0x610).
void ccpInstance0(std::string& xml) {
  param(xml, "CfgMat_CcpMr_CANINT", 0, 0);
  param(xml, "CfgMat_CcpMr_ACTIVE", 0, 1);
  // This identifier and the next must equal cro and dto in ecu.conf, where 600 and 601 are read as
  // hex.
  param(xml, "CfgMat_CcpMr_CMD_CANID", 0, 0x600);
  param(xml, "CfgMat_CcpMr_CMDRET_CANID", 0, 0x601);
  param(xml, "CfgMat_CcpMr_STATIONADDRESS", 0, 0x1234);
  param(xml, "CfgMat_CcpMr_MODE", 0, 0x01);
}
void ccpDaq0(std::string& xml) {
  param(xml, "CfgMat_CcpMr_DAQ_ID", 0, 2);
  param(xml, "CfgMat_CcpMr_DAQ_ODT_NUM", 0, 2);
  param(xml, "CfgMat_CcpMr_DAQ_EVT_CHAN", 0, 1);
  param(xml, "CfgMat_CcpMr_DAQ_EVT_PRESC", 0, 1);
  param(xml, "CfgMat_CcpMr_DAQ_CANID", 0, 0x610);
}

// Drives the master through a full session: stopped while the condition is false, configured and
// running once it is true, disconnected when it is false again. The command frames are checked
// both as the slave prints them and as the bus dump shows them.
TEST(EcuCcp, RealProgramConfiguresAndStopsTheSlaveByItsCondition) {
  WoxProc proc;
  uint16_t port = freeUdpPort();
  proc.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
  proc.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
  const std::string dev = proc.deviceDir();

  std::string xml = "<VcData>\n";
  ccpInstance0(xml);
  // The condition watches the signal, while the test later writes the parameter SIMU8_1. With the
  // value 1 the condition is false at start and turns true when the parameter becomes 1.
  param(xml, "CfgMat_CcpMr_Cond1_Adr", 0, kSimuSig);
  param(xml, "CfgMat_CcpMr_Cond1_size", 0, 1);
  param(xml, "CfgMat_CcpMr_Cond1_Op", 0, 3);
  param(xml, "CfgMat_CcpMr_Cond1_Val", 0, 1);
  // All 20 entries are written: the first names instance 0, the others 255. The wait for "1 DAQs."
  // below depends on it.
  for (int k = 0; k < 20; k++) param(xml, "CfgMat_CcpMr_DAQ_MRID", k, k == 0 ? 0 : 255);
  ccpDaq0(xml);
  for (int c = 0; c < 2; c++) {
    // Gives 0x2000 with 4 bytes and 0x2100 with 2 bytes, the same two places that the mem lines of
    // ecu.conf define.
    param(xml, "CfgMat_CcpMr_CHAN_ADR", c, 0x2000 + 0x100 * c);
    param(xml, "CfgMat_CcpMr_CHAN_SIZE", c, c == 0 ? 4 : 2);
    param(xml, "CfgMat_CcpMr_CHAN_TIMEOUT", c, 0xFFFFFFFFu);
  }
  // Takes the remaining channels out of the DAQ configurations, as the expected sequence holds
  // just two WRITE_DAQ frames.
  for (int c = 2; c < 200; c++) param(xml, "CfgMat_CcpMr_CHAN_DAQ", c, 255);
  xml += "</VcData>\n";
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // wox-vcdata reads it.
    std::ofstream(dev + "/ccp.xml") << xml;
  }
  auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + dev + "/ccp.xml " + dev + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;

  {
    // Numbers here have no 0x: cro, dto, first_pid and mem are read as hex, so first_pid is 0x20,
    // while daq_size and event_ms are decimal.
    std::ofstream(dev + "/ecu.conf") << "protocol = ccp\ninterface = can0\ncro = 600\ndto = 601\n"
                                        "byteorder = intel\ndaq_size = 2\nfirst_pid = 20\nevent_ms = 20\n"
                                        "mem = 2000 4 11223344\nmem = 2100 2 beef\n";
  }
  std::string out = dev + "/ecu.out";
  std::string cmd = "WOX_NAMESPACE=" + proc.ns() + " " + woxBuildPath("tools/ecu/wox-ecu") + " " + dev +
                    "/ecu.conf > " + out + " 2>&1";
  // The pipe is the slave's standard input. It must stay open, because the slave ends at end of
  // file, and it later carries "quit".
  FILE* ecu = popen(cmd.c_str(), "w");
  ASSERT_NE(ecu, nullptr);
  // Slave and dump must both be listening before the program starts; otherwise the first command
  // frames could be missed and the exact comparisons below would fail.
  ASSERT_TRUE(woxWaitUntil([&] { return readAll(out).find("ready") != std::string::npos; }, 10000)) << readAll(out);
  const std::string dumpOut = dev + "/can.dump";
  Bg dump(proc.ns(), woxBuildPath("tools/canbus/wox-can") + " dump -i can0", dumpOut);
  ASSERT_TRUE(woxWaitUntil([&] { return readAll(dumpOut).find("wox-can: listening") != std::string::npos; }, 10000));

  ASSERT_TRUE(proc.start());
  ASSERT_TRUE(proc.waitLog("CCPMR: starting instance 0, 1 DAQs.", 20000)) << proc.logText();
  ASSERT_TRUE(proc.waitLog("Startup wox: took", 20000)) << proc.logText();
  ASSERT_TRUE(proc.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 5000)) << proc.logText();
  Master m(port);
  ASSERT_EQ(m.connect()[0], 0xFF);
  EXPECT_EQ(m.shortUpload(1, A(kStatus)), (Bytes{0xFF, 3})) << "stopped while the condition is false";
  EXPECT_EQ(cros(readAll(out)).size(), 0u);

  // Working page for ECU and XCP: the parameter's address reaches its working copy.
  ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), (Bytes{0xFF}));
  ASSERT_EQ(m.shortDownload(A(kSimuParam), {1}), (Bytes{0xFF}));
  // Status 5 is awaited by polling because the new parameter value has to pass through the signal
  // and the condition first.
  ASSERT_TRUE(woxWaitUntil([&] { return m.shortUpload(1, A(kStatus)) == Bytes{0xFF, 5}; }, 10000)) << readAll(out) << proc.logText();
  // The second byte of each frame is the command counter, 00 to 06. CONNECT (01) carries station
  // 0x1234 low byte first, GET_DAQ_SIZE (14) list 2 and identifier 0x610. Each SET_DAQ_PTR (15)
  // precedes its WRITE_DAQ (16): 4 bytes at 0x2000 go to element 0 and 2 bytes at 0x2100 to
  // element 1, both in ODT 0. START_STOP (06) therefore names 0 as the last ODT, then event
  // channel 1 and prescaler 1.
  std::vector<std::string> want = {
      "01 00 34 12 00 00 00 00", "14 01 02 00 10 06 00 00", "15 02 02 00 00 00 00 00",
      "16 03 04 00 00 20 00 00", "15 04 02 00 01 00 00 00", "16 05 02 00 00 21 00 00",
      "06 06 01 02 00 01 01 00",
  };
  EXPECT_EQ(cros(readAll(out)), want);
  EXPECT_EQ(framesOn(readAll(dumpOut), "600"), want) << "the bus carries the same command frames";

  ASSERT_EQ(m.shortDownload(A(kSimuParam), {0}), (Bytes{0xFF}));
  ASSERT_TRUE(woxWaitUntil([&] { return m.shortUpload(1, A(kStatus)) == Bytes{0xFF, 3}; }, 10000)) << readAll(out);
  auto all = cros(readAll(out));
  // Exactly one more frame: stopping must not repeat any of the configuration.
  ASSERT_EQ(all.size(), want.size() + 1);
  EXPECT_EQ(all.back(), "07 07 01 00 34 12 00 00") << "DISCONNECT, end of session";
  // The dump is a process of its own and may write the last frame later than the slave prints it,
  // so the count is awaited before the contents are compared.
  ASSERT_TRUE(woxWaitUntil([&] { return framesOn(readAll(dumpOut), "600").size() == all.size(); }, 5000));
  EXPECT_EQ(framesOn(readAll(dumpOut), "600"), all);

  fputs("quit\n", ecu);
  // pclose flushes the buffered "quit" and waits until the slave has ended.
  pclose(ecu);
  proc.postrun();
  proc.wait(15000);
}

// The DAQ configurations an instance does not use must name no instance
// (CfgMat_CcpMr_DAQ_MRID 255): with the built-in 0 all 20 belong to instance 0 and each
// start asks the slave the size of 19 more DAQ lists. Set with wox-provision -p as the
// README shows.
TEST(EcuCcp, UnusedDaqConfigurationsBelongToInstanceZeroUntilSetTo255) {
  // Each round has its own program, port and device directory, so nothing provisioned in one
  // reaches the other.
  for (bool provisioned : {false, true}) {
    SCOPED_TRACE(provisioned ? "MRID 255 by wox-provision" : "built-in MRID 0");
    WoxProc proc;
    uint16_t port = freeUdpPort();
    proc.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
    proc.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
    const std::string dev = proc.deviceDir();
    std::string xml = "<VcData>\n";
    // No condition parameters are written in this test, and it expects the instance to run without
    // SIMU8_1 being touched.
    ccpInstance0(xml);
    ccpDaq0(xml);
    param(xml, "CfgMat_CcpMr_CHAN_ADR", 0, 0x2000);
    param(xml, "CfgMat_CcpMr_CHAN_SIZE", 0, 4);
    param(xml, "CfgMat_CcpMr_CHAN_TIMEOUT", 0, 0xFFFFFFFFu);
    for (int c = 1; c < 200; c++) param(xml, "CfgMat_CcpMr_CHAN_DAQ", c, 255);
    xml += "</VcData>\n";
    std::ofstream(dev + "/ccp.xml") << xml;
    auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + dev + "/ccp.xml " + dev + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    if (provisioned) {
      std::string args;
      // Indexes 1 to 19 only; entry 0 must stay with instance 0, or no DAQ configuration would be
      // left to start.
      for (int k = 1; k < 20; k++) args += " -p CfgMat_CcpMr_DAQ_MRID[" + std::to_string(k) + "]=255";
      r = woxRunCommand(woxBuildPath("tools/provision/wox-provision") + args + " " + dev + " 2>&1");
      ASSERT_EQ(r.status, 0) << r.out;
    }
    std::ofstream(dev + "/ecu.conf") << "protocol = ccp\ninterface = can0\ncro = 600\ndto = 601\n"
                                        "byteorder = intel\ndaq_size = 2\nfirst_pid = 20\nevent_ms = 20\n"
                                        "mem = 2000 4 11223344\n";
    std::string out = dev + "/ecu.out";
    std::string cmd = "WOX_NAMESPACE=" + proc.ns() + " " + woxBuildPath("tools/ecu/wox-ecu") + " " + dev +
                      "/ecu.conf > " + out + " 2>&1";
    FILE* ecu = popen(cmd.c_str(), "w");
    ASSERT_NE(ecu, nullptr);
    ASSERT_TRUE(woxWaitUntil([&] { return readAll(out).find("ready") != std::string::npos; }, 10000)) << readAll(out);
    ASSERT_TRUE(proc.start());
    EXPECT_TRUE(proc.waitLog(provisioned ? "CCPMR: starting instance 0, 1 DAQs." : "CCPMR: starting instance 0, 20 DAQs.",
                             20000))
        << proc.logText();
    ASSERT_TRUE(proc.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 20000)) << proc.logText();
    Master m(port);
    ASSERT_EQ(m.connect()[0], 0xFF);
    // Status 5 means the configuration exchange is over. Counting commands earlier could catch the
    // master halfway through its lists.
    EXPECT_TRUE(woxWaitUntil([&] { return m.shortUpload(1, A(kStatus)) == Bytes{0xFF, 5}; }, 20000))
        << readAll(out) << proc.logText();
    int getDaqSize = 0;
    // Counts GET_DAQ_SIZE commands (code 14); the comparison adds 1 or 0. One per DAQ
    // configuration of the instance gives 1 when provisioned and 1 + 19 = 20 when not.
    for (const std::string& c : cros(readAll(out))) getDaqSize += c.rfind("14 ", 0) == 0;
    EXPECT_EQ(getDaqSize, provisioned ? 1 : 20) << readAll(out);
    fputs("quit\n", ecu);
    pclose(ecu);
    proc.postrun();
    proc.wait(15000);
  }
}

// XCP-master parameters for an active CAN instance and an active UDP instance, each
// with a slave waiting: the program presets and clears, but runs no instance.
TEST(EcuXcp, RealProgramInitialisesTheXcpMasterAndSendsNothing) {
  WoxProc proc;
  uint16_t port = freeUdpPort();
  proc.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
  proc.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
  const std::string dev = proc.deviceDir();

  {
    std::ofstream(dev + "/can.conf") << "protocol = xcp\ntransport = can\ninterface = can0\ncro = 640\ndto = 641\n"
                                        "daq_id = 0 650\nevent_ms = 10\nmem = 2000 4 11223344\n";
    // Port 0 lets the system choose a free port; the slave reports it in its ready line, and the
    // master's parameters are written only after that.
    std::ofstream(dev + "/udp.conf") << "protocol = xcp\ntransport = udp\nport = 0\nevent_ms = 10\n"
                                        "mem = 3000 2 beef\n";
  }
  const std::string canOut = dev + "/ecu-can.out", udpOut = dev + "/ecu-udp.out", dumpOut = dev + "/can.dump";
  const std::string ecu = woxBuildPath("tools/ecu/wox-ecu");
  // Standard input stays open (sleep) so that the slaves keep running.
  Bg canEcu(proc.ns(), "sh -c 'sleep 600 | " + ecu + " " + dev + "/can.conf'", canOut);
  // The inner sh -c is needed because Bg puts exec in front of the command, and exec cannot
  // replace the shell with a whole pipeline.
  Bg udpEcu(proc.ns(), "sh -c 'sleep 600 | " + ecu + " " + dev + "/udp.conf'", udpOut);
  Bg dump(proc.ns(), woxBuildPath("tools/canbus/wox-can") + " dump -i can0", dumpOut);
  ASSERT_TRUE(woxWaitUntil([&] { return readAll(canOut).find("ready") != std::string::npos; }, 10000)) << readAll(canOut);
  ASSERT_TRUE(woxWaitUntil([&] { return readAll(udpOut).find("ready port ") != std::string::npos; }, 10000));
  ASSERT_TRUE(woxWaitUntil([&] { return readAll(dumpOut).find("wox-can: listening") != std::string::npos; }, 10000));
  std::string udpText = readAll(udpOut);
  // 11 is the length of "ready port "; strtoul stops at the end of the line and gives 0 if no
  // number follows, which the next check catches.
  unsigned slavePort = (unsigned)strtoul(udpText.substr(udpText.find("ready port ") + 11).c_str(), nullptr, 10);
  ASSERT_GT(slavePort, 0u);

  std::string xml = "<VcData>\n";
  // Instance 0 gets the CAN transport and instance 1 UDP. The condition compares with 0 and the
  // test never writes SIMU8_1, so a false condition cannot be the reason for the silence.
  for (int i = 0; i < 2; i++) {
    param(xml, "CfgMat_XcpMr_ACTIVE", i, 1);
    param(xml, "CfgMat_XcpMr_TransportLayer", i, i == 0 ? 1 : 2);
    param(xml, "CfgMat_XcpMr_Cond_Adr", i, kSimuSig);
    param(xml, "CfgMat_XcpMr_Cond_size", i, 1);
    param(xml, "CfgMat_XcpMr_Cond_Op", i, 3);
    param(xml, "CfgMat_XcpMr_Cond_Val", i, 0);
  }
  param(xml, "CfgMat_XcpMr_CANINTF", 0, 0);
  param(xml, "CfgMat_XcpMr_CMD_CANID", 0, 0x640);
  param(xml, "CfgMat_XcpMr_CMDRET_CANID", 0, 0x641);
  param(xml, "CfgMat_XcpMr_UDP_ADDRESS", 1, 0x7F000001u);
  param(xml, "CfgMat_XcpMr_UDP_PORT", 1, slavePort);
  // DAQ configurations 0 and 1 belong to the instances of the same number; the other 30 name none.
  for (int k = 0; k < 32; k++) param(xml, "CfgMat_XcpMr_DAQ_MRID", k, k < 2 ? k : 255);
  for (int k = 0; k < 2; k++) {
    param(xml, "CfgMat_XcpMr_DAQ_ODT_NUM", k, 2);
    param(xml, "CfgMat_XcpMr_DAQ_EVT_CHAN", k, 1);
    param(xml, "CfgMat_XcpMr_DAQ_EVT_PRESC", k, 1);
  }
  param(xml, "CfgMat_XcpMr_DAQ_CANID", 0, 0x650);
  for (int c = 0; c < 2; c++) {
    param(xml, "CfgMat_XcpMr_CHAN_ADR", c, c == 0 ? 0x2000 : 0x3000);
    param(xml, "CfgMat_XcpMr_CHAN_SIZE", c, c == 0 ? 4 : 2);
    // Channel 0 (0x2000, 4 bytes) goes with the CAN instance and channel 1 (0x3000, 2 bytes) with
    // the UDP one, each matching the mem line of its slave.
    param(xml, "CfgMat_XcpMr_CHAN_DAQ", c, c);
    param(xml, "CfgMat_XcpMr_CHAN_TIMEOUT", c, 100);
    param(xml, "CfgMat_XcpMr_CHAN_DEFAULT", c, 0x5A5A);
  }
  for (int c = 2; c < 1000; c++) param(xml, "CfgMat_XcpMr_CHAN_DAQ", c, 255);
  xml += "</VcData>\n";
  {
    std::ofstream(dev + "/xcpmr.xml") << xml;
  }
  auto r = woxRunCommand(woxBuildPath("tools/vcdata/wox-vcdata") + " " + dev + "/xcpmr.xml " + dev + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;

  ASSERT_TRUE(proc.start());
  ASSERT_TRUE(proc.waitLog("Startup wox: took", 20000)) << proc.logText();
  ASSERT_TRUE(proc.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 5000)) << proc.logText();
  Master m(port);
  ASSERT_EQ(m.connect()[0], 0xFF);
  // Well past the first second and the conditions' gate, while the condition holds.
  usleep(2500000);
  // The reply is 0xFF followed by eight data bytes, all still zero; the clock below is checked in
  // the same way.
  EXPECT_EQ(m.shortUpload(8, A(kXcpStatus)), (Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.shortUpload(8, A(kXcpClock)), (Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The slave prints "CMD" for every command packet it receives, even one it answers with an
  // error, so a missing word means that none arrived.
  EXPECT_EQ(readAll(canOut).find("CMD"), std::string::npos) << "no XCP command on CAN: " << readAll(canOut);
  EXPECT_EQ(readAll(udpOut).find("CMD"), std::string::npos) << "no datagram: " << readAll(udpOut);
  EXPECT_TRUE(framesOn(readAll(dumpOut), "640").empty());
  EXPECT_EQ(proc.find("XCPMR"), -1) << proc.logText();
  EXPECT_EQ(proc.find("r_xcpmr"), -1);
  EXPECT_EQ(readAll(dev + "/kernel.log").find("inet add 127.0.0."), std::string::npos) << "no subnet added";
  // The watchers do see traffic: a frame on the bus, a datagram to the UDP slave.
  auto sent = woxRunCommand("WOX_NAMESPACE=" + proc.ns() + " " + woxBuildPath("tools/canbus/wox-can") +
                            " send can0 640#FD 2>&1");
  ASSERT_EQ(sent.status, 0) << sent.out;
  // Exactly one frame, the one sent here, which also confirms that none came late from the
  // program.
  EXPECT_TRUE(woxWaitUntil([&] { return framesOn(readAll(dumpOut), "640").size() == 1; }, 5000));
  EXPECT_TRUE(woxWaitUntil([&] { return readAll(canOut).find("CMD fd") != std::string::npos; }, 5000));
  {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)slavePort);
    // LEN 1 and CTR 0, both low byte first, then the one-byte packet 0xFD. The slave drops a
    // packet whose LEN is 0 or runs past the datagram.
    const uint8_t getStatus[5] = {1, 0, 0, 0, 0xFD};
    sendto(fd, getStatus, sizeof getStatus, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The socket may close before the reply comes, because the check below reads the slave's
    // printout and not the answer.
    close(fd);
  }
  EXPECT_TRUE(woxWaitUntil([&] { return readAll(udpOut).find("CMD fd") != std::string::npos; }, 5000));
  proc.postrun();
  proc.wait(15000);
}

}  // namespace
