// Measurement file queue (see meas_filequeue.h).
#include "modules/logger/filequeue/meas_filequeue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "modules/logger/cfg_system.h"
#include "modules/logger/format/measformat.h"
#include "modules/logger/meas_app.h"
#include "platform/kernel/kernel.h"
#include "modules/logger/sblk.h"
#include "modules/nvram/nvramst.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/time/time_util.h"
#include "modules/util/checksum.h"
#include "platform/rtos/rtos.h"

// Keeps the queue of open measurement files and carries records from measurement blocks into them.
// A record enters through meas_app_store_block, which first decides whether the block must leave
// its old file, attaches it to a file by lap state and data time if needed, and then puts the
// record into the block's frame; full or aged frames go to the file's virtual file. A file closes
// once its last block has left it and it is marked closeable, usually by way of a status block
// request. The queue links, the block lists and the close state are shared under one recursive
// mutex. A periodic check writes aged frames and closes files whose deadline has passed.
#define FQ_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define FQ_WARN (SYSLOG_LOCAL3 | SYSLOG_WARNING)
#define FQ_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define FQ_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)
#define FQ2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define FQ2_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define FQ2_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

// One request flag per kind. The value 1 is consumed by the next undecided file of that kind that
// begins to close, see meas_app_close_file.
std::atomic<uint32_t> meas_app_forcedFragment[3];
std::atomic<uint32_t> meas_app_fq_dropped[3];
// Heads of block lists chained through rasterNext. lapRecords walks entry 11 for lap records and
// entry 12 for status-block records.
MeasBlock_t* meas_blockList[20];

