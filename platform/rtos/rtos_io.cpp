// Files, volumes and pipes.
//
// The device's volumes "cfg:", "c:", "meas:", "meas2:" and "usb_meas:" are folders
// "<device folder>/volumes/<volume>/", made when first used. "cfg:/CAN.xml" and
// "cfg:CAN.xml" both name CAN.xml at the volume root. The rest of a volume path is
// taken apart at '/' (and '\', the volumes' other separator); "." is dropped and ".."
// is refused (S_ioLib_PATH_OUTSIDE_VOLUME), so no volume path can leave its folder.
// (A symbolic link placed inside a volume by someone with host access is not
// guarded against.) "/romfs/" is the read-only volume "<device folder>/volumes/romfs/"
// (the device's built-in files, put there by the host): it resolves like the others,
// and every call that would write below it fails with EROFS. Paths without a known
// volume prefix are host paths.
//
// Pipe devices are FIFOs "<device folder>/run/pipe.<pid>.<escaped name>" that the
// device keeps open for reading and writing; see pipeDevCreate in rtos.h. They go when
// the process ends normally (exit or a return from main), and a new pipe of a name
// removes that name's FIFOs that processes no longer running left behind (a crash).
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <signal.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_impl.h"

using namespace rtos_impl;

static const char* const kVolumes[] = {"cfg", "c", "meas", "meas2", "usb_meas"};

int rtos_impl::volumeOfPath(const char* path) {
  if (!path) return -1;
  // A volume prefix is a known name followed by ':' before any separator.
  const char* colon = strchr(path, ':');
  const char* slash = strpbrk(path, "/\\");
  if (!colon || (slash && slash < colon)) return -1;
  size_t n = (size_t)(colon - path);
  for (size_t i = 0; i < sizeof kVolumes / sizeof kVolumes[0]; i++)
    if (strlen(kVolumes[i]) == n && strncmp(path, kVolumes[i], n) == 0) return (int)i;
  return -1;
}

const char* rtos_impl::volumeName(int vol) {
  return vol >= 0 && vol < (int)(sizeof kVolumes / sizeof kVolumes[0]) ? kVolumes[vol] : nullptr;
}

// "/romfs" itself or a path below it.
static bool isRomfs(const char* path) {
  return strncmp(path, "/romfs", 6) == 0 && (path[6] == 0 || path[6] == '/' || path[6] == '\\');
}

// A write below the read-only volume: fails with EROFS.
static bool romfsWrite(const char* path) {
  if (!path || !isRomfs(path)) return false;
  errno = EROFS;
  return true;
}

int rtosResolvePath(const char* path, char* out, size_t outSize) {
  if (!path || !out || outSize == 0) {
    errno = EINVAL;
    return -1;
  }
  const char* colon = strchr(path, ':');
  int vol = volumeOfPath(path);
  const char* rest = colon ? colon + 1 : path;
  const char* volume = vol >= 0 ? kVolumes[vol] : nullptr;
  if (vol < 0 && isRomfs(path)) {
    volume = "romfs";
    rest = path + 6;
  }
  if (!volume) {
    size_t n = strlen(path);
    if (n == 0) {
      errno = ENOENT;
      return -1;
    }
    if (n >= outSize) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(out, path, n + 1);
    return 0;
  }
  char root[PATH_MAX];
  int r = snprintf(root, sizeof root, "%s/volumes/%s", rtosDeviceDir(), volume);
  if (r < 0 || (size_t)r >= sizeof root) {
    errno = ENAMETOOLONG;
    return -1;
  }
  makeDirs(root);
  size_t len = (size_t)r;
  if (len >= outSize) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(out, root, len + 1);
  const char* p = rest;
  while (*p) {
    while (*p == '/' || *p == '\\') p++;
    if (!*p) break;
    const char* e = p;
    while (*e && *e != '/' && *e != '\\') e++;
    size_t n = (size_t)(e - p);
    if (n == 1 && p[0] == '.') {
      p = e;
      continue;
    }
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      errno = S_ioLib_PATH_OUTSIDE_VOLUME;
      return -1;
    }
    if (len + 1 + n >= outSize) {
      errno = ENAMETOOLONG;
      return -1;
    }
    out[len++] = '/';
    memcpy(out + len, p, n);
    len += n;
    out[len] = 0;
    p = e;
  }
  return 0;
}

// ---------------------------------------------------------------- serial lines

static std::atomic<RtosSerialOpener> g_serialOpener{nullptr};

void rtosSetSerialOpener(RtosSerialOpener opener) { g_serialOpener.store(opener); }

static bool serialLine(const char* path, int* line) {
  if (strncmp(path, "/tyCo/", 6) != 0) return false;
  const char* p = path + 6;
  if (!isdigit((unsigned char)*p)) return false;
  char* end;
  long n = strtol(p, &end, 10);
  if (*end || n < 0 || n > 255) return false;
  *line = (int)n;
  return true;
}

