// Lap-trigger commands until the lap function exists: a lap signal 0x1200 from the
// lap-trigger master is stored and releases the lap rasters, 0x1203 answers with the
// stored lap status (at most once per 5.9 s); no lap function is configured here, so
// the other commands do nothing.
#include <atomic>

#include "modules/lap/lap.h"
#include "modules/raster/raster.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/comint.h"
#include "modules/time/time_sync.h"

namespace {
std::atomic<uint32_t> g_lapTime{0}, g_timeStamp{0}, g_lastMeas{0};
std::atomic<uint16_t> g_lap{0}, g_outing{0};
std::atomic<bool> g_measSent{false};
constexpr uint32_t kMeasGapTicks = 59000;  // 100 us ticks of the synchronised time
}  // namespace

uint32_t laptrigger_getLapTimeStamp(void) { return g_timeStamp.load(); }

void laptrigger_serve_cmd(ci_msg_t* msg) {
  uint16_t len = ci_get16(&msg->length);
  switch (ci_get16(&msg->cmd)) {
    case 0x1200: {
      if (len < 16) return;  // flag, time stamp, lap time, lap, outing
      uint32_t flag = ci_get32(msg->data);
      g_lapTime.store(ci_get32(msg->data + 8));
      g_lap.store(ci_get16(msg->data + 12));
      g_outing.store(ci_get16(msg->data + 14));
      if (flag == 0xFFFFFFFFu || flag == 0xFFFFFFFDu) g_timeStamp.store(ci_get32(msg->data + 4));
      if (flag == 0xFFFFFFFFu) raster_triggerTask(-4);
      if (flag == 0xFFFFFFFEu) raster_triggerTask(-7);
      break;
    }
    case 0x1203: {
      uint32_t now = time_getTimestamp();
      if (g_measSent.load() && now - g_lastMeas.load() < kMeasGapTicks) return;
      g_measSent.store(true);
      g_lastMeas.store(now);
      ci_msg_t a{};
      ci_put16(&a.length, 16);
      ci_put16(&a.srcPid, app_pid);
      ci_put16(&a.dstPid, CI_PID_ALL);
      ci_put16(&a.cmd, 0x1200);
      ci_put32(a.data, 0xFFFFFFFEu);
      ci_put32(a.data + 4, 0);
      ci_put32(a.data + 8, g_lapTime.load());
      ci_put16(a.data + 12, g_lap.load());
      ci_put16(a.data + 14, g_outing.load());
      comint_put_cmd(&a, 1);
      break;
    }
    default:
      break;
  }
}

// The lap-trigger information request has no message in this system: nothing is sent.
void laptrigger_get_info_req(uint16_t) {}
