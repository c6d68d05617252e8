// File writers: QLFWriter writes the action stream of a back end into files on a
// logger drive, USBWriter does the same on the removable drive and follows it coming
// and going.
//
// A file is created exclusively (an existing name is never written over) when its first
// data arrives, gets its header first, is flushed at the latest about half a second
// after its first unflushed write and is synced, set read-only and closed at its close
// action. A write, flush or close that fails cuts the file back to the end of its last
// item that is wholly on the medium (never extending it), sets it read-only, closes it
// and drops the rest of that file's data, counting the lost bytes; so a full drive
// leaves files a reader parses to their end.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "modules/logger/meas_drives.h"
#include "modules/logger/store/store.h"
#include "modules/syslog/syslog.h"

namespace measure {
namespace store {

// Writes the records of a back end to files on a drive, using 32 slots that hold the stream,
// counters and item ends of each file. A first write() opens the file and has its header written
// through the same write(); later data collects in a stream buffer until checkForFlush() or
// close() brings it to the medium. Errors meet in failFile(), which turns the slot into a skip
// entry so the remaining data is dropped and counted. media_ says whether the drive may be used.
// Slots have no lock and belong to the writer's task; the destructor touches them only after
// stopping it.
#define QW_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define QW_WARN (SYSLOG_LOCAL3 | SYSLOG_WARNING)
#define QW_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define QW_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

static const uint32_t kFlushAge = 5000;     // 0.5 s in 100 us ticks
// After this many bytes in a file the directory is marked for syncing, even if no flush has done
// so.
static const uint32_t kDirFlagBytes = 16384;
static const size_t kStreamBuffer = 65536;
static const size_t kMaxBoundaries = 1u << 16;

// Files 5 and 37 share slot 5, so each user also compares the stored vfIdx. Callers reject
// negative indexes first.
static inline uint32_t slotOf(int vfIdx) { return (uint32_t)vfIdx % 32u; }

QLFWriter::QLFWriter(Backend& b, const char* drive, const dataWriteCounts_t& counts) : QLFWriter(1, b, drive, counts) {}

QLFWriter::QLFWriter(uint8_t type, Backend& b, const char* drive, const dataWriteCounts_t& counts)
    : Writer(type, b), counts_(counts) {
  snprintf(drive_, sizeof drive_, "%s", drive ? drive : "");
}

QLFWriter::~QLFWriter() {
  taskStop(WAIT_FOREVER);
  // Only after the task has stopped, since closing changes the slots it works on.
  closeAllFiles();
}

// The second condition gives a new writer twice the usual time before a missing sign of life
// counts.
bool QLFWriter::alive() {
  uint32_t now = storeNow();
  return tsDiff(now, aliveTs_.load()) <= storeTimes.aliveTicks ||
         tsDiff(now, constructTs_) <= 2 * storeTimes.aliveTicks;
}

// ---------------------------------------------------------------- task

void QLFWriter::taskStartCallback() {
  int d = meas_app_driveAvDebounce(drive_);
  if (d < 0) {
    media_.store(0);
    syslogx(QW_DEBUG, "QLFWriter::taskStartCallback() - drive not recognized (%s)", drive_);
    return;
  }
  aliveTs_.store(storeNow());
  media_.store(1);
  if (subscribe()) syslogx(QW_INFO, "QLFWriter::taskStartCallback() - mediaAvailable, subscribed to backend (debounce %dms)", d);
  uint64_t t0 = rtosMonotonicNs();
  while (d > 0 && running_.load() && rtosMonotonicNs() - t0 < (uint64_t)d * 1000000u) taskDelay(sysClkRateGet() / 10);
}

bool QLFWriter::taskMain() {
  uint32_t now = storeNow();
  aliveTs_.store(now);
  if (!isSubscribed()) return disconnectedStateHandler();
  // Checked before step(), so that a queue that never runs empty cannot put off the flush.
  if (tsDiff(nextFlushCheck_, now) <= 0) checkForFlush(now - kFlushAge);
  if (!step()) taskDelay(sysClkRateGet() / 20);
  return true;
}

void QLFWriter::taskStopCallback() {
  drainQueued();
  closeAllFiles();
}

// What the back end queued for this writer before its stop is written, so that a stop
// or a re-creation of the measurement leaves every file with its status block and closed
// as the store asked, not merely cut off.
void QLFWriter::drainQueued() {
  // Ends when step() finds nothing more, or earlier if the drive or the subscription goes.
  while (media_.load() && isSubscribed() && step()) {
  }
}

// Runs while the writer has no subscription. Files left from before are closed, since their
// remaining actions will not come, and a new subscription is tried only once the drive has
// settled.
bool QLFWriter::disconnectedStateHandler() {
  if (anyOpened_) closeAllFiles();
  bool present = meas_app_driveAvDebounce(drive_) == 0;
  media_.store(present ? 1 : 0);
  if (present && subscribe()) {
    syslogx(QW_INFO, "QLFWriter::taskMain() - mediaAvailable, renewed subscription to backend");
    return true;
  }
  taskDelay(sysClkRateGet() / 5);
  return true;
}

// ---------------------------------------------------------------- slots

bool QLFWriter::isOpen(int vfIdx) {
  if (vfIdx < 0) return false;
  const WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  return e.vfIdx == vfIdx && e.state == 1 && e.stream && e.fd >= 0;
}

// Only resets the entry. The stream must be closed already, or its descriptor would leak.
void QLFWriter::freeSlot(WriterFileEntry_t& e) {
  e.vfIdx = -1;
  e.state = 0;
  e.fd = -1;
  e.stream = nullptr;
  e.path[0] = 0;
  e.firstUnflushedTs = e.unflushed = e.sinceDirFlag = e.total = e.onMedium = e.headerEnd = 0;
  e.boundaries.clear();
  e.lost = 0;
}

// Marks a file so that write() drops its data without trying to open it again. A slot in use by
// another file is left alone and false returned. For the same file the counters stay as they are.
bool QLFWriter::setFileEntrySkip(int vfIdx) {
  if (vfIdx < 0) return false;
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  if (e.vfIdx != -1 && e.vfIdx != vfIdx) return false;
  if (e.vfIdx != vfIdx) freeSlot(e);
  e.vfIdx = vfIdx;
  e.state = 2;
  return true;
}

bool QLFWriter::setFileEntryUnused(int vfIdx) {
  if (vfIdx < 0) return false;
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  if (e.vfIdx != vfIdx) return false;
  freeSlot(e);
  return true;
}

FILE* QLFWriter::getFilePtr(int vfIdx) {
  if (vfIdx < 0) return nullptr;
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  return e.vfIdx == vfIdx ? e.stream : nullptr;
}

int QLFWriter::getFileDesc(int vfIdx) {
  if (vfIdx < 0) return -1;
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  return e.vfIdx == vfIdx ? e.fd : -1;
}

// ---------------------------------------------------------------- open

bool QLFWriter::openFileAtomic(int vfIdx, const char* name) {
  char path[40];
  int n = snprintf(path, sizeof path, "%s/%s", drive_, name);
  if (n < 0 || n >= (int)sizeof path) {
    // A cut path names another file: refuse it.
    syslogx(QW_ERR, "QLFWriter::openFileAtomic() - failed to generate output name (%s)", name);
    return false;
  }
  // Exclusive, not world-writable: an existing file of that name is never written.
  int fd = rtosOpen(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::openFileAtomic: fd open err %d '%s'", errno, path);
    return false;
  }
  // Static storage keeps the name off the task's stack, and thread_local gives each writer task
  // its own.
  static thread_local char fsName[RTOS_FILENAME_MAX];
  if (rtosIoctl(fd, FIOGETNAME, (intptr_t)fsName) != 0) {
    rtosClose(fd);
    rtosUnlink(path);
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::openFileAtomic: FIOGETNAME failed on fd %d '%s'", fd, path);
    return false;
  }
  syslogx(QW_DEBUG, "QLFWriter::openFileAtomic: fd %d opened and checked '%s', opening pF", fd, fsName);
  FILE* f = rtosFdopen(fd, "wb");
  if (!f) {
    int e = errno;
    rtosClose(fd);
    rtosUnlink(path);
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::openFileAtomic: fdopen failed - releasing fd %d - errno %d", fd, e);
    return false;
  }
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  freeSlot(e);
  // If the allocation fails, get() is null and setvbuf() leaves the buffer to the library. The
  // slot owns the buffer and must keep it until fclose(), which may still write from it.
  e.buffer.reset(new (std::nothrow) char[kStreamBuffer]);
  setvbuf(f, e.buffer.get(), _IOFBF, kStreamBuffer);
  e.vfIdx = vfIdx;
  e.state = 1;
  e.fd = fd;
  e.stream = f;
  snprintf(e.path, sizeof e.path, "%s", path);
  anyOpened_ = 1;
  return true;
}

// Opens a file on its first data. Where the file itself cannot be opened or is not meant for this
// writer, the slot becomes a skip entry, so the attempt is not repeated with each record.
bool QLFWriter::open(int vfIdx) {
  if (vfIdx < 0) return false;
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  // An entry with this index means an earlier attempt; the file is skipped from here on.
  if (e.vfIdx == vfIdx) {
    syslogx(QW_WARN, "QLFWriter::open(): tried opening a file more than once, with failed attempts in the past");
    e.state = 2;
    return false;
  }
  if (e.vfIdx >= 0) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::open(): no empty file entry slot");
    return false;
  }
  VirtualFile* vf = virtualFiles.get(measIdx_, vfIdx);
  if (!vf) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::open(): trying to access invalid vfile (%d/%d)", measIdx_, vfIdx);
    setFileEntrySkip(vfIdx);
    return false;
  }
  // Not a loss: lost stays 0, so write() drops this file's data without counting it.
  if (!vf->isRegisteredWriter(measIdx_, getID())) {
    syslogx(QW_INFO, "QLFWriter::open(): Skipping file (%d) - writer not registered", vfIdx);
    setFileEntrySkip(vfIdx);
    return false;
  }
  char name[40];
  if (!vf->getFileName(name, 39)) {
    syslogx(QW_ERR, "QLFWriter::open(): trying to access file, without name available (vfIdx %d)", vfIdx);
    setFileEntrySkip(vfIdx);
    return false;
  }
  if (!openFileAtomic(vfIdx, name)) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::open(): failed to open file (%s/%s)", drive_, name);
    setFileEntrySkip(vfIdx);
    // Set after the skip entry is made, because that may reset the slot. It makes write() count
    // the dropped bytes.
    slots_[slotOf(vfIdx)].lost = 1;
    return false;
  }
  firstTsPending_ = 1;  // every file gets its own start time stamp
  // Tells write() to leave a failure to this method, which deletes the file instead of cutting it
  // back.
  inHeader_ = true;
  int ok = vf->writeHeader(*this);
  inHeader_ = false;
  if (!ok) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::open(): failed to write header (%s)", e.path);
    // A file without its whole header is no measurement file: it goes.
    char path[40];
    snprintf(path, sizeof path, "%s", e.path);
    dropStream(e);
    rtosUnlink(path);
    dirFlush_ = 1;
    setFileEntrySkip(vfIdx);
    e.lost = 1;
    return false;
  }
  // A cut below this point would damage the header, so failFile() removes the file in that case.
  e.headerEnd = e.total;
  return true;
}

