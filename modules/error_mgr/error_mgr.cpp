// Error memory (see error_mgr.h).
#include "modules/error_mgr/error_mgr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "modules/apal/board_sup.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/raster/raster.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/eventlogging.h"
#include "modules/shell/ryn_shell.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/time/time_util.h"
#include "platform/rtos/rtos.h"

// The three levels share the LOCAL2 facility, so a log filter on that facility selects the
// messages of the error memory.
#define EM_ERR (SYSLOG_LOCAL2 + SYSLOG_ERR)
#define EM_WARN (SYSLOG_LOCAL2 + SYSLOG_WARNING)
#define EM_DEBUG (SYSLOG_LOCAL2 + SYSLOG_DEBUG)

// Path indices whose errors are recorded like others but send no event, see sendsEvents().
#define PATH_EVENTSOURCE 496
#define PATH_EVENTLOGGING 497

// Parallel arrays with one element per slot of entries. error_mgr_100ms() refills them on each run
// that gets the mutex, so they can lag behind entries by one cycle. A free slot shows 0xFFFF as
// location and type and 0 elsewhere.
uint16_t error_location[ERROR_MGR_ENTRIES];
uint16_t error_type[ERROR_MGR_ENTRIES];
uint32_t error_timestamp[ERROR_MGR_ENTRIES];
uint32_t error_timestamp_yyyymmdd[ERROR_MGR_ENTRIES];
uint32_t error_timestamp_hhmmss[ERROR_MGR_ENTRIES];
uint16_t error_duration[ERROR_MGR_ENTRIES];
uint8_t error_count[ERROR_MGR_ENTRIES];
uint8_t error_active[ERROR_MGR_ENTRIES];
uint8_t error_mil[ERROR_MGR_ENTRIES];
uint8_t error_state;
uint8_t error_num_entries;
uint8_t error_num_act;
// 0xFFFF means that no entry is being shown.
uint16_t error_location_rotate = 0xFFFF;
uint16_t error_type_rotate = 0xFFFF;
uint8_t error_active_rotate;
uint16_t error_act_loc_rotate = 0xFFFF;
uint16_t error_act_type_rotate = 0xFFFF;

// The mutex guards entries and the bookkeeping around it. Some plain reads, such as the getters at
// the end of the file, go without it.
struct ErrorMgr_State_t {
  SEM_ID mutex;
  // Number of used slots. Used slots are packed at the front of entries, with the oldest at index
  // 0.
  uint16_t numEntries;
  uint8_t milState;
  // Counts changes to entries. Storage is due while it differs from changeCounterWritten, so code
  // that alters an entry at run time must increment it.
  uint32_t changeCounter;
  uint32_t changeCounterWritten;
};

static ErrorMgr_State_t ErrorMgr_State;
// The working copy of the error memory. Setters and clearers change it, error_mgr_100ms()
// publishes it and error_mgr_WriteIntoMedia() stores it.
static error_mgr_entry_t entries[ERROR_MGR_ENTRIES];
static error_mgr_event_sink_t eventSink;

// Rotation and start-delay state of the hooks.
static uint8_t rotCycle;
// Index last shown in the rotation over all entries. With -1 the first step lands on index 0.
static int rotIndex = -1;
// Starting at 10 lets the first active entry appear without waiting out an interval.
static uint8_t actCycle = 10;
static int actPrev = -1;
// Number of 1000 ms calls that pass before the first write to NV memory.
static int storageDelay = 3;

// Fills the slot with 0xFF, which makes path 0xFFFF, the mark of a free slot. The flag bits are
// then set too, so test inUse() before trusting the flags of a slot.
static void freeEntry(error_mgr_entry_t* e) { memset(e, 0xFF, sizeof *e); }
static bool inUse(const error_mgr_entry_t* e) { return e->path != 0xFFFF; }

// An index without a row, including raw type codes, gives an empty text instead of reading past
// the table.
static const char* typeText(uint32_t typeIndex) {
  return typeIndex < ERROR_MGR_TYPE_ROWS ? error_mgr_type_event[typeIndex].text : "";
}

