// CAN I/O start-up: the four configuration tables, the choice of their source and the
// filling from the calibration parameters (read at the data page, so online changes
// take effect at the next start only).
#include <cstdlib>

#include "modules/apal/can.h"
#include "modules/canio/canio.h"
#include "modules/ryncom/meas_man.h"
#include "modules/syslog/syslog.h"
#include "modules/util/util.h"
#include "platform/rtos/rtos.h"

// Holds the CAN I/O configuration and decides how it is filled. can_wox_ini frees the tables, then
// either copies the data page into them and starts input and output in the caller's context, or,
// from CfgMat_CanVersion 5 on, spawns a task that waits for the cfg: drive, parses CAN.xml and
// starts both there. Each table has to be filled before the matching init call. Every path, failed
// ones included, ends with meas_man_CanIO_initialized.
CanInMailBox_t CanInMailBoxConf[CANIN_MAILBOXES];
CanInSignal_t CanInSignalConf[CANIN_SIGNALS];
CanOutIntf_t CanOutIntfConf[CANOUT_INTERFACES];
CanOutMailBox_t CanOutMailBoxConf[CANOUT_MAILBOXES];
CanOutSignal_t CanOutSignalConf[CANOUT_SIGNALS];

int32_t canio_truncS32(float f) {
  // Values outside s32 (and NaN) would be undefined in a plain conversion.
  if (!(f == f)) return 0;
  // As a float this literal is 2147483648, so the largest value that reaches the cast is
  // 2147483520, which fits. The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (f >= 2147483647.0f) return INT32_MAX;
  if (f <= -2147483648.0f) return INT32_MIN;
  return (int32_t)f;
}

void CanIn_initConfig(void) {
  // The free interface is also the mark by which parseCanIn notices a mailbox index used twice, so
  // this reset has to come before a parse.
  for (CanInMailBox_t& m : CanInMailBoxConf) m = CanInMailBox_t{CANIO_FREE_INTF, CANIO_FREE_ID, 0};
  for (CanInSignal_t& s : CanInSignalConf) {
    s = CanInSignal_t{};
    s.msgIdx = CANIO_FREE_IDX;
    s.timeoutMs = CANIN_NO_TIMEOUT;
  }
}

void CanOut_initConfig(void) {
  for (CanOutIntf_t& i : CanOutIntfConf) i = CanOutIntf_t{};
  for (CanOutMailBox_t& m : CanOutMailBoxConf) {
    m = CanOutMailBox_t{};
    m.intf = CANIO_FREE_INTF;
    m.canId = CANIO_FREE_ID;
  }
  for (CanOutSignal_t& s : CanOutSignalConf) {
    s = CanOutSignal_t{};
    // A zeroed msgIdx would name mailbox 0; CanOut_init passes over an entry as unused only when
    // it holds the free index.
    s.msgIdx = CANIO_FREE_IDX;
  }
}

void CanIn_CfgMat_configure(void) {
  const seram_dataPage_t& c = seramDataPage;
  for (int i = 0; i < CANIN_MAILBOXES; i++) {
    // Only intf and canId come from the data page; the third member keeps the 0 that
    // CanIn_initConfig gave it.
    CanInMailBoxConf[i].intf = c.CfgMat_CanIn_Mb_CanIntf[i];
    CanInMailBoxConf[i].canId = c.CfgMat_CanIn_Mb_CanID[i];
  }
  for (int i = 0; i < CANIN_SIGNALS; i++) {
    CanInSignal_t& s = CanInSignalConf[i];
    // fmt packs bits 0-5 length, bit 6 signed, bit 7 float, bit 8 byte order. 0x150 means 16 bits,
    // signed, big-endian.
    uint16_t fmt = c.CfgMat_CanIn_Ch_data_format[i];
    s.msgIdx = c.CfgMat_CanIn_Ch_MsgInd[i];
    s.startBit = c.CfgMat_CanIn_Ch_data_pos[i] & 0x3Fu;
    s.bitLen = fmt & 0x3Fu;
    s.bigEndian = (fmt >> 8) & 1u;
    // The float bit wins over the signed bit. The codes are 0 signed, 1 unsigned, 2 float, the
    // same as parseCanIn writes.
    s.outType = (fmt & 0x80u) ? 2u : (fmt & 0x40u) ? 0u : 1u;
    s.rzType = c.CfgMat_CanIn_Ch_RZ_type[i];
    s.rzValue = c.CfgMat_CanIn_Ch_RZ_value[i];
    s.timeoutMs = c.CfgMat_CanIn_Ch_timeout_ms[i];
    s.timeoutValue = c.CfgMat_CanIn_Ch_timeout_value[i];
  }
}

