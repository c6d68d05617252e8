// Input sampling into the 128-sample ring and the soft scheduler that consumes it.
#include "modules/raster/softsched.h"

#include <atomic>
#include <cerrno>

#include "modules/apal/adc.h"
#include "modules/apal/gpio.h"
#include "modules/apal/rotspeed.h"
#include "modules/awm/awm_man.h"
#include "modules/raster/framework.h"
#include "modules/ryncom/ryncom.h"
#include "modules/syslog/syslog.h"
#include "modules/time/timeserv.h"
#include "platform/rtos/rtos.h"

#define SS_ERR2 (SYSLOG_LOCAL2 + SYSLOG_ERR)
#define SS_ERR3 (SYSLOG_LOCAL3 + SYSLOG_ERR)
#define SS_DBG3 (SYSLOG_LOCAL3 + SYSLOG_DEBUG)
#define SS_WARN2 (SYSLOG_LOCAL2 + SYSLOG_WARNING)

uint16_t ss_delay = 0;
uint32_t ss_skipped = 0;
uint32_t ss_lateSamples = 0;

namespace {

// Sample k lives in slot k mod 128 until the sampler begins sample k + 128: while
// written - k <= 128 it is intact, and every sample inside the ring is processed.
constexpr uint32_t kRing = ADC_FIFO_SIZE;
// A sampler this many ticks behind its wake-ups says so (the inputs of those
// milliseconds are read late).
constexpr int kLateTicks = 10;

struct ring_t {
  std::atomic<uint16_t> readIdx{0};
  std::atomic<uint16_t> writeIdx{0};
  // Cells are relaxed atomics: the sampler never waits for the soft scheduler, so a
  // scheduler that has fallen a ring behind may read a cell while it is rewritten. The
  // scheduler copies its sample out of the ring first and then checks that the sampler
  // had not begun to overwrite it (`begun`).
  std::atomic<uint32_t> timeStamp[ADC_FIFO_SIZE];
  std::atomic<float> ana[ADC_ANA_CHANNELS][ADC_FIFO_SIZE];
  std::atomic<float> anaUnfil[ADC_ANA_CHANNELS][ADC_FIFO_SIZE];
  std::atomic<float> freq[ADC_FRQ_CHANNELS][ADC_FIFO_SIZE];
  uint8_t anaMap[ADC_ANA_CHANNELS];
  uint8_t frqMap[ADC_FRQ_CHANNELS];
};

// The sample the soft scheduler is processing (what the sync getters read) and the
// unfiltered values of the last ten it processed (the avg10 getters), its own copies:
// the ring may be overwritten under a scheduler that is far behind, these never are.
struct current_t {
  std::atomic<float> ana[ADC_ANA_CHANNELS];
  std::atomic<float> anaUnfil[ADC_ANA_CHANNELS];
  std::atomic<float> freq[ADC_FRQ_CHANNELS];
  std::atomic<float> history[ADC_ANA_CHANNELS][10];  // unfiltered, newest at histPos
  std::atomic<uint8_t> histPos{0};
};

ring_t g_ring;
current_t g_cur;
std::atomic<uint32_t> g_begun{0};  // samples the sampler has begun to write
std::atomic<uint32_t> g_written{0};
std::atomic<uint32_t> g_consumed{0};
std::atomic<uint32_t> g_counter{0};
uint8_t g_numAna = ADC_ANA_CHANNELS;
std::atomic<uint8_t> g_stop{0};
SEM_ID g_wakeSem = SEM_ID_NULL;
std::atomic<SEM_ID> g_ssSem{SEM_ID_NULL};
std::atomic<TASK_ID> g_ssTask{TASK_ID_NULL};
std::atomic<uint8_t> g_alignRequest{0};
std::atomic<uint32_t> g_alignTarget{0};
uint32_t g_prevTimeStamp = 0;
// The measurement time of each 1 ms tick, given with its wake-up: a sampler that runs
// late still stamps each sample with the time of its own tick.
std::atomic<uint32_t> g_tickStamp[ADC_FIFO_SIZE];
std::atomic<uint32_t> g_wakes{0};   // wake-ups given (adc_fifo_1ms)
std::atomic<uint32_t> g_served{0};  // wake-ups the sampler has served (written by it alone)
std::atomic<bool> g_holdSampler{false}, g_holdScheduler{false};  // test seam
std::atomic<int> g_held{0};

uint32_t srcTime(void) { return timeserv_getMeasTime(); }
float srcAna(uint16_t ch) { return adc_getVoltageTS(ch); }
float srcAnaUnfil(uint16_t ch) { return adc_getVoltageUnfilTS(ch); }
float srcFreq(uint8_t ch) { return RotationalSpeed_GetSpeed(ch); }
void sinkQueue(uint32_t i, uint32_t t) { awm_sched_call(i, t); }
void sinkCopy(uint32_t i, uint32_t t) { meas_man_copy(i, t); }
void sinkAdjust(void) { awm_man_adjust(); }

const softsched_source_t kDriverSource = {srcTime, srcAna, srcAnaUnfil, srcFreq};
const softsched_sink_t kRealSink = {sinkQueue, sinkCopy, sinkAdjust};
std::atomic<const softsched_source_t*> g_source{&kDriverSource};
std::atomic<const softsched_sink_t*> g_sink{&kRealSink};

// Volts to millivolts, limited to 0..5000.
inline float toMillivolts(float volts) {
  float mv = volts * 1000.0f;
  if (mv > 5000.0f) mv = 5000.0f;
  if (!(mv >= 0.0f)) mv = 0.0f;  // negative (and NaN) read as 0
  return mv;
}

// Test seam: a held task waits here before its next sample, as on a machine that gives
// it no processor.
void holdPoint(const std::atomic<bool>& hold) {
  if (!hold.load(std::memory_order_acquire)) return;
  g_held++;
  while (hold.load(std::memory_order_acquire)) taskDelay(1);
  g_held--;
}

int woxInputTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  taskCpuAffinitySet(taskIdSelf(), 1u);
  bool late = false;
  for (;;) {
    if (semTake(g_wakeSem, WAIT_FOREVER) != OK) {
      taskDelay(1);
      continue;
    }
    holdPoint(g_holdSampler);
    uint32_t tick = g_served.load(std::memory_order_relaxed);
    ss_delay = (uint16_t)(g_written.load() - g_consumed.load());
    SEM_ID ss = g_ssSem.load();
    if (ss == SEM_ID_NULL || g_stop.load()) {
      g_served.store(tick + 1, std::memory_order_release);
      continue;
    }
    const softsched_source_t* src = g_source.load();
    // The stamp of this sample's own tick while it is kept; a sampler a ring of ticks
    // behind reads the time now.
    uint32_t behind = g_wakes.load(std::memory_order_acquire) - tick;
    uint32_t t = behind <= kRing ? g_tickStamp[tick % kRing].load(std::memory_order_relaxed) : src->time();
    if (behind > (uint32_t)kLateTicks) {
      ss_lateSamples++;
      if (!late) {
        SYSLOGX_FLOOD(SS_WARN2, "adc_fifo: input sampling %u ms late, the inputs of the late samples are read now",
                      (unsigned)behind);
      }
      late = true;
    } else {
      late = false;
    }
    uint32_t n = g_written.load(std::memory_order_relaxed);
    uint16_t w = g_ring.writeIdx.load(std::memory_order_relaxed);
    g_begun.store(n + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (uint16_t ch = 0; ch < g_numAna; ch++) {
      uint8_t row = g_ring.anaMap[ch];
      if (row >= ADC_ANA_CHANNELS) continue;
      g_ring.ana[row][w].store(toMillivolts(src->ana(ch)), std::memory_order_relaxed);
      g_ring.anaUnfil[row][w].store(toMillivolts(src->anaUnfil(ch)), std::memory_order_relaxed);
    }
    for (uint8_t ch = 0; ch < ADC_FRQ_CHANNELS; ch++) {
      uint8_t row = g_ring.frqMap[ch];
      if (row >= ADC_FRQ_CHANNELS) continue;
      g_ring.freq[row][w].store(src->freq(ch), std::memory_order_relaxed);
    }
    g_ring.timeStamp[w].store(t, std::memory_order_relaxed);
    g_ring.writeIdx.store((uint16_t)((w + 1) % ADC_FIFO_SIZE), std::memory_order_release);
    g_written.store(n + 1, std::memory_order_release);
    semGive(ss);
    g_served.store(tick + 1, std::memory_order_release);
  }
}

// Runs the raster indexes 0..9 due at counter c for the sample with time stamp t.
void runIndexes(uint32_t c, uint32_t t) {
  const softsched_sink_t* sink = g_sink.load();
  for (uint32_t i = 0; i <= 9; i++) {
    int32_t rate = raster2rate(i);
    if (rate <= 0 || c % (uint32_t)rate != 0) continue;
    sink->rasterQueue(i, t);
    sink->measCopy(i, t);
    if (i == 3) sink->adjust();
  }
}

// Copies sample k (slot rd) into the current sample; false when the sampler had begun
// to overwrite it (the copy may then be torn and is not used).
bool takeSample(uint32_t k, uint16_t rd, uint32_t* t) {
  uint32_t stamp = g_ring.timeStamp[rd].load(std::memory_order_relaxed);
  float ana[ADC_ANA_CHANNELS], unfil[ADC_ANA_CHANNELS], freq[ADC_FRQ_CHANNELS];
  for (int r = 0; r < ADC_ANA_CHANNELS; r++) {
    ana[r] = g_ring.ana[r][rd].load(std::memory_order_relaxed);
    unfil[r] = g_ring.anaUnfil[r][rd].load(std::memory_order_relaxed);
  }
  for (int r = 0; r < ADC_FRQ_CHANNELS; r++) freq[r] = g_ring.freq[r][rd].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (g_begun.load(std::memory_order_relaxed) - k > kRing) return false;
  uint8_t pos = (uint8_t)((g_cur.histPos.load(std::memory_order_relaxed) + 1) % 10);
  for (int r = 0; r < ADC_ANA_CHANNELS; r++) {
    g_cur.ana[r].store(ana[r], std::memory_order_relaxed);
    g_cur.anaUnfil[r].store(unfil[r], std::memory_order_relaxed);
    g_cur.history[r][pos].store(unfil[r], std::memory_order_relaxed);
  }
  for (int r = 0; r < ADC_FRQ_CHANNELS; r++) g_cur.freq[r].store(freq[r], std::memory_order_relaxed);
  g_cur.histPos.store(pos, std::memory_order_release);
  *t = stamp;
  return true;
}

int adc_calc_meas(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
  if (sem == SEM_ID_NULL) {
    syslogx(SS_ERR3, "adc_calc_meas(): semCCreate failed");
    return 0;
  }
  g_ssSem.store(sem);
  uint32_t c = 0;
  for (;;) {
    if (semTake(sem, WAIT_FOREVER) != OK) {
      SYSLOGX_FLOOD(SS_ERR3, "adc_calc_meas: semTake 'adc_sem' failed. ID: %u. Errorcode: %d",
                    (unsigned)(uintptr_t)sem, errno);
      taskDelay(1);
      continue;
    }
    holdPoint(g_holdScheduler);
    // Sample k, the oldest not yet consumed, is in slot k mod 128 (the first sample is
    // read at slot 0).
    uint32_t k = g_consumed.load();
    uint32_t t = 0;
    uint32_t skip = 0;
    // More than a ring behind: the sampler has overwritten sample k. The samples lost
    // are passed over (with their semaphore counts) to the oldest intact one, c and the
    // consumed count advancing by them so the slow indexes stay on the sample grid.
    while (!takeSample(k + skip, (uint16_t)((k + skip) % kRing), &t)) {
      uint32_t oldest = g_begun.load(std::memory_order_acquire) - kRing;
      uint32_t more = oldest > k + skip ? oldest - (k + skip) : 1;
      for (uint32_t n = 0; n < more; n++) semTake(sem, NO_WAIT);
      skip += more;
    }
    uint16_t rd = (uint16_t)((k + skip) % kRing);
    if (g_alignRequest.load(std::memory_order_acquire)) {
      uint32_t target = g_alignTarget.load();
      SYSLOGX_FLOOD(SS_DBG3, "SoftSched: jumping to full sync... at %d sync to %d, cnt %d", (int)t, (int)target,
                    (int)(target / 10));
      c = target / 10;
      g_alignRequest.store(0);
    }
    if (skip > 0) {
      g_consumed.fetch_add(skip);
      ss_skipped += skip;
      c += skip;  // the slow indexes stay on the grid of the lost samples
      uint32_t w = g_written.load();
      SYSLOGX_FLOOD(SS_ERR3,
                    "adc_calc_meas() timestamp setback / queue overflow!!! old: %d now: %d sync: %d, read %d write %d "
                    "(diff %d vs. Qsz %d)",
                    (int)g_prevTimeStamp, (int)t, (int)g_alignTarget.load(), (int)(k + skip), (int)w,
                    (int)(w - k - skip), ADC_FIFO_SIZE);
    }
    g_ring.readIdx.store(rd, std::memory_order_relaxed);
    if (t < g_prevTimeStamp) {
      uint32_t r = g_consumed.load(), w = g_written.load();
      if (t == 0) {
        SYSLOGX_FLOOD(SS_DBG3,
                      "adc_calc_meas() timestamp setback on sync; old: %d now: %d, read %d write %d (diff %d vs. Qsz %d)",
                      (int)g_prevTimeStamp, (int)t, (int)r, (int)w, (int)(w - r), ADC_FIFO_SIZE);
      } else if (skip == 0) {
        SYSLOGX_FLOOD(SS_ERR3,
                      "adc_calc_meas() timestamp setback / queue overflow!!! old: %d now: %d sync: %d, read %d write "
                      "%d (diff %d vs. Qsz %d)",
                      (int)g_prevTimeStamp, (int)t, (int)g_alignTarget.load(), (int)r, (int)w, (int)(w - r),
                      ADC_FIFO_SIZE);
      }
    }
    g_prevTimeStamp = t;
    g_counter.store(c);
    runIndexes(c, t);
    g_consumed.fetch_add(1);
    c++;
    g_counter.store(c);
  }
}

// Ring row of a channel, or -1 (logged once per kind) for a channel without one.
// Channels come from calibration data, so they are checked here.
int rowOf(bool frequency, uint16_t ch) {
  static std::atomic<bool> loggedAna{false}, loggedFrq{false};
  uint16_t n = frequency ? ADC_FRQ_CHANNELS : ADC_ANA_CHANNELS;
  uint8_t row = ch < n ? (frequency ? g_ring.frqMap[ch] : g_ring.anaMap[ch]) : ADC_NO_ROW;
  if (row < n) return row;
  std::atomic<bool>& logged = frequency ? loggedFrq : loggedAna;
  if (!logged.exchange(true)) {
    syslogx(SS_ERR2, "adc_fifo: %s channel %u has no sample row, reading 0.0", frequency ? "frequency" : "analog",
            (unsigned)ch);
  }
  return -1;
}

inline uint16_t newestSlot(void) {
  uint16_t w = g_ring.writeIdx.load(std::memory_order_acquire);
  return w == 0 ? ADC_FIFO_SIZE - 1 : (uint16_t)(w - 1);
}

float anaValue(uint16_t ch, bool unfil, uint16_t slot) {
  int row = rowOf(false, ch);
  if (row < 0) return 0.0f;
  return (unfil ? g_ring.anaUnfil[row][slot] : g_ring.ana[row][slot]).load(std::memory_order_relaxed);
}

float frqValue(uint16_t ch, uint16_t slot) {
  int row = rowOf(true, ch);
  if (row < 0) return 0.0f;
  return g_ring.freq[row][slot].load(std::memory_order_relaxed);
}

// The sync getters: the sample being processed, from the scheduler's own copy.
float anaSync(uint16_t ch, bool unfil) {
  int row = rowOf(false, ch);
  if (row < 0) return 0.0f;
  return (unfil ? g_cur.anaUnfil[row] : g_cur.ana[row]).load(std::memory_order_relaxed);
}

float frqSync(uint16_t ch) {
  int row = rowOf(true, ch);
  if (row < 0) return 0.0f;
  return g_cur.freq[row].load(std::memory_order_relaxed);
}

}  // namespace

