// I/O models of the simulated board: analog, frequency and LED cores, GPIO block,
// XADC, the two AXI SPI masters and the scenario that drives them. The SPI slave
// devices live in board_spidev.cpp.
#include "platform/board/board_io.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/board/board.h"
#include "platform/board/board_internal.h"
#include "platform/board/fpga_bus.h"
#include "platform/board/tsyn_model.h"
#include "platform/board/xgpiops.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"

// Registration without putting the default board first (fpga_bus.cpp).
int fpga_registerRaw(uint32_t base, uint32_t size, const fpga_core_ops* ops, void* ctx);

namespace {

constexpr uint32_t kWindow = 0x1000;  // 4 KiB register window per core

// ------------------------------------------------------------ cores with identity
// A core with identity words and a generic register file; each model adds its own
// read-only or computed registers on top.
struct core_t {
  const char* name;
  uint32_t base;
  uint32_t defId;
  uint32_t defVersion;
  std::atomic<uint32_t> regs[kWindow / 4];
};

core_t g_madc{"Madc", BOARD_MADC_BASE, BOARD_ID('M', 'a', 'd', 'c'), BOARD_VERSION(1, 0x03, 0x0D, 0x0C4), {}};
core_t g_revc{"RevC", BOARD_REVC_BASE, BOARD_ID('R', 'e', 'v', 'C'), BOARD_VERSION(1, 0x04, 0x1B, 0x2B7), {}};
core_t g_sled{"SLED", BOARD_SLED_BASE, BOARD_ID('S', 'L', 'E', 'D'), BOARD_VERSION(2, 0x01, 0x00, 0x05E), {}};
std::atomic<unsigned> g_madcEnables{0};

// The identity words go in after the clearing loop, which also wipes words 0 and 1.
void coreReset(core_t& c) {
  for (auto& r : c.regs) r.store(0);
  c.regs[0].store(c.defId);
  c.regs[1].store(c.defVersion);
}

// The word index wraps at the window size, so an offset past 4 KiB reads a register inside the
// array.
uint32_t coreRead(void* ctx, uint32_t off) {
  core_t* c = static_cast<core_t*>(ctx);
  return c->regs[(off / 4) % (kWindow / 4)].load(std::memory_order_relaxed);
}

// Analog core: filtered values at 0x100, unfiltered at 0x200 (read-only from the bus).
void madcWrite(void* ctx, uint32_t off, uint32_t v) {
  core_t* c = static_cast<core_t*>(ctx);
  if (off == 8) {
    // The exchange gives the old value in the same atomic step, so a rising edge of bit 0 is
    // counted once: writing 1, 1, 0, 1 counts two enables.
    uint32_t old = c->regs[2].exchange(v);
    if ((v & 1u) && !(old & 1u)) g_madcEnables++;
  } else if (off >= 12 && off < 0x100) {
    // Offsets 0 and 4 and those from 0x100 up match neither branch, so bus writes cannot change
    // the identity or the measured values; the board_ setters store those directly.
    c->regs[off / 4].store(v);
  }
}

// Frequency core: 0x84 keeps what is written; 0x88 + 16 n is the measurement.
void revcWrite(void* ctx, uint32_t off, uint32_t v) {
  core_t* c = static_cast<core_t*>(ctx);
  if (off < 8 || off >= kWindow) return;
  // Drops writes to 0x88, 0x98, 0xA8 and 0xB8, the four measurement words; board_freqSetRaw stores
  // to them directly and so gets past this check.
  if (off >= 0x80 && off < 0xC0 && (off & 0xF) == 8) return;
  c->regs[off / 4].store(v);
}

// LED array: writes keep only the bits of the named field.
void sledWrite(void* ctx, uint32_t off, uint32_t v) {
  core_t* c = static_cast<core_t*>(ctx);
  if (off < 8 || off >= kWindow) return;
  uint32_t mask = 0xFFFFFFFFu;
  // Offsets 0x104 to 0x283 keep 12 bits and 0x304 to 0x483 keep 6, so 0x1FFF reads back as 0xFFF
  // in the first range and as 0x3F in the second.
  if (off >= 0x104 && off < 0x104 + 6 * 64) mask = 0xFFF;
  if (off >= 0x304 && off < 0x304 + 6 * 64) mask = 0x3F;
  c->regs[off / 4].store(v & mask);
}

const fpga_core_ops kMadcOps = {"Madc", coreRead, madcWrite};
const fpga_core_ops kRevcOps = {"RevC", coreRead, revcWrite};
const fpga_core_ops kSledOps = {"SLED", coreRead, sledWrite};

// ------------------------------------------------------------ GPIO pins
struct pin_t {
  // The outside level and the level the program writes are kept apart, so changing the direction
  // loses neither. XGpioPs_ReadPin chooses between them by dir.
  std::atomic<int> input{0};
  std::atomic<int> latch{0};
  std::atomic<int> dir{0};
  std::atomic<int> oen{0};
};
pin_t g_pins[XGPIOPS_MAX_PINS];

// Power-good timeline: levels of pin 75 from given instants on.
std::mutex g_tlLock;
constexpr int kTl = 32;
// Instants are absolute milliseconds of the monotonic clock, guarded with their levels and count
// by g_tlLock. A count of 0 means the pin's own input level applies.
uint64_t g_tlAt[kTl];
int g_tlLevel[kTl];
int g_tlCount = 0;

// ------------------------------------------------------------ XADC
std::atomic<uint16_t> g_xadc[64];

// ------------------------------------------------------------ AXI SPI masters
struct spi_t {
  // Held for register accesses and test access alike. Received frames from rxRead up to rxCount
  // are still unread; both counts go back to 0 when a new transfer starts.
  std::mutex lock;
  uint32_t base;
  int irq;
  unsigned csCount;
  uint32_t control, ssr, ier, gie, isr;
  uint16_t tx[16];
  unsigned txCount;
  uint16_t rx[16];
  unsigned rxCount, rxRead;
  uint32_t lastXferControl;
  // These count the coming transfers that are still to be faulted; shortNow says that the latest
  // transfer is one of them.
  unsigned dropIrq, shortRx;
  bool shortNow;
  board_spiStats stats;
};
spi_t g_spi[2];

// The caller holds the lock. Control starts with 0x100 set, which spiWrite treats as a hold on
// transfers, and the all-ones select word picks no slave. Statistics and fault counts are left
// alone.
void spiResetLocked(spi_t& s) {
  s.control = 0x180;
  s.ssr = 0xFFFF;
  s.ier = s.gie = s.isr = 0;
  s.txCount = s.rxCount = s.rxRead = 0;
  s.shortNow = false;
}

uint32_t spiRead(void* ctx, uint32_t off) {
  spi_t* s = static_cast<spi_t*>(ctx);
  std::lock_guard<std::mutex> l(s->lock);
  switch (off) {
    case 0x1C: return s->gie;
    case 0x20: return s->isr;
    case 0x28: return s->ier;
    case 0x60: return s->control;
    // The status is worked out from the counts at the time of reading. After a transfer of 16
    // frames it is 0x6: receive full and transmit empty.
    case 0x64: {
      uint32_t st = 0;
      if (s->rxRead >= s->rxCount) st |= 1u;       // receive empty
      if (s->rxCount - s->rxRead == 16) st |= 2u;  // receive full
      if (s->txCount == 0) st |= 4u;               // transmit empty
      if (s->txCount == 16) st |= 8u;
      return st;
    }
    case 0x6C:
      // Reading takes the frame out of the queue, so a second read gives the next one, and 0 once
      // the queue is empty.
      if (s->rxRead < s->rxCount) return s->rx[s->rxRead++];
      return 0;
    case 0x70: return s->ssr;
    // The register gives the count less one, so 0 and 1 queued frames both read 0; the empty bit
    // in the status tells them apart.
    case 0x74: return s->txCount ? s->txCount - 1 : 0;
    case 0x78: {
      unsigned n = s->rxCount - s->rxRead;
      // A short receive hides one frame from this count alone. With 16 unread frames it reads 14
      // instead of 15, yet the data register still hands out all 16.
      if (s->shortNow && n > 0) n--;
      return n ? (n - 1) & 0xF : 0;
    }
    default: return 0;
  }
}

void spiWrite(void* ctx, uint32_t off, uint32_t v) {
  spi_t* s = static_cast<spi_t*>(ctx);
  // The interrupt is noted under the lock and posted after its release, so code that answers it by
  // reading these registers does not meet a lock held by the poster.
  bool post = false;
  uint32_t word = 0;
  {
    std::lock_guard<std::mutex> l(s->lock);
    switch (off) {
      case 0x1C: s->gie = v & 0x80000000u; break;
      case 0x20: s->isr &= ~v; break;  // write one to clear
      case 0x28: s->ier = v; break;
      case 0x40:
        if (v == 0xA) spiResetLocked(*s);
        break;
      case 0x68:
        // A frame written to a full queue is dropped; the sixteen already queued stay as they are.
        if (s->txCount < 16) s->tx[s->txCount++] = (uint16_t)v;
        break;
      case 0x70: s->ssr = v; break;
      case 0x60: {
        s->control = v & 0x3FF;
        // The queue resets act before the start test, so a write that combines 0x20 with a start
        // finds nothing to send and runs no transfer.
        if (v & 0x20) s->txCount = 0;
        if (v & 0x40) s->rxCount = s->rxRead = 0;
        // A transfer needs bits 0x2 and 0x4 set, 0x100 clear and at least one queued frame: 0x186
        // holds the frames back, 0x086 sends them.
        bool run = (v & 0x2) && (v & 0x4) && !(v & 0x100) && s->txCount > 0;
        int cs = -1;
        for (unsigned i = 0; i < s->csCount; i++)
          if (!(s->ssr & (1u << i))) {
            // The select word is active low and the lowest clear bit wins: 0xFFFD picks slave 1.
            // Bits from csCount up are ignored.
            cs = (int)i;
            break;
          }
        if (!run) break;
        unsigned module = (unsigned)(s - g_spi);
        s->lastXferControl = v;
        s->stats.transfers++;
        s->rxCount = s->rxRead = 0;
        // The whole transfer runs inside this register write, with the lock held. Slave code must
        // not access this master's registers, as the lock is not recursive and the thread would
        // block on itself.
        board_spiSlaveSelect(module, cs, true);
        for (unsigned i = 0; i < s->txCount; i++) {
          // With no slave selected the frame reads 0xFF. Loopback replaces the answer afterwards,
          // so a selected slave still receives the frame.
          uint16_t in = cs >= 0 ? board_spiSlaveXfer(module, cs, s->tx[i]) : 0xFF;
          if (v & 0x1) in = s->tx[i];  // loopback
          s->rx[s->rxCount++] = in;
          s->stats.frames++;
        }
        board_spiSlaveSelect(module, cs, false);
        s->txCount = 0;
        s->shortNow = false;
        if (s->shortRx) {
          s->shortRx--;
          s->shortNow = true;
        }
        // The bit is set whether or not interrupts are enabled, so a driver that polls the status
        // register sees the end of the transfer too, even when its interrupt is dropped.
        s->isr |= 0x4;
        if (s->gie && (s->ier & 0x4)) {
          // The drop count goes down only for a transfer that would have raised an interrupt;
          // those run with interrupts disabled do not use it up.
          if (s->dropIrq) {
            s->dropIrq--;
            s->stats.irqDropped++;
          } else {
            post = true;
            word = s->isr;
          }
        }
        break;
      }
      default: break;
    }
  }
  if (post) {
    spi_t* sp = s;
    // The lock is taken again just for the counter, which leaves out posts the kernel refused.
    if (kernelPostInterrupt(sp->irq, word) == 0) {
      std::lock_guard<std::mutex> l(sp->lock);
      sp->stats.irqPosted++;
    }
  }
}

const fpga_core_ops kSpiOps = {"AxiSpi", spiRead, spiWrite};

// XADC status registers 0x200 + 4 x DRP address; the rest reads 0.
uint32_t xadcRead(void*, uint32_t off) {
  // Address 0x20 lies at offset 0x280, and 64 registers fill the range up to 0x2FF.
  if (off >= 0x200 && off < 0x300) return g_xadc[(off - 0x200) / 4].load();
  return 0;
}
const fpga_core_ops kXadcOps = {"XADC", xadcRead, nullptr};

// A healthy chip: 37.9 degC, 1.0 V internal, 1.8 V auxiliary, 1.5 V memory supplies.
void xadcDefaults() {
  // Entries absent from the table stay 0. The raw values are 16-bit fractions of full scale:
  // 0x8000 is half of 3 V, so 1.5 V, and 0x9E00 is 40448 / 65536 x 503.975 - 273.15, about 37.9
  // degC.
  for (auto& x : g_xadc) x.store(0);
  const struct {
    unsigned drp;
    uint16_t raw;
  } kDefaults[] = {{0x00, 0x9E00}, {0x20, 0xA000}, {0x24, 0x9C00}, {0x01, 0x5555}, {0x21, 0x5600},
                   {0x25, 0x5500}, {0x02, 0x9999}, {0x22, 0x9A00}, {0x26, 0x9900}, {0x0D, 0x5555},
                   {0x28, 0x5600}, {0x2C, 0x5500}, {0x0E, 0x9999}, {0x29, 0x9A00}, {0x2D, 0x9900},
                   {0x0F, 0x8000}};
  for (const auto& d : kDefaults) g_xadc[d.drp].store(d.raw);
}

// ------------------------------------------------------------ scenario
uint64_t nowMs() { return rtosMonotonicNs() / 1000000ull; }

core_t* coreByName(const char* name) {
  if (strcmp(name, "Madc") == 0) return &g_madc;
  if (strcmp(name, "RevC") == 0) return &g_revc;
  if (strcmp(name, "SLED") == 0) return &g_sled;
  return nullptr;
}

// Covers the cores that have no core_t here. 0 can mean an unknown name because neither base is 0.
uint32_t identBase(const char* name) {
  if (strcmp(name, "yeb1") == 0) return BOARD_ECFV_BASE;
  if (strcmp(name, "TSYN") == 0) return BOARD_TSYN_BASE;
  return 0;
}

// One scenario statement; false when it is not understood.
bool scenarioLine(char* line) {
  // strtok_r writes terminators into the line, so the caller must pass a writable copy.
  char* save = nullptr;
  const char* sep = " \t\r\n";
  char* tok[16];
  int n = 0;
  for (char* t = strtok_r(line, sep, &save); t && n < 16; t = strtok_r(nullptr, sep, &save)) tok[n++] = t;
  // Blank lines, and lines that held just a comment, count as understood.
  if (n == 0) return true;
  auto num = [](const char* t, double* out) {
    char* end;
    *out = strtod(t, &end);
    // The whole token must be a number, so "5V" is refused, as are "inf" and "nan", which strtod
    // accepts.
    return end != t && *end == '\0' && std::isfinite(*out);
  };
  auto unum = [](const char* t, unsigned long* out) {
    char* end;
    // strtoul reports overflow through errno and does not clear it on success, so an old value
    // would refuse a good number. It also accepts "-1" and wraps it, hence the test for a minus
    // sign. Base 0 takes 0x20 as hexadecimal and 010 as 8.
    errno = 0;
    *out = strtoul(t, &end, 0);
    return end != t && *end == '\0' && errno == 0 && t[0] != '-';
  };
  double d;
  unsigned long u, u2;
  const char* k = tok[0];
  if (strcmp(k, "ident") == 0 && n == 4 && unum(tok[3], &u) && u <= 0xFFFFFFFFul) {
    bool isId = strcmp(tok[2], "id") == 0;
    if (!isId && strcmp(tok[2], "version") != 0) return false;
    if (core_t* c = coreByName(tok[1])) {
      c->regs[isId ? 0 : 1].store((uint32_t)u);
      return true;
    }
    if (strcmp(tok[1], "TSYN") == 0) {
      // tsyn_setIdentity takes both words, so the one the statement does not name is read back
      // first and passed on unchanged.
      uint32_t id = fpga_rd32(BOARD_TSYN_BASE), version = fpga_rd32(BOARD_TSYN_BASE + 4);
      tsyn_setIdentity(isId ? (uint32_t)u : id, isId ? version : (uint32_t)u);
      return true;
    }
    uint32_t base = identBase(tok[1]);
    return base != 0 && board_identSet(base, isId ? 0 : 4, (uint32_t)u) == 0;
  }
  if (strcmp(k, "ana") == 0 && n == 3 && unum(tok[1], &u) && u < 32 && num(tok[2], &d)) {
    board_anaSetVolts((unsigned)u, d);
    return true;
  }
  if (strcmp(k, "freq") == 0 && n == 3 && unum(tok[1], &u) && u < 4 && num(tok[2], &d) && d >= 0) {
    board_freqSetHz((unsigned)u, d);
    return true;
  }
  if (strcmp(k, "pin") == 0 && n == 3 && unum(tok[1], &u) && u < XGPIOPS_MAX_PINS && unum(tok[2], &u2) && u2 <= 1) {
    board_pinSetInput((unsigned)u, (int)u2);
    return true;
  }
  // The arguments are pairs of milliseconds and level, so their number must be even: "pwrgood 0 1
  // 100 0" is high at once and low after 100 ms.
  if (strcmp(k, "pwrgood") == 0 && n >= 3 && (n - 1) % 2 == 0 && (n - 1) / 2 <= kTl) {
    uint32_t ms[kTl];
    int lv[kTl];
    int m = 0;
    for (int i = 1; i + 1 < n; i += 2) {
      // The pairs are checked in full before the timeline is set, so a bad one leaves the previous
      // timeline in force.
      if (!unum(tok[i], &u) || !unum(tok[i + 1], &u2) || u2 > 1 || u > 0xFFFFFFFFul) return false;
      ms[m] = (uint32_t)u;
      lv[m++] = (int)u2;
    }
    board_pwrGoodTimeline(ms, lv, m);
    return true;
  }
  if (strcmp(k, "imu") == 0 && n == 5 && (strcmp(tok[1], "acc") == 0 || strcmp(tok[1], "gyr") == 0)) {
    int16_t v[3];
    for (int i = 0; i < 3; i++) {
      char* end;
      long x = strtol(tok[2 + i], &end, 0);
      // The range check comes before the cast to 16 bits, which would turn 40000 into -25536.
      if (*end || x < -32768 || x > 32767) return false;
      v[i] = (int16_t)x;
    }
    board_imuSetAxis(strcmp(tok[1], "acc") == 0, v);
    return true;
  }
  if (strcmp(k, "xadc") == 0 && n == 3 && unum(tok[1], &u) && u < 64 && unum(tok[2], &u2) && u2 <= 0xFFFF) {
    board_xadcSetRaw((unsigned)u, (uint16_t)u2);
    return true;
  }
  // An unknown fault name or a wrong number of arguments matches no case below and ends at the
  // final return false.
  if (strcmp(k, "fault") == 0 && n >= 2) {
    const char* f = tok[1];
    if (strcmp(f, "spi_irq_drop") == 0 && n == 4 && unum(tok[2], &u) && u < 2 && unum(tok[3], &u2)) {
      board_spiDropIrq((unsigned)u, (unsigned)u2);
      return true;
    }
    if (strcmp(f, "spi_short_rx") == 0 && n == 4 && unum(tok[2], &u) && u < 2 && unum(tok[3], &u2)) {
      board_spiShortRx((unsigned)u, (unsigned)u2);
      return true;
    }
    if (strcmp(f, "max7301_corrupt") == 0 && n == 3 && unum(tok[2], &u)) {
      board_max7301Corrupt((unsigned)u);
      return true;
    }
    if (strcmp(f, "max7301_deaf") == 0 && n == 3 && unum(tok[2], &u)) {
      board_max7301Deaf((unsigned)u);
      return true;
    }
    if (strcmp(f, "max7301_unpowered") == 0 && n == 2) {
      board_max7301SetPowered(false);
      return true;
    }
    if (strcmp(f, "vrg720_deaf") == 0 && n == 3 && unum(tok[2], &u)) {
      board_imuDeaf((unsigned)u);
      return true;
    }
  }
  return false;
}

// Sets the models' state without touching the bus registrations, which registerAll handles. With
// powerOn false the SPI registers and queues survive.
void resetAll(bool powerOn) {
  coreReset(g_madc);
  coreReset(g_revc);
  coreReset(g_sled);
  g_madcEnables.store(0);
  for (auto& p : g_pins) {
    p.input.store(0);
    p.latch.store(0);
    p.dir.store(0);
    p.oen.store(0);
  }
  // Power-good and the 12 V fault input (low = fault) idle high.
  g_pins[BOARD_PIN_PWRGOOD].input.store(1);
  g_pins[BOARD_PIN_12V_FAULT].input.store(1);
  {
    std::lock_guard<std::mutex> l(g_tlLock);
    // An old timeline would override the power-good level set just above.
    g_tlCount = 0;
  }
  xadcDefaults();
  const uint32_t bases[2] = {BOARD_SPI0_BASE, BOARD_SPI1_BASE};
  const int irqs[2] = {BOARD_SPI0_IRQ, BOARD_SPI1_IRQ};
  // Master 0 has three chip selects and master 1 has one; spiWrite looks at no more select bits
  // than that.
  const unsigned cs[2] = {3, 1};
  for (int m = 0; m < 2; m++) {
    spi_t& s = g_spi[m];
    std::lock_guard<std::mutex> l(s.lock);
    s.base = bases[m];
    s.irq = irqs[m];
    s.csCount = cs[m];
    // The masters are reset at power-on only: a scenario reset keeps what the driver
    // configured, as a fresh scenario on a running board would.
    if (powerOn) spiResetLocked(s);
    s.lastXferControl = 0;
    s.dropIrq = s.shortRx = 0;
    s.stats = board_spiStats{};
  }
  board_spiDevReset();
}

// Takes over the bases where putDefaults placed plain blocks, so it has to run after it. Running
// it again puts these models back if others were registered there since.
void registerAll() {
  fpga_registerRaw(BOARD_MADC_BASE, kWindow, &kMadcOps, &g_madc);
  fpga_registerRaw(BOARD_REVC_BASE, kWindow, &kRevcOps, &g_revc);
  fpga_registerRaw(BOARD_SLED_BASE, kWindow, &kSledOps, &g_sled);
  fpga_registerRaw(BOARD_SPI0_BASE, kWindow, &kSpiOps, &g_spi[0]);
  fpga_registerRaw(BOARD_SPI1_BASE, kWindow, &kSpiOps, &g_spi[1]);
  fpga_registerRaw(BOARD_XADC_BASE, kWindow, &kXadcOps, nullptr);
}

// Set while the first initialisation runs on this thread (the scenario's setters
// call board_ioInit again).
thread_local bool t_inInit = false;

}  // namespace

