// String hash table: see rynhash.h.
#include "modules/util/rynhash.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/syslog/syslog.h"

// Maps names to pointers through an array of bucket heads, each starting a singly linked chain.
// Both add functions end in rynhash_append, which picks the bucket with generate_hash; lookup uses
// the same function, so a name's hash must not change once it is stored. The add functions do not
// look for an existing name.
#define RYNHASH_LOG (SYSLOG_LOCAL2 + SYSLOG_ERR)

uint32_t fnv1b_hash(const char* name) {
  uint32_t h = 0x811C9DC5u;
  if (!name) return h;
  // Reading bytes as unsigned keeps characters above 0x7F from being sign-extended, which would
  // change the hash between platforms. The product wraps modulo 2^32.
  for (const unsigned char* p = (const unsigned char*)name; *p; p++) h = (h ^ *p) * 16777619u;
  return h;
}

uint32_t generate_hash(const rynhash_table_t* table, const char* name) {
  uint32_t n = table ? table->n : 0;
  uint32_t h = fnv1b_hash(name);
  // The test for 32 avoids a shift by the full width, which is undefined for a 32-bit value.
  uint32_t mask = n >= 32 ? 0xFFFFFFFFu : (uint32_t)((1ull << n) - 1);
  // With n = 8 and hash 0x12345678, the low byte 0x78 is XORed with the next byte 0x56, giving
  // bucket 0x2E.
  return (h ^ (n >= 32 ? 0 : (h >> n))) & mask;
}

rynhash_table_t* rynhash_createTable(uint32_t n) {
  if (n >= 32) {
    syslogx(RYNHASH_LOG, "rynhash_createTable: Size not supported");
    return nullptr;
  }
  rynhash_table_t* t = (rynhash_table_t*)std::malloc(sizeof *t);
  if (!t) {
    syslogx(RYNHASH_LOG, "rynhash_createTable: Error Allocating pTableInfo");
    return nullptr;
  }
  t->n = n;
  t->table = (rynhash_entry_t**)std::calloc((size_t)1 << n, sizeof(rynhash_entry_t*));
  if (!t->table) {
    syslogx(RYNHASH_LOG, "rynhash_createTable: Error Allocating pTable");
    std::free(t);
    return nullptr;
  }
  return t;
}

// Fills an entry and puts it at the end of its bucket's chain.
static void rynhash_append(rynhash_table_t* table, rynhash_entry_t* entry, const char* name, void* value) {
  entry->name = name;
  entry->value = value;
  entry->next = nullptr;
  // link points at the pointer to be set, so an empty bucket and the end of a chain need no
  // separate cases.
  rynhash_entry_t** link = &table->table[generate_hash(table, entry->name)];
  while (*link) link = &(*link)->next;
  *link = entry;
}

int rynhash_addPreAllocElement(rynhash_table_t* table, rynhash_entry_t* entry, const char* name, void* value) {
  if (!table || !entry || !name) {
    syslogx(RYNHASH_LOG, "rynhash_addPreAllocElement: Nullpointer Argument");
    return 0;
  }
  // The entry and its name must live as long as the table. An entry may be added only once: a
  // second add clears its next pointer and cuts off the entries behind it.
  rynhash_append(table, entry, name, value);
  return 1;
}

int rynhash_addElement(rynhash_table_t* table, const char* name, void* value) {
  if (!table || !name) {
    syslogx(RYNHASH_LOG, "rynhash_addElement: Nullpointer Argument");
    return 0;
  }
  size_t len = std::strlen(name);
  char* copy = (char*)std::malloc(len + 1);
  if (!copy) {
    syslogx(RYNHASH_LOG, "rynhash_addElement: Error allocating enough space for entry name!");
    return 0;
  }
  std::memcpy(copy, name, len + 1);
  rynhash_entry_t* e = (rynhash_entry_t*)std::malloc(sizeof *e);
  if (!e) {
    syslogx(RYNHASH_LOG, "rynhash_addElement: Error allocating enough space for Hash Table entry!");
    // The copy is not linked anywhere yet, so it has to be freed here.
    std::free(copy);
    return 0;
  }
  rynhash_append(table, e, copy, value);
  return 1;
}

void* rynhash_getElement(const rynhash_table_t* table, const char* name) {
  if (!table || !name) {
    syslogx(RYNHASH_LOG, "rynhash_getElement: Nullpointer Argument");
    return nullptr;
  }
  // Different names can share a bucket, hence the full compare. An element stored with a null
  // value looks the same as a missing one.
  for (const rynhash_entry_t* e = table->table[generate_hash(table, name)]; e; e = e->next)
    if (std::strcmp(e->name, name) == 0) return e->value;
  return nullptr;
}

void rynhash_printStat(const rynhash_table_t* table) {
  if (!table) {
    std::printf("Nullpointer Argument\n");
    return;
  }
  uint32_t counts[32] = {0};
  uint64_t buckets = (uint64_t)1 << table->n;
  for (uint64_t b = 0; b < buckets; b++) {
    uint32_t len = 0;
    // Counting stops at 31, so the last row gathers all chains of 31 or more. Its object total is
    // only a lower bound, which the question mark in the output marks.
    for (const rynhash_entry_t* e = table->table[b]; e && len < 31; e = e->next) len++;
    counts[len]++;
  }
  std::printf("\n\nHash Table Size:\n2^%d (0x%x)\n", (int)table->n, (unsigned)buckets);
  std::printf("\nElement distribution:\n");
  std::printf("\tXXX times YYY indirections, which means ZZZZ saved objects\n");
  for (uint32_t len = 0; len < 32; len++) {
    std::printf("\t%-10d%-10d%-10d", (int)counts[len], (int)len, (int)(counts[len] * len));
    std::printf("%s", len == 0 ? " -> empty hash table entry!\n" : len == 31 ? "?\n" : "\n");
  }
}