const char* error_mgr_get_path_text(uint32_t path) {
  return path < ERROR_MGR_RAW_INDEX ? error_mgr_path_event[path].text : "";
}

static bool sendsEvents(uint32_t path) {
  return path < ERROR_MGR_RAW_INDEX && path != PATH_EVENTSOURCE && path != PATH_EVENTLOGGING;
}

// Sends to the installed sink, or to eventlogging_send() if there is none. The low 24 bits of the
// path go into the id, so path 5 gives 0x01000005.
static void sendEvent(uint32_t path, uint32_t timeStamp, uint32_t value, const char* text) {
  eventlogging_event_t ev;
  ev.id = 0x01000000u | (path & 0x00FFFFFFu);
  ev.timeStamp = timeStamp;
  ev.value = value;
  ev.kind = 3;
  ev.severity = 3;
  if (eventSink != nullptr)
    eventSink(&ev, error_mgr_get_path_text(path), text);
  else
    eventlogging_send(&ev, error_mgr_get_path_text(path), text);
}

// A null sink switches back to eventlogging_send().
void error_mgr_setEventSink(error_mgr_event_sink_t sink) { eventSink = sink; }

// Path code of an index; always found.
static uint16_t pathCode(uint32_t path) {
  return (uint16_t)(path < ERROR_MGR_RAW_INDEX ? error_mgr_path_event[path].code : path);
}

// Type code of an index; false for an index without a row.
static bool typeCode(uint32_t type, uint16_t* code) {
  // From ERROR_MGR_RAW_INDEX on, the value is itself the code and is taken over cut to 16 bits.
  if (type >= ERROR_MGR_RAW_INDEX) {
    *code = (uint16_t)type;
    return true;
  }
  // Indices between the last row and ERROR_MGR_RAW_INDEX name nothing, and the caller must not use
  // *code.
  if (type >= ERROR_MGR_TYPE_ROWS) return false;
  *code = (uint16_t)error_mgr_type_event[type].code;
  return true;
}

// Fails before error_mgr_initState() has created the mutex, so callers must handle false and must
// not call unlock() then.
static bool lock(void) { return ErrorMgr_State.mutex != SEM_ID_NULL && semTake(ErrorMgr_State.mutex, WAIT_FOREVER) == OK; }
static void unlock(void) { semGive(ErrorMgr_State.mutex); }

