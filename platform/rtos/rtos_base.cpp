// Clock, settings, fail points and error texts of the RTOS services layer.
//
// The clock: every reading goes through clockNs(), the single seam where time could
// later be scaled or simulated. Ticks are milliseconds since the process started. The
// calendar clock is the host's CLOCK_REALTIME plus a process-wide offset that
// rtosClockSettime moves; the host's own clock is never set.
//
// Settings are read once from "<device folder>/device.conf" into a fixed table; an
// environment variable WOX_<KEY> overrides a key. Fail points are a small table armed
// from WOX_FAILPOINTS or by tests; a cheap atomic flag keeps unarmed checks fast.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rtos/rtos.h"
#include "platform/rtos/rtos_impl.h"

namespace rtos_impl {

static uint64_t hostMonotonicNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t clockNs(void) { return hostMonotonicNs(); }

// Origin of the tick count: fixed when the library is loaded (before main), or by an
// earlier reader among the static initialisers of other files.
static uint64_t startNs(void) {
  static const uint64_t s = clockNs();
  return s;
}
static const uint64_t g_startFixed = startNs();

uint64_t deadlineNs(_Vx_ticks_t ticks) {
  if (ticks < 0 || ticks > 1000000000000l) return 0;  // beyond 30 years: forever
  return clockNs() + (uint64_t)ticks * 1000000ull;
}

void nsToTimespec(uint64_t ns, struct timespec* ts) {
  ts->tv_sec = (time_t)(ns / 1000000000ull);
  ts->tv_nsec = (long)(ns % 1000000000ull);
}

}  // namespace rtos_impl

using namespace rtos_impl;

// ---------------------------------------------------------------- clock

int sysClkRateGet(void) { return 1000; }

_Vx_ticks64_t tick64Get(void) {
  (void)g_startFixed;
  uint64_t now = clockNs();
  uint64_t start = startNs();
  return now > start ? (now - start) / 1000000ull : 0;
}

_Vx_ticks_t tickGet(void) { return (_Vx_ticks_t)tick64Get(); }

uint64_t rtosMonotonicNs(void) { return clockNs(); }

static std::atomic<int64_t> g_realtimeOffsetNs{0};

static int64_t hostRealtimeNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

int rtosClockGettime(clockid_t clk, struct timespec* ts) {
  if (!ts) {
    errno = EINVAL;
    return -1;
  }
  if (clk == CLOCK_MONOTONIC) {
    nsToTimespec(clockNs(), ts);
    return 0;
  }
  if (clk == CLOCK_REALTIME) {
    int64_t ns = hostRealtimeNs() + g_realtimeOffsetNs.load();
    if (ns < 0) ns = 0;
    nsToTimespec((uint64_t)ns, ts);
    return 0;
  }
  return clock_gettime(clk, ts);  // process and thread CPU clocks: the host's own
}

int rtosClockSettime(clockid_t clk, const struct timespec* ts) {
  if (!ts || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000l || ts->tv_sec < 0) {
    errno = EINVAL;
    return -1;
  }
  if (clk != CLOCK_REALTIME) {
    errno = EINVAL;
    return -1;
  }
  int64_t want = (int64_t)ts->tv_sec * 1000000000ll + ts->tv_nsec;
  g_realtimeOffsetNs.store(want - hostRealtimeNs());
  return 0;
}

