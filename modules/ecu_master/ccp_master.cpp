// CCP master: instance records, command state machine, DAQ decoding, start condition.
//
// A start runs CONNECT (mode bit 0), SET_S_STATUS 0 (bit 1), then per DAQ record
// GET_DAQ_SIZE and a SET_DAQ_PTR/WRITE_DAQ pair per ODT element, SET_S_STATUS 2 (bit
// 1) and START_STOP per used DAQ list. Each command waits for its reply in the
// instance task; three failures in a row stop the instance.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "modules/apal/can.h"
#include "modules/ecu_master/ecu_master.h"
#include "modules/ecu_master/ecu_master_int.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/gw_client.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "platform/rtos/rtos.h"

#define CCPMR_LOG (SYSLOG_LOCAL1 + SYSLOG_ERR)
#define CCPMR_PRIO 112
#define CCPMR_STACK 20000
#define CCPMR_QUEUE_MSGS 128
// Reply time-out; armWait adds it to ecumr_replyTicks() at the moment a command goes out.
#define CCPMR_REPLY_TICKS 35
#define CCPMR_PATH_CAN0 423  // error memory paths "CAN01", "CAN02"
#define CCPMR_TYPE_RXMAX 29  // "CANID(Rx) maximum reached"
// A DAQ frame has 8 bytes and byte 0 is the PID, which leaves 7 data bytes per ODT.
#define CCPMR_ODT_BYTES 7

// Current value of each channel, one 32-bit slot per channel. daqDecode replaces single bytes,
// ccpmr_10ms restores the default after a time-out, and ccpmr_GetAddr hands out pointers to the
// slots themselves.
std::atomic<uint32_t> ccpmr_measdata[CCPMR_CHANNELS];
// Element number per channel for SET_DAQ_PTR, set by daq_init: counted in bytes in byte-wise mode,
// in elements otherwise.
uint8_t CfgMat_CcpMr_OdtElemIdx[CCPMR_CHANNELS];

