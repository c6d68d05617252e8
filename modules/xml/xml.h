// XML reader: the one way the process reads its XML configuration files.
//
// XmlFile loads a whole file into memory; XmlScan turns the pull parser (xpp.h) into a
// stream of simple tokens; XmlTagParser reads the attributes of one tag into the
// caller's variables by a schema, converting each by its type with XmlHelper; and
// XmlVTabParser maps attribute texts to numbers. Element text is never a token:
//
//   <a x="1">...</a>   gives 1 (attributes may be read), 2 (content follows), ..., 4
//   <a>...</a>         gives 0, ..., 4
//   <a/>, <a x="1"/>   give 1, 3
//
// and the sum of getNesting over the tokens of an element is 0.
//
// Every fatal problem is reported by throwing a `const char*` message made by
// XmlError; the configuration parser that started the work catches it, logs it and
// leaves its feature unconfigured. The message lives in a buffer of the throwing
// thread and stays valid until that thread formats the next one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/xml/xpp.h"

// Token types.
#define XML_TOK_START 0        // start tag without attributes, content follows (+1)
#define XML_TOK_START_ATTR 1   // start tag whose attributes may be read, or empty-element tag (+2)
#define XML_TOK_ATTR_END 2     // end of the attribute list, content follows (-1)
#define XML_TOK_EMPTY_END 3    // end of an empty element (-2)
#define XML_TOK_END 4          // end tag (-1)
#define XML_TOK_ATTRIBUTE 5    // attribute found by getAttribute (0)
#define XML_TOK_EOF 6          // end of document (0)
#define XML_TOK_NONE 7         // nothing (0)
#define XML_TOK_ERROR 8        // error (0)

struct XmlTok_t {
  int32_t type;
  const char* name;   // valid until the scanner moves on
  const char* value;
};

struct XmlPos_t {
  int32_t line;
  int32_t column;
  int32_t depth;
  int32_t attrCount;
  uint8_t attrListPending;
  uint8_t advancePending;
  uint8_t reserved[2];
};

// Conversion type of a schema attribute.
enum xmlType_t {
  XML_TYPE_STRING = 0,  // copied, always terminated
  XML_TYPE_HEX = 1,     // hexadecimal unsigned, limited by the destination size
  XML_TYPE_HEX64 = 2,   // hexadecimal 64-bit
  XML_TYPE_INT = 3,     // signed decimal, limited by the destination size
  XML_TYPE_UINT = 4,    // unsigned decimal, limited by the destination size
  XML_TYPE_FLOAT = 5,   // float
  XML_TYPE_VTAB = 6,    // text looked up in an XmlVTabParser, stored as a signed integer
};

#define XML_NAME_LEN 256      // schema and value-table texts: at most 255 characters
#define XML_ERROR_LEN 255     // message buffer; a message is cut to 253 characters

class XmlScan;

// Message formatting; each returns the thread's message buffer, to be thrown.
const char* XmlError(const char* text);
const char* XmlError(const char* text, const char* arg);
const char* XmlError(const char* text, const XmlScan* scan);
const char* XmlError(const char* text, const XmlScan& scan);
const char* XmlError(const char* text, const char* arg, const XmlScan* scan);
const char* XmlError(const char* text, const char* arg, const XmlScan& scan);

class XmlScan {
 public:
  // The text is not copied and must outlive the scanner. `name` (optional) is the file
  // the text came from, used in parse-error texts.
  explicit XmlScan(const char* text, const char* name = nullptr);
  // The same over `len` bytes (a zero byte inside is then a parse error, not the end).
  XmlScan(const char* text, size_t len, const char* name);
  ~XmlScan();
  XmlScan(const XmlScan&) = delete;
  XmlScan& operator=(const XmlScan&) = delete;

  int getTok(XmlTok_t* tok);
  int getAttribute(XmlTok_t* tok);
  int getNesting(const XmlTok_t* tok) const;
  int scanOverTag(XmlTok_t* tok);
  bool isEof() const;
  void getPos(XmlPos_t* pos) const;
  void setPos(const XmlPos_t* pos);
  int next();
  static void resetToken(XmlTok_t* tok);

