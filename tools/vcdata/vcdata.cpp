// wox-vcdata: writes vehicle-function datasets from a readable description into the
// device's stored calibration data set, and prints a stored data set back as one.
//
//   wox-vcdata [-o image] <description> [device folder]
//   wox-vcdata -d [image | device folder]
//
// The image is the built-in data set of this build with the description applied (EPK at
// offset 32, CRC-16/ARC), written as "<device folder>/calpage.bin" (the folder defaults to
// $WOX_DEVICE_DIR, else ./device) or as the file of -o.
//
// Description (XML):
//   <VcData>
//     <Dataset type="0C" outType="UINT8" adjRequest="0" adjFlag="0" adjTarget="0"
//              a="0" b="1" c="0" d="0" e="0" f="1" [length="152"]>
//       <Field name="..." [index="0"] value="..."/>
//       <Gw field="..." [index="0"] adr="401234" pid="0" mask="0" type="UINT16" a=".." ... f=".."/>
//       <Raw offset="40" bytes="4542"/>
//     </Dataset>
//     <BoardChannel vc="0" kind="1" number="3"/>
//     <AdjIndex vc="0" record="0"/>
//     <Param name="SIMU16_1" [index="0"] value="7"/>
//     <Raw offset="0" bytes="5344"/>            (offset inside CfgMat_VC_config)
//   </VcData>
// Datasets follow each other in chain order; the position is the VC index. A type is a
// hex code ("0C") or the type's name ("condeval"). Values are decimal or floating-point
// numbers; addresses, PIDs, masks and raw bytes are hex digits without a prefix. Data
// types are SINT8, UINT8, SINT16, UINT16, SINT32, UINT32, FLOAT, BOOL or the code 0..7.
// length and Raw write wrong chains on purpose (for tests). Errors give
// "file:line:column: text" and exit status 1. Traps the format allows give
// "file:line:column: warning: text" and the image is written all the same: a system
// speed (07) with an output type other than SINT16 or FLOAT, which has no outputs.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "modules/awm/awm_man.h"
#include "modules/awm/modules/vehicle/awm_systemspeed.h"
#include "modules/meas/seram.h"
#include "modules/util/checksum.h"
#include "modules/xml/xml.h"
#include "platform/kernel/calpage.h"

namespace {

// Reader::fail throws one of these to end the read at once, while checkOutType stores them in
// warnings and the read goes on. Both carry a position, so apply can print them in the same form.
struct VcError {
  int line, column;
  std::string text;
};

// The position in this table is the data type code: dataType turns a name into its index, and the
// printer and checkOutType index it with a stored code after testing that it is below 8. FLOAT at
// position 6 is therefore code 6, and the order must not change.
const char* const kTypeNames[] = {"SINT8", "UINT8", "SINT16", "UINT16", "SINT32", "UINT32", "FLOAT", "BOOL"};

// Exact-name search that gives nullptr when nothing matches. param tests for that; the Image
// constructor uses the result directly, so the three CfgMat names it asks for must be in the
// table.
const seram_field_desc_t* refField(const std::string& name) {
  for (uint32_t i = 0; i < seramRefFieldCount; i++)
    if (name == seramRefFields[i].name) return &seramRefFields[i];
  return nullptr;
}

// Any type string not listed counts as one byte. param and describe both step through arrays with
// this size, so a wider type has to be listed here before it can be used.
uint32_t elemSize(const char* t) {
  if (!strcmp(t, "u16") || !strcmp(t, "s16")) return 2;
  if (!strcmp(t, "u32") || !strcmp(t, "s32") || !strcmp(t, "f32")) return 4;
  return 1;
}

// Whole numbers in full (a u32 word needs ten digits), others with the nine digits that
// give an f32 back.
std::string fmtFloat(double v) {
  char b[64];
  // Below 1e15 a double holds whole numbers exactly, so "%.0f" loses nothing. 4294967295 prints in
  // full, where "%.9g" would give 4.2949673e+09 and read back as a different word.
  if (std::fabs(v) < 1e15 && v == std::floor(v))
    snprintf(b, sizeof b, "%.0f", v);
  else
    snprintf(b, sizeof b, "%.9g", v);
  return b;
}

// ------------------------------------------------------------------ the image
struct Image {
  // Starts as the complete built-in data set, so a description needs to give just what differs.
  // The three offsets count from the start of the image and are looked up once, on construction.
  std::vector<uint8_t> bytes;
  uint32_t vcOff, boardOff, adjOff;
  Image() : bytes(SERAM_IMAGE_SIZE) {
    seramBuildDefaultImage(bytes.data());
    vcOff = refField("CfgMat_VC_config")->offset;
    boardOff = refField("CfgMat_Board_Channel")->offset;
    adjOff = refField("CfgMat_AdjIndex")->offset;
  }
  uint8_t* chain() { return bytes.data() + vcOff; }
  // Stores the low n bytes of v, lowest byte first, and drops the rest. off counts from the start
  // of the image, not of the chain: put(off, 0x0103, 2) leaves 03 01.
  void put(uint32_t off, uint32_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) bytes[off + i] = (uint8_t)(v >> (8 * i));
  }
  // The reverse of put. The result is zero-extended, so a reader of a signed field has to cast it
  // to the field's width first.
  uint32_t get(uint32_t off, uint32_t n) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) v |= (uint32_t)bytes[off + i] << (8 * i);
    return v;
  }
  // Has to come after the last change to the payload, because the CRC covers those bytes. It is
  // stored low byte first directly behind them.
  void seal() {
    uint16_t crc = crc16_ibm_accu(bytes.data(), SERAM_PAYLOAD_SIZE, 0);
    bytes[SERAM_PAYLOAD_SIZE] = (uint8_t)crc;
    bytes[SERAM_PAYLOAD_SIZE + 1] = (uint8_t)(crc >> 8);
  }
};