// Records an error as active. There is one entry per path code: a new error on a known path reuses
// its entry and overwrites the type, while an unknown path takes a new slot at the end.
void error_mgr_set_mdl(uint32_t path, uint32_t type, uint8_t flags) {
  // Errors reported while power is not good are dropped without a log message.
  if (!power_getPwrGood()) return;
  const uint16_t pcode = pathCode(path);
  uint16_t tcode;
  if (!typeCode(type, &tcode)) {
    SYSLOGX_FLOOD(EM_ERR, "error_mgr_set_mdl(): type index %u has no row, path %u not recorded", (unsigned)type,
                  (unsigned)path);
    return;
  }
  if (!lock()) {
    SYSLOGX_FLOOD(EM_ERR, "error_mgr_set_mdl(): semTake error");
    return;
  }
  ErrorMgr_State_t& st = ErrorMgr_State;
  error_mgr_entry_t* e = nullptr;
  for (int i = 0; i < st.numEntries && e == nullptr; i++)
    if (entries[i].path == pcode) e = &entries[i];
  // The same error is already active, so cyclic callers cause no new count, event or NV write. The
  // flags argument is not applied in this case either.
  if (e != nullptr && e->type == tcode && (e->flags & ERROR_MGR_FLAG_ACTIVE)) {
    unlock();
    return;
  }
  if (e == nullptr) {
    if (st.numEntries < ERROR_MGR_ENTRIES) {
      e = &entries[st.numEntries++];
    } else {
      // The memory is full: slot 0, the oldest entry, is dropped even if it is active, and the
      // others move down so that the last slot becomes free.
      memmove(&entries[0], &entries[1], sizeof(entries[0]) * (ERROR_MGR_ENTRIES - 1));
      e = &entries[ERROR_MGR_ENTRIES - 1];
    }
    // Clears what the previous user of the slot left, then zeroes the counting fields, since 0xFF
    // would read as count 255 and as active.
    freeEntry(e);
    e->count = 0;
    e->duration = 0;
    e->flags = 0;
    e->time = 0;
    e->timeStamp = 0;
  }
  // Only a change from inactive to active counts as a new occurrence. If just the type of an
  // active entry changes, the time, count and event data of the first report stay. Duration is not
  // reset, so it adds up over occurrences.
  if (!(e->flags & ERROR_MGR_FLAG_ACTIVE)) {
    e->time = (uint32_t)rtosTime();
    if (e->count < 255) e->count++;
    if (sendsEvents(path)) {
      // Kept in the entry because error_mgr_clear() needs the start time and type index for the
      // closing event.
      e->timeStamp = time_getTimestamp();
      e->typeIndex = (uint16_t)type;
      sendEvent(path, e->timeStamp, 0xFFFFFFFFu, typeText(type));
    }
  }
  e->path = pcode;
  e->type = tcode;
  // The two MIL bits are replaced by those of the caller, and other bits in flags are ignored.
  e->flags = (uint8_t)((e->flags & ~(ERROR_MGR_FLAG_MIL | ERROR_MGR_FLAG_KEEP_MIL)) | ERROR_MGR_FLAG_ACTIVE |
                       (flags & (ERROR_MGR_FLAG_MIL | ERROR_MGR_FLAG_KEEP_MIL)));
  st.changeCounter++;
  unlock();
}

// Returns 1 in each case, also when nothing was recorded. This differs from error_mgr_clear(),
// where 0 is success.
int error_mgr_set(uint32_t path, uint32_t type, uint8_t flag) {
  error_mgr_set_mdl(path, type, flag ? ERROR_MGR_FLAG_MIL : 0);
  return 1;
}

// Makes the entry of a path inactive but leaves it in the memory as history. Returns 0 also if the
// path has no entry or is already inactive, and 1 if the mutex could not be taken.
int error_mgr_clear(uint32_t path) {
  if (!lock()) {
    SYSLOGX_FLOOD(EM_ERR, "error_mgr_clear(): semTake error");
    return 1;
  }
  ErrorMgr_State_t& st = ErrorMgr_State;
  const uint16_t pcode = pathCode(path);
  for (int i = 0; i < st.numEntries; i++) {
    error_mgr_entry_t* e = &entries[i];
    if (e->path != pcode) continue;
    if (e->flags & ERROR_MGR_FLAG_ACTIVE) {
      e->flags &= (uint8_t)~ERROR_MGR_FLAG_ACTIVE;
      // With KEEP_MIL set, the MIL bit outlives the error.
      if (!(e->flags & ERROR_MGR_FLAG_KEEP_MIL)) e->flags &= (uint8_t)~ERROR_MGR_FLAG_MIL;
      st.changeCounter++;
      // The closing event repeats the time stamp of the opening one and carries the elapsed time
      // as value, where the opening event has 0xFFFFFFFF.
      if (sendsEvents(path)) sendEvent(path, e->timeStamp, time_getTimestamp() - e->timeStamp, typeText(e->typeIndex));
    }
    break;
  }
  unlock();
  return 0;
}

