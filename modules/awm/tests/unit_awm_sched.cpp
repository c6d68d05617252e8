// Raster queues and measurement by address, with a probe module type.
#include "modules/awm/tests/awm_test.h"

using namespace awmtest;

namespace {

// Event log shared by the probe callbacks: cyclic and measurement steps append one string each in
// the order they run, so a test can compare a whole raster walk at once. started() clears it;
// within a test it has to be cleared between walks, or the earlier events stay in front.
std::vector<std::string> g_ev;
// Only the element addresses matter: probeIni hands out &g_inst[vc] as the instance, and
// probeCyclic gets the number back by pointer subtraction. A pointer from outside this array would
// make that subtraction undefined.
int g_inst[256];
// Allocated by probeSetup and deleted by probeEnd. The value address given to the caller points
// into this object, so it must not be read after the measurement is shut down.
struct ProbeMeas {
  uint32_t addr;
  uint32_t value;
};
int g_setups = 0;

void* probeIni(const uint8_t*, uint16_t vc, uint16_t*) { return &g_inst[vc]; }
void probeCyclic(void* inst, uint32_t t) { g_ev.push_back(fmt("cyclic %d @%u", (int)((int*)inst - g_inst), t)); }
// Counts its calls so that a test can tell an address refused by the manager from one that reached
// the module type.
void* probeSetup(meas_addr_t a, uint16_t, uintptr_t* value) {
  g_setups++;
  ProbeMeas* m = new ProbeMeas{a, 0x55};
  *value = (uintptr_t)&m->value;
  return m;
}
uint8_t probeMeas(void* m, uint32_t) {
  g_ev.push_back(fmt("meas 0x%X", ((ProbeMeas*)m)->addr));
  return 1;
}
uint16_t probeLatency(void* m) { return m ? 0x10007 : 0; }  // cut to 16 bits
uint8_t probeEnd(void* m) {
  delete (ProbeMeas*)m;
  return 1;
}
// The initialisers are positional and must follow the member order of awm_entry_t.
const awm_entry_t kProbe = {probeIni, [] { return (uint16_t)152; }, probeCyclic, probeSetup, probeMeas, probeLatency,
                            probeEnd, nullptr, nullptr, nullptr, nullptr};

// Nothing is masked here: vcAddr(1, 4) gives 0x7C0000 + 0x100 + 4 = 0x7C0104, but a vc above 255
// would spill into the bits above its byte.
constexpr uint32_t vcAddr(uint32_t vc, uint32_t sub) { return (0x1Fu << 18) | (vc << 8) | sub; }

// Puts the probe into table slot 0x0C before awm_man_ini(), because the datasets of that type get
// their instances and cyclic steps there. With datasets = 0 the engine runs with empty queues,
// which the tests on single nodes rely on.
awm_engine_t& started(int datasets) {
  awm_engine_t& e = freshEngine();
  e.tab[0x0C] = &kProbe;
  g_ev.clear();
  g_setups = 0;
  Chain c;
  for (int i = 0; i < datasets; i++) c.add(0x0C);
  EXPECT_EQ(awm_man_ini(), 1);
  return e;
}

// Dataset steps sit in raster 3 with the last one at the head, so three datasets run as 2, 1, 0.
// Measurements are appended at the tail and therefore run after the cyclic steps of the same walk.
TEST(Queues, CyclicStepsInDescendingVcThenMeasurementsInStartOrder) {
  started(3);
  uintptr_t v1 = 0, v2 = 0;
  uintptr_t h1 = awm_man_AWM_setupMeasure(vcAddr(1, 4), 3, &v1);
  uintptr_t h2 = awm_man_AWM_setupMeasure(vcAddr(0, 2), 3, &v2);
  ASSERT_NE(h1, 0u);
  ASSERT_NE(h2, 0u);
  awm_sched_call(3, 77);
  EXPECT_EQ(g_ev, (std::vector<std::string>{"cyclic 2 @77", "cyclic 1 @77", "cyclic 0 @77", "meas 0x7C0104",
                                            "meas 0x7C0002"}));
  g_ev.clear();
  awm_sched_call(2, 78);  // another raster's queue is empty
  EXPECT_TRUE(g_ev.empty());
  // A walk after a change runs the queue as it is now.
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h1), 1);
  awm_sched_call(3, 79);
  EXPECT_EQ(g_ev, (std::vector<std::string>{"cyclic 2 @79", "cyclic 1 @79", "cyclic 0 @79", "meas 0x7C0002"}));
  g_ev.clear();
  uintptr_t v3 = 0;
  // VC 2 is the highest channel, yet its measurement runs behind the one on VC 0: the order of
  // starting counts, not the channel number.
  uintptr_t h3 = awm_man_AWM_setupMeasure(vcAddr(2, 1), 3, &v3);
  ASSERT_NE(h3, 0u);
  awm_sched_call(3, 80);
  EXPECT_EQ(g_ev, (std::vector<std::string>{"cyclic 2 @80", "cyclic 1 @80", "cyclic 0 @80", "meas 0x7C0002",
                                            "meas 0x7C0201"}));
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h2), 1);
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h3), 1);
}

