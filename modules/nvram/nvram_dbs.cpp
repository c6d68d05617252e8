// NV element store (see nvram_dbs.h for the layout and the copy rules).
#include "modules/nvram/nvram_dbs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/syslog/syslog.h"
#include "modules/util/checksum.h"
#include "platform/kernel/kernel.h"

// Keeps each entry of an NV element twice, as copies A and B, and serves reads from a RAM mirror
// of the NV area. Initialisation lays the elements out one after another in two regions and loads
// their mirrors; until it has succeeded, reads and writes are refused. A read takes the newer copy
// whose CRC is right. A write replaces the other copy in the mirror, passes it to the kernel and
// puts the old bytes back if that fails, so the last good copy stays untouched.
#define NV_ERR (SYSLOG_LOCAL2 + SYSLOG_ERR)
#define NV_CRIT (SYSLOG_LOCAL2 + SYSLOG_CRIT)
#define NV_DEBUG (SYSLOG_LOCAL2 + SYSLOG_DEBUG)

// Each element is given as id, data bytes per entry and number of entries. Offsets in NV memory
// are summed up in id order, so changing a size or count moves every later element of the same
// region away from its stored data.
const nvram_elem_t nvram_LapOutFra_Elem = {0, 6, 2};
const nvram_elem_t nvram_lapStackCnt = {1, 4, 1};
const nvram_elem_t nvram_lapStack = {2, 6, 256};
const nvram_elem_t nvram_lapfunc = {3, 20, 1};
const nvram_elem_t nvram_lapdist = {4, 4, 1};
const nvram_elem_t nvram_lapsegments = {5, 8, 100};
const nvram_elem_t nvram_fuelcons = {6, 8, 1};
const nvram_elem_t nvram_awmadj = {7, 32, 256};
const nvram_elem_t nvram_DispPage_Elem = {8, 1, 1};
const nvram_elem_t nvram_DispBright_Elem = {9, 1, 1};
const nvram_elem_t nvram_Annotation_Elem = {10, 256, 1};
const nvram_elem_t nvram_CARID_WOX_Elem = {11, 32, 1};
const nvram_elem_t nvram_RallyeSequence_Elem = {12, 1, 1};
const nvram_elem_t nvram_RallyeSwitch_Elem = {13, 1, 1};
const nvram_elem_t nvram_toggle_Elem = {14, 1, 4};
const nvram_elem_t nvram_DispBright_Duty_Elem = {15, 4, 1};
const nvram_elem_t nvram_DispBright_Freq_Elem = {16, 4, 1};
const nvram_elem_t nvram_DispPageSet_Elem = {17, 1, 16};
const nvram_elem_t nvram_GpsTrackDet_Elem = {18, 4, 1};
const nvram_elem_t nvram_GpsModule_Elem = {19, 8, 10};
const nvram_elem_t nvram_pin_cfg = {20, 0, 0};
const nvram_elem_t nvram_Variables_Elem = {21, 40, 32};
const nvram_elem_t nvram_laplength = {22, 4, 1};
const nvram_elem_t nvram_error_mgr = {256, 20, 20};
const nvram_elem_t nvram_error_mgr_id = {257, 64, 1};
const nvram_elem_t nvram_BootCnt_Elem = {258, 4, 1};
const nvram_elem_t nvram_hst_stream_ids = {259, 1, 2};
const nvram_elem_t nvram_FTest_Elem = {260, 4, 1};
const nvram_elem_t nvram_LapOutFra_AbsLapCnt = {261, 2, 1};
const nvram_elem_t nvram_AwmTime_Elem = {262, 20, 10};

// The position in this array is the slot number and must equal the id; in nvramElemsNoClone it is
// the id minus 256.
const nvram_elem_t* const nvramElemsClone[23] = {
    &nvram_LapOutFra_Elem,       &nvram_lapStackCnt,          &nvram_lapStack,
    &nvram_lapfunc,              &nvram_lapdist,              &nvram_lapsegments,
    &nvram_fuelcons,             &nvram_awmadj,               &nvram_DispPage_Elem,
    &nvram_DispBright_Elem,      &nvram_Annotation_Elem,      &nvram_CARID_WOX_Elem,
    &nvram_RallyeSequence_Elem,  &nvram_RallyeSwitch_Elem,    &nvram_toggle_Elem,
    &nvram_DispBright_Duty_Elem, &nvram_DispBright_Freq_Elem, &nvram_DispPageSet_Elem,
    &nvram_GpsTrackDet_Elem,     &nvram_GpsModule_Elem,       &nvram_pin_cfg,
    &nvram_Variables_Elem,       &nvram_laplength};
const nvram_elem_t* const nvramElemsNoClone[7] = {
    &nvram_error_mgr,      &nvram_error_mgr_id,        &nvram_BootCnt_Elem, &nvram_hst_stream_ids,
    &nvram_FTest_Elem,     &nvram_LapOutFra_AbsLapCnt, &nvram_AwmTime_Elem};

