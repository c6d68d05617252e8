// SPI access layer: dispatcher, loopback and placeholder drivers, AXI SPI masters.
#include "modules/apal/spi.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/board/fpga_bus.h"
#include "platform/rtos/rtos.h"

// Routes SPI transfers to a driver by device id and runs the interrupt-driven AXI masters.
// spi_IOInit must succeed first: it creates each module's semaphores, queue and task in
// AxiSpi_State and sets ready last. A transfer then holds the module's mutex, loads the FIFO and
// blocks on a binary semaphore, which the module's task gives for each interrupt message. The byte
// and word entry points share one template, and results are 1 for success and 0 for failure.
#define SPI_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)      // 147
#define SPI_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)  // 148

namespace {

// Fixed wiring of one module; csCount bounds the chip select a device id may name.
struct axiConfig_t {
  uint32_t base;
  uint8_t csCount;
  uint8_t irq;
};
// Module 0 accepts chip selects 0 to 2, module 1 only chip select 0.
const axiConfig_t AxiSpi_Config[AXISPI_MODULES] = {{0x40007000u, 3, 65}, {0x40009000u, 1, 68}};

// Run-time state of one module, zero at start so that ready refuses transfers before AxiSpi_Init.
// SPI_SemM is held for a whole transfer; SPI_IRQSemB carries the interrupt from the task to the
// waiting caller.
struct axiState_t {
  uint8_t ready;
  SEM_ID SPI_SemM;
  SEM_ID SPI_IRQSemB;
  TASK_ID task;
  MSG_Q_ID queue;
  char taskName[64];
  char queueName[64];
  SEM_ID connected;  // given by the task once its interrupt is connected
};
axiState_t AxiSpi_State[AXISPI_MODULES];
// Longest wait for a transfer's interrupt; the setting lets slow test builds wait longer.
static long axiIrqTimeoutMs = AXISPI_IRQ_TIMEOUT_MS;

// Stand in for a null buffer: zeros are sent when the caller has no data, and unwanted frames land
// in the dummy arrays, whose content is never used. One FIFO's worth is enough because longer
// transfers are refused.
const uint8_t AxiSpi_Zeros[AXISPI_FIFO] = {0};
const uint16_t AxiSpi_Zeros16[AXISPI_FIFO] = {0};
uint8_t AxiSpi_DummyOut[AXISPI_FIFO];
uint16_t AxiSpi_DummyOut16[AXISPI_FIFO];

// Byte offsets from the module's base address.
enum : uint32_t {
  REG_GIE = 0x1C,
  REG_ISR = 0x20,
  REG_IER = 0x28,
  REG_RESET = 0x40,
  REG_CTRL = 0x60,
  REG_STATUS = 0x64,
  REG_TX = 0x68,
  REG_RX = 0x6C,
  REG_SS = 0x70,
  REG_RXOCC = 0x78,
};
enum : uint32_t {
  CTRL_SPE = 1u << 1,
  CTRL_MASTER = 1u << 2,
  CTRL_CPOL = 1u << 3,
  CTRL_CPHA = 1u << 4,
  CTRL_TXRST = 1u << 5,
  CTRL_RXRST = 1u << 6,
  CTRL_MANSS = 1u << 7,
  CTRL_INHIBIT = 1u << 8,
};
// Equals SPE, MASTER, TXRST, RXRST, MANSS and INHIBIT together: enabled as master, both FIFOs
// reset and the transmitter held.
constexpr uint32_t kIdle = 0x1E6;

inline void wr(unsigned m, uint32_t off, uint32_t v) { fpga_wr32(AxiSpi_Config[m].base + off, v); }
inline uint32_t rd(unsigned m, uint32_t off) { return fpga_rd32(AxiSpi_Config[m].base + off); }

// The byte and word transfers differ only in the frame width and their name.
template <typename T>
uint8_t axiTransfer(const char* fn, spiDevice_t device, uint32_t mode, const T* tx, T* rx, uint8_t length,
                    const T* zeros, T* dummy) {
  // Device 0x00020001, for example, is driver 1, module 0, chip select 2. The top byte is not
  // looked at.
  uint32_t driver = device & 0xFF, module = (device >> 8) & 0xFF, cs = (device >> 16) & 0xFF;
  if (driver != SPI_DRIVER_AXI) {
    SYSLOGX_FLOOD(SPI_ERR, "%s (Device = 0x%04x): Driver mismatch get: %u expected: %u)", fn, device, driver,
                  SPI_DRIVER_AXI);
    return 0;
  }
  if (module >= AXISPI_MODULES) {
    SYSLOGX_FLOOD(SPI_ERR, "%s (Device = 0x%04x): Module invalid (%u >= %u)", fn, device, module, AXISPI_MODULES);
    return 0;
  }
  // Must follow the module check, since module indexes the table here.
  if (cs >= AxiSpi_Config[module].csCount) {
    SYSLOGX_FLOOD(SPI_ERR, "%s (Device = 0x%04x): ChipSelect invalid (%u >= %u)", fn, device, cs,
                  (unsigned)AxiSpi_Config[module].csCount);
    return 0;
  }
  // The whole transfer is loaded before the clock starts, so it has to fit the 16-frame FIFO.
  if (length > AXISPI_FIFO) {
    SYSLOGX_FLOOD(SPI_ERR, "%s (Device = 0x%04x): Buffer size exceeded (%u > %u)", fn, device, (unsigned)length,
                  AXISPI_FIFO);
    return 0;
  }
  if (length == 0) {
    SYSLOGX_FLOOD(SPI_ERR, "%s (Device = 0x%04x): Buffer cannot be 0", fn, device);
    return 0;
  }
  if (tx == nullptr) tx = zeros;
  if (rx == nullptr) rx = dummy;
  // Refused here because AxiSpi_modeBits would turn a bad mode into the bits of mode 0.
  if (mode > 3) {
    SYSLOGX_FLOOD(SPI_ERR, "%s (Device = 0x%04x): Invalid phase/polarity setting #%u", fn, device, mode);
    return 0;
  }
  axiState_t& st = AxiSpi_State[module];
  // The ready test comes first so that a semaphore not yet created is never taken.
  if (!st.ready || semTake(st.SPI_SemM, WAIT_FOREVER) != OK) {
    SYSLOGX_FLOOD(SPI_WARN, "%s (Device = 0x%04x): reentrant call and timeout?", fn, device);
    return 0;
  }
  semTake(st.SPI_IRQSemB, NO_WAIT);  // drop a signal left from an earlier interrupt
  uint32_t clk = AxiSpi_modeBits(mode);
  // Chip selects are active low, so all ones deselects every device before the clock polarity may
  // change.
  wr(module, REG_SS, 0xFFFF);
  // INHIBIT holds the master back while the FIFO is filled, and the two reset bits discard
  // leftovers of an earlier transfer.
  wr(module, REG_CTRL, CTRL_SPE | CTRL_MASTER | clk | CTRL_TXRST | CTRL_RXRST | CTRL_MANSS | CTRL_INHIBIT);
  // Every frame is in the FIFO before the first is read back, so tx and rx may be
  // the same buffer.
  for (unsigned i = 0; i < length; i++) wr(module, REG_TX, tx[i]);
  // Pulls one select low: chip select 2 gives 0xFFFB.
  wr(module, REG_SS, 0xFFFFu & ~(1u << cs));
  // Same mode without INHIBIT and the resets, which starts the clock with the device already
  // selected.
  wr(module, REG_CTRL, CTRL_SPE | CTRL_MASTER | clk | CTRL_MANSS);
  uint8_t result = 0;
  _Vx_ticks_t limit = (_Vx_ticks_t)(axiIrqTimeoutMs * sysClkRateGet() / 1000);
  // A coarse tick can round the limit to 0, which would not wait at all: 10 ms at 60 ticks per
  // second is 600 / 1000 = 0.
  if (limit < 1) limit = 1;
  if (semTake(st.SPI_IRQSemB, limit) == OK) {
    uint32_t status = rd(module, REG_STATUS);
    uint32_t occ = rd(module, REG_RXOCC) & 0xF;
    // The occupancy register reads one less than the number of frames, so 16 frames read as 15 and
    // fit the 4-bit mask. Empty and one frame both read as 0; status bit 0, receive FIFO empty,
    // tells them apart.
    if ((status & 1u) == 0 && occ + 1 == length) {
      // Reached only with the exact frame count, so after a failed transfer the caller's rx is
      // untouched.
      for (unsigned i = 0; i < length; i++) rx[i] = (T)rd(module, REG_RX);
      result = 1;
    } else {
      SYSLOGX_FLOOD(SPI_WARN, "%s (Device = 0x%04x): Did not receive the expected number of bytes", fn, device);
    }
  } else {
    SYSLOGX_FLOOD(SPI_WARN, "%s (Device = 0x%04x): Unexpected internal with ISR Semaphore", fn, device);
  }
  // Success, short count and time-out all leave through here, so the device is released and the
  // mutex given in each case.
  wr(module, REG_SS, 0xFFFF);
  wr(module, REG_CTRL, kIdle);
  semGive(st.SPI_SemM);
  return result;
}

}  // namespace

