// Command layer: the comint queue, the task "r_Comint" and the dispatcher.
//
// Every frame of the process passes comint_put_cmd. With queue flag 1 (every
// producer) it only enters the queue, so all command traffic, also to other nodes,
// leaves through the one task, one frame after the other. The task and the transport's
// receive tasks then call comint_put_cmd with flag 0 to send a frame on its way.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "modules/display/display.h"
#include "modules/lap/lap.h"
#include "modules/logger/sblk.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/ryncom_cmd.h"
#include "modules/ryncom/ryncom_log.h"
#include "modules/ryncom/routing.h"
#include "modules/time/timeserv.h"
#include "platform/rtos/rtos.h"

namespace {

// Depth of the queue in frames. Producers send with NO_WAIT, so once this many are waiting further
// frames are refused, not held back.
constexpr int kQueueMsgs = 512;

// Stays null until comint_ini or comint_testClear creates the queue; comint_queue_cmd treats a
// null queue as a failed send.
std::atomic<MSG_Q_ID> g_queue{MSG_Q_ID_NULL};
// True from the first failed send until the next one that succeeds, so an outage is logged at its
// two edges and not per frame.
std::atomic<bool> g_outage{false};
std::atomic<int> g_highWater{0};
uint8_t g_floodFail, g_floodAlive, g_floodLong, g_floodNull;

comint_err_rec_t g_errRing[COMINT_ERR_RING];
std::mutex g_errLock;  // a record is written and read whole
std::atomic<uint32_t> g_errCtr{0};

// Return table: kind 0 free, 1 return function, 2 bounce function, 3 result cell.
struct RetEntry {
  // Written last when an entry is filled and read first when it is resolved, because resolveEntry
  // takes no lock.
  std::atomic<int> kind{0};
  std::atomic<void*> ptr{nullptr};
};
RetEntry g_ret[COMINT_RET_ENTRIES];
std::mutex g_retLock;

// Test record.
std::mutex g_recLock;
std::atomic<bool> g_recOn{false};
ci_msg_t g_rec[COMINT_TEST_KEEP];
// Counts every frame recorded since comint_testClear, also those already overwritten; modulo
// COMINT_TEST_KEEP it gives the slot.
uint32_t g_recCount;
std::atomic<uint8_t> g_forceStatus{0};

// Notes each frame that enters comint_put_cmd. A frame for another node is therefore recorded
// twice, once when queued with flag 1 and again when the task passes it on.
void record(const ci_msg_t* msg) {
  if (!g_recOn.load(std::memory_order_relaxed) || msg == nullptr) return;
  std::lock_guard<std::mutex> l(g_recLock);
  ci_msg_t& slot = g_rec[g_recCount % COMINT_TEST_KEEP];
  memset(&slot, 0, sizeof slot);
  size_t len = ci_get16(&msg->length);
  // The length has not been checked yet at this point, so it is cut here to keep the copy inside
  // the slot.
  if (len > CI_MAX_PAYLOAD) len = CI_MAX_PAYLOAD;
  memcpy(&slot, msg, CI_HEADER_LEN + len);
  g_recCount++;
}

// Returns index + 1 as the key, so 0 is left to mean failure: a null pointer or a full table.
// Registering the same pointer with the same kind again returns the key it already has, so
// repeated calls use up no entries.
uint32_t registerEntry(int kind, void* ptr) {
  if (ptr == nullptr) return 0;
  std::lock_guard<std::mutex> l(g_retLock);
  for (int i = 0; i < COMINT_RET_ENTRIES; i++) {
    if (g_ret[i].kind.load() == kind && g_ret[i].ptr.load() == ptr) return (uint32_t)i + 1;
  }
  for (int i = 0; i < COMINT_RET_ENTRIES; i++) {
    if (g_ret[i].kind.load() == 0) {
      // The pointer goes in before the kind. The release store of the kind pairs with the acquire
      // load in resolveEntry, so whoever sees the kind also sees the pointer.
      g_ret[i].ptr.store(ptr, std::memory_order_relaxed);
      g_ret[i].kind.store(kind, std::memory_order_release);
      return (uint32_t)i + 1;
    }
  }
  return 0;
}

// Turns a key back into its pointer, or null if the key is 0, beyond the table, or registered as
// another kind. The kind check keeps the key of a result cell from being called as a function.
void* resolveEntry(uint32_t key, int kind) {
  if (key == 0 || key > COMINT_RET_ENTRIES) return nullptr;
  RetEntry& e = g_ret[key - 1];
  if (e.kind.load(std::memory_order_acquire) != kind) return nullptr;
  return e.ptr.load(std::memory_order_relaxed);
}

// Passes on the same frame as read-only; nothing is copied, so the handler works on the caller's
// buffer.
void serveCopy(const ci_msg_t* m, void (*fn)(const ci_msg_t*)) { fn(m); }

// Takes one frame at a time: those for this node are served here, the others go out through
// comint_put_cmd with flag 0. It first polls comint_status about ten times a second; frames queued
// meanwhile wait, up to the queue's depth. The status is not looked at again after that.
int comintTaskEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  while (!comint_status()) taskDelay(sysClkRateGet() / 10);
  MSG_Q_ID q = g_queue.load();
  ci_msg_t msg;
  for (;;) {
    ssize_t n = msgQReceive(q, reinterpret_cast<char*>(&msg), sizeof msg, WAIT_FOREVER);
    if (n == ERROR) {
      syslogx(147, "Comint_Task: msgQReceive() result: %s", rtosErrnoText(errno));
      // A queue that is gone cannot recover, so the task ends; after other errors it carries on
      // receiving.
      if (errno == S_objLib_OBJ_DELETED || errno == S_objLib_OBJ_ID_ERROR) return 0;
      continue;
    }
    // Counted after one frame has been taken out, so the frame in hand is not included. Only a new
    // peak is logged: 101 waiting gives a line, a second 101 none, 102 gives the next.
    int waiting = msgQNumMsgs(q);
    if (waiting > g_highWater.load(std::memory_order_relaxed)) {
      g_highWater.store(waiting, std::memory_order_relaxed);
      if (waiting > 100)
        syslogx(151, "Comint_Task: msgQ_comint() filled upto: %d of %d", waiting,
                kQueueMsgs);
    }
    if (ci_get16(&msg.dstPid) == app_pid) {
      ci_serve_command(&msg);
    } else if (comint_put_cmd(&msg, 0) != 1) {
      // comint_put_cmd has already recorded why the send failed, so a frame that cannot be passed
      // on leaves two records.
      comint_error(COMINT_ERR_PASS_ON, &msg);
    }
  }
}

}  // namespace

