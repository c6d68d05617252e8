// The camera session of the real program against the fake camera wox-gvcam, in a
// private network namespace: link 127.0.0.1/8, camera on 127.0.0.2.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "modules/warning/camera/camera.h"
#include "modules/warning/camera/tests/camtest.h"

using namespace camtest;
using xcptest::Master;

namespace {

// Fixture for the session tests. Its own Device serves tests that run the program once with the
// default link; tests that loop over cases or need another link build a local Device instead.
class Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string means the namespace was entered; any other text is the reason. Skipping in
    // SetUp keeps the test body from running, so no test touches the host's real network.
    std::string why = enterNetNamespace();
    if (!why.empty()) GTEST_SKIP() << "no private network namespace here: " << why;
  }
  std::string outFile(const char* name) { return dev.proc.deviceDir() + "/" + name; }
  Device dev;
};

// The commands from the session once it has control, in the order they came.
std::vector<std::pair<unsigned, unsigned>> writesAfterPrivilege(const std::vector<Cmd>& cmds) {
  // Yields (address, value) pairs, starting with the privilege request itself. The sequence
  // READMEM, WRITEREG CCP=1, WRITEREG SCP0=0, READREG gives {CCP,1}, {SCP0,0}: reads are dropped,
  // and so are writes before the first CCP write.
  std::vector<std::pair<unsigned, unsigned>> w;
  bool granted = false;
  for (const Cmd& c : cmds) {
    // Set before the test below, so that the CCP write is kept as the first entry. It marks that
    // the request was seen, not that the camera agreed to it.
    if (c.code == GVCP_WRITEREG_CMD && c.addr == GEV_REG_CCP) granted = true;
    if (granted && c.code == GVCP_WRITEREG_CMD) w.push_back({c.addr, c.value});
  }
  return w;
}

// State 2 shows before the configuration of its first cycle: a test that turns knobs
// waits until the first heartbeat has read the privilege.
bool waitConfigured(Master& m, const GvCam& cam) {
  // Each of the two waits has its own 8 s limit, so a failing call can take up to 16 s.
  if (!waitState(m, GEV_STATE_CONTROLLED, 8000)) return false;
  return woxWaitUntil(
      [&] {
        // The privilege request is a WRITEREG to the same address. Asking for READREG as well is
        // what tells the heartbeat from the request, and the heartbeat comes only after the
        // configuration writes.
        for (const Cmd& c : cam.commands())
          if (c.code == GVCP_READREG_CMD && c.addr == GEV_REG_CCP) return true;
        return false;
      },
      8000);
}

// One camera model with what the session must write to it and publish from it. The flag goes to
// the fake camera's -m option, and its fourth character also picks the row of gvcp_cameras.
struct ModelCase {
  const char* flag;
  const char* model;
  float temperature;
  // The temperature cut towards zero, not rounded: 45.7 gives 45 and -3.5 gives -3.
  int expectTemp;
  // Raw register words as they must go out. startStop is expected in both the acquisition stop and
  // the acquisition start register.
  unsigned frameRate, startStop, percentile;
};

