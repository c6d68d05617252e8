// XML reader: tokens over the pull parser, attribute schemas, value tables, conversions.
#include "modules/xml/xml.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/rtos/rtos.h"

// ------------------------------------------------------------------ messages

// Each thread formats into its own buffer: configuration tasks parse side by side at
// start-up, and a catcher's text must not change under it.
static thread_local char t_xmlErrorBuf[XML_ERROR_LEN];

// The separate prototype carries the printf attribute, which GCC does not take after the parameter
// list of a definition. With it the compiler checks the arguments against the format.
static const char* xmlFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Returns the calling thread's own buffer, so the next message replaces this one. No argument may
// point into that buffer, because vsnprintf must not read and write overlapping memory.
static const char* xmlFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t_xmlErrorBuf, XML_ERROR_LEN - 1, fmt, ap);  // at most 253 characters
  va_end(ap);
  return t_xmlErrorBuf;
}

// A null pointer for %s is undefined in printf, so optional texts pass through here; getTok and
// getAttribute use it too, to keep token texts non-null.
static const char* orEmpty(const char* s) { return s ? s : ""; }

const char* XmlError(const char* text) { return xmlFormat("%s", orEmpty(text)); }

// The texts are joined without a separator, so the caller puts it into the first one, as in "File
// not found : ".
const char* XmlError(const char* text, const char* arg) { return xmlFormat("%s%s", orEmpty(text), orEmpty(arg)); }

const char* XmlError(const char* text, const XmlScan* scan) {
  return xmlFormat("%s in line %d column %d", orEmpty(text), scan ? scan->getLine() : 0,
                   scan ? scan->getColumn() : 0);
}

const char* XmlError(const char* text, const XmlScan& scan) { return XmlError(text, &scan); }

const char* XmlError(const char* text, const char* arg, const XmlScan* scan) {
  return xmlFormat("%s (%s) in line %d column %d", orEmpty(text), orEmpty(arg), scan ? scan->getLine() : 0,
                   scan ? scan->getColumn() : 0);
}

const char* XmlError(const char* text, const char* arg, const XmlScan& scan) { return XmlError(text, arg, &scan); }

// ------------------------------------------------------------------ XmlFile

XmlFile::XmlFile(const char* path) {
  struct stat st;
  // The order matters: a null path must not reach rtosStat, and st has a meaning only after
  // rtosStat succeeded.
  if (!path || rtosStat(path, &st) != 0 || !S_ISREG(st.st_mode)) throw XmlError("File not found : ", path);
  if (st.st_size < 1) throw XmlError("File not found, len invalid : ", path);
  size_t size = (size_t)st.st_size;
  m_text = (char*)malloc(size + 1);
  if (!m_text) throw XmlError("Out of memory error");
  FILE* f = rtosFopen(path, "rb");
  if (!f) {
    free(m_text);
    m_text = nullptr;
    throw XmlError("File open error");
  }
  size_t got = 0;
  // fread may deliver less than asked, so reading goes on until it returns 0. If the file shrank
  // after the stat, got is smaller than size, and got decides both the terminator and the length
  // given to the scanner.
  while (got < size) {
    size_t n = fread(m_text + got, 1, size - got, f);
    if (n == 0) break;
    got += n;
  }
  fclose(f);
  m_text[got] = '\0';
  // The destructor does not run for an object whose constructor throws, so the text has to be
  // freed here before the message travels on.
  try {
    m_scan = new XmlScan(m_text, got, path);
  } catch (...) {
    free(m_text);
    m_text = nullptr;
    throw;
  }
}

XmlFile::~XmlFile() {
  // The scanner reads m_text without a copy of its own, so it has to go before the text.
  delete m_scan;
  free(m_text);
}

// ------------------------------------------------------------------ XmlScan

XmlScan::XmlScan(const char* text, const char* name) : XmlScan(text, text ? strlen(text) : 0, name) {}

