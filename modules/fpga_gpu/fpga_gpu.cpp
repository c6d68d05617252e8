// GPU device layer (see fpga_gpu.h).
#include "modules/fpga_gpu/fpga_gpu.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_util.h"
#include "platform/board/fpga_bus.h"
#include "platform/d2/d2.h"
#include "platform/rtos/rtos.h"

// Serves the 2D GPU driver's requests for registers, display lists, interrupts, memory and a
// microsecond timer. An open publishes the device in g_open, creates the queue and its task, then
// connects the interrupt; a close withdraws the device but leaves queue and task running. In list
// mode d1_setregister starts the first list and leaves the address of the following entry in the
// device, from where the task goes on until a zero entry, then calls the handler of kind 4.
// Callers and task share atomics, and g_openLock guards the life of the device.
struct d1_device {
  std::atomic<const uint32_t*> next;  // next display-list address to start, or null
  std::atomic<uint32_t> listMode;
};

namespace {

constexpr int kRegIrqCtl = 48;
constexpr int kRegDlStart = 50;
constexpr uint32_t kAck = 14;
constexpr uint32_t kVersion = 0x10004;

struct IrqSlot {
  std::atomic<d1_irqhandler_fn> handler{nullptr};
  std::atomic<void*> data{nullptr};
  std::atomic<bool> triggered{false};
};
IrqSlot g_slots[3];

// The open device; the interrupt task uses it under g_openLock so that a close never
// frees it under the task's feet.
std::mutex g_openLock;
d1_device* g_open;
std::atomic<MSG_Q_ID> g_queue{MSG_Q_ID_NULL};
std::atomic<uint32_t> g_vidmem{8};
std::atomic<uint32_t> g_timerBase{0};
std::atomic<uint64_t (*)(void)> g_clock{nullptr};

int slotOf(int kind) {
  switch (kind) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 2;
    default: return -1;
  }
}

uint32_t nowUs() {
  uint64_t (*fn)(void) = g_clock.load();
  return (uint32_t)(fn ? fn() : time_get_time_us());
}

void gpuWrite(int reg, uint32_t value) { fpga_wr32(FPGA_GPU_BASE + 4u * (uint32_t)reg, value); }

int d1_dave2d_isrTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                      _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  // The id is read once, so the task stays on this queue; closing it makes the receive fail, and
  // that is how the task ends.
  MSG_Q_ID q = g_queue.load();
  if (q == MSG_Q_ID_NULL) return 0;
  for (;;) {
    uint32_t status = 0;
    if (msgQReceive(q, reinterpret_cast<char*>(&status), sizeof(status), WAIT_FOREVER) == ERROR) {
      syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "d1_dave2d_isrTask, error receiving from queue, exiting: %s",
              rtosErrnoText(errno));
      return 0;
    }
    // Either bit is acknowledged, and before the next list starts, so the acknowledgement belongs
    // to the finished list; a status of 0x10 alone goes no further.
    if (status & 0x30) gpuWrite(kRegIrqCtl, kAck);
    if (!(status & 0x20)) continue;
    // Held through the handler call as well: a handler must not open or close a device, as both
    // would wait for this same mutex.
    std::lock_guard<std::mutex> l(g_openLock);
    d1_device* dev = g_open;
    if (dev == nullptr) continue;
    const uint32_t* next = dev->next.load();
    // For an array A, B, 0 the register write started A and next points at B. The first interrupt
    // starts B and moves next to the 0; the second finds the 0 and falls through to the handler.
    // With list mode off the first interrupt already does so.
    if (dev->listMode.load() != 0 && next != nullptr && *next != 0) {
      dev->next.store(next + 1);
      gpuWrite(kRegDlStart, *next);
      continue;
    }
    dev->next.store(nullptr);
    IrqSlot& s = g_slots[2];
    d1_irqhandler_fn h = s.handler.load();
    if (h != nullptr) h(D1_INT_DLIST, nullptr, s.data.load());
    // Set after the handler, and also without one, so a caller polling d1_queryirq sees the flag
    // only once the handler has returned.
    s.triggered.store(true);
  }
}

