// Test support for the store's tests and its test host: file records as the file queue
// makes them, and packed frames of block 1 (8-byte records: time stamp, u32 sequence
// number) made with the codec.
#pragma once

#include <cstdint>

#include <cstdlib>

#include "modules/logger/format/measformat.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/store/store.h"

namespace storetest {

// n records; record i has the time stamp ts0 + i * tsStep and the sequence number
// seq0 + i. The buffer comes from malloc (null when the codec fails).
inline uint8_t* packedFrame(uint32_t seq0, uint32_t n, uint32_t ts0, uint32_t tsStep, uint32_t* len) {
  *len = 0;
  MeasFrame_t* mf = MeasFrame_alloc(n, 4096, 8, 1);
  if (!mf) return nullptr;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t rec[8];
    measfile_put32(rec, ts0 + i * tsStep);
    measfile_put32(rec + 4, seq0 + i);
    MeasFrame_put(mf, rec, 8);
  }
  MeasFrame_recode_for_V5_V6(mf, 8, nullptr, nullptr);
  uint8_t* buf = nullptr;
  uint32_t raw = 0, packed = 0;
  MeasFrame_get(mf, 1, &buf, len, &raw, &packed);
  MeasFrame_free(mf);
  return buf;
}

// A file record as the file queue makes it (calloc'ed; the store owns it once opened).
inline MeasAppStore_FileInfo_s* record(uint8_t kind, uint8_t lap, uint32_t startTs = 0, uint8_t fragment = 1,
                                       uint8_t outing = 1, uint16_t absLap = 0x12) {
  auto* r = (MeasAppStore_FileInfo_s*)calloc(1, sizeof(MeasAppStore_FileInfo_s));
  r->owner = &meas[kind];
  r->kind = kind;
  r->outing = outing;
  r->lap = lap;
  r->absLap = absLap;
  r->fragment = fragment;
  r->startTs = startTs;
  r->closeTs = 0xFFFFFFFFu;
  r->closeDeadline = 0xFFFFFFFFu;
  r->vfIdx = -1;
  LapOutFra_genFilenameAbsLap(r->fileName, sizeof r->fileName, kind, outing, lap, fragment, absLap);
  return r;
}

}  // namespace storetest
