// A mesh of real programs, one per network namespace of a test network (root, outside
// CI): each node's cfg:/eventcfg.xml names one trigger on every other node, so each
// node runs one event-channel list per peer. Reports
//   - the time from the start until every node's "meas pidstate" shows every peer
//     measuring,
//   - after holding the mesh: the ViviDiro no-data counts node 1 sees of every peer
//     (ryncom_gw_noDataCnt_1 with RYNCOM_DBG_PID_1 moved over XCP), the "reset
//     detected" and "offline" lines of all nodes, and whether every node still shows
//     every peer measuring,
//   - node 1's command ping round trips to each other node in turn (RYNCOM_DBG_PING_PID
//     moved over XCP, the maximum ryncom_dbg_ping_max seen), beside ICMP ping between
//     the same namespaces.
//
// usage: bench_evch_mesh [seconds to hold, default 3600] [nodes, default 16]
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/ryncom/tests/xcp_label.h"
#include "platform/testsupport/wox_net.h"
#include "platform/testsupport/wox_proc.h"

namespace {

constexpr uint16_t kXcpPort = 5555;
constexpr int kFirstPid = 11;

double nowS() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Xcp {
  std::unique_ptr<xcptest::Master> m;
  uint16_t pid = 0;
  bool read(const char* label, uint8_t n, uint32_t* v) {
    *v = xcplabel::read(*m, pid, label, n);
    return *v != 0xDEADBEEF;
  }
  bool write(const char* label, uint32_t v, uint8_t n) { return xcplabel::write(*m, pid, label, v, n); }
};

int measuringPeers(const WoxProc& w) {
  WoxCommandResult r = woxRunCommand("WOX_NAMESPACE=" + w.ns() + " WOX_DEVICE_DIR=" + w.deviceDir() + " " +
                                     woxBuildPath("tools/shellcmd/wox-shell") + " 0 meas pidstate 2>&1");
  int n = 0;
  for (size_t at = 0; (at = r.out.find("online -- measure is running", at)) != std::string::npos; at++) n++;
  return n;
}

// "rtt min/avg/max/mdev = 0.031/0.045/0.090/0.010 ms" -> max in ms, -1 when absent.
double icmpMax(WoxNet& net, int from, const std::string& to, double* avg) {
  WoxCommandResult r = net.run(from, "ping -q -n -c 100 -i 0.01 " + to + " 2>&1");
  size_t p = r.out.find("= ");
  double mn = -1, av = -1, mx = -1;
  if (p != std::string::npos && sscanf(r.out.c_str() + p + 2, "%lf/%lf/%lf", &mn, &av, &mx) == 3) {
    *avg = av;
    return mx;
  }
  *avg = -1;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int holdS = argc > 1 ? atoi(argv[1]) : 3600;
  int nodes = argc > 2 ? atoi(argv[2]) : 16;
  if (holdS < 0 || nodes < 2 || nodes > 60) {
    fprintf(stderr, "usage: %s [seconds >= 0] [nodes 2..60]\n", argv[0]);
    return 2;
  }
  if (getenv("WOX_BUILD_DIR") == nullptr) {
    // The bench sits in <build>/modules/channels.
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = '\0';
      std::string b(self);
      for (int i = 0; i < 3; i++) b = b.substr(0, b.rfind('/'));
      setenv("WOX_BUILD_DIR", b.c_str(), 1);
    }
  }
  std::vector<std::string> addrs;
  for (int i = 0; i < nodes; i++) addrs.push_back("10.0.1." + std::to_string(i + 1));
  WoxNet net(addrs);
  if (!net.ok()) {
    fprintf(stderr, "no test network: %s\n", net.error().c_str());
    return 2;
  }
  uint32_t trig = xcplabel::addr(0, "ryncom_version");  // a u16 every node publishes
  if (trig == 0) return 2;
  std::vector<std::unique_ptr<WoxProc>> w;
  double t0 = nowS();
  for (int i = 0; i < nodes; i++) {
    auto p = std::make_unique<WoxProc>(true);
    p->setEnv("WOX_RYNCOM_IFADDR", net.addr(i));
    p->setEnv("WOX_APPPARAM_IPV4", net.addr(i));
    p->setEnv("WOX_APPPARAM_PID", std::to_string(kFirstPid + i));
    p->setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(kXcpPort));
    p->setLauncher(net.launcher(i));
    std::string xml = "<?xml version=\"1.0\"?>\n<EventList>\n";
    int idx = 0;
    for (int j = 0; j < nodes; j++) {
      if (j == i) continue;
      char adr[16];
      snprintf(adr, sizeof adr, "%08X", ((uint32_t)(kFirstPid + j) << 24) | trig);
      xml += "<Event name=\"n" + std::to_string(kFirstPid + j) + "\" text=\"version\" evMeasChDelayTime=\"0\" "
             "severity=\"Info\" triggerEdge=\"both\" eventId=\"1\" idx=\"" + std::to_string(idx++) + "\">"
             "<triggerInput type=\"UINT16\" adr=\"" + adr + "\" mask=\"0\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" "
             "f=\"1\"/></Event>\n";
    }
    xml += "</EventList>\n";
    mkdir((p->deviceDir() + "/volumes").c_str(), 0755);
    mkdir((p->deviceDir() + "/volumes/cfg").c_str(), 0755);
    std::ofstream(p->deviceDir() + "/volumes/cfg/eventcfg.xml") << xml;
    if (!p->start()) {
      fprintf(stderr, "node %d did not start\n", i + 1);
      return 1;
    }
    w.push_back(std::move(p));
  }
  for (int i = 0; i < nodes; i++)
    if (!w[i]->waitLog("Eventlogging channel setup with " + std::to_string(nodes - 1) + "/50 events", 60000)) {
      fprintf(stderr, "node %d: no event channel setup\n%s\n", i + 1, w[i]->logText().c_str());
      return 1;
    }
  printf("%d nodes started, event channels set up after %.1f s\n", nodes, nowS() - t0);
  fflush(stdout);

  // Every node shows every peer measuring.
  double tAll = -1;
  while (nowS() - t0 < 300) {
    bool all = true;
    for (int i = 0; i < nodes && all; i++) all = measuringPeers(*w[i]) >= nodes - 1;
    if (all) {
      tAll = nowS() - t0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (tAll < 0)
    printf("not every peer measuring after 300 s\n");
  else
    printf("every node shows every peer measuring %.1f s after the start\n", tAll);
  fflush(stdout);

  // XCP to node 1 from inside its namespace, working page for ECU and XCP.
  Xcp x;
  x.pid = kFirstPid;
  int fd = net.socketIn(0, AF_INET, SOCK_DGRAM);
  if (fd < 0) {
    fprintf(stderr, "no socket in node 1's namespace\n");
    return 1;
  }
  x.m = std::make_unique<xcptest::Master>(fd, ntohl(inet_addr(net.addr(0).c_str())), kXcpPort);
  if (x.m->connect().size() != 8 || x.m->cmd({0xEB, 0x83, 0, 1}) != xcptest::Bytes{0xFF}) {
    fprintf(stderr, "XCP connect to node 1 failed\n");
    return 1;
  }

  // Hold the mesh.
  double holdEnd = nowS() + holdS;
  int lastReport = 0;
  while (nowS() < holdEnd) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& p : w) p->drainLog();
    int el = (int)(holdS - (holdEnd - nowS()));
    if (el / 60 != lastReport / 60) {
      printf("  held %d s\n", el);
      fflush(stdout);
    }
    lastReport = el;
  }
  for (auto& p : w) p->drainLog();
  int resets = 0, offline = 0;
  for (auto& p : w) {
    for (const WoxLogLine& l : p->log()) {
      resets += l.text.find("reset detected") != std::string::npos;
      offline += l.text.find("is detected offline") != std::string::npos;
    }
  }
  int stillAll = 0;
  for (auto& p : w) stillAll += measuringPeers(*p) >= nodes - 1;
  printf("after holding %d s: %d of %d nodes show every peer measuring; 'reset detected' lines %d, "
         "'detected offline' lines %d (all nodes)\n",
         holdS, stillAll, nodes, resets, offline);
  // Raster watchdog episodes (the summary line of each) and process watchdog expiries,
  // per node, with the raster of each episode.
  int episodes = 0, expiries = 0, nodesWithEpisodes = 0;
  std::string rasters;
  for (auto& p : w) {
    int mine = 0;
    for (const WoxLogLine& l : p->log()) {
      if (l.text.find("raster_watchdogTask(): Raster Watchdog semaphore exceeded for Idx") == std::string::npos) continue;
      mine++;
      size_t a = l.text.find('(', l.text.find("Idx ")), b = l.text.find(':', a);
      std::string name = a != std::string::npos && b != std::string::npos ? l.text.substr(a + 1, b - a - 1) : "?";
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (rasters.find(name) == std::string::npos) rasters += (rasters.empty() ? "" : ", ") + name;
    }
    episodes += mine;
    nodesWithEpisodes += mine > 0;
    std::string err = p->stderrText();
    for (size_t at = 0; (at = err.find("process watchdog expired", at)) != std::string::npos; at++) expiries++;
  }
  printf("raster watchdog episodes %d on %d of %d nodes (rasters: %s); process watchdog expiries %d\n", episodes,
         nodesWithEpisodes, nodes, rasters.empty() ? "none" : rasters.c_str(), expiries);

  printf("peer  no-data(node 1)  ping max [ms]  ICMP avg/max [ms]\n");
  for (int j = 1; j < nodes; j++) {
    int peer = kFirstPid + j;
    uint32_t noData = 0xFFFFFFFF;
    x.write("RYNCOM_DBG_PID_1", (uint32_t)peer, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    x.read("ryncom_gw_noDataCnt_1", 2, &noData);
    x.write("RYNCOM_DBG_PING_FREQ", 2, 1);
    x.write("RYNCOM_DBG_PING_PID", (uint32_t)peer, 2);
    uint32_t pingMax = 0, v = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the table fills
    for (int k = 0; k < 20; k++) {
      if (x.read("ryncom_dbg_ping_max", 2, &v) && v > pingMax) pingMax = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    x.write("RYNCOM_DBG_PING_PID", 0, 2);
    double avg = -1;
    double mx = icmpMax(net, 0, net.addr(j), &avg);
    printf("%4d  %15u  %13.1f  %.3f/%.3f\n", peer, noData, pingMax / 10.0, avg, mx);
    fflush(stdout);
  }
  x.write("RYNCOM_DBG_PID_1", 0, 2);
  x.m->cmd({0xEB, 0x83, 0, 0});
  for (auto& p : w) p->postrun();
  for (auto& p : w) p->wait(20000);
  return 0;
}
