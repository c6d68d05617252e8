// The kernel's CAN service: routing (2696), sending (2697), bit timing (2699) and
// activation (2702) on the simulated bus of canbus.h.
//
// The process's receive queue "/msgQ_RX_Can_<RtpIndex>" (32 messages of 72 bytes) is
// the kernel's: it is opened or created when the kernel starts, for the index of the
// setting can.rtp_index (default 0), when a process reads its parameter block under
// its index, and for any other index a routing call names.
// The first routing starts a reader thread that follows the bus and posts every frame
// that matches a route as { slot index, DLC, 64 data bytes } into the queue of its
// route, without waiting. A message that does not fit waits, in order, in the
// queue's own buffer of KCAN_BACKLOG_MSGS (a full 1 Mbit/s bus over 100 ms), which a
// feeder thread moves into the queue as the process drains it; while that buffer
// holds anything, new messages go behind it, so the order stays the bus's. Only a
// message that finds the buffer full too is lost: it is counted, the first loss of an
// episode is logged with the count lost so far, and the end of the episode (the
// buffer empty again) with the number the episode lost. Two routes of one
// identifier get the frame twice, once per slot. The process never receives the
// frames it sent itself.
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
#include <condition_variable>
#include <cstdlib>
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
// 1 Mbit/s over 100 ms: about 800 frames of the shortest kind on a full bus.
#define KCAN_BACKLOG_MSGS 800u

struct Route {
  uint32_t rtpIndex;
  uint32_t node;
  uint8_t ext;
  uint32_t id;
  uint32_t slot;
};

typedef uint8_t QueueMsg[KCAN_QUEUE_MSG_LEN];

struct Queue {
  uint32_t rtpIndex;
  MSG_Q_ID q;
  char name[64];
  // Messages the queue had no room for, oldest at head; allocated at the first one.
  // Only the feeder takes from it, only deliver adds to it (both under g_mutex).
  QueueMsg* backlog;
  uint32_t head, count;
  uint64_t episodeLost;  // lost since the buffer was last empty
};

std::mutex g_mutex;
Route g_routes[KCAN_MAX_ROUTES];
int g_routeCount;
Queue g_queues[KCAN_MAX_QUEUES];
int g_queueCount;
canbus_t* g_bus;
uint64_t g_token;
std::thread g_reader;
std::thread g_feeder;
std::condition_variable g_backlogCv;  // a backlog got a message, or stop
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
  e.backlog = nullptr;
  e.head = e.count = 0;
  e.episodeLost = 0;
  g_queueCount++;
  return &e;
}

// Appends a message behind the queue's backlog, or counts it lost when the backlog
// is full (or cannot be had).
void backlogLocked(Queue& q, const QueueMsg msg, uint32_t id) {
  if (q.backlog == nullptr) q.backlog = (QueueMsg*)calloc(KCAN_BACKLOG_MSGS, sizeof(QueueMsg));
  if (q.backlog == nullptr || q.count >= KCAN_BACKLOG_MSGS) {
    g_dropped++;
    if (q.episodeLost++ == 0)
      kernelLog("can: %s and its buffer of %u frames are full: frame 0x%X lost (%llu lost so far)", q.name,
                q.backlog ? KCAN_BACKLOG_MSGS : 0u, (unsigned)id, (unsigned long long)g_dropped.load());
    return;
  }
  memcpy(q.backlog[(q.head + q.count) % KCAN_BACKLOG_MSGS], msg, sizeof(QueueMsg));
  if (q.count++ == 0) g_backlogCv.notify_one();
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
    if (q->count == 0 && msgQSend(q->q, (const char*)msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL) == OK)
      g_delivered++;
    else
      backlogLocked(*q, msg, f.id);
  }
}

// Moves the backlogs into their queues as the process makes room: waits for room in
// one queue at a time (a slice at most, so that every backlog gets its turn and a stop
// is noticed), without holding g_mutex while it waits.
void feederMain(void) {
  std::unique_lock<std::mutex> l(g_mutex);
  int turn = 0;
  while (!g_stop.load()) {
    Queue* q = nullptr;
    for (int i = 0; i < g_queueCount && q == nullptr; i++) {
      Queue& c = g_queues[(turn + i) % g_queueCount];
      if (c.count > 0) q = &c;
    }
    if (q == nullptr) {
      g_backlogCv.wait_for(l, std::chrono::milliseconds(100));
      continue;
    }
    turn++;
    QueueMsg msg;
    memcpy(msg, q->backlog[q->head], sizeof msg);
    MSG_Q_ID id = q->q;
    // NO_WAIT first: with several backlogs a full queue must not hold up the others.
    l.unlock();
    STATUS st = msgQSend(id, (const char*)msg, sizeof msg, NO_WAIT, MSG_PRI_NORMAL);
    if (st != OK) st = msgQSend(id, (const char*)msg, sizeof msg, g_queueCount > 1 ? 1 : 20, MSG_PRI_NORMAL);
    l.lock();
    if (st != OK || q->count == 0) continue;
    q->head = (q->head + 1) % KCAN_BACKLOG_MSGS;
    q->count--;
    g_delivered++;
    if (q->count == 0 && q->episodeLost > 0) {
      kernelLog("can: %s: the buffer has drained; %llu frames were lost while it was full", q->name,
                (unsigned long long)q->episodeLost);
      q->episodeLost = 0;
    }
  }
}

// Follows the bus from the position r was set to when the first route was made.
void readerMain(canbus_reader_t r) {
  canbus_frame_t f;
  while (!g_stop.load()) {
    if (canbusRecv(&r, &f, 20 * 1000 * 1000) == 1) deliver(f, true);
  }
}

void stopReader(void) {
  if (g_readerRunning.exchange(false)) {
    {
      std::lock_guard<std::mutex> l(g_mutex);
      g_stop = true;
    }
    g_backlogCv.notify_all();
    g_reader.join();
    g_feeder.join();
    g_stop = false;
  }
}

void closeQueues(bool unlinkNames) {
  for (int i = 0; i < g_queueCount; i++) {
    msgQClose(g_queues[i].q);
    if (unlinkNames) msgQUnlink(g_queues[i].name);
    free(g_queues[i].backlog);
    g_queues[i].backlog = nullptr;
    g_queues[i].count = 0;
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
    g_feeder = std::thread(feederMain);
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
  out->buffered = 0;
  for (int i = 0; i < g_queueCount; i++) out->buffered += g_queues[i].count;
  out->routes = (uint32_t)g_routeCount;
  out->active = g_active;
}

bool kernelCanTiming(int node, kernel_can_timing_t* out) {
  if (node < 0 || node >= (int)CANBUS_NODES) return false;
  std::lock_guard<std::mutex> l(g_mutex);
  *out = g_timing[node];
  return out->set;
}
