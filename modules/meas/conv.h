// Virtual measurement conversions: addresses of a virtual measurement page (24-bit
// values from 0x800000) stand for values computed from a source somewhere in memory.
//
// A page (0 to 7; bits 22..20 of the address, the entry index in bits 19..0) is one
// registered table of entries: source address, source type, rule and destination type.
// Measuring an entry reads the source, applies factor * value + offset in single
// precision, clamps to the destination type, rounds half away from zero and delivers
// the destination bytes. Rules are kept once each in a global table of 512.
// Registration happens at start-up before any measurement; copies take no lock.
//
// The entry's source address is a full pointer here (uintptr_t) because a 64-bit host
// address does not fit the 32 bits the device uses.
#pragma once

#include <cstdint>

// Type codes of source and destination.
enum {
  CONV_BOOL = 0,
  CONV_UINT8 = 1,
  CONV_SINT8 = 2,
  CONV_UINT16 = 3,
  CONV_SINT16 = 4,
  CONV_UINT32 = 5,
  CONV_SINT32 = 6,
  CONV_FLOAT = 7,
  CONV_DOUBLE = 8,
};

#define CONV_PAGES 8
#define CONV_RULES_MAX 512

struct conv_rule_t {
  float factor;
  float offset;
};

struct conv_page_entry_t {
  uintptr_t source;   // memory address of the source value
  uint16_t rule;      // index into the table's rules, after registration into convList
  uint8_t srcType;
  uint8_t dstType;
};

struct conv_table_t {
  conv_page_entry_t* entries;
  const uint32_t* count;
  const conv_rule_t* rules;
};

extern conv_rule_t convList[CONV_RULES_MAX];
extern uint32_t u32_data_conversion_tab_size;

// Registers page p; 1, or 0 with nothing registered (bad page, page in use, or the
// table's new rules do not fit the 512 of the global table).
int convRegisterVirtualMeasTable(uint32_t page, conv_table_t* table);
int convCheckAdr(uint32_t addr);
// Delivers count bytes of the converted value: at most the 8 of the conversion's
// buffer, the rest zero; an unknown address gives the error toggle's pattern.
void convMeasCopy(uint32_t addr, void* dst, uint32_t count);
void convMeasType(float x, uint8_t buffer[8], uint16_t rule, uint8_t dstType);
float convCalc(const conv_rule_t* rule, float x);
int appendConvRule(float offset, float factor, uint16_t* index);
// Forgets every page and rule (tests).
void convResetForTest(void);
