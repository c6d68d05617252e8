// Rotational speed inputs.
#include "modules/apal/rotspeed.h"

#include <atomic>
#include <cmath>

#include "modules/apal/ecfv.h"
#include "modules/apal/gpio.h"
#include "modules/syslog/syslog.h"
#include "platform/board/fpga_bus.h"

// Configures up to four frequency channels of one FPGA core and turns its edge and tick counts
// into Hz. RotationalSpeed_Init checks the core's identity and then writes its offset 8 register;
// InitChan sets limits and filters, and GetSpeed reads the measurement. Settings live in the
// hardware registers and are changed by read-modify-write without a lock, because several settings
// share one word. The small setters and getters go through validChannel, which makes them do
// nothing or return 0 for a channel above 3.
#define REV_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)  // 147
#define REV_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)  // 148

namespace {

const uint32_t kCoreBase[1] = {REVC_BASE_ADDR};
constexpr uint32_t kField24 = 0xFFFFFFu;
// Zero from static initialisation, and set to 1 by the first saturation of a channel; nothing here
// clears it again.
std::atomic<uint8_t> g_saturationLogged[REVC_CHANNELS];

inline uint32_t filterReg(uint8_t ch) { return 0x14u + 4u * ch; }
// Limit and measurement registers sit 16 bytes apart per channel, so channel 2 has Zmin/Tmin at
// 0xA0, Tmax at 0xA4 and the measurement at 0xA8. The filter registers are only 4 bytes apart.
inline uint32_t zminReg(uint8_t ch) { return 0x80u + 16u * ch; }
inline uint32_t tmaxReg(uint8_t ch) { return 0x84u + 16u * ch; }
inline uint32_t measReg(uint8_t ch) { return 0x88u + 16u * ch; }

uint32_t rd(uint32_t core, uint32_t off) { return fpga_rd32(kCoreBase[core] + off); }
void wr(uint32_t core, uint32_t off, uint32_t v) { fpga_wr32(kCoreBase[core] + off, v); }

// Seconds to ticks for a 24-bit field; saturates (logged once per channel).
uint32_t toTicks(uint8_t channel, float seconds) {
  // Computed in double because a float cannot hold every 24-bit product and fraction. 0.25 s gives
  // 12,500,000 ticks; 0.4 s gives about 20,000,000 and saturates at 16,777,215.
  double t = (double)seconds * REVC_TICKS_PER_S;
  // Written as a negated test so that NaN ends here too, along with zero and negative times.
  if (!(t > 0)) return 0;
  if (t > kField24) {
    uint8_t expected = 0;
    // The exchange succeeds for one caller only, so concurrent callers cannot log the same channel
    // twice.
    if (channel < REVC_CHANNELS && g_saturationLogged[channel].compare_exchange_strong(expected, 1))
      syslogx(REV_WARN, "RotationalSpeed channel %i: period %f s exceeds the 24-bit field, set to %u ticks",
              channel, (double)seconds, kField24);
    return kField24;
  }
  // Truncates: 0.01f is slightly below 0.01 and becomes 499,999 ticks, not 500,000.
  return (uint32_t)t;
}

bool validChannel(uint8_t* channel, uint32_t* core) {
  // Judges the number the caller passed, taken before selectCore gets a pointer to it. The core is
  // filled in even when the result is false.
  uint8_t ch = *channel;
  *core = selectCore(channel);
  return ch < REVC_CHANNELS;
}

}  // namespace

uint32_t selectCore(uint8_t* channel) {
  if (*channel >= REVC_CHANNELS) {
    SYSLOGX_FLOOD(REV_ERR, "RotationalSpeed selectCore called with unsupported channel number %d, max. supported: %d",
                  *channel, REVC_CHANNELS);
  }
  // With a single core the index is 0 even for a bad channel, which is logged but left unchanged;
  // callers must check the range themselves.
  return 0;
}

// The bound keeps rd from indexing past the one-entry base table.
uint32_t RotationalSpeed_GetId(uint32_t core) { return core < 1 ? rd(core, 0) : 0; }
uint32_t RotationalSpeed_GetVersion(uint32_t core) { return core < 1 ? rd(core, 4) : 0; }

uint8_t RotationalSpeed_Init(void) {
  for (uint32_t c = 0; c < 1; c++) {
    uint32_t version = RotationalSpeed_GetVersion(c);
    uint32_t id = RotationalSpeed_GetId(c);
    // A mismatch returns before anything has been written to the core.
    if (!fpga_IPCoreCompatibilityCheck(id, REVC_EXPECTED_ID, version, REVC_EXPECTED_VERSION)) return 0;
  }
  for (uint32_t c = 0; c < 1; c++) wr(c, 8, 1);
  return 1;
}

