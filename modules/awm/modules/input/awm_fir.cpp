// FIR filter stages (type 0x100): a stage list per raster, stage set-up with its source
// chain, the step of the sampler, the decimating filters and the copy stages, and the
// end that lowers every stage down the chain once.
#include <new>

#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/input/awm_input.h"

namespace {

// Stage parameters of a channel kind and raster: source raster, taps (0 sampler, 55,
// 115, 47, 1 copy), centre delay g in source samples, latency in own cycles.
struct firParam_t {
  uint8_t src;
  uint8_t taps;
  // The filter step needs g to be at least M - 1, or its window would reach past the newest source
  // sample. In the rows below g is M or more, for example 28 for 55 taps (M = 28).
  uint8_t g;
  uint8_t latency;
};
enum { SAMPLER = 0, COPY = 1 };
// Rows: kind A (analog, LVDT), B (frequency, quad sensor), C (differential), D (high speed).
const firParam_t kParams[4][10] = {
    {{0, SAMPLER, 0, 21}, {0, 55, 29, 25}, {0, 115, 59, 16}, {2, 55, 28, 22}, {3, 55, 28, 25},
     {3, 115, 58, 16}, {5, 47, 24, 20}, {6, COPY, 0, 10}, {6, COPY, 0, 4}, {6, COPY, 0, 2}},
    {{0, SAMPLER, 0, 0}, {0, 55, 30, 15}, {0, 115, 60, 12}, {2, 55, 30, 21}, {3, 55, 29, 25},
     {3, 115, 59, 16}, {5, 47, 24, 20}, {6, COPY, 0, 10}, {6, COPY, 0, 4}, {6, COPY, 0, 2}},
    {{0, SAMPLER, 0, 15}, {0, 55, 29, 22}, {0, 115, 60, 15}, {2, 55, 29, 22}, {3, 55, 28, 25},
     {3, 115, 58, 16}, {5, 47, 24, 20}, {6, COPY, 0, 10}, {6, COPY, 0, 4}, {6, COPY, 0, 2}},
    {{0, SAMPLER, 0, 25}, {0, 55, 29, 27}, {0, 115, 60, 17}, {2, 47, 27, 22}, {3, 55, 30, 26},
     {3, 115, 58, 16}, {5, 47, 24, 20}, {6, COPY, 0, 10}, {6, COPY, 0, 4}, {6, COPY, 0, 2}},
};

// Maps the high byte of a board channel id to a row of kParams. The -1 for a kind without a row
// makes the set-up refuse the stage.
int kindRow(uint8_t kind) {
  switch (kind) {
    case 0x01:
    case 0x06:
      return 0;
    case 0x02:
    case 0x07:
    case 0x08:
    case 0x09:
      return 1;
    case 0x05:
      return 2;
    case 0x0A:
      return 3;
    default:
      return -1;
  }
}

// The stage lists, one per raster index, of the engine they were made in.
struct node_t {
  uint32_t key;
  node_t* next;
  awm_fir_stage_t* stage;
};
node_t* g_list[AWM_RASTERS];
awm_engine_t* g_owner = nullptr;

// Has to run before a list is searched or changed, since find, listIt and unlist use the heads as
// they are. It compares engine addresses, so it resets only on a change; awm_fir_filter_ini resets
// in every case.
void ownerCheck(void) {
  // A new engine starts with empty lists (the old engine's stages went with it).
  awm_engine_t* e = &awm_engine();
  if (e == g_owner) return;
  for (node_t*& h : g_list) h = nullptr;
  g_owner = e;
}

// Compares the top byte and the 10-bit VC number and leaves out the sub-channel in the low byte,
// so 0x01000500 and 0x01000502 find the same stage.
bool sameVc(uint32_t a, uint32_t b) { return (a >> 24) == (b >> 24) && ((a >> 8) & 0x3FFu) == ((b >> 8) & 0x3FFu); }

node_t* find(meas_addr_t addr, uint16_t raster) {
  for (node_t* n = g_list[raster]; n != nullptr; n = n->next)
    if (sameVc(n->key, addr)) return n;
  return nullptr;
}

// Appends at the end of the raster's list. On false the set-up goes on with a working stage that
// find cannot see, so later set-ups cannot share it.
bool listIt(awm_fir_stage_t* st) {
  node_t* n = new (std::nothrow) node_t{st->key.addr, nullptr, st};
  if (n == nullptr) return false;
  node_t** p = &g_list[st->key.raster];
  while (*p != nullptr) p = &(*p)->next;
  *p = n;
  return true;
}

// Walks the links themselves, so the head needs no special case. A stage that is not listed
// changes nothing; the stage itself is not freed here.
void unlist(awm_fir_stage_t* st) {
  uint16_t r = st->key.raster;
  for (node_t** p = &g_list[r]; *p != nullptr; p = &(*p)->next)
    if ((*p)->stage == st) {
      node_t* n = *p;
      *p = n->next;
      delete n;
      return;
    }
}

// Frees memory only: the list node and the link on the source are the caller's to release first,
// as unlist still reads the stage's key.
void freeStage(awm_fir_stage_t* st) {
  delete[] st->ring;
  delete st;
}

// The filters are symmetric, so each table holds the first half and the centre tap only: 55 taps
// give 28 coefficients, 115 give 58, 47 give 24.
const float* tapsOf(uint8_t taps) {
  return taps == 55 ? fir64d28_coeffs : taps == 115 ? fir128d58_coeffs : taps == 47 ? fir64d24_coeffs : nullptr;
}

}  // namespace