// Run-time state of one slot, filled by initArea. elem is null until then, and mirror stays null
// for an element without data, such as id 20.
struct nvram_intern_t {
  uint8_t* mirror;  // element area, 2 * E * count bytes
  uint32_t nvOffset;
  const nvram_elem_t* elem;
};

static nvram_intern_t nvramInterns[NVRAM_DBS_SLOTS];
static volatile int nvramInitDone;
// Once-per-run message latches.
static uint8_t latchWriteLen, latchWriteIndex, latchReadLen, latchRead, latchBadId;
// Logs an error the first time its latch is found clear.
#define NV_LOG_ONCE(latch, ...)     \
  do {                              \
    if (!(latch)) {                 \
      (latch) = 1;                  \
      syslogx(NV_ERR, __VA_ARGS__); \
    }                               \
  } while (0)

// Data rounded up to a multiple of 4, plus 4 bytes for CRC and sequence number: size 6 gives 8 + 4
// = 12, size 40 gives 44.
static inline uint32_t entryLen(const nvram_elem_t* e) { return ((e->size + 3u) & ~3u) + 4u; }
// Header fields are stored low byte first, whatever the byte order of the processor.
static inline uint16_t getU16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// Ids 0 to 22 are their own slots; 256 to 262 follow as 23 to 29. Other ids give -1.
int nvram_dbs_slot(uint32_t id) {
  if (id <= 22) return (int)id;
  if (id >= 256 && id <= 262) return (int)(id - 233);
  return -1;
}

static int slotOrLog(uint32_t id, const char* op) {
  int slot = nvram_dbs_slot(id);
  if (slot < 0) NV_LOG_ONCE(latchBadId, "%s: WOX unknown element id %u", op, (unsigned)id);
  return slot;
}

// Copies A and B of an entry lie side by side. For element 21, index 3, copy B starts at (2 * 3 +
// 1) * 44 = 308. The caller must have checked index against count.
static uint8_t* copyPtr(const nvram_intern_t* in, uint32_t index, int copy) {
  return in->mirror + (size_t)(2u * index + (uint32_t)copy) * entryLen(in->elem);
}

// The CRC covers the data bytes only, not the sequence number or the padding; writeInstance must
// compute it over the same range.
static bool copyValid(const nvram_intern_t* in, const uint8_t* entry) {
  return getU16(entry) == crc16_ccitt(entry + 4, in->elem->size);
}

// The newer valid copy (0 = A, 1 = B, -1 = none), and the copy a write goes to with
// its sequence number.
static int chooseCopy(const nvram_intern_t* in, uint32_t index, int* target, uint16_t* seq) {
  uint8_t* a = copyPtr(in, index, 0);
  uint8_t* b = copyPtr(in, index, 1);
  bool va = copyValid(in, a), vb = copyValid(in, b);
  uint16_t sa = getU16(a + 2), sb = getU16(b + 2);
  if (!va && !vb) {
    *target = 0;
    *seq = 0;
    // With no valid copy the first write goes to A with number 0, the next to B with 1, then to A
    // with 2.
    return -1;
  }
  // The signed 16-bit difference keeps the order right when the number wraps: sa = 0 and sb =
  // 65535 differ by 1, so A is newer. Equal numbers also choose A.
  if (va && (!vb || (int16_t)(uint16_t)(sa - sb) >= 0)) {
    *target = 1;
    *seq = (uint16_t)(sa + 1);
    return 0;
  }
  *target = 0;
  *seq = (uint16_t)(sb + 1);
  return 1;
}

int nvram_dbs_read(uint32_t id, uint32_t index, void* buffer, uint32_t length) {
  int slot = slotOrLog(id, "nvram_dbs_read");
  if (slot < 0) return -1;
  if (!nvramInitDone) {
    SYSLOGX_FLOOD(NV_ERR, "nvram_dbs_read: request rejected init not done, id %d idx %d", slot, (int)index);
    return -1;
  }
  nvram_intern_t* in = &nvramInterns[slot];
  if (length > in->elem->size) {
    NV_LOG_ONCE(latchReadLen, "nvram_dbs_read: WOX requested more bytes than allowed");
    length = in->elem->size;
  }
  // This also turns away elements with count 0, which have no mirror, before any copy is looked
  // at.
  if (index >= in->elem->count) {
    NV_LOG_ONCE(latchRead, "nvram_get_mirror_ptr_read: WOX index too high");
    return -1;
  }
  int target;
  uint16_t seq;
  int newer = chooseCopy(in, index, &target, &seq);
  if (newer < 0) {
    NV_LOG_ONCE(latchRead, "nvram_get_mirror_ptr_read: WOX mirror id %d index %d could not be determined, CRC failed",
                slot, (int)index);
    return -1;
  }
  // A null buffer only asks whether a valid copy exists: 0 if so, -1 if not.
  if (buffer == nullptr) return 0;
  memcpy(buffer, copyPtr(in, index, newer) + 4, length);
  return (int)length;
}

