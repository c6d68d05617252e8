// Minimal command layer until it exists: comint_put_cmd keeps a copy of the last
// frames it was given (for tests) and reports them as queued; the command channel
// is reported absent unless a test says otherwise.
#include <atomic>
#include <cstring>
#include <mutex>

#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_standin.h"

namespace {

std::mutex g_lock;
ci_msg_t g_sent[COMINT_STANDIN_KEEP];
uint32_t g_count;
std::atomic<uint8_t> g_status{0};

}  // namespace

uint16_t comint_put_cmd(ci_msg_t* msg, uint16_t) {
  if (msg == nullptr) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  ci_msg_t& slot = g_sent[g_count % COMINT_STANDIN_KEEP];
  memset(&slot, 0, sizeof slot);
  size_t len = ci_get16(&msg->length);
  if (len > CI_MAX_PAYLOAD) len = CI_MAX_PAYLOAD;
  memcpy(&slot, msg, CI_HEADER_LEN + len);
  g_count++;
  return 1;
}

uint8_t comint_status(void) { return g_status.load(); }

void comint_standinSetStatus(uint8_t up) { g_status.store(up); }

uint32_t comint_standinSentCount(void) {
  std::lock_guard<std::mutex> l(g_lock);
  return g_count;
}

int comint_standinSent(uint32_t i, ci_msg_t* out) {
  std::lock_guard<std::mutex> l(g_lock);
  if (i >= g_count || g_count - i > COMINT_STANDIN_KEEP) return 0;
  if (out != nullptr) *out = g_sent[i % COMINT_STANDIN_KEEP];
  return 1;
}

void comint_standinClear(void) {
  std::lock_guard<std::mutex> l(g_lock);
  g_count = 0;
}