bool board_ioInFirstInit(void) { return t_inInit; }

// Called once by board_init, after the plain identity blocks are on the bus.
void board_ioFirstInit(void) {
  // Set before anything else, because the scenario's setters and bus reads lead back into
  // board_init, and entering the same call_once from inside would block for good. Other threads
  // see false and wait in call_once until this function is done.
  t_inInit = true;
  // The models get their state before they go on the bus, so the first access already finds valid
  // identity words.
  resetAll(true);
  registerAll();
  board_serialInit();
  char path[1024];
  snprintf(path, sizeof path, "%s/board.scn", rtosDeviceDir());
  FILE* f = fopen(path, "r");
  // The file is optional: it is opened here just to see whether it exists, and without it the
  // defaults from resetAll stand.
  if (f) {
    fclose(f);
    board_scenarioLoadFile(path);
  }
  t_inInit = false;
}

void board_ioInit(void) {
  if (!t_inInit) board_init();
}

// board_init comes first, so the one-time initialisation cannot run later and overwrite the state
// set here. The scenario file is not read again.
void board_ioReset(void) {
  board_init();
  resetAll(false);
  registerAll();
}

// Returns the number of refused lines, 0 for null or empty text. Statements take effect as they
// are read, so a refused line does not undo those before it.
int board_scenarioLoadText(const char* text) {
  board_ioInit();
  int refused = 0;
  int lineNo = 0;
  const char* p = text;
  while (p && *p) {
    const char* nl = strchr(p, '\n');
    size_t len = nl ? (size_t)(nl - p) : strlen(p);
    lineNo++;
    std::string line(p, len);
    // The comment is cut off before the length is checked, so a long remark does not make a short
    // statement too long.
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    // 511 characters and the terminator just fit the buffer that scenarioLine cuts into tokens.
    if (line.size() < 512) {
      char buf[512];
      snprintf(buf, sizeof buf, "%s", line.c_str());
      if (!scenarioLine(buf)) {
        fprintf(stderr, "board scenario: line %d not understood: %s\n", lineNo, line.c_str());
        refused++;
      }
    } else {
      fprintf(stderr, "board scenario: line %d too long\n", lineNo);
      refused++;
    }
    p = nl ? nl + 1 : nullptr;
  }
  return refused;
}

