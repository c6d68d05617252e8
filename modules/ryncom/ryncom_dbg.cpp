// Device-network counters and the command ping, published as signals (see ryncom_dbg.h).
//
// The ping table is shared by the 10 ms raster (sends, scans) and "r_Comint" (answers).
// Each entry's state word hands the entry over: the raster stores send time and round
// before it releases the entry as waiting, the answer stores the round-trip time before
// it releases the entry as answered; the other fields are relaxed atomics so that a
// late answer racing a reused entry reads a whole value. The signal counters that both
// sides increment are changed with relaxed atomic operations on the signal page.
#include "modules/ryncom/ryncom_dbg.h"

#include <atomic>
#include <cstring>

#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/meas_man.h"
#include "modules/ryncom/ryncom.h"
#include "modules/time/time_sync.h"

namespace {

enum : uint32_t { PING_FREE = 0, PING_WAITING = 1, PING_ANSWERED = 2 };

struct ping_entry_t {
  std::atomic<uint32_t> state{PING_FREE};
  std::atomic<uint32_t> sendTime{0};
  std::atomic<uint16_t> round{0};
  std::atomic<uint16_t> rtt{0};
};

ping_entry_t pings[RYNCOM_DBG_PINGS];
uint32_t pingIndex = 0;  // next entry to send (10 ms raster only)
uint32_t pingLoop = 0;   // round: incremented each time the index wraps
uint32_t pingCycle = 0;  // calls since the last ping in the 100 ms mode
bool pingFirstRun = true;

// A parameter names a peer when it is a node id of the network (1 to 63).
uint16_t peerParam(uint32_t value) { return value != 0 && value < BC2_PIDS ? (uint16_t)value : 0; }

template <typename T>
void countUp(T& signal) {
  std::atomic_ref<T>(signal).fetch_add(1, std::memory_order_relaxed);
}

// The signals of one chosen peer.
struct peer_signals_t {
  uint32_t* bcRemSeqCnt;
  uint8_t *cmdState, *dataState;
  uint16_t *remoteVer, *cmdTxCnt, *cmdTxErr, *cmdRxCnt, *cmdRxErr, *dataTxCntOnline, *dataTxCntOffline,
      *dataTxerr, *dataRxCntOnline, *dataRxCntOffline, *dataRxErr;
  uint16_t* gw[19];  // in the order of the client's per-node record
};

#define RYNCOM_DBG_PEER(s)                                                                                        \
  peer_signals_t {                                                                                              \
    &P.ryncom_dbg_bcRemSeqCnt##s, &P.ryncom_dbg_cmdState##s, &P.ryncom_dbg_dataState##s, &P.ryncom_remote_ver##s, \
        &P.ryncom_cmdTxCnt##s, &P.ryncom_cmdTxErr##s, &P.ryncom_cmdRxCnt##s, &P.ryncom_cmdRxErr##s,                 \
        &P.ryncom_dataTxCntOnline##s, &P.ryncom_dataTxCntOffline##s, &P.ryncom_dataTxerr##s,                        \
        &P.ryncom_dataRxCntOnline##s, &P.ryncom_dataRxCntOffline##s, &P.ryncom_dataRxErr##s, {                      \
      &P.ryncom_gw_pid_state##s, &P.ryncom_gw_pid_state_req##s, &P.ryncom_gw_pid_state_run##s,                      \
          &P.ryncom_gw_mlistCnt##s, &P.ryncom_gw_dataCntOnline##s, &P.ryncom_gw_dataCntOffline##s,                  \
          &P.ryncom_gw_noDataCnt##s, &P.ryncom_gw_mlistCnt_cfg##s, &P.ryncom_gw_mlistCnt_init##s,                   \
          &P.ryncom_gw_mlistCnt_entry##s, &P.ryncom_gw_mlistCnt_cbstart_err##s, &P.ryncom_gw_mlistCnt_setup##s,     \
          &P.ryncom_gw_mlistCnt_meas##s, &P.ryncom_gw_mlistCnt_meas_PID_NOMEAS##s,                                \
          &P.ryncom_gw_mlistCnt_destroy##s, &P.ryncom_gw_mlistCnt_instant_destroy##s,                              \
          &P.ryncom_gw_mlistCnt_offline_entry##s, &P.ryncom_gw_mlistCnt_offline_cbdata_err##s,                     \
          &P.ryncom_gw_mlistCnt_mlist_err##s                                                                      \
    }                                                                                                             \
  }

// All fields zero when the peer is 0: the records of "no peer" are all zero.
void publishPeer(const peer_signals_t& s, uint16_t pid) {
  bc2_debug_pid_t t{};
  uint16_t gw[19] = {};
  if (pid != 0) {
    BC2_debugoutPID(pid, &t);
    gw_debugoutPID(pid, gw);
  }
  *s.bcRemSeqCnt = t.seq;
  *s.cmdState = t.ciState;
  *s.dataState = t.dkState;
  *s.remoteVer = t.version;
  *s.cmdTxCnt = t.ciSent;
  *s.cmdTxErr = t.ciSendErr;
  *s.cmdRxCnt = t.ciRecv;
  *s.cmdRxErr = t.ciRecvErr;
  *s.dataTxCntOnline = t.dkOnlineSent;
  *s.dataTxCntOffline = t.dkOfflineSent;
  *s.dataTxerr = t.dkSendErr;
  *s.dataRxCntOnline = t.dkDgRecv;
  *s.dataRxCntOffline = t.dkRecv;
  *s.dataRxErr = t.dkRecvErr;
  for (int i = 0; i < 19; i++) *s.gw[i] = gw[i];
}

