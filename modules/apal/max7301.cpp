// MAX7301 I/O expander driver.
#include "modules/apal/max7301.h"

#include <cstring>

#include "modules/apal/spi.h"
#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

// Sets and reads expander ports through two-byte SPI frames, keeping a shadow of port levels and a
// fault word per device. A port write first consults the shadow, then goes through
// max7301_spiWrite, which reads the register back, and the result decides what the shadow holds
// next. max7301_Init must run before the first port write, because the zero-filled shadow would
// otherwise pass for ports already low. No lock is taken here, so calls for one device must not
// overlap.
#define MAX_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)      // 147
#define MAX_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)  // 148

namespace {

const spiDevice_t Max7301_Config[MAX7301_DEVICES] = {0x00000001u};
uint8_t Max7301_Buffer[MAX7301_DEVICES][32];
uint32_t max7301_ComFaults[MAX7301_DEVICES];

constexpr uint8_t kRegConfig = 0x04;
// Port 27, the last one accepted, is register 0x3F.
constexpr uint8_t kRegPort0 = 0x24;  // port n (P4 + n)
constexpr uint8_t kUndetermined = 2;

// One 2-byte frame; sets or clears the SPI fault bit.
bool frame(uint8_t device, uint8_t b0, uint8_t b1, uint8_t rx[2]) {
  uint8_t tx[2] = {b0, b1};
  if (!spi_IOWriteRead(Max7301_Config[device], 0, tx, rx, 2)) {
    max7301_ComFaults[device] |= MAX7301_FAULT_SPI;
    return false;
  }
  // The bit follows the latest frame only, so one good transfer erases an earlier failure.
  max7301_ComFaults[device] &= ~MAX7301_FAULT_SPI;
  return true;
}

// One configuration attempt: every port an output, then normal operation.
bool configure(uint8_t device) {
  // Each of these seven registers holds two bits for four ports, 28 in all; 0x55 is the pair 01,
  // output, four times over. The first failed write ends the attempt, so normal operation is
  // entered only with every direction set.
  for (uint8_t reg = 0x09; reg <= 0x0F; reg++)
    if (!max7301_spiWrite(device, reg, 0x55)) return false;
  return max7301_spiWrite(device, kRegConfig, 0x01) != 0;
}

// No requested level equals 2, so the next write to each port is certain to go out on the bus.
void shadowUndetermined(uint32_t device) { memset(Max7301_Buffer[device], kUndetermined, 32); }

}  // namespace

uint8_t max7301_writeToRead(uint8_t reg, uint8_t* command) {
  // Bit 7 marks a read: register 0x24 becomes command 0xA4. A register that already has the bit is
  // refused and the command is left unwritten.
  if (reg & 0x80) return 0;
  *command = (uint8_t)(reg | 0x80);
  return 1;
}

uint8_t max7301_spiRead(uint8_t device, uint8_t command, uint8_t* out) {
  if (device >= MAX7301_DEVICES) {
    SYSLOGX_FLOOD(MAX_ERR, "max7301_spiRead (Device = %u): MAX7301 device index invalid (%u >= %u)", device, device,
                  MAX7301_DEVICES);
    return 0;
  }
  uint8_t rx[2];
  // The bytes received with the command are discarded; the second frame overwrites them with the
  // answer. The caller's output is written only if both frames succeed.
  if (!frame(device, command, 0x00, rx)) return 0;
  if (!frame(device, 0x00, 0x00, rx)) return 0;
  *out = rx[1];
  return 1;
}

uint8_t max7301_spiWrite(uint8_t device, uint8_t reg, uint8_t data) {
  if (device >= MAX7301_DEVICES) {
    SYSLOGX_FLOOD(MAX_ERR, "max7301_spiWrite (Device = %u): MAX7301 device index invalid (%u >= %u)", device,
                  device, MAX7301_DEVICES);
    return 0;
  }
  uint8_t rx[2];
  if (!frame(device, reg, data, rx)) return 0;
  uint8_t cmd, value;
  // When the read-back itself cannot be done, the write still counts as successful because its own
  // frame went through. The read-back fault bit keeps its old value, and a failed frame shows in
  // the SPI bit.
  if (!max7301_writeToRead(reg, &cmd) || !max7301_spiRead(device, cmd, &value)) {
    SYSLOGX_FLOOD(MAX_ERR, "max7301_spiWrite (Device = %u): could not perform read back check", device);
    return 1;
  }
  if (value == data) {
    max7301_ComFaults[device] &= ~MAX7301_FAULT_READBACK;
    return 1;
  }
  SYSLOGX_FLOOD(MAX_ERR,
                "max7301_spiWrite (Device = %u): data difference during read back check of command 0x%02X "
                "(expected 0x%02X, read 0x%02X)",
                device, reg, data, value);
  max7301_ComFaults[device] |= MAX7301_FAULT_READBACK;
  return 0;
}