// Used by axiTransfer to build both control words of a transfer, so the clock setting is the same
// while filling and while sending.
uint32_t AxiSpi_modeBits(uint32_t mode) {
  // Standard SPI modes: 0 (CPOL 0, CPHA 0), 1 (0, 1), 2 (1, 0), 3 (1, 1).
  switch (mode) {
    case 0: return 0;
    case 1: return CTRL_CPHA;
    case 2: return CTRL_CPOL;
    case 3: return CTRL_CPOL | CTRL_CPHA;
    default: return 0;
  }
}

uint8_t SpiLoopback_Init(void) { return 1; }

// Ignores device and mode, and has no 16-frame limit. Without tx the caller reads zeros; memmove
// lets tx and rx overlap.
uint8_t SpiLoopback_WriteReadByte(spiDevice_t, uint32_t, const uint8_t* tx, uint8_t* rx, uint8_t length) {
  if (rx == nullptr) return 1;
  if (tx == nullptr)
    memset(rx, 0, length);
  else
    memmove(rx, tx, length);
  return 1;
}

uint8_t SpiFpga_Init(void) { return 1; }

uint8_t SpiFpga_WriteReadByte(spiDevice_t device, uint32_t, const uint8_t*, uint8_t*, uint8_t) {
  SYSLOGX_FLOOD(SPI_ERR, "SpiFpga_WriteReadByte (Device = 0x%04x): shall never be called", device);
  return 0;
}

