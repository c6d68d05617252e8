// Frame codec: records of one block collected, re-coded into byte planes and packed.
#include <sys/mman.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "modules/logger/format/measformat.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "platform/rtos/rtos.h"

#define MEASFRAME_ERR (SYSLOG_LOCAL2 + SYSLOG_ERR)

namespace {

// Frame buffers come from a fixed pool of buffers whose pages are faulted in once: the
// storing step hands a full frame to the store and takes a fresh buffer every few
// records, and a heap buffer of 4 KiB there often faulted in pages that the heap had
// given back. An empty pool falls back to the heap.
constexpr uint32_t kPoolBuffers = 1024;
constexpr size_t kPoolBufBytes =
    (MEASFILE_FRAME_MAX + MEASFILE_FRAME_HDR_LEN + MEASFRAME_SPARE + 63) / 64 * 64;

struct FramePool {
  std::once_flag once;
  uint8_t* arena = nullptr;
  std::mutex mx;
  uint16_t free[kPoolBuffers];
  uint32_t freeCount = 0;
  bool dry = false;  // the pool ran empty since the last buffer came back
};

FramePool& pool() {
  static FramePool p;
  return p;
}

void poolInit(FramePool& p) {
  void* a = mmap(nullptr, kPoolBuffers * kPoolBufBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (a == MAP_FAILED) {
    syslogx(MEASFRAME_ERR, "MeasFrameData_alloc(): no pool of %u frame buffers (%s), buffers from the heap",
            (unsigned)kPoolBuffers, strerror(errno));
    return;
  }
  memset(a, 0, kPoolBuffers * kPoolBufBytes);  // every page faulted in now, not in the storing step
  p.arena = static_cast<uint8_t*>(a);
  for (uint32_t i = 0; i < kPoolBuffers; i++) p.free[i] = (uint16_t)(kPoolBuffers - 1 - i);
  p.freeCount = kPoolBuffers;
}

}  // namespace

uint8_t* MeasFrameData_alloc(uint32_t size) {
  if (rtosFailPoint("measframe.alloc")) return nullptr;
  if ((size_t)size + MEASFRAME_SPARE <= kPoolBufBytes) {
    FramePool& p = pool();
    std::call_once(p.once, poolInit, std::ref(p));
    if (p.arena != nullptr) {
      bool first = false;
      {
        std::lock_guard<std::mutex> g(p.mx);
        if (p.freeCount > 0) return p.arena + (size_t)p.free[--p.freeCount] * kPoolBufBytes;
        first = !p.dry;
        p.dry = true;
      }
      if (first)
        SYSLOGX_FLOOD(MEASFRAME_ERR, "MeasFrameData_alloc(): all %u pooled frame buffers in use, taking them from the heap",
                      (unsigned)kPoolBuffers);
    }
  }
  return static_cast<uint8_t*>(malloc((size_t)size + MEASFRAME_SPARE));
}

void MeasFrameData_free(void* buf) {
  if (buf == nullptr) return;
  FramePool& p = pool();
  uint8_t* b = static_cast<uint8_t*>(buf);
  if (p.arena != nullptr && b >= p.arena && b < p.arena + kPoolBuffers * kPoolBufBytes) {
    std::lock_guard<std::mutex> g(p.mx);
    p.free[p.freeCount++] = (uint16_t)((size_t)(b - p.arena) / kPoolBufBytes);
    p.dry = false;
    return;
  }
  free(buf);
}

uint32_t MeasFrameData_pooledFree(void) {
  FramePool& p = pool();
  std::lock_guard<std::mutex> g(p.mx);
  return p.arena != nullptr ? p.freeCount : 0;
}

MeasFrame_t* MeasFrame_alloc(uint32_t records, uint32_t limit, uint32_t recordSize, uint32_t multiplier) {
  if (multiplier == 0) multiplier = 1;
  if (limit > MEASFILE_FRAME_MAX) limit = MEASFILE_FRAME_MAX;
  uint32_t n = records;
  if (multiplier > 1 && (uint64_t)multiplier * n > MEASFRAME_MAX_SAMPLES) n = MEASFRAME_MAX_SAMPLES / multiplier;
  if (n > MEASFRAME_MAX_RECORDS) n = MEASFRAME_MAX_RECORDS;
  if (recordSize == 0 || (uint64_t)n * recordSize > limit) n = recordSize == 0 ? 0 : limit / recordSize;
  if (n == 0) {
    syslogx(MEASFRAME_ERR, "MeasFrame_alloc():Error: no record of %u bytes fits a frame of %u bytes (%u records, multiplier %u)",
            (unsigned)recordSize, (unsigned)limit, (unsigned)records, (unsigned)multiplier);
    return nullptr;
  }
  uint32_t capacity = n * recordSize;
  uint8_t* buffer = MeasFrameData_alloc(capacity + MEASFILE_FRAME_HDR_LEN);
  MeasFrame_t* f = buffer != nullptr && !rtosFailPoint("measframe.frame")
                       ? static_cast<MeasFrame_t*>(calloc(1, sizeof(MeasFrame_t)))
                       : nullptr;
  if (f == nullptr) {
    syslogx(MEASFRAME_ERR, "MeasFrame_alloc():Error: MeasFrame memory allocation!");
    MeasFrameData_free(buffer);
    return nullptr;
  }
  f->buffer = buffer;
  f->wrPos = buffer + MEASFILE_FRAME_HDR_LEN;
  f->endPos = f->wrPos + capacity;
  f->recordsPerFrame = n;
  f->limit = n;
  f->multiplier = multiplier;
  f->capacity = capacity;
  return f;
}

int MeasFrame_free(MeasFrame_t* frame) {
  if (frame == nullptr) return 0;
  if (frame->records != 0) return 3;
  free(frame->indexTable);
  MeasFrameData_free(frame->buffer);
  free(frame);
  return 0;
}

void MeasFrame_setPhase(MeasFrame_t* frame, uint32_t phase) {
  if (frame == nullptr || frame->recordsPerFrame == 0) return;
  frame->phase = phase % frame->recordsPerFrame;
  if (frame->records == 0) frame->limit = frame->recordsPerFrame - frame->phase;
}

int MeasFrame_put(MeasFrame_t* frame, const uint8_t* record, uint32_t length) {
  if (frame == nullptr || record == nullptr || length < 4 || frame->packedBytes != 0) return 1;
  if (length > (uint32_t)(frame->endPos - frame->wrPos) || frame->records >= frame->limit) return 1;
  uint32_t t = measfile_get32(record);
  uint32_t prev = frame->lastTs;
  if (frame->records == 0) {
    frame->ageBase = time_getTimestamp();
    frame->firstTs = t;
    prev = 0;
  }
  memcpy(frame->wrPos, record, length);
  measfile_put32(frame->wrPos, t - prev);
  frame->lastTs = t;
  frame->wrPos += length;
  frame->dataBytes = (uint16_t)(frame->dataBytes + length);
  frame->records++;
  return frame->records == frame->limit ? 2 : 0;
}

uint32_t MeasFrame_getAgeTS(const MeasFrame_t* frame) {
  if (frame == nullptr || frame->records == 0) return 0;
  return time_getTimestamp() - frame->ageBase;
}

int MeasFrame_recode_for_V5_V6(MeasFrame_t* frame, uint32_t recordSize, uint32_t* firstTs, uint32_t* lastTs) {
  if (frame == nullptr) return 1;
  if (frame->records == 0 || frame->packedBytes != 0) return 0;
  const uint32_t n = frame->records;
  const uint32_t s = recordSize;
  const uint32_t m = frame->multiplier;
  const uint8_t* data = frame->buffer + MEASFILE_FRAME_HDR_LEN;
  // Every position below is inside the n * s data bytes only when the records are of
  // this size and, for high-speed blocks, the table fits the sample slot.
  if (s < 4 || (uint64_t)n * s != frame->dataBytes) {
    syslogx(MEASFRAME_ERR, "MeasFrame_recode_for_V5_V6():Error: %u bytes are not %u records of %u bytes",
            (unsigned)frame->dataBytes, (unsigned)n, (unsigned)s);
    return 1;
  }
  uint32_t w = m > 1 ? (s - 4) / m : 0;
  if (m > 1 && (frame->indexTable == nullptr || (s - 4) % m != 0 || frame->indexWidth != w)) {
    syslogx(MEASFRAME_ERR,
            "MeasFrame_recode_for_V5_V6():Error: record of %u bytes does not match %u sub-samples of the index table (%u bytes)",
            (unsigned)s, (unsigned)m, frame->indexTable == nullptr ? 0u : (unsigned)frame->indexWidth);
    return 1;
  }
  if (firstTs != nullptr) *firstTs = frame->firstTs;
  if (lastTs != nullptr) *lastTs = frame->lastTs;

  uint8_t work[MEASFILE_FRAME_MAX];
  if (m <= 1) {
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* r = data + i * s;
      for (uint32_t j = 0; j < s; j++) work[j * n + i] = r[j];
    }
  } else {
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* r = data + i * s;
      for (uint32_t j = 0; j < 4; j++) work[j * n + i] = r[j];
      uint8_t* slots = work + 4 * n + i * m;
      for (uint32_t u = 0; u < m; u++) {
        const uint16_t* row = frame->indexTable + u * w;
        for (uint32_t k = 0; k < w; k++) slots[k * (m * n) + u] = r[row[k]];
      }
    }
  }
  uint16_t packed = MeasFrame_packBits(work, frame->buffer + MEASFILE_FRAME_HDR_LEN, frame->dataBytes);
  frame->packedBytes = packed;
  frame->wrPos = frame->buffer + MEASFILE_FRAME_HDR_LEN + packed;
  return 0;
}

