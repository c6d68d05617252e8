// The event configuration, its evaluation cycle and the start-up task (see
// event_channels.h).
#include "modules/channels/event_channels.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "modules/logger/meas_drives.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/eventlogging.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/util/util.h"

// Loads an event configuration from XML once at start-up, then watches each event's trigger
// channel for edges, raising a signal and sending a log entry when one fires. eventChannelsInit()
// spawns a task that waits for the drive, builds the instance and publishes it in g_handle; until
// then eventChannels_10ms() does nothing. Building turns each event into a record in a linked
// list, which cyclic() walks under the instance's mutex. eventChannelsDelete() ends the task and
// the instance, after which a new start is possible.
#define EVCH_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define EVCH_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

namespace {

// Longer delays are cut to this in event(), which also keeps the hold count within its 8 bits.
constexpr uint32_t kMaxDelayMs = 250;

std::atomic<bool> g_configLoaded{false};  // a configuration is loaded
std::atomic<eventchannels*> g_handle{nullptr};
std::atomic<bool> g_started{false};
// Cleared by the task itself when it is done, so that eventChannelsDelete() normally finds an id
// only while the task runs.
std::atomic<TASK_ID> g_initTask{TASK_ID_NULL};
std::mutex g_lifeLock;  // instance creation and deletion

bool isStart(const XmlTok_t& t) { return t.type == XML_TOK_START || t.type == XML_TOK_START_ATTR; }

// Parse destinations of one "Event" start tag.
struct EventAttrs {
  char name[21];
  char text[61];
  uint32_t delay;
  char severity[16];
  char edge[16];
  uint32_t eventId;
  uint32_t idx;
};

// The match is exact, including case. Callers use the index as a code or as an index into a
// parallel table, so the order of the names matters.
int lookup(const char* text, const char* const* names, int n) {
  for (int i = 0; i < n; i++)
    if (strcmp(text, names[i]) == 0) return i;
  return -1;
}

}  // namespace

eventchannels::Sem::~Sem() {
  if (id != SEM_ID_NULL) semDelete(id);
}

// Frees the records only; their trigger pointers refer to channels handed to the manager and are
// left alone.
eventchannels::Records::~Records() {
  while (head != nullptr) {
    evch_record_t* n = head->next;
    delete head;
    head = n;
  }
}

eventchannels::eventchannels(const char* fileName) {
  // A refused instance skips build() and so holds no configuration of its own.
  if (g_configLoaded.load()) {
    syslogx(EVCH_ERR, "eventchannels::eventchannels(): init called a 2nd time?!");
    return;
  }
  m_file = std::make_unique<XmlFile>(fileName);
  build(m_file->getScanner());
}

eventchannels::eventchannels(const char* text, size_t len, const char* name) {
  if (g_configLoaded.load()) {
    syslogx(EVCH_ERR, "eventchannels::eventchannels(): init called a 2nd time?!");
    return;
  }
  XmlScan scan(text, len, name);
  build(&scan);
}

// Everything made here is held by members, so a thrown text releases it all: the
// channels and lists (nothing is subscribed before the whole file was read), the
// records, the client connection and the mutex.
void eventchannels::build(XmlScan* scan) {
  // The mutex keeps cyclic() and the destructor apart. Inversion safety lets a low-priority holder
  // inherit the priority of a waiting task, and VxWorks requires the priority queue for it.
  m_sem.id = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (m_sem.id == SEM_ID_NULL) throw XmlError("could not create semaphore", scan);
  m_manager = std::make_unique<EventChDataManager>();
  walk(scan);
  m_manager->createMeaslists();
  m_manager->startMeasurement();
  syslogx(EVCH_INFO, "Eventlogging channel setup with %d/%d events", m_count, EVCH_MAX_EVENTS);
  // Both flags are set last: if anything above throws, g_configLoaded stays false and another
  // attempt is allowed.
  m_configured = true;
  g_configLoaded.store(true);
}

void eventchannels::walk(XmlScan* scan) {
  XmlTok_t t;
  XmlScan::resetToken(&t);
  bool inList = false;
  int outsideDepth = 0;
  for (;;) {
    scan->getTok(&t);
    if (t.type == XML_TOK_EOF) return;
    if (!inList) {
      // Outside the list every token is passed over one by one, so an EventList below
      // some other root is found as well; the list's attributes are not read.
      inList = xmlEntersList(scan, &t, "EventList", &outsideDepth);
      continue;
    }
    // event() reads up to its own end tag, so an end tag seen here closes the list. The scan then
    // goes on and would accept a further EventList.
    if (t.type == XML_TOK_END) {  // end of EventList
      inList = false;
      continue;
    }
    if (!isStart(t)) continue;
    if (strcmp(t.name, "Event") == 0)
      event(scan);
    else
      xmlSkipElement(scan, &t);
  }
}

