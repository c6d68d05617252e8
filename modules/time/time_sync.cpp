// Time-sync core driver: register accessors of the "TSYN" core.
#include "modules/time/time_sync.h"

#include "modules/apal/ecfv.h"
#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/board/fpga_bus.h"

// Gives access to the registers of the time-sync core through rd and wr and cuts the packed status
// and counter words into single values. The plain readers each make their own bus read and keep
// nothing, while time_getSyncState also remembers what it last saw and logs a change. Control
// changes read the control word, alter their own bits and write it back, so the other bits
// survive. timedistr_measdata_10ms copies the current values into the ts_ variables, and its call
// of time_getSyncState also gets state changes logged.
#define TIME_LOG_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define TIME_LOG_DBG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

// Register offsets.
#define TSYN_ID 0x00u
#define TSYN_VERSION 0x04u
#define TSYN_STATUS 0x08u
#define TSYN_COUNTERS 0x0Cu
#define TSYN_TIMESTAMP 0x10u
#define TSYN_TIMESTAMP_1MS 0x14u
#define TSYN_STEADY 0x18u
#define TSYN_CLK20NS 0x1Cu
#define TSYN_NEXTGAP 0x20u
#define TSYN_CONTROL 0x24u
#define TSYN_PUT_NEXTGAP 0x2Cu
#define TSYN_IRQ_ENABLE 0x34u
#define TSYN_IRQ_STATUS 0x38u

// time_getMaster picks out bit 1 with a shift of its own and must follow if CTL_MASTER moves.
#define CTL_MASTER (1u << 1)
#define CTL_ENABLE (1u << 2)
#define CTL_SWITCH (1u << 3)
#define CTL_IOPIN (1u << 4)

// The ts_ variables hold the values of the latest timedistr_measdata_10ms and are zero until it
// first runs.
uint32_t ts_value;
uint32_t ts_steady;
uint32_t ts_glcnt;
uint8_t ts_gaperrcnt;
uint8_t ts_state;
uint8_t ts_qsignal;
uint8_t ts_qsync;
uint8_t ts_extsync;
uint8_t ts_signal;
uint8_t ts_short_circ;
uint8_t ts_pinlevel;
uint8_t ts_master;

namespace {

// Major and minor 1.01, 1.02 and 1.03 (patch and build do not count).
const uint32_t kAcceptedVersions[] = {0x1010B, 0x10200, 0x10300, 0};

// State and external-sync flag of the previous time_getSyncState; 0xFF before the
// first call. Written by whichever task calls, as one word.
uint8_t g_lastLogged = 0xFF;

inline uint32_t rd(uint32_t off) { return fpga_rd32(TIME_TSYN_BASE + off); }
inline void wr(uint32_t off, uint32_t v) { fpga_wr32(TIME_TSYN_BASE + off, v); }
inline uint32_t status() { return rd(TSYN_STATUS); }

void setControlBits(uint32_t mask, bool on) {
  uint32_t c = rd(TSYN_CONTROL);
  wr(TSYN_CONTROL, on ? (c | mask) : (c & ~mask));
}

// State 0 has no case of its own and comes out as UNKNOWN.
const char* stateName(uint32_t s) {
  switch (s) {
    case TIME_SYNC_FULL: return "FULL_SYNC";
    case TIME_SYNC_SIGNAL: return "SYNC_SIGNAL";
    case TIME_SYNC_NO_SIGNAL: return "NO_SIGNAL";
    default: return "UNKNOWN";
  }
}

}  // namespace

uint8_t time_init(void) {
  uint32_t id = time_getID();
  uint32_t version = time_getVersion();
  // The zero at the end of kAcceptedVersions closes the list, so new versions go before it.
  if (fpga_IPCoreCompatibilityCheckMult(id, TIME_TSYN_ID, version, kAcceptedVersions) == 0) {
    SYSLOGX_FLOOD(TIME_LOG_ERR, "time_init: Wrong TIME module");
    return 0;
  }
  return 1;
}

uint32_t time_getTimestamp(void) { return fpga_rd32(TIME_TSYN_BASE + TSYN_TIMESTAMP); }
uint32_t time_getTimestamp_reg(void) { return rd(TSYN_TIMESTAMP_1MS); }

uint8_t time_getSyncState(void) {
  uint32_t st = status();
  uint8_t state = (uint8_t)(st & 0x3u);
  uint8_t ext = (uint8_t)((st >> 2) & 1u);
  // State in bits 0 and 1, external flag in bit 2: full sync with the flag gives 7. The qualities
  // are left out, so a change in them alone logs nothing.
  uint8_t now = (uint8_t)(state | (ext << 2));
  // Swapping in one step means that of two tasks seeing the same change only the first gets the
  // old value and logs. The initial 0xFF can never equal a value of 0 to 7, so the first call
  // logs.
  uint8_t last = __atomic_exchange_n(&g_lastLogged, now, __ATOMIC_RELAXED);
  if (last != now) {
    syslogx(TIME_LOG_DBG, "syncState %s%s at LocTime %d, q signal %d signal %d q sync %d", ext ? "EXT_" : "",
            stateName(state), (int)time_getTimestamp(), (int)((st >> 20) & 0x3Fu), (int)((st >> 16) & 1u),
            (int)((st >> 4) & 0xFu));
  }
  return state;
}

