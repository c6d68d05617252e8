// Calibration RAM pages: start-up check of the stored data set, page switching, checked
// downloads, page copies, reads, checksums and the calibration store (see seram.h).
#include "modules/meas/seram.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modules/awm/awm_man.h"
#include "modules/rtp/appman.h"
#include "modules/shell/ryn_shell.h"
#include "modules/syslog/syslog.h"
#include "modules/util/checksum.h"
#include "platform/kernel/calpage.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

// Manages the pages of the calibration area: it validates the stored data set at start, moves data
// between pages and from outside, answers address and checksum queries, and saves the reference
// page. Callers name places by virtual offset, which the copy, read and checksum functions test
// against the area before adding it to areaBase. Start-up loads the image into the working page,
// checks it there and then copies it to the reference page. seramActiveOffset selects the page
// that readers see, and switching it copies nothing. Storing runs in its own task, which reports
// through a callback.
#define L2_CRIT (SYSLOG_LOCAL2 | SYSLOG_CRIT)
#define L2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define L2_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define L2_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define L2_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

volatile uint32_t seramActiveOffset = 0;
volatile uint32_t seramErrorToggle = 0;
SeramInfo_t SeramInfo;

// Memory address of virtual offset 0; adding a virtual offset to it gives the memory address.
static uint8_t* const areaBase = reinterpret_cast<uint8_t*>(&seramArea);

// Builds the memory and the virtual view of one range from its offset, with exclusive ends: start
// 0x20000 and size 0x20000 give virtEnd 0x40000.
static seram_range_t makeRange(uint32_t virtStart, uint32_t size) {
  seram_range_t r;
  r.start = (uintptr_t)(areaBase + virtStart);
  r.end = r.start + size;
  r.virtStart = virtStart;
  r.virtEnd = virtStart + size;
  r.size = size;
  return r;
}

// Has to run before anything reads SeramInfo; seramInitialize does it first. It leaves initialCrc
// alone, since that value comes from the loaded image.
void seramInitializeOffsets(void) {
  SeramInfo.epk = seramDataPage.EPK;
  SeramInfo.workpageOffset = SERAM_PAGE_SIZE;
  SeramInfo.virtDelta = (uintptr_t)0 - (uintptr_t)areaBase;
  SeramInfo.epkOffset = SERAM_EPK_OFFSET;
  SeramInfo.area = makeRange(0, SERAM_AREA_SIZE);
  SeramInfo.refPage = makeRange(0, sizeof(seram_dataPage_t));
  SeramInfo.refPayload = makeRange(0, SERAM_PAYLOAD_SIZE);
  SeramInfo.workPage = makeRange(offsetof(seram_area_t, work), sizeof(seram_dataPage_t));
  SeramInfo.workPayload = makeRange(offsetof(seram_area_t, work), SERAM_PAYLOAD_SIZE);
  SeramInfo.signalPage = makeRange(offsetof(seram_area_t, sig), sizeof(seram_signalPage_t));
  // Size 0 makes this an empty range that starts where the volatile adapt page starts.
  SeramInfo.adaptPage = makeRange(offsetof(seram_area_t, adaptVolatile), 0);
  SeramInfo.adaptVolatilePage =
      makeRange(offsetof(seram_area_t, adaptVolatile), sizeof(seram_adaptVolatilePage_t));
}

// Does no range check, so callers must have checked virt and the length they will touch.
static inline uint8_t* mem(uint32_t virt) { return areaBase + virt; }

// u16 little-endian at p.
static inline uint16_t getLe16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline void putLe16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

void seramBuildDefaultImage(uint8_t* out) {
  memcpy(out, &seramArea.ref, SERAM_PAYLOAD_SIZE);
  // The CRC field is four bytes wide, but the CRC fills just the low two; the other two are zeroed
  // below so that the image has fixed contents.
  putLe16(out + SERAM_PAYLOAD_SIZE, crc16_ibm_accu(out, SERAM_PAYLOAD_SIZE, 0));
  out[SERAM_PAYLOAD_SIZE + 2] = 0;
  out[SERAM_PAYLOAD_SIZE + 3] = 0;
}

