// The kernel's device record and 1-Wire ROM id (see devrec.h).
#include "platform/kernel/devrec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

// Keeps one fixed-layout record in memory, backed by a file in the device folder, and lets system
// calls read and write its items by function number. The first call after a reload runs
// ensureLoaded, which fills in the factory values and then lets an intact file replace them as a
// whole. A write changes the copy in memory and saves the complete record through persist, undoing
// the change if that fails. drMutex guards the record and its flags; the ROM id read stands apart
// and works from a setting alone.
#define DEVREC_MAGIC 0x57445231u  // "WDR1"
#define DEVREC_BRICKS 8

// These bytes go to disk exactly as they lie here, so the struct is also the file format. A change
// of size makes existing files fail the length test, but swapping fields of equal size would go
// unnoticed and misread them. check has to stay last, because the checksum covers what precedes
// it.
struct devrec_t {
  uint32_t magic;
  uint32_t length;
  uint8_t mac[6];
  uint8_t pad[2];
  uint32_t lifeTime;
  float maxTECU;
  char partNumber[16];
  char serialNumber[16];
  uint32_t revisionID;
  uint32_t revDates[2];
  uint32_t crashCounter;
  uint8_t brick[DEVREC_BRICKS];
  float maxTDisp;
  uint32_t check;  // FNV-1a of every byte before it
};

static std::mutex drMutex;
static devrec_t dr;
static bool drLoaded;
static bool drWritesEnabled = true;

static uint32_t fnv1a(const void* p, size_t n) {
  const uint8_t* b = (const uint8_t*)p;
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 16777619u;
  return h;
}

static void filePath(char* out, size_t size, const char* suffix) {
  snprintf(out, size, "%s/devrec.dat%s", rtosDeviceDir(), suffix);
}

// Copies at most size bytes and zeroes the rest: "#0001" in a 16-byte field is five characters and
// eleven zeros.
static void textField(char* dst, size_t size, const char* src) {
  // 16-byte fields need no terminator when full.
  memset(dst, 0, size);
  memcpy(dst, src, strnlen(src, size));
}

// The factory values from the settings; a value that cannot be used is refused with a
// line on stderr and its default is used.
static const char* devrecSettingText(const char* key, const char* dflt, size_t field) {
  const char* v = rtosSetting(key, dflt);
  // A text of exactly field characters is accepted, since the record stores it without a
  // terminator.
  if (strlen(v) <= field) return v;
  char allowed[48];
  snprintf(allowed, sizeof allowed, "at most %zu characters", field);
  char then[64];
  snprintf(then, sizeof then, "the default '%s' is used", dflt);
  kernelSettingRefused(key, v, allowed, then);
  return dflt;
}

static float devrecSettingFloat(const char* key, float dflt) {
  const char* v = rtosSetting(key, nullptr);
  if (v == nullptr || *v == '\0') return dflt;
  char* end = nullptr;
  float f = strtof(v, &end);
  // The whole text must be a number, so "12abc" is refused, and the two comparisons also reject
  // NaN and infinity. An unset or empty setting took the default above without a message.
  if (end != v && *end == '\0' && f > -1e6f && f < 1e6f) return f;
  kernelSettingRefused(key, v, "a number in degrees Celsius", "the default 0 is used");
  return dflt;
}

