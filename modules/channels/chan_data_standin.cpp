// Stand-in of the channel adapter: attributes only, no subscription.
#include <cstring>

#include "modules/channels/chan_data.h"

// Builds a channel's configuration from its XML element without subscribing to anything. The
// constructor parses the attributes, skips the content, then derives address, shift and type; this
// function maps the element's type code to the internal one, for example 2 (SINT8) to 0, and gives
// 255 for an unlisted code.
uint32_t ChanData::convDataType(int32_t t) {
  switch (t) {
    case 1: return 1;
    case 2: return 0;
    case 3: return 3;
    case 4: return 2;
    case 5: return 5;
    case 6: return 4;
    case 7: return 6;
    case 8: return 7;
    default: return 255;
  }
}

ChanData::ChanData(XmlScan* scan, XmlTok_t* tok) {
  // The schema is built per element: configuration readers of several tasks may build
  // channels at the same time.
  XmlVTabParser types(8);
  // These numbers are the codes convDataType() translates, so both lists must change together.
  types.addPair("UINT8", 1);
  types.addPair("SINT8", 2);
  types.addPair("UINT16", 3);
  types.addPair("SINT16", 4);
  types.addPair("UINT32", 5);
  types.addPair("SINT32", 6);
  types.addPair("FLOAT", 7);
  types.addPair("BOOL", 8);
  int32_t typeEnum = 0;
  uint32_t adr = 0, pid = 0;
  // Twelve must equal the number of attributes added below. The last argument marks an optional
  // one: a missing pid stays 0, a missing name stays empty.
  XmlTagParser p(12);
  p.addAttributeVTab("type", types, &typeEnum, sizeof typeEnum, false);
  p.addAttribute("adr", &adr, sizeof adr, XML_TYPE_HEX, false);
  p.addAttribute("mask", &mask, sizeof mask, XML_TYPE_HEX, false);
  p.addAttribute("a", &a, sizeof a, XML_TYPE_FLOAT, false);
  p.addAttribute("b", &b, sizeof b, XML_TYPE_FLOAT, false);
  p.addAttribute("c", &c, sizeof c, XML_TYPE_FLOAT, false);
  p.addAttribute("d", &d, sizeof d, XML_TYPE_FLOAT, false);
  p.addAttribute("e", &e, sizeof e, XML_TYPE_FLOAT, false);
  p.addAttribute("f", &f, sizeof f, XML_TYPE_FLOAT, false);
  p.addAttribute("pid", &pid, sizeof pid, XML_TYPE_UINT, true);
  p.addAttribute("name", name, sizeof name, XML_TYPE_STRING, true);
  p.addAttribute("vtab", vtab, sizeof vtab, XML_TYPE_STRING, true);
  int r = p.parse(scan);
  if (r == XML_TOK_ATTR_END) {
    // Content is skipped, children included.
    XmlTok_t t;
    XmlScan::resetToken(&t);
    // The count starts at 1 for the channel element itself, so its own end tag brings it to 0.
    int depth = 1;
    while (depth > 0) {
      scan->getTok(&t);
      if (t.type == XML_TOK_EOF || t.type == XML_TOK_ERROR) throw XmlError("unexpected end", scan);
      if (t.type == XML_TOK_START) depth++;
      else if (t.type == XML_TOK_START_ATTR) {
        scan->getTok(&t);
        if (t.type == XML_TOK_ATTR_END) depth++;
      } else if (t.type == XML_TOK_END) depth--;
    }
  } else if (r != XML_TOK_EMPTY_END) {
    throw XmlError("unexpected token", scan);
  }
  (void)tok;
  // The pid fills the top byte: adr 0x10 with pid 2 gives 0x02000010.
  address = adr + pid * 0x1000000u;
  shift = 0;
  // The loop needs a set bit to stop at; mask 0x0C gives shift 2.
  if (mask != 0)
    while (!(mask & (1u << shift))) shift++;
  type = convDataType(typeEnum);
}
