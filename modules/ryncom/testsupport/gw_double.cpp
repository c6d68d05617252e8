// Test double of the ViviDiro client for module tests that need no network: it serves
// subscriptions of the own node from the calibration RAM's measurement handles, in the
// raster task of the list's raster, and refuses other nodes and, as a server does,
// request words that are not ended by 0. The handles are set up at
// the list's first raster run after its start, not when it starts: the served signals
// (virtual channels made later in the start-up, for example) need not exist yet when a
// subscriber starts its list.
//
// It defines every operation of the client, so a test binary that links it never pulls
// the real client from the core library.
#include <cstring>
#include <mutex>

#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"
#include "modules/ryncom/ryncom.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"

#define GW_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

struct gw_client_s {
  gw_callback_list_t cb{};
  bool used = false;
};

namespace {

constexpr int kClients = 16;
constexpr int kSubs = 512;
constexpr int kMaxWords = 120;  // 480 request bytes
constexpr int kMaxValues = 64;

struct sub_t {
  bool used = false;
  bool started = false;
  bool refused = false;  // the words are not ended by 0: a server refuses the list
  bool handlesReady = false;
  gw_client_s* client = nullptr;
  magicNumber_t magic = 0;
  uintptr_t context = 0;
  uint16_t raster = 0, pid = 0, slotSize = 0;
  uint16_t divisor = 1;  // 0: halted, the list delivers nothing
  int nValues = 0;
  uint32_t addr[kMaxValues];
  uint8_t size[kMaxValues];
  seram_meas_handle_t h[kMaxValues];
};

struct state_t {
  std::recursive_mutex mx;
  gw_client_s clients[kClients];
  sub_t subs[kSubs];
  magicNumber_t nextMagic = 1;
  std::vector<gw_double_setup_t> setups;
  std::vector<gw_double_event_t> events;  // the last 256 answers taken
  bool startOverride = false;
  uint32_t startStatus = 0;
  uint16_t startLatency = 0;
  uint32_t stopStatus = 0;
  bool serveOwn = true;
};

state_t& st() {
  static state_t* s = new state_t();  // lives for the process: raster tasks may still run at exit
  return *s;
}

sub_t* find(magicNumber_t m) {
  if (m == 0) return nullptr;
  for (sub_t& s : st().subs)
    if (s.used && s.magic == m) return &s;
  return nullptr;
}

uint16_t call(gw_client_s* c, int rec, uint32_t status, const void* data, uintptr_t ctx) {
  if (c == nullptr || c->cb.rec[rec].fn == nullptr) return 0;
  return c->cb.rec[rec].fn(status, data, ctx);
}

bool ownPid(uint16_t pid) { return pid == app_pid; }

void freeHandles(sub_t& s) {
  if (!s.handlesReady) return;
  for (int i = 0; i < s.nValues; i++) {
    seramMeasFreeMeas(&s.h[i]);
    seramMeasClearHandle(&s.h[i]);
  }
  s.handlesReady = false;
}

void kill(sub_t& s) {
  freeHandles(s);
  gw_client_s* c = s.client;
  uintptr_t ctx = s.context;
  uint32_t status = st().stopStatus;
  s = sub_t{};
  call(c, GW_CB_STOP, status, nullptr, ctx);
}

}  // namespace

