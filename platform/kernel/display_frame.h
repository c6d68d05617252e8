// The shown frame: what the simulated panel displays, in the named shared memory
// "/display0" of the program's namespace. The kernel's display flush (4225) writes it;
// host tools (wox-panel, wox-screen) and tests read it.
//
// Layout: a header of 128 bytes, then 480 lines of 800 pixels (stride 3200 bytes),
// each pixel the bytes B, G, R, A (a little-endian 0xAARRGGBB word). The header is
// guarded by a sequence word: odd while the kernel writes, so a reader copies header
// and pixels and keeps the copy only when the word was even and unchanged around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#define DISPFRAME_NAME "/display0"
#define DISPFRAME_MAGIC 0x50445857u  // "WXDP"
#define DISPFRAME_VERSION 1u
#define DISPFRAME_WIDTH 800u
#define DISPFRAME_HEIGHT 480u
#define DISPFRAME_STRIDE 3200u
#define DISPFRAME_FORMAT_BGRA 1u
#define DISPFRAME_HEADER 128u
#define DISPFRAME_PIXELS (DISPFRAME_WIDTH * DISPFRAME_HEIGHT)
#define DISPFRAME_SIZE (DISPFRAME_HEADER + DISPFRAME_STRIDE * DISPFRAME_HEIGHT)

struct dispframe_header_t {
  uint32_t seq;      // odd while being written
  uint32_t magic;
  uint32_t version;
  uint32_t width, height, stride;
  uint32_t format;
  uint32_t writerPid;  // process of the kernel that flushes
  uint64_t count;      // frames flushed
  uint64_t flushNs;    // monotonic time of the last flush
  uint32_t layers[5];  // layer registers at the flush
  uint8_t reserved[DISPFRAME_HEADER - 68];
};
static_assert(sizeof(dispframe_header_t) == DISPFRAME_HEADER, "shown-frame header is 128 bytes");

// Copies a consistent frame (header and, when pixels is not null, the 384000 pixels)
// from a mapping of "/display0"; false when no consistent copy came within `tries`.
inline bool dispframe_copy(const void* shm, dispframe_header_t* hdr, uint32_t* pixels, int tries = 1000) {
  const uint8_t* base = static_cast<const uint8_t*>(shm);
  uint32_t* seqp = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(base));
  for (int i = 0; i < tries; i++) {
    uint32_t s1 = __atomic_load_n(seqp, __ATOMIC_ACQUIRE);
    if (s1 & 1u) continue;
    memcpy(hdr, base, sizeof(*hdr));
    if (pixels) memcpy(pixels, base + DISPFRAME_HEADER, DISPFRAME_PIXELS * 4);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (__atomic_load_n(seqp, __ATOMIC_RELAXED) == s1) {
      hdr->seq = s1;
      return hdr->magic == DISPFRAME_MAGIC;
    }
  }
  return false;
}
