// XCP master: instance records, command state machine, transports (CAN and XCP on UDP),
// DTO decoding and the channel slots.
//
// The program only runs xcpmr_ini (slot presets, status signals, gateway client); no
// instance record is made there. An instance is set up with xcpmr_handler_ini and run by
// xcpmr_run: its task "r_xcpmr<n>" consumes the instance queue (replies and the 10 ms
// cycle's requests) and drives xcpmr_statemachine_send/_receive with the reply wait and
// the retries; on UDP a receive task "r_xcpmrRx<n>" feeds the datagrams' packets into
// the receive path; the DAQ task "T_xmrDaq" writes the DTO payloads into the channel
// slots. A start frees and allocates the slave's DAQ lists dynamically, writes every
// ODT entry, sets the list modes, selects and starts the lists and, with DTO time
// stamps, reads the slave clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "modules/apal/can.h"
#include "modules/ecu_master/ecu_master.h"
#include "modules/ecu_master/ecu_master_int.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/gw_client.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/util/util.h"
#include "platform/rtos/rtos.h"

#define XCPMR_LOG (SYSLOG_LOCAL1 + SYSLOG_ERR)
// Commands, replies and the 10 ms cycle's requests share this queue. Senders use NO_WAIT, so a
// full queue loses the message instead of blocking them.
#define XCPMR_QUEUE_MSGS 128
// The DAQ queue holds DTOs from the network, which come far faster than CAN frames: at
// 100,000 DTOs/s 4096 messages (1.1 MB) bridge 40 ms in which the DAQ task does not run.
#define XCPMR_DAQ_QUEUE_MSGS 4096
#define XCPMR_PATH_CAN0 423  // error memory paths "CAN01", "CAN02"
#define XCPMR_TYPE_RXMAX 29  // "CANID(Rx) maximum reached"
// Size of the per-instance identifier table. The command reply identifier takes one entry and the
// DAQ lists' distinct identifiers take the others.
#define XCPMR_RXIDS 33
// Marks a PID that no started list has claimed. As a table entry it would read as record 255, ODT
// 255.
#define XCPMR_PID_NONE 0xFFFFu
#define XCPMR_PRIO 112
#define XCPMR_STACK 20000
#define XCPMR_RX_POLL_MS 100  // the receive task looks at its stop flag this often

// One 32-bit slot per channel, whatever the channel's size. daqDecode replaces single bytes of a
// slot, and xcpmr_10ms puts the default back when the channel times out.
std::atomic<uint32_t> xcpmr_measdata[XCPMR_CHANNELS];

namespace {

#define CFG seramDataPage

// One ODT as laid out by daq_init. dest follows the payload byte order and chan follows the order
// in which the entries are written to the slave. Both must match what the slave was told,
// otherwise daqDecode would put bytes into the wrong slots.
struct Odt {
  std::vector<uint16_t> dest;  // slot * 4 + byte inside the slot, one per payload byte
  std::vector<uint16_t> chan;  // channels (entries) of the ODT
  // Payload bytes taken so far, without the PID and the slave's time stamp. It equals dest.size().
  uint16_t used = 0;
};

// One DAQ list: its configuration, its ODT layout and the cursor of the set-up commands. The
// instance owns the record, and xcpmr_deleteInstance frees it.
struct DaqRec {
  ecumr_daq_links_t links;
  xcpmr_inst_t* inst = nullptr;
  std::vector<Odt> odt;
  uint32_t canId = 0;
  uint16_t prescaler = 0;
  uint8_t cfg = 0, evtChan = 0, odtAllowed = 0;
  // Cursor of the state machine: the ODT and the entry that the next allocation or write command
  // is about. State 0 puts both back to zero so that a retry starts from the beginning.
  uint8_t curOdt = 0, curEntry = 0;
  // Highest ODT holding a channel, plus one. A list with 0 here is skipped by nextWithOdts and
  // gets no commands.
  uint8_t odtUsed = 0;
  uint8_t index = 0;  // DAQ list number in the slave: the record's index in the instance
  std::atomic<uint8_t> firstPid{0};
  std::atomic<uint8_t> started{0};
  // Device time at which ODT 0 of the running cycle arrived. The later ODTs of the same cycle copy
  // it, so the whole cycle carries one time stamp.
  std::atomic<uint32_t> cycleTs{0};
};

// Milliseconds since the channel last got data, advanced by xcpmr_10ms and zeroed by daqDecode.
// The value 0xFFFF switches the time-out off for that channel.
std::atomic<uint32_t> g_timeoutCnt[XCPMR_CHANNELS];
std::atomic<uint32_t> g_cycles{0};
gw_handle_t g_gw = nullptr;
std::atomic<uint32_t> g_gwErrors{0};
// Instances by number. Handlers and queued DAQ messages carry the number and look the pointer up
// here, so a message that outlives its instance finds null and is dropped.
std::atomic<xcpmr_inst_t*> g_inst[XCPMR_INSTANCES];
MSG_Q_ID g_daqQueue = MSG_Q_ID_NULL;
TASK_ID g_daqTask = TASK_ID_NULL;
// Held by the DAQ task while it decodes, so that a record is not deleted under it.
std::mutex g_decodeMx;
ecumr_link_table_t g_links;
std::atomic<uint32_t> g_daqDecoded{0}, g_daqDrops{0};

// The signal page holds plain bytes that several tasks access, hence the atomic store and load.
void setStatus(int i, uint8_t s) { __atomic_store_n(&seramSignalPage.xcpmr_status[i], s, __ATOMIC_RELAXED); }
uint8_t statusOf(int i) { return __atomic_load_n(&seramSignalPage.xcpmr_status[i], __ATOMIC_RELAXED); }

}  // namespace

// The instance record (opaque to callers).
struct xcpmr_inst_t {
  MSG_Q_ID queue = MSG_Q_ID_NULL;
  std::atomic<uint32_t> rxCount{0}, errCount{0};
  // Counters of 10 ms cycles kept by xcpmr_10ms: time spent in the failed status, time since the
  // last keep-alive and time since the last clock request.
  uint32_t errorWait = 0, keepAlive = 0, clock = 0;
  // Device time minus slave time in units of 100 us, or 0 while the two are less than 5000 units
  // apart.
  std::atomic<int32_t> clockOffset{0};
  // State of the command machine. A start runs 0, 9, 3, 4, then 5 on UDP, then 10, 11, 12, 13, 6
  // and 7 in turn, 14, 15, then 16 with time stamps, and 17. State 2 is idle. 18 is the
  // keep-alive, 19 the clock request, and 1 and 8 are the disconnect of a stop.
  std::atomic<uint32_t> state{0};
  std::atomic<uint32_t> cmdsSent{0}, posted{0}, handled{0};  // for the tests' pump
  // State to enter when a DISCONNECT's wait ends: 3 when a start goes on to connect, 2 when a stop
  // is finished.
  uint32_t next = 0;
  uint8_t transport = 0;  // 1 CAN, else UDP
  std::vector<DaqRec*> daq;
  float tickFactor = 0;
  // Cycles of 10 ms since the last DTO that passed the checks in xcpmr_DaqHandler. xcpmr_10ms
  // requests a stop once it exceeds 500.
  std::atomic<uint16_t> daqSilence{0};
  uint8_t num = 0;
  uint8_t curDaq = 0;
  // Set while a DISCONNECT is out. Silence until the deadline then counts as success and not as a
  // failed command.
  uint8_t noReply = 0;
  uint32_t replies = 0;
  uint8_t bigEndian = 0;
  uint8_t daqWithOdts = 0;
  uint8_t tsSize = 0;
  uint8_t tsFlag = 0;
  // Reply to the DAQ processor info command. It is requested on UDP only; on CAN it stays zero,
  // which absoluteOdt reads as absolute ODT numbers.
  uint8_t procInfo[8] = {};
  uint16_t pidTable[256];  // (record index << 8) | ODT, or XCPMR_PID_NONE
  // CAN transport
  int32_t txHandle = -1;
  uint8_t intf = 0;
  uint32_t rxIds[XCPMR_RXIDS];
  // UDP transport
  int sock = -1;
  uint32_t udpAddr = 0;
  uint16_t udpPort = 0;
  // Packet counters of the UDP header. sendCtr advances after a successful send, while lastRxCtr
  // just records the slave's latest value.
  uint16_t sendCtr = 0, lastRxCtr = 0;
  std::vector<uint8_t> rxBuf;
  // Bytes in rxBuf and the start of the next unread packet. A new datagram is fetched once rxPos
  // has reached rxFill.
  size_t rxFill = 0, rxPos = 0;
  std::vector<uint8_t> sent;  // the last command packet sent (tests read it)
  // Tasks and the reply wait.
  TASK_ID task = TASK_ID_NULL, rxTask = TASK_ID_NULL;
  std::atomic<bool> rxStop{false};
  bool waiting = false;  // a command is out; the reply wait runs
  uint64_t deadline = 0;
  // Failures since the last start request or the last completed start or keep-alive. The third one
  // puts the instance into the failed status.
  uint8_t retry = 0;
  bool starting = false, stopping = false;
  // Set by xcpmr_10ms when it queues a start, and cleared by the instance task when the machine
  // goes idle or the request is refused. Without it each 10 ms cycle would queue another start,
  // because the status stays idle meanwhile.
  std::atomic<uint8_t> startPending{0};  // a start request is queued or running
  ecumr_cond_t cond;
};

