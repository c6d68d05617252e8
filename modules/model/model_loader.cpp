// Model partition loader. The partitions are found by name through the application
// manager; what it hands back for a name is a key into the program's own table of hook
// functions, never an address, so only hooks built into this program are ever called.
// Slots that hold data or take arguments (22, 23) are never called through a raster
// hook, and partitions or slots outside the 3 x 29 table are ignored.
#include <cstdio>
#include <cstring>

#include "modules/meas/conv.h"
#include "modules/model/simulink.h"
#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

#define L2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {

std::atomic<uintptr_t> simulinkFuncs[SIMULINK_PARTITIONS * SIMULINK_SLOTS];

struct hookName_t {
  const char* name;
  simulink_hook_fn hook;
};
// The built-in hooks; the key registered for a name is its index + 1.
const hookName_t kHooks[] = {{"codegen_hookPartition_P1", codegen_hookPartition_P1}};
constexpr uint32_t kHookCount = sizeof(kHooks) / sizeof(kHooks[0]);

simulink_hook_fn hookOfKey(uint32_t key) { return (key >= 1 && key <= kHookCount) ? kHooks[key - 1].hook : nullptr; }

bool noArgSlot(uint32_t slot) { return slot <= 9 || slot == 16 || slot == 21 || slot == 24; }

}  // namespace

uint8_t codegen_wrapperInit(simulink_hook_fn hook, uint32_t p) {
  if (hook == nullptr || p >= SIMULINK_PARTITIONS) return 0;
  for (uint32_t s = 0; s < SIMULINK_SLOTS; s++)
    simulinkFuncs[p * SIMULINK_SLOTS + s].store(hook(s), std::memory_order_relaxed);
  uintptr_t init = hook(23);
  if (init == 0)
    SYSLOGX_FLOOD(L2_ERR, "codegen_wrapperInit(): No model initialize!");
  else
    reinterpret_cast<void (*)(int)>(init)(1);
  uintptr_t tab = hook(22);
  if (tab != 0 && convRegisterVirtualMeasTable(p, reinterpret_cast<conv_table_t*>(tab)) != 1) {
    SYSLOGX_FLOOD(L2_ERR,
                  "convRegisterVirtualMeasTable(): Registering virtual conversion table failed for partition %d",
                  (int)p);
    return 0;
  }
  uintptr_t ev = hook(21);
  if (ev != 0) reinterpret_cast<void (*)(void)>(ev)();
  return 1;
}

int simulink_initialize(void) {
  if (rtosFailPoint("simulink_initialize")) return 0;
  // The program's partitions make themselves known to the application manager.
  for (uint32_t i = 0; i < kHookCount; i++) kernelSymbolRegister(kHooks[i].name, i + 1);
  for (int n = 1; n <= SIMULINK_PARTITIONS; n++) {
    char name[40];
    snprintf(name, sizeof(name), "codegen_hookPartition_P%d", n);
    simulink_hook_fn hook = hookOfKey(AppMan_getSymbolTableValue(name));
    if (hook == nullptr) continue;
    if (codegen_wrapperInit(hook, (uint32_t)(n - 1)) == 0) {
      syslogx(L2_ERR, "codegen_wrapperInit(): Init failed for Partition %d", n);
      return 0;
    }
  }
  for (int slot = 9; slot >= 0; slot--)
    for (uint32_t p = 0; p < SIMULINK_PARTITIONS; p++) callSimulinkFunc((uint32_t)slot, p);
  return 1;
}

void callSimulinkFunc(uint32_t slot, uint32_t partition) {
  uint32_t p = partition & 0xFFu;
  if (p >= SIMULINK_PARTITIONS || slot >= SIMULINK_SLOTS || !noArgSlot(slot)) return;
  uintptr_t f = simulinkFuncs[p * SIMULINK_SLOTS + slot].load(std::memory_order_relaxed);
  if (f != 0) reinterpret_cast<void (*)(void)>(f)();
}

void simulink_testReset(void) {
  for (auto& f : simulinkFuncs) f.store(0, std::memory_order_relaxed);
}