void CanOut_CfgMat_configure(void) {
  const seram_dataPage_t& c = seramDataPage;
  for (int i = 0; i < CANOUT_INTERFACES; i++) {
    CanOutIntfConf[i].rateLimit = c.CanOut_rate_limit[i];
    CanOutIntfConf[i].startDelay = c.CanOut_startdelay[i];
  }
  const float* coef[6] = {c.CfgMat_CanOut_Mb_Event_quant_a, c.CfgMat_CanOut_Mb_Event_quant_b,
                          c.CfgMat_CanOut_Mb_Event_quant_c, c.CfgMat_CanOut_Mb_Event_quant_d,
                          c.CfgMat_CanOut_Mb_Event_quant_e, c.CfgMat_CanOut_Mb_Event_quant_f};
  for (int i = 0; i < CANOUT_MAILBOXES; i++) {
    CanOutMailBox_t& m = CanOutMailBoxConf[i];
    m.intf = c.CfgMat_CanOut_Mb_CanIntf[i];
    m.canId = c.CfgMat_CanOut_Mb_CanID[i];
    m.dlc = c.CfgMat_CanOut_Mb_CanDlc[i];
    m.length = canDLC2length(m.dlc);
    // Mailboxes from this source are classic CAN, so sendBuff sends at most 8 bytes of them
    // whatever the length says.
    m.fd = m.brs = 0;
    m.timeGrid = c.CfgMat_CanOut_Mb_Event[i];
    m.edge = c.CfgMat_CanOut_Mb_Event_edge[i];
    m.reserved = 0;
    m.evAddr = c.CfgMat_CanOut_Mb_Event_address[i];
    m.evMask = c.CfgMat_CanOut_Mb_Event_mask[i];
    m.evDataType = c.CfgMat_CanOut_Mb_Event_data_type[i];
    for (int k = 0; k < 6; k++) m.evCoef[k] = canio_truncS32(coef[k][i]);
  }
  for (int i = 0; i < CANOUT_SIGNALS; i++) {
    CanOutSignal_t& s = CanOutSignalConf[i];
    uint16_t pos = c.CfgMat_CanOut_Ch_data_pos[i];
    uint16_t fmt = c.CfgMat_CanOut_Ch_data_format[i];
    s.msgIdx = c.CfgMat_CanOut_Ch_MsgInd[i];
    s.dataType = c.CfgMat_CanOut_Ch_data_type[i];
    // pos packs the start bit in bits 0-5 and the right shift in bits 6-11: 0x88 gives start bit 8
    // and shift 2.
    s.startBit = (uint16_t)(pos & 0x3Fu);
    s.rightShift = (pos >> 6) & 0x3Fu;
    s.bitLen = fmt & 0x3Fu;
    s.isSigned = (fmt >> 6) & 1u;
    s.isFloat = (fmt >> 7) & 1u;
    s.bigEndian = (fmt >> 8) & 1u;
    s.gwAddr = c.CfgMat_CanOut_Ch_address[i];
    s.mask = c.CfgMat_CanOut_Ch_mask[i];
    s.fact = c.CfgMat_CanOut_Ch_fact[i];
    s.offs = c.CfgMat_CanOut_Ch_offs[i];
    s.rzValue = c.CfgMat_CanOut_Ch_RZ_value[i];
    s.kind = c.CfgMat_CanOut_Ch_RZ_type[i];
    // Address 0 means there is no value to fetch: a plain signal (0) becomes a plain constant (5),
    // a multiplexed one (2) a multiplexed constant (6).
    if (s.gwAddr == 0 && s.kind == 0) s.kind = 5;
    if (s.gwAddr == 0 && s.kind == 2) s.kind = 6;
    if (s.msgIdx >= CANOUT_MAILBOXES) continue;  // free (or naming no mailbox): no mailbox data to copy
    if (s.kind == 3) {
      // Counter limits are stored per mailbox, not per signal, hence the index msgIdx instead of
      // i. The checksum data below works the same way.
      s.cntStart = c.CfgMat_CanOut_Mb_CounterStart[s.msgIdx];
      s.cntEnd = c.CfgMat_CanOut_Mb_CounterEnd[s.msgIdx];
    } else if (s.kind == 4) {
      s.chksumMask = c.CfgMat_CanOut_Mb_ChksumMask[s.msgIdx];
      s.chksumType = c.CfgMat_CanOut_Mb_ChksumType[s.msgIdx];
    }
    // For constants the mask parameter carries the value to send.
    if (s.kind == 5 || s.kind == 6) s.constant = s.mask;
  }
}