namespace {

// The swap is its own inverse, so the same function serves both directions. With a big-endian
// slave 0x1234 goes out as the bytes 12 34, otherwise as 34 12.
uint16_t w16(const xcpmr_inst_t* in, uint16_t v) { return in->bigEndian ? __builtin_bswap16(v) : v; }
uint32_t w32(const xcpmr_inst_t* in, uint32_t v) { return in->bigEndian ? __builtin_bswap32(v) : v; }
void put16(const xcpmr_inst_t* in, uint8_t* p, uint16_t v) {
  uint16_t w = w16(in, v);
  memcpy(p, &w, 2);
}
void put32(const xcpmr_inst_t* in, uint8_t* p, uint32_t v) {
  uint32_t w = w32(in, v);
  memcpy(p, &w, 4);
}

// Payload bytes behind the PID. On CAN these are the 8 bytes of a frame less the PID byte.
uint16_t odtCapacity(const xcpmr_inst_t* in) { return in->transport == 1 ? 7 : 247; }

// The top two bits of the DAQ key byte give the DTO identification type. Zero means that the PID
// alone names the ODT across all lists, which is what pidTable relies on.
bool absoluteOdt(const xcpmr_inst_t* in) { return (in->procInfo[7] & 0xC0) == 0; }

// Lays out the ODTs of one DAQ record: 4-byte channels first, then 2, then 1, each into
// the first ODT with room. With DTO time stamps the slave puts its time stamp after the
// PID of ODT 0, so ODT 0 holds that many bytes fewer.
void daq_init(xcpmr_inst_t* in, DaqRec* d) {
  // Example on CAN with a 4-byte time stamp: ODT 0 has room for 3 bytes and ODT 1 for 7. One
  // channel each of 4, 2 and 1 bytes gives the 4-byte one to ODT 1, and the other two fill ODT 0,
  // so odtUsed becomes 2.
  d->odt.assign(d->odtAllowed, Odt{});
  int highest = -1;
  static const uint8_t passes[3] = {4, 2, 1};
  uint16_t cap = odtCapacity(in);
  for (uint8_t sz : passes) {
    for (int c = 0; c < XCPMR_CHANNELS; c++) {
      if (CFG.CfgMat_XcpMr_CHAN_DAQ[c] != d->cfg || CFG.CfgMat_XcpMr_CHAN_SIZE[c] != sz) continue;
      int o = 0;
      // The search starts at ODT 0 again for each channel, so small channels fill the gaps that
      // larger ones left.
      auto room = [&](int k) { return (uint16_t)(k == 0 && in->tsFlag ? cap - in->tsSize : cap); };
      while (o < d->odtAllowed && (d->odt[o].used + sz > room(o) || d->odt[o].chan.size() >= 255)) o++;
      // The channel is left out of the list and keeps its default, and the search goes on, since a
      // smaller channel may still fit.
      if (o >= d->odtAllowed) {
        syslogx(XCPMR_LOG, "XCPMR: daq_add_chan: more channels in daq than possible");
        continue;
      }
      Odt& od = d->odt[o];
      for (uint8_t j = 0; j < sz; j++) {
        // Each payload byte is mapped to its place in the little-endian slot. For channel 5 with 4
        // bytes a big-endian slave gives the destinations 23, 22, 21, 20, a little-endian one 20,
        // 21, 22, 23. daqDecode therefore needs no byte swapping.
        uint8_t b = in->bigEndian ? (uint8_t)(sz - 1 - j) : j;
        od.dest.push_back((uint16_t)(c * 4 + b));
      }
      od.chan.push_back((uint16_t)c);
      od.used = (uint16_t)(od.used + sz);
      if (o > highest) highest = o;
    }
  }
  d->odtUsed = (uint8_t)(highest + 1);
}

void clearPidTable(xcpmr_inst_t* in) {
  for (uint16_t& e : in->pidTable) e = XCPMR_PID_NONE;
}

void sendCmd(xcpmr_inst_t* in, const uint8_t* p, int n) {
  // The copy is made before the release increment, so a reader that sees the new count through
  // xcpmr_sentForTest also sees this packet.
  in->sent.assign(p, p + n);
  in->cmdsSent.fetch_add(1, std::memory_order_release);
  // Send errors are not returned. The caller arms the reply wait regardless, so a command that did
  // not go out ends in a time-out and takes the normal retry path.
  if (in->transport == 1) {
    xcpmr_CanSendPacket(in, p, n);
  } else {
    xcpmr_UdpSendPacket(in, p, n);
  }
}

// The next record with ODTs at or after `from`, or the record count.
uint8_t nextWithOdts(xcpmr_inst_t* in, size_t from) {
  while (from < in->daq.size() && in->daq[from]->odtUsed == 0) from++;
  return (uint8_t)from;
}

// The -2 makes handleMessage call failure(), which restarts the start sequence or gives up.
int failStart(xcpmr_inst_t*) { return -2; }

// The set-up cursor names a record with ODTs, one of its used ODTs and an entry of it.
bool cursorOk(const DaqRec* d) {
  // Guards the indexing into odt and chan in the send and receive steps. The tests must stay in
  // this order, because the last one indexes with curOdt.
  return d != nullptr && d->curOdt < d->odtUsed && d->curEntry < d->odt[d->curOdt].chan.size();
}

}  // namespace

// ---------------------------------------------------------------- state machine
int xcpmr_statemachine_send(xcpmr_inst_t* in) {
  // Builds and sends the command of the current state. A positive result is the reply wait in
  // ticks, 0 means that the state changed and the function is to be called again, and -1 means
  // that there is nothing to send. The state advances mostly in xcpmr_statemachine_receive, once
  // the slave has confirmed the command.
  uint8_t p[8] = {};
  for (;;) {
    // Looked up again on each pass, because some states move curDaq and then continue the loop.
    DaqRec* d = in->curDaq < in->daq.size() ? in->daq[in->curDaq] : nullptr;
    switch (in->state) {
      case 0:
        // A retry can arrive here from the middle of a set-up, so the cursors left by the aborted
        // attempt are cleared.
        for (DaqRec* r : in->daq) {
          r->curOdt = 0;
          r->curEntry = 0;
          r->started = 0;
        }
        in->curDaq = 0;
        if (in->daqWithOdts == 0) return -1;  // nothing to acquire: nothing is sent
        in->state = 9;
        return 0;
      case 9:
        // DISCONNECT goes out ahead of CONNECT, so a slave still holding a session from earlier
        // starts afresh. It may stay unanswered when there is no session, hence noReply.
        p[0] = 0xFE;
        for (DaqRec* r : in->daq) r->started = 0;
        __atomic_store_n(&seramSignalPage.xcpmr_timestamp[in->num], 0, __ATOMIC_RELAXED);
        sendCmd(in, p, 1);
        in->noReply = 1;
        in->next = 3;
        return 100;
      case 3:
        p[0] = 0xFF;
        p[1] = 0;
        sendCmd(in, p, 2);
        return 100;
      case 4:
      case 18:
        p[0] = 0xFD;
        sendCmd(in, p, 1);
        return 100;
      case 5:
        p[0] = 0xDA;
        sendCmd(in, p, 1);
        return 100;
      case 10:
        // Dynamic DAQ set-up has a fixed order in XCP: free everything, allocate the lists, then
        // the ODTs of all lists, then the entries of all ODTs. A slave rejects allocations out of
        // sequence, so states 10 to 13 each finish all lists before the next begins.
        p[0] = 0xD6;
        sendCmd(in, p, 1);
        return 100;
      case 11:
        p[0] = 0xD5;
        p[1] = 0;
        put16(in, p + 2, in->daqWithOdts);
        sendCmd(in, p, 4);
        return 100;
      case 12:
        // The receive step just adds one to curDaq, so lists without ODTs are skipped here. Once
        // all lists are done, the machine goes on to the entry allocation without sending anything
        // in between.
        in->curDaq = nextWithOdts(in, in->curDaq);
        if (in->curDaq >= in->daq.size()) {
          // State 0 ended the start if no list had ODTs, so this search finds a valid index.
          in->curDaq = nextWithOdts(in, 0);
          in->daq[in->curDaq]->curOdt = 0;
          in->state = 13;
          continue;
        }
        d = in->daq[in->curDaq];
        p[0] = 0xD4;
        put16(in, p + 2, d->index);
        p[4] = d->odtUsed;
        sendCmd(in, p, 5);
        return 100;
      case 13:
        // Also covers a null d, which the lines below dereference.
        if (!cursorOk(d)) return -1;
        p[0] = 0xD3;
        put16(in, p + 2, d->index);
        p[4] = d->curOdt;
        p[5] = (uint8_t)d->odt[d->curOdt].chan.size();
        sendCmd(in, p, 6);
        return 100;
      case 6:
        in->curDaq = nextWithOdts(in, in->curDaq);
        if (in->curDaq >= in->daq.size()) {
          in->curDaq = nextWithOdts(in, 0);
          in->state = 14;
          continue;
        }
        d = in->daq[in->curDaq];
        // Points the slave at entry 0 of the ODT. The slave moves this pointer on by itself with
        // each entry written, so it has to be set once per ODT, before state 7.
        p[0] = 0xE2;
        put16(in, p + 2, d->index);
        p[4] = d->curOdt;
        p[5] = 0;
        d->curEntry = 0;
        sendCmd(in, p, 6);
        return 100;
      case 7: {
        if (!cursorOk(d)) return -1;
        uint16_t c = d->odt[d->curOdt].chan[d->curEntry];
        // One entry per command: size, address extension and address of the channel. The bit
        // offset 0xFF says that the entry is a whole element and not a single bit.
        p[0] = 0xE1;
        p[1] = 0xFF;
        p[2] = CFG.CfgMat_XcpMr_CHAN_SIZE[c];
        p[3] = CFG.CfgMat_XcpMr_CHAN_ADEXTR[c];
        put32(in, p + 4, CFG.CfgMat_XcpMr_CHAN_ADR[c]);
        sendCmd(in, p, 8);
        return 100;
      }
      case 14:
        if (d == nullptr) return -1;
        p[0] = 0xE0;
        // Bit 4 of the mode asks for time stamped DTOs. It must agree with tsFlag, because
        // daq_init and xcpmr_DaqHandler reckon with the extra bytes in ODT 0.
        p[1] = in->tsFlag ? 0x10 : 0;
        put16(in, p + 2, d->index);
        put16(in, p + 4, d->evtChan);
        p[6] = (uint8_t)d->prescaler;
        p[7] = 0;
        d->started = 1;
        sendCmd(in, p, 8);
        return 100;
      case 15:
        if (d == nullptr) return -1;
        p[0] = 0xDE;
        // Mode 2 selects the list without starting it. State 17 then starts the selected lists
        // together, and the reply to the selection delivers the list's first PID.
        p[1] = 2;
        put16(in, p + 2, d->index);
        sendCmd(in, p, 4);
        return 100;
      case 16:
      case 19:
        p[0] = 0xDC;
        sendCmd(in, p, 1);
        return 100;
      case 17:
        p[0] = 0xDD;
        // Mode 1 starts the selected lists. This comes last, after pidTable has been filled, so
        // that the first DTOs can already be assigned.
        p[1] = 1;
        sendCmd(in, p, 2);
        return 100;
      case 1:
        // State 1 is the entry point for a stop request or a final failure and turns into the
        // DISCONNECT of state 8.
        in->state = 8;
        continue;
      case 8:
        p[0] = 0xFE;
        for (DaqRec* r : in->daq) r->started = 0;
        sendCmd(in, p, 1);
        in->noReply = 1;
        in->next = 2;
        return 100;
      default:
        return -1;
    }
  }
}