TEST_F(Camera, FullPathForEachModel) {
  const ModelCase cases[] = {
      {"5260", "GV-5260FA-C", 45.7f, 45, 30000000, 0, 0x41700000},
      {"5263", "GV-5263FA-C", -3.5f, -3, 2467080, 1, 150},
  };
  for (const ModelCase& mc : cases) {
    SCOPED_TRACE(mc.model);
    // Declared before the camera, whose output file lies in the device's directory. Destruction
    // runs in reverse, so the camera goes first.
    Device d;
    GvCam cam({"-a", "127.0.0.2", "-m", mc.flag, "--stream", "-e", "temp " + std::to_string(mc.temperature)},
              d.proc.deviceDir() + "/cam.out");
    ASSERT_TRUE(cam.started()) << cam.output();
    ASSERT_TRUE(d.start()) << d.proc.logText();
    Master m(d.port);
    // 0xFF is the XCP positive response; anything else means that no signal could be read later
    // on.
    ASSERT_EQ(m.connect().at(0), 0xFF);
    ASSERT_TRUE(waitState(m, GEV_STATE_CONTROLLED, 8000)) << d.proc.logText() << cam.output();
    EXPECT_TRUE(d.proc.waitLog("gvcp_session_task(): found GigE Vision device WOX Vision GV-526xFA-C (sn. WX0001)", 2000));
    EXPECT_TRUE(d.proc.waitLog(std::string("gvcp_camCtrl_checkModel(): detected supported camera '") + mc.model + "'", 2000));
    EXPECT_TRUE(d.proc.waitLog("gvcp_session_task(): exclusive access granted", 2000));
    // Two heartbeats later temperature and exposure are published.
    ASSERT_TRUE(cam.waitOut("id 25 ", 5000)) << cam.output();
    // The signal is compared as an unsigned byte, so -3 has to become 0xFD (253) first; a plain
    // negative int would never match.
    EXPECT_TRUE(woxWaitUntil([&] { return readSignal(m, CAM_SIG(GEV_temperature), 1) == (uint8_t)(int8_t)mc.expectTemp; }, 3000));
    EXPECT_EQ(readText(m, CAM_SIG(GEV_device_manuf_name), 32), "WOX Vision");
    EXPECT_EQ(readText(m, CAM_SIG(GEV_device_model_name), 32), "GV-526xFA-C");
    EXPECT_EQ(readText(m, CAM_SIG(GEV_device_sernum), 16), "WX0001");

    std::vector<Cmd> cmds = cam.commands();
    // Guards the fixed indexes below: with a refused probe the privilege request sits at index 4.
    ASSERT_GE(cmds.size(), 8u);
    // Request ids run one up from 1; discovery, the probe and the version read go to the
    // limited broadcast, which the camera takes on its broadcast socket.
    for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(cmds[i].id, i + 1) << i;
    EXPECT_EQ(cmds[0].code, (unsigned)GVCP_DISCOVERY_CMD);
    // The fourth character of the flag selects the table row: "5260" gives row 0, "5263" gives row
    // 1.
    const gvcp_camInfo_t& info = gvcp_cameras[mc.flag[3] == '0' ? 0 : 1].info;
    // Index of the probe that the camera accepts: 1 for the first row, 2 when the first row's
    // probe was refused before it. All later positions are counted from here.
    size_t at = 1;
    if (info.versionAddr != gvcp_cameras[0].info.versionAddr) {
      // the GV-5263FA-C refuses the first row's probe (invalid address) silently
      EXPECT_EQ(cmds[at].addr, gvcp_cameras[0].info.versionAddr);
      at++;
    }
    EXPECT_EQ(cmds[at].code, (unsigned)GVCP_READMEM_CMD);
    EXPECT_EQ(cmds[at].addr, info.versionAddr);
    EXPECT_EQ(cmds[at + 1].addr, info.versionAddr);  // the version read
    EXPECT_EQ(cmds[at + 2].code, (unsigned)GVCP_WRITEREG_CMD);
    EXPECT_EQ(cmds[at + 2].addr, (unsigned)GEV_REG_CCP);
    // find() gives -1 for a text that is not in the log. The refused probe is part of the normal
    // search and must not leave an error line.
    EXPECT_EQ(d.proc.find("gvcp_usr_readMem16(): ACK error"), -1);

    const std::vector<std::pair<unsigned, unsigned>> want = {
        {GEV_REG_CCP, 1},
        {GEV_REG_SCP0, 0},
        {info.acqStopReg, mc.startStop},
        {GEV_REG_HEARTBEAT_TIMEOUT, 6000},
        {info.widthReg, 1600},
        {info.heightReg, 964},
        {info.xOffsetReg, 168},
        {info.yOffsetReg, 128},
        {info.acqModeReg, 2},
        {info.frameRateReg, mc.frameRate},
        {info.exposureModeReg, 2},
        {info.exposurePercentileReg, mc.percentile},
        {info.exposureTargetReg, 180},
        {GEV_REG_SCDA0, 0x7F000001},
        {GEV_REG_SCPS0, 0x732},
        {GEV_REG_SCP0, 0xF0E2},
        {info.acqStartReg, mc.startStop},
    };
    EXPECT_EQ(writesAfterPrivilege(cmds), want);
    // Then once a second: privilege, temperature, exposure.
    size_t first = at + 2 + want.size();
    ASSERT_GE(cmds.size(), first + 3);
    EXPECT_EQ(cmds[first].code, (unsigned)GVCP_READREG_CMD);
    EXPECT_EQ(cmds[first].addr, (unsigned)GEV_REG_CCP);
    EXPECT_EQ(cmds[first + 1].addr, info.temperatureReg);
    EXPECT_EQ(cmds[first + 2].addr, info.exposureTimeReg);
    // Only the adopted camera is talked to from then on.
    for (size_t i = at + 2; i < cmds.size(); i++) EXPECT_EQ(cmds[i].from, "127.0.0.1:3956");
  }
}