// Body of a module's interrupt task. It needs queueName and queue filled in beforehand, and it
// returns only on an error, always with -1.
int AxiSpi_task(uint32_t module) {
  if (module >= AXISPI_MODULES) return -1;
  axiState_t& st = AxiSpi_State[module];
  uint32_t isr = AxiSpi_Config[module].base + REG_ISR;
  if (RtpManUsrIntr_Connect(AxiSpi_Config[module].irq, st.queueName, isr, isr, 0xFFFFFFFFu, 0) != 0) {
    syslogx(SPI_ERR, "AxiSpi_task[%d] Error opening queue named '%s',  exiting: %s", (int)module, st.queueName,
            rtosErrnoText(errno));
    // Given on failure too, so AxiSpi_Init does not sit out its time-out.
    semGive(st.connected);
    return -1;
  }
  semGive(st.connected);
  for (;;) {
    uint32_t word;
    // The word's value is not used; its arrival is the signal. Several messages before a take
    // merge into one, as the semaphore is binary.
    if (msgQReceive(st.queue, reinterpret_cast<char*>(&word), sizeof word, WAIT_FOREVER) == ERROR) {
      syslogx(SPI_ERR, "AxiSpi_task[%d] Error receiving from queue, exiting: %s", (int)module,
              rtosErrnoText(errno));
      return -1;
    }
    semGive(st.SPI_IRQSemB);
  }
}

// Adapts the ten-argument entry that taskSpawn needs; only the first argument, the module number,
// is used.
static int axiTaskEntry(_Vx_usr_arg_t m, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                        _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return AxiSpi_task((uint32_t)m);
}

