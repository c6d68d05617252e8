// Logger drives on the host: drive states in a shared block, the checks on opening and
// writing, and the drive's file-system calls on the volume folders.
//
// The drive states live in the named shared block "/DriveState", so a host tool can
// change the state of a running program. Descriptors opened through
// rtosOpen remember their volume, so writes and ioctls can be checked against it.
//
// File attributes: bit 0x01 (read-only) is the file's write permission; every other
// bit, and the D flag of the folder, are kept in the sidecar index ".wox_attrib" of the
// volume folder ("<hex bits> <name>" per line, "." for the folder), rewritten whole
// through a temporary name and rename. Listings, counts and find-first/next skip
// dot-files, so the sidecar never shows as a file of the drive.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_impl.h"

using namespace rtos_impl;

namespace {

constexpr uint32_t kMagic = 0x44525631;  // "DRV1"
constexpr const char* kSidecar = ".wox_attrib";
constexpr int kMaxFd = 4096;

struct DriveBlock {
  uint32_t magic;
  uint32_t reserved;
  RtosDriveState drives[RTOS_DRIVES];
};

std::mutex g_lock;  // the mapping, the sidecar files and the find lists
DriveBlock* g_block = nullptr;
bool g_useExisting = false;
std::atomic<int8_t> g_fdVol[kMaxFd];  // volume + 1 of a descriptor, 0 = none

struct FindList {
  std::vector<std::string> names;
  size_t next = 0;
};
std::map<int, FindList> g_find;

void fromSettings(DriveBlock* b) {
  RtosDriveState* d = b->drives;
  d[0] = {(uint32_t)rtosSettingRange("rtos", "drive.cfg.present", 1, 0, 1),
          (uint32_t)rtosSettingRange("rtos", "drive.cfg.readonly", 0, 0, 1),
          (uint64_t)rtosSettingRange("rtos", "drive.cfg.quota", 0, 0, LONG_MAX),
          (uint32_t)rtosSettingRange("rtos", "drive.cfg.capacity", 679, 0, 0x7FFFFFFF), 0};
  d[1] = {(uint32_t)rtosSettingRange("rtos", "drive.c.present", 1, 0, 1),
          (uint32_t)rtosSettingRange("rtos", "drive.c.readonly", 0, 0, 1),
          (uint64_t)rtosSettingRange("rtos", "drive.c.quota", 0, 0, LONG_MAX),
          (uint32_t)rtosSettingRange("rtos", "drive.c.capacity", 679, 0, 0x7FFFFFFF), 0};
  d[2] = {(uint32_t)rtosSettingRange("rtos", "drive.meas.present", 1, 0, 1),
          (uint32_t)rtosSettingRange("rtos", "drive.meas.readonly", 0, 0, 1),
          (uint64_t)rtosSettingRange("rtos", "drive.meas.quota", 0, 0, LONG_MAX),
          (uint32_t)rtosSettingRange("rtos", "drive.meas.capacity", 679, 0, 0x7FFFFFFF), 0};
  d[3] = {(uint32_t)rtosSettingRange("rtos", "drive.meas2.present", 0, 0, 1),
          (uint32_t)rtosSettingRange("rtos", "drive.meas2.readonly", 0, 0, 1),
          (uint64_t)rtosSettingRange("rtos", "drive.meas2.quota", 0, 0, LONG_MAX),
          (uint32_t)rtosSettingRange("rtos", "drive.meas2.capacity", 679, 0, 0x7FFFFFFF), 0};
  d[4] = {(uint32_t)rtosSettingRange("rtos", "drive.usb_meas.present", 0, 0, 1),
          (uint32_t)rtosSettingRange("rtos", "drive.usb_meas.readonly", 0, 0, 1),
          (uint64_t)rtosSettingRange("rtos", "drive.usb_meas.quota", 0, 0, LONG_MAX),
          (uint32_t)rtosSettingRange("rtos", "drive.usb_meas.capacity", 679, 0, 0x7FFFFFFF), 0};
  __atomic_store_n(&b->magic, kMagic, __ATOMIC_RELEASE);
}

// The mapped block (lock held); null when it cannot be mapped.
DriveBlock* blockLocked(void) {
  if (g_block) return g_block;
  g_block = static_cast<DriveBlock*>(shmOpen("/DriveState", sizeof(DriveBlock), true));
  if (!g_block) return nullptr;
  if (!g_useExisting || __atomic_load_n(&g_block->magic, __ATOMIC_ACQUIRE) != kMagic) fromSettings(g_block);
  return g_block;
}

bool stateOf(int vol, RtosDriveState* out) {
  if (vol < 0 || vol >= RTOS_DRIVES) return false;
  std::lock_guard<std::mutex> g(g_lock);
  DriveBlock* b = blockLocked();
  if (!b) return false;
  RtosDriveState& d = b->drives[vol];
  out->present = __atomic_load_n(&d.present, __ATOMIC_ACQUIRE);
  out->readonly = __atomic_load_n(&d.readonly, __ATOMIC_ACQUIRE);
  out->quota = __atomic_load_n(&d.quota, __ATOMIC_ACQUIRE);
  out->capacity = __atomic_load_n(&d.capacity, __ATOMIC_ACQUIRE);
  out->reserved = 0;
  return true;
}

bool isMeasVolume(int vol) {
  const char* n = volumeName(vol);
  return n && (strcmp(n, "meas") == 0 || strcmp(n, "meas2") == 0 || strcmp(n, "usb_meas") == 0);
}

std::string volumeRoot(int vol) {
  char host[PATH_MAX];
  std::string p = std::string(volumeName(vol)) + ":";
  if (rtosResolvePath(p.c_str(), host, sizeof host) != 0) return "";
  return host;
}

int volOfFd(int fd) { return fd >= 0 && fd < kMaxFd ? g_fdVol[fd].load() - 1 : -1; }

bool hostPathOfFd(int fd, std::string* out) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  *out = target;
  return true;
}