int comint_ini(void) {
  MSG_Q_ID q = msgQCreate(kQueueMsgs, CI_MSG_MAX, MSG_Q_PRIORITY);
  if (q == MSG_Q_ID_NULL) {
    syslogx(146, "comint_ini(): Failed to create message queue");
    return 0;
  }
  // Must come before taskSpawn, since the task reads the handle once and keeps it.
  g_queue.store(q);
  if (taskSpawn("r_Comint", 73, VX_FP_TASK, 50000, comintTaskEntry) == TASK_ID_NULL) {
    syslogx(146, "comint_ini(): Failed to start Comint_Task");
    return 0;
  }
  return 1;
}

// Puts a frame into the queue without blocking and returns 1, or 0 if it is null, too long, or the
// queue is missing or full. Not waiting matters because r_Comint itself gets here for broadcasts:
// waiting on a full queue that only it empties would stop it for good.
uint16_t comint_queue_cmd(const ci_msg_t* msg) {
  if (msg == nullptr) {
    RYN_FLOOD(g_floodNull, SYSLOG_DEBUG, "No valid message for comint message queue");
    return 0;
  }
  uint16_t len = ci_get16(&msg->length);
  if (len > CI_MAX_PAYLOAD) {
    RYN_FLOOD(g_floodLong, 147,
              "Comint: CI msg 0x%X, %X->%X with payload length %u refused (at most %u)", ci_get16(&msg->cmd),
              ci_get16(&msg->srcPid), ci_get16(&msg->dstPid), len, (unsigned)CI_MAX_PAYLOAD);
    return 0;
  }
  MSG_Q_ID q = g_queue.load();
  STATUS st = ERROR;
  if (q != MSG_Q_ID_NULL) {
    // The message is the frame itself: header and payload, nothing behind it.
    st = msgQSend(q, reinterpret_cast<const char*>(msg), CI_HEADER_LEN + len, NO_WAIT, MSG_PRI_NORMAL);
  } else {
    errno = S_objLib_OBJ_ID_ERROR;
  }
  if (st != OK) {
    // The exchange lets just one of several failing senders see the change from false to true, and
    // only that one logs.
    bool was = g_outage.exchange(true);
    if (!was)
      RYN_FLOOD(g_floodFail, 148,
                "Sending CI msg 0x%X to comint task failed, %X->%X, Q status %X, Q Err %X", ci_get16(&msg->cmd),
                ci_get16(&msg->srcPid), ci_get16(&msg->dstPid), (unsigned)st, (unsigned)was);
    return 0;
  }
  if (g_outage.exchange(false))
    RYN_FLOOD(g_floodAlive, 150, "Sending CI msg 0x%X to comint task back alive, %X->%X",
              ci_get16(&msg->cmd), ci_get16(&msg->srcPid), ci_get16(&msg->dstPid));
  return 1;
}