// The start ends without a usable data set: said on standard error too, since a bare
// start has nobody reading the system log.
static void tellNotProvisioned(const char* why) {
  char path[1024];
  // If no path can be built, the bare file name takes its place so that the message is still
  // printed.
  if (!calPagePathFor(rtosDeviceDir(), path, sizeof path)) snprintf(path, sizeof path, "%s", "calpage.bin");
  fprintf(stderr,
          "wox: no usable calibration data set in %s (%s); provision the device folder with "
          "\"wox-provision %s\" (build/<kind>/tools/provision), as scripts/run.sh does\n",
          path, why, rtosDeviceDir());
  fflush(stderr);
}

// The working page serves as the staging buffer, so the reference page keeps its built-in values
// until size, EPK and CRC have passed. On failure the built-in payload is copied over the rejected
// data in the working page and 0 is returned. On success both pages hold the same image and the
// reference page is active.
int seramInitialize(void) {
  seramInitializeOffsets();
  if (SeramInfo.workPage.size != SeramInfo.refPage.size) {
    syslogx(L2_CRIT, "seramInitialize: Seram DATA/REF size different, reprogram the ECU");
    return 0;
  }
  uint8_t* work = reinterpret_cast<uint8_t*>(&seramArea.work);
  uint8_t* ref = reinterpret_cast<uint8_t*>(&seramArea.ref);
  bool ok = false;
  const char* why = nullptr;
  // A failed load must set errno before it returns, because the text for the user depends on it
  // and is chosen before anything is logged.
  if (seramLoadRefPageFromMedia(work, SERAM_IMAGE_SIZE) != 0) {
    why = errno == ENOENT ? "the file is missing" : "the file cannot be read or has the wrong size";
    syslogx(L2_CRIT, "seramReadRefpageBin() cannot load RefPage. Use default data");
  } else if (strncmp((const char*)ref + SERAM_EPK_OFFSET, (const char*)work + SERAM_EPK_OFFSET, SERAM_EPK_LEN) != 0) {
    why = "it is the data set of another build (its EPK differs)";
    // The loaded field comes from outside and need not be terminated: print it bounded.
    syslogx(L2_CRIT, "SERAM: EPK does not match, use default data '%.32s' vs '%.32s'", (const char*)ref + SERAM_EPK_OFFSET,
            (const char*)work + SERAM_EPK_OFFSET);
  } else {
    // Kept even when the comparison fails, so initialCrc is the CRC computed over the loaded
    // payload, not the one read from its CRC field.
    SeramInfo.initialCrc = crc16_ibm_accu(work, SERAM_PAYLOAD_SIZE, 0);
    if (SeramInfo.initialCrc != getLe16(work + SERAM_PAYLOAD_SIZE)) {
      why = "its CRC is wrong";
      syslogx(L2_CRIT, "SERAM: Refpage corrupted (Wrong CRC)");
    } else {
      ok = true;
    }
  }
  if (!ok) {
    tellNotProvisioned(why);
    syslogx(L2_CRIT, "SERAM: Please reprogram the dataset in order to start the ECU");
    memcpy(work, ref, SERAM_PAYLOAD_SIZE);
    return 0;
  }
  seramWriteUnProtectPage(ref, SERAM_PAGE_SIZE);
  // Copies the CRC field along with the payload, so seramGetRefPageActCrc gives the stored CRC
  // from here on.
  memcpy(ref, work, SERAM_IMAGE_SIZE);
  seramWriteProtectPage(ref, SERAM_PAGE_SIZE);
  seramSetRefpageActive();
  seram_nvwp_init();
  // The registration result becomes the result of the whole start: if the shell command cannot be
  // added, 0 is returned although the data set is already active.
  return seram_registerShell();
}