int MeasFrame_get(MeasFrame_t* frame, uint8_t blockId, uint8_t** buf, uint32_t* len, uint32_t* rawBytes,
                  uint32_t* packedBytes) {
  if (frame == nullptr) return 1;
  if (frame->records == 0) {
    if (buf != nullptr) *buf = nullptr;
    if (len != nullptr) *len = 0;
    return 0;
  }
  uint8_t* fresh = MeasFrameData_alloc(frame->capacity + MEASFILE_FRAME_HDR_LEN);
  if (fresh == nullptr) return 1;
  uint8_t* b = frame->buffer;
  b[0] = blockId;
  b[1] = (uint8_t)(frame->multiplier > 1 ? frame->multiplier * frame->records : frame->records);
  b[2] = (uint8_t)(frame->packedBytes >> 8);
  b[3] = (uint8_t)frame->packedBytes;
  if (buf != nullptr) *buf = b;
  if (len != nullptr) *len = (uint32_t)(frame->wrPos - b);
  if (rawBytes != nullptr) *rawBytes = frame->dataBytes;
  if (packedBytes != nullptr) *packedBytes = frame->packedBytes;
  if (buf == nullptr) MeasFrameData_free(b);  // a caller that takes no buffer gets none to leak
  frame->buffer = fresh;
  frame->wrPos = fresh + MEASFILE_FRAME_HDR_LEN;
  frame->endPos = frame->wrPos + frame->capacity;
  // a frame handed over before it was full starts a new run, shifted by the phase
  frame->limit = frame->records < frame->limit ? frame->recordsPerFrame - frame->phase : frame->recordsPerFrame;
  frame->dataBytes = 0;
  frame->packedBytes = 0;
  frame->records = 0;
  return 0;
}