// Routes a frame and returns 1 on success. Own frames are queued even with flag 0, so they are
// served by the task and not in the caller's context. Apart from a null frame, each failure also
// leaves an error record.
uint16_t comint_put_cmd(ci_msg_t* msg, uint16_t queueFlag) {
  if (msg == nullptr) return comint_queue_cmd(msg);
  record(msg);
  uint16_t dst = ci_get16(&msg->dstPid);
  uint16_t res;
  uint32_t err = COMINT_ERR_SEND;
  if (dst == app_pid || queueFlag == 1) {
    res = comint_queue_cmd(msg);
  } else if (dst == CI_PID_ALL) {
    res = comint_put_eth(msg);
    if (res == 1) {
      // A broadcast is served here too: after the network send the caller's frame is readdressed
      // to this node and queued. The caller's destination PID is thus changed, and if the network
      // send fails there is no local delivery.
      ci_put16(&msg->dstPid, app_pid);
      res = comint_queue_cmd(msg);
    }
  } else {
    routing_entry_t r = routing_get_next(dst);
    if (r.type == ROUTE_ETH) {
      res = comint_put_eth(msg);
    } else if (r.type == ROUTE_LOCSOCK) {
      res = comint_put_locSock(msg);
    } else {
      res = 0;
      err = COMINT_ERR_NO_ROUTE;
    }
  }
  if (res == 0) comint_error(err, msg);
  return res;
}

uint8_t comint_status(void) { return (g_forceStatus.load() != 0 || BC2_mcChannelReady()) ? 1 : 0; }

// Keeps the header fields of the last COMINT_ERR_RING failures, the oldest being overwritten. The
// fields are copied as they stand in the frame, so a reader needs ci_get16 or ci_get32. A null
// frame leaves a record with the code alone.
void comint_error(uint32_t code, const ci_msg_t* msg) {
  uint32_t i = g_errCtr.fetch_add(1) % COMINT_ERR_RING;
  comint_err_rec_t r{};
  r.code = code;
  if (msg != nullptr) {
    r.reserved = msg->reserved;
    r.length = msg->length;
    r.srcPid = msg->srcPid;
    r.dstPid = msg->dstPid;
    r.handleA = msg->handleA;
    r.handleB = msg->handleB;
    r.cmd = msg->cmd;
  }
  std::lock_guard<std::mutex> l(g_errLock);
  g_errRing[i] = r;
}

uint32_t comint_error_count(void) { return g_errCtr.load(); }
comint_err_rec_t comint_error_record(uint32_t index) {
  std::lock_guard<std::mutex> l(g_errLock);
  return g_errRing[index % COMINT_ERR_RING];
}

// Chooses the handler by the command alone and runs it in the caller's context. For queued frames
// that is r_Comint, whose single buffer is overwritten by the next receive, so a handler must copy
// what it needs later. A slow handler holds up all queued traffic.
void ci_serve_command(ci_msg_t* msg) {
  if (msg == nullptr) return;
  switch (ci_get16(&msg->cmd)) {
    case 0x0100: routing_set_table_entries_cmd(msg); break;
    case 0x0101: routing_set_table_entries_by_list_cmd(msg); break;
    case 0x0102: routing_initialize_routing_table_cmd(msg); break;
    case 0x0103: routing_return_cmd(msg); break;
    case 0x0104: routing_return_false_cmd(msg); break;
    case 0x0105: routing_bounce_cmd(msg); break;
    case 0x0106: routing_bounce_return_cmd(msg); break;
    case 0x0107: routing_return_func(msg); break;
    case 0x0300: SerNet_man_openpath(msg); break;
    case 0x0301: SerNet_man_closepath(msg); break;
    case 0x0500: case 0x0501: case 0x0502: case 0x0503: case 0x0504: case 0x0505: case 0x0506:
    case 0x0510: case 0x0511: case 0x0512: case 0x0513: case 0x0514: case 0x0515: case 0x0516:
    case 0x0517: case 0x0518:
      meas_man_serve_cmd(msg);
      break;
    case 0x0600: serveCopy(msg, timeserv_distributeTime_cmd); break;
    case 0x0602: serveCopy(msg, timeserv_newSystemTime_cmd); break;
    case 0x0603: serveCopy(msg, timeserv_suggestOwnTime_cmd); break;
    case 0x0F00: ci_get_version_info_req(msg); break;
    case 0x0F01: ci_get_version_info_reply(msg); break;
    case 0x0F04: ci_get_lapstack_info(msg); break;
    case 0x1100: dynkomm_tidy_up(msg); break;
    case 0x1200: case 0x1201: case 0x1202: case 0x1203: case 0x1204: case 0x1205: case 0x1206:
    case 0x1207: case 0x1208: case 0x1209: case 0x120A: case 0x120B:
      laptrigger_serve_cmd(msg);
      break;
    case 0x1600: display_pageset_cmd(msg); break;
    default: comint_error(COMINT_ERR_NO_HANDLER, msg); break;
  }
}

