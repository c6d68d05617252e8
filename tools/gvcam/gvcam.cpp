// wox-gvcam: a fake GigE Vision camera for the camera session, written from the GVCP
// standard. It answers discovery on the limited broadcast and register and memory
// access on its own address, keeps the control channel privilege with its heartbeat
// time-out, and with --stream also plays the stream-watcher sibling that posts status
// records on "/msgQ_GVSP_to_meas". Fault knobs come as options (-e) and as commands on
// standard input; every received command is printed, one line each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "modules/warning/camera/camera.h"
#include "platform/rtos/rtos.h"

// One thread does everything: after reading the options, main loops over two UDP sockets and
// standard input, and no lock guards the globals. The camera's state lives in cam and the fault
// knobs in k, which command() changes. A packet goes from recvfrom to answer(), which checks the
// privilege and goes through readReg, writeReg or readMem, and then main applies the acknowledge
// faults just before sending. So a dropped or spoiled acknowledge still belongs to a command that
// was carried out. postRecord() derives the stream state from the registers that the controller
// has written.
static const char* const kUsage =
    "usage: wox-gvcam [-a address] [-m 5260|5263] [-n model] [-M manufacturer] [-s serial]\n"
    "                 [--stream] [-q] [-e command]...\n"
    "  -a address   the camera's IPv4 address (default 127.0.0.2); it also answers the\n"
    "               limited broadcast 255.255.255.255 on port 3956\n"
    "  -m model     register map of the GV-5260FA-C (5260, default) or GV-5263FA-C (5263)\n"
    "  -n model     model name in the discovery acknowledge (default GV-526xFA-C)\n"
    "  --stream     also post an 84-byte stream record every 100 ms on /msgQ_GVSP_to_meas\n"
    "               (in $WOX_NAMESPACE); stream state 0 once acquisition runs to the\n"
    "               controller's address, port 61666, packets of 1842 bytes\n"
    "  -q           do not print the commands received\n"
    "commands (-e or one per line on standard input):\n"
    "  drop next|every|off      drop the next / every acknowledge, or stop dropping\n"
    "  delay MS next|every|off  send the next / every acknowledge MS ms late\n"
    "  dropreg REG|off          drop every acknowledge of an access to REG (hex)\n"
    "  memfail K                the K-th read-memory command from now is refused (0x8006)\n"
    "  badcode | badid          the next acknowledge has a wrong code / request id\n"
    "  status REG CODE          answer accesses of REG (hex) with status CODE (hex); 0 clears\n"
    "  lose [deny]              the controller loses its privilege (0x0A00 reads 0); with\n"
    "                           deny, later requests for it are refused (0x8006)\n"
    "  temp CELSIUS             temperature register value (f32), default 45.0\n"
    "  exposure N               exposure time register value\n"
    "  link up|down             link flag of the stream records\n"
    "  stream auto|unstable     stream state as the acquisition gives it, or 1\n"
    "  vdma WORD | macsent N    video-DMA status word / MAC frames sent of the records\n"
    "  foreign                  the next acknowledge also comes from 127.0.0.3:3956\n"
    "  short                    the next acknowledge is cut to 5 bytes\n"
    "  shortrec                 the next stream record is 40 bytes\n"
    "  quit\n"
    "example: wox-gvcam -a 127.0.0.2 -m 5263 --stream -e 'temp 75'\n";

