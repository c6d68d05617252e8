// Frame telemetry: see tele_app.h.
#include "modules/ryncom/tele/tele_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "modules/apal/gpio.h"
#include "modules/channels/chan_data.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/raster/raster.h"
#include "modules/ryncom/bcsocket.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/ryncom_log.h"
#include "modules/time/time_sync.h"
#include "modules/util/checksum.h"
#include "modules/util/util.h"
#include "platform/rtos/rtos.h"

#define TELE_L2ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define TELE_L2INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)
#define TELE_ERRPATH_TELEMETRY 483u
#define TELE_ERRTYPE_NOT_CONFIGURED 15u

// Block 0 is the fast block and goes into each frame when it is sent at all. The other blocks take
// turns as the slow block, at most one per frame.
tele_blk_t tele[TELE_BLOCKS];

namespace {

tele_config cfg;                 // copied at start
// Bytes 3 to 5 change with each frame: the length without checksum, 4 plus the fast bytes, and the
// slow number less one.
uint8_t header[6];               // bytes 0 to 2 fixed at start
uint16_t nextSlow = 1;           // next slow block, 1 to 7
uint16_t updateRate = 1000;      // UDP period
sockaddr_in teleAddr;
int sock = -1;
int fd = -1;
std::atomic<bool> installed{false};  // the frame function is set
// Start, stop and a frame exclude each other: a start that copies a new configuration
// never meets a frame built from half of it.
SEM_ID lock = SEM_ID_NULL;
// Statistics between frames.
uint32_t bytesSinceSlow1 = 0;
uint32_t lastFrame = 0, lastSlow1 = 0;
bool haveLastFrame = false, haveLastSlow1 = false;
uint8_t udpFlood = 0, serFlood = 0;

// The static is created once, on the first call, so start, stop and tele_configCopy get the same
// semaphore even before tele_app_ini has run.
SEM_ID theLock() {
  static SEM_ID s = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  return s;
}

void clearSignals() {
  seramSignalPage.telemetry_state = 0;
  seramSignalPage.tele_fastblock_dt = 0;
  seramSignalPage.tele_slowblock_dt = 0;
  seramSignalPage.tele_data_rate = 0;
  seramSignalPage.tele_data_rate_kBit = 0;
  seramSignalPage.telemetry_active = 0;
}

uint32_t valueBytes(const tele_blk_t& b) {
  uint32_t n = 0;
  if (b.recs == nullptr) return 0;
  for (uint16_t i = 0; i < b.count; i++) n += (uint32_t)ChanData::elementSize(b.recs[i].ch->type);
  return n;
}
// The first record's required flag decides for the whole block; the flags of later records are not
// looked at.
bool blockSent(const tele_blk_t& b) { return b.recs != nullptr && b.count > 0 && b.recs[0].required != 0; }

// Appends a block's values at out; returns the bytes written.
uint32_t appendBlock(tele_blk_t& b, uint8_t* out, bool slow) {
  uint32_t n = 0;
  for (uint16_t i = 0; i < b.count; i++) {
    tele_rec_t& r = b.recs[i];
    int size = ChanData::elementSize(r.ch->type);
    uint8_t v[4] = {0, 0, 0, 0};
    int got = r.ch->getNewestBytes(v, size);
    r.valid = (got == size && !r.ch->noData()) ? 1 : 0;
    // A missing value or one from an offline node is sent as zeros of the same size, so the values
    // after it keep their place in the frame. For an offline node, valid can still be 1.
    if (r.valid == 0 || gw_pid_offline(r.pid)) std::memset(v, 0, sizeof v);
    std::memcpy(out + n, v, (size_t)size);
    n += (uint32_t)size;
    // Each record overwrites this byte, so the last record of the block determines it.
    if (slow) header[5] = (uint8_t)(r.slowNo - 1);
  }
  return n;
}

speed_t speedOf(uint32_t baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    // B0 stands for an unsupported rate. The caller must test for it before setting the speed,
    // because termios takes B0 as a request to hang up.
    default: return B0;
  }
}

int teleTaskEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  SEM_ID wait = semCCreate(SEM_Q_FIFO, 0);
  if (wait == SEM_ID_NULL) {
    syslogx(TELE_L2ERR, "tele_task(): creating semaphore failed");
    return -1;
  }
  // The value tele_func returns is the delay before the next call, so each frame sets the time of
  // its successor.
  for (;;) raster_taskDelay(wait, (int32_t)tele_func());
}

}  // namespace

uint16_t tele_crc16(const uint8_t* data, uint32_t length) { return crc16_ccitt_lsb_accu(data, length, 0xFFFF); }

// Spreads one round of all slow blocks over its frames so that the average meets the data rate.
// Each frame costs 12 bytes (10 in front, 2 of checksum) plus the fast values. With 28 fast bytes,
// slow blocks of 20 and 40 bytes and rate 16, f is 40, s is 60 and n is 2: (60 + 80) * 8 / (16 *
// 2) = 35.
uint32_t tele_udpPeriod(const tele_blk_t* blocks, uint32_t dataRate) {
  if (dataRate == 0) return 1000;
  uint64_t f = 12 + valueBytes(blocks[0]);
  uint64_t s = 0, n = 0;
  for (int i = 1; i < TELE_BLOCKS; i++) {
    uint32_t b = valueBytes(blocks[i]);
    s += b;
    if (blocks[i].recs != nullptr && blocks[i].count > 0) n++;
  }
  // Without slow blocks a round is a single frame of fast values; this also keeps the divisor
  // above zero.
  if (n == 0) n = 1;
  // 64 bits: R x n would wrap in 32 bits for large data rates.
  uint64_t p = ((s + n * f) * 8) / ((uint64_t)dataRate * n);
  // The upper limit lets the result fit the 16-bit updateRate.
  return p < 10 ? 10 : (uint32_t)(p > 0xFFFF ? 0xFFFF : p);
}

uint32_t tele_serialPeriod(uint32_t frameLength, uint32_t baud, uint8_t gap) {
  uint32_t chars = baud / 11;
  if (chars == 0) return 1000;  // refused at start; never divide by it
  // Counts 11 bits per character and adds three character times, then the gap and 2. For 100 bytes
  // at 9600 baud with gap 5, chars is 872, 103000 / 872 gives 118, and the period is 125. Fast
  // lines end at the minimum of 40.
  uint32_t p = (frameLength * 1000 + 3000) / chars + gap + 2;
  return p < 40 ? 40 : p;
}

// Only the largest slow block counts, since a frame carries one at most. Fast 100 with slow blocks
// of 20 and 60 gives 170. The two checksum bytes are left out, as in the frame's length byte.
uint32_t tele_maxFrameBytes(const tele_blk_t* blocks) {
  uint32_t slow = 0;
  for (int i = 1; i < TELE_BLOCKS; i++) {
    uint32_t b = blockSent(blocks[i]) ? valueBytes(blocks[i]) : 0;
    if (b > slow) slow = b;
  }
  return 10 + (blockSent(blocks[0]) ? valueBytes(blocks[0]) : 0) + slow;
}

int tele_socketFd(void) { return sock; }
int tele_serialFd(void) { return fd; }
uint8_t tele_running(void) { return installed.load() ? 1 : 0; }

int tele_app_ini(void) {
  // Set before the task exists, because tele_func uses the variable directly. Until a start
  // succeeds, the task just polls at intervals of 1000.
  lock = theLock();
  if (taskSpawn("r_tele", 105, VX_FP_TASK, 65536, teleTaskEntry) == TASK_ID_NULL) {
    syslogx(TELE_L2ERR, "tele_app_ini(): could not start tele_task");
    return 0;
  }
  return 1;
}

