// Engine object, module table, dataset chain: validation at start, instantiation,
// stop and shutdown.
#include <cstring>

#include "modules/awm/awm_man.h"
#include "modules/awm/awm_priv.h"
#include "modules/awm/modules/vehicle/awm_fuelcons.h"
#include "modules/awm/modules/vehicle/awm_gps.h"
#include "modules/awm/modules/vehicle/awm_systemspeed.h"
#include "modules/awm/modules/input/awm_input.h"
#include "modules/awm/modules/logic/awm_logic.h"
#include "modules/lap/lap.h"
#include "modules/meas/seram.h"

namespace {

struct typeName_t {
  uint16_t type;
  const char* name;
};
// Kept separately from the module table: a new type needs an entry in both, otherwise
// awm_type_name gives null for it.
const typeName_t kNames[] = {
    {0x01, "sens_offs"}, {0x02, "curve"},      {0x03, "mpx"},         {0x05, "velocity"},  {0x06, "revolution"},
    {0x07, "systemspeed"}, {0x08, "lapfunc"},  {0x09, "pwmout"},      {0x0A, "fuelcons"},  {0x0B, "led"},
    {0x0C, "condeval"},  {0x0D, "condcomb"},   {0x0E, "gearlookup"},  {0x0F, "hysteresis"}, {0x10, "math"},
    {0x11, "condfunc"},  {0x12, "frequ"},      {0x13, "grpadj2"},     {0x14, "adjust"},    {0x15, "toggle"},
    {0x16, "time"},      {0x17, "gps"},        {0x100, "fir_filter"},
};

// Fills a sparse table by type code at compile time. Codes not assigned here, such as 0x04 or 0x18
// to 0xFF, stay null, and the users of the table test for that.
struct tabInit_t {
  const awm_entry_t* t[AWM_TAB_SIZE];
  constexpr tabInit_t() : t{} {
    t[0x01] = &entry_0x01_sens_offs;
    t[0x02] = &entry_0x02_curve;
    t[0x03] = &entry_0x03_mpx;
    t[0x05] = &entry_0x05_velocity;
    t[0x06] = &entry_0x06_revolution;
    t[0x07] = &entry_0x07_systemspeed;
    t[0x08] = &entry_0x08_lapfunc;
    t[0x09] = &entry_0x09_pwmout;
    t[0x0A] = &entry_0x0A_fuelcons;
    t[0x0B] = &entry_0x0B_led;
    t[0x0C] = &entry_0x0C_condeval;
    t[0x0D] = &entry_0x0D_condcomb;
    t[0x0E] = &entry_0x0E_gearlookup;
    t[0x0F] = &entry_0x0F_hysteresis;
    t[0x10] = &entry_0x10_math;
    t[0x11] = &entry_0x11_condfunc;
    t[0x12] = &entry_0x12_frequ;
    t[0x13] = &entry_0x13_grpadj2;
    t[0x14] = &entry_0x14_adjust;
    t[0x15] = &entry_0x15_toggle;
    t[0x16] = &entry_0x16_time;
    t[0x17] = &entry_0x17_gps;
    t[0x100] = &entry_fir_filter;
  }
};
constexpr tabInit_t kTab;

// The process's engine; made on first use (the first user may be any task).
std::atomic<awm_engine_t*> g_engine{nullptr};
// Serialises creating, replacing and discarding the engine. awm_engine() takes it only when no
// engine exists yet.
std::mutex g_engineMx;

// Disconnects the gateway client, then deletes the queue nodes and the engine. No task may still
// hold a reference from awm_engine(), as nothing counts the users.
void freeEngine(awm_engine_t* e) {
  if (e == nullptr) return;
  if (e->gw_client_h != nullptr && e->svc->gwDisconnect != nullptr) e->svc->gwDisconnect(e->gw_client_h);
  for (uint32_t r = 0; r < AWM_RASTERS; r++) {
    awm_sched_entry_t* n = e->head[r];
    while (n != nullptr) {
      // The link must be read before the node is deleted.
      awm_sched_entry_t* next = n->next;
      delete n;
      n = next;
    }
  }
  delete e;
}

}  // namespace