void seramSetRefpageActive(void) {
  seramActiveOffset = 0;
  syslogx(L2_INFO, "SERAM: REFPAGE ACTIVE");
}

void seramSetWorkpageActive(void) {
  seramActiveOffset = SERAM_PAGE_SIZE;
  syslogx(L2_INFO, "SERAM: WORKPAGE ACTIVE");
}

// Evaluates the offset at the moment of the call. A reference kept across a page switch still
// names the earlier page, so code that follows online calibration must call this again.
seram_dataPage_t& seramActivePage(void) {
  return seramActiveOffset == 0 ? seramArea.ref : seramArea.work;
}

uint8_t* seramGetActivePage(void) { return areaBase + seramActiveOffset; }
int seramGetRefPageActive(void) { return seramActiveOffset == 0; }

int seramCopyWorkToRefpage(void) {
  seramWriteUnProtectPage(&seramArea.ref, SERAM_PAGE_SIZE);
  // Copies the whole page, including the CRC field as it stands in the working page. After online
  // changes that field need not match the payload; seramTask recomputes it before storing.
  memcpy(&seramArea.ref, &seramArea.work, SERAM_PAGE_SIZE);
  seramWriteProtectPage(&seramArea.ref, SERAM_PAGE_SIZE);
  return 1;
}

int seramCopyRefToWorkpage(void) {
  memcpy(&seramArea.work, &seramArea.ref, SERAM_PAGE_SIZE);
  return 1;
}

// All range checks work on 64-bit virtual offsets, so no sum can wrap.
static inline bool belowEnd(uint64_t v) { return v < SERAM_AREA_SIZE; }
static inline bool inRefPage(uint64_t v) { return v < SERAM_PAGE_SIZE; }

// Both the start and the exclusive end must lie below 0x60000, so a range that ends exactly at the
// end of the area is refused, unlike in the read functions. A count of 0 is accepted and copies
// nothing.
int seramCopyPage(uint32_t d, uint32_t q, uint32_t n) {
  uint64_t qEnd = (uint64_t)q + n, dEnd = (uint64_t)d + n;
  if (!belowEnd(q) || !belowEnd(qEnd) || !belowEnd(d) || !belowEnd(dEnd)) return 0;
  bool ref = inRefPage(d) || inRefPage(dEnd);
  if (ref) seramWriteUnProtectPage(&seramArea.ref, SERAM_PAGE_SIZE);
  // Source and destination may overlap, which memcpy would not allow.
  memmove(mem(d), mem(q), n);
  if (ref) seramWriteProtectPage(&seramArea.ref, SERAM_PAGE_SIZE);
  return 1;
}

int seramDownload(uint32_t d, const void* src, uint32_t n) {
  // Stops the AWM scheduler when a download begins exactly at the start of the active page, before
  // the bytes under it change. With the working page active, d = 0x20000 matches and d = 0x20004
  // does not.
  if (d == seramActiveOffset) {
    SYSLOGX_FLOOD(L2_DEBUG, "seramDownload(): stopped AWM scheduler due to CalPage download");
    awm_man_stop();
  }
  uint64_t dEnd = (uint64_t)d + n;
  if (!belowEnd(d) || !belowEnd(dEnd)) return 0;
  // A range is contiguous and its end is not below its start, so testing the two ends is enough to
  // keep the reference page untouched.
  if (inRefPage(d) || inRefPage(dEnd)) return 0;
  if (n > 0 && src == nullptr) return 0;
  memcpy(mem(d), src, n);
  // Adjustment data is passed on after the copy, so the AWM manager finds the new bytes in place.
  // The cast loses nothing: d is at least 0x50000 and dEnd is below 0x60000, so n is at most
  // 0xFFFF.
  if (seramVirtualAddrIsAdaptVolatilepage(d)) awm_man_dwnl_adj_data(src, mem(d), (uint16_t)n);
  return 1;
}

