// Remote control of the logging application by the PC tools.
//
// The PC-tool connection service (a sibling process) sends 5-byte commands on
// "/MeasAppRCTRL_RX" and waits for 5-byte replies on "/MeasAppRCTRL_TX". The command
// task "r_rCtrlLisQ" turns them into calls of the request setters below, which the
// shell ("meas start|stop|create|destroy") and the orderly shutdown use as well; the
// 1 ms step carries the requests out. A tool that stops or destroys the measurement
// names its address; the supervision task "r_rCtrlLost" pings it and, when the tool
// has vanished, restarts or re-creates the measurement by itself.
//
// Every setter looks at the pending requests and sets its own under the request mutex,
// so the shell, both tasks and the step never interleave between look and set. Both
// queues are created with mode 0600: only processes of this user may command logging.
// The supervision never pings address 0, the broadcast or a multicast address: such a
// command is carried out without supervision.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modules/apal/led.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/logger/app/meas_app_int.h"
#include "modules/logger/store/store.h"
#include "modules/logger/tele_seam.h"
#include "modules/syslog/syslog.h"
#include "modules/xcp/xcp.h"
#include "platform/rtos/rtos.h"

#define RC_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define RC_WARN (SYSLOG_LOCAL3 | SYSLOG_WARNING)
#define RC_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)

using namespace measapp;