// Regular files directly in the folder, dot-files (the sidecar) left out: their count,
// their bytes when asked for, their sorted names when asked for. The entry type of the
// listing decides; only where the file system gives none is the entry looked at.
uint32_t scanFiles(const std::string& root, uint64_t* bytes, std::vector<std::string>* names) {
  uint32_t count = 0;
  if (bytes) *bytes = 0;
  DIR* d = opendir(root.c_str());
  if (!d) return 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    bool haveStat = false;
    if (e->d_type == DT_UNKNOWN || bytes) {
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      haveStat = true;
    }
    if (haveStat ? !S_ISREG(st.st_mode) : e->d_type != DT_REG) continue;
    count++;
    if (bytes) *bytes += (uint64_t)st.st_size;
    if (names) names->push_back(e->d_name);
  }
  closedir(d);
  if (names) std::sort(names->begin(), names->end());
  return count;
}

std::vector<std::string> listFiles(const std::string& root) {
  std::vector<std::string> out;
  scanFiles(root, nullptr, &out);
  return out;
}

// ---- sidecar index (lock held)
std::map<std::string, uint32_t> loadAttrs(const std::string& root) {
  std::map<std::string, uint32_t> m;
  FILE* f = fopen((root + "/" + kSidecar).c_str(), "r");
  if (!f) return m;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    unsigned bits;
    char name[400];
    if (sscanf(line, "%x %399[^\n]", &bits, name) == 2) m[name] = bits;
  }
  fclose(f);
  return m;
}

int storeAttrs(const std::string& root, const std::map<std::string, uint32_t>& m) {
  std::string tmp = root + "/" + kSidecar + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return -1;
  for (const auto& kv : m)
    if (kv.second != 0) fprintf(f, "%x %s\n", kv.second, kv.first.c_str());
  bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), (root + "/" + kSidecar).c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// Name of a host path directly in the volume folder ("" when it is not).
std::string nameInRoot(const std::string& root, const std::string& host) {
  if (host.size() <= root.size() + 1 || host.compare(0, root.size(), root) != 0 || host[root.size()] != '/')
    return "";
  std::string rest = host.substr(root.size() + 1);
  return rest.find('/') == std::string::npos ? rest : "";
}

