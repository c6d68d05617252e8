// Register model of the time-sync core: words kept in atomics, the time stamp derived
// from the platform's monotonic clock.
#include "platform/board/tsyn_model.h"

#include <atomic>

#include "platform/board/board.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

namespace {

// Keeps the core's registers in one global set of atomics that the bus handlers and the scenario
// controls share, so either side may run on another thread without a lock. Bus reads take the
// stored words, except the time stamp and the 20 ns counter, which are worked out from the
// monotonic clock at each read. Controls that change part of the status word merge their bits with
// compare-and-swap. Attaching resets the words first and then registers the handlers.
struct tsyn_t {
  std::atomic<uint32_t> id{0}, version{0};
  std::atomic<uint32_t> status{0};
  std::atomic<uint32_t> counters{0};
  std::atomic<uint32_t> steady{0};
  std::atomic<uint32_t> nextGap{0};
  std::atomic<uint32_t> control{0};
  std::atomic<uint32_t> lastPutGap{0}, putGapCount{0}, moduleResets{0};
  std::atomic<uint32_t> irqEnable{0}, irqStatus{0};
  // Time stamp = monotonic 100 us count + offset (mod 2^32), or the frozen value.
  std::atomic<uint32_t> offset{0};
  std::atomic<bool> frozen{false};
  std::atomic<uint32_t> frozenValue{0};
};

tsyn_t g_tsyn;

// The cast keeps the low 32 bits, so the count wraps after about 4.97 days; the users of this
// value rely on unsigned arithmetic modulo 2^32.
uint32_t monotonic100us() { return (uint32_t)(rtosMonotonicNs() / 100000u); }

uint32_t stamp() {
  if (g_tsyn.frozen.load()) return g_tsyn.frozenValue.load();
  return monotonic100us() + g_tsyn.offset.load();
}

uint32_t tsynRead(void*, uint32_t offset) {
  switch (offset) {
    case 0x00: return g_tsyn.id.load();
    case 0x04: return g_tsyn.version.load();
    case 0x08: return g_tsyn.status.load();
    case 0x0C: return g_tsyn.counters.load();
    case 0x10:
    case 0x14: return stamp();
    case 0x18: return g_tsyn.steady.load();
    // Neither the offset nor freezing touches this counter; it wraps about every 86 seconds.
    case 0x1C: return (uint32_t)(rtosMonotonicNs() / 20u);
    case 0x20: return g_tsyn.nextGap.load();
    case 0x24: return g_tsyn.control.load();
    case 0x34: return g_tsyn.irqEnable.load();
    case 0x38: return g_tsyn.irqStatus.load();
    default: return 0;
  }
}

void tsynWrite(void*, uint32_t offset, uint32_t value) {
  switch (offset) {
    case 0x24: {
      // The exchange returns the old word in the same step, so each change of the enable bit from
      // 1 to 0 counts once: writing 4, 0, 0 adds one reset.
      uint32_t before = g_tsyn.control.exchange(value);
      if ((before & TSYN_CTL_ENABLE) != 0 && (value & TSYN_CTL_ENABLE) == 0) g_tsyn.moduleResets++;
      break;
    }
    case 0x2C:
      g_tsyn.lastPutGap.store(value);
      // The gap from the master is looped back, so the next read of 0x20 returns it. Offset 0x2C
      // itself reads 0.
      g_tsyn.nextGap.store(value);
      g_tsyn.putGapCount++;
      break;
    case 0x34: g_tsyn.irqEnable.store(value); break;
    // With status 3, writing 2 leaves 1.
    case 0x38: g_tsyn.irqStatus.fetch_and(~value); break;
    default: break;
  }
}

const fpga_core_ops kTsynOps = {"TSYN", tsynRead, tsynWrite};

}  // namespace

void tsyn_modelReset(void) {
  g_tsyn.id.store(BOARD_ID('T', 'S', 'Y', 'N'));
  g_tsyn.version.store(BOARD_VERSION(1, 0x03, 0x00, 0x112));
  // The board scenario's start state (settings), by default "no signal".
  uint32_t status = (uint32_t)rtosSettingRange("board", "board.tsyn.state", 1, 0, 3) |
                    (rtosSettingRange("board", "board.tsyn.extsync", 0, 0, 1) != 0 ? TSYN_ST_EXTSYNC : 0u) |
                    ((uint32_t)rtosSettingRange("board", "board.tsyn.qsignal", 0, 0, 63) << TSYN_ST_QSIGNAL_SHIFT) |
                    ((uint32_t)rtosSettingRange("board", "board.tsyn.qsync", 0, 0, 15) << TSYN_ST_QSYNC_SHIFT);
  g_tsyn.status.store(status);
  g_tsyn.counters.store(0);
  g_tsyn.steady.store(0);
  g_tsyn.nextGap.store(0);
  g_tsyn.control.store(0);
  g_tsyn.lastPutGap.store(0);
  g_tsyn.putGapCount.store(0);
  g_tsyn.moduleResets.store(0);
  g_tsyn.irqEnable.store(0);
  g_tsyn.irqStatus.store(0);
  g_tsyn.offset.store(0);
  g_tsyn.frozen.store(false);
  g_tsyn.frozenValue.store(0);
}

int tsyn_modelAttach(uint32_t base, tsyn_register_fn reg) {
  // The words are set before registration, so the first bus read already finds the identity. This
  // happens even when reg is null and the call fails.
  tsyn_modelReset();
  if (reg == nullptr) return -1;
  // The context is null because the handlers work on g_tsyn; a second base would show the same
  // registers.
  return reg(base, TSYN_MODEL_SIZE, &kTsynOps, nullptr);
}

