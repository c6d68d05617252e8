// XCP slave protocol layer: connection record, command processor, memory access, the
// page model, the calibration store and the master-present supervision.
#include <arpa/inet.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "modules/awm/awm_man.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/rtp/appman.h"
#include "modules/rtp/rtp.h"
#include "modules/xcp/xcp_impl.h"

// Runs the slave side of an XCP session: requests reach xcpCommandProcessor, which sorts them by
// connection state, checks code and length, and lets xcpRunCommand build a positive answer or
// return an error code. Both kinds of answer leave through xcpTxCTO, sent directly or by the
// transmit queue. The handle carries the state these steps share, namely the session status, the
// memory pointer (mta), the page selection and the DAQ mutex. A store request finishes later in a
// callback, and a timer drops the master-present mark when requests stop coming. One of the two
// initialize functions has to run before requests are processed.
xcpHandle_t xcpHandle[1];
uint8_t xcp_pid = 0;
uint32_t xcp_cp_num = 0;
// While this is set, xcpHandleConnect drops CONNECT without an answer, also in the connected
// state. A calibration store sets it and xcpStoreUndo clears it when the store fails; after a
// successful store it stays set, so no session can begin ahead of the restart. Shutdown sets it
// too.
std::atomic<uint8_t> xcp_no_reconnect_flag{0};
std::atomic<uint8_t> xcp_shutdown_now_flag{0};
static uint8_t xcp_comms_reset_is_active = 0;
// Set once creating or arming the timer has failed, and not cleared again in this file: later
// requests make no new attempt to create it.
static uint8_t xcpTimerError = 0;
// One timer serves the module. It is created on first need and keeps the handle of that first
// caller in sival_ptr, which is the handle the timeout works on.
static timer_t xcpMpTimer;
static bool xcpMpTimerExists = false;

// Error-memory entry of a failed calibration store: path "AWM" (the scheduler stays
// stopped), type "Media error".
#define XCP_STORE_FAIL_PATH 491u
#define XCP_STORE_FAIL_TYPE 36u

static void xcpDisconnect(xcpHandle_t* h);

// ------------------------------------------------------------ texts
const char* xcpErrorCodeToString(uint8_t c) {
  switch (c) {
    case 0x00: return "CMD_SYNCH";
    case 0x10: return "CMD_BUSY";
    case 0x11: return "DAQ_ACTIVE";
    case 0x12: return "PGM_ACTIVE";
    case 0x20: return "CMD_UNKNOWN";
    case 0x21: return "CMD_SYNTAX";
    case 0x22: return "OUT_OF_RANGE";
    case 0x23: return "WRITE_PROTECTED";
    case 0x24: return "ACCESS_DENIED";
    case 0x25: return "ACCESS_LOCKED";
    case 0x26: return "PAGE_NOT_VALID";
    case 0x27: return "MODE_NOT_VALID";
    case 0x28: return "SEGMENT_NOT_VALID";
    case 0x29: return "SEQUENCE";
    case 0x2A: return "DAQ_CONFIG";
    case 0x30: return "MEMORY_OVERFLOW";
    case 0x31: return "GENERIC";
    case 0x32: return "VERIFY";
    case 0xFF: return "OK";
    default: return "UNKNOWN";
  }
}

const char* xcpCommandCodeToString(uint8_t c) {
  static const char* const names[56] = {
      "PROGRAM_VERIFY", "PROGRAM_MAX", "PROGRAM_NEXT", "PROGRAM_FORMAT", "PROGRAM_PREPARE",
      "GET_SECTOR_INFO", "GET_PGM_PROCESSOR_INFO", "PROGRAM_RESET", "PROGRAM", "PROGRAM_CLEAR",
      "PROGRAM_START", "ALLOC_ODT_ENTRY", "ALLOC_ODT", "ALLOC_DAQ", "FREE_DAQ", "GET_DAQ_EVENT_INFO",
      "GET_DAQ_LIST_INFO", "GET_DAQ_RESOLUTION_INFO", "GET_DAQ_PROCESSOR_INFO", "READ_DAQ",
      "GET_DAQ_CLOCK", "START_STOP_SYNCH", "START_STOP_DAQ_LIST", "GET_DAQ_LIST_MODE",
      "SET_DAQ_LIST_MODE", "WRITE_DAQ", "SET_DAQ_PTR", "CLEAR_DAQ_LIST", "UNKNOWN", "COPY_CAL_PAGE",
      "GET_SEGMENT_MODE", "SET_SEGMENT_MODE", "GET_PAGE_INFO", "GET_SEGMENT_INFO",
      "GET_PAG_PROCESSOR_INFO", "GET_CAL_PAGE", "SET_CAL_PAGE", "MODIFY_BITS", "SHORT_DOWNLOAD",
      "DOWNLOAD_MAX", "DOWNLOAD_NEXT", "DOWNLOAD", "USER_CMD", "TRANSPORT_LAYER_CMD",
      "BUILD_CHECKSUM", "SHORT_UPLOAD", "UPLOAD", "SET_MTA", "UNLOCK", "GET_SEED", "SET_REQUEST",
      "GET_ID", "GET_COMM_MODE_INFO", "SYNCH", "GET_STATUS", "DISCONNECT"};
  if (c == 0xFF) return "CONNECT";
  if (c < 0xC8) return "UNKNOWN";
  return names[c - 0xC8];
}

