// Label table: every measurable signal and calibration parameter by name.
//
// A string hash (2^12 buckets) from label names to entries (address, data type,
// element count, bit mask, linear conversion). start-up registers the generated rows
// (modules/meas/gen/calram.tbl) without one allocation: each row has its pre-allocated
// hash entry and its name in read-only data. Later registrations (persistent
// variables, virtual channels) copy or bring their own storage. Entries are never
// removed; of two entries of one name the first registered is found. There is no
// lock: an insertion appends a complete entry to the end of its chain.
#pragma once

#include <cstdint>

#include "modules/util/rynhash.h"

struct meascalinfo_t {
  uint32_t pAdr;     // meas_addr_t of the first element
  uint32_t dType;    // 0 UINT8, 1 SINT8, 2 UINT16, 3 SINT16, 4 UINT32, 5 SINT32, 6 FLOAT
  uint32_t dLength;  // element count (characters of a text)
  uint32_t bitmask;  // 0: the whole element
  float sens;        // raw = sens * physical + offset
  float offset;
};

// The generated rows (parallel arrays of one order).
extern const uint32_t meascalinfo_genRowCount;
extern meascalinfo_t allmeascalinfo[];
extern const char* const labelNames[];
extern rynhash_entry_t preAllocHashTabEntries[];

extern rynhash_table_t* meascalinfo_rynhashtabRootPtr;

int meascalinfo_init(void);  // 1 on success
uint32_t meascalinfo_createTable(rynhash_table_t* table);
meascalinfo_t* meascalinfo_getInfo(const char* name);
meascalinfo_t* meascalinfo_addInfo(const char* name, const meascalinfo_t* entry);
meascalinfo_t* meascalinfo_addInfoPreAlloc(rynhash_entry_t* hashEntry, const char* name, meascalinfo_t* entry);
uint32_t getSizeofType(uint32_t dType);
void meascalinfo_printInfo(const char* name);
void meascalinfo_printStat(void);
void meascalinfo_virtchan_ini(void);
