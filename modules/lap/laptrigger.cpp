// Lap-trigger distribution: master broadcasts, the receive side of the lap signal, the
// periodic status and the lap-control commands of the device network.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/lap/lap.h"
#include "modules/raster/raster.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "platform/rtos/rtos.h"

// Shares lap results between nodes as comint messages and keeps counters for lap-control requests.
// The init, event and update calls fill one master record; event and update also broadcast it at
// once, while laptrigger_meas repeats it as a status at limited intervals. Incoming messages enter
// through laptrigger_serve_cmd, which checks the sender and dispatches by command. A received lap
// signal changes only the receiver's time stamp and releases rasters, never the master record.
// Control commands call the lap function if one is configured and raise a channel counter, which
// lapfunc_ctrl_Get consumes one request at a time.
#define LAP_DBG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)
#define LAP_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {
// The flag is the first payload word and decides what the receiver does: lap stores the time stamp
// and releases raster -4, update only stores it, status only releases raster -7.
constexpr uint32_t kFlagLap = 0xFFFFFFFFu;
constexpr uint32_t kFlagStatus = 0xFFFFFFFEu;
constexpr uint32_t kFlagUpdate = 0xFFFFFFFDu;
constexpr uint16_t kSignalLen = 16;        // flag, time stamp, lap time, lap, outing
constexpr uint32_t kStatusGap = 59000;     // 5.9 s in 100 us units

// Master record.
std::atomic<uint32_t> laptime_master{0}, laptimestamp_master{0};
std::atomic<uint16_t> outctr_master{0}, actlap_master{0};
// Set by every setMaster call, the one from laptrigger_init included; until then
// laptrigger_get_info_cmd gives no reply.
std::atomic<uint8_t> laptrg_master_vars_valid{0};
// Receiver record.
std::atomic<uint32_t> laptimestamp_slave{0};
// Last periodic status sent; the flag says whether one was sent at all, so the first
// request always sends and the 32-bit wrap of the time stamp is harmless.
std::atomic<uint32_t> timestamp_periodstatblk{0xFFFFFFFFu};
std::atomic<bool> g_statusSent{false};

// The 0 ends the list for the loop in broadcast, so 0 cannot be used as a target.
const uint16_t laptrigger_targets[] = {CI_PID_ALL, 0};

// Requests still open on a channel are the request count minus the acknowledge count;
// lapfunc_ctrl_Get raises the second towards the first.
std::atomic<int32_t> lapfunc_ctrl_req_cnt[LAPFUNC_CTRL_CHANNELS];
std::atomic<int32_t> lapfunc_ctrl_ack_cnt[LAPFUNC_CTRL_CHANNELS];

// Clears only the header and len payload bytes; the rest of a stack message stays uninitialised.
// Call it before writing handles or payload, because the memset would wipe them.
void header(ci_msg_t* m, uint16_t len, uint16_t dst, uint16_t cmd) {
  memset(m, 0, CI_HEADER_LEN + len);
  ci_put16(&m->length, len);
  ci_put16(&m->srcPid, app_pid);
  ci_put16(&m->dstPid, dst);
  ci_put16(&m->cmd, cmd);
}

// Fills exactly the 16 bytes of kSignalLen, with the lap ahead of the outing. The time stamp is a
// parameter because a status carries 0 instead of the master's stamp.
void putRecord(ci_msg_t* m, uint32_t flag, uint32_t ts) {
  ci_put32(m->data, flag);
  ci_put32(m->data + 4, ts);
  ci_put32(m->data + 8, laptime_master.load(std::memory_order_relaxed));
  ci_put16(m->data + 12, actlap_master.load(std::memory_order_relaxed));
  ci_put16(m->data + 14, outctr_master.load(std::memory_order_relaxed));
}

// Builds the lap signal once and hands it to comint for every target.
void broadcast(uint32_t flag, uint32_t ts) {
  ci_msg_t m;
  // Destination 0 is a placeholder; the loop writes the real one before each send.
  header(&m, kSignalLen, 0, 0x1200);
  putRecord(&m, flag, ts);
  for (const uint16_t* t = laptrigger_targets; *t != 0; t++) {
    ci_put16(&m.dstPid, *t);
    comint_put_cmd(&m, 1);
  }
}