  int getLine() const { return m_line; }
  int getColumn() const { return m_column; }
  int getDepth() const { return m_depth; }
  XPP_CONTEXT getParser() const { return m_xpp; }

 private:
  void initPos();
  void takePos();
  int event() const;

  XPP_CONTEXT m_xpp = nullptr;
  int32_t m_line = 0;
  int32_t m_column = 0;
  int32_t m_depth = 0;
  int32_t m_attrCount = 0;
  uint8_t m_attrListPending = 0;
  uint8_t m_advancePending = 0;
  uint8_t m_broken = 0;
  const char* m_text;
  size_t m_len;
  char* m_name = nullptr;
};

// One token taken outside a list element, for readers that find the list anywhere in
// a file: end tags and other elements are passed over one by one (their attributes
// unread), the open ones counted in *depth; an end tag with none open throws "unexpected
// tag close". True when `t` starts the content of an element named listName (an empty
// one is passed over).
bool xmlEntersList(XmlScan* scan, XmlTok_t* t, const char* listName, int* depth);

// Passes over the element `t` has started; throws "could not skip element" with its name
// when the document breaks inside it.
void xmlSkipElement(XmlScan* scan, XmlTok_t* t);

class XmlFile {
 public:
  // Volume paths such as "cfg:/CAN.xml" are resolved by the platform.
  explicit XmlFile(const char* path);
  ~XmlFile();
  XmlFile(const XmlFile&) = delete;
  XmlFile& operator=(const XmlFile&) = delete;
  XmlScan* getScanner() { return m_scan; }

 private:
  XmlScan* m_scan = nullptr;
  char* m_text = nullptr;
};

class XmlVTabParser {
 public:
  explicit XmlVTabParser(int maxPairs);
  ~XmlVTabParser();
  XmlVTabParser(const XmlVTabParser&) = delete;
  XmlVTabParser& operator=(const XmlVTabParser&) = delete;

  void addPair(const char* text, int32_t value);
  int parse(const char* text, int32_t* value) const;

 private:
  struct Pair {
    char text[XML_NAME_LEN];
    int32_t value;
  };
  int32_t m_max;
  int32_t m_used = 0;
  Pair* m_pairs;
};

class XmlTagParser {
 public:
  explicit XmlTagParser(int maxEntries);
  ~XmlTagParser();
  XmlTagParser(const XmlTagParser&) = delete;
  XmlTagParser& operator=(const XmlTagParser&) = delete;

  void addAttribute(const char* name, void* dest, int size, xmlType_t type, bool optional);
  void addAttributeVTab(const char* name, XmlVTabParser* vtab, void* dest, int size, bool optional);
  void addAttributeVTab(const char* name, XmlVTabParser& vtab, void* dest, int size, bool optional) {
    addAttributeVTab(name, &vtab, dest, size, optional);
  }
  // Reads every entry from the current start tag, then takes the token that ends the
  // attribute list: returns XML_TOK_ATTR_END (2) or XML_TOK_EMPTY_END (3).
  int parse(XmlScan* scan);
  int parse(XmlScan& scan) { return parse(&scan); }

 private:
  struct Entry {
    char name[XML_NAME_LEN];
    xmlType_t type;
    void* dest;
    int32_t size;
    bool optional;
    XmlVTabParser* vtab;
  };
  int32_t m_max;
  int32_t m_used = 0;
  Entry* m_entries;
};

// Conversions: each returns 0 and stores the value, or -1 and leaves the destination.
class XmlHelper {
 public:
  static int getHex(const char* text, uint32_t* value, uint32_t min, uint32_t max);
  static int getHex64(const char* text, uint64_t* value, uint64_t min, uint64_t max);
  static int getUInt(const char* text, uint32_t* value, uint32_t min, uint32_t max);
  static int getInt(const char* text, int32_t* value, int32_t min, int32_t max);
  static int getFloat(const char* text, float* value);
  static int getBool(const char* text, bool* value);
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
};