void RotationalSpeed_InitChan(uint8_t channel, float zmin, float tmax, float tmin, uint8_t filterTh,
                              uint8_t filterHy, uint8_t edge) {
  if (channel >= REVC_CHANNELS) {
    SYSLOGX_FLOOD(REV_ERR, "RotationalSpeed channel no %i doesn't exist on this target!", channel);
    return;
  }
  uint32_t core = selectCore(&channel);
  uint32_t f = rd(core, filterReg(channel));
  // Only bit 0 of edge counts, and the filter fields in the same word stay as they are.
  f = (f & ~(1u << 24)) | ((uint32_t)(edge & 1u) << 24);
  wr(core, filterReg(channel), f);
  uint32_t z = (zmin > 0 && std::isfinite(zmin)) ? (uint32_t)zmin : 0;
  uint32_t r80 = rd(core, zminReg(channel));
  r80 = (r80 & kField24) | ((z & 0xFFu) << 24);
  wr(core, zminReg(channel), r80);
  RotationalSpeed_SetTmax(channel, tmax);
  // NaN fails this test as well, and a refused Tmin leaves the old ticks in place. Values from
  // about 0.3355 to 0.5 s pass but are saturated by toTicks.
  if (!(tmin >= 0.0f && tmin <= 0.5f)) {
    SYSLOGX_FLOOD(REV_ERR, "RotationalSpeed Tmin: %f of channel %i out of range 0...0.5!", (double)tmin, channel);
  } else {
    r80 = rd(core, zminReg(channel));
    wr(core, zminReg(channel), (r80 & ~kField24) | toTicks(channel, tmin));
  }
  // Read again so that the edge bit written above survives. An out-of-range filter value keeps its
  // old field while the other one is still stored.
  f = rd(core, filterReg(channel));
  if (filterTh <= 63)
    f = (f & ~0x3Fu) | filterTh;
  else
    SYSLOGX_FLOOD(REV_ERR, "RotationalSpeed Filter_Th: %i of channel %i out of range 0...63!", filterTh, channel);
  if (filterHy <= 63)
    f = (f & ~(0x3Fu << 16)) | ((uint32_t)filterHy << 16);
  else
    SYSLOGX_FLOOD(REV_ERR, "RotationalSpeed Filter_Hy: %i of channel %i out of range 0...63!", filterHy, channel);
  wr(core, filterReg(channel), f);
}

void RotationalSpeed_SetChanType(uint8_t channel, uint8_t type) {
  if (channel >= REVC_CHANNELS) {
    SYSLOGX_FLOOD(REV_ERR, "RotationalSpeed_SetChanType() undefined channel # %d", channel);
    return;
  }
  // Channel 3 drives output 15, for example; type 0 sets it high and any other type low.
  digital_ioOut(12u + channel, type == 0 ? 1 : 0);
}

float RotationalSpeed_GetSpeed(uint8_t channel) {
  if (channel >= REVC_CHANNELS) {
    SYSLOGX_FLOOD(REV_ERR, "RotationalSpeed channel no %i doesn't exist on this target!", channel);
    return 0.0f;
  }
  uint32_t m = rd(0, measReg(channel));
  uint32_t edges = m >> 24, ticks = m & kField24;
  if (edges == 0) return 0.0f;
  // Integer division drops the remainder: 5 edges in 1,000,000 ticks give 200,000 ticks per edge
  // and thus 250 Hz.
  uint32_t perEdge = ticks / edges;
  if (perEdge == 0) return 0.0f;  // fewer ticks than edges: no usable period
  return 50000000.0f / (float)perEdge;
}

void RotationalSpeed_SetZmin(uint8_t channel, uint8_t zmin) {
  uint32_t core;
  if (!validChannel(&channel, &core)) return;
  uint32_t r = rd(core, zminReg(channel));
  // The low 24 bits hold Tmin and must be carried over.
  wr(core, zminReg(channel), (r & kField24) | ((uint32_t)zmin << 24));
}

uint8_t RotationalSpeed_GetZmin(uint8_t channel) {
  uint32_t core;
  if (!validChannel(&channel, &core)) return 0;
  return (uint8_t)(rd(core, zminReg(channel)) >> 24);
}

void RotationalSpeed_SetTmax(uint8_t channel, float tmax) {
  uint32_t core;
  if (!validChannel(&channel, &core)) return;
  uint32_t r = rd(core, tmaxReg(channel));
  wr(core, tmaxReg(channel), (r & ~kField24) | toTicks(channel, tmax));
}

float RotationalSpeed_GetTmax(uint8_t channel) {
  uint32_t core;
  if (!validChannel(&channel, &core)) return 0.0f;
  // Returns what the register holds, so a saturated setting reads back as about 0.3355 s rather
  // than the requested time.
  return (float)((rd(core, tmaxReg(channel)) & kField24) / REVC_TICKS_PER_S);
}

float RotationalSpeed_GetTmin(uint8_t channel) {
  uint32_t core;
  if (!validChannel(&channel, &core)) return 0.0f;
  return (float)((rd(core, zminReg(channel)) & kField24) / REVC_TICKS_PER_S);
}

uint8_t RotationalSpeed_GetFilter_Th(uint8_t channel) {
  uint32_t core;
  if (!validChannel(&channel, &core)) return 0;
  return (uint8_t)(rd(core, filterReg(channel)) & 0x3Fu);
}

uint8_t RotationalSpeed_GetFilter_Hy(uint8_t channel) {
  uint32_t core;
  if (!validChannel(&channel, &core)) return 0;
  // Filter_Hy occupies bits 16 to 21, Filter_Th bits 0 to 5 of the same word.
  return (uint8_t)((rd(core, filterReg(channel)) >> 16) & 0x3Fu);
}

// The edge setting is written to bit 24 of the channel's filter register; read it there.
uint8_t RotationalSpeed_GetFilter_Edge(uint8_t channel) {
  uint32_t core;
  if (!validChannel(&channel, &core)) return 0;
  return (uint8_t)((rd(core, filterReg(channel)) >> 24) & 1u);
}

void RotationalSpeed_ChannelError(void) {}
