// Event logging: senders build a 0x1500 frame and queue it without waiting; the raster
// "EventService" hands at most 10 queued frames to comint every 10 ms, so a burst is
// spread over the following cycles.
//
// A full queue drops the event and is reported once per overflow episode: one
// "Event(s) discarded" frame goes straight to comint, and the error-memory entry
// EVENTSOURCE is set; the next event queued clears it. The error memory itself sends
// events while it holds its lock and works on an entry, so the entry is set and cleared
// from the service task, never inside a sender's call.
#include "modules/ryncom/eventlogging.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/raster/raster.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/meas_man.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/ryncom_log.h"
#include "platform/rtos/rtos.h"

#define EV_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define EV_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define EV_PATH_EVENTSOURCE 496u
#define EV_TYPE_DISCARDED 46u
#define EV_FRAME_BYTES 120
#define EV_QUEUE_MSGS 64
#define EV_PER_RUN 10
#define EV_NAME_MAX 80

namespace {

std::atomic<MSG_Q_ID> g_queue{MSG_Q_ID_NULL};
std::atomic<bool> g_overflow{false};  // latch: an overflow episode is running
std::atomic<bool> g_sendOk{false};    // latch: the last outcome was a queued event
// Error-memory work left for the service task: requests to set and to clear the
// entry, and how many of each the task has carried out. The latches make the two
// alternate, so with both pending the current overflow latch tells which came last.
std::atomic<uint32_t> g_setReq{0}, g_clrReq{0};
uint32_t g_setDone, g_clrDone;  // the service task's
uint8_t g_floodQueue;

void count(uint32_t& field) { std::atomic_ref<uint32_t>(field).fetch_add(1, std::memory_order_relaxed); }
void countSent(void) { count(seramSignalPage.event_send_cnt); }
void countDiscarded(void) { count(seramSignalPage.event_send_discarded_cnt); }

// Fills the event fields and texts of a frame; the payload length.
uint16_t fill(ci_msg_t* m, const eventlogging_event_t* e, const char* name, const char* text) {
  memset(m, 0, CI_HEADER_LEN + (EV_FRAME_BYTES - CI_HEADER_LEN));
  ci_put16(&m->srcPid, app_pid);
  ci_put16(&m->dstPid, CI_PID_ALL);
  ci_put16(&m->cmd, CI_EVENTLOG);
  ci_put32(m->data, e->id);
  ci_put32(m->data + 4, e->timeStamp);
  ci_put32(m->data + 8, e->value);
  m->data[12] = e->kind;
  m->data[13] = e->severity;
  ci_put16(m->data + 14, app_pid);
  size_t n = name != nullptr ? strnlen(name, EV_NAME_MAX) : 0;
  size_t t = text != nullptr ? strnlen(text, EV_NAME_MAX - n) : 0;
  if (n > 0) memcpy(m->data + 16, name, n);
  if (t > 0) memcpy(m->data + 16 + n + 1, text, t);
  uint16_t len = (uint16_t)(16 + n + 1 + t + 1);
  ci_put16(&m->length, len);
  return len;
}

}  // namespace

int eventlogging_service_init(void) {
  if (g_queue.load() == MSG_Q_ID_NULL) {
    MSG_Q_ID q = msgQCreate(EV_QUEUE_MSGS, EV_FRAME_BYTES, MSG_Q_FIFO);
    if (q == MSG_Q_ID_NULL) {
      syslogx(EV_ERR, "eventlogging_service_init(): could not create queue");
      return 0;
    }
    g_queue.store(q);
  }
  if (raster_hookFunction("EventService", 67, 10, eventloggingServiceTask, 4096, -1, -1) != 1) {
    syslogx(EV_ERR, "eventlogging_service_init, raster_hookFunction failed!");
    return 0;
  }
  syslogx(EV_INFO, "Eventlogging service started.");
  return 1;
}

void eventlogging_send(const eventlogging_event_t* event, const char* name, const char* text) {
  if (event == nullptr) return;
  if (!meas_man_copy_offline_data_enabled()) {
    countDiscarded();
    return;
  }
  ci_msg_t m;
  fill(&m, event, name, text);
  MSG_Q_ID q = g_queue.load();
  if (q != MSG_Q_ID_NULL && msgQSend(q, reinterpret_cast<const char*>(&m), EV_FRAME_BYTES, NO_WAIT, MSG_PRI_NORMAL) == OK) {
    if (!g_sendOk.exchange(true)) {
      g_overflow.store(false);
      g_clrReq.fetch_add(1);
    }
    return;
  }
  int err = q == MSG_Q_ID_NULL ? S_objLib_OBJ_ID_ERROR : errno;
  RYN_FLOOD(g_floodQueue, EV_ERR, "eventlogging_send(): cannot send msg to queue, errno %s", rtosErrnoText(err));
  if (err != S_objLib_OBJ_UNAVAILABLE || g_overflow.exchange(true)) {
    countDiscarded();
    return;
  }
  g_sendOk.store(false);
  g_setReq.fetch_add(1);
  eventlogging_event_t over{0, event->timeStamp, 0, 0, 3};
  fill(&m, &over, "Event(s) discarded", "");
  comint_put_cmd(&m, 1);
  countSent();
  countDiscarded();
}

void eventloggingServiceTask(int) {
  MSG_Q_ID q = g_queue.load();
  if (q == MSG_Q_ID_NULL) {
    syslogx(EV_ERR, "eventloggingServiceTask, queue invalid!");
    return;
  }
  uint32_t sets = g_setReq.load(), clears = g_clrReq.load();
  bool set = sets != g_setDone, clear = clears != g_clrDone, lastWasSet = g_overflow.load();
  g_setDone = sets;
  g_clrDone = clears;
  if (set && clear && lastWasSet) error_mgr_clear(EV_PATH_EVENTSOURCE);
  if (set) error_mgr_set(EV_PATH_EVENTSOURCE, EV_TYPE_DISCARDED, 0);
  if (clear && !(set && lastWasSet)) error_mgr_clear(EV_PATH_EVENTSOURCE);
  ci_msg_t m;
  for (int sent = 0; sent < EV_PER_RUN;) {
    if (msgQReceive(q, reinterpret_cast<char*>(&m), EV_FRAME_BYTES, NO_WAIT) == ERROR) break;
    if (comint_put_cmd(&m, 1) == 1) {
      countSent();
      sent++;
    } else {
      countDiscarded();
    }
  }
}