static void loadDefaults(devrec_t* r) {
  // Clears the padding and the brick bytes too, which have no setting and start at 0. magic,
  // length and check stay 0 until persist fills them in.
  memset(r, 0, sizeof *r);
  unsigned m[6] = {0x02, 0x57, 0x4F, 0x58, 0x00, 0x01};
  const char* mac = rtosSetting("devrec.mac", "02:57:4F:58:00:01");
  unsigned g[6];
  int used = -1;
  // Parsing goes into g, so a match that stops half-way cannot spoil the default in m. %2x also
  // accepts a single digit; the length of 17 rules that out: "2:57:4F:58:0:1" yields six numbers
  // but has only 14 characters. used stays -1 if the scan ends early.
  bool macOk = sscanf(mac, "%2x:%2x:%2x:%2x:%2x:%2x%n", &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &used) == 6 &&
               used == (int)strlen(mac) && used == 17;
  if (macOk)
    memcpy(m, g, sizeof m);
  else
    kernelSettingRefused("devrec.mac", mac, "six hex bytes, 02:57:4F:58:00:01", "the default is used");
  for (int i = 0; i < 6; i++) r->mac[i] = (uint8_t)m[i];
  textField(r->partNumber, sizeof r->partNumber, devrecSettingText("devrec.part_number", "WOX-DD-800480", 16));
  textField(r->serialNumber, sizeof r->serialNumber, devrecSettingText("devrec.serial_number", "#0001", 16));
  r->revisionID = (uint32_t)kernelSettingRange("devrec.revision_id", 1, 0, 0xFFFFFFFFL);
  unsigned d0 = 20260101, d1 = 20260101;
  const char* dates = rtosSetting("devrec.rev_dates", "20260101,20260101");
  unsigned e0, e1;
  used = -1;
  // Month and day are cut out by division: 20260315 % 10000 is 315, which gives month 3, and
  // 20260315 % 100 gives day 15. One bad date rejects the pair, so both defaults stay.
  if (sscanf(dates, "%8u,%8u%n", &e0, &e1, &used) == 2 && used == (int)strlen(dates) && e0 >= 10000101 &&
      e1 >= 10000101 && e0 % 10000 / 100 >= 1 && e0 % 10000 / 100 <= 12 && e1 % 10000 / 100 >= 1 &&
      e1 % 10000 / 100 <= 12 && e0 % 100 >= 1 && e0 % 100 <= 31 && e1 % 100 >= 1 && e1 % 100 <= 31) {
    d0 = e0;
    d1 = e1;
  } else {
    kernelSettingRefused("devrec.rev_dates", dates, "two dates yyyymmdd,yyyymmdd", "the default is used");
  }
  r->revDates[0] = d0;
  r->revDates[1] = d1;
  r->lifeTime = (uint32_t)kernelSettingRange("devrec.life_time", 0, 0, 0xFFFFFFFFL);
  r->maxTECU = devrecSettingFloat("devrec.max_tecu", 0);
  r->maxTDisp = devrecSettingFloat("devrec.max_tdisp", 0);
  r->crashCounter = (uint32_t)kernelSettingRange("devrec.crash_counter", 0, 0, 0xFFFFFFFFL);
}

// drMutex is held.
static void ensureLoaded(void) {
  // Later calls work from memory alone, so changed settings or a replaced file count only after
  // devrecReload.
  if (drLoaded) return;
  loadDefaults(&dr);
  char path[1100];
  filePath(path, sizeof path, "");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    devrec_t r;
    ssize_t n = read(fd, &r, sizeof r);
    close(fd);
    // The file is read into a separate record and taken over only if it passes in full, so a short
    // or damaged one leaves the factory values intact. A missing file gives the same values
    // without a message.
    if (n == (ssize_t)sizeof r && r.magic == DEVREC_MAGIC && r.length == sizeof r &&
        r.check == fnv1a(&r, offsetof(devrec_t, check)))
      dr = r;
    else
      fprintf(stderr, "devrec: %s is damaged, using the factory record\n", path);
  }
  drLoaded = true;
}

// drMutex is held.
static int persist(void) {
  dr.magic = DEVREC_MAGIC;
  dr.length = sizeof dr;
  // Computed after magic and length are set, because it covers them as well.
  dr.check = fnv1a(&dr, offsetof(devrec_t, check));
  char path[1100], tmp[1100];
  filePath(path, sizeof path, "");
  filePath(tmp, sizeof tmp, ".tmp");
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // The data must be on disk before the rename puts it in place of the old record. On a failure
  // the temporary file is removed and the old record remains. The name is fixed, so the caller's
  // lock also keeps two threads from writing it together.
  bool ok = write(fd, &dr, sizeof dr) == (ssize_t)sizeof dr && fdatasync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp, path) != 0) {
    unlink(tmp);
    return -1;
  }
  return 0;
}

struct item_t {
  size_t offset;
  size_t width;
};

// Translates a function number into a place in the record. Function 9 is absent because it
// addresses a single brick, which drRead and drWrite handle themselves before coming here.
static bool itemOf(uint32_t func, item_t* it) {
  switch (func) {
    case 0: *it = {offsetof(devrec_t, mac), 6}; return true;
    case 1: *it = {offsetof(devrec_t, lifeTime), 4}; return true;
    case 2: *it = {offsetof(devrec_t, maxTECU), 4}; return true;
    case 3: *it = {offsetof(devrec_t, partNumber), 16}; return true;
    case 4: *it = {offsetof(devrec_t, serialNumber), 16}; return true;
    case 5: *it = {offsetof(devrec_t, revisionID), 4}; return true;
    case 6: *it = {offsetof(devrec_t, revDates), 8}; return true;
    case 8: *it = {offsetof(devrec_t, crashCounter), 4}; return true;
    case 10: *it = {offsetof(devrec_t, maxTDisp), 4}; return true;
    default: return false;
  }
}