int seramReadMemory(void* dst, uint32_t q, uint32_t n) {
  // The sum is formed in 64 bits: q = 0xFFFFFFFF with n = 2 would wrap to 1 in 32 bits and pass. A
  // range may end exactly at the end of the area.
  if ((uint64_t)q + n > SERAM_AREA_SIZE || dst == nullptr) {
    SYSLOGX_FLOOD(L2_ERR,
                  "seramReadMemory(): Access denied, requested virtual address: 0x%x, actual address: 0x%x, "
                  "size: 0x%x",
                  q, (unsigned)(uintptr_t)(areaBase + q), n);
    return 0;
  }
  memcpy(dst, mem(q), n);
  return 1;
}

int seramVirtualAddrRangeIsReadAccessAllowed(uint32_t v, uint32_t n) {
  return (uint64_t)v + n <= SERAM_AREA_SIZE;
}

// Returns 0 for a refused range, which can also be a real CRC. A caller that must tell the two
// apart can ask seramVirtualAddrRangeIsReadAccessAllowed first.
uint16_t seramBuildChksum(uint32_t v, uint32_t n) {
  if ((uint64_t)v + n > SERAM_AREA_SIZE) {
    SYSLOGX_FLOOD(L2_ERR, "seramBuildChksum(): Access denied: virt. address: 0x%x, actual addressFrom: 0x%x, size: 0x%x",
                  v, (unsigned)(uintptr_t)(areaBase + v), n);
    return 0;
  }
  return crc16_ccitt(mem(v), n);
}

uint16_t seramChksumM16byAdd8(uint32_t v, uint32_t n) {
  if ((uint64_t)v + n > SERAM_AREA_SIZE) {
    SYSLOGX_FLOOD(L2_ERR,
                  "seramChksumM16byAdd8(): Access denied: virt. address: 0x%x, actual addressFrom: 0x%x, size: 0x%x",
                  v, (unsigned)(uintptr_t)(areaBase + v), n);
    return 0;
  }
  // Cannot overflow: the whole area, 0x60000 bytes of 0xFF, adds up to 100270080. The cast at the
  // end does the modulo, so 300 bytes of 0xFF sum to 76500 and give 10964.
  uint32_t sum = 0;
  const uint8_t* p = mem(v);
  for (uint32_t i = 0; i < n; i++) sum += p[i];
  return (uint16_t)sum;
}

// Half-open test: with start 0x20000 and size 0x20000, 0x3FFFF is inside and 0x40000 is not. A
// size of 0 matches no address.
static inline int inPage(uint32_t v, uint32_t start, uint32_t size) { return start <= v && v < start + size; }
int seramVirtualAddrIsRefpage(uint32_t v) { return inPage(v, 0, SERAM_PAGE_SIZE); }
int seramVirtualAddrIsWorkpage(uint32_t v) { return inPage(v, SERAM_PAGE_SIZE, SERAM_PAGE_SIZE); }
int seramVirtualAddrIsSignalpage(uint32_t v) {
  return inPage(v, offsetof(seram_area_t, sig), sizeof(seram_signalPage_t));
}
// Gives 0 for every address because the adapt page is empty; addresses from its start on belong to
// the volatile adapt page.
int seramVirtualAddrIsAdaptpage(uint32_t v) { return inPage(v, offsetof(seram_area_t, adaptVolatile), 0); }
int seramVirtualAddrIsAdaptVolatilepage(uint32_t v) {
  return inPage(v, offsetof(seram_area_t, adaptVolatile), sizeof(seram_adaptVolatilePage_t));
}