uint16_t MeasFrame_packBits(const uint8_t* in, uint8_t* out, uint16_t length) {
  if (length > MEASFILE_FRAME_MAX) length = MEASFILE_FRAME_MAX;
  // The code writes a control byte ahead of the bytes it copies: in place it would
  // overwrite input it has not read yet.
  assert(in + length <= out || out + length + length / 128 + 1 <= in);
  // The code counts, from the end backwards, the run of equal bytes at every position,
  // restarting after 130: a run of R bytes is cut into a first piece of
  // ((R - 1) % 130) + 1 bytes and then pieces of 130. A piece of 3 or more becomes a
  // repeat item; pieces of 1 or 2 join the literal item around them (at most 128
  // bytes). The same pieces follow from one forward pass over each run.
  const uint32_t n = length;
  uint32_t o = 0, i = 0, litStart = 0, lit = 0;
  auto flush = [&]() {
    if (lit == 0) return;
    out[o++] = (uint8_t)(lit - 1);
    memcpy(out + o, in + litStart, lit);
    o += lit;
    lit = 0;
  };
  while (i < n) {
    // Fast path: i starts a run, so every byte before the next three equal ones lies in
    // a run of one or two, and all of them are literal (the run there starts there).
    uint32_t k = i;
    while (k + 2 < n && !(in[k] == in[k + 1] && in[k + 1] == in[k + 2])) k++;
    if (k + 2 >= n) k = n;
    if (k > i) {
      uint32_t take = k - i;
      if (lit == 0) litStart = i;
      while (lit + take >= 128) {  // a literal item holds 128 bytes at most
        uint32_t part = 128 - lit;
        lit = 128;
        flush();
        take -= part;
        i += part;
        litStart = i;
      }
      lit += take;
      i += take;
      if (i >= n) break;
    }
    const uint8_t v = in[i];
    uint32_t end = i + 1;
    while (end < n && in[end] == v) end++;
    const uint32_t piece = (end - i - 1) % 130 + 1;
    if (piece >= 3) {
      flush();
      out[o++] = (uint8_t)(2 - (int)piece);
      out[o++] = v;
    } else {
      if (lit == 0) litStart = i;
      lit += piece;
      if (lit >= 128) {  // a literal item holds 128 bytes at most
        uint32_t rest = lit - 128;
        lit = 128;
        flush();
        lit = rest;
        litStart = i + piece - rest;
      }
    }
    i += piece;
    if (i < end) flush();
    for (; i < end; i += 130) {
      out[o++] = 0x80;  // 130 copies
      out[o++] = v;
    }
  }
  flush();
  return (uint16_t)o;
}