// tshark's GVCP dissector reads the exchange on lo: the search goes to the limited
// broadcast, everything from the privilege request on to the camera alone.
TEST_F(Camera, ExchangeDecodesAsGvcp) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  std::string pcap = outFile("cap.pcapng"), err = outFile("tshark.err");
  // The capture runs as a child, with its messages sent to a file so that the test can see when it
  // is ready.
  pid_t ts = fork();
  if (ts == 0) {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("tshark", "tshark", "-i", "lo", "-f", "udp port 3956", "-w", pcap.c_str(), "-q", (char*)nullptr);
    // Reached only if tshark could not be run. _exit leaves at once, so the child does not go on
    // as a second copy of the test program.
    _exit(127);
  }
  auto tsErr = [&] { return woxRunCommand("cat " + err).out; };
  // The capture must be live before the program starts. If the discovery were missed, the first
  // captured id would be 2 and the count from 1 below would fail.
  ASSERT_TRUE(woxWaitUntil([&] { return tsErr().find("Capturing on") != std::string::npos; }, 15000)) << tsErr();
  GvCam cam({"-m", "5263", "--stream"}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(dev.start());
  Master m(dev.port);
  m.connect();
  ASSERT_TRUE(waitState(m, GEV_STATE_CONTROLLED, 8000));
  // This model uses ids 1 to 4 for the search and 5 to 21 for the writes, then 22 to 24 and 25 to
  // 27 for two heartbeats. Id 28 opens the third one and is the source of the minimum of 28
  // checked below.
  ASSERT_TRUE(cam.waitOut("id 28 ", 6000));
  dev.proc.postrun();
  dev.proc.wait(15000);
  // Leaves the capture time to take in the last packets. SIGINT then ends tshark in the ordinary
  // way, with its file closed, and waitpid makes sure of that before the file is read.
  usleep(300000);
  kill(ts, SIGINT);
  waitpid(ts, nullptr, 0);

  WoxCommandResult bad = woxRunCommand("tshark -r " + pcap + " -Y '_ws.malformed || _ws.expert.severity >= warning' 2>/dev/null");
  EXPECT_EQ(bad.out, "") << "every byte decodes";
  WoxCommandResult r = woxRunCommand("tshark -r " + pcap +
                                     " -Y 'gvcp && ip.src==127.0.0.1 && udp.srcport==3956 && !(ip.dst==127.0.0.1)'"
                                     " -T fields -e ip.dst -e gvcp.cmd.command -e gvcp.cmd.req_id 2>/dev/null");
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::string dst, code, id;
  std::vector<std::string> dsts;
  std::vector<unsigned> codes;
  unsigned n = 0;
  while (lines >> dst >> code >> id) {
    n++;
    // Base 0 lets strtoul take the field in hexadecimal with 0x or in decimal.
    EXPECT_EQ(strtoul(id.c_str(), nullptr, 0), n) << "request ids run one up";
    dsts.push_back(dst);
    codes.push_back((unsigned)strtoul(code.c_str(), nullptr, 0));
  }
  ASSERT_GE(n, 28u) << r.out;
  // discovery, the refused first-row probe, the probe and the version read
  const std::vector<unsigned> search = {GVCP_DISCOVERY_CMD, GVCP_READMEM_CMD, GVCP_READMEM_CMD, GVCP_READMEM_CMD};
  EXPECT_EQ(std::vector<unsigned>(codes.begin(), codes.begin() + 4), search);
  for (size_t i = 0; i < dsts.size(); i++) EXPECT_EQ(dsts[i], i < 4 ? "255.255.255.255" : "127.0.0.2") << i;
  std::vector<Cmd> seen = cam.commands();
  // The camera's own list must be at least as long as the capture, or the comparison below would
  // read past its end.
  ASSERT_GE(seen.size(), codes.size());
  for (size_t i = 0; i < codes.size(); i++) EXPECT_EQ(seen[i].code, codes[i]) << i;
}

