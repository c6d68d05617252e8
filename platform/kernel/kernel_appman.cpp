// Application-manager group: 2752 compatibility check and 2753 service (0 read the
// parameter block, 1 feed, 2 starve, 3 enter shutdown of the process watchdog, 4 look
// up a symbol by name).
//
// The parameter block is built once from the settings (SETTINGS.md). A value that
// cannot be used (not a number, out of range, a text too long for its field) is not
// bent into shape: it is noted on stderr and in the kernel log, and function 0 then
// reports the block as not loaded, so the process stops at start-up with its own
// message instead of running with a parameter nobody asked for.
//
// The watchdog is supervised by a host thread that sleeps until the deadline of the
// last feed (or is woken by a starve) and counts an expiry when it passes.
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

// The kernel log line leaves out `then`, which goes to rtosSettingRefused alone and may be null,
// as refuse() below passes it.
void kernelSettingRefused(const char* key, const char* value, const char* allowed, const char* then) {
  rtosSettingRefused("kernel", key, value, allowed, then);
  kernelLog("setting %s refused (%s): '%s'", key, allowed, value);
}

// The result comes from r whether or not the value was accepted, so this relies on
// rtosSettingRangeOk filling r on a refusal too.
long kernelSettingRange(const char* key, long dflt, long min, long max) {
  long r;
  if (!rtosSettingRangeOk("kernel", key, dflt, min, max, &r))
    kernelLog("setting %s refused (allowed %ld to %ld): '%s'", key, min, max, rtosSetting(key, ""));
  return r;
}

// `words` ends with a null pointer; dflt and the result are indexes into it. A refusal shows only
// as a non-empty setting that differs from the word chosen: "exit" for watchdog.expiry gives index
// 1 and no log line.
int kernelSettingWord(const char* key, int dflt, const char* const* words) {
  int r = rtosSettingWord("kernel", key, dflt, words);
  const char* v = rtosSetting(key, "");
  if (*v && strcmp(v, words[r]) != 0) kernelLog("setting %s refused: '%s'", key, v);
  return r;
}

namespace {

// ------------------------------------------------------------ parameter block

constexpr size_t OFF_PID = 0, OFF_CORE = 1, OFF_BOOT = 4, OFF_IP = 8, OFF_MASK = 12, OFF_XCP = 16,
                 OFF_BC2 = 18, OFF_CCP = 20, OFF_HOME = 21, LEN_HOME = 128, OFF_NVRAM = 149,
                 LEN_NVRAM = 129;

// Guards g_block and g_loaded. The put and setting helpers below write the block without locking;
// kernelAppmanLoad holds the mutex around buildBlock for them.
std::mutex g_paramMutex;
// The fields are packed without regard to alignment: the home text fills bytes 21 to 148 and the
// NVRAM text 149 to 277, so the last two of the 280 bytes stay zero.
uint8_t g_block[KERNEL_APPPARAM_SIZE];
bool g_loaded;

// Stores the low byte first whatever the host's byte order, and byte by byte because offsets need
// not be aligned. Port 5555 (0x15B3) at offset 16 becomes B3, 15.
void put16(size_t off, uint32_t v) {
  g_block[off] = (uint8_t)v;
  g_block[off + 1] = (uint8_t)(v >> 8);
}
void put32(size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) g_block[off + i] = (uint8_t)(v >> (8 * i));
}

void refuse(const char* key, const char* value, const char* why) { kernelSettingRefused(key, value, why, nullptr); }

// An unsigned setting within [0, max]; decimal or 0x-hex. False when refused.
bool settingUnsigned(const char* key, unsigned long dflt, unsigned long max, unsigned long* out) {
  *out = dflt;
  const char* v = rtosSetting(key, nullptr);
  if (v == nullptr || *v == '\0') return true;
  char* end = nullptr;
  errno = 0;
  unsigned long n = strtoul(v, &end, 0);
  // A bare strtoul would accept too much: errno catches overflow, `end == v` a text without
  // digits, `*end` trailing characters as in "38x", and the sign test a value such as "-1", which
  // strtoul would wrap to a huge number.
  if (errno != 0 || end == v || *end != '\0' || v[0] == '-') {
    refuse(key, v, "not a number");
    return false;
  }
  // On a refusal *out keeps the default set at the top, so the caller can store it without looking
  // at the result first.
  if (n > max) {
    char why[48];
    snprintf(why, sizeof(why), "above %lu", max);
    refuse(key, v, why);
    return false;
  }
  *out = n;
  return true;
}