// The macros spell out all 258 indices: 25 groups of ten cover 0 to 249, the last eight follow
// singly. If AWM_TAB_SIZE grows, the list must grow too, or the new slots are silently null.
const awm_entry_t* const AWM_Tab[AWM_TAB_SIZE] = {
#define E(i) kTab.t[i]
#define E10(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7), E(i + 8), E(i + 9)
    E10(0),   E10(10),  E10(20),  E10(30),  E10(40),  E10(50),  E10(60),  E10(70),  E10(80),  E10(90),
    E10(100), E10(110), E10(120), E10(130), E10(140), E10(150), E10(160), E10(170), E10(180), E10(190),
    E10(200), E10(210), E10(220), E10(230), E10(240), E(250),   E(251),   E(252),   E(253),   E(254),
    E(255),   E(256),   E(257),
#undef E10
#undef E
};

// The 0 for an unknown type is below the minimum dataset length, so awm_ds_frame refuses such a
// type.
uint16_t awm_type_cfg_len(uint16_t type) {
  if (type >= AWM_TAB_SIZE || AWM_Tab[type] == nullptr || AWM_Tab[type]->getCfgLen == nullptr) return 0;
  return AWM_Tab[type]->getCfgLen();
}

const char* awm_type_name(uint16_t type) {
  for (const typeName_t& n : kNames)
    if (n.type == type) return n.name;
  return nullptr;
}


// ------------------------------------------------------------------ engine object
namespace {
awm_engine_t* makeEngine(const awm_services_t* svc) {
  // The parentheses matter: they zero the whole object, including queue heads, VC table and
  // counters, before the fields below are set.
  awm_engine_t* e = new awm_engine_t();
  e->svc = svc ? svc : &awm_default_services;
  // The engine gets its own copy of the table, so an entry can be replaced for one engine without
  // touching AWM_Tab.
  for (uint32_t i = 0; i < AWM_TAB_SIZE; i++) e->tab[i] = AWM_Tab[i];
  e->hwtFirstCall = true;
  return e;
}
}  // namespace

// The pointer is null while the old engine is freed; a task calling awm_engine() in that window
// waits for the mutex and then gets the new engine, not a default one.
awm_engine_t* awm_engine_restart(const awm_services_t* svc) {
  std::lock_guard<std::mutex> lk(g_engineMx);
  freeEngine(g_engine.exchange(nullptr));
  awm_engine_t* e = makeEngine(svc);
  g_engine.store(e, std::memory_order_release);
  return e;
}

void awm_engine_discard(void) {
  std::lock_guard<std::mutex> lk(g_engineMx);
  freeEngine(g_engine.exchange(nullptr));
}

// Double-checked creation: the acquire load pairs with the release store, so a non-null pointer
// implies a fully built engine. The second load, under the mutex, prevents two tasks from each
// making one.
awm_engine_t& awm_engine(void) {
  awm_engine_t* e = g_engine.load(std::memory_order_acquire);
  if (e != nullptr) return *e;
  std::lock_guard<std::mutex> lk(g_engineMx);
  e = g_engine.load(std::memory_order_relaxed);
  if (e == nullptr) {
    e = makeEngine(nullptr);
    g_engine.store(e, std::memory_order_release);
  }
  return *e;
}