namespace {

#define CFG seramDataPage

// Layout of one ODT. daqDecode walks dest byte by byte to place frame data; the set-up walks chan
// element by element, and daqDecode uses it to restart the channels' time-outs.
struct Odt {
  uint16_t dest[CCPMR_ODT_BYTES];  // slot * 4 + byte inside the slot
  uint16_t chan[CCPMR_ODT_BYTES];
  // Bytes taken so far, at most 7. A received frame must have at least 1 + used bytes.
  uint8_t used = 0;
  uint8_t count = 0;
};

struct Instance;

// One DAQ list of a slave. The instance task changes odtUsed, firstPid and started while the CAN
// callback or the DAQ task reads them, hence the atomics. g_daq owns the record; Instance::daq
// points to the same object.
struct DaqRec {
  ecumr_daq_links_t links;
  uint32_t canId = 0;
  // Time stamp of the cycle's first ODT, sent along with the later ODTs of the same cycle.
  std::atomic<uint32_t> cycleTs{0};
  Instance* inst = nullptr;
  std::vector<Odt> odt;
  uint16_t prescaler = 0;
  // Set-up cursor: the element and ODT that the next SET_DAQ_PTR/WRITE_DAQ pair is for.
  uint8_t curElem = 0, curOdt = 0;
  uint8_t daqId = 0, cfg = 0, evtChan = 0;
  uint8_t odtAllowed = 0;
  std::atomic<uint8_t> odtUsed{0};
  std::atomic<uint8_t> firstPid{0};
  std::atomic<uint8_t> started{0};
};

// One connection to a slave. The state machine fields belong to the instance task; other contexts
// ask for a change by queueing an InstMsg, so the commands of an instance never overlap.
struct Instance {
  MSG_Q_ID queue = MSG_Q_ID_NULL;
  TASK_ID task = TASK_ID_NULL;
  std::atomic<uint32_t> rxCount{0}, queueErrors{0};
  uint32_t errorWait = 0, keepAlive = 0;
  int32_t txHandle = -1;
  std::vector<DaqRec*> daq;
  ecumr_cond_t cond[2];
  uint16_t station = 0;
  // 10 ms cycles since the last accepted DAQ frame. The CAN callback sets it back to 0.
  std::atomic<uint16_t> daqSilence{0};
  uint8_t num = 0;
  // Failures since the last start request, which is what clears it.
  uint8_t retry = 0;
  uint8_t curDaq = 0;
  // 3 is idle, 0 begins the set-up, 1 begins again after a failure, 2 stops, 12 is the keep-alive;
  // the command behind the other numbers is in statemachine_send.
  std::atomic<uint8_t> state{3};
  // State to enter on the reply or, with noReply set, on the time-out. States 5 and 7 pick their
  // successor from the reply and the layout instead.
  uint8_t next = 3;
  // Set for DISCONNECT: a missing reply then counts as success.
  uint8_t noReply = 0;
  // Command counter that the slave has to echo. It advances with a reply and not with a time-out,
  // so the command after a time-out carries the same number again.
  uint8_t counter = 0;
  uint8_t bigEndian = 0;
  uint8_t mode = 0;
  uint8_t byteWise = 0;
  // Byte of the current channel being set up in byte-wise mode; stays 0 otherwise.
  uint8_t byteOffset = 0;
  bool waiting = false;  // a command is out; the reply time-out runs
  uint64_t deadline = 0;
  std::atomic<uint32_t> posted{0}, handled{0};  // queue messages, for the tests' pump
};

// Instance queue message: tag, then the 8 frame bytes.
struct InstMsg {
  uint32_t tag;
  uint8_t data[8];
};
static_assert(sizeof(InstMsg) == 12, "instance queue message is 12 bytes");
// DAQ queue message: record index, cycle time stamp, frame bytes.
struct DaqMsg {
  uint32_t rec;
  uint32_t ts;
  uint8_t data[8];
};
static_assert(sizeof(DaqMsg) == 16, "DAQ queue message is 16 bytes");

Instance* g_inst[CCPMR_INSTANCES];
std::vector<DaqRec*> g_daq;  // every DAQ record, indexed by the registration argument
MSG_Q_ID g_daqQueue = MSG_Q_ID_NULL;
TASK_ID g_daqTask = TASK_ID_NULL;
SEM_ID g_handshake = SEM_ID_NULL;
// Milliseconds since a channel was last received; 0xFFFF switches the supervision of that channel
// off.
std::atomic<uint32_t> g_timeoutCnt[CCPMR_CHANNELS];
std::atomic<uint32_t> g_cycles{0};  // 10 ms cycles since start-up
gw_handle_t g_gw = nullptr;
// (measurement list, DAQ record) pairs: made by the measurement server's side, used by
// the DAQ task at the end of each cycle.
ecumr_link_table_t g_links;
std::atomic<uint32_t> g_daqDrops{0};  // DAQ frames a full queue refused
bool g_noTransport = false;  // fuzzing: no CAN registrations, no tasks
std::atomic<uint32_t> g_gwErrors{0};

// The status bytes are plain members of the shared signal page, so the builtins provide the atomic
// access that the tasks, the 10 ms cycle and the CAN callbacks need.
uint8_t statusOf(int i) { return __atomic_load_n(&seramSignalPage.ccpmr_status[i], __ATOMIC_RELAXED); }
void setStatus(int i, uint8_t s) { __atomic_store_n(&seramSignalPage.ccpmr_status[i], s, __ATOMIC_RELAXED); }

// The swap is its own inverse. For a big-endian slave 0x12345678 leaves put32 as the bytes 12 34
// 56 78, for a little-endian one as 78 56 34 12.
uint32_t adr_conv(const Instance* in, uint32_t v) { return in->bigEndian ? __builtin_bswap32(v) : v; }
uint16_t word_conv(const Instance* in, uint16_t v) { return in->bigEndian ? __builtin_bswap16(v) : v; }

// Puts a 32-bit or 16-bit value into a frame in the slave's byte order.
void put32(const Instance* in, uint8_t* p, uint32_t v) {
  uint32_t w = adr_conv(in, v);
  memcpy(p, &w, 4);  // the host is little-endian, as the device
}
void put16(const Instance* in, uint8_t* p, uint16_t v) {
  uint16_t w = word_conv(in, v);
  memcpy(p, &w, 2);
}


// ---------------------------------------------------------------- ODT layout
void daq_init(Instance* in, DaqRec* d) {
  // Places each channel in the first ODT with room, largest sizes first. Channels of 4, 2, 2 and 1
  // bytes: 4 and 2 bring ODT 0 to 6 bytes, the second 2 would make 8 and opens ODT 1, and the 1
  // goes back to ODT 0, now full at 7.
  d->odt.assign(d->odtAllowed, Odt{});
  int highest = -1;
  static const uint8_t passes[3] = {4, 2, 1};
  for (uint8_t sz : passes) {
    for (int c = 0; c < CCPMR_CHANNELS; c++) {
      if (CFG.CfgMat_CcpMr_CHAN_DAQ[c] != d->cfg || CFG.CfgMat_CcpMr_CHAN_SIZE[c] != sz) continue;
      int o = 0;
      while (o < d->odtAllowed && d->odt[o].used + sz > CCPMR_ODT_BYTES) o++;
      if (o >= d->odtAllowed) {
        // The channel gets no ODT element and is not set up, but smaller channels may still find
        // room, so the loop goes on.
        syslogx(CCPMR_LOG, "CCPMR: more channels in daq than possible");
        continue;
      }
      Odt& od = d->odt[o];
      // Must be read before used and count grow: after one 4-byte channel the next one gets index
      // 4 in byte-wise mode and 1 otherwise.
      CfgMat_CcpMr_OdtElemIdx[c] = in->byteWise ? od.used : od.count;
      for (uint8_t j = 0; j < sz; j++) {
        // A big-endian slave sends the high byte first. For a 4-byte channel frame byte 0 goes to
        // slot byte 3 and frame byte 3 to slot byte 0.
        uint8_t b = in->bigEndian ? (uint8_t)(sz - 1 - j) : j;
        od.dest[od.used + j] = (uint16_t)(c * 4 + b);
      }
      od.chan[od.count++] = (uint16_t)c;
      od.used = (uint8_t)(od.used + sz);
      if (o > highest) highest = o;
    }
  }
  // First fit leaves no gaps, so each ODT below odtUsed holds at least one element. curChan relies
  // on this.
  d->odtUsed = (uint8_t)(highest + 1);
}

// ---------------------------------------------------------------- state machine
void sendCro(Instance* in, uint8_t cmd, const uint8_t* params, int n) {
  // Command frame: code, counter, then up to 6 parameter bytes. n must not exceed 6; parameters
  // not given go out as 0.
  uint8_t f[8] = {cmd, in->counter, 0, 0, 0, 0, 0, 0};
  if (n > 0) memcpy(f + 2, params, (size_t)n);
  canTxMsg((uint32_t)in->txHandle, 8, f);
}

void clearStarted(Instance* in) {
  // From here on ccpmr_DaqHandler drops the frames of these lists.
  for (DaqRec* d : in->daq) d->started = 0;
}

// The channel the set-up writes next.
uint16_t curChan(Instance* in) {
  // Needs curDaq below the record count and a record with odtUsed above 0; the reply to
  // GET_DAQ_SIZE skips records without ODTs before state 6 is entered.
  DaqRec* d = in->daq[in->curDaq];
  return d->odt[d->curOdt].chan[d->curElem];
}

// After a DAQ record is done (or skipped): the next record, or the start of the lists.
void nextDaqRecord(Instance* in) {
  in->curDaq++;
  if (in->curDaq < in->daq.size()) {
    in->state = 5;
  } else {
    // State 8 walks the records a second time, from the first one, to start them. Starting waits
    // until all lists are written.
    in->curDaq = 0;
    in->state = (in->mode & 2) ? 11 : 8;
  }
}

// After an acknowledged WRITE_DAQ: the next byte, element, ODT or DAQ record.
void afterWrite(Instance* in) {
  DaqRec* d = in->daq[in->curDaq];
  uint16_t c = curChan(in);
  uint8_t size = CFG.CfgMat_CcpMr_CHAN_SIZE[c];
  // A 4-byte channel in byte-wise mode takes four SET_DAQ_PTR/WRITE_DAQ pairs, for offsets 0 to 3.
  // State 6 comes first each time because the element number moves along with the offset.
  if (in->byteWise && in->byteOffset + 1 < size) {
    in->byteOffset++;
    in->state = 6;
    return;
  }
  in->byteOffset = 0;
  if (d->curElem + 1 < d->odt[d->curOdt].count) {
    d->curElem++;
    in->state = 6;
    return;
  }
  d->curElem = 0;
  // Compares with odtUsed and not with the size of the layout, since the slave may have granted
  // fewer ODTs than were laid out.
  if (d->curOdt + 1 < d->odtUsed) {
    d->curOdt++;
    in->state = 6;
    return;
  }
  nextDaqRecord(in);
}

// Sends what the current state asks for. Returns true when a command went out (the
// task then waits for its reply or time-out), false when the machine is idle.
bool statemachine_send(Instance* in) {
  // A state that sends nothing sets its successor and goes round again, so one call runs on until
  // a command is out or the machine rests in state 3.
  for (;;) {
    uint8_t p[6] = {0, 0, 0, 0, 0, 0};
    switch (in->state) {
      case 0:
        // A restart may come from the middle of a set-up, so the cursors and started flags of all
        // records are put back, not just those of the current one.
        for (DaqRec* d : in->daq) {
          d->curElem = 0;
          d->curOdt = 0;
          d->started = 0;
        }
        in->curDaq = 0;
        in->byteOffset = 0;
        if (in->daq.empty()) {
          in->state = 3;
          return false;
        }
        in->state = (in->mode & 1) ? 4 : 5;
        continue;
      case 1:
        // Before a new attempt the old session is closed with DISCONNECT. The slave may be silent,
        // so the time-out also leads on to state 0.
        if (in->mode & 1) {
          p[0] = 0x01;
          p[2] = (uint8_t)(in->station & 0xFF);
          p[3] = (uint8_t)(in->station >> 8);
          sendCro(in, 0x07, p, 4);
          in->noReply = 1;
          in->next = 0;
          return true;
        }
        in->state = 0;
        continue;
      case 2:
        // Without mode bit 0 no DISCONNECT is sent. Clearing the started flags is what ends the
        // data flow on this side.
        if (!(in->mode & 1)) {
          clearStarted(in);
          setStatus(in->num, CCPMR_ST_STOPPED);
          in->state = 3;
          return false;
        }
        in->state = 9;
        continue;
      case 3:
        return false;
      case 4:
        p[0] = (uint8_t)(in->station & 0xFF);
        p[1] = (uint8_t)(in->station >> 8);
        sendCro(in, 0x01, p, 2);
        in->next = (in->mode & 2) ? 10 : 5;
        return true;
      case 10:
        p[0] = 0x00;
        sendCro(in, 0x0C, p, 1);
        in->next = 5;
        return true;
      case 5: {
        DaqRec* d = in->daq[in->curDaq];
        p[0] = d->daqId;
        // The identifier keeps bit 31, which marks an extended CAN-ID.
        put32(in, p + 2, d->canId);
        sendCro(in, 0x14, p, 6);
        in->next = 6;
        return true;
      }
      case 6: {
        DaqRec* d = in->daq[in->curDaq];
        p[0] = d->daqId;
        p[1] = d->curOdt;
        // In byte-wise mode a channel placed at index 4 is addressed as elements 4, 5, 6 and so
        // on, one per byte.
        p[2] = (uint8_t)(CfgMat_CcpMr_OdtElemIdx[curChan(in)] + in->byteOffset);
        sendCro(in, 0x15, p, 3);
        in->next = 7;
        return true;
      }
      case 7: {
        uint16_t c = curChan(in);
        p[0] = in->byteWise ? 1 : CFG.CfgMat_CcpMr_CHAN_SIZE[c];
        p[1] = CFG.CfgMat_CcpMr_CHAN_ADEXTR[c];
        // The offset is added before the byte order conversion, so it counts up in the slave's
        // address space for both byte orders.
        put32(in, p + 2, CFG.CfgMat_CcpMr_CHAN_ADR[c] + in->byteOffset);
        sendCro(in, 0x16, p, 6);
        in->next = 7;  // the acknowledge picks the next step (afterWrite)
        return true;
      }
      case 11:
        p[0] = 0x02;
        sendCro(in, 0x0C, p, 1);
        in->next = 8;
        return true;
      case 8:
        while (in->curDaq < in->daq.size() && in->daq[in->curDaq]->odtUsed == 0) in->curDaq++;
        // All lists have been acknowledged by now, because state 8 comes back here after each
        // START_STOP reply. RUNNING opens the gate in ccpmr_DaqHandler.
        if (in->curDaq >= in->daq.size()) {
          setStatus(in->num, CCPMR_ST_RUNNING);
          in->state = 3;
          return false;
        } else {
          DaqRec* d = in->daq[in->curDaq];
          p[0] = 1;
          p[1] = d->daqId;
          // Number of the last ODT, not the count: 3 used ODTs give 2. The loop above has skipped
          // records with odtUsed 0, which would wrap to 255.
          p[2] = (uint8_t)(d->odtUsed - 1);
          p[3] = d->evtChan;
          put16(in, p + 4, d->prescaler);
          // Set before the command goes out, so that this flag does not hold back the list's first
          // frames.
          d->started = 1;
          sendCro(in, 0x06, p, 6);
          // Moves on at sending, so while the reply is pending curDaq already names the next
          // record.
          in->curDaq++;
          in->next = 8;
          return true;
        }
      case 9:
        p[0] = 0x01;
        p[2] = (uint8_t)(in->station & 0xFF);
        p[3] = (uint8_t)(in->station >> 8);
        sendCro(in, 0x07, p, 4);
        clearStarted(in);
        in->noReply = 1;
        in->next = 3;
        return true;
      case 12:
        // GET_S_STATUS serves as keep-alive: the answer's content is not used, but a missing one
        // counts as a failure.
        sendCro(in, 0x0D, p, 0);
        in->next = 3;
        return true;
      default:
        in->state = 3;
        return false;
    }
  }
}

// Ties the deadline to a sent command; with nothing out, ccpmrTask waits for messages without a
// time limit.
void armWait(Instance* in, bool sent) {
  in->waiting = sent;
  if (sent) in->deadline = ecumr_replyTicks() + CCPMR_REPLY_TICKS;
}

void run(Instance* in) { armWait(in, statemachine_send(in)); }

void failure(Instance* in) {
  // The first and second failure go through state 1 and repeat the whole set-up from the start;
  // the third sets FAILED and stops. The status is not touched by a retry, so an instance that was
  // RUNNING stays so meanwhile.
  in->retry++;
  if (in->retry < 3) {
    in->state = 1;
  } else {
    setStatus(in->num, CCPMR_ST_FAILED);
    in->state = 2;
  }
  run(in);
}

// Handles a positive or negative reply (byte 0 = 0xFF). False for a failure.
bool statemachine_receive(Instance* in, const uint8_t* f) {
  in->noReply = 0;
  uint8_t st = in->state;
  // Nothing is outstanding in state 3, so a late reply is no error. It still advances the counter.
  if (st == 3) {
    in->counter++;
    return true;
  }
  if (st == 2) {
    syslogx(CCPMR_LOG, "CCPMR: receive returncode without command");
    return false;
  }
  // Byte 1 is the return code, 0 for acknowledged, and byte 2 the echoed counter. A reply with the
  // wrong counter is treated like a refusal. The counter advances either way, so the next command
  // differs from this one.
  if (f[1] != 0 || f[2] != in->counter) {
    in->counter++;
    syslogx(CCPMR_LOG, "CCPMR: got negative response");
    return false;
  }
  in->counter++;
  switch (st) {
    case 4:
    case 10:
    case 6:
    case 11:
    case 8:
    case 1:
    case 9:
    case 12:
      in->state = in->next;
      // A slave that answers the stop's DISCONNECT ends the stop as its time-out would.
      if (in->state == 3 && statusOf(in->num) == CCPMR_ST_STOPPING) setStatus(in->num, CCPMR_ST_STOPPED);
      return true;
    case 5: {
      DaqRec* d = in->daq[in->curDaq];
      uint8_t cfgOdts = CFG.CfgMat_CcpMr_DAQ_ODT_NUM[d->cfg];
      if (cfgOdts > d->odt.size()) cfgOdts = (uint8_t)d->odt.size();  // laid out at start-up
      d->odtAllowed = cfgOdts;
      if (f[3] != CFG.CfgMat_CcpMr_DAQ_ODT_NUM[d->cfg]) {
        syslogx(CCPMR_LOG, "CCPMR: number of ODT differ");
        // The smaller number wins. With 4 ODTs configured, 3 laid out and 2 reported by the slave,
        // odtAllowed and odtUsed both become 2 and the third ODT is not written.
        if (f[3] < d->odtAllowed) d->odtAllowed = f[3];
      }
      // PID of the list's ODT 0; reception subtracts it from byte 0 of a frame to find the ODT.
      d->firstPid = f[4];
      // The ODTs beyond the allowance are not written and not decoded.
      if (d->odtUsed > d->odtAllowed) d->odtUsed = d->odtAllowed;
      if (d->odtAllowed == 0 || d->odtUsed == 0) {
        nextDaqRecord(in);
      } else {
        d->curOdt = 0;
        d->curElem = 0;
        in->byteOffset = 0;
        in->state = 6;
      }
      return true;
    }
    case 7:
      afterWrite(in);
      return true;
    default:
      syslogx(CCPMR_LOG, "CCPMR: state machine in the wood on receive");
      return false;
  }
}

void handleMessage(Instance* in, const InstMsg& m) {
  switch (m.tag) {
    case 0:
      // 0xFF is a command reply; the other packet ccpmr_RxHandler lets through is 0xFE, an event
      // message.
      if (m.data[0] == 0xFF) {
        if (statemachine_receive(in, m.data)) {
          run(in);
        } else {
          failure(in);
        }
      } else if (statusOf(in->num) == CCPMR_ST_STOPPING) {
        // While stopping, an event message also ends the stop, without waiting for the time-out.
        setStatus(in->num, CCPMR_ST_STOPPED);
        in->state = 3;
        in->waiting = false;
      }
      break;
    case 1:
      // Start request. The retry count begins anew here, which gives each start three attempts.
      if (statusOf(in->num) != CCPMR_ST_RUNNING) {
        setStatus(in->num, CCPMR_ST_CONNECTING);
        in->state = 0;
        in->retry = 0;
        run(in);
      }
      break;
    case 2:
      // The status may have changed while the request was queued, so it is checked again here; the
      // same holds for the stop request below.
      if (statusOf(in->num) == CCPMR_ST_RUNNING) {
        in->state = 12;
        run(in);
      }
      break;
    case 3:
      if (statusOf(in->num) == CCPMR_ST_RUNNING) {
        setStatus(in->num, CCPMR_ST_STOPPING);
        in->state = 2;
        run(in);
      }
      break;
    default:
      syslogx(CCPMR_LOG, "ccpmrTask: reception of wrong message tag");
      failure(in);
      break;
  }
}

void handleTimeout(Instance* in) {
  in->waiting = false;
  // The time-out of a DISCONNECT. In state 1 this leads to state 0 and run() sends CONNECT at
  // once; in state 9 it leads to 3 and completes a stop.
  if (in->noReply) {
    in->noReply = 0;
    in->state = in->next;
    if (in->state == 3 && statusOf(in->num) == CCPMR_ST_STOPPING) setStatus(in->num, CCPMR_ST_STOPPED);
    run(in);
  } else {
    failure(in);
  }
}

int ccpmrTask(_Vx_usr_arg_t a, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
              _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  Instance* in = reinterpret_cast<Instance*>(a);
  // Releases spawnWithHandshake. The semaphore must not be used after this, as the creator deletes
  // it.
  semGive(g_handshake);
  for (;;) {
    InstMsg m;
    ssize_t n = ecumr_receive(in->queue, &m, sizeof m, in->waiting, in->deadline, "ccpmrTask");
    if (n == ECUMR_RX_GONE) return 0;
    if (n == ECUMR_RX_TIMEOUT) handleTimeout(in);
    if (n == (ssize_t)sizeof m) handleMessage(in, m);
    // Counted after the handling and with release order, so a test that sees the count also sees
    // the message's effects.
    if (n >= 0) in->handled.fetch_add(1, std::memory_order_release);
  }
}

// ---------------------------------------------------------------- DAQ decoding
void daqDecode(uint32_t recIdx, const uint8_t* data, uint32_t ts) {
  // Runs in the DAQ task. The ODT index is checked again here because the record may have been set
  // up anew between queueing and decoding.
  if (recIdx >= g_daq.size()) return;
  DaqRec* d = g_daq[recIdx];
  int o = (int)data[0] - (int)d->firstPid;
  if (o < 0 || o >= (int)d->odtUsed || o >= (int)d->odt.size()) return;
  const Odt& od = d->odt[o];
  for (uint8_t j = 0; j < od.used; j++) {
    uint16_t slot = od.dest[j] / 4, b = od.dest[j] % 4;
    uint32_t v = ccpmr_measdata[slot].load(std::memory_order_relaxed);
    // Exchanges one byte of the slot: dest 22 means slot 5, byte 2, so bits 16 to 23 are replaced
    // and the rest stays.
    v = (v & ~(0xFFu << (8 * b))) | ((uint32_t)data[1 + j] << (8 * b));
    ccpmr_measdata[slot].store(v, std::memory_order_relaxed);
  }
  for (uint8_t e = 0; e < od.count; e++) {
    uint16_t c = od.chan[e];
    // A fresh value restarts the time-out; 0xFFFF must stay, or supervision would be switched on
    // for that channel.
    if (g_timeoutCnt[c].load(std::memory_order_relaxed) != 0xFFFF) g_timeoutCnt[c].store(0, std::memory_order_relaxed);
  }
  // The last used ODT closes the cycle. The linked measurement lists are served only now, when the
  // values of the preceding ODTs are already in their slots.
  if (o == (int)d->odtUsed - 1 && ecumr_cycleDone(&g_links, &d->links, ts, ccpmr_GetAddr) > 0)
    SYSLOGX_FLOOD(CCPMR_LOG, "ccpmr_meas: record does not fit the fifo");
}

int ccpmrDaqTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  semGive(g_handshake);
  for (;;) {
    DaqMsg m;
    ssize_t n = msgQReceive(g_daqQueue, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER);
    if (n == ERROR) {
      // Deleting the queue ends the task.
      if (errno == S_objLib_OBJ_DELETED || errno == S_objLib_OBJ_ID_ERROR) return 0;
      syslogx(CCPMR_LOG, "ccpmrDaqTask: _msgq_receive()");
      // Gives up the processor for a tick so that a lasting error does not become a busy loop at
      // this priority.
      taskDelay(1);
      continue;
    }
    if (n == (ssize_t)sizeof m) daqDecode(m.rec, m.data, m.ts);
  }
}