void setMaster(uint16_t lap, uint16_t outing, float lapTimeS, uint32_t ts) {
  laptime_master.store(laptrigger_lapTime100(lapTimeS), std::memory_order_relaxed);
  laptimestamp_master.store(ts, std::memory_order_relaxed);
  actlap_master.store(lap, std::memory_order_relaxed);
  outctr_master.store(outing, std::memory_order_relaxed);
  laptrg_master_vars_valid.store(1, std::memory_order_relaxed);
}

void sendRequest(uint16_t cmd) {
  ci_msg_t m;
  header(&m, 0, CI_PID_ALL, cmd);
  comint_put_cmd(&m, 1);
}

// Guards every use of a channel number from a caller as an index into the two counter arrays.
bool validChannel(int ch) { return ch >= 0 && ch < LAPFUNC_CTRL_CHANNELS; }

// One lap-control command: the request function only with a configured lap function,
// the channel counted in every case.
void controlCmd(const char* line, void (*request)(void), int channel) {
  if (awm_0x08_lapfunc_configured() != 0) {
    syslogx(LAP_DBG, "%s", line);
    request();
  }
  lapfunc_ctrl_Set(channel);
}
}  // namespace

// Converts seconds to 1/100 s: 0.125 s gives 12.5, which rounds to 13. NaN, zero and negative
// times give 0.
uint32_t laptrigger_lapTime100(float lapTimeS) {
  double z = std::round((double)lapTimeS * 100.0);  // half away from zero
  if (std::isnan(z) || z <= 0.0) return 0;
  // Saturates first, since casting a double beyond the uint32_t range is undefined.
  if (z >= 4294967295.0) return 0xFFFFFFFFu;
  return (uint32_t)z;
}

// Makes the record valid with time stamp 0 and sends nothing.
void laptrigger_init(uint16_t lap, uint16_t outing, float lapTimeS) { setMaster(lap, outing, lapTimeS, 0); }

void laptrigger_event(uint16_t lap, uint16_t outing, float lapTimeS) {
  uint32_t now = time_getTimestamp();
  // The record and the message carry the same time stamp, so a later info reply agrees with the
  // broadcast.
  setMaster(lap, outing, lapTimeS, now);
  broadcast(kFlagLap, now);
}

void laptrigger_update(uint16_t lap, uint16_t outing, float lapTimeS) {
  uint32_t now = time_getTimestamp();
  setMaster(lap, outing, lapTimeS, now);
  broadcast(kFlagUpdate, now);
}

uint32_t laptrigger_getLapTimeStamp(void) { return laptimestamp_slave.load(std::memory_order_relaxed); }

// Returns 1 if commands from srcPid may be served. The node's own PID passes before the setting is
// read. With "12, 40" only PIDs 12 and 40 pass besides it; a malformed list is reported and then
// every node passes.
int laptrigger_acceptsPid(uint16_t srcPid) {
  if (srcPid == app_pid) return 1;
  const char* v = rtosSetting("laptrigger.accept_pids", "all");
  if (strcmp(v, "all") == 0) return 1;
  // Parse the whole list first: a malformed list is refused as a whole.
  uint16_t pids[64];
  int n = 0;
  const char* p = v;
  // An empty setting counts as malformed, not as an empty list.
  bool ok = *p != '\0';
  while (ok && *p != '\0') {
    while (*p == ' ') p++;
    char* end = nullptr;
    errno = 0;
    // strtol would also take a sign, so a digit is required first. Otherwise x is -1 and the loop
    // ends before the null end pointer is used.
    long x = (*p >= '0' && *p <= '9') ? strtol(p, &end, 10) : -1;
    // The n check comes before the store, so a 65th entry refuses the list instead of writing past
    // pids.
    if (x < 0 || x > 0xFFFF || errno != 0 || n >= 64) {
      ok = false;
      break;
    }
    pids[n++] = (uint16_t)x;
    p = end;
    while (*p == ' ') p++;
    if (*p == ',') {
      p++;
      // Refuses a trailing comma as in "12,"; with a space after it, the next pass finds no digit
      // and refuses it too.
      if (*p == '\0') ok = false;
    } else if (*p != '\0') {
      // Two numbers without a comma, as in "12 40", end up here.
      ok = false;
    }
  }
  if (!ok) {
    rtosSettingRefused("laptrigger", "laptrigger.accept_pids", v, "all or decimal PIDs separated by commas",
                       "every node is accepted");
    return 1;
  }
  for (int i = 0; i < n; i++)
    if (pids[i] == srcPid) return 1;
  return 0;
}

