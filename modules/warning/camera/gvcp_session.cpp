// Camera session: discovery, model, exclusive control, configuration and heartbeat.
//
// The state machine runs once a second on "t_GVCP_Session" (two ticks after a step
// forward, so a found camera is controlled at once):
//   0 searching -> 1 requesting control -> 2 controlled (heartbeat every cycle)
//   3 model unknown is final. A lost heartbeat acknowledge goes back to 0, a refused or
//   lost privilege to 1. Control is never given back: after the shutdown the camera
//   drops it when its heartbeat time-out runs out.
#include <arpa/inet.h>

#include <cmath>
#include <cstring>

#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/warning/camera/camera.h"
#include "modules/warning/warning.h"
#include "platform/rtos/rtos.h"

#define SES_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define SES_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define SES_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define SES_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

// clang-format off
const gvcp_camera_t gvcp_cameras[2] = {
    {"GV-5260FA-C", {0x80014000, 0x80014400, 0x80014800, 0x80014C00,
                     0x8001C800, 0x8001E400, 0x8001CC00, 0x8001D000,
                     GEV_REG_HEARTBEAT_TIMEOUT,
                     0x80022C00, 0x80023000, 0x800ADC00, 0x800AE000,
                     0x8000E400, 0x80001C00, 30000000, 0, false}},
    {"GV-5263FA-C", {0x8002E11C, 0x8002E12C, 0x8002E138, 0x8002E144,
                     0x8002D484, 0x8002E210, 0x8002D4E8, 0x8002D4EC,
                     GEV_REG_HEARTBEAT_TIMEOUT,
                     0x8002E1EC, 0x8002E0A8, 0x8002E07C, 0x8002E08C,
                     0x8002D814, 0x8002D760, 2467080, 1, true}},
};
// clang-format on

namespace {

// Compared whole against the discovery text, so a camera must report exactly this family name.
// Which of the two table entries it is follows from the register probe in
// gvcp_camCtrl_checkModel().
const char* const kFamily = "GV-526xFA-C";
// Points into the static gvcp_cameras table, so it never dangles. It stays set when the session
// falls back to searching and changes only when a later model check succeeds.
const gvcp_camInfo_t* pCamInfo = nullptr;
bool gvcp_shutdown = false;  // written by the shutdown, read by the session task
// Counts failed model checks since the last adoption. A discovery without an answer in between
// does not clear it.
uint8_t unknownRetries = 0;
uint8_t lastReset = 0;
// The start value matches no state, so the very first cycle already counts as entering its state.
uint32_t prevCycleState = 0xFFFFFFFFu;  // state at the start of the previous cycle
TASK_ID sessionTask = TASK_ID_NULL;

// The signal page is the only place the state is kept. Relaxed access gives whole values but no
// order relative to the other signals.
uint32_t state() { return __atomic_load_n(&seramSignalPage.GEV_sessionState, __ATOMIC_RELAXED); }
void setState(uint32_t s) { __atomic_store_n(&seramSignalPage.GEV_sessionState, s, __ATOMIC_RELAXED); }
void setTemperature(int8_t t) { __atomic_store_n(&seramSignalPage.GEV_temperature, t, __ATOMIC_RELAXED); }
void setExposure(uint32_t e) { __atomic_store_n(&seramSignalPage.GEV_exposure, e, __ATOMIC_RELAXED); }

uint32_t floatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

// Copies a text field of the discovery acknowledge, cut to its last byte.
void copyText(char* dst, size_t size, const uint8_t* src) {
  // Reads the full field size whatever the text length, so src must have that many bytes. A text
  // that fills the field loses its last character to the terminator.
  memcpy(dst, src, size);
  dst[size - 1] = '\0';
}

void clearDeviceTexts() {
  memset(seramSignalPage.GEV_device_manuf_name, 0, sizeof seramSignalPage.GEV_device_manuf_name);
  memset(seramSignalPage.GEV_device_model_name, 0, sizeof seramSignalPage.GEV_device_model_name);
  memset(seramSignalPage.GEV_device_sernum, 0, sizeof seramSignalPage.GEV_device_sernum);
  memset(seramSignalPage.device_model_name_meas, 0, sizeof seramSignalPage.device_model_name_meas);
}

bool insideLink(uint32_t ipNet) {
  uint32_t mask = gvcp_net_linkNetmask();
  return ipNet != 0 && (ipNet & mask) == (gvcp_net_linkAddress() & mask);
}

int sessionEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  for (;;) {
    long wait = gvcp_session_cycle();
    if (wait < 0) taskSuspend(0);  // for good: shutdown or an unsupported camera
    taskDelay(wait);
  }
}