// Removes the inactive entries. Active ones survive as if they had just occurred, with count 1,
// duration 0 and the current time, and close up to the front in their old order.
int error_mgr_clear_all(void) {
  if (!lock()) {
    SYSLOGX_FLOOD(EM_ERR, "error_mgr_clear_all(): semTake error");
    return 1;
  }
  ErrorMgr_State_t& st = ErrorMgr_State;
  error_mgr_entry_t kept[ERROR_MGR_ENTRIES];
  int n = 0;
  const uint32_t now = (uint32_t)rtosTime();
  for (int i = 0; i < ERROR_MGR_ENTRIES; i++) {
    // inUse() has to come first, because a free slot has all flag bits set and would pass as
    // active.
    if (!inUse(&entries[i]) || !(entries[i].flags & ERROR_MGR_FLAG_ACTIVE)) continue;
    kept[n] = entries[i];
    kept[n].count = 1;
    kept[n].duration = 0;
    kept[n].time = now;
    n++;
  }
  for (int i = 0; i < ERROR_MGR_ENTRIES; i++) {
    if (i < n)
      entries[i] = kept[i];
    else
      freeEntry(&entries[i]);
  }
  st.numEntries = (uint16_t)n;
  // Makes the next storage run write the shortened list, free slots included.
  st.changeCounter++;
  unlock();
  // Blanks the published values until error_mgr_100ms() derives them from entries again.
  error_location_rotate = error_type_rotate = 0xFFFF;
  error_act_loc_rotate = error_act_type_rotate = 0xFFFF;
  error_active_rotate = 0;
  error_state = 0;
  error_num_act = 0;
  syslogx(EM_DEBUG, "error_mgr_clear_all called");
  return 0;
}

int error_mgr_clear_all_gbc(void) {
  SYSLOGX_FLOOD(EM_WARN, "error_mgr_clear_all_gbc(): Obsolete, use dedicated blue-block 'ErrorManagerClearAll(Trig)!");
  return error_mgr_clear_all();
}

int error_mgr_get_version(uint8_t* version) {
  if (version == nullptr) return 0;
  *version = 1;
  return 1;
}

// Gives 0 for an empty memory, 1 if there are inactive entries only and 2 if at least one is
// active. Returns 0 on success and 1 on a null pointer or a failed lock.
int error_mgr_get_state(uint32_t* state) {
  if (state == nullptr) return 1;
  // Answered without the mutex, so an empty memory gives a result even before start-up.
  if (ErrorMgr_State.numEntries == 0) {
    *state = 0;
    return 0;
  }
  if (!lock()) return 1;
  uint32_t s = ErrorMgr_State.numEntries ? 1 : 0;
  for (int i = 0; i < ErrorMgr_State.numEntries; i++)
    if (entries[i].flags & ERROR_MGR_FLAG_ACTIVE) s = 2;
  unlock();
  *state = s;
  return 0;
}

// Copies as many whole records as fit into length bytes and returns their number; 0 can also mean
// a null buffer or a failed lock.
uint8_t error_mgr_get_data(error_mgr_data_t* buffer, uint16_t length) {
  if (buffer == nullptr || !lock()) return 0;
  unsigned n = length / sizeof(error_mgr_data_t);
  if (n > ErrorMgr_State.numEntries) n = ErrorMgr_State.numEntries;
  for (unsigned i = 0; i < n; i++) {
    const error_mgr_entry_t& e = entries[i];
    error_mgr_data_t d;
    d.path = e.path;
    d.type = e.type;
    d.time = e.time;
    d.duration = e.duration;
    d.count = e.count;
    // Readers get the active bit alone; the MIL bits stay internal.
    d.flags = (uint8_t)(e.flags & ERROR_MGR_FLAG_ACTIVE);
    memcpy(&buffer[i], &d, sizeof d);
  }
  unlock();
  return (uint8_t)n;
}

// Expects a path code as stored in the entry, not a table index. *type stays 1 if no entry
// matches, and the return value does not tell the two cases apart.
int error_mgr_get_path(uint32_t code, uint32_t* type) {
  if (type == nullptr) return 3;
  *type = 1;
  if (!lock()) return 0;
  for (int i = 0; i < ErrorMgr_State.numEntries; i++)
    if (entries[i].path == code) {
      *type = entries[i].type;
      break;
    }
  unlock();
  return 0;
}

uint8_t error_mgr_get_mil_state(void) { return ErrorMgr_State.milState; }

// ------------------------------------------------------------------ 100 ms hook

