// The store's entry points for the procedural logging code, and the write and
// recording statistics the writers and the file queue feed.
#include <cstdlib>
#include <cstring>
#include <new>

#include "modules/logger/cfg_system.h"
#include "modules/logger/filequeue/meas_filequeue.h"
#include "modules/logger/meas_drives.h"
#include "modules/logger/meas_nv.h"
#include "modules/logger/sblk.h"
#include "modules/logger/store/store.h"
#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"

using namespace measure::store;

#define EP_ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)
#define EP_CRIT (SYSLOG_LOCAL3 | SYSLOG_CRIT)
#define EP_INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)
#define EP_DEBUG (SYSLOG_LOCAL3 | SYSLOG_DEBUG)

// The store pointer of an entry may be null; the loops below then skip it.
MeasState_t meas[3];

// ---------------------------------------------------------------- statistics

uint32_t write_bytes_intern[2], write_bytes_usb[2];
static uint32_t old_bytes_intern[2], old_bytes_usb[2], old_timestamp;
uint32_t meas_data_size_m01_uncompressed, meas_data_size_m03_uncompressed;
uint32_t meas_data_size_m01_compressed, meas_data_size_m03_compressed;

// Looks up the counters a writer increments. Kind 0 or 2 selects the index, group 0 the internal
// and group 4 the USB counters; kind 2 with group 4 gives write_bytes_usb[1]. Any other
// combination, such as kind 1, yields null pointers, which the user of the result has to check.
void meas_cnt_reference(dataWriteCounts_t* out, uint32_t kind, uint32_t group) {
  if (!out) return;
  out->writes = nullptr;
  out->bytes = nullptr;
  if ((kind != 0 && kind != 2) || (group != 0 && group != 4)) return;
  int i = kind == 0 ? 0 : 1;
  if (group == 0) {
    out->writes = &seramSignalPage.meas_cnt_int_arr[i];
    out->bytes = &write_bytes_intern[i];
  } else {
    out->writes = &seramSignalPage.meas_cnt_forked_arr[i];
    out->bytes = &write_bytes_usb[i];
  }
}