// Gives -1 when the file cannot be opened, otherwise the count of refused lines, so callers can
// tell a missing file from a faulty one.
int board_scenarioLoadFile(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
  fclose(f);
  return board_scenarioLoadText(text.c_str());
}

int board_coreIdentSet(const char* core, uint32_t id, uint32_t version) {
  board_ioInit();
  if (core_t* c = coreByName(core)) {
    c->regs[0].store(id);
    c->regs[1].store(version);
    return 0;
  }
  if (strcmp(core, "TSYN") == 0) {
    tsyn_setIdentity(id, version);
    return 0;
  }
  uint32_t base = identBase(core);
  if (base == 0) return -1;
  // Both calls look up the same base, so the result of the second also tells whether the first
  // found its block.
  board_identSet(base, 0, id);
  return board_identSet(base, 4, version);
}

// ------------------------------------------------------------ analog
void board_anaSetVolts(unsigned channel, double volts) {
  // 5 V is 4096 counts, rounded to the nearest: 2.5 V gives 2048. The limits come before the cast
  // because converting a double outside the int16_t range is undefined; they are reached near 40 V
  // either way.
  double c = std::floor(volts * 4096.0 / 5.0 + 0.5);
  if (c > 32767) c = 32767;
  if (c < -32768) c = -32768;
  board_anaSetCounts(channel, (int16_t)c, (int16_t)c);
}

