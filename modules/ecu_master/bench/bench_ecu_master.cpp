// bench_ecu_master: CCP DAQ frames decoded into ccpmr_measdata, from the 1 ms receive
// callback through the DAQ queue and task, at the rate of a full 1 Mbit/s bus (about
// 8,000 classic frames per second) on one interface. Reports frames offered, frames
// dropped by a full queue, frames decoded and the process CPU time per second.
//
// Then XCP on UDP: a slave sends DTOs at fixed rates (1 s each), then as fast as it can,
// to an XCP master instance run by its tasks; reported are the DTOs per second the DAQ path decoded into xcpmr_measdata
// (and what a full DAQ queue refused), beside the datagrams per second a plain socket
// receives on the same loopback from the same sender.
//
//   bench_ecu_master [seconds]   (default 3)
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "modules/apal/can.h"
#include "modules/ecu_master/ecu_master.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "tools/ecu/ccp_slave.h"
#include "tools/ecu/xcp_slave.h"

#include <atomic>
#include <thread>

static double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Seconds on a processor of this process's thread named comm (its schedstat), 0 when
// there is none.
static double threadCpuSeconds(const char* comm) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  double s = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    char name[64] = {};
    FILE* f = fopen((base + "/comm").c_str(), "r");
    if (f == nullptr) continue;
    if (fgets(name, sizeof name, f) == nullptr) name[0] = 0;
    fclose(f);
    name[strcspn(name, "\n")] = 0;
    if (strcmp(name, comm) != 0) continue;
    f = fopen((base + "/schedstat").c_str(), "r");
    unsigned long long ns = 0;
    if (f != nullptr && fscanf(f, "%llu", &ns) == 1) s = ns / 1e9;
    if (f != nullptr) fclose(f);
  }
  closedir(d);
  return s;
}

// Sends one-ODT DTOs from the slave for secs seconds, as fast as it can or (rate > 0)
// at rate DTOs per second in bursts of 16; the count sent.
static uint64_t blast(XcpSlave& s, double secs, bool cycles, double rate = 0) {
  uint64_t sent = 0;
  uint64_t start = rtosMonotonicNs(), end = start + (uint64_t)(secs * 1e9);
  const std::vector<uint8_t> dto = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const int burst = rate > 0 ? 16 : 64;
  while (rtosMonotonicNs() < end) {
    for (int k = 0; k < burst; k++, sent++) {
      if (cycles) s.sendCycle(0);
      else s.sendPacket(dto);
    }
    if (rate > 0) rtosSleepUntilNs(start + (uint64_t)((double)sent / rate * 1e9));
  }
  return sent;
}