// ------------------------------------------------------------ answers
int xcpTxQueue(xcpHandle_t* h, const xcpTxMsg* m, size_t bytes, _Vx_ticks_t timeout) {
  if (h->txq == MSG_Q_ID_NULL) return 0;
  if (h->eth) h->eth->txBusy.fetch_add(1);
  if (msgQSend(h->txq, (const char*)m, bytes, timeout, MSG_PRI_NORMAL) != OK) {
    int e = errno;
    if (h->eth) h->eth->txBusy.fetch_sub(1);
    errno = e;
    return 0;
  }
  return 1;
}

// An answer (CTO) goes out at once from the task that made it when the send task has
// nothing queued (one wake-up less per command); otherwise it queues behind the rest,
// waiting up to 100 ms for room: a burst of DTOs can fill the queue, and the master
// must not lose the answer to it (answers never come from a raster).
int xcpTxFrame(xcpHandle_t* h, const xcpTxMsg* m, size_t bytes) {
  if (h->txq == MSG_Q_ID_NULL) return 0;
  if (m->kind == XCP_TX_CTO && xcpEthSendNow(h, m)) return 1;
  if (!xcpTxQueue(h, m, bytes, m->kind == XCP_TX_CTO ? kXcpCommandPathWait : NO_WAIT)) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpTxFrame(): msgQSend() error: %s", rtosErrnoText(errno));
    return 0;
  }
  return 1;
}

// Wraps one packet in a message and passes it on. The length is not checked here, so len must fit
// m.packet. The whole structure is queued whatever the length, with the unused tail zeroed by the
// initialiser.
void xcpTxCTO(xcpHandle_t* h, const uint8_t* pkt, uint32_t len) {
  xcpTxMsg m{};
  m.kind = XCP_TX_CTO;
  m.length = len;
  memcpy(m.packet, pkt, len);
  xcpTxFrame(h, &m, sizeof m);
}

void xcpTxCTOErr(xcpHandle_t* h, uint8_t cmd, uint8_t err) {
  uint8_t p[2] = {0xFE, err};
  xcpTxCTO(h, p, 2);
  SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "XCP Command %s: Error %s", xcpCommandCodeToString(cmd),
                xcpErrorCodeToString(err));
}

static inline uint16_t rd16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
// Assembled byte by byte, so p needs no alignment and the host byte order does not matter: 78 56
// 34 12 gives 0x12345678. The casts come before the shifts because a byte of 0x80 or more,
// promoted to a signed int, would reach the sign bit when shifted by 24.
static inline uint32_t rd32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void wr16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static inline void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// ------------------------------------------------------------ master-present supervision
static void xcpMasterPresentTimeout(union sigval sv) {
  xcpHandle_t* h = (xcpHandle_t*)sv.sival_ptr;
  h->masterPresent = 0;
  if (xcp_comms_reset_is_active == 1) {
    syslogx(XCP_L2(SYSLOG_NOTICE), "XCP: Force Disconnect");
    xcpDisconnect(h);
  }
  syslogx(XCP_L2(SYSLOG_WARNING), "XCP: TIMEOUT on instance number %d", (int)h->instance);
}

// Marks the master as present and restarts the countdown; xcpStateConnected calls it after a
// listed command, even one refused with an error. CONNECT from the idle state does not arm the
// timer, so supervision begins with the first command after it. Handles without paging are not
// supervised.
static void xcpMasterPresentStartTimer(xcpHandle_t* h) {
  if (!h->hasPaging) return;
  if (xcpTimerError) {
    syslogx(XCP_L2(SYSLOG_ERR), "XCP: timer error: master present will not be released");
    h->masterPresent = 1;
    return;
  }
  if (!xcpMpTimerExists) {
    struct sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = xcpMasterPresentTimeout;
    ev.sigev_value.sival_ptr = h;
    if (rtosFailPoint("xcp.timer") || timer_create(CLOCK_MONOTONIC, &ev, &xcpMpTimer) != 0) {
      syslogx(XCP_L2(SYSLOG_ERR), "XCP: timer_create failed! errno %x", (unsigned)errno);
      xcpTimerError = 1;
      return;
    }
    xcpMpTimerExists = true;
    syslogx(XCP_L2(SYSLOG_INFO), "XCP: master present timeout timer setup done");
  }
  // The interval stays zero, which makes this a one-shot timer. Setting it again replaces the time
  // left: with mpTimeout at 4, a command arriving after 3 seconds moves the expiry to 4 seconds
  // from that command.
  struct itimerspec it{};
  it.it_value.tv_sec = h->mpTimeout;
  if (timer_settime(xcpMpTimer, 0, &it, nullptr) != 0) {
    syslogx(XCP_L2(SYSLOG_ERR), "XCP: timer_settime failed! errno %x", (unsigned)errno);
    timer_delete(xcpMpTimer);
    xcpMpTimerExists = false;
    xcpTimerError = 1;
    return;
  }
  h->masterPresent = 1;
}