// ---------------------------------------------------------------- start-up
bool spawnWithHandshake(const char* name, FUNCPTR entry, _Vx_usr_arg_t arg, TASK_ID* out, bool* spawnFailed) {
  *spawnFailed = false;
  // Starts a task and returns once it has taken its argument and runs. The semaphore is global, so
  // tasks must be started one after the other. spawnFailed tells a failed taskSpawn from a failed
  // semaphore for the caller's log text.
  g_handshake = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  if (g_handshake == SEM_ID_NULL) return false;
  TASK_ID t = taskSpawn(name, CCPMR_PRIO, VX_FP_TASK, CCPMR_STACK, entry, arg);
  if (t == TASK_ID_NULL) {
    *spawnFailed = true;
    semDelete(g_handshake);
    g_handshake = SEM_ID_NULL;
    return false;
  }
  semTake(g_handshake, WAIT_FOREVER);
  semDelete(g_handshake);
  g_handshake = SEM_ID_NULL;
  *out = t;
  return true;
}

int ccpmrDaqTaskCreate(void) {
  g_daqQueue = msgQCreate(CCPMR_QUEUE_MSGS, sizeof(DaqMsg), MSG_Q_FIFO);
  if (g_daqQueue == MSG_Q_ID_NULL) {
    syslogx(CCPMR_LOG, "ccpmrDaqTask: _msgq_open()!");
    return -1;
  }
  bool spawnFailed = false;
  if (!spawnWithHandshake("T_cmrDaq", ccpmrDaqTask, 0, &g_daqTask, &spawnFailed)) {
    syslogx(CCPMR_LOG, spawnFailed ? "ccpmrDaqTaskCreate(): create failed" : "ccpmrDaqTaskCreate: failed to create sem");
    return -1;
  }
  return 0;
}