TEST_F(Camera, FixedExposureIsScaledOnTheGv5263) {
  // The register on this model takes 74 counts for each unit of the parameter: 100 * 74 = 7400 is
  // written, while the published exposure comes back as 100.
  uint16_t fixTime = 100;
  // Written before the program starts, so that the first configuration already works with the
  // fixed time.
  ASSERT_TRUE(provisionWith(dev.proc.deviceDir(), offsetof(seram_dataPage_t, GEV_AUTOEXP_FIXTIME), &fixTime, 2));
  GvCam cam({"-m", "5263", "--stream"}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(dev.start()) << dev.proc.logText();
  Master m(dev.port);
  m.connect();
  ASSERT_TRUE(waitState(m, GEV_STATE_CONTROLLED, 8000)) << cam.output();
  EXPECT_TRUE(woxWaitUntil([&] { return readSignal(m, CAM_SIG(GEV_exposure), 4) == 100; }, 4000)) << cam.output();
  auto w = writesAfterPrivilege(cam.commands());
  bool fixed = false;
  for (auto& p : w) {
    EXPECT_NE(p.first, gvcp_cameras[1].info.exposureModeReg) << "no automatic exposure";
    // The last write to the register decides, and the flag stays false if there was none.
    if (p.first == gvcp_cameras[1].info.exposureTimeReg) fixed = p.second == 7400;
  }
  EXPECT_TRUE(fixed) << cam.output();
}

// Each fall-back: the knob, the line it gives and the state it leads to.
struct FallBack {
  const char* what;
  std::vector<std::string> startKnobs;  // given before the program starts
  std::vector<std::string> knobs;       // given once the camera is controlled
  const char* line;
  long long state;
};

TEST_F(Camera, FallBacks) {
  // The status knob on A00 appears twice with different effects. Given before the start it meets
  // the privilege request; given once the camera is controlled it meets the heartbeat, which reads
  // the same register. That is why start knobs and later knobs are kept apart.
  const FallBack cases[] = {
      {"heartbeat not acknowledged", {}, {"drop every"}, "gvcp_session_task(): device failed to acknowledge heartbeat", 0},
      {"privilege lost", {}, {"lose deny"}, "gvcp_session_task(): exclusive access lost", 0},
      {"heartbeat refused", {}, {"status A00 8001"}, "gvcp_session_task(): device rejected heartbeat read request (status: 0x8001)", 2},
      {"privilege refused", {"status A00 8006"}, {}, "gvcp_session_task(): device rejected request for exclusive access", 0},
      {"privilege not acknowledged", {"dropreg A00"}, {}, "gvcp_session_task(): device failed to aknowledge access request", 0},
      {"height refused", {"status 80014400 8003"}, {}, "gvcp_camCtrl_setup(): failed to configure image height", 1},
      {"start refused", {"status 8001CC00 8003"}, {}, "gvcp_session_task(): failed to start acquisition", 1},
      {"version read refused", {"memfail 2"}, {}, "gvcp_camCtrl_checkVersion(): failed to read camera firmware version", 2},
  };
  for (const FallBack& fb : cases) {
    SCOPED_TRACE(fb.what);
    // A fresh program and camera for each case, so that a knob or a session state from one case
    // cannot reach the next.
    Device d;
    std::vector<std::string> args = {"--stream"};
    for (auto& k : fb.startKnobs) {
      args.push_back("-e");
      args.push_back(k);
    }
    GvCam cam(args, d.proc.deviceDir() + "/cam.out");
    ASSERT_TRUE(cam.started());
    ASSERT_TRUE(d.start()) << d.proc.logText();
    Master m(d.port);
    m.connect();
    // Only cases with later knobs wait for the configuration. Those with start knobs may never get
    // that far, and waiting would fail them.
    if (!fb.knobs.empty()) {
      ASSERT_TRUE(waitConfigured(m, cam)) << cam.output();
      for (auto& k : fb.knobs) cam.knob(k);
    }
    EXPECT_TRUE(d.proc.waitLog(fb.line, 8000)) << d.proc.logText();
    // These two faults are reported on two levels, by the function that met them and by its
    // caller. The first letter of the case name picks the second line to look for.
    if (std::string(fb.what) == "height refused" || std::string(fb.what) == "start refused") {
      EXPECT_TRUE(d.proc.waitLog(fb.what[0] == 'h' ? "gvcp_session_task(): failed to configure camera"
                                                   : "gvcp_camCtrl_start(): failed to start acquisition", 2000));
    }
    // The state the fall-back leads to is held (or passed through) right after the line.
    EXPECT_TRUE(woxWaitUntil([&] { return readSignal(m, CAM_SIG(GEV_sessionState), 4) == fb.state; }, 4000))
        << readSignal(m, CAM_SIG(GEV_sessionState), 4);
    // When control is lost or the heartbeat is refused, old measurements must not stay visible:
    // temperature goes to -128 and exposure to 0, the values the conversions also give for NaN.
    // The two cases that fail at the privilege request are left out.
    if (fb.state == 0 || std::string(fb.what) == "heartbeat refused") {
      if (std::string(fb.what) != "privilege refused" && std::string(fb.what) != "privilege not acknowledged") {
        EXPECT_EQ(readSignal(m, CAM_SIG(GEV_temperature), 1), 0x80);  // -128
        EXPECT_EQ(readSignal(m, CAM_SIG(GEV_exposure), 4), 0);
      }
    }
  }
}

TEST_F(Camera, StableStreamOnControlSkipsTheConfiguration) {
  // Without the stream watcher the monitor has no record: the stream counts as stable.
  GvCam cam({}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(dev.start());
  EXPECT_TRUE(dev.proc.waitLog("gvsp_meas_ini(): failed to open message queue", 2000));
  Master m(dev.port);
  m.connect();
  ASSERT_TRUE(waitState(m, GEV_STATE_CONTROLLED, 8000));
  EXPECT_TRUE(dev.proc.waitLog("gvcp_session_task(): stable video stream detected, bypass camera (re)configuration", 3000));
  auto w = writesAfterPrivilege(cam.commands());
  // A full configuration would show 17 writes here.
  ASSERT_EQ(w.size(), 1u) << cam.output();  // only the privilege
  EXPECT_EQ(readSignal(m, CAM_SIG(gvsp_linkUp), 1), 0);
}

TEST_F(Camera, UnknownModelEndsTheSession) {
  GvCam cam({"-n", "GV-9999XX-C"}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(dev.start());
  Master m(dev.port);
  m.connect();
  // The model check is repeated three times before the session gives up, and each retry has its
  // own log line to wait for.
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(dev.proc.waitLog("gvcp_session_task(): camera model unknown, retry " + std::to_string(i), 6000));
  EXPECT_TRUE(dev.proc.waitLog("gvcp_session_task(): camera model unknown!", 6000));
  EXPECT_TRUE(waitState(m, GEV_STATE_UNKNOWN_MODEL, 2000));
  size_t n = cam.commands().size();
  // Longer than the one-second heartbeat period, so a session still at work would have sent
  // something by now.
  usleep(1500 * 1000);
  EXPECT_EQ(cam.commands().size(), n) << "the session task is suspended";
  for (const Cmd& c : cam.commands()) {
    EXPECT_EQ(c.code, (unsigned)GVCP_DISCOVERY_CMD);  // nothing ever probes the camera
  }
}

TEST_F(Camera, ForgedDiscoveryOutsideTheLinkIsNotAdopted) {
  // A camera that names an address outside 127.0.0.0/8 in its discovery answer.
  Device d("255.255.255.0");
  GvCam cam({"-a", "127.0.1.2"}, d.proc.deviceDir() + "/cam.out");
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(d.start());
  EXPECT_TRUE(d.proc.waitLog("gvcp_session_task(): camera address 127.0.1.2 is outside the camera link, not adopted", 5000));
  Master m(d.port);
  m.connect();
  // Gives a wrongly adopted camera time to show up as a state other than 0 or as a command other
  // than discovery.
  usleep(1200 * 1000);
  EXPECT_EQ(readSignal(m, CAM_SIG(GEV_sessionState), 4), 0);
  EXPECT_EQ(d.proc.find("camera model unknown"), -1);
  for (const Cmd& c : cam.commands()) EXPECT_EQ(c.code, (unsigned)GVCP_DISCOVERY_CMD);
}

// Cut and foreign acknowledges are counted and the camera stays controlled.
TEST_F(Camera, BadAcknowledgesAreCountedAndIgnored) {
  GvCam cam({"--stream"}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(dev.start());
  Master m(dev.port);
  m.connect();
  ASSERT_TRUE(waitConfigured(m, cam)) << cam.output();
  // The counter may have moved before, so the test checks the increase and not the total.
  long long before = readSignal(m, CAM_SIG(gvcp_net_unexpected), 4);
  for (const char* k : {"short", "foreign", "badid"}) {
    cam.knob(k);
    // One heartbeat a second means that at least one command falls into each pause and meets the
    // knob. More than one may be hit, hence the lower bound of three.
    usleep(1500000);
  }
  EXPECT_GE(readSignal(m, CAM_SIG(gvcp_net_unexpected), 4), before + 3);
  EXPECT_EQ(readSignal(m, CAM_SIG(GEV_sessionState), 4), GEV_STATE_CONTROLLED);
  EXPECT_TRUE(dev.proc.running());
}

TEST_F(Camera, ResetParameterSendsOneResetPerRisingEdge) {
  GvCam cam({"--stream"}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(dev.start());
  Master m(dev.port);
  m.connect();
  ASSERT_TRUE(waitConfigured(m, cam)) << cam.output();
  // Must come before the downloads, which are meant to change the page the program is working
  // with.
  ASSERT_EQ(m.cmd({0xEB, 0x83, 0, 1}), (xcptest::Bytes{0xFF}));  // working page active
  ASSERT_EQ(m.shortDownload(CAM_REF(GEV_RESET), {1}), (xcptest::Bytes{0xFF}));
  EXPECT_TRUE(cam.waitOut("reset 1", 4000));
  // Spans at least two one-second cycles with the parameter still at 1. After that, a 10 ms look
  // at the output is enough to show that no second reset came.
  usleep(2500 * 1000);
  EXPECT_FALSE(cam.waitOut("reset 2", 10)) << "staying 1 sends nothing more";
  ASSERT_EQ(m.shortDownload(CAM_REF(GEV_RESET), {0}), (xcptest::Bytes{0xFF}));
  // The 0 has to last for a whole session cycle. If 1 came back sooner, the session could miss the
  // 0 and see no new rising edge.
  usleep(1500 * 1000);
  ASSERT_EQ(m.shortDownload(CAM_REF(GEV_RESET), {1}), (xcptest::Bytes{0xFF}));
  EXPECT_TRUE(cam.waitOut("reset 2", 4000));
}

TEST_F(Camera, StreamRecordsBecomeSignals) {
  // Both knobs are set before the program runs, so the first record already carries them. 0x8980
  // has four bits set (15, 11, 8 and 7), and the four error flags below must all read 1.
  GvCam cam({"--stream", "-e", "vdma 0x8980", "-e", "macsent 0x1234"}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(dev.start());
  Master m(dev.port);
  m.connect();
  EXPECT_TRUE(woxWaitUntil([&] { return readSignal(m, CAM_SIG(gvsp_linkUp), 1) == 1; }, 3000));
  EXPECT_EQ(readSignal(m, CAM_SIG(gvsp_VDMASR), 4), 0x8980);
  EXPECT_EQ(readSignal(m, CAM_SIG(gvsp_VDMA_SOFEarly), 1), 1);
  EXPECT_EQ(readSignal(m, CAM_SIG(gvsp_VDMA_EOLEarly), 1), 1);
  EXPECT_EQ(readSignal(m, CAM_SIG(gvsp_VDMA_SOFLate), 1), 1);
  EXPECT_EQ(readSignal(m, CAM_SIG(gvsp_VDMA_EOLLate), 1), 1);
  // The second byte of packMon1 holds only the low byte of the count: 0x1234 shows as 0x34.
  EXPECT_EQ((readSignal(m, CAM_SIG(packMon1), 4) >> 8) & 0xFF, 0x34);
  // Once the session has started the acquisition the stream is stable.
  ASSERT_TRUE(waitConfigured(m, cam)) << cam.output();
  // 0 stands for a stable stream here.
  EXPECT_TRUE(woxWaitUntil([&] { return readSignal(m, CAM_SIG(GEV_streamState), 4) == 0; }, 3000));
  cam.knob("link down");
  EXPECT_TRUE(woxWaitUntil([&] { return readSignal(m, CAM_SIG(gvsp_linkUp), 1) == 0; }, 3000));
  // A short record is refused, the values stay.
  cam.knob("shortrec");
  EXPECT_TRUE(dev.proc.waitLog("gvsp_meas_task(): record of 40 bytes ignored (expected 84)", 3000));
  // The refused record must not have been taken over in part, so the value from the last full
  // record is still there.
  EXPECT_EQ(readSignal(m, CAM_SIG(gvsp_VDMASR), 4), 0x8980);
}

TEST_F(Camera, ShutdownKeepsControlUntilTheHeartbeatTimesOut) {
  GvCam cam({"--stream"}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  ASSERT_TRUE(dev.start());
  Master m(dev.port);
  m.connect();
  ASSERT_TRUE(waitConfigured(m, cam)) << cam.output();
  ASSERT_TRUE(dev.proc.postrun());
  // Waits for the end of the process and expects exit code 0, so from here on nothing can refresh
  // the camera's heartbeat.
  EXPECT_EQ(dev.proc.wait(15000), 0);
  EXPECT_FALSE(cam.waitOut("privilege released", 10));
  // The session raised the heartbeat time-out to 6 s; then the camera drops control.
  EXPECT_TRUE(cam.waitOut("privilege dropped (heartbeat time-out)", 12000)) << cam.output();
}

// True if the shell finds the tool. The tests that need an outside tool use it to skip instead of
// fail.
bool have(const char* tool) { return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A standard GigE Vision client: it sees the camera, is refused while the session
// holds control, and after the session's end and the heartbeat time-out reads what the
// session configured.
TEST_F(Camera, StandardClientSeesTheConfiguredCamera) {
  if (!have("arv-tool-0.8")) GTEST_SKIP() << "arv-tool-0.8 (aravis-tools-cli) is not installed";
  GvCam cam({"--stream"}, outFile("cam.out"));
  ASSERT_TRUE(cam.started());
  // Done before the program starts, to show that the camera can be found by a client that knows
  // nothing of the session.
  EXPECT_NE(woxRunCommand("timeout 20 arv-tool-0.8 2>&1").out.find("WOX Vision-GV-526xFA-C-WX0001 (127.0.0.2)"),
            std::string::npos);
  ASSERT_TRUE(dev.start());
  Master m(dev.port);
  m.connect();
  ASSERT_TRUE(waitConfigured(m, cam)) << cam.output();
  // What the tool prints is not used: the proof of the refusal is the camera's own "denied id"
  // line.
  woxRunCommand("timeout 20 arv-tool-0.8 -a 127.0.0.2 control 'R[0x80014000]' 2>&1");
  EXPECT_TRUE(cam.waitOut("denied id", 2000)) << cam.output();
  ASSERT_TRUE(dev.proc.postrun());
  ASSERT_EQ(dev.proc.wait(15000), 0);
  // The client gets access only after the camera has dropped the old control, so this wait must
  // come before the read.
  ASSERT_TRUE(cam.waitOut("privilege dropped (heartbeat time-out)", 12000));
  // The two registers hold what the session wrote: the width 1600 is 0x640, and 0x0D00 is SCP0
  // with 0xF0E2.
  std::string out = woxRunCommand("timeout 20 arv-tool-0.8 -a 127.0.0.2 control 'R[0x80014000]' 'R[0x0D00]' 2>&1").out;
  EXPECT_NE(out.find("R[0x80014000] = 0x00000640"), std::string::npos) << out;
  EXPECT_NE(out.find("R[0x00000d00] = 0x0000f0e2"), std::string::npos) << out;
}

TEST_F(Camera, AravisFakeCameraIsAnUnknownModel) {
  if (!have("arv-fake-gv-camera-0.8")) GTEST_SKIP() << "arv-fake-gv-camera-0.8 (aravis-tools) is not installed";
  pid_t fake = fork();
  if (fake == 0) {
    int fd = open(outFile("arvfake.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("arv-fake-gv-camera-0.8", "arv-fake-gv-camera-0.8", "-i", "127.0.0.2", (char*)nullptr);
    _exit(127);
  }
  // Time for the child to start and open its socket before the program sends its first discovery.
  usleep(500000);
  ASSERT_TRUE(dev.start());
  Master m(dev.port);
  m.connect();
  EXPECT_TRUE(dev.proc.waitLog("gvcp_session_task(): found GigE Vision device Aravis Fake (sn. GV01)", 5000));
  EXPECT_TRUE(dev.proc.waitLog("gvcp_session_task(): camera model unknown, retry 3", 8000));
  EXPECT_TRUE(dev.proc.waitLog("gvcp_session_task(): camera model unknown!", 4000));
  EXPECT_TRUE(waitState(m, GEV_STATE_UNKNOWN_MODEL, 2000));
  int st = 0;
  // With WNOHANG, waitpid gives 0 while the child still runs and its process id once it has ended.
  EXPECT_EQ(waitpid(fake, &st, WNOHANG), 0) << "the peer is still running: nothing probed it";
  kill(fake, SIGTERM);
  waitpid(fake, nullptr, 0);
}

}  // namespace
