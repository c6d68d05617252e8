// Test host: adds lap-stack entries again and again on the device folder of its
// environment until it is killed; entry number k (from 0) is lap k + 1 with lap time
// 7 (k + 1), both modulo 65536 as the counters, so a check can tell every kept entry
// from a torn one.
#include "modules/logger/sb_lapstack.h"
#include "modules/nvram/nvram_dbs.h"
#include "platform/kernel/kernel.h"

int main() {
  kernelInit();
  if (nvram_dbs_init() != 1) return 1;
  sb_lapstack_check_read();
  tLapStack st;
  sb_lapstack_snapshot(&st);
  // Lap numbers wrap with the 16-bit counters, so entry k always holds lap k + 1 (mod
  // 65536): a fast medium passes the wrap within a few rounds of the crash test.
  for (uint16_t lap = (uint16_t)(st.completed + 1u);; lap++) sb_lapstack_add_entry(lap, lap * 7u, (float)lap / 100.0f);
}