int ccpmrTaskCreate(Instance* in) {
  if (in == nullptr || in->num >= CCPMR_INSTANCES) {
    syslogx(CCPMR_LOG, "ccpmrTaskCreate(): invalid instance");
    return -1;
  }
  in->queue = msgQCreate(CCPMR_QUEUE_MSGS, sizeof(InstMsg), MSG_Q_FIFO);
  if (in->queue == MSG_Q_ID_NULL) {
    syslogx(CCPMR_LOG, "ccpmrTaskCreate(): instance %d: failed to create msgPool", in->num);
    return -1;
  }
  char name[16];
  snprintf(name, sizeof name, "r_ccpmr%d", in->num);
  bool spawnFailed = false;
  if (!spawnWithHandshake(name, ccpmrTask, reinterpret_cast<_Vx_usr_arg_t>(in), &in->task, &spawnFailed)) {
    if (spawnFailed) {
      syslogx(CCPMR_LOG, "ccpmrTaskCreate(): instance %d: create %s failed", in->num, name);
    } else {
      syslogx(CCPMR_LOG, "ccpmrTaskCreate(): instance %d: failed to create sem Error!", in->num);
    }
    return -1;
  }
  return 0;
}

int ccpmr_handler_ini(Instance* in) {
  int i = in->num;
  uint8_t intf = CFG.CfgMat_CcpMr_CANINT[i];
  in->state = 0;
  in->counter = 0;
  in->bigEndian = CFG.CfgMat_CcpMr_BIGENDIAN[i] != 0;
  in->station = CFG.CfgMat_CcpMr_STATIONADDRESS[i];
  in->mode = CFG.CfgMat_CcpMr_MODE[i];
  setStatus(i, CCPMR_ST_IDLE);
  uint32_t cmd = CFG.CfgMat_CcpMr_CMD_CANID[i];
  if (g_noTransport) {
    // CAN_MAX_REQ is no registered handle, and no CAN registration is made in this mode.
    in->txHandle = CAN_MAX_REQ;  // sends are refused (and logged) by the CAN layer
  } else {
    in->txHandle = canRegisterTxFunc(intf, getCanFormat(cmd) ? 0xFF : 0, getCanId(cmd), 8, 0);
    if (in->txHandle < 0) {
      syslogx(CCPMR_LOG, "CCPMR: cannot bind CCP CAN-ID(TX) ccp master");
      return -1;
    }
  }
  uint32_t ret = CFG.CfgMat_CcpMr_CMDRET_CANID[i];
  if (!g_noTransport &&
      canRegisterRxFunc(intf, getCanFormat(ret), getCanId(ret), ccpmr_RxHandler, (uint32_t)i) != 0) {
    syslogx(CCPMR_LOG, "CCPMR: cannot bind CCP CAN-ID(RX) ccp master");
    // There are error memory paths for interfaces 0 and 1 alone: 423 and 424.
    if (intf < 2) error_mgr_set(CCPMR_PATH_CAN0 + intf, CCPMR_TYPE_RXMAX, 0);
    return -1;
  }
  in->byteWise = (in->mode & 0x10) != 0;
  for (int k = 0; k < CCPMR_DAQ_CFGS; k++) {
    if (CFG.CfgMat_CcpMr_DAQ_MRID[k] != i) continue;
    DaqRec* d = new DaqRec;
    d->inst = in;
    d->cfg = (uint8_t)k;
    d->canId = CFG.CfgMat_CcpMr_DAQ_CANID[k];
    d->daqId = CFG.CfgMat_CcpMr_DAQ_ID[k];
    d->evtChan = CFG.CfgMat_CcpMr_DAQ_EVT_CHAN[k];
    d->prescaler = CFG.CfgMat_CcpMr_DAQ_EVT_PRESC[k];
    d->odtAllowed = CFG.CfgMat_CcpMr_DAQ_ODT_NUM[k];
    uint32_t idx = (uint32_t)g_daq.size();
    // The record enters the table before its CAN registration, since the callback looks it up by
    // this index. The index stays valid because records are only appended until the reset.
    g_daq.push_back(d);
    in->daq.push_back(d);
    if (!g_noTransport &&
        canRegisterRxFunc(intf, getCanFormat(d->canId), getCanId(d->canId), ccpmr_DaqHandler, idx) != 0) {
      syslogx(CCPMR_LOG, "CCPMR: cannot bind CCP CAN-ID(DAQ-RX)");
      if (intf < 2) error_mgr_set(CCPMR_PATH_CAN0 + intf, CCPMR_TYPE_RXMAX, 0);
      return -1;
    }
    daq_init(in, d);
  }
  return 0;
}