// The scanner owns its copy of the name but not the text. When initPos throws, no destructor
// follows, so the copy is freed here; initPos has already dealt with the parser.
XmlScan::XmlScan(const char* text, size_t len, const char* name) : m_text(text), m_len(len) {
  if (name) m_name = strdup(name);
  try {
    initPos();
  } catch (...) {
    free(m_name);
    throw;
  }
}

XmlScan::~XmlScan() {
  xppDestroy(m_xpp);
  free(m_name);
}

// Starts a new parser at the beginning of the text, both for construction and for setPos going
// backwards. m_broken is cleared because it belongs to the previous parser and would make event()
// report an error for the new one.
void XmlScan::initPos() {
  m_broken = 0;
  m_xpp = xppCreate();
  if (!m_xpp) throw XmlError("Failed to initialize new XPP instance");
  if (m_name) xppSetInputName(m_xpp, m_name);
  if (!m_text || xppSetStringInputLen(m_xpp, m_text, m_len) != 0) {
    xppDestroy(m_xpp);
    // When setPos made this call the object lives on, and its destructor must not destroy the same
    // context twice.
    m_xpp = nullptr;
    throw XmlError("Failed to start the XPP parser", this);
  }
  takePos();
  m_attrListPending = 0;
  m_advancePending = 0;
}

// Position of the current event; end of document and error keep line and column.
void XmlScan::takePos() {
  int ev = event();
  if (!m_xpp || ev == XPP_END_DOCUMENT || ev == XPP_ERROR) {
    m_attrCount = 0;
    return;
  }
  m_line = xppGetLineNumber(m_xpp);
  m_column = xppGetColumnNumber(m_xpp);
  m_depth = xppGetDepth(m_xpp);
  m_attrCount = xppGetAttributeCount(m_xpp);
}

// The parser's event; a failed hand-off (xppNext -1 with another event still current)
// counts as an error from then on, so no event is ever seen twice.
int XmlScan::event() const { return m_broken ? XPP_ERROR : xppGetEventType(m_xpp); }

int XmlScan::next() {
  int ev = xppNext(m_xpp);
  // This must come before takePos, which asks event() and would otherwise record the stale event
  // as a new position.
  if (ev == XPP_ERROR && xppGetEventType(m_xpp) != XPP_ERROR) m_broken = 1;
  takePos();
  return event();
}

void XmlScan::resetToken(XmlTok_t* tok) {
  if (!tok) return;
  tok->type = XML_TOK_NONE;
  tok->name = "";
  tok->value = "";
}

// Two flags carry the state between calls. m_attrListPending means a start tag was reported and
// its end-of-attributes token is due; m_advancePending means the current event is used up. For <a
// x="1">t</a> the calls give 1, then 2 without moving the parser, then step over the text to 4,
// then 6.
int XmlScan::getTok(XmlTok_t* tok) {
  if (!tok) throw XmlError("XmlScan getTok received a NULL pointer", this);
  for (;;) {
    resetToken(tok);
    if (m_attrListPending) {
      m_attrListPending = 0;
      tok->type = xppIsEmptyElementTag(m_xpp) ? XML_TOK_EMPTY_END : XML_TOK_ATTR_END;
      tok->name = orEmpty(xppGetName(m_xpp));
      m_advancePending = 1;
      return 0;
    }
    // The step is put off until the next call, so the name and attributes of the token just
    // returned stay readable in the meantime.
    if (m_advancePending) {
      m_advancePending = 0;
      next();
    }
    switch (event()) {
      case XPP_TEXT:  // text is never a token
        m_advancePending = 1;
        continue;
      case XPP_END_TAG:
        tok->type = XML_TOK_END;
        tok->name = orEmpty(xppGetName(m_xpp));
        m_advancePending = 1;
        return 0;
      // No advance is requested here or for an error, so a further call meets the same event: end
      // of document is returned again, an error is thrown again.
      case XPP_END_DOCUMENT:
        tok->type = XML_TOK_EOF;
        return 0;
      case XPP_ERROR:
        tok->type = XML_TOK_ERROR;
        throw XmlError("XmlScan Error:", xppGetErrorString(m_xpp), this);
      case XPP_START_TAG:
        tok->name = orEmpty(xppGetName(m_xpp));
        // An empty element counts as START_ATTR even without attributes, so that its +2 is
        // balanced by the -2 of EMPTY_END.
        if (m_attrCount >= 1 || xppIsEmptyElementTag(m_xpp)) {
          tok->type = XML_TOK_START_ATTR;
          m_attrListPending = 1;
        } else {
          tok->type = XML_TOK_START;
          m_advancePending = 1;
        }
        return 0;
      default:
        tok->type = XML_TOK_NONE;
        return 0;
    }
  }
}

