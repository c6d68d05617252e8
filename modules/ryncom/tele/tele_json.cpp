// JSON telemetry: see tele_app.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/channels/chan_data.h"
#include "modules/meas/seram.h"
#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "modules/ryncom/bcsocket.h"
#include "modules/ryncom/ryncom_log.h"
#include "modules/ryncom/tele/tele_app.h"
#include "modules/util/checksum.h"
#include "modules/util/json_parse.h"
#include "modules/util/util.h"
#include "platform/rtos/rtos.h"

// Two tasks exchange JSON over UDP. The sender copies the configuration and checksums the settings
// file once, then builds and sends a status object about once a second. The receiver passes each
// accepted datagram to the pair parser, and the known keys end up in seramSignalPage. Outgoing
// text grows through item and append, which leave out what does not fit; incoming values go
// through number and convert, which leave a signal as it was when the text is malformed.
// tele_json_spawn must come after the configuration is in place, because the sender ends at once
// when it finds none started.
#define TJ_L2ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define TJ_L2DBG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

namespace {

std::atomic<bool> spawned{false};
tele_config txCfg;  // the configuration at the sender's start
uint8_t txFlood = 0;

// Appends text to out at *len when it fits with the closing brace; false when not.
bool append(char* out, int size, int* len, const char* text) {
  int n = (int)strlen(text);
  // With size 200 and length 1, a text of 197 characters just fits: the brace goes to index 198
  // and the NUL to 199.
  if (*len + n + 2 > size) return false;  // room for '}' and the NUL
  memcpy(out + *len, text, (size_t)n);
  *len += n;
  out[*len] = '\0';
  return true;
}
void item(char* out, int size, int* len, const char* text) {
  char b[TELE_JSON_TEXT];
  // A length of 1 means only the opening brace is there, so the first item gets no comma. An item
  // cut to 199 characters here cannot enter a 200-byte text, as 1 + 199 + 2 exceeds it.
  snprintf(b, sizeof b, "%s%s", *len > 1 ? "," : "", text);
  append(out, size, len, b);
}

// A decimal or hexadecimal text: true with the value when it holds at least one digit
// and nothing after the number.
bool number(const char* s, int base, unsigned long* out, bool allowSign) {
  // strtoul accepts a sign and wraps negative numbers, so "-5" would come out as a huge value.
  if (!allowSign && (s[0] == '-' || s[0] == '+')) return false;
  // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for one of this call.
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(s, &end, base);
  if (end == s || *end != '\0') return false;
  if (errno == ERANGE) v = allowSign && s[0] == '-' ? 0 : 0xFFFFFFFFul;
  *out = v;
  return true;
}
// Where unsigned long has 64 bits, 4294967296 becomes 4294967295 here instead of being cut to 0.
uint32_t clampU32(unsigned long v) { return v > 0xFFFFFFFFul ? 0xFFFFFFFFu : (uint32_t)v; }

void setU16(uint16_t* sig, const char* v) {
  unsigned long u;
  // Too large a number saturates: "70000" is stored as 65535.
  if (number(v, 10, &u, false)) *sig = (uint16_t)limit_uint(clampU32(u), 0, 65535);
}

void convert(const char* key, const char* v) {
  unsigned long u;
  if (strcmp(key, "plmn") == 0) {
    // mobile country and network code with one character between them
    char* end = nullptr;
    // The digit test comes first because strtoul would also take leading blanks or a sign.
    if (!(v[0] >= '0' && v[0] <= '9')) return;
    unsigned long mcc = strtoul(v, &end, 10);
    // end[1] may be read only once *end is known not to be the NUL. Which character separates the
    // codes does not matter.
    if (*end == '\0' || !(end[1] >= '0' && end[1] <= '9')) return;
    char* end2 = nullptr;
    unsigned long mnc = strtoul(end + 1, &end2, 10);
    if (*end2 != '\0') return;
    // "262-01" gives 262 * 1000 + 1 = 262001.
    seramSignalPage.tele_modem_plmn = (uint32_t)(clampU32(mcc) * 1000u + clampU32(mnc));
  } else if (strcmp(key, "cid") == 0) {
    // The text is hexadecimal, with or without 0x: "1A2B" gives 6699.
    if (number(v, 16, &u, false)) seramSignalPage.tele_modem_cid = clampU32(u);
  } else if (strcmp(key, "band") == 0) {
    if (number(v, 10, &u, false)) seramSignalPage.tele_modem_band = (uint8_t)limit_uint(clampU32(u), 0, 255);
  } else if (strcmp(key, "cpu_load") == 0) {
    char* end = nullptr;
    float f = strtof(v, &end);
    if (end == v || *end != '\0' || !std::isfinite(f)) return;
    // "12.7" gives 25.4 and is stored as 25.
    double d = (double)f * 2.0;  // half-percent steps, truncated
    // a negative value taken as unsigned is above the range
    seramSignalPage.tele_modem_cpuLoad = d <= -1.0 || d >= 255.0 ? 255 : (uint8_t)(int)d;
  } else if (strcmp(key, "ping") == 0) {
    if (number(v, 10, &u, false)) {
      // 12 ms gives 14 / 5 = 2 and 13 ms gives 15 / 5 = 3; from 1273 ms on the result stays at
      // 255. In 64 bits the + 2 cannot wrap.
      int64_t r = ((int64_t)clampU32(u) + 2) / 5;  // 5 ms steps, rounded
      seramSignalPage.tele_modem_ping = (uint8_t)(r > 255 ? 255 : r);
    }
  } else if (strcmp(key, "rsrp") == 0) {
    if (!number(v, 10, &u, true)) return;
    // "-95" arrives with the low 32 bits 0xFFFFFFA1, which read as signed are -95 again; with the
    // offset of 100 the signal becomes 5. The int8 range thus covers -228 to 27.
    int64_t s = (int32_t)(uint32_t)u;  // a negative text wraps in 32 bits
    s += 100;
    seramSignalPage.tele_modem_rsrp = (int8_t)(s < -128 ? -128 : s > 127 ? 127 : s);
  } else if (strcmp(key, "ethernet_in") == 0) {
    setU16(&seramSignalPage.tele_modem_ethIn, v);
  } else if (strcmp(key, "ethernet_out") == 0) {
    setU16(&seramSignalPage.tele_modem_ethOut, v);
  } else if (strcmp(key, "serial_in") == 0) {
    setU16(&seramSignalPage.tele_modem_serIn, v);
  } else if (strcmp(key, "serial_out") == 0) {
    setU16(&seramSignalPage.tele_modem_serOut, v);
  } else if (strcmp(key, "wan_in") == 0) {
    setU16(&seramSignalPage.tele_modem_wanIn, v);
  } else if (strcmp(key, "wan_out") == 0) {
    setU16(&seramSignalPage.tele_modem_wanOut, v);
  }
}

int txEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
            _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return tele_task_JSON_tx();
}
int rxEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
            _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return tele_task_JSON_rx();
}

}  // namespace