static bool dateOf(uint32_t seconds, timeDate_t* d) {
  struct timespec t = {(time_t)seconds, 0};
  if (conv_time_to_date(&t, d)) return true;
  // A failed conversion leaves a zero date, so callers may use d without checking the result.
  memset(d, 0, sizeof *d);
  return false;
}

// Packs the date into decimal digits: 5 March 2024, 14:07:09 becomes 20240305 and 140709.
static void publishDate(uint32_t seconds, uint32_t* yyyymmdd, uint32_t* hhmmss) {
  timeDate_t d;
  dateOf(seconds, &d);
  *yyyymmdd = (uint32_t)d.year * 10000u + (uint32_t)d.month * 100u + d.day;
  *hhmmss = (uint32_t)d.hour * 10000u + (uint32_t)d.minute * 100u + d.second;
}

// Cyclic step: ages the active entries, moves both rotations on and publishes the whole memory. It
// relies on being called every 100 ms, as durations and display times are counted in calls.
void error_mgr_100ms(void) {
  if (!lock()) {
    SYSLOGX_FLOOD(EM_ERR, "error_mgr_100ms(): semTake error");
    return;
  }
  ErrorMgr_State_t& st = ErrorMgr_State;
  int walked = 0, active = 0;
  uint8_t mil = 0;
  // Stops at the first free slot, which is enough because used slots are packed at the front.
  for (; walked < ERROR_MGR_ENTRIES && inUse(&entries[walked]); walked++) {
    error_mgr_entry_t& e = entries[walked];
    if (e.flags & ERROR_MGR_FLAG_MIL) mil = 1;
    if (e.flags & ERROR_MGR_FLAG_ACTIVE) {
      active++;
      // Counts in steps of 0.1 s and stops at 65535, about 1.8 hours. Until then each step also
      // changes the counter, so an active error keeps the storage hook writing.
      if (e.duration != 0xFFFF) {
        e.duration++;
        st.changeCounter++;
      }
    }
  }

  // One entry after the other, each shown for 1.1 s.
  if (rotCycle == 0 && walked > 0) {
    // The comparison also catches an index that lies beyond the end after error_mgr_clear_all()
    // has shortened the list.
    rotIndex = (rotIndex + 1 >= walked) ? 0 : rotIndex + 1;
    error_location_rotate = entries[rotIndex].path;
    error_type_rotate = entries[rotIndex].type;
    error_active_rotate = entries[rotIndex].flags & ERROR_MGR_FLAG_ACTIVE;
    rotCycle = 10;
  } else if (rotCycle > 0) {
    rotCycle--;
  }

  // Only the active entries, the next one every 1.1 s.
  if (actCycle < 10) {
    // An entry cleared during this wait stays on display until the interval ends.
    actCycle++;
  } else if (active == 0) {
    // actCycle stays at 10 here, so the next error to become active is shown on the first run that
    // sees it.
    error_act_loc_rotate = error_act_type_rotate = 0xFFFF;
  } else {
    // The remembered index is unusable at the start or after the list has shrunk.
    bool fromStart = actPrev < 0 || actPrev >= walked;
    for (int k = 0; k < walked; k++) {
      // Searches onward from the last one shown and wraps round. With 4 entries and actPrev 2 the
      // order is 3, 0, 1, 2, so a single active entry is found again.
      int i = fromStart ? k : (actPrev + 1 + k) % walked;
      if (entries[i].flags & ERROR_MGR_FLAG_ACTIVE) {
        error_act_loc_rotate = entries[i].path;
        error_act_type_rotate = entries[i].type;
        actPrev = i;
        actCycle = 0;
        break;
      }
    }
  }

  error_state = (uint8_t)(walked == 0 ? 0 : (active ? 2 : 1));
  error_num_entries = (uint8_t)st.numEntries;
  error_num_act = (uint8_t)active;
  // Recomputed from all entries on each run, so inactive entries that keep their MIL bit still
  // count.
  st.milState = mil;
  for (int i = 0; i < ERROR_MGR_ENTRIES; i++) {
    const error_mgr_entry_t& e = entries[i];
    if (!inUse(&e)) {
      error_location[i] = error_type[i] = 0xFFFF;
      error_timestamp[i] = error_timestamp_yyyymmdd[i] = error_timestamp_hhmmss[i] = 0;
      error_duration[i] = 0;
      error_count[i] = error_active[i] = error_mil[i] = 0;
      continue;
    }
    error_location[i] = e.path;
    error_type[i] = e.type;
    error_timestamp[i] = e.time;
    publishDate(e.time, &error_timestamp_yyyymmdd[i], &error_timestamp_hhmmss[i]);
    error_duration[i] = e.duration;
    error_count[i] = e.count;
    error_active[i] = e.flags & ERROR_MGR_FLAG_ACTIVE;
    error_mil[i] = (e.flags & ERROR_MGR_FLAG_MIL) ? 1 : 0;
  }
  unlock();
}