// tok->name is the input and the first attribute of that name wins. The parser does not move, so
// several names can be asked for in any order while the start tag is current. A missing attribute
// gives -1 rather than an exception, which lets XmlTagParser decide whether it was optional.
int XmlScan::getAttribute(XmlTok_t* tok) {
  if (!tok || !tok->name) throw XmlError("XmlScan getAttribute received a NULL pointer", this);
  int n = xppGetAttributeCount(m_xpp);
  for (int i = 0; i < n; i++) {
    const char* an = xppGetAttributeName(m_xpp, i);
    if (an && strcmp(an, tok->name) == 0) {
      tok->type = XML_TOK_ATTRIBUTE;
      tok->value = orEmpty(xppGetAttributeValue(m_xpp, i));
      return 0;
    }
  }
  tok->type = XML_TOK_ERROR;
  return -1;
}

// A caller can add these up and stop at 0: attributes with content give 2 - 1 - 1, a plain element
// 1 - 1, an empty one 2 - 2. A null token falls into the default case and throws.
int XmlScan::getNesting(const XmlTok_t* tok) const {
  switch (tok ? tok->type : -1) {
    case XML_TOK_START: return 1;
    case XML_TOK_START_ATTR: return 2;
    case XML_TOK_ATTR_END: return -1;
    case XML_TOK_EMPTY_END: return -2;
    case XML_TOK_END: return -1;
    case XML_TOK_ATTRIBUTE:
    case XML_TOK_EOF:
    case XML_TOK_NONE:
    case XML_TOK_ERROR: return 0;
    default: throw XmlError("unhandled token type in getNesting()");
  }
}

bool xmlEntersList(XmlScan* scan, XmlTok_t* t, const char* listName, int* depth) {
  if (t->type == XML_TOK_END) {
    if (*depth == 0) throw XmlError("unexpected tag close", scan);
    (*depth)--;
    return false;
  }
  if (t->type != XML_TOK_START && t->type != XML_TOK_START_ATTR) return false;
  bool isList = t->name != nullptr && strcmp(t->name, listName) == 0;
  if (t->type == XML_TOK_START_ATTR) {
    // After START_ATTR the next token is the end of the attribute list, so this one call tells an
    // empty element from one with content.
    scan->getTok(t);
    if (t->type == XML_TOK_EMPTY_END) return false;
  }
  // The list itself is not counted in *depth. After true the caller has to consume the list's end
  // tag; passed in here, it would be taken for the end of an outer element.
  if (!isList) (*depth)++;
  return isList;
}

// The token's name lives in the parser, which a failed skip tears down: it is copied for
// the error text first.
void xmlSkipElement(XmlScan* scan, XmlTok_t* t) {
  char name[64];
  snprintf(name, sizeof name, "%s", t->name != nullptr ? t->name : "");
  if (scan->scanOverTag(t) < 0) throw XmlError("could not skip element", name, scan);
}