int awm_fir_filter_ini(void) {
  for (node_t*& h : g_list) h = nullptr;
  g_owner = &awm_engine();
  return 0;
}

awm_fir_stage_t* awm_fir_find(meas_addr_t addr, uint16_t raster) {
  if (raster >= AWM_RASTERS) return nullptr;
  ownerCheck();
  node_t* n = find(addr, raster);
  return n ? n->stage : nullptr;
}

// Shares the stage of this VC and raster if there is one, otherwise builds it and starts its
// source stage through the manager. Each failure after listing takes the stage off the list before
// its memory goes.
void* awm_fir_filter_setupmeas(meas_addr_t addr, uint16_t raster, uintptr_t* valueAddr) {
  if (raster >= AWM_RASTERS) {
    syslogx(AWM_ERR, "awm_fir_filter_setupmeas: invalid raster index %u", raster);
    return nullptr;
  }
  ownerCheck();
  if (node_t* n = find(addr, raster)) {
    awm_fir_stage_t* st = n->stage;
    if (st->links == 0) syslogx(AWM_ERR, "awm_fir_filter_setupmeas: link_counter error@raster %u", raster);
    st->links++;
    // One more user here is one more user of each stage below, because every end lowers the whole
    // chain. For raster 5 the call recurses through 3 and 2 to 0, where src is null and it stops.
    if (st->src != nullptr) {
      uintptr_t dummy = 0;
      if (awm_fir_filter_setupmeas(addr, st->srcRaster, &dummy) == nullptr)
        syslogx(AWM_ERR, "awm_fir_filter_setupmeas: incremental link count increase failed, raster %d ", raster);
    }
    // The block begins with its output float, so a user may read this address as a plain float,
    // while a filter or copy stage reads it as the whole block.
    if (valueAddr) *valueAddr = (uintptr_t)&st->block;
    return st;
  }
  awm_fir_stage_t* st = new (std::nothrow) awm_fir_stage_t{};
  if (st == nullptr) return nullptr;
  st->key = awm_fir_key_t{addr, raster};
  st->links = 1;
  st->chan = awm_man_get_adc_chan((uint16_t)((addr >> 8) & 0x3FFu));
  uint8_t taps = COPY;
  // Higher rasters have no parameter row: they keep the zeros of the fresh stage, with no ring, no
  // source and latency 0.
  if (raster < 10) {
    int row = kindRow((uint8_t)(st->chan >> 8));
    if (row < 0) {
      syslogx(AWM_ERR, "awm_fir_filter_setupmeas(): wrong input channel for fir filter!");
      delete st;
      return nullptr;
    }
    const firParam_t& p = kParams[row][raster];
    taps = p.taps;
    st->srcRaster = p.src;
    st->centre = p.g;
    st->latency = p.latency;
    // M counts the coefficients including the centre, so 55 taps give (55 + 1) / 2 = 28. Sampler
    // and copy stages get 0.
    st->half = (uint16_t)(taps > COPY ? (taps + 1) / 2 : 0);
    st->coeffs = tapsOf(taps);
    st->len = raster <= 6 ? AWM_FIR_RING : 0;
  }
  bool listed = listIt(st);
  if (!listed) syslogx(AWM_ERR, "awm_fir_filter_setupmeas: mem alloc failed@raster %u", raster);
  if (st->len != 0) {
    st->ring = new (std::nothrow) float[st->len]();
    if (st->ring == nullptr) {
      syslogx(AWM_ERR, "awm_fir_filter_setupmeas: fifo alloc error, raster %u, len %u ", raster, st->len);
      if (listed) unlist(st);
      delete st;
      return nullptr;
    }
  }
  st->block.ring = st->ring;
  st->block.len = st->len;
  // rasters 0 to 6 sample or filter into the ring, 7 to 9 copy, 10 to 12 do nothing
  st->kind = raster == 0 ? AWM_FIR_SAMPLER : raster <= 6 ? AWM_FIR_CONV : raster <= 9 ? AWM_FIR_COPY
             : raster < 13 ? AWM_FIR_IDLE : AWM_FIR_NONE;
  if (raster == 0) st->board = awm_board_chan(st->chan);
  if (raster >= 1 && raster < 10) {
    uintptr_t out = 0;
    awm_meas_handle_t* h = awm_man_AWM_start(addr, st->srcRaster, AWM_TYPE_FIR, &out);
    if (h == nullptr || h->instance == nullptr || out == 0) {
      // Without its source the stage would read nothing valid: undone, no stage.
      syslogx(AWM_ERR, "awm_fir_filter_setupmeas: source stage failed, raster %u", raster);
      if (listed) unlist(st);
      freeStage(st);
      return nullptr;
    }
    st->src = h;
    st->srcBlock = (const awm_fir_out_t*)out;
  }
  if (valueAddr) *valueAddr = (uintptr_t)&st->block;
  return st;
}

