// Telemetry test piece: see tele_seam.h.
#include "modules/logger/tele_seam.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/channels/chan_data.h"
#include "modules/ryncom/tele/tele_app.h"
#include "modules/syslog/syslog.h"
#include "modules/xml/xml.h"
#include "platform/rtos/rtos.h"

namespace {

#define SEAM_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define SEAM_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

// Set by the first check, whatever comes of it, so a description that is missing or wrong is not
// tried again; tele_seam_stop reads it too.
std::atomic<bool> checked{false};
tele_config cfg;
// Holds a pointer to cfg, so what parse() writes there is what tele_app_start gets.
tele_cfgset_t set{1, &cfg};
// Built once and kept for the life of the process: the block table points into them.
std::vector<std::unique_ptr<ChanData>> chans;
// One list per block number. They grow only while parse() runs; after that their addresses are
// published in the block table and must not move.
std::vector<tele_rec_t> recs[TELE_BLOCKS];

// The callers' loops ignore XML_TOK_NONE and simply ask again, so the scanner is moved on here;
// without that they could stay at the same place.
int nextTok(XmlScan& s, XmlTok_t* tok) {
  s.getTok(tok);
  if (tok->type == XML_TOK_NONE) s.next();
  return tok->type;
}
bool named(const XmlTok_t& t, const char* n) { return t.name != nullptr && strcmp(t.name, n) == 0; }
// Also raised for XML_TOK_ERROR and for a failed scanOverTag, so the text covers malformed input
// as well as a file that is cut short.
[[noreturn]] void eof(const XmlScan& s) { throw XmlError("unexpected end of the description", s); }

// The returned pointer stays valid when chans grows: the vector moves its unique_ptrs, not the
// ChanData objects behind them.
ChanData* channel(XmlScan& s, XmlTok_t* tok) {
  chans.push_back(std::make_unique<ChanData>(&s, tok));
  return chans.back().get();
}

// <block nr="N"> with channel elements; the block's start tag is the current token.
void parseBlock(XmlScan& s, XmlTok_t* tok) {
  // Starts at the first invalid number, so a value that was never filled in fails the range check
  // below instead of passing as block 0.
  uint32_t nr = TELE_BLOCKS;
  XmlTagParser p(1);
  p.addAttribute("nr", &nr, sizeof nr, XML_TYPE_UINT, false);
  int end = p.parse(s);
  if (nr >= TELE_BLOCKS) throw XmlError("block nr must be 0 to 7", s);
  // A block closed in its own tag has no children; going into the loop would eat the tokens of the
  // elements that follow it.
  if (end == XML_TOK_EMPTY_END) return;
  for (;;) {
    int t = nextTok(s, tok);
    if (t == XML_TOK_EOF || t == XML_TOK_ERROR) eof(s);
    if (t == XML_TOK_END) return;
    if (t == XML_TOK_START_ATTR) {
      ChanData* ch = channel(s, tok);
      // The third field is the top byte of the channel address: 0x22001234 gives 0x22.
      recs[nr].push_back({ch, 1, (uint16_t)(ch->address >> 24), (uint16_t)nr, 0});
    } else if (t == XML_TOK_START) {
      if (s.scanOverTag(tok) != 0) eof(s);
    }
  }
}

void parse(const char* path) {
  XmlFile file(path);
  XmlScan& s = *file.getScanner();
  XmlTok_t tok;
  XmlScan::resetToken(&tok);
  for (;;) {
    int t = nextTok(s, &tok);
    if (t == XML_TOK_EOF || t == XML_TOK_ERROR) eof(s);
    if (t == XML_TOK_START_ATTR && named(tok, "telemetry")) break;
  }
  char receiver[64] = "";
  // Read as 32 bits and narrowed only after the range check; a port of 65537 cast at once would
  // silently become 1.
  uint32_t mode = 0, gap = 0, swId = 0, port = 0;
  XmlTagParser p(8);
  p.addAttribute("mode", &mode, sizeof mode, XML_TYPE_UINT, false);
  p.addAttribute("baud", &cfg.baudRate, sizeof cfg.baudRate, XML_TYPE_UINT, true);
  p.addAttribute("datarate", &cfg.dataRate, sizeof cfg.dataRate, XML_TYPE_UINT, true);
  p.addAttribute("prjcode", &cfg.prjCode, sizeof cfg.prjCode, XML_TYPE_UINT, true);
  p.addAttribute("swid", &swId, sizeof swId, XML_TYPE_UINT, true);
  p.addAttribute("receiver", receiver, sizeof receiver, XML_TYPE_STRING, true);
  p.addAttribute("port", &port, sizeof port, XML_TYPE_UINT, true);
  p.addAttribute("gap", &gap, sizeof gap, XML_TYPE_UINT, true);
  int end = p.parse(s);
  if (mode > 255 || gap > 255 || swId > 255 || port > 65535) throw XmlError("a telemetry value is out of range", s);
  cfg.outputMode = (uint8_t)mode;
  cfg.extraGap = (uint8_t)gap;
  cfg.swId = (uint8_t)swId;
  cfg.port = (uint16_t)port;
  // An empty receiver leaves cfg.ipAddr as the reset in tele_seam_check set it. inet_pton returns
  // 1 only for a valid address and stores it in network byte order.
  if (receiver[0] != '\0' && inet_pton(AF_INET, receiver, &cfg.ipAddr) != 1)
    throw XmlError("receiver is no IPv4 address", receiver, s);
  if (end == XML_TOK_EMPTY_END) return;
  for (;;) {
    int t = nextTok(s, &tok);
    if (t == XML_TOK_EOF || t == XML_TOK_ERROR) eof(s);
    if (t == XML_TOK_END) return;  // </telemetry>
    if (t == XML_TOK_START_ATTR && named(tok, "block")) {
      parseBlock(s, &tok);
    } else if (t == XML_TOK_START_ATTR && named(tok, "lapdist")) {
      cfg.lapDist = channel(s, &tok);
    } else if (t == XML_TOK_START_ATTR && named(tok, "lat")) {
      cfg.gpsLat = channel(s, &tok);
    } else if (t == XML_TOK_START_ATTR && named(tok, "long")) {
      cfg.gpsLong = channel(s, &tok);
    } else if (t == XML_TOK_START_ATTR && named(tok, "trigger")) {
      cfg.trigger = channel(s, &tok);
    } else if (t == XML_TOK_START || t == XML_TOK_START_ATTR) {
      // Skips the unknown element with its content. End tags are not compared by name, so an inner
      // one left over would be taken for </telemetry>.
      if (s.scanOverTag(&tok) != 0) eof(s);
    }
  }
}

}  // namespace