int MeasFrame_HSL_calc_IndexTranslation(MeasFrame_t* frame, uint16_t a, uint16_t b, uint16_t c) {
  if (frame == nullptr) return 1;
  const uint32_t m = frame->multiplier;
  const uint32_t w = 4u * a + 2u * b + c;
  if (w == 0 || w > MEASFILE_FRAME_MAX) return 1;
  uint16_t* t = static_cast<uint16_t*>(rtosFailPoint("measframe.alloc") ? nullptr : malloc(sizeof(uint16_t) * m * w));
  if (t == nullptr) return 1;
  uint32_t off = 4;
  for (uint32_t x = 0; x < a; x++)
    for (uint32_t u = 0; u < m; u++)
      for (uint32_t k = 0; k < 4; k++) t[u * w + 4 * x + k] = (uint16_t)off++;
  for (uint32_t y = 0; y < b; y++)
    for (uint32_t u = 0; u < m; u++)
      for (uint32_t k = 0; k < 2; k++) t[u * w + 4u * a + 2 * y + k] = (uint16_t)off++;
  for (uint32_t z = 0; z < c; z++)
    for (uint32_t u = 0; u < m; u++) t[u * w + 4u * a + 2u * b + z] = (uint16_t)off++;
  free(frame->indexTable);
  frame->indexTable = t;
  frame->indexWidth = (uint16_t)w;
  return 0;
}