void board_anaSetCounts(unsigned channel, int16_t filtered, int16_t unfiltered) {
  board_ioInit();
  if (channel >= 32) return;
  // The cast to uint16_t stops sign extension: -1 is stored as 0x0000FFFF, with the upper half
  // clear.
  g_madc.regs[(0x100 + 4 * channel) / 4].store((uint16_t)filtered);
  g_madc.regs[(0x200 + 4 * channel) / 4].store((uint16_t)unfiltered);
}

uint32_t board_anaControl(void) { return g_madc.regs[2].load(); }
unsigned board_anaEnableCount(void) { return g_madcEnables.load(); }

// ------------------------------------------------------------ frequency
// A measurement of up to 255 edges that fits the 24-bit tick field; frequencies too
// low for one period in the field read as no edge.
void board_freqSetHz(unsigned channel, double hz) {
  if (channel >= 4) return;
  // Written as a negation so that NaN, which fails every comparison, is caught along with zero and
  // negative values.
  if (!(hz > 0)) {
    board_freqSetRaw(channel, 0, 0);
    return;
  }
  double ticksPerEdge = 50e6 / hz;
  // Takes the edges that fit in 0.1 s of the 50 MHz tick, held between 1 and 255. At 1000 Hz an
  // edge lasts 50000 ticks, which gives 100 edges in 5000000 ticks; 10 kHz would give 1000 edges
  // and is held at 255.
  unsigned edges = (unsigned)std::min(255.0, std::max(1.0, std::floor(0.1 * 50e6 / ticksPerEdge)));
  while (edges > 1 && edges * ticksPerEdge > 0xFFFFFF) edges--;
  double ticks = std::floor(edges * ticksPerEdge + 0.5);
  // At 2 Hz a single edge needs 25000000 ticks, more than the field's 16777215, so the channel
  // reads as no edge. The limit lies just under 3 Hz.
  if (ticks > 0xFFFFFF) {
    board_freqSetRaw(channel, 0, 0);
    return;
  }
  board_freqSetRaw(channel, (uint8_t)edges, (uint32_t)ticks);
}

