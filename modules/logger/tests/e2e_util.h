// Shared by the logger's end-to-end tests: the XCP address of a signal and its label row.
#pragma once

#include <cstdint>
#include <cstring>

#include "modules/meas/meascalinfo.h"

namespace loggere2e {

constexpr uint32_t kPid = 0x22;  // WOX_APPPARAM_PID of the tests' program
constexpr uint32_t A(uint32_t virt) { return (kPid << 24) | virt; }

// The label row of a generated name, from this build's table.
inline const meascalinfo_t* label(const char* name) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], name) == 0) return &allmeascalinfo[i];
  return nullptr;
}

}  // namespace loggere2e
