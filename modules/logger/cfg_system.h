// Fixed configuration of the logging system: the system configuration cfg_system and
// the table of the measurement kinds (where each kind keeps its configuration files
// and where it writes).
//
// cfg_system holds built-in values (logging disabled, time slave, no external
// lap-trigger master); the simulated device can replace each field through a setting
// (system.*, docs/settings.md). Kind 2 shares the internal partition "meas:" with kind
// 0 unless LOGGING2_TARGET_PARTITION asks for its own "meas2:".
#pragma once
#include <cstdint>
struct cfg_system_t {
  uint8_t loggingEnabled;     // byte 0
  uint8_t timeSlave;          // byte 1: 0 makes the process the time master
  uint8_t extLapTrgMaster;    // byte 2: external lap-trigger master in use
  uint8_t reserved;
  uint16_t lapTrgMasterPID;   // 0xFFFF none
  uint16_t lapStackCtrlPID;   // 0xFFFF none
  uint16_t id1;
  uint16_t id2;
};
extern cfg_system_t cfg_system;
void cfg_system_ini(void);
const char* get_external_name(void);

#define CFG_MEAS_KINDS 3
#define CFG_MEAS_TEXT_LEN 40
struct cfg_meas_t {
  char cfgDrive[CFG_MEAS_TEXT_LEN];
  char xmlCfg[CFG_MEAS_TEXT_LEN];
  char binCfg[CFG_MEAS_TEXT_LEN];
  char blob[CFG_MEAS_TEXT_LEN];
  char target[CFG_MEAS_TEXT_LEN];
  char target2[CFG_MEAS_TEXT_LEN];
  uint32_t targetIsNoDrive;  // 1 (or 5): the target is no logger drive
};
extern cfg_meas_t cfg_meas[CFG_MEAS_KINDS];

// Keeps LOGGING2_TARGET_PARTITION: 0 makes kind 2 write to kind 0's drives and
// disables "meas2:". The first step of the logging application's start.
void cfg_meas_setPartition(void);
// Target drive text, configuration drive text of a kind; null for a kind of 3 or more.
const char* cfg_meas_getTargetPartition(uint32_t kind);
const char* cfg_meas_getCfgPartition(uint32_t kind);