// Returns 1 only when frames will be sent. A null set returns before the lock and leaves a running
// telemetry installed; every later failure leaves it switched off. The breaks lead to the one
// semGive at the end.
uint32_t tele_app_start(const tele_cfgset_t* set) {
  lock = theLock();
  seramSignalPage.telemetry_state = 0;
  if (set == nullptr || set->cfg == nullptr) return 0;
  semTake(lock, WAIT_FOREVER);
  installed.store(false);
  // Copied before the checks below, so tele_configCopy shows the new configuration even after a
  // start that returns 0.
  cfg = *set->cfg;
  cfg.started = 1;
  uint32_t result = 0;
  do {
    if (cfg.outputMode == TELE_MODE_UDP) {
      // A socket of an earlier start is used again, so starts never fill the registry.
      if (sock < 0) sock = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
      if (sock < 0) {
        syslogx(BC2_ERR, "tele_app_ini(): Create UDP Tx Socket failed");
        break;
      }
      // The configured address is in network byte order: add_subnet gets it converted, while the
      // socket address takes it as it is. The port is in host order.
      add_subnet(ntohl(cfg.ipAddr));
      std::memset(&teleAddr, 0, sizeof teleAddr);
      teleAddr.sin_family = AF_INET;
      teleAddr.sin_port = htons(cfg.port);
      teleAddr.sin_addr.s_addr = cfg.ipAddr;
    } else if (fd < 0) {
      if (pinConfig_getRS232TeleEnabled()) {
        fd = rtosOpen("/tyCo/0", O_WRONLY);
      } else {
        error_mgr_set(TELE_ERRPATH_TELEMETRY, TELE_ERRTYPE_NOT_CONFIGURED, 0);
        syslogx(TELE_L2INFO, "tele_app_ini(): RS232 not configured");
      }
    }
    if (set->count == 0) break;
    if (set->count != 1) {
      syslogx(BC2_ERR, "Found no configuration for KAVRO telemetry!");
      break;
    }
    // The frame carries its length in one byte, hence the limit of 255. It also keeps the fast
    // part at 245 bytes or less, so header byte 4 fits as well.
    uint32_t bytes = tele_maxFrameBytes(tele);
    if (bytes > 255) {
      syslogx(BC2_ERR, "tele_app_start(): a frame of %u bytes is longer than 255, telemetry not started",
              (unsigned)bytes);
      break;
    }
    // The project code goes out low byte first, unlike the time stamp and checksum, which go out
    // high byte first.
    header[0] = (uint8_t)(cfg.prjCode & 0xFF);
    header[1] = (uint8_t)((cfg.prjCode >> 8) & 0xFF);
    header[2] = cfg.swId;
    bool install = false;
    if (cfg.outputMode == TELE_MODE_UDP) {
      install = true;
    } else if (cfg.baudRate < 11) {
      // The serial period divides by baud / 11.
      syslogx(BC2_ERR, "tele_app_start(): baud rate %u too low for serial telemetry", (unsigned)cfg.baudRate);
      break;
    } else if (fd >= 0) {
      termios t;
      if (tcgetattr(fd, &t) != 0) {
        syslogx(BC2_ERR, "tele_app_ini() could not set OPT_RAW: errno %s", rtosErrnoText(errno));
      } else {
        cfmakeraw(&t);
        if (tcsetattr(fd, TCSANOW, &t) != 0)
          syslogx(BC2_ERR, "tele_app_ini() could not set OPT_RAW: errno %s", rtosErrnoText(errno));
        speed_t sp = speedOf(cfg.baudRate);
        if (sp == B0 || cfsetospeed(&t, sp) != 0 || tcsetattr(fd, TCSANOW, &t) != 0)
          syslogx(BC2_ERR, "tele_app_ini() could not set baudrate: errno %s, %d", rtosErrnoText(errno),
                  (int)cfg.baudRate);
      }
      // Reached even if a terminal setting failed: the failure is logged and frames go out with
      // the settings the line has.
      install = true;
    } else {
      syslogx(BC2_ERR, "Can not open tele_io_stream.");
    }
    if (!install) break;
    updateRate = (uint16_t)tele_udpPeriod(tele, cfg.dataRate);
    nextSlow = 1;
    bytesSinceSlow1 = 0;
    // Forgets the old times so that the first frame does not report the pause since the previous
    // run as an interval.
    haveLastFrame = haveLastSlow1 = false;
    tele_json_spawn();
    // A channel is subscribed once; the same raster again changes nothing.
    if (cfg.trigger != nullptr) chan_meas_setup(cfg.trigger, 3, 3);
    syslogx(BC2_INFO, "Found a valid configuration for KAVRO telemetry.");
    // Comes last, when period, header and counters are ready, because the task acts on this flag.
    installed.store(true);
    result = 1;
  } while (false);
  semGive(lock);
  return result;
}

