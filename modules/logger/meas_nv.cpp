// NV writes of the logging application, stored in order by their own task (see meas_nv.h).
#include "modules/logger/meas_nv.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "modules/nvram/nvram_dbs.h"
#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

#define NV_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {

struct Write {
  uint32_t id, index, length;
  uint8_t bytes[MEAS_NV_MAX_BYTES];
};

// Never destroyed: the task and the exit handler may still use it while statics go.
struct Queue {
  std::mutex mx;
  std::condition_variable work, room, stored;
  Write ring[MEAS_NV_QUEUE];
  uint32_t head = 0, count = 0;
  uint64_t queued = 0, done = 0;  // writes queued and stored (or failed) since the start
  bool running = false, stopping = false, exitHooked = false, paused = false;
  std::atomic<uint32_t> pending[NVRAM_DBS_SLOTS] = {};
};

Queue& q() {
  static Queue* p = new Queue;
  return *p;
}

std::atomic<uint32_t> g_failures{0};

// A failure is logged here for a queued write; a caller that stores its own reports it.
bool store(const Write& w, bool queued) {
  // Only what changed reaches the medium: the counters are written back at every start and lap.
  if (nvram_dbs_update(w.id, w.index, w.bytes, w.length) == (int)w.length) return true;
  g_failures.fetch_add(1);
  if (queued)
    SYSLOGX_FLOOD(NV_ERR, "meas_nv: nvram_dbs_write of element %u instance %u failed", (unsigned)w.id,
                (unsigned)w.index);
  return false;
}

int taskMain(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
             _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  Queue& s = q();
  std::unique_lock<std::mutex> g(s.mx);
  for (;;) {
    s.work.wait(g, [&] { return (s.count > 0 && !s.paused) || s.stopping; });
    if (s.count == 0) break;  // stopping, and everything is stored
    Write w = s.ring[s.head];
    g.unlock();
    store(w, true);  // the write stays pending until it is stored: its reader keeps the RAM state
    g.lock();
    s.head = (s.head + 1) % MEAS_NV_QUEUE;
    s.count--;
    s.done++;
    int slot = nvram_dbs_slot(w.id);
    if (slot >= 0) s.pending[slot].fetch_sub(1);
    s.room.notify_all();
    s.stored.notify_all();
  }
  s.running = false;
  s.stored.notify_all();
  return 0;
}

void atExit(void) { meas_nv_stop(); }

}  // namespace

void meas_nv_start(void) {
  Queue& s = q();
  std::lock_guard<std::mutex> g(s.mx);
  if (s.running) return;
  s.stopping = false;
  if (taskSpawn("r_MeasNV", 170, 0, 16384, (FUNCPTR)taskMain) == TASK_ID_NULL) {
    syslogx(NV_ERR, "meas_nv_start(): could not spawn task r_MeasNV (%s), NV writes are stored by their callers",
            rtosErrnoText(errno));
    return;
  }
  s.running = true;
  if (!s.exitHooked) s.exitHooked = atexit(atExit) == 0;
}

void meas_nv_stop(void) {
  Queue& s = q();
  std::unique_lock<std::mutex> g(s.mx);
  if (!s.running) return;
  s.stopping = true;
  s.paused = false;
  s.work.notify_all();
  s.stored.wait(g, [&] { return !s.running; });
  s.stopping = false;
}

int meas_nv_write(uint32_t id, uint32_t index, const void* data, uint32_t length) {
  if (data == nullptr || length > MEAS_NV_MAX_BYTES) return 0;
  Write w{id, index, length, {}};
  memcpy(w.bytes, data, length);
  Queue& s = q();
  int slot = nvram_dbs_slot(id);
  if (slot < 0) return store(w, false) ? 1 : 0;  // no element of the store: refused there
  std::unique_lock<std::mutex> g(s.mx);
  // While a stop stores the rest of the queue, a later write waits for it: it must not
  // reach NV before the writes queued ahead of it.
  s.stored.wait(g, [&] { return !s.running || !s.stopping; });
  if (s.running) s.room.wait(g, [&] { return s.count < MEAS_NV_QUEUE || s.stopping; });
  if (!s.running || s.stopping) {
    s.stored.wait(g, [&] { return !s.running; });
    g.unlock();
    return store(w, false) ? 1 : 0;
  }
  s.ring[(s.head + s.count) % MEAS_NV_QUEUE] = w;
  s.count++;
  s.queued++;
  s.pending[slot].fetch_add(1);
  s.work.notify_one();
  return 1;
}

uint32_t meas_nv_pending(uint32_t id) {
  int slot = nvram_dbs_slot(id);
  return slot >= 0 ? q().pending[slot].load() : 0;
}

int meas_nv_idle(void) {
  Queue& s = q();
  std::lock_guard<std::mutex> g(s.mx);
  return s.count == 0 ? 1 : 0;
}

int meas_nv_flush(uint32_t timeoutMs) {
  Queue& s = q();
  std::unique_lock<std::mutex> g(s.mx);
  const uint64_t until = s.queued;
  return s.stored.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return s.done >= until || !s.running; })
             ? 1
             : 0;
}

uint32_t meas_nv_failures(void) { return g_failures.load(); }

void meas_nv_pauseForTest(int on) {
  Queue& s = q();
  std::lock_guard<std::mutex> g(s.mx);
  s.paused = on != 0;
  s.work.notify_all();
}
