// ViviDiro: the client through which this process's modules subscribe to signals of any
// node (the own one included), and its running side: data delivery per raster and the
// per-PID supervision that requests started lists, restarts them after a peer's reset
// or a time-stamp error, and removes killed ones.
//
// Subscriptions and pending requests are named by magics of one table (gw_magics), whose
// slot index leads to the object; a late answer or call with an old magic finds nothing.
// Two recursive rtos mutexes guard the state: g_mh (subscriptions, lists and chains) and
// g_rq (pending requests). Requests are made, answered and retired with g_mh held, and
// code that needs both always takes g_mh first: the raster tasks and the subscribers'
// tasks send speed changes and breaks (requests) while they hold g_mh, so the opposite
// order on the 10 ms task could deadlock with them. Callbacks run with g_mh held, so a
// callback may call ViviDiro again on its own task.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "modules/rtp/appman.h"
#include "modules/ryncom/ViviDiro/vividiro_test.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/dynkomm/dynkomm.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/meas_man.h"
#include "modules/ryncom/ryncom.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/util/magic_number.h"
#include "platform/rtos/rtos.h"

// Turns subscriptions into measurement lists on other PIDs and carries their data to callbacks.
// Setting up a list and starting it only record the wish; gw_meas_monitoring sends the request, an
// answer moves the list to L_MEAS and into its raster chain, and gw_raster then reads its fifo and
// calls the subscribers. Answers mark requests as done, and gw_request_timeout frees them. A
// killed list stays in memory until gw_meas_monitoring removes it, so loops over lists survive
// callbacks that end subscriptions. gw_meas_ini must succeed first, as the entry points test
// g_ready.
#define GW_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define GW_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define GW_INFO2 (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define GW_DBG2 (SYSLOG_LOCAL2 | SYSLOG_DEBUG)
#define GW_ERR3 (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define GW_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define GW_DBG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

namespace vvd {
struct sub_t;
}

struct gw_client_s {
  gw_callback_list_t cb{};
  vvd::sub_t* subs = nullptr;  // the handle's subscriptions
  bool used = false;
};

