// The kernel's NV media on a file (see nv_media.h).
#include "platform/kernel/nv_media.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kHeader = 4096;  // the image's first page: which disk file it belongs to
constexpr char kMagic[8] = {'W', 'O', 'X', 'N', 'V', 'I', 'M', '1'};

struct ImageHeader {
  char magic[8];
  uint64_t dev, ino;  // the disk file
  int64_t bornSec;    // its birth time: a later file that reuses the inode number differs
  uint32_t bornNsec, pad;
  uint64_t size;  // NV bytes after the header
};

// Everything below is guarded by mutex unless said otherwise. The object is never
// destroyed: the flusher may still wait on its conditions when the process exits.
struct Medium {
  std::mutex mutex;
  std::condition_variable dirtied;  // stores, a flush request or stop, for the flusher
  std::condition_variable flushed;  // the flusher finished a round
  // The disk file.
  int fd = -1;
  char path[1024] = "";
  uint64_t size = 0;      // setting nv.size
  bool sync = true;       // setting nv.sync
  bool unusable = false;  // the medium could not be opened: said once, not tried again
  uint64_t diskSize = 0;  // bytes of the disk file (image: written by the flusher only)
  // Where stores go: the image in shared memory, or without one the disk file mapped.
  bool image = false;
  int imageFd = -1;
  char imagePath[512] = "";
  uint8_t* mapBase = nullptr;
  size_t mapLen = 0;
  uint8_t* data = nullptr;  // NV byte 0 in the mapping
  uint64_t mapped = 0;      // NV bytes a store may copy into the mapping
  std::atomic<uint64_t>* dirtyPages = nullptr;  // image pages not yet on the disk file
  size_t dirtyWords = 0;
  bool compareAll = false;  // adopted image: what differs from the disk file is written
  // The flusher. Stores count up `dirty`; `written` and `durable` are the count up to
  // which the stores are in the disk file and synced to the disk.
  std::thread* flusher = nullptr;
  bool stop = false;
  bool flusherWaits = false;
  bool failed = false;  // a write-back or sync failed: said once per opening
  uint64_t failures = 0;
  uint64_t dirty = 0, written = 0, durable = 0, flushWanted = 0;
};

Medium& M() {
  static Medium* m = new Medium;
  return *m;
}

std::atomic<uint64_t> g_stores, g_syncs;
std::atomic<bool> g_atexit;

void reportFailure(Medium& m, const char* what, int err) {
  m.failures++;
  if (m.failed) return;
  m.failed = true;
  fprintf(stderr, "kernel: NV medium %s: %s failed: %s\n", m.path, what, strerror(err));
  kernelLog("NV medium %s: %s failed: %s", m.path, what, strerror(err));
}

// Writes len bytes at off, resuming after short writes; false (errno kept) on failure.
bool writeAll(int fd, const uint8_t* src, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, src + done, len - done, off + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += (size_t)n;
  }
  return true;
}

// Reads len bytes at off; the part beyond the end of the file reads as erased (0xFF).
bool readErased(int fd, uint8_t* dst, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, dst + done, len - done, off + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // past the end of the file: never written
    done += (size_t)n;
  }
  memset(dst + done, 0xFF, len - done);
  return true;
}

// ---------------------------------------------------------------- the image's write-back

// Writes the image's page p to the disk file. A page beyond the file's end is written
// together with every page from the end on, so the file never has a hole (which would
// read as zeros, not as erased bytes). Flusher or closing thread; nothing else writes.
bool writePage(Medium& m, uint64_t p) {
  uint64_t from = p * kPage, to = from + kPage < m.size ? from + kPage : m.size;
  if (from > m.diskSize) from = m.diskSize / kPage * kPage;
  if (!writeAll(m.fd, m.data + from, (size_t)(to - from), (off_t)from)) return false;
  if (to > m.diskSize) m.diskSize = to;
  return true;
}