// A dotted IPv4 address; the value has the first dotted number in its top byte.
bool settingIPv4(const char* key, const char* dflt, uint32_t* out) {
  const char* v = rtosSetting(key, nullptr);
  if (v == nullptr || *v == '\0') v = dflt;
  struct in_addr a;
  if (inet_pton(AF_INET, v, &a) != 1) {
    refuse(key, v, "not a dotted IPv4 address");
    // The default stands in for the refused text, so *out is set on both paths. This second parse
    // is not checked: dflt must be a valid dotted address.
    inet_pton(AF_INET, dflt, &a);
    *out = ntohl(a.s_addr);
    return false;
  }
  *out = ntohl(a.s_addr);
  return true;
}

bool settingText(const char* key, const char* dflt, size_t off, size_t field) {
  const char* v = rtosSetting(key, nullptr);
  if (v == nullptr || *v == '\0') v = dflt;
  size_t n = strlen(v);
  bool ok = true;
  // The terminator needs a byte of the field, so a text of exactly `field` characters is already
  // too long: the 128-byte home field takes at most 127.
  if (n >= field) {
    char why[48];
    snprintf(why, sizeof(why), "longer than %zu characters", field - 1);
    refuse(key, v, why);
    v = dflt;
    n = strlen(v);
    ok = false;
  }
  // Clearing the whole field first supplies the terminator, since the copy below takes only the
  // characters, and leaves no old bytes behind the text.
  memset(g_block + off, 0, field);
  memcpy(g_block + off, v, n);
  return ok;
}

// Uses `&=` rather than a short-circuit, so each setting is read and one start reports all refused
// ones together. A refused field holds its default, but a single refusal leaves g_loaded false for
// the whole block.
void buildBlock(void) {
  memset(g_block, 0, sizeof(g_block));
  bool ok = true;
  unsigned long n;
  ok &= settingUnsigned("appparam.pid", 38, 0xFF, &n);
  g_block[OFF_PID] = (uint8_t)n;
  ok &= settingUnsigned("appparam.core_affinity", 1, 0xFF, &n);
  g_block[OFF_CORE] = (uint8_t)n;
  ok &= settingUnsigned("appparam.base_boot_counter", 0, 0xFFFFFFFFul, &n);
  put32(OFF_BOOT, (uint32_t)n);
  uint32_t ip;
  ok &= settingIPv4("appparam.ipv4", "127.0.0.1", &ip);
  put32(OFF_IP, ip);
  ok &= settingIPv4("appparam.netmask", "255.255.255.0", &ip);
  put32(OFF_MASK, ip);
  ok &= settingUnsigned("appparam.xcp_port", 5555, 0xFFFF, &n);
  put16(OFF_XCP, (uint32_t)n);
  ok &= settingUnsigned("appparam.bc2_port_offset", 0, 0xFFFF, &n);
  put16(OFF_BC2, (uint32_t)n);
  ok &= settingUnsigned("appparam.ccp_enable", 0, 1, &n);
  g_block[OFF_CCP] = (uint8_t)n;
  ok &= settingText("appparam.home_dir", "c:/", OFF_HOME, LEN_HOME);
  ok &= settingText("appparam.nvram_dir", "c:/nvram", OFF_NVRAM, LEN_NVRAM);
  g_loaded = ok;
}

// ------------------------------------------------------------ symbols

constexpr int SYM_MAX = 128;
constexpr size_t SYM_NAME = 64;
struct Symbol {
  char name[SYM_NAME];
  uint32_t value;
};
// Guards the table and its count. Only entries below g_symCount are valid; a reset just sets the
// count to 0.
std::mutex g_symMutex;
Symbol g_syms[SYM_MAX];
int g_symCount;

// ------------------------------------------------------------ watchdog

