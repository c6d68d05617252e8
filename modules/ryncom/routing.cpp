// Routing table and the service commands of group 0x01.
#include <atomic>

#include "modules/rtp/appman.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/ryncom_log.h"

namespace {

// A default entry means no route and address 0, the same state that routing_ini restores.
struct AtomicEntry {
  std::atomic<uint32_t> type{ROUTE_NONE};
  std::atomic<uint32_t> addr{0};
};
AtomicEntry g_tab[ROUTING_PIDS];

// Answer 0x0103 or 0x0104 to a set request: header only, handle B = its handle A.
void answer(const ci_msg_t* req, bool ok) {
  // The zeroed message has length 0. Handle A is copied without conversion, so the requester gets
  // its key back in the byte order it stored.
  ci_msg_t a{};
  ci_put16(&a.srcPid, app_pid);
  ci_put16(&a.dstPid, ci_get16(&req->srcPid));
  a.handleB = req->handleA;
  ci_put16(&a.cmd, ok ? CI_RETURN_TRUE : CI_RETURN_FALSE);
  comint_put_cmd(&a, 1);
}

}  // namespace

// Drops learned routes as well as commanded ones. Address 0 matters here, because it lets
// routing_learn_peer fill an entry again.
int routing_ini(void) {
  for (AtomicEntry& e : g_tab) {
    e.type.store(ROUTE_NONE, std::memory_order_relaxed);
    e.addr.store(0, std::memory_order_relaxed);
  }
  // Must follow the loop, which has just cleared this node's own entry too.
  routing_set_table_destination_local(app_pid);
  return 1;
}

int routing_set_table_entries(const routing_entry_t* e, uint16_t first, uint16_t last) {
  if (e == nullptr || first >= ROUTING_PIDS || last >= ROUTING_PIDS || first > last) {
    syslogx(147, "ZiriVaz2|routing_set_table_entries(): PID not plausible");
    return 0;
  }
  // Both ends belong to the range: first 5 and last 7 set three entries, and first equal to last
  // sets one.
  for (uint32_t p = first; p <= last; p++) {
    g_tab[p].addr.store(e->addr, std::memory_order_relaxed);
    g_tab[p].type.store(e->type, std::memory_order_relaxed);
  }
  return 1;
}

int routing_set_table_destination_local(uint16_t pid) {
  if (pid >= ROUTING_PIDS) return 0;
  g_tab[pid].addr.store(0, std::memory_order_relaxed);
  g_tab[pid].type.store(ROUTE_LOCAL, std::memory_order_relaxed);
  return 1;
}

routing_entry_t routing_get_next(uint16_t pid) {
  if (pid >= ROUTING_PIDS) return routing_entry_t{ROUTE_NONE, 0};
  return routing_entry_t{g_tab[pid].type.load(std::memory_order_relaxed),
                         g_tab[pid].addr.load(std::memory_order_relaxed)};
}

// A nonzero address stays, whether learned or set by command, so a repeated beacon returns 0 here
// and writes no log line.
int routing_learn_peer(uint16_t pid, uint32_t addr) {
  if (pid >= ROUTING_PIDS || g_tab[pid].addr.load(std::memory_order_relaxed) != 0) return 0;
  g_tab[pid].addr.store(addr, std::memory_order_relaxed);
  g_tab[pid].type.store(ROUTE_ETH, std::memory_order_relaxed);
  syslogx(150, "BC2_UDP_listen add remote_pid %X", pid);
  return 1;
}

void routing_set_table_entries_cmd(ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  if (len < 12 || len > CI_MAX_PAYLOAD) {
    // Too short to hold the range: nothing is changed and the requester hears so.
    syslogx(147, "routing_set_table_entries_cmd(): payload of %u bytes is too short", len);
    answer(msg, false);
    return;
  }
  // Payload layout: first PID at byte 0, last PID at 2, route type at 4 and address at 8, so 12
  // bytes are needed.
  routing_entry_t e{ci_get32(msg->data + 4), ci_get32(msg->data + 8)};
  uint16_t first = ci_get16(msg->data), last = ci_get16(msg->data + 2);
  int ok = routing_set_table_entries(&e, first, last);
  syslogx(151, "routing_set_table_entries_cmd entering start_pid %X, end_pid %X", first, last);
  answer(msg, ok == 1);
}

void routing_set_table_entries_by_list_cmd(ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  if (len > CI_MAX_PAYLOAD) len = CI_MAX_PAYLOAD;
  bool ok = true;
  // A rest of fewer than 12 bytes is ignored, so 30 bytes give two items. An empty list is
  // answered with true.
  for (uint16_t i = 0; i < len / 12; i++) {
    const uint8_t* item = msg->data + 12 * i;
    uint16_t pid = (uint16_t)ci_get32(item);
    // After the first refused item the later ones are only logged. Items before it stay set, so a
    // false answer can follow a partly applied list.
    if (ok) {
      routing_entry_t e{ci_get32(item + 4), ci_get32(item + 8)};
      ok = routing_set_table_entries(&e, pid, pid) == 1;
    }
    syslogx(151, "routing_set_table_entries_by_list_cmd entering pid %X", pid);
  }
  answer(msg, ok);
}

void routing_initialize_routing_table_cmd(ci_msg_t*) { routing_ini(); }

void routing_return_cmd(ci_msg_t* msg) {
  // Handle B carries the key that answer() took from the request. When it resolves to no cell, the
  // answer is dropped.
  volatile uint16_t* cell = comint_resolve_cell(ci_get32(&msg->handleB));
  if (cell != nullptr) *cell = 1;
}

void routing_return_false_cmd(ci_msg_t* msg) {
  volatile uint16_t* cell = comint_resolve_cell(ci_get32(&msg->handleB));
  if (cell != nullptr) *cell = 0;
}

// Turns the request round in place. The swapped fields keep their stored byte order and the
// payload goes back unchanged. The sender's handle A ends in handle B, where
// routing_bounce_return_cmd looks it up.
void routing_bounce_cmd(ci_msg_t* msg) {
  uint16_t src = msg->srcPid;
  msg->srcPid = msg->dstPid;
  msg->dstPid = src;
  uint32_t a = msg->handleA;
  msg->handleA = msg->handleB;
  msg->handleB = a;
  ci_put16(&msg->cmd, CI_BOUNCE_RETURN);
  comint_put_cmd(msg, 1);
}

void routing_bounce_return_cmd(ci_msg_t* msg) {
  comint_bounce_fn fn = comint_resolve_bounce(ci_get32(&msg->handleB));
  if (fn == nullptr) return;
  // The length comes from the message, so it is cut to the payload size before the callback uses
  // it.
  uint16_t len = ci_get16(&msg->length);
  if (len > CI_MAX_PAYLOAD) len = CI_MAX_PAYLOAD;
  fn(msg->data, len);
}

void routing_return_func(ci_msg_t* msg) {
  comint_return_fn fn = comint_resolve_return(ci_get32(&msg->handleB));
  if (fn != nullptr) fn(msg);
}
