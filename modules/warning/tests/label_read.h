// Reads a label's value from a running device over XCP (short upload at the label's
// address), as a signed or unsigned integer of the label's type.
#pragma once
#include <cstring>
#include <string>

#include "modules/meas/meascalinfo.h"
#include "modules/xcp/tests/xcp_master.h"

namespace warningtest {

inline const meascalinfo_t* label(const char* name) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], name) == 0) return &allmeascalinfo[i];
  return nullptr;
}

inline bool readLabel(xcptest::Master& m, uint32_t pid, const std::string& name, int64_t* out) {
  const meascalinfo_t* l = label(name.c_str());
  if (l == nullptr) return false;
  static const uint8_t sizes[7] = {1, 1, 2, 2, 4, 4, 4};
  if (l->dType >= 7) return false;
  uint8_t n = sizes[l->dType];
  xcptest::Bytes up = m.shortUpload(n, (pid << 24) | (l->pAdr & 0xFFFFFF));
  if (up.size() != (size_t)n + 1 || up[0] != 0xFF) return false;
  uint32_t u = 0;
  for (int i = 0; i < n; i++) u |= (uint32_t)up[(size_t)i + 1] << (8 * i);
  switch (l->dType) {
    case 1: *out = (int8_t)u; break;
    case 3: *out = (int16_t)u; break;
    case 5: *out = (int32_t)u; break;
    default: *out = u; break;
  }
  return true;
}

}  // namespace warningtest
