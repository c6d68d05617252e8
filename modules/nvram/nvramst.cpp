// Device record client and 1-Wire ROM id (see nvramst.h).
#include "modules/nvram/nvramst.h"

#include <cstring>

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/kernel.h"

#define NVRAMST_ERR (SYSLOG_LOCAL2 + SYSLOG_ERR)
#define NVRAMST_IFW KERNEL_IFW_DEVREC

// Common path of the device-record wrappers: each picks a call number and function index, and this
// fills the kernel's eight argument words, the last two always 0. The RTP index is fetched anew on
// each call, so nothing is cached here. The kernel's result comes back unchanged, -1 meaning
// failure.
static long devrecCall(int num, uint32_t func, void* out, uint32_t nIn, const kword_t* in) {
  return kernelSyscall((kword_t)RtpManUsr_getIndex(), (kword_t)NVRAMST_IFW, (kword_t)func, (kword_t)out, (kword_t)nIn,
                       (kword_t)in, 0, 0, num);
}

// The buffer's address travels as the single input word while the output pointer stays null. No
// length goes with it, so a buffer narrower than the item cannot be noticed here.
static int readItem(uint32_t func, void* buf) {
  kword_t in[1] = {(kword_t)buf};
  return (int)devrecCall(NVRAMST_SYSCALL_READ, func, nullptr, 1, in);
}

static int writeItem(uint32_t func, const void* buf) {
  kword_t in[1] = {(kword_t)buf};
  return (int)devrecCall(NVRAMST_SYSCALL_WRITE, func, nullptr, 1, in);
}

int nvramst_init(void) {
  // Only -1 counts as a refusal; any other result passes.
  if (devrecCall(NVRAMST_SYSCALL_COMPAT, 0, nullptr, 0, nullptr) == -1) {
    syslogx(NVRAMST_ERR, "nvramst_init %d: compatibility check failed", (int)RtpManUsr_getIndex());
    return 0;
  }
  return 1;
}

void nvramst_shutdown(void) {}

uint8_t nvramst_iniOk(void) {
  // Preset to 0, the same value a failed call returns, so a caller cannot tell the two apart.
  uint8_t status = 0;
  if (devrecCall(NVRAMST_SYSCALL_CONTROL, 0, &status, 0, nullptr) == -1) return 0;
  return status;
}

int nvramst_enableWrites(void) { return (int)devrecCall(NVRAMST_SYSCALL_CONTROL, 1, nullptr, 0, nullptr); }
int nvramst_disableWrites(void) { return (int)devrecCall(NVRAMST_SYSCALL_CONTROL, 2, nullptr, 0, nullptr); }

// Both functions of a pair must use the same index. Index 9 is left out of this run because its
// calls take a different argument shape.
int nvramst_get_mac(uint8_t* buf) { return readItem(0, buf); }
int nvramst_set_mac(const uint8_t* buf) { return writeItem(0, buf); }
int nvramst_get_lifeTime(uint32_t* buf) { return readItem(1, buf); }
int nvramst_set_lifeTime(const uint32_t* buf) { return writeItem(1, buf); }
int nvramst_get_maxTECU(float* buf) { return readItem(2, buf); }
int nvramst_set_maxTECU(const float* buf) { return writeItem(2, buf); }
int nvramst_get_partNumber(uint8_t* buf) { return readItem(3, buf); }
int nvramst_set_partNumber(const uint8_t* buf) { return writeItem(3, buf); }
int nvramst_get_serialNumber(uint8_t* buf) { return readItem(4, buf); }
int nvramst_set_serialNumber(const uint8_t* buf) { return writeItem(4, buf); }
int nvramst_get_revisionID(uint32_t* buf) { return readItem(5, buf); }
int nvramst_set_revisionID(const uint32_t* buf) { return writeItem(5, buf); }
int nvramst_get_revDates(uint32_t* buf) { return readItem(6, buf); }
int nvramst_set_revDates(const uint32_t* buf) { return writeItem(6, buf); }
int nvramst_get_crashCounter(uint32_t* buf) { return readItem(8, buf); }
int nvramst_set_crashCounter(const uint32_t* buf) { return writeItem(8, buf); }
int nvramst_get_maxTDisp(float* buf) { return readItem(10, buf); }
int nvramst_set_maxTDisp(const float* buf) { return writeItem(10, buf); }

uint8_t nvramst_get_brickCounter(uint32_t counter) {
  uint8_t value = 0;
  // Here the input word is the counter number itself, not an address, and the byte arrives through
  // the output pointer. A failed read looks like a count of 0.
  kword_t in[1] = {(kword_t)counter};
  if (devrecCall(NVRAMST_SYSCALL_READ, 9, &value, 1, in) == -1) return 0;
  return value;
}

int nvramst_set_brickCounter(uint32_t counter, uint8_t value) {
  // Two input words, so the count passed is 2: counter 3 with value 5 goes out as {3, 5}.
  kword_t in[2] = {(kword_t)counter, (kword_t)value};
  return (int)devrecCall(NVRAMST_SYSCALL_WRITE, 9, nullptr, 2, in);
}

void ow_readRomID(uint8_t buffer[8]) {
  if (kernelSyscall((kword_t)buffer, 0, 0, 0, 0, 0, 0, 0, ONEWIRE_SYSCALL_ROMID) == -1) {
    syslogx(NVRAMST_ERR, "Reading OWID failed");
    // Nothing is returned, so eight zero bytes are the caller's only sign of failure, and no
    // partly filled id is left behind.
    memset(buffer, 0, 8);
  }
}

int onewire_init(void) { return 1; }