void adc_fifo_ini(void) {
  for (uint16_t ch = 0; ch < ADC_ANA_CHANNELS; ch++) {
    g_ring.anaMap[ch] = pinConfig_getAnaEnabled(ch) ? (uint8_t)ch : ADC_NO_ROW;
  }
  for (uint16_t ch = 0; ch < ADC_FRQ_CHANNELS; ch++) {
    g_ring.frqMap[ch] = pinConfig_getRevEnabled(ch) ? (uint8_t)ch : ADC_NO_ROW;
  }
  g_numAna = ADC_ANA_CHANNELS;
  g_wakeSem = semCCreate(SEM_Q_FIFO, 0);
  taskSpawn("r_woxInput", 29, VX_FP_TASK, 100000, woxInputTask);
}

void adc_fifo_1ms(void) {
  if (g_wakeSem != SEM_ID_NULL) {
    uint32_t n = g_wakes.load(std::memory_order_relaxed);
    g_tickStamp[n % kRing].store(g_source.load()->time(), std::memory_order_relaxed);
    g_wakes.store(n + 1, std::memory_order_release);
  }
  if (g_wakeSem == SEM_ID_NULL || semGive(g_wakeSem) != OK) {
    SYSLOGX_FLOOD(SS_ERR2, "adc_fifo_1ms(): could not give semaphore");
  }
}