// State 0: one discovery; true when a supported camera was found and adopted.
void searching(bool first) {
  // After a lost camera the remote address is still that camera's own. Entering the state points
  // it back at the discovery address, or a camera that returns under another address would not be
  // found.
  if (first) {
    clearDeviceTexts();
    gvcp_net_setRemoteIP(gvcp_net_discoveryAddress());
  }
  uint8_t pkt[8], ack[GVCP_RX_MAX];
  gvcp_build_discovery(pkt);
  // Silence leaves the state alone, so the next cycle simply sends another discovery.
  if (!gvcp_net_send(pkt, ack, sizeof ack)) return;
  uint32_t camIp;
  if (!gvcp_session_takeDiscovery(ack, sizeof ack, &camIp)) return;
  if (!insideLink(camIp)) {
    // A forged or misconfigured answer must not redirect the commands off the link.
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &camIp, text, sizeof text);
    SYSLOGX_FLOOD(SES_ERR, "gvcp_session_task(): camera address %s is outside the camera link, not adopted", text);
    return;
  }
  char model[sizeof seramSignalPage.device_model_name_meas];
  // The order matters: checkModel() sets pCamInfo, which checkVersion() then reads. The version
  // check returns 1 on every path, so the model check alone decides. The camera's address is
  // adopted only afterwards.
  if (gvcp_camCtrl_checkModel(seramSignalPage.GEV_device_model_name, model, sizeof model) &&
      gvcp_camCtrl_checkVersion()) {
    unknownRetries = 0;
    gvcp_net_setRemoteIP(camIp);
    setState(GEV_STATE_REQUESTING);
    return;
  }
  // Failures 1 to 3 warn and leave the state at searching; the fourth sets the final state, and
  // the next cycle then returns -1. A matching family name also counts as a failure when neither
  // version address can be read.
  if (unknownRetries < 255) unknownRetries++;
  if (unknownRetries <= 3) {
    SYSLOGX_FLOOD(SES_WARN, "gvcp_session_task(): camera model unknown, retry %i", (int)unknownRetries);
  } else {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_session_task(): camera model unknown!");
    setState(GEV_STATE_UNKNOWN_MODEL);
  }
}

// The status is 0 when granted, positive when the device answered with an error and negative when
// no acknowledge came. Both failures go back to searching, so the next attempt starts with a fresh
// discovery.
void requesting() {
  int st = gvcp_net_writeRegisterStatus(GEV_REG_CCP, 1);
  if (st == 0) {
    SYSLOGX_FLOOD(SES_INFO, "gvcp_session_task(): exclusive access granted");
    setState(GEV_STATE_CONTROLLED);
  } else if (st > 0) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_session_task(): device rejected request for exclusive access");
    setState(GEV_STATE_SEARCHING);
  } else {
    SYSLOGX_FLOOD(SES_WARN, "gvcp_session_task(): device failed to aknowledge access request");
    setState(GEV_STATE_SEARCHING);
  }
}

