// SPI slave devices of the simulated board: the MAX7301 I/O expander on module 0,
// chip select 0, and the VRG720 IMU on module 1, chip select 0.
//
// MAX7301: 16-bit frames (command byte, data byte), one per chip-select assertion. A
// read command is answered in the next frame: its two output bytes are the read's
// command and the register value. Ports P4..P31 are single-port registers 0x24..0x3F;
// the port configuration registers 0x09..0x0F hold two bits per port (01 = output).
//
// VRG720: the first byte of an assertion is the register address, bit 7 set for a
// read. A read then answers consecutive registers (the FIFO data register 0x24 stays
// put); a write takes (address, data) pairs. Register 0x7E takes the power and
// soft-reset commands; the data registers 0x0C..0x17 come from the scenario's raw
// gyroscope and accelerometer values.
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/board/board_internal.h"
#include "platform/board/board_io.h"
#include "platform/rtos/rtos.h"

namespace {

// ------------------------------------------------------------ MAX7301
struct max_t {
  std::mutex lock;
  uint8_t regs[0x60];
  bool powered = true;
  bool haveRead = false;
  uint8_t readCmd = 0, readVal = 0;
  unsigned corrupt = 0, deaf = 0;
  int byteIdx = 0;
  uint8_t frame[2];
  uint16_t log[1024];
  size_t logCount = 0;
};
max_t g_max;

void maxPowerOnLocked() {
  memset(g_max.regs, 0, sizeof g_max.regs);
  for (int r = 0x09; r <= 0x0F; r++) g_max.regs[r] = 0xAA;  // inputs
  g_max.haveRead = false;
  g_max.byteIdx = 0;
}

bool maxPortIsOutput(unsigned p) {
  if (p < 4 || p > 31) return false;
  unsigned reg = 0x09 + (p - 4) / 4;
  unsigned shift = ((p - 4) % 4) * 2;
  return ((g_max.regs[reg] >> shift) & 3u) == 1u;
}

uint8_t maxReadLocked(uint8_t reg) {
  reg &= 0x7F;
  if (reg >= 0x20 && reg <= 0x3F) return g_max.regs[reg] & 1u;
  if (reg >= 0x40 && reg <= 0x5F) {  // eight ports from 0x44 on
    uint8_t v = 0;
    for (unsigned i = 0; i < 8; i++)
      if (reg - 0x40 + i <= 31) v |= (uint8_t)((g_max.regs[0x20 + reg - 0x40 + i] & 1u) << i);
    return v;
  }
  return reg < sizeof g_max.regs ? g_max.regs[reg] : 0;
}

void maxWriteLocked(uint8_t reg, uint8_t v) {
  if (reg >= 0x20 && reg <= 0x3F) {
    g_max.regs[reg] = v & 1u;
  } else if (reg < 0x20) {
    g_max.regs[reg] = v;
  }
}

// One complete frame; returns the 16 bits shifted out during it.
void maxFrame(uint8_t out[2]) {
  out[0] = out[1] = 0;
  uint8_t cmd = g_max.frame[0], data = g_max.frame[1];
  if (g_max.logCount < 1024) g_max.log[g_max.logCount++] = (uint16_t)(cmd << 8 | data);
  if (!g_max.powered) return;
  if (g_max.deaf) {
    g_max.deaf--;
    g_max.haveRead = false;
    return;
  }
  (void)out;
  if (cmd & 0x80) {
    g_max.haveRead = true;
    g_max.readCmd = cmd;
    g_max.readVal = maxReadLocked(cmd);
    if (g_max.corrupt) {
      g_max.corrupt--;
      g_max.readVal ^= 0xFF;
    }
  } else {
    g_max.haveRead = false;
    maxWriteLocked(cmd, data);
  }
}

uint16_t maxXfer(uint16_t mosi) {
  std::lock_guard<std::mutex> l(g_max.lock);
  uint8_t in = (uint8_t)mosi;
  uint8_t outByte = 0;
  // The answer to a read of the previous frame goes out while this frame comes in.
  bool answer = g_max.haveRead && g_max.powered;
  if (answer) outByte = g_max.byteIdx == 0 ? g_max.readCmd : g_max.readVal;
  if (g_max.byteIdx < 2) g_max.frame[g_max.byteIdx] = in;
  g_max.byteIdx++;
  if (g_max.byteIdx == 2) {
    uint8_t out[2];
    maxFrame(out);
    g_max.byteIdx = 0;
  }
  return outByte;
}

// ------------------------------------------------------------ VRG720
struct imu_t {
  std::mutex lock;
  uint8_t regs[128];
  int16_t acc[3] = {0, 0, 0};
  int16_t gyr[3] = {0, 0, 0};
  unsigned deaf = 0;
  unsigned softResets = 0;
  bool inFrame = false, first = true, isRead = false, deafFrame = false;
  uint8_t addr = 0;
  bool pairAddr = true;
  uint8_t fifo[2048];
  size_t fifoLen = 0, fifoPos = 0;
};
imu_t g_imu;

void imuResetLocked() {
  memset(g_imu.regs, 0, sizeof g_imu.regs);
  g_imu.regs[0x00] = 0xD1;
  g_imu.regs[0x40] = 0x28;  // output data rate 8, bandwidth 2
  g_imu.regs[0x41] = 0x03;
  g_imu.regs[0x42] = 0x28;
  g_imu.regs[0x43] = 0x00;
}

uint8_t imuRegLocked(uint8_t r) {
  if (r >= 0x0C && r <= 0x17) {
    unsigned i = (r - 0x0C) / 2;
    int16_t v = i < 3 ? g_imu.gyr[i] : g_imu.acc[i - 3];
    return (r - 0x0C) % 2 ? (uint8_t)((uint16_t)v >> 8) : (uint8_t)v;
  }
  if (r == 0x24) return g_imu.fifoPos < g_imu.fifoLen ? g_imu.fifo[g_imu.fifoPos++] : 0x80;
  if (r == 0x22 || r == 0x23) {  // FIFO fill level, 11 bits
    size_t level = g_imu.fifoLen - g_imu.fifoPos;
    if (level > 0x7FF) level = 0x7FF;
    return r == 0x22 ? (uint8_t)level : (uint8_t)(level >> 8);
  }
  return g_imu.regs[r & 0x7F];
}

void imuWriteLocked(uint8_t r, uint8_t v) {
  r &= 0x7F;
  if (r == 0x7E) {
    if (v == 0xB6) {
      imuResetLocked();
      g_imu.softResets++;
    } else if (v == 0xB0) {  // FIFO flush
      g_imu.fifoLen = g_imu.fifoPos = 0;
    } else if (v == 0x03) {  // fast offset calibration: done at once
      g_imu.regs[0x1B] |= 0x08;
    } else if (v == 0xA0) {  // NVM write: ready at once
      g_imu.regs[0x1B] |= 0x10;
    } else if (v >= 0x10 && v <= 0x12) {
      g_imu.regs[0x03] = (uint8_t)((g_imu.regs[0x03] & ~0x30) | ((v & 3u) << 4));
    } else if (v >= 0x14 && v <= 0x17) {
      g_imu.regs[0x03] = (uint8_t)((g_imu.regs[0x03] & ~0x0C) | ((v & 3u) << 2));
    }
    return;
  }
  if (r == 0x00 || (r >= 0x02 && r <= 0x1A)) return;  // read-only
  g_imu.regs[r] = v;
}

uint16_t imuXfer(uint16_t mosi) {
  std::lock_guard<std::mutex> l(g_imu.lock);
  uint8_t in = (uint8_t)mosi;
  if (g_imu.deafFrame) return 0;
  if (g_imu.first) {
    g_imu.first = false;
    g_imu.isRead = (in & 0x80) != 0;
    g_imu.addr = in & 0x7F;
    g_imu.pairAddr = false;
    return 0;
  }
  if (g_imu.isRead) {
    uint8_t v = imuRegLocked(g_imu.addr);
    if (g_imu.addr != 0x24) g_imu.addr = (uint8_t)((g_imu.addr + 1) & 0x7F);
    return v;
  }
  if (g_imu.pairAddr) {
    g_imu.addr = in & 0x7F;
    g_imu.pairAddr = false;
  } else {
    imuWriteLocked(g_imu.addr, in);
    g_imu.pairAddr = true;
  }
  return 0;
}

void imuSelect(bool sel) {
  std::lock_guard<std::mutex> l(g_imu.lock);
  if (sel) {
    g_imu.first = true;
    g_imu.deafFrame = false;
    if (g_imu.deaf) {
      g_imu.deaf--;
      g_imu.deafFrame = true;
    }
  }
}

}  // namespace