static void xcpMasterPresentClearTimer(xcpHandle_t* h) {
  if (xcpMpTimerExists) {
    // An all-zero it_value disarms a POSIX timer, so the timer object stays and can be armed again
    // without a new timer_create.
    struct itimerspec it{};
    if (timer_settime(xcpMpTimer, 0, &it, nullptr) != 0) syslogx(XCP_L2(SYSLOG_ERR), "XCP: timer_cancel failed!");
  }
  h->masterPresent = 0;
}

uint8_t xcpMasterPresent(void) { return xcpHandle[0].masterPresent; }

// Returns 3 for an instance that is not in service, which covers every instance until
// initialization has raised xcp_cp_num. Otherwise it is the state from the handle: 0 idle, 2
// connected.
uint32_t xcpConnectionGetState(uint32_t instance) {
  return instance >= xcp_cp_num ? 3u : xcpHandle[instance].state.load();
}

void xcp_activate_xcp_comms_reset(uint8_t on, uint8_t* flag) {
  xcp_comms_reset_is_active = on == 1 ? 1 : 0;
  if (flag) *flag = xcp_comms_reset_is_active;
}

// ------------------------------------------------------------ connection
void xcpProtocolReset(xcpHandle_t* h) {
  bool locked = semTake(h->daqMutex, WAIT_FOREVER) == OK;
  if (!locked) SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpProtocolReset: could not take daq semaphore (%s)", rtosErrnoText(errno));
  h->state = 0;
  h->sessionStatus = 0;
  h->allocStep = 0;
  if (locked && semGive(h->daqMutex) != OK)
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpProtocolReset: could not give daq semaphore (%s)", rtosErrnoText(errno));
}

static void xcpConnect(xcpHandle_t* h) {
  h->state = 2;
  xcpEthAcceptMaster(h);
  xcpEthReset(h);
  xcpMasterPresentClearTimer(h);
  syslogx(XCP_L2(SYSLOG_INFO), "XCP: CONNECTED");
}

static void xcpDisconnect(xcpHandle_t* h) {
  xcpProtocolReset(h);
  xcpMasterPresentClearTimer(h);
  xcpFreeDAQ(h);
  syslogx(XCP_L2(SYSLOG_INFO), "XCP: DISCONNECTED");
}

// Handles CONNECT in either state; false when it is dropped without an answer.
static bool xcpHandleConnect(xcpHandle_t* h, const uint8_t* pkt, uint32_t len) {
  // The length is tested here because the idle state hands CONNECT over without the minimum-length
  // check that xcpStateConnected has, and pkt[1] is read next.
  if (xcp_no_reconnect_flag || len < 2) return false;
  if (pkt[1] != 0) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "XCP Connect: User defined mode not supported");
    return false;
  }
  xcpConnect(h);
  uint8_t a[8] = {0xFF, h->resource, h->commModeBasic, (uint8_t)XCP_MAX_CTO, (uint8_t)XCP_MAX_DTO, 0x00, 0x01, 0x01};
  xcpTxCTO(h, a, 8);
  return true;
}

// ------------------------------------------------------------ addresses and memory
uint8_t xcpValidateMTA_Address(uint8_t ext, uint32_t addr) {
  if (ext != 0) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR),
                  "xcpValidateMTA_Address(): Address-Extension not supported: address_extension: 0x%x, virtual address (with PID): 0x%x",
                  ext, addr);
    return XCP_ERR_OUT_OF_RANGE;
  }
  if ((addr >> 24) != xcp_pid) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpValidateMTA_Address(): PID not valid: 0x%x, virtual address (with PID): 0x%x",
                  addr >> 24, addr);
    return XCP_ERR_OUT_OF_RANGE;
  }
  return XCP_OK;
}

// Bits 23..0; inside the segment moved onto the page selected for the ECU.
static uint32_t xcpAddressConv(xcpHandle_t* h, uint32_t addr) {
  uint32_t a = addr & 0xFFFFFFu;
  const XCP_SEGMENT& s = h->seg;
  if (a >= s.base && a < s.base + s.length) a = a - s.base + s.pages[s.ecuPage & 1].virtStart;
  return a;
}

// Copies n bytes and moves the pointer on, so that successive UPLOADs continue where the last one
// ended: 0x10 bytes from 0x1000 leave it at 0x1010. With a diagnostic buffer selected, m->addr is
// an offset into that buffer, not a memory address. The download buffer cannot be read. On an
// error the pointer stays put.
static uint8_t xcpReadMem(xcpMta* m, uint32_t n, uint8_t* dst) {
  if (m->buf == DIAG_POS_UPLOAD) {
    if (!diagService_addrInUplBuf(m->addr, n)) return XCP_ERR_ACCESS_LOCKED;
    memcpy(dst, diagUploadBuffer + m->addr, n);
  } else if (m->buf == DIAG_POS_DOWNLOAD) {
    return XCP_ERR_ACCESS_LOCKED;
  } else if (!seramReadMemory(dst, m->addr, n)) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR),
                  "xcpReadMem(): address locked error returned by seramReadMemory(): 'to' address: 0x%x, 'from' address: 0x%x, size: 0x%x",
                  0u, m->addr, n);
    return XCP_ERR_ACCESS_LOCKED;
  }
  m->addr += n;
  return XCP_OK;
}

