// File and platform utilities; see util.h.
#include "modules/util/util.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_util.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

#define UTIL_LOG_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define UTIL_LOG_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define UTIL_LOG_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

// The call numbers go to kernelSyscall as its last argument, behind eight argument words.
#define SYSCALL_DRIVE_AVAILABLE 2694
#define SYSCALL_IF_COMMAND 2705
#define SYSCALL_ROUTE_COMMAND 2706
#define SYSCALL_RTC_COMPAT 3904
#define SYSCALL_RTC_SERVICE 3905

// ---------------------------------------------------------------- files

int fexist(const char* path) {
  if (path == nullptr) return 0;
  // Existence is tested by opening, so a file that is there but cannot be read counts as absent.
  FILE* f = rtosFopen(path, "r");
  if (f == nullptr) return 0;
  fclose(f);
  return 1;
}

// An empty file and a failure both give 0, so callers cannot tell them apart by the result; fload
// returns null for both.
uint32_t fsize(const char* path) {
  if (path == nullptr) return 0;
  if (!fexist(path)) {
    syslogx(UTIL_LOG_ERR, "fsize() file '%s' does not exist", path);
    return 0;
  }
  int fd = rtosOpen(path, O_RDONLY, 0);
  if (fd < 0) {
    syslogx(UTIL_LOG_ERR, "fsize() file '%s' open failed", path);
    return 0;
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    syslogx(UTIL_LOG_ERR, "fsize() fdopen file '%s' failed", path);
    // Until fdopen succeeds the descriptor belongs to this function. Afterwards it belongs to f,
    // and the fclose below closes both.
    rtosClose(fd);
    return 0;
  }
  long long size = -1;
  // The ioctl is asked first and seeking to the end is the fallback. size goes back to -1 in case
  // the failed ioctl wrote to it, so a negative value means that both ways failed.
  if (rtosIoctl(fd, FIOFSTATGETBYFD, (intptr_t)&size) != 0) {
    size = -1;
    if (fseek(f, 0, SEEK_END) == 0) {
      size = ftell(f);
      fseek(f, 0, SEEK_SET);
    }
  }
  fclose(f);
  if (size < 0) {
    syslogx(UTIL_LOG_ERR, "fsize() fseek and ioctl for file '%s' failed", path);
    return 0;
  }
  // The size is a u32: a larger file would be reported with a wrong size.
  if ((unsigned long long)size > UINT32_MAX) {
    syslogx(UTIL_LOG_ERR, "fsize() file '%s' has %lld Bytes, more than this reader handles", path, size);
    return 0;
  }
  syslogx(UTIL_LOG_DEBUG, "fsize() found %u Bytes for file '%s'", (unsigned)size, path);
  return (uint32_t)size;
}

// *len is cleared first, so the early failures report 0 bytes. A null path ends at the size check,
// because fsize returns 0 for it.
char* fload(const char* path, uint32_t* len) {
  if (len != nullptr) *len = 0;
  uint32_t size = fsize(path);
  if (size == 0) {
    syslogx(UTIL_LOG_DEBUG, "fload() fsize failed, cold not read file '%s'", path != nullptr ? path : "(null)");
    return nullptr;
  }
  // size + 1 in size_t: in 32 bits a size of 0xFFFFFFFF would wrap to 0.
  if constexpr (sizeof(size_t) <= sizeof(uint32_t)) {
    if (size == UINT32_MAX) {
      syslogx(UTIL_LOG_ERR, "fload() calloc len %zu Bytes error file '%s' failed", (size_t)size, path);
      return nullptr;
    }
  }
  size_t alloc = (size_t)size + 1;
  char* buf = static_cast<char*>(calloc(alloc, 1));
  if (buf == nullptr) {
    syslogx(UTIL_LOG_ERR, "fload() calloc len %zu Bytes error file '%s' failed", alloc, path);
    return nullptr;
  }
  // The file is opened a second time after it was measured. If it shrank in between, the read
  // comes up short and the load fails; if it grew, only the first size bytes are taken.
  FILE* f = rtosFopen(path, "rb");
  if (f == nullptr) {
    syslogx(UTIL_LOG_ERR, "fload() fopen file '%s' failed", path);
    free(buf);
    return nullptr;
  }
  size_t got = fread(buf, 1, size, f);
  fclose(f);
  // Set before the comparison, so after a short read *len holds the bytes read although the result
  // is null.
  if (len != nullptr) *len = (uint32_t)got;
  if (got != size) {
    free(buf);
    return nullptr;
  }
  buf[size] = '\0';
  return buf;
}

// ---------------------------------------------------------------- paths