// Brings the modules up in order and returns 0 at the first failure, so module 0 may already be
// ready when module 1 fails. A repeated call logs warnings and replaces the two transfer
// semaphores.
uint8_t AxiSpi_Init(void) {
  axiIrqTimeoutMs = rtosSettingRange("spi", "spi.irq_timeout_ms", AXISPI_IRQ_TIMEOUT_MS, 1, 10000);
  for (unsigned m = 0; m < AXISPI_MODULES; m++) {
    axiState_t& st = AxiSpi_State[m];
    if (st.ready) SYSLOGX_FLOOD(SPI_WARN, "AxiSpi_Init(): Module #%u is already ready", m);
    wr(m, REG_RESET, 0x0000000A);
    if (st.SPI_SemM != SEM_ID_NULL) {
      syslogx(SPI_WARN, "AxiSpi_Init(): SPI_SemM is already created on module #%u", m);
      semDelete(st.SPI_SemM);
      st.SPI_SemM = SEM_ID_NULL;
    }
    st.SPI_SemM = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (st.SPI_SemM == SEM_ID_NULL) {
      syslogx(SPI_WARN, "AxiSpi_Init(): SemMCreate SPI_SemM error on module #%u", m);
      return 0;
    }
    if (st.SPI_IRQSemB != SEM_ID_NULL) {
      syslogx(SPI_WARN, "AxiSpi_Init(): SPI_IRQSemB is already created on module #%u", m);
      semDelete(st.SPI_IRQSemB);
      st.SPI_IRQSemB = SEM_ID_NULL;
    }
    // Created empty so that a transfer's take waits for an interrupt.
    st.SPI_IRQSemB = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    if (st.SPI_IRQSemB == SEM_ID_NULL) {
      syslogx(SPI_WARN, "AxiSpi_Init(): SemBCreate SPI_IRQSemB error on module #%u", m);
      return 0;
    }
    // Kept across repeated calls, unlike the two semaphores above.
    if (st.connected == SEM_ID_NULL) st.connected = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (st.connected == SEM_ID_NULL) {
      syslogx(SPI_WARN, "AxiSpi_Init(): SemBCreate SPI_IRQSemB error on module #%u", m);
      return 0;
    }
    snprintf(st.queueName, sizeof st.queueName, "%s_%u", "/IsrQ_AxiSpi", m);
    // Opened before the spawn because the task reads queue and queueName at once. The message size
    // of 4 matches the task's uint32_t.
    st.queue = msgQOpen(st.queueName, 10, 4, MSG_Q_FIFO, OM_CREATE, nullptr);
    if (st.queue == MSG_Q_ID_NULL) {
      syslogx(SYSLOG_LOCAL3 | SYSLOG_ERR, "AxiSpi_Init(): msgQOpen failed : %s", rtosErrnoText(errno));
      return 0;
    }
    snprintf(st.taskName, sizeof st.taskName, "%s_%u", "AxiSpiTask", m);
    st.task = taskSpawn(st.taskName, 28, VX_FP_TASK, 10000, axiTaskEntry, (_Vx_usr_arg_t)m, 0, 0, 0, 0, 0, 0, 0, 0,
                        0);
    if (st.task == TASK_ID_NULL) {
      syslogx(SPI_ERR, "AxiSpi_Init(): create %s failed", st.taskName);
      return 0;
    }
    // On the device the interrupt task (priority 28) runs before the start-up task
    // goes on; wait for its connection so the first transfer's interrupt is not lost.
    semTake(st.connected, sysClkRateGet() / 10);
    // The core is idle before its interrupts are enabled, and ready comes last so that no transfer
    // sees a half-prepared module.
    wr(m, REG_CTRL, kIdle);
    wr(m, REG_IER, 0x0000000C);
    wr(m, REG_GIE, 0x80000000u);
    st.ready = 1;
  }
  return 1;
}

uint8_t AxiSpi_WriteReadByte(spiDevice_t device, uint32_t mode, const uint8_t* tx, uint8_t* rx, uint8_t length) {
  return axiTransfer<uint8_t>("AxiSpi_WriteReadByte", device, mode, tx, rx, length, AxiSpi_Zeros, AxiSpi_DummyOut);
}

uint8_t AxiSpi_WriteReadWord(spiDevice_t device, uint32_t mode, const uint16_t* tx, uint16_t* rx,
                             uint8_t length) {
  return axiTransfer<uint16_t>("AxiSpi_WriteReadWord", device, mode, tx, rx, length, AxiSpi_Zeros16,
                               AxiSpi_DummyOut16);
}

// The order decides what a failure skips: if the AXI masters fail, the placeholder's init is not
// run.
uint8_t spi_IOInit(void) {
  if (!SpiLoopback_Init()) return 0;
  if (!AxiSpi_Init()) return 0;
  return SpiFpga_Init();
}

uint8_t spi_IOWriteRead(spiDevice_t device, uint32_t mode, const uint8_t* tx, uint8_t* rx, uint8_t length) {
  // Only byte 0 picks the driver; module and chip select are checked by the AXI driver itself.
  switch (device & 0xFF) {
    case SPI_DRIVER_LOOPBACK: return SpiLoopback_WriteReadByte(device, mode, tx, rx, length);
    case SPI_DRIVER_AXI: return AxiSpi_WriteReadByte(device, mode, tx, rx, length);
    case SPI_DRIVER_FPGA: return SpiFpga_WriteReadByte(device, mode, tx, rx, length);
    default:
      SYSLOGX_FLOOD(SPI_ERR,
                    "Spi_IOWriteRead(): unknown/unsupported driver for SPI device 0x%02x 0x%02x 0x%02x (0x%08x)",
                    device & 0xFF, (device >> 8) & 0xFF, (device >> 16) & 0xFF, device);
      return 0;
  }
}

uint8_t spi_IOWriteRead16(spiDevice_t device, uint32_t mode, const uint16_t* tx, uint16_t* rx, uint8_t length) {
  // 16-bit frames exist for the AXI driver alone; a loopback device is refused here although it
  // works with bytes.
  if ((device & 0xFF) == SPI_DRIVER_AXI) return AxiSpi_WriteReadWord(device, mode, tx, rx, length);
  SYSLOGX_FLOOD(SPI_ERR,
                "Spi_IOWriteRead16(): unknown/unsupported driver for SPI device 0x%02x 0x%02x 0x%02x (0x%08x)",
                device & 0xFF, (device >> 8) & 0xFF, (device >> 16) & 0xFF, device);
  return 0;
}
