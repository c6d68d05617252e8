// Process frame.
//
// rtpMain brings every subsystem up in the fixed order the rest of the program relies
// on (each module assumes the ones before it are up), then sleeps on the post-run
// semaphore. All cyclic work runs in the raster tasks; after start-up nothing runs on
// this task until somebody gives the semaphore (the shell, the XCP slave after a
// calibration store, the display's page-set command, or another process). The
// shutdown stops the subsystems through flags their tasks read, waits a bounded time
// for the logging application and only then stops the rasters.
#include "modules/rtp/rtp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/apal/apal.h"
#include "modules/apal/applcomm.h"
#include "modules/apal/board_sup.h"
#include "modules/apal/can.h"
#include "modules/apal/imu.h"
#include "modules/apal/led.h"
#include "modules/apal/pwm.h"
#include "modules/awm/awm_man.h"
#include "modules/canio/canio.h"
#include "modules/channels/event_channels.h"
#include "modules/display/display.h"
#include "modules/ecu_master/ecu_master.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/lapoutfra.h"
#include "modules/logger/meas_app.h"
#include "modules/logger/sblk.h"
#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/meas/variables.h"
#include "modules/model/simulink.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/nvram/nvramst.h"
#include "modules/raster/framework.h"
#include "modules/raster/raster.h"
#include "modules/raster/softsched.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/ryncom.h"
#include "modules/shell/ryn_shell.h"
#include "modules/syslog/syslog.h"
#include "modules/time/time_sync.h"
#include "modules/time/time_util.h"
#include "modules/time/timeserv.h"
#include "modules/util/boot_count.h"
#include "modules/warning/warning.h"
#include "modules/xcp/xcp.h"
#include "platform/rtos/rtos.h"

#define LOG_CRIT (SYSLOG_LOCAL2 | SYSLOG_CRIT)
#define LOG_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define LOG_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define LOG_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

#define LOGGER_WAIT_LIMIT_MS 950
#define VEXIL_WAIT_LIMIT_MS 2000

static uint8_t shutdownWaitState;
static volatile uint8_t postrunValid;
static volatile uint8_t rtpShutdownStarted;
static SEM_ID semPostrun;

int nvram_initialize(void) { return 1; }

static int ltmAvailEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                         _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return LapOutFra_queryLapOutCntTask();
}

bool isRtpShutdownStarted(void) { return rtpShutdownStarted != 0; }

void startPostrun(void) {
  if (!postrunValid) {
    syslogx(LOG_ERR, "startPostrun: rejected, Sem not ready");
    return;
  }
  if (semPostrun != SEM_ID_NULL) semGive(semPostrun);
}

// "#" followed by four decimal digits gives their value; anything else 0xFFFF.
static uint16_t serialFromText(const char* text) {
  if (text[0] != '#') return 0xFFFF;
  uint16_t v = 0;
  for (int i = 1; i <= 4; i++) {
    if (text[i] < '0' || text[i] > '9') return 0xFFFF;
    v = (uint16_t)(v * 10 + (text[i] - '0'));
  }
  return v;
}

static void readDeviceIdentity(void) {
  if (nvramst_init() != 1) return;
  nvramst_get_partNumber((uint8_t*)partnum);
  nvramst_get_serialNumber((uint8_t*)serialnum_ascii);
  // Both texts fill their 16 bytes and need not be terminated.
  syslogx(LOG_INFO, "Device Partnumber: '%.16s', Serialnumber: '%.16s'", partnum, serialnum_ascii);
  char text[17];
  memcpy(text, serialnum_ascii, 16);
  text[16] = '\0';
  serialnum = serialFromText(text);
}

