// GUI application link: runs the driver-display application of the embedded GUI
// engine on its own task, reads the events the application sends back on a greio
// channel, and feeds it every 10 ms with the overlay parameters (once), the system
// states and every newly decoded radar burst.
//
// The application is made from "/romfs/Vexil/NUVIK.gapp" (the read-only volume
// "/romfs/"), so its scripts, fonts and images lie beside the model. The feed stays
// idle until the application reports "app_init"; its overtake warnings come back as
// the nuvik_ovtk signals, and the render monitor publishes the frame timing.
//
// On the host the greio channels are POSIX message queues shared by every process of
// the machine; the settings vexil.listen_channel and vexil.gui_channel let processes
// that run side by side keep apart. Once the application's loop has ended (after the
// shutdown's quit) the feed stops, the application is freed, which closes its own
// channel, and the listen channel's name is removed, so that no queue of an ended
// process is left on the host.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

#include "gui/backend/backend.h"
#include "gui/engine/engine.h"
#include "gui/engine/greio.h"
#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/warning/warning.h"
#include "modules/warning/warning_internal.h"
#include "platform/rtos/rtos.h"

namespace {

constexpr SyslogPrio_t kErr = SYSLOG_LOCAL2 | SYSLOG_ERR;
constexpr SyslogPrio_t kInfo = SYSLOG_LOCAL2 | SYSLOG_INFO;
constexpr SyslogPrio_t kDebug = SYSLOG_LOCAL2 | SYSLOG_DEBUG;
constexpr const char* kModel = "/romfs/Vexil/NUVIK.gapp";
constexpr int kOvertakeSize = 34;

// Set by "t_Vexil" before the application can report "app_init", cleared by it once
// the loop has ended; used under appMutex by the 10 ms raster and the shutdown, so
// the application is never freed while they hand it an event.
std::mutex appMutex;
gr_application_t* app = nullptr;
bool shuttingDown = false;  // under appMutex: an application made after it is not run
// Under appMutex: from the start of the application's run until "t_Vexil" has freed it
// and removed the channel names; appEnded is told when it clears.
bool appRunning = false;
std::condition_variable appEnded;
gre_io_t* qvout_handle = nullptr;
std::mutex listenMutex;  // the channel's close by the listener and the name's removal
std::atomic<bool> nuvik_vexilStarted{false};  // written by "t_VexilListen"
std::atomic<bool> guiEnded{false};
// The feed's own state, touched by the 10 ms raster only.
bool firstCall = true;
uint32_t burstCtrLast = 0;
Zorvane_carData_t cardata[4];
uint32_t lastStartTime = 0;
char guiOption[80] = "channel=plop";

using warning_impl::get;
using warning_impl::put;

// A channel name from a setting; an unusable one is refused and gives the default.
const char* channelSetting(const char* key, const char* dflt) {
  const char* v = rtosSetting(key, dflt);
  if (gre_io_valid_name(v)) return v;
  rtosSettingRefused("vexil", key, v, "1 to 250 characters of A-Z a-z 0-9 _ . -", "the default is used");
  return dflt;
}

#pragma pack(push, 1)
struct OverlayParameters {
  float cam2radar, offZabs, offZscaling, colYelThrs, colRedThrs, ovtkTTO, ovtkDropMaxDist, ovtkDropMinAngle;
  uint16_t hideTempErrThrs;
  uint8_t ovtkTOFFD, ovtkPos, ovtkSize, gaugeL, gaugeR, markerShape;
};
struct SysStates {
  float egoSpeed, egoYawRate;
  uint32_t cameraState, radarState;
  int8_t camTemp, radarTemp;
  uint8_t testMode, unused;
};
#pragma pack(pop)
static_assert(sizeof(OverlayParameters) == 40 && sizeof(SysStates) == 20, "event layouts");

const char* const kOverlayFormat =
    "4f1 cam2radar 4f1 offZabs 4f1 offZscaling 4f1 colYelThrs 4f1 colRedThrs 4f1 ovtkTTO 4f1 ovtkDropMaxDist "
    "4f1 ovtkDropMinAngle 2u1 hideTempErrThrs 1u1 ovtkTOFFD 1u1 ovtkPos 1u1 ovtkSize 1u1 gaugeL 1u1 gaugeR "
    "1u1 markerShape";
const char* const kSysStatesFormat =
    "4f1 ZRV_EgoVehSpeed 4f1 ZRV_EgoYawRate 4u1 cameraState 4u1 radarState 1s1 camTemp 1s1 radarTemp 1u1 "
    "NUVIK_TESTMODE";
const char* const kCarFormat =
    "4f1 carDX 4f1 carDY 4f1 carVX 4f1 carTTO 4f1 carRTG 1u1 carIdx 1u1 carLane 1u1 carValid 1u1 OID";

void send(gr_application_t* a, const char* name, const char* format, const void* data, int size) {
  gr_application_send_event(a, nullptr, name, format, data, size);
}

void sendOverlayParameters(gr_application_t* a) {
  const seram_dataPage_t& d = seramDataPage;
  OverlayParameters p{d.NUVIK_CAMTORADAR_OFFSET,   (float)d.NUVIK_OFFSET_Z_ABSOLUTE, d.NUVIK_OFFSET_Z_SCALING,
                      d.NUVIK_WARN_YELLOW_THRS,    d.NUVIK_WARN_RED_THRS,            d.NUVIK_OVTK_THRESHOLD_TTO,
                      d.NUVIK_OVTK_DROP_MAXDIST,   d.NUVIK_OVTK_DROP_MINANGLE,       d.NUVIK_HIDE_TEMPERR_THRS,
                      d.NUVIK_OVTK_TURNOFF_DELAY,  d.NUVIK_OVTK_POSITION_DISP,       d.NUVIK_OVTK_SIZE_DISP,
                      d.NUVIK_GAUGE_LEFT,          d.NUVIK_GAUGE_RIGHT,              d.NUVIK_MARKER_SHAPE};
  send(a, "overlayParameters", kOverlayFormat, &p, (int)sizeof p);
}

void sendSysStates(gr_application_t* a) {
  seram_signalPage_t& s = seramSignalPage;
  SysStates st{get(s.ZRV_EgoVehSpeed),
               get(s.ZRV_EgoYawRate),
               get(s.nuvik_cameraState),
               get(s.nuvik_radarState),
               get(s.GEV_temperature),
               get(s.ZRV_Status_temperature),
               get(seramActivePage().NUVIK_TESTMODE),
               0};
  send(a, "sysStates", kSysStatesFormat, &st, (int)sizeof st);
}

// "overtake_wrn": eight 4-byte words, then the left and right flags, copied as received.
void takeOvertakeWarning(const uint8_t* d) {
  seram_signalPage_t& s = seramSignalPage;
  float* words[8] = {&s.nuvik_ovtkLTTO1,  &s.nuvik_ovtkLTTO2,  &s.nuvik_ovtkRTTO1,  &s.nuvik_ovtkRTTO2,
                     &s.nuvik_ovtkLDrop1, &s.nuvik_ovtkLDrop2, &s.nuvik_ovtkRDrop1, &s.nuvik_ovtkRDrop2};
  for (int i = 0; i < 8; i++) {
    float w;
    memcpy(&w, d + 4 * i, 4);
    put(*words[i], w);
  }
  put(s.nuvik_ovtkLeft, d[32]);
  put(s.nuvik_ovtkRight, d[33]);
}

void dispatch(const char* name, const void* data, int size) {
  if (strcmp(name, "app_init") == 0) {
    syslogx(kInfo, "nuvik_vexilListen(): overlay application started");
    nuvik_vexilStarted = true;
  } else if (strcmp(name, "overtake_wrn") == 0) {
    if (data && size >= kOvertakeSize) takeOvertakeWarning((const uint8_t*)data);
  } else if (strcmp(name, "log") == 0) {
    // The text ends at its NUL or at the end of the data, whichever comes first.
    if (data && size > 0) {
      const char* text = (const char*)data;
      int n = (int)strnlen(text, (size_t)size);
      if (n > 0) syslogx(kInfo, "[NUVIK overlay] %.*s", n, text);
    }
  } else {
    syslogx(kDebug, "nuvik_vexilListen(): received unexpected event '%s'", name);
  }
}

// Nobody will send to the listen channel any more: its name goes (the listener keeps
// its descriptor; the queue itself goes with the process).
// Only while the name still names this queue: another process may have taken it over.
void removeListenName(void) {
  std::lock_guard<std::mutex> g(listenMutex);
  gre_io_t* h = qvout_handle;
  if (!h || !h->queue_name) return;
  if (gre_io_owns_name(h)) h->ops.unlink(h->queue_name);
  free(h->queue_name);
  h->queue_name = nullptr;
}

}  // namespace