// Returns 0 when the element is passed over, 1 at the end of the document or when the scanner
// already stands at its end or at an error, and -1 when it is not on a start tag or the parser
// fails on the way. The end tag is consumed and not reported as a token.
int XmlScan::scanOverTag(XmlTok_t* tok) {
  XmlTok_t local;
  if (!tok) tok = &local;
  int ev = event();
  if (ev == XPP_END_DOCUMENT || ev == XPP_ERROR) return 1;
  if (ev != XPP_START_TAG) return -1;
  if (m_attrListPending) {
    getTok(tok);
    if (tok->type == XML_TOK_EMPTY_END) return 0;
  } else if (xppIsEmptyElementTag(m_xpp)) {
    // Its end token has been taken already: nothing of the element is left to skip.
    return 0;
  }
  // getTok may have asked for an advance, but the loop below moves the parser itself; a flag left
  // set would lose an event later.
  m_attrListPending = 0;
  m_advancePending = 0;
  int depth = m_depth;
  for (;;) {
    ev = next();
    if (ev == XPP_ERROR) return -1;
    if (ev == XPP_END_DOCUMENT) return 1;
    // Text is passed over before depths are compared, so it cannot end the skip.
    if (ev == XPP_TEXT) continue;
    // Marks the end tag as used up, so the next getTok goes on behind the element.
    if (ev == XPP_END_TAG) m_advancePending = 1;
    if (m_depth <= depth) return 0;
  }
}

bool XmlScan::isEof() const {
  int ev = event();
  return !m_xpp || ev == XPP_END_DOCUMENT || ev == XPP_ERROR;
}

// The two pending flags are saved with the position because one start tag yields two tokens; line
// and column alone could not tell which of them comes next.
void XmlScan::getPos(XmlPos_t* pos) const {
  if (!pos) return;
  pos->line = m_line;
  pos->column = m_column;
  pos->depth = m_depth;
  pos->attrCount = m_attrCount;
  pos->attrListPending = m_attrListPending;
  pos->advancePending = m_advancePending;
  pos->reserved[0] = pos->reserved[1] = 0;
}

void XmlScan::setPos(const XmlPos_t* pos) {
  if (!pos) throw XmlError("setPos failed - NULL ptr received", this);
  // The parser only moves forward, so an earlier position needs a restart, and the text must still
  // be unchanged.
  if (pos->line < m_line || (pos->line == m_line && pos->column < m_column)) {
    // Earlier than here: parse again from the beginning of the text.
    xppDestroy(m_xpp);
    m_xpp = nullptr;
    initPos();
  }
  // Steps event by event until line and column match exactly. A position where no event is found
  // runs into the end of the document and throws.
  for (;;) {
    if (isEof()) throw XmlError("setPos failed - reached EOF or XML error", this);
    if (m_line == pos->line && m_column == pos->column) break;
    next();
  }
  // Restored last, because each next() overwrites depth and attribute count.
  m_depth = pos->depth;
  m_attrCount = pos->attrCount;
  m_attrListPending = pos->attrListPending;
  m_advancePending = pos->advancePending;
}

// ------------------------------------------------------------------ XmlVTabParser

XmlVTabParser::XmlVTabParser(int maxPairs) : m_max(maxPairs > 0 ? maxPairs : 0) {
  // The nothrow form turns a failed allocation into a thrown message, the kind of exception
  // callers catch, instead of std::bad_alloc. A count of 0 or less gives an empty table.
  m_pairs = m_max ? new (std::nothrow) Pair[m_max] : nullptr;
  if (m_max && !m_pairs) throw XmlError("Out of memory error");
}

XmlVTabParser::~XmlVTabParser() { delete[] m_pairs; }

// The text is copied and cut to 255 characters, so the caller's string need not outlive the call.
void XmlVTabParser::addPair(const char* text, int32_t value) {
  if (m_used >= m_max) throw XmlError("addPair #vtags exceeded!");
  Pair& p = m_pairs[m_used++];
  snprintf(p.text, sizeof p.text, "%s", orEmpty(text));
  p.value = value;
}