struct Watchdog {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  // Set up by ensureThread, because the static initializer cannot select CLOCK_MONOTONIC. It
  // outlives a kernel reset, so cvReady stays true from then on.
  pthread_cond_t cv;
  bool cvReady = false;
  pthread_t thread;
  bool threadRunning = false;
  bool stop = false;
  long timeoutMs = 100;
  bool exitOnExpiry = false;
  // The thread watches the deadline and starvePending only while this is set. An expiry or a
  // shutdown clears it; a feed or a starve before shutdown sets it.
  bool armed = false;
  bool starvePending = false;
  uint64_t lastFeedNs = 0;
  kernel_watchdog_t stats{};
};
Watchdog g_wd;

void loadWatchdogSettings(void) {
  g_wd.timeoutMs = kernelSettingRange("watchdog.timeout_ms", 100, 1, 3600000);
  static const char* const expiry[] = {"log", "exit", nullptr};
  g_wd.exitOnExpiry = kernelSettingWord("watchdog.expiry", 0, expiry) == 1;
}

// Called with the mutex held.
void expire(bool starved, uint64_t silentMs) {
  g_wd.stats.expiries++;
  char line[160];
  if (starved)
    snprintf(line, sizeof(line), "kernel: process watchdog expired: starved (pattern 0x%08" PRIx32 ")",
             g_wd.stats.lastPattern);
  else
    snprintf(line, sizeof(line), "kernel: process watchdog expired: no feed for %" PRIu64 " ms (timeout %ld ms)",
             silentMs, g_wd.timeoutMs);
  // Skips the 8 characters of "kernel: ", which only the stderr line needs.
  kernelLog("%s", line + 8);
  if (g_wd.exitOnExpiry) {
    fprintf(stderr, "%s; ending the process with status 99\n", line);
    fflush(stderr);
    kernelTickUnlinkName();
    // _exit runs no atexit handlers, so the log's own drain at exit would not happen; without this
    // wait the expiry line could be missing from kernel.log.
    kernelLogSync();
    _exit(99);
  }
  fprintf(stderr, "%s\n", line);
}

// Each pass works out the deadline afresh from lastFeedNs, so a wake-up for any reason is
// harmless. With a 100 ms timeout, a feed at 1000 ms sets the deadline to 1100; a feed at 1090
// wakes the thread, which then sleeps until 1190.
void* watchdogThread(void*) {
  rtosUnbindSelf();  // not the binding of the thread that made it
  pthread_mutex_lock(&g_wd.m);
  while (!g_wd.stop) {
    if (!g_wd.armed) {
      pthread_cond_wait(&g_wd.cv, &g_wd.m);
      continue;
    }
    uint64_t now = rtosMonotonicNs();
    uint64_t deadline = g_wd.lastFeedNs + (uint64_t)g_wd.timeoutMs * 1000000ull;
    if (g_wd.starvePending || now >= deadline) {
      bool starved = g_wd.starvePending;
      // Disarmed before the expiry is counted, so one silence gives one expiry, however long it
      // lasts, until a feed or starve arms the watchdog again.
      g_wd.armed = false;
      g_wd.starvePending = false;
      g_wd.stats.supervising = false;
      expire(starved, (now - g_wd.lastFeedNs) / 1000000ull);
      continue;
    }
    struct timespec ts;
    ts.tv_sec = (time_t)(deadline / 1000000000ull);
    ts.tv_nsec = (long)(deadline % 1000000000ull);
    // The deadline is an absolute time on the monotonic clock chosen in ensureThread. The result
    // is ignored because the loop compares the time itself.
    pthread_cond_timedwait(&g_wd.cv, &g_wd.m, &ts);
  }
  pthread_mutex_unlock(&g_wd.m);
  return nullptr;
}

// Called with the mutex held.
void ensureThread(void) {
  if (!g_wd.cvReady) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_wd.cv, &ca);
    pthread_condattr_destroy(&ca);
    g_wd.cvReady = true;
  }
  if (g_wd.threadRunning) return;
  g_wd.stop = false;
  // If creation fails, threadRunning stays false and the next feed or starve tries again.
  if (pthread_create(&g_wd.thread, nullptr, watchdogThread, nullptr) == 0) {
    pthread_setname_np(g_wd.thread, "kernelWatchdog");
    g_wd.threadRunning = true;
  } else {
    kernelLog("watchdog thread could not be started: %s", strerror(errno));
  }
}