int d1_initirq_intern(d1_device* dev) {
  for (IrqSlot& s : g_slots) {
    s.handler.store(nullptr);
    s.data.store(nullptr);
    s.triggered.store(false);
  }
  {
    std::lock_guard<std::mutex> l(g_openLock);
    g_open = dev;
  }
  MSG_Q_ID q = msgQOpen(FPGA_GPU_QUEUE, 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
  if (q == MSG_Q_ID_NULL) {
    syslogx(SYSLOG_LOCAL3 | SYSLOG_ERR, "d1_initirq_intern(): msgQOpen failed : %s", rtosErrnoText(errno));
    return 0;
  }
  // The id must be in place before the spawn, since the task returns at once when it finds none.
  MSG_Q_ID old = g_queue.exchange(q);
  if (old != MSG_Q_ID_NULL) msgQClose(old);
  if (taskSpawn(FPGA_GPU_TASK, 30, VX_FP_TASK, 10000, d1_dave2d_isrTask, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) ==
      TASK_ID_NULL)
    syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "d1_initirq_intern(): create %s failed", FPGA_GPU_QUEUE);
  RtpManUsrIntr_Connect(FPGA_GPU_IRQ, FPGA_GPU_QUEUE, FPGA_GPU_BASE, FPGA_GPU_BASE + 4u * kRegIrqCtl, 0x30, kAck);
  gpuWrite(kRegIrqCtl, kAck);
  return 1;
}

int d1_shutdownirq_intern(d1_device*) { return 1; }

// Header of a d1_allocmem block: the size asked for, padded to 16 bytes.
struct MemHeader {
  size_t size;
  size_t pad;
};

}  // namespace

long d1_getversion(void) { return kVersion; }
const char* d1_getversionstring(void) { return "V1.4"; }

d1_device* d1_opendevice(long) {
  d1_device* dev = new (std::nothrow) d1_device;
  if (dev == nullptr) return nullptr;
  dev->next.store(nullptr);
  dev->listMode.store(0);
  if (!d1_initirq_intern(dev)) {
    // d1_initirq_intern has already published the device, so it must be withdrawn before the
    // delete.
    std::lock_guard<std::mutex> l(g_openLock);
    if (g_open == dev) g_open = nullptr;
    delete dev;
    return nullptr;
  }
  return dev;
}

int d1_closedevice(d1_device* handle) {
  if (handle == nullptr) return 0;
  d1_shutdownirq_intern(handle);
  {
    // Taking the lock waits out a round of the task in progress; from then on the task finds null,
    // and the delete below cannot pull the device away from it.
    std::lock_guard<std::mutex> l(g_openLock);
    if (g_open == handle) g_open = nullptr;
  }
  delete handle;
  return 1;
}

int d1_devicesupported(d1_device*, int feature) {
  return feature == D1_FEATURE_REGISTERS || feature == D1_FEATURE_LIST2 || feature == D1_FEATURE_LISTMODE ? 1 : 0;
}

long d1_deviceclkfreq(d1_device*) { return 100000000; }

void d1_setregister(d1_device* handle, int space, int reg, long value) {
  if (handle == nullptr) return;
  if (space == D1_SPACE_GPU) {
    if (reg == kRegDlStart && handle->listMode.load() != 0) {
      const uint32_t* list = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>((uint32_t)value));
      if (list == nullptr) return;
      // Stored before the register write, because the first list's interrupt may reach the task
      // right after its start. The array must lie in the low 4 GiB, as its address passes through
      // 32 bits, and must stay in place until its closing zero has been read.
      handle->next.store(list + 1);
      gpuWrite(kRegDlStart, list[0]);
      return;
    }
    if (reg >= 0 && reg < 1024) gpuWrite(reg, (uint32_t)value);
  } else if (space == D1_SPACE_LISTMODE) {
    handle->listMode.store((uint32_t)value);
  }
}

long d1_getregister(d1_device* handle, int space, int reg) {
  if (handle == nullptr) return 0;
  if (space == D1_SPACE_GPU) return reg >= 0 && reg < 1024 ? (long)fpga_rd32(FPGA_GPU_BASE + 4u * (uint32_t)reg) : 0;
  if (space == D1_SPACE_LISTMODE) return (long)handle->listMode.load();
  return 0;
}

int d1_setirqhandler(d1_device*, int kind, d1_irqhandler_fn handler, void* data) {
  int s = slotOf(kind);
  if (s < 0) return -1;
  g_slots[s].data.store(data);
  g_slots[s].handler.store(handler);
  return s;
}

d1_irqhandler_fn d1_getirqhandler(d1_device*, int kind) {
  int s = slotOf(kind);
  return s < 0 ? nullptr : g_slots[s].handler.load();
}