void start_softSched(void) {
  TASK_ID t = taskSpawn("r_tAWM_SS", 81, VX_FP_TASK, 100000, adc_calc_meas);
  if (t == TASK_ID_NULL) {
    syslogx(SS_ERR2, "start_softSched(): start of t_tAWM_SS task failed!");
    return;
  }
  g_ssTask.store(t);
}

void softSchedSyncTo100ms(uint32_t timeStamp100us) {
  int pending = 0;
  SEM_ID sem = g_ssSem.load();
  SEM_INFO info;
  if (sem != SEM_ID_NULL && semInfoGet(sem, &info) == OK) pending = info.count;
  TASK_ID t = g_ssTask.load();
  int ready = (t != TASK_ID_NULL && taskIsReady(t)) ? 1 : 0;
  g_alignTarget.store(timeStamp100us - 10u * (uint32_t)(pending + ready));
  g_alignRequest.store(1, std::memory_order_release);
}

void adc_filter_stop(void) { g_stop.store(1); }

float adc_get_adcchannel_sync(uint16_t ch) { return anaSync(ch, false); }
float adc_get_adcchannel_newest(uint16_t ch) { return anaValue(ch, false, newestSlot()); }
float adc_get_adc_unfil_sync(uint16_t ch) { return anaSync(ch, true); }
float adc_get_adc_unfil_newest(uint16_t ch) { return anaValue(ch, true, newestSlot()); }
float adc_get_adc_unfil_avg10(uint16_t ch) {
  int row = rowOf(false, ch);
  if (row < 0) return 0.0f;
  float sum = 0.0f;
  for (int k = 0; k < 10; k++) sum += g_cur.history[row][k].load(std::memory_order_relaxed);
  return sum * 0.1f;
}
float adc_get_frqchannel_sync(uint16_t ch) { return frqSync(ch); }
float adc_get_frqchannel_newest(uint16_t ch) { return frqValue(ch, newestSlot()); }