// A missing or null pattern pointer counts as pattern 0 and does not fail the call.
uint32_t readPattern(const kword_t a[8]) {
  kword_t p = 0;
  if (!kernelInputWord(a, 0, &p) || p == 0) return 0;
  return *reinterpret_cast<const uint32_t*>(p);
}

long wdFeed(const kword_t a[8]) {
  uint32_t pattern = readPattern(a);
  uint64_t now = rtosMonotonicNs();
  pthread_mutex_lock(&g_wd.m);
  // The first feed has no predecessor to measure from. Later gaps are recorded even across an
  // expiry or after shutdown.
  if (g_wd.stats.feeds > 0) {
    uint64_t gapMs = (now - g_wd.lastFeedNs) / 1000000ull;
    g_wd.stats.lastGapMs = gapMs;
    if (gapMs > g_wd.stats.maxGapMs) g_wd.stats.maxGapMs = gapMs;
  }
  g_wd.stats.feeds++;
  g_wd.stats.lastPattern = pattern;
  g_wd.lastFeedNs = now;
  // After shutdown a feed still updates the statistics but no longer arms anything.
  if (!g_wd.stats.shutdown) {
    ensureThread();
    if (!g_wd.armed) kernelLog("watchdog: supervision starts, timeout %ld ms", g_wd.timeoutMs);
    g_wd.armed = true;
    g_wd.stats.supervising = true;
    // Wakes the thread so that it replaces the old deadline with the one of this feed.
    pthread_cond_signal(&g_wd.cv);
  }
  pthread_mutex_unlock(&g_wd.m);
  return 0;
}

long wdStarve(const kword_t a[8]) {
  uint32_t pattern = readPattern(a);
  pthread_mutex_lock(&g_wd.m);
  g_wd.stats.starves++;
  g_wd.stats.lastPattern = pattern;
  if (!g_wd.stats.shutdown) {
    ensureThread();
    // Arming is needed even if no feed ever came, because the thread looks at starvePending only
    // when armed. A feed arriving before the thread runs does not take the starve back.
    g_wd.armed = true;
    g_wd.starvePending = true;
    pthread_cond_signal(&g_wd.cv);
  }
  pthread_mutex_unlock(&g_wd.m);
  return 0;
}

long wdShutdown(const kword_t a[8]) {
  uint32_t pattern = readPattern(a);
  pthread_mutex_lock(&g_wd.m);
  g_wd.stats.lastPattern = pattern;
  if (!g_wd.stats.shutdown) kernelLog("watchdog: shutdown entered, supervision ends");
  g_wd.stats.shutdown = true;
  g_wd.stats.supervising = false;
  g_wd.armed = false;
  g_wd.starvePending = false;
  // Shutdown may come before any feed or starve, when the condition variable does not exist yet.
  if (g_wd.cvReady) pthread_cond_signal(&g_wd.cv);
  pthread_mutex_unlock(&g_wd.m);
  return 0;
}

// ------------------------------------------------------------ the group

long readParam(const kword_t a[8]) {
  kword_t dst = 0;
  // A null buffer fails the call, but a refused block does not: the call then returns 0, writes 0
  // to the output if there is one, and leaves the buffer untouched.
  if (!kernelInputWord(a, 0, &dst) || dst == 0) return kernelFail(EINVAL);
  bool loaded;
  {
    std::lock_guard<std::mutex> l(g_paramMutex);
    loaded = g_loaded;
    if (loaded) memcpy(reinterpret_cast<void*>(dst), g_block, sizeof(g_block));
  }
  if (a[3] != 0) *reinterpret_cast<uint32_t*>(a[3]) = loaded ? 1u : 0u;
  // The process has made itself known by its index: its CAN receive queue exists from
  // now on, whatever index it was started with.
  if (loaded && a[0] >= 0 && a[0] <= 0xFFFF) {
    kcan_processStarted((uint32_t)a[0]);
    kernelPowerSwitchWatch((uint32_t)a[0]);
  }
  return 0;
}

