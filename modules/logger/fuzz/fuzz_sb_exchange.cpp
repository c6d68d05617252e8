// libFuzzer target: the three version and lap-stack command handlers over arbitrary
// frames. The first input byte picks the handler, the rest is the frame as received
// (header and payload, any length field). The frame sits in an exact-size heap block
// and the static pages are heap blocks of their own size, so AddressSanitizer sees any
// read or write past them; the version texts must stay terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/logger/sblk.h"
#include "modules/logger/sblk/sb_state.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"

// What the handlers call, reduced to what the fuzzer needs.
uint16_t app_pid = 5;
static uint8_t* g_pages[2];
uint8_t* sb_static_page(int i) { return g_pages[i == 1 ? 1 : 0]; }
uint16_t comint_put_cmd(ci_msg_t* msg, uint16_t) { return ci_get16(&msg->length) <= CI_MAX_PAYLOAD ? 1 : 0; }
uint64_t comint_get_connect_mask(void) { return 0; }
void sb_lapstack_add_entry(uint32_t, uint32_t, float) {}
void sb_own_version_text(char out[SB_VERS_LEN]) { memset(out, 'V', SB_VERS_LEN - 1), out[SB_VERS_LEN - 1] = 0; }
SbStatic_t tSB_static;
std::mutex sb_exchMutex;
std::atomic<uint32_t> sb_static_status{0};
std::atomic<uint64_t> ALL_LAPSTACK_CONTROLLERS{~0ull};
std::atomic<uint32_t> sblk_task_fast{0};
std::atomic<uint8_t> sb_SwOff{0};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > sizeof(ci_msg_t) + 1) return 0;
  if (!g_pages[0]) {
    g_pages[0] = static_cast<uint8_t*>(calloc(1, SB_PAGE_LEN));
    g_pages[1] = static_cast<uint8_t*>(calloc(1, SB_PAGE_LEN));
    sb_exch_reset();
  }
  // A frame whose bytes beyond the input are zero, as the receive path gives it.
  ci_msg_t* msg = static_cast<ci_msg_t*>(calloc(1, sizeof(ci_msg_t)));
  memcpy(msg, data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: ci_get_version_info_req(msg); break;
    case 1: ci_get_version_info_reply(msg); break;
    default: ci_get_lapstack_info(msg); break;
  }
  for (int pg = 0; pg < 2; pg++)
    for (int i = 0; i < SB_VERS_SLOTS; i++)
      if (tSB_static.versTable[i] != 0xFFFF &&
          g_pages[pg][SB_PAGE_VERS_OFF + SB_VERS_LEN * i + SB_VERS_LEN - 1] != 0)
        __builtin_trap();
  free(msg);
  return 0;
}
