// Magic-number handles: see magic_number.h.
#include "modules/util/magic_number.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "modules/syslog/syslog.h"
#include "modules/util/boot_count.h"

// Hands out, checks and retires handles backed by a table of four-byte slots. A slot goes from
// free to in use, then through held back to free, or straight back to free with the no-timeout
// delete. Held slots advance only when garbage collection is called. The totals inUse and held
// follow these changes under the mutex and decide whether another handle can be given out.
#define MAGIC_LOG (SYSLOG_LOCAL2 + SYSLOG_ERR)

namespace {

std::once_flag gBootOnce;
uint8_t gBootByte;

uint8_t bootByte() {
  // Tasks may race for the first call; the boot count is still read once, and all tables share the
  // byte.
  std::call_once(gBootOnce, [] { gBootByte = (uint8_t)(boot_count_get() & 0xFF); });
  return gBootByte;
}

bool lock(magicNumberMem_t* mem, const char* fn) {
  if (semTake(mem->mutex, WAIT_FOREVER) == OK) return true;
  syslogx(MAGIC_LOG, "%s(): Error acquiring semaphore %s", fn, rtosErrnoText(errno));
  return false;
}

void unlock(magicNumberMem_t* mem) { semGive(mem->mutex); }

// Index of a valid handle, or 0. Called with the mutex held.
uint32_t validIndex(const magicNumberMem_t* mem, magicNumber_t magic) {
  // Handle 0x31020005 asks for slot 5 with generation 2 and boot byte 0x31.
  uint32_t idx = magic & 0xFFFFu;
  if (idx == 0 || idx > mem->mask) return 0;
  magicNumberSlot_t want = mem->slotTemplate;
  want.generation = (uint8_t)(magic >> 16);
  want.boot = (uint8_t)(magic >> 24);
  // One compare covers all four bytes. The template supplies hold 0 and the in-use state, so a
  // held or free slot is refused even if generation and boot byte match.
  return std::memcmp(&mem->slots[idx], &want, sizeof want) == 0 ? idx : 0;
}

}  // namespace

magicNumberMem_t* magicNumber_createMem(uint32_t slotCount, uint32_t holdRounds) {
  // The index of a handle is 16 bits and the slot is found by masking: only powers of
  // two up to 65536 keep every index inside the table.
  if (slotCount < 2 || slotCount > MAGIC_NUMBER_SLOTS || (slotCount & (slotCount - 1)) != 0) {
    syslogx(MAGIC_LOG, "magicNumber_createMem(): slot count %u not supported", (unsigned)slotCount);
    return nullptr;
  }
  size_t size = offsetof(magicNumberMem_t, slots) + (size_t)slotCount * sizeof(magicNumberSlot_t);
  // The zero fill makes every slot MAGIC_SLOT_FREE and both totals 0.
  magicNumberMem_t* mem = (magicNumberMem_t*)std::calloc(1, size);
  if (!mem) return nullptr;
  (void)bootByte();
  mem->holdRounds = holdRounds > 255 ? 255 : holdRounds;  // the slot's hold counter is a byte
  mem->mask = slotCount - 1;
  mem->slotCount = slotCount;
  mem->counter = 1;
  mem->slotTemplate.hold = 0;
  mem->slotTemplate.state = MAGIC_SLOT_IN_USE;
  mem->slotTemplate.generation = 0;
  mem->slotTemplate.boot = 0;
  mem->mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (!mem->mutex) syslogx(MAGIC_LOG, "magicNumber_createMem() semMCreate magic failed");
  return mem;
}

magicNumber_t magicNumber_getNewMagic(magicNumberMem_t* mem) {
  if (!mem || !lock(mem, "magicNumber_getNewMagic")) return 0;
  magicNumber_t magic = 0;
  // Slot 0 is never handed out and one further slot always stays free.
  if (mem->inUse + mem->held + 1 < mem->slotCount - 1) {
    // The limit above guarantees a free slot besides slot 0, so this search ends. With 8 slots at
    // most 6 are in use or held together.
    uint32_t idx;
    while ((idx = mem->counter & mem->mask) == 0 || mem->slots[idx].state != MAGIC_SLOT_FREE) mem->counter++;
    uint8_t boot = bootByte();
    magicNumberSlot_t& s = mem->slots[idx];
    s.hold = 0;
    s.state = MAGIC_SLOT_IN_USE;
    s.generation = (uint8_t)(mem->counter >> 16);
    s.boot = boot;
    magic = (mem->counter & 0x00FFFFFFu) | ((uint32_t)boot << 24);
    mem->inUse++;
    // Steps past the slot just taken, so the next search begins behind it.
    mem->counter++;
  }
  unlock(mem);
  return magic;
}

int32_t magicNumber_magic2index(magicNumberMem_t* mem, magicNumber_t magic) {
  if (!mem || !lock(mem, "magicNumber_magic2index")) return -1;
  uint32_t idx = validIndex(mem, magic);
  // The answer holds only for the moment of the check: once the mutex is released, another task
  // can delete the handle.
  unlock(mem);
  return idx ? (int32_t)idx : -1;
}

int32_t magicNumber_deleteMagic(magicNumberMem_t* mem, magicNumber_t magic) {
  if (!mem || magic == 0) return 0;
  if (!lock(mem, "magicNumber_deleteMagic")) return -1;
  uint32_t idx = validIndex(mem, magic);
  if (idx) {
    mem->slots[idx].hold = (uint8_t)mem->holdRounds;
    // The changed state makes a second delete of the same handle return 0, so the totals are
    // adjusted once.
    mem->slots[idx].state = MAGIC_SLOT_HELD;
    mem->inUse--;
    mem->held++;
  }
  unlock(mem);
  return idx ? 1 : 0;
}

int32_t magicNumber_deleteMagic_noTimeout(magicNumberMem_t* mem, magicNumber_t magic) {
  if (!mem || magic == 0) return 0;
  if (!lock(mem, "magicNumber_deleteMagic_noTimeout")) return -1;
  uint32_t idx = validIndex(mem, magic);
  if (idx) {
    mem->slots[idx].hold = 0;
    mem->slots[idx].state = MAGIC_SLOT_FREE;
    mem->inUse--;
  }
  unlock(mem);
  return idx ? 1 : 0;
}

void magicNumber_garbageCollection(magicNumberMem_t* mem) {
  if (!mem || !lock(mem, "magicNumber_garbageCollection")) return;
  // Counting down the held slots ends the walk early, once the last of them has been seen.
  uint32_t toVisit = mem->held;
  uint32_t idx = mem->counter & mem->mask;
  for (uint32_t step = 0; step < mem->slotCount && toVisit > 0; step++, idx = (idx - 1) & mem->mask) {
    magicNumberSlot_t& s = mem->slots[idx];
    if (s.state != MAGIC_SLOT_HELD) continue;
    toVisit--;
    // A slot is freed in the round after its count reaches 0: a hold of 2 goes to 1, then 0, and
    // the third round frees it.
    if (s.hold == 0) {
      s.state = MAGIC_SLOT_FREE;
      mem->held--;
    } else {
      s.hold--;
    }
  }
  unlock(mem);
}