// ------------------------------------------------------------------ validation
int awm_man_validate(const uint8_t* chain, uint32_t len, const awm_entry_t* const* tab, uint32_t* count) {
  // p is the byte offset of the current dataset and i its index. *count is cleared first, so it
  // stays 0 on a failure. A chain that does not start with a tag is valid and empty.
  uint32_t p = 0, i = 0;
  if (count) *count = 0;
  for (;;) {
    // No room for a tag: the chain ends with the parameter.
    if (p + 2 > len || awm_rd16(chain + p) != AWM_TAG) break;
    // The footer is read only inside the parameter and inside a dataset of at least
    // header and footer; a length field that says otherwise fails as a missing footer.
    uint32_t dlen = p + 4 <= len ? awm_rd16(chain + p + 2) : 0;
    if (dlen < AWM_MIN_DATASET_LEN || p + dlen > len || awm_rd16(chain + p + dlen - 2) != AWM_FOOTER) {
      syslogx(AWM_ERR, "awm_man_ini: footer tag not found");
      return 0;
    }
    uint16_t type = awm_rd16(chain + p + 4);
    // Must come before the table access below, since the type is an arbitrary 16-bit value from
    // the dataset.
    if (type >= AWM_TAB_SIZE) {
      syslogx(AWM_ERR, "awm_man_ini: invalid AWM_Tab[] index!");
      return 0;
    }
    const awm_entry_t* ent = tab[type];
    if (ent == nullptr || ent->getCfgLen == nullptr) {
      syslogx(AWM_ERR, "awm_man_ini: AWM has no getCfgLen function");
      return 0;
    }
    uint16_t want = ent->getCfgLen();
    if (want != dlen) {
      syslogx(AWM_ERR, "awm_man_ini: type %X - invalid dataset len %d != %d", type, want, (int)dlen);
      return 0;
    }
    // Tested before counting, so exactly 256 datasets pass and a 257th fails; awm_man_ini relies
    // on this when it indexes vc_data_tab.
    if (i >= AWM_VC_MAX) {
      syslogx(AWM_ERR, "awm_man_ini: dataset too large (>%u)", AWM_VC_MAX);
      return 0;
    }
    // The step is at least 42 bytes after the length check, so the loop must end.
    p += dlen;
    i++;
  }
  if (count) *count = i;
  return 1;
}

// ------------------------------------------------------------------ start
int awm_man_ini(void) {
  // Starts the engine. Hardware set-up and the reset of the scheduler state happen even when the
  // chain proves invalid; in that case no gateway connection and no instance is made.
  awm_engine_t& e = awm_engine();
  awm_man_hwt_ini();
  e.error_timer = 0;
  e.stop.store(0);
  e.error_toggle = 0;
  awm_sched_common_ini();
  const uint8_t* chain = (const uint8_t*)seramDataPage.CfgMat_VC_config;
  uint32_t n = 0;
  if (!awm_man_validate(chain, AWM_CHAIN_BYTES, e.tab, &n)) return 0;
  // The connection must exist before the modules are instantiated, because awm_man_setup_gw_meas
  // does nothing while the client handle is null.
  e.gw_client_h = e.svc->gwConnect(&awm_man_callbacks);
  syslogx(AWM_INFO, "awm_man_ini: Dataset valid, starting awm...");
  uint32_t p = 0;
  for (uint32_t i = 0; i < n; i++) {
    vc_data_t& vc = e.vc_data_tab[i];
    vc = vc_data_t{};
    // Points into the calibration page instead of copying, so modules that read their fields
    // through it see online changes. It is set even if no instance results, which is what makes
    // the VC exist.
    vc.dataset = chain + p;
    vc.instance = awm_man_AWM_ini(chain + p, (uint16_t)i, &vc.queueEntry);
    p += awm_rd16(chain + p + 2);
  }
  // Runs last, when every VC of the chain has been entered in the table.
  awm_man_load_adj_data();
  return 1;
}

