// Surroundings of the measurement-configuration fuzz targets: the log, the kind table
// and the file helpers the loaders call, as no-ops, and the invariants of a loaded
// configuration.
#pragma once
#include <cstdarg>
#include <cstdint>

#include "modules/logger/cfg_system.h"
#include "modules/logger/meascfg/meascfg.h"
#include "modules/ryncom/gw_client.h"
#include "modules/syslog/syslog.h"
#include "modules/util/util.h"

cfg_meas_t cfg_meas[CFG_MEAS_KINDS] = {
    {"cfg:", "cfg:/m01.xml", "cfg:/m01.dat", "cfg:/m01.qfs", "meas:", "usb_meas:", 0},
    {"cfg:", "cfg:/m02.xml", "cfg:/m02.dat", "cfg:/none", "/tyCo/0", "none", 1},
    {"cfg:", "cfg:/m03.xml", "cfg:/m03.dat", "cfg:/m03.qfs", "meas2:", "none", 0},
};
void syslogx(SyslogPrio_t, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
}
// The loaders build channels but never subscribe them here: the device network's
// client is not linked, and a subscription attempt fails.
gw_handle_t gw_connect(const gw_callback_list_t*) { return nullptr; }
magicNumber_t gw_setup_list(gw_handle_t, const uint32_t*, uintptr_t, uint16_t, uint16_t, uint16_t, uint16_t,
                            uint16_t, uint16_t, uint16_t, uint16_t, uint32_t) {
  return 0;
}
void gw_start_list(magicNumber_t) {}
void gw_kill_list(magicNumber_t) {}
int fexist(const char*) { return 0; }
char* fload(const char*, uint32_t* len) {
  if (len) *len = 0;
  return nullptr;
}

inline void meascfgFuzzCheckBlock(const BlkInfo_t& b) {
  if (b.reqLen > 4 * MEAS_REQ_WORDS || b.chanCount > MEAS_REQ_WORDS || b.slotSize > MEAS_MAX_SLOT)
    __builtin_trap();
  if (b.reqLen >= 4 && b.req[b.reqLen / 4 - 1] != 0) __builtin_trap();
}

inline void meascfgFuzzCheck(const MeasConfiguration_t* cfg) {
  if (!cfg) return;
  if (cfg->blockCount > MEAS_MAX_DATA_BLOCKS || cfg->condCount > MEAS_MAX_CONDITIONS) __builtin_trap();
  for (uint32_t i = 0; i < cfg->blockCount; i++) {
    meascfgFuzzCheckBlock(cfg->blocks[i]);
    uint8_t id = (uint8_t)cfg->blocks[i].blockId;
    if (id == 0 || id == 255 || cfg->blocks[i].chanCount == 0) __builtin_trap();
  }
  for (uint32_t i = 0; i < cfg->condCount; i++) meascfgFuzzCheckBlock(cfg->conds[i]);
}