time_t rtosTime(void) {
  struct timespec ts;
  rtosClockGettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// ---------------------------------------------------------------- error texts

const char* rtosErrnoText(int err) {
  switch (err) {
    case S_objLib_OBJ_ID_ERROR: return "S_objLib_OBJ_ID_ERROR";
    case S_objLib_OBJ_UNAVAILABLE: return "S_objLib_OBJ_UNAVAILABLE";
    case S_objLib_OBJ_DELETED: return "S_objLib_OBJ_DELETED";
    case S_objLib_OBJ_TIMEOUT: return "S_objLib_OBJ_TIMEOUT";
    case S_pingLib_TIMEOUT: return "S_pingLib_TIMEOUT";
    case S_objLib_OBJ_NOT_FOUND: return "S_objLib_OBJ_NOT_FOUND";
    case S_objLib_OBJ_NAME_CLASH: return "S_objLib_OBJ_NAME_CLASH";
    case S_semLib_INVALID_OPERATION: return "S_semLib_INVALID_OPERATION";
    case S_msgQLib_INVALID_MSG_LENGTH: return "S_msgQLib_INVALID_MSG_LENGTH";
    case S_taskLib_ILLEGAL_PRIORITY: return "S_taskLib_ILLEGAL_PRIORITY";
    case S_memLib_NOT_ENOUGH_MEMORY: return "S_memLib_NOT_ENOUGH_MEMORY";
    case S_ioLib_PATH_OUTSIDE_VOLUME: return "S_ioLib_PATH_OUTSIDE_VOLUME";
    case S_iosLib_DEVICE_NOT_FOUND: return "S_iosLib_DEVICE_NOT_FOUND";
    case S_iosLib_DUPLICATE_DEVICE_NAME: return "S_iosLib_DUPLICATE_DEVICE_NAME";
    default: return strerror(err);
  }
}

// ---------------------------------------------------------------- device folder and settings

#define SET_MAX 256
#define SET_KEY 64
#define SET_VAL 256

namespace {
struct Setting {
  char key[SET_KEY];
  char val[SET_VAL];
};
std::mutex g_setLock;
bool g_setLoaded = false;
int g_setCount = 0;
Setting g_set[SET_MAX];
char g_deviceDir[1024];
bool g_deviceDirReady = false;
bool g_deviceDirMade = false;
char g_namespace[64];
bool g_nsReady = false;
// Keys whose refusal was already reported: a setting read on every task spawn says so once.
char g_refused[32][SET_KEY];
int g_refusedCount = 0;
}  // namespace

int rtos_impl::makeDirs(const char* path) {
  char tmp[PATH_MAX];
  size_t n = strlen(path);
  if (n == 0 || n >= sizeof tmp) return -1;
  memcpy(tmp, path, n + 1);
  for (size_t i = 1; i < n; i++) {
    if (tmp[i] == '/') {
      tmp[i] = 0;
      mkdir(tmp, 0755);
      tmp[i] = '/';
    }
  }
  if (mkdir(tmp, 0755) != 0 && errno != EEXIST) return -1;
  return 0;
}

// Settles the device folder's name; makes the folder when `create`. g_setLock held.
static void deviceDirLocked(bool create) {
  if (!g_deviceDirReady) {
    const char* env = getenv("WOX_DEVICE_DIR");
    const char* d = (env && *env) ? env : "./device";
    size_t n = strlen(d);
    if (n >= sizeof g_deviceDir) n = sizeof g_deviceDir - 1;
    memcpy(g_deviceDir, d, n);
    g_deviceDir[n] = 0;
    while (n > 1 && g_deviceDir[n - 1] == '/') g_deviceDir[--n] = 0;
    g_deviceDirReady = true;
    g_deviceDirMade = false;
  }
  if (create && !g_deviceDirMade) {
    makeDirs(g_deviceDir);
    // Kept absolute, so a later change of the working directory does not move it.
    char abs[PATH_MAX];
    if (realpath(g_deviceDir, abs) && strlen(abs) < sizeof g_deviceDir) strcpy(g_deviceDir, abs);
    g_deviceDirMade = true;
  }
}

const char* rtosDeviceDir(void) {
  std::lock_guard<std::mutex> g(g_setLock);
  deviceDirLocked(true);
  return g_deviceDir;
}

static char* trim(char* s) {
  while (*s && isspace((unsigned char)*s)) s++;
  char* e = s + strlen(s);
  while (e > s && isspace((unsigned char)e[-1])) *--e = 0;
  return s;
}

// A value wholly in double quotes loses them, so blanks at its ends can be given.
static char* unquote(char* v) {
  size_t n = strlen(v);
  if (n >= 2 && v[0] == '"' && v[n - 1] == '"') {
    v[n - 1] = 0;
    return v + 1;
  }
  return v;
}

// The first control character (below 0x20, or 0x7F) of the n bytes at s, or -1.
static int controlChar(const char* s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)s[i] < 0x20 || s[i] == 0x7F) return (unsigned char)s[i];
  return -1;
}