// ---------------------------------------------------------------- write

void QLFWriter::markBoundary(WriterFileEntry_t& e) {
  if (e.boundaries.size() >= kMaxBoundaries) {
    // Kept bounded: the older half only gives a cut further back.
    e.boundaries.erase(e.boundaries.begin(), e.boundaries.begin() + kMaxBoundaries / 2);
  }
  e.boundaries.push_back(e.total);
}

// Books bytes accepted by the stream, which need not be on the medium yet.
void QLFWriter::bytesWritten(int vfIdx, uint32_t n) {
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  if (e.vfIdx != vfIdx) return;
  uint32_t now = storeNow();
  e.total += n;
  if (e.unflushed == 0) {
    e.firstUnflushedTs = now;
    // the flush check is due half a second after this write at the latest
    if (tsDiff(now + kFlushAge, nextFlushCheck_) < 0) nextFlushCheck_ = now + kFlushAge;
  }
  e.unflushed += n;
  e.sinceDirFlag += n;
  if (e.sinceDirFlag >= kDirFlagBytes) {
    dirFlush_ = 1;
    // The remainder counts towards the next mark: 16000 + 1000 bytes set the flag and leave 616.
    e.sinceDirFlag %= kDirFlagBytes;
  }
  // Relaxed order is enough, as these are plain totals that guard no other data.
  if (counts_.writes) __atomic_add_fetch(counts_.writes, 1u, __ATOMIC_RELAXED);
  if (counts_.bytes) __atomic_add_fetch(counts_.bytes, n, __ATOMIC_RELAXED);
}