int rtpMain(int argc, char** argv) {
  // 1. start time; the initial task runs on core 1
  uint64_t startMs = time_get_time_ms();
  taskRegisterSelf("iwox", 100);
  taskCpuAffinitySet(taskIdSelf(), 2);

  // 2. system log
  syslog_queue_init();
  syslog_init();

  // 3.-5. process index and parameter block
  if (argc != 2) {
    syslogx(LOG_ERR, "Wrong number of arguments for RTP");
    return -1;
  }
  RtpManUsr_setIndex((uint32_t)strtoul(argv[1], nullptr, 10));
  if (AppMan_init() != 1) {
    syslogx(LOG_CRIT, "Failed to initialize Application Parameters for RTP %d", (int)RtpIndex);
    return -1;
  }

  // 6. banner
  syslogx(LOG_INFO, "**************************************************************************");
  uint32_t ip = AppMan_getIPv4Addr();
  syslogx(LOG_INFO, "Start Application Number %d, Application PID %d, IPv4 Address %d.%d.%d.%d",
          (int)RtpIndex, (int)AppMan_getPID(), (int)((ip >> 24) & 0xFF), (int)((ip >> 16) & 0xFF),
          (int)((ip >> 8) & 0xFF), (int)(ip & 0xFF));

  // 7. post-run semaphore
  char semName[64];
  snprintf(semName, sizeof(semName), "%s%d", "/SemPostDrive", (int)RtpIndex);
  semPostrun = semOpen(semName, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, OM_CREATE, nullptr);
  if (semPostrun == SEM_ID_NULL)
    syslogx(LOG_ERR, "failed to create semaphore, %s (%s)", semName, rtosErrnoText(errno));
  else
    semTake(semPostrun, NO_WAIT);  // a give left over from before this start is stale
  postrunValid = 1;

  // 8.-9. NV elements and boot counter
  if (nvram_dbs_init() != 1) {
    printf("Failed to initialize NVRAM_DBS\n");
    fflush(stdout);
    return -1;
  }
  boot_count_ini();
  syslogx(LOG_INFO, "Boot counter: %d", (int)boot_count_get());

  // 10.-13. calibration data, EPK, hardware
  if (seramInitialize() != 1) {
    syslogx(LOG_ERR, "Failed to initialize SERAM\n");
    return -1;
  }
  if (RtpMan_ForwardEPK() != 1) {
    syslogx(LOG_ERR, "Forwarding EPK failed");
    return -1;
  }
  int apal = apalInit();
  if (apal != 0) return apal;
  syslogx(LOG_INFO, "apalInit() success! EPKID: %.32s", seramGetEPKPtr());

  // 14.-18. device record, shared block, time, sampling, raster step 0
  readDeviceIdentity();
  if (applComm_ini() != 1) syslogx(LOG_ERR, "Failed to initialize applcomm");
  time_util_ini();
  adc_fifo_ini();
  if (raster_initializeStep0() != 1) {
    syslogx(LOG_ERR, "Failed to initialize STEP0");
    return -1;
  }

  // 19.-23. services
  if (nvram_initialize() != 1) {
    syslogx(LOG_ERR, "Failed to initialize NVRAM\n");
    return -1;
  }
  if (error_mgr_init() != 1) {
    syslogx(LOG_ERR, "Failed to initialize ERROR MGR");
    return -1;
  }
  led_init();
  imu_ini();
  RtpManUsrCan_Init();
  cfg_system_ini();
  ryn_shell_initialize();
  timeserv_init(1, cfg_system.timeSlave == 0 ? 1 : 0);
  start_softSched();

  // 24.-25. measurement, calibration and device network
  if (meascalinfo_init() != 1) syslogx(LOG_ERR, "Failed to initialize meascalinfo");
  meascalinfo_virtchan_ini();
  routing_ini();
  comint_ini();
  meas_man_ini();
  gw_meas_ini();
  SerNet_man_ini();
  dynkomm_ini();
  variables_ini();
  awm_man_ini();

  // 26.-27. CAN, bus I/O, display, logging, telemetry, event channels
  if (!can_CtrlInit()) syslogx(LOG_ERR, "can_CtrlInit() failed!");
  can_wox_ini();
  ccpmr_ini();
  xcpmr_ini();
  scrndrvInit();
  displayCtrl_ini();
  brightnessCtrl_ini();
  meas_app_ini();
  tele_app_ini();
  sblk_task_init("r_sblk_task", 130, 12288, 0);
  eventChannelsInit();

  // 28.-30. lap and outing counters
  if (LapOutFra_init() != 0) syslogx(LOG_ERR, "initec(): Error LapOutFra_init()");
  if (cfg_system.extLapTrgMaster == 0 || seramDataPage.OUTINGCTR_MODE == 1) {
    LapOutFraState_t st;
    LapOutFra_getState(&st);
    LapOutFra_initLapOutCnt(st.lap, st.outing);
  }
  if (cfg_system.extLapTrgMaster == 1 && cfg_system.loggingEnabled == 1) {
    if (taskSpawn("r_ltmAvail", 161, 0, 100000, ltmAvailEntry) == TASK_ID_NULL)
      syslogx(LOG_ERR, "main(): start of t_ltmAvail task failed!");
  }

  // 31. logger drives
  uint64_t diskMs = time_get_time_ms();
  if (meas_app_BootPrepareDisks(1, 2 * sysClkRateGet()) == -1)
    syslogx(LOG_ERR, "Disks not ready! Setting meas files read only skipped.");
  else
    syslogx(LOG_DEBUG, "meas app disks READY, delayed %d ms", (int)(time_get_time_ms() - diskMs));

  // 32.-33. I/O pins, warning and camera
  time_switchIOPin(1);
  uecu_override_pin(29);
  Zorvane_ini();
  gev_ini();
  nuvik_vexilIni();
  nuvik_simIni();

  // 34.-40. model, rasters, event logging, transport, measurement time, XCP
  if (simulink_initialize() != 1) {
    syslogx(LOG_ERR, "Failed to initialize Simlink");
    return -1;
  }
  if (framework_initialize() != 1) {
    syslogx(LOG_ERR, "Failed to initialize Framework");
    return -1;
  }
  if (eventlogging_service_init() != 1) {
    syslogx(LOG_ERR, "Failed to initialize Eventlogging Service");
    return -1;
  }
  BC2_init();
  if (raster_initializeStep1() != 1) {
    syslogx(LOG_ERR, "Failed to initialize STEP1");
    return -1;
  }
  timeserv_MeasTime_ini();
  if (xcpInitialize() != 0) {
    syslogx(LOG_ERR, "Failed to initialize XCP");
    return -1;
  }

  // 41. start-up done
  uint64_t nowMs = time_get_time_ms();
  syslogx(LOG_INFO, "Startup wox: took %dms, system time %dh:%dm:%ds:%dms", (int)(nowMs - startMs),
          (int)(nowMs / 3600000u), (int)(nowMs / 60000u % 60u), (int)(nowMs / 1000u % 60u),
          (int)(nowMs % 1000u));

  // 42.-44. sleep until the shutdown is asked for
  if (semPostrun == SEM_ID_NULL || semTake(semPostrun, WAIT_FOREVER) != OK)
    syslogx(LOG_ERR, "main(): waiting on the post-run semaphore failed (%s)", rtosErrnoText(errno));
  rtpShutdown();
  syslogx(LOG_INFO, "Main: Shutdown ended, exiting smoothly");
  return 0;
}