void board_spiSlaveSelect(unsigned module, int cs, bool selected) {
  if (module == 0 && cs == 0) {
    std::lock_guard<std::mutex> l(g_max.lock);
    g_max.byteIdx = 0;  // a frame never spans two assertions
  } else if (module == 1 && cs == 0) {
    imuSelect(selected);
  }
}

uint16_t board_spiSlaveXfer(unsigned module, int cs, uint16_t mosi) {
  if (module == 0 && cs == 0) return maxXfer(mosi);
  if (module == 1 && cs == 0) return imuXfer(mosi);
  return 0xFF;  // nobody drives the line: pulled high
}

void board_spiDevReset(void) {
  {
    std::lock_guard<std::mutex> l(g_max.lock);
    g_max.powered = true;
    g_max.corrupt = g_max.deaf = 0;
    g_max.logCount = 0;
    maxPowerOnLocked();
  }
  std::lock_guard<std::mutex> l(g_imu.lock);
  imuResetLocked();
  for (int i = 0; i < 3; i++) g_imu.acc[i] = g_imu.gyr[i] = 0;
  g_imu.deaf = 0;
  g_imu.softResets = 0;
  g_imu.fifoLen = g_imu.fifoPos = 0;
}

void board_max7301SupplyLost(void) {
  std::lock_guard<std::mutex> l(g_max.lock);
  maxPowerOnLocked();
}