TEST(Queues, RemovingNodesKeepsHeadAndTail) {
  awm_engine_t& e = started(0);
  awm_sched_entry_t* only = awm_sched_queue_head(probeCyclic, &g_inst[0], 5);
  EXPECT_EQ(e.head[5], only);
  EXPECT_EQ(e.tail[5], only);
  // The only node is head and tail at once, so removing it has to clear both ends.
  awm_sched_unqueue(only);
  EXPECT_EQ(e.head[5], nullptr);
  EXPECT_EQ(e.tail[5], nullptr);

  // Builds a, b, c, then takes away the head, the tail and the last node. Each removal must also
  // cut the neighbour's link, or b would still point to a removed node.
  awm_sched_entry_t* a = awm_sched_queue_head(probeCyclic, &g_inst[1], 5);
  awm_sched_entry_t* b = awm_sched_queue_tail(probeMeas, nullptr, nullptr, 5);
  awm_sched_entry_t* c = awm_sched_queue_tail(probeMeas, nullptr, nullptr, 5);
  awm_sched_unqueue(a);
  EXPECT_EQ(e.head[5], b);
  EXPECT_EQ(b->prev, nullptr);
  awm_sched_unqueue(c);
  EXPECT_EQ(e.tail[5], b);
  EXPECT_EQ(b->next, nullptr);
  awm_sched_unqueue(b);
  // A null node is accepted and changes nothing.
  awm_sched_unqueue(nullptr);
  EXPECT_EQ(e.head[5], nullptr);
}

TEST(Queues, NothingRunsAfterStop) {
  awm_engine_t& e = started(2);
  // Adds a step in raster 0 to the two dataset steps in raster 3, so that more than one raster has
  // something to run when the engine stops.
  awm_sched_queue_head(probeCyclic, &g_inst[9], 0);
  awm_man_stop();
  for (uint32_t r = 0; r < 10; r++) awm_sched_call(r, 1);
  EXPECT_TRUE(g_ev.empty());
  EXPECT_NE(e.head[0], nullptr);  // the nodes stay
}

// Valid indices are 0 to 19, so 20 is the first one refused; 0xFFFF and 0xFFFFFFFF cover the
// largest values of the narrower and wider arguments.
TEST(Queues, RasterIndexOutsideTheTwentyQueuesIsRefused) {
  awm_engine_t& e = started(1);
  EXPECT_EQ(awm_sched_queue_head(probeCyclic, &g_inst[0], 20), nullptr);
  EXPECT_EQ(awm_sched_queue_tail(probeMeas, nullptr, nullptr, 0xFFFF), nullptr);
  awm_sched_call(20, 1);
  awm_sched_call(0xFFFFFFFFu, 1);
  EXPECT_TRUE(g_ev.empty());
  auto r = logs();
  EXPECT_TRUE(hasLog(r, "awm_sched_queue_head: invalid raster index 20", 0x93)) << dump(r);
  EXPECT_TRUE(hasLog(r, "awm_sched_call: invalid raster index 20", 0x93)) << dump(r);
  // A measurement in such a raster gets its value address but no step.
  uintptr_t v = 0;
  uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(0, 0), 25, &v);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(((awm_meas_handle_t*)h)->node, nullptr);
  // Shutdown has to succeed although the handle has no queue node.
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h), 1);
  // Raster 3 is left out because it holds the cyclic step of the one dataset. The others must be
  // empty, which shows that no refused index ended up in another queue.
  for (uint32_t i = 0; i < AWM_RASTERS; i++)
    if (i != 3) {
      EXPECT_EQ(e.head[i], nullptr) << i;
    }
}