void eventchannels::event(XmlScan* scan) {
  // The index is stored as the edge code: cyclic() tests for 0 rising, 1 falling and 2 both.
  static const char* const kEdges[] = {"rising", "falling", "both"};
  static const char* const kSeverities[] = {"Info", "Warning", "Error", "Alert"};
  // Runs parallel to kSeverities: "Warning" has index 1 and gives 4.
  static const uint8_t kSeverityCode[] = {6, 4, 3, 1};
  EventAttrs a{};
  XmlTagParser p(7);
  p.addAttribute("name", a.name, sizeof a.name, XML_TYPE_STRING, false);
  p.addAttribute("text", a.text, sizeof a.text, XML_TYPE_STRING, false);
  p.addAttribute("evMeasChDelayTime", &a.delay, sizeof a.delay, XML_TYPE_UINT, false);
  p.addAttribute("severity", a.severity, sizeof a.severity, XML_TYPE_STRING, false);
  p.addAttribute("triggerEdge", a.edge, sizeof a.edge, XML_TYPE_STRING, false);
  p.addAttribute("eventId", &a.eventId, sizeof a.eventId, XML_TYPE_UINT, false);
  p.addAttribute("idx", &a.idx, sizeof a.idx, XML_TYPE_UINT, false);
  if (p.parse(scan) == XML_TOK_EMPTY_END) return;  // an event without content is ignored

  // Stays null without a triggerInput; cyclic() then sees no update and the event cannot fire.
  // With several, the last one counts.
  EventChData* trigger = nullptr;
  XmlTok_t c;
  XmlScan::resetToken(&c);
  for (;;) {
    scan->getTok(&c);
    if (c.type == XML_TOK_EOF) throw XmlError("unexpected end of file", scan);
    if (c.type == XML_TOK_END) break;  // the event's end tag
    if (!isStart(c)) continue;
    if (strcmp(c.name, "triggerInput") == 0) {
      EventChData* ch = new EventChData(scan, &c);  // a throw here frees it
      // The record keeps the pointer addData() returns, not ch.
      trigger = m_manager->addData(ch, EVCH_RASTER_10MS);
    } else {
      xmlSkipElement(scan, &c);
    }
  }

  // cyclic() uses idx to index the signal array, so it must be in range before a record exists. A
  // throw here or below gives up the whole configuration, not just this event.
  if (a.idx >= EVCH_MAX_EVENTS) throw XmlError("illegal index", scan);
  if (a.delay > kMaxDelayMs) {
    syslogx(SYSLOG_LOCAL2 | SYSLOG_WARNING, "eventchannels::eventchannels(): illegal delay time %d ms, using %d ms instead", (int)a.delay,
            (int)kMaxDelayMs);
    a.delay = kMaxDelayMs;
  }
  int edge = lookup(a.edge, kEdges, 3);
  if (edge < 0) throw XmlError("illegal trigger mode", scan);
  int sev = lookup(a.severity, kSeverities, 4);
  if (sev < 0) throw XmlError("unsupported severity", scan);
  if (m_count >= EVCH_MAX_EVENTS) throw XmlError("events exceed supported number", scan);

  evch_record_t* r = new evch_record_t{};
  r->startTime = time_getTimestamp();
  // Index 5 gives id 0x02000005.
  r->id = 0x02000000u + a.idx;
  r->severity = kSeverityCode[sev];
  r->edge = (uint8_t)edge;
  r->idx = (uint8_t)a.idx;
  // A delay of 250 gives 240 / 10 = 24. Together with the firing cycle the signal then stays set
  // for 25 cycles of 10 ms. Division truncates, so 25 gives 15 / 10 = 1.
  uint32_t d = a.delay > 10 ? a.delay - 10 : a.delay;
  r->holdCount = (uint8_t)(d / 10);
  memcpy(r->name, a.name, sizeof r->name);
  memcpy(r->text, a.text, sizeof r->text);
  r->trigger = trigger;
  // New records go in front, so cyclic() visits the events in reverse file order.
  r->next = m_records.head;
  m_records.head = r;
  m_count++;
}

eventchannels::~eventchannels() {
  bool locked = false;
  if (m_sem.id != SEM_ID_NULL) {
    // Waits for a cycle in progress to finish. If the mutex cannot be taken, the teardown goes on
    // without it.
    locked = semTake(m_sem.id, WAIT_FOREVER) == OK;
    if (!locked)
      syslogx(EVCH_ERR, "eventchannels::~eventchannels(): could not take semaphore (%s)", strerror(errno));
  }
  m_manager.reset();  // ends the subscriptions before the records and channels go
  if (locked) semGive(m_sem.id);
  // Only the instance that loaded the configuration clears the flag; a refused second one must not
  // release it for the first.
  if (m_configured) g_configLoaded.store(false);
}