// ------------------------------------------------------------------ the reader
class Reader {
 public:
  // Both objects are held by reference and must outlive the reader. Elements are written into img
  // as they are read, so after an error img holds part of the description and is not to be used.
  Reader(XmlScan& scan, Image& img) : scan_(scan), img_(img) {}

  // Traps the description allows: printed as warnings, the image is written anyway.
  std::vector<VcError> warnings;

  void run() {
    XmlTok_t t;
    if (!nextStart(&t) || strcmp(t.name, "VcData") != 0) fail("the description's root must be VcData");
    // The empty list makes attrs reject any attribute on the root by name. An empty root element
    // ends the description here and leaves the built-in data set as it was.
    if (t.type == XML_TOK_START_ATTR) {
      attrs({});
      if (endOfAttrs()) return;
    }
    for (;;) {
      // Each handler consumes its element's own end tag, so an end token seen here closes VcData.
      // Tokens that start no element, such as text, are skipped.
      scan_.getTok(&t);
      if (t.type == XML_TOK_END || t.type == XML_TOK_EOF) return;
      if (t.type != XML_TOK_START && t.type != XML_TOK_START_ATTR) continue;
      std::string name = t.name;
      if (name == "Dataset") {
        dataset(t.type == XML_TOK_START_ATTR);
      } else if (name == "BoardChannel") {
        auto a = leaf({"vc", "kind", "number"});
        uint32_t vc = uintOf(a, "vc", 255), kind = kindOf(a), num = uintOf(a, "number", 255);
        // The channel word has the kind in its high byte and the number in its low byte: kind
        // analog (1) with number 3 gives 0x0103. describe splits it the same way.
        img_.put(img_.boardOff + 2 * vc, kind << 8 | num, 2);
      } else if (name == "AdjIndex") {
        auto a = leaf({"vc", "record"});
        uint32_t vc = uintOf(a, "vc", 255), rec = uintOf(a, "record", 0xFFFF);
        img_.put(img_.adjOff + 2 * vc, rec, 2);
      } else if (name == "Param") {
        param(leaf({"name", "index", "value"}));
      } else if (name == "Raw") {
        // Elements take effect in document order, so a Raw placed after the datasets overwrites
        // their bytes. The patches that describe appends rely on this.
        raw(leaf({"offset", "bytes"}), img_.vcOff, AWM_CHAIN_BYTES);
      } else {
        fail("unknown element " + name);
      }
    }
  }

 private:
  XmlScan& scan_;
  Image& img_;
  // Byte offset from the start of CfgMat_VC_config at which the next dataset goes. It grows by
  // each dataset's length, so datasets lie back to back without gaps.
  uint32_t pos_ = 0;  // chain cursor
  uint32_t vc_ = 0;   // VC index of the next dataset
  // The position fail reports. nextStart and attrs set it, so an error in a value points at its
  // element rather than at the single attribute.
  int line_ = 0, col_ = 0;

  // Because this never returns, callers can use a pointer or value straight after the check that
  // calls it. The exception ends in apply.
  [[noreturn]] void fail(const std::string& text) { throw VcError{line_, col_, text}; }

  bool nextStart(XmlTok_t* t) {
    for (;;) {
      scan_.getTok(t);
      if (t->type == XML_TOK_EOF || t->type == XML_TOK_ERROR) return false;
      if (t->type == XML_TOK_START || t->type == XML_TOK_START_ATTR) {
        line_ = scan_.getLine();
        col_ = scan_.getColumn();
        return true;
      }
    }
  }

