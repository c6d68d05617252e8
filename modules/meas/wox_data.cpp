// Application data signals (see meas.h).
#include <cstring>

#include "modules/apal/gpio.h"
#include "modules/meas/meas.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/syslog/syslog.h"
#include "modules/time/timeserv.h"
#include "modules/util/util.h"

// Feeds the application signals from three periodic calls. The 100 ms call initializes on its
// first run, stores the two texts in NV on request, copies the simulation parameters and updates
// clock and running time. The 1 ms and 10 ms calls pass the lap trigger pin on through a shared
// latch, so both have to run for the signal to follow the pin.
#define NV_ANNOTATION 10u
#define NV_CARID_WOX 11u
#define LAPTRIGGER_PIN 0u
#define TIME_ON_MAX 65530u

static bool g_initDone;
static uint8_t g_prevAnnotationWrite, g_prevCaridWrite;
static volatile uint8_t g_lapLatch;
static uint8_t g_tenths;

void wox_data_resetForTest(void) {
  g_initDone = false;
  g_prevAnnotationWrite = 0;
  g_prevCaridWrite = 0;
  g_lapLatch = 0;
  g_tenths = 0;
  seramSignalPage.time_on = 0;
  seramSignalPage.B_Laptriggerpin = 0;
}

// Loads one persistent text into its signal; the data set's text when NV has none.
template <size_t N>
static void loadText(uint32_t element, char (&signal)[N], const char (&param)[N], const char* what) {
  // A read shorter than the whole text counts as missing. N is deduced from both arrays, so signal
  // and parameter must have the same size to compile.
  if (nvram_dbs_read(element, 0, signal, N) < (int)N) {
    syslogx(SYSLOG_WARNING, "wox_data_init(): no valid %s in nvram, initializing", what);
    nvram_dbs_write(element, 0, param, N);
    memcpy(signal, param, N);
  }
}

void wox_data_init(void) {
  seram_dataPage_t& p = seramActivePage();
  loadText(NV_ANNOTATION, seramSignalPage.ecu_annotation_info, p.ECU_ANNOTATION, "ECU_ANNOTATION");
  loadText(NV_CARID_WOX, seramSignalPage.carid_wox_info, p.CARID_WOX, "CARID_WOX");
  const uint8_t* gw = p.DEFAULT_GATEWAY_DEVICE_IP;
  uint32_t ip = ((uint32_t)gw[0] << 24) | ((uint32_t)gw[1] << 16) | ((uint32_t)gw[2] << 8) | gw[3];
  // An all-zero parameter leaves the gateway setting untouched.
  if (ip != 0) setDefaultGateway(ip);
}

void wox_data_100ms(void) {
  if (!g_initDone) {
    g_initDone = true;
    wox_data_init();
  }
  seram_dataPage_t& p = seramActivePage();
  seram_signalPage_t& s = seramSignalPage;
  uint8_t annotationWrite = p.ECU_ANNOTATION_WRITE, caridWrite = p.CARID_WOX_WRITE;
  // Only a change to exactly 1 writes NV, so a flag left at 1 does not write again every 100 ms.
  // The previous value starts at 0, so a flag already 1 at start-up writes once.
  if (annotationWrite == 1 && g_prevAnnotationWrite != 1) {
    nvram_dbs_write(NV_ANNOTATION, 0, p.ECU_ANNOTATION, sizeof p.ECU_ANNOTATION);
    memcpy(s.ecu_annotation_info, p.ECU_ANNOTATION, sizeof s.ecu_annotation_info);
  }
  if (caridWrite == 1 && g_prevCaridWrite != 1) {
    nvram_dbs_write(NV_CARID_WOX, 0, p.CARID_WOX, sizeof p.CARID_WOX);
    memcpy(s.carid_wox_info, p.CARID_WOX, sizeof s.carid_wox_info);
  }
  g_prevAnnotationWrite = annotationWrite;
  g_prevCaridWrite = caridWrite;

  s.simu8_1 = p.SIMU8_1;
  s.simu8_2 = p.SIMU8_2;
  s.simu8_3 = p.SIMU8_3;
  s.simu8_4 = p.SIMU8_4;
  s.simu8_5 = p.SIMU8_5;
  s.simu16_1 = p.SIMU16_1;
  s.simu16_2 = p.SIMU16_2;
  s.simu16_3 = p.SIMU16_3;
  s.simu16_4 = p.SIMU16_4;
  s.simu16_5 = p.SIMU16_5;

  timeDate_t now;
  if (timeserv_readSystemTime(&now)) {
    // For 2031 the sum is 2079, whose low byte is 31.
    s.time_year = (uint8_t)(now.year + 48);  // low byte: the year minus 2000 for 2000..2207
    s.time_mon = (uint8_t)now.month;
    s.time_day = (uint8_t)now.day;
    s.time_hour = (uint8_t)now.hour;
    s.time_min = (uint8_t)now.minute;
    s.time_sec = (uint8_t)now.second;
    s.time_msec = now.millisecond;
    // Seconds since midnight, not packed digits: 13:45:10 gives 49510.
    s.time_hhmmss = (uint32_t)now.hour * 3600u + (uint32_t)now.minute * 60u + now.second;
  }
  if (++g_tenths >= 10) {
    g_tenths = 0;
    if (s.time_on < TIME_ON_MAX) s.time_on++;
  }
}

void wox_data_10ms(void) { seramSignalPage.B_Laptriggerpin = g_lapLatch; }

void wox_data_1ms(void) {
  uint8_t pin = digital_ioIn(LAPTRIGGER_PIN);
  uint8_t published = seramSignalPage.B_Laptriggerpin;
  // The latch changes only after the 10 ms call has published its last state. A 1 ms pulse
  // therefore stays latched until it has been published as 1, and only then may a low pin clear
  // it.
  if (pin && published == 0)
    g_lapLatch = 1;
  else if (!pin && published == 1)
    g_lapLatch = 0;
}

void wox_ftest_100ms(void) {}
