// Device memory, the 2D GPU core and the display controller of the simulated board.
#include "platform/board/board_gpu.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/board/fpga_bus.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace {

// ------------------------------------------------------------ memory
std::once_flag g_mapOnce;

// MAP_FIXED_NOREPLACE makes the call fail rather than replace a mapping already there. A kernel
// that does not know the flag may take the address as a hint and map elsewhere, so the result is
// compared with the wanted address and not just with MAP_FAILED. MAP_NORESERVE avoids setting swap
// aside for the whole range.
void mapFixed(uint32_t addr, size_t size) {
  void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
  void* p = mmap(want, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE,
                 -1, 0);
  if (p != want) {
    fprintf(stderr, "board: cannot map device memory at 0x%08X (%zu bytes): %s\n", addr, size,
            p == MAP_FAILED ? strerror(errno) : "address taken");
    abort();
  }
}

void mapAll() {
  mapFixed(BOARD_VIDMEM_BASE, BOARD_VIDMEM_SIZE);
  mapFixed(BOARD_FB_BASE, BOARD_FB_SIZE);
}

// ------------------------------------------------------------ GPU core
constexpr uint32_t kStatusMask = 0x30;
constexpr uint32_t kDone = 0x20;

// The lock guards every field. One condition serves three waits: the worker for a block, the
// worker for an acknowledge, and board_gpuWaitIdle; wake-ups must therefore use notify_all, as
// notify_one could wake the wrong waiter.
struct Gpu {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<uint32_t> pending;  // blocks started, not yet run
  bool running = false;          // a block is being run
  bool armed = true;             // the last interrupt was acknowledged
  uint32_t status = 0;
  uint32_t regs[64] = {};
  board_gpuStats_t stats = {};
  bool workerStarted = false;
};
// Never destroyed: the worker waits on its condition until the process is gone, and
// destroying a condition variable with a waiter blocks the exit.
Gpu& g_gpu = *new Gpu;
std::atomic<board_gpuExec_fn> g_exec{nullptr};

// Without acknowledgement words for the interrupt, both finish bits pass, so a completion still
// posts a nonzero word.
uint32_t interruptMask() {
  uint32_t ack[4];
  if (kernelInterruptAck(BOARD_GPU_IRQ, ack)) return ack[2];
  return kStatusMask;
}

void worker() {
  rtosUnbindSelf();  // not the binding of the thread that made it
  std::unique_lock<std::mutex> l(g_gpu.lock);
  for (;;) {
    g_gpu.cv.wait(l, [] { return !g_gpu.pending.empty(); });
    // The block stays at the front of the queue until its completion is recorded, so the queue is
    // not empty while it runs.
    uint32_t block = g_gpu.pending.front();
    g_gpu.running = true;
    // The executor and the delay run unlocked, so register reads and further starts go on
    // meanwhile.
    l.unlock();
    board_gpuExec_fn fn = g_exec.load();
    if (fn != nullptr && block != 0) fn(block);
    if (rtosFailPoint("board.gpu.delay")) rtosSleepNs((uint64_t)rtosSettingInt("board.gpu.delay_ms", 50) * 1000000ull);
    bool drop = rtosFailPoint("board.gpu.dropirq");
    l.lock();
    // One interrupt is outstanding at a time: the completion is held here until gpuWrite sees the
    // acknowledge.
    g_gpu.cv.wait(l, [] { return g_gpu.armed; });
    g_gpu.pending.pop_front();
    g_gpu.running = false;
    g_gpu.status |= kDone;
    g_gpu.stats.blocks++;
    uint32_t word = g_gpu.status & interruptMask();
    if (drop) {
      // A dropped interrupt leaves armed set, because no acknowledge can be expected for it and
      // the next block must not wait for one.
      g_gpu.stats.irqDropped++;
      g_gpu.cv.notify_all();
      continue;
    }
    // Cleared before posting: an acknowledge that arrives before the post returns then sets it
    // again and is not overwritten.
    g_gpu.armed = false;
    g_gpu.cv.notify_all();
    l.unlock();
    // Posted outside the lock: the interrupt task acknowledges on its own thread.
    int r = kernelPostInterrupt(BOARD_GPU_IRQ, word);
    l.lock();
    if (r == 0) {
      g_gpu.stats.irqPosted++;
    } else {
      g_gpu.stats.irqDropped++;
      // A refused post brings no acknowledge, so the model re-arms itself; otherwise the next
      // completion would wait forever.
      g_gpu.armed = true;
    }
  }
}