// The counterpart of xcpReadMem with the buffer roles exchanged: the download buffer takes writes
// and the upload buffer refuses them. Here too the pointer moves after a successful access and not
// otherwise, so a refused block can be sent again to the same place.
static uint8_t xcpWriteMem(xcpMta* m, uint32_t n, const uint8_t* src) {
  if (m->buf == DIAG_POS_DOWNLOAD) {
    if (!diagService_addrInDwnBuf(m->addr, n)) return XCP_ERR_ACCESS_DENIED;
    memcpy(diagDownloadBuffer + m->addr, src, n);
  } else if (m->buf == DIAG_POS_UPLOAD) {
    return XCP_ERR_ACCESS_DENIED;
  } else if (!seramDownload(m->addr, src, n)) {
    return XCP_ERR_ACCESS_DENIED;
  }
  m->addr += n;
  return XCP_OK;
}

// ------------------------------------------------------------ pages
static void xcpBuildPageModel(xcpHandle_t* h) {
  XCP_SEGMENT& s = h->seg;
  s.number = 0;
  s.maxPages = 2;
  s.ecuPage = 0;
  s.xcpPage = 0;
  s.mode = 0;
  s.addrExt = 0;
  s.base = seramGetVirtualRefpageAddr();
  s.length = seramGetRefpageSize();
  s.pages[0] = {0, 0x0A, 0, seramGetVirtualRefpageAddr(), seramGetRefpageSize()};
  s.pages[1] = {1, 0x2A, 0, seramGetVirtualWorkpageAddr(), seramGetWorkpageSize()};
}

// Bit 0 of mode selects the page for the ECU, bit 1 the page for XCP; both may be set together.
// Address conversion follows ecuPage, so bit 1 alone changes what GET_CAL_PAGE reports for mode 2
// but not where accesses land. The page must be 0 or 1, which the callers ensure.
static void xcpSetCalPage(xcpHandle_t* h, uint8_t mode, uint8_t page) {
  XCP_SEGMENT& s = h->seg;
  if (mode & 0x01) {
    uint32_t v = s.pages[page].virtStart;
    if (seramVirtualAddrIsRefpage(v))
      seramSetRefpageActive();
    else if (seramVirtualAddrIsWorkpage(v))
      seramSetWorkpageActive();
    s.ecuPage = page;
  }
  if (mode & 0x02) s.xcpPage = page;
}

static uint8_t xcpCopyCalPage(xcpHandle_t* h, uint8_t srcPage, uint8_t dstPage) {
  const XCP_PAGE& src = h->seg.pages[srcPage];
  const XCP_PAGE& dst = h->seg.pages[dstPage];
  if (!seramCopyPage(dst.virtStart, src.virtStart, src.size)) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR),
                  "xcpCopyCalPage(): seramCopyPage returned FALSE: address from 0x%x, address to: 0x%x size: 0x%x",
                  src.virtStart, dst.virtStart, src.size);
    return XCP_ERR_ACCESS_DENIED;
  }
  return XCP_OK;
}

// ------------------------------------------------------------ calibration store
// A store that did not happen: the session may go on and the master may retry. The
// vehicle-function scheduler was stopped before the copy and stays stopped.
static void xcpStoreUndo(xcpHandle_t* h, const char* why) {
  h->sessionStatus &= (uint8_t)~0x01u;
  xcp_no_reconnect_flag = 0;
  error_mgr_set(XCP_STORE_FAIL_PATH, XCP_STORE_FAIL_TYPE, 0);
  syslogx(XCP_L2(SYSLOG_ERR), "XCP: calibration store failed (%s); vehicle functions stay stopped until a store or reset_wox",
          why);
}

// The master learns the outcome of an accepted store from an event packet: EV_STORE_CAL
// when the image is written (the session then ends with the restart), or the user event
// "STORE_CAL FAILED" when the store call failed (the session goes on).
static void xcpStoreCalReqCallback(int status, void* arg) {
  xcpHandle_t* h = (xcpHandle_t*)arg;
  syslogx(XCP_L2(SYSLOG_INFO), "xcpStoreCalReqCallback called, result is 0x%08x", (unsigned)status);
  if (status != 0) {
    xcpStoreUndo(h, "store call");
    static const uint8_t failed[] = {0xFD, XCP_EV_USER, 'S', 'T', 'O', 'R', 'E', '_', 'C',
                                     'A',  'L',         ' ', 'F', 'A', 'I', 'L', 'E', 'D'};
    xcpTxCTO(h, failed, sizeof failed);
    return;
  }
  h->sessionStatus &= (uint8_t)~0x01u;
  const uint8_t stored[2] = {0xFD, XCP_EV_STORE_CAL};
  xcpTxCTO(h, stored, 2);
  // Waits one second's worth of clock ticks between handing over the event and starting the
  // postrun, giving the event time to go out first.
  taskDelay(sysClkRateGet());
  startPostrun();
}