namespace {

// Marks a time stamp or deadline that has not been set. It must be tested before diff() is
// applied, because diff() would treat it as an ordinary time.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kCloseDelay = 30000;  // 3 s after the close time stamp
constexpr uint32_t kFrameAge = 10000;    // 1 s

// The queue: records in creation order through their qNext / qPrev links.
std::recursive_mutex g_queueSem;
// Both ends are null when the queue is empty. The mutex above is recursive because closing nests:
// the periodic check calls meas_app_close_file, which calls meas_app_req_sb_and_unlink_file, and
// each of them locks.
MeasAppStore_FileInfo_s* g_first = nullptr;
MeasAppStore_FileInfo_s* g_last = nullptr;
uint32_t g_loggerId = 0;
std::atomic<uint8_t> g_flushRequest{0};

inline MeasAppStore_FileInfo_s* nextOf(MeasAppStore_FileInfo_s* r) { return (MeasAppStore_FileInfo_s*)r->qNext; }
// Signed distance between two wrapping time stamps. For example a = 5 and b = 0xFFFFFFFB gives 10,
// so a counts as later although it is numerically smaller. The result holds only while the two lie
// less than 2^31 ticks apart, about 59 hours at 0.1 ms per tick.
inline int32_t diff(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

void queueAppend(MeasAppStore_FileInfo_s* r) {
  r->qNext = nullptr;
  r->qPrev = g_last;
  if (g_last) g_last->qNext = r;
  else g_first = r;
  g_last = r;
}

// Searches the queue before touching any link, so a record that is not queued is left alone and
// reported as false. The record is unlinked but not freed. The caller must hold g_queueSem.
bool queueRemove(MeasAppStore_FileInfo_s* r) {
  MeasAppStore_FileInfo_s* p = g_first;
  while (p && p != r) p = nextOf(p);
  if (!p) return false;
  MeasAppStore_FileInfo_s* prev = (MeasAppStore_FileInfo_s*)r->qPrev;
  MeasAppStore_FileInfo_s* next = nextOf(r);
  if (prev) prev->qNext = next;
  else g_first = next;
  if (next) next->qPrev = prev;
  else g_last = prev;
  r->qNext = r->qPrev = nullptr;
  return true;
}

// Adds the block at the tail of the file's list and keeps blkCount in step. The block must not be
// in another file's list, since its links are overwritten. The caller sets b->store.file itself.
void blockAppend(MeasAppStore_FileInfo_s* f, MeasBlock_t* b) {
  MeasBlock_t* last = (MeasBlock_t*)f->blkLast;
  b->store.next = nullptr;
  b->store.prev = last;
  if (last) last->store.next = b;
  else f->blkFirst = b;
  f->blkLast = b;
  f->blkCount++;
}

// Trusts that b is in this file's list; unlike queueRemove it does not search. b->store.file stays
// set, so callers clear it afterwards.
void blockRemove(MeasAppStore_FileInfo_s* f, MeasBlock_t* b) {
  if (b->store.prev) b->store.prev->store.next = b->store.next;
  else f->blkFirst = b->store.next;
  if (b->store.next) b->store.next->store.prev = b->store.prev;
  else f->blkLast = b->store.prev;
  b->store.next = b->store.prev = nullptr;
  if (f->blkCount) f->blkCount--;
}

// A dropped record counts for the file queue and in the kind's first further counter.
void countDropped(uint32_t kind, uint32_t n) {
  // The modulo keeps the index inside the three-entry arrays for an unexpected kind, which is then
  // counted under another one.
  meas_app_fq_dropped[kind % 3].fetch_add(n);
  meas[kind % 3].further[0].fetch_add(n);
}

// Gives null for a kind outside 0 to 2, so callers that write data test the handle first.
MeasStoreHandle storeOf(uint32_t kind) { return kind < 3 ? (MeasStoreHandle)meas[kind].store : nullptr; }

const char* reasonText(uint32_t reason) {
  return reason == MEAS_CLOSE_LAPTRIG ? "SB_LAPTRIG" : reason == MEAS_CLOSE_PERIOD ? "SB_PERIOD" : "SB_UNKNOWN";
}

// The last size - 1 characters of src.
void strncpyTail(char* dst, const char* src, size_t size) {
  // Keeps the end of the text because in a path the file name stands there. With size 8,
  // "abcdefghij" has n = 10, so copying starts at offset 3 and yields "defghij" plus the
  // terminator. The size must be at least 1.
  size_t n = strlen(src);
  const char* from = n >= size ? src + (n - (size - 1)) : src;
  size_t m = strlen(from);
  memcpy(dst, from, m);
  dst[m] = 0;
}

// Telemetry, condition and status-block types are excluded by their type bits; meas_app_close_file
// ignores such blocks.
bool isDataBlock(const MeasBlock_t* b) {
  return (b->type & (MEASBLK_TELE | MEASBLK_COND | MEASBLK_FIFOCOND | MEASBLK_SB)) == 0;
}

}  // namespace

// ---------------------------------------------------------------- services

void get_bcd_time(uint8_t out[6]) {
  // Writes year, month, day, hour, minute and second as packed decimal, one byte each. If the
  // clock or the conversion fails, out is left unchanged, so callers pass a zeroed buffer.
  struct timespec ts;
  timeDate_t d;
  if (rtosClockGettime(CLOCK_REALTIME, &ts) != 0 || !conv_time_to_date(&ts, &d)) return;
  const uint16_t v[6] = {(uint16_t)(d.year % 100), d.month, d.day, d.hour, d.minute, d.second};
  // Tens go into the high nibble and units into the low one: 59 becomes 0x59, and the year 2024 is
  // first reduced to 24 and becomes 0x24.
  for (int i = 0; i < 6; i++) out[i] = (uint8_t)(((v[i] / 10) << 4) | (v[i] % 10));
}

uint32_t meas_app_getLoggerId(void) { return g_loggerId; }

// Empties the queue without freeing records, so it belongs before any file is opened. The logger
// id is the CRC-32 of the 8-byte ROM id and therefore stays the same for the same ROM id.
int MeasAppStore_init(void) {
  std::lock_guard<std::recursive_mutex> g(g_queueSem);
  g_first = g_last = nullptr;
  uint8_t rom[8];
  ow_readRomID(rom);
  g_loggerId = crc32_bsd(rom, 8);
  return 0;
}

int MeasAppStore_queueCount(void) {
  std::lock_guard<std::recursive_mutex> g(g_queueSem);
  int n = 0;
  for (MeasAppStore_FileInfo_s* r = g_first; r; r = nextOf(r)) n++;
  return n;
}

// Drops the queue without freeing its records and zeroes the counters and requests. The logger id
// and the remembered closed names are kept; MeasAppStore_forgetClosedNames clears the latter.
void MeasAppStore_resetForTest(void) {
  std::lock_guard<std::recursive_mutex> g(g_queueSem);
  g_first = g_last = nullptr;
  g_flushRequest.store(0);
  for (int k = 0; k < 3; k++) {
    meas_app_forcedFragment[k].store(0);
    meas_app_fq_dropped[k].store(0);
  }
}

// Only unlinks the record. It must still be valid memory during the call, as its name is logged
// after the removal.
void meas_app_file_queue_delete(MeasAppStore_FileInfo_s* rec) {
  if (!rec) return;
  std::lock_guard<std::recursive_mutex> g(g_queueSem);
  if (queueRemove(rec)) syslogx(FQ_DEBUG, "meas_app_file_queue_delete(): deleted file (%s) from gFileQueue", rec->fileName);
  else syslogx(FQ_ERR, "meas_app_file_queue_delete(): error deleting file from gFileQueue (%s)", rec->fileName);
}

// Marks the oldest file of the kind that is not already closing, and no more than that one. If
// that file is closeable already, nothing changes; later files must wait so that files of a kind
// close in creation order.
void meas_app_set_next_closeable_file(uint32_t kind) {
  std::lock_guard<std::recursive_mutex> g(g_queueSem);
  for (MeasAppStore_FileInfo_s* r = g_first; r; r = nextOf(r)) {
    if (r->kind != kind) continue;
    if (r->closeable && r->vfIdx == -1) continue;  // its close is under way
    if (!r->closeable) {
      r->closeable = 1;
      syslogx(FQ_DEBUG, "meas_app_set_next_closeable_file(): set to %s", r->fileName);
    }
    break;
  }
}

// ---------------------------------------------------------------- blocks

int MeasAppStore_initData(MeasAppStore_BlockData_s* d, uint32_t records, uint32_t limit, uint32_t recordSize,
                          uint32_t multiplier, uint16_t n4, uint16_t n2, uint16_t n1) {
  // Returns 0 on success and 1 on failure. The block starts without a file, and meas_app_open_file
  // attaches one when the first record arrives.
  if (!d) return 1;
  d->next = d->prev = nullptr;
  d->file = nullptr;
  d->fileStartTs = kNone;
  d->frame = MeasFrame_alloc(records, limit, recordSize, multiplier);
  if (!d->frame) {
    syslogx(FQ_ERR, "MeasAppStore_initData():Error: MeasFrame_alloc()");
    return 1;
  }
  // Only a multiplier above 1 needs the index translation. If it fails, the new frame is freed and
  // the pointer cleared, so that a later MeasAppStore_deinitData does not free it twice.
  if (multiplier > 1 && MeasFrame_HSL_calc_IndexTranslation(d->frame, n4, n2, n1) != 0) {
    syslogx(FQ_ERR, "MeasAppStore_initData():Error: MeasFrame_HSL_calc_IndexTranslation()");
    MeasFrame_free(d->frame);
    d->frame = nullptr;
    return 1;
  }
  return 0;
}

// The frame pointer is cleared only when the free succeeds; a second call after success reports an
// error instead of freeing again.
int MeasAppStore_deinitData(MeasAppStore_BlockData_s* d) {
  if (!d || !d->frame) {
    syslogx(FQ_ERR, "MeasAppStore_deinitData():Error: no valid Frame_ptr");
    return 1;
  }
  if (MeasFrame_free(d->frame) != 0) {
    syslogx(FQ_ERR, "MeasAppStore_deinitData():Error: MeasFrame_free()");
    return 1;
  }
  d->frame = nullptr;
  return 0;
}

// Turns the block's collected records into one buffer and passes it to the file's virtual file. It
// needs the file, the block info and the frame in place, so it must run before the block is
// detached from its file.
void meas_app_store_frame(MeasBlock_t* b) {
  if (!b) {
    syslogx(FQ_ERR, "meas_app_store_frame(): Error: pMblk NULL");
    return;
  }
  MeasAppStore_FileInfo_s* f = b->store.file;
  if (!f) {
    syslogx(FQ_ERR, "meas_app_store_frame(): Error: aFileInfoPtr NULL");
    return;
  }
  if (!b->blkinfo) {
    syslogx(FQ_ERR, "meas_app_store_frame(): Error: pMblk->blkinfo NULL");
    return;
  }
  uint32_t first = 0, last = 0;
  // Recoding comes before MeasFrame_get because it prepares the frame contents and delivers the
  // first and last time stamps that go with the buffer.
  if (MeasFrame_recode_for_V5_V6(b->store.frame, b->recordSize, &first, &last) != 0) {
    syslogx(FQ_ERR, "meas_app_store_frame(): Error: MeasFrame_recode_V5_V6()");
    return;
  }
  uint8_t* buf = nullptr;
  uint32_t len = 0, raw = 0, packed = 0;
  // Read before MeasFrame_get takes the contents, so that the number of lost records is still
  // known if the buffer has to be dropped.
  uint32_t records = b->store.frame ? b->store.frame->records : 0;
  if (MeasFrame_get(b->store.frame, (uint8_t)b->blkinfo->blockId, &buf, &len, &raw, &packed) != 0) {
    syslogx(FQ_ERR, "meas_app_store_frame():Error: MeasFrame_get()");
    return;
  }
  if (b->kind == 0) {
    meas_data_size_m01_uncompressed += raw;
    meas_data_size_m01_compressed += packed;
  } else if (b->kind == 2) {
    meas_data_size_m03_uncompressed += raw;
    meas_data_size_m03_compressed += packed;
  }
  if (!buf) return;
  MeasStoreHandle h = storeOf(b->kind);
  // When the file can take data, the buffer is handed over and not freed here. Otherwise it is
  // freed on the spot and all its records are counted as dropped.
  if (f->vfIdx != -1 && h) {
    meas_app_PreTrigPutMeasFrame(h, f->vfIdx, buf, (int)len, first, last);
    f->byteCount += len;
  } else {
    MeasFrameData_free(buf);
    countDropped(b->kind, records);
  }
}

// Collects what the status block needs and asks for it. The file is closed directly here only for
// a kind without status block or when sb_create returns 3; with other results this function leaves
// it open.
void meas_app_store_statusblock_close(MeasAppStore_FileInfo_s* f, uint32_t reason) {
  MeasStoreHandle h = storeOf(f->kind);
  if (f->kind != 0 && f->kind != 2) {
    syslogx(FQ2_WARN, "meas_app_store_statusblock_close(m0%d): invalid measurement", f->kind + 1);
    meas_app_PreTrigCloseFile(h, f->vfIdx);
    return;
  }
  MeasAppStore_SbRequest_s req{};
  req.vfIdx = (uint32_t)f->vfIdx;
  // This 32-bit field holds just the low part of the handle where pointers are wider; req.store
  // carries the full value.
  req.storeHandle = (uint32_t)(uintptr_t)h;
  req.store = h;
  memcpy(req.created, f->created, 6);
  get_bcd_time(req.requested);
  strncpyTail(req.fileName, f->fileName, sizeof req.fileName);
  if (const MeasConfiguration_t* c = meas[f->kind].cfg) {
    strncpyTail(req.projectFile, c->pstName, sizeof req.projectFile);
    strncpyTail(req.userInfo, c->userInfo, sizeof req.userInfo);
  }
  if (kernelSyscall((kword_t)req.syslogFile, (kword_t)sizeof req.syslogFile, 0, 0, 0, 0, 0, 0, 2703) != 0) {
    req.syslogFile[0] = '\0';
    SYSLOGX_FLOOD(FQ_ERR, "meas_app_store_statusblock_close: Getting syslog name failed");
  }
  if (sb_create(&req, reason, f->kind) == 3) {
    syslogx(FQ_DEBUG, "meas_app_store_statusblock_close() close file: '%s', 0x%X", f->fileName, (unsigned)reason);
    meas_app_PreTrigCloseFile(h, f->vfIdx);
  }
}

namespace {
// The last file of each kind whose close was asked for in this measurement: records that
// reach the queue after it (the last drains of a stop) find no record to match any more
// and must not open a second file of the same name.
char g_closedName[3][sizeof(MeasAppStore_FileInfo_s::fileName)];
}  // namespace

void MeasAppStore_forgetClosedNames(void) {
  std::lock_guard<std::recursive_mutex> g(g_queueSem);
  for (auto& n : g_closedName) n[0] = '\0';
}

// Final step of closing a file, reached when no block writes into it any more. closeType runs from
// 0 (undecided) through 1 (forced fragment) or 2 (ordinary close) to 3 (status block requested). A
// file that is not yet closeable is refused and stays queued for the periodic check.
void meas_app_req_sb_and_unlink_file(MeasAppStore_FileInfo_s* f, uint32_t reason) {
  if (!f) {
    syslogx(FQ_ERR, "meas_app_req_sb_and_unlink_file(): Error NULL file handle");
    return;
  }
  std::lock_guard<std::recursive_mutex> g(g_queueSem);
  if (f->closeType == 3) {
    syslogx(FQ_ERR, "meas_app_req_sb_and_unlink_file(): Error - requesting close file SB second time");
    return;
  }
  if (!f->closeable) {
    syslogx(FQ_ERR, "meas_app_req_sb_and_unlink_file(): Error - cannot close yet, not oldest (%s)", f->fileName);
    return;
  }
  MeasStoreHandle h = storeOf(f->kind);
  if (reason == MEAS_CLOSE_LAPTRIG && f->closeType == 2 && h) {
    // Most significant byte first, independent of the processor: 0x00012345 is written as 00 01 23
    // 45.
    uint8_t ts[4] = {(uint8_t)(f->closeTs >> 24), (uint8_t)(f->closeTs >> 16), (uint8_t)(f->closeTs >> 8),
                     (uint8_t)f->closeTs};
    meas_app_PreTrigPutMetaDataVfCopy(h, f->vfIdx, ts, 4, 5);
  }
  // A forced fragment did not end at a lap trigger, so its status block is requested as periodic
  // whatever the caller passed.
  if (f->closeType == 1) reason = MEAS_CLOSE_PERIOD;
  if (f->kind < 3) snprintf(g_closedName[f->kind], sizeof g_closedName[f->kind], "%s", f->fileName);
  syslogx(FQ_INFO, "meas_app_close_file(): collecting statusblock for %s, type %s", f->fileName, reasonText(reason));
  // Set before the request is made, so that a nested or later call is stopped by the check above
  // and cannot ask for a second status block.
  f->closeType = 3;
  meas_app_store_statusblock_close(f, reason);
}

// Takes one block out of its file: its remaining records are written, it is unlinked, and the last
// block to leave starts the close of the file itself. Other blocks of the same file may leave at
// later times.
void meas_app_close_file(MeasBlock_t* b, uint32_t reason) {
  if (!b || !isDataBlock(b)) return;
  std::lock_guard<std::recursive_mutex> g(g_queueSem);
  MeasAppStore_FileInfo_s* f = b->store.file;
  if (!f || f->vfIdx == -1) {
    syslogx(FQ_DEBUG, "meas_app_close_file(): InfoPtr 0x%X, FileInfo_ptr 0x%X, #%d, '%s'",
            (unsigned)(uintptr_t)&b->store, (unsigned)(uintptr_t)f, b->blkNo, reasonText(reason));
    return;
  }
  if (f->closeType == 0) {
    uint32_t one = 1;
    // The exchange tests and clears the request in one step, so one forced fragment is credited to
    // one file only. Blocks leaving the file later find closeType set and do not consume another
    // request.
    f->closeType = meas_app_forcedFragment[b->kind % 3].compare_exchange_strong(one, 0) ? 1 : 2;
    // meas_app_open_file may already have set the close time when the following file began; that
    // earlier value and its deadline are kept. Otherwise a close at 100000 gets the deadline
    // 130000.
    if (f->closeTs == kNone) {
      f->closeTs = LapOutFra_getTimeStamp();
      f->closeDeadline = time_getTimestamp() + kCloseDelay;
    }
  }
  // Must precede the detaching below, since meas_app_store_frame finds the target through
  // b->store.file.
  meas_app_store_frame(b);
  blockRemove(f, b);
  b->store.file = nullptr;
  if (!f->blkFirst) meas_app_req_sb_and_unlink_file(f, reason);
}

// Attaches the block to the file that matches its lap state and data time t, creating the file if
// none fits. Returns 0 when attached and 1 when the record has no file to go to, which the caller
// counts as dropped.
int meas_app_open_file(MeasBlock_t* b, uint32_t t, const LapOutFraState_t* c) {
  MeasAppStore_FileInfo_s* taken = nullptr;
  MeasAppStore_FileInfo_s* previous = nullptr;
  bool madeCloseable = false;
  std::unique_lock<std::recursive_mutex> g(g_queueSem);
  for (MeasAppStore_FileInfo_s* r = g_first; r; r = nextOf(r)) {
    if (r->kind != b->kind) continue;
    if (!madeCloseable && !(r->closeable && r->vfIdx == -1)) {
      r->closeable = 1;  // the oldest live file of a kind may always close
      madeCloseable = true;
    }
    bool match = r->outing == c->outing && r->lap == c->lap && r->absLap == c->absLap && r->fragment == c->fragment;
    if (match) {
      // Data older than the matching file's start goes to the file before it. With starts at 1000
      // and 2000, t = 1900 selects the first file and t = 2000 the second.
      taken = (diff(t, r->startTs) < 0 && previous) ? previous : r;
      break;
    }
    if (diff(r->startTs, t) <= 0) previous = r;
  }
  if (!taken && previous && diff(t, c->trigTimeStamp) <= 0) taken = previous;  // late data of the old file
  // The record is still queued but its virtual file is gone, so the block is refused rather than
  // attached to something that cannot store data.
  if (taken && taken->vfIdx == -1) {
    g.unlock();
    syslogx(FQ_DEBUG, "meas_app_open_file(): Cancel writing block #%d to file %s, mode.kill 0x%X, file was closed already!!",
            b->blkNo, taken->fileName, (unsigned)meas_app_get_flags());
    return 1;
  }
  if (!taken) {
    // The lock is released while the name is built and the virtual file opened, so other tasks can
    // use the queue meanwhile. The new record is queued only once its vfIdx is valid.
    g.unlock();
    MeasAppStore_FileInfo_s* r = (MeasAppStore_FileInfo_s*)calloc(1, sizeof *r);
    if (!r) return 1;
    get_bcd_time(r->created);
    if (LapOutFra_genFilenameAbsLap(r->fileName, sizeof r->fileName, b->kind, (uint8_t)c->outing, (uint8_t)c->lap,
                                    (uint8_t)c->fragment, c->absLap) <= 0) {
      syslogx(FQ_ERR, "meas_app_open_file(): Error LapOutFra_genFilename()");
      free(r);
      return 1;
    }
    bool closed;
    {
      std::lock_guard<std::recursive_mutex> l(g_queueSem);
      // A late block would otherwise recreate a file that has just been closed, because its record
      // may have left the queue already.
      closed = b->kind < 3 && strcmp(g_closedName[b->kind], r->fileName) == 0;
    }
    if (closed) {
      syslogx(FQ_DEBUG, "meas_app_open_file(): Cancel writing block #%d to file %s, file was closed already!!", b->blkNo,
              r->fileName);
      free(r);
      return 1;
    }
    r->owner = &meas[b->kind];
    r->kind = b->kind;
    r->outing = c->outing;
    r->lap = c->lap;
    r->absLap = c->absLap;
    r->fragment = c->fragment;
    // Without a trigger time the file starts at 0, since kNone is reserved for unset values.
    r->startTs = c->trigTimeStamp == kNone ? 0 : c->trigTimeStamp;
    r->closeTs = r->closeDeadline = kNone;
    // With an older live file of this kind ahead, the new one has to wait its turn; otherwise it
    // may close right away.
    r->closeable = madeCloseable ? 0 : 1;
    // Preset so that a failed open is recognised: the record counts as open only if
    // meas_app_PreTrigOpenFile replaces this value.
    r->vfIdx = -1;
    meas_app_PreTrigOpenFile(storeOf(b->kind), r);
    if (r->vfIdx == -1) {
      syslogx(FQ2_WARN, "meas_app_open_file(): failed to open virtual file %s", r->fileName);
      free(r);
      return 1;
    }
    g.lock();
    queueAppend(r);
    // The newest older file ends where this one starts.
    MeasAppStore_FileInfo_s* prevFile = nullptr;
    // The walk stops at the new record and the last hit wins, so prevFile is the most recently
    // queued file of this kind that starts no later than this one.
    for (MeasAppStore_FileInfo_s* p = g_first; p != r; p = nextOf(p))
      if (p->kind == b->kind && diff(p->startTs, r->startTs) <= 0) prevFile = p;
    if (prevFile) {
      // Normally the first block to leave sets the close time. If none has left yet, the older
      // file gets it here, together with a deadline, so that it closes even if its blocks receive
      // no more data.
      if (prevFile->closeTs == kNone) {
        prevFile->closeTs = r->startTs;
        prevFile->closeDeadline = time_getTimestamp() + kCloseDelay;
        syslogx(FQ2_WARN, "meas_app_open_file(): close_timestamp set late %s", prevFile->fileName);
      } else if (prevFile->closeTs != r->startTs) {
        syslogx(FQ_WARN, "meas_app_open_file(): close_timestamp > init_timestamp [%u > %u] [%s, %s]",
                (unsigned)prevFile->closeTs, (unsigned)r->startTs, prevFile->fileName, r->fileName);
      }
    }
    taken = r;
  }
  // The lock is held on both ways to this point, for a found file as well as for a new one, as
  // blockAppend requires.
  b->store.file = taken;
  blockAppend(taken, b);
  b->store.fileStartTs = taken->startTs;
  if (taken->startTs != c->trigTimeStamp)
    syslogx(FQ_DEBUG, "meas_app_open_file(): file %s, lof and file init timestamp differ %u / %u", taken->fileName,
            (unsigned)taken->startTs, (unsigned)c->trigTimeStamp);
  return 0;
}

// Detaches the block from its file when the coming record belongs after the file's end. It uses
// b->dataTs, so the caller must have set that time for the new record.
void meas_app_store_block_close_check_only(MeasBlock_t* b) {
  MeasAppStore_FileInfo_s* f = b->store.file;
  if (!f) return;
  uint32_t trig = LapOutFra_getTimeStamp();
  if (trig == b->store.fileStartTs) return;
  // Data up to the new trigger still belongs to the old file, unless that file ended earlier. With
  // a trigger and close time of 5000, a record at 4990 stays and one at 5003 closes; with a close
  // time of 4980, the record at 4990 closes too.
  if (diff(b->dataTs, trig) <= 0 && (f->closeTs == kNone || diff(f->closeTs, b->dataTs) >= 0)) return;
  meas_app_close_file(b, MEAS_CLOSE_LAPTRIG);
}

void meas_app_store_block(MeasBlock_t* b, const uint8_t* record) {
  if (!b || !record) return;
  // Comes before the put, or a record of the new lap would land in the frame of the old file.
  meas_app_store_block_close_check_only(b);
  if (!b->store.file) {
    LapOutFraState_t c;
    LapOutFra_getState(&c);
    if (!c.valid || meas_app_open_file(b, b->dataTs, &c) != 0) {
      countDropped(b->kind, 1);
      return;
    }
  }
  // Result 1 means the record was not taken and is counted as dropped; result 2 makes the frame go
  // out at once instead of waiting for the age check.
  int r = MeasFrame_put(b->store.frame, record, b->recordSize);
  if (r == 1) {
    syslogx(FQ_ERR, "meas_app_store_block(): Error: MeasFrame_put()");
    countDropped(b->kind, 1);
  } else if (r == 2) {
    meas_app_store_frame(b);
  }
}

uint32_t MeasAppStore_getFCloseType(const MeasBlock_t* b) { return b && b->store.file ? b->store.file->closeType : 0; }
uint32_t MeasAppStore_getFilesize(const MeasBlock_t* b) { return b && b->store.file ? b->store.file->byteCount : 0; }

// ---------------------------------------------------------------- flush and time-out check

void MeasAppStore_requestFlushIdx(uint8_t kindMask) { g_flushRequest.fetch_or(kindMask); }

// Bit k of mask selects kind k, so 5 checks kinds 0 and 2. The walk goes from oldest to newest,
// writes aged frames, and closes files that are overdue or have no writer left.
void MeasAppStore_checkForFlushIdx(uint8_t mask) {
  uint32_t now = time_getTimestamp();
  uint8_t flushKinds = 0;
  {
    std::lock_guard<std::recursive_mutex> g(g_queueSem);
    bool oldestSeen[3] = {false, false, false};
    // While one of these flags is set no file is closed here, but aged frames are still written.
    bool pending = (meas_app_get_flags() & 0x7Fu) != 0;
    MeasAppStore_FileInfo_s* r = g_first;
    while (r) {
      // The close action of this record may take it out of the queue below.
      MeasAppStore_FileInfo_s* next = nextOf(r);
      uint8_t k = r->kind;
      if (k >= 3 || !(mask & (1u << k))) {
        r = next;
        continue;
      }
      for (MeasBlock_t* b = (MeasBlock_t*)r->blkFirst; b; b = b->store.next) {
        // Empty frames are skipped. A slow block thus has its records written after about one
        // second even if its frame never fills.
        if (b->store.frame && b->store.frame->records && MeasFrame_getAgeTS(b->store.frame) >= kFrameAge) {
          meas_app_store_frame(b);
          flushKinds |= (uint8_t)(1u << k);
        }
      }
      bool oldest = !oldestSeen[k];
      oldestSeen[k] = true;
      if (oldest && !r->closeable) {
        r->closeable = 1;
        syslogx(FQ_DEBUG, "MeasAppStore_checkForFlushIdx(%d): closeable file not set %s", k, r->fileName);
      }
      if (r->closeType == 3 || r->vfIdx == -1) {
        // its close is under way; the next record of the kind counts as the oldest
        oldestSeen[k] = false;
      } else if (oldest && r->closeable && !pending) {
        // An unset deadline never makes a file due. A deadline of 130000 is due from now = 130000
        // on, also across a wrap of the counter.
        bool due = r->closeDeadline != kNone && diff(r->closeDeadline, now) <= 0;
        // A file that no block writes into any more and whose close was decided closes
        // now rather than at its deadline.
        bool left = !r->blkFirst && (r->closeType == 1 || r->closeType == 2);
        if (due && r->blkFirst) {
          syslogx(FQ_DEBUG, "MeasAppStore_checkForFlush(): request timeout close on file %s, %u blocks", r->fileName,
                  (unsigned)r->blkCount);
          while (MeasBlock_t* b = (MeasBlock_t*)r->blkFirst) meas_app_close_file(b, MEAS_CLOSE_LAPTRIG);
          // Lets the next record of this kind count as the oldest, so several overdue files can be
          // closed in a single walk.
          oldestSeen[k] = false;
        } else if (left || due) {
          if (due && !left)
            syslogx(FQ_WARN, "MeasAppStore_checkForFlushIdx(%d): close unused dangling file %s", k, r->fileName);
          meas_app_req_sb_and_unlink_file(r, MEAS_CLOSE_PERIOD);
          oldestSeen[k] = false;
        }
      }
      r = next;
    }
  }
  // Done after the lock scope above has ended, and once per kind however many frames were written.
  for (int k = 0; k < 3; k++)
    if (flushKinds & (1u << k)) meas_app_fsflush(k);
}

void MeasAppStore_checkForFlush(void) {
  g_flushRequest.store(0);  // every step checks all kinds, re-arm requests included
  MeasAppStore_checkForFlushIdx(7);
}

// Every block that writes into a file is in the block list of a queued record, so the
// walk of the queue reaches the same blocks as a walk of the raster lists, oldest file
// first.
void MeasAppStore_closeAllFilesFast(void) {
  {
    std::lock_guard<std::recursive_mutex> g(g_queueSem);
    // Starts again from the head after each block, because a close may take records out of the
    // queue and a saved position could be stale. Each pass removes one block from a list, which
    // ends the loop.
    for (;;) {
      MeasAppStore_FileInfo_s* r = g_first;
      while (r && !r->blkFirst) r = nextOf(r);
      if (!r) break;
      MeasBlock_t* b = (MeasBlock_t*)r->blkFirst;
      if (r->vfIdx == -1 || !isDataBlock(b)) {
        // nothing left to close: just let go of the file
        blockRemove(r, b);
        b->store.file = nullptr;
        continue;
      }
      meas_app_close_file(b, MEAS_CLOSE_PERIOD);
    }
  }
  meas_app_fsflush(0);
  meas_app_fsflush(2);
}

// ---------------------------------------------------------------- lap and status-block records

namespace {

// Holds the slot lock for one loop pass, so the early continue in lapRecords releases it as well.
struct SlotLock {
  SlotLock() { sb_slot_lock(); }
  ~SlotLock() { sb_slot_unlock(); }
};

// Writes the waiting slot records of one kind into an open file and returns how many were written.
// A t of 0 asks for periodic records; any other t asks for the records stamped with exactly that
// lap time.
int lapRecords(int vfIdx, uint32_t kind, uint32_t t, bool sb) {
  if (vfIdx == -1 || kind >= 3) return 0;
  MeasStoreHandle h = storeOf(kind);
  const char* tag = sb ? "SB" : "LR";
  int n = 0;
  for (MeasBlock_t* b = meas_blockList[sb ? 12 : 11]; b; b = b->rasterNext) {
    SlotLock slotLock;  // the storing task writes the slots
    uint8_t* buf = b->sbBuf;
    // buf[1] is nonzero while a record waits in the slot. Bytes 2 and 3 take the packed length,
    // and the record begins at byte 4 with its time stamp.
    if (b->kind != kind || !buf || !buf[1]) continue;
    unsigned pid = b->blkinfo ? b->blkinfo->pid : 0, ch = b->blkinfo ? b->blkinfo->chanCount : 0;
    // Read before packing, which overwrites the record from byte 4 on.
    uint32_t recTs = measfile_get32(buf + 4);
    // Bit 0 of sbFlags separates lap-time records from periodic ones. A slot whose bit does not
    // fit the request is logged and not written.
    if (t != 0 && !(b->sbFlags & 1u)) {
      if (sb)
        syslogx(FQ_DEBUG, "Missing SB Data: m0%d PID: 0x%X, BLK #%d, Ch #%d, ts:%d", (int)kind + 1, pid, b->blkNo, ch,
                (int)time_getTimestamp());
      else
        syslogx(FQ_DEBUG, "Missing LR Data: m0%d PID: 0x%X, BLK #%d, Ch #%d", (int)kind + 1, pid, b->blkNo, ch);
    } else if (t == 0 && (b->sbFlags & 1u)) {
      syslogx(FQ_DEBUG, "Missing periodic %s Data: m0%d PID: 0x%X, BLK #%d, Ch #%d", tag, (int)kind + 1, pid, b->blkNo, ch);
    } else if (t == 0 || t == recTs) {
      // packed from a copy: the run-length code may not work in place
      uint8_t copy[4096];
      // Records longer than the local copy are cut to 4096 bytes.
      uint16_t len = (uint16_t)(b->recordSize < sizeof copy ? b->recordSize : sizeof copy);
      memcpy(copy, buf + 4, len);
      uint16_t packed = MeasFrame_packBits(copy, buf + 4, len);
      // Length with the high byte first: 300 packed bytes are stored as 0x01 0x2C, and 304 bytes
      // are written including the 4-byte header.
      buf[2] = (uint8_t)(packed >> 8);
      buf[3] = (uint8_t)packed;
      if (sb) {
        meas_app_PreTrigPutMetaDataVfCopy(h, vfIdx, buf, packed + 4u, 0);
      } else {
        meas_app_PreTrigPutMeasFrameCopy(h, vfIdx, buf, packed + 4u, t, t);
        syslogx(FQ_DEBUG, "Wrote LR Data: m0%d PID: 0x%X, BLK #%d, Ch #%d, TS %d", (int)kind + 1, pid, b->blkNo, ch,
                (int)t);
      }
      n++;
    } else if (sb) {
      syslogx(FQ_DEBUG, "Discard invalid SB Data: m0%d PID: 0x%X, BLK #%d, Ch #%d, LT-TS: %d, Data-TS: %u",
              (int)kind + 1, pid, b->blkNo, ch, (int)t, (unsigned)recTs);
    } else {
      syslogx(FQ_DEBUG, "Discard invalid LR data: m0%d PID: 0x%X, BLK #%d, Ch #%d, LT-TS: %d, Data-TS: %d",
              (int)kind + 1, pid, b->blkNo, ch, (int)t, (int)recTs);
    }
    // Reached for written, missing and discarded records alike, so a stale record is not offered
    // again to the next file.
    buf[1] = 0;
    b->sbFlags &= ~3u;
  }
  return n;
}

}  // namespace

int meas_app_store_frame_lr_dyn(int vfIdx, uint32_t kind, uint32_t t) { return lapRecords(vfIdx, kind, t, false); }
int meas_app_store_frame_sb_dyn(int vfIdx, uint32_t kind, uint32_t t) { return lapRecords(vfIdx, kind, t, true); }

// ---------------------------------------------------------------- drives

void meas_app_fsflush(int kind) {
  // Other values, negative ones included, are ignored.
  if (kind >= 0 && kind < 3) meas_app_PreTrigFlushDir(storeOf((uint32_t)kind));
}

void meas_app_fsflush_drive(const char* drive) {
  if (!drive) return;
  // A kind with the drive as either of its two targets is flushed, once even if both match.
  for (int k = 0; k < 3; k++)
    if (strcmp(cfg_meas[k].target, drive) == 0 || strcmp(cfg_meas[k].target2, drive) == 0) meas_app_fsflush(k);
}

// Deletes the regular files in the drive's folder whose archive attribute is clear. A negative fd
// makes the function open and close the folder itself; otherwise the caller keeps its descriptor.
// Returns the number deleted, or -1 if the folder cannot be opened. An error on one file ends the
// run, and the count so far is returned.
int MeasAppStore_cleanup_old_measfiles(const char* drive, int fd) {
  uint64_t t0 = rtosMonotonicNs();
  bool own = fd < 0;
  if (own) {
    fd = rtosOpen(drive, O_RDONLY, 0);
    if (fd < 0) {
      syslogx(FQ2_ERR, "MeasAppStore_cleanup_old_measfiles(): open device '%s' failed", drive);
      return -1;
    }
  }
  // Starts empty so that the loop below does not run when the search delivers no name.
  char name[RTOS_FINDNAME_LEN] = "";
  int deleted = 0;
  if (rtosIoctl(fd, FIOFINDFIRST, (intptr_t)name) != 0) {
    syslogx(FQ_DEBUG, "MeasAppStore_cleanup_old_measfiles() IO_IOCTL_FIND_FIRST_FILE %s failed", drive);
  } else if (!name[0]) {
    syslogx(FQ_DEBUG, "MeasAppStore_cleanup_old_measfiles() IO_IOCTL_FIND_FIRST_FILE %s no files found", drive);
  }
  // The find list holds only the regular files directly in the folder; each is opened
  // without following a link, and checked again, so no link's target is ever touched.
  while (name[0]) {
    char path[RTOS_FINDNAME_LEN + 16];
    snprintf(path, sizeof path, "%s/%s", drive, name);
    int f = rtosOpen(path, O_RDONLY | O_NOFOLLOW, 0);
    if (f < 0) {
      syslogx(FQ_ERR, "MeasAppStore_cleanup_old_measfiles() Open %s failed", path);
      break;
    }
    RtosFileStat st;
    if (rtosIoctl(f, FIOFSTATGET, (intptr_t)&st) != 0) {
      syslogx(FQ_ERR, "MeasAppStore_cleanup_old_measfiles() FIOFSTATGET @ %s failed", path);
      rtosClose(f);
      break;
    }
    bool keep = (st.attrib & RTOS_ATTR_ARCHIVE) || (st.mode & S_IFMT) != S_IFREG;
    char victim[RTOS_FINDNAME_LEN];
    // FIOFINDNEXT writes the next name over the current one, so the current one is saved first.
    snprintf(victim, sizeof victim, "%s", name);
    // The search moves on before the file is deleted, so it does not have to continue from an
    // entry that is gone. If this step fails, the current file is kept.
    if (rtosIoctl(fd, FIOFINDNEXT, (intptr_t)name) != 0) {
      syslogx(FQ_ERR, "MeasAppStore_cleanup_old_measfiles() IO_IOCTL_FIND_NEXT_FILE @ %s failed", path);
      rtosClose(f);
      break;
    }
    rtosClose(f);
    if (keep) continue;
    syslogx(FQ_DEBUG, "MeasAppStore_cleanup_old_measfiles() Deleting %s", path);
    if (rtosIoctl(fd, FIOQLFUNLINK, (intptr_t)victim) != 0) {
      syslogx(FQ_ERR, "MeasAppStore_cleanup_old_measfiles() FIOUNLINK @ %s failed", path);
      break;
    }
    deleted++;
  }
  if (own) rtosClose(fd);
  if (deleted) meas_app_fsflush_drive(drive);
  syslogx(FQ_INFO, "MeasAppStore_cleanup_old_measfiles() ... %d files deleted, took %dms", deleted,
          (int)((rtosMonotonicNs() - t0) / 1000000u));
  return deleted;
}

// Cleans the folder if bit 0 of its attributes is set, then clears that bit. Returns -1 if the
// folder cannot be opened, 0 if its attributes cannot be read or written, and 1 otherwise, whether
// or not a cleanup was needed.
int MeasAppStore_driveCheckDirectoryFlags(const char* drive) {
  uint64_t t0 = rtosMonotonicNs();
  // The folder of a drive opens for reading only; its attributes are still written.
  int fd = rtosOpen(drive, O_RDONLY, 0);
  if (fd < 0) {
    syslogx(FQ2_WARN, "MeasAppStore_driveCheckDirectoryFlags(): open device '%s' failed", drive);
    return -1;
  }
  uint32_t attr = 0;
  if (rtosIoctl(fd, FIOGETDIRATTR, (intptr_t)&attr) != 0) {
    syslogx(FQ_INFO, "MeasAppStore_driveCheckDirectoryFlags() Error! '%s': IO_IOCTL_QLF_GET_DIR_ATTR", drive);
    rtosClose(fd);
    return 0;
  }
  if (attr & 1u) {
    syslogx(FQ_INFO, "MeasAppStore_driveCheckDirectoryFlags() D-Flag on '%s' set", drive);
    MeasAppStore_cleanup_old_measfiles(drive, fd);
    fde_system_sd_data_changed();
    // Cleared only after the cleanup, so a run interrupted before this point is repeated at the
    // next check. The other attribute bits are kept: 0x21 becomes 0x20.
    if (rtosIoctl(fd, FIOSETDIRATTR, (intptr_t)(attr & ~1u)) != 0) {
      syslogx(FQ_INFO, "MeasAppStore_driveCheckDirectoryFlags() Error! '%s' IO_IOCTL_QLF_SET_DIR_ATTR", drive);
      rtosClose(fd);
      return 0;
    }
    rtosClose(fd);
    // Runs even when no file was deleted, unlike the flush inside the cleanup.
    meas_app_fsflush_drive(drive);
  } else {
    rtosClose(fd);
    syslogx(FQ_INFO, "D-Flag on '%s' not set: 0x%X", drive, (unsigned)attr);
  }
  syslogx(FQ2_DEBUG, "MeasAppStore_driveCheckDirectoryFlags() check on '%s' took %dms", drive,
          (int)((rtosMonotonicNs() - t0) / 1000000u));
  return 1;
}