void controlled(bool first) {
  const char* model = seramSignalPage.device_model_name_meas;
  if (first) {
    // A camera that is still streaming, for example after a short loss of the control channel,
    // keeps its picture. Changed calibration values are not written to it on this path.
    if (gvsp_meas_streamStable()) {
      SYSLOGX_FLOOD(SES_DEBUG, "gvcp_session_task(): stable video stream detected, bypass camera (re)configuration");
    } else {
      // Port 0 closes the stream channel during configuration. It is opened again below once the
      // destination and packet size are written, and before acquisition starts, so the first
      // frames have somewhere to go.
      gvcp_usr_writeRegister(GEV_REG_SCP0, 0);
      if (!gvcp_camCtrl_setup(model)) {
        SYSLOGX_FLOOD(SES_ERR, "gvcp_session_task(): failed to configure camera");
        // Leaving the state is what makes the configuration run again: the next entry into the
        // controlled state has `first` set. Staying here would go on to heartbeats with a
        // half-configured camera.
        setState(GEV_STATE_REQUESTING);
        return;
      }
      // The link address is held in network order, while register values are passed as host
      // numbers.
      gvcp_usr_writeRegister(GEV_REG_SCDA0, ntohl(gvcp_net_linkAddress()));
      gvcp_usr_writeRegister(GEV_REG_SCPS0, 0x732);
      gvcp_usr_writeRegister(GEV_REG_SCP0, 0xF0E2);
      if (!gvcp_camCtrl_start(model)) {
        SYSLOGX_FLOOD(SES_ERR, "gvcp_session_task(): failed to start acquisition");
        setState(GEV_STATE_REQUESTING);
        return;
      }
    }
  }
  // This one read does two jobs: it keeps the camera's heartbeat timer from running out, and it
  // shows whether the privilege still has the value 1 written by requesting().
  uint32_t ccp = 0;
  int st = gvcp_net_readRegisterStatus(GEV_REG_CCP, &ccp);
  if (st == 0 && ccp == 1) {
    float t, e;
    setTemperature(gvcp_camCtrl_camTemperature(&t) ? gev_temperatureSignal(t) : (int8_t)-128);
    setExposure(gvcp_camCtrl_camExposure(&e) ? gev_exposureSignal(e) : 0u);
    return;
  }
  // The values of the fall-back are in place before its line is logged: whoever reads
  // the line (a log reader, a test) finds them.
  setTemperature(-128);
  setExposure(0);
  // An answer with another value means the privilege is gone, but the camera is there, so
  // discovery is skipped. A rejected read keeps the state, and the next cycle reads again without
  // reconfiguring.
  if (st == 0) {
    setState(GEV_STATE_REQUESTING);
    SYSLOGX_FLOOD(SES_ERR, "gvcp_session_task(): exclusive access lost");
  } else if (st > 0) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_session_task(): device rejected heartbeat read request (status: 0x%04X)", st);
  } else {
    setState(GEV_STATE_SEARCHING);
    SYSLOGX_FLOOD(SES_WARN, "gvcp_session_task(): device failed to acknowledge heartbeat");
  }
}

}  // namespace

// Checks everything before it writes, so on a 0 return neither the texts nor *camIp have changed.
// The offsets count from the start of the packet, header included.
int gvcp_session_takeDiscovery(const uint8_t* ack, size_t cap, uint32_t* camIp) {
  if (cap < GVCP_DISCOVERY_ACK_LEN) return 0;
  uint16_t status = (uint16_t)((ack[0] << 8) | ack[1]);
  // The length field is big-endian and excludes the header, which is why the header length is
  // added before the comparison.
  size_t payload = ((size_t)ack[4] << 8) | ack[5];
  if (status != 0) return 0;
  if (GVCP_HEADER_LEN + payload < GVCP_DISCOVERY_ACK_LEN) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_session_task(): discovery acknowledge too short (%u bytes)",
                  (unsigned)(GVCP_HEADER_LEN + payload));
    return 0;
  }
  copyText(seramSignalPage.GEV_device_manuf_name, sizeof seramSignalPage.GEV_device_manuf_name, ack + 80);
  copyText(seramSignalPage.GEV_device_model_name, sizeof seramSignalPage.GEV_device_model_name, ack + 112);
  copyText(seramSignalPage.GEV_device_sernum, sizeof seramSignalPage.GEV_device_sernum, ack + 224);
  SYSLOGX_FLOOD(SES_INFO, "gvcp_session_task(): found GigE Vision device %s %s (sn. %s)",
                seramSignalPage.GEV_device_manuf_name, seramSignalPage.GEV_device_model_name,
                seramSignalPage.GEV_device_sernum);
  memcpy(camIp, ack + 44, sizeof *camIp);  // network order as it stands
  return 1;
}