const char* pathSlashRindex(const char* path) {
  if (path == nullptr) return nullptr;
  const char* a = strrchr(path, '/');
  const char* b = strrchr(path, '\\');
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  // Both pointers lie in the same string, so the larger one is the later separator: in "a/b\c"
  // they are at 1 and 3, and the result points at 3.
  return a > b ? a : b;
}

// Copies at most n characters of src and a terminator.
static void copyn(char* dst, const char* src, size_t len, size_t n) {
  // The terminator comes on top of the n characters, so dst needs n + 1 bytes.
  if (len > n) len = n;
  memcpy(dst, src, len);
  dst[len] = '\0';
}

static bool isDirectory(const char* path) {
  struct stat st;
  // A path that cannot be examined counts as no directory.
  return rtosStat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Splits at the last separator; returns false when there is none (dir and file are
// then left empty).
static bool splitAtSlash(const char* path, char* dir, char* file, size_t n) {
  const char* sep = pathSlashRindex(path);
  if (sep == nullptr) return false;
  // A separator in first place is kept as the directory: "/x" gives "/" and "x". Otherwise dir
  // would be empty, which flushWith takes as a failed split.
  if (sep == path)
    copyn(dir, path, 1, n);
  else
    copyn(dir, path, (size_t)(sep - path), n);
  copyn(file, sep + 1, strlen(sep + 1), n);
  return true;
}

// Both outputs are emptied first, so a null path leaves two empty texts. Without a separator the
// file system decides: the name of an existing directory goes to dir, any other name to file.
void pathSplitn(const char* path, char* dir, char* file, size_t n) {
  dir[0] = '\0';
  file[0] = '\0';
  if (path == nullptr) return;
  if (splitAtSlash(path, dir, file, n)) return;
  if (isDirectory(path))
    copyn(dir, path, strlen(path), n);
  else
    copyn(file, path, strlen(path), n);
}

void measPathSplitn(const char* path, char* dir, char* file, size_t n) {
  dir[0] = '\0';
  file[0] = '\0';
  if (path == nullptr) return;
  if (splitAtSlash(path, dir, file, n)) return;
  const char* colon = nullptr;
  // A later colon replaces an earlier one, and the search ends after n characters even if the path
  // is longer.
  for (size_t i = 0; i < n && path[i] != '\0'; i++)
    if (path[i] == ':') colon = path + i;
  if (colon != nullptr) {
    // The colon stays with the directory: in "meas:file.dat" it is at index 4, so 5 characters are
    // copied.
    copyn(dir, path, (size_t)(colon - path) + 1, n);
    copyn(file, colon + 1, strlen(colon + 1), n);
    return;
  }
  syslogx(UTIL_LOG_ERR,
          "measPathSplitn() could not determine any seperator for drive/directory or filename '%s', cpy all to "
          "filename",
          path);
  copyn(file, path, strlen(path), n);
}

// ---------------------------------------------------------------- syncing, removal

typedef void (*splitFn)(const char*, char*, char*, size_t);

// Both flush functions share this body and differ only in how they split the path. The sync
// request goes to the directory that holds the file, not to the file itself.
static int flushWith(const char* path, splitFn split) {
  char dir[PATH_MAX], file[PATH_MAX];
  if (path == nullptr) path = "";
  size_t len = strlen(path);
  // A cut path would name another directory: refuse it.
  if (len >= PATH_MAX) {
    syslogx(UTIL_LOG_INFO, "flush() failed: path of %zu characters is too long '%.64s...'", len, path);
    return -1;
  }
  // One less than the buffer size, because the splitters write a terminator after up to n
  // characters.
  split(path, dir, file, PATH_MAX - 1);
  // A bare file name leaves dir empty. That counts as a failure; the current directory is not used
  // in its place.
  if (dir[0] == '\0') {
    syslogx(UTIL_LOG_INFO, "flush() failed '%s', '%s', '%s'", path, dir, file);
    return -1;
  }
  int fd = rtosOpen(dir, O_RDONLY, 0);
  if (fd < 0) {
    syslogx(UTIL_LOG_INFO, "flush() open failed '%s', '%s', '%s'", path, dir, file);
    return -1;
  }
  int ret = rtosIoctl(fd, FIOSYNC, 0);
  if (ret != 0) {
    syslogx(UTIL_LOG_INFO, "flush() ioctl failed '%s', '%s', '%s' ret %X", path, dir, file, (unsigned)ret);
    rtosClose(fd);
    return -1;
  }
  rtosClose(fd);
  return 0;
}

int flushDir(const char* path) { return flushWith(path, pathSplitn); }
int measFlushDir(const char* path) { return flushWith(path, measPathSplitn); }

// Sends the sync request through a descriptor of the path itself, with no splitting. It is best
// effort: failures are neither logged nor reported.
void flushDirViaFile(const char* path) {
  if (path == nullptr) return;
  int fd = rtosOpen(path, O_RDONLY, 0);
  if (fd < 0) return;
  rtosIoctl(fd, FIOSYNC, 0);
  rtosClose(fd);
}

// The unlink request goes through an open descriptor, so the file must be readable to be removed.
// The descriptor is closed whether or not the request succeeds.
int removeFile(const char* path) {
  if (path == nullptr) return -1;
  int fd = rtosOpen(path, O_RDONLY, 0);
  if (fd < 0) return -1;
  int ret = rtosIoctl(fd, FIOUNLINK, 0);
  rtosClose(fd);
  return ret == 0 ? 0 : -1;
}

// ext is given without its dot. With "tmp" both "a.tmp" and "a.tmpx" are deleted; an ext shorter
// than three characters, such as "c", matches only that exact ending.
void removeFileExt(const char* dirPath, const char* ext) {
  if (dirPath == nullptr || ext == nullptr) return;
  char dir[PATH_MAX];
  size_t len = strlen(dirPath);
  // A cut directory would be another directory, whose files must not be deleted.
  if (len >= sizeof(dir)) {
    syslogx(UTIL_LOG_ERR, "removeFileExt() path of %zu characters is too long, nothing deleted", len);
    return;
  }
  memcpy(dir, dirPath, len + 1);
  struct stat st;
  if (rtosStat(dir, &st) != 0) {
    printf("Unable to open path: %s\n", dir);
    fflush(stdout);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = rtosOpendir(dir);
  if (d == nullptr) {
    printf("Unable to open path: %s\n", dir);
    fflush(stdout);
    return;
  }
  // The next entry is read before the current one is deleted.
  struct dirent* next = readdir(d);
  char name[PATH_MAX];
  while (next != nullptr) {
    size_t nameLen = strnlen(next->d_name, sizeof(next->d_name));
    bool take = nameLen < sizeof(name);
    // The name is copied because the following readdir may overwrite the entry it returned before.
    if (take) memcpy(name, next->d_name, nameLen + 1);
    // Advancing here, ahead of the checks, lets each continue below go on with the next entry.
    next = readdir(d);
    if (!take || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || strncmp(dot + 1, ext, 3) != 0) continue;
    char full[PATH_MAX];
    int n = snprintf(full, sizeof(full), "%s/%s", dir, name);
    // snprintf returns the length it needed, so a value of sizeof(full) or more means the path was
    // cut and would name something else.
    if (n < 0 || (size_t)n >= sizeof(full)) {
      syslogx(UTIL_LOG_ERR, "removeFileExt() path of '%s' is too long, not deleted", name);
      continue;
    }
    // The result is ignored, so one entry that cannot be removed does not stop the others.
    removeFile(full);
  }
  closedir(d);
}

// ---------------------------------------------------------------- strings

const char* strnrchr(const char* s, int c, size_t n) {
  if (s == nullptr) return nullptr;
  const char* found = nullptr;
  for (size_t i = 0; i < n; i++) {
    // The terminator is tested before the match, so a search for '\0' finds nothing, unlike with
    // strrchr. For "a.b.c" and '.', n = 6 gives index 3, while n = 5 gives null because the
    // terminator at index 5 is out of reach.
    if (s[i] == '\0') return found;
    if (s[i] == (char)c) found = s + i;
  }
  return nullptr;  // no terminator within n characters
}

char* strncpy_tail(char* dst, const char* src, size_t size) {
  if (dst == nullptr || size == 0) return dst;
  if (src == nullptr) {
    dst[0] = '\0';
    return dst;
  }
  size_t len = strlen(src);
  // For "abcdef" and size 4, keep is 3 and the copy starts at 6 - 3 = 3, giving "def". The check
  // for size 0 above keeps size - 1 from wrapping.
  size_t keep = len < size - 1 ? len : size - 1;
  // memmove, so src and dst may overlap, as when a text is shortened in its own buffer.
  memmove(dst, src + (len - keep), keep);
  dst[keep] = '\0';
  return dst;
}

// ---------------------------------------------------------------- drives, network

int driveAvailable(const char* drive) {
  long r = kernelSyscall((kword_t)drive, 1, 0, 0, 0, 0, 0, 0, SYSCALL_DRIVE_AVAILABLE);
  return r == 1 ? 0 : -1;
}

// The first subnetCount entries are valid and hold network addresses whose last octet is 0. A
// defaultGateway of 0 means that none has been set.
static uint32_t subnets[UTIL_MAX_SUBNETS];
static int subnetCount;
static uint32_t defaultGateway;

// Expands to four int arguments for "%d.%d.%d.%d", highest byte first: 0xC0A80105 becomes 192,
// 168, 1, 5. The argument is evaluated four times, so it must have no side effects.
#define IP4(a) (int)(((a) >> 24) & 0xFF), (int)(((a) >> 16) & 0xFF), (int)(((a) >> 8) & 0xFF), (int)((a) & 0xFF)

// Works on /24 networks. The own network and those already entered give -1 without a kernel call;
// otherwise the result is the kernel's answer.
int add_subnet(uint32_t ipv4) {
  uint32_t own = AppMan_getIPv4Addr();
  uint32_t net = ipv4 & 0xFFFFFF00u;
  if (net == (own & 0xFFFFFF00u)) return -1;
  for (int i = 0; i < subnetCount; i++)
    if (subnets[i] == net) return -1;
  if (subnetCount >= UTIL_MAX_SUBNETS) {
    syslogx(UTIL_LOG_ERR, "add_subnet: too many subnets (ignored): %d.%d.%d.%d", IP4(ipv4));
    return -1;
  }
  // Entered before the command runs and kept whatever the kernel answers, so the same network is
  // sent to it once.
  subnets[subnetCount++] = net;
  char cmd[64];
  snprintf(cmd, sizeof(cmd), "gem0 inet add %d.%d.%d.%d netmask 255.255.255.0", IP4(net | (own & 0xFFu)));
  return (int)kernelSyscall((kword_t)cmd, 0, 0, 0, 0, 0, 0, 0, SYSCALL_IF_COMMAND);
}

// The gateway can be set once: after a nonzero address is stored, further calls are logged and
// refused, even for the same address.
int setDefaultGateway(uint32_t ipv4) {
  if (defaultGateway != 0) {
    syslogx(UTIL_LOG_ERR, "setStandardGateway: tried to set standard gateway 2nd time: %d.%d.%d.%d", IP4(ipv4));
    return -1;
  }
  defaultGateway = ipv4;
  char cmd[64];
  snprintf(cmd, sizeof(cmd), "add default %d.%d.%d.%d", IP4(ipv4));
  return (int)kernelSyscall((kword_t)cmd, 0, 0, 0, 0, 0, 0, 0, SYSCALL_ROUTE_COMMAND);
}

// Clears only this module's records; addresses and routes already handed to the kernel stay in
// place.
void util_testResetNet(void) {
  subnetCount = 0;
  defaultGateway = 0;
}

// ---------------------------------------------------------------- real-time clock

int rtc_init(void) {
  // Only -1 counts as incompatible; any other answer lets rtc_init report success.
  if (kernelSyscall((kword_t)RtpIndex, (kword_t)KERNEL_IFW_RTC, 0, 0, 0, 0, 0, 0, SYSCALL_RTC_COMPAT) == -1) {
    syslogx(UTIL_LOG_ERR, "rtc_init %d: compatibility check failed", (int)RtpIndex);
    return 0;
  }
  return 1;
}

uint8_t rtc_writeAndSetSystemTime(const timeDate_t* date) {
  uint32_t out = 0;
  // The kernel gets the date indirectly, through an array that holds its address, and writes its
  // answer to out.
  kword_t in[1] = {(kword_t)date};
  long r = kernelSyscall((kword_t)RtpIndex, (kword_t)KERNEL_IFW_RTC, 0, (kword_t)&out, 1, (kword_t)in, 0, 0,
                         SYSCALL_RTC_SERVICE);
  // Only the low byte of out is returned, and 0 if the call itself failed.
  return r == 0 ? (uint8_t)(out & 0xFFu) : 0;
}

void rtc_shutdown(void) {}

// ---------------------------------------------------------------- memory

float mem_free_mb;
float mem_biggest_free_blk_mb;
static uint32_t memSecondCtr;
static size_t memLastLoggedFree;
static bool memLogged;

// Expects one call a second. The two public figures are refreshed on every call, while the log is
// considered only on every 60th.
void mem_usage_1s(void) {
  // glibc's heap: the free bytes of its free lists, and the top chunk as the biggest
  // contiguous free block it can hand out without growing.
  struct mallinfo2 mi = mallinfo2();
  size_t freeBytes = mi.fordblks;
  size_t biggest = mi.keepcost;
  mem_free_mb = (float)((double)freeBytes / 1048576.0);
  mem_biggest_free_blk_mb = (float)((double)biggest / 1048576.0);
  if (++memSecondCtr % 60 != 0) return;
  // After the first entry, only a new low is logged: with 12 MB logged, 14 MB is passed over and
  // 11.5 MB is written and becomes the new mark.
  if (!memLogged || freeBytes < memLastLoggedFree) {
    syslogx(UTIL_LOG_INFO, "memory usage: %6.2f MB free, biggest free block %6.2f MB", (double)mem_free_mb,
            (double)mem_biggest_free_blk_mb);
    memLogged = true;
    memLastLoggedFree = freeBytes;
  }
}