  // The attributes of the current start tag; any name outside allowed is an error.
  std::map<std::string, std::string> attrs(std::initializer_list<const char*> allowed) {
    // Taken before the names are checked, so that an unknown attribute is already reported at this
    // element.
    line_ = scan_.getLine();
    col_ = scan_.getColumn();
    std::map<std::string, std::string> out;
    XPP_CONTEXT x = scan_.getParser();
    int n = xppGetAttributeCount(x);
    for (int i = 0; i < n; i++) {
      const char* an = xppGetAttributeName(x, i);
      const char* av = xppGetAttributeValue(x, i);
      bool ok = false;
      for (const char* a : allowed) ok |= strcmp(a, an) == 0;
      if (!ok) fail(std::string("unknown attribute ") + an);
      // Name and value are copied into strings, so the map stays usable after the scanner has
      // moved on to later tokens.
      out[an] = av ? av : "";
    }
    return out;
  }
  // Takes the token that ends the attribute list: true for an empty element.
  bool endOfAttrs() {
    XmlTok_t t;
    scan_.getTok(&t);
    return t.type == XML_TOK_EMPTY_END;
  }
  // An element without content: its attributes.
  std::map<std::string, std::string> leaf(std::initializer_list<const char*> allowed) {
    auto a = attrs(allowed);
    // Both <Raw .../> and <Raw ...></Raw> are accepted; text between the tags is ignored and a
    // nested element is an error. The end tag is consumed here, otherwise the caller's loop would
    // take it for the end of its own element.
    if (!endOfAttrs()) {
      XmlTok_t t;
      for (;;) {
        scan_.getTok(&t);
        if (t.type == XML_TOK_END || t.type == XML_TOK_EOF) break;
        if (t.type == XML_TOK_START || t.type == XML_TOK_START_ATTR) fail("unexpected content");
      }
    }
    return a;
  }