// The board has no differential, LVDT, QS or HSL inputs.
float adc_get_diffchannel_sync(uint16_t) { return 0.0f; }
float adc_get_diffchannel_newest(uint16_t) { return 0.0f; }
float adc_get_diff_unfil_sync(uint16_t) { return 0.0f; }
float adc_get_diff_unfil_newest(uint16_t) { return 0.0f; }
float adc_get_diff_unfil_avg10(uint16_t) { return 0.0f; }
float adc_get_lvdtchannel_sync(uint16_t) { return 0.0f; }
float adc_get_lvdtchannel_newest(uint16_t) { return 0.0f; }
float adc_get_lvdt_unfil_sync(uint16_t) { return 0.0f; }
float adc_get_lvdt_unfil_newest(uint16_t) { return 0.0f; }
float adc_get_lvdt_unfil_avg10(uint16_t) { return 0.0f; }
float adc_get_QSchannel(uint16_t) { return 0.0f; }
float adc_get_QS_unfil(uint16_t) { return 0.0f; }
float adc_get_QS_unfil_avg10(uint16_t) { return 0.0f; }
float adc_get_hslchannel_sync(uint16_t) { return 0.0f; }
float adc_get_hslchannel_newest(uint16_t) { return 0.0f; }
float adc_get_hsl_unfil_sync(uint16_t) { return 0.0f; }
float adc_get_hsl_unfil_newest(uint16_t) { return 0.0f; }
float adc_get_hsl_unfil_avg10(uint16_t) { return 0.0f; }
void adc_get_highspeed_values(void) {}