void tsyn_setIdentity(uint32_t id, uint32_t version) {
  g_tsyn.id.store(id);
  g_tsyn.version.store(version);
}

void tsyn_setState(uint32_t state, bool extSync) {
  uint32_t bits = (state & TSYN_ST_STATE_MASK) | (extSync ? TSYN_ST_EXTSYNC : 0u);
  uint32_t cur = g_tsyn.status.load();
  // A failed exchange reloads cur, and the merge is done again on the fresh word, so a concurrent
  // change to the other fields is not lost.
  while (!g_tsyn.status.compare_exchange_weak(cur, (cur & ~(TSYN_ST_STATE_MASK | TSYN_ST_EXTSYNC)) | bits)) {
  }
}

void tsyn_setQualities(uint32_t qSignal, uint32_t qSync) {
  const uint32_t mask = (0x3Fu << TSYN_ST_QSIGNAL_SHIFT) | (0xFu << TSYN_ST_QSYNC_SHIFT);
  // Values are masked, not limited: a signal quality of 70 becomes 6, not 63.
  uint32_t bits = ((qSignal & 0x3Fu) << TSYN_ST_QSIGNAL_SHIFT) | ((qSync & 0xFu) << TSYN_ST_QSYNC_SHIFT);
  uint32_t cur = g_tsyn.status.load();
  while (!g_tsyn.status.compare_exchange_weak(cur, (cur & ~mask) | bits)) {
  }
}

void tsyn_setFlags(bool signal, bool shortCircuit, bool pinLevel) {
  const uint32_t mask = TSYN_ST_SIGNAL | TSYN_ST_SHORTCIRC | TSYN_ST_PINLEVEL;
  // All three flags are replaced by each call; passing false clears a flag set earlier.
  uint32_t bits = (signal ? TSYN_ST_SIGNAL : 0u) | (shortCircuit ? TSYN_ST_SHORTCIRC : 0u) |
                  (pinLevel ? TSYN_ST_PINLEVEL : 0u);
  uint32_t cur = g_tsyn.status.load();
  while (!g_tsyn.status.compare_exchange_weak(cur, (cur & ~mask) | bits)) {
  }
}

void tsyn_setStatusWord(uint32_t status) { g_tsyn.status.store(status); }
uint32_t tsyn_statusWord(void) { return g_tsyn.status.load(); }

void tsyn_setCounters(uint32_t glitches, uint32_t gapErrors) {
  // 5 glitches and 2 gap errors give 0x20000005.
  g_tsyn.counters.store((glitches & 0x0FFFFFFFu) | ((gapErrors & 0xFu) << 28));
}

void tsyn_setSteady(uint32_t value) { g_tsyn.steady.store(value); }

void tsyn_setTimestamp(uint32_t value) {
  // Both forms are set, so the value holds whether the stamp is frozen or running. At count 5000,
  // value 1000 stores -4000 modulo 2^32, and at count 5010 the stamp reads 1010.
  g_tsyn.frozenValue.store(value);
  g_tsyn.offset.store(value - monotonic100us());
}

void tsyn_freeze(bool frozen) {
  // Without this return, releasing a running stamp would compute the offset from an old
  // frozenValue and make the time jump.
  if (frozen == g_tsyn.frozen.load()) return;
  if (frozen) {
    // The value is stored before the flag, so a reader that sees the flag finds the new value; the
    // release below likewise sets the offset first.
    g_tsyn.frozenValue.store(stamp());
    g_tsyn.frozen.store(true);
  } else {
    g_tsyn.offset.store(g_tsyn.frozenValue.load() - monotonic100us());
    g_tsyn.frozen.store(false);
  }
}

void tsyn_advance(uint32_t units100us) {
  // Only one of the two is in use at a time; the other is recomputed at the next freeze or
  // release. Adding 0xFFFFFFFF steps back by one unit.
  g_tsyn.frozenValue.fetch_add(units100us);
  g_tsyn.offset.fetch_add(units100us);
}

uint32_t tsyn_timestamp(void) { return stamp(); }
void tsyn_setNextGap(uint32_t value) { g_tsyn.nextGap.store(value); }

uint32_t tsyn_control(void) { return g_tsyn.control.load(); }
uint32_t tsyn_lastPutNextGap(void) { return g_tsyn.lastPutGap.load(); }
uint32_t tsyn_putNextGapCount(void) { return g_tsyn.putGapCount.load(); }
uint32_t tsyn_moduleResets(void) { return g_tsyn.moduleResets.load(); }
uint32_t tsyn_irqEnable(void) { return g_tsyn.irqEnable.load(); }
uint32_t tsyn_irqStatus(void) { return g_tsyn.irqStatus.load(); }

int tsyn_raiseMasterInterrupt(void) {
  if ((g_tsyn.control.load() & TSYN_CTL_MASTER) == 0 || (g_tsyn.irqEnable.load() & 2u) == 0) return -1;
  // The bit is set before the post, so a receiver that runs during it can read the cause. It is
  // cleared afterwards even when the post fails.
  g_tsyn.irqStatus.fetch_or(2u);
  int r = kernelPostInterrupt(TSYN_MASTER_IRQ, 0);
  // The kernel acknowledges every interrupt with the words it was connected with:
  // writing 2 to the interrupt status register.
  g_tsyn.irqStatus.fetch_and(~2u);
  return r == 0 ? 0 : -1;
}