// Starts a store and returns before the flash is written; XCP_OK means accepted, and
// xcpStoreCalReqCallback brings the outcome. Bit 0 of the segment mode must have been set with
// SET_SEGMENT_MODE, and this is checked before anything is stopped. The work page is copied onto
// the reference page first, because the flash image is made from the reference page.
static uint8_t xcpStoreCalReq(xcpHandle_t* h) {
  if (!(h->seg.mode & 0x01)) return XCP_ERR_OUT_OF_RANGE;
  awm_man_stop();
  // The busy bit and the reconnect lock are set before the store is started, since its callback
  // clears the bit and may run at any time after that. A second SET_REQUEST gets CMD_BUSY while
  // the bit is set.
  h->sessionStatus |= 0x01;
  xcp_no_reconnect_flag = 1;
  uint8_t r = xcpCopyCalPage(h, 1, 0);
  if (r != XCP_OK) {
    xcpStoreUndo(h, "page copy");
    return r;
  }
  if (!seramCopyRefToFlashpage(xcpStoreCalReqCallback, h)) {
    xcpStoreUndo(h, "store task");
    return XCP_ERR_GENERIC;
  }
  return XCP_OK;
}

// ------------------------------------------------------------ command table
// Shortest request of each command (its fixed fields); shorter ones are CMD_SYNTAX.
static uint8_t xcpMinLength(uint8_t cmd) {
  switch (cmd) {
    case 0xFF: case 0xFA: case 0xF5: case 0xF0: case 0xDD: return 2;
    case 0xEA: case 0xE6: case 0xE5: return 3;
    case 0xF9: case 0xF1: case 0xEB: case 0xE8: case 0xE7: case 0xDE: case 0xD8: case 0xD7: case 0xD5: return 4;
    case 0xE4: case 0xD4: return 5;
    case 0xE2: case 0xD3: return 6;
    case 0xF6: case 0xF4: case 0xF3: case 0xED: case 0xE1: case 0xE0: return 8;
    default: return 1;
  }
}

static bool xcpIsListed(uint8_t c) {
  switch (c) {
    case 0xFF: case 0xFE: case 0xFD: case 0xFC: case 0xFB: case 0xFA: case 0xF9: case 0xF6: case 0xF5:
    case 0xF4: case 0xF3: case 0xF1: case 0xF0: case 0xED: case 0xEB: case 0xEA: case 0xE9: case 0xE8:
    case 0xE7: case 0xE6: case 0xE5: case 0xE4: case 0xE2: case 0xE1: case 0xE0: case 0xDE: case 0xDD:
    case 0xDC: case 0xDA: case 0xD9: case 0xD8: case 0xD7: case 0xD6: case 0xD5: case 0xD4: case 0xD3:
      return true;
    default:
      return false;
  }
}

static std::string xcpWebAddress(void) { return rtosSetting("xcp.web_address", "https://www.nuvik.example"); }

