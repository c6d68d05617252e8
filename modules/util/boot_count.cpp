// Boot counter (see boot_count.h).
#include "modules/util/boot_count.h"

#include "modules/nvram/nvram_dbs.h"
#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"

// Advances the stored boot counter by one at start and holds it, with the base counter, for the
// two getters, which return 0 until boot_count_ini has run.
#define BOOT_ERR (SYSLOG_LOCAL2 + SYSLOG_ERR)

static uint32_t bootCount;
static uint32_t baseBootCount;

void boot_count_ini(void) {
  uint32_t value = bootCount;
  if (nvram_dbs_read(BOOT_COUNT_NV_ID, 0, &value, sizeof value) != (int)sizeof value) {
    syslogx(BOOT_ERR, "boot_count_ini: could not read boot counter from nvram");
    value = bootCount;  // count on from the value held
  }
  value++;
  if (nvram_dbs_write(BOOT_COUNT_NV_ID, 0, &value, sizeof value) != (int)sizeof value)
    syslogx(BOOT_ERR, "boot_count_ini: could not write boot counter into nvram");
  // Taken over even when the write failed, so this run still has its own count.
  bootCount = value;
  baseBootCount = AppMan_getBaseBootCounter();
}

uint32_t boot_count_get(void) { return bootCount; }
uint32_t base_boot_count_get(void) { return baseBootCount; }