int setAttrBits(int vol, const std::string& name, uint32_t bits) {
  std::string root = volumeRoot(vol);
  if (root.empty() || name.empty()) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  auto m = loadAttrs(root);
  if (m[name] == bits) return 0;
  m[name] = bits;
  return storeAttrs(root, m);
}

uint32_t attrBits(int vol, const std::string& name) {
  std::string root = volumeRoot(vol);
  std::lock_guard<std::mutex> g(g_lock);
  auto m = loadAttrs(root);
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

int failWith(int err) {
  errno = err;
  return -1;
}

// Bytes of the regular files of the volume and what a write of n at the descriptor's
// offset may store under the quota.
size_t fitsUnderQuota(int fd, int vol, const RtosDriveState& st, size_t n) {
  if (st.quota == 0) return n;
  uint64_t used = 0;
  scanFiles(volumeRoot(vol), &used, nullptr);
  struct stat fs;
  off_t off = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &fs) != 0 || off < 0) return n;
  if ((fcntl(fd, F_GETFL) & O_APPEND) != 0) off = fs.st_size;
  uint64_t end = (uint64_t)off + n;
  uint64_t grow = end > (uint64_t)fs.st_size ? end - (uint64_t)fs.st_size : 0;
  uint64_t room = used < st.quota ? st.quota - used : 0;
  if (grow <= room) return n;
  uint64_t inside = (uint64_t)fs.st_size > (uint64_t)off ? (uint64_t)fs.st_size - (uint64_t)off : 0;
  return (size_t)(inside + room);
}

}  // namespace

// ---------------------------------------------------------------- state calls

int rtosDriveIndex(const char* drive) {
  if (!drive) return -1;
  size_t n = strlen(drive);
  if (n > 0 && drive[n - 1] == ':') n--;
  for (int i = 0; i < RTOS_DRIVES; i++) {
    const char* v = volumeName(i);
    if (v && strlen(v) == n && strncmp(v, drive, n) == 0) return i;
  }
  return -1;
}

int rtosDriveGet(const char* drive, RtosDriveState* out) {
  if (!out || !stateOf(rtosDriveIndex(drive), out)) return failWith(EINVAL);
  return 0;
}

int rtosDriveSet(const char* drive, const RtosDriveState* state) {
  int vol = rtosDriveIndex(drive);
  if (!state || vol < 0) return failWith(EINVAL);
  std::lock_guard<std::mutex> g(g_lock);
  DriveBlock* b = blockLocked();
  if (!b) return failWith(ENOMEM);
  RtosDriveState& d = b->drives[vol];
  __atomic_store_n(&d.present, state->present ? 1u : 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&d.readonly, state->readonly ? 1u : 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&d.quota, state->quota, __ATOMIC_RELEASE);
  __atomic_store_n(&d.capacity, state->capacity, __ATOMIC_RELEASE);
  return 0;
}

void rtosDriveReset(void) {
  std::lock_guard<std::mutex> g(g_lock);
  DriveBlock* b = blockLocked();
  if (b) fromSettings(b);
}

void rtosDriveUseExisting(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_useExisting = true;
}

// ---------------------------------------------------------------- checks

int rtos_impl::driveOpenCheck(int vol, int flags) {
  RtosDriveState st;
  if (!stateOf(vol, &st)) return 0;
  if (!st.present) return failWith(EIO);
  bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
  if (st.readonly && writes) return failWith(EROFS);
  return 0;
}

void rtos_impl::driveMarkArchive(int vol, const char* hostPath) {
  if (!isMeasVolume(vol)) return;
  std::string name = nameInRoot(volumeRoot(vol), hostPath);
  if (name.empty() || name[0] == '.') return;
  uint32_t bits = attrBits(vol, name);
  if (!(bits & RTOS_ATTR_ARCHIVE)) setAttrBits(vol, name, bits | RTOS_ATTR_ARCHIVE);
}