// -128 is reserved for "no value", so real readings are limited to -127..127. The fraction is cut
// towards zero: 36.7 gives 36 and -0.9 gives 0. The limits come before the cast because converting
// an out-of-range float is undefined.
int8_t gev_temperatureSignal(float c) {
  if (std::isnan(c)) return -128;
  if (c >= 127.0f) return 127;
  if (c <= -127.0f) return -127;
  return (int8_t)std::trunc(c);
}

uint32_t gev_exposureSignal(float e) {
  if (std::isnan(e) || e <= 0.0f) return 0;
  // As a float this constant rounds up to 4294967296. The next smaller float is 4294967040, which
  // fits, so whatever passes this line can be cast.
  if (e >= 4294967295.0f) return 0xFFFFFFFFu;
  return (uint32_t)e;
}

// Runs one step and returns the ticks to wait, or -1 when the task is to stop. The shutdown flag
// is read only here, so a cycle already under way finishes first.
long gvcp_session_cycle(void) {
  uint32_t s = state();
  if (__atomic_load_n(&gvcp_shutdown, __ATOMIC_RELAXED) || s == GEV_STATE_UNKNOWN_MODEL) return -1;
  uint8_t reset = seramActivePage().GEV_RESET;
  // Acts on the change from zero to non-zero only. A value that is held does not reset the camera
  // every second; it must return to 0 before it can trigger again.
  if (reset != 0 && lastReset == 0) {
    gvcp_usr_writeRegister(GEV_REG_DEVICE_RESET, 0);
    taskDelay(sysClkRateGet());
  }
  lastReset = reset;
  // Compares with the state at the start of the previous cycle, not its end. If a cycle moves from
  // 0 to 1, the next one sees 1 against 0 and treats it as an entry.
  bool first = s != prevCycleState;
  prevCycleState = s;
  switch (s) {
    case GEV_STATE_SEARCHING: searching(first); break;
    case GEV_STATE_REQUESTING: requesting(); break;
    case GEV_STATE_CONTROLLED: controlled(first); break;
    default: break;
  }
  uint32_t now = state();
  bool stepForward = (s == GEV_STATE_SEARCHING && now == GEV_STATE_REQUESTING) ||
                     (s == GEV_STATE_REQUESTING && now == GEV_STATE_CONTROLLED);
  return stepForward ? 2 : sysClkRateGet();
}