namespace vvd {

constexpr int kPids = 64;
constexpr int kClients = 256;
constexpr int kRasters = 20;
// Limit for the request bytes; the 0x0500 frame puts 12 bytes before them, so its payload is at
// most 492 bytes.
constexpr uint16_t kMaxRequest = 480;
// Counted per PID and per pass of byState. Lists beyond the limit keep their state and get their
// turn in a later round.
constexpr int kStartsPerRound = 20;
// Rounds of 10 ms, so a running list is requested anew after 1650 ms in which its PID keeps
// reporting no measurement.
constexpr uint32_t kResetRounds = 165;
constexpr uint32_t kFutureSlot = 1000;  // 100 ms in time-stamp units

// The order matters: startInternal refuses the range L_STP to L_INSDEST, gw_start_list accepts
// L_OFFETRY and above, and the values index the twelve per-state counters. A new state has to
// respect these ranges and enlarge the counters.
enum : uint32_t {
  L_CFG = 0, L_PINI, L_PETRY, L_PERR, L_STP, L_MEAS, L_MEASPN, L_DEST, L_INSDEST, L_OFFETRY, L_OFFERR, L_STERR
};
// The first three values are also what the answer cells hold. P_KILLMEAS is set on this side
// alone, while a kill-all command waits to take effect.
enum : uint16_t { P_NOMEAS = 0, P_MEAS = 1, P_OFFLINE = 2, P_STARTUP = 3, P_KILLMEAS = 4 };

struct list_t;
// A subscription is in two chains at once, that of its handle and that of its list, and linkSub
// and unlinkSub change both together.
struct sub_t {
  list_t* list = nullptr;
  uintptr_t context = 0;
  magicNumber_t magic = 0;
  gw_client_s* h = nullptr;
  sub_t *hPrev = nullptr, *hNext = nullptr;  // chain of the handle
  sub_t *lPrev = nullptr, *lNext = nullptr;  // subscribers of the list
};

// One request to one PID, shared by its subscribers. It is in the PID chain from setup until
// killInternal and enters a raster chain with its first positive answer.
struct list_t {
  uint16_t raster = 0, pid = 0, reqLen = 0;
  // divWanted is the subscriber's wish and divConfirmed the value taken as set at the server.
  // While they differ the speed command is repeated, unless speedPending shows that one by names
  // is still unanswered.
  uint16_t divWanted = 0, speedPending = 0, divConfirmed = 0;
  uint16_t fifoSlots = 0, typeBits = 0, blockSize = 0, nameCount = 0;
  uint32_t byName = 0, timeout = 0;
  uint8_t timedOut = 0;
  // Counts gw_raster calls without data, not milliseconds; it starts at timeout, and data sets it
  // back.
  uint32_t countdown = 0;
  // negCnt counts refusals of a request by names; at 3 the list is no longer retried until the
  // count is cleared.
  uint32_t noMeasCnt = 0, negCnt = 0;
  uint8_t* req = nullptr;      // request words (network order) or name list
  uint32_t sink = 0;           // handle of the receiving fifo
  uint32_t serverHandle = 0;   // the server's list handle, or list magic by names
  list_t *pPrev = nullptr, *pNext = nullptr;  // lists of the PID
  list_t *rPrev = nullptr, *rNext = nullptr;  // raster chain
  bool inRaster = false;
  sub_t* first = nullptr;
  uint32_t state = L_CFG, subCnt = 0;
  // kill marks a list without subscribers. delay falls by 10 per round: from 100 it reaches 0
  // after ten rounds, and the eleventh removes the list.
  uint16_t kill = 0, delayReload = 100, delay = 100, stoppable = 0;
  uint16_t firstLatency = 0;
  // Halts delivery after a time-stamp error until superviseLists has sent a break and put the list
  // up for a new request.
  uint8_t blocked = 0;
};

// Ties a sent command to its list until the answer or the time-out. It holds a plain pointer to
// the list, so done has to be set before the list is freed.
struct req_t {
  req_t *prev = nullptr, *next = nullptr;
  list_t* list = nullptr;
  magicNumber_t magic = 0;
  uint16_t toStatus = 0;
  // Milliseconds, lowered by 10 per pass while above 10: 149 passes bring 1500 down to 10, and the
  // 150th reports the time-out.
  int32_t remaining = 1500;
  uint16_t rec = 0;
  // Set by an answer or by the list's removal. The request stays queued until gw_request_timeout
  // unlinks and frees it, and later answers with its magic are ignored.
  uint8_t done = 0;
};

struct pid_state_t {
  // While window runs, a missing answer does not yet mean offline; poll is the time to the next
  // state query. Both count down by 10 per round.
  int16_t windowReload = 1500, window = 0;
  int16_t pollReload = 150, poll = 0;
  uint16_t answered = P_OFFLINE, current = P_OFFLINE, previous = P_OFFLINE;
  // Count started lists and sent requests, upward only. byState takes both at 0 as the sign that
  // nothing was requested from this PID here.
  uint16_t runM = 0, reqM = 0;
  list_t* lists = nullptr;
};

struct stats_t {
  // Atomic because gw_debugoutPID reads them without g_mh while the raster tasks add to them.
  std::atomic<uint16_t> online{0}, offline{0}, noData{0}, listCnt{0};
  std::atomic<uint16_t> perState[12];
};

// A magic's slot names a subscription or a request.
struct ref_t {
  // The pointer has no type of its own; kind tells which cast is right, and resolve checks it so
  // that a request's magic cannot be used as a subscription.
  void* p;
  uint8_t kind;  // 1 subscription, 2 request
};

SEM_ID g_mh = SEM_ID_NULL, g_rq = SEM_ID_NULL;
magicNumberMem_t* g_magics = nullptr;
ref_t* g_refs = nullptr;
list_t* g_raster[kRasters];
pid_state_t g_pid[kPids];
// Written without g_mh, by gw_meas_state_reply or through the key registered with comint, and read
// once per round by gw_meas_monitoring.
volatile uint16_t g_answerCell[kPids];
uint32_t g_cellKey[kPids];
stats_t g_stats[kPids];
req_t* g_reqHead = nullptr;
std::atomic<uint8_t> g_stop{0};
// Stored with release as the last step of gw_meas_ini, so whoever loads true with acquire also
// sees the mutexes and the magic table.
std::atomic<bool> g_ready{false};

const char* errText() { return strerror(errno); }

// ---- magics
magicNumber_t newMagic(void* p, uint8_t kind) {
  // Returns 0 when there is no table or no usable magic; callers take 0 as failure, and resolve
  // never finds it.
  if (g_magics == nullptr) return 0;
  magicNumber_t m = magicNumber_getNewMagic(g_magics);
  int32_t i = m != 0 ? magicNumber_magic2index(g_magics, m) : -1;
  if (i < 0) return 0;
  g_refs[i] = ref_t{p, kind};
  return m;
}
void* resolve(magicNumber_t m, uint8_t kind) {
  if (g_magics == nullptr || m == 0) return nullptr;
  int32_t i = magicNumber_magic2index(g_magics, m);
  if (i < 0 || g_refs[i].kind != kind) return nullptr;
  return g_refs[i].p;
}
void freeMagic(magicNumber_t m, bool hold) {
  if (g_magics == nullptr || m == 0) return;
  int32_t i = magicNumber_magic2index(g_magics, m);
  // Cleared first, so the magic resolves to nothing even while it is held back from reuse. hold is
  // for magics that others may still know; the variant without it serves requests whose start
  // failed.
  if (i >= 0) g_refs[i] = ref_t{nullptr, 0};
  if (hold)
    magicNumber_deleteMagic(g_magics, m);
  else
    magicNumber_deleteMagic_noTimeout(g_magics, m);
}

uint16_t callRec(sub_t* s, int rec, uint32_t status, const void* data) {
  // Without a handle or a callback the result is 0, which gw_raster reads as slot not consumed.
  if (s == nullptr || s->h == nullptr) return 0;
  gw_callback_fn_t fn = s->h->cb.rec[rec].fn;
  return fn != nullptr ? fn(status, data, s->context) : 0;
}
void callAll(list_t* l, int rec, uint32_t status, const void* data) {
  // The list itself outlives the loop even if its last subscription ends, because gw_kill_list
  // leaves the freeing to supervision. The saved successor must outlive the callback, so a
  // callback may end its own subscription but not that of the next one.
  for (sub_t* s = l->first; s != nullptr;) {
    sub_t* n = s->lNext;  // a callback may end its own subscription
    callRec(s, rec, status, data);
    s = n;
  }
}

// A PID beyond the table counts as offline, so callers need no range check of their own before
// sending.
bool pidOffline(uint16_t pid) { return pid >= kPids || g_pid[pid].current == P_OFFLINE; }

// ---- chains
void linkRaster(list_t* l) {
  // A restarted list is still in its chain when the next positive answer comes; inRaster keeps it
  // from being linked twice, which would break the chain.
  if (l->inRaster || l->raster >= kRasters) return;
  l->rPrev = nullptr;
  l->rNext = g_raster[l->raster];
  if (l->rNext != nullptr) l->rNext->rPrev = l;
  g_raster[l->raster] = l;
  l->inRaster = true;
}
void unlinkRaster(list_t* l) {
  if (!l->inRaster) {
    syslogx(GW_DBG2, "gw_kill_list_internal: skipped removing mlist 0x%X raster %d from raster_measlists ",
            (unsigned)((uintptr_t)l & 0xFFFFFFFFu), l->raster);
    return;
  }
  if (l->rPrev != nullptr)
    l->rPrev->rNext = l->rNext;
  else
    g_raster[l->raster] = l->rNext;
  if (l->rNext != nullptr) l->rNext->rPrev = l->rPrev;
  l->rPrev = l->rNext = nullptr;
  l->inRaster = false;
}
void linkPid(list_t* l) {
  // Indexes without a check: setup has refused PIDs of 64 and above.
  pid_state_t& p = g_pid[l->pid];
  l->pPrev = nullptr;
  l->pNext = p.lists;
  if (p.lists != nullptr) p.lists->pPrev = l;
  p.lists = l;
}
void unlinkPid(list_t* l) {
  if (l->pPrev != nullptr)
    l->pPrev->pNext = l->pNext;
  else if (l->pid < kPids && g_pid[l->pid].lists == l)
    g_pid[l->pid].lists = l->pNext;
  if (l->pNext != nullptr) l->pNext->pPrev = l->pPrev;
  l->pPrev = l->pNext = nullptr;
}
void linkSub(sub_t* s, list_t* l, gw_client_s* h);
void unlinkSub(sub_t* s);

// ---- sending
ci_msg_t frameTo(uint16_t cmd, uint16_t dst, uint32_t ha, uint32_t hb, uint16_t len) {
  ci_msg_t m;
  dynkomm_frame(&m, cmd, dst, ha, hb, len);
  return m;
}

// A pending request of list l with its magic (1500 ms to go); null when short.
req_t* newRequest(list_t* l, uint16_t rec) {
  req_t* r = new (std::nothrow) req_t();
  if (r == nullptr) return nullptr;
  r->list = l;
  r->rec = rec;
  r->magic = newMagic(r, 2);
  if (r->magic == 0) {
    delete r;
    return nullptr;
  }
  return r;
}

// Sends a command that expects an answer, with a pending request that times out after
// 1500 ms and calls record rec of the list's subscribers.
bool ciPutCmd(ci_msg_t* m, uint16_t rec, list_t* l) {
  uint16_t dst = ci_get16(&m->dstPid);
  // To an offline PID nothing is sent and no request is made; the false return tells the caller to
  // keep or set a state that is tried again.
  if (pidOffline(dst)) {
    ci_put32(&m->handleA, 0);
    return false;
  }
  req_t* r = newRequest(l, rec);
  if (r == nullptr) return false;
  // The magic travels as handleA, and an 0x0501 answer brings it back as handleB. It is entered in
  // the table before the frame leaves, so an answer can be matched however early it comes.
  ci_put32(&m->handleA, r->magic);
  if (semTake(g_rq, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_ci_put_cmd(): Error acquiring semaphore %s", errText());
    freeMagic(r->magic, false);
    delete r;
    return false;
  }
  if (comint_put_cmd(m, 1) == 0) {
    // The command did not go out, so no late answer can carry this magic and it needs no holding
    // time.
    freeMagic(r->magic, false);
    delete r;
    ci_put32(&m->handleA, 0);
    semGive(g_rq);
    return false;
  }
  r->next = g_reqHead;
  if (g_reqHead != nullptr) g_reqHead->prev = r;
  g_reqHead = r;
  semGive(g_rq);
  return true;
}

void queueRequest(req_t* r) {
  if (semTake(g_rq, WAIT_FOREVER) != OK) return;
  r->prev = nullptr;
  r->next = g_reqHead;
  if (g_reqHead != nullptr) g_reqHead->prev = r;
  g_reqHead = r;
  semGive(g_rq);
}

// The break of a list: 0x0502 by address, 0x0512 (answered) by names.
bool sendBreak(list_t* l) {
  // By names the break goes through ciPutCmd, so it fails while the PID is offline and a missing
  // answer is reported to the subscribers. By address it is sent without a pending request.
  if (l->byName) {
    ci_msg_t m = frameTo(0x0512, l->pid, 0, l->serverHandle, 0);
    return ciPutCmd(&m, GW_CB_STOP, l);
  }
  ci_msg_t m = frameTo(0x0502, l->pid, 0, l->serverHandle, 0);
  return comint_put_cmd(&m, 1) != 0;
}

void killPid(uint16_t pid) {
  // Carries no list handle: the command concerns the PID's measurements as a whole.
  ci_msg_t m = frameTo(0x0504, pid, 0, 0, 0);
  comint_put_cmd(&m, 1);
}

uint16_t slotNum(uint16_t raster) {
  // Fifo depth used when the subscriber gave 0: raster 0 gets 512 slots, raster 7 gets 4, and
  // raster 13 and above get 2.
  static const uint16_t t[] = {512, 256, 128, 64, 32, 16, 8, 4, 4, 2, 512, 2, 2};
  return raster < sizeof t / sizeof t[0] ? t[raster] : 2;
}

void freeList(list_t* l) {
  delete[] l->req;
  delete l;
}

// Sends (or queues) the request of a started list; true when it went out or is queued.
bool startInternal(list_t* l) {
  // Covers L_STP, L_MEAS, L_MEASPN, L_DEST and L_INSDEST: the list is requested, running or being
  // removed, and a second request would compete with that.
  if (l->state >= L_STP && l->state <= L_INSDEST) return false;
  if (l->reqLen > kMaxRequest) {
    syslogx(GW_ERR3,
            "gw_start_list_internal: Measlist exceeds length %d > %d: PID 0x%X, Raster %d, Fifoslots %d, Blocksize %d",
            l->reqLen, kMaxRequest, l->pid, l->raster, l->fifoSlots, l->blockSize);
    callAll(l, GW_CB_START, GW_ST_TOOLONG, nullptr);
    l->state = L_STERR;
    // A request that is too long will not get shorter, so the count is set to its limit at once
    // and supervision does not retry it round after round.
    l->negCnt = 3;
    return false;
  }
  if (!l->byName) {
    ci_msg_t m = frameTo(0x0500, l->pid, 0, 0, (uint16_t)(12 + l->reqLen));
    uint8_t* p = m.data;
    ci_put16(p, l->raster);
    ci_put16(p + 2, l->divWanted);
    ci_put16(p + 4, l->blockSize);
    ci_put16(p + 6, l->reqLen);
    ci_put16(p + 8, l->fifoSlots != 0 ? l->fifoSlots : slotNum(l->raster));
    ci_put16(p + 10, l->typeBits);
    memcpy(p + 12, l->req, l->reqLen);
    // Set before sending; if the command cannot go out, L_PETRY below brings the list back in a
    // later round.
    l->state = L_STP;
    if (ciPutCmd(&m, GW_CB_START, l)) {
      g_pid[l->pid].reqM++;
      return true;
    }
    l->state = L_PETRY;
    return false;
  }
  // The request is made before the creation because meas_man_create2 needs its magic to name the
  // answer.
  req_t* r = newRequest(l, GW_CB_START);
  if (r == nullptr) return false;
  // A return of 0 counts as having the capability.
  bool capable = BC2_getRemoteCapabilty(l->pid, 1) == 0;
  if (capable && BC2_getRemoteCapabilty(l->pid, 2) != 0 && l->nameCount > 1) {
    syslogx(GW_ERR,
            "gw_start_list_internal: measByName with more than one channel not supported, ignoring %d channels",
            l->nameCount - 1);
    l->nameCount = 1;
  }
  // If the PID is offline or not capable nothing is created, but the request is queued all the
  // same. Its time-out sets L_PETRY, which leads to the next attempt.
  if (capable && !pidOffline(l->pid)) {
    uint16_t slots = l->fifoSlots != 0 ? l->fifoSlots : slotNum(l->raster);
    if (meas_man_create2(r->magic, reinterpret_cast<const char*>(l->req), l->pid, l->raster, l->divWanted,
                         l->reqLen, l->nameCount, slots, l->typeBits) != 1) {
      l->state = L_PETRY;
      freeMagic(r->magic, false);
      delete r;
      return false;
    }
  }
  l->state = L_STP;
  g_pid[l->pid].reqM++;
  queueRequest(r);
  return true;
}

bool speedInternal(list_t* l, uint16_t divisor) {
  // A list set up as not stoppable may have several subscribers, so none of them can change its
  // speed.
  if (l == nullptr || l->stoppable == 0) return false;
  // Kept even if nothing is sent below: once the list runs, the difference to divConfirmed makes
  // gw_raster or byState send the command.
  l->divWanted = divisor;
  l->countdown = l->timeout;
  if (l->state != L_MEAS && l->state != L_MEASPN) {
    syslogx(GW_DBG, "gw_list_speed_internal: not sending speed cmd state %X, PID %X, FIFO %u, raster %u, type %u",
            l->state, l->pid, l->fifoSlots, l->raster, l->typeBits);
    return false;
  }
  ci_msg_t m = frameTo(l->byName ? 0x0514 : 0x0503, l->pid, 0, l->serverHandle, 2);
  ci_put16(m.data, divisor);
  if (!ciPutCmd(&m, GW_CB_SPEED, l)) return false;
  // By names the new divisor counts as set when gw_service_reply_meas2 reports success; by address
  // it counts as set as soon as the command is out.
  if (l->byName)
    l->speedPending = 1;
  else
    l->divConfirmed = divisor;
  return true;
}

// Final removal of a killed list (g_mh held by the caller).
void killInternal(list_t* l) {
  // Pending requests still point to this list. Marked as done they are passed over by openRequest
  // and freed by gw_request_timeout without touching it.
  if (semTake(g_rq, WAIT_FOREVER) == OK) {
    for (req_t* r = g_reqHead; r != nullptr; r = r->next)
      if (r->list == l) r->done = 1;
    semGive(g_rq);
  }
  unlinkPid(l);
  // A list killed before its request was answered was never in a raster chain.
  if (l->state != L_INSDEST || l->inRaster) unlinkRaster(l);
  freeList(l);
}

// Resolves a pending request that is not done and has a list.
req_t* openRequest(magicNumber_t m) {
  req_t* r = static_cast<req_t*>(resolve(m, 2));
  if (r == nullptr || r->done || r->list == nullptr) return nullptr;
  return r;
}

void reqCallAll(req_t* r, uint32_t status, const void* data) {
  // Record 0 and numbers from 6 up are not reported to subscribers.
  if (r->rec > 0 && r->rec < 6) callAll(r->list, r->rec, status, data);
}

void setBlockedByTimestamp(const ci_msg_t* msg, const char* who, const char* what) {
  // The message names the raster in handleA and the server's list handle in handleB; together with
  // the sender's PID they pick one list of the raster chain.
  uint32_t raster = ci_get32(&msg->handleA);
  uint16_t pid = ci_get16(&msg->srcPid);
  uint32_t key = ci_get32(&msg->handleB);
  if (raster >= kRasters) return;
  if (semTake(g_mh, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_meas_timestamp_err(): Error acquiring semaphore %s", errText());
    return;
  }
  (void)who;
  for (list_t* l = g_raster[raster]; l != nullptr; l = l->rNext) {
    if (l->pid != pid || l->serverHandle != key) continue;
    if (l->state == L_MEAS || l->state == L_MEASPN)
      l->blocked = 1;
    else
      syslogx(GW_ERR, "%s(): got timestamp error while in state %d, ignored", what, (int)l->state);
    break;
  }
  semGive(g_mh);
}

const char* pidStateName(uint16_t s) {
  static const char* n[] = {"NOMEAS", "MEAS", "OFFLINE", "STARTUP", "KILLMEAS"};
  return s < 5 ? n[s] : "UNDEF";
}

}  // namespace vvd

using namespace vvd;

namespace vvd {
// Handles point into this fixed table, so their addresses stay valid for the whole run.
// g_clientLock guards the used flags; the subscriptions hang on g_mh.
gw_client_s g_clients[kClients];
std::mutex g_clientLock;

void linkSub(sub_t* s, list_t* l, gw_client_s* h) {
  // Both chains grow at the head, so the latest subscriber is called first. subCnt is not touched
  // here; setup and gw_kill_list keep it.
  s->list = l;
  s->h = h;
  s->lPrev = nullptr;
  s->lNext = l->first;
  if (l->first != nullptr) l->first->lPrev = s;
  l->first = s;
  s->hPrev = nullptr;
  s->hNext = h->subs;
  if (h->subs != nullptr) h->subs->hPrev = s;
  h->subs = s;
}
void unlinkSub(sub_t* s) {
  list_t* l = s->list;
  if (s->lPrev != nullptr)
    s->lPrev->lNext = s->lNext;
  else if (l != nullptr && l->first == s)
    l->first = s->lNext;
  if (s->lNext != nullptr) s->lNext->lPrev = s->lPrev;
  if (s->hPrev != nullptr)
    s->hPrev->hNext = s->hNext;
  else if (s->h != nullptr && s->h->subs == s)
    s->h->subs = s->hNext;
  if (s->hNext != nullptr) s->hNext->hPrev = s->hPrev;
  // list and h are left set on purpose of use: gw_kill_list still calls the stop callback through
  // s->h after unlinking.
  s->lPrev = s->lNext = s->hPrev = s->hNext = nullptr;
}
}  // namespace vvd

// ---- start-up

int gw_meas_ini(void) {
  // A repeated call keeps the mutexes, the magic table and the cell keys, but sets the PID states
  // back and empties the raster chains and the request queue.
  if (g_rq == SEM_ID_NULL) g_rq = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (g_rq == SEM_ID_NULL) syslogx(GW_ERR, "gw_meas_ini() semMCreate request failed");
  if (g_mh == SEM_ID_NULL) g_mh = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (g_mh == SEM_ID_NULL) syslogx(GW_ERR, "gw_meas_ini() semMCreate mhandle failed");
  if (g_magics == nullptr) {
    g_refs = new (std::nothrow) ref_t[MAGIC_NUMBER_SLOTS]();
    if (g_refs != nullptr) g_magics = magicNumber_createMem(MAGIC_NUMBER_SLOTS, MAGIC_NUMBER_HOLD_ROUNDS);
    if (g_magics == nullptr) syslogx(GW_ERR, "gw_meas_ini(): failed to initialize magic number table");
  }
  for (int p = 0; p < kPids; p++) {
    g_pid[p] = pid_state_t{};
    // A PID counts as offline until it has answered a state query.
    g_answerCell[p] = P_OFFLINE;
    if (g_cellKey[p] == 0) g_cellKey[p] = comint_register_cell(&g_answerCell[p]);
  }
  for (list_t*& r : g_raster) r = nullptr;
  g_reqHead = nullptr;
  g_stop.store(0);
  // If a mutex or the table is missing, g_ready is not set by this call and 0 is returned.
  if (g_rq == SEM_ID_NULL || g_mh == SEM_ID_NULL || g_magics == nullptr) return 0;
  g_ready.store(true, std::memory_order_release);
  return 1;
}

// ---- client operations

gw_handle_t gw_connect(const gw_callback_list_t* callbacks) {
  if (callbacks == nullptr) {
    syslogx(GW_ERR, "gw_connect() callback_list NULL");
    return nullptr;
  }
  // Handles come from a table: most subscribers connect once for the process's life.
  std::lock_guard<std::mutex> lk(g_clientLock);
  for (gw_client_s& h : g_clients) {
    if (h.used) continue;
    h = gw_client_s{};
    // The callbacks are copied, so the caller's structure need not outlive this call.
    h.cb = *callbacks;
    h.used = true;
    return &h;
  }
  syslogx(GW_ERR, "gw_connect(): no free handle");
  return nullptr;
}

int gw_disconnect(gw_handle_t h) {
  if (h == nullptr) return 0;
  // The subscriptions must end before the slot is free: their stop callbacks are called from it,
  // and gw_connect clears a free slot for its next user.
  gw_kill_all_lists(h);
  std::lock_guard<std::mutex> lk(g_clientLock);
  h->used = false;
  return 0;
}

namespace {
magicNumber_t setup(gw_handle_t h, const void* request, uintptr_t context, uint16_t requestLen, uint16_t raster,
                    uint16_t pid, uint16_t stoppable, uint16_t typeBits, uint16_t divisor, uint16_t fifoSlots,
                    uint16_t blockSize, uint32_t timeout, bool byName, uint16_t nameCount,
                    const uint32_t* hostWords) {
  // Fails with 0 before anything is allocated. The PID check here is what lets the code below
  // index g_pid directly.
  if (h == nullptr || request == nullptr || pid >= kPids || !g_ready.load(std::memory_order_acquire)) return 0;
  if (semTake(g_mh, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_setup_list(): Error acquiring semaphore %s", errText());
    return 0;
  }
  magicNumber_t result = 0;
  sub_t* s = new (std::nothrow) sub_t();
  if (s == nullptr) {
    syslogx(GW_ERR, "gw_setup_list: alloc mhandle_p failed ");
    semGive(g_mh);
    return 0;
  }
  s->context = context;
  list_t* shared = nullptr;
  // A list can be shared if it is not stoppable and a living list of the PID has the same
  // settings. Stoppable lists stay single, since a speed change would affect the other
  // subscribers.
  if (stoppable == 0) {
    for (list_t* l = g_pid[pid].lists; l != nullptr; l = l->pNext) {
      if (l->reqLen != requestLen || l->raster != raster || l->typeBits != typeBits || l->divWanted != divisor ||
          l->fifoSlots != fifoSlots || l->timeout != timeout || l->stoppable != 0 || l->kill != 0 ||
          l->subCnt == 0 || (l->byName != 0) != byName)
        continue;
      if (!byName) {
        // By address, sharing needs a block size of at most 8 and a request of at least 8 bytes.
        // The stored words are in network order, so they are read back before the compare.
        if (blockSize > 8 || l->blockSize != blockSize || requestLen < 8) continue;
        if (ci_get32(l->req) != hostWords[0] || ci_get32(l->req + 4) != hostWords[1]) continue;
      } else {
        // By names, sharing is limited to a single name, whose bytes must be equal.
        if (nameCount != 1 || l->nameCount != 1 || memcmp(l->req, request, requestLen) != 0) continue;
      }
      shared = l;
      break;
    }
  }
  if (shared != nullptr) {
    s->magic = newMagic(s, 1);
    if (s->magic == 0) {
      syslogx(GW_ERR, "gw_setup_list: gw_get_magic failed @ NOT_STOPPABLE PID %X FIFO %u, raster %u, type %u", pid,
              fifoSlots, raster, typeBits);
      delete s;
      semGive(g_mh);
      return 0;
    }
    linkSub(s, shared, h);
    shared->subCnt++;
    // The answer to the start request has already been used up, so a subscriber joining a running
    // list is told of the start here. This happens before its magic is returned; the callback has
    // to know it by the context.
    if (shared->state == L_MEAS || shared->state == L_MEASPN) {
      uint16_t lat = shared->firstLatency;
      callRec(s, GW_CB_START, GW_ST_OK, &lat);
    }
    result = s->magic;
    semGive(g_mh);
    return result;
  }
  list_t* l = new (std::nothrow) list_t();
  if (l == nullptr) {
    syslogx(GW_ERR, "gw_setup_list: get mlist_p failed @ STOPPABLE ");
    delete s;
    semGive(g_mh);
    return 0;
  }
  l->req = new (std::nothrow) uint8_t[requestLen > 0 ? requestLen : 1];
  if (l->req == nullptr) {
    delete l;
    delete s;
    semGive(g_mh);
    return 0;
  }
  if (byName) {
    memcpy(l->req, request, requestLen);
  } else {
    // Copies whole words and turns them to network order, so startInternal can place them in the
    // frame as they are.
    for (uint16_t i = 0; i + 4 <= requestLen; i += 4) ci_put32(l->req + i, hostWords[i / 4]);
  }
  l->raster = raster;
  l->pid = pid;
  l->reqLen = requestLen;
  // Equal from the outset: the divisor goes out with the start request, and no speed command is
  // due.
  l->divWanted = l->divConfirmed = divisor;
  l->fifoSlots = fifoSlots;
  l->typeBits = typeBits;
  l->blockSize = blockSize;
  l->nameCount = nameCount;
  l->byName = byName ? 1 : 0;
  l->timeout = l->countdown = timeout;
  l->subCnt = 1;
  l->stoppable = stoppable;
  s->magic = newMagic(s, 1);
  if (s->magic == 0) {
    syslogx(GW_ERR, "gw_setup_list: gw_get_magic failed @ STOPPABLE PID %X FIFO %u, raster %u, type %u", pid,
            fifoSlots, raster, typeBits);
    freeList(l);
    delete s;
    semGive(g_mh);
    return 0;
  }
  linkSub(s, l, h);
  linkPid(l);
  result = s->magic;
  semGive(g_mh);
  return result;
}
}  // namespace

magicNumber_t gw_setup_list(gw_handle_t h, const uint32_t* request, uintptr_t context, uint16_t requestLen,
                            uint16_t raster, uint16_t pid, uint16_t stoppable, uint16_t typeBits,
                            uint16_t divisor, uint16_t fifoSlots, uint16_t blockSize, uint32_t timeout) {
  // Words beyond the request length are never read; a length that is no multiple of 4
  // keeps its last partial word out.
  requestLen = (uint16_t)(requestLen & ~3u);
  return setup(h, request, context, requestLen, raster, pid, stoppable, typeBits, divisor, fifoSlots, blockSize,
               timeout, false, 0, request);
}

magicNumber_t gw_setup_list_measByName(gw_handle_t h, const char* deviceName, const char* names, uintptr_t context,
                                       uint16_t nameListLen, uint16_t nameCount, uint16_t raster,
                                       uint16_t stoppable, uint16_t typeBits, uint16_t divisor, uint16_t fifoSlots,
                                       uint32_t timeout) {
  if (names == nullptr) return 0;
  // An unknown device name gives PID 0, and the list is then set up for that PID.
  uint16_t pid = pidByDevicename(deviceName);
  return setup(h, names, context, nameListLen, raster, pid, stoppable, typeBits, divisor, fifoSlots, 0, timeout,
               true, nameCount, nullptr);
}

void gw_start_list(magicNumber_t m) {
  if (!g_ready.load(std::memory_order_acquire)) return;
  if (semTake(g_mh, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_start_list(): Error acquiring semaphore %s", errText());
    return;
  }
  sub_t* s = static_cast<sub_t*>(resolve(m, 1));
  list_t* l = s != nullptr ? s->list : nullptr;
  if (l != nullptr) {
    // L_STERR has to be caught here, as its value also lies above L_OFFETRY and would pass the
    // test below.
    if (l->state == L_DEST || l->state == L_INSDEST || l->state == L_STERR) {
      syslogx(GW_ERR, "gw_start_list: try to use deleted measlist.");
    } else if (l->state == L_CFG || l->state >= L_OFFETRY) {
      // Subscribers learn at once that the PID is not connected, yet the list still goes to L_PINI
      // and is requested when the PID comes online.
      if (!BC2_connected(l->pid)) callAll(l, GW_CB_START, GW_ST_OFFLINE, nullptr);
      l->state = L_PINI;
      l->blocked = 0;
    }
  }
  semGive(g_mh);
}

int gw_start_all(gw_handle_t h) {
  if (h == nullptr || !g_ready.load(std::memory_order_acquire)) return 0;
  if (semTake(g_mh, WAIT_FOREVER) != OK) return 0;
  for (sub_t* s = h->subs; s != nullptr;) {
    sub_t* n = s->hNext;  // a start callback may end its subscription
    // Takes g_mh a second time on the same task, which the recursive mutex allows.
    gw_start_list(s->magic);
    s = n;
  }
  semGive(g_mh);
  return 0;
}

void gw_kill_list(magicNumber_t m) {
  if (!g_ready.load(std::memory_order_acquire)) return;
  if (semTake(g_mh, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_kill_list(): Error acquiring semaphore %s", errText());
    return;
  }
  sub_t* s = static_cast<sub_t*>(resolve(m, 1));
  if (s == nullptr) {
    semGive(g_mh);
    return;
  }
  list_t* l = s->list;
  if (l->kill != 0) {
    semGive(g_mh);
    return;
  }
  // The magic and the chains go first, so a stop callback that uses this magic again finds
  // nothing. The magic is held back from reuse because the subscriber may still have it.
  freeMagic(m, true);
  if (l->subCnt > 0) l->subCnt--;
  unlinkSub(s);
  callRec(s, GW_CB_STOP, GW_ST_OK, nullptr);
  delete s;
  // The last subscriber has gone. If the break cannot be sent, the state stays as it was, and kill
  // outside L_DEST and L_INSDEST makes superviseLists try again every round it handles this PID.
  if (l->subCnt == 0 && l->first == nullptr) {
    if (sendBreak(l)) {
      l->state = (l->state == L_CFG || l->state == L_PINI) ? L_INSDEST : L_DEST;
      l->delay = l->delayReload;
    }
    l->kill = 1;
  }
  semGive(g_mh);
}

void gw_kill_all_lists(gw_handle_t h) {
  if (h == nullptr || !g_ready.load(std::memory_order_acquire)) return;
  if (semTake(g_mh, WAIT_FOREVER) != OK) return;
  // Starts from the head each time instead of saving a successor, since a stop callback may end
  // other subscriptions of the same handle.
  while (h->subs != nullptr) {
    sub_t* s = h->subs;
    if (s->list != nullptr && s->list->kill != 0) {
      // A list already killed keeps its subscription record; end it here.
      freeMagic(s->magic, true);
      unlinkSub(s);
      delete s;
      continue;
    }
    gw_kill_list(s->magic);
  }
  semGive(g_mh);
}

uint8_t gw_list_speed(gw_handle_t h, magicNumber_t m, uint16_t divisor) {
  if (h == nullptr || !g_ready.load(std::memory_order_acquire)) return 0;
  if (semTake(g_mh, WAIT_FOREVER) != OK) return 0;
  sub_t* s = static_cast<sub_t*>(resolve(m, 1));
  // 0 can also mean that the divisor was noted and will be sent once the list runs.
  uint8_t r = s != nullptr && speedInternal(s->list, divisor) ? 1 : 0;
  semGive(g_mh);
  return r;
}

uint8_t gw_pid_offline(uint16_t pid) { return pidOffline(pid) ? 1 : 0; }

uint16_t pidByDevicename(const char* name) {
  static const struct {
    const char* name;
    uint16_t pid;
  } kDevices[] = {{"NUVIK_WOX", 0x26}};
  if (name != nullptr)
    for (const auto& d : kDevices)
      if (strcmp(d.name, name) == 0) return d.pid;
  syslogx(GW_ERR, "pidByDevicename(): device %s unknown!, pid 0 set", name != nullptr ? name : "(null)");
  return 0;
}

// ---- answers

void gw_meascreate_reply(const ci_msg_t* msg) {
  if (!g_ready.load(std::memory_order_acquire)) return;
  uint16_t len = ci_get16(&msg->length);
  if (len < 4 || len > CI_MAX_PAYLOAD) return;  // no path magic: dropped
  if (semTake(g_mh, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_meascreate_reply(): Error acquiring semaphore %s", errText());
    return;
  }
  // A late or repeated answer ends here: its magic no longer resolves or its request is done.
  req_t* r = openRequest(ci_get32(&msg->handleB));
  if (r == nullptr || ci_get16(&msg->srcPid) != r->list->pid) {
    semGive(g_mh);
    return;
  }
  list_t* l = r->list;
  uint32_t path = ci_get32(msg->data);
  // Path 0 is a refusal; L_PETRY makes supervision ask again, without a limit on the number of
  // refusals.
  if (path == 0) {
    l->state = L_PETRY;
    reqCallAll(r, GW_ST_REFUSED, nullptr);
    r->done = 1;
    semGive(g_mh);
    return;
  }
  l->sink = path;
  l->serverHandle = ci_get32(&msg->handleA);
  linkRaster(l);
  // This also happens to a list killed while its request was open. superviseLists then finds kill
  // set in L_MEAS and repeats the break, now with the server's handle known.
  l->state = L_MEAS;
  g_pid[l->pid].runM++;
  // The latency follows the path as a word at offset 4 if the payload has at least 6 bytes. It is
  // kept for subscribers that join later.
  l->firstLatency = len >= 6 ? ci_get16(msg->data + 4) : 0;
  reqCallAll(r, GW_ST_OK, len >= 6 ? msg->data + 4 : nullptr);
  r->done = 1;
  if (semGive(g_mh) != OK) syslogx(GW_ERR, "gw_meascreate_reply: failed to give semaphore %s", errText());
}

void gw_meascreate_reply_measByName(uint32_t requestMagic, uint32_t listMagic, dynkomm_fifo_t* fifo,
                                    const uint8_t* records) {
  if (!g_ready.load(std::memory_order_acquire)) return;
  if (semTake(g_mh, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_meascreate_reply_measByName(): Error acquiring semaphore %s", errText());
    return;
  }
  req_t* r = openRequest(requestMagic);
  if (r == nullptr) {
    semGive(g_mh);
    return;
  }
  list_t* l = r->list;
  // Missing records or a list magic of 0 mean refusal. The list goes to L_STERR and is retried
  // while negCnt is below 3.
  if (records == nullptr || listMagic == 0) {
    l->state = L_STERR;
    // Tested for equality, so the line appears once, at the third refusal, and not for later ones.
    if (++l->negCnt == 3) {
      char head[20] = {};
      size_t n = l->reqLen < 19 ? l->reqLen : 19;
      // At most 19 bytes, which leaves a terminator in the 20-byte buffer. Zero bytes inside the
      // name list become spaces, or the output would stop at the first name.
      memcpy(head, l->req, n);
      for (size_t i = 0; i < n; i++)
        if (head[i] == '\0') head[i] = ' ';
      syslogx(GW_ERR,
              "gw_meascreate_reply_measByName(): got 3 negative answers for measlist, giving up (pid 0x%02X, req "
              "0x%08X, List %s...",
              l->pid, requestMagic, head);
    }
    reqCallAll(r, GW_ST_REFUSED, nullptr);
    r->done = 1;
    semGive(g_mh);
    return;
  }
  l->serverHandle = listMagic;
  // The handle is kept, not the pointer, so that gw_raster looks the fifo up anew in each cycle.
  l->sink = fifo != nullptr ? fifo->handle : 0;
  linkRaster(l);
  l->state = L_MEAS;
  g_pid[l->pid].runM++;
  reqCallAll(r, GW_ST_OK, records);
  r->done = 1;
  if (semGive(g_mh) != OK)
    syslogx(GW_ERR, "gw_meascreate_reply_measByName: failed to give semaphore %s", errText());
}

void gw_service_reply_meas2(uint32_t requestMagic, uint32_t result) {
  if (!g_ready.load(std::memory_order_acquire)) return;
  if (semTake(g_mh, WAIT_FOREVER) != OK) return;
  req_t* r = openRequest(requestMagic);
  if (r != nullptr) {
    list_t* l = r->list;
    if (r->rec == GW_CB_STOP && result != 1) {
      syslogx(GW_ERR, "gw_service_reply_meas2(): stopping measlist return FALSE, PID: 0x%02X", l->pid);
    } else if (r->rec == GW_CB_SPEED) {
      if (result == 1)
        l->divConfirmed = l->divWanted;
      else
        syslogx(GW_ERR, "gw_service_reply_meas2(): setting meas speed return FALSE, PID: 0x%02X, divisor %d", l->pid,
                l->divConfirmed);
      // Cleared after a refusal too: divWanted still differs from divConfirmed then, and gw_raster
      // sends the command again.
      l->speedPending = 0;
    }
    r->done = 1;
  }
  semGive(g_mh);
}

void gw_meas_state_reply(uint16_t pid, uint32_t found) {
  // One store without the mutex; the supervision picks the value up in its next round.
  if (pid < kPids) g_answerCell[pid] = found != 0 ? P_MEAS : P_NOMEAS;
}

void gw_meas_timestamp_err(const ci_msg_t* msg) {
  if (g_ready.load(std::memory_order_acquire)) setBlockedByTimestamp(msg, "", "gw_meas_timestamp_err");
}
void gw_meas2_timestamp_err(const ci_msg_t* msg) {
  if (g_ready.load(std::memory_order_acquire)) setBlockedByTimestamp(msg, "", "gw_meas2_timestamp_err");
}

void gw_meas_serve_cmd(const ci_msg_t* msg) {
  switch (ci_get16(&msg->cmd)) {
    case 0x0501: gw_meascreate_reply(msg); break;
    case 0x0506: gw_meas_timestamp_err(msg); break;
    case 0x0518: gw_meas2_timestamp_err(msg); break;
    default: break;
  }
}

// ---- pending requests

void gw_request_timeout(void) {
  if (!g_ready.load(std::memory_order_acquire) || g_stop.load()) return;
  if (semTake(g_mh, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_request_timeout(): Error acquiring semaphore2 %s", errText());
    return;
  }
  if (semTake(g_rq, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_request_timeout(): Error acquiring semaphore %s", errText());
    semGive(g_mh);
    return;
  }
  for (req_t* r = g_reqHead; r != nullptr;) {
    req_t* next = r->next;
    bool unqueue = r->done != 0;
    // A request with more than 10 ms left only loses this pass's share; otherwise its time is over
    // now.
    if (!unqueue && r->remaining > 10) {
      r->remaining -= 10;
    } else if (!unqueue) {
      list_t* l = r->list;
      if (l == nullptr) {
        syslogx(GW_INFO, "gw_request_timeout: Mlist is NULL request serv 0x%X ", r->rec);
      } else if (r->rec > 0 && r->rec < 6 && (r->rec != GW_CB_STOP || l->byName)) {
        uint32_t status = r->toStatus != 0 ? r->toStatus : GW_ST_NOANSWER;
        if (r->rec == GW_CB_START) {
          syslogx(GW_INFO, "ViviDiro: Request for measurement on PID 0x%X timed out, retry...", l->pid);
          l->state = L_PETRY;
        }
        // Runs with both mutexes held. A callback may send new requests; they are linked in at the
        // head, so the saved next stays right.
        callAll(l, r->rec, status, nullptr);
      }
      unqueue = true;
    }
    if (unqueue) {
      // The links are read after the callbacks, because a request added meanwhile may have become
      // this one's predecessor.
      if (r->prev != nullptr)
        r->prev->next = r->next;
      else
        g_reqHead = r->next;
      if (r->next != nullptr) r->next->prev = r->prev;
      // Held back from reuse, since the answer may still arrive after the time-out and must not
      // match a newer request.
      freeMagic(r->magic, true);
      delete r;
    }
    r = next;
  }
  semGive(g_rq);
  semGive(g_mh);
}

// ---- data delivery

void gw_raster(uint16_t R) {
  if (!g_ready.load(std::memory_order_acquire) || R >= kRasters) return;
  if (semTake(g_mh, WAIT_FOREVER) != OK) {
    syslogx(GW_ERR, "gw_raster(): Error acquiring semaphore %s", errText());
    return;
  }
  // The time is read only when a list runs: an empty raster costs the mutex alone.
  uint32_t now = g_raster[R] != nullptr ? time_getTimestamp() : 0;
  for (list_t* l = g_raster[R]; l != nullptr; l = l->rNext) {
    if ((l->state == L_MEAS || l->state == L_MEASPN) && l->blocked == 0) {
      dynkomm_fifo_t* f = nullptr;
      // Without a fifo behind the handle the cycle counts as one without data, so the time-out
      // below still runs.
      if (l->sink != 0) dynkomm_get_fifo(l->sink, &f);
      uint8_t* slot = f != nullptr ? dynkomm_read(f) : nullptr;
      if (g_stop.load()) {
        if (slot != nullptr) dynkomm_readdone(f);
        // On a stop the slot just read is given back and the remaining lists are left alone.
        break;
      }
      // The offline test keeps the log quiet: speedInternal could not send to such a PID, and the
      // line would come in every cycle.
      if (l->divWanted != l->divConfirmed && l->speedPending == 0 && !pidOffline(l->pid)) {
        syslogx(GW_INFO, "gw_raster: PID 0x%X correcting divisor to %d, 0x%08x, ras=%u, to=%u/%u (%u)", l->pid,
                l->divWanted, l->serverHandle, l->raster, l->countdown, l->timeout, l->timedOut);
        speedInternal(l, l->divWanted);
      }
      if (slot != nullptr) {
        bool discarded = false;
        while (slot != nullptr) {
          if ((l->typeBits & 0x0002u) != 0) {
            // Future slots of offline lists: the signed difference, so the wrap of the
            // time stamp discards nothing.
            if ((int32_t)(ci_get32(slot) - now) > (int32_t)kFutureSlot) {
              dynkomm_readdone(f);
              discarded = true;
              slot = dynkomm_read(f);
              continue;
            }
          }
          // Data is back after a reported time-out. The head subscriber alone is told, and
          // clearing timedOut re-arms the report.
          if (l->first != nullptr && l->timedOut && l->first->h->cb.rec[GW_CB_TIMEOUT].fn != nullptr) {
            uint16_t pid = l->pid;
            callRec(l->first, GW_CB_TIMEOUT, GW_ST_OK, &pid);
            l->timedOut = 0;
          }
          l->countdown = l->timeout;
          l->delay = l->delayReload;
          bool consumed = false;
          if (l->kill == 0)
            for (sub_t* s = l->first; s != nullptr;) {
              sub_t* n = s->lNext;
              // One subscriber that returns nonzero consumes the slot for all of them, but the
              // others are still called with it.
              if (callRec(s, GW_CB_READ, GW_ST_OK, slot) != 0) consumed = true;
              s = n;
            }
          // Nobody took the slot, so it stays in the fifo, and the loop ends; otherwise it would
          // offer the same slot forever.
          if (!consumed) break;
          if (l->pid < kPids) {
            if (l->typeBits & 0x0001u)
              g_stats[l->pid].offline.fetch_add(1, std::memory_order_relaxed);
            else
              g_stats[l->pid].online.fetch_add(1, std::memory_order_relaxed);
          }
          dynkomm_readdone(f);
          slot = dynkomm_read(f);
        }
        // A future time stamp blocks the list, and superviseLists restarts it. Slots that passed
        // in the same cycle were still delivered.
        if (discarded) l->blocked = 1;
      } else {
        // With a timeout of 5, four empty cycles count down to 1 and the fifth reports. A timeout
        // of 0 never gets here, so it switches the report off.
        if (l->countdown == 1) {
          if (l->first != nullptr && l->first->h->cb.rec[GW_CB_TIMEOUT].fn != nullptr && !l->timedOut) {
            uint16_t pid = l->pid;
            callRec(l->first, GW_CB_TIMEOUT, GW_ST_NODATA, &pid);
          }
          l->timedOut = 1;
          // Repeated after each further run of empty cycles, whereas the timeout record above is
          // called once until data returns.
          callAll(l, GW_CB_READ, GW_ST_NODATA, nullptr);
          if (l->pid < kPids) g_stats[l->pid].noData.fetch_add(1, std::memory_order_relaxed);
          l->countdown = l->timeout;
        } else if (l->countdown > 1 && l->divWanted != 0) {
          l->countdown--;
        }
      }
    } else if (l->state == L_OFFETRY) {
      if (g_stop.load()) break;
      callAll(l, GW_CB_READ, GW_ST_OFFLINE, nullptr);
      // The change of state makes this a single report; in L_OFFERR the list is passed over.
      l->state = L_OFFERR;
    }
  }
  if (semGive(g_mh) != OK) syslogx(GW_ERR, "gw_raster: failed to give semaphore.");
}

// ---- supervision

namespace {
// Starts the lists of a PID that wait for their request; at most 20 per round.
bool restartable(const list_t* l, bool meas) {
  // The first three states wait for a request in any case. A refused list is retried below three
  // refusals, and lists parked as offline count only when meas is false.
  if (l->state == L_PINI || l->state == L_PETRY || l->state == L_PERR) return true;
  if (l->state == L_STERR) return l->negCnt < 3;
  if (!meas && (l->state == L_OFFETRY || l->state == L_OFFERR || l->state > L_STERR)) return true;
  return false;
}

void superviseLists(int pid) {
  pid_state_t& p = g_pid[pid];
  for (list_t* l = p.lists; l != nullptr;) {
    // Saved first, because killInternal frees the list.
    list_t* next = l->pNext;
    // The break of a killed list has not gone out yet, or a late answer has set the list running
    // again.
    if (l->kill != 0 && l->state != L_DEST && l->state != L_INSDEST) {
      if (sendBreak(l)) {
        l->state = (l->state == L_CFG || l->state == L_PINI) ? L_INSDEST : L_DEST;
        l->delay = l->delayReload;
      }
    } else if (l->kill != 0) {
      if (l->delay > 9)
        l->delay = (uint16_t)(l->delay - 10);
      else
        killInternal(l);
    } else if (l->blocked && (l->state == L_MEAS || l->state == L_MEASPN)) {
      if (sendBreak(l)) {
        syslogx(GW_INFO2, "gw_meas_monitoring(): restart block because of timestamp error PID 0x%02X", pid);
        // The old handle is dropped, so further time-stamp errors for it match no list. byState
        // can send the new request in this same round.
        l->serverHandle = 0;
        l->state = L_PETRY;
        l->blocked = 0;
      }
    }
    l = next;
  }
}

void byState(int pid) {
  pid_state_t& p = g_pid[pid];
  bool wasOnline = p.previous == P_NOMEAS || p.previous == P_MEAS || p.previous == P_KILLMEAS;
  int starts = 0;
  switch (p.current) {
    case P_NOMEAS: {
      if (!wasOnline) syslogx(GW_INFO, "ViviDiro: PID 0x%X is detected online(PID_NOMEAS)", pid);
      if (p.previous == P_KILLMEAS) syslogx(GW_INFO, "ViviDiro: PID 0x%X finished kill all meas, setting up new meas", pid);
      bool reset = false;
      for (list_t* l = p.lists; l != nullptr; l = l->pNext) {
        if (l->state == L_MEAS) {
          // The peer reports no measurement although this list should run. L_MEASPN still delivers
          // data while the rounds are counted, and a report of P_MEAS leads back to L_MEAS.
          l->state = L_MEASPN;
          l->noMeasCnt = 0;
        } else if (l->state == L_MEASPN) {
          if (++l->noMeasCnt >= kResetRounds) {
            l->state = L_PETRY;
            l->negCnt = 0;
            reset = true;
            // If the limit is reached, the list stays in L_PETRY and restartable admits it in the
            // next round.
            if (starts < kStartsPerRound && startInternal(l)) starts++;
          }
        } else if (restartable(l, false)) {
          if (starts < kStartsPerRound && startInternal(l)) starts++;
        }
      }
      if (reset) {
        syslogx(GW_INFO, "ViviDiro: PID 0x%X reset detected, restart measurement.", pid);
        for (list_t* l = p.lists; l != nullptr; l = l->pNext) l->negCnt = 0;
      }
      break;
    }
    case P_MEAS: {
      if (!wasOnline) syslogx(GW_INFO, "ViviDiro: PID 0x%X is detected online(PID_MEAS)", pid);
      // The peer measures for nobody here, so everything is ended there. A poll of 10 makes the
      // next round ask again, which shows whether it worked.
      if (p.runM == 0 && p.reqM == 0) {
        killPid((uint16_t)pid);
        p.current = P_KILLMEAS;
        p.poll = 10;
        syslogx(GW_INFO,
                "ViviDiro: PID 0x%X reports a measurement but none is registerd here. Kill all meas on client.", pid);
        break;
      }
      if (p.previous != P_MEAS) syslogx(GW_INFO, "ViviDiro: Measurement for PID 0x%X is set up and running", pid);
      for (list_t* l = p.lists; l != nullptr; l = l->pNext) {
        switch (l->state) {
          case L_PINI: case L_PETRY: case L_PERR: case L_STERR:
            if (l->state == L_STERR && l->negCnt >= 3) break;
            if (starts < kStartsPerRound && startInternal(l)) {
              starts++;
              l->blocked = 0;
            }
            break;
          case L_MEASPN:
            l->state = L_MEAS;
            [[fallthrough]];
          case L_MEAS:
            // Catches speed changes made while the list was not running, as well as commands that
            // were refused.
            if (l->divWanted != l->divConfirmed && l->stoppable != 0) {
              syslogx(GW_INFO, "ViviDiro: GW_SERVICE_MEAS_SPEED repeated");
              speedInternal(l, l->divWanted);
            }
            break;
          case L_OFFETRY: case L_OFFERR:
            // The peer is back and still measuring, so the list resumes with its old handles and
            // without a new request. Stoppable lists get their divisor sent again.
            callAll(l, GW_CB_START, GW_ST_OK, nullptr);
            l->state = L_MEAS;
            if (l->stoppable != 0) speedInternal(l, l->divWanted);
            break;
          case L_CFG: case L_STP: case L_DEST: case L_INSDEST: break;
          default:
            syslogx(GW_ERR3, "measlist state undefined: state %X, PID %X, FIFO %u, raster %u, type %u", l->state,
                    pid, l->fifoSlots, l->raster, l->typeBits);
        }
      }
      break;
    }
    case P_OFFLINE:
      if (p.previous != P_OFFLINE) syslogx(GW_INFO, "ViviDiro: PID 0x%X is detected offline", pid);
      for (list_t* l = p.lists; l != nullptr; l = l->pNext) {
        // Refusals are forgotten when the PID is offline, so its lists start with three fresh
        // attempts once it returns.
        l->negCnt = 0;
        // Each report comes with a change of state, so the loss of the PID is told once and not in
        // every round.
        if (l->state == L_PETRY) {
          callAll(l, GW_CB_START, GW_ST_PIDLOST, nullptr);
          l->state = L_PERR;
        } else if (l->state == L_MEAS || l->state == L_MEASPN) {
          callAll(l, GW_CB_START, GW_ST_PIDLOST, nullptr);
          l->state = L_OFFETRY;
        }
      }
      break;
    case P_KILLMEAS:
      // poll goes from 150 after a query down to 10, one round before the next query. The kill is
      // therefore repeated about every 150 ms, just ahead of the question that checks it.
      if (p.runM == 0 && p.reqM == 0 && p.poll <= 10) {
        killPid((uint16_t)pid);
        syslogx(GW_INFO,
                "ViviDiro: repeat: PID 0x%X reports a measurement but none is registerd here. Kill all meas on client.",
                pid);
      }
      break;
    default: break;
  }
}

void statistics(int pid) {
  pid_state_t& p = g_pid[pid];
  if (p.lists == nullptr) return;
  uint16_t cnt[12] = {};
  uint16_t n = 0;
  for (list_t* l = p.lists; l != nullptr; l = l->pNext) {
    n++;
    if (l->state < 12) cnt[l->state]++;
  }
  stats_t& s = g_stats[pid];
  s.listCnt.store(n, std::memory_order_relaxed);
  bool changed = false;
  // Logs and stores the counts only if one of them has moved; a steady PID produces no output.
  for (int i = 0; i < 12; i++)
    if (s.perState[i].load(std::memory_order_relaxed) != cnt[i]) changed = true;
  if (!changed) return;
  for (int i = 0; i < 12; i++) s.perState[i].store(cnt[i], std::memory_order_relaxed);
  syslogx(GW_INFO,
          "ViviDiro: PID 0x%02X is %s, ReqM:%3u, RunM:%3u; mlist cnt:%3u, Cfg:%3u, P_Ini:%3u, P_Etry:%3u, P_Err:%3u, "
          "Stp:%3u, Meas:%3u, MeasPN:%3u, Dest:%3u",
          pid, pidStateName(p.current), p.reqM, p.runM, n, cnt[0], cnt[1], cnt[2], cnt[3], cnt[4], cnt[5], cnt[6],
          cnt[7]);
  syslogx(GW_INFO, "   ViviDiro(cont): PID 0x%02X: Ins_Dest:%3u, Off_Etry:%3u, Off_Err:%3u, StErr: %3u", pid, cnt[8],
          cnt[9], cnt[10], cnt[11]);
}
}  // namespace

void gw_meas_monitoring(void) {
  if (!g_ready.load(std::memory_order_acquire) || g_stop.load()) return;
  for (int pid = 0; pid < kPids; pid++) {
    pid_state_t& p = g_pid[pid];
    // Unconnected PIDs that are already offline cost no mutex. A PID that has just lost its
    // connection still goes through the steps below until it is seen as offline.
    if (!BC2_connected((uint16_t)pid) && p.current == P_OFFLINE) {
      p.previous = p.current;
      continue;
    }
    if (semTake(g_mh, WAIT_FOREVER) != OK) {
      syslogx(GW_ERR, "gw_meas_monitoring(): Error acquiring semaphore %s", errText());
      return;
    }
    // Comes before byState, so a killed list has left L_PINI or L_PETRY, if its break went out,
    // before requests are sent.
    superviseLists(pid);
    p.window = (int16_t)(p.window - 10);
    p.poll = (int16_t)(p.poll - 10);
    uint16_t answered = g_answerCell[pid];
    // An empty cell is ignored while the window runs. Without an answer no new query is sent
    // either, so the PID keeps its state until 1500 ms have passed and then turns offline.
    if (!(answered == P_OFFLINE && p.window > 0)) {
      // A peer still reporting a measurement does not end P_KILLMEAS; that takes the answer that
      // none runs, or silence beyond the window.
      if (!(answered == P_MEAS && p.current == P_KILLMEAS)) p.current = answered;
      if (p.poll <= 0) {
        p.window = p.windowReload;
        p.poll = p.pollReload;
        // Emptied before the query goes out, or a quick answer would be overwritten.
        g_answerCell[pid] = P_OFFLINE;
        // A return of 0 selects the query without a cell key. The other form hands the peer the
        // key of the answer cell.
        if (BC2_getRemoteCapabilty((uint16_t)pid, 0) == 0) {
          ci_msg_t m = frameTo(0x0516, (uint16_t)pid, 0, app_pid, 0);
          comint_put_cmd(&m, 1);
        } else {
          ci_msg_t m = frameTo(0x0505, (uint16_t)pid, g_cellKey[pid], app_pid, 0);
          comint_put_cmd(&m, 1);
        }
      }
      byState(pid);
    }
    statistics(pid);
    if (semGive(g_mh) != OK) {
      syslogx(GW_ERR, "gw_meas_monitoring: failed to give semaphore.");
      return;
    }
    // Updated at the end, so byState sees the state of the last round next to the new one and logs
    // changes once.
    p.previous = p.current;
  }
}

void gw_meas_1s(void) {
  if (g_ready.load(std::memory_order_acquire) && g_magics != nullptr) magicNumber_garbageCollection(g_magics);
}

void gw_stop(void) {
  if (!g_ready.load(std::memory_order_acquire)) return;
  // Set before the mutex is taken, so a raster walk in progress leaves its loop early and gives
  // the mutex free.
  g_stop.store(1);
  // Waits for at most a tenth of a second. If that fails no kill goes out, but g_stop stays set
  // and supervision and time-outs remain off.
  if (semTake(g_mh, sysClkRateGet() / 10) != OK) {
    syslogx(GW_WARN, "gw_stop: Failed to take semaphore %s", errText());
    return;
  }
  for (int pid = 0; pid < kPids; pid++)
    if (g_pid[pid].current == P_MEAS && g_answerCell[pid] != P_OFFLINE) {
      killPid((uint16_t)pid);
      g_pid[pid].current = P_KILLMEAS;
    }
  if (semGive(g_mh) != OK) syslogx(GW_WARN, "gw_stop: Failed to give semaphore.");
}

void gw_print_pidstate(void) {
  for (int pid = 0; pid < kPids; pid++) {
    uint16_t s = g_pid[pid].current;
    if (s == P_OFFLINE) continue;
    printf("PID: %i [0x%X] online", pid, pid);
    printf(s == P_MEAS ? " -- measure is running\n" : " -- no measure\n");
  }
}

int gw_debugoutPID(uint16_t pid, uint16_t* out) {
  if (out == nullptr) return 0;
  // out must have room for 19 words: seven values and the twelve state counts. A PID of 64 or more
  // gives zeros and still returns 1.
  memset(out, 0, 19 * sizeof(uint16_t));
  if (pid >= kPids) return 1;
  const pid_state_t& p = g_pid[pid];
  const stats_t& s = g_stats[pid];
  out[0] = p.current;
  out[1] = p.reqM;
  out[2] = p.runM;
  out[3] = s.listCnt.load(std::memory_order_relaxed);
  out[4] = s.online.load(std::memory_order_relaxed);
  out[5] = s.offline.load(std::memory_order_relaxed);
  out[6] = s.noData.load(std::memory_order_relaxed);
  for (int i = 0; i < 12; i++) out[7 + i] = s.perState[i].load(std::memory_order_relaxed);
  return 1;
}

// ---- inspection

int gw_test_listState(magicNumber_t m) {
  // -1 stands for a magic that names no subscription as well as for a client that is not ready.
  if (!g_ready.load() || semTake(g_mh, WAIT_FOREVER) != OK) return -1;
  sub_t* s = static_cast<sub_t*>(resolve(m, 1));
  int r = s != nullptr && s->list != nullptr ? (int)s->list->state : -1;
  semGive(g_mh);
  return r;
}

int gw_test_listBlocked(magicNumber_t m) {
  if (!g_ready.load() || semTake(g_mh, WAIT_FOREVER) != OK) return -1;
  sub_t* s = static_cast<sub_t*>(resolve(m, 1));
  int r = s != nullptr && s->list != nullptr ? s->list->blocked : -1;
  semGive(g_mh);
  return r;
}

int gw_test_pidState(uint16_t pid) { return pid < kPids ? g_pid[pid].current : -1; }

int gw_test_listCount(uint16_t pid) {
  if (pid >= kPids || !g_ready.load() || semTake(g_mh, WAIT_FOREVER) != OK) return -1;
  int n = 0;
  for (list_t* l = g_pid[pid].lists; l != nullptr; l = l->pNext) n++;
  semGive(g_mh);
  return n;
}

int gw_test_pendingRequests(void) {
  if (!g_ready.load() || semTake(g_rq, WAIT_FOREVER) != OK) return -1;
  int n = 0;
  // Requests that are done stay queued until the next pass of gw_request_timeout, so they are left
  // out of the count.
  for (req_t* r = g_reqHead; r != nullptr; r = r->next) n += r->done ? 0 : 1;
  semGive(g_rq);
  return n;
}