// The tests go from cheap to costly: a skipped file, a missing drive, then opening. Skipped data
// returns true, so the caller does not take it for a new error. As the stream is buffered, a full
// drive may show up only at a later write or at the flush.
bool QLFWriter::write(int vfIdx, const void* data, uint32_t len) {
  if (vfIdx < 0) return false;
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  if (e.vfIdx == vfIdx && e.state == 2) {
    if (e.lost) lost_.fetch_add(len);
    return true;
  }
  if (!media_.load()) {
    if (e.vfIdx == vfIdx && e.stream) dropStream(e);
    if (setFileEntrySkip(vfIdx)) {
      e.lost = 1;
      lost_.fetch_add(len);
    }
    SYSLOGX_FLOOD(QW_DEBUG, "QLFWriter::write() - skipping vfile (%d) due to media absence", vfIdx);
    return false;
  }
  if (!isOpen(vfIdx) && !open(vfIdx)) {
    if (e.vfIdx == vfIdx && e.lost) lost_.fetch_add(len);
    return false;
  }
  if (e.vfIdx != vfIdx || !e.stream) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::write() - failed to get fileptr with index (%d)", vfIdx);
    return false;
  }
  size_t n = len ? fwrite(data, 1, len, e.stream) : 0;
  // A partial write is booked too, so that total matches what the stream took and the loss is
  // computed from it.
  if (n > 0) bytesWritten(vfIdx, (uint32_t)n);
  if (n == len) {
    // Inside a meta block no end is recorded, or a cut could leave its header without data.
    if (metaDepth_ == 0) markBoundary(e);
    return true;
  }
  // Saved before logging, which may change errno.
  int err = errno;
  SYSLOGX_FLOOD(QW_ERR, "QLFWriter::write() - failed to write to file with index (%d)", vfIdx);
  if (!inHeader_) failFile(e, "write", err);
  return false;
}