int gvcp_session_ini(void) {
  // Must be cleared before the spawn, or a task started after an earlier shutdown could read the
  // old flag and suspend itself at once.
  __atomic_store_n(&gvcp_shutdown, false, __ATOMIC_RELAXED);
  sessionTask = taskSpawn("t_GVCP_Session", 72, 0, 4096, (FUNCPTR)sessionEntry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  if (sessionTask == TASK_ID_NULL) {
    syslogx(SES_ERR, "gvcp_session_ini(): failed to spawn the session task");
    return 0;
  }
  return 1;
}

// Only raises the flag and does not wait. The task notices it at its next cycle, normally up to
// about a second later.
void gvcp_session_shutdown(void) { __atomic_store_n(&gvcp_shutdown, true, __ATOMIC_RELAXED); }

// Writes plain variables that the cycle also uses, so no session task may be running. The remote
// address is not touched; the next searching cycle sets it, because prevCycleState makes it an
// entry.
void gvcp_session_resetForTest(void) {
  pCamInfo = nullptr;
  __atomic_store_n(&gvcp_shutdown, false, __ATOMIC_RELAXED);
  unknownRetries = 0;
  lastReset = 0;
  prevCycleState = 0xFFFFFFFFu;
  setState(GEV_STATE_SEARCHING);
  setTemperature(-128);
  setExposure(0);
  clearDeviceTexts();
}

// The network part comes first because the session task may send as soon as it is spawned. The
// result is 1 whatever the parts report, so a missing stream monitor does not stop the start.
int gev_ini(void) {
  gvcp_net_ini();
  gvcp_session_ini();
  gvsp_meas_ini();
  return 1;
}

void gev_shutdown(void) { gvcp_session_shutdown(); }

// ------------------------------------------------------------ camera functions

int gvcp_camCtrl_checkModel(const char* modelName, char* modelOut, size_t modelOutSize) {
  if (modelName == nullptr || strcmp(modelName, kFamily) != 0) return 0;
  for (const gvcp_camera_t& cam : gvcp_cameras) {
    uint8_t probe[16];
    // The table is tried in order, and the first entry whose version address can be read gives the
    // model. The bytes themselves are not looked at.
    if (gvcp_usr_readMem16(cam.info.versionAddr, sizeof probe, probe, 1)) {
      SYSLOGX_FLOOD(SES_INFO, "gvcp_camCtrl_checkModel(): detected supported camera '%s'", cam.model);
      pCamInfo = &cam.info;
      if (modelOut != nullptr && modelOutSize > 0) {
        strncpy(modelOut, cam.model, modelOutSize - 1);
        modelOut[modelOutSize - 1] = '\0';
      }
      // Leaves the last byte of the field unwritten; it is zero from clearDeviceTexts().
      strncpy(seramSignalPage.device_model_name_meas, cam.model, sizeof seramSignalPage.device_model_name_meas - 1);
      return 1;
    }
  }
  return 0;
}

// For the log only: a missing or unreadable version still returns 1 and does not keep the camera
// from being adopted.
int gvcp_camCtrl_checkVersion(void) {
  if (pCamInfo == nullptr) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_checkVersion(): pCamInfo not set");
    return 1;
  }
  uint8_t text[16];
  if (!gvcp_usr_readMem16(pCamInfo->versionAddr, sizeof text, text, 0)) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_checkVersion(): failed to read camera firmware version");
    return 1;
  }
  char version[16];
  // The sixteenth byte is dropped to make room for the terminator, since the camera's text may
  // fill all 16.
  memcpy(version, text, 15);
  version[15] = '\0';
  SYSLOGX_FLOOD(SES_DEBUG, "gvcp_camCtrl_checkVersion(): firmware version '%s'", version);
  return 1;
}