// Returns the whole file as a heap buffer that the caller frees, or null when the file does not
// exist.
char* Can_Xml_Load(const char* path) {
  if (!fexist(path)) {
    syslogx(SYSLOG_DEBUG, "can configuration file '%s' not found", path);
    return nullptr;
  }
  return fload(path, nullptr);
}

// The two parts start independently: a failed input is logged and output is still started.
static void canio_start_parts(void) {
  if (CanIn_init() == 1) syslogx(SYSLOG_ERR, "CanIn_man_ini() error");
  if (CanOut_init() == 1) syslogx(SYSLOG_ERR, "CanOut_init() error");
}

void can_wox_init_task(void) {
  bool ready = false;
  // Up to 20 polls with half a second after each failed one, so the task gives up after about 10
  // s.
  for (int i = 0; i < 20 && !ready; i++) {
    ready = driveAvailable("cfg:") == 0;
    if (!ready) taskDelay(sysClkRateGet() / 2);
  }
  if (!ready) {
    syslogx(SYSLOG_ERR, "CanWox_init(): no drive found, no CAN In/Out");
    meas_man_CanIO_initialized();
    return;
  }
  char* text = Can_Xml_Load("cfg:/CAN.xml");
  if (text == nullptr) {
    syslogx(SYSLOG_ERR, "CanWox_init(): cfg:/CAN.xml not found, no CAN In/Out");
  } else {
    // A parse error has already left all tables free: both parts then start
    // unconfigured instead of running half a configuration.
    (void)XmlCanIOParse(text);
    canio_start_parts();
    // The tables hold numbers only and no pointers into the text, so it can go once both parts
    // have started.
    free(text);
  }
  meas_man_CanIO_initialized();
}

static int canio_task_entry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                            _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  can_wox_init_task();
  return 0;
}

// Returns 0 on every path; failures show in the log only. Both tables are freed first because the
// fill functions and the parser do not write every entry or field.
int can_wox_ini(void) {
  CanIn_initConfig();
  CanOut_initConfig();
  if (seramDataPage.CfgMat_CanVersion < 5) {
    CanIn_CfgMat_configure();
    if (CanIn_init() == 1) syslogx(SYSLOG_ERR, "CanIn_man_ini() error");
    CanOut_CfgMat_configure();
    if (CanOut_init() == 1) syslogx(SYSLOG_ERR, "CanOut_init() error");
    meas_man_CanIO_initialized();
    return 0;
  }
  syslogx(SYSLOG_INFO, "can_wox_ini(): starting task for XML");
  // The wait for the drive can last about 10 s, and a task of its own keeps that out of the
  // caller.
  if (taskSpawn("canIOini", 105, VX_FP_TASK, 64 * 1024, canio_task_entry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) ==
      TASK_ID_NULL) {
    syslogx(SYSLOG_ERR, "can_wox_ini(): could not create task for XML");
    meas_man_CanIO_initialized();
  }
  return 0;
}