void* d1_getirqdata(d1_device*, int kind) {
  int s = slotOf(kind);
  return s < 0 ? nullptr : g_slots[s].data.load();
}

int d1_callirqhandler(d1_device*, int kind, void* data) {
  int s = slotOf(kind);
  if (s < 0) return 0;
  d1_irqhandler_fn h = g_slots[s].handler.load();
  if (h == nullptr) return 1;
  h(kind, data, g_slots[s].data.load());
  return 1;
}

int d1_queryirq(d1_device*, int mask, int wait) {
  // Bits 0 and 3 alone are not waited for: a mask of 9 returns at once even with wait, while 6
  // goes on to the loop.
  if ((mask & ~0x9) == 0) return 0;
  for (;;) {
    bool expected = true;
    if ((mask & 2) && g_slots[1].triggered.compare_exchange_strong(expected, false)) return 2;
    // A failed exchange writes the found value into expected, so it is set to true again. A
    // successful one clears the flag, so one interrupt answers one query.
    expected = true;
    if ((mask & 4) && g_slots[2].triggered.compare_exchange_strong(expected, false)) return 4;
    if (wait == 0) return 0;
    taskDelay(1);
  }
}

void* d1_allocmem(size_t size) {
  // Checked before the addition, which would otherwise wrap and give a tiny block for a huge size.
  if (size > SIZE_MAX - sizeof(MemHeader) - 15) return nullptr;
  MemHeader* h = static_cast<MemHeader*>(malloc(sizeof(MemHeader) + size));
  if (h == nullptr) return nullptr;
  h->size = size;
  return h + 1;
}

void d1_freemem(void* ptr) {
  if (ptr != nullptr) free(static_cast<MemHeader*>(ptr) - 1);
}

size_t d1_memsize(void* ptr) { return ptr == nullptr ? 0 : (static_cast<MemHeader*>(ptr) - 1)->size; }

void* d1_allocvidmem(d1_device*, int memtype, size_t size) {
  void* p = d0_allocvidmem(memtype, size);
  if (p != nullptr) g_vidmem.fetch_add((uint32_t)size + 8);
  return p;
}

void d1_freevidmem(d1_device*, int memtype, void* address) {
  if (address == nullptr) return;
  g_vidmem.fetch_sub((uint32_t)d0_vidmemsize(memtype, address) + 8);
  d0_freevidmem(memtype, address);
}

long d1_queryvidmem(d1_device*) { return (long)g_vidmem.load(); }
int d1_queryarchitecture(d1_device*) { return 1; }
void* d1_maptovidmem(d1_device*, void* address) { return address; }
void* d1_mapfromvidmem(d1_device*, void* address) { return address; }

int d1_copytovidmem(d1_device*, void* dst, const void* src, size_t size, int) {
  if (size) memmove(dst, src, size);
  return 1;
}

int d1_copyfromvidmem(d1_device*, void* dst, const void* src, size_t size) {
  if (size) memmove(dst, src, size);
  return 1;
}

int d1_cacheblockflush(d1_device*, int, const void*, size_t) { return 1; }
long d1_timerres(d1_device*) { return 1; }
unsigned long d1_timerlimit(d1_device*) { return 0xFFFFFFFFul; }

unsigned long d1_timerreset(d1_device*) {
  uint32_t t = nowUs();
  g_timerBase.store(t);
  return t;
}

// Unsigned 32-bit subtraction survives the wrap: base 0xFFFFFF00 and now 0x100 give 0x200.
unsigned long d1_timervalue(d1_device*) { return (uint32_t)(nowUs() - g_timerBase.load()); }

void fpga_gpuSetClock(uint64_t (*now_us)(void)) { g_clock.store(now_us); }

void fpga_gpuResetForTest(void) {
  MSG_Q_ID q = g_queue.exchange(MSG_Q_ID_NULL);
  if (q != MSG_Q_ID_NULL) {
    msgQClose(q);
    msgQUnlink(FPGA_GPU_QUEUE);
  }
  {
    std::lock_guard<std::mutex> l(g_openLock);
    // The device itself is not deleted; its owner still has to close it.
    g_open = nullptr;
  }
  for (IrqSlot& s : g_slots) {
    s.handler.store(nullptr);
    s.data.store(nullptr);
    s.triggered.store(false);
  }
  g_vidmem.store(8);
}