void board_freqSetRaw(unsigned channel, uint8_t edges, uint32_t ticks) {
  board_ioInit();
  if (channel >= 8) return;
  // Edges go in the top 8 bits and ticks in the lower 24: 100 edges in 5000000 ticks are stored as
  // 0x644C4B40.
  g_revc.regs[(0x88 + 16 * channel) / 4].store(((uint32_t)edges << 24) | (ticks & 0xFFFFFF));
}

uint32_t board_freqReg(uint32_t offset) { return g_revc.regs[(offset / 4) % (kWindow / 4)].load(); }
uint32_t board_sledReg(uint32_t offset) { return g_sled.regs[(offset / 4) % (kWindow / 4)].load(); }

// ------------------------------------------------------------ GPIO
void board_pinSetInput(unsigned pin, int level) {
  board_ioInit();
  // For the power-good pin this level counts only until a timeline entry has been reached; from
  // then on the timeline decides.
  if (pin < XGPIOPS_MAX_PINS) g_pins[pin].input.store(level ? 1 : 0);
}
int board_pinOutput(unsigned pin) { return pin < XGPIOPS_MAX_PINS ? g_pins[pin].latch.load() : -1; }
int board_pinIsOutput(unsigned pin) {
  return pin < XGPIOPS_MAX_PINS && g_pins[pin].dir.load() && g_pins[pin].oen.load();
}