// One command in the connected state: positive answer into a, or an error code.
static uint8_t xcpRunCommand(xcpHandle_t* h, const uint8_t* p, uint32_t len, uint8_t* a, uint32_t* al) {
  uint8_t cmd = p[0];
  a[0] = 0xFF;
  *al = 1;
  XCP_SEGMENT& s = h->seg;
  switch (cmd) {
    case 0xFE:  // DISCONNECT: answered before the reset
      return XCP_OK;
    case 0xFD:  // GET_STATUS
      a[1] = h->sessionStatus;
      a[2] = 0;
      a[3] = 0;
      wr16(a + 4, h->sessionConfigId);
      *al = 6;
      return XCP_OK;
    case 0xFC:
      return XCP_ERR_CMD_SYNCH;
    case 0xFB:  // GET_COMM_MODE_INFO
      memset(a + 1, 0, 6);
      a[2] = h->commModeOptional;
      a[7] = 0x10;
      *al = 8;
      return XCP_OK;
    case 0xFA: {  // GET_ID
      std::string text;
      switch (p[1]) {
        case 0: text = "WOX"; break;
        case 1: text = seramGetEPKPtr() ? seramGetEPKPtr() : ""; break;
        case 2: case 4: break;
        case 3: text = xcpWebAddress(); break;
        default: return XCP_ERR_OUT_OF_RANGE;
      }
      // The text follows 8 header bytes and is cut so that the answer stays within XCP_MAX_CTO.
      // For type 0 the three letters give a length field of 3 and an answer of 11 bytes. Types 2
      // and 4 are answered positively with length 0.
      if (text.size() > XCP_MAX_CTO - 8) text.resize(XCP_MAX_CTO - 8);
      a[1] = 1;
      a[2] = 0;
      a[3] = 0;
      wr32(a + 4, (uint32_t)text.size());
      memcpy(a + 8, text.data(), text.size());
      *al = 8 + (uint32_t)text.size();
      return XCP_OK;
    }
    case 0xF9:  // SET_REQUEST
      if (p[1] != 0x01) return XCP_ERR_OUT_OF_RANGE;
      if (h->sessionStatus & 0x01) return XCP_ERR_CMD_BUSY;
      h->sessionConfigId = rd16(p + 2);
      return xcpStoreCalReq(h);
    case 0xF6: {  // SET_MTA
      uint32_t addr = rd32(p + 4);
      uint8_t r = xcpValidateMTA_Address(p[3], addr);
      if (r != XCP_OK) return r;
      h->mta = {DIAG_POS_NONE, xcpAddressConv(h, addr)};
      return XCP_OK;
    }
    case 0xF5: {  // UPLOAD
      uint8_t n = p[1];
      // One byte of the answer is the 0xFF, so 254 data bytes make a packet of 255.
      if (n > 254) return XCP_ERR_OUT_OF_RANGE;
      uint8_t r = xcpReadMem(&h->mta, n, a + 1);
      if (r != XCP_OK) return r;
      *al = 1u + n;
      return XCP_OK;
    }
    case 0xF4: {  // SHORT_UPLOAD
      uint8_t n = p[1];
      uint32_t addr = rd32(p + 4);
      uint8_t r = xcpValidateMTA_Address(p[3], addr);
      if (r != XCP_OK) return r;
      if (n >= 255) {
        SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpShortUpload(): size out of range of CTO: size: 0x%x, MAX_CTO: 0x%x", n, 255u);
        return XCP_ERR_OUT_OF_RANGE;
      }
      xcpMta m = {DIAG_POS_NONE, xcpAddressConv(h, addr)};
      r = xcpReadMem(&m, n, a + 1);
      if (r != XCP_OK) return r;
      // The session pointer takes over the advanced position only after a successful read, so a
      // failed SHORT_UPLOAD leaves an earlier SET_MTA in force.
      h->mta = m;
      *al = 1u + n;
      return XCP_OK;
    }
    case 0xF3: {  // BUILD_CHECKSUM
      uint32_t size = rd32(p + 4);
      // The sum is tested for wrap-around in 32 bits: address 0x1000 with size 0xFFFFF000 gives 0,
      // which is below 0x1000 and is refused. A pointer into a diagnostic buffer is refused as
      // well, because its addr is merely an offset.
      if (h->mta.buf != DIAG_POS_NONE || size == 0 || h->mta.addr + size < h->mta.addr ||
          !seramVirtualAddrRangeIsReadAccessAllowed(h->mta.addr, size))
        return XCP_ERR_OUT_OF_RANGE;
      uint16_t crc = seramBuildChksum(h->mta.addr, size);
      h->mta.addr += size;
      a[1] = 0x08;
      a[2] = 0;
      a[3] = 0;
      wr32(a + 4, crc);
      *al = 8;
      return XCP_OK;
    }
    case 0xF1: {  // USER_CMD
      if (p[1] != 0x20) {
        SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpStateConnected(): diagService() sub_command %#x not supported", p[1]);
        return XCP_ERR_CMD_SYNTAX;
      }
      uint16_t id = rd16(p + 2);
      diagBufPos_t up = DIAG_POS_NONE, dn = DIAG_POS_NONE;
      uint8_t length = 0, second = 0;
      if (diagService(id, p + 4, len - 4, &up, &length, &second, &dn) != 0) {
        SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "xcpStateConnected(): diagService() with serviceNumber %#x returned an error", id);
        return XCP_ERR_CMD_SYNTAX;
      }
      // Points mta at the start of the buffer the service named, so following UPLOAD or DOWNLOAD
      // commands move its data. If the service names both, the download buffer wins.
      h->mta = {dn != DIAG_POS_NONE ? dn : up, 0};
      a[1] = length;
      a[2] = second;
      *al = 3;
      return XCP_OK;
    }
    case 0xF0: {  // DOWNLOAD
      if (!h->hasPaging) return XCP_ERR_GENERIC;
      uint8_t n = p[1];
      if (n > 253) return XCP_ERR_OUT_OF_RANGE;
      // The declared count must be covered by the bytes received: n = 5 in a 6-byte request is
      // refused, since 4 data bytes follow the header.
      if (n > len - 2) return XCP_ERR_CMD_SYNTAX;
      return xcpWriteMem(&h->mta, n, p + 2);
    }
    case 0xED: {  // SHORT_DOWNLOAD
      if (!h->hasPaging) return XCP_ERR_GENERIC;
      uint8_t n = p[1];
      uint32_t addr = rd32(p + 4);
      uint8_t r = xcpValidateMTA_Address(p[3], addr);
      if (r != XCP_OK) return r;
      // With 8 header bytes, 247 data bytes fill a packet of 255.
      if (n > 247) return XCP_ERR_OUT_OF_RANGE;
      if (n > len - 8) return XCP_ERR_CMD_SYNTAX;
      xcpMta m = {DIAG_POS_NONE, xcpAddressConv(h, addr)};
      r = xcpWriteMem(&m, n, p + 8);
      if (r == XCP_OK) h->mta = m;
      return r;
    }
    case 0xEB:  // SET_CAL_PAGE
      if (!h->hasPaging) return XCP_ERR_GENERIC;
      if (p[2] != 0) return XCP_ERR_SEGMENT_NOT_VALID;
      if (p[3] > 1) return XCP_ERR_PAGE_NOT_VALID;
      xcpSetCalPage(h, p[1], p[3]);
      return XCP_OK;
    case 0xEA:  // GET_CAL_PAGE
      if (!h->hasPaging) return XCP_ERR_GENERIC;
      if (p[2] != 0) return XCP_ERR_SEGMENT_NOT_VALID;
      if (p[1] != 1 && p[1] != 2) return XCP_ERR_MODE_NOT_VALID;
      a[1] = 0;
      a[2] = 0;
      a[3] = p[1] == 1 ? s.ecuPage : s.xcpPage;
      *al = 4;
      return XCP_OK;
    case 0xE9:  // GET_PAG_PROCESSOR_INFO
      a[1] = 1;
      a[2] = 1;
      *al = 3;
      return XCP_OK;
    case 0xE8:  // GET_SEGMENT_INFO
      if (p[2] != 0) return XCP_ERR_SEGMENT_NOT_VALID;
      if (p[1] == 0) {
        a[1] = a[2] = a[3] = 0;
        // The PID goes back into the top byte, so the master can use the address in its requests
        // as it is: PID 0x12 and base 0x1000 give 0x12001000. A nonzero p[3] asks for the length
        // instead.
        wr32(a + 4, p[3] == 0 ? (((uint32_t)xcp_pid << 24) | (s.base & 0xFFFFFFu)) : s.length);
        *al = 8;
        return XCP_OK;
      }
      if (p[1] == 1) {
        a[1] = s.maxPages;
        a[2] = s.addrExt;
        a[3] = 0;
        a[4] = 0;
        a[5] = 0;
        *al = 6;
        return XCP_OK;
      }
      return XCP_ERR_OUT_OF_RANGE;
    case 0xE7:  // GET_PAGE_INFO
      if (p[2] != 0) return XCP_ERR_SEGMENT_NOT_VALID;
      if (p[3] > 1) return XCP_ERR_PAGE_NOT_VALID;
      a[1] = 0;
      a[2] = s.pages[p[3]].properties;
      a[3] = 0;
      *al = 4;
      return XCP_OK;
    case 0xE6:  // SET_SEGMENT_MODE
      if (p[2] != 0) return XCP_ERR_SEGMENT_NOT_VALID;
      s.mode = p[1];
      return XCP_OK;
    case 0xE5:  // GET_SEGMENT_MODE
      if (p[2] != 0) return XCP_ERR_SEGMENT_NOT_VALID;
      a[1] = 0;
      a[2] = s.mode;
      *al = 3;
      return XCP_OK;
    case 0xE4:  // COPY_CAL_PAGE
      // Tested first, so a copy onto the reference page is reported as write protected whatever
      // the source. The master reaches that page through a store request, which calls
      // xcpCopyCalPage directly.
      if (p[3] == 0 && p[4] == 0) return XCP_ERR_WRITE_PROTECTED;
      if (p[1] != 0 || p[3] != 0) return XCP_ERR_SEGMENT_NOT_VALID;
      if (p[2] > 1 || p[4] > 1) return XCP_ERR_PAGE_NOT_VALID;
      return xcpCopyCalPage(h, p[2], p[4]);
    default:
      return xcpDaqCommand(h, p, len, a, al);
  }
}

