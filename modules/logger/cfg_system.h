// System configuration: built-in values under which logging is disabled and the process
// runs as a time slave.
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