int XmlVTabParser::parse(const char* text, int32_t* value) const {
  // The table must hold exactly as many pairs as announced to the constructor, so a forgotten
  // addPair shows up at the first lookup.
  if (m_used < m_max) throw XmlError("parse: less vtags used!");
  if (!text || !value) return -1;
  // Exact, case-sensitive comparison; with duplicate texts the pair added first wins. *value is
  // written only on a match.
  for (int i = 0; i < m_used; i++) {
    if (strcmp(m_pairs[i].text, text) == 0) {
      *value = m_pairs[i].value;
      return 0;
    }
  }
  return -1;
}

// ------------------------------------------------------------------ XmlTagParser

XmlTagParser::XmlTagParser(int maxEntries) : m_max(maxEntries > 0 ? maxEntries : 0) {
  m_entries = m_max ? new (std::nothrow) Entry[m_max] : nullptr;
  if (m_max && !m_entries) throw XmlError("Out of memory error");
}

XmlTagParser::~XmlTagParser() { delete[] m_entries; }

// The name is copied, but dest is kept as a pointer and written during parse, so the variable has
// to live until then.
void XmlTagParser::addAttribute(const char* name, void* dest, int size, xmlType_t type, bool optional) {
  if (m_used >= m_max) throw XmlError("addAttribute #tags exceeded!");
  Entry& e = m_entries[m_used++];
  snprintf(e.name, sizeof e.name, "%s", orEmpty(name));
  e.type = type;
  e.dest = dest;
  e.size = size;
  e.optional = optional;
  e.vtab = nullptr;
}

// The value table is neither copied nor owned; it must outlive the calls to parse and be filled by
// then.
void XmlTagParser::addAttributeVTab(const char* name, XmlVTabParser* vtab, void* dest, int size, bool optional) {
  if (m_used >= m_max) throw XmlError("addAttributeVTab #tags exceeded!");
  Entry& e = m_entries[m_used++];
  snprintf(e.name, sizeof e.name, "%s", orEmpty(name));
  e.type = XML_TYPE_VTAB;
  e.dest = dest;
  e.size = size;
  e.optional = optional;
  e.vtab = vtab;
}

// Largest value of an unsigned destination of `size` bytes (sizes 0, 3 and above 4
// accept only 0).
static uint32_t xmlSizeMax(int size) {
  switch (size) {
    case 1: return 0xFFu;
    case 2: return 0xFFFFu;
    case 4: return 0xFFFFFFFFu;
    default: return 0;
  }
}

// The value's first `size` bytes in the machine's byte order; a destination larger than
// the value is filled up with zeros rather than read past the value.
static void xmlStore(void* dest, int size, const void* value, size_t valueSize) {
  if (!dest || size <= 0) return;
  size_t n = (size_t)size < valueSize ? (size_t)size : valueSize;
  memcpy(dest, value, n);
  if ((size_t)size > n) memset((char*)dest + n, 0, (size_t)size - n);
}