namespace {

// NEXT applies to one acknowledge and then falls back to OFF in main's loop; EVERY stays until a
// command changes it.
enum Mode { OFF, NEXT, EVERY };

// Set by command() and used up elsewhere: the one-shot flags are cleared at the place that applies
// them, so each waits there until a matching acknowledge or record comes along.
struct Knobs {
  Mode drop = OFF;
  Mode delay = OFF;
  int delayMs = 0;
  bool badCode = false, badId = false, foreign = false, shortAck = false, shortRec = false;
  // Register address to the status code to answer with; answer() looks up only the first address
  // of a command.
  std::map<uint32_t, uint16_t> status;
  float temp = 45.0f;
  bool linkDown = false, unstable = false;
  uint32_t vdma = 0, macSent = 0;
  bool quit = false;
  uint32_t dropReg = 0;  // acknowledges of accesses to this register are dropped (0: none)
  int memFail = 0;       // the memFail-th read-memory command from now is refused
  bool denyGrant = false;  // requests for the privilege are refused (0x8006)
} k;

// The camera as the controller sees it. The privilege belongs to an address and port pair, and
// lastCmdMs is what the heartbeat time-out in main is measured from.
struct Cam {
  std::string model = "GV-526xFA-C", manuf = "WOX Vision", serial = "WX0001", version = "FW 1.0.7";
  gvcp_camInfo_t info{};
  uint32_t ip = 0;  // network order
  // Last value written to each register, in host order. An absent entry reads as 0, so the entries
  // that operator[] adds on a read change nothing visible.
  std::map<uint32_t, uint32_t> regs;
  uint32_t resets = 0;
  bool acquiring = false;
  // Control channel privilege.
  bool held = false;
  sockaddr_in holder{};
  uint64_t lastCmdMs = 0;
  bool quiet = false;
} cam;

// Must stay above 0x10000, where readMem serves bootstrap memory instead. The URL at 0x0200 is
// formatted from this constant, so the two cannot disagree.
const uint32_t kXmlAddr = 0x00F00000;
std::string xml;

uint64_t nowMs() { return rtosMonotonicNs() / 1000000u; }
std::string addrText(const sockaddr_in& a) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return std::string(t) + ":" + std::to_string(ntohs(a.sin_port));
}
// The port counts too, so two programs on one host are different senders. Both sides are in
// network order, so no conversion is needed.
bool sameSender(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The registers of the model's row of the camera table.
bool modelRegister(uint32_t a) {
  const gvcp_camInfo_t& i = cam.info;
  const uint32_t list[] = {i.widthReg,        i.heightReg,       i.xOffsetReg,      i.yOffsetReg,
                           i.acqModeReg,      i.frameRateReg,    i.acqStartReg,     i.acqStopReg,
                           i.exposureTimeReg, i.exposureModeReg, i.exposurePercentileReg,
                           i.exposureTargetReg, i.temperatureReg};
  for (uint32_t r : list)
    if (r == a) return true;
  return false;
}

// Bootstrap memory below 0x10000 as the standard lays it out.
void bootstrapBytes(uint32_t a, uint8_t* out, size_t n) {
  // The image is rebuilt on each call, so it follows the current cam. It covers addresses below
  // 0x1000; those above it come from cam.regs.
  std::vector<uint8_t> mem(0x1000, 0);
  gvcp_put32(&mem[0x0000], 0x00020000);  // version 2.0
  gvcp_put32(&mem[0x0004], 0x80000000);  // big-endian transmitter
  gvcp_put32(&mem[0x0008], 0x0000AABB);
  gvcp_put32(&mem[0x000C], 0xCC000001);
  gvcp_put32(&mem[0x0024], ntohl(cam.ip));
  gvcp_put32(&mem[0x0034], 0xFF000000);
  // Copying at most 31 bytes (15 for the serial number) into the zeroed image leaves a terminating
  // zero and keeps a long option value out of the next field.
  memcpy(&mem[0x0048], cam.manuf.c_str(), std::min<size_t>(cam.manuf.size(), 31));
  memcpy(&mem[0x0068], cam.model.c_str(), std::min<size_t>(cam.model.size(), 31));
  memcpy(&mem[0x0088], cam.version.c_str(), std::min<size_t>(cam.version.size(), 31));
  memcpy(&mem[0x00D8], cam.serial.c_str(), std::min<size_t>(cam.serial.size(), 15));
  char url[128];
  // The controller finds the description by this text: file name, address and length, the last two
  // in hex without a prefix. A description of 1024 bytes gives "Local:wox-gvcam.xml;F00000;400".
  snprintf(url, sizeof url, "Local:wox-gvcam.xml;%X;%zX", (unsigned)kXmlAddr, xml.size());
  memcpy(&mem[0x0200], url, strlen(url));
  gvcp_put32(&mem[0x0600], 1);  // network interfaces
  gvcp_put32(&mem[0x0904], 1);  // stream channels
  for (size_t i = 0; i < n; i++) {
    uint32_t at = a + (uint32_t)i;
    if (at < mem.size()) {
      out[i] = mem[at];
    } else {
      // Registers are stored by word, so a byte address is split into its word and the offset
      // within it: 0x1006 is byte 2 of register 0x1004.
      uint32_t reg = at & ~3u;
      auto it = cam.regs.find(reg);
      uint8_t w[4] = {0, 0, 0, 0};
      if (it != cam.regs.end()) gvcp_put32(w, it->second);
      out[i] = w[at & 3];
    }
  }
  // These registers lie inside the fixed image but can be written, so their stored values are laid
  // over it byte by byte, also when the range covers a part of one only. A further writable
  // register below 0x1000 must be added here, or it will read as the image's value.
  for (uint32_t reg : {0x0938u, 0x0A00u, 0x0D00u, 0x0D04u, 0x0D18u}) {
    for (size_t i = 0; i < 4; i++) {
      uint32_t at = reg + (uint32_t)i;
      if (at >= a && at < a + n) {
        uint8_t w[4];
        gvcp_put32(w, cam.regs[reg]);
        out[at - a] = w[i];
      }
    }
  }
}

// Reads one register; the status of the access.
uint16_t readReg(uint32_t a, uint32_t* v, const sockaddr_in& from) {
  // Comes before the bootstrap range, which also contains this address. A controller whose
  // privilege was lost or timed out reads 0 here, even though its earlier write succeeded.
  if (a == GEV_REG_CCP) {
    *v = (cam.held && sameSender(from, cam.holder)) ? 1 : 0;
    return 0;
  }
  if (a < 0x10000) {
    uint8_t w[4];
    bootstrapBytes(a & ~3u, w, 4);
    *v = gvcp_get32(w);
    return 0;
  }
  if (a == GEV_REG_DEVICE_RESET) {
    *v = cam.resets;
    return 0;
  }
  // Tested before modelRegister(), which lists this register as well, so the knob decides the
  // value and not a stored write. The float's bits are passed on unchanged: 45.0 reads as
  // 0x42340000.
  if (a == cam.info.temperatureReg) {
    memcpy(v, &k.temp, 4);
    return 0;
  }
  if (modelRegister(a)) {
    *v = cam.regs[a];
    return 0;
  }
  return GVCP_STATUS_INVALID_ADDRESS;
}

// Carries out one register write and returns its status. It does not compare the sender with the
// holder: answer() has already refused other senders by the time it gets here.
uint16_t writeReg(uint32_t a, uint32_t v, const sockaddr_in& from) {
  // Only requests are refused; writing 0 still releases the privilege while the deny knob is set.
  if (a == GEV_REG_CCP && v != 0 && k.denyGrant) return GVCP_STATUS_ACCESS_DENIED;
  if (a == GEV_REG_CCP) {
    // Any non-zero value grants the privilege. Setting lastCmdMs here starts the heartbeat period
    // at the grant; answer() refreshes it only for a sender that already held the privilege, so
    // without this the first check in main would use an old time.
    if (v != 0) {
      cam.held = true;
      cam.holder = from;
      cam.lastCmdMs = nowMs();
      printf("privilege granted to %s\n", addrText(from).c_str());
    } else if (cam.held) {
      cam.held = false;
      printf("privilege released\n");
    }
    return 0;
  }
  // Any written value counts, 0 included. Only the counter moves: the registers, the privilege and
  // the acquisition stay as they were.
  if (a == GEV_REG_DEVICE_RESET) {
    cam.resets++;
    printf("reset %u\n", cam.resets);
    return 0;
  }
  if (a < 0x10000) {
    cam.regs[a & ~3u] = v;
    return 0;
  }
  if (!modelRegister(a)) return GVCP_STATUS_INVALID_ADDRESS;
  cam.regs[a] = v;
  // Acquisition changes only on the model's own start/stop value; another value is stored and
  // acknowledged without effect.
  if (a == cam.info.acqStartReg && v == cam.info.startStopValue) cam.acquiring = true;
  if (a == cam.info.acqStopReg && v == cam.info.startStopValue) cam.acquiring = false;
  return 0;
}

// Fills out with n bytes, or returns false when the range is in none of the three areas. A range
// must lie wholly inside one area; nothing is read across a border.
bool readMem(uint32_t a, uint16_t n, uint8_t* out) {
  if (a < 0x10000 && a + n <= 0x10000) {
    bootstrapBytes(a, out, n);
    return true;
  }
  // The end is rounded up to a multiple of four, so a controller reading whole words can fetch the
  // tail: 1001 bytes of text may be read up to 1004, and the memset makes the last three zero.
  if (a >= kXmlAddr && a + n <= kXmlAddr + ((xml.size() + 3) & ~size_t(3))) {
    memset(out, 0, n);
    size_t off = a - kXmlAddr;
    if (off < xml.size()) memcpy(out, xml.data() + off, std::min<size_t>(n, xml.size() - off));
    return true;
  }
  // Matches the exact start address only. The default "FW 1.0.7" read with n = 16 gives its 8
  // characters and 8 zeros.
  if (a == cam.info.versionAddr && n <= 16) {
    memset(out, 0, n);
    memcpy(out, cam.version.c_str(), std::min<size_t>(n, cam.version.size()));
    return true;
  }
  return false;
}

// Writes the 248-byte payload behind the 8-byte header and returns its length. Up to the serial
// number the address, mask and text fields sit at the same offsets as in bootstrapBytes() (72 is
// 0x48, 216 is 0xD8), so a change to the identity belongs in both.
size_t discoveryAck(uint8_t* p) {
  memset(p + 8, 0, 248);
  uint8_t* d = p + 8;
  gvcp_put16(d + 0, 2);
  gvcp_put16(d + 2, 0);
  gvcp_put32(d + 4, 0x80000000);
  gvcp_put16(d + 10, 0xAABB);
  gvcp_put32(d + 12, 0xCC000001);
  gvcp_put32(d + 16, 0x00000007);
  gvcp_put32(d + 20, 0x00000001);
  memcpy(d + 36, &cam.ip, 4);
  gvcp_put32(d + 52, 0xFF000000);
  memcpy(d + 72, cam.manuf.c_str(), std::min<size_t>(cam.manuf.size(), 31));
  memcpy(d + 104, cam.model.c_str(), std::min<size_t>(cam.model.size(), 31));
  memcpy(d + 136, cam.version.c_str(), std::min<size_t>(cam.version.size(), 31));
  memcpy(d + 216, cam.serial.c_str(), std::min<size_t>(cam.serial.size(), 15));
  return 248;
}

// Builds the acknowledge of one command; its length (0: none).
size_t answer(const uint8_t* c, size_t n, const sockaddr_in& from, uint8_t* p) {
  // The header is 8 bytes, with the code at 2, the payload length at 4 and the request id at 6.
  // The first address and value are picked out here for the log, the status knob and the memory
  // commands; register commands walk their own lists below.
  uint16_t cmd = gvcp_get16(c + 2), len = gvcp_get16(c + 4), id = gvcp_get16(c + 6);
  uint32_t a = len >= 4 ? gvcp_get32(c + 8) : 0;
  uint32_t v = len >= 8 ? gvcp_get32(c + 12) : 0;
  if (!cam.quiet) {
    printf("cmd 0x%04X addr 0x%08X value 0x%08X id %u from %s\n", cmd, a, v, id, addrText(from).c_str());
  }
  // An acknowledge code is its command's code plus one, so read-register 0x0080 is answered with
  // 0x0081. The id is echoed so the controller can match the two.
  gvcp_put16(p + 2, (uint16_t)(cmd + 1));
  gvcp_put16(p + 6, id);
  uint16_t status = 0;
  size_t payload = 0;
  // Taken before the command runs, because a write may change the holder.
  bool foreignCtl = cam.held && !sameSender(from, cam.holder);
  // While the privilege is held, other senders are refused everything but discovery, reads
  // included. Any command of the holder counts as a heartbeat, even one that a knob then refuses;
  // discovery does not.
  if (cmd != GVCP_DISCOVERY_CMD) {
    if (foreignCtl) {
      status = GVCP_STATUS_ACCESS_DENIED;
    } else if (cam.held) {
      cam.lastCmdMs = nowMs();
    }
  }
  if (status == 0) {
    // A status set by the knob skips the switch below, so a write answered this way changes
    // nothing and the payload stays empty.
    auto st = k.status.find(a);
    if (cmd != GVCP_DISCOVERY_CMD && st != k.status.end()) status = st->second;
  }
  if (status == 0) {
    switch (cmd) {
      case GVCP_DISCOVERY_CMD: payload = discoveryAck(p); break;
      case GVCP_READREG_CMD:
        // One command may name several registers, four bytes each: a length of 8 reads two and
        // gives a payload of 8. Both the stated length and the received size bound the loop.
        for (size_t i = 0; i + 4 <= len && 8 + i + 4 <= n && status == 0; i += 4) {
          uint32_t val = 0;
          status = readReg(gvcp_get32(c + 8 + i), &val, from);
          gvcp_put32(p + 8 + i, val);
          payload = i + 4;
        }
        // One bad address fails the whole command, and the values read before it are not returned.
        if (status != 0) payload = 0;
        break;
      case GVCP_WRITEREG_CMD: {
        uint16_t done = 0;
        // Address and value pairs of eight bytes, carried out in order up to the first refusal.
        // Earlier writes stay in force, and done tells the controller how many there were: 1 when
        // the second of two is refused.
        for (size_t i = 0; i + 8 <= len && 8 + i + 8 <= n && status == 0; i += 8) {
          status = writeReg(gvcp_get32(c + 8 + i), gvcp_get32(c + 12 + i), from);
          if (status == 0) done++;
        }
        gvcp_put16(p + 8, 0);
        gvcp_put16(p + 10, done);
        payload = 4;
        break;
      }
      case GVCP_READMEM_CMD: {
        uint16_t count = len >= 8 ? gvcp_get16(c + 14) : 0;
        // Counts down only while armed: K = 3 lets two reads through, refuses the third and then
        // rests at 0, which is off.
        if (k.memFail > 0 && --k.memFail == 0) {
          status = GVCP_STATUS_ACCESS_DENIED;
        } else if (count > 536 || !readMem(a, count, p + 12)) {
          status = GVCP_STATUS_INVALID_ADDRESS;
        } else {
          gvcp_put32(p + 8, a);
          payload = 4 + count;
        }
        break;
      }
      case GVCP_WRITEMEM_CMD: {
        uint16_t count = len >= 4 ? (uint16_t)(len - 4) : 0;
        status = GVCP_STATUS_INVALID_ADDRESS;
        // Whole words only, passed one by one through writeReg(), so a memory write to the
        // privilege or reset register has the same effect as a register write.
        if (a < 0x10000 && count % 4 == 0) {
          for (uint16_t i = 0; i < count; i += 4) writeReg(a + i, gvcp_get32(c + 12 + i), from);
          status = 0;
        }
        gvcp_put16(p + 8, 0);
        gvcp_put16(p + 10, status == 0 ? count : 0);
        payload = 4;
        break;
      }
      default: status = 0x8001; break;  // not implemented
    }
  }
  // Access denied can also come from the knobs; only refusals of a sender other than the holder
  // are logged here.
  if (status == GVCP_STATUS_ACCESS_DENIED && foreignCtl) printf("denied id %u from %s\n", id, addrText(from).c_str());
  gvcp_put16(p + 0, status);
  gvcp_put16(p + 4, (uint16_t)payload);
  return 8 + payload;
}

void postRecord(MSG_Q_ID q, uint32_t seq) {
  uint8_t rec[GVSP_MEAS_RECORD_LEN] = {};
  bool streaming = cam.acquiring && cam.held && cam.regs[GEV_REG_SCP0] == 0xF0E2 && cam.regs[GEV_REG_SCPS0] == 0x732 &&
                   cam.regs[GEV_REG_SCDA0] == ntohl(cam.holder.sin_addr.s_addr);
  uint32_t w[20] = {};
  w[0] = (streaming && !k.unstable) ? 0 : 1;
  // The counters follow seq, which also advances while nothing streams. If streaming begins at
  // record 10, the first values are 3000 and 30, not 300 and 3.
  w[1] = streaming ? seq * 300 : 0;
  w[2] = streaming ? seq * 3 : 0;
  w[10] = streaming ? seq * 3 : 0;
  w[11] = streaming ? 33333 : 0;
  w[12] = k.vdma;
  w[15] = k.macSent;
  w[16] = seq;
  w[17] = seq;
  w[18] = seq;
  // The words are copied in host order, unlike the GVCP packets, since the record stays on this
  // machine. They fill bytes 0 to 79, and the link flag follows at 80.
  memcpy(rec, w, sizeof w);
  rec[80] = k.linkDown ? 0 : 1;
  size_t n = k.shortRec ? 40 : sizeof rec;
  k.shortRec = false;
  // NO_WAIT, because a full queue with no reader must not stall the loop that also answers the
  // controller; the record is then lost.
  msgQSend(q, (const char*)rec, n, NO_WAIT, MSG_PRI_NORMAL);
}

// Runs one command from -e or standard input. Missing arguments stay empty strings, so "drop"
// alone means "drop next"; blank lines are ignored.
void command(const std::string& line) {
  char verb[32] = "", a1[64] = "", a2[64] = "";
  if (sscanf(line.c_str(), "%31s %63s %63s", verb, a1, a2) < 1) return;
  std::string v = verb, x = a1, y = a2;
  // Anything other than "every" and "off" counts as NEXT.
  auto mode = [](const std::string& s) { return s == "every" ? EVERY : s == "off" ? OFF : NEXT; };
  if (v == "drop") k.drop = mode(x);
  else if (v == "delay") { k.delayMs = atoi(a1); k.delay = mode(y); }
  else if (v == "dropreg") k.dropReg = x == "off" ? 0 : (uint32_t)strtoul(a1, nullptr, 16);
  else if (v == "memfail") k.memFail = atoi(a1);
  else if (v == "badcode") k.badCode = true;
  else if (v == "badid") k.badId = true;
  else if (v == "status") {
    uint32_t reg = (uint32_t)strtoul(a1, nullptr, 16);
    uint16_t code = (uint16_t)strtoul(a2, nullptr, 16);
    // Code 0 removes the entry, so the register is again answered normally.
    if (code == 0) k.status.erase(reg); else k.status[reg] = code;
  } else if (v == "lose") { cam.held = false; k.denyGrant = x == "deny"; printf("privilege lost\n"); }
  else if (v == "temp") k.temp = strtof(a1, nullptr);
  else if (v == "exposure") cam.regs[cam.info.exposureTimeReg] = (uint32_t)strtoul(a1, nullptr, 0);
  else if (v == "link") k.linkDown = x == "down";
  else if (v == "stream") k.unstable = x == "unstable";
  else if (v == "vdma") k.vdma = (uint32_t)strtoul(a1, nullptr, 0);
  else if (v == "macsent") k.macSent = (uint32_t)strtoul(a1, nullptr, 0);
  else if (v == "foreign") k.foreign = true;
  else if (v == "short") k.shortAck = true;
  else if (v == "shortrec") k.shortRec = true;
  else if (v == "quit") k.quit = true;
  else { fprintf(stderr, "wox-gvcam: unknown command '%s'\n", line.c_str()); return; }
  // Printed after the change is in force, so a driving program can wait for it before it sends the
  // next packet. An unknown command returns earlier and gets no "ok".
  printf("ok %s\n", line.c_str());
}

// Returns a socket bound to the GVCP port on one address, or -1. Binding to a specific address
// lets the camera, broadcast and foreign sockets share the port.
int udpSocket(uint32_t ipNet) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(GVCP_PORT);
  a.sin_addr.s_addr = ipNet;
  if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets a program reading through a pipe see each line as it happens, not only
  // when a block fills.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string address = "127.0.0.2";
  int model = 5260;
  bool stream = false;
  // Collected first and run after the setup: "exposure", for one, needs cam.info, which is filled
  // only once the model is known.
  std::vector<std::string> cmds;
  for (int i = 1; i < argc; i++) {
    std::string o = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s", kUsage);
        exit(2);
      }
      return argv[++i];
    };
    if (o == "-a") address = next();
    else if (o == "-m") model = atoi(next());
    else if (o == "-n") cam.model = next();
    else if (o == "-M") cam.manuf = next();
    else if (o == "-s") cam.serial = next();
    else if (o == "--stream") stream = true;
    else if (o == "-q") cam.quiet = true;
    else if (o == "-e") cmds.push_back(next());
    else if (o == "-h" || o == "--help") { printf("%s", kUsage); return 0; }
    else { fprintf(stderr, "%s", kUsage); return 2; }
  }
  if (model != 5260 && model != 5263) {
    fprintf(stderr, "wox-gvcam: -m takes 5260 or 5263\n");
    return 2;
  }
  in_addr ia{};
  if (inet_pton(AF_INET, address.c_str(), &ia) != 1) {
    fprintf(stderr, "wox-gvcam: '%s' is no IPv4 address\n", address.c_str());
    return 2;
  }
  cam.ip = ia.s_addr;
  cam.info = gvcp_cameras[model == 5260 ? 0 : 1].info;
  cam.regs[GEV_REG_HEARTBEAT_TIMEOUT] = 3000;
  // Built after the options, since it contains the model name and the width register of the chosen
  // row. Its size goes into the bootstrap URL, so it must not change once the loop runs.
  xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<RegisterDescription ModelName=\"" + cam.model + "\" VendorName=\"WOX\" StandardNameSpace=\"None\" "
        "SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\" MajorVersion=\"1\" "
        "MinorVersion=\"0\" SubMinorVersion=\"0\" ToolTip=\"wox-gvcam\" "
        "ProductGuid=\"6F2D1C2E-0B7A-4E61-9C1F-3B1E5E7A0001\" VersionGuid=\"6F2D1C2E-0B7A-4E61-9C1F-3B1E5E7A0002\" "
        "xmlns=\"http://www.genicam.org/GenApi/Version_1_1\">\n"
        "  <Category Name=\"Root\" NameSpace=\"Standard\"><pFeature>Width</pFeature></Category>\n"
        "  <Integer Name=\"Width\" NameSpace=\"Standard\"><pValue>WidthReg</pValue></Integer>\n"
        "  <IntReg Name=\"WidthReg\"><Address>0x" + [] { char t[16]; snprintf(t, sizeof t, "%X", cam.info.widthReg); return std::string(t); }() +
        "</Address><Length>4</Length><AccessMode>RW</AccessMode><pPort>Device</pPort>"
        "<Sign>Unsigned</Sign><Endianess>BigEndian</Endianess></IntReg>\n"
        "  <Port Name=\"Device\" NameSpace=\"Standard\"/>\n"
        "</RegisterDescription>\n";

  int uni = udpSocket(cam.ip);
  if (uni < 0) {
    fprintf(stderr, "wox-gvcam: cannot bind %s:%d (%s)\n", address.c_str(), GVCP_PORT, strerror(errno));
    return 1;
  }
  int bcast = udpSocket(htonl(INADDR_BROADCAST));
  // Not fatal: the broadcast address may be taken, for example by a second camera, and this one
  // still answers on its own address.
  if (bcast < 0) fprintf(stderr, "wox-gvcam: no broadcast socket (%s); discovery only on %s\n", strerror(errno), address.c_str());
  in_addr other{};
  inet_pton(AF_INET, "127.0.0.3", &other);
  int foreignSock = udpSocket(other.s_addr);

  MSG_Q_ID q = MSG_Q_ID_NULL;
  if (stream) {
    q = msgQOpen(GVSP_MEAS_QUEUE, 8, 128, MSG_Q_FIFO, OM_CREATE, nullptr);
    if (q == MSG_Q_ID_NULL) {
      fprintf(stderr, "wox-gvcam: cannot create %s (%s)\n", GVSP_MEAS_QUEUE, rtosErrnoText(errno));
      return 1;
    }
  }
  for (const std::string& c : cmds) command(c);
  printf("wox-gvcam %s model %d on %s:%d%s\n", cam.model.c_str(), model, address.c_str(), GVCP_PORT,
         stream ? " with stream records" : "");

  uint64_t nextRecord = nowMs();
  uint32_t seq = 0;
  std::string input;
  bool stdinOpen = true;
  while (!k.quit) {
    // poll skips negative descriptors, so a missing broadcast socket or a closed standard input
    // needs no special case. The 20 ms limit keeps the heartbeat check and the records going when
    // nothing arrives.
    pollfd p[3] = {{uni, POLLIN, 0}, {bcast, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
    poll(p, 3, 20);
    uint64_t now = nowMs();
    // The controller may write another time-out; with the default 3000 the privilege goes once
    // more than 3000 ms have passed. The check comes before packets are read, so a command still
    // waiting in the socket does not count.
    if (cam.held && now - cam.lastCmdMs > cam.regs[GEV_REG_HEARTBEAT_TIMEOUT]) {
      cam.held = false;
      printf("privilege dropped (heartbeat time-out)\n");
    }
    if (q != MSG_Q_ID_NULL && now >= nextRecord) {
      postRecord(q, ++seq);
      // Counted from now, not from the planned time, so after a long delay one record follows and
      // not a burst of overdue ones.
      nextRecord = now + 100;
    }
    if (p[2].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0) {
        // End of input stops only the commands, and the camera runs on. Without this poll would
        // return at once each time and the loop would spin.
        stdinOpen = false;
      } else {
        // A read may end in the middle of a line; the rest stays in input until its newline
        // arrives.
        input.append(buf, (size_t)n);
        for (size_t at; (at = input.find('\n')) != std::string::npos;) {
          command(input.substr(0, at));
          input.erase(0, at + 1);
        }
      }
    }
    for (int s = 0; s < 2; s++) {
      if (!(p[s].revents & POLLIN)) continue;
      uint8_t c[2048], a[2048];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(p[s].fd, c, sizeof c, 0, (sockaddr*)&from, &fl);
      // Drops anything shorter than a header or without the GVCP key byte 0x42.
      if (n < 8 || c[0] != 0x42) continue;
      size_t an = answer(c, (size_t)n, from, a);
      // Tested after answer(), so a command that asks for no acknowledge still takes effect. It
      // uses up none of the acknowledge knobs below.
      if (!(c[1] & 0x01)) continue;  // no acknowledge asked for
      bool regAccess = gvcp_get16(c + 2) != GVCP_DISCOVERY_CMD && n >= 12;
      if (k.dropReg != 0 && regAccess && gvcp_get32(c + 8) == k.dropReg) {
        printf("dropped ack id %u\n", gvcp_get16(c + 6));
        continue;
      }
      // The continue leaves the later knobs armed: with "drop next" and "delay 500 next" both set,
      // the first acknowledge is dropped and the second is the late one.
      if (k.drop != OFF) {
        printf("dropped ack id %u\n", gvcp_get16(c + 6));
        if (k.drop == NEXT) k.drop = OFF;
        continue;
      }
      if (k.delay != OFF) {
        // Sleeps in the only thread, so records, heartbeat checks and other packets wait as well.
        usleep((useconds_t)k.delayMs * 1000);
        if (k.delay == NEXT) k.delay = OFF;
      }
      if (k.badCode) {
        // Adding 2 gives the code of another command's acknowledge: 0x0081 for a register read
        // becomes 0x0083, that of a register write.
        gvcp_put16(a + 2, (uint16_t)(gvcp_get16(a + 2) + 2));
        k.badCode = false;
      }
      if (k.badId) {
        gvcp_put16(a + 6, (uint16_t)(gvcp_get16(a + 6) + 1));
        k.badId = false;
      }
      // The copy leaves before the real acknowledge, so the controller meets the foreign one
      // first. It carries a wrong code or id set above but is never shortened, as the cut comes
      // after.
      if (k.foreign && foreignSock >= 0) {
        sendto(foreignSock, a, an, 0, (sockaddr*)&from, sizeof from);
        k.foreign = false;
      }
      if (k.shortAck) {
        an = 5;
        k.shortAck = false;
      }
      sendto(s == 0 ? uni : bcast, a, an, 0, (sockaddr*)&from, sizeof from);
    }
  }
  return 0;
}