// The pages this process stored into, or with `all` every page that differs from the
// disk file; a page that cannot be written stays marked. Errno of a failure is kept.
bool writeBack(Medium& m, bool all) {
  bool ok = true;
  int err = 0;
  static uint8_t disk[kPage];  // used by one thread at a time: the flusher, or close after it
  uint64_t pages = (m.size + kPage - 1) / kPage;
  for (size_t w = 0; w < m.dirtyWords; w++) {
    uint64_t bits = m.dirtyPages[w].exchange(0, std::memory_order_acq_rel);
    if (all) bits = ~0ull;
    for (; bits != 0; bits &= bits - 1) {
      uint64_t p = w * 64 + (uint64_t)__builtin_ctzll(bits);
      if (p >= pages) break;
      uint64_t from = p * kPage, n = from + kPage < m.size ? kPage : m.size - from;
      if (all && from + n <= m.diskSize && readErased(m.fd, disk, (size_t)n, (off_t)from) &&
          memcmp(disk, m.data + from, (size_t)n) == 0)
        continue;
      if (!writePage(m, p)) {
        err = errno;
        ok = false;
        m.dirtyPages[w].fetch_or(1ull << (p % 64), std::memory_order_relaxed);
      }
    }
  }
  errno = err;
  return ok;
}

// The flusher thread: as soon as stores have come, their pages go into the disk file
// (image) and, with nv.sync = 1 or on request, an fdatasync makes them durable. What is
// stored meanwhile goes with the next round. On stop it finishes what is left.
void flusherMain(void) {
  rtosUnbindSelf();  // not the binding of the thread that made it
  Medium& m = M();
  std::unique_lock<std::mutex> lock(m.mutex);
  for (;;) {
    m.flusherWaits = true;
    m.dirtied.wait(lock, [&] { return m.stop || m.dirty != m.written || m.flushWanted > m.durable; });
    m.flusherWaits = false;
    uint64_t upTo = m.dirty;
    bool syncNow = (m.sync && upTo != m.durable) || m.flushWanted > m.durable;
    if (upTo == m.written && !syncNow) break;  // stopping, nothing left
    bool all = m.compareAll;
    m.compareAll = false;
    lock.unlock();
    bool ok = !m.image || writeBack(m, all);
    const char* what = "write-back to the disk file";
    if (ok && syncNow) {
      what = "fdatasync";
      ok = fdatasync(m.fd) == 0;
      if (ok) g_syncs++;
    }
    int err = errno;
    lock.lock();
    m.written = upTo;
    if (syncNow || !ok) m.durable = upTo;  // a failure is said once, not retried in a loop
    if (!ok) reportFailure(m, what, err);
    m.flushed.notify_all();
  }
  m.flushed.notify_all();
}

// Stops the flusher after its last round; the lock is not held.
void stopFlusher(void) {
  Medium& m = M();
  std::thread* t;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    t = m.flusher;
    m.flusher = nullptr;
    m.stop = true;
  }
  m.dirtied.notify_one();
  if (t != nullptr) {
    t->join();
    delete t;
  }
  std::lock_guard<std::mutex> lock(m.mutex);
  m.stop = false;
}