// The scanner must have just returned START_ATTR. Entries are handled in the order they were
// added, and attributes without an entry are ignored. When an entry throws, the destinations of
// earlier entries have already been written.
int XmlTagParser::parse(XmlScan* scan) {
  if (m_used < m_max) throw XmlError("parse: less tags used!");
  if (!scan) throw XmlError("parse: no scanner");
  XmlTok_t tok;
  for (int i = 0; i < m_used; i++) {
    const Entry& e = m_entries[i];
    XmlScan::resetToken(&tok);
    tok.name = e.name;
    if (scan->getAttribute(&tok) != 0) {
      // The destination keeps its content, so the caller sets the default before parsing.
      if (e.optional) continue;
      throw XmlError("mandatory attribute not found", e.name, scan);
    }
    const char* v = tok.value;
    switch (e.type) {
      case XML_TYPE_STRING:
        if (e.dest && e.size > 0) {
          // At most size - 1 characters, zero-padded and always terminated.
          size_t n = strnlen(v, (size_t)e.size - 1);
          memcpy(e.dest, v, n);
          memset((char*)e.dest + n, 0, (size_t)e.size - n);
        }
        break;
      case XML_TYPE_HEX: {
        uint32_t x;
        if (XmlHelper::getHex(v, &x, 0, xmlSizeMax(e.size)) != 0)
          throw XmlError("attribute is no hex number", e.name, scan);
        xmlStore(e.dest, e.size, &x, sizeof x);
        break;
      }
      case XML_TYPE_HEX64: {
        uint64_t x;
        if (XmlHelper::getHex64(v, &x, 0, UINT64_MAX) != 0)
          throw XmlError("attribute is no hex64 number", e.name, scan);
        xmlStore(e.dest, e.size, &x, sizeof x);
        break;
      }
      case XML_TYPE_INT: {
        // The range follows the destination: with size 2, "40000" exceeds 32767 and is refused.
        // Sizes other than 1, 2 and 4 leave both limits at 0, so only 0 passes.
        int32_t lo = 0, hi = 0;
        if (e.size == 1) {
          lo = -128;
          hi = 127;
        } else if (e.size == 2) {
          lo = -32768;
          hi = 32767;
        } else if (e.size == 4) {
          lo = INT32_MIN;
          hi = INT32_MAX;
        }
        int32_t x;
        if (XmlHelper::getInt(v, &x, lo, hi) != 0) throw XmlError("attribute has wrong number", e.name, scan);
        // The range check comes first so that the cut loses nothing: on a little-endian machine -2
        // with size 1 stores the single byte FE.
        xmlStore(e.dest, e.size, &x, sizeof x);
        break;
      }
      case XML_TYPE_UINT: {
        uint32_t x;
        if (XmlHelper::getUInt(v, &x, 0, xmlSizeMax(e.size)) != 0)
          throw XmlError("attribute has wrong number", e.name, scan);
        xmlStore(e.dest, e.size, &x, sizeof x);
        break;
      }
      case XML_TYPE_FLOAT: {
        float x;
        if (XmlHelper::getFloat(v, &x) != 0) throw XmlError("attribute has wrong number", e.name, scan);
        xmlStore(e.dest, e.size, &x, sizeof x);
        break;
      }
      case XML_TYPE_VTAB: {
        int32_t x;
        if (!e.vtab || e.vtab->parse(v, &x) != 0) throw XmlError("attribute has wrong value", v, scan);
        xmlStore(e.dest, e.size, &x, sizeof x);
        break;
      }
    }
  }
  // Takes the end-of-attributes token, so the caller goes on with the content. After a plain START
  // token none is due, and the check below throws.
  scan->getTok(&tok);
  if (tok.type != XML_TOK_ATTR_END && tok.type != XML_TOK_EMPTY_END)
    throw XmlError("unexpected token after parsing attributes", scan);
  return tok.type;
}

// ------------------------------------------------------------------ XmlHelper

static int xmlHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes bare digits without a 0x prefix. Leading zeros count towards maxDigits, which also keeps
// the shifts within 64 bits. "1F" runs 1, then 1 * 16 + 15 = 31.
static int xmlParseHex(const char* text, uint64_t* out, size_t maxDigits) {
  if (!text) return -1;
  size_t n = strlen(text);
  if (n > maxDigits) return -1;
  uint64_t acc = 0;
  for (size_t i = 0; i < n; i++) {
    int d = xmlHexDigit(text[i]);
    if (d < 0) return -1;
    acc = (acc << 4) | (uint64_t)d;
  }
  *out = acc;  // an empty text is 0
  return 0;
}

int XmlHelper::getHex(const char* text, uint32_t* value, uint32_t min, uint32_t max) {
  uint64_t x;
  // Eight digits are exactly 32 bits, so the cast below cannot lose any.
  if (!value || xmlParseHex(text, &x, 8) != 0) return -1;
  if (x < min || x > max) return -1;
  *value = (uint32_t)x;
  return 0;
}