// Ends a reply wait that expects no reply (DISCONNECT): the machine moves on.
void xcpmr_noReplyTimeout(xcpmr_inst_t* in) {
  if (!in->noReply) return;
  // Cleared before moving on, so that the next command's time-out counts as a failure again.
  in->noReply = 0;
  in->state = in->next;
}

// Takes the reply to the command of the current state and picks the next state. 0 means that the
// sequence goes on, -1 that it is complete or the packet is no reply, and -2 that the command
// failed. handleMessage calls it from the instance task while a command is out.
int xcpmr_statemachine_receive(xcpmr_inst_t* in, const uint8_t* pkt, int len) {
  if (len < 1) return -2;
  if (in->state == 1) {
    syslogx(XCPMR_LOG, "XCPMR: receive returncode without command");
    return -2;
  }
  // 0xFF is a positive reply and 0xFE an error reply. An error reply also fails a DISCONNECT,
  // because this test precedes the noReply branch.
  if (pkt[0] != 0xFF) return pkt[0] == 0xFE ? -2 : -1;  // events and service requests: no step
  in->replies++;
  if (in->noReply) {  // a slave that answers DISCONNECT ends the wait early
    in->noReply = 0;
    in->state = in->next;
    return 0;
  }
  DaqRec* d = in->curDaq < in->daq.size() ? in->daq[in->curDaq] : nullptr;
  uint32_t st = in->state;
  // These three states dereference d below, so a cursor that no longer fits is turned into a
  // failure here.
  if ((st == 13 || st == 7 || st == 15) && !cursorOk(d)) {
    syslogx(XCPMR_LOG, "XCPMR: state machine in the wood on receive");
    return -2;
  }
  switch (st) {
    case 3:
      in->state = 4;
      return 0;
    case 4:
      // CAN skips the processor info request and goes straight to freeing the lists.
      in->state = in->transport == 1 ? 10 : 5;
      return 0;
    case 5:
      memset(in->procInfo, 0, sizeof in->procInfo);
      // A reply shorter than 8 bytes leaves the remaining bytes zero from the memset.
      memcpy(in->procInfo, pkt, (size_t)(len < 8 ? len : 8));
      if (!absoluteOdt(in)) {
        syslogx(XCPMR_LOG, "XCPMR: DTO identification type %d not supported", (in->procInfo[7] >> 6) & 3);
        return failStart(in);
      }
      in->state = 10;
      return 0;
    case 10:
      in->state = 11;
      return 0;
    case 11:
      in->curDaq = 0;
      in->state = 12;
      return 0;
    case 12:
      // The state stays 12, and the send step either finds the next list or moves on to state 13.
      in->curDaq++;
      return 0;
    case 13:
      // Walks all ODTs of one list, then goes to the next list with ODTs. With lists of 2 and 1
      // ODTs three commands are sent: list 0 ODT 0, list 0 ODT 1, list 1 ODT 0.
      if (d->curOdt + 1 < d->odtUsed) {
        d->curOdt++;
      } else {
        d->curOdt = 0;
        in->curDaq = nextWithOdts(in, in->curDaq + 1);
        if (in->curDaq >= in->daq.size()) {
          in->curDaq = 0;
          in->state = 6;
          return 0;
        }
      }
      return 0;
    case 6:
      in->state = 7;
      return 0;
    case 7:
      // Three nested steps: the next entry stays in state 7, while the next ODT and the next list
      // go back to state 6 to set the pointer anew. The send step of state 6 notices the end of
      // the lists.
      if ((size_t)d->curEntry + 1 < d->odt[d->curOdt].chan.size()) {
        d->curEntry++;
        return 0;
      }
      d->curEntry = 0;
      if (d->curOdt + 1 < d->odtUsed) {
        d->curOdt++;
        in->state = 6;
        return 0;
      }
      d->curOdt = 0;
      in->curDaq++;
      in->state = 6;
      return 0;
    case 14:
      in->curDaq = nextWithOdts(in, in->curDaq + 1);
      if (in->curDaq >= in->daq.size()) {
        in->curDaq = nextWithOdts(in, 0);
        in->state = 15;
      }
      return 0;
    case 15: {
      uint8_t first = len >= 2 ? pkt[1] : 0;
      // The ODTs take the PIDs from first to first + odtUsed - 1, which must lie inside the 256
      // entries of pidTable. First PID 250 with 7 ODTs gives 257 and is refused.
      if ((int)first + d->odtUsed > 256) {
        syslogx(XCPMR_LOG, "XCPMR: FIRST_PID %d leaves no room for %d ODTs", first, d->odtUsed);
        return failStart(in);
      }
      // From here DTOs can be decoded. With first PID 8 for record 1, ODT 2 of the list arrives as
      // PID 10, and pidTable[10] becomes 0x0102.
      d->firstPid = first;
      if (absoluteOdt(in))
        for (int i = 0; i < d->odtUsed; i++) in->pidTable[first + i] = (uint16_t)((in->curDaq << 8) | i);
      in->curDaq = nextWithOdts(in, in->curDaq + 1);
      if (in->curDaq >= in->daq.size()) {
        in->curDaq = 0;
        in->state = in->tsFlag ? 16 : 17;
      }
      return 0;
    }
    case 16:
    case 19: {
      // The clock value sits in bytes 4 to 7, so a shorter reply cannot be evaluated and counts as
      // a failure.
      if (len < 8) return -2;
      uint32_t raw;
      memcpy(&raw, pkt + 4, 4);
      // The slave time in 100 us, taken modulo 2^32 as the device time stamp wraps.
      double t = std::fmod((double)w32(in, raw) * (double)in->tickFactor, 4294967296.0);
      uint32_t slave = (uint32_t)t;
      // The unsigned difference read as signed is right across the wrap as well: device 100 and
      // slave 4294967290 give 106.
      int32_t wander = (int32_t)(time_getTimestamp() - slave);
      __atomic_store_n(&seramSignalPage.xcpmr_wander[in->num], wander, __ATOMIC_RELAXED);
      // 5000 units are 500 ms. Beyond that the signal page reports 2 and the offset is kept;
      // within it the page reports 3 and the offset is 0.
      bool far = wander >= 5000 || wander <= -5000;
      in->clockOffset.store(far ? wander : 0, std::memory_order_relaxed);
      __atomic_store_n(&seramSignalPage.xcpmr_timestamp[in->num], far ? 2 : 3, __ATOMIC_RELAXED);
      // State 16 belongs to a start and goes on to the synchronous start, while 19 is a request
      // during operation and returns to idle.
      in->state = in->state == 16 ? 17 : 2;
      return 0;
    }
    case 17:
      // The status turns to running only after the slave has confirmed the start. Until then
      // xcpmr_10ms sees the old status, and startPending holds back further start requests.
      setStatus(in->num, XCPMR_ST_RUNNING);
      in->state = 2;
      return -1;
    case 18:
      in->state = 2;
      return -1;
    default:
      syslogx(XCPMR_LOG, "XCPMR: state machine in the wood on receive");
      return -2;
  }
}

