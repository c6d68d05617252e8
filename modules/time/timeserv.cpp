// Time service: master tracking, clock setting and the measurement time.
#include "modules/time/timeserv.h"

#include <cerrno>
#include <cstring>

#include "modules/error_mgr/error_mgr.h"
#include "modules/nvram/nvramst.h"
#include "modules/raster/raster.h"
#include "modules/raster/softsched.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/util/boot_count.h"
#include "modules/util/checksum.h"
#include "modules/util/util.h"
#include "platform/rtos/rtos.h"

// Spreads the date of one time master to the other devices, sets the clocks from it and derives
// the 1 ms measurement time. On the master, each word from the queue makes timeServMasterTask send
// a frame; on reception timeserv_distributeTime_cmd tracks the sender and hands the frame to
// timeserv_handleSignal, which decides about the clocks. rtc_qualifier ranks the own date
// throughout: a better one replaces it, and a slave with a better one suggests it to the master.
// timeserv_init selects the role and prepares queue and identity before it starts the task. The
// measurement time runs apart from this, on the time stamp of the sync core.
#define TS_LOG_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define TS_LOG_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define TS_LOG_NOTICE (SYSLOG_LOCAL2 | SYSLOG_NOTICE)
#define TS_LOG_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define TS_LOG_DBG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)
#define TS_LOG3_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)

#define TS_ERR_PATH_SYNC 482
#define TS_ERR_TYPE_MULTI_MASTER 33

// Minimum payload of each command: the fields read without a length rule.
#define TS_MIN_DISTRIBUTE 16  // next gap and the date up to its second
#define TS_MIN_NEW_SYSTIME 14  // the date
#define TS_MIN_SUGGEST 20      // the date, a pad word and the quality
// Payload lengths as sent. A distribute frame holds the next gap (4), the date (14), padding (2),
// the quality (4), the master id (4) and its boot count (4), 32 bytes together.
#define TS_LEN_DISTRIBUTE 32
#define TS_LEN_NEW_SYSTIME 20
#define TS_LEN_SUGGEST 40

#define TS_WITHIN_NS 500000000LL

// Quality of the own date: 0 or 1 from timeserv_init, later the value that came with an accepted
// date. Higher is better.
uint32_t rtc_qualifier;
uint32_t timeserv_MeasTime;

