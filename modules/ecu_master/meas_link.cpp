// Start conditions, measurement-list links and the instance tasks' queue wait, shared
// by the CCP and the XCP master.
#include <atomic>
#include <cerrno>
#include <cstring>

#include "modules/ecu_master/ecu_master_int.h"
#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"

// Keeps a start condition's value up to date from gateway callbacks, ties measurement lists to DAQ
// records, and gives instance tasks a queue wait with a deadline. A link is stored twice, in the
// table's pairs and in the DAQ record's own array, and both sides change under the table's mutex.
// The end of a DAQ cycle holds that mutex too while it writes records, so an unlink waits until
// they are finished.
#define ECUMR_LOG (SYSLOG_LOCAL1 + SYSLOG_ERR)

uint16_t ecumr_condRead(uint32_t status, const void* data, uintptr_t context) {
  ecumr_cond_t* c = reinterpret_cast<ecumr_cond_t*>(context);
  if (c == nullptr) return 1;
  const uint8_t* s = static_cast<const uint8_t*>(data);
  int w = c->size < 0 ? -c->size : c->size;
  if (status == GW_ST_OK && s != nullptr && (w == 1 || w == 2 || w == 4)) {
    uint32_t v = 0;
    // Bytes 12 34 with width 2 give 0x1234. Nothing is sign-extended: FF FE at size -2 is kept as
    // 0x0000FFFE, and the sign is known only from c->size.
    for (int b = 0; b < w; b++) v = (v << 8) | s[4 + b];  // after the slot's time stamp, big-endian
    c->value.store(v, std::memory_order_relaxed);
    c->valid.store(1, std::memory_order_relaxed);
  } else {
    // The last good value stays in place; only the valid mark is withdrawn.
    c->valid.store(0, std::memory_order_relaxed);
  }
  return 1;
}

void ecumr_condSetup(gw_handle_t gw, ecumr_cond_t* c, uint32_t addr, int8_t size, const char* badSize,
                     const char* setupFailed) {
  if (size != 1 && size != 2 && size != 4 && size != -1 && size != -2 && size != -4) {
    syslogx(ECUMR_LOG, badSize, (unsigned)addr, (int)size);
    return;
  }
  int w = size < 0 ? -size : size;
  // One group in the layout writeRecord walks: negated width, addresses, 0 to end the group, 0 to
  // end the list. Size 2 and addr 0x05001234 give -2, 0x001234, 0, 0 with PID 5.
  uint32_t req[4] = {(uint32_t)(-w), addr & 0xFFFFFFu, 0, 0};
  uint16_t pid = (uint16_t)(addr >> 24);
  if (pid == 0) pid = app_pid;
  // Must be set before the subscription starts, because ecumr_condRead takes the width from it and
  // treats 0 as invalid.
  c->size = size;
  c->magic = gw_setup_list(gw, req, reinterpret_cast<uintptr_t>(c), sizeof req, 3, pid, 0, 0, 1, 4, 8, 5);
  if (c->magic == 0) {
    syslogx(ECUMR_LOG, "%s", setupFailed);
    return;
  }
  c->configured = 1;
  gw_start_list(c->magic);
}

namespace {

// 0 linked; 1 no free pair; 2 no free link in the DAQ record.
int link(ecumr_link_table_t* t, meas_man_list_t* list, ecumr_daq_links_t* daq) {
  std::lock_guard<std::mutex> lk(t->mx);
  ecumr_link_table_t::Pair* pair = nullptr;
  for (auto& p : t->pair)
    if (p.list == nullptr) {
      pair = &p;
      break;
    }
  if (pair == nullptr) return 1;
  for (meas_man_list_t*& slot : daq->list)
    if (slot == nullptr) {
      // Both sides are filled only once both free places are known, so a failed link leaves
      // nothing half entered.
      slot = list;
      *pair = {list, daq};
      return 0;
    }
  return 2;
}

// 0 unlinked; 1 the list has no pair; 2 the pair's DAQ record did not hold the list.
int unlink(ecumr_link_table_t* t, meas_man_list_t* list) {
  std::lock_guard<std::mutex> lk(t->mx);
  for (auto& p : t->pair) {
    if (p.list == nullptr || p.list != list) continue;
    ecumr_daq_links_t* d = p.daq;
    // The pair is freed even when the DAQ record turns out not to hold the list (result 2).
    p = {nullptr, nullptr};
    for (meas_man_list_t*& slot : d->list)
      if (slot == list) {
        slot = nullptr;
        return 0;
      }
    return 2;
  }
  return 1;
}

}  // namespace

bool ecumr_link(ecumr_link_table_t* t, meas_man_list_t* list, ecumr_daq_links_t* daq, const char* who) {
  int rc = link(t, list, daq);
  if (rc == 1) syslogx(ECUMR_LOG, "%s: could not link daq to measlist, no free element", who);
  if (rc == 2) syslogx(ECUMR_LOG, "%s: could not link daq to measlist, no free element in daq", who);
  return rc == 0;
}

void ecumr_unlink(ecumr_link_table_t* t, meas_man_list_t* list, const char* who) {
  int rc = unlink(t, list);
  if (rc == 1) syslogx(ECUMR_LOG, "%s: could not unlink measlist, measlist not found", who);
  if (rc == 2) syslogx(ECUMR_LOG, "%s: could not unlink measlist from daq, measlist not found in daq", who);
}