// ---------------------------------------------------------------- start condition
uint16_t ccpmr_meas_startstop(uint32_t status, const void*, uintptr_t) {
  // Shared by two slots of the callback table. It returns 1 for status 0, and otherwise counts the
  // error and returns 0.
  if (status != 0) g_gwErrors.fetch_add(1, std::memory_order_relaxed);
  return status == 0;
}

const gw_callback_list_t ccpmr_callbacks = {{{nullptr, 0},
                                             {ecumr_condRead, 0},
                                             {ccpmr_meas_startstop, 0},
                                             {ccpmr_meas_startstop, 0},
                                             {nullptr, 0},
                                             {nullptr, 0}}};

void setup_gw_meas(ecumr_cond_t* c, uint32_t addr, int8_t size) {
  ecumr_condSetup(g_gw, c, addr, size, "CcpMr start condition: Error for address 0x%x.8, invalid data size: %d",
                  "ccpmr_setup_gw_meas(): Error gw_setup_list");
}

void ccpmr_meas_ini(void) {
  g_gw = gw_connect(&ccpmr_callbacks);
  if (g_gw == nullptr) {
    syslogx(CCPMR_LOG, "CCPMR: cannot connect to gateway.");
    return;
  }
  for (int i = 0; i < CCPMR_INSTANCES; i++) {
    Instance* in = g_inst[i];
    if (in == nullptr) continue;
    uint32_t a1 = CFG.CfgMat_CcpMr_Cond1_Adr[i], a2 = CFG.CfgMat_CcpMr_Cond2_Adr[i];
    // Without a first condition address the second is not set up either.
    if (a1 == 0xFFFFFFFFu) continue;
    setup_gw_meas(&in->cond[0], a1, CFG.CfgMat_CcpMr_Cond1_size[i]);
    if (a2 != 0xFFFFFFFFu) setup_gw_meas(&in->cond[1], a2, CFG.CfgMat_CcpMr_Cond2_size[i]);
  }
}