void tele_app_stop(void) {
  lock = theLock();
  // Cleared before taking the lock, so a task waiting for it finds the flag off. Holding the lock
  // then means no frame is in progress that could write the signals again after they are cleared.
  // Socket and serial port stay open for the next start.
  installed.store(false);
  semTake(lock, WAIT_FOREVER);
  clearSignals();
  semGive(lock);
}

tele_config tele_configCopy(void) {
  semTake(theLock(), WAIT_FOREVER);
  tele_config c = cfg;
  semGive(theLock());
  return c;
}

uint32_t tele_func(void) {
  if (!installed.load()) return 1000;
  semTake(lock, WAIT_FOREVER);
  // Checked again under the lock, since a stop or a failed start may have come in while this call
  // waited.
  uint32_t d = installed.load() ? kavroTele_func() : 1000;
  semGive(lock);
  return d;
}

// Builds and sends one frame and returns the time until the next. The caller must hold the lock,
// because configuration, header and statistics are used without further protection.
uint32_t kavroTele_func(void) {
  if (cfg.started == 0) return 1000;
  if (cfg.trigger != nullptr) {
    double v = 0;
    uint32_t noData = 0;
    // Without a value the previous state stays. Rounding makes 0.4 inactive and 0.5 active.
    if (chan_meas_getValue(cfg.trigger, &v, &noData)) seramSignalPage.telemetry_active = std::lround(v) != 0;
  } else {
    seramSignalPage.telemetry_active = 1;
  }
  if (seramSignalPage.telemetry_active == 0) {
    seramSignalPage.telemetry_state = 6;
    seramSignalPage.tele_fastblock_dt = 0;
    seramSignalPage.tele_slowblock_dt = 0;
    seramSignalPage.tele_data_rate = 0;
    seramSignalPage.tele_data_rate_kBit = 0;
    // A short delay, so that sending starts soon after the trigger switches on.
    return 10;
  }
  if (cfg.outputMode == TELE_MODE_SERIAL_HOLD) {
    if (digital_ioIn(3)) {
      seramSignalPage.telemetry_state = 2;
      return 1000;
    }
    seramSignalPage.telemetry_state = 3;
  } else if (cfg.outputMode == TELE_MODE_UDP) {
    seramSignalPage.telemetry_state = sock >= 0 ? 5 : 4;
  } else {
    seramSignalPage.telemetry_state = 1;
  }
  uint32_t now = time_getTimestamp();
  uint8_t frame[TELE_FRAME_MAX];
  uint32_t fast = 0, slow = 0;
  // Values go in from byte 10 on; the bytes before them are filled later, when the lengths are
  // known.
  if (blockSent(tele[0])) fast = appendBlock(tele[0], frame + 10, false);
  header[4] = (uint8_t)(4 + fast);
  // Slow block: from the stored index upward past empty blocks; past block 7 the index
  // goes back to 1 and the search goes on from there once, so blocks 1 and 3 go out as
  // 1, 3, 3, 1, 3, 3, ... (the index advances by one from where the search started).
  uint16_t slowIndex = nextSlow;
  uint16_t i = slowIndex;
  while (i < TELE_BLOCKS && !blockSent(tele[i])) i++;
  if (i >= TELE_BLOCKS) {
    slowIndex = 1;
    for (i = 1; i < TELE_BLOCKS && !blockSent(tele[i]);) i++;
  }
  header[5] = 0;
  if (i < TELE_BLOCKS) {
    slow = appendBlock(tele[i], frame + 10 + fast, true);
    // Counts on from where the search started, not from the block found: a start at 2 that finds
    // block 3 makes 3 the next start, so block 3 is sent again.
    nextSlow = (uint16_t)(slowIndex + 1 >= TELE_BLOCKS ? 1 : slowIndex + 1);
  } else {
    nextSlow = 1;
  }
  uint32_t len = 10 + fast + slow;  // at most 255, checked at start
  header[3] = (uint8_t)len;
  std::memcpy(frame, header, 6);
  frame[6] = (uint8_t)(now >> 24);
  frame[7] = (uint8_t)(now >> 16);
  frame[8] = (uint8_t)(now >> 8);
  frame[9] = (uint8_t)now;
  // The checksum covers header, time stamp and values, so it has to come after all of them are in
  // place.
  uint16_t crc = tele_crc16(frame, len);
  frame[len] = (uint8_t)(crc >> 8);
  frame[len + 1] = (uint8_t)crc;
  uint32_t total = len + 2;
  if (cfg.outputMode == TELE_MODE_UDP) {
    if (sock >= 0) {
      ssize_t n = sendto(sock, frame, total, 0, (const sockaddr*)&teleAddr, sizeof teleAddr);
      // A failed or short send is only logged; the frame is not repeated.
      if (n != (ssize_t)total) RYN_FLOOD(udpFlood, TELE_L2ERR, "VEXA: could not send data on udp port Bytes %d", (int)n);
    }
  } else if (fd >= 0) {
    ssize_t n = write(fd, frame, total);
    if (n != (ssize_t)total)
      RYN_FLOOD(serFlood, TELE_L2ERR, "VEXA: could not send data on serial port, Bytes %d", (int)n);
  }
  bytesSinceSlow1 += total;
  // Time stamps count 100 us, so dividing by 10 gives milliseconds: 450 ticks are 45.
  if (haveLastFrame) seramSignalPage.tele_fastblock_dt = (uint16_t)((now - lastFrame) / 10);
  lastFrame = now;
  haveLastFrame = true;
  // A search that starts at block 1 marks a new round. The bytes counted since the last mark, this
  // frame included, give the rate.
  if (slowIndex == 1) {
    if (haveLastSlow1) {
      uint32_t dt = (now - lastSlow1) / 10;
      seramSignalPage.tele_slowblock_dt = (uint16_t)dt;
      if (dt != 0) {
        // 300 bytes in 120 ms give 2500 bytes per second here, and 2000 on the next line, which is
        // 20 kbit/s in hundredths.
        seramSignalPage.tele_data_rate = (uint16_t)((uint64_t)bytesSinceSlow1 * 1000 / dt);
        seramSignalPage.tele_data_rate_kBit = (uint16_t)((uint64_t)bytesSinceSlow1 * 800 / dt);
      }
    }
    lastSlow1 = now;
    haveLastSlow1 = true;
    bytesSinceSlow1 = 0;
  }
  // The serial delay follows the size of the frame just sent, so it varies with the slow block;
  // the UDP period is fixed at start.
  if (cfg.outputMode == TELE_MODE_SERIAL || cfg.outputMode == TELE_MODE_SERIAL_HOLD)
    return tele_serialPeriod(total, cfg.baudRate, cfg.extraGap);
  if (cfg.outputMode == TELE_MODE_UDP) return updateRate;
  return 1000;
}
