// System configuration and the table of the measurement kinds.
#include "modules/logger/cfg_system.h"

#include <cstring>

#include "modules/meas/seram.h"
#include "platform/rtos/rtos.h"

// Holds the logging system's settings, which cfg_system_ini reads from the device settings, and a
// table that tells for each measurement kind where its configuration lies and where its data goes.
// The table exists twice: a constant built-in copy, and a working copy that the getters read and
// cfg_meas_setPartition rebuilds. The getters hand out pointers into the working copy, so a later
// rebuild changes the text behind them.
cfg_system_t cfg_system;
static char externalName[8];

static const cfg_meas_t kCfgMeasBuiltIn[CFG_MEAS_KINDS] = {
    {"cfg:", "cfg:/m01.xml", "cfg:/m01.dat", "cfg:/m01.qfs", "meas:", "usb_meas:", 0},
    {"cfg:", "cfg:/m02.xml", "cfg:/m02.dat", "cfg:/none", "/tyCo/0", "none", 1},
    {"cfg:", "cfg:/m03.xml", "cfg:/m03.dat", "cfg:/m03.qfs", "meas2:", "none", 0},
};
cfg_meas_t cfg_meas[CFG_MEAS_KINDS] = {kCfgMeasBuiltIn[0], kCfgMeasBuiltIn[1], kCfgMeasBuiltIn[2]};


void cfg_system_ini(void) {
  // Clearing the whole structure first also zeroes the reserved byte, which no setting fills.
  cfg_system = cfg_system_t{};
  cfg_system.loggingEnabled = (uint8_t)rtosSettingRange("logger", "system.logging", 0, 0, 1);
  cfg_system.timeSlave = (uint8_t)rtosSettingRange("logger", "system.time_role", 1, 0, 1);
  cfg_system.extLapTrgMaster = (uint8_t)rtosSettingRange("logger", "system.ext_laptrigger_master", 0, 0, 1);
  cfg_system.lapTrgMasterPID = (uint16_t)rtosSettingRange("logger", "system.laptrigger_master_pid", 0xFFFF, 0, 0xFFFF);
  cfg_system.lapStackCtrlPID =
      (uint16_t)rtosSettingRange("logger", "system.lapstack_controller_pid", 0xFFFF, 0, 0xFFFF);
  cfg_system.id1 = (uint16_t)rtosSettingRange("logger", "system.header_id1", 0, 0, 0xFFFF);
  cfg_system.id2 = (uint16_t)rtosSettingRange("logger", "system.header_id2", 0, 0, 0xFFFF);
  externalName[7] = '\0';
}

const char* get_external_name(void) { return externalName; }

void cfg_meas_setPartition(void) {
  // Starting from the built-in rows undoes an earlier redirection, so a repeated call follows the
  // present LOGGING2_TARGET_PARTITION.
  for (int k = 0; k < CFG_MEAS_KINDS; k++) cfg_meas[k] = kCfgMeasBuiltIn[k];
  if (seramDataPage.LOGGING2_TARGET_PARTITION == 0) {
    memcpy(cfg_meas[2].target, cfg_meas[0].target, CFG_MEAS_TEXT_LEN);
    memcpy(cfg_meas[2].target2, cfg_meas[0].target2, CFG_MEAS_TEXT_LEN);
  }
}

const char* cfg_meas_getTargetPartition(uint32_t kind) {
  return kind < CFG_MEAS_KINDS ? cfg_meas[kind].target : nullptr;
}

const char* cfg_meas_getCfgPartition(uint32_t kind) {
  return kind < CFG_MEAS_KINDS ? cfg_meas[kind].cfgDrive : nullptr;
}
