// CAN input: the configured signals compiled into per-message lists of byte commands.
//
// Every command ORs one masked frame byte into one byte of a 64-bit accumulator; the
// last command of a signal shifts the accumulator down, sign-extends and stores the low
// 32 bits in the channel's memory_canin slot. A message has a plain list, a multiplexer
// list (whose stored value is the row key) and a height-balanced tree of rows, each with
// its own list. Everything is sized by a counting pass and allocated once at start.
//
// A signal whose bytes lie beyond the received frame length is not updated (its
// time-out keeps running): bytes the frame did not carry are not published as values.
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "modules/apal/can.h"
#include "modules/apal/gpio.h"
#include "modules/canio/canio.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/syslog/syslog.h"

#define CANIN_ERRPATH_CANIN 494u   // "CAN-IN"
#define CANIN_ERRPATH_CAN01 423u   // "CAN01"; "CAN02" follows
#define CANIN_ERRTYPE_NOT_CONFIGURED 15u
#define CANIN_ERRTYPE_RX_MAX 29u  // "CANID(Rx) maximum reached"

namespace {

struct Cmd {
  int32_t next;      // -1: last of its list
  uint16_t channel;  // channel + 1 on the last command of a signal, else 0
  uint8_t mask;
  uint8_t frameByte;
  uint8_t accByte;
  uint8_t shift;
  // On a signal's first command: its command count and its decode step (below).
  uint8_t count;
  int32_t op;
};

// The decoder's step for one signal, made from its commands at start: the list's
// signals lie one after another, so a list is a run of steps. Where the frame buffer
// holds 8 bytes from the signal's lowest byte on, the field comes from one 8-byte load
// (byte-swapped for Motorola), shifted and masked; else from its commands. The first
// step of a list also knows the run: its length and the bytes all its signals need.
enum : uint8_t { OP_WINDOW = 1, OP_MOTOROLA = 2, OP_SUPERVISED = 4 };
struct Op {
  uint32_t mask;     // window: the field's low 32 bits after the shift
  uint16_t ch;
  uint8_t flags;
  uint8_t lo;        // the signal's lowest frame byte
  uint8_t shift;     // window: right shift of the loaded word
  uint8_t sext;      // 32 - length for a signed field of up to 32 bits, else 0
  uint8_t need;      // bytes the frame must carry for the signal to be stored
  uint16_t runLen;   // first step of a list: its steps
  uint8_t runNeed;   // first step of a list: the largest need of the list
  int32_t cmd;       // the signal's first command
};

struct Row {
  int32_t left, right, parent;
  uint32_t key;
  int8_t balance;
  int32_t head;
};

struct Msg {
  int32_t root;
  int32_t plainHead;
  int32_t muxHead;
  uint16_t mbIdx;
};

struct State {
  Msg* msgs = nullptr;
  Cmd* cmds = nullptr;
  Row* rows = nullptr;
  Op* ops = nullptr;
  uint32_t nMsgs = 0, nCmds = 0, nRows = 0, nOps = 0;  // allocated (with the spares)
  std::atomic<bool> started{false};
  // Per channel: sign bit and extension bits and the highest frame byte the signal
  // reads; the time-out counters apart for the supervisor.
  struct Chan {
    uint32_t signMask, signExt;
    uint8_t lastByte;
  } chan[CANIN_SIGNALS];
  uint16_t tout[CANIN_SIGNALS];
};
State g;

inline uint32_t touchedBytes(uint32_t s, uint32_t n) { return ((s + n - 1) / 8) - (s / 8) + 1; }

// The sign bit and the extension bits of a channel: set for a signed field of up to 32
// bits, zero for other channels.
State::Chan signPair(const CanInSignal_t& sg) {
  if (sg.outType != 0 || sg.bitLen == 0 || sg.bitLen > 32) return State::Chan{0, 0, 0};
  return State::Chan{1u << (sg.bitLen - 1), sg.bitLen >= 32 ? 0u : ~0u << sg.bitLen, 0};
}

// Stores a channel's time-out value: the value in the signal's width (the low byte up
// to 8 bits, the low two bytes up to 16, else the word), extended to the whole slot as
// a decoded value is, so that no bits of the value before it remain.
void storeTimeout(uint32_t ch, const CanInSignal_t& sg) {
  uint32_t v = sg.timeoutValue;
  if (sg.bitLen <= 8)
    v &= 0xFFu;
  else if (sg.bitLen <= 16)
    v &= 0xFFFFu;
  const State::Chan sp = signPair(sg);
  if (v & sp.signMask) v |= sp.signExt;
  __atomic_store_n(&seramSignalPage.memory_canin[ch], v, __ATOMIC_RELAXED);
}

// Appends the commands of one signal at cmds[*next...]; returns the first one's index.
int32_t genCommands(uint32_t ch, const CanInSignal_t& sg, uint32_t* next) {
  uint32_t s = sg.startBit, n = sg.bitLen, cnt = touchedBytes(s, n);
  int32_t first = (int32_t)*next;
  uint32_t shift;
  if (sg.bigEndian == 0) {
    shift = s % 8;
    for (uint32_t j = 0; j < cnt; j++) {
      Cmd& c = g.cmds[*next];
      c.frameByte = (uint8_t)(s / 8 + j);
      c.mask = 0xFF;
      if (j == 0) c.mask = (uint8_t)(c.mask & (0xFFu << (s % 8)));
      if (j == cnt - 1 && (s + n) % 8 != 0) c.mask = (uint8_t)(c.mask & (0xFFu >> (8 - (s + n) % 8)));
      (*next)++;
    }
    g.chan[ch].lastByte = (uint8_t)(s / 8 + cnt - 1);
  } else {
    uint32_t room = 8 - s % 8;  // bits of the signal in its first byte, at most
    uint32_t lsbByte = s / 8 + (n > room ? (n - room + 7) / 8 : 0);
    int over = (int)n - (int)room;                    // bits below the first byte
    shift = (uint32_t)((((8 - over) % 8) + 8) % 8);  // least significant bit in its byte
    for (uint32_t j = 0; j < cnt; j++) {
      Cmd& c = g.cmds[*next];
      c.frameByte = (uint8_t)(lsbByte - j);
      c.mask = 0xFF;
      if (j == 0) c.mask = (uint8_t)(c.mask & (0xFFu << shift));
      if (c.frameByte == s / 8) c.mask = (uint8_t)(c.mask & (0xFFu >> (s % 8)));
      (*next)++;
    }
    g.chan[ch].lastByte = (uint8_t)lsbByte;
  }
  for (uint32_t j = 0; j < cnt; j++) {
    Cmd& c = g.cmds[(uint32_t)first + j];
    c.accByte = (uint8_t)j;
    c.shift = (uint8_t)shift;
    c.channel = 0;
    c.next = first + (int32_t)j + 1;
  }
  g.cmds[(uint32_t)first].count = (uint8_t)cnt;
  Cmd& last = g.cmds[(uint32_t)first + cnt - 1];
  last.channel = (uint16_t)(ch + 1);
  last.next = -1;  // linked onward by the caller when the list goes on
  const State::Chan sp = signPair(sg);
  g.chan[ch].signMask = sp.signMask;
  g.chan[ch].signExt = sp.signExt;
  return first;
}

// Adds a row with a key above every key of the tree as the rightmost node and
// rebalances on the way up.
void insertRow(Msg& m, int32_t nodeIdx) {
  Row& nd = g.rows[nodeIdx];
  nd.left = nd.right = nd.parent = -1;
  nd.balance = 0;
  if (m.root < 0) {
    m.root = nodeIdx;
    return;
  }
  int32_t p = m.root;
  while (g.rows[p].right >= 0) p = g.rows[p].right;
  g.rows[p].right = nodeIdx;
  nd.parent = p;
  while (p >= 0) {
    Row& x = g.rows[p];
    if (x.balance == -1) {
      x.balance = 0;
      return;
    }
    if (x.balance == 0) {
      x.balance = 1;
      p = x.parent;
      continue;
    }
    // Right-heavy and the right side grew: rotate left.
    int32_t yIdx = x.right;
    Row& y = g.rows[yIdx];
    int32_t gp = x.parent;
    x.right = y.left;
    if (y.left >= 0) g.rows[y.left].parent = p;
    y.left = p;
    x.parent = yIdx;
    y.parent = gp;
    if (gp < 0)
      m.root = yIdx;
    else if (g.rows[gp].left == p)
      g.rows[gp].left = yIdx;
    else
      g.rows[gp].right = yIdx;
    x.balance = y.balance = 0;
    return;
  }
}

// The decode step of the signal whose first command is head.
Op makeOp(uint32_t head, const CanInSignal_t& sg) {
  const Cmd& c = g.cmds[head];
  const uint32_t cnt = c.count, ch = g.cmds[head + cnt - 1].channel - 1u;
  const bool motorola = sg.bigEndian != 0;
  uint64_t accMask = 0;
  for (uint32_t j = 0; j < cnt; j++) accMask |= (uint64_t)g.cmds[head + j].mask << (8 * j);
  // The accumulator's byte j is the signal's j-th command byte (Intel: frame bytes
  // upward from the lowest, Motorola: downward from the least significant one).
  const uint32_t lo = motorola ? c.frameByte - (cnt - 1) : c.frameByte;
  Op o{};
  o.mask = (uint32_t)(accMask >> c.shift);
  o.ch = (uint16_t)ch;
  o.flags = (uint8_t)((lo + 8 <= CAN_MAX_DATA ? OP_WINDOW : 0) | (motorola ? OP_MOTOROLA : 0) |
                      (sg.timeoutMs < CANIN_NO_TIMEOUT ? OP_SUPERVISED : 0));
  o.lo = (uint8_t)lo;
  // Motorola: after the swap the signal's lowest byte is byte 7 - (cnt - 1) of the word.
  o.shift = (uint8_t)(c.shift + (motorola ? 8 * (8 - cnt) : 0));
  // Shifting left by 32 - n and back arithmetically extends bit n - 1 (as the channel's
  // sign pair does); 0 leaves other fields as they are.
  const bool isSigned = g.chan[ch].signMask != 0;
  o.sext = (uint8_t)(isSigned ? 32 - sg.bitLen : 0);
  o.need = (uint8_t)(g.chan[ch].lastByte + 1);
  o.cmd = (int32_t)head;
  return o;
}

// Decodes and stores one signal; the value stored.
inline __attribute__((always_inline)) uint32_t decodeOne(const Op* p, const uint8_t* data) {
  const Op o = *p;  // read before the stores, which could otherwise alias it
  uint32_t v;
  if (o.flags & OP_WINDOW) {
    uint64_t w;
    memcpy(&w, data + o.lo, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    if (o.flags & OP_MOTOROLA) w = __builtin_bswap64(w);
    v = (uint32_t)(w >> o.shift) & o.mask;
  } else {
    const Cmd* k = &g.cmds[o.cmd];
    uint64_t acc = 0;
    for (const Cmd* c = k; c < k + k->count; c++) acc |= (uint64_t)(data[c->frameByte] & c->mask) << (8 * c->accByte);
    v = (uint32_t)(acc >> k->shift);
  }
  if (o.sext != 0) v = (uint32_t)((int32_t)(v << o.sext) >> o.sext);
  __atomic_store_n(&seramSignalPage.memory_canin[o.ch], v, __ATOMIC_RELAXED);
  if (o.flags & OP_SUPERVISED) g.tout[o.ch] = 0;
  return v;
}

// Runs one list over the frame; the value stored last (the row key for the
// multiplexer list), *haveKey telling whether one was stored.
uint32_t runList(int32_t head, const uint8_t* data, uint32_t len, bool* haveKey) {
  if (head < 0) return 0;
  const Op* p = &g.ops[g.cmds[head].op];
  const Op* end = p + p->runLen;
  uint32_t value = 0;
  bool stored = false;
  if (p->runNeed <= len) {  // the frame carries every signal of the list
    stored = true;
    for (; p < end; p++) value = decodeOne(p, data);
  } else {
    for (; p < end; p++) {
      stored = p->need <= len;
      if (stored) value = decodeOne(p, data);
    }
  }
  if (haveKey) *haveKey = stored;
  return value;
}

const char* kNoMem = "CanIn_Init: not enough memory for CanIn";

}  // namespace

bool CanIn_started(void) { return g.started.load(std::memory_order_acquire); }

void CanIn_reset(void) {
  g.started.store(false, std::memory_order_release);
  free(g.msgs);
  free(g.cmds);
  free(g.rows);
  free(g.ops);
  g.msgs = nullptr;
  g.cmds = nullptr;
  g.rows = nullptr;
  g.ops = nullptr;
  g.nMsgs = g.nCmds = g.nRows = g.nOps = 0;
}

int CanIn_init(void) {
  CanIn_reset();
  // 1. presets: every supervised channel reads its time-out value until its first frame
  for (uint32_t i = 0; i < CANIN_SIGNALS; i++) {
    const CanInSignal_t& s = CanInSignalConf[i];
    g.chan[i] = State::Chan{0, 0, 0};
    if (s.timeoutMs >= CANIN_NO_TIMEOUT) {
      g.tout[i] = CANIN_NO_TIMEOUT;
    } else {
      g.tout[i] = 0;
      storeTimeout(i, s);
    }
  }
  // 2. anything configured at all?
  uint32_t usedMb = 0;
  for (const CanInMailBox_t& m : CanInMailBoxConf)
    if (m.intf != CANIO_FREE_INTF) usedMb++;
  if (usedMb == 0) {
    syslogx(SYSLOG_INFO, "CanIn_Init: empty configuration");
    g.started.store(true, std::memory_order_release);
    return 0;
  }
  // 3. checking pass
  const uint32_t maxIntf = pinConfig_getCANmaxIntf();
  uint32_t notConfigured = 0, nCmds = 0, nRows = 0, nMsgs = 0, nSigs = 0;
  int64_t prevMb = -1;
  bool muxSeen = false, rowSeen = false;
  uint32_t prevRow = 0;
  auto fail = [](const char* fmt, uint32_t i) {
    syslogx(SYSLOG_ERR, fmt, (int)i);
    for (uint16_t& t : g.tout) t = CANIN_NO_TIMEOUT;
    return 1;
  };
  auto skip = [&](uint32_t i) {
    const CanInSignal_t& s = CanInSignalConf[i];
    if (s.msgIdx == CANIO_FREE_IDX) return true;
    if (s.msgIdx < CANIN_MAILBOXES && CanInMailBoxConf[s.msgIdx].intf >= maxIntf) return true;
    return false;
  };
  for (uint32_t i = 0; i < CANIN_SIGNALS; i++) {
    const CanInSignal_t& s = CanInSignalConf[i];
    if (s.msgIdx == CANIO_FREE_IDX) continue;
    if (s.msgIdx >= CANIN_MAILBOXES) return fail("CanIn_Init: Config Error: mailbox index out of range (%d)", i);
    if (skip(i)) {
      notConfigured++;
      continue;
    }
    // The accumulator holds 8 bytes and a frame 64.
    if (s.bitLen == 0 || s.startBit + s.bitLen > 512 || (s.startBit % 8) + s.bitLen > 64)
      return fail("CanIn_Init: Config Error: invalid bit layout (%d)", i);
    nCmds += touchedBytes(s.startBit, s.bitLen);
    if (s.rzType <= 2) nSigs++;
    if ((int64_t)s.msgIdx < prevMb)
      return fail("CanIn_Init: Config Error: mailbox index not up counting (%d)", i);
    if ((int64_t)s.msgIdx != prevMb) {
      prevMb = s.msgIdx;
      muxSeen = rowSeen = false;
      nMsgs++;
    }
    if (s.rzType == 0) {
      if (muxSeen)
        return fail("CanIn_Init: Config Error: not multiplexed signal config after row counter config (%d)", i);
    } else if (s.rzType == 1) {
      if (muxSeen) return fail("CanIn_Init: Config Error: two row counter for one msg (%d)", i);
      muxSeen = true;
    } else if (s.rzType == 2) {
      if (rowSeen && s.rzValue < prevRow)
        return fail("CanIn_Init: Config Error: row counter values not sorted per message (%d)", i);
      if (!rowSeen || s.rzValue != prevRow) nRows++;
      rowSeen = true;
      prevRow = s.rzValue;
      if (!muxSeen)
        return fail("CanIn_Init: Config Error: multiplexed signal config before row counter config (%d)", i);
    }
  }
  // 4. allocation, one spare command and row; message records for every used mailbox
  CanIn_reset();
  g.nMsgs = usedMb;
  g.nCmds = nCmds + 1;
  g.nRows = nRows + 1;
  g.msgs = (Msg*)calloc(g.nMsgs, sizeof(Msg));
  g.cmds = (Cmd*)calloc(g.nCmds, sizeof(Cmd));
  g.rows = (Row*)calloc(g.nRows, sizeof(Row));
  g.nOps = nSigs + 1;
  g.ops = (Op*)calloc(g.nOps, sizeof(Op));
  if (!g.msgs || !g.cmds || !g.rows || !g.ops || nMsgs > g.nMsgs) {
    syslogx(SYSLOG_ERR, "%s", kNoMem);
    CanIn_reset();
    for (uint16_t& t : g.tout) t = CANIN_NO_TIMEOUT;
    return 1;
  }
  // 5. build pass
  uint32_t nextCmd = 0, nextRow = 0;
  int32_t m = -1;
  int32_t tail = -1;  // last command of the list being built
  int32_t curRow = -1;
  prevMb = -1;
  for (uint32_t i = 0; i < CANIN_SIGNALS; i++) {
    const CanInSignal_t& s = CanInSignalConf[i];
    if (skip(i)) continue;
    if ((int64_t)s.msgIdx != prevMb) {
      prevMb = s.msgIdx;
      m++;
      g.msgs[m] = Msg{-1, -1, -1, (uint16_t)s.msgIdx};
      tail = -1;
      curRow = -1;
    }
    Msg& msg = g.msgs[m];
    if (s.rzType > 2) continue;
    int32_t first = genCommands(i, s, &nextCmd);
    int32_t last = (int32_t)nextCmd - 1;
    if (s.rzType == 0) {
      if (msg.plainHead < 0)
        msg.plainHead = first;
      else
        g.cmds[tail].next = first;
      tail = last;
    } else if (s.rzType == 1) {
      msg.muxHead = first;
      tail = -1;
    } else {
      if (curRow >= 0 && g.rows[curRow].key == s.rzValue) {
        g.cmds[tail].next = first;
      } else {
        curRow = (int32_t)nextRow++;
        g.rows[curRow].key = s.rzValue;
        g.rows[curRow].head = first;
        insertRow(msg, curRow);
      }
      tail = last;
    }
  }
  const uint32_t nBuilt = (uint32_t)(m + 1);
  g.nMsgs = nBuilt;  // the callback never sees a record the build did not fill
  // 6. channels on interfaces the board lacks are reported, the rest runs
  if (notConfigured > 0) {
    error_mgr_set(CANIN_ERRPATH_CANIN, CANIN_ERRTYPE_NOT_CONFIGURED, 0);
    syslogx(SYSLOG_ERR, "CanIn_Init: CanIn configured %d signals on CANs that are not configured (Pins)!!(%d)",
            (int)notConfigured, (int)maxIntf);
  } else {
    error_mgr_clear(CANIN_ERRPATH_CANIN);
  }
  // The decoder's steps, one per signal in command order: a list's signals lie one
  // after another, so each list is a run of steps.
  for (uint32_t k = 0; k < nextCmd; k++) assert(g.cmds[k].next < 0 || g.cmds[k].next == (int32_t)k + 1);
  uint32_t nextOp = 0, runStart = 0;
  bool startsRun = true;
  for (uint32_t k = 0; k < nextCmd && nextOp < g.nOps - 1; k += g.cmds[k].count) {
    const uint32_t last = k + g.cmds[k].count - 1, ch = g.cmds[last].channel - 1u;
    if (startsRun) runStart = nextOp;
    g.cmds[k].op = (int32_t)nextOp;
    g.ops[nextOp] = makeOp(k, CanInSignalConf[ch]);
    Op& r = g.ops[runStart];
    r.runLen++;
    if (g.ops[nextOp].need > r.runNeed) r.runNeed = g.ops[nextOp].need;
    nextOp++;
    startsRun = g.cmds[last].next < 0;  // the list ends with this signal
  }
  // 7. the spares must be untouched
  static const Cmd zc{};
  static const Row zr{};
  static const Op zo{};
  if (memcmp(&g.cmds[g.nCmds - 1], &zc, sizeof zc) != 0 || memcmp(&g.rows[g.nRows - 1], &zr, sizeof zr) != 0 ||
      memcmp(&g.ops[g.nOps - 1], &zo, sizeof zo) != 0) {
    syslogx(SYSLOG_ERR, "CanIn_Init: more memory used than allocated");
    for (uint16_t& t : g.tout) t = CANIN_NO_TIMEOUT;
    return 1;
  }
  // 8. one receive registration per message
  for (uint32_t k = 0; k < nBuilt; k++) {
    const CanInMailBox_t& mb = CanInMailBoxConf[g.msgs[k].mbIdx];
    bool ext = (mb.canId & 0x80000000u) != 0;
    uint32_t id = ext ? (mb.canId & 0x1FFFFFFFu) : (mb.canId & 0x7FFu);
    if (canRegisterRxFunc(mb.intf, ext ? 1 : 0, id, CanInRx_msg, k) != 0) {
      error_mgr_set(CANIN_ERRPATH_CAN01 + (mb.intf ? 1u : 0u), CANIN_ERRTYPE_RX_MAX, 0);
      syslogx(SYSLOG_ERR, "CanIn_Init: could not bind CAN message");
      for (uint16_t& t : g.tout) t = CANIN_NO_TIMEOUT;
      return 1;
    }
  }
  syslogx(SYSLOG_INFO, "CanIn_Init: CanIn successfully started (%d messages)", (int)nBuilt);
  g.started.store(true, std::memory_order_release);
  return 0;
}

void CanInRx_msg(uint32_t arg, uint32_t, uint8_t, uint32_t dlc, uint8_t* data) {
  if (arg >= g.nMsgs || g.msgs == nullptr || data == nullptr) return;
  uint32_t len = canDLC2length(dlc);
  if (len == 0) return;
  if (len > CAN_MAX_DATA) len = CAN_MAX_DATA;
  const Msg& m = g.msgs[arg];
  runList(m.plainHead, data, len, nullptr);
  bool haveKey = false;
  uint32_t key = 0;
  if (m.muxHead >= 0) key = runList(m.muxHead, data, len, &haveKey);
  if (!haveKey) return;
  int32_t r = m.root;
  while (r >= 0) {
    const Row& row = g.rows[r];
    if (key < row.key)
      r = row.left;
    else if (key > row.key)
      r = row.right;
    else {
      runList(row.head, data, len, nullptr);
      return;
    }
  }
}

void CanIn_supervisor_1ms(void) {
  if (!g.started.load(std::memory_order_acquire)) return;
  for (uint32_t i = 0; i < CANIN_SIGNALS; i++) {
    uint16_t t = g.tout[i];
    if (t == CANIN_NO_TIMEOUT) continue;
    const CanInSignal_t& s = CanInSignalConf[i];
    if (t < s.timeoutMs) {
      g.tout[i] = ++t;
      if (t == s.timeoutMs) storeTimeout(i, s);
    }
  }
}
