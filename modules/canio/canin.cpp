// CAN input: the configured signals compiled into per-message lists of byte commands.
//
// Every command ORs one masked frame byte into one byte of a 64-bit accumulator; the
// last command of a signal shifts the accumulator down, sign-extends and stores the low
// 32 bits in the channel's memory_canin slot. A message has a plain list, a multiplexer
// list (whose stored value is the row key) and a height-balanced tree of rows, each with
// its own list. Everything is sized by a counting pass and allocated once at start.
// The commands are the configuration's form; the decoder runs a form compiled from them
// (below), which stores the same values.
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
  uint8_t count;  // on a signal's first command: its command count
};

// The decoder's form, made from the commands at start. Every signal becomes one step:
// an 8-byte window of the frame buffer that holds all of its bytes (from its lowest byte,
// or ending at byte 63 for a signal in the last bytes of an FD frame), byte-swapped for
// Motorola, shifted and masked; a signed field of up to 32 bits is extended by a shift
// pair. Each list (plain, multiplexer, row) is a run of steps with a form chosen for the
// whole run, the cheapest that gives the window's values:
// - fields of 8, 16 or 32 bits on byte boundaries, all of one width, signedness and byte
//   order, are read as whole numbers; where they also lie back to back on consecutive
//   channels the run is a plain copy loop that reads no steps;
// - other runs of one byte order take windows without a per-signal choice;
// - a mixed run picks the byte order per step.
// The received-length check is made once per list: a frame that carries all of its
// signals runs the form, a shorter one the per-signal path, which stores only the
// signals it carries. Time-outs are reset once per list, where it has supervised
// channels. Rows whose keys lie close together are found in a table by key.
enum : uint8_t { STEP_MOTOROLA = 1, STEP_SUPERVISED = 2 };
struct Step {
  uint32_t mask;  // the field's low 32 bits after the shift
  uint16_t ch;
  uint8_t lo;     // the signal's lowest frame byte
  uint8_t win;    // first byte of the window
  uint8_t shift;  // right shift of the window word
  uint8_t sext;   // 32 - length for a signed field of up to 32 bits, else 0
  uint8_t need;   // bytes the frame must carry for the signal to be stored
  uint8_t flags;
};

// Forms: fields of 8, 16 or 32 bits on byte boundaries (unsigned or signed, Intel or
// Motorola: 8-bit fields read the same in both), windows of one byte order, or mixed.
enum : uint8_t {
  FORM_U8, FORM_S8, FORM_U16, FORM_S16, FORM_U16M, FORM_S16M, FORM_32, FORM_32M,
  FORM_INTEL, FORM_MOTOROLA, FORM_MIXED
};
#define CANIN_ALIGNED_FORMS                                                           \
  CANIN_FORM(FORM_U8) CANIN_FORM(FORM_S8) CANIN_FORM(FORM_U16) CANIN_FORM(FORM_S16)   \
  CANIN_FORM(FORM_U16M) CANIN_FORM(FORM_S16M) CANIN_FORM(FORM_32) CANIN_FORM(FORM_32M)
#define CANIN_FORMS CANIN_ALIGNED_FORMS CANIN_FORM(FORM_INTEL) CANIN_FORM(FORM_MOTOROLA) CANIN_FORM(FORM_MIXED)
struct List {
  uint32_t first;  // its first step
  uint16_t n;      // its steps; 0: no list
  uint8_t form;
  uint8_t need;        // the largest need of its steps
  uint8_t supervised;  // some step is supervised
  // An aligned form whose fields lie back to back on consecutive channels from ch0 and
  // byte lo0 on: its steps need not be read.
  uint8_t packed;
  uint16_t ch0;
  uint8_t lo0;
};

struct Row {
  int32_t left, right, parent;
  uint32_t key;
  int8_t balance;
  int32_t head;
  List list;  // the row's list, compiled
};

