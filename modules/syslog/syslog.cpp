// System log; see syslog.h.
//
// The repeat state (last text, task, priority, time, counter) is the only shared
// state and sits under the log mutex; formatting and the final send happen outside
// it, so a logging task never waits for the queue or for another task's formatting.
#include "modules/syslog/syslog.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "modules/rtp/appman.h"
#include "modules/time/time_util.h"
#include "platform/rtos/rtos.h"


#define SYSLOG_MSG_SIZE ((size_t)sizeof(SyslogMsg_t))
#define SYSLOG_HEADER_SIZE ((size_t)offsetof(SyslogMsg_t, text))
#define SYSLOG_TAG_TEXT_MAX 32  // characters of the tag text, before its terminator

const char* const syslogDeviceNameString = "NUVIK_WOX";

uint16_t gSyslogMsgCtr[8];
static uint8_t gSyslogEnabled = 1;
static uint8_t gSyslogThreshold = 7;

// The named queue and the unnamed flash queue, set by syslog_queue_init.
static MSG_Q_ID SyslogMsgQ;
static MSG_Q_ID SyslogFlashMsgQ;
static uint8_t SyslogMsgQInitialised;

// Sending state.
static struct {
  uint32_t repeatCtr;
  SEM_ID mutex;
  MSG_Q_ID sendQ;
  std::atomic<uint8_t> queueFull;  // every task sends; one line per series of full sends
  volatile uint8_t initialised;
  uint16_t lastPrio;
  uint32_t lastTime;
  char lastText[SYSLOG_TEXT_LEN];
  char lastTask[SYSLOG_TAG_LEN];
} syslogState;
static std::once_flag syslogMutexOnce;

void syslog_queue_init(void) {
  if (SyslogMsgQInitialised) return;
  SyslogMsgQInitialised = 1;
  SyslogMsgQ = msgQOpen(SYSLOG_QUEUE_NAME, SYSLOG_QUEUE_MSGS, SYSLOG_MSG_SIZE, MSG_Q_FIFO, 0, nullptr);
  if (SyslogMsgQ != MSG_Q_ID_NULL) {
    syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "Syslog_init: SyslogMsgQ named queue was already there!");
  } else {
    SyslogMsgQ = msgQOpen(SYSLOG_QUEUE_NAME, SYSLOG_QUEUE_MSGS, SYSLOG_MSG_SIZE, MSG_Q_FIFO, OM_CREATE, nullptr);
    if (SyslogMsgQ == MSG_Q_ID_NULL) {
      printf("msgQCreate. SyslogMsgQ ERRNO: %s\n", rtosErrnoText(errno));
      fflush(stdout);
    }
  }
  SyslogFlashMsgQ = msgQCreate(SYSLOG_QUEUE_MSGS, SYSLOG_MSG_SIZE, MSG_Q_FIFO);
  if (SyslogFlashMsgQ == MSG_Q_ID_NULL) syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "Syslog_init: SyslogFlashMsgQ create failed!");
}

MSG_Q_ID syslog_getQueue(void) { return SyslogMsgQInitialised ? SyslogMsgQ : MSG_Q_ID_NULL; }
MSG_Q_ID syslog_getFlashQueue(void) { return SyslogMsgQInitialised ? SyslogFlashMsgQ : MSG_Q_ID_NULL; }

static void syslogCreateMutex(void) {
  std::call_once(syslogMutexOnce, [] { syslogState.mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE); });
}

int syslog_init(void) {
  syslogState.sendQ = syslog_getQueue();
  if (syslogState.sendQ == MSG_Q_ID_NULL) return 8;
  syslogCreateMutex();
  syslogState.initialised = 1;
  return 0;
}

void get_task_name(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  const char* name = taskName(taskIdSelf());
  if (name == nullptr || name[0] == '\0') name = "unknown_taskname";
  snprintf(buf, size, "%s", name);
}

size_t syslogx_getMsgLen(SyslogMsg_t* msg) {
  size_t n = strnlen(msg->text, SYSLOG_TEXT_LEN);
  if (n == SYSLOG_TEXT_LEN) {
    msg->text[SYSLOG_TEXT_LEN - 1] = '\0';
    n = SYSLOG_TEXT_LEN - 1;
  }
  return SYSLOG_HEADER_SIZE + n + 1;
}