namespace {

// Until the ring has been written once, its unwritten slots hold the newest value.
__attribute__((noinline)) void primeRing(awm_fir_stage_t* st, float v) {
  // fill counts the writes so far and equals the slot just written during the first pass. The
  // first write fills all 256 slots, the second slots 1 to 255, and so on, so a filter looking
  // back beyond the start sees a plausible level and not zeros.
  for (uint32_t k = st->fill; k < st->len; k++) st->ring[k] = v;
  st->fill++;
}

}  // namespace

uint8_t awm_fir_filter_meas(void* p, uint32_t) {
  awm_fir_stage_t* st = (awm_fir_stage_t*)p;
  if (st == nullptr) return 0;
  float v;
  switch (st->kind) {
    case AWM_FIR_SAMPLER:
      v = awm_board_filt(st->board);
      break;
    case AWM_FIR_CONV: {
      const float* R = st->srcBlock->ring;
      const float* c = st->coeffs;
      // With s = 100, g = 29 and M = 28, i starts at slot 44 and j at 98; they move towards the
      // centre, slot 71, and cover 55 samples. The mask handles the wrap of the unsigned
      // differences, s = 10 giving i = 210, which holds only while the ring length is a power of
      // two.
      uint32_t s = st->srcBlock->last, M = st->half, g = st->centre;
      uint32_t i = (s - (g + M - 1)) & (AWM_FIR_RING - 1);
      uint32_t j = (s - (g - M + 1)) & (AWM_FIR_RING - 1);
      float sum = 0.0f;
      // Each coefficient serves the two samples at equal distance from the centre. The loop stops
      // one short of M because the centre sample has no partner and is added once below.
      for (uint32_t k = 0; k + 1 < M; k++) {
        sum += c[k] * (R[i] + R[j]);
        i = (i + 1) & (AWM_FIR_RING - 1);
        j = (j - 1) & (AWM_FIR_RING - 1);
      }
      sum += c[M - 1] * R[(s - g) & (AWM_FIR_RING - 1)];
      v = sum;
      break;
    }
    case AWM_FIR_COPY:
      // A copy stage has no ring, so it must leave before the ring write below.
      st->block.out = st->srcBlock->out;
      return 1;
    case AWM_FIR_IDLE:
      return 1;
    default:
      return 0;
  }
  // Samplers and filters keep a ring of AWM_FIR_RING values.
  const uint32_t w = st->write;
  st->ring[w] = v;
  st->block.out = v;
  // Slower stages take this index as their newest sample, so it names the slot just written, not
  // the next one.
  st->block.last = (uint16_t)w;
  if (__builtin_expect(st->fill < AWM_FIR_RING, 0)) primeRing(st, v);
  st->write = (uint16_t)((w + 1) & (AWM_FIR_RING - 1));
  return 1;
}