  // Returns a reference into the map, so the map has to live as long as the result is used.
  const std::string& need(const std::map<std::string, std::string>& a, const char* k) {
    auto it = a.find(k);
    if (it == a.end()) fail(std::string("missing attribute ") + k);
    return it->second;
  }
  double number(const std::string& s, const char* what) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(s.c_str(), &end);
    // strtod alone would take more than the format allows. The end test rejects "12abc", errno
    // rejects an overflow such as 1e999, isfinite rejects "inf" and "nan", and the search for x
    // rejects "0x10".
    if (s.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || s.find_first_of("xX") != std::string::npos)
      fail(std::string("bad number for ") + what + ": '" + s + "'");
    return v;
  }
  uint32_t hex(const std::string& s, const char* what) {
    // strtoul would also accept a sign, leading blanks or a 0x prefix, so the digits are checked
    // first. Eight digits are the most that fit 32 bits.
    if (s.empty() || s.size() > 8 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fail(std::string("bad hex digits for ") + what + ": '" + s + "'");
    return (uint32_t)strtoul(s.c_str(), nullptr, 16);
  }
  uint32_t uintOf(const std::map<std::string, std::string>& a, const char* k, uint32_t max) {
    double v = number(need(a, k), k);
    // max is inclusive. Values pass through a double, which holds every 32-bit whole number
    // exactly, so "1e2" is accepted as 100 while "1.5" and "-1" are errors.
    if (v < 0 || v > max || v != std::floor(v)) fail(std::string(k) + " out of range 0.." + std::to_string(max));
    return (uint32_t)v;
  }
  uint32_t kindOf(const std::map<std::string, std::string>& a) {
    // The three words stand for codes 1 to 3. Any other text must be a number from 0 to 255, which
    // is the form describe prints.
    const std::string& k = need(a, "kind");
    if (k == "analog") return 1;
    if (k == "frequency") return 2;
    if (k == "digital") return 3;
    return uintOf(a, "kind", 255);
  }
  uint16_t dataType(const std::string& s) {
    for (uint16_t i = 0; i < 8; i++)
      if (s == kTypeNames[i]) return i;
    // Codes above 7 are allowed up to 65535, so that a stored code without a name can be printed
    // as a number and read back unchanged.
    double v = number(s, "data type");
    if (v < 0 || v > 0xFFFF || v != std::floor(v)) fail("bad data type '" + s + "'");
    return (uint16_t)v;
  }
  uint16_t typeCode(const std::string& s) {
    // Names are tried before hex digits, so a type name made up of hex digits alone would win over
    // the code. A code is hex even without letters: "10" is type 16.
    for (uint16_t t = 0; t < AWM_TAB_SIZE; t++) {
      const char* n = awm_type_name(t);
      if (n && s == n) return t;
    }
    uint32_t v = hex(s, "type");
    if (v > 0xFFFF) fail("type out of range");
    return (uint16_t)v;
  }

  // Writes v into field f (element index) of the dataset at base, checked by kind.
  void setField(uint8_t* ds, uint32_t len, const awm_field_t& f, uint16_t index, double v) {
    // A kind the switch does not list keeps both limits at 0 and so accepts nothing but 0. A new
    // kind needs its range here.
    double lo = 0, hi = 0;
    switch (f.kind) {
      case AWM_FK_U8: hi = 255; break;
      case AWM_FK_S8: lo = -128; hi = 127; break;
      case AWM_FK_U16: hi = 65535; break;
      case AWM_FK_S16: lo = -32768; hi = 32767; break;
      case AWM_FK_U32: case AWM_FK_GW: hi = 4294967295.0; break;
      case AWM_FK_S32: lo = -2147483648.0; hi = 2147483647.0; break;
      case AWM_FK_F32: lo = -3.4028235e38; hi = 3.4028235e38; break;
    }
    // Every kind but F32 must be a whole number: 2.5 is an error for a U8 field, and so is 256.
    if (v < lo || v > hi || (f.kind != AWM_FK_F32 && v != std::floor(v)))
      fail(std::string("value out of range for ") + f.name);
    // This can happen when the length attribute makes the dataset shorter than its type's field
    // table expects.
    if (!awm_ds_set(ds, len, f, index, v)) fail(std::string("field ") + f.name + " lies outside the dataset");
  }

  // Header fields are searched first, so a header name hides a field of the same name in the
  // type's own table. The result points at the table entry itself, which lets dataset compare two
  // results by address.
  const awm_field_t* findField(uint16_t type, const std::string& name) {
    size_t n;
    const awm_field_t* h = awm_header_fields(&n);
    for (size_t i = 0; i < n; i++)
      if (name == h[i].name) return &h[i];
    const awm_field_t* b = awm_type_fields(type, &n);
    for (size_t i = 0; i < n; i++)
      if (name == b[i].name) return &b[i];
    return nullptr;
  }

  void dataset(bool hasAttrs) {
    std::map<std::string, std::string> a;
    if (hasAttrs)
      a = attrs({"type", "length", "outType", "adjRequest", "adjFlag", "adjTarget", "a", "b", "c", "d", "e", "f"});
    // Kept because the leaf calls for child elements overwrite line_ and col_, and the output type
    // warning must point at the Dataset tag.
    const int line = line_, col = col_;
    uint16_t type = typeCode(need(a, "type"));
    // The type's own length is the default and a length attribute replaces it. A type for which
    // this gives 0 needs the attribute.
    uint32_t len = awm_type_cfg_len(type);
    if (a.count("length")) len = uintOf(a, "length", 0xFFFF);
    if (len == 0) fail("type " + need(a, "type") + " has no dataset length: give length");
    // The tag, length and type words fill bytes 0 to 5, so nothing shorter can hold a dataset
    // header.
    if (len < 6) fail("length below 6");
    if (pos_ + len > AWM_CHAIN_BYTES)
      fail("the chain does not fit the " + std::to_string(AWM_CHAIN_BYTES) + " bytes of CfgMat_VC_config");
    uint8_t* ds = img_.chain() + pos_;
    // Clears what the built-in chain had at this place, so a field the description leaves out is 0
    // and not an old value.
    memset(ds, 0, len);
    img_.put(img_.vcOff + pos_, AWM_TAG, 2);
    img_.put(img_.vcOff + pos_ + 2, len, 2);
    img_.put(img_.vcOff + pos_ + 4, type, 2);
    // The footer takes the last two bytes. At length 6 or 7 it would start at byte 4 or 5 and
    // overwrite the type word, so it is left out there. It is written before the children, so a
    // Raw can still replace it.
    if (len >= 8) img_.put(img_.vcOff + pos_ + len - 2, AWM_FOOTER, 2);
    // The map yields the attributes in alphabetical order, not in the order written. type and
    // length are skipped because they have already been used above.
    for (auto& kv : a) {
      if (kv.first == "type" || kv.first == "length") continue;
      const awm_field_t* f = findField(type, kv.first);
      double v = kv.first == "outType" ? dataType(kv.second) : number(kv.second, kv.first.c_str());
      setField(ds, len, *f, 0, v);
    }
    bool empty = !hasAttrs || endOfAttrs();
    while (!empty) {
      XmlTok_t t;
      scan_.getTok(&t);
      if (t.type == XML_TOK_END || t.type == XML_TOK_EOF) break;
      if (t.type != XML_TOK_START && t.type != XML_TOK_START_ATTR) continue;
      std::string name = t.name;
      if (name == "Field") {
        auto fa = leaf({"name", "index", "value"});
        const awm_field_t* f = findField(type, need(fa, "name"));
        // A gateway field is a whole record with address, mask, factors and data type, which one
        // value cannot fill. It is refused here and has to be given as a Gw element.
        if (f == nullptr || f->kind == AWM_FK_GW) fail("type " + need(a, "type") + " has no field " + need(fa, "name"));
        uint32_t idx = fa.count("index") ? uintOf(fa, "index", 0xFFFF) : 0;
        if (idx >= f->count) fail("index out of range for " + need(fa, "name"));
        // Comparing table entries, not names, finds out whether this is the outType field, whose
        // value may also be a type name such as "FLOAT".
        double v = f == findField(type, "outType") ? dataType(need(fa, "value")) : number(need(fa, "value"), "value");
        setField(ds, len, *f, (uint16_t)idx, v);
      } else if (name == "Gw") {
        gw(ds, len, type, leaf({"field", "index", "adr", "pid", "mask", "type", "a", "b", "c", "d", "e", "f"}));
      } else if (name == "Raw") {
        raw(leaf({"offset", "bytes"}), img_.vcOff + pos_, len);
      } else {
        fail("unknown element " + name + " in Dataset");
      }
    }
    // Has to follow the child loop, since a Field or Raw child can still change the outType set by
    // the attribute.
    checkOutType(ds, len, type, line, col);
    // Advances by the length used here, even when a Raw child has rewritten the stored length
    // word. A chain broken on purpose still has its next dataset at this place.
    pos_ += len;
    vc_++;
  }

  // An output type the module never produces leaves its sub-channels on the engine's
  // error toggle without a word at run time.
  void checkOutType(const uint8_t* ds, uint32_t len, uint16_t type, int line, int col) {
    const awm_field_t* f = findField(type, "outType");
    double v = 0;
    // Reads the value back from the dataset's bytes, so it sees the final state. There is nothing
    // to check when the dataset is too short to hold the field.
    if (type != 0x07 || f == nullptr || !awm_ds_get(ds, len, *f, 0, &v)) return;
    uint16_t out = (uint16_t)v;
    if (awm_systemspeed_producesOutType(out)) return;
    std::string name = out < 8 ? kTypeNames[out] : std::to_string(out);
    warnings.push_back(VcError{line, col,
                               "dataset " + std::to_string(vc_) + " (systemspeed): field outType " + name +
                                   " gives no output (only SINT16 or FLOAT do); its sub-channels read error_toggle"});
  }

  void gw(uint8_t* ds, uint32_t len, uint16_t type, const std::map<std::string, std::string>& a) {
    const awm_field_t* f = findField(type, need(a, "field"));
    if (f == nullptr || f->kind != AWM_FK_GW) fail("type has no gateway field " + need(a, "field"));
    uint32_t idx = a.count("index") ? uintOf(a, "index", 0xFFFF) : 0;
    if (idx >= f->count) fail("index out of range for " + need(a, "field"));
    // Array elements are whole records, one every AWM_GW_RECORD_LEN bytes. The end is checked
    // against the dataset's actual length, which may be shorter than the type's.
    uint32_t off = f->offset + idx * AWM_GW_RECORD_LEN;
    if (off + AWM_GW_RECORD_LEN > len) fail("gateway record lies outside the dataset");
    uint32_t adr = hex(need(a, "adr"), "adr");
    if (adr > 0xFFFFFF) fail("adr has more than 24 bits");
    uint32_t pid = a.count("pid") ? hex(a.at("pid"), "pid") : 0;
    if (pid > 0xFF) fail("pid out of range 0..FF");
    uint8_t* r = ds + off;
    auto put = [&](uint32_t o, uint32_t v, uint32_t n) {
      for (uint32_t i = 0; i < n; i++) r[o + i] = (uint8_t)(v >> (8 * i));
    };
    // The PID shares a word with the 24-bit address and takes its top byte: adr 401234 with pid 12
    // gives 0x12401234, stored as 34 12 40 12. This is why adr may not exceed FFFFFF.
    put(0, pid << 24 | adr, 4);
    put(4, a.count("mask") ? hex(a.at("mask"), "mask") : 0, 4);
    const char* co[] = {"a", "b", "c", "d", "e", "f"};
    for (int i = 0; i < 6; i++) {
      float v = (float)number(need(a, co[i]), co[i]);
      uint32_t bits;
      // Copies the float's bit pattern instead of converting its value: 1.0 becomes 0x3F800000.
      // The six factors lie in bytes 8 to 31 of the record and all have to be given, while pid and
      // mask default to 0.
      memcpy(&bits, &v, 4);
      put(8 + 4 * i, bits, 4);
    }
    put(32, dataType(need(a, "type")), 2);
  }

  void raw(const std::map<std::string, std::string>& a, uint32_t base, uint32_t limit) {
    uint32_t off = uintOf(a, "offset", 0xFFFFFF);
    const std::string& b = need(a, "bytes");
    if (b.size() % 2 || b.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      fail("bad hex bytes '" + b + "'");
    // base is the area's place in the image and limit its size, so a Raw inside a Dataset cannot
    // reach the next one. off is at most 0xFFFFFF, so the sum does not wrap.
    if (off + b.size() / 2 > limit) fail("raw bytes run past their area");
    for (size_t i = 0; i < b.size() / 2; i++)
      img_.bytes[base + off + i] = (uint8_t)strtoul(b.substr(2 * i, 2).c_str(), nullptr, 16);
  }

  void param(const std::map<std::string, std::string>& a) {
    const std::string& n = need(a, "name");
    const seram_field_desc_t* f = refField(n);
    if (f == nullptr) fail("no parameter " + n);
    // The same four names are skipped when a data set is printed, so printed text never runs into
    // this error. The CRC is computed by seal.
    if (n == "SERAM_START" || n == "EPK" || n == "SERAM_CRC" || n == "SERAM_CRC_RESERVED")
      fail("parameter " + n + " belongs to the data set's frame");
    uint32_t idx = a.count("index") ? uintOf(a, "index", f->count - 1) : 0;
    uint32_t sz = elemSize(f->type);
    double v = number(need(a, "value"), "value");
    uint32_t off = f->offset + idx * sz;
    if (!strcmp(f->type, "f32")) {
      float x = (float)v;
      uint32_t bits;
      memcpy(&bits, &x, 4);
      img_.put(off, bits, 4);
      return;
    }
    bool sgn = f->type[0] == 's';
    // The limits follow from the size in bytes: s16 has sz 2 and gets -32768 to 32767, and a
    // one-byte unsigned type gets 0 to 255.
    double lo = sgn ? -std::ldexp(1.0, 8 * sz - 1) : 0, hi = sgn ? std::ldexp(1.0, 8 * sz - 1) - 1 : std::ldexp(1.0, 8 * sz) - 1;
    if (v < lo || v > hi || v != std::floor(v)) fail("value out of range for " + n);
    // Goes through int64_t because converting a negative double straight to an unsigned type is
    // undefined. -1 becomes 0xFFFFFFFF, of which put stores FF FF for an s16.
    img_.put(off, (uint32_t)(int64_t)v, sz);
  }
};

std::string readFile(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = f.is_open();
  // A file that could not be opened gives an empty string, the same as an empty file, so callers
  // have to look at ok.
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Applies a description text to img; false after printing the error. With warn, the
// warnings are printed too.
bool apply(const std::string& text, const std::string& name, Image& img, bool warn = false) {
  XmlScan scan(text.data(), text.size(), name.c_str());
  Reader r(scan, img);
  try {
    r.run();
    // Warnings are printed once the whole description has been read, so a failed read shows just
    // its error. describe leaves warn off, which keeps its trial read from repeating them.
    if (warn)
      for (const VcError& w : r.warnings)
        fprintf(stderr, "%s:%d:%d: warning: %s\n", name.c_str(), w.line, w.column, w.text.c_str());
  } catch (const VcError& e) {
    fprintf(stderr, "%s:%d:%d: %s\n", name.c_str(), e.line, e.column, e.text.c_str());
    return false;
  } catch (const char* msg) {
    // Errors thrown as plain text carry no position, so the scanner's current one is used. Line
    // breaks become blanks to keep the message on one line.
    std::string m = msg;
    for (char& ch : m)
      if (ch == '\n') ch = ' ';
    fprintf(stderr, "%s:%d:%d: %s\n", name.c_str(), scan.getLine(), scan.getColumn(), m.c_str());
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ the printer
std::string describe(const Image& img) {
  std::string out = "<?xml version=\"1.0\"?>\n<VcData>\n";
  const uint8_t* chain = img.bytes.data() + img.vcOff;
  uint32_t p = 0;
  int vc = 0;
  // The walk ends at the first place without a tag. The length test below also ends it, as a
  // length of 0 would otherwise keep p where it is for ever.
  while (p + 6 <= AWM_CHAIN_BYTES && awm_rd16(chain + p) == AWM_TAG) {
    uint32_t len = awm_rd16(chain + p + 2);
    uint16_t type = awm_rd16(chain + p + 4);
    if (len < 6 || p + len > AWM_CHAIN_BYTES) break;
    const uint8_t* ds = chain + p;
    char head[96];
    snprintf(head, sizeof head, "  <!-- VC %d%s%s -->\n  <Dataset type=\"%02X\"", vc, awm_type_name(type) ? " " : "",
             awm_type_name(type) ? awm_type_name(type) : "", type);
    out += head;
    // Written where the stored length differs from what the reader would assume for the type. That
    // includes types without a known length, which could not be read back otherwise.
    if (len != awm_type_cfg_len(type)) out += " length=\"" + std::to_string(len) + "\"";
    size_t n;
    const awm_field_t* h = awm_header_fields(&n);
    for (size_t i = 0; i < n; i++) {
      double v;
      if (!awm_ds_get(ds, len, h[i], 0, &v)) continue;
      std::string val = fmtFloat(v);
      if (!strcmp(h[i].name, "outType") && v < 8) val = kTypeNames[(int)v];
      out += std::string(" ") + h[i].name + "=\"" + val + "\"";
    }
    out += ">\n";
    const awm_field_t* b = awm_type_fields(type, &n);
    for (size_t i = 0; i < n; i++) {
      for (uint16_t k = 0; k < b[i].count; k++) {
        double v;
        if (b[i].kind == AWM_FK_GW) {
          uint32_t off = b[i].offset + k * AWM_GW_RECORD_LEN;
          // A record that runs past a shortened dataset is left out here; bytes that differ are
          // picked up by the Raw comparison further down.
          if (off + AWM_GW_RECORD_LEN > len) continue;
          awm_gw_channel_t c = awm_gw_channel_read(ds + off);
          char g[320];
          std::string t = c.dataType < 8 ? kTypeNames[c.dataType] : std::to_string(c.dataType);
          snprintf(g, sizeof g,
                   "    <Gw field=\"%s\" index=\"%u\" adr=\"%X\" pid=\"%X\" mask=\"%X\" type=\"%s\" a=\"%s\" b=\"%s\" "
                   "c=\"%s\" d=\"%s\" e=\"%s\" f=\"%s\"/>\n",
                   b[i].name, k, c.address & 0xFFFFFFu, c.address >> 24, c.mask, t.c_str(), fmtFloat(c.a).c_str(),
                   fmtFloat(c.b).c_str(), fmtFloat(c.c).c_str(), fmtFloat(c.d).c_str(), fmtFloat(c.e).c_str(),
                   fmtFloat(c.f).c_str());
          out += g;
        } else if (awm_ds_get(ds, len, b[i], k, &v)) {
          out += std::string("    <Field name=\"") + b[i].name + "\" index=\"" + std::to_string(k) + "\" value=\"" +
                 fmtFloat(v) + "\"/>\n";
        }
      }
    }
    out += "  </Dataset>\n";
    p += len;
    vc++;
  }
  // Bytes of the parameter that the datasets above do not reproduce (broken chains,
  // bytes outside the known fields) follow as raw bytes.
  Image again;
  std::string probe = out + "</VcData>\n";
  // If the text does not read back there is nothing to compare with, so the datasets are returned
  // alone.
  if (!apply(probe, "(printed datasets)", again)) return out + "</VcData>\n";
  const uint8_t* mine = again.bytes.data() + again.vcOff;
  for (uint32_t i = 0; i < AWM_CHAIN_BYTES;) {
    if (mine[i] == chain[i]) {
      i++;
      continue;
    }
    uint32_t j = i;
    std::string hexs;
    // A run ends at the first byte that matches or after 32 bytes, so one Raw line holds at most
    // 64 hex digits. The outer loop goes on from there.
    while (j < AWM_CHAIN_BYTES && j - i < 32 && mine[j] != chain[j]) {
      char x[3];
      snprintf(x, sizeof x, "%02X", chain[j]);
      hexs += x;
      j++;
    }
    out += "  <Raw offset=\"" + std::to_string(i) + "\" bytes=\"" + hexs + "\"/>\n";
    i = j;
  }
  // From here on just the entries that differ from the built-in data set are printed, since a read
  // of the text starts from those same values.
  Image builtin;
  for (uint32_t v = 0; v < AWM_VC_MAX; v++) {
    uint32_t id = img.get(img.boardOff + 2 * v, 2);
    if (id != builtin.get(builtin.boardOff + 2 * v, 2))
      out += "  <BoardChannel vc=\"" + std::to_string(v) + "\" kind=\"" + std::to_string(id >> 8) + "\" number=\"" +
             std::to_string(id & 0xFF) + "\"/>\n";
  }
  for (uint32_t v = 0; v < AWM_VC_MAX; v++) {
    uint32_t r = img.get(img.adjOff + 2 * v, 2);
    if (r != builtin.get(builtin.adjOff + 2 * v, 2))
      out += "  <AdjIndex vc=\"" + std::to_string(v) + "\" record=\"" + std::to_string(r) + "\"/>\n";
  }
  for (uint32_t i = 0; i < seramRefFieldCount; i++) {
    const seram_field_desc_t& f = seramRefFields[i];
    std::string n = f.name;
    // The frame parameters would be refused by param, and the three CfgMat parameters have already
    // been printed in their own form.
    if (n == "SERAM_START" || n == "EPK" || n == "SERAM_CRC" || n == "SERAM_CRC_RESERVED" ||
        n == "CfgMat_VC_config" || n == "CfgMat_Board_Channel" || n == "CfgMat_AdjIndex")
      continue;
    uint32_t sz = elemSize(f.type);
    for (uint32_t k = 0; k < f.count; k++) {
      uint32_t off = f.offset + k * sz;
      uint32_t v = img.get(off, sz);
      // Compares the stored bits and not the converted numbers, so any change in a float's bytes
      // is noticed.
      if (v == builtin.get(off, sz)) continue;
      std::string val;
      if (!strcmp(f.type, "f32")) {
        float x;
        memcpy(&x, &v, 4);
        val = fmtFloat(x);
      } else if (f.type[0] == 's') {
        // get zero-extends, so the cast to the field's width brings the sign back: 0xFFFF in an
        // s16 becomes -1.
        int64_t s = sz == 1 ? (int8_t)v : sz == 2 ? (int16_t)v : (int32_t)v;
        val = std::to_string(s);
      } else {
        val = std::to_string(v);
      }
      out += "  <Param name=\"" + n + "\" index=\"" + std::to_string(k) + "\" value=\"" + val + "\"/>\n";
    }
  }
  return out + "</VcData>\n";
}

int usage(void) {
  fprintf(stderr,
          "usage: wox-vcdata [-o image] <description> [device folder]\n"
          "       wox-vcdata -d [image | device folder]\n");
  return 2;
}

std::string imagePathOf(const char* arg) {
  std::string dir;
  if (arg == nullptr) {
    const char* env = getenv("WOX_DEVICE_DIR");
    dir = env && *env ? env : "device";
  } else {
    struct stat st;
    // Anything that is not an existing directory is taken as the image file itself, whether or not
    // it exists. An empty result means that the path did not fit the buffer.
    if (stat(arg, &st) != 0 || !S_ISDIR(st.st_mode)) return arg;
    dir = arg;
  }
  char path[1024];
  if (!calPagePathFor(dir.c_str(), path, sizeof path)) return "";
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  bool dump = false;
  const char* out = nullptr;
  std::vector<const char*> args;
  // A -o without a following argument falls through to the test for a leading dash and ends in the
  // usage text, as does any unknown option.
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-d") == 0)
      dump = true;
    else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
      out = argv[++i];
    else if (argv[i][0] == '-')
      return usage();
    else
      args.push_back(argv[i]);
  }
  if (dump) {
    if (out != nullptr || args.size() > 1) return usage();
    std::string path = imagePathOf(args.empty() ? nullptr : args[0]);
    bool ok;
    std::string data = readFile(path, &ok);
    if (!ok) {
      fprintf(stderr, "wox-vcdata: cannot read %s\n", path.c_str());
      return 1;
    }
    // The size must match exactly, because the whole file is copied over an image of this size
    // below.
    if (data.size() != SERAM_IMAGE_SIZE) {
      fprintf(stderr, "wox-vcdata: %s is no stored data set of this build (%zu bytes, not %u)\n", path.c_str(),
              data.size(), (unsigned)SERAM_IMAGE_SIZE);
      return 1;
    }
    // A failed check does not stop the printing. The warning goes to stderr, so stdout holds
    // nothing but the description.
    if (seram_CheckDataValidity(data.data(), (uint32_t)data.size(), SERAM_PAYLOAD_SIZE) != 0)
      fprintf(stderr, "wox-vcdata: warning: %s does not pass the start-up check (EPK or CRC)\n", path.c_str());
    Image img;
    memcpy(img.bytes.data(), data.data(), data.size());
    fputs(describe(img).c_str(), stdout);
    return 0;
  }
  if (args.empty() || args.size() > 2) return usage();
  bool ok;
  std::string text = readFile(args[0], &ok);
  if (!ok) {
    fprintf(stderr, "%s:0:0: cannot read the description\n", args[0]);
    return 1;
  }
  Image img;
  // Returns before anything is written, so a faulty description leaves an existing image file as
  // it was.
  if (!apply(text, args[0], img, true)) return 1;
  img.seal();
  std::string path;
  if (out != nullptr) {
    path = out;
  } else {
    const char* dir = args.size() > 1 ? args[1] : nullptr;
    std::string d = dir ? dir : (getenv("WOX_DEVICE_DIR") && *getenv("WOX_DEVICE_DIR") ? getenv("WOX_DEVICE_DIR") : "device");
    // Has to come before imagePathOf, which would take a folder that does not exist yet for the
    // name of the image file. The result is not checked, as the folder usually exists; a real
    // failure shows up when the file is written.
    mkdir(d.c_str(), 0755);
    path = imagePathOf(d.c_str());
  }
  if (path.empty() || calPageWriteFile(path.c_str(), img.bytes.data(), img.bytes.size()) != 0) {
    fprintf(stderr, "wox-vcdata: cannot write %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  printf("wox-vcdata: wrote %s (EPK '%s')\n", path.c_str(), seramGetEPKPtr());
  return 0;
}