void rtpShutdown(void) {
  syslogx(LOG_INFO, "rtpShutdown(): starting RTP shutdown routine");
  rtpShutdownStarted = 1;
  nuvik_vexilShutdown();
  nuvik_shutdown();
  gev_shutdown();

  uint64_t waitStart = time_get_time_ms();
  applComm_setBlink(0, 13);
  taskDelay(1);
  pwmout_shutdown();
  sblk_power_down();
  meas_app_remotefaststop();
  CanOut_stop();
  gw_stop();
  xcp_shutdown_now();
  awm_man_stop();
  adc_filter_stop();
  BC2_stop();

  // Logger wait: one state transition at most per round, a tick between rounds.
  for (;;) {
    if (shutdownWaitState == 0) {
      if ((meas_app_get_flags() & (1u << 5)) == 0) shutdownWaitState = 1;
    } else if (shutdownWaitState == 1) {
      if (meas_app_PreTrigIsOfflineDataFlushed() == 1) shutdownWaitState = 2;
    }
    uint64_t elapsed = time_get_time_ms() - waitStart;
    if (elapsed >= LOGGER_WAIT_LIMIT_MS) {
      syslogx(LOG_ERR, "LoggerShutdown(): timeout occurred (state %i) force shutdown after %dms",
              (int)shutdownWaitState, LOGGER_WAIT_LIMIT_MS);
      taskDelay(sysClkRateGet() / 5);
      break;
    }
    if (shutdownWaitState == 2) {
      taskDelay(sysClkRateGet() / 5);
      break;
    }
    taskDelay(1);
  }

  raster_shutdown();
  error_mgr_shutdown();
  uint64_t took = time_get_time_ms() - waitStart;
  if (took < LOGGER_WAIT_LIMIT_MS)
    syslogx(LOG_INFO, "LoggerShutdown(): shutdown finished, took %dms", (int)took);
  // The GUI task, asked to quit first, ends its application and removes its channel
  // names; the process does not end before it, or the names stay on the host.
  if (!nuvik_vexilWaitEnded(VEXIL_WAIT_LIMIT_MS))
    syslogx(LOG_ERR, "rtpShutdown(): the GUI application did not end within %d ms", VEXIL_WAIT_LIMIT_MS);
}