// ------------------------------------------------------------------ NV storage

void error_mgr_WriteIntoMedia(void) {
  ErrorMgr_State_t& st = ErrorMgr_State;
  if (st.changeCounter == st.changeCounterWritten) return;
  if (!lock()) {
    SYSLOGX_FLOOD(EM_ERR, "error_mgr_WriteIntoMedia(): semTake error");
    return;
  }
  error_mgr_entry_t copy[ERROR_MGR_ENTRIES];
  memcpy(copy, entries, sizeof copy);
  // Taken together with the copy. Changes made during the writes below then leave the counters
  // unequal and are stored by the next call.
  uint32_t counter = st.changeCounter;
  // The NV writes work on the copy, so setters and the 100 ms hook need not wait for them.
  unlock();
  for (int i = 0; i < ERROR_MGR_ENTRIES; i++) {
    if (nvram_dbs_update_lowprio(ERROR_MGR_NV_ENTRIES, (uint32_t)i, &copy[i], sizeof copy[i]) != (int)sizeof copy[i]) {
      SYSLOGX_FLOOD(EM_ERR, "error_mgr_WriteIntoMedia(): nvwrite all error %d", i);
      // changeCounterWritten stays as it was, so the next call tries all slots again.
      return;
    }
  }
  st.changeCounterWritten = counter;
}

// The first three calls just count down; the fourth is the first that may write.
void error_mgr_1000ms(void) {
  if (storageDelay > 0) {
    storageDelay--;
    return;
  }
  error_mgr_WriteIntoMedia();
}

// Adapters to the hook signature; the argument is not needed.
static void hook100ms(int) { error_mgr_100ms(); }
static void hook1000ms(int) { error_mgr_1000ms(); }

// ------------------------------------------------------------------ start-up

static int writeFree(uint32_t instance) {
  error_mgr_entry_t e;
  freeEntry(&e);
  return nvram_dbs_update(ERROR_MGR_NV_ENTRIES, instance, &e, sizeof e) == (int)sizeof e;
}

