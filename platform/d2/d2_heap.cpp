// The d0_ video heap: first fit over one region, blocks 16-byte aligned, each with a
// 16-byte header that holds the size asked for; free blocks are kept by address and
// merged with their neighbours. One lock guards it (the resource loader allocates on
// its own thread while the main loop draws).
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/board/board_gpu.h"
#include "platform/d2/d2.h"

namespace {

constexpr uintptr_t kAlign = 16;
constexpr uintptr_t kHeader = 16;
constexpr uint64_t kMagic = 0x4D454D3044324844ull;

struct Header {
  uint64_t magic;
  uint64_t size;  // bytes asked for
};

std::mutex g_lock;
uintptr_t g_base, g_end;
std::map<uintptr_t, uintptr_t> g_free;  // address -> bytes
unsigned long g_freeBytes;

uintptr_t roundUp(uintptr_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

int d0_initheapmanager(void* base, unsigned long size, long, long, long, long, long, long) {
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  if (b >= BOARD_VIDMEM_BASE && b < (uintptr_t)BOARD_VIDMEM_BASE + BOARD_VIDMEM_SIZE) {
    board_videoMemory();
    if (size > (uintptr_t)BOARD_VIDMEM_BASE + BOARD_VIDMEM_SIZE - b) size = BOARD_VIDMEM_BASE + BOARD_VIDMEM_SIZE - b;
  }
  std::lock_guard<std::mutex> l(g_lock);
  g_free.clear();
  g_base = roundUp(b);
  g_end = b + size < g_base ? g_base : ((b + size) & ~(kAlign - 1));
  g_freeBytes = 0;
  if (base == nullptr || g_end <= g_base) {
    g_base = g_end = 0;
    return D2_NOMEMORY;
  }
  g_free[g_base] = g_end - g_base;
  g_freeBytes = g_end - g_base;
  return 0;
}

void* d0_allocvidmem(int, unsigned long size) {
  if (size > (1ul << 40)) return nullptr;
  uintptr_t need = roundUp(size + kHeader);
  std::lock_guard<std::mutex> l(g_lock);
  for (auto it = g_free.begin(); it != g_free.end(); ++it) {
    if (it->second < need) continue;
    uintptr_t at = it->first, rest = it->second - need;
    g_free.erase(it);
    if (rest > 0) g_free[at + need] = rest;
    g_freeBytes -= need;
    Header* h = reinterpret_cast<Header*>(at);
    h->magic = kMagic;
    h->size = size;
    return reinterpret_cast<void*>(at + kHeader);
  }
  return nullptr;
}

static Header* headerOf(void* address) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (a < g_base + kHeader || a >= g_end || (a & (kAlign - 1)) != 0) return nullptr;
  Header* h = reinterpret_cast<Header*>(a - kHeader);
  return h->magic == kMagic ? h : nullptr;
}

void d0_freevidmem(int, void* address) {
  if (address == nullptr) return;
  std::lock_guard<std::mutex> l(g_lock);
  Header* h = headerOf(address);
  if (h == nullptr) return;  // not a block of this heap: ignored
  uintptr_t at = reinterpret_cast<uintptr_t>(h), len = roundUp(h->size + kHeader);
  h->magic = 0;
  g_freeBytes += len;
  auto next = g_free.lower_bound(at);
  if (next != g_free.end() && at + len == next->first) {
    len += next->second;
    next = g_free.erase(next);
  }
  if (next != g_free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == at) {
      prev->second += len;
      return;
    }
  }
  g_free[at] = len;
}

unsigned long d0_vidmemsize(int, void* address) {
  if (address == nullptr) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  Header* h = headerOf(address);
  return h ? (unsigned long)h->size : 0;
}

unsigned long d0_vidmemfree(void) {
  std::lock_guard<std::mutex> l(g_lock);
  return g_freeBytes;
}
