// Diagnostic services over XCP (USER_CMD 0x20, 16-bit service id): a read service fills
// the upload buffer, which the master then reads with UPLOAD; a write is prepared by
// one id, its data are downloaded into the download buffer and a second id executes it.
// The upload buffer is cleared for every service, so an UPLOAD beyond what a service
// wrote reads zeros, never an older service's bytes.
#include <string.h>
#include <time.h>

#include <cmath>
#include <cstdio>

#include "modules/error_mgr/error_mgr.h"
#include "modules/nvram/nvramst.h"
#include "modules/time/time_util.h"
#include "modules/time/timeserv.h"
#include "modules/xcp/xcp_impl.h"

uint8_t diagUploadBuffer[DIAG_UPLOAD_BUFFER_SIZE];
uint8_t diagDownloadBuffer[DIAG_DOWNLOAD_BUFFER_SIZE];
uint32_t diagWriteCMDActive = 0;
static void* diagMilState = nullptr;
static uint8_t diagErrMonEntries = 0;
static uint32_t diagErrMon[4];
static uint8_t diagClrErrMonFlg = 0;

static const char* const kProductName = "NUVIK";
static const char* const kDiagVersion = "1.8";

static void wrBE32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

static void boundedCopy(char* dst, const char* src, size_t size) {
  if (!dst || size == 0) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

void diagService_GetProductName(char* buf, size_t size) { boundedCopy(buf, kProductName, size); }

void diagService_GetCarId(char* buf, size_t size) {
  if (!buf || size == 0) return;
  char carid[33];
  memcpy(carid, (const void*)seramSignalPage.carid_wox_info, 32);
  carid[32] = 0;
  if (carid[0]) {
    boundedCopy(buf, carid, size);
    return;
  }
  boundedCopy(buf, kProductName, size);
  size_t used = strlen(buf);
  if (size - used < 2) return;
  uint8_t serial[17] = {};
  nvramst_get_serialNumber(serial);
  serial[16] = 0;
  char* blank = strchr((char*)serial, ' ');
  if (blank) *blank = 0;
  buf[used++] = '_';
  buf[used] = 0;
  boundedCopy(buf + used, (const char*)serial, size - used);
}

int diagService_addrInUplBuf(uint32_t off, uint32_t count) {
  return off <= DIAG_UPLOAD_BUFFER_SIZE && count <= DIAG_UPLOAD_BUFFER_SIZE - off;
}
int diagService_addrInDwnBuf(uint32_t off, uint32_t count) {
  return off <= DIAG_DOWNLOAD_BUFFER_SIZE && count <= DIAG_DOWNLOAD_BUFFER_SIZE - off;
}

void diagService_getMilStateAddr(void* p) { diagMilState = p; }
void diagService_getErrMonAddr(uint8_t entries, const uint32_t* words) {
  diagErrMonEntries = entries;
  if (words) memcpy(diagErrMon, words, sizeof diagErrMon);
}
uint8_t diagService_clrErrMon(void) {
  uint8_t f = diagClrErrMonFlg;
  diagClrErrMonFlg = 0;
  return f;
}

int diagService_write(const uint8_t* buf) {
  if (diagWriteCMDActive != 0x808C) return 0;
  uint32_t secs = ((uint32_t)buf[0] << 24) | ((uint32_t)buf[1] << 16) | ((uint32_t)buf[2] << 8) | buf[3];
  struct timespec t = {(time_t)secs, 0};
  timeDate_t d;
  if (!conv_time_to_date(&t, &d)) return 0;
  syslogx(XCP_L2(SYSLOG_INFO), "DIAG_SERVICE_SET_DATE_TIME: RTC set to %.2d.%.2d.%.4d %.2d:%.2d:%.2d.%.3d", d.day,
          d.month, d.year, d.hour, d.minute, d.second, d.millisecond);
  timeserv_newSystemTime(d);
  return 1;
}

// Maximum file counts of the logging application's volumes; the logging application
// does not publish them in this process, so they read 0.
// Directory capacities of the logger partitions as the one-second count query
// publishes them (1 "meas:", 2 "meas2:", 3 the USB drive, which stays 0).
static uint32_t diagMaxFileCount(int part) {
  switch (part) {
    case 1:
      return seramSignalPage.meas_maxFileCnt_part1;
    case 2:
      return seramSignalPage.meas_maxFileCnt_part2;
    default:
      return seramSignalPage.meas_maxFileCnt_usb;
  }
}

static size_t epkText(char* out, size_t room) {
  const char* epk = seramGetEPKPtr();
  if (!epk) return 0;
  size_t n = strnlen(epk, room);
  memcpy(out, epk, n);
  return n;
}

int diagService(uint16_t id, const uint8_t*, size_t, diagBufPos_t* up, uint8_t* length, uint8_t* second,
                diagBufPos_t* dn) {
  *up = DIAG_POS_NONE;
  *dn = DIAG_POS_NONE;
  *length = 0;
  *second = 0;
  uint8_t* u = diagUploadBuffer;
  memset(u, 0, sizeof diagUploadBuffer);
  switch (id) {
    case 0x8000:
      memcpy(u, kDiagVersion, 4);
      *length = 4;
      break;
    case 0x8001:
      memcpy(u, kProductName, 6);
      *length = 6;
      break;
    case 0x8002:
      nvramst_get_partNumber(u);
      *length = 16;
      break;
    case 0x8003:
      nvramst_get_serialNumber(u);
      *length = 16;
      break;
    case 0x8004:
    case 0x8005:
      *length = (uint8_t)epkText((char*)u, 255);
      break;
    case 0x8006:
      break;
    case 0x8007: {
      uint32_t lt = 0;
      if (nvramst_get_lifeTime(&lt) == 0) memcpy(u, &lt, 4);  // little-endian host
      *length = 4;
      break;
    }
    case 0x8008: {
      char text[256 + 64];
      size_t n = epkText(text, 255);
      if (n < 255) text[n++] = '\n';
      if (n < 255) {
        char car[256];
        diagService_GetCarId(car, 256 - n);
        size_t c = strlen(car);
        memcpy(text + n, car, c);
        n += c;
      }
      if (n > 255) n = 255;
      memcpy(u, text, n);
      *length = (uint8_t)n;
      break;
    }
    case 0x8009: {
      float t = 0.0f;
      nvramst_get_maxTECU(&t);
      double v = std::round((double)t + 40.0);
      if (!(v >= 0.0)) v = 0.0;  // also NaN
      if (v > 255.0) v = 255.0;
      u[0] = (uint8_t)v;
      *length = 1;
      break;
    }
    case 0x800A:
      *length = error_mgr_get_data((error_mgr_data_t*)(void*)u, DIAG_UPLOAD_BUFFER_SIZE - 1);
      break;
    case 0x800B: {
      uint32_t st = 0;
      u[0] = error_mgr_get_state(&st) == 0 && st <= 2 ? (uint8_t)st : 0;
      *length = 1;
      break;
    }
    case 0x800C:
      *length = (uint8_t)error_mgr_get_version(u);
      break;
    case 0x8010:
      wrBE32(u, diagMaxFileCount(1));
      *length = 4;
      break;
    case 0x8011:
      wrBE32(u, diagMaxFileCount(2));
      *length = 4;
      break;
    case 0x8018:
      wrBE32(u, diagMaxFileCount(3));
      *length = 4;
      break;
    case 0x8020:
      if (!diagService_write(diagDownloadBuffer)) return 1;
      return 0;  // no buffer position: the MTA becomes 0
    case 0x8040:
      error_mgr_clear_all();
      u[0] = 0;
      break;
    case 0x808B: {
      struct timespec ts;
      rtosClockGettime(CLOCK_REALTIME, &ts);
      wrBE32(u, (uint32_t)ts.tv_sec);
      *length = 4;
      break;
    }
    case 0x808C:
      diagWriteCMDActive = 0x808C;
      *dn = DIAG_POS_DOWNLOAD;
      *length = 4;
      return 0;
    default:
      // Zero flags without a width print the plain hex id.
      SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "diagService(): %x is an not supported service id!", id);
      return 1;
  }
  *up = DIAG_POS_UPLOAD;
  return 0;
}