bool isActive(Instance* in, uint32_t appMs) {
  int i = in->num;
  if (CFG.CfgMat_CcpMr_ACTIVE[i] == 0) return false;
  // The delay has to be exceeded: a delay of 0 lets the first cycle, at 10 ms, through, while a
  // delay of 10 holds until 20 ms.
  if (appMs <= CFG.CfgMat_CcpMr_STARTDELAY[i]) return false;
  bool configured = in->cond[0].configured || in->cond[1].configured;
  // Conditions without a valid value count as met below. The first second is therefore held back,
  // or the instance would start before the gateway has delivered a value.
  if (configured && appMs < 1000) return false;
  bool v1 = in->cond[0].valid.load(std::memory_order_relaxed) != 0;
  bool v2 = in->cond[1].valid.load(std::memory_order_relaxed) != 0;
  bool r1 = v1 && calc_cond(in->cond[0].value.load(std::memory_order_relaxed), in->cond[0].size,
                            CFG.CfgMat_CcpMr_Cond1_Val[i], CFG.CfgMat_CcpMr_Cond1_Op[i]);
  bool r2 = v2 && calc_cond(in->cond[1].value.load(std::memory_order_relaxed), in->cond[1].size,
                            CFG.CfgMat_CcpMr_Cond2_Val[i], CFG.CfgMat_CcpMr_Cond2_Op[i]);
  if (!v1 && !v2) return true;
  // With one valid condition the other has no say, whatever the combination operator is.
  if (v1 != v2) return v1 ? r1 : r2;
  switch (CFG.CfgMat_CcpMr_CondComb_Op[i]) {
    case 0:
      return r1 && r2;
    case 1:
      return r1 || r2;
    case 2:
      return r1 != r2;
    default:
      return r1;
  }
}