// Drops key i from the table (a later line gave it no value).
static void dropSettingLocked(int i) {
  for (int j = i + 1; j < g_setCount; j++) g_set[j - 1] = g_set[j];
  g_setCount--;
}

// Reading settings does not make the device folder (host tools read settings too).
// A line is "key = value"; '#' starts a comment only as the first character of a line
// that is not blank (after leading blanks), so a value may hold '#' ("#0815"). Lines
// that cannot be read are reported on stderr and ignored, each with the file and its
// number: no '=', no key, a key of SET_KEY or a value of SET_VAL characters or more, a
// line longer than 1022 characters, a control character (a NUL byte among them) in
// the key or the value. A key with an empty value has its default, with a line too.
// A file that cannot be read, is a folder, or names more than SET_MAX keys is refused
// whole with one line: every setting has its default.
static void loadSettingsLocked(void) {
  deviceDirLocked(false);
  g_setCount = 0;
  char path[1100];
  snprintf(path, sizeof path, "%s/device.conf", g_deviceDir);
  g_setLoaded = true;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) fprintf(stderr, "settings: cannot read %s: %s: no setting is read from it\n", path, strerror(errno));
    return;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "settings: %s is a folder, not a file: no setting is read from it\n", path);
    close(fd);
    return;
  }
  FILE* f = fdopen(fd, "r");
  if (!f) {
    fprintf(stderr, "settings: cannot read %s: %s: no setting is read from it\n", path, strerror(errno));
    close(fd);
    return;
  }
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t got;
  int lineNo = 0;
  const size_t kLineMax = 1022;  // characters of a line, its line feed not counted
  while ((got = getline(&buf, &cap, f)) >= 0) {
    lineNo++;
    size_t len = (size_t)got;
    if (len > 0 && buf[len - 1] == '\n') len--;
    if (len > kLineMax) {
      fprintf(stderr, "settings: %s:%d: line longer than %d characters, ignored\n", path, lineNo, (int)kLineMax);
      continue;
    }
    buf[len] = 0;
    // Blanks at both ends do not count; a blank line or a comment is passed over,
    // whatever bytes it holds.
    size_t b = 0, e = len;
    while (b < e && isspace((unsigned char)buf[b])) b++;
    while (e > b && isspace((unsigned char)buf[e - 1])) e--;
    if (b == e || buf[b] == '#') continue;
    char* t = buf + b;
    t[e - b] = 0;
    char* eq = (char*)memchr(t, '=', e - b);
    if (!eq) {
      if (controlChar(t, e - b) >= 0)
        fprintf(stderr, "settings: %s:%d: not a 'key = value' line, ignored\n", path, lineNo);
      else
        fprintf(stderr, "settings: %s:%d: not a 'key = value' line, ignored: '%s'\n", path, lineNo, t);
      continue;
    }
    // The key and the value by their bounds, not by a NUL: they may hold one.
    char* k = t;
    char* kEnd = eq;
    while (kEnd > k && isspace((unsigned char)kEnd[-1])) kEnd--;
    *kEnd = 0;
    char* vEnd = t + (e - b);
    char* v = eq + 1;
    while (v < vEnd && isspace((unsigned char)*v)) v++;
    size_t klen = (size_t)(kEnd - k), vlen = (size_t)(vEnd - v);
    int kc = controlChar(k, klen), vc = controlChar(v, vlen);
    if (kc >= 0) {
      char shown[SET_KEY];
      size_t n = klen < SET_KEY - 1 ? klen : SET_KEY - 1;
      for (size_t j = 0; j < n; j++) shown[j] = (unsigned char)k[j] < 0x20 || k[j] == 0x7F ? '?' : k[j];
      shown[n] = 0;
      fprintf(stderr, "settings: %s:%d: the key %s holds the control character 0x%02X: the line is ignored\n", path,
              lineNo, shown, kc);
      continue;
    }
    if (vc >= 0) {
      if (klen < SET_KEY)
        fprintf(stderr, "settings: %s:%d: the value of %s holds the control character 0x%02X: the line is ignored\n",
                path, lineNo, k, vc);
      else
        fprintf(stderr, "settings: %s:%d: key too long, ignored\n", path, lineNo);
      continue;
    }
    v = unquote(v);
    if (!*k || klen >= SET_KEY || strlen(v) >= SET_VAL) {
      fprintf(stderr, "settings: %s:%d: %s, ignored\n", path, lineNo,
              !*k ? "no key" : klen >= SET_KEY ? "key too long" : "value too long");
      continue;
    }
    int i;
    for (i = 0; i < g_setCount; i++)
      if (strcmp(g_set[i].key, k) == 0) break;  // a later line wins
    if (!*v) {
      fprintf(stderr, "settings: %s:%d: %s has no value: its default is used\n", path, lineNo, k);
      if (i < g_setCount) dropSettingLocked(i);
      continue;
    }
    if (i == g_setCount) {
      if (g_setCount == SET_MAX) {
        fprintf(stderr,
                "settings: %s: more than %d keys (the %dth, %s, on line %d): the file is refused, every setting has "
                "its default\n",
                path, SET_MAX, SET_MAX + 1, k, lineNo);
        g_setCount = 0;
        break;
      }
      g_setCount++;
    }
    strcpy(g_set[i].key, k);
    strcpy(g_set[i].val, v);
  }
  if (ferror(f)) {
    fprintf(stderr, "settings: cannot read %s: %s: no setting is read from it\n", path, strerror(errno));
    g_setCount = 0;
  }
  free(buf);
  fclose(f);
}

