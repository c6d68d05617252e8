// LED array driver and logging status LEDs.
#include "modules/apal/led.h"

#include <atomic>
#include <cmath>

#include "modules/apal/applcomm.h"
#include "modules/apal/ecfv.h"
#include "modules/syslog/syslog.h"
#include "platform/board/fpga_bus.h"

// Writes LED colours into the FPGA core's registers and, separately, turns an atomic status word
// into blink codes. A colour goes from position lookup through clamping and 12-bit conversion to a
// masked register update, so bits outside the colour field survive. ledArray_init must accept the
// core's identity before it touches any LED register. Status bits may be set and cleared at any
// time; led_display_measapp acts only when the word has changed since its last call.
#define LED_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)  // 147

namespace {

std::atomic<uint32_t> meas_led_status{0};
uint32_t meas_led_status_old = 0;
uint8_t meas_led_direct_control = 0;

// Each LED owns three 4-byte colour registers, so five LEDs fill 60 of a block's 64 bytes. Block
// 1, LED 2 gives 64 + 24 = 88.
inline uint32_t ledOffset(unsigned block, unsigned led) { return 64u * block + 12u * led; }

// Read-modify-write in two bus accesses: updates of the same register must not overlap, or one is
// lost.
void setField(uint32_t addr, uint32_t mask, uint32_t value) {
  uint32_t r = fpga_rd32(addr);
  fpga_wr32(addr, (r & ~mask) | (value & mask));
}

float clampColour(float v) {
  if (!(v >= 0.0f)) return 0.0f;  // below 0 or not a number
  return v > 255.0f ? 255.0f : v;
}

}  // namespace

uint32_t ledArray_code(float value) {
  // Adding 0.5 before truncation rounds to the nearest code: 100.25 gives 1604, and 255 gives 4080
  // (0xFF0). The cap of 0xFFF therefore matters only to callers that pass unclamped values.
  double c = std::trunc((double)value * 16.0 + 0.5);
  if (!(c > 0)) return 0;
  return c >= 0xFFF ? 0xFFFu : (uint32_t)c;
}

uint8_t ledArray_init(void) {
  uint32_t id = fpga_rd32(SLED_BASE_ADDR), version = fpga_rd32(SLED_BASE_ADDR + 4);
  if (!fpga_IPCoreCompatibilityCheck(id, SLED_EXPECTED_ID, version, SLED_EXPECTED_VERSION)) {
    SYSLOGX_FLOOD(LED_ERR, "ledArray_init: Wrong ledArray module");
    return 0;
  }
  for (unsigned b = 0; b < 6; b++)
    for (unsigned l = 0; l < 5; l++)
      for (unsigned c = 0; c < 3; c++) {
        setField(SLED_BASE_ADDR + 0x104 + ledOffset(b, l) + 4 * c, 0xFFF, 0);
        setField(SLED_BASE_ADDR + 0x304 + ledOffset(b, l) + 4 * c, 0x3F, 23);
      }
  // Set last, once all 90 colour channels hold a zero intensity and the value 23.
  setField(SLED_BASE_ADDR + 8, 1, 1);
  return 1;
}

uint32_t ledArray_getLedPos(uint32_t instance, uint8_t position) {
  if (position > 10) {
    SYSLOGX_FLOOD(LED_ERR, "ledArray_getLedPos: could not find led position, pos %d, num %d", (int)instance,
                  position);
    return 0;
  }
  // Instance 1, position 7 gives q = 1, r = 2, hence block 1 and address base + 0x104 + 88 = base
  // + 0x15C.
  unsigned q = position / 5, r = position - 5 * q;
  unsigned block;
  switch (instance) {
    case 1: block = q; break;
    case 2: block = q + 2; break;
    case 3: block = q + 3; break;
    default:
      SYSLOGX_FLOOD(LED_ERR, "ledArray_getLedPos: could not find led instance position, pos %d, num %d",
                    (int)instance, position);
      return 0;
  }
  return SLED_BASE_ADDR + 0x104 + ledOffset(block, r);
}

void ledArray_setViaMode(uint32_t reg, float value) { setField(reg, 0xFFF, ledArray_code(value)); }

void ledArray_set_single(uint32_t instance, uint8_t position, float red, float green, float blue) {
  uint32_t reg = ledArray_getLedPos(instance, position);
  if (reg == 0) return;
  ledArray_setViaMode(reg, clampColour(red));
  ledArray_setViaMode(reg + 4, clampColour(green));
  ledArray_setViaMode(reg + 8, clampColour(blue));
}

void ledArray_set(uint32_t instance, uint8_t position, float red, float green, float blue) {
  // Positions count from 1 here. Position 0 wraps to 255, which the lookup rejects and logs.
  ledArray_set_single(instance, (uint8_t)(position - 1), red, green, blue);
}

void led_init(void) { meas_led_status.store(0xB80000u); }
void meas_led_set_status(uint32_t mask) { meas_led_status.fetch_or(mask); }
void meas_led_clr_status(uint32_t mask) { meas_led_status.fetch_and(~mask); }
uint32_t stateCtrl_getState(void) { return meas_led_status.load(); }
uint8_t stateCtrl_getStateBit(const uint32_t* word, uint32_t mask) { return word && (*word & mask) ? 1 : 0; }

void led_display(void) {}

void led_display_measapp(void) {
  uint32_t s = meas_led_status.load();
  if (s == meas_led_status_old) return;
  // Stored before decoding, so a word that yields no code is not examined again until it changes.
  meas_led_status_old = s;
  auto bit = [s](int n) { return (s >> n) & 1u; };
  uint32_t code;
  // Bit 24 outranks bit 15, and within it bit 26 outranks bit 25. For example, 0x408000 (bits 15
  // and 22) gives code 5.
  if (bit(24)) {
    code = bit(26) ? 3 : bit(25) ? 1 : 2;
  } else if (bit(15)) {
    if (!bit(22))
      code = 6;
    else if (bit(17) && bit(18))
      code = bit(16) ? 7 : 8;
    else
      code = bit(16) ? 4 : 5;
  } else {
    // No request is sent, so the previous blink code stays in force.
    return;
  }
  applComm_setBlink(0, code);
}

void led_display_direct(uint8_t mode, uint8_t a, uint8_t b, uint8_t c) {
  // Blinking is cancelled only when mode 1 is being left; repeated calls with mode 0 send nothing.
  if (mode == 0 && meas_led_direct_control == 1) applComm_setBlink(0, 0);
  meas_led_direct_control = mode;
  if (mode != 1) return;
  uint32_t code = (a && b) ? 6 : a ? 3 : b ? 9 : c ? 12 : 0;
  applComm_setBlink(0, code);
}