void laptrigger_serve_cmd(ci_msg_t* msg) {
  uint16_t cmd = ci_get16(&msg->cmd);
  uint16_t src = ci_get16(&msg->srcPid);
  // The info request 0x1201 and its reply 0x1202 are dispatched without the sender check.
  bool guarded = cmd == 0x1200 || (cmd >= 0x1203 && cmd <= 0x120B);
  if (guarded && laptrigger_acceptsPid(src) == 0) {
    SYSLOGX_FLOOD(LAP_DBG, "laptrigger: command 0x%04x from PID %d not accepted", cmd, src);
    return;
  }
  switch (cmd) {
    case 0x1200: laptrigger_signal_cmd(msg); break;
    case 0x1201: laptrigger_get_info_cmd(msg); break;
    case 0x1202: laptrigger_get_info_reply_cmd(msg); break;
    case 0x1203: laptrigger_meas(msg); break;
    case 0x1204: laptrigger_check_outctr_cmd(msg); break;
    case 0x1205: laptrigger_reset_lap_cmd(msg); break;
    case 0x1206: laptrigger_reset_out_cmd(msg); break;
    case 0x1207: laptrigger_reset_lapdist_cmd(msg); break;
    case 0x1208: laptrigger_reset_best_laptime_cmd(msg); break;
    case 0x1209: laptrigger_incr_outing_cmd(msg); break;
    case 0x120A: laptrigger_incr_lap_cmd(msg); break;
    case 0x120B: laptrigger_reset_segments_cmd(msg); break;
    default: break;
  }
}

void laptrigger_signal_cmd(ci_msg_t* msg) {
  // A frame shorter than the lap signal's payload is not read past its end.
  if (ci_get16(&msg->length) < kSignalLen) return;
  uint32_t flag = ci_get32(msg->data);
  // A status carries time stamp 0, so storing it would erase the stamp of the last lap.
  if (flag == kFlagLap || flag == kFlagUpdate)
    laptimestamp_slave.store(ci_get32(msg->data + 4), std::memory_order_relaxed);
  if (flag == kFlagLap) raster_triggerTask(-4);
  else if (flag == kFlagStatus) raster_triggerTask(-7);
}

void laptrigger_get_info_cmd(ci_msg_t* msg) {
  if (laptrg_master_vars_valid.load(std::memory_order_relaxed) != 1) return;
  ci_msg_t a;
  header(&a, kSignalLen, ci_get16(&msg->srcPid), 0x1202);
  // The handles go back crossed, the request's handleB as the reply's handleA and the reverse.
  // This must follow header(), which zeroes them.
  memcpy(&a.handleA, &msg->handleB, 4);
  memcpy(&a.handleB, &msg->handleA, 4);
  // Flag 0 matches none of the lap signal flags; unlike a status, the reply carries the master's
  // real time stamp.
  putRecord(&a, 0, laptimestamp_master.load(std::memory_order_relaxed));
  comint_put_cmd(&a, 1);
}

void laptrigger_get_info_reply_cmd(ci_msg_t*) {}

void laptrigger_meas(ci_msg_t*) {
  uint32_t now = time_getTimestamp();
  // With the last status at 100000, a request at 158999 is dropped and one at 159000 sends. Across
  // the wrap, 0xFFFFFF00 to 0x100 is a gap of 512 and is dropped.
  uint32_t last = timestamp_periodstatblk.load(std::memory_order_relaxed);
  // Modular difference: a time that jumped back also gives a large gap and sends.
  if (g_statusSent.load(std::memory_order_relaxed) && now - last < kStatusGap) return;
  g_statusSent.store(true, std::memory_order_relaxed);
  timestamp_periodstatblk.store(now, std::memory_order_relaxed);
  broadcast(kFlagStatus, 0);
}