uint8_t max7301_Init(void) {
  for (uint8_t d = 0; d < MAX7301_DEVICES; d++) {
    // This is the only place that clears the unstable and configuration fault bits, so they last
    // until the next initialisation.
    max7301_ComFaults[d] = 0;
    int attempts = 0;
    bool ok = false;
    while (attempts < 5 && !ok) {
      attempts++;
      ok = configure(d);
      // Waits one tick between attempts, with no wait after the fifth.
      if (!ok && attempts < 5) taskDelay(1);
    }
    if (!ok) {
      SYSLOGX_FLOOD(MAX_ERR, "max7301_Init (Device = %u): failed to configure device!", d);
      max7301_ComFaults[d] |= MAX7301_FAULT_CONFIG;
    } else if (attempts > 1) {
      SYSLOGX_FLOOD(MAX_WARN,
                    "max7301_Init (Device = %u): %i attempts were necessary to configure device; communication "
                    "is unstable!",
                    d, attempts);
      max7301_ComFaults[d] |= MAX7301_FAULT_UNSTABLE;
    }
    // Configuring writes no port register, so the port levels are treated as unknown even after
    // success.
    shadowUndetermined(d);
  }
  // Returned even if configuration failed; callers learn of that from max7301_getComFaults.
  return 1;
}

uint8_t max7301_Digital_Write(uint32_t device, uint32_t port, uint8_t value) {
  if (device >= MAX7301_DEVICES) {
    SYSLOGX_FLOOD(MAX_ERR, "max7301_Digital_Write (Device = %u): MAX7301 device index invalid (%u >= %u)", device,
                  device, MAX7301_DEVICES);
    return 0;
  }
  if (port >= MAX7301_PORTS) {
    SYSLOGX_FLOOD(MAX_ERR, "max7301_Digital_Write (Device = %u): Port invalid (%u >= %u)", device, port,
                  MAX7301_PORTS);
    return 0;
  }
  uint8_t level = value == 1 ? 1 : 0;
  // A matching shadow reports success without asking the device, so any event that may change the
  // device behind it must mark the shadow undetermined.
  if (Max7301_Buffer[device][port] == level) return 1;
  if (max7301_spiWrite((uint8_t)device, (uint8_t)(kRegPort0 + port), value)) {
    Max7301_Buffer[device][port] = level;
    return 1;
  }
  // The failed write may or may not have reached the port. Marking it undetermined makes a repeat
  // of either level go to the bus again.
  Max7301_Buffer[device][port] = kUndetermined;
  SYSLOGX_FLOOD(MAX_ERR, "max7301_Digital_Write (Device = %u): write access failed", device);
  return 0;
}

uint8_t max7301_Digital_Read(uint32_t device, uint32_t port, uint8_t* out) {
  if (device >= MAX7301_DEVICES) {
    SYSLOGX_FLOOD(MAX_ERR, "max7301_Digital_Read (Device = %u): MAX7301 device index invalid (%u >= %u)", device,
                  device, MAX7301_DEVICES);
    return 0;
  }
  if (port >= MAX7301_PORTS) {
    SYSLOGX_FLOOD(MAX_ERR, "max7301_Digital_Read (Device = %u): Port invalid (%u >= %u)", device, port,
                  MAX7301_PORTS);
    return 0;
  }
  uint8_t cmd, value;
  // A null output pointer takes the failure path below without a bus access. A successful read
  // leaves the shadow as it was.
  if (out != nullptr && max7301_writeToRead((uint8_t)(kRegPort0 + port), &cmd) &&
      max7301_spiRead((uint8_t)device, cmd, &value)) {
    *out = value & 1u;
    return 1;
  }
  SYSLOGX_FLOOD(MAX_ERR, "max7301_Digital_Read (Device = %u): read access failed", device);
  Max7301_Buffer[device][port] = kUndetermined;
  return 0;
}

uint32_t max7301_getComFaults(uint8_t device) {
  if (device >= MAX7301_DEVICES) {
    SYSLOGX_FLOOD(MAX_ERR, "max7301_getComFaults (Device = %u): MAX7301 device index invalid (%u >= %u)", device,
                  device, MAX7301_DEVICES);
    return 0;
  }
  return max7301_ComFaults[device];
}

void max7301_powerReturn(void) {
  for (uint8_t d = 0; d < MAX7301_DEVICES; d++) {
    // Comes before the check, so ports are rewritten even when the configuration survived.
    shadowUndetermined(d);
    uint8_t cmd, value = 0;
    max7301_writeToRead(kRegConfig, &cmd);
    // A failed read leads to reconfiguration just as a wrong value does.
    if (max7301_spiRead(d, cmd, &value) && value == 0x01) continue;
    // The device lost its configuration with its supply: configure it again.
    SYSLOGX_FLOOD(MAX_WARN, "max7301_powerReturn (Device = %u): configuration lost, configuring again", d);
    max7301_Init();
  }
}

uint8_t max7301_shadow(uint32_t device, uint32_t port) {
  // The limit is the shadow's row size, not the port count: entries 28 to 31 can be read, though
  // no port write reaches them.
  if (device >= MAX7301_DEVICES || port >= 32) return kUndetermined;
  return Max7301_Buffer[device][port];
}
