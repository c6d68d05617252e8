// Benchmark of the XCP slave in the real process over loopback:
//  1. command round trip: SHORT_UPLOAD of 4 bytes, median and p99 of many, beside the
//     round trip of a plain UDP echo (a forked process that sends every datagram back)
//     of the same 12-byte datagram, measured in blocks taking turns with the slave's so
//     that both see the same load; the ratio of the medians is the slave's overhead;
//  2. DAQ throughput on the 1 ms event channel: one list with K ODTs of 255-byte DTOs,
//     for growing K, in a fresh process each; the slave's count of lost DTOs (signal
//     xcp_daq_lost) and its EV_DAQ_OVERLOAD are reported beside what the master got.
// Run from the build folder: WOX_BUILD_DIR=$PWD modules/xcp/bench_xcp
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/bench_stats.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;
using Clock = std::chrono::steady_clock;

namespace {
constexpr uint32_t kPid = 0x22;

bool startSlave(WoxProc& p, uint16_t port) {
  p.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
  p.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
  return p.start() && p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 20000);
}

// A plain UDP echo in a child process on a free loopback port; returns its pid.
pid_t startEcho(uint16_t port) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr*)&a, sizeof a) != 0) _exit(1);
  uint8_t buf[512];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
    if (n > 0) sendto(fd, buf, (size_t)n, 0, (sockaddr*)&from, fl);
  }
}

// One echo round trip of `d`, waiting as the test master does (poll, then recv).
bool echoOnce(int fd, const sockaddr_in& to, const Bytes& d) {
  sendto(fd, d.data(), d.size(), 0, (const sockaddr*)&to, sizeof to);
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return false;
  uint8_t buf[512];
  return recv(fd, buf, sizeof buf, 0) == (ssize_t)d.size();
}

void roundTrip() {
  uint16_t echoPort = freeUdpPort();
  pid_t echo = startEcho(echoPort);  // forked before any thread of this process runs
  WoxProc p;
  uint16_t port = freeUdpPort();
  if (!startSlave(p, port)) {
    printf("slave did not start\n");
    kill(echo, SIGKILL);
    waitpid(echo, nullptr, 0);
    return;
  }
  int efd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in eto{};
  eto.sin_family = AF_INET;
  eto.sin_port = htons(echoPort);
  eto.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint32_t addr = (kPid << 24) | 0x20;
  // The datagram a SHORT_UPLOAD of 4 bytes is: header and the 8-byte command.
  const Bytes frame = Master::frame({0xF4, 4, 0, 0, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16),
                                     (uint8_t)(addr >> 24)},
                                    0);
  for (int i = 0; i < 100 && !echoOnce(efd, eto, frame); i++) usleep(10000);  // the child is up
  Master m(port);
  m.connect();
  std::vector<double> xcp, udp;
  const int blocks = 20, perBlock = 1000;
  int lost = 0;
  for (int b = 0; b < blocks; b++) {
    for (int i = 0; i < perBlock; i++) {
      auto t0 = Clock::now();
      if (!echoOnce(efd, eto, frame)) {
        lost++;
        continue;
      }
      udp.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    for (int i = 0; i < perBlock; i++) {
      auto t0 = Clock::now();
      Bytes a = m.shortUpload(4, addr);
      auto t1 = Clock::now();
      if (a.size() != 5) {
        lost++;
        continue;
      }
      xcp.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  kill(echo, SIGKILL);
  waitpid(echo, nullptr, 0);
  close(efd);
  double xm = benchPct(xcp, 0.5), um = benchPct(udp, 0.5);
  printf("round trips over loopback, %d blocks of %d taking turns (%d lost):\n", blocks, perBlock, lost);
  printf("  SHORT_UPLOAD of 4 bytes (%zu): median %.1f us, p99 %.1f us, max %.1f us\n", xcp.size(), xm, benchPct(xcp, 0.99),
         benchPct(xcp, 1.0));
  printf("  plain UDP echo, same datagram (%zu): median %.1f us, p99 %.1f us, max %.1f us\n", udp.size(), um,
         benchPct(udp, 0.99), benchPct(udp, 1.0));
  printf("  slave / echo at the median: %.2fx\n", um > 0 ? xm / um : 0.0);
  p.postrun();
  p.wait(15000);
}

// One run with K ODTs of 248/252 value bytes on the 1 ms channel for `ms` milliseconds.
void daqRun(int k, int ms) {
  WoxProc p;
  uint16_t port = freeUdpPort();
  if (!startSlave(p, port)) return;
  Master m(port);
  m.connect();
  m.cmd({0xD5, 0, 1, 0});
  m.cmd({0xD4, 0, 0, 0, (uint8_t)k});
  for (int o = 0; o < k; o++) {
    m.cmd({0xD3, 0, 0, 0, (uint8_t)o, 1});
    m.cmd({0xE2, 0, 0, 0, (uint8_t)o, 0});
    uint8_t size = o == 0 ? 248 : 252;
    m.cmd({0xE1, 0xFF, size, 0, 0x00, 0x00, 0x04, (uint8_t)kPid});  // signal page
  }
  m.cmd({0xE0, 0x10, 0, 0, 2, 0, 1, 0});
  m.cmd({0xDE, 1, 0, 0});
  auto t0 = Clock::now();
  m.waitDtos(SIZE_MAX, ms);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cmd({0xDD, 0});
  m.waitDtos(SIZE_MAX, 200);
  // Samples taken: ODT 0 time stamps (100 us) from the first to the last one received.
  uint32_t first = 0, last = 0;
  size_t odt0 = 0;
  for (const Frame& f : m.dtos())
    if (f.pkt[0] == 0) {
      uint32_t ts = f.pkt[3] | (f.pkt[4] << 8) | (f.pkt[5] << 16) | ((uint32_t)f.pkt[6] << 24);
      if (!odt0++) first = ts;
      last = ts;
    }
  size_t samples = odt0 ? (last - first + 5) / 10 + 1 : 0;
  size_t expected = samples * (size_t)k;
  p.drainLog();
  bool queueFull = p.find("xcpSendCpDAQ(): msgQSend Error") >= 0;
  size_t got = m.dtos().size();
  // The slave's own count of the DTOs it could not queue (signal xcp_daq_lost[0]), and
  // whether it told the master (EV_DAQ_OVERLOAD).
  Bytes la = m.shortUpload(4, (kPid << 24) | 0x41908);
  uint32_t lost = la.size() == 5 ? (la[1] | (la[2] << 8) | (la[3] << 16) | ((uint32_t)la[4] << 24)) : 0;
  int overloads = 0;
  for (Bytes ev = m.event(0); !ev.empty(); ev = m.event(0)) overloads += ev.size() == 2 && ev[1] == 0x06;
  printf("K=%3d ODTs/ms: %8.0f DTO/s, %10.0f bytes/s received, %zu of about %zu DTOs; slave counted %u lost%s%s\n",
         k, got / secs, got * 259.0 / secs, got, expected, lost, queueFull ? ", logged" : "",
         overloads ? ", EV_DAQ_OVERLOAD sent" : "");
  p.postrun();
  p.wait(15000);
}
}  // namespace

int main() {
  roundTrip();
  for (int k : {1, 10, 25, 50, 75, 90, 100, 110, 150}) daqRun(k, 2000);
  return 0;
}