void nuvik_vexilListen(void) {
  gre_io_buffer_t* buffer = nullptr;
  for (;;) {
    int n = gre_io_receive(qvout_handle, &buffer);
    if (n < 0 && qvout_handle && qvout_handle->last_errno == EINTR) continue;  // a signal, not a failure
    if (n < 0 || !buffer) {
      syslogx(kErr, "nuvik_vexilListen(): reception failed - exiting!");
      gre_io_free_buffer(buffer);
      std::lock_guard<std::mutex> g(listenMutex);
      gre_io_close(qvout_handle);
      qvout_handle = nullptr;
      return;
    }
    nuvik_vexilTake(buffer);
  }
}

void nuvik_vexilTake(gre_io_buffer_t* message) {
  char *target = nullptr, *name = nullptr, *format = nullptr;
  void* data = nullptr;
  int size = gre_io_unserialize(message, &target, &name, &format, &data);
  if (size < 0 || !name || !*name) {
    SYSLOGX_FLOOD(kErr, "nuvik_vexilListen(): failed to read event_name - skip message");
    return;
  }
  dispatch(name, data, size);
}

void nuvik_vexilTask(void) {
  taskDelay(sysClkRateGet());
  gr_application_debug(nullptr, 0, 1, 0);
  char path[PATH_MAX];
  gr_application_t* a = nullptr;
  if (rtosResolvePath(kModel, path, sizeof path) == 0) {
    const char* options[4] = {"greio", guiOption, "logger", "syslogx"};
    a = gr_application_create_args(path, GR_SOURCE_PATH, options, 4);
  }
  if (!a) {
    syslogx(kErr, "Failed to create vexil application");
    removeListenName();
    return;
  }
  {
    std::unique_lock<std::mutex> g(appMutex);
    if (shuttingDown) {
      g.unlock();
      gr_application_free(a);
      removeListenName();
      return;
    }
    app = a;
    appRunning = true;
  }
  gr_application_debug(a, 0, 1, 0);
  gr_application_run(a);
  syslogx(kInfo, "Vexil application has been shut down");
  {
    std::lock_guard<std::mutex> g(appMutex);
    app = nullptr;
  }
  gr_application_free(a);
  removeListenName();
  {
    std::lock_guard<std::mutex> g(appMutex);
    appRunning = false;
  }
  appEnded.notify_all();
}

