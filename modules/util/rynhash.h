// String hash table: names to opaque values, with chained buckets.
//
// Built for tables that are filled once during initialisation and then only read
// (the label table with thousands of names, the persistent variables). There is no
// removal and no resizing: the caller picks 2^n buckets at creation. A name's bucket
// is its 32-bit FNV-1a hash folded to n bits. Entries are appended at the end of
// their chain, so of two entries with the same name the first added is found.
//
// Entries come from the table (rynhash_addElement copies the name) or from the
// caller (rynhash_addPreAllocElement fills a caller-owned entry and keeps a pointer
// to the caller's name), which lets a generated table of labels be indexed without
// one allocation per label. The table has no lock: adding while another task reads
// is not supported.
#pragma once

#include <cstdint>

typedef struct rynhash_entry {
  const char* name;
  void* value;
  struct rynhash_entry* next;
} rynhash_entry_t;

typedef struct {
  uint32_t n;                // 2^n buckets
  rynhash_entry_t** table;   // bucket heads
} rynhash_table_t;

// n from 0 to 31; null for n >= 32 or when memory runs out (logged).
rynhash_table_t* rynhash_createTable(uint32_t n);
// Fills *entry (name not copied) and appends it; 1, or 0 for a null argument.
int rynhash_addPreAllocElement(rynhash_table_t* table, rynhash_entry_t* entry, const char* name, void* value);
// Copies the name into a new entry; 1, or 0 when memory runs out or an argument is null.
int rynhash_addElement(rynhash_table_t* table, const char* name, void* value);
// Value of the first entry with exactly this name, or null.
void* rynhash_getElement(const rynhash_table_t* table, const char* name);
// Chain-length statistics on standard output.
void rynhash_printStat(const rynhash_table_t* table);

uint32_t fnv1b_hash(const char* name);                              // 32-bit FNV-1a
uint32_t generate_hash(const rynhash_table_t* table, const char* name);  // bucket index
