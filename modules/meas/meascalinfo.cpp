// Label table (see meascalinfo.h).
#include "modules/meas/meascalinfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/syslog/syslog.h"
#include "modules/time/time_util.h"

// Keeps one global hash table that maps label names to their measurement records. Initialisation
// creates the table and links the generated rows into it; further labels join later, either as
// heap copies or in storage the caller provides. Lookups and additions fail with a null pointer
// while no table exists, so initialisation, or setting the root pointer, has to come first.
#define L2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define L2_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

rynhash_table_t* meascalinfo_rynhashtabRootPtr = nullptr;

uint32_t meascalinfo_createTable(rynhash_table_t* table) {
  // The three generated arrays run in parallel: index i must mean the same label in each of them.
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    rynhash_addPreAllocElement(table, &preAllocHashTabEntries[i], labelNames[i], &allmeascalinfo[i]);
  return meascalinfo_genRowCount;
}

int meascalinfo_init(void) {
  // A table that is already set is kept, so repeated calls add to it instead of dropping its
  // labels.
  if (meascalinfo_rynhashtabRootPtr == nullptr) meascalinfo_rynhashtabRootPtr = rynhash_createTable(12);
  if (meascalinfo_rynhashtabRootPtr == nullptr) {
    syslogx(L2_ERR, "meascalinfo_init: Initialisation Failed");
    return 0;
  }
  // The pre-allocated entries can be in one chain only: register the rows once.
  static bool rowsRegistered = false;
  uint64_t t0 = time_get_time_ms();
  // A repeated call registers nothing but still logs the full row count.
  uint32_t rows = meascalinfo_genRowCount;
  if (!rowsRegistered) {
    rows = meascalinfo_createTable(meascalinfo_rynhashtabRootPtr);
    rowsRegistered = true;
  }
  // Looking up a mandatory label also shows that the registration above has worked.
  if (meascalinfo_getInfo("EPKID") == nullptr) {
    syslogx(L2_ERR, "meascalinfo_init: Consitency check of info table failed. Missing mandatory EPKID.");
    return 0;
  }
  syslogx(L2_INFO, "meascalinfo_init: Initialisation of %d values done in %dms.", (int)rows,
          (int)(time_get_time_ms() - t0));
  return 1;
}

meascalinfo_t* meascalinfo_getInfo(const char* name) {
  if (meascalinfo_rynhashtabRootPtr == nullptr || name == nullptr) return nullptr;
  return (meascalinfo_t*)rynhash_getElement(meascalinfo_rynhashtabRootPtr, name);
}

meascalinfo_t* meascalinfo_addInfo(const char* name, const meascalinfo_t* entry) {
  if (name == nullptr || entry == nullptr) return nullptr;
  meascalinfo_t* copy = (meascalinfo_t*)malloc(sizeof *copy);
  if (copy == nullptr) {
    syslogx(L2_ERR, "meascalinfo_addInfo: Failed to add Element, no memory");
    return nullptr;
  }
  *copy = *entry;
  char* nameCopy = strdup(name);
  if (nameCopy == nullptr) {
    free(copy);
    syslogx(L2_ERR, "meascalinfo_addInfo: Failed to add Element, no memory(2)");
    return nullptr;
  }
  // A missing table takes the same path as a failed insertion, so both copies are freed either
  // way.
  if (meascalinfo_rynhashtabRootPtr == nullptr ||
      !rynhash_addElement(meascalinfo_rynhashtabRootPtr, nameCopy, copy)) {
    free(nameCopy);
    free(copy);
    syslogx(L2_ERR, "meascalinfo_addInfo: Failed to add Element");
    return nullptr;
  }
  // The table copied the name into its own entry.
  free(nameCopy);
  // The record stays allocated on success, and the caller gets the pointer that was put into the
  // table, so it must not free it.
  return copy;
}

meascalinfo_t* meascalinfo_addInfoPreAlloc(rynhash_entry_t* hashEntry, const char* name, meascalinfo_t* entry) {
  // Nothing is copied here: hashEntry and entry are the caller's storage and have to outlive their
  // use in the table.
  if (meascalinfo_rynhashtabRootPtr == nullptr ||
      !rynhash_addPreAllocElement(meascalinfo_rynhashtabRootPtr, hashEntry, name, entry)) {
    syslogx(L2_ERR, "meascalinfo_addInfo: Failed to add Element");
    return nullptr;
  }
  return entry;
}

uint32_t getSizeofType(uint32_t dType) {
  // Indexed by dType: 3 gives 2 bytes, 7 and above give 0. These are not the CONV_ codes of
  // conv.h, where 2 is a one-byte type.
  static const uint8_t sizes[] = {1, 1, 2, 2, 4, 4, 4};
  return dType < sizeof sizes ? sizes[dType] : 0;
}

void meascalinfo_printInfo(const char* name) {
  const meascalinfo_t* e = meascalinfo_getInfo(name);
  if (e == nullptr) {
    printf("Error: Element not found\n");
    return;
  }
  printf("pAdr=0x%x\n", e->pAdr);
  printf("dType=0x%x\n", e->dType);
  printf("dLength=0x%x\n", e->dLength);
  printf("bitmask=0x%x\n", e->bitmask);
  printf("sens=%f\n", (double)e->sens);
  printf("offset=%f\n", (double)e->offset);
}

void meascalinfo_printStat(void) {
  if (meascalinfo_rynhashtabRootPtr) rynhash_printStat(meascalinfo_rynhashtabRootPtr);
}