uint32_t seramGetVirtualRefpageAddr(void) { return 0; }
uint32_t seramGetRefpageSize(void) { return SERAM_PAGE_SIZE; }
uint32_t seramGetVirtualWorkpageAddr(void) { return SERAM_PAGE_SIZE; }
uint32_t seramGetWorkpageSize(void) { return SERAM_PAGE_SIZE; }
uint32_t seramGetVirtualAdaptAddr(void) { return offsetof(seram_area_t, adaptVolatile); }
uintptr_t seramGetAdaptAddr(void) { return (uintptr_t)&seramArea.adaptVolatile; }
uint32_t seramGetAdaptSize(void) { return 0; }
uint32_t seramGetVirtualAdaptVolatileAddr(void) { return offsetof(seram_area_t, adaptVolatile); }
uintptr_t seramGetAdaptVolatileAddr(void) { return (uintptr_t)&seramArea.adaptVolatile; }
uint32_t seramGetAdaptVolatileSize(void) { return sizeof(seram_adaptVolatilePage_t); }
uint32_t seramGetVirtualSignalpageAddr(void) { return offsetof(seram_area_t, sig); }
uintptr_t seramGetSignalpageAddr(void) { return (uintptr_t)&seramArea.sig; }
uint32_t seramGetSignalpageSize(void) { return sizeof(seram_signalPage_t); }

const char* seramGetEPKPtr(void) { return seramDataPage.EPK; }
uint32_t seramGetEPKOffset(void) { return SERAM_EPK_OFFSET; }
// Copies the raw field without adding a terminator, so dst needs room for the full field. The text
// follows the active page and may change after a page switch.
void seramGetCARID(void* dst) { memcpy(dst, seramActivePage().CARID, sizeof seramDataPage.CARID); }
void seramGetENGID(void* dst) { memcpy(dst, seramActivePage().ENGID, sizeof seramDataPage.ENGID); }
uint16_t seramGetRefPageInitialCrc(void) { return SeramInfo.initialCrc; }
// Reads the CRC field without computing anything. Changes to the reference page show here once
// seramTask has refreshed the field, while seramGetRefPageInitialCrc keeps the value from
// start-up.
uint16_t seramGetRefPageActCrc(void) {
  return getLe16(reinterpret_cast<const uint8_t*>(&seramArea.ref) + SERAM_PAYLOAD_SIZE);
}

// The sizes are settled before any byte of the image is read, so the EPK and CRC accesses stay
// inside imageLen. The EPK comes before the CRC, so a data set of another build gives -3 even if
// it is damaged too.
int seram_CheckDataValidity(const void* image, uint32_t imageLen, uint32_t payloadLen) {
  if (image == nullptr) {
    SYSLOGX_FLOOD(L2_ERR, "seram_CheckDataValidity: pBuffer is NULL");
    return -1;
  }
  if ((uint64_t)imageLen != (uint64_t)payloadLen + 4) {
    SYSLOGX_FLOOD(L2_ERR, "seram_CheckDataValidity: BufferSize and DataSize inconsistent");
    return -2;
  }
  if (payloadLen != SERAM_PAYLOAD_SIZE) {
    SYSLOGX_FLOOD(L2_ERR, "seram_CheckDataValidity: Datasize shall be %u, not %u", (unsigned)SERAM_PAYLOAD_SIZE,
                  payloadLen);
    return -2;
  }
  const uint8_t* b = (const uint8_t*)image;
  const char* loaded = (const char*)b + SERAM_EPK_OFFSET;
  if (strncmp(seramDataPage.EPK, loaded, SERAM_EPK_LEN) != 0) {
    SYSLOGX_FLOOD(L2_ERR, "seram_CheckDataValidity: EPK does not match, expected: '%.32s' found: '%.32s'",
                  seramDataPage.EPK, loaded);
    return -3;
  }
  uint16_t stored = getLe16(b + payloadLen), computed = crc16_ibm_accu(b, payloadLen, 0);
  if (stored != computed) {
    SYSLOGX_FLOOD(L2_ERR, "seram_CheckDataValidity: Data corrupted (Wrong CRC) read 0x%04x, expect 0x%04x", stored,
                  computed);
    return -4;
  }
  return 0;
}