// ---------------------------------------------------------------- pipes

#define PIPE_MAX 64

namespace {
struct PipeDev {
  bool used;
  char name[256];
  char fifo[PATH_MAX];
  int fd;  // kept open for reading and writing
};
std::mutex g_pipeLock;
PipeDev g_pipes[PIPE_MAX];
}  // namespace

// fork() waits until no thread is inside the table.
static const int g_atforkTable = pthread_atfork([] { g_pipeLock.lock(); }, [] { g_pipeLock.unlock(); }, [] { g_pipeLock.unlock(); });

static PipeDev* findPipeLocked(const char* name) {
  for (int i = 0; i < PIPE_MAX; i++)
    if (g_pipes[i].used && strcmp(g_pipes[i].name, name) == 0) return &g_pipes[i];
  return nullptr;
}

bool rtos_impl::pipeLookup(const char* name, char* fifoPath, size_t size) {
  std::lock_guard<std::mutex> g(g_pipeLock);
  PipeDev* p = findPipeLocked(name);
  if (!p) return false;
  snprintf(fifoPath, size, "%s", p->fifo);
  return true;
}

static pid_t g_pipeOwner;  // the process whose FIFOs the table holds (not a forked child)

static void removeFifosAtExit(void) {
  if (getpid() != g_pipeOwner) return;
  std::lock_guard<std::mutex> g(g_pipeLock);
  for (int i = 0; i < PIPE_MAX; i++)
    if (g_pipes[i].used) unlink(g_pipes[i].fifo);
}

// Removes "<dir>/pipe.<pid>.<esc>" of every pid that no longer runs.
static void removeStaleFifos(const char* dir, const char* esc) {
  DIR* d = opendir(dir);
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "pipe.", 5) != 0) continue;
    char* end;
    long pid = strtol(e->d_name + 5, &end, 10);
    if (end == e->d_name + 5 || *end != '.' || strcmp(end + 1, esc) != 0 || pid <= 0) continue;
    if (pid == (long)getpid() || kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s/%s", dir, e->d_name) < (int)sizeof path) unlink(path);
  }
  closedir(d);
}

STATUS pipeDevCreate(const char* name, int nMessages, int nBytes) {
  if (!validObjectName(name) || nMessages <= 0 || nBytes <= 0) return fail(EINVAL);
  if (rtosFailPoint("rtos.alloc")) return fail(S_memLib_NOT_ENOUGH_MEMORY);
  std::lock_guard<std::mutex> g(g_pipeLock);
  if (findPipeLocked(name)) return fail(S_iosLib_DUPLICATE_DEVICE_NAME);
  PipeDev* slot = nullptr;
  for (int i = 0; i < PIPE_MAX && !slot; i++)
    if (!g_pipes[i].used) slot = &g_pipes[i];
  if (!slot) return fail(S_memLib_NOT_ENOUGH_MEMORY);
  char dir[PATH_MAX];
  snprintf(dir, sizeof dir, "%s/run", rtosDeviceDir());
  makeDirs(dir);
  // escaped device name, as for named objects
  char esc[200];
  escapeObjectName(name, esc, sizeof esc);
  int r = snprintf(slot->fifo, sizeof slot->fifo, "%s/pipe.%d.%s", dir, (int)getpid(), esc);
  if (r < 0 || (size_t)r >= sizeof slot->fifo) return fail(ENAMETOOLONG);
  unlink(slot->fifo);  // left behind by an earlier process with our pid
  removeStaleFifos(dir, esc);
  if (mkfifo(slot->fifo, 0600) != 0) return ERROR;
  if (g_pipeOwner != getpid()) {
    g_pipeOwner = getpid();
    atexit(removeFifosAtExit);
  }
  int fd = open(slot->fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    unlink(slot->fifo);
    return fail(e);
  }
  // Room for the device's messages (at least one page; the host may refuse more).
  long want = (long)nMessages * (long)nBytes;
  if (want > 1024 * 1024) want = 1024 * 1024;
  fcntl(fd, F_SETPIPE_SZ, (int)want);
  slot->used = true;
  slot->fd = fd;
  snprintf(slot->name, sizeof slot->name, "%s", name);
  return OK;
}

STATUS pipeDevDelete(const char* name, bool force) {
  (void)force;  // descriptors opened on the pipe stay usable; the name goes at once
  if (!name) return fail(EINVAL);
  std::lock_guard<std::mutex> g(g_pipeLock);
  PipeDev* p = findPipeLocked(name);
  if (!p) return fail(S_iosLib_DEVICE_NOT_FOUND);
  close(p->fd);
  unlink(p->fifo);
  p->used = false;
  return OK;
}

// ---------------------------------------------------------------- file calls

