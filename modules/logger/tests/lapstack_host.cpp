// Test host: adds lap-stack entries again and again on the device folder of its
// environment until it is killed; entry number k (from 0) is lap k + 1 with lap time
// 7 (k + 1), both modulo 65536 as the counters, so a check can tell every kept entry
// from a torn one. "adding" on standard output says that the first entry of the run is
// in. The NV writes go through the logger's NV task, as in the program, so the kill also
// lands between a change and its queued writes. With a count it adds that many entries
// and returns from main: the exit stores what is still queued.
#include <unistd.h>

#include <cstdlib>

#include "modules/logger/meas_nv.h"
#include "modules/logger/sb_lapstack.h"
#include "modules/nvram/nvram_dbs.h"
#include "platform/kernel/kernel.h"

int main(int argc, char** argv) {
  const long count = argc > 1 ? strtol(argv[1], nullptr, 10) : -1;
  kernelInit();
  if (nvram_dbs_init() != 1) return 1;
  sb_lapstack_check_read();
  meas_nv_start();
  tLapStack st;
  sb_lapstack_snapshot(&st);
  // Lap numbers wrap with the 16-bit counters, so entry k always holds lap k + 1 (mod
  // 65536): a fast medium passes the wrap within a few rounds of the crash test.
  const uint16_t first = (uint16_t)(st.completed + 1u);
  for (long k = 0; count < 0 || k < count; k++) {
    const uint16_t lap = (uint16_t)(first + k);
    sb_lapstack_add_entry(lap, lap * 7u, (float)lap / 100.0f);
    // The first entry is in: the killer may strike from now on.
    if (count < 0 && k == 0 && write(1, "adding\n", 7) != 7) return 2;
  }
  return 0;
}
