// Reading a channel description element (see chan_element.h).
#include "modules/channels/chan_element.h"

void chan_element_read(XmlScan* scan, XmlTok_t* tok, bool withPid, chan_element_t* out) {
  // The schema is built per element: configuration readers of several tasks may read
  // channels at the same time.
  XmlVTabParser types(8);
  const char* names[] = {"UINT8", "SINT8", "UINT16", "SINT16", "UINT32", "SINT32", "FLOAT", "BOOL"};
  for (int i = 0; i < 8; i++) types.addPair(names[i], i + 1);
  XmlTagParser p(withPid ? 12 : 11);  // the parser expects exactly that many entries
  p.addAttributeVTab("type", types, &out->typeEnum, sizeof out->typeEnum, false);
  p.addAttribute("adr", &out->adr, sizeof out->adr, XML_TYPE_HEX, false);
  p.addAttribute("mask", &out->mask, sizeof out->mask, XML_TYPE_HEX, false);
  float* coef[6] = {&out->a, &out->b, &out->c, &out->d, &out->e, &out->f};
  const char* coefNames[6] = {"a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < 6; i++) p.addAttribute(coefNames[i], coef[i], sizeof(float), XML_TYPE_FLOAT, false);
  if (withPid) p.addAttribute("pid", &out->pid, sizeof out->pid, XML_TYPE_UINT, true);
  // The string conversion copies bounded and always terminates.
  p.addAttribute("name", out->name, sizeof out->name, XML_TYPE_STRING, true);
  p.addAttribute("vtab", out->vtab, sizeof out->vtab, XML_TYPE_STRING, true);
  int r = p.parse(scan);
  if (r == XML_TOK_ATTR_END) {
    if (scan->scanOverTag(tok) != 0) throw XmlError("unexpected end", scan);
  } else if (r != XML_TOK_EMPTY_END) {
    throw XmlError("unexpected token", scan);
  }
}