// ---------------------------------------------------------------- transports
int xcpmr_CanInit(xcpmr_inst_t* in) {
  int i = in->num;
  in->intf = CFG.CfgMat_XcpMr_CANINTF[i];
  // All ones marks a free entry, as xcpmr_CanDaqInit expects. This has to happen before the first
  // registration.
  for (uint32_t& id : in->rxIds) id = 0xFFFFFFFFu;
  uint32_t ret = CFG.CfgMat_XcpMr_CMDRET_CANID[i];
  if (xcpmr_CanDaqInit(in, ret, xcpmr_RxHandler, (uint32_t)i) != 0) {
    syslogx(XCPMR_LOG, "XCPMR: cannot bind XCP CAN-ID(RX) xcp master");
    return -1;
  }
  uint32_t cmd = CFG.CfgMat_XcpMr_CMD_CANID[i];
  in->txHandle = canRegisterTxFunc(in->intf, getCanFormat(cmd) ? 0xFF : 0, getCanId(cmd), 8, 0);
  if (in->txHandle < 0) {
    syslogx(XCPMR_LOG, "XCPMR: cannot bind CCP CAN-ID(TX) ccp master");
    return -1;
  }
  return 0;
}

int xcpmr_CanDaqInit(xcpmr_inst_t* in, uint32_t id, canRxFunc_t fn, uint32_t arg) {
  // A DAQ list may share the reply identifier or another list's identifier. One registration is
  // enough, because xcpmr_RxHandler tells replies and DTOs apart by the first byte and lists by
  // the PID.
  for (uint32_t r : in->rxIds)
    if (r == id) return 0;  // each identifier is registered once per instance
  uint32_t* freeSlot = nullptr;
  for (uint32_t& r : in->rxIds)
    if (r == 0xFFFFFFFFu) {
      freeSlot = &r;
      break;
    }
  // The entry is filled after a successful registration, so a failed one leaves the table
  // unchanged. The order of the two conditions also avoids registering an identifier that could
  // not be recorded.
  if (freeSlot == nullptr || canRegisterRxFunc(in->intf, getCanFormat(id), getCanId(id), fn, arg) != 0) {
    // Error memory paths exist for interfaces 0 and 1 only, as 423 and 424.
    if (in->intf < 2) error_mgr_set(XCPMR_PATH_CAN0 + in->intf, XCPMR_TYPE_RXMAX, 0);
    return -1;
  }
  *freeSlot = id;
  return 0;
}

void xcpmr_CanSendPacket(xcpmr_inst_t* in, const uint8_t* p, int len) {
  if (in->txHandle < 0) return;
  canTxMsg((uint32_t)in->txHandle, (uint32_t)(len > 8 ? 8 : len), p);
}