void sendPing(uint16_t pid, uint32_t sendTime, uint16_t index, uint16_t round) {
  ci_msg_t msg{};
  ci_put16(&msg.length, 8);
  ci_put16(&msg.srcPid, app_pid);
  ci_put16(&msg.dstPid, pid);
  ci_put32(&msg.handleA, ryncom_dbg_pingKey());
  ci_put32(&msg.handleB, 0);
  ci_put16(&msg.cmd, CI_BOUNCE);
  ci_put32(msg.data, sendTime);
  ci_put16(msg.data + 4, index);
  ci_put16(msg.data + 6, round);
  comint_put_cmd(&msg, 0);  // routed at once: the queue would add its own delay
}

}  // namespace

void ryncom_dbg(void) {
  seram_signalPage_t& P = seramSignalPage;
  P.ryncom_version = BC2_VERSION;
  P.ryncom_dataloss_offline = meas_man_get_data_loss_cnt();
  bc2_debug_glob_t g{};
  BC2_debugoutGlob(&g);
  P.ryncom_dbg_mcRxCnt = g.cimcRx;
  P.ryncom_dbg_mcRxErr = g.cimcErr;
  P.ryncom_dbg_bcRxCnt = g.bcRx;
  P.ryncom_dbg_bcSeqCnt = g.seq;
  const seram_dataPage_t& D = seramActivePage();
  publishPeer(RYNCOM_DBG_PEER(_1), peerParam(D.RYNCOM_DBG_PID_1));
  publishPeer(RYNCOM_DBG_PEER(_2), peerParam(D.RYNCOM_DBG_PID_2));
}

void ryncom_dbg_10ms(void) {
  uint32_t now = time_getTimestamp();
  const seram_dataPage_t& D = seramActivePage();
  uint16_t pid = peerParam(D.RYNCOM_DBG_PING_PID);
  if (pid == 0) return;
  if (pingFirstRun) {
    for (ping_entry_t& e : pings) e.state.store(PING_FREE, std::memory_order_relaxed);
    pingFirstRun = false;
  }
  uint8_t freq = D.RYNCOM_DBG_PING_FREQ;
  if (freq == 1) {
    if (++pingCycle < 10) return;
    pingCycle = 0;
  } else if (freq != 2) {
    return;
  }

  uint32_t worst = 0;
  for (ping_entry_t& e : pings) {
    uint32_t st = e.state.load(std::memory_order_acquire);
    uint32_t v = 0;
    if (st == PING_WAITING) {
      int32_t age = (int32_t)(now - e.sendTime.load(std::memory_order_relaxed));
      v = age < 0 ? 0 : age > 0xFFFF ? 0xFFFFu : (uint32_t)age;
    } else if (st == PING_ANSWERED) {
      v = e.rtt.load(std::memory_order_relaxed);
      e.state.store(PING_FREE, std::memory_order_relaxed);
    }
    if (v > worst) worst = v;
  }
  seramSignalPage.ryncom_dbg_ping_max = (uint16_t)worst;

  ping_entry_t& e = pings[pingIndex];
  if (e.state.load(std::memory_order_acquire) != PING_FREE) countUp(seramSignalPage.ryncom_dbg_ping_error);
  uint32_t t = time_getTimestamp();
  e.sendTime.store(t, std::memory_order_relaxed);
  if (BC2_connected(pid)) {
    e.round.store((uint16_t)pingLoop, std::memory_order_relaxed);
    e.state.store(PING_WAITING, std::memory_order_release);
    sendPing(pid, t, (uint16_t)pingIndex, (uint16_t)pingLoop);
  }
  if (++pingIndex >= RYNCOM_DBG_PINGS) {
    pingIndex = 0;
    pingLoop++;
  }
}

void ryncom_dbg_pingCallBack(const uint8_t* data, uint16_t len) {
  seram_signalPage_t& P = seramSignalPage;
  if (data == nullptr || len < 8) {  // too short to name an entry
    countUp(P.ryncom_dbg_ping_error);
    return;
  }
  uint32_t sent = ci_get32(data);
  uint16_t index = ci_get16(data + 4);
  uint16_t round = ci_get16(data + 6);
  uint32_t now = time_getTimestamp();
  if (index >= RYNCOM_DBG_PINGS) {
    countUp(P.ryncom_dbg_ping_error);
    return;
  }
  countUp(P.ryncom_dbg_ping_cnt);
  ping_entry_t& e = pings[index];
  if (e.round.load(std::memory_order_relaxed) != round) {
    countUp(P.ryncom_dbg_ping_over);
    return;
  }
  // The signed difference: the 32-bit time stamp wraps.
  int32_t rtt = (int32_t)(now - sent);
  if (rtt < 0) {
    countUp(P.ryncom_dbg_ping_error);
    e.state.store(PING_FREE, std::memory_order_release);
    return;
  }
  e.rtt.store(rtt > 0xFFFF ? (uint16_t)0xFFFF : (uint16_t)rtt, std::memory_order_relaxed);
  e.state.store(PING_ANSWERED, std::memory_order_release);
}

// Looked up at each send (a registered function keeps its key), so a cleared return
// table gets the entry back.
uint32_t ryncom_dbg_pingKey(void) { return comint_register_bounce(ryncom_dbg_pingCallBack); }

void ryncom_dbg_testReset(void) {
  for (ping_entry_t& e : pings) {
    e.state.store(PING_FREE);
    e.sendTime.store(0);
    e.round.store(0);
    e.rtt.store(0);
  }
  pingIndex = 0;
  pingLoop = 0;
  pingCycle = 0;
  pingFirstRun = true;
}
