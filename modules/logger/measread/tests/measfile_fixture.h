// Test support: measurement files built item by item, the frames through the frame
// codec, the status-block record by its published layout, so that the reader's tests
// read what the device writes.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "modules/logger/format/measformat.h"

namespace measfix {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = (uint8_t)(v >> 8);
  b[at + 1] = (uint8_t)v;
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
inline uint32_t get32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// A record of size bytes with the time stamp ts; values drawn from rng.
inline Bytes record(uint32_t ts, uint32_t size, std::mt19937& rng) {
  Bytes r(size);
  put32(r, 0, ts);
  for (uint32_t i = 4; i < size; i++) r[i] = (uint8_t)rng();
  return r;
}

// The frames of a block: the records put into frames of the codec, re-coded, packed
// and handed over; one byte string of frames, perFrame records each.
inline Bytes frames(uint8_t id, uint32_t size, uint32_t multiplier, const std::vector<Bytes>& recs, uint32_t perFrame,
                    uint16_t a = 0, uint16_t b = 0, uint16_t c = 0) {
  Bytes out;
  MeasFrame_t* f = MeasFrame_alloc(perFrame, 4096, size, multiplier);
  if (f == nullptr) return out;
  if (multiplier > 1) MeasFrame_HSL_calc_IndexTranslation(f, a, b, c);
  auto flush = [&]() {
    MeasFrame_recode_for_V5_V6(f, size, nullptr, nullptr);
    uint8_t* buf = nullptr;
    uint32_t len = 0, raw = 0, packed = 0;
    if (MeasFrame_get(f, id, &buf, &len, &raw, &packed) == 0 && buf != nullptr) {
      out.insert(out.end(), buf, buf + len);
      MeasFrameData_free(buf);
    }
  };
  for (const Bytes& r : recs) {
    if (MeasFrame_put(f, r.data(), (uint32_t)r.size()) == 2) flush();
  }
  flush();
  MeasFrame_free(f);
  return out;
}

// The status-block record with n lap-stack entries.
inline Bytes statusRecord(uint32_t laps, const std::string& fileName = "A0102012.301") {
  Bytes r(1206 + 6 * laps, 0);
  memcpy(r.data(), "StateData V", 12);
  memset(r.data() + 12, 0xFF, 4);
  put16(r, 16, 2);
  put16(r, 20, (uint32_t)r.size() - 20);
  put16(r, 22, 0x0FDE);
  put16(r, 32, 0x1234);
  put16(r, 34, 0xEDCB);
  put16(r, 68, 1176);
  put16(r, 86, 104);
  put16(r, 90, 1176);
  memcpy(r.data() + 116, "PAGE_01", 8);
  uint8_t* page = r.data() + 124;
  const uint8_t created[6] = {0x26, 0x12, 0x27, 0x01, 0x35, 0x59};
  memcpy(page, created, 6);
  memcpy(page + 6, created, 6);
  memcpy(page + 32, "node 0x21 V1.2", 14);
  memcpy(page + 416, "KAVRO wox", 9);
  memcpy(page + 448, fileName.c_str(), fileName.size());
  memcpy(page + 1024, "EPK_WOX_1", 9);
  memcpy(r.data() + 1180, "PAGE_03", 8);
  memcpy(r.data() + 1188, "LAP_STK", 8);
  put16(r, 1196, laps);
  for (uint32_t i = 0; i < laps; i++) {
    uint8_t e[6] = {(uint8_t)(i + 1), 1, 23, 45, (uint8_t)(i >> 8), (uint8_t)i};
    memcpy(r.data() + 1198 + 6 * i, e, 6);
  }
  memcpy(r.data() + 1198 + 6 * laps, "LAP_END", 8);
  return r;
}

// Item builders on a growing file.
struct File {
  Bytes b;
  void add(const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }
  void add(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
  void ident(uint8_t descrCount, uint16_t lap = 2, uint16_t outing = 1, uint16_t absLap = 0x123, uint16_t fragment = 1,
             uint8_t measType = 0) {
    static const uint8_t date[6] = {0x26, 0x12, 0x27, 0x01, 0x35, 0x59};
    MeasFileIdent_t id{0x1234, lap, outing, fragment, absLap, descrCount, measType, date};
    uint8_t out[MEASFILE_IDENT_LEN];
    add(out, measfile_buildIdent(out, &id));
  }
  void descriptor(uint8_t id, uint32_t size) {
    uint8_t out[MEASFILE_DESCR_LEN];
    add(out, measfile_buildDescriptor(out, id, size));
  }
  void meta(uint8_t type, const Bytes& data) {
    uint8_t h[MEASFILE_META_HDR_LEN];
    add(h, measfile_buildMetaHeader(h, type, (uint32_t)data.size()));
    add(data);
  }
  void header(bool timeMaster) {
    meta(MEAS_META_CONFIG, Bytes(23, 0x5A));
    uint8_t ts[4];
    measfile_buildTimeStamp(ts, 1000);
    meta(MEAS_META_START_TS, Bytes(ts, ts + 4));
    uint8_t car[MEAS_META_CARID_LEN];
    measfile_buildCarId(car, "WOX-CAR-07");
    meta(MEAS_META_CARID, Bytes(car, car + sizeof car));
    if (timeMaster) {
      uint8_t tm[MEAS_META_TIME_MASTER_LEN];
      measfile_buildTimeMaster(tm, 0x00C0FFEE, 17, 0xDEADBEEF);
      meta(MEAS_META_TIME_MASTER, Bytes(tm, tm + sizeof tm));
    }
  }
};

// Offsets of the items of the standard fixture (below).
struct Layout {
  size_t descr;        // first descriptor
  size_t header;       // meta block type 1
  size_t stream;       // first frame
  size_t hsFrame;      // the high-speed frame
  size_t status;       // meta block type 2
};

// The standard valid fixture "A0102012.301": blocks 1 (8 bytes), 2 (44 bytes) and
// 3 (high-speed, m = 10, one 4-byte, one 2-byte and two 1-byte channels: 84 bytes),
// header with a time master, frames of each block, a one-record channel-data frame,
// a close time stamp and a status block.
inline Bytes validFile(Layout* lay = nullptr, uint32_t laps = 2) {
  std::mt19937 rng(7);
  File f;
  f.ident(3);
  Layout l{};
  l.descr = f.b.size();
  f.descriptor(1, 8);
  f.descriptor(2, 44);
  f.descriptor(3, 84);
  l.header = f.b.size();
  f.header(true);
  l.stream = f.b.size();
  std::vector<Bytes> r1, r2, r3;
  for (uint32_t i = 0; i < 12; i++) r1.push_back(record(5000 + 10 * i, 8, rng));
  for (uint32_t i = 0; i < 5; i++) r2.push_back(record(5000 + 100 * i, 44, rng));
  for (uint32_t i = 0; i < 3; i++) r3.push_back(record(5000 + 10 * i, 84, rng));
  f.add(frames(1, 8, 1, r1, 8));
  f.add(frames(2, 44, 1, r2, 5));
  l.hsFrame = f.b.size();
  f.add(frames(3, 84, 10, r3, 20, 1, 1, 2));
  f.add(frames(1, 8, 1, {record(6000, 8, rng)}, 1));
  uint8_t ts[4];
  measfile_buildTimeStamp(ts, 7000);
  f.meta(MEAS_META_CLOSE_TS, Bytes(ts, ts + 4));
  l.status = f.b.size();
  f.meta(MEAS_META_STATUS, statusRecord(laps));
  if (lay != nullptr) *lay = l;
  return f.b;
}

}  // namespace measfix
