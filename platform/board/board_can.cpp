// Register model of the CAN controller of interface 1 (see board_can.h).
#include "platform/board/board_can.h"

#include <atomic>

#include "platform/board/fpga_bus.h"

int fpga_registerRaw(uint32_t base, uint32_t size, const fpga_core_ops* ops, void* ctx);

namespace {
constexpr uint32_t kWords = 16;
std::atomic<uint32_t> g_regs[kWords];

// Offsets count bytes, so 0x4 reads word 1; from 0x40 up reads give 0 and writes are dropped,
// which keeps the index inside the array.
uint32_t canRead(void*, uint32_t offset) { return offset / 4 < kWords ? g_regs[offset / 4].load() : 0; }
void canWrite(void*, uint32_t offset, uint32_t value) {
  if (offset / 4 < kWords) g_regs[offset / 4].store(value);
}
const fpga_core_ops kCanOps = {"CAN1", canRead, canWrite};
}  // namespace

void board_canInit(void) {
  for (auto& w : g_regs) w.store(0);
  fpga_registerRaw(BOARD_CAN1_BASE, kWords * 4, &kCanOps, nullptr);
}

// Enable must equal 2 exactly, while mode is tested for bit 1 alone: mode 0x6 counts as loopback.
bool board_canLoopback(uint32_t node) {
  return node == 1 && g_regs[BOARD_CAN_RESET_ENABLE / 4].load() == BOARD_CAN_ENABLED &&
         (g_regs[BOARD_CAN_MODE / 4].load() & BOARD_CAN_MODE_LOOPBACK) != 0;
}