int32_t limit_int(int32_t value, int32_t low, int32_t high) { return value < low ? low : value > high ? high : value; }
uint32_t limit_uint(uint32_t value, uint32_t low, uint32_t high) {
  return value < low ? low : value > high ? high : value;
}

int tele_json_build(char* out, int size, const tele_config& cfg, bool haveQfs, uint32_t qfsCrc) {
  // "{}" and its NUL need three bytes; below that nothing is written to out.
  if (size < 3) return 0;
  int len = 0;
  append(out, size, &len, "{");
  char b[TELE_JSON_TEXT];
  double v = 0;
  uint32_t noData = 0;
  if (chan_meas_getValue(cfg.lapDist, &v, &noData)) {
    // + 0.5 toward zero, saturated to the u32 range
    double r = std::isnan(v) ? -1.0 : v + 0.5;
    // The bounds are tested before the cast because converting an out-of-range double to an
    // integer is undefined. 12.5 becomes 13, 12.4 becomes 12, and NaN takes the -1 path to 0.
    uint32_t d = r <= 0 ? 0u : r >= 4294967295.0 ? 4294967295u : (uint32_t)r;
    snprintf(b, sizeof b, "\"lapdist\":%u", (unsigned)d);
    item(out, size, &len, b);
  }
  if (chan_meas_getValue(cfg.gpsLat, &v, &noData)) {
    float f = (float)v;
    // Tested after narrowing, since a large double can turn infinite as a float, and JSON has no
    // number for infinity or NaN.
    if (std::isfinite(f)) {
      snprintf(b, sizeof b, "\"gps_lat\":%.6f", (double)f);
      item(out, size, &len, b);
    }
  }
  if (chan_meas_getValue(cfg.gpsLong, &v, &noData)) {
    float f = (float)v;
    if (std::isfinite(f)) {
      snprintf(b, sizeof b, "\"gps_long\":%.6f", (double)f);
      item(out, size, &len, b);
    }
  }
  if (haveQfs) {
    snprintf(b, sizeof b, "\"qfs_ini_crc\":%u, \"prjcode\":%u, \"sw_id\":%u", (unsigned)qfsCrc, (unsigned)cfg.prjCode,
             (unsigned)cfg.swId);
    item(out, size, &len, b);
  }
  // No size check is needed: append kept these two bytes free with every text it accepted.
  out[len++] = '}';
  out[len] = '\0';
  return len;
}