gw_handle_t gw_connect(const gw_callback_list_t* callbacks) {
  if (callbacks == nullptr) {
    syslogx(GW_ERR, "gw_connect() callback_list NULL");
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  for (gw_client_s& c : st().clients) {
    if (c.used) continue;
    c.used = true;
    c.cb = *callbacks;
    return &c;
  }
  return nullptr;
}

int gw_disconnect(gw_handle_t h) {
  if (h == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  gw_kill_all_lists(h);
  h->used = false;
  return 0;
}

magicNumber_t gw_setup_list(gw_handle_t h, const uint32_t* request, uintptr_t context, uint16_t requestLen,
                            uint16_t raster, uint16_t pid, uint16_t stoppable, uint16_t typeBits,
                            uint16_t divisor, uint16_t fifoSlots, uint16_t blockSize, uint32_t timeout) {
  if (h == nullptr || request == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  gw_double_setup_t rec{h, {}, context, requestLen, raster, pid, stoppable, typeBits, divisor,
                         fifoSlots, blockSize, timeout, 0};
  int words = requestLen / 4;
  if (words > kMaxWords) words = kMaxWords;
  rec.request.assign(request, request + words);
  sub_t* s = nullptr;
  for (sub_t& c : st().subs)
    if (!c.used) {
      s = &c;
      break;
    }
  if (s == nullptr || raster >= 20) {
    st().setups.push_back(rec);
    return 0;
  }
  *s = sub_t{};
  s->used = true;
  s->client = h;
  s->magic = st().nextMagic++;
  if (st().nextMagic == 0) st().nextMagic = 1;
  s->context = context;
  s->raster = raster;
  s->pid = pid;
  s->divisor = divisor;
  // Groups of {size code, addresses..., 0}, ended by 0.
  int i = 0;
  uint16_t slot = 4;
  while (i < words && request[i] != 0) {
    int32_t code = (int32_t)request[i++];
    uint8_t sz = code == -1 ? 1 : code == -2 ? 2 : code == -4 ? 4 : 0;
    while (i < words && request[i] != 0) {
      uint32_t a = request[i++];
      if (sz == 0 || s->nValues >= kMaxValues) continue;
      s->addr[s->nValues] = a;
      s->size[s->nValues++] = sz;
      slot = (uint16_t)(slot + sz);
    }
    i++;  // the group's 0
  }
  s->refused = !(i < words && request[i] == 0);
  s->slotSize = slot;
  rec.magic = s->magic;
  st().setups.push_back(rec);
  return s->magic;
}

void gw_start_list(magicNumber_t m) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  sub_t* s = find(m);
  if (s == nullptr) return;
  uint32_t status = !ownPid(s->pid) ? GW_ST_OFFLINE : s->refused ? GW_ST_REFUSED : GW_ST_OK;
  uint16_t latency = 0;
  if (st().startOverride) {
    status = st().startStatus;
    latency = st().startLatency;
  }
  s->started = status == GW_ST_OK && ownPid(s->pid);
  uint8_t info[2] = {(uint8_t)(latency >> 8), (uint8_t)latency};
  call(s->client, GW_CB_START, status, status == GW_ST_OK ? info : nullptr, s->context);
}

int gw_start_all(gw_handle_t h) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  for (sub_t& s : st().subs)
    if (s.used && s.client == h) gw_start_list(s.magic);
  return 0;
}

void gw_kill_list(magicNumber_t m) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  sub_t* s = find(m);
  if (s != nullptr) kill(*s);
}

void gw_kill_all_lists(gw_handle_t h) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  for (sub_t& s : st().subs)
    if (s.used && s.client == h) kill(s);
}

// A divisor of 0 halts the list, any other runs it again (the stand-in serves every cycle).
uint8_t gw_list_speed(gw_handle_t, magicNumber_t m, uint16_t divisor) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  sub_t* s = find(m);
  if (s == nullptr) return 1;
  s->divisor = divisor;
  return 0;
}
uint8_t gw_pid_offline(uint16_t pid) { return ownPid(pid) ? 0 : 1; }

// Serves the running own-node lists of this raster: one slot per list and cycle.
void gw_raster(uint16_t rasterIndex) {
  state_t& g = st();
  if (!g.serveOwn) return;
  std::lock_guard<std::recursive_mutex> lk(g.mx);
  uint32_t stamp = time_getTimestamp();
  for (sub_t& s : g.subs) {
    if (!s.used || !s.started || s.raster != rasterIndex || s.divisor == 0) continue;
    if (!s.handlesReady) {
      for (int i = 0; i < s.nValues; i++) seramMeasSetupMeas(s.addr[i] & 0xFFFFFFu, rasterIndex, &s.h[i], s.size[i]);
      s.handlesReady = true;
    }
    uint8_t slot[4 + 4 * kMaxValues];
    slot[0] = (uint8_t)(stamp >> 24);
    slot[1] = (uint8_t)(stamp >> 16);
    slot[2] = (uint8_t)(stamp >> 8);
    slot[3] = (uint8_t)stamp;
    size_t off = 4;
    for (int i = 0; i < s.nValues; i++) {
      seramMeasCopy_bigEndian(slot + off, s.size[i], &s.h[i]);
      off += s.size[i];
    }
    call(s.client, GW_CB_READ, GW_ST_OK, slot, s.context);
  }
}

