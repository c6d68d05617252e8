// Toggle switch (0x15): a rotary switch of positions 1 ... N stepped by edges of an up
// and a down input, its position kept in NV element 14 (one byte per instance, four
// instances). Time (0x16): a stopwatch or countdown in hundredths of a second started,
// stopped and reset by input edges; a running timer keeps its end time on the wall
// clock in NV element 262 (20 bytes per instance, ten instances) and carries on after a
// restart. Both watch nothing before power-good and 2000 ms of application time.
#include <cstring>
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/logic/awm_logic.h"

namespace {

// An edge-watched gateway input with its linear scaling.
struct edge_input_t {
  // The raw value becomes offset + factor * raw. State holds the last valid sample as 0 or 1, and
  // primed tells that there has been one.
  awm_gw_input_t gw;
  float factor, offset;
  uint8_t edge;  // 0 falling, 1 rising, other never
  uint8_t state, primed;
};

void edgeSetup(const uint8_t* record, edge_input_t* in, uint8_t edge) {
  awm_logic_gw_setup(record, &in->gw, 3);
  awm_gw_channel_t ch = awm_gw_channel_read(record);
  awm_fact_offs_t fo{1.0f, 0.0f, 0};
  // An input without an address keeps factor 1 and offset 0.
  if (ch.address != 0) awm_man_quant2fact_offs(ch.a, ch.b, ch.c, ch.d, ch.e, ch.f, &fo);
  in->factor = fo.factor;
  in->offset = fo.offset;
  in->edge = edge;
}

int32_t scaled(const edge_input_t* in) {
  return awm_upn_round((double)(in->offset + in->factor * in->gw.value.load(std::memory_order_relaxed)));
}

// True when the input is valid and its configured edge is seen now.
bool edgeSeen(edge_input_t* in) {
  // Leaving here keeps the old state, so a change that happens during an invalid spell is still
  // seen as an edge on the next valid sample.
  if (!awm_gw_valid(in->gw)) return false;
  uint8_t b = scaled(in) != 0;
  // The first valid sample only primes the input; a signal that is already high at the start is no
  // rising edge. The call stores the new state, so it must be made once per cycle for each input:
  // a second call would find no edge.
  bool seen = in->primed && ((in->edge == 0 && b == 0 && in->state == 1) || (in->edge == 1 && b == 1 && in->state == 0));
  in->state = b;
  in->primed = 1;
  return seen;
}

bool running(void) { return awm_logic_running(); }

}  // namespace

// Both cyclic calls return early until this holds. A service table without a power-good function
// counts as not running, and exactly 2000 ms is still too early.
bool awm_logic_running(void) {
  const awm_services_t* s = awm_engine().svc;
  if (s->pwrGood == nullptr || s->pwrGood() != 1) return false;
  struct timespec t {};
  s->appltime(&t);
  return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u > 2000u;
}

// ------------------------------------------------------------------ 0x15 toggle switch
namespace {

// The inst number comes from the dataset and selects the NV byte. The count input supplies the
// number of positions when fixed is 0; otherwise fixedN does.
struct toggle_t {
  const uint8_t* ds;
  edge_input_t up, down, count;
  uint8_t fixedN, fixed, wrap;
  uint16_t inst;
  uint8_t upState, downState;  // sub-channels 1 and 2
  uint8_t pos;                 // sub-channel 0
};

// A failed write is only logged; the position in memory stays in force. The name passed in fn
// serves the log text.
void togglePut(toggle_t* t, const char* fn) {
  if (awm_engine().svc->nvWrite(AWM_NV_TOGGLE, t->inst, &t->pos, 1) <= 0)
    syslogx(AWM_ERR, "%s: could not write switch position %d", fn, t->inst);
}

}  // namespace

void* awm_0x15_toggle_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  uint16_t inst = awm_rd16(ds + AWM_15_INST);
  if (inst >= AWM_15_MAX) {
    syslogx(AWM_ERR, "awm_0x15_toggle_ini(): Configured more than the allowed instances of the toggle switch AWM (%d of max %d).",
            inst, AWM_15_MAX);
    return nullptr;
  }
  toggle_t* t = new (std::nothrow) toggle_t{};
  if (t == nullptr) return nullptr;
  t->ds = ds;
  t->inst = inst;
  edgeSetup(ds + AWM_15_UP, &t->up, ds[AWM_15_UPEDGE]);
  edgeSetup(ds + AWM_15_DOWN, &t->down, ds[AWM_15_DOWNEDGE]);
  // Only the scaling of this input is used. No edge is looked for on it, so the 0 has no effect.
  edgeSetup(ds + AWM_15_COUNT, &t->count, 0);
  t->fixedN = ds[AWM_15_N];
  // A count record whose first word is zero means that no input is configured, and the number of
  // positions comes from the dataset.
  t->fixed = awm_rd32(ds + AWM_15_COUNT) == 0;
  t->wrap = ds[AWM_15_WRAP] != 0;
  // An unreadable position falls back to 1 and is written at once, so that the element can be read
  // at the next start.
  if (awm_engine().svc->nvRead(AWM_NV_TOGGLE, inst, &t->pos, 1) != 1) {
    syslogx(AWM_ERR, "awm_0x15_toggle_ini: could not read switch position %d", inst);
    t->pos = 1;
    togglePut(t, "awm_0x15_toggle_ini");
  }
  if (raster) *raster = 3;
  return t;
}

