// Control-link figures against wox-gvcam in a private network namespace:
//   - gvcp_usr_readRegister round trips (median, p99) beside the command-to-acknowledge
//     gaps that tshark time-stamps on lo for the same commands,
//   - commands per second,
//   - the session task's CPU time per cycle in state 2 (heartbeat, temperature,
//     exposure).
// Run as root (it makes the namespace): bench_gvcp [round trips]
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/warning/camera/camera.h"
#include "platform/rtos/rtos.h"

namespace {

// Measures camera control-link latency from inside a private loopback network, with the camera
// played by a child process. Control runs straight through main: the packet capture starts first,
// then the wox-gvcam child, then the link, so that the capture is already listening when the first
// command leaves. Register reads are timed one after another, and session cycles are then run by
// hand on the main thread. The capture is decoded only after both loops have ended and its process
// has been reaped. The samples pass through a percentile helper that sorts its own copy.
double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is truncated, with no interpolation: 200 samples at p = 0.99 give 0.99 * 199 =
  // 197.01, so element 197 of the sorted copy.
  return v[(size_t)(p * (double)(v.size() - 1))];
}

// Runs a program with stdout and stderr both sent to one file, which is emptied first. The caller
// gets the child's pid and has to stop and reap it.
pid_t spawn(const std::vector<std::string>& args, const char* out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; _exit leaves without running the exit handlers and stdio
    // flushes inherited from the parent.
    _exit(127);
  }
  return pid;
}

// Counts only CPU time of the calling thread, so sleeping in poll for an acknowledge adds nothing,
// and neither does work done by the receive task.
double threadCpuUs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 2000;
  // This has to precede every spawn, because children inherit the namespace. A new namespace
  // starts with its loopback down, hence the explicit "up".
  if (unshare(CLONE_NEWNET) != 0 || system("ip link set lo up") != 0 ||
      system("ip addr add 127.0.0.2/8 dev lo") != 0) {
    fprintf(stderr, "bench_gvcp: needs a private network namespace (root): %s\n", strerror(errno));
    return 1;
  }
  char dir[] = "/tmp/bench_gvcp_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string d = dir;
  // The link reads its addresses while it starts, so these settings must be in place before
  // gvcp_net_ini.
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("bgv" + std::to_string(getpid())).c_str(), 1);
  setenv("WOX_CAMERA_LINK_ADDRESS", "127.0.0.1", 1);
  setenv("WOX_CAMERA_LINK_NETMASK", "255.0.0.0", 1);
  setenv("WOX_CAMERA_DISCOVERY_ADDRESS", "127.0.0.2", 1);

  std::string exe = argv[0];
  // The camera program is found relative to this binary: /b/modules/warning/x/bench_gvcp gives
  // /b/tools/gvcam/wox-gvcam. The path in argv[0] therefore has to contain "/modules/".
  std::string gvcam = exe.substr(0, exe.rfind("/modules/")) + "/tools/gvcam/wox-gvcam";
  bool tshark = system("command -v tshark >/dev/null 2>&1") == 0;
  std::string pcap = d + "/cap.pcapng", tsErr = d + "/tshark.err";
  pid_t ts = -1;
  if (tshark) {
    ts = spawn({"tshark", "-i", "lo", "-f", "udp port 3956", "-w", pcap, "-q"}, tsErr.c_str());
    // Waits up to 150 * 100 ms = 15 s for tshark to report that it is capturing; after that the
    // run goes on regardless.
    for (int i = 0; i < 150; i++) {
      std::string cmd = "grep -q 'Capturing on' " + tsErr;
      if (system(cmd.c_str()) == 0) break;
      usleep(100000);
    }
  }
  pid_t cam = spawn({gvcam, "-q", "-a", "127.0.0.2"}, (d + "/cam.out").c_str());
  usleep(300000);
  if (gvcp_net_ini() != 1) {
    fprintf(stderr, "bench_gvcp: the control link did not start\n");
    return 1;
  }
  std::vector<double> rtt;
  uint32_t v;
  uint64_t t0 = rtosMonotonicNs();
  for (int i = 0; i < n; i++) {
    uint64_t a = rtosMonotonicNs();
    if (!gvcp_usr_readRegister(GEV_REG_HEARTBEAT_TIMEOUT, &v)) fprintf(stderr, "read %d failed\n", i);
    // A failed read is recorded as well, so a command that ran through its time-outs shows up in
    // the p99 and in the command rate.
    rtt.push_back((double)(rtosMonotonicNs() - a) / 1000.0);
  }
  double secs = (double)(rtosMonotonicNs() - t0) / 1e9;

  // The session in state 2: adopt the camera and run cycles by hand.
  in_addr camIp{};
  inet_pton(AF_INET, "127.0.0.2", &camIp);
  gvcp_session_resetForTest();
  char model[32];
  gvcp_camCtrl_checkModel("GV-526xFA-C", model, sizeof model);
  gvcp_net_setRemoteIP(camIp.s_addr);
  gvcp_usr_writeRegister(GEV_REG_CCP, 1);
  // Setting the state directly lets the cycles below start in the controlled state without going
  // through discovery and configuration.
  __atomic_store_n(&seramSignalPage.GEV_sessionState, (uint32_t)GEV_STATE_CONTROLLED, __ATOMIC_RELAXED);
  std::vector<double> cpu;
  for (int i = 0; i < 200; i++) {
    double c = threadCpuUs();
    gvcp_session_cycle();
    cpu.push_back(threadCpuUs() - c);
  }
  kill(cam, SIGTERM);
  waitpid(cam, nullptr, 0);

  printf("gvcp_usr_readRegister round trip: median %.1f us, p99 %.1f us (%d commands)\n", pct(rtt, 0.5),
         pct(rtt, 0.99), n);
  printf("commands per second: %.0f\n", (double)n / secs);
  printf("session cycle in state 2 (3 commands): CPU median %.1f us, p99 %.1f us\n", pct(cpu, 0.5), pct(cpu, 0.99));
  if (ts > 0) {
    // Leaves tshark time to pick up the last packets. The interrupt then ends the capture, and the
    // wait makes sure the file is complete before it is read back.
    usleep(300000);
    kill(ts, SIGINT);
    waitpid(ts, nullptr, 0);
    std::string cmd = "tshark -r " + pcap +
                      " -Y 'gvcp' -T fields -e frame.time_epoch -e ip.src -e gvcp.cmd.req_id 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    std::map<unsigned, double> sent;
    std::vector<double> gaps;
    char line[256];
    while (f && fgets(line, sizeof line, f)) {
      double t;
      char src[64];
      unsigned id;
      if (sscanf(line, "%lf %63s %x", &t, src, &id) != 3) continue;
      // A command from this side is remembered by its request id. A repeat carries the same id and
      // overwrites the time, so the gap runs from the latest attempt. A command at 10.000100 s
      // answered at 10.000350 s gives 250 us; the entry is then erased, so a second answer to it
      // is not paired.
      if (strcmp(src, "127.0.0.1") == 0) sent[id] = t;
      else if (sent.count(id)) gaps.push_back((t - sent[id]) * 1e6), sent.erase(id);
    }
    if (f) pclose(f);
    printf("on the wire (tshark, command to acknowledge): median %.1f us, p99 %.1f us (%zu pairs)\n",
           pct(gaps, 0.5), pct(gaps, 0.99), gaps.size());
    if (!gaps.empty()) printf("round trip / wire gap at the median: %.2fx\n", pct(rtt, 0.5) / pct(gaps, 0.5));
  }
  std::string rm = "rm -rf " + d;
  return system(rm.c_str()) == 0 ? 0 : 0;
}