TEST(Queues, FirStageSearch) {
  awm_engine_t& e = started(0);
  EXPECT_EQ(awm_sched_check_filter_in_queue(0, 3, probeMeas), nullptr);
  EXPECT_TRUE(hasLog(logs(), "awm_sched_check_in_queue: invalid instance handle for AWM sched ", 0x93));
  // A stage argument begins with its address and raster; the sub-channel is not compared.
  awm_fir_key_t key{0x22000000u | vcAddr(4, 1), 3};
  // The search returns this handle, the third argument of the queued step, and not the queue node.
  awm_meas_handle_t h{};
  awm_sched_entry_t* n = awm_sched_queue_tail(probeMeas, &key, &h, 3);
  EXPECT_EQ(awm_sched_check_filter_in_queue(0x22000000u | vcAddr(4, 9), 3, probeMeas), &h);
  EXPECT_EQ(awm_sched_check_filter_in_queue(vcAddr(4, 1), 3, probeMeas), nullptr);  // other PID
  EXPECT_EQ(awm_sched_check_filter_in_queue(0x22000000u | vcAddr(5, 1), 3, probeMeas), nullptr);
  EXPECT_EQ(awm_sched_check_filter_in_queue(0x22000000u | vcAddr(4, 1), 3, nullptr), nullptr);
  // key and h live on the stack, so the node pointing to them must leave the queue before the test
  // returns.
  awm_sched_unqueue(n);
  (void)e;
}

TEST(Measurement, ByAddress) {
  awm_engine_t& e = started(2);
  // A recognisable start value: it must survive a refused request unchanged.
  uintptr_t v = 0xAA;
  // Not the VC form: nothing allocated, nothing written.
  EXPECT_EQ(awm_man_AWM_setupMeasure((0x1Eu << 18) | (1u << 8), 3, &v), 0u);
  EXPECT_EQ(v, 0xAAu);
  EXPECT_EQ(g_setups, 0);
  // 300 does not fit the eight bits of the channel, and the request must be refused rather than
  // cut to channel 44.
  EXPECT_EQ(awm_man_AWM_setupMeasure((0x1Fu << 18) | (300u << 8), 3, &v), 0u);
  EXPECT_EQ(awm_man_AWM_setupMeasure(vcAddr(2, 0), 3, &v), 0u);  // no dataset
  EXPECT_EQ(g_setups, 0);
  EXPECT_EQ(e.head[3], awm_man_get_cfg_by_chan(1)->queueEntry);

  uintptr_t h = awm_man_AWM_setupMeasure(vcAddr(1, 0), 3, &v);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(*(uint32_t*)v, 0x55u);
  // probeLatency returns 0x10007 as uint16_t, which leaves 7.
  EXPECT_EQ(awm_man_AWM_getLatency(h), 7);
  EXPECT_EQ(awm_man_AWM_getLatency(0), 0);
  EXPECT_EQ(e.tail[3], ((awm_meas_handle_t*)h)->node);
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(h), 1);
  EXPECT_EQ(e.tail[3], awm_man_get_cfg_by_chan(0)->queueEntry);

  // Empties the log, so that the check below sees only what the shutdown of handle 0 writes.
  logs();
  EXPECT_EQ(awm_man_AWM_shutdownMeasure(0), 0);
  EXPECT_TRUE(hasLog(logs(), "awm_man_AWM_shutdownMeasure: invalid AWM_Tab[] index!", 0x93));
  // A type without measurement operations measures nothing: handle 0.
  const awm_entry_t lenOnly = {nullptr, [] { return (uint16_t)236; }, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr};
  e.tab[0x07] = &lenOnly;
  EXPECT_EQ(awm_man_AWM_start(vcAddr(0, 0), 3, 0x07, &v), nullptr);
  EXPECT_EQ(awm_man_AWM_start(vcAddr(0, 0), 3, 300, &v), nullptr);
  EXPECT_TRUE(hasLog(logs(), "awm_man_AWM_start: invalid AWM_Tab[] index 0x12C!", 0x93));
}

TEST(Measurement, ErrorToggleFlipsEverySecond) {
  awm_engine_t& e = started(0);
  volatile uint32_t* t = (volatile uint32_t*)awm_error_toggle_addr();
  std::vector<int> flips;
  uint32_t last = *t;
  for (int cycle = 1; cycle <= 401; cycle++) {
    awm_man_adjust();
    if (*t != last) {
      flips.push_back(cycle);
      EXPECT_TRUE(*t == 0 || *t == AWM_ERROR_TOGGLE_ON);
      last = *t;
    }
  }
  // The flips are 100 cycles of 10 ms apart, the first one in cycle 101.
  EXPECT_EQ(flips, (std::vector<int>{101, 201, 301, 401}));
  awm_man_stop();  // the timer runs on after a stop
  // Cycles 402 to 501 contain exactly one flip, the one due at 501. A range with two flips would
  // bring back the old value and hide them.
  for (int i = 0; i < 100; i++) awm_man_adjust();
  EXPECT_NE(*t, last);
  (void)e;
}

}  // namespace