// onlyChanged: a write whose bytes the newer valid copy already holds stores nothing.
static int writeInstance(uint32_t id, uint32_t index, const void* data, uint32_t length, int syscallNum,
                         bool onlyChanged) {
  int slot = slotOrLog(id, "nvram_dbs_write");
  // Returns -1 for an unknown id or a bad index, and 0 before initialisation, for null data or
  // when the kernel call fails. Otherwise it returns the bytes taken, which may be fewer than
  // asked: 50 bytes for a 40-byte element give 40.
  if (slot < 0) return -1;
  if (!nvramInitDone) {
    SYSLOGX_FLOOD(NV_ERR, "nvram_dbs_write: request rejected init not done, id %d idx %d", slot, (int)index);
    return 0;
  }
  nvram_intern_t* in = &nvramInterns[slot];
  const uint32_t size = in->elem->size;
  if (length > size) {
    NV_LOG_ONCE(latchWriteLen, "nvram_dbs_write: WOX try to write more bytes than allowed");
    length = size;
  }
  if (index >= in->elem->count) {
    NV_LOG_ONCE(latchWriteIndex, "nvram_get_mirror_ptr_write: WOX index too high");
    return -1;
  }
  int target;
  uint16_t seq;
  int newer = chooseCopy(in, index, &target, &seq);
  if (data == nullptr) return 0;
  // Only the bytes passed in are compared, so a short update ignores the rest of the entry.
  // Without a valid copy the data is stored even if it matches the mirror.
  if (onlyChanged && newer >= 0 && memcmp(copyPtr(in, index, newer) + 4, data, length) == 0) return (int)length;

  uint8_t* entry = copyPtr(in, index, target);
  // Padding is left out: an element of size 6 stores 10 bytes of its 12-byte entry. An element
  // above 256 bytes would need a larger saved buffer.
  const uint32_t stored = 4u + size;  // CRC, sequence number and all data bytes
  uint8_t saved[4 + 256];             // largest element is 256 bytes
  memcpy(saved, entry, stored);

  // The new instance is the newer copy with the written bytes laid over it, so a
  // short write never revives the stale tail of the older copy.
  if (newer >= 0)
    memcpy(entry + 4, copyPtr(in, index, newer) + 4, size);
  else
    memset(entry + 4, 0, size);
  memcpy(entry + 4, data, length);
  putU16(entry + 2, seq);
  // The CRC comes last because it must cover the merged data, including bytes a short write did
  // not supply.
  putU16(entry, crc16_ccitt(entry + 4, size));

  // The mirror has the same layout as the NV area, so the entry's distance from the mirror's start
  // is also its distance from nvOffset.
  long rc = kernelSyscall((kword_t)entry, (kword_t)stored, (kword_t)(in->nvOffset + (uint32_t)(entry - in->mirror)),
                          0, 0, 0, 0, 0, syscallNum);
  if (rc != 0) {
    // Keep the mirror equal to what NV memory is known to hold: the failed copy stays
    // the older one, and the next write goes to it again instead of to the only good
    // copy.
    memcpy(entry, saved, stored);
    return 0;
  }
  return (int)length;
}

int nvram_dbs_write(uint32_t id, uint32_t index, const void* data, uint32_t length) {
  return writeInstance(id, index, data, length, NVRAM_SYSCALL_WRITE, false);
}

int nvram_dbs_write_lowprio(uint32_t id, uint32_t index, const void* data, uint32_t length) {
  return writeInstance(id, index, data, length, NVRAM_SYSCALL_WRITE_LOWPRIO, false);
}

int nvram_dbs_update(uint32_t id, uint32_t index, const void* data, uint32_t length) {
  return writeInstance(id, index, data, length, NVRAM_SYSCALL_WRITE, true);
}

int nvram_dbs_update_lowprio(uint32_t id, uint32_t index, const void* data, uint32_t length) {
  return writeInstance(id, index, data, length, NVRAM_SYSCALL_WRITE_LOWPRIO, true);
}

static void freeMirrors(void) {
  for (auto& in : nvramInterns) {
    free(in.mirror);
    in = nvram_intern_t{};
  }
}