// Creates the instance for one dataset and queues its cyclic step. A null result also covers types
// without an ini operation, so it is not necessarily an error.
void* awm_man_AWM_ini(const uint8_t* dataset, uint16_t vc, awm_sched_entry_t** queueEntry) {
  if (queueEntry) *queueEntry = nullptr;
  if (dataset == nullptr) return nullptr;
  awm_engine_t& e = awm_engine();
  uint16_t type = awm_rd16(dataset + 4);
  if (type >= AWM_TAB_SIZE) {
    syslogx(AWM_ERR, "awm_man_AWM_ini: invalid AWM_Tab[] index!");
    return nullptr;
  }
  const awm_entry_t* ent = e.tab[type];
  // Codes from 0x18 up get no instance here, so a FIR dataset (0x100) in the chain passes
  // validation but is not started by this function.
  if (type >= 0x18 || ent == nullptr || ent->ini == nullptr) return nullptr;
  // Raster 3 is the default; the type's ini may overwrite it before the step is queued.
  uint16_t raster = 3;
  void* inst = ent->ini(dataset, vc, &raster);
  if (inst != nullptr && ent->cyclicCall != nullptr) {
    awm_sched_entry_t* node = awm_sched_queue_head(ent->cyclicCall, inst, raster);
    if (queueEntry) *queueEntry = node;
  }
  return inst;
}

// The VC index is bits 8 to 17 of the address: 0x7C0500 gives VC 5. The field can hold up to 1023,
// so the range check in the callee is needed.
vc_data_t* awm_man_get_cfg(meas_addr_t addr) { return awm_man_get_cfg_by_chan((uint16_t)((addr >> 8) & 0x3FFu)); }

// Any index below 256 gives a pointer, even for a VC that does not exist; callers must test its
// dataset for null.
vc_data_t* awm_man_get_cfg_by_chan(uint16_t vc) {
  if (vc >= AWM_VC_MAX) return nullptr;
  return &awm_engine().vc_data_tab[vc];
}

// ------------------------------------------------------------------ stop and shutdown
void awm_man_stop(void) { awm_engine().stop.store(1, std::memory_order_relaxed); }

// Returns 1 only if the type's shutdown reports success. A type without that operation returns 0
// and keeps its cyclic step queued.
int awm_man_AWM_shutdown(uint16_t vc) {
  vc_data_t* d = awm_man_get_cfg_by_chan(vc);
  if (d == nullptr || d->dataset == nullptr) return 0;
  awm_engine_t& e = awm_engine();
  uint16_t type = awm_rd16(d->dataset + 4);
  if (type >= AWM_TAB_SIZE) {
    syslogx(AWM_ERR, "awm_man_AWM_shutdown: invalid AWM_Tab[] index!");
    return 0;
  }
  const awm_entry_t* ent = e.tab[type];
  if (ent == nullptr || ent->shutdown == nullptr) return 0;
  // The step leaves its queue before the instance is shut down; in the other order it could still
  // run on an instance already torn down.
  awm_sched_unqueue(d->queueEntry);
  d->queueEntry = nullptr;
  return ent->shutdown(d->instance) != 0 ? 1 : 0;
}

// Raises the stop flag, which only awm_man_ini lowers again, then shuts down each existing VC.
// Returns 1 if at least one succeeded.
int awm_man_shutdown(void) {
  awm_engine_t& e = awm_engine();
  e.stop.store(1, std::memory_order_relaxed);
  int any = 0;
  for (uint32_t i = 0; i < AWM_VC_MAX; i++) {
    vc_data_t& d = e.vc_data_tab[i];
    if (d.dataset == nullptr) continue;
    if (awm_man_AWM_shutdown((uint16_t)i)) {
      // Clearing the slot makes the VC nonexistent, so a second shutdown skips it. VCs whose
      // shutdown gave 0 keep their slot.
      d = vc_data_t{};
      any = 1;
    }
  }
  return any;
}

// This and the three functions below advance the same counter, so each returns the number of calls
// made to all four since the engine was created.
int test1(void) { return (int)++awm_engine().cnt_awm_ini; }
int test2(void) { return (int)++awm_engine().cnt_awm_ini; }
int test3(void) { return (int)++awm_engine().cnt_awm_ini; }
int test4(void) { return (int)++awm_engine().cnt_awm_ini; }