bool QLFWriter::writeMetaData(int vfIdx, const void* data, uint32_t len, uint8_t type) {
  // A meta block is one item: header and data.
  metaDepth_++;
  bool ok = Writer::writeMetaData(vfIdx, data, len, type);
  metaDepth_--;
  if (ok && isOpen(vfIdx)) markBoundary(slots_[slotOf(vfIdx)]);
  return ok;
}

// ---------------------------------------------------------------- failures

void QLFWriter::dropStream(WriterFileEntry_t& e) {
  if (e.stream) {
    __fpurge(e.stream);  // nothing more reaches the file
    fclose(e.stream);    // errors ignored: the descriptor goes with it
  } else if (e.fd >= 0) {
    rtosClose(e.fd);
  }
  e.stream = nullptr;
  e.buffer.reset();
  e.fd = -1;
}

// Ends a file after an error. With the drive usable it looks for the last item end within the real
// file size: with 1000 bytes synced, ends at 1400 and 1900, a size of 1700 and a total of 2100, it
// cuts to 1400 and counts 700 as lost. If the drive is gone, unreadable or read-only, the stream
// is just dropped and the synced length counts as kept.
void QLFWriter::failFile(WriterFileEntry_t& e, const char* why, int err) {
  int vfIdx = e.vfIdx;
  bool present = err != EIO && err != EROFS && meas_app_driveAvDebounce(drive_) >= 0;
  uint32_t kept = e.onMedium;
  if (present && e.stream) {
    // Purged before the cut, or closing would append the buffered bytes again.
    __fpurge(e.stream);
    struct stat st;
    uint64_t size = fstat(e.fd, &st) == 0 ? (uint64_t)st.st_size : e.onMedium;
    for (uint32_t b : e.boundaries)
      if (b <= size && b > kept) kept = b;
    if (kept > size) kept = (uint32_t)size;  // never extend the file
    bool cutOk = ftruncate(e.fd, (off_t)kept) == 0;
    fsync(e.fd);
    // If the cut failed, the file keeps its size, and the loss is counted from that.
    if (!cutOk) kept = (uint32_t)(size < e.total ? size : e.total);
    if (kept < e.headerEnd || e.headerEnd == 0) {
      char path[40];
      snprintf(path, sizeof path, "%s", e.path);
      dropStream(e);
      rtosUnlink(path);
      kept = 0;
    } else {
      // Needs the open descriptor, so it comes before fclose().
      setAttrib(vfIdx, RTOS_ATTR_READONLY);
      fclose(e.stream);
      e.stream = nullptr;
      e.buffer.reset();
      e.fd = -1;
    }
    dirFlush_ = 1;
    flushDir();
  } else {
    dropStream(e);
  }
  uint32_t lost = e.total > kept ? e.total - kept : 0;
  lost_.fetch_add(lost);
  syslogx(QW_ERR, "QLFWriter::%s() - %s: file cut back to %u bytes, %u bytes lost (%s)", why, e.path, kept, lost,
          strerror(err));
  // From here write() drops this file's data and, because of lost, counts it.
  e.state = 2;
  e.lost = 1;
  e.boundaries.clear();
}

