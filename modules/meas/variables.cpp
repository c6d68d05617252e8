// Persistent variables: see variables.h.
#include "modules/meas/variables.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/syslog/syslog.h"
#include "modules/util/rynhash.h"

#define L2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {

struct Descriptor {
  variables_record_t* record;
  uint32_t slot;
  uint32_t registrations;  // in this run
};

// A hash entry with its own copy of the name. A slot can be freed and taken by
// another name, and the hash has no removal: so there may be more entries than slots,
// and a stale entry is told apart by its descriptor's record.
struct HashEntry {
  rynhash_entry_t entry;
  char name[VARIABLES_NAME_LEN];
};
#define VARIABLES_HASH_ENTRIES (2 * VARIABLES_SLOTS)

variables_record_t g_records[VARIABLES_SLOTS];
Descriptor g_desc[VARIABLES_SLOTS];
rynhash_entry_t* g_buckets[1u << 8];
rynhash_table_t g_hash = {8, g_buckets};
HashEntry g_entries[VARIABLES_HASH_ENTRIES];
uint32_t g_entriesUsed;

const uint32_t kElem = 21;  // nvram_Variables_Elem

bool inUse(const variables_record_t& r) { return r.state != -1 && r.name[0] != 0; }

float* signalOf(uint32_t slot) { return &seramSignalPage.variables_signal[slot]; }

bool storeRecord(uint32_t slot) {
  return nvram_dbs_write(kElem, slot, &g_records[slot], sizeof g_records[slot]) == (int)sizeof g_records[slot];
}

bool validName(const char* name) { return name != nullptr && name[0] != 0 && strnlen(name, VARIABLES_NAME_LEN) < VARIABLES_NAME_LEN; }

Descriptor* lookup(const char* name) {
  if (!validName(name)) return nullptr;
  Descriptor* d = (Descriptor*)rynhash_getElement(&g_hash, name);
  if (d && inUse(*d->record) && strcmp(d->record->name, name) == 0) return d;
  // The first entry of the name is stale (its slot was freed): look through the slots.
  for (uint32_t i = 0; i < VARIABLES_SLOTS; i++)
    if (inUse(g_records[i]) && strcmp(g_records[i].name, name) == 0) return &g_desc[i];
  return nullptr;
}

void hashInsert(uint32_t slot) {
  if (g_entriesUsed >= VARIABLES_HASH_ENTRIES) return;  // found by the slot walk instead
  HashEntry& e = g_entries[g_entriesUsed++];
  memcpy(e.name, g_records[slot].name, VARIABLES_NAME_LEN);
  rynhash_addPreAllocElement(&g_hash, &e.entry, e.name, &g_desc[slot]);
}

void addLabel(uint32_t slot) {
  // The label table answers with the first entry of a name, which names this same
  // signal: a second entry would only take memory.
  if (meascalinfo_getInfo(g_records[slot].name) != nullptr) return;
  variables_add2meascalinfo(g_records[slot].name, signalOf(slot));
}

}  // namespace

int variables_ini(void) {
  int repaired = 0;
  memset(g_buckets, 0, sizeof g_buckets);
  g_entriesUsed = 0;
  for (uint32_t i = 0; i < VARIABLES_SLOTS; i++) {
    variables_record_t& r = g_records[i];
    if (nvram_dbs_read(kElem, i, &r, sizeof r) != (int)sizeof r) {
      memset(&r, 0, sizeof r);
      r.state = -1;
      nvram_dbs_write(kElem, i, &r, sizeof r);
      repaired++;
    }
    r.name[VARIABLES_NAME_LEN - 1] = 0;  // a stored name is always terminated here
    g_desc[i] = Descriptor{&r, i, 0};
    *signalOf(i) = r.value;
  }
  if (repaired) syslogx(L2_ERR, "variables_ini: repaired nv %d entries", repaired);
  for (uint32_t i = 0; i < VARIABLES_SLOTS; i++) {
    if (!inUse(g_records[i])) continue;
    hashInsert(i);
    addLabel(i);
  }
  return 1;
}

int variables_register(const char* name) {
  if (name == nullptr || name[0] == 0) return 0;
  if (!validName(name)) {
    syslogx(L2_ERR, "variables_register(): name too long (%d characters at most): %.40s", VARIABLES_NAME_LEN - 1, name);
    return 0;
  }
  if (Descriptor* d = lookup(name)) {
    d->registrations++;
    addLabel(d->slot);
    return 1;
  }
  uint32_t slot = VARIABLES_SLOTS;
  for (uint32_t i = 0; i < VARIABLES_SLOTS && slot == VARIABLES_SLOTS; i++)
    if (!inUse(g_records[i])) slot = i;
  if (slot == VARIABLES_SLOTS) {
    syslogx(L2_ERR, "variables_register(): no more space for variables");
    return 0;
  }
  variables_record_t& r = g_records[slot];
  memset(r.name, 0, sizeof r.name);
  strcpy(r.name, name);
  r.value = 0.0f;
  r.state = 0;
  bool stored = storeRecord(slot);
  hashInsert(slot);
  Descriptor* d = lookup(name);
  if (d == nullptr) {
    syslogx(L2_ERR, "variables_ini: could not create variable %s", name);
    return 0;
  }
  d->registrations++;
  addLabel(slot);
  return stored ? 1 : 0;
}

int variables_getValue(const char* name, float* value) {
  if (value == nullptr) return 0;
  Descriptor* d = lookup(name);
  if (d == nullptr) return 0;
  *value = d->record->value;
  return 1;
}

float* variables_getPointer(const char* name) {
  Descriptor* d = lookup(name);
  return d ? &d->record->value : nullptr;
}

int variables_parseValue(const char* text, float* value) {
  if (text == nullptr || value == nullptr || text[0] == 0) return 0;
  char* end = nullptr;
  errno = 0;
  float v = strtof(text, &end);
  // Overflow gives ERANGE with an infinite value; an underflow (ERANGE with a tiny or
  // zero value) is still a number of the type.
  if (end == text || *end != 0 || !std::isfinite(v)) return 0;
  *value = v;
  return 1;
}

int variables_write(const char* name, float value) {
  Descriptor* d = lookup(name);
  if (d == nullptr) return 0;
  if (!std::isfinite(value)) {
    syslogx(L2_ERR, "variables_write(): %s: value is not a finite number, nothing written", name);
    return 0;
  }
  *signalOf(d->slot) = value;
  d->record->value = value;
  return storeRecord(d->slot) ? 1 : 0;
}

void variables_add2meascalinfo(const char* name, float* signal) {
  meas_addr_t addr = seramConvertAddr2SeramAddr(signal);
  if (addr == 0) return;
  meascalinfo_t e;
  e.pAdr = addr;
  e.dType = 6;
  e.dLength = 1;
  e.bitmask = 0;
  e.sens = 1.0f;
  e.offset = 0.0f;
  meascalinfo_addInfo(name, &e);
}

void variables_registration_complete(void) {
  for (uint32_t i = 0; i < VARIABLES_SLOTS; i++) {
    variables_record_t& r = g_records[i];
    if (!inUse(r)) continue;
    int32_t before = r.state;
    if (g_desc[i].registrations > 0) {
      r.state = 0;
    } else if (r.state >= VARIABLES_MAX_AGE) {
      r.state = -1;  // not registered for too many runs: the slot is free again
    } else {
      r.state++;
    }
    if (r.state != before) storeRecord(i);
  }
}