namespace {

// Task events of the supervision task.
constexpr uint32_t EV_STOP = 1, EV_DESTROY = 2, EV_START = 4, EV_CREATE = 8;
constexpr int kRetries = 100;
constexpr int kTaskPriority = 131;
constexpr size_t kTaskStack = 8192;

std::atomic<uint32_t> lostIp{0};            // supervised tool address, 0 none
std::atomic<TASK_ID> lostTask{TASK_ID_NULL};
std::atomic<TASK_ID> listenTask{TASK_ID_NULL};
std::atomic<uint8_t> retryCtr{0};
std::atomic<uint8_t> remoteinitLock{0};
std::atomic<uint8_t> remotestartLock{0};
std::once_flag tasksStarted;

// Pending-request bits of the flag word.
constexpr uint32_t kStop = MEAS_FLAG_STOP, kReinit = MEAS_FLAG_REINIT, kDestroy = MEAS_FLAG_DESTROY,
                   kStart = MEAS_FLAG_START, kBlkstop = MEAS_FLAG_BLKSTOP, kHstinit = MEAS_FLAG_HSTINIT;

bool pending(uint32_t mask) { return (meas_app_get_flags() & mask) != 0; }

// Sends events to the supervision task; false when it does not run or the send fails.
bool sendEvent(uint32_t ev) {
  TASK_ID t = lostTask.load();
  return t != TASK_ID_NULL && eventSend(t, ev) == OK;
}

struct Octets {
  unsigned a, b, c, d;
};
Octets octets(uint32_t ip) { return {ip & 0xFFu, (ip >> 8) & 0xFFu, (ip >> 16) & 0xFFu, ip >> 24}; }

// The address the supervision may ping; logs why another one is not.
uint32_t supervisedPeer(const char* who, uint32_t peer) {
  if (peer == 0 || rctrl_peer_supervisable(peer)) return peer;
  Octets o = octets(peer);
  syslogx(RC_WARN, "%s: address %u.%u.%u.%u is not pinged, no supervision", who, o.a, o.b, o.c, o.d);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- request setters

uint16_t meas_app_remoteinit(void) {
  std::lock_guard<std::mutex> g(reqMx);
  if (pending(kStop | kReinit | kHstinit | kDestroy | kBlkstop) || remoteinitLock.load()) {
    syslogx(RC_INFO, "meas_app_remoteinit: failed %03X", (unsigned)meas_app_get_flags());
    return 0;
  }
  if (!enabled()) return 1;
  reinitreq = 1;
  if (!sendEvent(EV_CREATE)) {
    syslogx(RC_ERR, "meas_app_remoteinit: Event Send failed");
  } else {
    retryCtr = 0;
    lostIp = 0;
  }
  return 1;
}

uint16_t meas_app_remotedestroy(uint32_t peer) {
  std::lock_guard<std::mutex> g(reqMx);
  if (pending(kStop | kDestroy | kBlkstop)) return 0;
  if (!enabled()) return 1;
  reinitreq = 0;
  hstinitreq = 0;
  startreq = 0;
  stopreq = 1;
  destroyreq = 1;
  if (peer == 0) {
    remoteinitLock = 1;
    return 1;
  }
  remoteinitLock = 0;
  uint32_t watched = supervisedPeer("meas_app_remotedestroy", peer);
  if (watched != 0) {
    lostIp = watched;
    if (!sendEvent(EV_DESTROY)) {
      syslogx(RC_ERR, "meas_app_remotedestroy: Event Send failed");
      return 1;
    }
  }
  Octets o = octets(peer);
  syslogx(RC_INFO, "meas_app_remotedestroy %03X, ip %u.%u.%u.%u", (unsigned)meas_app_get_flags(), o.a, o.b, o.c, o.d);
  return 1;
}

uint8_t meas_app_remotedestroy_busy(void) { return destroyreq.load() == 1 ? 1 : 0; }

uint16_t meas_app_remotestart(void) {
  std::lock_guard<std::mutex> g(reqMx);
  if (pending(kStart | kStop | kReinit | kHstinit | kDestroy | kBlkstop) || remotestartLock.load()) {
    syslogx(RC_INFO, "meas_app_remotestart: failed %03X", (unsigned)meas_app_get_flags());
    return 0;
  }
  if (!enabled()) return 1;
  if (!running.load()) {
    startreq = 1;
    syslogx(RC_INFO, "meas_app_remotestart: %03X", (unsigned)meas_app_get_flags());
  } else {
    syslogx(RC_INFO, "meas_app_remotestart: already running %03X, clear events ", (unsigned)meas_app_get_flags());
  }
  if (!sendEvent(EV_START)) syslogx(RC_ERR, "meas_app_remotestart: Event Send failed");
  retryCtr = 0;
  remotestopActive = 0;
  lostIp = 0;
  return 1;
}

namespace {

// The stop and the transfer are refused while a start may be carried out or another
// request is pending.
bool stopRefused(void) {
  return meas_app_startreq_condition() == 1 || pending(kStop | kReinit | kHstinit | kDestroy | kBlkstop);
}

}  // namespace

uint16_t meas_app_remotestop(uint32_t peer) {
  std::lock_guard<std::mutex> g(reqMx);
  if (stopRefused()) return 0;
  if (!enabled()) return 1;
  stopreq = 1;
  startreq = 0;
  remoteinitLock = 0;
  remotestartLock = 0;
  lostIp = supervisedPeer("meas_app_remotestop", peer);
  // Only a tool holds the measurement stopped (the supervision task marks it so); a
  // stop from the shell leaves the time-stamp supervision free to restart.
  if (peer != 0 && !sendEvent(EV_STOP)) syslogx(RC_ERR, "meas_app_remotestop: Event Send failed");
  return 1;
}

uint8_t meas_app_remotestop_busy(void) {
  if (stopreq.load() == 1 || blkstopreq.load() == 1) return 1;
  return meas_app_PreTrigAreFilesWritten(1) == 1 ? 0 : 1;
}

uint16_t meas_app_remoteTransfer(void) {
  std::lock_guard<std::mutex> g(reqMx);
  if (stopRefused()) return 0;
  if (!enabled())
    syslogx(RC_INFO, "meas_app_remotedatatransfer: nothing to do bc logging inactive.");
  else if (running.load())
    remoteread = 1;
  else
    syslogx(RC_INFO, "meas_app_remotedatatransfer: nothing to do bc meas app not running.");
  return 1;
}

uint8_t meas_app_remoteTransferBusy(void) { return stopreq.load() == 1 || blkstopreq.load() == 1 ? 1 : 0; }

void meas_app_remotefaststop(void) {
  tele_seam_stop();
  if (!enabled()) return;
  std::lock_guard<std::mutex> g(reqMx);
  faststopreq = 1;
}

uint8_t meas_app_get_remotectrl_remotestart_lock(void) { return remotestartLock.load(); }
uint8_t meas_app_get_remotectrl_remoteinit_lock(void) { return remoteinitLock.load(); }
uint8_t meas_app_get_remotestop_active(void) { return remotestopActive.load(); }
uint32_t meas_app_get_remotectrl_lost_ip(void) { return lostIp.load(); }
void meas_app_set_remotestop_active_for_test(uint8_t on) { remotestopActive = on ? 1 : 0; }

void meas_app_remote_resetForTest(void) {
  std::lock_guard<std::mutex> g(reqMx);
  lostIp = 0;
  retryCtr = 0;
  remoteinitLock = 0;
  remotestartLock = 0;
  remotestopActive = 0;
  remoteread = 0;
}

// ---------------------------------------------------------------- commands

namespace {

// Calls a setter up to 100 times, one tick apart, until it accepts; then waits until
// busy() answers 0. The reply byte: done, or refused when every attempt was.
template <class Set, class Busy>
uint8_t retryThenWait(const char* name, Set set, Busy busy) {
  int attempt = 0;
  while (set() == 0) {
    attempt++;
    syslogx(RC_INFO, "remotectrl_listenQueue() %s failed #%d", name, attempt);
    if (attempt >= kRetries) return RCTRL_REPLY_ERROR;
    taskDelay(1);
  }
  while (busy() != 0) taskDelay(1);
  return RCTRL_REPLY_DONE;
}

}  // namespace

int remotectrl_handle(const void* msg, long len, uint8_t reply[RCTRL_MSG_LEN]) {
  RctrlCommand_t c;
  if (rctrl_decode(msg, len, &c) != 0) {
    syslogx(RC_ERR, "remotectrl_listenQueue() received a command of %ld bytes (%d expected), ignored", len,
            RCTRL_MSG_LEN);
    return 0;
  }
  if (c.info == nullptr) {
    syslogx(RC_WARN, "remotectrl_listenQueue() received unknown command 0x%02X", c.code);
    return 0;
  }
  if (c.info->what) syslogx(RC_INFO, "remotectrl_listenQueue() %s", c.info->what);
  uint8_t result = RCTRL_REPLY_DONE;
  switch (c.info->action) {
    case RCTRL_FLASH:
      meas_led_set_status(0x3000000u);
      if (error_mgr_clear_all() != 0) syslogx(RC_ERR, "remotectrl_listenQueue() clearing the error memory failed");
      [[fallthrough]];
    case RCTRL_DESTROY:
      result = retryThenWait(
          "meas_app_remotedestroy", [&] { return meas_app_remotedestroy(c.peer); }, meas_app_remotedestroy_busy);
      break;
    case RCTRL_STATUS_CLR:
      meas_led_clr_status(0x2000000u);
      break;
    case RCTRL_STATUS_SET:
      meas_led_set_status(0x4000000u);
      break;
    case RCTRL_STOP:
      result = retryThenWait("meas_app_remotestop", [&] { return meas_app_remotestop(c.peer); },
                             meas_app_remotestop_busy);
      break;
    case RCTRL_TRANSFER:
      result = retryThenWait("meas_app_remoteTransferBegin", meas_app_remoteTransfer, meas_app_remoteTransferBusy);
      break;
    case RCTRL_INIT:
      meas_app_remoteinit();
      break;
    case RCTRL_START:
      meas_app_remotestart();
      break;
    case RCTRL_TRANSFER_END:
      remoteread = 0;
      break;
  }
  if (!c.info->replies) return 0;
  memset(reply, 0, RCTRL_MSG_LEN);
  reply[0] = result;
  return 1;
}

namespace {

MSG_Q_ID openQueue(const char* name) {
  return msgQOpen(name, 1, RCTRL_MSG_LEN, MSG_Q_FIFO, OM_CREATE | 0600, nullptr);
}

int listenQueue(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  MSG_Q_ID rx = openQueue(RCTRL_RX_QUEUE);
  if (rx == MSG_Q_ID_NULL) {
    syslogx(RC_ERR, "remotectrl_listenQueue() queue(RX) open failed: %s", rtosErrnoText(errno));
    return 1;
  }
  MSG_Q_ID tx = openQueue(RCTRL_TX_QUEUE);
  if (tx == MSG_Q_ID_NULL) {
    syslogx(RC_ERR, "remotectrl_listenQueue() queue(TX) open failed: %s", rtosErrnoText(errno));
    msgQClose(rx);
    return 1;
  }
  // Room for more than one message: a queue another process made with other sizes
  // still gives whole messages, and a longer one is reported instead of being cut.
  char buf[64];
  for (;;) {
    ssize_t n = msgQReceive(rx, buf, sizeof buf, WAIT_FOREVER);
    if (n == ERROR) {
      syslogx(RC_ERR, "remotectrl_listenQueue() error receiving command line: %s", rtosErrnoText(errno));
      taskDelay(10);  // a queue that keeps failing must not take the processor
      continue;
    }
    uint8_t reply[RCTRL_MSG_LEN];
    if (!remotectrl_handle(buf, (long)n, reply)) continue;
    if (msgQSend(tx, reinterpret_cast<const char*>(reply), sizeof reply, WAIT_FOREVER, MSG_PRI_NORMAL) != OK) {
      if (reply[0] == RCTRL_REPLY_ERROR)
        syslogx(RC_ERR, "remotectrl_listenQueue(): sending reply MEAS_REPLY_ERROR error (%s)", rtosErrnoText(errno));
      else
        syslogx(RC_ERR, "remotectrl_listenQueue(): sending reply error (%s)", rtosErrnoText(errno));
    }
  }
}

// ---------------------------------------------------------------- supervision

// Takes what arrived of the given events without waiting.
uint32_t takeEvents(uint32_t wanted) {
  uint32_t got = 0;
  if (eventReceive(wanted, EVENTS_WAIT_ANY | EVENTS_KEEP_UNWANTED, NO_WAIT, &got) != OK) {
    if (errno != S_objLib_OBJ_UNAVAILABLE) syslogx(RC_ERR, "remotectrl_lost_task(): receiving clear events failed");
    return 0;
  }
  return got;
}

// Starts (with a stop held) or creates (with a destroy held) the measurement again;
// true when the setter accepted.
bool recover(uint32_t held) {
  if (held & EV_STOP) {
    syslogx(RC_WARN, "remote lost, do a remotestart");
    if (meas_app_remotestart() == 0) return false;
    remotestartLock = 1;
  } else {
    syslogx(RC_WARN, "remote lost, do a remoteinit");
    if (meas_app_remoteinit() == 0) return false;
    remoteinitLock = 1;
  }
  retryCtr = (uint8_t)(retryCtr.load() + 1);
  return true;
}

int lostTaskMain(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  syslogx(RC_INFO, "remotectrl_lost_task: init:");
  const long halfSecond = sysClkRateGet() / 2;
  for (;;) {
    uint32_t held = 0;
    if (eventReceive(EV_STOP | EV_DESTROY, EVENTS_WAIT_ANY | EVENTS_KEEP_UNWANTED, WAIT_FOREVER, &held) != OK) {
      syslogx(RC_ERR, "remotectrl_lost_task(): receiving event failed");
      taskDelay(halfSecond);
      continue;
    }
    // A start or create sent before this stop or destroy is stale; one sent after it
    // has cleared the address as well, which ends the supervision below anyway.
    takeEvents(EV_START | EV_CREATE);
    _pingTxTmo = 1;
    if (held & EV_STOP) remotestopActive = 1;
    int failures = 0;
    while (lostIp.load() != 0) {
      uint32_t ip = lostIp.load();
      if (xcpMasterPresent()) {
        taskDelay(halfSecond);
      } else {
        Octets o = octets(ip);
        char dotted[16];
        snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", o.a, o.b, o.c, o.d);
        if (ping(dotted, 1, 0) == OK) {
          failures = 0;
          taskDelay(halfSecond);
        } else if (failures < 4) {
          int err = errno;
          failures++;
          if (err != S_pingLib_TIMEOUT) syslogx(RC_WARN, "remote lost, ping returns errno %s(%d)", rtosErrnoText(err), err);
          taskDelay(halfSecond);
        } else if (!recover(held)) {
          taskDelay(halfSecond);  // another request is pending: try again paced
        }
      }
      // A start cancels a held stop, a create a held destroy; a new stop or destroy
      // (with its own address) is held from now on.
      uint32_t ev = takeEvents(EV_START | EV_CREATE | EV_STOP | EV_DESTROY);
      if (ev & EV_START) held &= ~EV_STOP;
      if (ev & EV_CREATE) held &= ~EV_DESTROY;
      held |= ev & (EV_STOP | EV_DESTROY);
      if (ev & EV_STOP) remotestopActive = 1;
      if (held == 0) {
        // Under the setters' mutex: a stop or destroy that stores a new address sends
        // its event under it too, so it is either seen here or comes after the clear.
        std::lock_guard<std::mutex> g(reqMx);
        uint32_t late = takeEvents(EV_STOP | EV_DESTROY);
        if (late == 0) {
          lostIp = 0;
          takeEvents(EV_START | EV_CREATE);
          break;
        }
        held = late;
        if (late & EV_STOP) remotestopActive = 1;
      }
    }
  }
}

}  // namespace

void meas_app_remote_ini(void) {
  {
    std::lock_guard<std::mutex> g(reqMx);
    lostIp = 0;
    remoteinitLock = 0;
    remotestartLock = 0;
  }
  std::call_once(tasksStarted, [] {
    TASK_ID t = taskSpawn("r_rCtrlLost", kTaskPriority, VX_FP_TASK, kTaskStack, lostTaskMain);
    if (t == TASK_ID_NULL) {
      syslogx(RC_ERR, "meas_app_ini: taskSpawn error %s", rtosErrnoText(errno));
      return;
    }
    lostTask = t;
    t = taskSpawn("r_rCtrlLisQ", kTaskPriority, VX_FP_TASK, kTaskStack, listenQueue);
    if (t == TASK_ID_NULL) {
      syslogx(RC_ERR, "meas_app_ini: taskSpawn error %s", rtosErrnoText(errno));
      return;
    }
    listenTask = t;
  });
}