void nuvik_vexilIni(void) {
  nuvik_vexilStarted = false;
  const char* listen = channelSetting("vexil.listen_channel", "qvout");
  snprintf(guiOption, sizeof guiOption, "channel=%s", channelSetting("vexil.gui_channel", "plop"));
  qvout_handle = gre_io_open(listen, GRE_IO_MODE_CREATE);
  if (!qvout_handle) {
    syslogx(kErr, "nuvik_ini(): failed to open listen channel");
    syslogx(kErr, "nuvik_ini(): %s", gre_io_open_failure());
    return;
  }
  if (taskSpawn("t_VexilListen", 70, VX_FP_TASK, 2048, (FUNCPTR)nuvik_vexilListen, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) ==
      TASK_ID_NULL) {
    syslogx(kErr, "nuvik_ini(): failed to spawn the vexil listener task");
    return;
  }
  if (taskSpawn("t_Vexil", 69, VX_FP_TASK, 0x100000, (FUNCPTR)nuvik_vexilTask, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) ==
      TASK_ID_NULL)
    syslogx(kErr, "nuvik_ini(): failed to spawn the vexil application task");
}

void nuvik_vexilComm(void) {
  if (!nuvik_vexilStarted) return;
  std::lock_guard<std::mutex> g(appMutex);
  gr_application_t* a = app;
  if (!a) return;
  if (firstCall) {
    sendOverlayParameters(a);
    firstCall = false;
  }
  uint32_t bursts = 0;
  int fetched = Zorvane_getCarInfo(cardata, &bursts);
  sendSysStates(a);
  if (fetched && bursts != burstCtrLast) {
    for (int i = 0; i < 4; i++) send(a, "updateCarData", kCarFormat, &cardata[i], (int)sizeof cardata[i]);
    send(a, "updateOverlay", nullptr, nullptr, 0);
    burstCtrLast = bursts;
  }
  send(a, "tick", nullptr, nullptr, 0);
}

void nuvik_vexilMon(void) {
  uint32_t start = 0, finish = 0, frames = 0;
  dave2d_getMonitorTimes(nullptr, &start, &finish, &frames);
  seram_signalPage_t& s = seramSignalPage;
  put(s.nuvik_renderCount, frames);
  if (start != lastStartTime) {
    put(s.nuvik_renderPeriod, start - lastStartTime);
    put(s.nuvik_renderTime, finish - start);
    lastStartTime = start;
  }
}

void nuvik_vexilShutdown(void) {
  std::unique_lock<std::mutex> g(appMutex);
  shuttingDown = true;
  if (app) {
    gr_application_quit(app);
    return;
  }
  g.unlock();
  removeListenName();  // no application runs, and none will
}

bool nuvik_vexilWaitEnded(uint32_t ms) {
  std::unique_lock<std::mutex> g(appMutex);
  return appEnded.wait_for(g, std::chrono::milliseconds(ms), [] { return !appRunning; });
}

gr_application_t* nuvik_vexilApp(void) {
  std::lock_guard<std::mutex> g(appMutex);
  return app;
}
