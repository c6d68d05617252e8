// Channel adapter ChanData (stand-in): reads one channel description element (type,
// adr, pid, mask, a to f, name, vtab) and keeps its values. It subscribes nothing; the
// ViviDiro client that feeds real values is not built yet.
#pragma once
#include <cstdint>

#include "modules/xml/xml.h"

class ChanData {
 public:
  // `scan` stands behind the element's name (its start token was just taken). Parses
  // the attributes and skips any content; throws an XmlError text on a bad element.
  ChanData(XmlScan* scan, XmlTok_t* tok);
  ChanData(const ChanData&) = delete;
  ChanData& operator=(const ChanData&) = delete;

  // Internal type codes: 0 SINT8, 1 UINT8, 2 SINT16, 3 UINT16, 4 SINT32, 5 UINT32,
  // 6 FLOAT, 7 BOOL, 255 unknown.
  static uint32_t convDataType(int32_t typeEnum);

  void* link = nullptr;
  uint32_t address = 0;  // adr + pid * 2^24
  uint32_t mask = 0;
  uint8_t shift = 0;     // zero bits below the lowest set bit of the mask
  uint32_t type = 255;
  char name[255] = {};
  char vtab[255] = {};
  float a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
};
