// Persisting of a download into the adapt page: every record the download touched is
// written to NV element 7. Its own file: the calibration RAM's tests stand in for it.
#include "modules/awm/awm_man.h"
#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"
#include "modules/meas/seram.h"

int awm_man_dwnl_adj_data(const void*, void* dst, uint16_t count) {
  uintptr_t base = seramGetAdaptAddr(), d = (uintptr_t)dst;
  const uintptr_t rlen = AWM_ADJ_VALUES * 4;
  if (d < base || d >= base + AWM_ADJ_RECORDS * rlen) return 0;
  uintptr_t off = d - base;
  uintptr_t first = off / rlen, end = (off + count + rlen - 1) / rlen;
  if (end > AWM_ADJ_RECORDS) end = AWM_ADJ_RECORDS;
  int written = 0;
  for (uintptr_t r = first; r < end; r++) {
    if (awm_adj_write_record((uint16_t)r) != 32)
      SYSLOGX_FLOOD(AWM_ERR, "awm_man_dwnl_adj_data(): could not write data to nvram (%d)", (int)r);
    else
      written++;
  }
  return written;
}