static void xcpStateConnected(xcpHandle_t* h, const uint8_t* p, uint32_t len) {
  uint8_t cmd = p[0];
  if (!xcpIsListed(cmd)) {
    xcpTxCTOErr(h, cmd, XCP_ERR_CMD_UNKNOWN);
    return;
  }
  if (cmd == 0xFF) {
    xcpHandleConnect(h, p, len);
  } else if (len < xcpMinLength(cmd)) {
    xcpTxCTOErr(h, cmd, XCP_ERR_CMD_SYNTAX);
  } else {
    uint8_t a[XCP_MAX_CTO + 1];
    uint32_t al = 1;
    uint8_t r = xcpRunCommand(h, p, len, a, &al);
    if (r == XCP_OK)
      xcpTxCTO(h, a, al);
    else
      xcpTxCTOErr(h, cmd, r);
    if (r != XCP_OK && cmd == 0xE1 && p[1] != 0xFF) SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "XCP WRITE_DAQ: Bit Offset not supported.");
    if (cmd == 0xFE) xcpDisconnect(h);
  }
  xcpMasterPresentStartTimer(h);
}

// Packets are dropped without an answer during shutdown, when empty, and in the idle state unless
// they are CONNECT. A state other than 0 or 2 is brought back to idle, and the packet that found
// it is lost. The result is 0 in every case.
int xcpCommandProcessor(xcpHandle_t* h, const uint8_t* pkt, uint32_t len) {
  if (xcp_shutdown_now_flag || len == 0) return 0;
  uint32_t st = h->state;
  if (st == 0) {
    if (pkt[0] == 0xFF) xcpHandleConnect(h, pkt, len);
  } else if (st == 2) {
    xcpStateConnected(h, pkt, len);
  } else {
    xcpProtocolReset(h);
  }
  return 0;
}

