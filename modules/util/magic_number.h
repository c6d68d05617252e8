// Magic-number handles: 32-bit names for objects shared across tasks and nodes.
//
// A handle is (boot byte << 24) | (generation << 16) | slot index. Users keep their
// objects in an array indexed by the slot index and hand out the handle instead of a
// pointer; every use turns the handle back into the index, which succeeds only while
// the slot is in use with the same generation and boot byte. So a handle that
// outlived its object, or one from before the last restart (another low byte of the
// boot counter), is refused instead of reaching whatever took the slot since.
//
// A released slot is held for a number of garbage-collection rounds before it can be
// handed out again, so late references from other nodes meet a blocked slot. The
// running counter walks forward through the slots, which also spreads reuse.
// Every operation runs under the table's mutex.
#pragma once

#include <cstdint>

#include "platform/rtos/rtos.h"

typedef uint32_t magicNumber_t;

#define MAGIC_SLOT_FREE 0
#define MAGIC_SLOT_IN_USE 1
#define MAGIC_SLOT_HELD 2

typedef struct {
  uint8_t hold;        // rounds left while held
  uint8_t state;       // MAGIC_SLOT_*
  uint8_t generation;  // bits 16-23 of the counter when handed out
  uint8_t boot;        // low byte of the boot count
} magicNumberSlot_t;

typedef struct {
  uint32_t inUse;
  uint32_t held;
  uint32_t holdRounds;
  uint32_t mask;       // slotCount - 1
  uint32_t slotCount;
  uint32_t counter;    // running counter, starts at 1
  magicNumberSlot_t slotTemplate;
  SEM_ID mutex;
  magicNumberSlot_t slots[1];  // slotCount entries
} magicNumberMem_t;

#define MAGIC_NUMBER_SLOTS 65536u
#define MAGIC_NUMBER_HOLD_ROUNDS 240u

// slotCount: a power of two from 2 to 65536 (the handle has a 16-bit index); null
// otherwise or when memory runs out. A table whose mutex could not be made is
// returned all the same and fails every later operation.
magicNumberMem_t* magicNumber_createMem(uint32_t slotCount, uint32_t holdRounds);
magicNumber_t magicNumber_getNewMagic(magicNumberMem_t* mem);                    // 0: none
int32_t magicNumber_magic2index(magicNumberMem_t* mem, magicNumber_t magic);      // -1: invalid
int32_t magicNumber_deleteMagic(magicNumberMem_t* mem, magicNumber_t magic);      // 1, 0, -1
int32_t magicNumber_deleteMagic_noTimeout(magicNumberMem_t* mem, magicNumber_t magic);
void magicNumber_garbageCollection(magicNumberMem_t* mem);  // one hold round
