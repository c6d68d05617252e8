// Sensor adjustment: the adjustment records of the adapt page, their loading from NV
// element 7 at start and persisting after a download, and the 10 ms adjustment cycle
// (after raster index 3) with its per-VC state machine: a request word seen on the
// active page is confirmed for 50 ms, the VC's raw input is averaged over ten cycles,
// the module type computes the correction, and the record is persisted.
#include <cmath>
#include <cstring>

#include "modules/awm/awm_man.h"
#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"
#include "modules/meas/seram.h"

namespace {

#define NV_AWMADJ 7u
#define GROUP_ADJUST_TYPE 0x13u

struct adjustState_t {
  uint16_t state;  // 0 idle, 1 request seen, 2 sampling, 3 finished
  uint16_t count;
  uint16_t cmd;
  float samples[10];
};
adjustState_t adjust_states[AWM_VC_MAX];
// The type owning each record: written by the XCP task's download path readers and the
// cycle, read by the measurement steps, so a relaxed word each.
std::atomic<uint32_t> adjust_mem_awmtype[AWM_ADJ_RECORDS];
struct timespec cal_start, cal_end, cal_time, adjust_time_buffer;

struct timespec now(void) {
  struct timespec t{};
  awm_engine().svc->appltime(&t);
  return t;
}

// a - b, zero when negative.
struct timespec diff(const struct timespec& a, const struct timespec& b) {
  struct timespec d{a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
  if (d.tv_nsec < 0) {
    d.tv_sec--;
    d.tv_nsec += 1000000000L;
  }
  if (d.tv_sec < 0) d = {0, 0};
  return d;
}

struct nvRecord_t {
  uint32_t type;
  float v[AWM_ADJ_VALUES];
};
static_assert(sizeof(nvRecord_t) == 32, "NV element 7 instance");

}  // namespace

int awm_adj_write_record(uint16_t index) {
  nvRecord_t r;
  r.type = adjust_mem_awmtype[index].load(std::memory_order_relaxed);
  const float* rec = awm_man_get_adj_data(index);
  for (uint32_t i = 0; i < AWM_ADJ_VALUES; i++) r.v[i] = awm_adj_get(rec, i);
  return awm_engine().svc->nvWrite(NV_AWMADJ, index, &r, sizeof r);
}

uintptr_t awm_error_toggle_addr(void) { return (uintptr_t)&awm_engine().error_toggle; }

uint32_t awm_man_get_adj_type(uint16_t index) {
  return index < AWM_ADJ_RECORDS ? adjust_mem_awmtype[index].load(std::memory_order_relaxed) : 0;
}

uint16_t awm_man_adjust_state(uint16_t vc) { return vc < AWM_VC_MAX ? adjust_states[vc].state : 0; }

void awm_man_load_adj_data(void) {
  awm_engine_t& e = awm_engine();
  memset((void*)seramGetAdaptAddr(), 0, sizeof(seram_adaptVolatilePage_t));
  memset(adjust_states, 0, sizeof adjust_states);
  for (auto& t : adjust_mem_awmtype) t.store(0, std::memory_order_relaxed);
  cal_start = cal_end = cal_time = adjust_time_buffer = {0, 0};
  for (uint32_t vc = 0; vc < AWM_VC_MAX; vc++) {
    const uint8_t* ds = e.vc_data_tab[vc].dataset;
    uint16_t index = awm_man_get_adj_idx((uint16_t)vc);
    // Every record index a VC can name is served, 255 included.
    if (ds == nullptr || index >= AWM_ADJ_RECORDS) continue;
    uint16_t type = awm_rd16(ds + 4);
    nvRecord_t r{};
    bool fresh = e.svc->nvRead(NV_AWMADJ, index, &r, sizeof r) != (int)sizeof r;
    if (!fresh && r.type != type) {
      SYSLOGX_FLOOD(AWM_ERR, "awm_man_ini(): adjustment data for wrong awm, type (VC=0x%02X), initializing", vc);
      fresh = true;
    }
    if (!fresh && !awm_man_check_adj_data(r.v)) fresh = true;
    if (fresh) {
      r.type = type;
      awm_man_init_adj_data(r.v);
      e.svc->nvWrite(NV_AWMADJ, index, &r, sizeof r);
    }
    float* rec = awm_man_get_adj_data(index);
    for (uint32_t i = 0; i < AWM_ADJ_VALUES; i++) awm_adj_put(rec, i, r.v[i]);
    adjust_mem_awmtype[index].store(r.type, std::memory_order_relaxed);
  }
}

void awm_man_trigger_adjust(uint16_t vc) {
  if (vc >= AWM_VC_MAX || awm_engine().vc_data_tab[vc].dataset == nullptr) return;
  adjustState_t& s = adjust_states[vc];
  if (s.state != 0) return;
  s.cmd = 1;
  s.count = 0;
  s.state = 2;
  cal_start = now();
}

void awm_man_handle_adjust_cmd(uint32_t cmd) {
  if (cmd == 0) return;
  awm_engine_t& e = awm_engine();
  for (uint32_t vc = 0; vc < AWM_VC_MAX; vc++) {
    const uint8_t* ds = e.vc_data_tab[vc].dataset;
    if (ds != nullptr && awm_rd16(ds + 10) == 1) awm_man_trigger_adjust((uint16_t)vc);
  }
}

namespace {

void sampleStep(awm_engine_t& e, uint16_t vc, adjustState_t& s, const awm_entry_t* ent, uint16_t type) {
  if (ent != nullptr && ent->get_raw != nullptr) s.samples[s.count] = ent->get_raw(vc);
  s.count++;
  if (s.count < 10) return;
  float sum = 0.0f;
  for (float x : s.samples) sum += x;
  float mean = 0.1f * sum;
  uint16_t index = awm_man_get_adj_idx(vc);
  float* rec = awm_man_get_adj_data(index);
  if (ent != nullptr && ent->adjustment != nullptr) {
    uint8_t r = ent->adjustment(&e.vc_data_tab[vc], vc, mean, s.cmd);
    struct timespec d = diff(now(), cal_start);
    syslogx(AWM_INFO, "awm_man_adjust: calibration for ch #%d finished after:  %d,%03d s", vc, (int)d.tv_sec,
            (int)(d.tv_nsec / 1000000));
    if (r == 1) {
      if (rec == nullptr) {
        syslogx(AWM_ERR, "awm_man_adjust: adj_data NULL");
      } else if (!std::isfinite(awm_adj_get(rec, 0))) {
        // A correction that is not a number would stay active: not persisted.
        syslogx(AWM_ERR, "awm_man_adjust: adjustment of ch #%d not finite, not stored", vc);
      } else {
        adjust_mem_awmtype[index].store(type, std::memory_order_relaxed);
        if (awm_adj_write_record(index) != 32) SYSLOGX_FLOOD(AWM_ERR, "awm_man_adjust: error writing adjustment data");
      }
    }
  }
  s.count = 0;
  adjust_time_buffer = now();
  s.state = 3;
}

}  // namespace

void awm_man_adjust(void) {
  awm_engine_t& e = awm_engine();
  // error_toggle flips when the timer has reached one second, then the count restarts.
  if (e.error_timer >= 1000) {
    e.error_toggle = e.error_toggle != 0 ? 0 : AWM_ERROR_TOGGLE_ON;
    e.error_timer = 0;
  }
  e.error_timer += 10;
  if (e.stop.load(std::memory_order_relaxed)) return;
  for (uint32_t i = 0; i < AWM_VC_MAX; i++) {
    const uint8_t* ds = e.vc_data_tab[i].dataset;
    if (ds == nullptr) continue;
    uint16_t vc = (uint16_t)i;
    uint16_t req = awm_rd16(awm_active_dataset(ds) + 6);
    uint16_t type = awm_rd16(ds + 4);
    const awm_entry_t* ent = type < AWM_TAB_SIZE ? e.tab[type] : nullptr;
    adjustState_t& s = adjust_states[i];
    switch (s.state) {
      case 0:
        if (req != 0) {
          s.cmd = req;
          cal_start = cal_end = {0, 0};
          adjust_time_buffer = cal_start = now();
          s.state = 1;
        }
        break;
      case 1: {
        if (req != s.cmd) {
          s.cmd = 0;
          s.count = 0;
          adjust_time_buffer = now();
          s.state = 3;
          break;
        }
        struct timespec d = diff(now(), adjust_time_buffer);
        if (d.tv_nsec <= 49000000L && d.tv_sec < 1) break;
        if (type == GROUP_ADJUST_TYPE) {
          if (ent != nullptr && ent->adjustment != nullptr) ent->adjustment(&e.vc_data_tab[i], vc, 0.0f, 0);
          s.count = 0;
          adjust_time_buffer = now();
          s.state = 3;
        } else {
          s.state = 2;
        }
        break;
      }
      case 2:
        sampleStep(e, vc, s, ent, type);
        break;
      default: {
        if (req != 0) break;
        struct timespec t = now();
        if (diff(t, adjust_time_buffer).tv_nsec <= 0) break;
        cal_end = t;
        cal_time = diff(cal_end, cal_start);
        syslogx(AWM_INFO, "awm_man_adjust: calibration cycle for ch #%d ended after:  %d,%03d s", vc,
                (int)cal_time.tv_sec, (int)(cal_time.tv_nsec / 1000000));
        s.count = 0;
        s.state = 0;
        break;
      }
    }
  }
}