size_t board_max7301Frames(uint16_t* out, size_t max) {
  std::lock_guard<std::mutex> l(g_max.lock);
  size_t n = g_max.logCount < max ? g_max.logCount : max;
  if (out) memcpy(out, g_max.log, n * sizeof(uint16_t));
  return g_max.logCount;
}
void board_max7301ClearFrames(void) {
  std::lock_guard<std::mutex> l(g_max.lock);
  g_max.logCount = 0;
}
int board_max7301PortLevel(unsigned port) {
  std::lock_guard<std::mutex> l(g_max.lock);
  if (!g_max.powered || !maxPortIsOutput(port)) return -1;
  return g_max.regs[0x20 + port] & 1;
}
uint8_t board_max7301Reg(uint8_t reg) {
  std::lock_guard<std::mutex> l(g_max.lock);
  return maxReadLocked(reg);
}
void board_max7301SetPowered(bool on) {
  board_ioInit();
  std::lock_guard<std::mutex> l(g_max.lock);
  if (!on) maxPowerOnLocked();
  g_max.powered = on;
}
bool board_max7301Powered(void) {
  std::lock_guard<std::mutex> l(g_max.lock);
  return g_max.powered;
}
void board_max7301Corrupt(unsigned reads) {
  board_ioInit();
  std::lock_guard<std::mutex> l(g_max.lock);
  g_max.corrupt = reads;
}
void board_max7301Deaf(unsigned frames) {
  board_ioInit();
  std::lock_guard<std::mutex> l(g_max.lock);
  g_max.deaf = frames;
}

void board_imuSetAxis(bool acc, const int16_t v[3]) {
  board_ioInit();
  std::lock_guard<std::mutex> l(g_imu.lock);
  for (int i = 0; i < 3; i++) (acc ? g_imu.acc : g_imu.gyr)[i] = v[i];
}
void board_imuSetRaw(const int16_t acc[3], const int16_t gyr[3]) {
  board_imuSetAxis(true, acc);
  board_imuSetAxis(false, gyr);
}
uint8_t board_imuReg(uint8_t reg) {
  std::lock_guard<std::mutex> l(g_imu.lock);
  return g_imu.regs[reg & 0x7F];
}
void board_imuDeaf(unsigned frames) {
  board_ioInit();
  std::lock_guard<std::mutex> l(g_imu.lock);
  g_imu.deaf = frames;
}
bool board_imuWaits(void) { return rtosSettingRange("board", "board.imu.waits", 1, 0, 1) == 1; }
bool board_pullupWaits(void) { return rtosSettingRange("board", "board.pullup.waits", 1, 0, 1) == 1; }
unsigned board_imuSoftResets(void) {
  std::lock_guard<std::mutex> l(g_imu.lock);
  return g_imu.softResets;
}
void board_imuFifoFill(const uint8_t* data, size_t n) {
  board_ioInit();
  std::lock_guard<std::mutex> l(g_imu.lock);
  if (n > sizeof g_imu.fifo) n = sizeof g_imu.fifo;
  memcpy(g_imu.fifo, data, n);
  g_imu.fifoLen = n;
  g_imu.fifoPos = 0;
}