// Called with the mutex held.
static int restoreFromMedia(void) {
  char id[ERROR_MGR_ID_LEN];
  memset(id, 0, sizeof id);
  // The stored entries belong to one id. snprintf cuts a longer one, and the zeroed rest keeps the
  // comparison with the NV copy well defined.
  snprintf(id, sizeof id, "%s", seramGetEPKPtr() ? seramGetEPKPtr() : "");
  for (auto& e : entries) freeEntry(&e);
  // One byte longer than the stored id, so it stays terminated when printed.
  char nvId[ERROR_MGR_ID_LEN + 1];
  memset(nvId, 0, sizeof nvId);
  int got = nvram_dbs_read(ERROR_MGR_NV_ID, 0, nvId, ERROR_MGR_ID_LEN);
  int ok = 1;
  // Entries are taken over only if the stored id matches; otherwise all slots are freed and the
  // current id is stored.
  if (got == ERROR_MGR_ID_LEN && strncmp(id, nvId, ERROR_MGR_ID_LEN) == 0) {
    int next = 0;
    uint16_t prevPath = 0xFFFF;
    for (int i = 0; i < ERROR_MGR_ENTRIES; i++) {
      error_mgr_entry_t e;
      if (nvram_dbs_read(ERROR_MGR_NV_ENTRIES, (uint32_t)i, &e, sizeof e) != (int)sizeof e) {
        syslogx(EM_WARN, "error_mgr_init: error memory %d was corrupt, skipping entry.", i);
        continue;
      }
      if (e.path == 0xFFFF) continue;  // a free slot moves nothing
      // Keeps the first of two neighbours with the same path. Such a pair can arise when storing
      // is interrupted after a shift: A B C becoming B C D, stopped after slot 0, leaves B B C.
      if (e.path == prevPath) {
        syslogx(EM_WARN, "error_mgr_init: error memory %d was doublet, skipping entry.", i);
        continue;
      }
      entries[next] = e;
      // Closes gaps in NV memory as well. As next is never above i, no slot is overwritten before
      // it has been read. For A, free, B, entry B moves from slot 2 to slot 1.
      if (next != i && nvram_dbs_write(ERROR_MGR_NV_ENTRIES, (uint32_t)next, &e, sizeof e) != (int)sizeof e) ok = 0;
      prevPath = e.path;
      next++;
    }
    // Frees the tail, which may still hold the old copies of entries that moved forward.
    for (int i = next; i < ERROR_MGR_ENTRIES; i++)
      if (!writeFree((uint32_t)i)) ok = 0;
  } else {
    if (got == ERROR_MGR_ID_LEN)
      syslogx(EM_WARN, "error_mgr_init: nv error memory id is different. pst: [%s], nv: [%s], reset entries and set id.",
              id, nvId);
    else
      syslogx(EM_WARN, "error_mgr_init: nv error memory id is invalid, reset entries and set id.");
    for (int i = 0; i < ERROR_MGR_ENTRIES; i++)
      if (!writeFree((uint32_t)i)) ok = 0;
    if (nvram_dbs_write(ERROR_MGR_NV_ID, 0, id, ERROR_MGR_ID_LEN) != ERROR_MGR_ID_LEN) ok = 0;
  }
  return ok;
}

// Brings the module to its start state and can be called again. Returns 0 if the mutex could not
// be created or taken, or if a write during the restore failed.
int error_mgr_initState(void) {
  error_location_rotate = error_type_rotate = 0xFFFF;
  error_act_loc_rotate = error_act_type_rotate = 0xFFFF;
  error_active_rotate = error_state = error_num_entries = error_num_act = 0;
  rotCycle = 0;
  rotIndex = -1;
  actCycle = 10;
  actPrev = -1;
  storageDelay = 3;
  ErrorMgr_State_t& st = ErrorMgr_State;
  // Must come before the state is reset, or the handle of the old mutex would be lost.
  if (st.mutex != SEM_ID_NULL) semDelete(st.mutex);
  st = ErrorMgr_State_t{};
  for (auto& e : entries) freeEntry(&e);
  st.mutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (st.mutex == SEM_ID_NULL) {
    syslogx(EM_ERR, "error_mgr_init(): SemMCreate error: %d", errno);
    return 0;
  }
  if (!lock()) return 0;
  int ok = restoreFromMedia();
  uint16_t n = 0;
  while (n < ERROR_MGR_ENTRIES && inUse(&entries[n])) {
    // No error counts as active after a restart until it is reported again. The change is made in
    // RAM without touching the counter, so it causes no NV write by itself.
    entries[n].flags &= (uint8_t)~ERROR_MGR_FLAG_ACTIVE;
    n++;
  }
  st.numEntries = n;
  unlock();
  return ok;
}

