// Signals and parameters of a program read and written by label over XCP (short upload
// and download), as a PC tool does: the label table gives the address, the node id goes
// into the top byte, values are stored little-endian.
#pragma once

#include <cstdint>
#include <cstdio>

#include "modules/meas/meascalinfo.h"
#include "modules/xcp/tests/xcp_master.h"

namespace xcplabel {

// The node's address of a label; 0 (and a line on stderr) when there is no such label.
inline uint32_t addr(uint16_t node, const char* name) {
  static bool ready = meascalinfo_init() == 1;
  const meascalinfo_t* e = ready ? meascalinfo_getInfo(name) : nullptr;
  if (e == nullptr) {
    fprintf(stderr, "no label %s\n", name);
    return 0;
  }
  return ((uint32_t)node << 24) | (e->pAdr & 0xFFFFFFu);
}

// A value of n bytes (1, 2 or 4); 0xDEADBEEF when the upload fails.
inline uint32_t read(xcptest::Master& m, uint16_t node, const char* name, uint8_t n) {
  xcptest::Bytes r = m.shortUpload(n, addr(node, name));
  if (r.size() != (size_t)n + 1 || r[0] != 0xFF) return 0xDEADBEEF;
  uint32_t v = 0;
  for (int i = n; i >= 1; i--) v = v << 8 | r[i];
  return v;
}

inline bool write(xcptest::Master& m, uint16_t node, const char* name, uint32_t v, uint8_t n) {
  xcptest::Bytes d;
  for (int i = 0; i < n; i++) d.push_back((uint8_t)(v >> (8 * i)));
  return m.shortDownload(addr(node, name), d) == xcptest::Bytes{0xFF};
}

}  // namespace xcplabel