void request(Instance* in, uint32_t tag) {
  InstMsg m{};
  m.tag = tag;
  // Does not wait, as it runs in the 10 ms cycle. A start or stop request lost to a full queue is
  // made again in the next cycle, because the status has not changed.
  if (msgQSend(in->queue, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL) != OK) {
    SYSLOGX_FLOOD(CCPMR_LOG, "ccpmr_10ms(): _msgq_send() error: %s", rtosErrnoText(errno));
  } else {
    in->posted.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// ---------------------------------------------------------------- interface
uint32_t getCanId(uint32_t id) { return (id & 0x80000000u) ? (id & 0x1FFFFFFFu) : (id & 0x7FFu); }
// Bit 31 of a configured identifier marks the extended format: 0x80000123 is extended ID 0x123,
// 0x00000123 standard ID 0x123.
uint8_t getCanFormat(uint32_t id) { return (id & 0x80000000u) ? 1 : 0; }

uint32_t chanWidthValue(uint8_t size, uint32_t v) {
  if (size == 1) return v & 0xFFu;
  if (size == 2) return v & 0xFFFFu;
  if (size == 4) return v;
  return 0;
}

// The sign of width selects signed or unsigned comparison. With a = 0xFF, b = 0 and operator 0
// (less than), width -1 compares -1 < 0 and is true, width 1 compares 255 < 0 and is false.
// int64_t holds both 32-bit ranges. An unknown width or operator counts as met.
bool calc_cond(uint32_t a, int8_t width, uint32_t b, uint8_t op) {
  int64_t x, y;
  switch (width) {
    case -4: x = (int32_t)a; y = (int32_t)b; break;
    case -2: x = (int16_t)a; y = (int16_t)b; break;
    case -1: x = (int8_t)a; y = (int8_t)b; break;
    case 4: x = a; y = b; break;
    case 2: x = (uint16_t)a; y = (uint16_t)b; break;
    case 1: x = (uint8_t)a; y = (uint8_t)b; break;
    default: return true;
  }
  switch (op) {
    case 0: return x < y;
    case 1: return x <= y;
    case 2: return x > y;
    case 3: return x >= y;
    case 4: return x == y;
    case 5: return x != y;
    default: return true;
  }
}

std::atomic<uint32_t>* ccpmr_GetAddr(uint32_t address) {
  // The low 12 bits are the channel number and higher bits are ignored: 0x1005 gives slot 5.
  // Numbers beyond the last channel give a null pointer.
  uint32_t slot = address & 0xFFFu;
  return slot < CCPMR_CHANNELS ? &ccpmr_measdata[slot] : nullptr;
}

int ccpmr_checkMeasList(void) { return 0; }

// Links a measurement list to a DAQ record, so that daqDecode serves it at the end of each cycle.
// The returned function undoes the link; null means that no link was made.
ccpmr_unlink_fn ccpmr_measlist_create(meas_man_list_t* list, int daqRecord) {
  DaqRec* d = daqRecord >= 0 && (size_t)daqRecord < g_daq.size() ? g_daq[daqRecord] : nullptr;
  if (d == nullptr || list == nullptr) {
    syslogx(CCPMR_LOG, "ccpmr_meas: no daq handle");
    return nullptr;
  }
  return ecumr_link(&g_links, list, &d->links, "ccpmr_meas") ? ccpmr_measlist_destroy : nullptr;
}

void ccpmr_measlist_destroy(meas_man_list_t* list) { ecumr_unlink(&g_links, list, "ccpmr_meas"); }

// Sets up channels, then each configured instance, then the start conditions. The first failure
// ends it with -1, leaving the remaining instances and the conditions out.
int ccpmr_ini(void) {
  for (int c = 0; c < CCPMR_CHANNELS; c++) {
    // The default is cut to the channel width because decoding replaces just the channel's own
    // bytes: a 1-byte channel with default 0xFFFFFFFF starts as 0xFF.
    ccpmr_measdata[c].store(chanWidthValue(CFG.CfgMat_CcpMr_CHAN_SIZE[c], CFG.CfgMat_CcpMr_CHAN_DEFAULT[c]),
                            std::memory_order_relaxed);
    g_timeoutCnt[c].store(CFG.CfgMat_CcpMr_CHAN_TIMEOUT[c] == 0xFFFFFFFFu ? 0xFFFFu : 0u, std::memory_order_relaxed);
  }
  g_cycles = 0;
  for (int i = 0; i < CCPMR_INSTANCES; i++) {
    setStatus(i, CCPMR_ST_IDLE);
    if (CFG.CfgMat_CcpMr_CANINT[i] == 0xFF) continue;
    if (g_noTransport) {
      if (g_daqQueue == MSG_Q_ID_NULL) g_daqQueue = msgQCreate(CCPMR_QUEUE_MSGS, sizeof(DaqMsg), MSG_Q_FIFO);
    } else if (g_daqQueue == MSG_Q_ID_NULL && ccpmrDaqTaskCreate() != 0) {
      return -1;
    }
    Instance* in = new Instance;
    in->num = (uint8_t)i;
    g_inst[i] = in;
    if (ccpmr_handler_ini(in) != 0) return -1;
    if (g_noTransport) {
      in->queue = msgQCreate(CCPMR_QUEUE_MSGS, sizeof(InstMsg), MSG_Q_FIFO);
    } else if (ccpmrTaskCreate(in) != 0) {
      return -1;
    }
    syslogx(SYSLOG_LOCAL1 + SYSLOG_INFO, "CCPMR: starting instance %d, %d DAQs.", i, (int)in->daq.size());
    // STOPPED follows last, when queue and task exist; from then on ccpmr_10ms may request a
    // start.
    setStatus(i, CCPMR_ST_STOPPED);
  }
  ccpmr_meas_ini();
  return 0;
}

void ccpmr_10ms(void) {
  uint32_t appMs = (g_cycles.fetch_add(1, std::memory_order_relaxed) + 1) * 10;
  for (int i = 0; i < CCPMR_INSTANCES; i++) {
    Instance* in = g_inst[i];
    if (in == nullptr || (in->task == TASK_ID_NULL && !g_noTransport)) continue;
    uint8_t st = statusOf(i);
    if (st == CCPMR_ST_FAILED) {
      // A failed instance rests for 100 cycles, one second, and then becomes IDLE, from where an
      // active condition starts it again.
      if (++in->errorWait >= 100) {
        in->errorWait = 0;
        setStatus(i, CCPMR_ST_IDLE);
      }
      continue;
    }
    in->errorWait = 0;
    bool active = isActive(in, appMs);
    if (active && (st == CCPMR_ST_STOPPED || st == CCPMR_ST_IDLE)) {
      request(in, 1);
    } else if (!active && st == CCPMR_ST_RUNNING) {
      request(in, 3);
    } else if (active && st == CCPMR_ST_RUNNING && in->state == 3 && (in->mode & 4)) {
      // Every 200 cycles, two seconds. The test for state 3 above keeps the request away while a
      // command is still being worked on.
      if (++in->keepAlive >= 200) {
        in->keepAlive = 0;
        request(in, 2);
      }
      if (in->mode & 8) {
        uint16_t s = (uint16_t)(in->daqSilence.load(std::memory_order_relaxed) + 1);
        in->daqSilence.store(s, std::memory_order_relaxed);
        // After 101 cycles without a DAQ frame the instance is stopped. With the condition still
        // active, the next cycle that finds it STOPPED starts it again.
        if (s > 100) {
          in->daqSilence.store(0, std::memory_order_relaxed);
          request(in, 3);
        }
      }
      // Skips the resets below, which would otherwise clear both counters in each cycle.
      continue;
    }
    in->keepAlive = 0;
    in->daqSilence.store(0, std::memory_order_relaxed);
  }
  for (int c = 0; c < CCPMR_CHANNELS; c++) {
    uint32_t cnt = g_timeoutCnt[c].load(std::memory_order_relaxed);
    uint32_t to = CFG.CfgMat_CcpMr_CHAN_TIMEOUT[c];
    // A channel already past its time-out is left alone, so the default is written once per loss.
    // A time-out of 0 never triggers.
    if (cnt == 0xFFFF || cnt >= to) continue;
    // With a time-out of 25 the count runs 10, 20, 30 and the default comes in the third cycle.
    // Steps of 10 from 0 do not meet the off mark 65535.
    cnt += 10;
    g_timeoutCnt[c].store(cnt, std::memory_order_relaxed);
    if (cnt >= to) ccpmr_measdata[c].store(CFG.CfgMat_CcpMr_CHAN_DEFAULT[c], std::memory_order_relaxed);
  }
}

void ccpmr_RxHandler(uint32_t arg, uint32_t, uint8_t, uint32_t dlc, uint8_t* data) {
  Instance* in = arg < CCPMR_INSTANCES ? g_inst[arg] : nullptr;
  if (in == nullptr || in->queue == MSG_Q_ID_NULL) {
    SYSLOGX_FLOOD(CCPMR_LOG, "ccpmr_RxHandler(): received NULL-handle");
    return;
  }
  // statemachine_receive reads the return code and the counter, so at least 3 bytes are needed.
  // Bytes missing from a shorter frame stay 0 in the message.
  if (canDLC2length(dlc) < 3 || (data[0] != 0xFE && data[0] != 0xFF)) return;
  uint8_t st = statusOf(in->num);
  // The range test depends on the numeric order of the status values.
  if (st < CCPMR_ST_STOPPING || st > CCPMR_ST_RUNNING) return;
  in->rxCount.fetch_add(1, std::memory_order_relaxed);
  InstMsg m{};
  m.tag = 0;
  uint32_t n = canDLC2length(dlc);
  memcpy(m.data, data, n < 8 ? n : 8);
  if (msgQSend(in->queue, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL) != OK) {
    in->queueErrors.fetch_add(1, std::memory_order_relaxed);
    SYSLOGX_FLOOD(CCPMR_LOG, "ccpmr_RxHandler(): _msgq_send() error: %s", rtosErrnoText(errno));
  } else {
    in->posted.fetch_add(1, std::memory_order_relaxed);
  }
}

void ccpmr_DaqHandler(uint32_t arg, uint32_t, uint8_t, uint32_t dlc, uint8_t* data) {
  DaqRec* d = arg < g_daq.size() ? g_daq[arg] : nullptr;
  if (d == nullptr || d->inst == nullptr) {
    SYSLOGX_FLOOD(CCPMR_LOG, "CCPMR: received ODT with NULL handle");
    return;
  }
  // Both conditions are needed: the status covers the whole instance, started the single list.
  if (statusOf(d->inst->num) != CCPMR_ST_RUNNING || !d->started) return;
  uint32_t len = canDLC2length(dlc);
  uint8_t first = d->firstPid;
  int o = (int)data[0] - (int)first;
  // A PID outside the list or a frame shorter than its ODT is not ours to decode.
  if (len < 1 || o < 0 || o >= (int)d->odtUsed || o >= (int)d->odt.size()) return;
  if (len < 1u + d->odt[o].used) return;
  d->inst->daqSilence.store(0, std::memory_order_relaxed);
  // Stamped at reception and not in the DAQ task, so time spent in the queue does not shift the
  // cycle's time.
  if (o == 0) d->cycleTs.store(time_getTimestamp(), std::memory_order_relaxed);
  DaqMsg m{};
  m.rec = arg;
  m.ts = d->cycleTs.load(std::memory_order_relaxed);
  memcpy(m.data, data, 8);
  if (msgQSend(g_daqQueue, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL) != OK) {
    g_daqDrops.fetch_add(1, std::memory_order_relaxed);
    SYSLOGX_FLOOD(CCPMR_LOG, "ccpmr_DaqHandler(): _msgq_send()!");
  }
}

// ---------------------------------------------------------------- test seams
void ccpmr_resetForTest(void) {
  // Deletes a task and waits for its end, since what follows frees the objects the task works on.
  auto endTask = [](TASK_ID& t) {
    if (t == TASK_ID_NULL) return;
    taskDelete(t);
    taskWait(t, 5000);
    t = TASK_ID_NULL;
  };
  for (int i = 0; i < CCPMR_INSTANCES; i++) {
    Instance* in = g_inst[i];
    if (in == nullptr) continue;
    // The task goes first, then its queue, then the instance. The DAQ records survive this, as
    // g_daq owns them.
    endTask(in->task);
    if (in->queue != MSG_Q_ID_NULL) msgQDelete(in->queue);
    delete in;
    g_inst[i] = nullptr;
  }
  endTask(g_daqTask);
  if (g_daqQueue != MSG_Q_ID_NULL) msgQDelete(g_daqQueue);
  g_daqQueue = MSG_Q_ID_NULL;
  for (DaqRec* d : g_daq) {
    // The link table refers to the links inside the record, so they are taken out before the
    // record is freed.
    ecumr_unlinkDaq(&g_links, &d->links);
    delete d;
  }
  g_daq.clear();
  if (g_gw != nullptr) gw_disconnect(g_gw);
  g_gw = nullptr;
  g_cycles = 0;
}

bool ccpmr_odtLayout(int k, ccpmr_odt_view_t* out, int maxOdts, int* odtsUsed) {
  for (DaqRec* d : g_daq) {
    if (d->cfg != k) continue;
    *odtsUsed = d->odtUsed;
    // Copies at most maxOdts entries, while odtsUsed reports the full number.
    for (int o = 0; o < d->odtUsed && o < maxOdts; o++) {
      out[o].used = d->odt[o].used;
      out[o].count = d->odt[o].count;
      memcpy(out[o].chan, d->odt[o].chan, sizeof out[o].chan);
    }
    return true;
  }
  return false;
}

void ccpmr_daqDecodeForTest(uint32_t daqRecord, const uint8_t data[8]) { daqDecode(daqRecord, data, 0); }

int ccpmr_stateForTest(int inst) {
  if (inst < 0 || inst >= CCPMR_INSTANCES || g_inst[inst] == nullptr) return -1;
  return g_inst[inst]->state;
}

int ccpmr_iniWithoutTransportForTest(void) {
  // Set just for the duration of the call. Afterwards ccpmr_10ms passes over these instances
  // because they have no task.
  g_noTransport = true;
  int rc = ccpmr_ini();
  g_noTransport = false;
  return rc;
}

void ccpmr_runQueuesForTest(bool timeout) {
  for (int i = 0; i < CCPMR_INSTANCES; i++) {
    Instance* in = g_inst[i];
    if (in == nullptr || in->queue == MSG_Q_ID_NULL) continue;
    InstMsg m;
    // Does the work of the instance tasks in the caller's context, including messages that the
    // handling itself brings in.
    while (msgQReceive(in->queue, reinterpret_cast<char*>(&m), sizeof m, NO_WAIT) == (ssize_t)sizeof m) {
      handleMessage(in, m);
      in->handled.fetch_add(1, std::memory_order_release);
    }
    // Lets a pending reply time-out expire at once, whatever its deadline, and once per instance
    // and call.
    if (timeout && in->waiting) handleTimeout(in);
  }
  DaqMsg d;
  while (g_daqQueue != MSG_Q_ID_NULL &&
         msgQReceive(g_daqQueue, reinterpret_cast<char*>(&d), sizeof d, NO_WAIT) == (ssize_t)sizeof d)
    daqDecode(d.rec, d.data, d.ts);
}

int ccpmr_counterForTest(int inst) {
  if (inst < 0 || inst >= CCPMR_INSTANCES || g_inst[inst] == nullptr) return -1;
  return g_inst[inst]->counter;
}

uint32_t ccpmr_daqDropsForTest(void) { return g_daqDrops.load(std::memory_order_relaxed); }

int ccpmr_queuedForTest(void) {
  int n = 0;
  // Messages posted but not yet fully handled. The unsigned difference stays right when the
  // counters wrap.
  for (Instance* in : g_inst)
    if (in != nullptr) n += (int)(in->posted.load(std::memory_order_relaxed) - in->handled.load(std::memory_order_acquire));
  return n;
}

int ccpmr_keepAliveForTest(int inst) {
  if (inst < 0 || inst >= CCPMR_INSTANCES || g_inst[inst] == nullptr) return -1;
  return (int)g_inst[inst]->keepAlive;
}
