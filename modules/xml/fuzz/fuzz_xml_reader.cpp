// libFuzzer target: the XML reader over arbitrary text, used the way the configuration
// parsers use it (tokens, a channel schema with every conversion type, value tables,
// skipping elements, returning to saved positions). Every problem must come back as a
// thrown text; nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "modules/xml/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // The first byte steers the walk, the rest is the document.
  uint8_t steer = size ? data[0] : 0;
  std::string text(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);

  char name[16];
  uint32_t adr = 0;
  uint8_t mask = 0;
  int16_t offs = 0;
  uint16_t count = 0;
  float coef = 0;
  uint64_t wide = 0;
  int32_t type = 0;
  uint8_t odd[3];
  try {
    XmlVTabParser types(4);
    types.addPair("UINT8", 1);
    types.addPair("SINT16", 4);
    types.addPair("FLOAT", 7);
    types.addPair("BOOL", 8);
    XmlTagParser tag(9);
    tag.addAttribute("name", name, sizeof name, XML_TYPE_STRING, (steer & 1) != 0);
    tag.addAttribute("adr", &adr, sizeof adr, XML_TYPE_HEX, true);
    tag.addAttribute("mask", &mask, sizeof mask, XML_TYPE_HEX, true);
    tag.addAttribute("offs", &offs, sizeof offs, XML_TYPE_INT, true);
    tag.addAttribute("count", &count, sizeof count, XML_TYPE_UINT, true);
    tag.addAttribute("a", &coef, sizeof coef, XML_TYPE_FLOAT, true);
    tag.addAttribute("wide", &wide, sizeof wide, XML_TYPE_HEX64, true);
    tag.addAttribute("odd", odd, sizeof odd, XML_TYPE_UINT, true);
    tag.addAttributeVTab("type", types, &type, sizeof type, true);

    XmlScan scan(text.c_str(), "cfg:/fuzz.xml");
    XmlTok_t tok;
    XmlPos_t saved;
    bool haveSaved = false;
    int restores = 0;
    for (int i = 0; i < 20000; i++) {
      scan.getTok(&tok);
      (void)scan.getNesting(&tok);
      if (tok.type == XML_TOK_EOF) break;
      if (tok.type == XML_TOK_START_ATTR) {
        if (!haveSaved && (steer & 2)) {
          scan.getPos(&saved);
          haveSaved = true;
        }
        try {
          int r = tag.parse(scan);
          if (r == XML_TOK_ATTR_END && (steer & 4)) scan.scanOverTag(&tok);
        } catch (const char*) {
          // a bad attribute: the configuration parser gives up on this tag
          if (steer & 8) break;
        }
      } else if (tok.type == XML_TOK_START && (steer & 16)) {
        scan.scanOverTag(&tok);
      }
      if (haveSaved && restores < 2 && (steer & 32) && i % 7 == 6) {
        restores++;
        scan.setPos(&saved);
      }
    }
  } catch (const char* msg) {
    if (!msg || strlen(msg) > 253) __builtin_trap();
  }
  return 0;
}