void tele_seam_check(void) {
  // The exchange lets exactly one caller through, even if two threads arrive together.
  if (checked.exchange(true)) return;
  const char* path = rtosSetting("logger.standin.telemetry", "");
  if (path == nullptr || path[0] == '\0') return;
  cfg = tele_config{};
  try {
    parse(path);
  } catch (const char* msg) {
    syslogx(SEAM_ERR, "telemetry description %s: %s", path, msg);
    return;
  }
  // Filled only after parse() is done, because a push_back may move a vector's storage. A block
  // without channels gets a null pointer and count 0.
  for (int i = 0; i < TELE_BLOCKS; i++) tele[i] = {recs[i].empty() ? nullptr : recs[i].data(), (uint16_t)recs[i].size()};
  // Whoever builds the table subscribes its channels: raster 3 (10 ms), time-out 10. The
  // trigger and the JSON channels are subscribed by telemetry itself.
  for (int i = 0; i < TELE_BLOCKS; i++)
    for (tele_rec_t& r : recs[i]) chan_meas_setup(r.ch, 10, 3);
  // Telemetry is started inside the argument list of this log call: dropping the log line would
  // drop the start.
  syslogx(SEAM_INFO, "telemetry description %s: started %u", path, (unsigned)tele_app_start(&set));
}

void tele_seam_stop(void) {
  if (checked.load()) tele_app_stop();
}
