// Version and lap-stack information exchange with the other nodes of the device network.
//
// Every connected node is asked once for its version text (0x0F00) until its reply
// (0x0F01) arrives; up to ten texts are kept in ascending PID order in the static page
// of both status-block buffers. The configured lap-stack controller sends one lap value
// per lap (0x0F04), which becomes the lap-stack entry of that lap. Payload lengths come
// from the network and are bounded before anything is copied.
#include <cstring>

#include "modules/logger/sb_lapstack.h"
#include "modules/logger/sblk.h"
#include "modules/logger/sblk/sb_state.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint.h"

namespace {

std::atomic<int> connectOverride{0};
std::atomic<uint64_t> connectOverrideMask{0};

uint64_t pidBit(uint16_t pid) { return pid >= 1 && pid <= 64 ? 1ull << (pid - 1) : 0; }

}  // namespace

uint64_t sb_own_bit(void) { return pidBit(app_pid); }

uint64_t sb_connected_nodes(void) {
  if (connectOverride.load()) return connectOverrideMask.load();
  return comint_get_connect_mask() >> 1;
}

void sb_testSetConnected(int on, uint64_t pidMask) {
  connectOverrideMask.store(pidMask);
  connectOverride.store(on);
}

void sb_exch_reset(void) {
  std::lock_guard<std::mutex> g(sb_exchMutex);
  for (uint16_t& e : tSB_static.versTable) e = 0xFFFF;
  tSB_static.versAnswered = sb_own_bit();
  tSB_static.versRequested = 0;
}

uint16_t ci_send_version_info_req(uint16_t dst) {
  ci_msg_t m{};
  ci_put16(&m.length, 4);
  ci_put16(&m.srcPid, app_pid);
  ci_put16(&m.dstPid, dst);
  ci_put16(&m.cmd, CI_VERSION_REQ);
  return comint_put_cmd(&m, 1);
}

int sb_check_vers_info(void) {
  uint64_t c = sb_connected_nodes() | sb_own_bit();
  uint64_t missing;
  {
    std::lock_guard<std::mutex> g(sb_exchMutex);
    tSB_static.versAnswered &= c;
    tSB_static.versRequested &= c;
    missing = c & ~tSB_static.versAnswered;
    if (missing == 0) {
      sb_static_status.fetch_and(~1u);
      return 0;
    }
    if (sblk_task_fast.load()) {
      if (tSB_static.fastLock) return 0;
      tSB_static.fastLock = 1;
    } else {
      tSB_static.fastLock = 0;
    }
  }
  // Sent outside the mutex: a reply handled meanwhile only finds its bit set earlier.
  for (uint16_t p = 1; p <= 64; p++) {
    if (!(missing & pidBit(p))) continue;
    sb_static_status.fetch_or(1u);
    if (ci_send_version_info_req(p) != 0) {
      std::lock_guard<std::mutex> g(sb_exchMutex);
      if (!(tSB_static.versAnswered & pidBit(p))) tSB_static.versRequested |= pidBit(p);
    }
  }
  return 0;
}

void ci_get_version_info_req(ci_msg_t* msg) {
  if (msg == nullptr) return;
  ci_msg_t a{};
  ci_put16(&a.length, SB_VERS_LEN);
  ci_put16(&a.srcPid, app_pid);
  ci_put16(&a.dstPid, ci_get16(&msg->srcPid));
  ci_put16(&a.cmd, CI_VERSION_REPLY);
  char text[SB_VERS_LEN];
  sb_own_version_text(text);
  memcpy(a.data, text, SB_VERS_LEN);
  comint_put_cmd(&a, 1);
}

void ci_get_version_info_reply(ci_msg_t* msg) {
  if (msg == nullptr) return;
  uint16_t p = ci_get16(&msg->srcPid);
  // A short reply is zero-filled; the text always ends with a terminator.
  uint8_t text[SB_VERS_LEN] = {};
  size_t n = ci_get16(&msg->length);
  if (n > SB_VERS_LEN) n = SB_VERS_LEN;
  if (n > CI_MAX_PAYLOAD) n = CI_MAX_PAYLOAD;
  memcpy(text, msg->data, n);
  text[SB_VERS_LEN - 1] = 0;
  uint8_t* pages[2] = {sb_static_page(0), sb_static_page(1)};
  auto slot = [&](int page, int i) { return pages[page] + SB_PAGE_VERS_OFF + SB_VERS_LEN * i; };
  std::lock_guard<std::mutex> g(sb_exchMutex);
  uint16_t* t = tSB_static.versTable;
  int found = -1, freeIdx = -1;
  for (int i = 0; i < SB_VERS_SLOTS; i++) {
    if (t[i] == p) {
      found = i;
      break;
    }
    if (t[i] == 0xFFFF && freeIdx < 0) freeIdx = i;
  }
  if (found >= 0) {
    for (int pg = 0; pg < 2; pg++) memcpy(slot(pg, found), text, SB_VERS_LEN);
  } else if (freeIdx >= 0) {
    int i = freeIdx;
    while (i > 0 && t[i - 1] > p) {
      t[i] = t[i - 1];
      for (int pg = 0; pg < 2; pg++) memcpy(slot(pg, i), slot(pg, i - 1), SB_VERS_LEN);
      i--;
    }
    t[i] = p;
    for (int pg = 0; pg < 2; pg++) memcpy(slot(pg, i), text, SB_VERS_LEN);
  }
  tSB_static.versRequested &= ~pidBit(p);
  tSB_static.versAnswered |= pidBit(p);
  if (tSB_static.versRequested != 0) sb_static_status.fetch_or(1u);
  else sb_static_status.fetch_and(~1u);
}

void ci_get_lapstack_info_stat(ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  float v;
  if (len == 16) {
    uint32_t bits = ci_get32(msg->data + 4);
    memcpy(&v, &bits, sizeof v);
  } else {
    v = (float)((double)ci_get16(msg->data) * 0.015625);
  }
  std::lock_guard<std::mutex> g(sb_exchMutex);
  tSB_static.lapValue = v;
  tSB_static.lapStackAnswered |= pidBit(ci_get16(&msg->srcPid));
}

void ci_get_lapstack_info(ci_msg_t* msg) {
  if (msg == nullptr) return;
  uint64_t ctrl = ALL_LAPSTACK_CONTROLLERS.load();
  uint64_t p = pidBit(ci_get16(&msg->srcPid));
  if (p == 0 || !(ctrl & p)) return;
  if (ci_get16(&msg->length) < 2) return;  // no lap value in it
  ci_get_lapstack_info_stat(msg);
  uint16_t lap;
  uint32_t lapTime;
  float v;
  {
    std::lock_guard<std::mutex> g(sb_exchMutex);
    if ((tSB_static.lapStackAnswered & ctrl) != ctrl) return;
    lap = tSB_static.lap;
    lapTime = tSB_static.lapTime;
    v = tSB_static.lapValue;
  }
  if (!sb_SwOff.load()) sb_lapstack_add_entry(lap, lapTime, v);
  sb_static_status.fetch_and(~2u);
}

void ci_send_lapstack_info(void) {}