void awm_0x15_toggle_cyclicCall(void* inst, uint32_t) {
  toggle_t* t = (toggle_t*)inst;
  if (t == nullptr || !running()) return;
  uint8_t N = t->fixedN;
  if (!t->fixed) {
    // Until the count input is valid the limit is 255, so a stored position is not cut down just
    // because the count has not arrived yet. A valid count is limited to 1 ... 255.
    N = 255;
    if (awm_gw_valid(t->count.gw)) {
      int32_t c = scaled(&t->count);
      N = c < 1 ? 1 : c <= 255 ? (uint8_t)c : 255;
    }
  }
  uint8_t P = t->pos;
  bool change = false;
  // The number of positions may have shrunk since the last cycle: position 7 with N now 5 becomes
  // 5, and is saved.
  if (P > N) {
    P = N;
    change = true;
  }
  if (awm_gw_valid(t->up.gw)) {
    // Up is handled before down and both work on the same P. With N = 5 and P = 5 without wrap,
    // edges on both inputs give 4, as the up step is lost; with wrap they go to 1 and back to 5.
    if (edgeSeen(&t->up)) {
      if (P < N) {
        P++;
        change = true;
      } else if (t->wrap) {
        P = 1;
        change = true;
      }
    }
    // Copied after edgeSeen has updated it; an invalid input leaves the measured state at its last
    // value.
    t->upState = t->up.state;
  }
  if (awm_gw_valid(t->down.gw)) {
    if (edgeSeen(&t->down)) {
      if (P == 1 && t->wrap) {
        P = N;
        change = true;
      } else if (P != 1) {
        P = (uint8_t)(P - 1);
        change = true;
      }
    }
    t->downState = t->down.state;
  }
  // A stored position of 0 would become 255 on a down edge; this brings it back to N.
  if (P > N) {
    P = N;
    change = true;
  }
  t->pos = P;
  // NV is written only in cycles with a step or a correction, not every cycle.
  if (change) togglePut(t, "awm_0x15_toggle_cyclicCall");
}