void laptrigger_check_outctr_cmd(ci_msg_t*) {
  // Unlike the commands below, this one counts no channel.
  if (awm_0x08_lapfunc_configured() != 0) awm_0x08_lapfunc_checkOutCtr();
}
void laptrigger_reset_lap_cmd(ci_msg_t*) {
  // The channel is the command minus 0x1205, so 0x1205 counts on channel 0 and 0x120B on channel
  // 6.
  controlCmd("laptrigger_reset_lap_cmd(): laptrigger: received lap reset request", lapfunc_resetLap, 0);
}
void laptrigger_reset_out_cmd(ci_msg_t*) {
  controlCmd("laptrigger_reset_out_cmd(): laptrigger: received outing reset request", lapfunc_resetOut, 1);
}
void laptrigger_reset_lapdist_cmd(ci_msg_t*) {
  controlCmd("laptrigger_reset_lapdist_cmd(): laptrigger: received lapdist reset request", lapfunc_resetLapDist, 2);
}
void laptrigger_reset_best_laptime_cmd(ci_msg_t*) {
  controlCmd("laptrigger_reset_best_laptime_cmd(): laptrigger: received best laptime reset request",
             lapfunc_resetBestLapTime, 3);
}
void laptrigger_incr_outing_cmd(ci_msg_t*) {
  controlCmd("laptrigger_incr_outing_cmd(): laptrigger: received outing increment request", lapfunc_incrOuting, 4);
}
void laptrigger_incr_lap_cmd(ci_msg_t*) {
  controlCmd("laptrigger_incr_lap_cmd(): laptrigger: received lap increment request", lapfunc_incrLap, 5);
}
void laptrigger_reset_segments_cmd(ci_msg_t*) {
  controlCmd("laptrigger_reset_segments_cmd(): laptrigger: received reset segments request", lapfunc_resetSegments,
             6);
}

// These senders only broadcast a command without payload; the effect comes where
// laptrigger_serve_cmd receives it.
void laptrigger_check_outctr(void) { sendRequest(0x1204); }
void laptrigger_resetlap(void) { sendRequest(0x1205); }
void laptrigger_resetout(void) { sendRequest(0x1206); }
void laptrigger_resetlapdist(void) { sendRequest(0x1207); }
void laptrigger_reset_best_laptime(void) { sendRequest(0x1208); }
void laptrigger_incr_outing(void) { sendRequest(0x1209); }
void laptrigger_incr_lap(void) { sendRequest(0x120A); }
void laptrigger_reset_segments(void) { sendRequest(0x120B); }

void lapfunc_ctrl_Set(int channel) {
  if (validChannel(channel)) lapfunc_ctrl_req_cnt[channel].fetch_add(1, std::memory_order_relaxed);
}

// Channel numbers match those counted on reception. Channels 4 and 5, the two increments, have no
// case here and are logged as unknown.
void lapfunc_ctrl_Send(int channel) {
  switch (channel) {
    case 0: laptrigger_resetlap(); break;
    case 1: laptrigger_resetout(); break;
    case 2: laptrigger_resetlapdist(); break;
    case 3: laptrigger_reset_best_laptime(); break;
    case 6: laptrigger_reset_segments(); break;
    default: syslogx(LAP_ERR, "lapfunc_ctrl_Send(): unknown channel (%d)", channel); break;
  }
}

// Takes at most one request per call: after three lapfunc_ctrl_Set calls, three calls report 1 and
// the fourth 0. A null pending still consumes the request.
void lapfunc_ctrl_Get(int channel, uint8_t* pending) {
  uint8_t out = 0;
  if (validChannel(channel) &&
      lapfunc_ctrl_ack_cnt[channel].load(std::memory_order_relaxed) <
          lapfunc_ctrl_req_cnt[channel].load(std::memory_order_relaxed)) {
    lapfunc_ctrl_ack_cnt[channel].fetch_add(1, std::memory_order_relaxed);
    out = 1;
  }
  if (pending != nullptr) *pending = out;
}

// Total of requests counted, not those still open; lapfunc_ctrl_Get does not lower it.
int32_t lapfunc_ctrl_reqCount(int channel) {
  return validChannel(channel) ? lapfunc_ctrl_req_cnt[channel].load(std::memory_order_relaxed) : 0;
}

void laptrigger_meas_req(void) {}
// No answer to wait for exists in this system: the request sends nothing.
void laptrigger_get_info_req(uint16_t) {}

void laptrigger_testReset(void) {
  laptime_master = 0;
  laptimestamp_master = 0;
  outctr_master = 0;
  actlap_master = 0;
  laptrg_master_vars_valid = 0;
  laptimestamp_slave = 0;
  timestamp_periodstatblk = 0xFFFFFFFFu;
  // Clearing this flag is what lets the next laptrigger_meas send at once, whatever the stored
  // time is.
  g_statusSent = false;
  for (int i = 0; i < LAPFUNC_CTRL_CHANNELS; i++) {
    lapfunc_ctrl_req_cnt[i] = 0;
    lapfunc_ctrl_ack_cnt[i] = 0;
  }
}
