// The kernel's CAN service: routing (2696), sending (2697), bit timing (2699) and
// activation (2702) on the simulated bus of canbus.h.
//
// The process's receive queue "/msgQ_RX_Can_<RtpIndex>" (32 messages of 72 bytes) is
// the kernel's: it is opened or created when the kernel starts, for the index of the
// setting can.rtp_index (default 0), when a process reads its parameter block under
// its index, and for any other index a routing call names.
// The first routing starts a reader thread that follows the bus and posts every frame
// that matches a route as { slot index, DLC, 64 data bytes } into the queue of its
// route, without waiting; what does not fit is counted as lost, as a controller's
// full receive FIFO would lose it. Two routes of one identifier get the frame twice,
// once per slot. The process never receives the frames it sent itself.
//
// A send is checked before anything is read from the caller: node 0 or 1, an
// identifier within its format, at most 64 data bytes (8 for a classic frame). An FD
// frame whose length is not one of the FD lengths is padded with zero bytes to the
// next one. While the board's controller of a node is in internal loopback
// (platform/board/board_can.h), its sent frames go to the routes of that node instead
// of the bus, and its bus frames are not delivered. The DLC argument of a send is not used: the bus DLC follows from the
// length.
//
// Bit timing: an 80 MHz controller clock; the nominal bit rate (kbit/s) must divide
// it into 8 to 25 time quanta per bit with a prescaler of 1 to 1024, the sample point
// is rounded to the nearest quantum (at least one quantum in each segment) and the
// SJW limited to the phase segment 2 and to 4; the applied sample point and SJW are
// written back through the block's pointers.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/board/board_can.h"
#include "platform/kernel/canbus.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

#define KCAN_MAX_ROUTES 4096
#define KCAN_MAX_QUEUES 8
#define KCAN_QUEUE_MSGS 32
#define KCAN_QUEUE_MSG_LEN 72

struct Route {
  uint32_t rtpIndex;
  uint32_t node;
  uint8_t ext;
  uint32_t id;
  uint32_t slot;
};

struct Queue {
  uint32_t rtpIndex;
  MSG_Q_ID q;
  char name[64];
};

std::mutex g_mutex;
Route g_routes[KCAN_MAX_ROUTES];
int g_routeCount;
Queue g_queues[KCAN_MAX_QUEUES];
int g_queueCount;
canbus_t* g_bus;
uint64_t g_token;
std::thread g_reader;
std::atomic<bool> g_readerRunning{false};
std::atomic<bool> g_stop{false};
std::atomic<uint64_t> g_sent, g_delivered, g_dropped;
bool g_active;
kernel_can_timing_t g_timing[2];
bool g_atexitDone;

bool busLocked(void) {
  if (g_bus == nullptr) {
    g_bus = canbusAttach();
    if (g_bus == nullptr) {
      kernelLog("can: cannot attach the bus %s: %s", CANBUS_SHM_NAME, rtosErrnoText(errno));
      return false;
    }
    g_token = canbusNewToken();
  }
  return true;
}

Queue* queueLocked(uint32_t rtpIndex) {
  for (int i = 0; i < g_queueCount; i++)
    if (g_queues[i].rtpIndex == rtpIndex) return &g_queues[i];
  if (g_queueCount >= KCAN_MAX_QUEUES) return nullptr;
  Queue& e = g_queues[g_queueCount];
  snprintf(e.name, sizeof e.name, "/msgQ_RX_Can_%u", (unsigned)rtpIndex);
  // Opened, not made afresh: a process of the same name scope may use it already.
  e.q = msgQOpen(e.name, KCAN_QUEUE_MSGS, KCAN_QUEUE_MSG_LEN, MSG_Q_FIFO | OM_CREATE, 0600, nullptr);
  if (e.q == MSG_Q_ID_NULL) {
    kernelLog("can: cannot create %s: %s", e.name, rtosErrnoText(errno));
    return nullptr;
  }
  e.rtpIndex = rtpIndex;
  g_queueCount++;
  return &e;
}