void syslogx_handleMsgQSendRet(STATUS ret) {
  int err = errno;
  if (ret == OK) {
    if (syslogState.queueFull.load(std::memory_order_relaxed)) syslogState.queueFull.store(0);
    return;
  }
  if (err == S_objLib_OBJ_UNAVAILABLE || err == S_objLib_OBJ_TIMEOUT) {
    if (syslogState.queueFull.exchange(1) == 0) {
      printf("syslogx_handleMsgQSendRet: msgQSend SyslogMsgQ rtp#%d full ERRNO: %s\n", (int)RtpIndex,
             rtosErrnoText(err));
      fflush(stdout);
    }
  } else {
    printf("syslogx_handleMsgQSendRet: msgQSend SyslogMsgQ rtp#%d ERRNO: %s\n", (int)RtpIndex, rtosErrnoText(err));
    fflush(stdout);
  }
}

// Fills the header of a record; the text is the caller's.
static void syslogFillHeader(SyslogMsg_t* msg, uint16_t prio, uint32_t time) {
  msg->prio = prio;
  msg->time = time;
  memcpy(msg->devname, syslogDeviceNameString, strlen(syslogDeviceNameString) + 1);
}

static void syslogSend(SyslogMsg_t* msg) {
  size_t len = syslogx_getMsgLen(msg);
  STATUS ret = msgQSend(syslogState.sendQ, reinterpret_cast<const char*>(msg), len, NO_WAIT, MSG_PRI_NORMAL);
  syslogx_handleMsgQSendRet(ret);
}

void syslogx(SyslogPrio_t prio, const char* fmt, ...) {
  // Counted from every task; a relaxed atomic add keeps the count exact at no cost.
  __atomic_fetch_add(&gSyslogMsgCtr[prio % 8], (uint16_t)1, __ATOMIC_RELAXED);
  if (gSyslogEnabled == 0 || (prio & 7) > gSyslogThreshold || syslogState.initialised == 0) return;

  SyslogMsg_t msg;
  memset(&msg, 0, SYSLOG_HEADER_SIZE);
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(msg.text, SYSLOG_TEXT_LEN, fmt != nullptr ? fmt : "", ap);
  va_end(ap);
  if (n < 0) msg.text[0] = '\0';
  char task[SYSLOG_TAG_LEN];
  get_task_name(task, sizeof(task));

  syslogCreateMutex();
  if (syslogState.mutex != SEM_ID_NULL && semTake(syslogState.mutex, WAIT_FOREVER) == OK) {
    if (strncmp(msg.text, syslogState.lastText, SYSLOG_TEXT_LEN) == 0 &&
        strncmp(task, syslogState.lastTask, SYSLOG_TAG_LEN) == 0) {
      syslogState.repeatCtr++;
      syslogState.lastTime = (uint32_t)rtosTime();
      if (syslogState.repeatCtr < 99) {
        semGive(syslogState.mutex);
        return;
      }
    }
    memcpy(syslogState.lastText, msg.text, SYSLOG_TEXT_LEN);
    if (syslogState.repeatCtr != 0) {
      SyslogMsg_t sum;
      memset(&sum, 0, sizeof(sum));
      syslogFillHeader(&sum, syslogState.lastPrio, syslogState.lastTime);
      // The tag is cut like any other; the result only silences the truncation warning.
      if (snprintf(sum.tag, sizeof(sum.tag), "[%s]", syslogState.lastTask) < 0) sum.tag[0] = '\0';
      snprintf(sum.text, sizeof(sum.text), "Last message repeated %d times.", (int)(syslogState.repeatCtr + 1));
      syslogSend(&sum);
      syslogState.repeatCtr = 0;
    }
    memcpy(syslogState.lastTask, task, SYSLOG_TAG_LEN);
    syslogState.lastPrio = prio;
    semGive(syslogState.mutex);
  }

  syslogFillHeader(&msg, prio, (uint32_t)rtosTime());
  if (snprintf(msg.tag, SYSLOG_TAG_TEXT_MAX + 1, "%d %s", (int)((uint32_t)time_get_time_ms() % 100000u), task) < 0)
    msg.tag[0] = '\0';
  syslogSend(&msg);
}

void syslogss_floodwarn(uint8_t* counter) {
  syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "Flooding suspicion! Syslogx message 0x%08x will be suppressed in future",
          (unsigned)(uint32_t)(uintptr_t)counter);
}