uint32_t gpuRead(void*, uint32_t offset) {
  uint32_t reg = offset / 4;
  std::lock_guard<std::mutex> l(g_gpu.lock);
  if (reg == BOARD_GPU_REG_IRQCTL) return g_gpu.status;
  return reg < 64 ? g_gpu.regs[reg] : 0;
}

void gpuWrite(void*, uint32_t offset, uint32_t value) {
  uint32_t reg = offset / 4;
  std::lock_guard<std::mutex> l(g_gpu.lock);
  if (reg == BOARD_GPU_REG_IRQCTL) {
    // Other values written to the interrupt control register are ignored, and reads give the
    // status, not the value written.
    if (value == 14) {
      g_gpu.status &= ~kStatusMask;
      g_gpu.armed = true;
      g_gpu.cv.notify_all();
    }
    return;
  }
  if (reg < 64) g_gpu.regs[reg] = value;
  if (reg == BOARD_GPU_REG_DLSTART) {
    // The worker is made at the first start, under the lock, so two starts at once cannot make two
    // of them.
    if (!g_gpu.workerStarted) {
      std::thread(worker).detach();
      g_gpu.workerStarted = true;
    }
    g_gpu.pending.push_back(value);
    g_gpu.cv.notify_all();
  }
}

const fpga_core_ops kGpuOps = {"D2GPU", gpuRead, gpuWrite};

// ------------------------------------------------------------ display controller
std::atomic<uint32_t> g_layers[BOARD_DISP_LAYERS];

// Finds the layer by exact offset: 0x1B8 is layer 1 (0x138 + 0x80). Offsets between layers give
// -1, so they read 0 and drop writes.
int layerIndex(uint32_t offset) {
  for (int n = 0; n < BOARD_DISP_LAYERS; n++)
    if (BOARD_DISP_LAYER(n) - BOARD_DISP_BASE == offset) return n;
  return -1;
}
uint32_t dispRead(void*, uint32_t offset) {
  int n = layerIndex(offset);
  return n < 0 ? 0 : g_layers[n].load();
}
void dispWrite(void*, uint32_t offset, uint32_t value) {
  int n = layerIndex(offset);
  if (n >= 0) g_layers[n].store(value);
}
const fpga_core_ops kDispOps = {"DispCtrl", dispRead, dispWrite};

}  // namespace

uint32_t* board_frameBuffer(void) {
  std::call_once(g_mapOnce, mapAll);
  return reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(BOARD_FB_BASE));
}

void* board_videoMemory(void) {
  std::call_once(g_mapOnce, mapAll);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(BOARD_VIDMEM_BASE));
}

void board_gpuSetExecutor(board_gpuExec_fn fn) { g_exec.store(fn); }

int fpga_registerRaw(uint32_t base, uint32_t size, const fpga_core_ops* ops, void* ctx);

void board_gpuInit(void) {
  fpga_registerRaw(BOARD_GPU_BASE, 0x1000, &kGpuOps, nullptr);
  fpga_registerRaw(BOARD_DISP_BASE, 0x400, &kDispOps, nullptr);
}

void board_gpuStats(board_gpuStats_t* out) {
  std::lock_guard<std::mutex> l(g_gpu.lock);
  *out = g_gpu.stats;
}

// Idle is reached before the last interrupt is posted, so irqPosted may still rise just after this
// returns true.
bool board_gpuWaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> l(g_gpu.lock);
  return g_gpu.cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                           [] { return g_gpu.pending.empty() && !g_gpu.running; });
}

uint32_t board_displayLayer(int n) { return n >= 0 && n < BOARD_DISP_LAYERS ? g_layers[n].load() : 0; }