void rtos_impl::driveOpened(int fd, int vol, int flags) {
  if (fd < 0 || fd >= kMaxFd) return;
  g_fdVol[fd].store((int8_t)(vol + 1));
  struct stat st;
  if ((flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string host;
    if (hostPathOfFd(fd, &host)) driveMarkArchive(vol, host.c_str());
  }
}

void rtos_impl::driveClosed(int fd) {
  if (fd < 0 || fd >= kMaxFd || g_fdVol[fd].load() == 0) return;
  g_fdVol[fd].store(0);
  std::lock_guard<std::mutex> g(g_lock);
  g_find.erase(fd);
}

ssize_t rtosWrite(int fd, const void* buf, size_t n) {
  int vol = volOfFd(fd);
  if (vol >= 0) {
    RtosDriveState st;
    if (stateOf(vol, &st)) {
      if (!st.present) return failWith(EIO);
      if (st.readonly) return failWith(EROFS);
      size_t fit = fitsUnderQuota(fd, vol, st, n);
      if (fit == 0 && n > 0) return failWith(ENOSPC);
      n = fit;
    }
  }
  return write(fd, buf, n);
}

static ssize_t cookieRead(void* c, char* buf, size_t n) { return read((int)(intptr_t)c, buf, n); }
// stdio takes a short count as the write error and leaves errno as it finds it, so a
// write that stops short (a quota reached in the middle) is carried on until the call
// that fails, and errno then tells why.
static ssize_t cookieWrite(void* c, const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = rtosWrite((int)(intptr_t)c, buf + done, n - done);
    if (r <= 0) {
      if (r == 0) errno = ENOSPC;
      break;
    }
    done += (size_t)r;
  }
  return (ssize_t)done;
}
static int cookieSeek(void* c, off64_t* pos, int whence) {
  off_t r = lseek((int)(intptr_t)c, (off_t)*pos, whence);
  if (r < 0) return -1;
  *pos = r;
  return 0;
}
static int cookieClose(void* c) { return rtosClose((int)(intptr_t)c); }

