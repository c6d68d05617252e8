// NV element store: small persistent records kept twice in the kernel's NV memory.
//
// Every kind of record is an element with a fixed id, size and instance count. The
// store keeps a RAM mirror of each element area and holds every instance as two
// copies, A and B, each with its own CRC-16 and a 16-bit write sequence number. A read
// serves the newer valid copy; a write builds the older copy from the newer one plus
// the new bytes and stores it through the kernel at once, so a write cut short by a
// crash or a power loss leaves the previous value readable in the other copy.
//
// Stored entry of one copy (little-endian, the same in the mirror and in NV memory):
//   u16 CRC (CRC-16/IBM-3740 over the element-size data bytes), u16 sequence number,
//   data padded to a multiple of 4 bytes. Instance i: copy A at 2*i*E, copy B at
//   (2*i+1)*E of the element's area, E = padded size + 4.
// Element areas follow one another in id order in two NV areas: ids 0-22 from NV
// offset 0x10000 (at most 32768 bytes), ids 256-262 from 0x7EC00 (at most 4096 bytes).
//
// An id outside those two ranges reads and writes -1 (logged once) and never reaches
// the tables. A failed store leaves the mirror as it was before the write.
#pragma once

#include <cstddef>
#include <cstdint>

// Descriptor of one element kind.
struct nvram_elem_t {
  uint32_t id;
  uint32_t size;   // bytes of data per instance
  uint32_t count;  // instances
};

#define NVRAM_DBS_SLOTS 30
#define NVRAM_DBS_CLONE_START 0x10000u
#define NVRAM_DBS_CLONE_LIMIT 32768u
#define NVRAM_DBS_NOCLONE_START 0x7EC00u
#define NVRAM_DBS_NOCLONE_LIMIT 4096u

// System calls of the kernel's NV media, eight argument words each.
#define NVRAM_SYSCALL_WRITE 2692          // (mirror pointer, bytes, NV offset, 0...)
#define NVRAM_SYSCALL_MAP 2693            // (mirror pointer, bytes, NV offset, 0...)
#define NVRAM_SYSCALL_WRITE_LOWPRIO 2701  // as 2692, low priority

// The element descriptors, one per id (the offsets of later elements depend on every
// row, also on those no module uses).
extern const nvram_elem_t nvram_LapOutFra_Elem;        // 0
extern const nvram_elem_t nvram_lapStackCnt;           // 1
extern const nvram_elem_t nvram_lapStack;              // 2
extern const nvram_elem_t nvram_lapfunc;               // 3
extern const nvram_elem_t nvram_lapdist;               // 4
extern const nvram_elem_t nvram_lapsegments;           // 5
extern const nvram_elem_t nvram_fuelcons;              // 6
extern const nvram_elem_t nvram_awmadj;                // 7
extern const nvram_elem_t nvram_DispPage_Elem;         // 8
extern const nvram_elem_t nvram_DispBright_Elem;       // 9
extern const nvram_elem_t nvram_Annotation_Elem;       // 10
extern const nvram_elem_t nvram_CARID_WOX_Elem;        // 11
extern const nvram_elem_t nvram_RallyeSequence_Elem;   // 12
extern const nvram_elem_t nvram_RallyeSwitch_Elem;     // 13
extern const nvram_elem_t nvram_toggle_Elem;           // 14
extern const nvram_elem_t nvram_DispBright_Duty_Elem;  // 15
extern const nvram_elem_t nvram_DispBright_Freq_Elem;  // 16
extern const nvram_elem_t nvram_DispPageSet_Elem;      // 17
extern const nvram_elem_t nvram_GpsTrackDet_Elem;      // 18
extern const nvram_elem_t nvram_GpsModule_Elem;        // 19
extern const nvram_elem_t nvram_pin_cfg;               // 20
extern const nvram_elem_t nvram_Variables_Elem;        // 21
extern const nvram_elem_t nvram_laplength;             // 22
extern const nvram_elem_t nvram_error_mgr;             // 256
extern const nvram_elem_t nvram_error_mgr_id;          // 257
extern const nvram_elem_t nvram_BootCnt_Elem;          // 258
extern const nvram_elem_t nvram_hst_stream_ids;        // 259
extern const nvram_elem_t nvram_FTest_Elem;            // 260
extern const nvram_elem_t nvram_LapOutFra_AbsLapCnt;   // 261
extern const nvram_elem_t nvram_AwmTime_Elem;          // 262

extern const nvram_elem_t* const nvramElemsClone[23];
extern const nvram_elem_t* const nvramElemsNoClone[7];

// 1 on success, 0 on failure. Calling it again drops the mirrors and reloads them
// from NV memory (what a restart of the process does).
int nvram_dbs_init(void);

// Copies instance `index` of element `id` from its newer valid copy: the number of
// bytes copied (length cut to the element size); 0 for a null buffer when a valid
// copy exists; -1 for an unknown id, an index out of range, no valid copy, or before
// initialisation.
int nvram_dbs_read(uint32_t id, uint32_t index, void* buffer, uint32_t length);

// Writes instance `index` and stores it with the high-priority NV write: the number
// of bytes written (cut to the element size); 0 for a null data pointer, a failed
// store or before initialisation; -1 for an unknown id or an index out of range.
int nvram_dbs_write(uint32_t id, uint32_t index, const void* data, uint32_t length);
// The same with the low-priority NV write.
int nvram_dbs_write_lowprio(uint32_t id, uint32_t index, const void* data, uint32_t length);
// As nvram_dbs_write and nvram_dbs_write_lowprio, but when the newer valid copy already
// holds these bytes nothing is stored (the copies and sequence numbers stay as they
// are) and the length is returned: for values written again whether or not they
// changed (at every start, every second).
int nvram_dbs_update(uint32_t id, uint32_t index, const void* data, uint32_t length);
int nvram_dbs_update_lowprio(uint32_t id, uint32_t index, const void* data, uint32_t length);

// ---------------------------------------------------------------- inspection
// Slot of an id (0-29), or -1 for an id outside the table.
int nvram_dbs_slot(uint32_t id);
// NV offset of an element's area as laid out by the initialisation, or -1.
long nvram_dbs_nvOffset(uint32_t id);
// Entry length E of an element (padded size + 4), or 0 for an unknown id.
uint32_t nvram_dbs_entryLen(uint32_t id);
// Sequence number of copy 0 (A) or 1 (B) of an instance and whether its CRC holds;
// 1 when the copy exists, else 0.
int nvram_dbs_copyInfo(uint32_t id, uint32_t index, int copy, uint16_t* seq, int* valid);
// Back to the uninitialised state, with the once-per-run message latches reset
// (for tests).
void nvram_dbs_reset(void);