void board_pwrGoodTimeline(const uint32_t* ms, const int* level, int n) {
  board_ioInit();
  std::lock_guard<std::mutex> l(g_tlLock);
  // Times count from this call, and the new list replaces the old one as a whole. The lock keeps a
  // reader from seeing half of each.
  uint64_t t0 = nowMs();
  g_tlCount = 0;
  for (int i = 0; i < n && i < kTl; i++) {
    g_tlAt[i] = t0 + ms[i];
    g_tlLevel[i] = level[i] ? 1 : 0;
    g_tlCount++;
  }
}

int board_pinInputLevel(unsigned pin) {
  if (pin >= XGPIOPS_MAX_PINS) return 0;
  if (pin == BOARD_PIN_PWRGOOD) {
    std::lock_guard<std::mutex> l(g_tlLock);
    if (g_tlCount > 0) {
      uint64_t t = nowMs();
      int lv = -1;
      // The last entry in list order whose time has come wins, so entries should be in ascending
      // time. With 0:1, 100:0 and 300:1 the level at 150 ms is 0. Before the first entry lv stays
      // -1 and the pin's own input applies.
      for (int i = 0; i < g_tlCount; i++)
        if (t >= g_tlAt[i]) lv = g_tlLevel[i];
      if (lv >= 0) {
        // The supply loss takes effect when the low level is read, not at the instant in the
        // timeline. The call is made with g_tlLock held, so it must not ask for the power-good
        // level again.
        if (lv == 0) board_max7301SupplyLost();
        return lv;
      }
    }
    if (g_pins[pin].input.load() == 0) board_max7301SupplyLost();
  }
  return g_pins[pin].input.load();
}

