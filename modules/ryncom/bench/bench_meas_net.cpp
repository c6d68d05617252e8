// What the measurement paths carry between two network namespaces on one bridge (veth
// pairs), beside iperf3 over the same pair in the same run:
//
//   lossless: n lists at raster 0 (1 ms), each slot 1464 bytes (a raw group of 1460),
//             served by the program in host 0 to the test peer in host 1, whose DK
//             channel is read by dk_sum (a reader in C, bench/dk_sum.c) or, with the
//             consumer "python", by the peer itself; slots/s and MB/s over the last
//             seconds, the node's data loss count and watchdog lines of the send rasters
//   fill:     60 newest-value lists of 8-byte slots at raster 3: mean bytes per data
//             datagram the peer receives
//
// usage: bench_meas_net [seconds per run, default 7] [list counts, default 1,4,8,16]
//                       [consumer: c (default), python or both]
// (needs network namespaces: root, or unprivileged user namespaces)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/ryncom/tests/peer_script.h"
#include "platform/testsupport/wox_net.h"
#include "platform/testsupport/wox_proc.h"

using namespace peerscript;

namespace {

long long num(const std::string& line, const std::string& key) {
  size_t p = line.find("\"" + key + "\": ");
  return p == std::string::npos ? -1 : atoll(line.c_str() + p + key.size() + 4);
}
double numf(const std::string& line, const std::string& key) {
  size_t p = line.find("\"" + key + "\": ");
  return p == std::string::npos ? -1 : atof(line.c_str() + p + key.size() + 4);
}
std::vector<std::string> lines(const std::string& file, const std::string& ev) {
  WoxCommandResult r = woxRunCommand("cat " + file);
  std::vector<std::string> v;
  std::istringstream in(r.out);
  std::string l;
  while (std::getline(in, l))
    if (l.find("\"ev\": \"" + ev + "\"") != std::string::npos) v.push_back(l);
  return v;
}

struct Run {
  WoxNet* net;
  WoxProc node;
  std::string peerOut;
  bool start(int n) {
    node.setEnv("WOX_RYNCOM_IFADDR", net->addr(0));
    node.setEnv("WOX_APPPARAM_IPV4", net->addr(0));
    node.setEnv("WOX_APPPARAM_PID", "5");
    node.setLauncher(net->launcher(0));
    if (!node.start() || !node.waitLog("Startup wox: took", 30000)) return false;
    peerOut = node.deviceDir() + "/peer" + std::to_string(n) + ".jsonl";
    return true;
  }
  // sum: "" none, "python" the peer sums its DK channel, "c" dk_sum reads it.
  void peer(const std::string& script, double seconds, const std::string& sum) {
    std::string cmd = "python3 -u " + woxSourcePath("platform/testsupport/bc2_peer.py") + " --addr " + net->addr(1) +
                      " --pid 9 --seconds " + std::to_string(seconds) + " --target 5 --answer-open" +
                      (sum == "python" ? " --sum-data" : "") +
                      (sum == "c" ? " --dk-sum " + (getenv("BENCH_DK_SUM") ? std::string(getenv("BENCH_DK_SUM")) : woxBuildPath("modules/ryncom/dk_sum")) : "") + " --script '" +
                      script + "'";
    pid_t p = net->spawn(1, cmd, peerOut);
    woxWaitUntil([&] { return p <= 0 || waitpid(p, nullptr, WNOHANG) != 0; }, (int)(seconds * 1000) + 5000);
  }
  ~Run() {
    if (node.running()) {
      node.postrun();
      node.wait(10000);
    }
  }
};

double iperf(WoxNet& net, double seconds) {
  std::string out = "/tmp/bench_meas_net_iperf_" + std::to_string(getpid());
  net.spawn(1, "iperf3 -s -1 -B " + net.addr(1), out);
  usleep(500000);
  WoxCommandResult r =
      net.run(0, "iperf3 -c " + net.addr(1) + " -B " + net.addr(0) + " -t " + std::to_string((int)seconds) + " -f m");
  // The receiver's line: "... 1.23 GBytes  10.5 Gbits/sec  receiver" or Mbits.
  double mbit = -1;
  std::istringstream in(r.out);
  std::string l;
  while (std::getline(in, l)) {
    if (l.find("receiver") == std::string::npos) continue;
    size_t p = l.find("bits/sec");
    if (p == std::string::npos) continue;
    size_t b = l.rfind(' ', p - 3);
    mbit = atof(l.c_str() + b + 1);
    if (l[p - 1] == 'G') mbit *= 1000;
  }
  unlink(out.c_str());
  return mbit / 8;  // MB/s
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? atof(argv[1]) : 7;
  WoxNet net({"10.0.0.5", "10.0.0.7"});
  if (!net.ok()) {
    printf("skipped: no test network: %s\n", net.error().c_str());
    return 0;
  }
  meascalinfo_init();
  const meascalinfo_t* arr = meascalinfo_getInfo("CfgMat_CanIn_Ch_data_format");  // 2000 bytes
  uint32_t addr = arr != nullptr ? arr->pAdr : 0x64;
  double ip = iperf(net, secs);
  printf("iperf3 TCP over the veth pair: %.1f MB/s\n", ip);

  std::vector<int> counts = {1, 4, 8, 16};
  if (argc > 2) {
    counts.clear();
    for (std::istringstream in(argv[2]); in.good();) {
      std::string c;
      std::getline(in, c, ',');
      if (!c.empty()) counts.push_back(atoi(c.c_str()));
    }
  }
  std::string which = argc > 3 ? argv[3] : "c";
  std::vector<std::string> consumers;
  if (which == "both")
    consumers = {"c", "python"};
  else
    consumers = {which};
  int run = 0;
  for (const std::string& consumer : consumers)
  for (int n : counts) {
    Run r{&net, {}, {}};
    if (!r.start(run++)) {
      printf("node did not start: %s\n", r.node.logText().c_str());
      return 1;
    }
    std::string words = hex32(1460) + hex32(addr) + hex32(0) + hex32(0);
    std::string req = hex16(0) + hex16(1) + hex16(1464) + hex16(16) + hex16(512) + hex16(1) + words;
    std::string script = "[" + waitOp(300);
    for (int i = 0; i < n; i++) script += "," + sendOp(0x0500, 0x100 + i, 0, req);
    // The lists end before the peer does, so no slot is lost for want of a reader.
    script += "," + waitOp((int)(secs * 1000) - 500) + "," + sendOp(0x0504, 0, 0, "") + "," + waitOp(300) + "]";
    r.peer(script, secs + 1, consumer);
    auto sums = lines(r.peerOut, "datasum");
    // Rate once every list runs (the first two seconds left out).
    // The window ends two reports before the last: the lists are killed 0.8 s before
    // the peer ends.
    if (sums.size() < 6) {
      printf("lossless %2d lists (%s reader): too few reports\n%s\n", n, consumer.c_str(),
             woxRunCommand("grep -v frame " + r.peerOut + " | tail -20").out.c_str());
      continue;
    }
    const std::string& a = sums[2];
    const std::string& b = sums[sums.size() - 3];
    double dt = numf(b, "t") - numf(a, "t");
    double slots = (num(b, "frames") - num(a, "frames")) / dt;
    double mb = (num(b, "bytes") - num(a, "bytes")) / dt / 1e6;
    r.node.waitLog("no such line: reads the whole log so far", 1500);
    std::string log = r.node.logText();
    size_t lp = log.rfind("data loss update: loss count :");
    long long loss = lp == std::string::npos ? 0 : atoll(log.c_str() + lp + 30);
    if (getenv("BENCH_MEAS_NET_LOG") != nullptr) printf("%s\n", log.c_str());
    int wd = 0;
    for (size_t p = log.find("rEthSend"); p != std::string::npos; p = log.find("rEthSend", p + 1)) wd++;
    printf("lossless %3d lists (%s reader): %8.0f slots/s %7.2f MB/s (%.1f%% of iperf3), backwards %lld, gaps %lld, "
           "node losses %lld, send-raster log lines %d\n",
           n, consumer.c_str(), slots, mb, ip > 0 ? 100.0 * mb / ip : 0.0, num(b, "backwards"), num(b, "gaps"), loss,
           wd);
  }

  {
    Run r{&net, {}, {}};
    if (!r.start(run++)) return 1;
    uint32_t a = meascalinfo_getInfo("ts_glcnt") != nullptr ? meascalinfo_getInfo("ts_glcnt")->pAdr : 0x40000;
    std::string words = hex32(0xFFFFFFFC) + hex32(a) + hex32(0) + hex32(0);
    std::string req = hex16(3) + hex16(1) + hex16(8) + hex16(16) + hex16(4) + hex16(0) + words;
    std::string script = "[" + waitOp(300);
    for (int i = 0; i < 60; i++) script += "," + sendOp(0x0500, 0x200 + i, 0, req);
    script += "]";
    r.peer(script, secs, "");
    auto dg = lines(r.peerOut, "udata");
    size_t skip = dg.size() / 3;
    double bytes = 0;
    for (size_t i = skip; i < dg.size(); i++) bytes += (double)num(dg[i], "bytes");
    size_t cnt = dg.size() - skip;
    printf("fill: 60 newest-value lists of 8-byte slots: %zu datagrams, mean %.0f bytes (%.0f%% of 1472)\n", cnt,
           cnt ? bytes / cnt : 0.0, cnt ? 100.0 * bytes / cnt / 1472 : 0.0);
  }
  return 0;
}