uint32_t comint_register_return(comint_return_fn fn) { return registerEntry(1, reinterpret_cast<void*>(fn)); }
uint32_t comint_register_bounce(comint_bounce_fn fn) { return registerEntry(2, reinterpret_cast<void*>(fn)); }
// The entry table holds plain pointers, so volatile is dropped here and put back by
// comint_resolve_cell.
uint32_t comint_register_cell(volatile uint16_t* cell) {
  return registerEntry(3, const_cast<uint16_t*>(cell));
}
comint_return_fn comint_resolve_return(uint32_t key) {
  return reinterpret_cast<comint_return_fn>(resolveEntry(key, 1));
}
comint_bounce_fn comint_resolve_bounce(uint32_t key) {
  return reinterpret_cast<comint_bounce_fn>(resolveEntry(key, 2));
}
volatile uint16_t* comint_resolve_cell(uint32_t key) { return static_cast<uint16_t*>(resolveEntry(key, 3)); }

// ---- test seam
void comint_testForceStatus(uint8_t up) { g_forceStatus.store(up); }

// Creates the queue if there is none, but no task, so queued frames stay until the test drains
// them. Recording stays on from here.
void comint_testClear(void) {
  if (g_queue.load() == MSG_Q_ID_NULL) g_queue.store(msgQCreate(kQueueMsgs, CI_MSG_MAX, MSG_Q_PRIORITY));
  comint_testDrainQueue(nullptr, 0);
  std::lock_guard<std::mutex> l(g_recLock);
  g_recCount = 0;
  g_recOn.store(true);
}

uint32_t comint_testSentCount(void) {
  std::lock_guard<std::mutex> l(g_recLock);
  return g_recCount;
}

int comint_testSent(uint32_t i, ci_msg_t* out) {
  std::lock_guard<std::mutex> l(g_recLock);
  // Only the last COMINT_TEST_KEEP frames can be read. With three more than that recorded, indices
  // 0 to 2 are refused and 3 is the oldest left.
  if (i >= g_recCount || g_recCount - i > COMINT_TEST_KEEP) return 0;
  if (out != nullptr) *out = g_rec[i % COMINT_TEST_KEEP];
  return 1;
}

// Empties the queue and returns how many frames were in it, which can exceed max: with 70 waiting
// and max 64, 64 are copied, 6 dropped and 70 returned. Callers must bound their loop by max as
// well.
int comint_testDrainQueue(ci_msg_t* out, int max) {
  MSG_Q_ID q = g_queue.load();
  if (q == MSG_Q_ID_NULL) return 0;
  int n = 0;
  ci_msg_t m;
  while (msgQReceive(q, reinterpret_cast<char*>(&m), sizeof m, NO_WAIT) != ERROR) {
    if (out != nullptr && n < max) out[n] = m;
    n++;
  }
  return n;
}

// Makes every key handed out so far invalid, so users must register again. The queue, the test
// record and the forced status are left as they are.
void comint_testReset(void) {
  g_errCtr.store(0);
  {
    std::lock_guard<std::mutex> el(g_errLock);
    memset(g_errRing, 0, sizeof g_errRing);
  }
  g_outage.store(false);
  g_highWater.store(0);
  g_floodFail = g_floodAlive = g_floodLong = g_floodNull = 0;
  std::lock_guard<std::mutex> l(g_retLock);
  for (RetEntry& e : g_ret) {
    e.kind.store(0);
    e.ptr.store(nullptr);
  }
}
