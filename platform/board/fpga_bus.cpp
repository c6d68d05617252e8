// FPGA register bus: a table of address ranges, each served by a core model.
#include "platform/board/fpga_bus.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "platform/board/board.h"

namespace {

struct region_t {
  uint32_t base;
  uint32_t size;
  fpga_core_ops ops;
  void* ctx;
};

std::shared_mutex g_lock;
region_t g_regions[FPGA_MAX_REGIONS];
int g_count = 0;
std::atomic<uint64_t> g_busErrors{0};

// Index of the region holding addr, or -1; caller holds the lock.
int findRegion(uint32_t addr) {
  for (int i = 0; i < g_count; i++) {
    if (addr >= g_regions[i].base && addr - g_regions[i].base < g_regions[i].size) return i;
  }
  return -1;
}

}  // namespace

// The default board registers through this one; everyone else through fpga_register,
// which puts the default board on the bus first so that a later model always replaces
// the plain block at its base, whatever registers first.
int fpga_registerRaw(uint32_t base, uint32_t size, const fpga_core_ops* ops, void* ctx) {
  if (size == 0 || ops == nullptr || ops->read == nullptr) return -1;
  if ((uint64_t)base + size > 0x100000000ull) return -1;
  std::unique_lock<std::shared_mutex> lk(g_lock);
  int same = -1;
  for (int i = 0; i < g_count; i++) {
    const region_t& r = g_regions[i];
    if (r.base == base) {
      same = i;
      continue;
    }
    bool overlap = base < r.base + (uint64_t)r.size && r.base < base + (uint64_t)size;
    if (overlap) return -1;
  }
  if (same < 0) {
    if (g_count == FPGA_MAX_REGIONS) return -1;
    same = g_count++;
  }
  g_regions[same] = region_t{base, size, *ops, ctx};
  return 0;
}

int fpga_register(uint32_t base, uint32_t size, const fpga_core_ops* ops, void* ctx) {
  board_init();
  return fpga_registerRaw(base, size, ops, ctx);
}

int fpga_unregister(uint32_t base) {
  board_init();
  std::unique_lock<std::shared_mutex> lk(g_lock);
  for (int i = 0; i < g_count; i++) {
    if (g_regions[i].base == base) {
      g_regions[i] = g_regions[--g_count];
      return 0;
    }
  }
  return -1;
}

uint32_t fpga_rd32(uint32_t addr) {
  board_init();
  std::shared_lock<std::shared_mutex> lk(g_lock);
  int i = findRegion(addr);
  if (i < 0 || (addr & 3u) != 0) {
    g_busErrors++;
    return 0xFFFFFFFFu;
  }
  const region_t& r = g_regions[i];
  return r.ops.read(r.ctx, addr - r.base);
}

void fpga_wr32(uint32_t addr, uint32_t value) {
  board_init();
  std::shared_lock<std::shared_mutex> lk(g_lock);
  int i = findRegion(addr);
  if (i < 0 || (addr & 3u) != 0) {
    g_busErrors++;
    return;
  }
  const region_t& r = g_regions[i];
  if (r.ops.write) r.ops.write(r.ctx, addr - r.base, value);
}

uint64_t fpga_busErrorCount(void) { return g_busErrors.load(); }