void deliver(const canbus_frame_t& f, bool fromBus) {
  // The controllers' receive objects take data frames; a remote request has no data
  // for a receive callback and is not routed.
  if (f.rtr) return;
  // A controller in internal loopback hears only itself.
  if (fromBus && board_canLoopback(f.node)) return;
  uint8_t msg[KCAN_QUEUE_MSG_LEN];
  std::lock_guard<std::mutex> l(g_mutex);
  for (int i = 0; i < g_routeCount; i++) {
    const Route& r = g_routes[i];
    if (r.node != f.node || r.ext != f.ext || r.id != f.id) continue;
    Queue* q = queueLocked(r.rtpIndex);
    if (q == nullptr) continue;
    uint32_t dlc = f.fd ? f.dlc : f.len;
    memset(msg, 0, sizeof msg);
    memcpy(msg, &r.slot, 4);
    memcpy(msg + 4, &dlc, 4);
    memcpy(msg + 8, f.data, f.len);
    if (msgQSend(q->q, (const char*)msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL) == OK) {
      g_delivered++;
    } else {
      g_dropped++;
    }
  }
}

// Follows the bus from the position r was set to when the first route was made.
void readerMain(canbus_reader_t r) {
  rtosUnbindSelf();  // not the binding of the thread that made it
  canbus_frame_t f;
  while (!g_stop.load()) {
    if (canbusRecv(&r, &f, 20 * 1000 * 1000) == 1) deliver(f, true);
  }
}

void stopReader(void) {
  if (g_readerRunning.exchange(false)) {
    g_stop = true;
    g_reader.join();
    g_stop = false;
  }
}

void closeQueues(bool unlinkNames) {
  for (int i = 0; i < g_queueCount; i++) {
    msgQClose(g_queues[i].q);
    if (unlinkNames) msgQUnlink(g_queues[i].name);
  }
  g_queueCount = 0;
}

void atExit(void) {
  stopReader();
  std::lock_guard<std::mutex> l(g_mutex);
  for (int i = 0; i < g_queueCount; i++) msgQUnlink(g_queues[i].name);
}

bool idFits(uint8_t ext, uint32_t id) { return id <= (ext ? 0x1FFFFFFFu : 0x7FFu); }

// a0 RtpIndex, a1 interface, a2 format byte, a3 identifier, a4 slot index.
long canRoute(const kword_t a[8]) {
  uint32_t rtpIndex = (uint32_t)a[0], node = (uint32_t)a[1], id = (uint32_t)a[3], slot = (uint32_t)a[4];
  uint8_t ext = (uint8_t)a[2] != 0 ? 1 : 0;
  if ((uint64_t)a[1] >= CANBUS_NODES || !idFits(ext, id) || (uint64_t)a[0] > 0xFFFFu) return kernelFail(EINVAL);
  std::lock_guard<std::mutex> l(g_mutex);
  if (g_routeCount >= KCAN_MAX_ROUTES) return kernelFail(ENOSPC);
  if (queueLocked(rtpIndex) == nullptr || !busLocked()) return kernelFail(EIO);
  g_routes[g_routeCount++] = Route{rtpIndex, node, ext, id, slot};
  if (!g_readerRunning.load()) {
    g_stop = false;
    canbus_reader_t r;
    canbusReaderInit(&r, g_bus, g_token);  // frames sent from now on are delivered
    g_reader = std::thread(readerMain, r);
    g_readerRunning = true;
  }
  return 0;
}

// a0 interface, a1 format byte, a2 identifier, a3 length, a4 data, a5 DLC, a6 FD flag.
long canSendFrame(const kword_t a[8]) {
  canbus_frame_t f;
  memset(&f, 0, sizeof f);
  uint64_t len = (uint64_t)a[3];
  // Checked before the caller's bytes are touched: the length is the caller's word.
  if ((uint64_t)a[0] >= CANBUS_NODES || len > CANBUS_MAX_DATA || (len > 0 && a[4] == 0)) return kernelFail(EINVAL);
  f.node = (uint32_t)a[0];
  f.ext = (uint8_t)a[1] != 0 ? 1 : 0;
  f.id = (uint32_t)a[2];
  f.fd = (uint8_t)a[6] != 0 ? 1 : 0;
  if (!f.fd && len > 8) return kernelFail(EINVAL);
  if (!idFits(f.ext, f.id)) return kernelFail(EINVAL);
  if (len > 0) memcpy(f.data, (const void*)a[4], (size_t)len);
  f.len = (uint8_t)(f.fd ? canbusDlcToLen((unsigned)canbusLenToDlc((unsigned)len)) : len);
  if (board_canLoopback(f.node)) {
    // Internal loopback: the frame goes back to the receive routes, not to the bus.
    f.dlc = (uint8_t)canbusLenToDlc(f.len);
    deliver(f, false);
    g_sent++;
    return 0;
  }
  std::lock_guard<std::mutex> l(g_mutex);
  if (!busLocked()) return kernelFail(EIO);
  f.sender = g_token;
  if (!canbusSend(g_bus, &f)) return kernelFail(EINVAL);
  g_sent++;
  return 0;
}