int xcpmr_UdpInit(xcpmr_inst_t* in) {
  int i = in->num;
  in->rxBuf.assign(65536, 0);
  in->rxFill = in->rxPos = 0;
  in->udpAddr = CFG.CfgMat_XcpMr_UDP_ADDRESS[i];
  in->udpPort = CFG.CfgMat_XcpMr_UDP_PORT[i];
  add_subnet(in->udpAddr);
  in->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (in->sock < 0) {
    syslogx(XCPMR_LOG, "xcpmr_UdpInit(): Failed to create datagram socket");
    return -1;
  }
  // Room for DTO bursts while the receive task is not running (the system may cap it).
  int rcvBuf = 1 << 20;
  setsockopt(in->sock, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
  // Connected to the configured slave: datagrams from any other address or port are not
  // received, so no other host can inject responses or DTOs.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(in->udpAddr);
  sa.sin_port = htons(in->udpPort);
  if (connect(in->sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    syslogx(XCPMR_LOG, "xcpmr_UdpInit(): Failed to create datagram socket");
    close(in->sock);
    in->sock = -1;
    return -1;
  }
  return 0;
}

void xcpmr_UdpSendPacket(xcpmr_inst_t* in, const uint8_t* p, int len) {
  uint8_t f[4 + 256];
  if (in->sock < 0 || len < 0 || len > 256) return;
  // Header of XCP on Ethernet: length and counter, each 16 bit with the low byte first, whatever
  // the slave's byte order. A 2-byte CONNECT with counter 5 goes out as 02 00 05 00 FF 00.
  f[0] = (uint8_t)len;
  f[1] = (uint8_t)(len >> 8);
  f[2] = (uint8_t)in->sendCtr;
  f[3] = (uint8_t)(in->sendCtr >> 8);
  memcpy(f + 4, p, (size_t)len);
  ssize_t n = send(in->sock, f, (size_t)len + 4, 0);
  if (n != len + 4) {
    syslogx(XCPMR_LOG, "xcpmr_UdpSendPacket(): send() failed with frameLen %ld and error %s", (long)len + 4,
            strerror(errno));
    return;
  }
  // Reached after a complete send only, so a failed send reuses its counter and leaves no gap.
  in->sendCtr++;
}

// Returns one packet per call, since a datagram can hold several. A 20-byte datagram with packets
// of 8 and 4 bytes gives 8 on the first call with rxPos 12, then 4 with rxPos 20. The result is
// the number of bytes copied, or -1 on time-out, error or a malformed datagram.
int xcpmr_UdpReceivePacket(xcpmr_inst_t* in, uint8_t* out, int cap, int timeoutMs) {
  if (in->sock < 0) return -1;
  if (in->rxPos >= in->rxFill) {
    // A negative timeoutMs leaves the socket's present receive time-out as it is.
    if (timeoutMs >= 0) {
      timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      setsockopt(in->sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // 65507 is the largest UDP payload over IPv4, and rxBuf is larger than that.
    ssize_t n = recv(in->sock, in->rxBuf.data(), 65507, 0);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        syslogx(XCPMR_LOG, "xcpmr_UdpReceivePacket(): recv() failed with error %s", strerror(errno));
      return -1;
    }
    in->rxFill = (size_t)n;
    in->rxPos = 0;
  }
  size_t rest = in->rxFill - in->rxPos;
  const uint8_t* h = in->rxBuf.data() + in->rxPos;
  uint16_t len = rest >= 4 ? (uint16_t)(h[0] | (h[1] << 8)) : 0;
  // When the length field reaches past the datagram, the position of the next packet is unknown,
  // so the rest of the datagram is discarded.
  if (rest < 4 || (size_t)len > rest - 4) {
    syslogx(XCPMR_LOG, "xcpmr_UdpReceivePacket(): runt header");
    in->rxPos = in->rxFill = 0;
    return -1;
  }
  in->lastRxCtr = (uint16_t)(h[2] | (h[3] << 8));
  // Advances by the full packet length even if the copy below is cut to cap, so the next call
  // starts at a header.
  in->rxPos += 4u + len;
  int n = len < cap ? len : cap;
  memcpy(out, h + 4, (size_t)n);
  return n;
}

// ---------------------------------------------------------------- receive paths
namespace {

// One ODT on its way from the receive path to the DAQ task. It names its record by numbers instead
// of a pointer, because the instance may be deleted while the message waits.
struct DaqMsg {
  uint32_t rec;  // (instance << 8) | record index
  uint32_t odt;
  uint32_t ts;
  uint8_t data[256];
};
static_assert(sizeof(DaqMsg) == 268, "DAQ queue message is 268 bytes");

// Writes one posted ODT into the channel slots; the last used ODT ends the cycle, and
// the linked measurement lists get their records with the cycle's time stamp. That
// time stamp is the device time taken when ODT 0 arrived, so it needs no correction
// by the slave's clock offset.
void daqDecode(const DaqMsg& m) {
  std::lock_guard<std::mutex> lk(g_decodeMx);
  // The lookup happens under the mutex that xcpmr_deleteInstance takes to clear the entry, so the
  // record stays alive for the rest of this function.
  xcpmr_inst_t* in = (m.rec >> 8) < XCPMR_INSTANCES ? g_inst[m.rec >> 8].load() : nullptr;
  if (in == nullptr || (m.rec & 0xFF) >= in->daq.size()) return;
  DaqRec* d = in->daq[m.rec & 0xFF];
  if (m.odt >= (uint32_t)d->odtUsed) return;
  const Odt& od = d->odt[m.odt];
  g_daqDecoded.fetch_add(1, std::memory_order_relaxed);
  for (size_t j = 0; j < od.dest.size(); j++) {
    // Destination 21 means slot 5, byte 1: bits 8 to 15 are replaced and the other three bytes are
    // kept.
    uint16_t slot = od.dest[j] / 4, b = od.dest[j] % 4;
    uint32_t v = xcpmr_measdata[slot].load(std::memory_order_relaxed);
    v = (v & ~(0xFFu << (8 * b))) | ((uint32_t)m.data[j] << (8 * b));
    xcpmr_measdata[slot].store(v, std::memory_order_relaxed);
  }
  for (uint16_t c : od.chan)
    if (g_timeoutCnt[c].load(std::memory_order_relaxed) != 0xFFFF) g_timeoutCnt[c].store(0, std::memory_order_relaxed);
  if (m.odt + 1 == (uint32_t)d->odtUsed && ecumr_cycleDone(&g_links, &d->links, m.ts, xcpmr_GetAddr) > 0)
    SYSLOGX_FLOOD(XCPMR_LOG, "xcpmr_meas: record does not fit the fifo");
}

}  // namespace

// Checks a DTO and queues it for the DAQ task. It runs in the receiver's context, so it copies the
// payload and leaves the decoding to the task.
void xcpmr_DaqHandler(uint32_t arg, uint32_t, uint8_t, uint32_t len, uint8_t* data) {
  xcpmr_inst_t* in = arg < XCPMR_INSTANCES ? g_inst[arg].load() : nullptr;
  if (in == nullptr) {
    SYSLOGX_FLOOD(XCPMR_LOG, "CCPMR: received ODT with NULL handle");
    return;
  }
  if (len < 1) return;
  uint16_t e = in->pidTable[data[0]];
  if (e == XCPMR_PID_NONE || (e >> 8) >= in->daq.size()) return;  // unknown PID: dropped
  DaqRec* d = in->daq[e >> 8];
  uint8_t odt = (uint8_t)e;
  if (odt >= d->odtUsed) return;
  uint32_t skip = (odt == 0 && in->tsFlag) ? in->tsSize : 0;  // the slave's time stamp is not used
  // PID, skipped time stamp and payload. With a 4-byte time stamp and 3 payload bytes ODT 0 needs
  // 8 bytes, exactly a full CAN frame.
  uint32_t need = 1 + skip + d->odt[odt].used;
  if (len < need) return;  // shorter than its ODT: dropped
  // Placed behind all checks, so unknown or short DTOs do not hide the silence of a slave.
  in->daqSilence.store(0, std::memory_order_relaxed);
  if (odt == 0) d->cycleTs.store(time_getTimestamp(), std::memory_order_relaxed);
  DaqMsg m{};
  m.rec = (uint32_t)(in->num << 8) | (e >> 8);
  m.odt = odt;
  m.ts = d->cycleTs.load(std::memory_order_relaxed);
  memcpy(m.data, data + 1 + skip, d->odt[odt].used);
  // Waiting here would hold up reception, including command replies, so a DTO that finds the queue
  // full is dropped and counted.
  if (g_daqQueue == MSG_Q_ID_NULL ||
      msgQSend(g_daqQueue, reinterpret_cast<const char*>(&m), sizeof m, NO_WAIT, MSG_PRI_NORMAL) != OK) {
    g_daqDrops.fetch_add(1, std::memory_order_relaxed);
    SYSLOGX_FLOOD(XCPMR_LOG, "xcpmrTplRxTask(): msgQSend(DTO) error: %s", rtosErrnoText(errno));
  }
}

void xcpmr_RxHandler(uint32_t arg, uint32_t id, uint8_t fmt, uint32_t len, uint8_t* data) {
  xcpmr_inst_t* in = arg < XCPMR_INSTANCES ? g_inst[arg].load() : nullptr;
  if (in == nullptr || len < 1) return;
  // CAN passes the length as a DLC and it is converted here. The UDP receive task already passes a
  // byte count.
  if (in->transport == 1) len = canDLC2length(len);
  if (len > 256) len = 256;
  // XCP reserves PIDs 0xFC to 0xFF for replies, errors, events and service requests. Everything
  // below is a DTO.
  if (data[0] < 0xFC) {
    xcpmr_DaqHandler(arg, id, fmt, len, data);
    return;
  }
  in->rxCount.fetch_add(1, std::memory_order_relaxed);
  uint8_t m[260] = {};  // tag 0, then the packet; the message length tells the packet's
  memcpy(m + 4, data, len);
  if (in->queue == MSG_Q_ID_NULL || msgQSend(in->queue, reinterpret_cast<const char*>(m), 4 + len, NO_WAIT,
                                             MSG_PRI_NORMAL) != OK) {
    in->errCount.fetch_add(1, std::memory_order_relaxed);
    SYSLOGX_FLOOD(XCPMR_LOG, "xcpmr_RxHandler(): msgQSend(CTO) error: %s", rtosErrnoText(errno));
  } else {
    in->posted.fetch_add(1, std::memory_order_relaxed);
  }
}

// ---------------------------------------------------------------- set-up
int xcpmr_handler_ini(xcpmr_inst_t* in) {
  int i = in->num;
  in->state = 0;
  in->replies = 0;
  in->bigEndian = CFG.CfgMat_XcpMr_BIGENDIAN[i] != 0;
  setStatus(i, XCPMR_ST_IDLE);
  in->daqSilence = 0;
  in->transport = CFG.CfgMat_XcpMr_TransportLayer[i] == 1 ? 1 : 2;
  in->tsSize = CFG.CfgMat_XcpMr_TIMESTAMP_SIZE[i];
  in->tsFlag = in->tsSize != 0;
  clearPidTable(in);
  memset(in->procInfo, 0, sizeof in->procInfo);
  // Registered ahead of the transport set-up, because the receive handlers find the instance
  // through this table.
  g_inst[i] = in;
  if (in->queue == MSG_Q_ID_NULL) in->queue = msgQCreate(XCPMR_QUEUE_MSGS, 260, MSG_Q_FIFO);
  // The DAQ queue is shared by all instances, so the first one creates it.
  if (g_daqQueue == MSG_Q_ID_NULL) g_daqQueue = msgQCreate(XCPMR_DAQ_QUEUE_MSGS, sizeof(DaqMsg), MSG_Q_FIFO);
  if (in->tsFlag) {
    uint8_t res = CFG.CfgMat_XcpMr_TIMESTAMP_RESOLUTION[i];
    uint32_t ticks = CFG.CfgMat_XcpMr_TIMESTAMP_TICKS[i];
    bool ok = true;
    // Only the sizes 1, 2 and 4 are accepted, and they must be settled before daq_init, which
    // takes them off the room in ODT 0.
    if (in->tsSize != 1 && in->tsSize != 2 && in->tsSize != 4) {
      syslogx(XCPMR_LOG, "xcpmr_handler_ini: instance %d: timestamp size invalid %d", i, in->tsSize);
      ok = false;
    } else if (res > 12) {
      syslogx(XCPMR_LOG, "xcpmr_handler_ini: instance %d: timestamp resolution invalid %d", i, res);
      ok = false;
    } else if (ticks == 0) {
      syslogx(XCPMR_LOG, "xcpmr_handler_ini: instance %d: timestamp ticks may not be 0", i);
      ok = false;
    }
    if (!ok) {
      syslogx(XCPMR_LOG, "xcpmr_handler_ini: init timestamp support");
      return -1;
    }
    // Duration of each XCP resolution code in units of 100 us: codes 0 to 9 run from 1 ns to 1 s,
    // codes 10 to 12 from 1 ps to 100 ps. Code 3 is 1 us, so with 1 tick a raw clock of 1,000,000
    // gives 10,000 units, or 1 s.
    static const float unit[13] = {1e-5f, 1e-4f, 1e-3f, 0.01f, 0.1f, 1, 10, 100, 1000, 10000, 1e-8f, 1e-7f, 1e-6f};
    in->tickFactor = (float)ticks * unit[res];
  }
  if (in->transport == 1) {
    if (xcpmr_CanInit(in) != 0) {
      syslogx(XCPMR_LOG, "xcpmr_handler_ini: init transport layer CAN");
      return -1;
    }
  } else if (xcpmr_UdpInit(in) != 0) {
    syslogx(XCPMR_LOG, "xcpmr_handler_ini: init transport layer UDP");
    return -1;
  }
  for (int k = 0; k < XCPMR_DAQ_CFGS; k++) {
    if (CFG.CfgMat_XcpMr_DAQ_MRID[k] != i) continue;
    DaqRec* d = new DaqRec;
    d->inst = in;
    d->cfg = (uint8_t)k;
    d->index = (uint8_t)in->daq.size();
    d->canId = CFG.CfgMat_XcpMr_DAQ_CANID[k];
    d->evtChan = CFG.CfgMat_XcpMr_DAQ_EVT_CHAN[k];
    d->prescaler = CFG.CfgMat_XcpMr_DAQ_EVT_PRESC[k];
    d->odtAllowed = CFG.CfgMat_XcpMr_DAQ_ODT_NUM[k];
    // Added to the instance before the steps that can fail, so xcpmr_deleteInstance frees the
    // record in that case too.
    in->daq.push_back(d);
    daq_init(in, d);
    if (d->odtUsed > 0) in->daqWithOdts++;
    if (in->transport == 1 && xcpmr_CanDaqInit(in, d->canId, xcpmr_RxHandler, (uint32_t)i) != 0) {
      syslogx(XCPMR_LOG, "XCPMR: cannot bind XCP CAN-ID(DAQ) xcp master");
      return -1;
    }
  }
  return 0;
}

// Makes an unregistered record that the caller must set up with xcpmr_handler_ini. A number out of
// range gives null.
xcpmr_inst_t* xcpmr_newInstance(int num) {
  if (num < 0 || num >= XCPMR_INSTANCES) return nullptr;
  xcpmr_inst_t* in = new xcpmr_inst_t;
  in->num = (uint8_t)num;
  // pidTable has no initialiser, and zeros would read as record 0, ODT 0.
  clearPidTable(in);
  return in;
}

namespace {

// Clears the handle after deleting the task and waiting for it, so a second call does nothing.
void endTask(TASK_ID& t) {
  if (t == TASK_ID_NULL) return;
  taskDelete(t);
  taskWait(t, 5000);
  t = TASK_ID_NULL;
}

}  // namespace

void xcpmr_deleteInstance(xcpmr_inst_t* in) {
  if (in == nullptr) return;
  // The tasks end first, because they use the socket, the queue and the records that are released
  // below.
  in->rxStop = true;
  endTask(in->rxTask);
  endTask(in->task);
  if (in->cond.magic != 0) gw_kill_list(in->cond.magic);
  {
    std::lock_guard<std::mutex> lk(g_decodeMx);
    if (g_inst[in->num] == in) g_inst[in->num] = nullptr;
  }
  if (in->sock >= 0) close(in->sock);
  if (in->queue != MSG_Q_ID_NULL) msgQDelete(in->queue);
  for (DaqRec* d : in->daq) {
    // The measurement lists refer to the record's links, so they are detached before the record is
    // freed.
    ecumr_unlinkDaq(&g_links, &d->links);
    delete d;
  }
  delete in;
}

// ---------------------------------------------------------------- gateway, cycle, lookup
namespace {

uint16_t xcpmr_meas_startstop(uint32_t status, const void*, uintptr_t) {
  if (status != 0) g_gwErrors.fetch_add(1, std::memory_order_relaxed);
  return status == 0;
}
const gw_callback_list_t xcpmr_callbacks = {{{nullptr, 0},
                                             {ecumr_condRead, 0},
                                             {xcpmr_meas_startstop, 0},
                                             {xcpmr_meas_startstop, 0},
                                             {nullptr, 0},
                                             {nullptr, 0}}};

void xcpmr_data_ini(void) {
  for (int c = 0; c < XCPMR_CHANNELS; c++) {
    xcpmr_measdata[c].store(chanWidthValue(CFG.CfgMat_XcpMr_CHAN_SIZE[c], CFG.CfgMat_XcpMr_CHAN_DEFAULT[c]),
                            std::memory_order_relaxed);
    // A configured time-out of 0xFFFFFFFF becomes the marker 0xFFFF, which xcpmr_10ms and
    // daqDecode leave untouched.
    g_timeoutCnt[c].store(CFG.CfgMat_XcpMr_CHAN_TIMEOUT[c] == 0xFFFFFFFFu ? 0xFFFFu : 0u, std::memory_order_relaxed);
  }
}

// The start condition of an instance: one gateway value (Cond_Adr 0xFFFFFFFF: none).
void xcpmr_setup_gw_meas(xcpmr_inst_t* in) {
  uint32_t adr = CFG.CfgMat_XcpMr_Cond_Adr[in->num];
  // A nonzero magic means already subscribed. That lets both xcpmr_meas_ini and xcpmr_run call
  // this, whichever of the two comes first.
  if (g_gw == nullptr || adr == 0xFFFFFFFFu || in->cond.magic != 0) return;
  ecumr_condSetup(g_gw, &in->cond, adr, CFG.CfgMat_XcpMr_Cond_size[in->num],
                  "XcpMr start condition: Error for address 0x%x.8, invalid data size: %d",
                  "xcpmr_setup_gw_meas(): Error gw_setup_list");
}

// Connects the gateway client and subscribes the start conditions of the existing
// instances (the program makes none, so nothing is subscribed there).
void xcpmr_meas_ini(void) {
  g_gw = gw_connect(&xcpmr_callbacks);
  if (g_gw == nullptr) {
    syslogx(XCPMR_LOG, "XCPMR: cannot connect to gateway.");
    return;
  }
  for (int i = 0; i < XCPMR_INSTANCES; i++) {
    xcpmr_inst_t* in = g_inst[i];
    if (in != nullptr) xcpmr_setup_gw_meas(in);
  }
}

// The instance should run when it is enabled, its start delay is over and its start condition
// holds. A configured condition gets the first second to deliver a value; without a valid value
// after that the instance counts as active.
bool isActive(xcpmr_inst_t* in, uint32_t appMs) {
  int i = in->num;
  if (CFG.CfgMat_XcpMr_ACTIVE[i] == 0 || appMs <= CFG.CfgMat_XcpMr_STARTDELAY[i]) return false;
  if (in->cond.configured && appMs < 1000) return false;
  if (!in->cond.valid.load(std::memory_order_relaxed)) return true;
  return calc_cond(in->cond.value.load(std::memory_order_relaxed), in->cond.size, CFG.CfgMat_XcpMr_Cond_Val[i],
                   CFG.CfgMat_XcpMr_Cond_Op[i]);
}

}  // namespace

int xcpmr_ini(void) {
  xcpmr_data_ini();
  g_cycles = 0;
  for (int i = 0; i < XCPMR_INSTANCES; i++) {
    setStatus(i, XCPMR_ST_IDLE);
    __atomic_store_n(&seramSignalPage.xcpmr_timestamp[i], 0, __ATOMIC_RELAXED);
  }
  xcpmr_meas_ini();
  return 0;
}

namespace {

// Queues a bare 4-byte tag, the same layout that replies use in front of their packet. On false
// nothing was queued, and the caller has to take back its own bookkeeping.
bool request(xcpmr_inst_t* in, uint32_t tag) {
  if (in->queue == MSG_Q_ID_NULL ||
      msgQSend(in->queue, reinterpret_cast<const char*>(&tag), sizeof tag, NO_WAIT, MSG_PRI_NORMAL) != OK) {
    SYSLOGX_FLOOD(XCPMR_LOG, "xcpmr_10ms(): _msgq_send() error: %s", rtosErrnoText(errno));
    return false;
  }
  in->posted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

// Per instance: start, stop, clock re-synchronisation and keep-alive requests to the
// instance queue (tags 1, 4, 3, 2), one per call; then the channel time-outs.
void xcpmr_10ms(void) {
  uint32_t appMs = (g_cycles.fetch_add(1, std::memory_order_relaxed) + 1) * 10;
  for (int i = 0; i < XCPMR_INSTANCES; i++) {
    xcpmr_inst_t* in = g_inst[i];
    if (in == nullptr) continue;
    uint8_t st = statusOf(i);
    if (st == XCPMR_ST_EXCLUDED) continue;
    if (st == XCPMR_ST_FAILED) {
      // 100 cycles, so a failed instance rests for one second before its status goes back to idle
      // and a new start becomes possible.
      if (++in->errorWait >= 100) {
        in->errorWait = 0;
        setStatus(i, XCPMR_ST_IDLE);
      }
      continue;
    }
    bool active = isActive(in, appMs);
    if (!active && st == XCPMR_ST_RUNNING) {
      request(in, 4);
    } else if (active && (st == XCPMR_ST_IDLE || st == XCPMR_ST_STOPPED)) {
      // One start at a time: the status stays idle while the start's commands run.
      if (in->startPending.exchange(1) == 0 && !request(in, 1)) in->startPending = 0;
    } else if (active && st == XCPMR_ST_RUNNING && in->state == 2) {
      uint16_t s = (uint16_t)(in->daqSilence.load(std::memory_order_relaxed) + 1);
      in->daqSilence.store(s, std::memory_order_relaxed);
      // clock counts with time stamps only. It begins at 100 and falls due after 1 s, then after 2
      // s, while keepAlive begins at 0 and needs the full 2 s.
      bool clockDue = in->tsFlag && ++in->clock >= 200;
      bool keepAliveDue = ++in->keepAlive >= 200;
      if (clockDue) in->clock = 0;
      if (keepAliveDue) in->keepAlive = 0;
      // More than 5 s without a usable DTO. The stop leads to the stopped status, and if the
      // instance is still active, a later cycle starts it again.
      if (s > 500) {
        in->daqSilence.store(0, std::memory_order_relaxed);
        request(in, 4);
      } else if (clockDue) {
        request(in, 3);
      } else if (keepAliveDue) {
        request(in, 2);
      }
      continue;
    }
    // Reached whenever the instance is not running idle, including while a command is out, so the
    // intervals count from the end of that phase.
    in->keepAlive = 0;
    in->clock = 100;  // the first re-synchronisation follows one second after the start
    in->daqSilence.store(0, std::memory_order_relaxed);
  }
  for (int c = 0; c < XCPMR_CHANNELS; c++) {
    uint32_t cnt = g_timeoutCnt[c].load(std::memory_order_relaxed);
    uint32_t to = CFG.CfgMat_XcpMr_CHAN_TIMEOUT[c];
    // A count that has reached the time-out stays there, so the default is written once per
    // outage. With a time-out of 25 the counts are 10, 20 and 30, and the third cycle writes it.
    // Steps of 10 do not hit the marker 65535.
    if (cnt == 0xFFFF || cnt >= to) continue;
    cnt += 10;
    g_timeoutCnt[c].store(cnt, std::memory_order_relaxed);
    if (cnt >= to) xcpmr_measdata[c].store(CFG.CfgMat_XcpMr_CHAN_DEFAULT[c], std::memory_order_relaxed);
  }
}

std::atomic<uint32_t>* xcpmr_GetAddr(uint32_t address) {
  // The low 12 bits of a measurement address are the channel number.
  uint32_t slot = address & 0xFFFu;
  return slot < XCPMR_CHANNELS ? &xcpmr_measdata[slot] : nullptr;
}

// Returns 1 when the list holds XCP master channels of one kind only, and 0 otherwise. *daqRecord
// gets the DAQ configuration of the first such channel, or -1 if its number is out of range, and
// it is left alone when there is none.
int xcpmr_checkMeasList(const uint32_t* words, uint32_t byteLen, int* daqRecord, bool swapped) {
  int result = -1;
  uint32_t first = 0;
  bool mixed = false, ordinary = false;
  for (uint32_t k = 0; k < byteLen / 4; k++) {
    uint32_t w = swapped ? __builtin_bswap32(words[k]) : words[k];
    int32_t s = (int32_t)w;
    // Zero and these small negative values are not addresses and do not affect the verdict.
    if (w == 0 || s == -1 || s == -2 || s == -4 || s == -8) continue;
    // Bits 18 to 23 mark an XCP master channel. 0x00700005 gives 0x1C there and stands for channel
    // 5.
    bool xcp = ((w >> 18) & 0x3Fu) == 0x1Cu;
    if (!xcp) {
      ordinary = true;
      continue;
    }
    if (result < 0) {
      first = w;
      result = 1;
      uint32_t c = w & 0xFFFu;
      *daqRecord = c < XCPMR_CHANNELS ? CFG.CfgMat_XcpMr_CHAN_DAQ[c] : -1;
    } else if ((w >> 12) != (first >> 12)) {
      mixed = true;
    }
  }
  if (result > 0 && (mixed || ordinary)) {
    syslogx(XCPMR_LOG, "XCPMR: mixture XCPMR and normal channel detected, no special timing treatment.");
    return 0;
  }
  return result > 0 ? 1 : 0;
}

void xcpmr_takeRequest(xcpmr_inst_t* in, uint32_t tag) {
  // Indexed by tag: 1 starts at state 0, 2 sends the keep-alive, 3 asks for the clock, 4
  // disconnects. Entry 0 is a filler, since tag 0 carries replies.
  static const uint8_t states[5] = {0, 0, 18, 19, 1};
  if (tag >= 1 && tag <= 4) in->state = states[tag];
}

// ---------------------------------------------------------------- tasks
namespace {

// Performs the current state; a sent command arms the reply wait. When the machine has
// gone idle, a stop ends in status 3 and a start request is done with.
void run(xcpmr_inst_t* in) {
  int r = 0;
  // The bound of 16 keeps the task from looping forever if states kept following one another
  // without a command.
  for (int n = 0; r == 0 && n < 16; n++) r = xcpmr_statemachine_send(in);  // 0: the next state follows at once
  in->waiting = r > 0;
  // A command is out. The rest of this function is for a machine that has come to rest.
  if (r > 0) {
    in->deadline = ecumr_replyTicks() + (uint64_t)r;
    return;
  }
  if (in->state == 0 && in->daqWithOdts == 0) {
    setStatus(in->num, XCPMR_ST_EXCLUDED);  // nothing to acquire: the 10 ms cycle leaves it alone
    in->state = 2;
  }
  if (in->stopping && in->state == 2) {
    in->stopping = false;
    // The failed status survives the disconnect, so xcpmr_10ms can time the pause.
    if (statusOf(in->num) != XCPMR_ST_FAILED) setStatus(in->num, XCPMR_ST_STOPPED);
  }
  if (in->starting) {
    in->starting = false;
    in->startPending = 0;
  }
}

// A failed command (no reply, a negative reply, a reply the machine cannot use): the
// start begins again from its DISCONNECT, and after the third failure in a row the
// instance disconnects and waits in status 6.
void failure(xcpmr_inst_t* in) {
  // Failures one and two go back to state 0. The third sets the failed status and sends a last
  // DISCONNECT through state 1. A new start request sets the count back to zero.
  in->retry++;
  if (in->retry < 3) {
    in->state = 0;
  } else {
    setStatus(in->num, XCPMR_ST_FAILED);
    in->state = 1;
  }
  run(in);
}

void handleTimeout(xcpmr_inst_t* in) {
  // Cleared first, because run() sets it again when the next command goes out.
  in->waiting = false;
  if (in->noReply) {
    xcpmr_noReplyTimeout(in);
    run(in);
  } else {
    failure(in);
  }
}

void handleMessage(xcpmr_inst_t* in, uint32_t tag, const uint8_t* p, int len) {
  uint8_t st = statusOf(in->num);
  // Keep-alive and clock requests are accepted only at rest. Taking one during another command
  // would overwrite the state that the pending reply belongs to.
  bool idle = !in->waiting && in->state == 2;
  switch (tag) {
    case 0:
      // Returns with waiting still set, so an event arriving between command and reply does not
      // disturb the reply wait.
      if (len < 1 || (p[0] != 0xFF && p[0] != 0xFE)) return;  // events and service requests
      if (!in->waiting) {
        SYSLOGX_FLOOD(XCPMR_LOG, "XCPMR: receive returncode without command");
        return;
      }
      in->waiting = false;
      switch (xcpmr_statemachine_receive(in, p, len)) {
        case 0:
          run(in);
          break;
        case -1:
          // A completed start or keep-alive ends a series of failures.
          if (statusOf(in->num) == XCPMR_ST_RUNNING) in->retry = 0;
          run(in);
          break;
        default:
          failure(in);
          break;
      }
      return;
    case 1:
      if ((st == XCPMR_ST_IDLE || st == XCPMR_ST_STOPPED) && !in->waiting) {
        in->retry = 0;
        in->stopping = false;
        in->starting = true;
        in->state = 0;
        run(in);
      } else {
        // A refused start has to release the flag, otherwise xcpmr_10ms would not request another
        // one.
        in->startPending = 0;
      }
      return;
    case 2:
    case 3:
      if (st == XCPMR_ST_RUNNING && idle) {
        xcpmr_takeRequest(in, tag);
        run(in);
      }
      return;
    case 4:
      if (st == XCPMR_ST_RUNNING) {
        in->stopping = true;
        xcpmr_takeRequest(in, 4);
        run(in);
      }
      return;
    default:
      syslogx(XCPMR_LOG, "xcpmrTask: reception of wrong message tag");
      return;
  }
}

int xcpmrTask(_Vx_usr_arg_t a, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
              _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  // Loop of the instance task. The machine's steps run here, so replies, requests and time-outs
  // are handled strictly one after another. Deleting the queue ends it.
  xcpmr_inst_t* in = reinterpret_cast<xcpmr_inst_t*>(a);
  for (;;) {
    uint8_t m[260];
    ssize_t n = ecumr_receive(in->queue, m, sizeof m, in->waiting, in->deadline, "xcpmrTask");
    if (n == ECUMR_RX_GONE) return 0;
    if (n == ECUMR_RX_TIMEOUT) handleTimeout(in);
    if (n < 4) {
      // Messages too short for a tag count as handled too, so posted and handled can meet again.
      if (n >= 0) in->handled.fetch_add(1, std::memory_order_release);
      continue;
    }
    uint32_t tag;
    memcpy(&tag, m, 4);
    handleMessage(in, tag, m + 4, (int)n - 4);
    in->handled.fetch_add(1, std::memory_order_release);
  }
}

// XCP on UDP: every packet of the slave's datagrams goes the way of a CAN frame.
int xcpmrRxTask(_Vx_usr_arg_t a, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  xcpmr_inst_t* in = reinterpret_cast<xcpmr_inst_t*>(a);
  uint8_t pkt[256];
  while (!in->rxStop.load()) {
    // The limited wait gives the loop a chance to see rxStop. Results of 0 or less are time-outs,
    // errors or empty packets and are passed over.
    int n = xcpmr_UdpReceivePacket(in, pkt, sizeof pkt, XCPMR_RX_POLL_MS);
    if (n > 0) xcpmr_RxHandler(in->num, 0, 0, (uint32_t)n, pkt);
  }
  return 0;
}

int xcpmrDaqTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  for (;;) {
    DaqMsg m;
    ssize_t n = msgQReceive(g_daqQueue, reinterpret_cast<char*>(&m), sizeof m, WAIT_FOREVER);
    if (n == ERROR) {
      // A deleted queue ends the task. On other errors the short delay prevents a busy loop.
      if (errno == S_objLib_OBJ_DELETED || errno == S_objLib_OBJ_ID_ERROR) return 0;
      syslogx(XCPMR_LOG, "xcpmrDaqTask: _msgq_receive()");
      taskDelay(1);
      continue;
    }
    if (n == (ssize_t)sizeof m) daqDecode(m);
  }
}

int xcpmrDaqTaskCreate(void) {
  // Normally xcpmr_handler_ini has already made the queue.
  if (g_daqQueue == MSG_Q_ID_NULL) g_daqQueue = msgQCreate(XCPMR_DAQ_QUEUE_MSGS, sizeof(DaqMsg), MSG_Q_FIFO);
  if (g_daqQueue == MSG_Q_ID_NULL) {
    syslogx(XCPMR_LOG, "xcpmrDaqTask: _msgq_open()!");
    return -1;
  }
  g_daqTask = taskSpawn("T_xmrDaq", XCPMR_PRIO, VX_FP_TASK, XCPMR_STACK, xcpmrDaqTask);
  if (g_daqTask == TASK_ID_NULL) {
    syslogx(XCPMR_LOG, "xcpmrDaqTaskCreate(): create failed");
    return -1;
  }
  return 0;
}

int xcpmrTaskCreate(xcpmr_inst_t* in) {
  char name[16];
  snprintf(name, sizeof name, "r_xcpmr%d", in->num);
  in->task = taskSpawn(name, XCPMR_PRIO, VX_FP_TASK, XCPMR_STACK, xcpmrTask, reinterpret_cast<_Vx_usr_arg_t>(in));
  if (in->task == TASK_ID_NULL) {
    syslogx(XCPMR_LOG, "xcpmrTaskCreate(): instance %d: create %s failed", in->num, name);
    return -1;
  }
  // On CAN the registered receive function delivers the frames, so no receive task is needed.
  if (in->transport == 1) return 0;
  snprintf(name, sizeof name, "r_xcpmrRx%d", in->num);
  in->rxStop = false;
  in->rxTask =
      taskSpawn(name, XCPMR_PRIO, VX_FP_TASK, XCPMR_STACK, xcpmrRxTask, reinterpret_cast<_Vx_usr_arg_t>(in));
  if (in->rxTask == TASK_ID_NULL) {
    syslogx(XCPMR_LOG, "xcpmrTaskCreate(): instance %d: create %s failed", in->num, name);
    return -1;
  }
  return 0;
}

}  // namespace

int xcpmr_run(xcpmr_inst_t* in) {
  // Accepts only an instance that xcpmr_handler_ini registered. Calling it again is harmless for
  // the tasks, since each is spawned only while its handle is null, and the DAQ task is shared by
  // all instances.
  if (in == nullptr || in->queue == MSG_Q_ID_NULL || g_inst[in->num] != in) {
    syslogx(XCPMR_LOG, "xcpmrTaskCreate(): invalid instance");
    return -1;
  }
  if (g_daqTask == TASK_ID_NULL && xcpmrDaqTaskCreate() != 0) return -1;
  if (in->task == TASK_ID_NULL && xcpmrTaskCreate(in) != 0) return -1;
  xcpmr_setup_gw_meas(in);
  syslogx(SYSLOG_LOCAL1 + SYSLOG_INFO, "XCPMR: starting instance %d, %d DAQs.", in->num, (int)in->daq.size());
  return 0;
}

// ---------------------------------------------------------------- measurement lists
xcpmr_daq_t* get_daq_handle_by_index(int channel) {
  // Goes from the channel to its DAQ configuration, from there to the owning instance and then to
  // the record. A channel without a valid configuration ends up with owner 0xFF and gives null.
  int k = channel >= 0 && channel < XCPMR_CHANNELS ? CFG.CfgMat_XcpMr_CHAN_DAQ[channel] : XCPMR_DAQ_CFGS;
  uint8_t owner = k < XCPMR_DAQ_CFGS ? CFG.CfgMat_XcpMr_DAQ_MRID[k] : 0xFF;
  xcpmr_inst_t* in = owner < XCPMR_INSTANCES ? g_inst[owner].load() : nullptr;
  if (in == nullptr) {
    syslogx(XCPMR_LOG, "xcpmr_meas: could not find xcpmr_handle, when creating measlist ");
    return nullptr;
  }
  for (DaqRec* d : in->daq)
    if (d->cfg == k) return reinterpret_cast<xcpmr_daq_t*>(d);
  syslogx(XCPMR_LOG, "xcpmr_meas: could not find daq, when creating measlist ");
  return nullptr;
}

xcpmr_unlink_fn xcpmr_measlist_create(meas_man_list_t* list, xcpmr_daq_t* daq) {
  // The handle must name a record of an existing instance.
  DaqRec* d = nullptr;
  // The handle is compared with the existing records and not dereferenced, so one whose record is
  // gone is refused instead of followed.
  for (int i = 0; i < XCPMR_INSTANCES && d == nullptr && daq != nullptr; i++) {
    xcpmr_inst_t* in = g_inst[i];
    if (in == nullptr) continue;
    for (DaqRec* r : in->daq)
      if (reinterpret_cast<xcpmr_daq_t*>(r) == daq) d = r;
  }
  if (d == nullptr || list == nullptr) {
    syslogx(XCPMR_LOG, "xcpmr_meas: could not link daq to measlist, invaild daq_handle");
    return nullptr;
  }
  // On success the caller gets the function that undoes the link; null means that nothing was
  // linked.
  return ecumr_link(&g_links, list, &d->links, "xcpmr_meas") ? xcpmr_measlist_destroy : nullptr;
}

void xcpmr_measlist_destroy(meas_man_list_t* list) { ecumr_unlink(&g_links, list, "xcpmr_meas"); }

// ---------------------------------------------------------------- test seams
void xcpmr_runDaqQueueForTest(void) {
  // Does the DAQ task's work in the caller's context until the queue is empty.
  DaqMsg m;
  while (g_daqQueue != MSG_Q_ID_NULL &&
         msgQReceive(g_daqQueue, reinterpret_cast<char*>(&m), sizeof m, NO_WAIT) == (ssize_t)sizeof m)
    daqDecode(m);
}
int xcpmr_stateForTest(const xcpmr_inst_t* in) { return (int)in->state; }
void xcpmr_daqCountsForTest(uint32_t* decoded, uint32_t* dropped) {
  *decoded = g_daqDecoded.load(std::memory_order_relaxed);
  *dropped = g_daqDrops.load(std::memory_order_relaxed);
}
void xcpmr_resetForTest(void) {
  // The task ends before its queue is deleted, and the null handles let the next set-up create
  // both again.
  endTask(g_daqTask);
  if (g_daqQueue != MSG_Q_ID_NULL) msgQDelete(g_daqQueue);
  g_daqQueue = MSG_Q_ID_NULL;
  if (g_gw != nullptr) gw_disconnect(g_gw);
  g_gw = nullptr;
  g_cycles = 0;
}
const uint8_t* xcpmr_lastSentForTest(const xcpmr_inst_t* in, int* len) {
  *len = (int)in->sent.size();
  // Points into the instance's own buffer, which the next command overwrites.
  return in->sent.data();
}
int xcpmr_clockOffsetForTest(const xcpmr_inst_t* in) { return in->clockOffset.load(); }
uint32_t xcpmr_sentForTest(const xcpmr_inst_t* in) { return in->cmdsSent.load(std::memory_order_acquire); }
int xcpmr_queuedForTest(const xcpmr_inst_t* in) {
  return (int)(in->posted.load(std::memory_order_relaxed) - in->handled.load(std::memory_order_acquire));
}
// Takes the next queue message without the instance task. The result is the packet length, 0 for a
// bare request tag and -1 for an empty queue; out needs room for 256 bytes.
int xcpmr_takeReplyForTest(xcpmr_inst_t* in, uint8_t* out) {
  uint8_t m[260];
  ssize_t n = in->queue == MSG_Q_ID_NULL ? -1 : msgQReceive(in->queue, reinterpret_cast<char*>(m), sizeof m, NO_WAIT);
  if (n < 4) return -1;
  memcpy(out, m + 4, (size_t)n - 4);
  return (int)n - 4;
}