FILE* rtosFdopen(int fd, const char* mode) {
  if (fd < 0 || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  cookie_io_functions_t io = {cookieRead, cookieWrite, cookieSeek, cookieClose};
  return fopencookie((void*)(intptr_t)fd, mode, io);
}

// ---------------------------------------------------------------- drive calls

int rtos_impl::driveIoctl(int fd, int request, intptr_t arg, int* handled) {
  *handled = 0;
  int vol = volOfFd(fd);
  if (vol < 0) return 0;
  RtosDriveState st;
  if (!stateOf(vol, &st)) return 0;
  *handled = 1;
  if (!st.present) return failWith(EIO);
  struct stat fs;
  if (fstat(fd, &fs) != 0) return -1;
  std::string root = volumeRoot(vol);
  std::string host;
  bool isRoot = S_ISDIR(fs.st_mode) && hostPathOfFd(fd, &host) && host == root;
  // drive.sync 0 keeps what is flushed and synced in the page cache (test runs: on a disk
  // shared with other work one fsync can take most of a second).
  const bool sync = rtosSettingRange("rtos", "drive.sync", 1, 0, 1) != 0;
  switch (request) {
    case FIOFLUSH:
      if (S_ISREG(fs.st_mode)) return sync ? fsync(fd) : 0;
      *handled = 0;  // pipes and the rest: the generic meaning
      return 0;
    case FIOSYNC:
      return sync ? fsync(fd) : 0;
    case FIOGETNAME: {
      if (!arg) return failWith(EINVAL);
      if (!hostPathOfFd(fd, &host)) return failWith(EINVAL);
      std::string rel;
      if (host == root) rel = "";
      else if (host.compare(0, root.size() + 1, root + "/") == 0) rel = host.substr(root.size() + 1);
      else return failWith(EINVAL);
      int n = snprintf((char*)arg, RTOS_FILENAME_MAX, "%s:/%s", volumeName(vol), rel.c_str());
      return n >= RTOS_FILENAME_MAX ? failWith(ENAMETOOLONG) : 0;
    }
    case FIOFSTATGET: {
      if (!arg) return failWith(EINVAL);
      RtosFileStat* out = (RtosFileStat*)arg;
      memset(out, 0, sizeof *out);
      out->size = (uint64_t)fs.st_size;
      out->mtime = (int64_t)fs.st_mtime;
      out->mode = (uint32_t)fs.st_mode;
      uint32_t bits = 0;
      if (S_ISREG(fs.st_mode) && hostPathOfFd(fd, &host)) bits = attrBits(vol, nameInRoot(root, host));
      bits &= ~(uint32_t)RTOS_ATTR_READONLY;
      if ((fs.st_mode & 0222) == 0) bits |= RTOS_ATTR_READONLY;
      out->attrib = (uint8_t)bits;
      return 0;
    }
    case FIOFSTATSET: {
      if (!arg) return failWith(EINVAL);
      if (!S_ISREG(fs.st_mode) || !hostPathOfFd(fd, &host)) return failWith(EINVAL);
      std::string name = nameInRoot(root, host);
      if (name.empty()) return failWith(EINVAL);
      if (st.readonly) return failWith(EROFS);
      uint8_t bits = ((const RtosFileStat*)arg)->attrib;
      if (fchmod(fd, (bits & RTOS_ATTR_READONLY) ? 0444 : 0644) != 0) return -1;
      return setAttrBits(vol, name, bits & ~RTOS_ATTR_READONLY);
    }
    case FIOFSSTAT: {
      if (!arg) return failWith(EINVAL);
      RtosFsStat* out = (RtosFsStat*)arg;
      memset(out, 0, sizeof *out);
      // bytes only under a quota: the once-a-second count needs no stat per file
      uint64_t bytes = 0;
      out->files = scanFiles(root, st.quota ? &bytes : nullptr, nullptr);
      out->bytesUsed = bytes;
      out->bytesFree = st.quota > bytes ? st.quota - bytes : 0;
      out->capacity = st.capacity;
      out->freeFiles = st.capacity > out->files ? st.capacity - out->files : 0;
      return 0;
    }
    case FIOGETDIRATTR:
      if (!isRoot || !arg) return failWith(EINVAL);
      *(uint32_t*)arg = attrBits(vol, ".") & 1u;
      return 0;
    case FIOSETDIRATTR:
      if (!isRoot) return failWith(EINVAL);
      if (st.readonly) return failWith(EROFS);
      return setAttrBits(vol, ".", (uint32_t)arg & 1u);
    case FIOFINDFIRST:
    case FIOFINDNEXT: {
      if (!isRoot || !arg) return failWith(EINVAL);
      char* out = (char*)arg;
      std::lock_guard<std::mutex> g(g_lock);
      if (request == FIOFINDFIRST) {
        FindList l;
        for (std::string& n : listFiles(root))
          if (n.size() < RTOS_FINDNAME_LEN) l.names.push_back(n);  // longer names fit no entry
        g_find[fd] = l;
      }
      auto it = g_find.find(fd);
      if (it == g_find.end()) return failWith(EINVAL);  // next without first
      out[0] = 0;
      if (it->second.next < it->second.names.size()) {
        snprintf(out, RTOS_FINDNAME_LEN, "%s", it->second.names[it->second.next].c_str());
        it->second.next++;
      }
      return 0;
    }
    case FIOQLFUNLINK: {
      const char* name = (const char*)arg;
      if (!isRoot || !name || !name[0] || strchr(name, '/') || strchr(name, '\\') || strstr(name, "..") ||
          strcmp(name, kSidecar) == 0)
        return failWith(EINVAL);
      if (st.readonly) return failWith(EROFS);
      struct stat ns;
      if (fstatat(fd, name, &ns, AT_SYMLINK_NOFOLLOW) != 0) return -1;
      if (!S_ISREG(ns.st_mode) && !S_ISLNK(ns.st_mode)) return failWith(EISDIR);
      if (unlinkat(fd, name, 0) != 0) return -1;
      std::lock_guard<std::mutex> g(g_lock);
      auto m = loadAttrs(root);
      if (m.erase(name)) storeAttrs(root, m);
      return 0;
    }
    default:
      *handled = 0;
      return 0;
  }
}