static int benchXcpUdp(int secs) {
  // Raw: the slave's datagrams into a plain socket.
  uint64_t rawSent = 0, rawGot = 0;
  {
    XcpSlave::Config c;
    c.udp = true;
    XcpSlave raw(c);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(raw.port());
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const uint8_t hello[5] = {1, 0, 0, 0, 0xFD};  // the slave learns its peer
    sendto(fd, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    uint8_t buf[2048];
    if (recv(fd, buf, sizeof buf, 0) <= 0) return 1;  // its GET_STATUS answer
    std::atomic<bool> stop{false};
    std::thread rx([&] {
      while (!stop)
        if (recv(fd, buf, sizeof buf, 0) > 0) rawGot++;
    });
    double t0 = rtosMonotonicNs() / 1e9;
    rawSent = blast(raw, secs, false);
    double wall = rtosMonotonicNs() / 1e9 - t0;
    usleep(100000);
    stop = true;
    rx.join();
    close(fd);
    printf("udp raw: %llu datagrams sent in %.2f s (%.0f/s), %.0f/s received by a plain socket\n",
           (unsigned long long)rawSent, wall, rawSent / wall, rawGot / wall);
  }
  // The DAQ path: receive task, receive path, DAQ queue, DAQ task, slots.
  auto& p = seramDataPage;
  memset(&p, 0, sizeof p);
  for (int i = 0; i < XCPMR_INSTANCES; i++) p.CfgMat_XcpMr_Cond_Adr[i] = 0xFFFFFFFFu;
  for (int k = 0; k < XCPMR_DAQ_CFGS; k++) p.CfgMat_XcpMr_DAQ_MRID[k] = 0xFF;
  for (int c = 0; c < XCPMR_CHANNELS; c++) {
    p.CfgMat_XcpMr_CHAN_DAQ[c] = c < 4 ? 0 : 0xFF;  // four 4-byte channels: one ODT
    p.CfgMat_XcpMr_CHAN_SIZE[c] = 4;
    p.CfgMat_XcpMr_CHAN_ADR[c] = 0x1000u + 4u * c;
    p.CfgMat_XcpMr_CHAN_TIMEOUT[c] = 0xFFFFFFFFu;
  }
  p.CfgMat_XcpMr_ACTIVE[0] = 1;
  p.CfgMat_XcpMr_TransportLayer[0] = 2;
  p.CfgMat_XcpMr_DAQ_MRID[0] = 0;
  p.CfgMat_XcpMr_DAQ_ODT_NUM[0] = 1;
  XcpSlave::Config c;
  c.udp = true;
  XcpSlave slave(c);
  slave.setValue(0x100C, 0x5A5AA5A5, 4);
  p.CfgMat_XcpMr_UDP_ADDRESS[0] = 0x7F000001u;
  p.CfgMat_XcpMr_UDP_PORT[0] = slave.port();
  xcpmr_ini();
  xcpmr_inst_t* in = xcpmr_newInstance(0);
  if (xcpmr_handler_ini(in) != 0 || xcpmr_run(in) != 0) return 1;
  for (int i = 0; i < 500 && seramSignalPage.xcpmr_status[0] != XCPMR_ST_RUNNING; i++) {
    xcpmr_10ms();
    usleep(10000);
  }
  if (seramSignalPage.xcpmr_status[0] != XCPMR_ST_RUNNING) {
    fprintf(stderr, "bench_ecu_master: the XCP master did not start\n");
    return 1;
  }
  uint32_t dec0, drop0, dec1, drop1;
  // Offered at fixed rates first: where the DAQ queue starts to refuse.
  for (double rate : {25000.0, 50000.0, 75000.0, 100000.0, 125000.0}) {
    xcpmr_daqCountsForTest(&dec0, &drop0);
    double a = rtosMonotonicNs() / 1e9;
    uint64_t n = blast(slave, 1.0, true, rate);
    double w = rtosMonotonicNs() / 1e9 - a;
    usleep(100000);
    xcpmr_daqCountsForTest(&dec1, &drop1);
    printf("xcp udp daq at %.0f DTOs/s: %llu sent (%.0f/s), %u decoded, %u refused by the DAQ queue\n", rate,
           (unsigned long long)n, n / w, dec1 - dec0, drop1 - drop0);
  }
  xcpmr_daqCountsForTest(&dec0, &drop0);
  double cpu0 = cpuSeconds();
  double t0 = rtosMonotonicNs() / 1e9;
  uint64_t sent = blast(slave, secs, true);
  double wall = rtosMonotonicNs() / 1e9 - t0;
  usleep(100000);
  double cpu = cpuSeconds() - cpu0;
  xcpmr_daqCountsForTest(&dec1, &drop1);
  printf("xcp udp daq: %llu DTOs sent in %.2f s (%.0f/s), %.0f/s decoded, %u refused by the DAQ queue, "
         "last value %s, cpu %.0f %% of one core (sender included)\n",
         (unsigned long long)sent, wall, sent / wall, (dec1 - dec0) / wall, drop1 - drop0,
         xcpmr_measdata[3].load() == 0x5A5AA5A5u ? "decoded" : "missing", 100.0 * cpu / wall);
  xcpmr_deleteInstance(in);
  xcpmr_resetForTest();
  return 0;
}

int main(int argc, char** argv) {
  int secs = argc > 1 ? atoi(argv[1]) : 3;
  char dir[] = "/tmp/wox-bench-ccpmr-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ("benchccpmr" + std::to_string(getpid())).c_str(), 1);
  setenv("WOX_TICK_MODE", "manual", 1);
  rtosSettingsReload();
  kernelInit();
  if (RtpManUsrCan_Init() != 1) return 1;
  app_pid = 0x26;
  auto& p = seramDataPage;
  memset(&p, 0, sizeof p);
  p.CfgMat_CcpMr_CANINT[0] = 0;
  p.CfgMat_CcpMr_CANINT[1] = 0xFF;
  p.CfgMat_CcpMr_ACTIVE[0] = 1;
  p.CfgMat_CcpMr_CMD_CANID[0] = 0x600;
  p.CfgMat_CcpMr_CMDRET_CANID[0] = 0x601;
  p.CfgMat_CcpMr_Cond1_Adr[0] = p.CfgMat_CcpMr_Cond2_Adr[0] = 0xFFFFFFFFu;
  for (int k = 0; k < CCPMR_DAQ_CFGS; k++) p.CfgMat_CcpMr_DAQ_MRID[k] = 0xFF;
  p.CfgMat_CcpMr_DAQ_MRID[0] = 0;
  p.CfgMat_CcpMr_DAQ_ODT_NUM[0] = 8;
  p.CfgMat_CcpMr_DAQ_CANID[0] = 0x610;
  for (int c = 0; c < CCPMR_CHANNELS; c++) {
    p.CfgMat_CcpMr_CHAN_DAQ[c] = c < 8 ? 0 : 0xFF;  // eight 4-byte channels: eight ODTs
    p.CfgMat_CcpMr_CHAN_SIZE[c] = 4;
    p.CfgMat_CcpMr_CHAN_ADR[c] = 0x1000u + 4u * c;
    p.CfgMat_CcpMr_CHAN_TIMEOUT[c] = 0xFFFFFFFFu;
  }
  CcpSlave::Config sc;
  sc.daqSize = 8;
  auto slave = std::make_unique<CcpSlave>(sc);
  if (ccpmr_ini() != 0) return 1;
  for (int i = 0; i < 5000 && seramSignalPage.ccpmr_status[0] != CCPMR_ST_RUNNING; i++) {
    canPoll_1ms();
    ccpmr_10ms();
    usleep(1000);
  }
  if (seramSignalPage.ccpmr_status[0] != CCPMR_ST_RUNNING) {
    fprintf(stderr, "bench_ecu_master: the master did not start\n");
    return 1;
  }
  // The process's own load without frames (kernel threads, the slave, this loop).
  double idle0 = cpuSeconds();
  uint64_t i0 = rtosMonotonicNs();
  for (uint64_t ms = 0; ms < 1000; ms++) rtosSleepUntilNs(i0 + (ms + 1) * 1000000ull);
  double idleShare = (cpuSeconds() - idle0) / ((rtosMonotonicNs() - i0) / 1e9);
  // Eight frames per millisecond, PIDs 0x10..0x17 in turn, value = frame number.
  uint64_t offered = 0;
  uint32_t drops0 = ccpmr_daqDropsForTest();
  double cpu0 = cpuSeconds(), task0 = threadCpuSeconds("T_cmrDaq");
  uint64_t t0 = rtosMonotonicNs(), inHandler = 0;
  uint8_t frame[64] = {};
  for (uint64_t ms = 0; ms < (uint64_t)secs * 1000; ms++) {
    uint64_t h0 = rtosMonotonicNs();
    for (int k = 0; k < 8; k++) {
      frame[0] = (uint8_t)(0x10 + (offered % 8));
      uint32_t v = (uint32_t)offered;
      memcpy(frame + 1, &v, 4);
      ccpmr_DaqHandler(0, 0x610, 0, 8, frame);
      offered++;
    }
    inHandler += rtosMonotonicNs() - h0;
    rtosSleepUntilNs(t0 + (ms + 1) * 1000000ull);
  }
  usleep(50000);  // the DAQ task drains the queue
  double wall = (rtosMonotonicNs() - t0) / 1e9;
  double cpu = cpuSeconds() - cpu0;
  // The master's own share: the receive callbacks (timed around each 1 ms burst) and
  // its DAQ task's time on a processor.
  double master = (inHandler / 1e9 + threadCpuSeconds("T_cmrDaq") - task0) / wall;
  uint32_t drops = ccpmr_daqDropsForTest() - drops0;
  uint32_t last = ccpmr_measdata[(offered - 1) % 8].load();
  printf("ccp daq: %llu frames offered in %.2f s (%.0f/s), %u dropped, last value %s, cpu %.2f %% of one core "
         "(%.2f %% without frames); the master's callbacks and DAQ task %.2f %% (goal under 2 %%)\n",
         (unsigned long long)offered, wall, offered / wall, drops, last == (uint32_t)(offered - 1) ? "decoded" : "missing",
         100.0 * cpu / wall, 100.0 * idleShare, 100.0 * master);
  slave.reset();
  ccpmr_resetForTest();
  if (benchXcpUdp(secs) != 0) return 1;
  kernelResetForTest();
  shmUnlink(CANBUS_SHM_NAME);
  msgQUnlink("/msgQ_RX_Can_0");
  std::string rm = std::string("rm -rf ") + dir;
  return system(rm.c_str()) == 0 ? 0 : 1;
}
