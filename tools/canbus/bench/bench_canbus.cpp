// Benchmark of the simulated CAN bus.
//
// 1. Throughput between two processes: this process sends classic 8-byte frames
//    through the kernel's send call (2697), as the CAN access layer does; a forked
//    child process reads the bus and counts them. Reported: frames per second sent,
//    received and lost, against the ~8,000 frames/s a 1 Mbit/s bus carries.
// 2. The program's receive side: one run of the r1ms hook chain and canPoll_1ms (its
//    CAN part) with an empty queue and with 32 queued frames, each dispatched to a
//    callback.
//
// usage: bench_canbus [frames]   (default 200000)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "modules/apal/can.h"
#include "modules/raster/framework.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

double nowS() { return (double)rtosMonotonicNs() * 1e-9; }

struct ChildResult {
  uint64_t received, lost;
  double seconds;  // first to last frame
};

volatile uint32_t g_sink;
void sink(uint32_t arg, uint32_t id, uint8_t, uint32_t dlc, uint8_t* data) { g_sink = g_sink + arg + id + dlc + data[0]; }

// A forked child process reading the bus: it counts frames until `frames` have been
// received or lost (or none came for 2 s), then sends its ChildResult back.
struct Reader {
  pid_t pid = -1;
  int result = -1;  // read end of the result pipe
};

bool startReader(uint64_t frames, Reader* rd) {
  int ready[2], result[2];
  if (pipe(ready) != 0) return false;
  if (pipe(result) != 0) {
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    canbus_t* bus = canbusAttach();
    canbus_reader_t r;
    canbusReaderInit(&r, bus, 0);
    char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    ChildResult res{0, 0, 0};
    canbus_frame_t f;
    double first = 0, last = 0;
    while (res.received + r.lost < frames && canbusRecv(&r, &f, 2000000000ull) == 1) {
      if (res.received == 0) first = nowS();
      res.received++;
      last = nowS();
    }
    res.lost = r.lost;
    res.seconds = last - first;
    if (write(result[1], &res, sizeof res) != (ssize_t)sizeof res) _exit(1);
    _exit(0);
  }
  close(ready[1]);
  close(result[1]);
  char c;
  bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  rd->pid = pid;
  rd->result = result[0];
  return ok;
}

ChildResult finishReader(Reader* rd) {
  ChildResult res{0, 0, 0};
  if (read(rd->result, &res, sizeof res) != (ssize_t)sizeof res) fprintf(stderr, "child gave no result\n");
  close(rd->result);
  if (rd->pid > 0) waitpid(rd->pid, nullptr, 0);
  return res;
}

void throughput(uint64_t frames) {
  Reader rd;
  if (!startReader(frames, &rd)) return;
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint64_t refused = 0;
  double t0 = nowS();
  for (uint64_t i = 0; i < frames; i++) {
    data[0] = (uint8_t)i;
    if (kernelSyscall(0, 0, 0x100 + (kword_t)(i & 0xFF), 8, (kword_t)data, 8, 0, 0, 2697) != 0) refused++;
  }
  double t1 = nowS();
  ChildResult res = finishReader(&rd);
  printf("bus between two processes, %llu classic 8-byte frames sent as fast as possible:\n",
         (unsigned long long)frames);
  printf("  sent      %10.0f frames/s (%llu refused)\n", (double)frames / (t1 - t0), (unsigned long long)refused);
  printf("  received  %10.0f frames/s, %llu received, %llu lost by the slower reader\n",
         res.seconds > 0 ? (double)res.received / res.seconds : 0.0, (unsigned long long)res.received,
         (unsigned long long)res.lost);
  printf("  physical limit of a 1 Mbit/s bus: about 8000 frames/s\n");

  // Paced at the physical limit: the reader must lose nothing.
  uint64_t paced = 16000;  // 2 s at 8000/s
  if (!startReader(paced, &rd)) return;
  uint64_t start = rtosMonotonicNs();
  for (uint64_t i = 0; i < paced; i++) {
    rtosSleepUntilNs(start + i * 125000ull);
    kernelSyscall(0, 0, 0x100, 8, (kword_t)data, 8, 0, 0, 2697);
  }
  res = finishReader(&rd);
  printf("  paced at 8000 frames/s for 2 s: %llu of %llu received, %llu lost\n", (unsigned long long)res.received,
         (unsigned long long)paced, (unsigned long long)res.lost);
}

void pollCost(void) {
  if (RtpManUsrCan_Init() != 1) {
    printf("poll: no receive queue\n");
    return;
  }
  for (uint32_t i = 0; i < 32; i++) canRegisterRxFunc(0, 0, 0x200 + i, sink, i);
  char name[64];
  snprintf(name, sizeof name, "/msgQ_RX_Can_0");
  MSG_Q_ID q = msgQOpen(name, 32, 72, 0, 0, nullptr);
  const int runs = 20000;
  double t0 = nowS();
  for (int i = 0; i < runs; i++) canPoll_1ms();
  double empty = (nowS() - t0) / runs;
  canRxQueueMsg_t m;
  memset(&m, 0, sizeof m);
  m.dlc = 8;
  double fill = 0, total = 0;
  for (int i = 0; i < runs / 10; i++) {
    double a = nowS();
    for (uint32_t k = 0; k < 32; k++) {
      m.slot = k;
      msgQSend(q, (const char*)&m, sizeof m, NO_WAIT, MSG_PRI_NORMAL);
    }
    double b = nowS();
    canPoll_1ms();
    double c = nowS();
    fill += b - a;
    total += c - b;
  }
  // The whole r1ms hook chain, one run as the raster task makes it.
  t0 = nowS();
  for (int i = 0; i < runs; i++) r1ms(0);
  double chainEmpty = (nowS() - t0) / runs;
  double chain32 = 0;
  for (int i = 0; i < runs / 10; i++) {
    for (uint32_t k = 0; k < 32; k++) {
      m.slot = k;
      msgQSend(q, (const char*)&m, sizeof m, NO_WAIT, MSG_PRI_NORMAL);
    }
    double a = nowS();
    r1ms(0);
    chain32 += nowS() - a;
  }
  printf("r1ms hook chain (as built now):\n");
  printf("  0 frames        %8.0f ns per run\n", chainEmpty * 1e9);
  printf("  32 frames       %8.0f ns per run\n", chain32 / (runs / 10) * 1e9);
  printf("canPoll_1ms (the CAN part of the r1ms hook chain):\n");
  printf("  empty queue     %8.0f ns per call\n", empty * 1e9);
  printf("  32 frames       %8.0f ns per call (%.0f ns per frame)\n", total / (runs / 10) * 1e9,
         total / (runs / 10) / 32 * 1e9);
  msgQClose(q);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t frames = argc > 1 ? strtoull(argv[1], nullptr, 10) : 200000;
  woxJoinNamespace("benchcan");
  std::string dir = woxMakeDeviceDir("bench-can");
  setenv("WOX_TICK_MODE", "manual", 1);
  kernelInit();
  throughput(frames);
  pollCost();
  shmUnlink(CANBUS_SHM_NAME);
  std::error_code ec;
  if (!dir.empty() && std::filesystem::remove_all(dir, ec) == (std::uintmax_t)-1)
    fprintf(stderr, "could not remove %s\n", dir.c_str());
  return 0;
}
