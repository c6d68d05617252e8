// The attributes of a channel description element as configuration files write it
// (type, adr, mask, a to f, optionally pid, name, vtab), read with the XML reader by
// every module that builds channels from such elements. Content of the element is
// skipped, nested elements included.
#pragma once
#include <cstdint>

#include "modules/xml/xml.h"

struct chan_element_t {
  int32_t typeEnum = 0;  // 1 UINT8, 2 SINT8, 3 UINT16, 4 SINT16, 5 UINT32, 6 SINT32, 7 FLOAT, 8 BOOL
  uint32_t adr = 0, pid = 0, mask = 0;
  float a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  char name[255] = {};  // cut to 254 characters and terminated
  char vtab[255] = {};
};

// `scan` stands behind the element's name (its start token was just taken; tok may be
// null). Reads the attributes into *out, "pid" only with withPid (otherwise it is not
// read at all), and skips any content. Type, adr, mask and a to f must be present;
// throws an XmlError text on a bad element.
void chan_element_read(XmlScan* scan, XmlTok_t* tok, bool withPid, chan_element_t* out);
