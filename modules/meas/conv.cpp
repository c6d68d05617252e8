// Virtual measurement conversions (see conv.h).
#include "modules/meas/conv.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"

// Turns a virtual address into a converted value: the address picks a page and an entry, the
// entry's source is read as a float, scaled by a rule, clamped, rounded and handed out as raw
// bytes. Registration fills the page pointers, page lengths and shared rule list, which the copy
// path only reads, so a page has to be registered before it is measured. Registering also
// renumbers the caller's entries to match the shared list.
#define L2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define L2_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

conv_rule_t convList[CONV_RULES_MAX];
uint32_t u32_data_conversion_tab_size = 0;

static conv_page_entry_t* convAddrMap[CONV_PAGES];
static uint32_t convMap_maxAddr[CONV_PAGES];

static const double minTab[9] = {0, 0, -128, 0, -32768, 0, -2147483648.0, -FLT_MAX, -FLT_MAX};
// Indexed by the type codes 0 to 8. The 32-bit upper limits are one above the largest integer
// because a float cannot hold 4294967295; saturate() brings 4294967296 down to it.
static const double maxTab[9] = {1, 255, 127, 65535, 32767, 4294967296.0, 2147483648.0, FLT_MAX, FLT_MAX};

void convResetForTest(void) {
  memset(convAddrMap, 0, sizeof convAddrMap);
  memset(convMap_maxAddr, 0, sizeof convMap_maxAddr);
  // Tables registered earlier keep their renumbered entries, so a test has to register freshly
  // filled ones after this.
  memset(convList, 0, sizeof convList);
  u32_data_conversion_tab_size = 0;
}

// The mask drops bit 23 of the address: 0x930005 gives 9 & 7 = page 1, and indexOf gives 0x30005.
static inline uint32_t pageOf(uint32_t addr) { return (addr >> 20) & 7u; }
static inline uint32_t indexOf(uint32_t addr) { return addr & 0xFFFFFu; }

static int findRule(float offset, float factor) {
  for (uint32_t i = 0; i < u32_data_conversion_tab_size; i++)
    if (convList[i].factor == factor && convList[i].offset == offset) return (int)i;
  return -1;
}

int appendConvRule(float offset, float factor, uint16_t* index) {
  int i = findRule(offset, factor);
  if (i < 0) {
    if (u32_data_conversion_tab_size >= CONV_RULES_MAX) return 0;  // never reached: checked before
    i = (int)u32_data_conversion_tab_size++;
    convList[i].factor = factor;
    convList[i].offset = offset;
  }
  if (index) *index = (uint16_t)i;
  return 1;
}

int convRegisterVirtualMeasTable(uint32_t page, conv_table_t* t) {
  if (page >= CONV_PAGES) {
    syslogx(L2_ERR, "convRegisterVirtualMeasTable(): Virtual page index too high");
    return 0;
  }
  if (convAddrMap[page] != nullptr) {
    syslogx(L2_ERR, "convRegisterVirtualMeasTable(): Virtual page already in use");
    return 0;
  }
  if (t == nullptr || t->entries == nullptr || t->count == nullptr || t->rules == nullptr) return 0;
  uint32_t n = *t->count;
  // Count the rules this table adds before anything changes, so that a table that
  // does not fit is refused whole and nothing is written beyond the rule table.
  uint32_t added = 0;
  for (uint32_t i = 0; i < n; i++) {
    const conv_rule_t& r = t->rules[t->entries[i].rule];
    if (findRule(r.offset, r.factor) >= 0) continue;
    bool earlier = false;
    // Entries may share a new rule: for entries using A, B, A, where only B is in the global list,
    // A counts once and added ends at 1.
    for (uint32_t j = 0; j < i && !earlier; j++) {
      const conv_rule_t& q = t->rules[t->entries[j].rule];
      earlier = q.factor == r.factor && q.offset == r.offset;
    }
    if (!earlier) added++;
  }
  // With 510 rules in use, a table that adds two still fits (510 + 2 = 512) and one that adds
  // three is refused.
  if (u32_data_conversion_tab_size >= CONV_RULES_MAX - 1 ||
      u32_data_conversion_tab_size + added > CONV_RULES_MAX) {
    syslogx(L2_ERR, "convRegisterVirtualMeasTable(): Virtual page entries exceeded");
    return 0;
  }
  for (uint32_t i = 0; i < n; i++) {
    const conv_rule_t r = t->rules[t->entries[i].rule];
    // Replaces the entry's local rule number with the global one, so registering the same entries
    // again would pick the wrong rules from t->rules.
    appendConvRule(r.offset, r.factor, &t->entries[i].rule);
  }
  convMap_maxAddr[page] = n;
  convAddrMap[page] = t->entries;
  syslogx(L2_INFO, "convRegisterVirtualMeasTable(): Successfully done. New table size: %d of %d",
          (int)u32_data_conversion_tab_size, CONV_RULES_MAX);
  return 1;
}