long lookupSymbol(const kword_t a[8]) {
  kword_t p = 0;
  if (!kernelInputWord(a, 0, &p) || p == 0 || a[3] == 0) return kernelFail(EINVAL);
  char name[SYM_NAME];
  // A name without terminator within 64 bytes cannot have been registered, so it gets the same
  // ENOENT as an unknown one.
  if (!kernelCopyText(name, sizeof(name), reinterpret_cast<const char*>(p))) return kernelFail(ENOENT);
  std::lock_guard<std::mutex> l(g_symMutex);
  for (int i = 0; i < g_symCount; i++) {
    if (strcmp(g_syms[i].name, name) == 0) {
      *reinterpret_cast<uint32_t*>(a[3]) = g_syms[i].value;
      return 0;
    }
  }
  return kernelFail(ENOENT);
}

long appmanService(const kword_t a[8]) {
  switch (a[2]) {
    case 0: return readParam(a);
    case 1: return wdFeed(a);
    case 2: return wdStarve(a);
    case 3: return wdShutdown(a);
    case 4: return lookupSymbol(a);
    default: return kernelFail(EINVAL);
  }
}

}  // namespace

void kgroup_appman_register(void) {
  kernelRegisterIfw(2752, KERNEL_IFW_APPMAN, kernelCompatCheck);
  kernelRegisterIfw(2753, KERNEL_IFW_APPMAN, appmanService);
}

// kernelInit runs this before it registers the groups, so no 2753 call can find the block unbuilt
// or the watchdog settings unread.
void kernelAppmanLoad(void) {
  {
    std::lock_guard<std::mutex> l(g_paramMutex);
    buildBlock();
  }
  pthread_mutex_lock(&g_wd.m);
  loadWatchdogSettings();
  pthread_mutex_unlock(&g_wd.m);
}

void kernelAppmanReset(void) {
  pthread_mutex_lock(&g_wd.m);
  bool running = g_wd.threadRunning;
  g_wd.stop = true;
  if (g_wd.cvReady) pthread_cond_signal(&g_wd.cv);
  pthread_mutex_unlock(&g_wd.m);
  // Joined with the mutex released: the thread must take it again to leave its wait and see
  // `stop`. The state is cleared only afterwards, when the thread can no longer change it.
  if (running) pthread_join(g_wd.thread, nullptr);
  pthread_mutex_lock(&g_wd.m);
  g_wd.threadRunning = false;
  g_wd.stop = false;
  g_wd.armed = false;
  g_wd.starvePending = false;
  g_wd.lastFeedNs = 0;
  g_wd.stats = kernel_watchdog_t{};
  pthread_mutex_unlock(&g_wd.m);
  std::lock_guard<std::mutex> l(g_symMutex);
  g_symCount = 0;
}

// Copies the block even when a setting was refused; the refused fields then hold their defaults.
// kernelAppParamLoaded tells the two cases apart.
void kernelGetAppParam(uint8_t out[280]) {
  kernelInit();
  std::lock_guard<std::mutex> l(g_paramMutex);
  memcpy(out, g_block, sizeof(g_block));
}

bool kernelAppParamLoaded(void) {
  kernelInit();
  std::lock_guard<std::mutex> l(g_paramMutex);
  return g_loaded;
}

// Does not start the kernel, and loading the settings leaves the table alone, so names may be
// registered before the first system call. A kernel reset forgets them.
bool kernelSymbolRegister(const char* name, uint32_t value) {
  char key[SYM_NAME];
  if (!kernelCopyText(key, sizeof(key), name) || key[0] == '\0') return false;
  std::lock_guard<std::mutex> l(g_symMutex);
  for (int i = 0; i < g_symCount; i++) {
    if (strcmp(g_syms[i].name, key) == 0) {
      g_syms[i].value = value;
      return true;
    }
  }
  // Tested after the search, so a name already present can still get a new value when all 128
  // entries are taken.
  if (g_symCount >= SYM_MAX) return false;
  memcpy(g_syms[g_symCount].name, key, sizeof(key));
  g_syms[g_symCount].value = value;
  g_symCount++;
  return true;
}

// Takes a consistent copy under the mutex without starting the kernel; before any watchdog call
// all fields are zero.
void kernelWatchdogGet(kernel_watchdog_t* out) {
  pthread_mutex_lock(&g_wd.m);
  *out = g_wd.stats;
  pthread_mutex_unlock(&g_wd.m);
}