void rtosSettingsReload(void) {
  {
    std::lock_guard<std::mutex> g(g_setLock);
    g_deviceDirReady = false;
    g_nsReady = false;
    g_setLoaded = false;
    g_refusedCount = 0;
  }
  std::lock_guard<std::mutex> g(g_setLock);
  loadSettingsLocked();
}

const char* rtosSetting(const char* key, const char* dflt) {
  if (!key || !*key) return dflt;
  char env[SET_KEY + 8] = "WOX_";
  size_t n = strlen(key);
  if (n < SET_KEY) {
    for (size_t i = 0; i < n; i++) {
      char c = key[i];
      env[4 + i] = c == '.' ? '_' : (char)toupper((unsigned char)c);
    }
    env[4 + n] = 0;
    const char* e = getenv(env);
    if (e && *e) return e;  // an empty variable counts as not set
  }
  std::lock_guard<std::mutex> g(g_setLock);
  if (!g_setLoaded) loadSettingsLocked();
  for (int i = 0; i < g_setCount; i++)
    if (strcmp(g_set[i].key, key) == 0) return g_set[i].val;
  return dflt;
}

static bool parseLong(const char* v, long* out) {
  char* end;
  errno = 0;
  long r = strtol(v, &end, 0);
  if (errno || end == v) return false;
  while (*end && isspace((unsigned char)*end)) end++;
  if (*end) return false;
  *out = r;
  return true;
}

long rtosSettingInt(const char* key, long dflt) {
  const char* v = rtosSetting(key, nullptr);
  long r;
  return v && parseLong(v, &r) ? r : dflt;
}

void rtosSettingRefused(const char* who, const char* key, const char* value, const char* allowed, const char* then) {
  {
    std::lock_guard<std::mutex> g(g_setLock);
    for (int i = 0; i < g_refusedCount; i++)
      if (strcmp(g_refused[i], key) == 0) return;
    if (g_refusedCount < (int)(sizeof g_refused / sizeof g_refused[0]))
      snprintf(g_refused[g_refusedCount++], SET_KEY, "%s", key);
  }
  fprintf(stderr, "%s: setting %s refused (%s): '%s'%s%s\n", who, key, allowed, value, then ? "; " : "",
          then ? then : "");
}