// A message's rows are looked up in a table indexed by key - keyLo where their keys lie
// close together (rowTab >= 0), else in its tree.
struct Msg {
  List plain, mux;  // compiled
  Step key;         // the multiplexer's one step
  int32_t rowTab;   // first entry in State::rowTab, -1: none
  uint32_t keyLo, keySpan;
  int32_t root;
  int32_t plainHead;
  int32_t muxHead;
  uint16_t mbIdx;
  int32_t rowFirst, rowCount;  // its rows, in ascending key order
};

struct State {
  Msg* msgs = nullptr;
  Cmd* cmds = nullptr;
  Row* rows = nullptr;
  Step* steps = nullptr;
  List* rowTab = nullptr;  // the row list of each key of a table (n 0: none)
  uint32_t nMsgs = 0, nCmds = 0, nRows = 0, nSteps = 0;  // allocated (with the spares)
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
Step makeStep(uint32_t head, const CanInSignal_t& sg) {
  const Cmd& c = g.cmds[head];
  const uint32_t cnt = c.count, ch = g.cmds[head + cnt - 1].channel - 1u;
  const bool motorola = sg.bigEndian != 0;
  uint64_t accMask = 0;
  for (uint32_t j = 0; j < cnt; j++) accMask |= (uint64_t)g.cmds[head + j].mask << (8 * j);
  // The accumulator's byte j is the signal's j-th command byte (Intel: frame bytes
  // upward from the lowest, Motorola: downward from the least significant one).
  const uint32_t lo = motorola ? c.frameByte - (cnt - 1) : c.frameByte;
  const uint32_t win = lo + 8 <= CAN_MAX_DATA ? lo : CAN_MAX_DATA - 8;  // holds bytes lo .. lo + cnt - 1
  Step st{};
  st.mask = (uint32_t)(accMask >> c.shift);
  st.ch = (uint16_t)ch;
  st.lo = (uint8_t)lo;
  st.win = (uint8_t)win;
  // Intel: the signal's lowest byte is byte lo - win of the word; Motorola: after the
  // swap its least significant byte is byte 7 - (lo + cnt - 1 - win).
  st.shift = (uint8_t)(c.shift + 8 * (motorola ? 8 - cnt - (lo - win) : lo - win));
  // Shifting left by 32 - n and back arithmetically extends bit n - 1 (as the channel's
  // sign pair does); 0 leaves other fields as they are.
  const bool isSigned = g.chan[ch].signMask != 0;
  st.sext = (uint8_t)(isSigned ? 32 - sg.bitLen : 0);
  st.need = (uint8_t)(g.chan[ch].lastByte + 1);
  st.flags = (uint8_t)((motorola ? STEP_MOTOROLA : 0) | (sg.timeoutMs < CANIN_NO_TIMEOUT ? STEP_SUPERVISED : 0));
  return st;
}

// The width (8, 16, 32) of a field that fills whole bytes from its lowest byte on, or 0.
uint32_t alignedWidth(const Step& q) {
  const uint32_t bytes = q.need - q.lo, motorola = q.flags & STEP_MOTOROLA;
  if (bytes != 1 && bytes != 2 && bytes != 4) return 0;
  const uint32_t w = 8 * bytes;
  if (q.mask != (w == 32 ? 0xFFFFFFFFu : (1u << w) - 1u)) return 0;
  if (q.shift != 8 * (motorola ? 8 - bytes - (q.lo - q.win) : q.lo - q.win)) return 0;
  if (q.sext != 0 && q.sext != 32 - w) return 0;
  return w;
}

// The cheapest form that decodes every step of a run as the window does.
uint8_t listForm(const Step* p, uint32_t n) {
  const uint32_t w = alignedWidth(p[0]);
  const bool sgn = p[0].sext != 0, motorola = p[0].flags & STEP_MOTOROLA;
  bool aligned = w != 0, intel = true, allMotorola = true;
  for (const Step* q = p; q < p + n; q++) {
    const bool m = q->flags & STEP_MOTOROLA;
    aligned = aligned && alignedWidth(*q) == w && (q->sext != 0) == sgn && (w == 8 || m == motorola);
    intel = intel && !m;
    allMotorola = allMotorola && m;
  }
  if (aligned && w == 8) return sgn ? FORM_S8 : FORM_U8;
  if (aligned && w == 16) return motorola ? (sgn ? FORM_S16M : FORM_U16M) : (sgn ? FORM_S16 : FORM_U16);
  if (aligned && w == 32) return motorola ? FORM_32M : FORM_32;
  if (intel) return FORM_INTEL;
  if (allMotorola) return FORM_MOTOROLA;
  return FORM_MIXED;
}

inline uint64_t loadWindow(const uint8_t* data, uint32_t win) {
  uint64_t w;
  memcpy(&w, data + win, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  return w;
}

// The frame's bytes as a little-endian (host) or big-endian number.
template <typename T>
inline T loadLe(const uint8_t* d) {
  T x;
  memcpy(&x, d, sizeof x);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if constexpr (sizeof x == 2) x = __builtin_bswap16(x);
  if constexpr (sizeof x == 4) x = __builtin_bswap32(x);
#endif
  return x;
}
template <typename T>
inline T loadBe(const uint8_t* d) {
  const T x = loadLe<T>(d);
  if constexpr (sizeof x == 2) return __builtin_bswap16(x);
  return __builtin_bswap32(x);
}

constexpr uint32_t formBytes(uint8_t form) { return form <= FORM_S8 ? 1 : form <= FORM_S16M ? 2 : 4; }

// The value of an aligned field whose lowest byte is d[0].
template <uint8_t Form>
inline __attribute__((always_inline)) uint32_t alignedValue(const uint8_t* d) {
  if constexpr (Form == FORM_U8) return d[0];
  if constexpr (Form == FORM_S8) return (uint32_t)(int32_t)(int8_t)d[0];
  if constexpr (Form == FORM_U16) return loadLe<uint16_t>(d);
  if constexpr (Form == FORM_S16) return (uint32_t)(int32_t)(int16_t)loadLe<uint16_t>(d);
  if constexpr (Form == FORM_U16M) return loadBe<uint16_t>(d);
  if constexpr (Form == FORM_S16M) return (uint32_t)(int32_t)(int16_t)loadBe<uint16_t>(d);
  if constexpr (Form == FORM_32) return loadLe<uint32_t>(d);
  if constexpr (Form == FORM_32M) return loadBe<uint32_t>(d);
}

// One step's value in the list's form (FORM_MIXED: the window in the step's own order).
template <uint8_t Form>
inline __attribute__((always_inline)) uint32_t stepValue(const Step& s, const uint8_t* data) {
  if constexpr (Form < FORM_INTEL) return alignedValue<Form>(data + s.lo);
  if constexpr (Form >= FORM_INTEL) {
    uint64_t w = loadWindow(data, s.win);
    if constexpr (Form == FORM_MOTOROLA) w = __builtin_bswap64(w);
    if constexpr (Form == FORM_MIXED) w = (s.flags & STEP_MOTOROLA) ? __builtin_bswap64(w) : w;
    const uint32_t v = (uint32_t)(w >> s.shift) & s.mask;
    return (uint32_t)((int32_t)(v << s.sext) >> s.sext);
  }
}

inline void storeSlot(uint32_t ch, uint32_t v) {
  __atomic_store_n(&seramSignalPage.memory_canin[ch], v, __ATOMIC_RELAXED);
}

template <uint8_t Form>
inline __attribute__((always_inline)) void runSteps(const Step* p, const Step* end, const uint8_t* data) {
  uint32_t* slots = seramSignalPage.memory_canin;
  for (; p < end; p++) {
    const Step s = *p;  // read before the store, which could otherwise alias it
    __atomic_store_n(&slots[s.ch], stepValue<Form>(s, data), __ATOMIC_RELAXED);
  }
}

template <uint8_t Form>
inline __attribute__((always_inline)) void runPacked(const List& l, const uint8_t* data) {
  uint32_t* slots = seramSignalPage.memory_canin + l.ch0;
  const uint8_t* d = data + l.lo0;
  const uint32_t n = l.n;
  for (uint32_t j = 0; j < n; j++) __atomic_store_n(&slots[j], alignedValue<Form>(d + j * formBytes(Form)), __ATOMIC_RELAXED);
}

// A frame too short for some signals of a list: each signal it carries is stored.
__attribute__((noinline)) void runShort(const List& l, const uint8_t* data, uint32_t len) {
  for (const Step* p = &g.steps[l.first]; p < &g.steps[l.first] + l.n; p++) {
    const Step s = *p;
    if (s.need > len) continue;
    storeSlot(s.ch, stepValue<FORM_MIXED>(s, data));
    if (s.flags & STEP_SUPERVISED) g.tout[s.ch] = 0;
  }
}

__attribute__((noinline)) void resetTimeouts(const List& l) {
  for (const Step* p = &g.steps[l.first]; p < &g.steps[l.first] + l.n; p++)
    if (p->flags & STEP_SUPERVISED) g.tout[p->ch] = 0;
}

// Runs one list over a frame of len bytes.
inline __attribute__((always_inline)) void runList(const List& l, const uint8_t* data, uint32_t len) {
  if (__builtin_expect(l.need > len, 0)) return runShort(l, data, len);
  if (l.packed) {
    switch (l.form) {
#define CANIN_FORM(f) \
  case f: runPacked<f>(l, data); break;
      CANIN_ALIGNED_FORMS
#undef CANIN_FORM
    }
  } else {
    const Step* p = &g.steps[l.first];
    switch (l.form) {
#define CANIN_FORM(f) \
  case f: runSteps<f>(p, p + l.n, data); break;
      CANIN_FORMS
#undef CANIN_FORM
    }
  }
  if (l.supervised) resetTimeouts(l);
}

// The multiplexer: stores it and gives the row key; false when the frame does not
// carry it.
inline bool runKey(const Msg& m, const uint8_t* data, uint32_t len, uint32_t* key) {
  const Step& s = m.key;
  if (s.need > len) return false;
  uint32_t v = 0;
  switch (m.mux.form) {
#define CANIN_FORM(f) \
  case f: v = stepValue<f>(s, data); break;
    CANIN_FORMS
#undef CANIN_FORM
  }
  *key = v;
  storeSlot(s.ch, *key);
  if (s.flags & STEP_SUPERVISED) g.tout[s.ch] = 0;
  return true;
}

// The list of the message's row with this key, or null.
inline const List* findRow(const Msg& m, uint32_t key) {
  if (m.rowTab >= 0) {
    const uint32_t k = key - m.keyLo;  // keys below keyLo wrap beyond the span
    return k < m.keySpan && g.rowTab[(uint32_t)m.rowTab + k].n > 0 ? &g.rowTab[(uint32_t)m.rowTab + k] : nullptr;
  }
  int32_t r = m.root;
  while (r >= 0) {
    const Row& row = g.rows[r];
    if (key < row.key)
      r = row.left;
    else if (key > row.key)
      r = row.right;
    else
      return &row.list;
  }
  return nullptr;
}

// Compiles the list whose first command is head into steps at g.steps[*next...].
List compileList(int32_t head, uint32_t* next) {
  List l{*next, 0, FORM_MIXED, 0, 0, 0, 0, 0};
  for (int32_t k = head; k >= 0;) {
    const Cmd& c = g.cmds[k];
    const uint32_t last = (uint32_t)k + c.count - 1, ch = g.cmds[last].channel - 1u;
    const Step st = makeStep((uint32_t)k, CanInSignalConf[ch]);
    g.steps[(*next)++] = st;
    l.n++;
    if (st.need > l.need) l.need = st.need;
    if (st.flags & STEP_SUPERVISED) l.supervised = 1;
    k = g.cmds[last].next;
  }
  if (l.n == 0) return l;
  const Step* p = &g.steps[l.first];
  l.form = listForm(p, l.n);
  if (l.form < FORM_INTEL) {
    l.packed = 1;
    l.ch0 = p[0].ch;
    l.lo0 = p[0].lo;
    for (uint32_t j = 0; j < l.n; j++)
      if (p[j].ch != p[0].ch + j || p[j].lo != p[0].lo + j * formBytes(l.form)) l.packed = 0;
  }
  return l;
}

const char* kNoMem = "CanIn_Init: not enough memory for CanIn";

}  // namespace

bool CanIn_started(void) { return g.started.load(std::memory_order_acquire); }

void CanIn_reset(void) {
  g.started.store(false, std::memory_order_release);
  free(g.msgs);
  free(g.cmds);
  free(g.rows);
  free(g.steps);
  free(g.rowTab);
  g.msgs = nullptr;
  g.cmds = nullptr;
  g.rows = nullptr;
  g.steps = nullptr;
  g.rowTab = nullptr;
  g.nMsgs = g.nCmds = g.nRows = g.nSteps = 0;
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
  // the decoder: a step per signal
  g.nSteps = nSigs + 1;
  g.steps = (Step*)calloc(g.nSteps, sizeof(Step));
  if (!g.msgs || !g.cmds || !g.rows || !g.steps || nMsgs > g.nMsgs) {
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
      g.msgs[m] = Msg{List{}, List{}, Step{}, -1, 0, 0, -1, -1, -1, (uint16_t)s.msgIdx, (int32_t)nextRow, 0};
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
        msg.rowCount++;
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
  // The decoder: each list compiled into its steps; rows looked up in a table where a
  // message's keys lie close together (a table entry per key from the lowest to the
  // highest, at most four per row beyond the first 32).
  uint32_t nextStep = 0, tabLen = 0;
  for (uint32_t k = 0; k < nBuilt; k++) {
    Msg& msg = g.msgs[k];
    msg.plain = compileList(msg.plainHead, &nextStep);
    msg.mux = compileList(msg.muxHead, &nextStep);
    if (msg.mux.n > 0) msg.key = g.steps[msg.mux.first];
    for (int32_t r = msg.rowFirst; r < msg.rowFirst + msg.rowCount; r++)
      g.rows[r].list = compileList(g.rows[r].head, &nextStep);
    if (msg.rowCount > 0) {
      msg.keyLo = g.rows[msg.rowFirst].key;
      const uint64_t span = (uint64_t)g.rows[msg.rowFirst + msg.rowCount - 1].key - msg.keyLo + 1;
      if (span <= 4u * (uint64_t)msg.rowCount + 32u) {
        msg.keySpan = (uint32_t)span;
        msg.rowTab = (int32_t)tabLen;
        tabLen += msg.keySpan;
      }
    }
  }
  assert(nextStep < g.nSteps);
  if (tabLen > 0) {
    g.rowTab = (List*)calloc(tabLen, sizeof(List));
    if (!g.rowTab) {
      syslogx(SYSLOG_ERR, "%s", kNoMem);
      CanIn_reset();
      for (uint16_t& t : g.tout) t = CANIN_NO_TIMEOUT;
      return 1;
    }
    for (uint32_t k = 0; k < nBuilt; k++) {
      const Msg& msg = g.msgs[k];
      if (msg.rowTab < 0) continue;
      List* tab = &g.rowTab[msg.rowTab];
      for (int32_t r = msg.rowFirst; r < msg.rowFirst + msg.rowCount; r++) tab[g.rows[r].key - msg.keyLo] = g.rows[r].list;
    }
  }
  // 7. the spares must be untouched
  static const Cmd zc{};
  static const Row zr{};
  static const Step zs{};
  if (memcmp(&g.cmds[g.nCmds - 1], &zc, sizeof zc) != 0 || memcmp(&g.rows[g.nRows - 1], &zr, sizeof zr) != 0 ||
      memcmp(&g.steps[g.nSteps - 1], &zs, sizeof zs) != 0) {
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
  if (m.plain.n > 0) runList(m.plain, data, len);
  uint32_t key;
  if (m.mux.n == 0 || !runKey(m, data, len, &key)) return;
  if (const List* row = findRow(m, key)) runList(*row, data, len);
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
