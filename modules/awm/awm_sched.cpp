// Raster queues: twenty doubly linked call lists under one lock, each walked through a
// copy of its steps in one array that a change of the list renews. Cyclic steps go in
// front, measurement steps behind, so within one raster every cyclic step runs before
// any measurement step, and the cyclic steps (queued in ascending VC index at start)
// run in descending VC index.
#include <cassert>
#include <new>

#include "modules/awm/awm_man.h"
#include "modules/awm/awm_priv.h"

namespace {

// A queued function runs with the lock held and must not call a queue operation.
thread_local bool tl_walking = false;

bool rasterOk(uint32_t raster, const char* fn) {
  if (raster < AWM_RASTERS) return true;
  SYSLOGX_FLOOD(AWM_ERR, "%s: invalid raster index %u", fn, (unsigned)raster);
  return false;
}

}  // namespace

void awm_sched_common_ini(void) {
  awm_engine_t& e = awm_engine();
  std::lock_guard<std::mutex> lk(e.lock);
  for (uint32_t r = 0; r < AWM_RASTERS; r++) {
    e.head[r] = nullptr;
    e.tail[r] = nullptr;
    e.runDirty[r] = true;
  }
}

awm_sched_entry_t* awm_sched_queue_head(awm_sched_fn fn, void* arg, uint16_t raster) {
  assert(!tl_walking);
  if (!rasterOk(raster, "awm_sched_queue_head")) return nullptr;
  awm_engine_t& e = awm_engine();
  awm_sched_entry_t* n = new (std::nothrow) awm_sched_entry_t{fn, nullptr, arg, nullptr, nullptr, raster, nullptr};
  if (n == nullptr) return nullptr;
  std::lock_guard<std::mutex> lk(e.lock);
  n->next = e.head[raster];
  if (e.head[raster] != nullptr) e.head[raster]->prev = n;
  e.head[raster] = n;
  if (e.tail[raster] == nullptr) e.tail[raster] = n;
  e.runDirty[raster] = true;
  return n;
}

awm_sched_entry_t* awm_sched_queue_tail(awm_meas_fn fn, void* arg, awm_meas_handle_t* h, uint16_t raster) {
  assert(!tl_walking);
  if (!rasterOk(raster, "awm_sched_queue_tail")) return nullptr;
  awm_engine_t& e = awm_engine();
  awm_sched_entry_t* n = new (std::nothrow) awm_sched_entry_t{nullptr, fn, arg, nullptr, nullptr, raster, h};
  if (n == nullptr) return nullptr;
  std::lock_guard<std::mutex> lk(e.lock);
  n->prev = e.tail[raster];
  if (e.tail[raster] != nullptr) e.tail[raster]->next = n;
  e.tail[raster] = n;
  if (e.head[raster] == nullptr) e.head[raster] = n;
  e.runDirty[raster] = true;
  return n;
}

void awm_sched_unqueue(awm_sched_entry_t* n) {
  assert(!tl_walking);
  if (n == nullptr) return;
  if (!rasterOk(n->raster, "awm_sched_unqueue")) return;
  awm_engine_t& e = awm_engine();
  {
    std::lock_guard<std::mutex> lk(e.lock);
    if (n->prev != nullptr)
      n->prev->next = n->next;
    else
      e.head[n->raster] = n->next;
    if (n->next != nullptr)
      n->next->prev = n->prev;
    else
      e.tail[n->raster] = n->prev;
    e.runDirty[n->raster] = true;
  }
  delete n;
}

void awm_sched_call(uint32_t raster, uint32_t timeStamp) {
  awm_engine_t& e = awm_engine();
  if (e.stop.load(std::memory_order_relaxed)) return;
  if (!rasterOk(raster, "awm_sched_call")) return;
  std::lock_guard<std::mutex> lk(e.lock);
  tl_walking = true;
  std::vector<awm_engine_t::step_t>& run = e.run[raster];
  if (e.runDirty[raster]) {
    run.clear();
    for (awm_sched_entry_t* n = e.head[raster]; n != nullptr; n = n->next) run.push_back({n->fn, n->meas, n->arg});
    e.runDirty[raster] = false;
  }
  for (const awm_engine_t::step_t& s : run)
    if (s.fn != nullptr)
      s.fn(s.arg, timeStamp);
    else if (s.meas != nullptr)
      s.meas(s.arg, timeStamp);
  tl_walking = false;
}

awm_meas_handle_t* awm_sched_check_filter_in_queue(meas_addr_t addr, uint16_t raster, awm_meas_fn firMeas) {
  if (addr == 0) {
    syslogx(AWM_ERR, "awm_sched_check_in_queue: invalid instance handle for AWM sched ");
    return nullptr;
  }
  assert(!tl_walking);
  if (!rasterOk(raster, "awm_sched_check_filter_in_queue")) return nullptr;
  awm_engine_t& e = awm_engine();
  std::lock_guard<std::mutex> lk(e.lock);
  for (awm_sched_entry_t* n = e.head[raster]; n != nullptr; n = n->next) {
    if (n->meas != firMeas || n->arg == nullptr) continue;
    const awm_fir_key_t* k = (const awm_fir_key_t*)n->arg;
    if ((k->addr >> 24) == (addr >> 24) && ((k->addr >> 8) & 0x3FFu) == ((addr >> 8) & 0x3FFu) &&
        k->raster == raster)
      return n->handle;
  }
  return nullptr;
}