namespace {

// Master identity (on the master its own, written once at initialisation).
uint8_t g_masterKnown;
uint32_t g_masterId;
uint32_t g_masterBoot;
uint16_t g_masterPid;
// Master change tracking on a slave.
int32_t g_pendingCnt;
// Candidate whose frames g_pendingCnt counts; it means something only while that count is above
// zero.
uint16_t g_pendingPid;
// Multiple-master counter on the master.
int32_t g_multiMaster;
// Starts at 1, so the first frame received in full sync sets the clock even without a better
// quality.
uint8_t g_resync = 1;
uint8_t g_isMaster;
TASK_ID g_masterTask = TASK_ID_NULL;
MSG_Q_ID g_mqTsMr = MSG_Q_ID_NULL;
uint8_t g_measEnabled;
// 255 stands for "no call yet"; it cannot collide with a real value, which is at most 3 + 4 = 7.
uint8_t g_prevXState = 255;
uint32_t g_shortFrames;

timeserv_align_fn g_alignRaster;
timeserv_align_fn g_alignSoft;

// Every shared word is one relaxed load or store: the handlers run on the comint
// task, the hook in the 1 ms raster, the sender on "r_TsMr".
template <typename T>
inline T ld(const T& v) {
  // Relaxed order keeps each word whole but promises nothing about the order in which another task
  // sees two words change.
  return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
inline void st(T& v, T x) {
  __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

inline const uint8_t* payload(const ci_msg_t* m) { return m->data; }
inline uint16_t payloadLen(const ci_msg_t* m) { return ci_get16(&m->length); }

// A date field by field from the payload (seven u16 at off; the millisecond only
// when withMs).
void readDate(const uint8_t* p, bool withMs, timeDate_t* d) {
  d->year = ci_get16(p);
  d->month = ci_get16(p + 2);
  d->day = ci_get16(p + 4);
  d->hour = ci_get16(p + 6);
  d->minute = ci_get16(p + 8);
  d->second = ci_get16(p + 10);
  // The shortest distribute frame ends with the second, so the millisecond is then 0 instead of
  // being read past the payload.
  d->millisecond = withMs ? ci_get16(p + 12) : 0;
}

void writeDate(uint8_t* p, const timeDate_t* d) {
  ci_put16(p, d->year);
  ci_put16(p + 2, d->month);
  ci_put16(p + 4, d->day);
  ci_put16(p + 6, d->hour);
  ci_put16(p + 8, d->minute);
  ci_put16(p + 10, d->second);
  ci_put16(p + 12, d->millisecond);
}

void initFrame(ci_msg_t* m, uint16_t cmd, uint16_t len) {
  // Clears header and payload, so padding and fields left out are sent as zero. It must therefore
  // run before the payload is written, and len must fit the data area of the message.
  memset(m, 0, CI_HEADER_LEN + len);
  ci_put16(&m->length, len);
  ci_put16(&m->srcPid, app_pid);
  ci_put16(&m->dstPid, CI_PID_ALL);
  ci_put16(&m->cmd, cmd);
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A date the clock can hold as it stands (no field needs carrying).
bool dateValid(const timeDate_t* d) {
  // Stricter than conv_date_to_time, which would carry instead: 31 April is refused here rather
  // than becoming 1 May, and 29 February passes only in a leap year.
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d->year < TIME_FIRST_YEAR || d->year > TIME_LAST_YEAR || d->month < 1 || d->month > 12) return false;
  unsigned dim = kDays[d->month - 1] + (d->month == 2 && leap(d->year) ? 1u : 0u);
  return d->day >= 1 && d->day <= dim && d->hour < 24 && d->minute < 60 && d->second < 60 &&
         d->millisecond < 1000;
}

// Seconds and nanoseconds since 1970 of a date, without touching the caller's copy.
bool dateToTime(const timeDate_t* d, struct timespec* t) {
  // conv_date_to_time normalises its argument in place, so it works on a copy.
  timeDate_t copy = *d;
  return conv_date_to_time(&copy, t) != 0;
}

// |date - now| <= 0.5 s; false when the date does not convert.
bool withinHalfSecond(const timeDate_t* d) {
  struct timespec diff;
  if (timeserv_getDiffTime(d, &diff) != 0) return false;
  // Joins the rounded-down seconds and the non-negative nanoseconds again: -1 s and 700000000 ns
  // are -300000000 ns, which is within the limit.
  int64_t ns = (int64_t)diff.tv_sec * 1000000000LL + diff.tv_nsec;
  return ns >= -TS_WITHIN_NS && ns <= TS_WITHIN_NS;
}

void alignAll(uint32_t stamp) {
  timeserv_align_fn soft = g_alignSoft ? g_alignSoft : softSchedSyncTo100ms;
  timeserv_align_fn raster = g_alignRaster ? g_alignRaster : rasterTaskSyncTo100ms;
  soft(stamp);
  // One unit is 100 us, so the raster is aligned to a stamp 1 ms later than the one for the soft
  // scheduler.
  raster(stamp + 10u);
}

void countShort(const ci_msg_t* m, uint16_t need) {
  __atomic_fetch_add(&g_shortFrames, 1u, __ATOMIC_RELAXED);
  SYSLOGX_FLOOD(TS_LOG_WARN, "timeserv: command 0x%04X from PID 0x%02X ignored, payload %u of %u bytes",
                (unsigned)ci_get16(&m->cmd), (unsigned)ci_get16(&m->srcPid), (unsigned)payloadLen(m),
                (unsigned)need);
}

void sendSuggestion(void) {
  timeDate_t now;
  // Without a readable clock there is nothing to suggest, and no frame is sent.
  if (!timeserv_readSystemTime(&now)) return;
  ci_msg_t m;
  initFrame(&m, TIMESERV_CMD_SUGGEST, TS_LEN_SUGGEST);
  writeDate(m.data, &now);
  ci_put32(m.data + 16, ld(rtc_qualifier));
  comint_put_cmd(&m, 1);
}

// Step 3 of 0x0600 on a slave: follow the master's identity.
void trackMaster(uint16_t src, uint32_t id, uint32_t boot) {
  // The first master seen is adopted at once. Any later change of PID, id or boot count must last
  // for TIMESERV_MASTER_CHANGE_FRAMES frames.
  if (!ld(g_masterKnown)) {
    st(g_masterPid, src);
    st(g_masterId, id);
    st(g_masterBoot, boot);
    st(g_masterKnown, (uint8_t)1);
    return;
  }
  bool same = src == ld(g_masterPid) && id == ld(g_masterId) && boot == ld(g_masterBoot);
  // A frame of the current master ends here only while no change is pending. Otherwise it goes on
  // and becomes the candidate itself, which breaks the other sender's run.
  if (same && g_pendingCnt == 0) return;
  if (g_pendingCnt == 0) {
    g_pendingPid = src;
    g_pendingCnt = 1;
    SYSLOGX_FLOOD(TS_LOG_WARN, "timeserv_distributeTime_cmd: trying to change time master PID to 0x%02X",
                  (unsigned)src);
  } else if (g_pendingPid == src) {
    // Only an unbroken run from one PID counts: with candidate 7 at count 2, a frame from 5
    // restarts at 1 for 5, and the next frame from 7 restarts again. Id and boot count come from
    // the frame that completes the run.
    if (++g_pendingCnt >= TIMESERV_MASTER_CHANGE_FRAMES) {
      st(g_masterPid, src);
      st(g_masterId, id);
      st(g_masterBoot, boot);
      g_pendingCnt = 0;
      SYSLOGX_FLOOD(TS_LOG_INFO, "timeserv_distributeTime_cmd: changing time master to PID 0x%02X", (unsigned)src);
    }
  } else {
    g_pendingPid = src;
    g_pendingCnt = 1;
  }
}

// Step 5 of 0x0600 on the master: count frames of other masters.
void countMasters(uint16_t src) {
  // Once reported, the counter stays at this value, so the error is raised a single time until
  // timeserv_testReset.
  if (g_multiMaster >= TIMESERV_MULTI_MASTER_REPORTED) return;
  if (src == app_pid) {
    if (g_multiMaster > 0) g_multiMaster--;
    return;
  }
  // A foreign frame weighs twice an own one, so a second master sending at the same rate still
  // raises the count by 1 per pair. The limit is passed after 11 foreign frames in a row (22), or
  // at the 20th when own and foreign frames alternate (21).
  g_multiMaster += 2;
  if (g_multiMaster > 20) {
    error_mgr_set(TS_ERR_PATH_SYNC, TS_ERR_TYPE_MULTI_MASTER, 1);
    SYSLOGX_FLOOD(TS_LOG_ERR, "timeserv_distributeTime_cmd: multiple time masters detected");
    g_multiMaster = TIMESERV_MULTI_MASTER_REPORTED;
  }
}

int masterTaskEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                    _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return timeServMasterTask();
}

}  // namespace

// ---------------------------------------------------------------- start-up

int timeserv_init(uint8_t writeAccess, uint8_t master) {
  timeDate_t now;
  // A clock showing 2001 or later starts with quality 1. An unreadable or earlier one starts with
  // 0, so that any rated date beats it.
  st(rtc_qualifier, (uint32_t)(timeserv_readSystemTime(&now) && now.year > 2000 ? 1 : 0));
  if (master) {
    if (ld(g_isMaster)) SYSLOGX_FLOOD(TS_LOG_NOTICE, "timeserv_init(): init as timeMaster called again!");
    if (!writeAccess) syslogx(TS_LOG_ERR, "timeserv_init(): timeMaster without write access !?!");
    if (g_mqTsMr == MSG_Q_ID_NULL) {
      // Opened before the task is spawned, since the task receives from it at once, and kept over
      // repeated calls. The message size of 4 matches the uint32_t read there.
      g_mqTsMr = msgQOpen(TIME_MR_QUEUE, 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
      if (g_mqTsMr == MSG_Q_ID_NULL) {
        syslogx(TS_LOG3_ERR, "timeServMasterTask(): msgQOpen failed : %s", rtosErrnoText(errno));
        return 0;
      }
    }
    uint8_t rom[8];
    ow_readRomID(rom);
    // The identity is written before the spawn because each distribute frame carries it.
    st(g_masterBoot, base_boot_count_get());
    st(g_masterId, crc32_bsd(rom, sizeof rom));
    st(g_masterPid, app_pid);
    st(g_masterKnown, (uint8_t)1);
    // A repeated call keeps a running task and spawns a new one only if the old one is gone, as
    // after a receive error.
    if (g_masterTask == TASK_ID_NULL || taskIdVerify(g_masterTask) != OK) {
      g_masterTask = taskSpawn("r_TsMr", 27, VX_FP_TASK, 10000, masterTaskEntry);
      if (g_masterTask == TASK_ID_NULL) {
        syslogx(TS_LOG_ERR, "timeserv_init(): create %s failed", "r_TsMr");
        return 0;
      }
    }
    time_MrSetControl(1);
    st(g_isMaster, (uint8_t)1);
  } else if (writeAccess) {
    // A slave without write access skips this branch, so its control register and role flag stay
    // as they were.
    time_MrSetControl(0);
    st(g_isMaster, (uint8_t)0);
  }
  return 1;
}

int timeserv_init_as_array(const uint8_t* args) {
  if (args == nullptr) return 0;
  // Needs two readable bytes: write access first, then the master flag.
  return timeserv_init(args[0], args[1]);
}

int timeServMasterTask(void) {
  time_initMrIsr();
  // This resets the core only while master operation is off, so it precedes the switch-on.
  time_initTimeModule();
  time_MrSetControl(1);
  for (;;) {
    uint32_t word;
    // The word serves only as a wake-up; its value is not used. A receive error ends the task, and
    // a later timeserv_init as master can start it again.
    if (msgQReceive(g_mqTsMr, reinterpret_cast<char*>(&word), sizeof word, WAIT_FOREVER) == ERROR) {
      syslogx(TS_LOG_ERR, "timeserv_master_task, error receiving from queue, exiting: %s", rtosErrnoText(errno));
      return -1;
    }
    // Tested after the receive, so the queue is still drained while the device is not master and
    // no old words wait for a change of role.
    if (!ld(g_isMaster)) continue;
    struct timespec now;
    rtosClockGettime(CLOCK_REALTIME, &now);
    timeserv_sendTime(&now);
  }
}

// ---------------------------------------------------------------- frames out

void timeserv_sendTime(const struct timespec* now) {
  if (!comint_status()) return;
  ci_msg_t m;
  initFrame(&m, TIMESERV_CMD_DISTRIBUTE, TS_LEN_DISTRIBUTE);
  uint8_t* p = m.data;
  ci_put32(p, time_getNextGapTimestamp());
  timeDate_t d;
  if (now != nullptr && conv_time_to_date(now, &d)) {
    writeDate(p + 4, &d);
    ci_put32(p + 20, ld(rtc_qualifier));
  }  // else date and quality stay zero
  // Sent even when the date could not be converted, so receivers can still follow the next gap and
  // the master's identity.
  ci_put32(p + 24, ld(g_masterId));
  ci_put32(p + 28, ld(g_masterBoot));
  comint_put_cmd(&m, 1);
}

// Only sends the request; the own clock is not touched here. Returns what comint_put_cmd reports.
uint16_t timeserv_newSystemTime(timeDate_t date) {
  ci_msg_t m;
  initFrame(&m, TIMESERV_CMD_NEW_SYSTIME, TS_LEN_NEW_SYSTIME);
  writeDate(m.data, &date);
  ci_put32(m.data + 16, TIMESERV_QUALITY_SET);
  return comint_put_cmd(&m, 1);
}

// ---------------------------------------------------------------- frames in

void timeserv_getDateFromTSCmd(const ci_msg_t* msg, timeDate_t* date) {
  // The date follows the 4 bytes of the next gap. A payload of exactly 16 bytes has no
  // millisecond.
  readDate(payload(msg) + 4, payloadLen(msg) > 16, date);
}

// Computes date minus OS time. Returns 0 on success and -1 when the date does not convert, in
// which case diff is left untouched.
int timeserv_getDiffTime(const timeDate_t* date, struct timespec* diff) {
  struct timespec then, now;
  if (!dateToTime(date, &then)) return -1;
  rtosClockGettime(CLOCK_REALTIME, &now);
  int64_t ns = ((int64_t)then.tv_sec - (int64_t)now.tv_sec) * 1000000000LL + (then.tv_nsec - now.tv_nsec);
  int64_t sec = ns / 1000000000LL;
  int64_t rem = ns % 1000000000LL;
  // Division truncates towards zero, so a negative remainder is moved up by a second: -300000000
  // ns become -1 s and 700000000 ns, which keeps tv_nsec within its normal range.
  if (rem < 0) {
    rem += 1000000000LL;
    sec--;
  }
  diff->tv_sec = (time_t)sec;
  diff->tv_nsec = (long)rem;
  return 0;
}

void timeserv_distributeTime_cmd(const ci_msg_t* msg) {
  if (msg == nullptr) return;
  uint16_t len = payloadLen(msg);
  if (len < TS_MIN_DISTRIBUTE) {
    countShort(msg, TS_MIN_DISTRIBUTE);
    return;
  }
  const uint8_t* p = payload(msg);
  // The tail is optional: the quality counts from 24 bytes on, the identity from 32. A shorter
  // frame is still used for the gap and the date.
  bool hasQ = len >= 24;
  uint32_t q = hasQ ? ci_get32(p + 20) : 0;
  uint16_t src = ci_get16(&msg->srcPid);
  time_putNextGapTimestamp(ci_get32(p));
  if (!ld(g_isMaster)) {
    if (len >= 32) trackMaster(src, ci_get32(p + 24), ci_get32(p + 28));
    // The frame's date is worse than the own one, so the own date is offered to the master. If the
    // master accepts it, its next frames carry the higher quality to everyone.
    if (hasQ && q < ld(rtc_qualifier)) sendSuggestion();
  } else {
    countMasters(src);
  }
  // Runs in both roles, after the comparison above, because it may change rtc_qualifier.
  timeserv_handleSignal(msg);
}

void timeserv_handleSignal(const ci_msg_t* msg) {
  uint16_t len = payloadLen(msg);
  if (len < TS_MIN_DISTRIBUTE) return;
  bool hasQ = len >= 24;
  uint32_t q = hasQ ? ci_get32(payload(msg) + 20) : 0;
  // Without full sync the date is not used. Setting the flag makes the first frame after the sync
  // returns go through the full comparison below.
  if (time_getSyncState() != TIME_SYNC_FULL) {
    st(g_resync, (uint8_t)1);
    return;
  }
  timeDate_t d;
  timeserv_getDateFromTSCmd(msg, &d);
  uint32_t own = ld(rtc_qualifier);
  if (!ld(g_resync)) {
    // In steady operation only a strictly better quality counts, so ordinary frames do not step
    // the clock. If the date is within half a second already, just the quality is taken over.
    if (q <= own) return;
    if (!withinHalfSecond(&d)) {
      if (rtc_writeAndSetSystemTime(&d)) {
        SYSLOGX_FLOOD(TS_LOG_INFO,
                      "timeserv_distributeTime_cmd: update rtc on better qualifier: %.2d.%.2d.%.4d  "
                      "%.2d:%.2d:%.2d.%.3d, q:%d",
                      d.day, d.month, d.year, d.hour, d.minute, d.second, d.millisecond, (int)q);
      }
    }
    st(rtc_qualifier, q);
    return;
  }
  bool within = withinHalfSecond(&d);
  // With own quality 3, a frame of quality 5 is written, one of 3 only when it is more than half a
  // second off, and one of 2 not at all. A frame without a quality is judged by the time
  // difference alone.
  bool write = hasQ ? (q > own || (q == own && !within)) : !within;
  if (write && rtc_writeAndSetSystemTime(&d)) {
    SYSLOGX_FLOOD(TS_LOG_INFO, "Sync on timemaster systemtime: %.2d.%.2d.%.4d  %.2d:%.2d:%.2d.%.3d, q:%d", d.day,
                  d.month, d.year, d.hour, d.minute, d.second, d.millisecond, (int)q);
    st(g_resync, (uint8_t)0);
    st(rtc_qualifier, q);
    return;
  }
  struct timespec t;
  // Reached when no write was due or the write failed. The OS clock follows the master even at a
  // lower quality, while rtc_qualifier keeps its value. On failure g_resync stays set, so the next
  // frame tries again.
  if (dateToTime(&d, &t) && timeserv_setOSTime(&t)) {
    SYSLOGX_FLOOD(TS_LOG_INFO,
                  "Sync on timemaster systemtime w/o RTC update: %.2d.%.2d.%.4d  %.2d:%.2d:%.2d.%.3d, q:%d", d.day,
                  d.month, d.year, d.hour, d.minute, d.second, d.millisecond, (int)q);
    st(g_resync, (uint8_t)0);
  } else {
    SYSLOGX_FLOOD(TS_LOG_ERR, "Failed to sync on timemaster systemtime: %.2d.%.2d.%.4d  %.2d:%.2d:%.2d.%.3d, q:%d",
                  d.day, d.month, d.year, d.hour, d.minute, d.second, d.millisecond, (int)q);
  }
}

void timeserv_suggestOwnTime_cmd(const ci_msg_t* msg) {
  if (msg == nullptr) return;
  if (payloadLen(msg) < TS_MIN_SUGGEST) {
    countShort(msg, TS_MIN_SUGGEST);
    return;
  }
  if (!ld(g_isMaster)) return;
  timeDate_t d;
  readDate(payload(msg), true, &d);
  uint32_t q = ci_get32(payload(msg) + 16);
  // Strictly greater, so of several slaves offering the same quality only the first has an effect.
  if (q > ld(rtc_qualifier)) timeserv_setTime(&d, q);
}

void timeserv_newSystemTime_cmd(const ci_msg_t* msg) {
  if (msg == nullptr) return;
  uint16_t len = payloadLen(msg);
  if (len < TS_MIN_NEW_SYSTIME) {
    countShort(msg, TS_MIN_NEW_SYSTIME);
    return;
  }
  timeDate_t d;
  readDate(payload(msg), true, &d);
  // The quality is read from 24 bytes on. The 20-byte frame of timeserv_newSystemTime takes the
  // constant, which equals the value it carries. The date is then applied in either role without
  // comparing it with the own quality.
  uint32_t q = len >= 24 ? ci_get32(payload(msg) + 16) : TIMESERV_QUALITY_SET;
  timeserv_setTime(&d, q);
}

// ---------------------------------------------------------------- clocks

uint8_t timeserv_setTime(const timeDate_t* date, uint32_t quality) {
  if (date == nullptr || !dateValid(date)) {
    SYSLOGX_FLOOD(TS_LOG_WARN, "timeserv_setTime: Illegal date values, RTC not set!");
    return 0;
  }
  // If the write fails, setting the OS clock alone is enough. The quality is taken over when
  // either way succeeds and stays unchanged when both fail.
  if (!rtc_writeAndSetSystemTime(date)) {
    struct timespec t;
    if (!dateToTime(date, &t) || !timeserv_setOSTime(&t)) return 0;
  }
  st(rtc_qualifier, quality);
  return 1;
}

uint8_t timeserv_setOSTime(const struct timespec* t) {
  // The OS clock of the process (the system-control name {1, 45, 0} on the device).
  if (t == nullptr || rtosClockSettime(CLOCK_REALTIME, t) != 0) {
    // For a null pointer the clock call is skipped and errno is not set by it, hence the explicit
    // EINVAL.
    SYSLOGX_FLOOD(TS_LOG_ERR, "Failed to set system time (user): %s", rtosErrnoText(t == nullptr ? EINVAL : errno));
    return 0;
  }
  return 1;
}

uint8_t timeserv_readSystemTime(timeDate_t* date) {
  if (date == nullptr) return 0;
  struct timespec now;
  if (rtosClockGettime(CLOCK_REALTIME, &now) != 0) return 0;
  return conv_time_to_date(&now, date);
}

uint8_t timeserv_getMasterIds(uint32_t* id, uint32_t* bootCount) {
  uint8_t known = ld(g_masterKnown);
  // While no master is known the outputs are left untouched, so callers must check the result.
  // Either pointer may be null.
  if (known) {
    if (id != nullptr) *id = ld(g_masterId);
    if (bootCount != nullptr) *bootCount = ld(g_masterBoot);
  }
  return known;
}

uint16_t timeserv_getMasterPid(void) { return ld(g_masterPid); }

// ---------------------------------------------------------------- measurement time

void timeserv_MeasTime_ini(void) { st(g_measEnabled, (uint8_t)1); }

uint32_t timeserv_getMeasTime(void) { return ld(timeserv_MeasTime); }

void timeserv_MeasTime_1ms(void) {
  uint8_t x = time_getSyncXState();
  bool full = (x & 3u) == TIME_SYNC_FULL;
  uint32_t stamp = time_getTimestamp_reg();
  uint32_t last = ld(timeserv_MeasTime);
  if (ld(g_measEnabled)) {
    // The first call after enabling aligns both schedulers and takes the stamp even without full
    // sync, so that the measurement time starts from the core's time.
    if (g_prevXState == 255) {
      alignAll(stamp);
      full = true;
      SYSLOGX_FLOOD(TS_LOG_DBG, "timeserv_MeasTime_1ms: Initial sync: %d, last: %d", (int)stamp, (int)last);
    } else if (x == 7 && g_prevXState != 7) {
      // State 7 is full sync plus the external flag. Only the step into it aligns, so a lasting
      // external sync does not realign every millisecond.
      alignAll(stamp);
      SYSLOGX_FLOOD(TS_LOG_DBG, "timeserv_MeasTime_1ms: External sync: %d, last: %d", (int)stamp, (int)last);
    }
    g_prevXState = x;
  }
  // Without full sync the time runs on by 10 units, which is 1 ms per call, instead of following
  // the stamp. When full sync returns it takes the stamp again and may jump.
  st(timeserv_MeasTime, full ? stamp : last + 10u);
}

// ---------------------------------------------------------------- inspection

uint32_t timeserv_shortFrames(void) { return ld(g_shortFrames); }
uint8_t timeserv_resyncPending(void) { return ld(g_resync); }
uint8_t timeserv_isMaster(void) { return ld(g_isMaster); }
int32_t timeserv_multiMasterCount(void) { return g_multiMaster; }

// A null hook selects the built-in alignment function again.
void timeserv_setAlignHooks(timeserv_align_fn raster, timeserv_align_fn softSched) {
  g_alignRaster = raster;
  g_alignSoft = softSched;
}

// Queue, task and alignment hooks are kept, so a test that installed hooks has to remove them
// itself.
void timeserv_testReset(void) {
  st(rtc_qualifier, 0u);
  st(timeserv_MeasTime, 0u);
  st(g_masterKnown, (uint8_t)0);
  st(g_masterId, 0u);
  st(g_masterBoot, 0u);
  st(g_masterPid, (uint16_t)0);
  g_pendingCnt = 0;
  g_pendingPid = 0;
  g_multiMaster = 0;
  st(g_resync, (uint8_t)1);
  st(g_isMaster, (uint8_t)0);
  st(g_measEnabled, (uint8_t)0);
  g_prevXState = 255;
  st(g_shortFrames, 0u);
}
