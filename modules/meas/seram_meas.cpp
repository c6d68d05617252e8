// Calibration-RAM measurement access: a signal address is resolved once into a handle
// (plain memory of the area, a virtual measurement page, or an AWM virtual channel),
// and every sample then copies through the handle with one branch and no lookup.
#include <cstring>

#include "modules/awm/awm_man.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/conv.h"
#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"

// Setup reduces an address to its low 24 bits and records in the handle where the samples come
// from; copying afterwards looks only at the handle. An address that cannot be resolved still
// yields a usable handle, aimed at the error toggle word, so the samples show an error pattern and
// setup returns no failure code. A handle has to be set up or cleared before it is copied, and
// freed before it is cleared.
#define L2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

// Error memory: path "RECORD", type "Invalid external request".
#define ERR_PATH_RECORD 481u
#define ERR_TYPE_INVALID_EXT_REQUEST 34u

static inline uintptr_t toggleAddr(void) { return (uintptr_t)&seramErrorToggle; }

static void onToggle(seram_meas_handle_t* h) {
  h->address = toggleAddr();
  h->kind = SERAM_MEAS_MEMORY;
  h->awmHandle = 0;
  error_mgr_set(ERR_PATH_RECORD, ERR_TYPE_INVALID_EXT_REQUEST, 1);
}

void seramMeasSetupMeas(meas_addr_t a, uint16_t raster, seram_meas_handle_t* h, uint32_t elemSize) {
  if (h == nullptr) return;
  uint32_t l = a & 0xFFFFFFu;
  // Matches 0x7C0000 to 0x7FFFFF: 0x267C0010 becomes 0x7C0010, whose bits 18 to 23 are 0x1F.
  if (((l >> 18) & 0x3Fu) == 0x1Fu) {
    uintptr_t value = 0;
    h->awmHandle = awm_man_AWM_setupMeasure(l, raster, &value);
    if (h->awmHandle != 0) {
      h->address = value;
      h->kind = SERAM_MEAS_AWM;
      return;
    }
    SYSLOGX_FLOOD(L2_ERR, "seramMeasSetupMeas(): Address: 0x%x outside seram range", a);
    onToggle(h);
    return;
  }
  if (l >= 0x800000u) {
    if (convCheckAdr(l)) {
      h->address = l;
      h->kind = SERAM_MEAS_CONV;
      h->awmHandle = 0;
      return;
    }
    SYSLOGX_FLOOD(L2_ERR, "seramMeasSetupMeas(): Address: 0x%x outside seram range", a);
    onToggle(h);
    return;
  }
  // The whole element must lie inside the area, not only its first byte.
  uint64_t size = elemSize ? elemSize : 1;
  // The 64-bit sum keeps a huge elemSize from wrapping past the limit. With an area of 0x60000
  // bytes, 4 bytes at 0x5FFFC fit, but at 0x5FFFD they would end at 0x60001.
  if ((uint64_t)l + size > SERAM_AREA_SIZE) {
    SYSLOGX_FLOOD(L2_ERR, "seramMeasSetupMeas(): Address: 0x%x outside seram range %X...%X", l, 0u,
                  (unsigned)SERAM_AREA_SIZE);
    onToggle(h);
    return;
  }
  h->address = (uintptr_t)&seramArea + l;
  h->kind = SERAM_MEAS_MEMORY;
  h->awmHandle = 0;
}

void seramFillErrorToggle(void* dst, uint32_t count) {
  // One read serves the whole sample, so a toggle in between cannot mix two patterns.
  uint32_t v = seramErrorToggle;
  uint8_t pattern[4];
  memcpy(pattern, &v, 4);
  uint8_t* d = (uint8_t*)dst;
  for (uint32_t i = 0; i < count; i++) d[i] = pattern[i & 3];
}

void seramMeasCopy(void* dst, uint32_t count, const seram_meas_handle_t* h) {
  if (h == nullptr || h->kind == SERAM_MEAS_CLEARED) {
    memset(dst, 0, count);
  } else if (h->kind == SERAM_MEAS_CONV) {
    // Here the address is a 24-bit number and not a pointer, so it must never reach the memcpy
    // below.
    convMeasCopy((uint32_t)h->address, dst, count);
  } else if (h->address == toggleAddr()) {
    seramFillErrorToggle(dst, count);
  } else {
    memcpy(dst, (const void*)h->address, count);
  }
}

void seramMeasCopy_bigEndian(void* dst, uint32_t count, const seram_meas_handle_t* h) {
  seramMeasCopy(dst, count, h);
  // Other sizes keep their byte order. For 4 bytes the loop swaps 0 with 3 and 1 with 2.
  if (count == 2 || count == 4 || count == 8) {
    uint8_t* d = (uint8_t*)dst;
    for (uint32_t i = 0; i < count / 2; i++) {
      uint8_t t = d[i];
      d[i] = d[count - 1 - i];
      d[count - 1 - i] = t;
    }
  }
}

void seramMeasClearHandle(seram_meas_handle_t* h) {
  if (h == nullptr) return;
  h->address = 0;
  h->kind = SERAM_MEAS_CLEARED;
  h->awmHandle = 0;
}

void seramMeasFreeMeas(seram_meas_handle_t* h) {
  // Needs the kind and awmHandle that clearing wipes.
  if (h != nullptr && h->kind == SERAM_MEAS_AWM) awm_man_AWM_shutdownMeasure(h->awmHandle);
}

uint16_t seramMeasGetLatency(const seram_meas_handle_t* h) {
  if (h == nullptr || h->kind != SERAM_MEAS_AWM) return 0;
  return awm_man_AWM_getLatency(h->awmHandle);
}

uintptr_t seramMeasGetAddr(const seram_meas_handle_t* h) { return h ? h->address : 0; }