// A failed initState() ends start-up before the hooks are registered. A failed hook is logged but
// does not change the result, which then depends on the shell command.
int error_mgr_init(void) {
  if (!error_mgr_initState()) return 0;
  if (raster_hookFunction("ErrorMgr_StateMachine", 72, 100, hook100ms, 4096, -1, -1) != 1)
    syslogx(EM_ERR, "error_mgr_init, raster_hookFunction failed! (ErrorMgr_StateMachine)");
  if (raster_hookFunction("ErrorMgr_Storage", 89, 1000, hook1000ms, 4096, -1, -1) != 1)
    syslogx(EM_ERR, "error_mgr_init, raster_hookFunction failed! (ErrorMgr_Storage)");
  return ryn_shellAddCommand("err_mgr_wox", cmd_err_mgr_dump) ? 1 : 0;
}

// Writes pending changes at once, without regard to the start delay.
int error_mgr_shutdown(void) {
  error_mgr_WriteIntoMedia();
  return 0;
}

// ------------------------------------------------------------------ shell print

static void printRule(char c, int n) {
  for (int i = 0; i < n; i++) putchar(c);
}

void error_mgr_print(void) {
  static const char* const banner[6] = {
      "  _____                        __  __                                   ",
      " | ____|_ __ _ __ ___  _ __   |  \\/  | __ _ _ __   __ _  __ _  ___ _ __ ",
      " |  _| | '__| '__/ _ \\| '__|  | |\\/| |/ _` | '_ \\ / _` |/ _` |/ _ \\ '__|",
      " | |___| |  | | | (_) | |     | |  | | (_| | | | | (_| | (_| |  __/ |   ",
      " |_____|_|  |_|  \\___/|_|     |_|  |_|\\__,_|_| |_|\\__,_|\\__, |\\___|_|   ",
      "                                                        |___/           ",
  };
  printf("\n\r\n\r");
  for (const char* line : banner) printf("%s\n\r", line);
  printf("\n\r\n\r");
  printf("Source PID:0x%X (Path/Type hexadecimal) \n\r\n\r", (unsigned)AppMan_getPID());
  printf("   Path    Type      Duration(s)  Active  Timestamp              Count \n\r");
  printRule('-', 73);
  printf("\n\r");
  static error_mgr_data_t data[1024 / sizeof(error_mgr_data_t)];
  // The length equals the 1024 bytes from which the array size is derived, so the result cannot
  // exceed the array.
  unsigned n = error_mgr_get_data(data, 1024);
  for (unsigned i = 0; i < n; i++) {
    timeDate_t d;
    dateOf(data[i].time, &d);
    // Durations are stored in steps of 0.1 s, so 125 prints as 12.5.
    printf("   0x%04X  0x%04X     %6.1f      %s   %4d.%02d.%02d %02d:%02d:%02d    %d   \n\r", data[i].path,
           data[i].type, data[i].duration * 0.1, (data[i].flags & 1) ? "TRUE " : "FALSE", d.year, d.month, d.day,
           d.hour, d.minute, d.second, data[i].count);
  }
  if (n == 0) {
    printf("   -       -         -            -       -                      -     \n\r");
    printf("   no errors read                                                    \n\r");
  } else {
    printf("\n\r    %u error(s) read                                                 \n\r", n);
  }
  printRule('-', 73);
  printf("\n\r");
}

int cmd_err_mgr_dump(int, char**) {
  printf("\n\n\n\r");
  printRule('*', 79);
  printf("\n\r");
  error_mgr_print();
  printf("\n\r");
  printRule('*', 79);
  printf("\n\r");
  return 0;
}

// Leaves *out untouched on a bad slot or a failed lock. A free slot is copied as it is, so the
// caller has to check for path 0xFFFF.
void error_mgr_getEntry(int slot, error_mgr_entry_t* out) {
  if (slot < 0 || slot >= ERROR_MGR_ENTRIES || out == nullptr) return;
  if (!lock()) return;
  *out = entries[slot];
  unlock();
}

uint16_t error_mgr_numEntries(void) { return ErrorMgr_State.numEntries; }
uint32_t error_mgr_changeCounter(void) { return ErrorMgr_State.changeCounter; }