// Task body of the store. It refreshes the CRC inside the reference page itself, then writes that
// page to the media, so memory and stored image carry the same CRC. The ten parameters fit the
// argument list of taskSpawn, of which the first two are used.
static int seramTask(_Vx_usr_arg_t cb, _Vx_usr_arg_t arg, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                     _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  syslogx(L2_INFO, "seramTask started");
  uint8_t* ref = reinterpret_cast<uint8_t*>(&seramArea.ref);
  seramWriteUnProtectPage(ref, SERAM_PAGE_SIZE);
  putLe16(ref + SERAM_PAYLOAD_SIZE, crc16_ibm_accu(ref, SERAM_PAYLOAD_SIZE, 0));
  seramWriteProtectPage(ref, SERAM_PAGE_SIZE);
  int status = seramWriteRefPageToMedia(ref, SERAM_IMAGE_SIZE);
  if (status != 0) syslogx(L2_ERR, "seramWriteRefPageToMedia() failed to store RefPage");
  seramStoreCallback_t callback = (seramStoreCallback_t)cb;
  // Runs in the context of this task, not of the caller that requested the store.
  if (callback) callback(status == 0 ? 0 : -1, (void*)arg);
  syslogx(L2_INFO, "seramTask ends now");
  return status == 0 ? 0 : -1;
}

// A result of 1 means that the task was started, not that the data is stored; the outcome arrives
// through the callback. If the spawn fails, the callback is not called. Whatever arg points to
// must stay valid until the callback has run.
int seramCopyRefToFlashpage(seramStoreCallback_t callback, void* arg) {
  TASK_ID t = taskSpawn("r_seram", 140, VX_FP_TASK, 4096, (FUNCPTR)seramTask, (_Vx_usr_arg_t)callback,
                        (_Vx_usr_arg_t)arg);
  if (t == TASK_ID_NULL) {
    syslogx(L2_ERR, "seramCopyRefToFlashpage: taskSpawn errno %#x", (unsigned)errno);
    return 0;
  }
  return 1;
}

// The four bytes of the pattern are equal, so it reads the same in either byte order: 127 as a
// byte, 32639 as a 16-bit value.
void seram_1s(void) { seramErrorToggle = seramErrorToggle == 0 ? 0x7F7F7F7Fu : 0u; }

// Turns a memory address into a network-wide one. With a PID low byte of 0x12, offset 0x40010
// becomes 0x12040010. Addresses outside the area give 0.
meas_addr_t seramConvertAddr2SeramAddr(const void* p) {
  uintptr_t a = (uintptr_t)p, start = (uintptr_t)areaBase;
  if (a < start || a >= start + SERAM_AREA_SIZE) return 0;
  return ((uint32_t)(app_pid & 0xFF) << 24) | (uint32_t)(a - start);
}

// Both switches do nothing and report success. The calls around each write mark the places where
// the reference page is modified.
int seramWriteProtectPage(void*, uint32_t) { return 1; }
int seramWriteUnProtectPage(void*, uint32_t) { return 1; }
int seram_nvwp_init(void) { return 1; }

int seramLoadRefPageFromMedia(void* dst, uint32_t count) {
  if (kernelSyscall(1, (kword_t)dst, (kword_t)count, 0, 0, 0, 0, 0, 2689) == -1) {
    int e = errno;  // the caller tells a missing file from others
    syslogx(L2_ERR, "syscall() returned an error while initializing RefPage");
    errno = e;
    return -1;
  }
  return 0;
}

// Makes the same kernel call as the load except for the last number, and reads count bytes from
// src.
int seramWriteRefPageToMedia(const void* src, uint32_t count) {
  if (kernelSyscall(1, (kword_t)src, (kword_t)count, 0, 0, 0, 0, 0, 2688) == -1) {
    syslogx(L2_ERR, "syscall() returned an error while storing RefPage");
    return -1;
  }
  return 0;
}

int seram_registerShell(void) {
  char name[100];
  // The process index is part of the command name: index 2 registers "scrutInfo_RTP2".
  snprintf(name, sizeof name, "scrutInfo_RTP%d", (int)RtpIndex);
  return ryn_shellAddCommand(name, cmdFuncGetScrutInfo) != 0 ? 1 : 0;
}