// Collects the register writes first, then sends them in order and stops at the first failure.
// Writes already made are not undone; the session repeats the whole list later.
int gvcp_camCtrl_setup(const char* modelName) {
  if (pCamInfo == nullptr) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_setup(): unable to configure unknown camera '%s'", modelName);
    return 0;
  }
  const gvcp_camInfo_t& c = *pCamInfo;
  const seram_dataPage_t& p = seramDataPage;
  struct Step {
    uint32_t reg, value;
    const char* failure;
  };
  // Eight common steps plus three for automatic exposure make 11, or 9 with a fixed time. More
  // than one further step needs a larger array.
  Step steps[12];
  int n = 0;
  steps[n++] = {c.acqStopReg, c.startStopValue, "gvcp_camCtrl_setup(): failed to stop acquisition"};
  // The time-out is in milliseconds. With one heartbeat a second, the camera keeps the control
  // through several missed cycles.
  steps[n++] = {c.heartbeatReg, 6000, "gvcp_camCtrl_setup(): failed to raise heartbeat timeout"};
  steps[n++] = {c.widthReg, 1600, "gvcp_camCtrl_setup(): failed to configure image width"};
  steps[n++] = {c.heightReg, 964, "gvcp_camCtrl_setup(): failed to configure image height"};
  steps[n++] = {c.xOffsetReg, 168, "gvcp_camCtrl_setup(): failed to configure x-offset"};
  steps[n++] = {c.yOffsetReg, 128, "gvcp_camCtrl_setup(): failed to configure y-offset"};
  steps[n++] = {c.acqModeReg, 2, "gvcp_camCtrl_setup(): failed to configure continuous acquisition"};
  steps[n++] = {c.frameRateReg, c.frameRate, "gvcp_camCtrl_setup(): failed to configure frame-rate"};
  // A fixed time of 0 selects automatic exposure; any other value is the exposure time itself.
  if (p.GEV_AUTOEXP_FIXTIME == 0) {
    float pct = p.GEV_AUTOEXP_PERCENTILE;
    uint32_t pctValue;
    if (c.scaledExposure) {
      // The scaled model takes tenths as an integer, so 50.5 becomes 505. The other takes the raw
      // float bits, so 50.0 is sent as 0x42480000.
      float x = pct * 10.0f;
      pctValue = (std::isnan(x) || x <= 0.0f) ? 0u : x >= 4294967295.0f ? 0xFFFFFFFFu : (uint32_t)x;
    } else {
      pctValue = floatBits(pct);
    }
    steps[n++] = {c.exposureModeReg, 2, "gvcp_camCtrl_setup(): failed to configure exposure mode"};
    steps[n++] = {c.exposurePercentileReg, pctValue, "gvcp_camCtrl_setup(): failed to configure exposure percentile"};
    steps[n++] = {c.exposureTargetReg, p.GEV_AUTOEXP_TARGET, "gvcp_camCtrl_setup(): failed to configure exposure target"};
  } else {
    uint32_t t = p.GEV_AUTOEXP_FIXTIME;
    // The scaled model counts 74 steps per unit: 1000 is written as 74000.
    // gvcp_camCtrl_camExposure() reverses this with its factor of about 1/74.
    steps[n++] = {c.exposureTimeReg, c.scaledExposure ? t * 74u : t, "gvcp_camCtrl_setup(): failed to configure fixed exposure"};
  }
  for (int i = 0; i < n; i++) {
    if (!gvcp_usr_writeRegister(steps[i].reg, steps[i].value)) {
      SYSLOGX_FLOOD(SES_ERR, "%s", steps[i].failure);
      return 0;
    }
  }
  return 1;
}

int gvcp_camCtrl_start(const char* modelName) {
  if (pCamInfo == nullptr) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_start(): unable to start unknown camera '%s'", modelName);
    return 0;
  }
  if (!gvcp_usr_writeRegister(pCamInfo->acqStartReg, pCamInfo->startStopValue)) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_start(): failed to start acquisition");
    return 0;
  }
  taskDelay(20);
  return 1;
}

// The register holds the bits of a float on both models, so they are copied and not converted:
// 0x42100000 reads as 36.0. On failure *out stays unset and the caller must not use it.
int gvcp_camCtrl_camTemperature(float* out) {
  if (pCamInfo == nullptr) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_camTemperature(): pCamInfo not set");
    return 0;
  }
  uint32_t v;
  if (!gvcp_usr_readRegister(pCamInfo->temperatureReg, &v)) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_camTemperature(): failed to read camera temperature");
    return 0;
  }
  memcpy(out, &v, sizeof *out);
  return 1;
}

int gvcp_camCtrl_camExposure(float* out) {
  if (pCamInfo == nullptr) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_camExposure(): pCamInfo not set");
    return 0;
  }
  // Here the register is an integer, unlike the temperature. On the scaled model 74000 comes back
  // as about 1000, the same unit as the fixed exposure setting.
  uint32_t v;
  if (!gvcp_usr_readRegister(pCamInfo->exposureTimeReg, &v)) {
    SYSLOGX_FLOOD(SES_ERR, "gvcp_camCtrl_camExposure(): failed to read camera exposure");
    return 0;
  }
  *out = pCamInfo->scaledExposure ? (float)v * 0.013513514f : (float)v;
  return 1;
}