int XGpioPs_CfgInitialize(XGpioPs* instance, const XGpioPs_Config* config, uint32_t effectiveAddr) {
  if (instance == nullptr || config == nullptr) return XST_FAILURE;
  board_ioInit();
  instance->GpioConfig.DeviceId = config->DeviceId;
  instance->GpioConfig.BaseAddr = effectiveAddr;
  // The marker is what gpioOk checks later. An address other than the board's GPIO block leaves
  // the instance unready, and the pin calls then ignore it.
  instance->IsReady = effectiveAddr == BOARD_GPIO_BASE ? 0x11111111u : 0;
  return instance->IsReady ? XST_SUCCESS : XST_FAILURE;
}

static bool gpioOk(const XGpioPs* instance, uint32_t pin) {
  return instance != nullptr && instance->IsReady == 0x11111111u && pin < XGPIOPS_MAX_PINS;
}

void XGpioPs_SetDirectionPin(XGpioPs* instance, uint32_t pin, uint32_t direction) {
  if (gpioOk(instance, pin)) g_pins[pin].dir.store(direction ? 1 : 0);
}
void XGpioPs_SetOutputEnablePin(XGpioPs* instance, uint32_t pin, uint32_t enable) {
  if (gpioOk(instance, pin)) g_pins[pin].oen.store(enable ? 1 : 0);
}
void XGpioPs_WritePin(XGpioPs* instance, uint32_t pin, uint32_t value) {
  // Bit 0 alone counts here, so writing 2 stores 0, whereas direction and enable take any nonzero
  // value as 1. The latch is stored for input pins too and shows once the pin becomes an output.
  if (gpioOk(instance, pin)) g_pins[pin].latch.store(value & 1u);
}
uint32_t XGpioPs_ReadPin(XGpioPs* instance, uint32_t pin) {
  if (!gpioOk(instance, pin)) return 0;
  // An output reads back its latch whether or not it is enabled. An input goes through
  // board_pinInputLevel, so reading power-good here can trigger the supply loss.
  if (g_pins[pin].dir.load()) return (uint32_t)g_pins[pin].latch.load();
  return (uint32_t)board_pinInputLevel(pin);
}