int convCheckAdr(uint32_t addr) {
  uint32_t p = pageOf(addr);
  if (convAddrMap[p] == nullptr) {
    SYSLOGX_FLOOD(L2_ERR, "conversion_checkadr(): Virtual page %d does not exist, measuring 0x%06X", (int)p, addr);
    return 0;
  }
  if (indexOf(addr) >= convMap_maxAddr[p]) {
    SYSLOGX_FLOOD(L2_ERR, "conversion_checkadr(): Virtual address does not exist, measuring 0x%06X", addr);
    return 0;
  }
  return 1;
}

float convCalc(const conv_rule_t* rule, float x) {
  float y = rule->factor * x;
  return y + rule->offset;
}

// Saturating conversion toward zero of an already rounded value; NaN gives 0.
template <typename T>
static T saturate(double v) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for NaN
  // and for values out of range.
  if (std::isnan(v)) return 0;
  if (v <= (double)std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
  if (v >= (double)std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return (T)v;
}

void convMeasType(float x, uint8_t buffer[8], uint16_t rule, uint8_t t) {
  // Leaves the buffer untouched for a bad rule or type; convMeasCopy passes a zeroed one and so
  // delivers zeros.
  if (rule >= CONV_RULES_MAX || t > CONV_DOUBLE) return;
  float y = convCalc(&convList[rule], x);
  if (y < minTab[t])
    y = (float)minTab[t];
  else if (y > maxTab[t])
    y = (float)maxTab[t];
  // With factor 0.5 and offset 10, x = 3 gives 11.5, then 12.0, stored as 12; x = -25 gives -2.5,
  // then -3.0, stored as -3 in a signed type. The sum is made in double because 8388609.5 has no
  // exact float.
  double r = y >= 0 ? (double)y + 0.5 : (double)y - 0.5;
  switch (t) {
    case CONV_BOOL: buffer[0] = saturate<int64_t>(r) != 0 ? 1 : 0; break;
    case CONV_UINT8: { uint8_t v = saturate<uint8_t>(r); memcpy(buffer, &v, 1); break; }
    case CONV_SINT8: { int8_t v = saturate<int8_t>(r); memcpy(buffer, &v, 1); break; }
    case CONV_UINT16: { uint16_t v = saturate<uint16_t>(r); memcpy(buffer, &v, 2); break; }
    case CONV_SINT16: { int16_t v = saturate<int16_t>(r); memcpy(buffer, &v, 2); break; }
    case CONV_UINT32: { uint32_t v = saturate<uint32_t>(r); memcpy(buffer, &v, 4); break; }
    case CONV_SINT32: { int32_t v = saturate<int32_t>(r); memcpy(buffer, &v, 4); break; }
    // Takes y itself, without the rounding. NaN passes the clamp, as both comparisons are false,
    // and is delivered as NaN.
    case CONV_FLOAT: memcpy(buffer, &y, 4); break;
    case CONV_DOUBLE: { double d = y; memcpy(buffer, &d, 8); break; }
  }
}

static float readSource(uintptr_t src, uint8_t type, uint32_t addr) {
  const void* p = (const void*)src;
  switch (type) {
    case CONV_BOOL:
    case CONV_UINT8: return (float)*(const uint8_t*)p;
    case CONV_SINT8: return (float)*(const int8_t*)p;
    case CONV_UINT16: { uint16_t v; memcpy(&v, p, 2); return (float)v; }
    case CONV_SINT16: { int16_t v; memcpy(&v, p, 2); return (float)v; }
    case CONV_UINT32: { uint32_t v; memcpy(&v, p, 4); return (float)v; }
    case CONV_SINT32: { int32_t v; memcpy(&v, p, 4); return (float)v; }
    case CONV_FLOAT: {
      float v;
      memcpy(&v, p, 4);
      if (std::isnan(v))
        SYSLOGX_FLOOD(L2_ERR, "convMeasCopy(): NaN occured in measurement-label at address 0x%x, virtual A2L-address 0x%x",
                      (unsigned)src, addr);
      return v;
    }
    case CONV_DOUBLE: {
      double v;
      memcpy(&v, p, 8);
      if (std::isnan(v))
        SYSLOGX_FLOOD(L2_ERR, "convMeasCopy(): NaN occured in measurement-label at address 0x%x, virtual A2L-address 0x%x",
                      (unsigned)src, addr);
      return (float)v;
    }
    // An unknown source type reads as 0, so the entry delivers its rule's offset.
    default: return 0.0f;
  }
}

void convMeasCopy(uint32_t addr, void* dst, uint32_t count) {
  uint32_t p = pageOf(addr), i = indexOf(addr);
  if (convAddrMap[p] == nullptr || i >= convMap_maxAddr[p]) {
    seramFillErrorToggle(dst, count);
    return;
  }
  const conv_page_entry_t& e = convAddrMap[p][i];
  float x = readSource(e.source, e.srcType, addr);
  uint8_t buffer[8] = {0};
  convMeasType(x, buffer, e.rule, e.dstType);
  // A count of 12 gets the 8 buffer bytes and 4 zeros; a count below the type's size gets only its
  // first bytes in host order.
  uint32_t n = count < sizeof buffer ? count : (uint32_t)sizeof buffer;
  memcpy(dst, buffer, n);
  if (count > n) memset((uint8_t*)dst + n, 0, count - n);
}