uint16_t awm_fir_filter_getLatency(void* p) { return p ? ((awm_fir_stage_t*)p)->latency : 0; }

// Returns 1 only when the last user has gone and the stage is deleted; after that the pointer is
// invalid. While links remain it returns 0 and the stage keeps running.
uint8_t awm_fir_filter_shutdownMeasure(void* p) {
  awm_fir_stage_t* st = (awm_fir_stage_t*)p;
  if (st == nullptr) return 0;
  if (st->links > 0) st->links--;
  // Lowered on every call, also when this stage stays, to match the link the set-up added to the
  // source for each user. The handle is dropped only once the source reports its own end.
  if (st->src != nullptr && awm_man_AWM_shutdownMeasure((uintptr_t)st->src) == 1) st->src = nullptr;
  if (st->links != 0) return 0;
  uint16_t r = st->key.raster;
  ownerCheck();
  // These checks only log. The stage is freed in either case, and unlist does nothing if the entry
  // is absent.
  if (g_list[r] == nullptr)
    syslogx(AWM_ERR, "awm_fir_filter_shutdownMeasure: unplausible  fir_filter_llist entry, raster %d ", r);
  else if (find(st->key.addr, r) == nullptr || find(st->key.addr, r)->stage != st)
    syslogx(AWM_ERR, "awm_fir_filter_shutdownMeasure: search  fir_filter_llist entry failed, raster %d ", r);
  unlist(st);
  freeStage(st);
  return 1;
}

uint32_t awm_fir_filter_link_count(awm_meas_handle_t* h) {
  if (h == nullptr || h->instance == nullptr) {
    syslogx(AWM_ERR, "awm_fir_filter_link_count: handle NULL ");
    return 0;
  }
  return ((awm_fir_stage_t*)h->instance)->links;
}

uint8_t awm_fir_filter_get_pid(awm_meas_handle_t* h) {
  if (h == nullptr || h->instance == nullptr) {
    syslogx(AWM_ERR, "awm_fir_filter_get_pid: handle NULL ");
    return 0;
  }
  return (uint8_t)(((awm_fir_stage_t*)h->instance)->key.addr >> 24);
}

// 65535 lies outside the 10-bit VC range, so a caller can tell a missing handle from a real VC.
uint16_t awm_fir_filter_get_VC_NUM(awm_meas_handle_t* h) {
  if (h == nullptr || h->instance == nullptr) {
    syslogx(AWM_ERR, "awm_fir_filter_get_VC_NUM: handle NULL ");
    return 65535;
  }
  return (uint16_t)((((awm_fir_stage_t*)h->instance)->key.addr >> 8) & 0x3FFu);
}

uint16_t awm_fir_filter_get_raster(awm_meas_handle_t* h) {
  if (h == nullptr || h->instance == nullptr) {
    syslogx(AWM_ERR, "awm_fir_filter_get_raster: handle NULL ");
    return 20;
  }
  return ((awm_fir_stage_t*)h->instance)->key.raster;
}

// The stages keep no module instance: the first function gives null, and all state travels in the
// stage pointer the set-up returns.
const awm_entry_t entry_fir_filter = {
    [](const uint8_t*, uint16_t, uint16_t*) -> void* { return nullptr; },
    nullptr,
    nullptr,
    awm_fir_filter_setupmeas,
    awm_fir_filter_meas,
    awm_fir_filter_getLatency,
    awm_fir_filter_shutdownMeasure,
    nullptr,
    nullptr,
    [](void*) -> uint8_t { return 1; },
    nullptr};
