// The default simulated board: plain identity models of the identified cores.
#include "platform/board/board.h"
#include "platform/board/board_can.h"

#include <atomic>
#include <mutex>

#include "platform/board/board_gpu.h"
#include "platform/board/fpga_bus.h"
#include "platform/board/tsyn_model.h"

// Registration without putting the default board first (fpga_bus.cpp).
int fpga_registerRaw(uint32_t base, uint32_t size, const fpga_core_ops* ops, void* ctx);

namespace {

constexpr uint32_t kIdentWords = 1024;  // 4 KiB register window per core
constexpr int kMaxIdent = 16;

struct ident_t {
  uint32_t base;
  const char* name;
  std::atomic<uint32_t> words[kIdentWords];
};

ident_t g_ident[kMaxIdent];
std::atomic<int> g_identCount{0};
std::mutex g_identLock;

uint32_t identRead(void* ctx, uint32_t offset) {
  ident_t* b = static_cast<ident_t*>(ctx);
  return b->words[(offset / 4) % kIdentWords].load(std::memory_order_relaxed);
}

// Identifier and version are read-only from the bus; the rest reads back.
void identWrite(void* ctx, uint32_t offset, uint32_t value) {
  ident_t* b = static_cast<ident_t*>(ctx);
  uint32_t w = (offset / 4) % kIdentWords;
  if (w >= 2) b->words[w].store(value, std::memory_order_relaxed);
}

const fpga_core_ops kIdentOps = {"ident", identRead, identWrite};

ident_t* findIdent(uint32_t base) {
  int n = g_identCount.load();
  for (int i = 0; i < n; i++) {
    if (g_ident[i].base == base) return &g_ident[i];
  }
  return nullptr;
}

struct default_core_t {
  uint32_t base;
  const char* name;
  uint32_t id;
  uint32_t version;
  uint32_t word2;
};

// Versions are ones the drivers accept; the build hashes are arbitrary.
const default_core_t kDefaultCores[] = {
    {BOARD_ECFV_BASE, "yeb1", BOARD_ID('y', 'e', 'b', '1'), BOARD_VERSION(1, 0x02, 0x04, 0x3A1), 0x00000001},
    {BOARD_TSYN_BASE, "TSYN", BOARD_ID('T', 'S', 'Y', 'N'), BOARD_VERSION(1, 0x03, 0x00, 0x112), 0},
    {BOARD_MADC_BASE, "Madc", BOARD_ID('M', 'a', 'd', 'c'), BOARD_VERSION(1, 0x03, 0x0D, 0x0C4), 0},
    {BOARD_REVC_BASE, "RevC", BOARD_ID('R', 'e', 'v', 'C'), BOARD_VERSION(1, 0x04, 0x1B, 0x2B7), 0},
    {BOARD_SLED_BASE, "SLED", BOARD_ID('S', 'L', 'E', 'D'), BOARD_VERSION(2, 0x01, 0x00, 0x05E), 0},
};

std::once_flag g_once;

int identRegister(uint32_t base, const char* name, uint32_t id, uint32_t version);

void putDefaults() {
  for (const default_core_t& c : kDefaultCores) {
    identRegister(c.base, c.name, c.id, c.version);
    board_identSet(c.base, 8, c.word2);
  }
  // The time-sync core has a full register model in place of its plain block.
  tsyn_modelAttach(BOARD_TSYN_BASE, fpga_registerRaw);
  board_gpuInit();
  board_canInit();
}

int identRegister(uint32_t base, const char* name, uint32_t id, uint32_t version) {
  ident_t* b;
  {
    std::lock_guard<std::mutex> lk(g_identLock);
    b = findIdent(base);
    if (b == nullptr) {
      int n = g_identCount.load();
      if (n == kMaxIdent) return -1;
      b = &g_ident[n];
      b->base = base;
      g_identCount.store(n + 1);
    }
    b->name = name;
    for (auto& w : b->words) w.store(0);
    b->words[0].store(id);
    b->words[1].store(version);
  }
  fpga_core_ops ops = kIdentOps;
  ops.name = name;
  return fpga_registerRaw(base, kIdentWords * 4, &ops, b);
}

}  // namespace

int board_identRegister(uint32_t base, const char* name, uint32_t id, uint32_t version) {
  board_init();
  return identRegister(base, name, id, version);
}

int board_identSet(uint32_t base, uint32_t offset, uint32_t value) {
  ident_t* b = findIdent(base);
  if (b == nullptr || offset / 4 >= kIdentWords) return -1;
  b->words[offset / 4].store(value);
  return 0;
}

// The I/O models (board_io.cpp) go on the bus right after the plain blocks, so they
// replace the plain blocks of their cores whoever touches the bus first.
void board_ioFirstInit(void);
bool board_ioInFirstInit(void);
std::once_flag g_ioOnce;

void board_init(void) {
  std::call_once(g_once, putDefaults);
  // The I/O models' first initialisation reads the scenario through the bus itself.
  if (!board_ioInFirstInit()) std::call_once(g_ioOnce, board_ioFirstInit);
}

void board_reset(void) {
  board_init();
  putDefaults();
}
