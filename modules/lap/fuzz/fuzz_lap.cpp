// Fuzz target of the lap-trigger command handlers 0x1200 to 0x120B. Input: byte 0 picks
// the code, byte 1 the lap-function stand-in's "configured" answer, bytes 2-3 the source
// PID; the rest is the payload. The frame is allocated to its exact size, so a handler
// that reads past the payload it was given is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/lap/lap.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "platform/board/board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    board_reset();
    app_pid = 5;
    comint_testClear();
    ready = true;
  }
  if (size < 4) return 0;
  size_t n = size - 4;
  if (n > CI_MAX_PAYLOAD) n = CI_MAX_PAYLOAD;
  uint8_t* buf = static_cast<uint8_t*>(malloc(CI_HEADER_LEN + n));
  if (buf == nullptr) return 0;
  ci_msg_t* m = reinterpret_cast<ci_msg_t*>(buf);
  memset(buf, 0, CI_HEADER_LEN);
  ci_put16(&m->length, (uint16_t)n);
  ci_put16(&m->srcPid, (uint16_t)((data[2] << 8) | data[3]));
  ci_put16(&m->dstPid, 5);
  ci_put16(&m->cmd, (uint16_t)(0x1200 + data[0] % 12));
  memcpy(buf + CI_HEADER_LEN, data + 4, n);
  lapfunc_testSetState((data[1] & 1) ? 2 : 0);
  laptrigger_serve_cmd(m);
  free(buf);
  // The sent frames are only recorded; keep the record from growing.
  if (comint_testSentCount() > 1000) comint_testClear();
  return 0;
}