void tele_json_receive(const char* data, size_t len) {
  // The buffer is static and the parser calls carry no handle, so two calls of this function must
  // not overlap.
  static char text[TELE_JSON_RX_MAX];
  if (len > TELE_JSON_RX_MAX - 1) len = TELE_JSON_RX_MAX - 1;
  memcpy(text, data, len);
  text[len] = '\0';
  json_setBuff(text, (uint32_t)len);
  char key[100], value[100];
  while (json_getNext(key, sizeof key, value, sizeof value)) convert(key, value);
}

void tele_json_spawn(void) {
  // The exchange lets exactly one caller through, even when two arrive together.
  if (spawned.exchange(true)) return;
  if (taskSpawn("r_teleTxJSON", 105, VX_FP_TASK, 65536, txEntry) == TASK_ID_NULL)
    syslogx(TJ_L2ERR, "tele_app_start(): could not start tele_task_JSON_tx");
  if (taskSpawn("r_teleRxJSON", 105, VX_FP_TASK, 65536, rxEntry) == TASK_ID_NULL)
    syslogx(TJ_L2ERR, "tele_app_start(): could not start tele_task_JSON_rx");
}

int tele_task_JSON_tx(void) {
  txCfg = tele_configCopy();
  if (txCfg.started == 0) return 0;
  for (ChanData* c : {txCfg.lapDist, txCfg.gpsLat, txCfg.gpsLong}) chan_meas_setup(c, 3, 7);
  int s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    syslogx(BC2_ERR, "tele_task_JSON(): Create UDP Tx Socket failed");
    return -1;
  }
  if (txCfg.ipAddr == 0) {
    syslogx(BC2_INFO, "tele_task_JSON(): no IpAddress configured, no AUTO-QFS-INI");
    bcSocket_close(s);
    return 0;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(TELE_JSON_TX_PORT);
  to.sin_addr.s_addr = txCfg.ipAddr;
  uint32_t len = 0;
  char* qfs = fload("cfg:/qfs.ini", &len);
  bool haveQfs = qfs != nullptr && len > 0;
  // Computed once before the loop, so a later change of the file does not show in the texts sent.
  uint32_t crc = haveQfs ? crc32_bsd(qfs, len) : 0;
  free(qfs);
  if (haveQfs)
    syslogx(TJ_L2DBG, "tele_task_JSON(): qfs.ini found, checksum : 0x%08x", (unsigned)crc);
  else
    syslogx(TJ_L2DBG, "tele_task_JSON(): NO qfs.ini found!");
  for (;;) {
    char text[TELE_JSON_TEXT];
    int n = tele_json_build(text, sizeof text, txCfg, haveQfs, crc);
    // A length of 2 is the empty object "{}", which is not worth a datagram.
    if (n > 2) {
      ssize_t sent = sendto(s, text, (size_t)n, 0, (const sockaddr*)&to, sizeof to);
      if (sent != n) RYN_FLOOD(txFlood, TJ_L2ERR, "tele_task_JSON: could not send data on udp port Bytes %d", (int)sent);
    }
    // The pause is one second of ticks on top of the time the step itself took.
    taskDelay(sysClkRateGet());
  }
}

int tele_task_JSON_rx(void) {
  int s = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    syslogx(BC2_ERR, "tele_task_JSON_rx: Create UDP Rx Socket failed (tele rx JSON)");
    return -1;
  }
  // No reuse option: a second process must not bind the port and take the datagrams.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(TELE_JSON_RX_PORT);
  a.sin_addr.s_addr = htonl(BC2_ifaddr());
  if (bind(s, (const sockaddr*)&a, sizeof a) != 0) {
    syslogx(BC2_ERR, "tele_task_JSON_rx: Socket bind Rx failed (tele rx JSON), %s", rtosErrnoText(errno));
    bcSocket_close(s);
    return -1;
  }
  // Only the modem named by the setting is heard; "any" hears every sender.
  const char* modem = rtosSetting("tele.modem_address", "any");
  in_addr only{};
  bool any = modem == nullptr || strcmp(modem, "any") == 0 || modem[0] == '\0';
  if (!any && inet_pton(AF_INET, modem, &only) != 1) {
    rtosSettingRefused("ryncom", "tele.modem_address", modem, "a dotted IPv4 address or any", "no modem is heard");
    // No datagram has the broadcast address as its sender, so the comparison below never matches
    // and every datagram is dropped.
    only.s_addr = 0xFFFFFFFFu;
  }
  for (;;) {
    char buf[TELE_JSON_RX_MAX];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
    // Errors and empty datagrams both land here; the shutdown test is the way out of the loop.
    if (n <= 0) {
      if (bcSocket_isShutdown()) return 0;
      continue;
    }
    // Both addresses are in network byte order, so they compare without conversion.
    if (!any && from.sin_addr.s_addr != only.s_addr) continue;
    tele_json_receive(buf, (size_t)n);
  }
}