void* awm_0x15_toggle_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  toggle_t* t = vc != nullptr ? (toggle_t*)vc->instance : nullptr;
  uint32_t sc = addr & 0xFFu;
  if (sc > 2) {
    syslogx(AWM_ERR, "awm_0x15_toggle_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  // The address points into the instance, so it holds only until shutdown deletes it.
  if (t != nullptr && valueAddr) *valueAddr = sc == 0 ? (uintptr_t)&t->pos : sc == 1 ? (uintptr_t)&t->upState : (uintptr_t)&t->downState;
  return nullptr;
}

uint8_t awm_0x15_toggle_shutdown(void* inst) {
  toggle_t* t = (toggle_t*)inst;
  if (t == nullptr) return 0;
  awm_logic_gw_stop(t->ds + AWM_15_COUNT, &t->count.gw);
  awm_logic_gw_stop(t->ds + AWM_15_UP, &t->up.gw);
  awm_logic_gw_stop(t->ds + AWM_15_DOWN, &t->down.gw);
  delete t;
  return 1;
}

const awm_entry_t entry_0x15_toggle = {
    awm_0x15_toggle_ini,       [] { return (uint16_t)160; }, awm_0x15_toggle_cyclicCall,
    awm_0x15_toggle_setupmeas, awm_logic_meas_one,           awm_logic_latency_none,
    awm_logic_end_shared,      nullptr,                      nullptr,
    awm_0x15_toggle_shutdown,  nullptr};

// ------------------------------------------------------------------ 0x16 time
namespace {

// Value and preset are hundredths of a second, and each cyclic call moves the value by one. NV is
// written on input edges only, not while counting: the saved end time is enough for restore to
// work out where a running timer stands.
struct time_t16 {
  const uint8_t* ds;
  edge_input_t start, stop, reset;
  uint16_t preset;
  uint8_t mode;  // 0 countdown, 1 count up
  uint16_t value;  // sub-channel 0
  uint8_t end;     // sub-channel 1
  // Cycles for which the end output still has to be shown.
  uint8_t endCnt;
  uint8_t inst;
  uint8_t run;
  uint8_t restorePending;
};

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (uint32_t i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Saves the running state and end time of the instance's timer.
void updateStartTime(time_t16* t) {
  // Hundredths left to run: the value itself in a countdown, the distance to the preset when
  // counting up.
  int32_t d = t->mode == 0 ? t->value : (int32_t)t->preset - t->value;
  // Counting up without a preset, or with nothing left, has no end time, so nothing is written.
  // Past this line d is not negative and the unsigned casts keep its value.
  if (t->mode != 0 && (t->preset == 0 || d < 1)) return;
  awm_engine_t& e = awm_engine();
  struct timespec now {};
  e.svc->rtc(&now);
  uint64_t es = (uint64_t)now.tv_sec + (uint32_t)d / 100u;
  // The hundredths go into the nanoseconds and a full second is carried over. At 100.90 s with
  // 1234 left: 112 s and 1240000000 ns, which becomes 113 s and 240000000 ns.
  uint64_t ens = (uint64_t)now.tv_nsec + (uint64_t)((uint32_t)d % 100u) * 10000000u;
  es += ens / 1000000000u;
  ens %= 1000000000u;
  uint8_t* E = e.time_nv[t->inst];
  // Record layout, which restore must match: start time at 0, end time at 8, each as seconds and
  // nanoseconds, then value at 16, run at 18 and mode at 19.
  put32(E, (uint32_t)now.tv_sec);
  put32(E + 4, (uint32_t)now.tv_nsec);
  put32(E + 8, (uint32_t)es);
  put32(E + 12, (uint32_t)ens);
  E[16] = (uint8_t)t->value;
  E[17] = (uint8_t)(t->value >> 8);
  E[18] = t->run;
  E[19] = t->mode;
  if (e.svc->nvWrite(AWM_NV_TIME, t->inst, E, AWM_16_NV_LEN) <= 0)
    syslogx(AWM_ERR, "awm_0x16_time: could not write nv object (%d)", t->inst);
}

void restore(time_t16* t) {
  awm_engine_t& e = awm_engine();
  const uint8_t* E = e.time_nv[t->inst];
  struct timespec now {};
  e.svc->rtc(&now);
  uint8_t run = E[18], mode = E[19];
  if (run == 0) {
    // A value saved in the other mode is dropped, and the timer stays at 0.
    if (mode == t->mode) t->value = awm_rd16(E + 16);
    t->run = 0;
    return;
  }
  // Entry times as 64-bit nanosecond counts; a nanosecond word of a second or more is
  // not a saved time.
  uint32_t ssec = awm_rd32(E), sns = awm_rd32(E + 4), esec = awm_rd32(E + 8), ens = awm_rd32(E + 12);
  if (run != 1 || mode != t->mode || sns >= 1000000000u || ens >= 1000000000u) return;
  int64_t n = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
  int64_t s = (int64_t)ssec * 1000000000 + sns, end = (int64_t)esec * 1000000000 + ens;
  // A timer whose end has passed, or whose start lies ahead of the clock because that was set
  // back, is not resumed; it stays stopped at the 0 from ini.
  if (!(end > n && s <= n)) return;
  int64_t left = end - n;
  // Cut down to whole hundredths: 2.345 s left gives 200 + 34 = 234. Counting up to a preset of
  // 1000 then resumes at 766.
  int64_t rem = (left / 1000000000) * 100 + (left % 1000000000) / 10000000;
  if (rem > 65535) rem = 65535;
  if (t->mode == 0)
    t->value = (uint16_t)rem;
  else
    t->value = (uint16_t)(rem > t->preset ? 0 : t->preset - rem);
  t->run = 1;
}

}  // namespace

void* awm_0x16_time_ini(const uint8_t* ds, uint16_t, uint16_t* raster) {
  awm_engine_t& e = awm_engine();
  if (e.time_inst_cnt >= AWM_16_MAX) {
    syslogx(AWM_ERR, "awm_0x16_time_ini(): Configured more than the allowed instances of the time AWM (%d of max %d).",
            e.time_inst_cnt, AWM_16_MAX);
    return nullptr;
  }
  time_t16* t = new (std::nothrow) time_t16{};
  if (t == nullptr) return nullptr;
  t->ds = ds;
  float p = awm_rdf32(ds + AWM_16_PRESET);
  // Seconds to hundredths: 12.5 s gives 1250, while 700 s gives 70000 and is limited to 65535, the
  // most the 16-bit preset holds.
  uint32_t h = awm_out_integer((double)p * 100.0, AWM_U32, nullptr);
  if (h > 65535) {
    syslogx(AWM_ERR, "awm_0x16_time_ini: preset %f s above 655.35 s, limited", (double)p);
    h = 65535;
  }
  t->preset = (uint16_t)h;
  t->mode = ds[AWM_16_MODE];
  edgeSetup(ds + AWM_16_START, &t->start, ds[AWM_16_EDGES]);
  edgeSetup(ds + AWM_16_STOP, &t->stop, ds[AWM_16_EDGES + 1]);
  edgeSetup(ds + AWM_16_RESET, &t->reset, ds[AWM_16_EDGES + 2]);
  // Instances are numbered in the order of their ini calls, and this number selects the NV record.
  // The counter moves on only after the allocation has succeeded.
  t->inst = e.time_inst_cnt;
  uint8_t* E = e.time_nv[t->inst];
  if (e.svc->nvRead(AWM_NV_TIME, t->inst, E, AWM_16_NV_LEN) != (int)AWM_16_NV_LEN) {
    // An all-zero record reads back as a stopped countdown at 0.
    memset(E, 0, AWM_16_NV_LEN);
    e.svc->nvWrite(AWM_NV_TIME, t->inst, E, AWM_16_NV_LEN);
    syslogx(AWM_ERR, "awm_0x16_time_ini: repaired nv object (%d)", t->inst);
  }
  e.time_inst_cnt++;
  t->restorePending = 1;
  if (raster) *raster = 3;
  return t;
}

void awm_0x16_time_cyclicCall(void* inst, uint32_t) {
  time_t16* t = (time_t16*)inst;
  if (t == nullptr || !running()) return;
  // Done once, in the first cycle past the start gate and before the inputs are looked at, so an
  // edge in that cycle acts on the restored value.
  if (t->restorePending) {
    t->restorePending = 0;
    restore(t);
  }
  // The order is stop, reset, start, so start wins when they come together. A stop and a start in
  // one cycle continue from the present value, whereas a start alone on a running timer begins
  // anew.
  if (edgeSeen(&t->stop)) {
    t->run = 0;
    updateStartTime(t);
  }
  if (edgeSeen(&t->reset)) {
    t->value = t->mode == 0 ? t->preset : 0;
    updateStartTime(t);
  }
  if (edgeSeen(&t->start)) {
    if (t->mode == 0) {
      // A stopped timer with time left goes on from where it stood; a running or expired one is
      // loaded again.
      if (t->run || t->value == 0) t->value = t->preset;
    } else if (t->run || t->value >= t->preset) {
      t->value = 0;
    }
    t->run = 1;
    updateStartTime(t);
  }
  if (t->run) {
    if (t->mode == 0) {
      // The end is reported one cycle after the value reaches 0. A preset of 3 shows 2, 1, 0 from
      // the start cycle on, then the end.
      if (t->value == 0) {
        t->run = 0;
        t->endCnt = 5;
      } else {
        t->value--;
      }
    } else if (t->preset == 0 || t->value < t->preset) {
      // Without a preset there is no end; the count holds at 60000.
      if (t->value < 60000) t->value++;
    } else {
      t->run = 0;
      t->endCnt = 5;
    }
  }
  // An endCnt of 5 keeps the end output at 1 for five cycles, the one in which the timer ran out
  // included.
  if (t->endCnt == 0) {
    t->end = 0;
  } else {
    t->endCnt--;
    t->end = 1;
  }
}

void* awm_0x16_time_setupmeas(meas_addr_t addr, uint16_t, uintptr_t* valueAddr) {
  if (valueAddr) *valueAddr = awm_error_toggle_addr();
  vc_data_t* vc = awm_man_get_cfg(addr);
  time_t16* t = vc != nullptr ? (time_t16*)vc->instance : nullptr;
  uint32_t sc = addr & 0xFFu;
  if (sc > 1) {
    syslogx(AWM_ERR, "awm_0x16_time_setupmeas: invalid subchannel measurement request");
    return nullptr;
  }
  if (t != nullptr && valueAddr) *valueAddr = sc == 0 ? (uintptr_t)&t->value : (uintptr_t)&t->end;
  return nullptr;
}

uint8_t awm_0x16_time_shutdown(void* inst) {
  time_t16* t = (time_t16*)inst;
  if (t == nullptr) return 0;
  awm_logic_gw_stop(t->ds + AWM_16_START, &t->start.gw);
  awm_logic_gw_stop(t->ds + AWM_16_STOP, &t->stop.gw);
  awm_logic_gw_stop(t->ds + AWM_16_RESET, &t->reset.gw);
  delete t;
  return 1;
}

const awm_entry_t entry_0x16_time = {
    awm_0x16_time_ini,       [] { return (uint16_t)164; }, awm_0x16_time_cyclicCall,
    awm_0x16_time_setupmeas, awm_logic_meas_one,           awm_logic_latency_none,
    awm_logic_end_shared,    nullptr,                      nullptr,
    awm_0x16_time_shutdown,  nullptr};