// For a drive that has been pulled: nothing is written or cut, and all bytes not yet synced are
// counted as lost.
void QLFWriter::dropOpenFiles() {
  for (WriterFileEntry_t& e : slots_) {
    if (e.vfIdx < 0 || e.state != 1) continue;
    lost_.fetch_add(e.total - e.onMedium);
    dropStream(e);
    e.state = 2;
    e.lost = 1;
  }
}

// ---------------------------------------------------------------- flush and close

bool QLFWriter::syncFile(WriterFileEntry_t& e) {
  if (fflush(e.stream) != 0) {
    syncErr_ = errno;
    syslogx(QW_ERR, "QLFWriter::flush(): fflush failed");
    return false;
  }
  if (rtosIoctl(e.fd, FIOFLUSH, 0) != 0) {
    syncErr_ = errno;
    syslogx(QW_ERR, "QLFWriter::flush(): FIOFLUSH failed");
    return false;
  }
  e.onMedium = e.total;
  e.boundaries.clear();
  e.unflushed = 0;
  e.firstUnflushedTs = storeNow();
  return true;
}

// Also returns false when there is nothing to flush, so the result alone does not show an error.
bool QLFWriter::flush(int vfIdx) {
  if (!media_.load() || vfIdx < 0) return false;
  WriterFileEntry_t& e = slots_[slotOf(vfIdx)];
  if (e.vfIdx != vfIdx || e.state != 1 || e.unflushed == 0) return false;
  if (!e.stream || e.fd < 0) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::flush(): file invalid: fd=%d, pFile=0x%08X", e.fd,
                  (unsigned)(uintptr_t)e.stream);
    return false;
  }
  if (!syncFile(e)) {
    failFile(e, "flush", syncErr_);
    return false;
  }
  dirFlush_ = 1;
  return true;
}

// Syncs the directory through a descriptor on the drive itself. The flag is cleared only on
// success, so a failed sync is tried again at the next call.
bool QLFWriter::flushDir() {
  if (!dirFlush_ || !media_.load()) return false;
  int fd = rtosOpen(drive_, O_RDONLY);
  if (fd < 0) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::flushDir() open '%s' failed.", drive_);
    return false;
  }
  int r = rtosIoctl(fd, FIOSYNC, 0);
  rtosClose(fd);
  if (r != 0) {
    SYSLOGX_FLOOD(QW_ERR, "QLFWriter::flushDir() ioctl '%s' failed - ret %X", drive_, (unsigned)r);
    return false;
  }
  dirFlush_ = 0;
  return true;
}

bool QLFWriter::flushAll() {
  if (!media_.load()) return false;
  for (WriterFileEntry_t& e : slots_)
    if (e.vfIdx >= 0 && e.state == 1 && e.unflushed > 0) flush(e.vfIdx);
  flushDir();
  return true;
}

// Flushes files whose first unflushed write is at or before limit and sets the next check by the
// oldest remaining one. With now = 100000 and limit = 95000, a file of 94000 is flushed, and one
// of 97000 puts the next check at 102000.
void QLFWriter::checkForFlush(uint32_t limit) {
  uint32_t now = storeNow();
  uint32_t next = now;
  for (WriterFileEntry_t& e : slots_) {
    if (e.vfIdx < 0 || e.state != 1 || e.unflushed == 0) continue;
    if (tsDiff(e.firstUnflushedTs, limit) <= 0) flush(e.vfIdx);
    else if (tsDiff(e.firstUnflushedTs, next) < 0) next = e.firstUnflushedTs;
  }
  flushDir();
  nextFlushCheck_ = next + kFlushAge;
}

