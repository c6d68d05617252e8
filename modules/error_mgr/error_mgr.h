// Error memory: the diagnostic faults that users and PC tools see.
//
// A fault is a pair of indexes into two text tables, the path (where: a channel, a
// supply, a function) and the type (what). The memory holds 20 entries, one per path,
// in the order of their first activation; a 21st path drops the oldest. Each entry
// keeps its set count, the time of its last activation and its active duration. Sets
// and clears are forwarded to the event logging, the entries are published as signals
// every 100 ms (with rotating signals for a display that shows one fault at a time),
// written to NV element 256 a second after they changed, and restored at start only
// when NV element 257 names the running calibration data set (EPK); restored entries
// are inactive until their module sets them again.
//
// Indexes of 510 or more are not looked up: the arguments are then the codes
// themselves, nothing is sent and no text exists. A type index from 48 to 509 has no
// row; such a set is refused (logged) and makes no entry.
#pragma once

#include <cstddef>
#include <cstdint>

#define ERROR_MGR_ENTRIES 20
#define ERROR_MGR_PATH_ROWS 511
#define ERROR_MGR_TYPE_ROWS 48
#define ERROR_MGR_RAW_INDEX 510  // indexes from here on are raw codes
#define ERROR_MGR_NV_ENTRIES 256
#define ERROR_MGR_NV_ID 257
#define ERROR_MGR_ID_LEN 64

#define ERROR_MGR_FLAG_ACTIVE 0x01
#define ERROR_MGR_FLAG_MIL 0x02
#define ERROR_MGR_FLAG_KEEP_MIL 0x04

// One entry; the same 20 bytes in RAM and in NV element 256 (little-endian).
struct error_mgr_entry_t {
  uint16_t path;       // path code, 0xFFFF = free slot
  uint16_t type;       // type code
  uint32_t time;       // last activation, seconds since 1970
  uint32_t timeStamp;  // last activation, device time stamp (100 us)
  uint16_t typeIndex;  // type index of the last activation
  uint16_t duration;   // active time in 100 ms, stops at 0xFFFF
  uint8_t count;       // sets, stops at 255
  uint8_t flags;       // ERROR_MGR_FLAG_*
  uint8_t unused[2];
};
static_assert(sizeof(error_mgr_entry_t) == 20, "error memory entry is 20 bytes");

// Export record of error_mgr_get_data (12 bytes, little-endian).
#pragma pack(push, 1)
struct error_mgr_data_t {
  uint16_t path;
  uint16_t type;
  uint32_t time;
  uint16_t duration;
  uint8_t count;
  uint8_t flags;  // bit 0 active
};
#pragma pack(pop)
static_assert(sizeof(error_mgr_data_t) == 12, "export record is 12 bytes");

struct error_mgr_event_t {
  uint32_t code;
  const char* text;
};
extern const error_mgr_event_t error_mgr_path_event[ERROR_MGR_PATH_ROWS];
extern const error_mgr_event_t error_mgr_type_event[ERROR_MGR_TYPE_ROWS];

// Published signals (refreshed by the 100 ms hook).
extern uint16_t error_location[ERROR_MGR_ENTRIES];
extern uint16_t error_type[ERROR_MGR_ENTRIES];
extern uint32_t error_timestamp[ERROR_MGR_ENTRIES];
extern uint32_t error_timestamp_yyyymmdd[ERROR_MGR_ENTRIES];
extern uint32_t error_timestamp_hhmmss[ERROR_MGR_ENTRIES];
extern uint16_t error_duration[ERROR_MGR_ENTRIES];
extern uint8_t error_count[ERROR_MGR_ENTRIES];
extern uint8_t error_active[ERROR_MGR_ENTRIES];
extern uint8_t error_mil[ERROR_MGR_ENTRIES];
extern uint8_t error_state;  // 0 no entries, 1 entries none active, 2 an active entry
extern uint8_t error_num_entries;
extern uint8_t error_num_act;
extern uint16_t error_location_rotate;
extern uint16_t error_type_rotate;
extern uint8_t error_active_rotate;
extern uint16_t error_act_loc_rotate;
extern uint16_t error_act_type_rotate;

// Records a fault; a non-zero flag requests the MIL. Always non-zero.
int error_mgr_set(uint32_t path, uint32_t type, uint8_t flag);
// The same with the flag word whose bits 1 and 2 become the entry's bits 1 and 2.
void error_mgr_set_mdl(uint32_t path, uint32_t type, uint8_t flags);
// Ends the fault of a path (the entry stays): 0, or 1 when the mutex cannot be taken.
int error_mgr_clear(uint32_t path);
// Drops every inactive entry and restarts the active ones: 0, or 1 on mutex failure.
int error_mgr_clear_all(void);
int error_mgr_clear_all_gbc(void);

int error_mgr_get_version(uint8_t* version);  // 1 after writing 1; 0 for null
int error_mgr_get_state(uint32_t* state);     // 0 after writing the state; 1 on failure
// First min(entries, length / 12) entries as export records: their number.
uint8_t error_mgr_get_data(error_mgr_data_t* buffer, uint16_t length);
// Type code of the entry with that path code (1 when none has it): 0; 3 for null.
int error_mgr_get_path(uint32_t pathCode, uint32_t* type);
uint8_t error_mgr_get_mil_state(void);
const char* error_mgr_get_path_text(uint32_t path);

// Creates the mutex, restores the memory, registers the rasters "ErrorMgr_StateMachine"
// and "ErrorMgr_Storage" and the shell command "err_mgr_wox": 1, or 0 on failure.
int error_mgr_init(void);
// Writes the memory to NV a last time; 0.
int error_mgr_shutdown(void);

// Raster hooks: publication and rotation every 100 ms, NV write every 1000 ms from the
// fourth run on.
void error_mgr_100ms(void);
void error_mgr_1000ms(void);
void error_mgr_WriteIntoMedia(void);

// Shell command "err_mgr_wox": prints the memory.
int cmd_err_mgr_dump(int argc, char** argv);
void error_mgr_print(void);

// ---------------------------------------------------------------- inspection
// Steps of error_mgr_init before the registrations: state, mutex and restore (what a
// process restart does to the memory). 1 or 0.
int error_mgr_initState(void);
// Copy of one slot (0-19) and the number of entries in use.
void error_mgr_getEntry(int slot, error_mgr_entry_t* out);
uint16_t error_mgr_numEntries(void);
uint32_t error_mgr_changeCounter(void);
// Where events go (the event logging when null); for tests.
typedef void (*error_mgr_event_sink_t)(const void* event14, const char* name, const char* text);
void error_mgr_setEventSink(error_mgr_event_sink_t sink);