// Returns 0 to 3 without the external flag and 4 to 7 with it, and leaves the logged state
// untouched.
uint8_t time_getSyncXState(void) {
  uint32_t st = status();
  return (uint8_t)((st & 0x3u) + 4u * ((st >> 2) & 1u));
}

uint8_t time_getSyncState_reg(void) { return (uint8_t)(status() & 0x3u); }

uint32_t time_getID(void) { return rd(TSYN_ID); }
uint32_t time_getVersion(void) { return rd(TSYN_VERSION); }
uint32_t time_getTimeSteady(void) { return rd(TSYN_STEADY); }
uint8_t time_getGapErrorCnt(void) { return (uint8_t)(rd(TSYN_COUNTERS) >> 28); }
uint32_t time_getGlitchesCnt(void) { return rd(TSYN_COUNTERS) & 0x0FFFFFFFu; }
uint8_t time_getPinLevel(void) { return (uint8_t)((status() >> 3) & 1u); }
uint8_t time_getQualitySignal(void) { return (uint8_t)((status() >> 20) & 0x3Fu); }
uint8_t time_getQualitySync(void) { return (uint8_t)((status() >> 4) & 0xFu); }
uint8_t time_getSignalFlag(void) { return (uint8_t)((status() >> 16) & 1u); }
uint8_t time_getShortCircuitFlag(void) { return (uint8_t)((status() >> 17) & 1u); }
uint8_t time_getExtSyncFlag(void) { return (uint8_t)((status() >> 2) & 1u); }
uint8_t time_getMaster(void) { return (uint8_t)((rd(TSYN_CONTROL) >> 1) & 1u); }
uint32_t time_getNextGapTimestamp(void) { return rd(TSYN_NEXTGAP); }
void time_putNextGapTimestamp(uint32_t ts) { wr(TSYN_PUT_NEXTGAP, ts); }

// Only bit 0 of the argument counts, so 2 switches off. Master and switch change together in one
// write.
void time_MrSetControl(uint32_t on) { setControlBits(CTL_MASTER | CTL_SWITCH, (on & 1u) != 0); }
void time_modeTest(uint32_t on) { setControlBits(CTL_MASTER | CTL_SWITCH, (on & 1u) != 0); }
void time_setSwitch(uint32_t on) { setControlBits(CTL_SWITCH, (on & 1u) != 0); }
void time_switchIOPin(uint8_t on) { setControlBits(CTL_IOPIN, on != 0); }

void time_initTimeModule(void) {
  uint32_t c = rd(TSYN_CONTROL);
  // A core that is already master is left as it is, so repeated calls do not reset it.
  if ((c & CTL_MASTER) != 0) return;
  // Lowering enable resets the module if it was high. Then 10 us pass before it rises again, and
  // master follows in a separate write. With only the pin bit set, the writes are 0x10, 0x14 and
  // 0x16.
  wr(TSYN_CONTROL, c & ~CTL_ENABLE);
  time_spinLockNs(10000);
  wr(TSYN_CONTROL, (c & ~CTL_ENABLE) | CTL_ENABLE);
  wr(TSYN_CONTROL, c | CTL_ENABLE | CTL_MASTER);
}

void time_initMrIsr(void) {
  // The queue is connected before the enable bit is set, so no interrupt is let through without a
  // receiver.
  RtpManUsrIntr_Connect(TIME_MR_IRQ, TIME_MR_QUEUE, 0, TIME_TSYN_BASE + TSYN_IRQ_STATUS, 0, 2);
  wr(TSYN_IRQ_ENABLE, rd(TSYN_IRQ_ENABLE) | 2u);
}

void time_spinLockNs(uint32_t ns) {
  // Rounds down to counts of 20 ns: 10000 ns are 500 counts, and less than 20 ns does not wait at
  // all.
  uint32_t counts = ns / 20u;
  uint32_t start = rd(TSYN_CLK20NS);
  // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32
  // counts.
  while ((uint32_t)(rd(TSYN_CLK20NS) - start) < counts) {
  }
}

void timedistr_measdata_10ms(void) {
  // The qualities and flags below are cut from this one status word, so they belong to the same
  // moment. time_getSyncState makes its own read.
  uint32_t st = status();
  uint32_t counters = rd(TSYN_COUNTERS);
  ts_value = time_getTimestamp();
  ts_steady = time_getTimeSteady();
  ts_glcnt = counters & 0x0FFFFFFFu;
  ts_gaperrcnt = (uint8_t)(counters >> 28);
  ts_state = time_getSyncState();
  ts_qsignal = (uint8_t)((st >> 20) & 0x3Fu);
  ts_qsync = (uint8_t)((st >> 4) & 0xFu);
  ts_extsync = (uint8_t)((st >> 2) & 1u);
  ts_signal = (uint8_t)((st >> 16) & 1u);
  ts_short_circ = (uint8_t)((st >> 17) & 1u);
  ts_pinlevel = (uint8_t)((st >> 3) & 1u);
  ts_master = time_getMaster();
}

// Restores the value from before the first call, so the next time_getSyncState logs whatever state
// it finds.
void time_testResetSyncLog(void) { __atomic_store_n(&g_lastLogged, (uint8_t)0xFF, __ATOMIC_RELAXED); }