// Pairs hold plain pointers, so this has to run before the DAQ record's memory goes away. A later
// ecumr_unlink of such a list logs that it was not found.
void ecumr_unlinkDaq(ecumr_link_table_t* t, ecumr_daq_links_t* daq) {
  std::lock_guard<std::mutex> lk(t->mx);
  for (auto& p : t->pair)
    if (p.daq == daq) p = {nullptr, nullptr};
  for (meas_man_list_t*& slot : daq->list) slot = nullptr;
}

namespace {

// One record of a linked list. False when the fifo refuses it or it would not fit the
// fifo's slot.
bool writeRecord(meas_man_list_t* l, uint32_t ts, ecumr_slot_fn getAddr) {
  uint8_t* slot = dynkomm_write(l->fifo);
  if (slot == nullptr) return false;
  uint32_t at = 0, cap = l->fifo->slotSize;
  auto put = [&](uint32_t v, int w) {
    // Checked before any byte of the value is written; a record that fails here never reaches
    // dynkomm_writedone.
    if (at + (uint32_t)w > cap) return false;
    for (int b = w - 1; b >= 0; b--) slot[at++] = (uint8_t)(v >> (8 * b));
    return true;
  };
  if (!put(ts, 4)) return false;
  uint16_t i = 0, n = l->words;
  // Words -2, a, b, 0, -1, c, 0, 0 give 4 + 2 + 2 + 1 = 9 bytes, time stamp included.
  while (i < n && l->w[i] != 0) {
    int32_t code = l->w[i++];
    int w = code == -4 ? 4 : code == -2 ? 2 : code == -1 ? 1 : 0;
    while (i < n && l->w[i] != 0) {
      std::atomic<uint32_t>* v = getAddr((uint32_t)l->w[i++]);
      // A missing slot is written as 0 so that later values keep their offsets. A group with an
      // unknown width code is stepped over without output.
      if (w != 0 && !put(v != nullptr ? v->load(std::memory_order_relaxed) : 0, w)) return false;
    }
    i++;
  }
  dynkomm_writedone(l->fifo);
  return true;
}

}  // namespace

int ecumr_cycleDone(ecumr_link_table_t* t, ecumr_daq_links_t* daq, uint32_t ts, ecumr_slot_fn getAddr) {
  std::lock_guard<std::mutex> lk(t->mx);
  int misfits = 0;
  for (meas_man_list_t* l : daq->list) {
    if (l == nullptr) continue;
    // A countdown of 0 only loads the divisor. With divisor 3 the first record comes in the fourth
    // cycle, then one every third; with divisor 0 none follows.
    if (l->countdown == 0) {
      l->countdown = l->divisor;
    } else if (l->countdown == 1) {
      if (!writeRecord(l, ts, getAddr)) misfits++;
      // Reloaded after a failed write as well, so a lost record is counted but not retried.
      l->countdown = l->divisor;
    } else {
      l->countdown--;
    }
  }
  return misfits;
}

namespace {
// Reply deadlines: system ticks, or while a test holds them, ticks the test hands out.
std::atomic<bool> g_replyClockHeld{false};
std::atomic<uint64_t> g_replyTicks{0};
}  // namespace

uint64_t ecumr_replyTicks(void) {
  return g_replyClockHeld.load(std::memory_order_acquire) ? g_replyTicks.load(std::memory_order_acquire)
                                                          : (uint64_t)tick64Get();
}

void ecumr_holdReplyClockForTest(bool hold) {
  // Zeroed before the flag is set, so a task that sees the clock held cannot read ticks left from
  // an earlier hold.
  g_replyTicks.store(0, std::memory_order_release);
  g_replyClockHeld.store(hold, std::memory_order_release);
}

void ecumr_advanceReplyClockForTest(uint32_t ticks) { g_replyTicks.fetch_add(ticks, std::memory_order_acq_rel); }

ssize_t ecumr_receive(MSG_Q_ID q, void* buf, size_t cap, bool waiting, uint64_t deadline, const char* taskName) {
  _Vx_ticks_t wait = WAIT_FOREVER;
  bool held = g_replyClockHeld.load(std::memory_order_acquire);
  if (waiting) {
    uint64_t now = ecumr_replyTicks();
    // The comparison keeps the unsigned difference from wrapping once the deadline has passed. A
    // wait of 0 still takes a message already queued.
    wait = now >= deadline ? 0 : (_Vx_ticks_t)(deadline - now);
    // A held clock moves only when the test says so: look again every tick.
    if (held && wait > 1) wait = 1;
  }
  ssize_t n = msgQReceive(q, static_cast<char*>(buf), cap, wait);
  if (n != ERROR) return n;
  // With a wait of 0 an empty queue reports unavailable instead of a time-out; both mean no
  // message came.
  if (errno == S_objLib_OBJ_TIMEOUT || (wait == 0 && errno == S_objLib_OBJ_UNAVAILABLE)) {
    // Under a held clock the one-tick wait may end before the deadline, which is no time-out yet.
    if (held && ecumr_replyTicks() < deadline) return ECUMR_RX_AGAIN;
    return ECUMR_RX_TIMEOUT;
  }
  if (errno == S_objLib_OBJ_DELETED || errno == S_objLib_OBJ_ID_ERROR) return ECUMR_RX_GONE;
  syslogx(ECUMR_LOG, "%s: _msgq_receive() result: %#x", taskName, (unsigned)errno);
  // Keeps a lasting error from spinning the task and flooding the log.
  taskDelay(1);
  return ECUMR_RX_AGAIN;
}