// Whether the path still names the open file (a last user may have removed it).
bool stillNamed(int fd, const char* path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The last user of the image leaves: what differs from the disk file goes there (also
// what a killed user stored), then the image is removed. Lock held, flusher stopped.
void leaveImage(Medium& m) {
  if (flock(m.imageFd, LOCK_EX | LOCK_NB) == 0 && stillNamed(m.imageFd, m.imagePath)) {
    if (!writeBack(m, true)) {
      reportFailure(m, "write-back to the disk file", errno);
    } else {
      if (m.sync && fdatasync(m.fd) == 0) g_syncs++;
      unlink(m.imagePath);  // kept when the disk file lacks some of it
    }
  }
  close(m.imageFd);  // releases the lock
  m.imageFd = -1;
}

// Makes the image of the disk file under a temporary name and links it into place:
// its descriptor (locked shared), -2 when another process linked one first, -1 when
// none can be made.
int makeImage(Medium& m, const ImageHeader& h, size_t len) {
  char tmp[600];
  snprintf(tmp, sizeof tmp, "%s.tmp.%d.%ld", m.imagePath, (int)getpid(), (long)syscall(SYS_gettid));
  int fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = ftruncate(fd, (off_t)len) == 0;
  static uint8_t chunk[65536];
  for (uint64_t off = 0; ok && off < m.size; off += sizeof chunk) {
    size_t n = m.size - off < sizeof chunk ? (size_t)(m.size - off) : sizeof chunk;
    ok = readErased(m.fd, chunk, n, (off_t)off) && writeAll(fd, chunk, n, (off_t)(kHeader + off));
  }
  ok = ok && writeAll(fd, (const uint8_t*)&h, sizeof h, 0) && flock(fd, LOCK_SH) == 0;
  int rc = -1;
  if (ok && link(tmp, m.imagePath) == 0) {
    rc = fd;
  } else if (ok && errno == EEXIST) {
    rc = -2;
  }
  unlink(tmp);
  if (rc < 0) close(fd);
  return rc;
}

// Opens (or makes) the image of the open disk file and maps it; lock held. The image
// lives in the shared-memory folder of named objects, so it outlives a killed process;
// its name carries the file's device and inode numbers. False: stores go to the disk
// file's own mapping instead (no birth time to tell a file apart, an image of another
// size still in use, no room).
bool openImage(Medium& m, const struct stat& st) {
  struct statx sx;
  if (statx(m.fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) return false;
  char name[96];
  snprintf(name, sizeof name, "nvimage-%llx-%llx", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
  if (!rtosObjectPath(name, m.imagePath, sizeof m.imagePath)) return false;
  ImageHeader want;
  memset(&want, 0, sizeof want);
  memcpy(want.magic, kMagic, sizeof kMagic);
  want.dev = (uint64_t)st.st_dev;
  want.ino = (uint64_t)st.st_ino;
  want.bornSec = sx.stx_btime.tv_sec;
  want.bornNsec = sx.stx_btime.tv_nsec;
  want.size = m.size;
  size_t len = kHeader + (size_t)m.size;
  for (int attempt = 0; attempt < 8; attempt++) {
    int fd = open(m.imagePath, O_RDWR | O_CLOEXEC);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
      fd = makeImage(m, want, len);
      if (fd == -2) continue;  // another process was quicker: open its image
      made = true;
    }
    if (fd < 0) return false;
    if (!made) {
      struct stat is;
      ImageHeader h;
      if (flock(fd, LOCK_SH) != 0 || !stillNamed(fd, m.imagePath)) {
        close(fd);  // its last user removed it meanwhile
        continue;
      }
      if (fstat(fd, &is) != 0 || (size_t)is.st_size < len || pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h ||
          memcmp(&h, &want, sizeof h) != 0) {
        // Left by a file that has gone (same numbers, another birth) or made for another
        // nv.size: removed when nobody uses it, and made anew.
        bool removed = flock(fd, LOCK_EX | LOCK_NB) == 0 && stillNamed(fd, m.imagePath) && unlink(m.imagePath) == 0;
        close(fd);
        if (removed) continue;
        kernelLog("NV medium %s: its image %s is in use for another size; stores go to the file", m.path,
                  m.imagePath);
        return false;
      }
    }
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) {
      close(fd);
      return false;
    }
    m.image = true;
    m.imageFd = fd;
    m.mapBase = (uint8_t*)p;
    m.mapLen = len;
    m.data = m.mapBase + kHeader;
    m.mapped = m.size;
    m.dirtyWords = (size_t)((m.size + kPage * 64 - 1) / (kPage * 64));
    m.dirtyPages = new std::atomic<uint64_t>[m.dirtyWords];
    for (size_t w = 0; w < m.dirtyWords; w++) m.dirtyPages[w].store(0, std::memory_order_relaxed);
    if (!made) {
      // A killed process may have left stores that the disk file lacks.
      m.compareAll = true;
      m.dirty = 1;
    }
    return true;
  }
  return false;
}

// At exit the stores of the last moments reach the disk file (and the disk) before the
// process ends, and a last user removes the image.
void atExit(void) {
  stopFlusher();
  Medium& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.image && m.imageFd >= 0) leaveImage(m);
}

// Opens the medium on first use; the lock is held. A medium that cannot be used (a
// missing folder, a folder instead of a file, no permission) is reported with one line
// and not tried again until the next kernel start.
int mediumFd(Medium& m) {
  if (m.fd >= 0 || m.unusable) return m.fd;
  const char* file = rtosSetting("nv.file", "nvram.bin");
  int n = file[0] == '/' ? snprintf(m.path, sizeof m.path, "%s", file)
                         : snprintf(m.path, sizeof m.path, "%s/%s", rtosDeviceDir(), file);
  m.size = (uint64_t)kernelSettingRange("nv.size", 0x80000, 1, 0x7FFFFFFFL);
  m.sync = kernelSettingRange("nv.sync", 1, 0, 1) != 0;
  const char* why = nullptr;
  struct stat st;
  if (*file == '\0') {
    why = "no file named";
  } else if (n < 0 || (size_t)n >= sizeof m.path) {
    why = "path too long";
  } else {
    m.fd = open(m.path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m.fd < 0) {
      why = strerror(errno);
    } else if (fstat(m.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      why = "not a regular file";
      close(m.fd);
      m.fd = -1;
    }
  }
  if (why != nullptr) {
    m.unusable = true;
    fprintf(stderr, "kernel: NV medium %s (setting nv.file) cannot be used: %s\n", m.path, why);
    kernelLog("NV medium %s cannot be used: %s", m.path, why);
    return -1;
  }
  m.diskSize = (uint64_t)st.st_size;
  m.failed = false;
  m.dirty = m.written = m.durable = m.flushWanted = 0;
  m.compareAll = false;
  if (!openImage(m, st)) {
    // The disk file itself, mapped over the whole address space; it grows into the
    // mapping as stores reach beyond its end. Without a mapping stores use pwrite.
    m.image = false;
    void* p = mmap(nullptr, (size_t)m.size, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
    if (p != MAP_FAILED) {
      m.mapBase = m.data = (uint8_t*)p;
      m.mapLen = (size_t)m.size;
      m.mapped = m.diskSize;
    }
  }
  m.stop = false;
  m.flusher = new std::thread(flusherMain);
  if (!g_atexit.exchange(true)) atexit(atExit);
  return m.fd;
}

bool rangeOk(const Medium& m, const kword_t a[8]) {
  uint64_t len = (uint64_t)a[1], off = (uint64_t)a[2];
  return a[0] != 0 && a[1] >= 0 && a[2] >= 0 && off <= m.size && len <= m.size - off;
}

// The medium for a call on the range (buffer, length, offset) in a[0..2], lock held:
// its descriptor, or -1 with errno ENODEV (no medium) or EINVAL (range outside it).
int mediumForRange(Medium& m, const kword_t a[8]) {
  int fd = mediumFd(m);
  if (fd < 0) {
    errno = ENODEV;
    return -1;
  }
  if (!rangeOk(m, a)) {
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Without an image, a store beyond the end of the disk file (or without a mapping):
// the file grows, the bytes between its old end and the range reading as erased, and
// the range is written. Rare: a fresh medium grows a few times, then every store lands
// in the mapping. The size is read again first, since a tool may have written the file.
bool storeWithWrite(Medium& m, const uint8_t* src, size_t len, off_t off) {
  struct stat st;
  if (fstat(m.fd, &st) == 0 && (uint64_t)st.st_size > m.diskSize) m.diskSize = (uint64_t)st.st_size;
  if ((off_t)m.diskSize < off) {
    uint8_t ff[4096];
    memset(ff, 0xFF, sizeof ff);
    for (off_t p = (off_t)m.diskSize; p < off;) {
      size_t chunk = (size_t)(off - p) < sizeof ff ? (size_t)(off - p) : sizeof ff;
      if (!writeAll(m.fd, ff, chunk, p)) return false;
      p += (off_t)chunk;
    }
  }
  if (!writeAll(m.fd, src, len, off)) return false;
  uint64_t end = (uint64_t)off + len;
  if (end > m.diskSize) m.diskSize = end;
  if (m.mapBase != nullptr) m.mapped = m.diskSize;
  return true;
}

long nvMap(const kword_t a[8]) {
  Medium& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (mediumForRange(m, a) < 0) return -1;
  uint8_t* dst = (uint8_t*)a[0];
  size_t len = (size_t)a[1];
  off_t off = (off_t)a[2];
  if (m.image) {
    memcpy(dst, m.data + off, len);
  } else if (!readErased(m.fd, dst, len, off)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

long nvStore(const kword_t a[8]) {
  Medium& m = M();
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    if (mediumForRange(m, a) < 0) return -1;
    const uint8_t* src = (const uint8_t*)a[0];
    size_t len = (size_t)a[1];
    uint64_t off = (uint64_t)a[2];
    if (m.mapBase != nullptr && off + len <= m.mapped) {
      memcpy(m.data + off, src, len);
    } else if (!storeWithWrite(m, src, len, (off_t)off)) {
      errno = EIO;
      return -1;
    }
    if (m.image && len > 0) {
      for (uint64_t p = off / kPage; p <= (off + len - 1) / kPage; p++)
        m.dirtyPages[p / 64].fetch_or(1ull << (p % 64), std::memory_order_release);
    }
    g_stores++;
    m.dirty++;
    wake = m.flusherWaits && (m.image || m.sync);
    if (wake) m.flusherWaits = false;  // one wake-up for a burst of stores
  }
  if (wake) M().dirtied.notify_one();
  return 0;
}

}  // namespace

void nv_media_register(void) {
  nvMediaClose();  // a kernel (re)start opens the medium of the current device folder
  kernelRegister(2693, nvMap);
  kernelRegister(2692, nvStore);
  kernelRegister(2701, nvStore);
}

void nvMediaClose(void) {
  stopFlusher();
  Medium& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (m.image && m.imageFd >= 0) leaveImage(m);
  if (m.mapBase != nullptr) munmap(m.mapBase, m.mapLen);
  m.mapBase = m.data = nullptr;
  m.mapLen = 0;
  m.mapped = 0;
  m.image = false;
  delete[] m.dirtyPages;
  m.dirtyPages = nullptr;
  m.dirtyWords = 0;
  if (m.fd >= 0) close(m.fd);
  m.fd = -1;
  m.unusable = false;
}

bool nvMediaFlush(void) {
  Medium& m = M();
  std::unique_lock<std::mutex> lock(m.mutex);
  if (mediumFd(m) < 0 || m.flusher == nullptr) return false;
  uint64_t failures = m.failures;
  uint64_t want = m.flushWanted = ++m.dirty;  // a round of its own, with an fdatasync
  m.dirtied.notify_one();
  m.flushed.wait(lock, [&] { return m.durable >= want || m.flusher == nullptr; });
  return m.failures == failures && m.durable >= want;
}

const char* nvMediaPath(void) {
  Medium& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  mediumFd(m);
  return m.path;
}

uint64_t nvMediaStoreCount(void) { return g_stores.load(); }
uint64_t nvMediaSyncCount(void) { return g_syncs.load(); }