// ------------------------------------------------------------ start and shutdown
int xcpProtocolLayerInit(xcpHandle_t* h, uint32_t instance) {
  h->instance = instance;
  h->daqMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (h->daqMutex == SEM_ID_NULL) {
    syslogx(XCP_L2(SYSLOG_ERR), "xcpDAQMutexInit(): semMCreate request failed for cpNum %d", (int)instance);
    return 1;
  }
  h->resource = instance == 0 ? 0x05 : 0x04;
  h->commModeBasic = 0x80;
  h->commModeOptional = 0;
  h->sessionStatus = 0;
  h->sessionConfigId = 0;
  xcpDaqInitEvents(h);
  h->state = 0;
  xcpProtocolReset(h);
  h->daqCount = 0;
  h->entriesTotal = 0;
  for (auto& d : h->daq) d = nullptr;
  h->mta = {DIAG_POS_NONE, 0};
  h->hasPaging = (h->resource & 0x01) != 0;
  if (h->hasPaging) {
    xcpBuildPageModel(h);
    // Bits 0 and 1 of 0x83 are set, so both the ECU and the XCP side start on page 0, the
    // reference page.
    xcpSetCalPage(h, 0x83, 0);
  }
  h->mpTimeout = 4;
  h->masterPresent = 0;
  h->txq = msgQCreate(XCP_TXQ_MSGS, sizeof(xcpTxMsg), MSG_Q_PRIORITY);
  if (h->txq == MSG_Q_ID_NULL) {
    syslogx(XCP_L2(SYSLOG_ERR), "xcpQueueInit(): Failed to create Queue for cpNum %d", (int)instance);
    return 1;
  }
  return 0;
}

static uint32_t xcpBindAddress(void) {
  const char* s = rtosSetting("xcp.bind_address", "any");
  if (!s || !*s || strcmp(s, "any") == 0) return 0;
  struct in_addr a;
  if (inet_aton(s, &a) == 0) {
    syslogx(XCP_L1(SYSLOG_ERR), "xcpInitialize(): bind address '%s' is not an IPv4 address, using any", s);
    rtosSettingRefused("xcp", "xcp.bind_address", s, "'any' or a dotted IPv4 address", "the default 'any' is used");
    return 0;
  }
  return ntohl(a.s_addr);
}

int xcpInitialize(void) {
  if (rtosFailPoint("xcpInitialize")) return 1;
  xcp_no_reconnect_flag = 0;
  xcp_shutdown_now_flag = 0;
  xcp_pid = AppMan_getPID();
  uint16_t port = AppMan_getXCPPort();
  if (xcpProtocolLayerInit(&xcpHandle[0], 0) != 0) return 1;
  if (xcpEthInit(&xcpHandle[0], xcpBindAddress(), port) != 0) return 1;
  // Raised last, so that the loops over instances and xcpConnectionGetState leave the handle alone
  // until protocol and transport are both up.
  xcp_cp_num = 1;
  return 0;
}

int xcpInitializeNoTransport(void) {
  xcp_no_reconnect_flag = 0;
  xcp_shutdown_now_flag = 0;
  xcp_pid = AppMan_getPID();
  if (xcpProtocolLayerInit(&xcpHandle[0], 0) != 0) return 1;
  // An empty transport record in static storage, so that the code which counts txBusy through
  // h->eth works without xcpEthInit having run.
  static xcpEthRecord rec;
  xcpHandle[0].eth = &rec;
  xcp_cp_num = 1;
  return 0;
}

// Empties the queue without waiting. Each message removed also lowers txBusy, which xcpTxQueue had
// raised; otherwise the count would stay above zero with nothing queued.
void xcpDrainTxQueue(void) {
  xcpTxMsg m;
  while (msgQReceive(xcpHandle[0].txq, (char*)&m, sizeof m, NO_WAIT) > 0) {
    if (xcpHandle[0].eth) xcpHandle[0].eth->txBusy.fetch_sub(1);  // taken as the send task would
  }
}

void xcp_shutdown_now(void) {
  // Both flags go up before the sessions are visited, so that no new request or CONNECT is taken
  // up while the connected masters are told of the end and their measurement is stopped.
  xcp_no_reconnect_flag = 1;
  xcp_shutdown_now_flag = 1;
  for (uint32_t i = 0; i < xcp_cp_num; i++) {
    xcpHandle_t* h = &xcpHandle[i];
    if (h->state != 2) continue;
    uint8_t ev[7] = {0xFD, XCP_EV_SESSION_TERMINATED, 'R', 'E', 'S', 'E', 'T'};
    xcpTxCTO(h, ev, 7);
    xcpStartStopSynch(h, 0);
  }
}

void xcp_100ms(void) {
  for (uint32_t i = 0; i < xcp_cp_num; i++) xcpEth_100ms(&xcpHandle[i]);
}

void xcpSendDAQ(uint8_t channel) {
  for (uint32_t i = 0; i < xcp_cp_num; i++) xcpSendCpDAQ(&xcpHandle[i], channel);
}