bool QLFWriter::setAttrib(int vfIdx, uint8_t bits) {
  // Without a drive there is nothing to mark, and this does not count as an error.
  if (!media_.load()) return true;
  int fd = getFileDesc(vfIdx);
  if (fd < 0) {
    syslogx(QW_ERR, "QLFWriter::setAttrib() - failed due to invalid FD, vfIdx %d, attrib %d", vfIdx, bits);
    return false;
  }
  RtosFileStat st;
  if (rtosIoctl(fd, FIOFSTATGET, (intptr_t)&st) != 0) {
    syslogx(QW_ERR, "QLFWriter::setAttrib() - failed to get file attributes, vfIdx %d", vfIdx);
    return false;
  }
  uint8_t old = st.attrib;
  // The new bits are added to those read, so other attributes survive.
  st.attrib |= bits;
  if (rtosIoctl(fd, FIOFSTATSET, (intptr_t)&st) != 0) {
    syslogx(QW_ERR, "QLFWriter::setAttrib() - failed to set file attributes, vfIdx %d, attrib %X, st_attrib %X", vfIdx,
            bits, old);
    return false;
  }
  return true;
}

// Finishes a file and frees its slot. A file that was skipped or never opened has no stream; its
// entry is cleared and true returned.
bool QLFWriter::close(int vfIdx) {
  WriterFileEntry_t* e = vfIdx >= 0 ? &slots_[slotOf(vfIdx)] : nullptr;
  if (!e || e->vfIdx != vfIdx || !e->stream) {
    syslogx(QW_DEBUG, "QLFWriter::close() - purely virtual file (%d)", vfIdx);
    if (e) setFileEntryUnused(vfIdx);
    return true;
  }
  // The data is on the medium before the file is marked finished.
  if (!syncFile(*e)) {
    failFile(*e, "close", syncErr_);
    // failFile() leaves a skip entry, but after the close no more data is due, so the slot is
    // freed for the next file.
    setFileEntryUnused(vfIdx);
    return false;
  }
  setAttrib(vfIdx, RTOS_ATTR_READONLY);
  int r = fclose(e->stream);
  e->stream = nullptr;
  e->buffer.reset();
  // fclose() has closed the descriptor too, even if it reported an error.
  e->fd = -1;
  setFileEntryUnused(vfIdx);
  if (r != 0) {
    syslogx(QW_ERR, "QLFWriter::close() - failed to close file with index (%d)", vfIdx);
    return false;
  }
  dirFlush_ = 1;
  flushDir();
  return true;
}

// Open files take the full close with sync and read-only mark, skip entries are simply cleared.
void QLFWriter::closeAllFiles() {
  anyOpened_ = 0;
  for (WriterFileEntry_t& e : slots_) {
    if (e.vfIdx < 0) continue;
    if (e.stream) close(e.vfIdx);
    else freeSlot(e);
  }
}

// ---------------------------------------------------------------- USB drive

USBWriter::USBWriter(Backend& b, const char* drive, const dataWriteCounts_t& counts) : QLFWriter(2, b, drive, counts) {
  // The drive counts as absent until a pass of the task has seen it.
  media_.store(0);
}

// Stopped here as well as in the base: once the base destructor runs, virtual calls reach only the
// base versions, and the task would miss this class's stop handling.
USBWriter::~USBWriter() { taskStop(WAIT_FOREVER); }

bool USBWriter::taskMain() {
  bool present = meas_app_driveAvDebounce(drive_) == 0;
  // Tested against the old media_ value, so the files are dropped once, at the moment the drive
  // goes, before the base could write to them.
  if (!present && media_.load()) dropOpenFiles();
  media_.store(present ? 1 : 0);
  return QLFWriter::taskMain();
}

void USBWriter::taskStopCallback() {
  bool present = meas_app_driveAvDebounce(drive_) == 0;
  if (!present) dropOpenFiles();
  // Updated before drainQueued(), which writes only while media_ is set.
  media_.store(present ? 1 : 0);
  drainQueued();
  closeAllFiles();
}

}  // namespace store
}  // namespace measure