static long fail(int err) {
  errno = err;
  return -1;
}


static long drControl(const kword_t a[8]) {
  std::lock_guard<std::mutex> lock(drMutex);
  ensureLoaded();
  switch (a[2]) {
    case 0:
      if (a[3] == 0) return fail(EINVAL);
      *(uint8_t*)a[3] = 1;
      return 0;
    case 1: drWritesEnabled = true; return 0;
    case 2: drWritesEnabled = false; return 0;
    default: return fail(EINVAL);
  }
}

static bool input(const kword_t a[8], int i, kword_t* v) { return kernelInputWord(a, i, v); }

// The first input word changes its meaning with the function: for 9 it is the brick index 0..7 and
// the byte goes to the address in a[3], otherwise it is the destination address. No size is
// passed, so the caller's buffer must hold the full width of the item, such as 16 bytes for
// function 3.
static long drRead(const kword_t a[8]) {
  std::lock_guard<std::mutex> lock(drMutex);
  ensureLoaded();
  kword_t in0;
  if (!input(a, 0, &in0)) return fail(EINVAL);
  if (a[2] == 9) {
    if (a[3] == 0 || in0 < 0 || in0 >= DEVREC_BRICKS) return fail(EINVAL);
    *(uint8_t*)a[3] = dr.brick[in0];
    return 0;
  }
  item_t it;
  if (!itemOf((uint32_t)a[2], &it) || in0 == 0) return fail(EINVAL);
  memcpy((void*)in0, (const uint8_t*)&dr + it.offset, it.width);
  return 0;
}

static long drWrite(const kword_t a[8]) {
  std::lock_guard<std::mutex> lock(drMutex);
  ensureLoaded();
  kword_t in0, in1;
  if (!input(a, 0, &in0)) return fail(EINVAL);
  // Kept so that a failed save can be rolled back; otherwise later reads would return a value the
  // file does not have. For function 9 the input words are the brick index and its new value,
  // 0..255.
  devrec_t before = dr;
  if (a[2] == 9) {
    if (!input(a, 1, &in1) || in0 < 0 || in0 >= DEVREC_BRICKS || in1 < 0 || in1 > 255) return fail(EINVAL);
    dr.brick[in0] = (uint8_t)in1;
  } else {
    item_t it;
    if (!itemOf((uint32_t)a[2], &it) || in0 == 0) return fail(EINVAL);
    memcpy((uint8_t*)&dr + it.offset, (const void*)in0, it.width);
  }
  if (persist() != 0) {
    dr = before;
    return fail(EIO);
  }
  return 0;
}

static int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies eight bytes to the address in a[0]. The setting is read on each call, so a change takes
// effect without a reload.
static long owReadRom(const kword_t a[8]) {
  if (a[0] == 0) return fail(EINVAL);
  const char* s = rtosSetting("onewire.rom_id", "28574F58000001A9");
  uint8_t id[8];
  // Testing the length first keeps the digit pairs inside the text. Pairs become bytes in reading
  // order, "28" giving 0x28 in id[0], and the caller's buffer is written only after all eight have
  // parsed.
  bool ok = strlen(s) == 16;
  for (int i = 0; ok && i < 8; i++) {
    int hi = hexNibble(s[2 * i]), lo = hexNibble(s[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    id[i] = (uint8_t)(hi << 4 | lo);
  }
  if (!ok) {
    // A device whose 1-Wire chip does not answer: tests use it.
    kernelSettingRefused("onewire.rom_id", s, "16 hex digits", "the ROM id read fails");
    return fail(EIO);
  }
  memcpy((void*)a[0], id, 8);
  return 0;
}

void devrec_register(void) {
  devrecReload();
  // The dispatcher refuses callers with another interface word.
  kernelRegisterIfw(3648, KERNEL_IFW_DEVREC, kernelCompatCheck);
  kernelRegisterIfw(3649, KERNEL_IFW_DEVREC, drControl);
  kernelRegisterIfw(3650, KERNEL_IFW_DEVREC, drRead);
  kernelRegisterIfw(3651, KERNEL_IFW_DEVREC, drWrite);
  kernelRegister(2698, owReadRom);
}

// Writes nothing and reads nothing yet: the next device record call loads the file again, from
// whatever device folder and settings are current by then.
void devrecReload(void) {
  std::lock_guard<std::mutex> lock(drMutex);
  drLoaded = false;
  drWritesEnabled = true;
}