void softsched_testHold(bool sampler, bool scheduler) {
  g_holdSampler.store(sampler, std::memory_order_release);
  g_holdScheduler.store(scheduler, std::memory_order_release);
}
int softsched_testHeld(void) { return g_held.load(); }

void softsched_setSource(const softsched_source_t* src) { g_source.store(src ? src : &kDriverSource); }
void softsched_setSink(const softsched_sink_t* sink) { g_sink.store(sink ? sink : &kRealSink); }
void softsched_setChannelRow(bool frequency, uint16_t ch, uint8_t row) {
  if (frequency && ch < ADC_FRQ_CHANNELS) g_ring.frqMap[ch] = row;
  if (!frequency && ch < ADC_ANA_CHANNELS) g_ring.anaMap[ch] = row;
}
bool softsched_ready(void) { return g_ssSem.load() != SEM_ID_NULL; }
uint32_t softsched_written(void) { return g_written.load(); }
uint32_t softsched_wakes(void) { return g_wakes.load(); }
uint32_t softsched_served(void) { return g_served.load(); }
uint32_t softsched_consumed(void) { return g_consumed.load(); }
uint16_t softsched_readIndex(void) { return g_ring.readIdx.load(); }
uint16_t softsched_writeIndex(void) { return g_ring.writeIdx.load(); }
uint32_t softsched_counter(void) { return g_counter.load(); }
