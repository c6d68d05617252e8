// "cfg:/CAN.xml": the file source of the four CAN I/O tables.
//
//   <Can>
//     <CanIn> CanMb, CanSignal (empty elements) </CanIn>
//     <CanOut> Intf, CanSignal, CanConstant, CanChecksum, CanCounter (empty),
//              CanMb (empty, or holding one event channel element) </CanOut>
//   </Can>
//
// The first end tag inside a section ends it. Every element is read into locals preset
// with its defaults and written to its table entry whole, after its index is checked.
// Any error clears all four tables: CAN I/O then starts unconfigured rather than with
// the part of the file read before the error.
#include <cstring>

#include "modules/apal/can.h"
#include "modules/canio/canio.h"
#include "modules/syslog/syslog.h"
#include "modules/xml/xml.h"

namespace {

// Turns the text of CAN.xml into entries of the four configuration tables. XmlCanIOParse finds the
// Can element and hands each section to parseCanIn or parseCanOut, which pull tokens from the one
// shared scanner and consume the section's end tag themselves. VTabs maps attribute words to the
// numeric codes the tables use. Errors are thrown from any depth as message texts and caught in
// XmlCanIOParse, which frees all tables again, so a caller sees either a complete configuration or
// none.
struct VTabs {
  // Each number equals the count of pairs added below; raster, for example, takes ten names plus
  // RLAP and EventBased, which makes 12.
  XmlVTabParser boolean{4}, dtype{7}, rctype{3}, raster{12}, adrtype{3};
  VTabs() {
    boolean.addPair("true", 1);
    boolean.addPair("True", 1);
    boolean.addPair("false", 0);
    boolean.addPair("False", 0);
    const char* dt[] = {"SINT8", "UINT8", "SINT16", "UINT16", "SINT32", "UINT32", "FLOAT"};
    // The position is the data type code that channelValue in the output part switches on: even
    // codes are signed, odd ones unsigned, 6 is float. Reordering the names would change the
    // meaning of every file.
    for (int i = 0; i < 7; i++) dtype.addPair(dt[i], i);
    // These codes are used directly as the kind of an output signal: 0 plain, 1 multiplexer, 2
    // multiplexed.
    rctype.addPair("SIG", 0);
    rctype.addPair("MUX", 1);
    rctype.addPair("MSIG", 2);
    const char* rs[] = {"R1ms", "R2ms", "R5ms", "R10ms", "R20ms", "R50ms", "R100ms", "R200ms", "R500ms", "R1s"};
    // The position becomes the mailbox's timeGrid and thereby the raster number under which
    // CanOut_send_message finds the message.
    for (int i = 0; i < 10; i++) raster.addPair(rs[i], i);
    raster.addPair("RLAP", 11);
    // A negative time grid marks a message that is sent on an event edge instead of in a raster.
    raster.addPair("EventBased", -1);
    adrtype.addPair("meas_by_address", 0);
    adrtype.addPair("meas_by_name", 1);
    adrtype.addPair("None", -1);
  }
};

// The next token's type; other parser events (the document start, a processing
// instruction) are stepped over.
int nextTok(XmlScan& s, XmlTok_t* tok) {
  s.getTok(tok);
  // The step forward is needed for progress: without it the next call would meet the same event
  // again. The caller still receives XML_TOK_NONE and just goes round its loop.
  if (tok->type == XML_TOK_NONE) s.next();
  return tok->type;
}

// Tokens may come without a name, and strcmp must not be given a null pointer.
bool named(const XmlTok_t& t, const char* n) { return t.name != nullptr && strcmp(t.name, n) == 0; }

[[noreturn]] void eof(const XmlScan& s) { throw XmlError("XmlCanIOParse(): unexpected EOF", s); }

// Fields every output element has.
struct OutCommon {
  uint16_t chIdx = 0, msgIdx = 0, sBit = 0;
  uint8_t len = 0, bigEndian = 0, rightShift = 0;
  // Registers five attributes, or six with the shift; the element adds its own to that when it
  // sizes its parser. The parser writes through these member addresses, so the object has to live
  // until parse has run.
  void add(XmlTagParser& p, VTabs& v, bool withShift) {
    p.addAttribute("chIdx", &chIdx, 2, XML_TYPE_UINT, false);
    p.addAttribute("msgIdx", &msgIdx, 2, XML_TYPE_UINT, false);
    p.addAttribute("sBit", &sBit, 2, XML_TYPE_UINT, false);
    p.addAttribute("len", &len, 1, XML_TYPE_UINT, false);
    p.addAttributeVTab("bigEndian", v.boolean, &bigEndian, 1, false);
    if (withShift) p.addAttribute("rightShift", &rightShift, 1, XML_TYPE_UINT, true);
  }
  CanOutSignal_t entry(uint32_t kind) const {
    // Everything not set here stays zero. With fact and offs both 0 the output part sends the
    // value without conversion, which suits constants, counters and checksums.
    CanOutSignal_t e{};
    e.kind = kind;
    e.msgIdx = msgIdx;
    e.startBit = sBit;
    e.bitLen = len;
    e.bigEndian = bigEndian;
    e.rightShift = rightShift;
    return e;
  }
};

// max is the last valid index, not the count, and the check has to run before idx is used on a
// table.
void checkChannel(const XmlScan& s, uint32_t idx, uint32_t max) {
  if (idx > max) throw XmlError("index out of range", "chIdx", s);
}

// Entered with the CanIn start tag already read. Elements without attributes and elements of other
// names are passed over.
void parseCanIn(XmlScan& s, VTabs& v) {
  XmlTok_t tok;
  for (;;) {
    int t = nextTok(s, &tok);
    if (t == XML_TOK_EOF) eof(s);
    if (t == XML_TOK_END) return;  // the first end tag ends the section
    if (t != XML_TOK_START_ATTR) continue;
    if (named(tok, "CanMb")) {
      uint32_t idx = 0, canId = 0;
      uint8_t intf = 0, fdf = 0;
      XmlTagParser p(4);
      p.addAttribute("idx", &idx, 4, XML_TYPE_UINT, false);
      p.addAttribute("intf", &intf, 1, XML_TYPE_UINT, false);
      p.addAttribute("canId", &canId, 4, XML_TYPE_HEX, false);
      p.addAttributeVTab("fdf", v.boolean, &fdf, 1, false);
      p.parse(s);
      // Has to come before the next line, which already reads the table at idx.
      if (idx > 127) throw XmlError("index out of range", "idx", s);
      // A mailbox still holding the free interface has not been defined yet; this relies on the
      // tables having been reset before the parse.
      if (CanInMailBoxConf[idx].intf != CANIO_FREE_INTF) throw XmlError("index found twice", "idx", s);
      CanInMailBoxConf[idx] = CanInMailBox_t{intf, canId, fdf};
    } else if (named(tok, "CanSignal")) {
      // 0xFFFF stays in place as the timeout when the file gives none.
      uint16_t chIdx = 0, msgIdx = 0, sBit = 0, timeout = 0xFFFF;
      uint8_t len = 0, bigEndian = 0, outType = 0, rcType = 0;
      uint32_t timeoutValue = 0, rcValue = 0;
      XmlTagParser p(10);
      p.addAttribute("chIdx", &chIdx, 2, XML_TYPE_UINT, false);
      p.addAttribute("msgIdx", &msgIdx, 2, XML_TYPE_UINT, false);
      p.addAttribute("sBit", &sBit, 2, XML_TYPE_UINT, false);
      p.addAttribute("len", &len, 1, XML_TYPE_UINT, false);
      p.addAttributeVTab("bigEndian", v.boolean, &bigEndian, 1, false);
      p.addAttributeVTab("outType", v.dtype, &outType, 1, false);
      p.addAttribute("timeout", &timeout, 2, XML_TYPE_UINT, true);
      p.addAttribute("timeoutValue", &timeoutValue, 4, XML_TYPE_UINT, true);
      p.addAttributeVTab("RCType", v.rctype, &rcType, 1, false);
      p.addAttribute("RCValue", &rcValue, 4, XML_TYPE_UINT, true);
      p.parse(s);
      checkChannel(s, chIdx, CANIN_SIGNALS - 1);
      if (msgIdx >= CANIN_MAILBOXES) throw XmlError("index out of range", "msgIdx", s);
      // Reduces seven types to three codes: FLOAT (6) gives 2, the even SINT codes 0, the odd UINT
      // codes 1. UINT16 is 3 and so becomes 1.
      uint32_t out = outType == 6 ? 2u : (outType % 2 == 0) ? 0u : 1u;
      // The values are matched to the members by position. A channel index that occurs again
      // replaces the earlier entry.
      CanInSignalConf[chIdx] = CanInSignal_t{msgIdx, sBit, len, out, bigEndian, rcType, rcValue, timeout, timeoutValue};
    }
  }
}

// The event channel inside an output CanMb.
void parseEventChannel(XmlScan& s, VTabs& v, CanOutMailBox_t& mb) {
  uint32_t adr = 0, mask = 0;
  uint16_t pid = 0;
  uint8_t type = 0;
  float c[6] = {};
  char name[XML_NAME_LEN] = "", vtab[XML_NAME_LEN] = "";
  XmlTagParser p(12);
  p.addAttributeVTab("type", v.dtype, &type, 1, false);
  p.addAttribute("adr", &adr, 4, XML_TYPE_HEX, false);
  p.addAttribute("mask", &mask, 4, XML_TYPE_HEX, false);
  const char* cn[6] = {"a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < 6; i++) p.addAttribute(cn[i], &c[i], 4, XML_TYPE_FLOAT, false);
  p.addAttribute("pid", &pid, 2, XML_TYPE_UINT, true);
  p.addAttribute("name", name, sizeof name, XML_TYPE_STRING, true);
  p.addAttribute("vtab", vtab, sizeof vtab, XML_TYPE_STRING, true);
  int end = p.parse(s);
  // The PID goes into the top byte above a 24-bit address: pid 5 with adr 0x1234 gives 0x05001234.
  // CanOut_init takes the two apart again.
  mb.evAddr = adr + ((uint32_t)pid << 24);
  mb.evMask = mask;
  mb.evDataType = type;
  for (int i = 0; i < 6; i++) mb.evCoef[i] = canio_truncS32(c[i]);
  // CanOut_init adds 1 to this, so 0 selects the rising edge.
  mb.edge = 0;
  mb.reserved = 0;
  if (end == XML_TOK_ATTR_END) {  // the channel's own content: skip it
    XmlTok_t tok;
    // Counts open tags, starting with the channel's own, and reaches 0 at its end tag. The
    // caller's loop then continues behind the channel and does not mistake that tag for the end of
    // CanMb.
    int depth = 1;
    while (depth > 0) {
      int t = nextTok(s, &tok);
      if (t == XML_TOK_EOF) eof(s);
      depth += s.getNesting(&tok);
    }
  }
}

// lastIdx receives the index of the latest Intf or CanMb, which parseCanOut needs for its message
// after an exception has unwound this function.
void parseCanOutBody(XmlScan& s, VTabs& v, int* lastIdx) {
  XmlTok_t tok;
  for (;;) {
    int t = nextTok(s, &tok);
    if (t == XML_TOK_EOF) eof(s);
    if (t == XML_TOK_END) return;
    if (t != XML_TOK_START_ATTR) continue;
    if (named(tok, "Intf")) {
      uint32_t idx = 0;
      float rate = 0;
      uint16_t delay = 0;
      XmlTagParser p(3);
      p.addAttribute("idx", &idx, 4, XML_TYPE_UINT, false);
      p.addAttribute("rateLimt", &rate, 4, XML_TYPE_FLOAT, false);
      p.addAttribute("startDelay", &delay, 2, XML_TYPE_UINT, false);
      p.parse(s);
      *lastIdx = (int)idx;
      if (idx > 1) throw XmlError("parseCanOut: index out of range", "idx", s);
      CanOutIntfConf[idx] = CanOutIntf_t{rate, delay};
    } else if (named(tok, "CanMb")) {
      uint32_t idx = 0, canId = 0;
      uint8_t intf = 0, dlc = 0, fdf = 0, brs = 0;
      // Signed because EventBased yields -1.
      int16_t event = 0;
      XmlTagParser p(7);
      p.addAttribute("idx", &idx, 4, XML_TYPE_UINT, false);
      p.addAttribute("intf", &intf, 1, XML_TYPE_UINT, false);
      p.addAttribute("canDlc", &dlc, 1, XML_TYPE_UINT, false);
      p.addAttribute("canId", &canId, 4, XML_TYPE_HEX, false);
      p.addAttributeVTab("event", v.raster, &event, 2, false);
      p.addAttributeVTab("fdf", v.boolean, &fdf, 1, false);
      p.addAttributeVTab("brs", v.boolean, &brs, 1, false);
      int end = p.parse(s);
      *lastIdx = (int)idx;
      if (idx > 127) throw XmlError("parseCanOut: index out of range", "idx", s);
      // Written in place, so the event fields keep their reset values when no event channel
      // follows; with evAddr 0 the output part then creates no event record.
      CanOutMailBox_t& mb = CanOutMailBoxConf[idx];
      mb.intf = intf;
      mb.canId = canId;
      mb.dlc = dlc;
      mb.length = canDLC2length(dlc);
      mb.timeGrid = event;
      mb.fd = fdf;
      mb.brs = brs;
      // A tag closed by a plain bracket has content to read, a self-closing one is complete, and
      // any other ending is an error.
      if (end == XML_TOK_ATTR_END) {
        // Content: its first element is the event channel; read through </CanMb>.
        bool first = true;
        for (;;) {
          int c = nextTok(s, &tok);
          if (c == XML_TOK_EOF) eof(s);
          if (c == XML_TOK_END) break;
          // The first element with attributes is taken as the event channel whatever its name.
          if (c == XML_TOK_START_ATTR && first) {
            first = false;
            parseEventChannel(s, v, mb);
          } else if (c == XML_TOK_START || c == XML_TOK_START_ATTR) {
            // Further elements are skipped up to their own end tag; otherwise that tag would end
            // this loop early.
            int depth = s.getNesting(&tok);
            while (depth > 0) {
              int d = nextTok(s, &tok);
              if (d == XML_TOK_EOF) eof(s);
              depth += s.getNesting(&tok);
            }
          }
        }
      } else if (end != XML_TOK_EMPTY_END) {
        throw XmlError("parseCanOut: unexpected token", s);
      }
    } else if (named(tok, "CanSignal")) {
      OutCommon c;
      uint8_t rcType = 0, dataType = 0, sgn = 0, flt = 0;
      int8_t adrType = 0;
      uint32_t rcValue = 0, adr = 0, mask = 0;
      uint16_t pid = 0;
      // The defaults give the identity, offs + x * fact = x.
      float fact = 1.0f, offs = 0.0f;
      // Six attributes from OutCommon and eleven of its own.
      XmlTagParser p(17);
      c.add(p, v, true);
      p.addAttributeVTab("RCType", v.rctype, &rcType, 1, false);
      p.addAttribute("RCValue", &rcValue, 4, XML_TYPE_UINT, true);
      p.addAttributeVTab("adrType", v.adrtype, &adrType, 1, false);
      p.addAttribute("pid", &pid, 2, XML_TYPE_UINT, true);
      p.addAttribute("adr", &adr, 4, XML_TYPE_HEX, true);
      p.addAttribute("mask", &mask, 4, XML_TYPE_HEX, true);
      p.addAttributeVTab("data_type", v.dtype, &dataType, 1, false);
      p.addAttribute("fact", &fact, 4, XML_TYPE_FLOAT, true);
      p.addAttribute("offs", &offs, 4, XML_TYPE_FLOAT, true);
      p.addAttributeVTab("signed", v.boolean, &sgn, 1, false);
      p.addAttributeVTab("float", v.boolean, &flt, 1, false);
      p.parse(s);
      checkChannel(s, c.chIdx, CANOUT_SIGNALS - 1);
      CanOutSignal_t e = c.entry(rcType);
      e.rzValue = rcValue;
      e.gwAddr = adr + ((uint32_t)pid << 24);
      e.mask = mask;
      e.dataType = dataType;
      e.fact = fact;
      e.offs = offs;
      e.isSigned = sgn;
      e.isFloat = flt;
      CanOutSignalConf[c.chIdx] = e;
    } else if (named(tok, "CanConstant")) {
      OutCommon c;
      uint8_t rcType = 0;
      uint32_t rcValue = 0, value = 0;
      XmlTagParser p(9);
      c.add(p, v, true);
      p.addAttributeVTab("RCType", v.rctype, &rcType, 1, false);
      p.addAttribute("RCValue", &rcValue, 4, XML_TYPE_UINT, true);
      p.addAttribute("value", &value, 4, XML_TYPE_HEX, false);
      p.parse(s);
      checkChannel(s, c.chIdx, CANOUT_SIGNALS - 1);
      // Constants have kinds of their own: SIG becomes 5 and MSIG 6. MUX stays 1, the multiplexer
      // whose field layout the rows take over.
      CanOutSignal_t e = c.entry(rcType == 0 ? 5u : rcType == 2 ? 6u : 1u);
      e.rzValue = rcValue;
      e.constant = value;
      // Code 5 is UINT32.
      e.dataType = 5;
      CanOutSignalConf[c.chIdx] = e;
    } else if (named(tok, "CanChecksum")) {
      OutCommon c;
      uint8_t type = 0;
      uint64_t mask = 0;
      XmlTagParser p(7);
      c.add(p, v, false);
      p.addAttribute("type", &type, 1, XML_TYPE_UINT, false);
      p.addAttribute("chkSumByteMask", &mask, 8, XML_TYPE_HEX64, false);
      p.parse(s);
      checkChannel(s, c.chIdx, CANOUT_SIGNALS - 1);
      CanOutSignal_t e = c.entry(4);
      e.chksumType = type;
      // Bit i selects frame byte i for the checksum, so 0xFE leaves out byte 0.
      e.chksumMask = mask;
      CanOutSignalConf[c.chIdx] = e;
    } else if (named(tok, "CanCounter")) {
      OutCommon c;
      uint16_t start = 0, end = 0;
      XmlTagParser p(8);
      c.add(p, v, true);
      p.addAttribute("start", &start, 2, XML_TYPE_UINT, false);
      p.addAttribute("end", &end, 2, XML_TYPE_UINT, false);
      p.parse(s);
      checkChannel(s, c.chIdx, CANOUT_SIGNALS - 1);
      CanOutSignal_t e = c.entry(3);
      e.cntStart = start;
      e.cntEnd = end;
      CanOutSignalConf[c.chIdx] = e;
    }
  }
}

// Adds the position to the error log, then rethrows so that XmlCanIOParse still clears the tables.
// The number is the last index plus one, hence 0 when the error comes before any Intf or CanMb was
// read.
void parseCanOut(XmlScan& s, VTabs& v) {
  int lastIdx = -1;
  try {
    parseCanOutBody(s, v, &lastIdx);
  } catch (const char* msg) {
    syslogx(SYSLOG_ERR, "can_wox_XmlCanIOParse(%d): %s", lastIdx + 1, msg);
    throw;
  }
}

}  // namespace

// Returns 0 on success and -1 after an error with all tables freed. Null or empty text counts as
// success and leaves the tables as they are.
int XmlCanIOParse(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  try {
    VTabs v;
    XmlScan s(text, "cfg:/CAN.xml");
    XmlTok_t tok;
    for (;;) {
      int t = nextTok(s, &tok);
      if (t == XML_TOK_EOF || t == XML_TOK_ERROR) eof(s);
      // Only a Can tag without attributes is accepted; everything in front of it is ignored.
      if (t == XML_TOK_START && named(tok, "Can")) break;
    }
    bool inSeen = false, outSeen = false;
    // Nesting below Can. Sections count only at depth 0, so a CanIn inside an unknown element is
    // not read as one.
    int depth = 0;
    for (;;) {
      int t = nextTok(s, &tok);
      if (t == XML_TOK_EOF || t == XML_TOK_ERROR) eof(s);
      if (depth == 0 && t == XML_TOK_START && named(tok, "CanIn")) {
        if (inSeen) throw XmlError("XmlCanIOParse(): <CanIn> found twice", s);
        inSeen = true;
        parseCanIn(s, v);
        // The section parser has consumed the end tag too, so the depth must not be touched here.
        continue;
      }
      if (depth == 0 && t == XML_TOK_START && named(tok, "CanOut")) {
        if (outSeen) throw XmlError("XmlCanIOParse(): <CanOut> found twice", s);
        outSeen = true;
        parseCanOut(s, v);
        continue;
      }
      // Tested before the depth is updated: at depth 0 an end tag can only be that of Can itself.
      if (depth == 0 && t == XML_TOK_END) break;  // </Can>
      depth += s.getNesting(&tok);
    }
  } catch (const char* msg) {
    syslogx(SYSLOG_ERR, "XmlCanIOParse(): xml config parse error: %s", msg);
    CanIn_initConfig();
    CanOut_initConfig();
    return -1;
  }
  return 0;
}