// Writers count while this is read. The atomic load gives a whole value but no order between
// different counters.
static uint32_t ld(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Refreshes the write totals on each call, but the rates only once at least 10000 timestamp units
// have passed. Calls in between leave the old rates and the reference values alone, so short
// intervals add up.
void meas_cnt_update(void) {
  uint32_t now = storeNow();
  int32_t d = tsDiff(now, old_timestamp);
  seram_signalPage_t& s = seramSignalPage;
  s.meas_cnt_int = ld(&s.meas_cnt_int_arr[0]) + ld(&s.meas_cnt_int_arr[1]);
  s.meas_cnt_forked = ld(&s.meas_cnt_forked_arr[0]) + ld(&s.meas_cnt_forked_arr[1]);
  if (d >= 10000) {
    for (int i = 0; i < 2; i++) {
      uint32_t bi = ld(&write_bytes_intern[i]), bu = ld(&write_bytes_usb[i]);
      // Scales to 10000 units: 50000 bytes in 20000 units give a rate of 25000.
      s.meas_write_rate_intern[i] = (float)(bi - old_bytes_intern[i]) * 10000.0f / (float)d;
      s.meas_write_rate_usb[i] = (float)(bu - old_bytes_usb[i]) * 10000.0f / (float)d;
      old_bytes_intern[i] = bi;
      old_bytes_usb[i] = bu;
    }
    old_timestamp = now;
  } else if (d < 1) {
    for (int i = 0; i < 2; i++) {
      old_bytes_intern[i] = ld(&write_bytes_intern[i]);
      old_bytes_usb[i] = ld(&write_bytes_usb[i]);
      s.meas_write_rate_intern[i] = 0;
      s.meas_write_rate_usb[i] = 0;
    }
    old_timestamp = now;
  }
}

// Gives the ratio in tenths, cut off to a whole number: 3000 raw bytes packed into 1000 give 30.
// Without packed data the result is 0, which avoids the division, and ratios above 25.5 stay at
// 255.
static uint8_t compression(uint32_t raw, uint32_t packed) {
  if (packed == 0) return 0;
  double r = (double)raw * 10.0 / (double)packed;
  return r > 255.0 ? 255 : (uint8_t)r;
}

// The rate saturates: a plain u16 cast would wrap above about 3.3 MB/s.
static uint16_t rate(uint32_t raw) {
  // 1048576 bytes give 20480. The limit of 65535 is reached at 3355392 bytes.
  double r = (double)raw * 0.01953125;
  return r >= 65535.0 ? 65535 : (uint16_t)r;
}

// Evaluates the bytes collected since the last call. The elapsed time is not measured, so the
// rates can be compared only if the calls come at a steady interval.
void meas_app_calc_recording_rates(void) {
  // Reading and clearing in one atomic step loses no bytes that another task adds at the same
  // moment.
  uint32_t u1 = __atomic_exchange_n(&meas_data_size_m01_uncompressed, 0u, __ATOMIC_RELAXED);
  uint32_t c1 = __atomic_exchange_n(&meas_data_size_m01_compressed, 0u, __ATOMIC_RELAXED);
  uint32_t u3 = __atomic_exchange_n(&meas_data_size_m03_uncompressed, 0u, __ATOMIC_RELAXED);
  uint32_t c3 = __atomic_exchange_n(&meas_data_size_m03_compressed, 0u, __ATOMIC_RELAXED);
  seramSignalPage.meas_compression_m01 = compression(u1, c1);
  seramSignalPage.meas_compression_m03 = compression(u3, c3);
  seramSignalPage.meas_rate_m01 = rate(u1);
  seramSignalPage.meas_rate_m03 = rate(u3);
}

// Uses plain writes, so no writer should be counting during the call. Setting old_timestamp to now
// makes the next interval start here.
void meas_cnt_resetForTest(void) {
  memset(write_bytes_intern, 0, sizeof write_bytes_intern);
  memset(write_bytes_usb, 0, sizeof write_bytes_usb);
  memset(old_bytes_intern, 0, sizeof old_bytes_intern);
  memset(old_bytes_usb, 0, sizeof old_bytes_usb);
  old_timestamp = storeNow();
  seram_signalPage_t& s = seramSignalPage;
  memset(s.meas_cnt_int_arr, 0, sizeof s.meas_cnt_int_arr);
  memset(s.meas_cnt_forked_arr, 0, sizeof s.meas_cnt_forked_arr);
  s.meas_cnt_int = s.meas_cnt_forked = 0;
  memset(s.meas_write_rate_intern, 0, sizeof s.meas_write_rate_intern);
  memset(s.meas_write_rate_usb, 0, sizeof s.meas_write_rate_usb);
  meas_data_size_m01_uncompressed = meas_data_size_m03_uncompressed = 0;
  meas_data_size_m01_compressed = meas_data_size_m03_compressed = 0;
}

// ---------------------------------------------------------------- building a store

// Starts a writer's task ("<format>" with measIdx + 1); null (the writer deleted) when
// it does not start.
static QLFWriter* startWriter(QLFWriter* w, const char* format, int measIdx) {
  if (!w) return nullptr;
  char task[32];
  snprintf(task, sizeof task, format, measIdx + 1);
  if (w->taskStart(task, 146, 10000, 0x1000000, 0)) return w;
  syslogx(EP_CRIT, "meas_app_PreTrigInit%d failed (%s could not be started)", measIdx, task);
  delete w;
  return nullptr;
}

// Builds the chain from back to front: back end, pretrigger, then the writers that read from the
// back end. The pretrigger is the handle the caller keeps and later deletes. A writer that fails
// to start is only logged, so a store can be returned without one.
MeasStoreHandle meas_app_PreTrigInit(int measIdx, float seconds) {
  if (measIdx < 0 || measIdx >= CFG_MEAS_KINDS) return nullptr;
  Backend* be = nullptr;
  Pretrigger* pt = nullptr;
  QLFWriter* qlf = nullptr;
  QLFWriter* usb = nullptr;
  try {
    be = new (std::nothrow) Backend(measIdx);
    if (!be) {
      syslogx(EP_CRIT, "meas_app_PreTrigInit%d failed (Backend could not be created)", measIdx);
      return nullptr;
    }
    pt = new (std::nothrow) Pretrigger(measIdx, seconds, be);
    if (!pt) {
      syslogx(EP_CRIT, "meas_app_PreTrigInit%d failed (Pretrigger could not be started)", measIdx);
      delete be;
      return nullptr;
    }
    dataWriteCounts_t counts;
    meas_cnt_reference(&counts, (uint32_t)measIdx, 0);
    qlf = startWriter(new (std::nothrow) QLFWriter(*be, cfg_meas[measIdx].target, counts), "r_QLFWriter%d", measIdx);
    // The second writer is made only if the second target names a known drive, which a
    // non-negative index shows.
    if (cfg_meas_getHwIdxFromDrvName(cfg_meas[measIdx].target2) >= 0) {
      meas_cnt_reference(&counts, (uint32_t)measIdx, 4);
      usb = startWriter(new (std::nothrow) USBWriter(*be, cfg_meas[measIdx].target2, counts), "r_USBWriter%d", measIdx);
    }
    return pt;
  } catch (const char* what) {
    syslogx(EP_CRIT, "meas_app_PreTrigInit%d failure (%s)", measIdx, what);
    if (qlf || usb) {
      syslogx(EP_DEBUG, "meas_app_PreTrigInit%d - any writer available - QLF %u - USB %u", measIdx, qlf ? 1u : 0u,
              usb ? 1u : 0u);
      return pt;
    }
    syslogx(EP_DEBUG, "meas_app_PreTrigInit%d - no writer available - shutdown", measIdx);
    // Once the pretrigger exists the back end must not be deleted separately, since it was handed
    // over. If the back end itself threw, be is still null and the delete does nothing.
    if (pt) delete pt;
    else delete be;
    return nullptr;
  }
}

// Deleting a null handle does nothing. Otherwise the call may take long, as the back end waits for
// its writers to finish their queued actions.
void meas_app_PreTrigDelete(MeasStoreHandle h) { delete h; }

void meas_app_PreTrigArm(MeasStoreHandle h) {
  if (h) h->trigArm();
}

void meas_app_PreTrigTrigger(MeasStoreHandle h) {
  if (h) h->trigTrigger();
}

static void zeroAll(uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) {
  for (uint32_t* p : {a, b, c, d})
    if (p) *p = 0;
}

// Callers may pass null for values they do not want. Without a store the outputs are set to 0, so
// a display shows no leftovers.
void meas_app_PreTrigGetMeasVarsPT(MeasStoreHandle h, uint8_t* state, uint32_t* bytes, uint32_t* maxBytes,
                                   uint32_t* count, uint32_t* maxCount) {
  if (h) {
    h->getMeasValues(state, bytes, maxBytes, count, maxCount);
    return;
  }
  if (state) *state = 0;
  zeroAll(bytes, maxBytes, count, maxCount);
}

void meas_app_PreTrigGetMeasVarsBE(MeasStoreHandle h, uint32_t* bytes, uint32_t* maxBytes, uint32_t* count,
                                   uint32_t* maxCount) {
  if (h && h->getBackend()) {
    h->getBackend()->getMeasValues(bytes, maxBytes, count, maxCount);
    return;
  }
  zeroAll(bytes, maxBytes, count, maxCount);
}

void meas_app_PreTrigOpenFile(MeasStoreHandle h, MeasAppStore_FileInfo_s* rec) {
  if (h) h->openFile(rec);
}

// Hands the buffer on without copying it. A caller that wants to keep its data uses the Copy
// variant below.
void meas_app_PreTrigPutMeasFrame(MeasStoreHandle h, int vfIdx, uint8_t* buf, int len, uint32_t firstTs, uint32_t ts) {
  if (h) h->putFrame(vfIdx, buf, len, firstTs, ts);
}

// Allocates at least one byte, so a null result means lack of memory and not an empty input.
static uint8_t* copyOf(const void* data, uint32_t len) {
  uint8_t* p = (uint8_t*)malloc(len ? len : 1);
  if (p && len) memcpy(p, data, len);
  return p;
}

// Null data is accepted only with length 0. If the copy fails, the frame is dropped with a log
// entry and the caller is not told.
void meas_app_PreTrigPutMeasFrameCopy(MeasStoreHandle h, int vfIdx, const void* data, uint32_t len, uint32_t firstTs,
                                      uint32_t ts) {
  if (!h || (!data && len)) return;
  uint8_t* p = copyOf(data, len);
  if (!p) {
    syslogx(EP_ERR, "meas_app_PreTrigPutMeasFrameCopy failed to allocate memory.");
    return;
  }
  h->putFrame(vfIdx, p, (int)len, firstTs, ts);
}

void meas_app_PreTrigPutMetaDataCopy(MeasStoreHandle h, const void* data, uint32_t len, uint32_t ts, uint8_t type) {
  if (!h || (!data && len)) return;
  uint8_t* p = copyOf(data, len);
  if (!p) {
    syslogx(EP_ERR, "meas_app_PreTrigPutMetaDataCopy failed to allocate memory.");
    return;
  }
  h->putMetaData(p, (int)len, ts, type);
}

// Addresses one virtual file and takes no timestamp, whereas the variant above names no file.
void meas_app_PreTrigPutMetaDataVfCopy(MeasStoreHandle h, int vfIdx, const void* data, uint32_t len, uint8_t type) {
  if (!h || (!data && len)) return;
  uint8_t* p = copyOf(data, len);
  if (!p) {
    syslogx(EP_ERR, "meas_app_PreTrigPutStatusBlockCopy failed to allocate memory.");
    return;
  }
  h->putMetaDataVf(vfIdx, p, len, type);
}

void meas_app_PreTrigCloseFile(MeasStoreHandle h, int vfIdx) {
  if (h) h->closeFile(vfIdx);
}

void meas_app_PreTrigCopyFile(MeasStoreHandle h, const CopyFile_t* c) {
  if (h && c) h->copyFile(*c);
}

void meas_app_PreTrigFlushFile(MeasStoreHandle h, int vfIdx) {
  if (h) h->flushFile(vfIdx);
}

void meas_app_PreTrigFlushDir(MeasStoreHandle h) {
  if (h) h->flushDir();
}

// Returns 0 at the first store with unwritten data for the writer types in the mask. Kinds without
// a store count as flushed.
static int flushedFor(uint8_t mask) {
  for (int k = 0; k < 3; k++) {
    Pretrigger* p = static_cast<Pretrigger*>(meas[k].store);
    if (p && p->getBackend() && !p->getBackend()->isWriterDataFlushed(mask)) return 0;
  }
  return 1;
}

// Mask 1 covers only writers whose type has bit 0 set, and the file queue is not looked at.
int meas_app_PreTrigIsInternalDataFlushed(void) { return flushedFor(1); }

int meas_app_PreTrigIsOfflineDataFlushed(void) {
  // The fail point lets the shutdown's time-out path be tested.
  if (rtosFailPoint("logger.noflush")) return 0;
  // The counters and the lap history written at the shutdown are stored too.
  return meas_app_PreTrigAreFilesWritten(3) && meas_nv_idle() ? 1 : 0;
}

// Returns 1 when nothing is left to write for the given writer types; mask 3 asks for bits 0 and 1
// together.
int meas_app_PreTrigAreFilesWritten(uint8_t writerMask) {
  // A file is done only once its status block has queued the record and the close,
  // and no file waits in the file queue; only then do the writers' actions cover it.
  // The queue is looked at first: its record stays there while its status block is
  // pending, so no file slips between the two looks.
  if (MeasAppStore_queueCount() != 0 || sb_pending(0) || sb_pending(2)) return 0;
  return flushedFor(writerMask);
}

// Stops the stores of all kinds, except that a non-zero skipTelemetry leaves kind 1 running.
void meas_app_PreTrigMeasStop(uint32_t skipTelemetry) {
  for (int k = 0; k < 3; k++) {
    if (k == 1 && skipTelemetry) continue;
    Pretrigger* p = static_cast<Pretrigger*>(meas[k].store);
    if (!p) continue;
    syslogx(EP_INFO, "meas_app_PreTrigMeasStop(%d)", k);
    p->measStop();
  }
}

bool meas_app_PreTrigMeasRunning(MeasStoreHandle h) { return h && h->measRunning(); }

// Without a store the answer is 0, the same as for a store that reports 0.
int meas_app_PreTrigCheckFragment(MeasStoreHandle h) { return h ? h->checkFragment() : 0; }

void meas_app_PreTrigTriggerFragment(MeasStoreHandle h) {
  if (h) h->triggerFragment();
}

// Host stream: nothing in this system constructs a stream writer.
int meas_app_hst_create(int) { return 0; }
void meas_app_hst_stop(int) {}
void meas_app_hst_QFS_atStart(int) {}
// Leaves its outputs untouched, so a caller has to set them beforehand.
void meas_app_hst_getMeasVars(int, uint8_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) {}
int meas_app_hst_sending(int) { return 1; }