static int initArea(const nvram_elem_t* const* elems, int n, int firstSlot, uint32_t firstId, uint32_t start,
                    uint32_t limit, const char* exceededFmt, uint32_t* total) {
  uint32_t running = 0;
  for (int k = 0; k < n; k++) {
    const nvram_elem_t* e = elems[k];
    uint32_t expected = firstId + (uint32_t)k;
    // A wrong id is only logged; the element still gets the slot of its position.
    if (e->id != expected) syslogx(NV_ERR, "nvram_dbs_init: WOX wrong id %d, expected %d", (int)expected, (int)e->id);
    uint64_t areaLen = (uint64_t)2u * entryLen(e) * e->count;
    if (e->size == 0 || e->count == 0) areaLen = 0;
    // areaLen is 64 bits wide, so the sum cannot wrap past the limit check.
    if (running + areaLen > limit) {
      syslogx(NV_CRIT, exceededFmt, (int)e->id);
      return 0;
    }
    nvram_intern_t* in = &nvramInterns[firstSlot + k];
    // Set for empty elements too, because read and write look at elem->count before they reject
    // the index.
    in->elem = e;
    in->nvOffset = start + running;
    running += (uint32_t)areaLen;
    if (areaLen == 0) continue;
    in->mirror = (uint8_t*)calloc(1, (size_t)areaLen);
    if (in->mirror == nullptr) {
      syslogx(NV_ERR, "nvram_dbs_init: WOX out of memory");
      return 0;
    }
    // A read that fails leaves a zeroed mirror, whose copies fail their CRC and read as
    // missing; but a medium that is not there at all (ENODEV) is no store to start on.
    errno = 0;
    // Clearing errno first keeps an ENODEV left by an earlier call from failing the start.
    if (kernelSyscall((kword_t)in->mirror, (kword_t)areaLen, (kword_t)in->nvOffset, 0, 0, 0, 0, 0,
                      NVRAM_SYSCALL_MAP) != 0 &&
        errno == ENODEV) {
      syslogx(NV_ERR, "nvram_dbs_init: WOX NV medium cannot be opened");
      return 0;
    }
  }
  *total = running;
  return 1;
}

int nvram_dbs_init(void) {
  // The flag drops before the mirrors are freed and rises only after both regions are loaded. A
  // failure in either frees everything, so a half-loaded store is never served. Calling this again
  // rereads NV memory.
  nvramInitDone = 0;
  freeMirrors();
  uint32_t clone = 0, noClone = 0;
  if (!initArea(nvramElemsClone, 23, 0, 0, NVRAM_DBS_CLONE_START, NVRAM_DBS_CLONE_LIMIT,
                "nvram_dbs_init WOX with element %d the assigned nvram size is exceeded!", &clone) ||
      !initArea(nvramElemsNoClone, 7, 23, 256, NVRAM_DBS_NOCLONE_START, NVRAM_DBS_NOCLONE_LIMIT,
                "nvram_dbs_init with element %d the assigned nvram size is exceeded!", &noClone)) {
    freeMirrors();
    return 0;
  }
  nvramInitDone = 1;
  syslogx(NV_DEBUG, "nvram_dbs_init: used space for WOX NV doublestore clone: %d (%d), no clone: %d (%d)", (int)clone,
          (int)NVRAM_DBS_CLONE_LIMIT, (int)noClone, (int)NVRAM_DBS_NOCLONE_LIMIT);
  return 1;
}

// Gives -1 until an initialisation has placed the element. An empty element reports the same
// offset as its successor.
long nvram_dbs_nvOffset(uint32_t id) {
  int slot = nvram_dbs_slot(id);
  if (slot < 0 || nvramInterns[slot].elem == nullptr) return -1;
  return (long)nvramInterns[slot].nvOffset;
}

// Taken from the constant tables, so it also works before initialisation.
uint32_t nvram_dbs_entryLen(uint32_t id) {
  int slot = nvram_dbs_slot(id);
  if (slot < 0) return 0;
  const nvram_elem_t* e = slot < 23 ? nvramElemsClone[slot] : nvramElemsNoClone[slot - 23];
  return entryLen(e);
}

// Reports one copy as it stands, without choosing the newer. seq is filled in even if the CRC is
// wrong; either output pointer may be null.
int nvram_dbs_copyInfo(uint32_t id, uint32_t index, int copy, uint16_t* seq, int* valid) {
  int slot = nvram_dbs_slot(id);
  if (slot < 0 || !nvramInitDone || (copy != 0 && copy != 1)) return 0;
  nvram_intern_t* in = &nvramInterns[slot];
  if (in->mirror == nullptr || index >= in->elem->count) return 0;
  const uint8_t* entry = copyPtr(in, index, copy);
  if (seq) *seq = getU16(entry + 2);
  if (valid) *valid = copyValid(in, entry) ? 1 : 0;
  return 1;
}

// Unlike nvram_dbs_init, this also clears the latches, so each once-only message can appear again.
void nvram_dbs_reset(void) {
  nvramInitDone = 0;
  freeMirrors();
  latchWriteLen = latchWriteIndex = latchReadLen = latchRead = latchBadId = 0;
}