bool rtosSettingRangeOk(const char* who, const char* key, long dflt, long min, long max, long* out) {
  *out = dflt;
  const char* v = rtosSetting(key, nullptr);
  if (!v || !*v) return true;
  long r;
  if (parseLong(v, &r) && r >= min && r <= max) {
    *out = r;
    return true;
  }
  char allowed[80], then[64];
  snprintf(allowed, sizeof allowed, "allowed %ld to %ld", min, max);
  snprintf(then, sizeof then, "the default %ld is used", dflt);
  rtosSettingRefused(who, key, v, allowed, then);
  return false;
}

long rtosSettingRange(const char* who, const char* key, long dflt, long min, long max) {
  long r;
  rtosSettingRangeOk(who, key, dflt, min, max, &r);
  return r;
}

int rtosSettingWord(const char* who, const char* key, int dflt, const char* const* words) {
  const char* v = rtosSetting(key, nullptr);
  if (!v || !*v) return dflt;
  char allowed[128] = "one of";
  size_t used = strlen(allowed);
  for (int i = 0; words[i]; i++) {
    if (strcmp(v, words[i]) == 0) return i;
    int n = snprintf(allowed + used, sizeof allowed - used, "%s '%s'", i ? "," : "", words[i]);
    if (n > 0 && (size_t)n < sizeof allowed - used) used += (size_t)n;
  }
  char then[64];
  snprintf(then, sizeof then, "the default '%s' is used", words[dflt]);
  rtosSettingRefused(who, key, v, allowed, then);
  return dflt;
}

// ---------------------------------------------------------------- names of shared objects

namespace rtos_impl {

static const char* objectNamespace(void) {
  std::lock_guard<std::mutex> g(g_setLock);
  if (!g_nsReady) {
    const char* ns = getenv("WOX_NAMESPACE");
    g_namespace[0] = 0;
    if (ns) {
      size_t j = 0;
      for (size_t i = 0; ns[i] && j + 1 < sizeof g_namespace; i++) {
        char c = ns[i];
        if (isalnum((unsigned char)c) || c == '_' || c == '-') g_namespace[j++] = c;
      }
      g_namespace[j] = 0;
    }
    g_nsReady = true;
  }
  return g_namespace;
}

bool validObjectName(const char* name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const char* p = name; *p; p++, n++) {
    if (n >= 255) return false;
    if (!isprint((unsigned char)*p)) return false;
  }
  return true;
}

static uint64_t fnv1a(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s; s++) {
    h ^= (unsigned char)*s;
    h *= 1099511628211ull;
  }
  return h;
}

// Letters, digits, '_' and '-' stand for themselves; every other byte becomes "%XX".
// An escaped name too long for a file name keeps its first part and a hash of the
// whole name (the full name is also stored in the object and checked on open).
size_t escapeObjectName(const char* name, char* out, size_t outSize) {
  size_t j = 0;
  for (const char* p = name; *p && j + 4 < outSize; p++) {
    unsigned char c = (unsigned char)*p;
    if (isalnum(c) || c == '_' || c == '-') {
      out[j++] = (char)c;
    } else {
      snprintf(out + j, 4, "%%%02X", c);
      j += 3;
    }
  }
  if (outSize) out[j] = 0;
  return j;
}

bool namedPath(const char* name, char* out, size_t outSize) {
  if (!validObjectName(name)) return false;
  char esc[800];  // room for a valid name (at most 254 bytes) escaped in full
  size_t j = escapeObjectName(name, esc, sizeof esc);
  // Kept short enough that "wox.<ns>.<name>.tmp.<pid>.<tid>" fits in a file name.
  if (j > 120) snprintf(esc + 100, sizeof esc - 100, "~%016llx", (unsigned long long)fnv1a(name));
  const char* dir = rtosSetting("rtos.shmdir", "/dev/shm");
  const char* ns = objectNamespace();
  int r = *ns ? snprintf(out, outSize, "%s/wox.%s.%s", dir, ns, esc) : snprintf(out, outSize, "%s/wox.%s", dir, esc);
  return r > 0 && (size_t)r < outSize;
}

}  // namespace rtos_impl

