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

uint16_t ss_delay = 0;
uint32_t ss_skipped = 0;

namespace {

// Samples the sampler may still be writing into when the soft scheduler reads: at a
// distance of 127 written-but-unconsumed samples the next write lands next to the
// sample being read, so the scheduler skips to keep one sample of headroom.
constexpr uint32_t kOverflowDistance = ADC_FIFO_SIZE - 1;
constexpr uint32_t kResumeDistance = ADC_FIFO_SIZE - 2;

struct ring_t {
  std::atomic<uint16_t> readIdx{0};
  std::atomic<uint16_t> writeIdx{0};
  // Cells are relaxed atomics: the sampler never waits for the soft scheduler, so a
  // scheduler that has fallen a ring behind may read a cell while it is rewritten.
  std::atomic<uint32_t> timeStamp[ADC_FIFO_SIZE];
  std::atomic<float> ana[ADC_ANA_CHANNELS][ADC_FIFO_SIZE];
  std::atomic<float> anaUnfil[ADC_ANA_CHANNELS][ADC_FIFO_SIZE];
  std::atomic<float> freq[ADC_FRQ_CHANNELS][ADC_FIFO_SIZE];
  uint8_t anaMap[ADC_ANA_CHANNELS];
  uint8_t frqMap[ADC_FRQ_CHANNELS];
};

ring_t g_ring;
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

int woxInputTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  taskCpuAffinitySet(taskIdSelf(), 1u);
  for (;;) {
    if (semTake(g_wakeSem, WAIT_FOREVER) != OK) {
      taskDelay(1);
      continue;
    }
    ss_delay = (uint16_t)(g_written.load() - g_consumed.load());
    SEM_ID ss = g_ssSem.load();
    if (ss == SEM_ID_NULL || g_stop.load()) continue;
    const softsched_source_t* src = g_source.load();
    uint16_t w = g_ring.writeIdx.load(std::memory_order_relaxed);
    uint32_t t = src->time();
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
    g_written.fetch_add(1, std::memory_order_release);
    semGive(ss);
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

int adc_calc_meas(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  SEM_ID sem = semCCreate(SEM_Q_PRIORITY, 0);
  if (sem == SEM_ID_NULL) {
    syslogx(SS_ERR3, "adc_calc_meas(): semCCreate failed");
    return 0;
  }
  g_ssSem.store(sem);
  uint32_t c = 0;
  bool first = true;
  for (;;) {
    if (semTake(sem, WAIT_FOREVER) != OK) {
      SYSLOGX_FLOOD(SS_ERR3, "adc_calc_meas: semTake 'adc_sem' failed. ID: %u. Errorcode: %d",
                    (unsigned)(uintptr_t)sem, errno);
      taskDelay(1);
      continue;
    }
    uint16_t rd = g_ring.readIdx.load(std::memory_order_relaxed);
    if (!first) rd = (uint16_t)((rd + 1) % ADC_FIFO_SIZE);
    first = false;
    // Too far behind: the sampler is about to overwrite this sample. Skip to the
    // oldest sample with headroom, taking the skipped samples' semaphore counts. The
    // slot is read only after this check.
    uint32_t consumed = g_consumed.load();
    uint32_t written = g_written.load(std::memory_order_acquire);
    uint32_t skip = 0;
    if (written - consumed >= kOverflowDistance) {
      skip = written - consumed - kResumeDistance;
      for (uint32_t k = 0; k < skip; k++) semTake(sem, NO_WAIT);
      rd = (uint16_t)((rd + skip) % ADC_FIFO_SIZE);
      g_consumed.fetch_add(skip);
      ss_skipped += skip;
    }
    uint32_t t = g_ring.timeStamp[rd].load(std::memory_order_relaxed);
    if (g_alignRequest.load(std::memory_order_acquire)) {
      uint32_t target = g_alignTarget.load();
      SYSLOGX_FLOOD(SS_DBG3, "SoftSched: jumping to full sync... at %d sync to %d, cnt %d", (int)t, (int)target,
                    (int)(target / 10));
      c = target / 10;
      g_alignRequest.store(0);
    }
    if (skip > 0) {
      c += skip;  // the slow indexes stay on the grid of the skipped samples
      SYSLOGX_FLOOD(SS_ERR3,
                    "adc_calc_meas() timestamp setback / queue overflow!!! old: %d now: %d sync: %d, read %d write %d "
                    "(diff %d vs. Qsz %d)",
                    (int)g_prevTimeStamp, (int)t, (int)g_alignTarget.load(), (int)(consumed + skip), (int)written,
                    (int)(written - consumed - skip), ADC_FIFO_SIZE);
    }
    g_ring.readIdx.store(rd, std::memory_order_relaxed);
    if (t < g_prevTimeStamp) {
      uint32_t r = g_consumed.load(), w = g_written.load();
      if (t == 0) {
        SYSLOGX_FLOOD(SS_DBG3,
                      "adc_calc_meas() timestamp setback on sync; old: %d now: %d, read %d write %d (diff %d vs. Qsz %d)",
                      (int)g_prevTimeStamp, (int)t, (int)r, (int)w, (int)(w - r), ADC_FIFO_SIZE);
      } else {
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

inline uint16_t syncSlot(void) { return g_ring.readIdx.load(std::memory_order_relaxed); }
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

float adc_get_adcchannel_sync(uint16_t ch) { return anaValue(ch, false, syncSlot()); }
float adc_get_adcchannel_newest(uint16_t ch) { return anaValue(ch, false, newestSlot()); }
float adc_get_adc_unfil_sync(uint16_t ch) { return anaValue(ch, true, syncSlot()); }
float adc_get_adc_unfil_newest(uint16_t ch) { return anaValue(ch, true, newestSlot()); }
float adc_get_adc_unfil_avg10(uint16_t ch) {
  int row = rowOf(false, ch);
  if (row < 0) return 0.0f;
  uint16_t slot = syncSlot();
  float sum = 0.0f;
  for (int k = 0; k < 10; k++) {
    sum += g_ring.anaUnfil[row][slot].load(std::memory_order_relaxed);
    slot = slot == 0 ? ADC_FIFO_SIZE - 1 : (uint16_t)(slot - 1);
  }
  return sum * 0.1f;
}
float adc_get_frqchannel_sync(uint16_t ch) { return frqValue(ch, syncSlot()); }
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

void softsched_setSource(const softsched_source_t* src) { g_source.store(src ? src : &kDriverSource); }
void softsched_setSink(const softsched_sink_t* sink) { g_sink.store(sink ? sink : &kRealSink); }
void softsched_setChannelRow(bool frequency, uint16_t ch, uint8_t row) {
  if (frequency && ch < ADC_FRQ_CHANNELS) g_ring.frqMap[ch] = row;
  if (!frequency && ch < ADC_ANA_CHANNELS) g_ring.anaMap[ch] = row;
}
bool softsched_ready(void) { return g_ssSem.load() != SEM_ID_NULL; }
uint32_t softsched_written(void) { return g_written.load(); }
uint32_t softsched_consumed(void) { return g_consumed.load(); }
uint16_t softsched_readIndex(void) { return g_ring.readIdx.load(); }
uint16_t softsched_writeIndex(void) { return g_ring.writeIdx.load(); }
uint32_t softsched_counter(void) { return g_counter.load(); }