int rtosOpen(const char* path, int flags, int mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  int line;
  if (serialLine(path, &line)) {
    RtosSerialOpener op = g_serialOpener.load();
    if (!op) {
      errno = ENODEV;
      return -1;
    }
    return op(line, flags);
  }
  char host[PATH_MAX];
  if (pipeLookup(path, host, sizeof host)) {
    // The device holds the FIFO open both ways, so this open never blocks.
    return open(host, (flags & (O_ACCMODE | O_NONBLOCK)) | O_CLOEXEC);
  }
  if (((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC))) && romfsWrite(path)) return -1;
  if (rtosResolvePath(path, host, sizeof host) != 0) return -1;
  int vol = volumeOfPath(path);
  if (vol >= 0 && driveOpenCheck(vol, flags) != 0) return -1;
  // The device's file systems ignore the mode; callers pass 0, which on the host would
  // make a file nobody can open again.
  if ((flags & O_CREAT) && (mode & 0777) == 0) mode = 0644;
  int fd = open(host, flags | O_CLOEXEC, mode);
  if (fd >= 0 && vol >= 0) driveOpened(fd, vol, flags);
  return fd;
}

FILE* rtosFopen(const char* path, const char* mode) {
  char host[PATH_MAX];
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  bool writes = strpbrk(mode, "wa+") != nullptr;
  if (writes && romfsWrite(path)) return nullptr;
  if (rtosResolvePath(path, host, sizeof host) != 0) return nullptr;
  int vol = volumeOfPath(path);
  if (vol >= 0 && driveOpenCheck(vol, writes ? O_RDWR | O_CREAT : O_RDONLY) != 0) return nullptr;
  FILE* f = fopen(host, mode);
  if (f && vol >= 0 && writes) driveMarkArchive(vol, host);
  return f;
}

int rtosStat(const char* path, struct stat* st) {
  char host[PATH_MAX];
  if (rtosResolvePath(path, host, sizeof host) != 0) return -1;
  return stat(host, st);
}

DIR* rtosOpendir(const char* path) {
  char host[PATH_MAX];
  if (rtosResolvePath(path, host, sizeof host) != 0) return nullptr;
  return opendir(host);
}

int rtosMkdir(const char* path, int mode) {
  char host[PATH_MAX];
  if (romfsWrite(path) || rtosResolvePath(path, host, sizeof host) != 0) return -1;
  return mkdir(host, (mode_t)(mode ? mode : 0755));
}

int rtosUnlink(const char* path) {
  char host[PATH_MAX];
  if (romfsWrite(path) || rtosResolvePath(path, host, sizeof host) != 0) return -1;
  return unlink(host);
}

int rtosRename(const char* from, const char* to) {
  char a[PATH_MAX], b[PATH_MAX];
  if (romfsWrite(from) || romfsWrite(to)) return -1;
  if (rtosResolvePath(from, a, sizeof a) != 0 || rtosResolvePath(to, b, sizeof b) != 0) return -1;
  return rename(a, b);
}

int rtosIoctl(int fd, int request, intptr_t arg) {
  int handled = 0;
  int r = driveIoctl(fd, request, arg, &handled);
  if (handled) return r;
  switch (request) {
    case FIOSYNC:
      return fsync(fd);
    case FIONREAD:
    case FIONBIO:
      if (!arg) {
        errno = EINVAL;
        return -1;
      }
      return ioctl(fd, (unsigned long)request, (void*)arg);
    case FIOFLUSH: {
      struct stat st;
      if (fstat(fd, &st) != 0) return -1;
      if (!S_ISFIFO(st.st_mode)) return 0;  // nothing buffered on a file
      int fl = fcntl(fd, F_GETFL);
      if (fl < 0) return -1;
      if (!(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
      char buf[512];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      if (!(fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl);
      return 0;
    }
    case FIOUNLINK: {
      // the file's name, as the kernel knows it
      char link[64], target[PATH_MAX];
      snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      ssize_t n = readlink(link, target, sizeof target - 1);
      if (n < 0) return -1;
      target[n] = 0;
      if (target[0] != '/') {
        errno = EINVAL;  // not a file with a name (pipe, socket)
        return -1;
      }
      // Only if that name still means this file (not deleted or replaced meanwhile).
      struct stat byFd, byName;
      if (fstat(fd, &byFd) != 0) return -1;
      if (byFd.st_nlink == 0 || stat(target, &byName) != 0 || byName.st_ino != byFd.st_ino ||
          byName.st_dev != byFd.st_dev) {
        errno = ENOENT;
        return -1;
      }
      return unlink(target);
    }
    case FIOFSTATGETBYFD: {
      if (!arg) {
        errno = EINVAL;
        return -1;
      }
      struct stat st;
      if (fstat(fd, &st) != 0) return -1;
      *(long long*)arg = (long long)st.st_size;
      return 0;
    }
    default:
      errno = ENOTSUP;
      return -1;
  }
}

int rtosClose(int fd) {
  driveClosed(fd);
  return close(fd);
}
