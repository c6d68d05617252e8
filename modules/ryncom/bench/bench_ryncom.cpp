// Device-network figures (outside CI):
//  - frames per second through the comint queue and the dispatcher, next to a plain
//    msgQSend/msgQReceive pair of the same size;
//  - bounce turnaround at the node (0x0105 to 0x0106 on a CI channel, timed by the test
//    peer), next to a plain 20-byte TCP echo between the same two addresses;
//  - CPU time of the transport's tasks at idle with one peer.
// The network parts run on the loopback of a network namespace of this program's own
// (root or a user namespace); without one they are skipped.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <thread>
#include <vector>

#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/tests/bc2_peer.h"
#include "platform/rtos/rtos.h"

using namespace bc2test;

namespace {

double nowUs() { return (double)rtosMonotonicNs() / 1000.0; }

volatile uint32_t g_served = 0;
volatile uint16_t g_cell = 0;

void queueThroughput() {
  const int n = 200000;
  // Raw pair.
  MSG_Q_ID q = msgQCreate(512, 512, MSG_Q_PRIORITY);
  char buf[512] = {0};
  double t0 = nowUs();
  for (int i = 0; i < n; i++) {
    msgQSend(q, buf, 20, NO_WAIT, MSG_PRI_NORMAL);
    msgQReceive(q, buf, sizeof buf, NO_WAIT);
  }
  double raw = nowUs() - t0;
  // Through comint_put_cmd, the queue and the task's dispatcher: answers 0x0103 to a
  // result cell (the cheapest handler), counted by the cell's writes.
  uint32_t key = comint_register_cell(&g_cell);
  ci_msg_t m{};
  ci_put16(&m.srcPid, 9);
  ci_put16(&m.dstPid, app_pid);
  ci_put16(&m.cmd, 0x0103);
  ci_put32(&m.handleB, key);
  uint32_t errs0 = comint_error_count();
  t0 = nowUs();
  int sent = 0;
  for (int i = 0; i < n; i++) {
    while (comint_put_cmd(&m, 1) != 1) std::this_thread::yield();
    sent++;
  }
  // The queue is empty once the task has taken everything.
  ci_msg_t probe = m;
  ci_put16(&probe.cmd, 0x0104);
  comint_put_cmd(&probe, 1);
  while (g_cell != 0) std::this_thread::yield();
  double through = nowUs() - t0;
  printf("queue: %d frames through comint_put_cmd + r_Comint dispatch: %.0f frames/s (%u refused while full)\n", sent,
         sent / (through / 1e6), comint_error_count() - errs0);
  printf("queue: msgQSend+msgQReceive pair of 20 bytes:              %.0f pairs/s\n", n / (raw / 1e6));
}

void percentiles(const char* what, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  printf("%s: median %.1f us, p99 %.1f us (%zu samples)\n", what, us[us.size() / 2], us[us.size() * 99 / 100],
         us.size());
}

double cpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3;
}

void network() {
  Peer p("127.0.0.2", 9);
  if (!p.start() || !p.waitChannels(5000)) {
    printf("network: the peer did not connect\n");
    return;
  }
  usleep(500000);
  int fd = p.channel(0);
  std::vector<double> bounce;
  for (int i = 0; i < 5000; i++) {
    auto req = frameBytes(0x0105, 9, app_pid, (uint32_t)i, 0, {1, 2, 3, 4});
    double t0 = nowUs();
    sendAll(fd, req.data(), req.size());
    RxFrame f;
    if (!readFrame(fd, &f, 2000)) break;
    bounce.push_back(nowUs() - t0);
  }
  // Plain TCP echo of 20 bytes between the same addresses.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = sa(ip("127.0.0.1"), 9999);
  bind(ls, (sockaddr*)&a, sizeof a);
  listen(ls, 1);
  std::thread echo([ls] {
    int c = accept(ls, nullptr, nullptr);
    int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    uint8_t b[20];
    while (recvAll(c, b, 20, 2000) && sendAll(c, b, 20)) {
    }
    close(c);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from = sa(ip("127.0.0.2"), 0);
  bind(c, (sockaddr*)&from, sizeof from);
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connect(c, (sockaddr*)&a, sizeof a);
  std::vector<double> tcp;
  uint8_t b[20] = {0};
  for (int i = 0; i < 5000; i++) {
    double t0 = nowUs();
    sendAll(c, b, 20);
    if (!recvAll(c, b, 20, 2000)) break;
    tcp.push_back(nowUs() - t0);
  }
  close(c);
  echo.join();
  close(ls);
  if (!bounce.empty()) percentiles("bounce 0x0105 -> 0x0106 at the node", bounce);
  if (!tcp.empty()) percentiles("plain 20-byte TCP echo            ", tcp);
  // ICMP echo between the same addresses (iputils-ping), one sample per reply line.
  std::vector<double> icmp;
  if (FILE* f = popen("ping -n -c 2000 -i 0.001 -I 127.0.0.2 127.0.0.1 2>/dev/null", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
      const char* t = strstr(line, "time=");
      if (t != nullptr) icmp.push_back(atof(t + 5) * 1000.0);
    }
    pclose(f);
  }
  if (!icmp.empty())
    percentiles("ICMP ping (iputils-ping)          ", icmp);
  else
    printf("ICMP ping: not measured (iputils-ping missing or not allowed)\n");
  double c0 = cpuMs();
  sleep(10);
  printf("idle with 1 peer: %.1f ms CPU in 10 s for the whole process (beacon, listener, peer thread)\n",
         cpuMs() - c0);
}

}  // namespace

int main() {
  std::string why = enterOwnNetns();
  app_pid = 5;
  routing_ini();
  comint_testForceStatus(1);
  if (comint_ini() != 1) return 1;
  queueThroughput();
  if (!why.empty()) {
    printf("network: skipped (%s)\n", why.c_str());
    return 0;
  }
  setenv("WOX_RYNCOM_IFADDR", "127.0.0.1", 1);
  rtosSettingsReload();
  BC2_init();
  network();
  BC2_stop();
  return 0;
}