int eventchannels::cyclic() {
  if (m_sem.id == SEM_ID_NULL) return 1;
  if (semTake(m_sem.id, WAIT_FOREVER) != OK) {
    syslogx(EVCH_ERR, "eventchannels::cyclic(): could not take semaphore (%s)", strerror(errno));
    return 1;
  }
  uint32_t now = time_getTimestamp();
  for (evch_record_t* r = m_records.head; r != nullptr; r = r->next) {
    uint8_t update = 0, state = 0;
    if (r->trigger != nullptr) {
      update = r->trigger->getMeasUpdateState() != 0 ? 1 : 0;
      state = r->trigger->stateValue() != 0 ? 1 : 0;
    }
    // An edge needs updates in this cycle and in the previous one. The first value after a gap
    // therefore only sets the reference state, even if it differs from the one before the gap.
    bool changed = update && r->lastUpdate && state != r->lastState;
    bool fire = changed && (r->edge == 2 || (r->edge == 0 && state == 1) || (r->edge == 1 && state == 0));
    if (fire) {
      seramSignalPage.Cfg_events_arr[r->idx] = 1;
      // A new edge during the hold time restarts the count.
      r->holdCounter = r->holdCount;
      eventlogging_event_t ev{};
      ev.id = r->id;
      ev.kind = 2;
      ev.severity = r->severity;
      ev.value = 0;
      ev.timeStamp = now;
      // A "both" event reports a rising edge as a start, marked by value 0xFFFFFFFF, and a falling
      // edge as an end with the duration, both stamped with the start time. Start 10000 and now
      // 12000 give 2000, that is 200 ms. The unsigned subtraction stays right across one wrap of
      // the counter.
      if (r->edge == 2) {
        if (state == 1) {
          ev.value = 0xFFFFFFFFu;
          r->startTime = now;
        } else {
          ev.value = now - r->startTime;  // the duration in 100 us
        }
        ev.timeStamp = r->startTime;
      }
      eventlogging_send(&ev, r->name, r->text);
    } else if (r->holdCounter > 0) {
      // The signal keeps its 1 while the count runs down and is cleared in the first cycle that
      // finds it at 0.
      r->holdCounter--;
    } else {
      seramSignalPage.Cfg_events_arr[r->idx] = 0;
    }
    // Stored after the comparison and in every cycle, also without an update, since the next cycle
    // compares with both.
    r->lastState = state;
    r->lastUpdate = update;
  }
  semGive(m_sem.id);
  return 1;
}

// ---------------------------------------------------------------- start-up

eventchannels* eventChannelsInstance(void) { return g_handle.load(std::memory_order_acquire); }

void eventChannelsInitTask(void) {
  while (meas_app_driveAvDebounce("cfg:") != 0) taskDelay(1);
  if (fexist(EVCH_CONFIG_FILE) != 1) {
    syslogx(EVCH_INFO, "eventChannelsInitTask(): could not find %s, no event config!", EVCH_CONFIG_FILE);
    return;
  }
  std::lock_guard<std::mutex> g(g_lifeLock);
  if (g_handle.load() != nullptr) return;
  try {
    // The pointer is published only once the constructor has finished, so the 10 ms cycle cannot
    // see a half-built instance. If it throws, the handle stays null.
    g_handle.store(new eventchannels(EVCH_CONFIG_FILE), std::memory_order_release);
  } catch (const char* text) {
    syslogx(EVCH_ERR, "eventChannelsInitTask(): %s", text);
  } catch (const std::bad_alloc&) {
    syslogx(EVCH_ERR, "eventChannelsInitTask(): %s", "out of memory");
  }
}

namespace {
int initTaskEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  eventChannelsInitTask();
  g_initTask.store(TASK_ID_NULL);
  return 0;
}
}  // namespace

int eventChannelsInit(void) {
  // The exchange tests and sets in one step, so of two simultaneous calls only one spawns the
  // task. The refused call still returns 1.
  if (g_started.exchange(true)) {
    syslogx(EVCH_ERR, "eventChannelsInit(): called a 2nd time?!");
    return 1;
  }
  TASK_ID t = taskSpawn("evChInit", 68, VX_FP_TASK, 65536, initTaskEntry);
  if (t == TASK_ID_NULL) {
    syslogx(EVCH_ERR, "eventChannelsInit: could not spawn task errno %s", strerror(errno));
    g_started.store(false);
    return 0;
  }
  // A short task may end before its id is stored here, hence the taskIdVerify() in
  // eventChannelsDelete().
  g_initTask.store(t);
  return 1;
}

void eventChannels_10ms(void) {
  eventchannels* h = g_handle.load(std::memory_order_acquire);
  if (h != nullptr) h->cyclic();
}

// The start task has to be gone first, or it could create a new instance after the old one was
// deleted. Deleting a null handle does nothing.
void eventChannelsDelete(void) {
  TASK_ID t = g_initTask.exchange(TASK_ID_NULL);
  if (t != TASK_ID_NULL && taskIdVerify(t) == OK) {
    taskDelete(t);
    taskWait(t, WAIT_FOREVER);
  }
  g_started.store(false);
  std::lock_guard<std::mutex> g(g_lifeLock);
  delete g_handle.exchange(nullptr);
}