// ------------------------------------------------------------ SPI test access
void board_spiStatsGet(unsigned module, board_spiStats* out) {
  if (module >= 2 || !out) return;
  std::lock_guard<std::mutex> l(g_spi[module].lock);
  *out = g_spi[module].stats;
}
uint32_t board_spiControl(unsigned module) {
  if (module >= 2) return 0;
  std::lock_guard<std::mutex> l(g_spi[module].lock);
  return g_spi[module].control;
}
uint32_t board_spiLastXferControl(unsigned module) {
  if (module >= 2) return 0;
  std::lock_guard<std::mutex> l(g_spi[module].lock);
  // The value as written by the driver when the last transfer started, before the mask that
  // control gets; 0 if none has run since the last reset.
  return g_spi[module].lastXferControl;
}
void board_spiDropIrq(unsigned module, unsigned n) {
  board_ioInit();
  if (module >= 2) return;
  std::lock_guard<std::mutex> l(g_spi[module].lock);
  // Replaces what is left of an earlier count instead of adding to it, so 0 cancels the fault.
  g_spi[module].dropIrq = n;
}
void board_spiShortRx(unsigned module, unsigned n) {
  board_ioInit();
  if (module >= 2) return;
  std::lock_guard<std::mutex> l(g_spi[module].lock);
  // Takes effect from the next transfer on; the count of a transfer already finished does not
  // change.
  g_spi[module].shortRx = n;
}

// ------------------------------------------------------------ XADC
void board_xadcSetRaw(unsigned channel, uint16_t raw) {
  if (channel < 64) g_xadc[channel].store(raw);
}
uint16_t board_xadcRaw(unsigned channel) { return channel < 64 ? g_xadc[channel].load() : 0; }