// a0 RtpIndex, a1 node, a2 address of the bit-timing block.
long canTiming(const kword_t a[8]) {
  if ((uint64_t)a[1] >= CANBUS_NODES || a[2] == 0) return kernelFail(EINVAL);
  const kernel_can_bittiming_t* b = (const kernel_can_bittiming_t*)a[2];
  uint32_t kbps = b->bitrate;
  float sp = b->samplepoint;
  uint8_t sjw = (uint8_t)(b->sjw & 0xFF);
  int ntq = 0, presc = 0;
  if (kbps >= 10 && kbps <= 1000) {
    for (int n = 25; n >= 8 && ntq == 0; n--) {
      uint32_t per = kbps * (uint32_t)n;  // kHz of the quantum clock
      if (80000u % per == 0 && 80000u / per >= 1 && 80000u / per <= 1024) {
        ntq = n;
        presc = (int)(80000u / per);
      }
    }
  }
  if (ntq == 0 || !(sp > 0.0f && sp < 100.0f) || sjw == 0) {
    kernelLog("can: bit timing of node %u refused: %u kbit/s, sample point %.2f, SJW %u", (unsigned)a[1],
              (unsigned)kbps, (double)sp, (unsigned)sjw);
    return kernelFail(EINVAL);
  }
  int beforeSp = (int)lroundf(sp / 100.0f * (float)ntq);  // quanta up to the sample point
  if (beforeSp < 2) beforeSp = 2;
  if (beforeSp > ntq - 1) beforeSp = ntq - 1;
  int tseg2 = ntq - beforeSp;
  int sjwApplied = sjw;
  if (sjwApplied > tseg2) sjwApplied = tseg2;
  if (sjwApplied > 4) sjwApplied = 4;
  float spApplied = 100.0f * (float)beforeSp / (float)ntq;
  if (b->samplepointOut != nullptr) *b->samplepointOut = spApplied;
  if (b->sjwOut != nullptr) *b->sjwOut = (uint8_t)sjwApplied;
  std::lock_guard<std::mutex> l(g_mutex);
  kernel_can_timing_t& t = g_timing[a[1]];
  t.set = true;
  t.bitrateKbps = kbps;
  t.prescaler = (uint32_t)presc;
  t.quanta = (uint32_t)ntq;
  t.samplepoint = spApplied;
  t.sjw = (uint8_t)sjwApplied;
  kernelLog("can: node %u: %u kbit/s, %d quanta, prescaler %d, sample point %.2f %%, SJW %d", (unsigned)a[1],
            (unsigned)kbps, ntq, presc, (double)spApplied, sjwApplied);
  return 0;
}

// a0 RtpIndex.
long canActivate(const kword_t[8]) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (!busLocked()) return kernelFail(EIO);
  g_active = true;
  kernelLog("can: activated");
  return 0;
}

void canReset(void) {
  stopReader();
  std::lock_guard<std::mutex> l(g_mutex);
  closeQueues(true);
  g_routeCount = 0;
  canbusDetach(g_bus);
  g_bus = nullptr;
  g_token = 0;
  g_sent = 0;
  g_delivered = 0;
  g_dropped = 0;
  g_active = false;
  memset(g_timing, 0, sizeof g_timing);
}

}  // namespace

void kcan_processStarted(uint32_t rtpIndex) {
  std::lock_guard<std::mutex> l(g_mutex);
  queueLocked(rtpIndex);
}

void kcan_register(void) {
  kernelRegister(2696, canRoute);
  kernelRegister(2697, canSendFrame);
  kernelRegister(2699, canTiming);
  kernelRegister(2702, canActivate);
  kernelOnReset(canReset);
  std::lock_guard<std::mutex> l(g_mutex);
  long idx = kernelSettingRange("can.rtp_index", 0, 0, 0xFFFF);
  queueLocked((uint32_t)idx);
  if (!g_atexitDone) {
    atexit(atExit);
    g_atexitDone = true;
  }
}

void kernelCanStats(kernel_can_stats_t* out) {
  std::lock_guard<std::mutex> l(g_mutex);
  out->sent = g_sent;
  out->delivered = g_delivered;
  out->dropped = g_dropped;
  out->routes = (uint32_t)g_routeCount;
  out->active = g_active;
}

bool kernelCanTiming(int node, kernel_can_timing_t* out) {
  if (node < 0 || node >= (int)CANBUS_NODES) return false;
  std::lock_guard<std::mutex> l(g_mutex);
  *out = g_timing[node];
  return out->set;
}