bool rtosObjectPath(const char* name, char* out, size_t outSize) { return rtos_impl::namedPath(name, out, outSize); }

// ---------------------------------------------------------------- fail points

#define FP_MAX 64
#define FP_NAME 64

namespace {
struct FailPoint {
  char name[FP_NAME];
  int hits;  // remaining failing hits; < 0 every hit; 0 disarmed
  int skip;  // passing hits before the first failing one
};
std::mutex g_fpLock;
FailPoint g_fp[FP_MAX];
int g_fpCount = 0;
bool g_fpEnvRead = false;
std::atomic<bool> g_fpAny{false};
}  // namespace

// fork() waits until no thread is inside the settings or fail-point tables.
static const int g_atforkTables = pthread_atfork(
    [] {
      g_setLock.lock();
      g_fpLock.lock();
    },
    [] {
      g_fpLock.unlock();
      g_setLock.unlock();
    },
    [] {
      g_fpLock.unlock();
      g_setLock.unlock();
    });

static void armLocked(const char* name, int hits, int skip = 0) {
  if (!name || !*name || strlen(name) >= FP_NAME) return;
  int i;
  for (i = 0; i < g_fpCount; i++)
    if (strcmp(g_fp[i].name, name) == 0) break;
  if (i == g_fpCount) {
    if (g_fpCount == FP_MAX) return;
    g_fpCount++;
    strcpy(g_fp[i].name, name);
  }
  g_fp[i].hits = hits;
  g_fp[i].skip = skip;
  if (hits != 0) g_fpAny.store(true);
}

// Cuts "<sep><count>" off the end of t: true when absent (out unchanged) or a count
// of 0 to 1000000, false when malformed.
static bool cutCount(char* t, char sep, int* out) {
  char* p = strchr(t, sep);
  if (!p) return true;
  *p = 0;
  char* end;
  long v = strtol(p + 1, &end, 10);
  if (end == p + 1 || *trim(end) || v < 0 || v > 1000000) return false;
  *out = (int)v;
  return true;
}

// WOX_FAILPOINTS = "name[:n][@k],...": n failing hits (every hit without it) after k
// passing ones.
static void readEnvLocked(void) {
  g_fpEnvRead = true;
  const char* env = getenv("WOX_FAILPOINTS");
  if (!env) return;
  char buf[2048];
  snprintf(buf, sizeof buf, "%s", env);
  char* save = nullptr;
  for (char* tok = strtok_r(buf, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
    char* t = trim(tok);
    int hits = -1, skip = 0;
    if (!cutCount(t, '@', &skip) || !cutCount(t, ':', &hits)) continue;
    armLocked(trim(t), hits, skip);
  }
}

static void ensureEnv(void) {
  // First use: the environment's points join whatever a test armed already.
  if (!g_fpEnvRead) readEnvLocked();
}

bool rtosFailPoint(const char* name) {
  if (!name) return false;
  if (!g_fpAny.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> g(g_fpLock);
    if (g_fpEnvRead) return false;
    ensureEnv();
    if (!g_fpAny.load()) return false;
  }
  std::lock_guard<std::mutex> g(g_fpLock);
  ensureEnv();
  for (int i = 0; i < g_fpCount; i++) {
    if (strcmp(g_fp[i].name, name) != 0) continue;
    if (g_fp[i].hits == 0) return false;
    if (g_fp[i].skip > 0) {
      g_fp[i].skip--;
      return false;
    }
    if (g_fp[i].hits > 0) g_fp[i].hits--;
    return true;
  }
  return false;
}

void rtosFailPointArm(const char* name, int hits) {
  std::lock_guard<std::mutex> g(g_fpLock);
  ensureEnv();
  armLocked(name, hits < 0 ? -1 : hits);
}

void rtosFailPointClear(void) {
  std::lock_guard<std::mutex> g(g_fpLock);
  g_fpEnvRead = true;  // cleared points stay cleared, also those of the environment
  g_fpCount = 0;
  g_fpAny.store(false);
}