int XmlHelper::getHex64(const char* text, uint64_t* value, uint64_t min, uint64_t max) {
  uint64_t x;
  if (!value || xmlParseHex(text, &x, 16) != 0) return -1;
  if (x < min || x > max) return -1;
  *value = x;
  return 0;
}

// Decimal digits into a 64-bit magnitude; fails beyond `limit`.
static int xmlParseDecimal(const char* p, uint64_t limit, uint64_t* out) {
  uint64_t acc = 0;
  for (; *p; p++) {
    if (!XmlHelper::isDigit(*p)) return -1;
    // The limits passed in are at most 2^32 - 1, and acc was checked against them in the previous
    // round, so this product cannot overflow 64 bits.
    acc = acc * 10 + (uint64_t)(*p - '0');
    if (acc > limit) return -1;  // overflow of the destination's range
  }
  *out = acc;
  return 0;
}

// A sign is refused because it is not a digit; an empty text gives 0.
int XmlHelper::getUInt(const char* text, uint32_t* value, uint32_t min, uint32_t max) {
  uint64_t x;
  if (!text || !value || xmlParseDecimal(text, UINT32_MAX, &x) != 0) return -1;
  if (x < min || x > max) return -1;
  *value = (uint32_t)x;
  return 0;
}

int XmlHelper::getInt(const char* text, int32_t* value, int32_t min, int32_t max) {
  if (!text || !value) return -1;
  bool neg = false;
  const char* p = text;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    p++;
  }
  uint64_t mag;
  // The negative range reaches one further: "-2147483648" passes, "2147483648" does not. The
  // magnitude is negated in 64 bits, where the former has room.
  if (xmlParseDecimal(p, neg ? 2147483648ull : 2147483647ull, &mag) != 0) return -1;
  int64_t x = neg ? -(int64_t)mag : (int64_t)mag;
  if (x < min || x > max) return -1;
  *value = (int32_t)x;
  return 0;
}

// Parsed by hand, so the decimal point does not depend on the locale as with strtof. "-1.5e2" runs
// 1, 1.5, 1.5 * 100 = 150 and gets its sign at the end.
int XmlHelper::getFloat(const char* text, float* value) {
  if (!text || !value) return -1;
  const char* p = text;
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    p++;
  }
  float v = 0.0f;
  for (; isDigit(*p); p++) v = v * 10.0f + (float)(*p - '0');
  if (*p == '.') {
    p++;
    // The weight of the current decimal place: 0.1 for the first digit, 0.01 for the second, up to
    // rounding.
    float w = 1.0f;
    for (; isDigit(*p); p++) {
      w *= 0.1f;
      v += (float)(*p - '0') * w;
    }
  }
  if (*p == 'e' || *p == 'E') {
    p++;
    bool eneg = false;
    if (*p == '+' || *p == '-') {
      eneg = *p == '-';
      p++;
    }
    int e = 0;
    for (; isDigit(*p); p++)
      if (e < 100000) e = e * 10 + (*p - '0');  // far beyond the float range already
    // Zero is left alone because "0e999" would multiply 0 by infinity and give NaN.
    if (v != 0.0f) v *= powf(10.0f, (float)(eneg ? -e : e));
  }
  // Anything left over, such as a unit or a trailing space, makes the whole text invalid before
  // *value is touched.
  if (*p != '\0') return -1;
  *value = neg ? -v : v;
  return 0;
}

// Accepts exactly these two spellings; "true" or "1" returns -1.
int XmlHelper::getBool(const char* text, bool* value) {
  if (!text || !value) return -1;
  if (strcmp(text, "True") == 0) {
    *value = true;
    return 0;
  }
  if (strcmp(text, "False") == 0) {
    *value = false;
    return 0;
  }
  return -1;
}