void gw_double_reset(void) {
  state_t& g = st();
  std::lock_guard<std::recursive_mutex> lk(g.mx);
  for (sub_t& s : g.subs) {
    freeHandles(s);
    s = sub_t{};
  }
  for (gw_client_s& c : g.clients) c = gw_client_s{};
  g.setups.clear();
  g.events.clear();
  g.startOverride = false;
  g.stopStatus = 0;
  g.serveOwn = true;
}

std::vector<gw_double_setup_t> gw_double_setups(void) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  return st().setups;
}

void gw_double_setStartReply(bool on, uint32_t status, uint16_t latency) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  st().startOverride = on;
  st().startStatus = status;
  st().startLatency = latency;
}

void gw_double_setStopReply(uint32_t status) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  st().stopStatus = status;
}

int gw_double_deliver(magicNumber_t m, uint32_t status, const uint8_t* slot) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  sub_t* s = find(m);
  if (s == nullptr) return -1;
  return call(s->client, GW_CB_READ, status, slot, s->context);
}

int gw_double_timeout(magicNumber_t m, uint32_t state, bool withPid) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  sub_t* s = find(m);
  if (s == nullptr) return -1;
  uint16_t pid = s->pid;
  return call(s->client, GW_CB_TIMEOUT, state, withPid ? &pid : nullptr, s->context);
}

void gw_double_serveOwnNode(bool on) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  st().serveOwn = on;
}

// ---- answers of the measurement server: recorded only

namespace {
void record(gw_double_event_t e) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  std::vector<gw_double_event_t>& v = st().events;
  if (v.size() >= 256) v.erase(v.begin());
  v.push_back(std::move(e));
}
}  // namespace

void gw_meas_serve_cmd(const ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  if (len > CI_MAX_PAYLOAD) len = CI_MAX_PAYLOAD;
  record({1, ci_get16(&msg->cmd), ci_get16(&msg->srcPid), ci_get32(&msg->handleA), ci_get32(&msg->handleB), false,
          std::vector<uint8_t>(msg->data, msg->data + len)});
}

void gw_meascreate_reply_measByName(uint32_t requestMagic, uint32_t listMagic, dynkomm_fifo_t* fifo,
                                    const uint8_t* records) {
  std::vector<uint8_t> r;
  if (records != nullptr) {
    uint32_t n = ci_get32(records);
    r.assign(records, records + 4 + 20 * (size_t)(n > 23 ? 23 : n));
  }
  record({2, 0x0511, 0, requestMagic, listMagic, fifo != nullptr, r});
}

void gw_service_reply_meas2(uint32_t requestMagic, uint32_t result) { record({3, 0, 0, requestMagic, result, false, {}}); }

void gw_meas_state_reply(uint16_t pid, uint32_t found) { record({4, 0x0517, pid, 0, found, false, {}}); }

std::vector<gw_double_event_t> gw_double_events(void) {
  std::lock_guard<std::recursive_mutex> lk(st().mx);
  return st().events;
}

// ---- the rest of the client's interface: inert
int gw_meas_ini(void) { return 1; }
void gw_stop(void) {}
void gw_meas_monitoring(void) {}
void gw_request_timeout(void) {}
void gw_meas_1s(void) {}
magicNumber_t gw_setup_list_measByName(gw_handle_t, const char*, const char*, uintptr_t, uint16_t, uint16_t, uint16_t,
                                       uint16_t, uint16_t, uint16_t, uint16_t, uint32_t) {
  return 0;
}
uint16_t pidByDevicename(const char*) { return 0; }
void gw_print_pidstate(void) {}
int gw_debugoutPID(uint16_t, uint16_t* out) { return out != nullptr ? 1 : 0; }
void gw_meascreate_reply(const ci_msg_t* msg) { gw_meas_serve_cmd(msg); }
void gw_meas_timestamp_err(const ci_msg_t* msg) { gw_meas_serve_cmd(msg); }
void gw_meas2_timestamp_err(const ci_msg_t* msg) { gw_meas_serve_cmd(msg); }
