// wox-ecu: another control unit, for tests of the CCP and XCP masters: a CCP 2.1 slave
// on the simulated CAN bus, or an XCP slave on that bus or on a loopback UDP port.
//
//   wox-ecu <config file>
//
// The configuration holds "key = value" lines ('#' starts a comment):
//   protocol  = ccp | xcp
//   transport = can | udp           (xcp) XCP on CAN or XCP on Ethernet over UDP
//   interface = can0 | can1
//   cro       = 600                 command identifier, hex (8 digits with bit 31: 29-bit)
//   dto       = 601                 reply and event identifier, hex
//   daq_id    = <list> <id hex>     (xcp on CAN, repeatable) the DTO identifier of a list
//   port      = 5555                (udp) the port bound on 127.0.0.1; 0 takes a free one
//   byteorder = intel | motorola
//   daq_size  = 4                   (ccp) ODTs per DAQ list answered by GET_DAQ_SIZE
//   first_pid = 10                  hex; the first DAQ list's first PID
//   key_byte  = 0                   (xcp) DAQ_KEY_BYTE of GET_DAQ_PROCESSOR_INFO, hex
//   ts_size   = 0                   (xcp) DTO time stamp bytes with time-stamp mode
//   clock_shift = 0                 (xcp) 100 us ticks added to the slave clock
//   event_ms  = 10                  every started DAQ list sends one cycle per period (0: none)
//   mem       = <addr hex> <size 1|2|4> <value hex>   (repeatable) a memory value
// Standard input takes commands, one a line:
//   set <addr> <size> <value>   changes a memory value (hex)
//   silent 0|1                  stops / resumes answering
//   negative <code hex>|off     answers that command with a negative return code
//   daq_size <n>                (ccp) the DAQ size answered from now on;
//                               (xcp) ALLOC_ODT of more ODTs is refused
//   wrong_ctr 0|1               replies carry a counter that does not match (xcp: CTR jumps)
//   runt 0|1                    (udp) each reply is followed by half a header
//   pairs 0|1                   (udp) two DTOs per datagram
//   foreign 0|1                 (xcp) each DAQ cycle adds a DTO with a PID of no list
//   cycle <list>                sends one DAQ cycle of a started list now
//   quit
// Every command received is printed as "CRO xx xx ..." (ccp) or "CMD xx ..." (xcp) on
// standard output, and "ready" (udp: "ready port <n>") once the slave listens. The bus
// and names of the device come from WOX_NAMESPACE, as for wox-can.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tools/ecu/ccp_slave.h"
#include "tools/ecu/xcp_slave.h"

namespace {

std::mutex g_out;

bool hex(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long v = strtoul(s.c_str(), &end, 16);
  if (*end != 0 || v > 0xFFFFFFFFul) return false;
  *out = (uint32_t)v;
  return true;
}

struct Mem {
  uint32_t addr, size, value;
};

int fail(const std::string& where, const std::string& what) {
  fprintf(stderr, "wox-ecu: %s: %s\n", where.c_str(), what.c_str());
  return 2;
}

void printPacket(const char* what, const std::vector<uint8_t>& f) {
  std::lock_guard<std::mutex> lk(g_out);
  printf("%s", what);
  for (uint8_t b : f) printf(" %02x", b);
  printf("\n");
  fflush(stdout);
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

// Standard input: the commands both slaves share; `other` takes the rest (false: unknown).
void readCommands(const std::function<void(uint32_t, uint32_t, uint32_t)>& set,
                  const std::function<bool(const std::string&, const std::string&)>& other) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream ss(line);
    std::string cmd, a, b, c;
    ss >> cmd >> a >> b >> c;
    uint32_t x = 0, y = 0, z = 0;
    if (cmd == "quit") break;
    if (cmd == "set" && hex(a, &x) && hex(b, &y) && hex(c, &z) && (y == 1 || y == 2 || y == 4)) {
      set(x, y, z);
    } else if (!cmd.empty() && !other(cmd, a)) {
      fprintf(stderr, "wox-ecu: unknown command '%s'\n", line.c_str());
    }
  }
}

// Sends a cycle of every started list per period until stopped.
void eventLoop(std::atomic<bool>& stop, uint32_t eventMs, const std::function<void()>& cycle) {
  while (!stop) {
    if (eventMs != 0) cycle();
    usleep((eventMs != 0 ? eventMs : 10) * 1000);
  }
}

// Serves a slave: its memory, its command printout, a cycle of every started DAQ list
// per event period, and the commands on standard input (`own` takes those of its
// protocol).
template <class Slave>
int serve(Slave& slave, const std::vector<Mem>& mem, uint32_t eventMs, const std::string& ready,
          const std::function<void()>& cycleAll, const std::function<bool(const std::string&, const std::string&)>& own) {
  for (const Mem& m : mem) slave.setValue(m.addr, m.value, (int)m.size);
  std::atomic<bool> stop{false};
  std::thread events([&] { eventLoop(stop, eventMs, cycleAll); });
  say(ready);
  readCommands([&](uint32_t a, uint32_t s, uint32_t v) { slave.setValue(a, v, (int)s); },
               [&](const std::string& cmd, const std::string& a) {
                 uint32_t x = 0;
                 if (cmd == "silent") slave.silent = a == "1";
                 else if (cmd == "negative") slave.negativeFor = (a == "off" || !hex(a, &x)) ? -1 : (int)x;
                 else if (cmd == "wrong_ctr") slave.wrongCounter = a == "1";
                 else if (cmd == "cycle" && hex(a, &x)) slave.sendCycle((uint16_t)x);
                 else return own(cmd, a);
                 return true;
               });
  stop = true;
  events.join();
  return 0;
}

int runCcp(const CcpSlave::Config& cfg, const std::vector<Mem>& mem, uint32_t eventMs) {
  CcpSlave slave(cfg);
  slave.onCro = [](const std::vector<uint8_t>& f) { printPacket("CRO", f); };
  return serve(
      slave, mem, eventMs, "ready",
      [&] {
        for (uint8_t l : slave.startedLists()) slave.sendCycle(l);
      },
      [&](const std::string& cmd, const std::string& a) {
        if (cmd != "daq_size") return false;
        slave.daqSizeOverride = (uint8_t)strtoul(a.c_str(), nullptr, 10);
        return true;
      });
}

int runXcp(const XcpSlave::Config& cfg, const std::vector<Mem>& mem, uint32_t eventMs) {
  XcpSlave slave(cfg);
  if (!slave.ok()) {
    fprintf(stderr, "wox-ecu: cannot %s\n", cfg.udp ? "bind the UDP port" : "attach to the CAN bus");
    return 1;
  }
  slave.onCmd = [](const std::vector<uint8_t>& f) { printPacket("CMD", f); };
  return serve(
      slave, mem, eventMs, cfg.udp ? "ready port " + std::to_string(slave.port()) : std::string("ready"),
      [&] {
        for (uint16_t l : slave.runningLists()) slave.sendCycle(l);
      },
      [&](const std::string& cmd, const std::string& a) {
        if (cmd == "daq_size") slave.odtLimit = (int)strtoul(a.c_str(), nullptr, 10);
        else if (cmd == "runt") slave.runt = a == "1";
        else if (cmd == "pairs") slave.pairs = a == "1";
        else if (cmd == "foreign") slave.foreignPids = a == "1";
        else return false;
        return true;
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: wox-ecu <config file>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) return fail(argv[1], "cannot open");
  CcpSlave::Config cfg;
  XcpSlave::Config xcfg;
  bool xcp = false;
  std::vector<Mem> mem;
  uint32_t eventMs = 10;
  std::string line;
  int ln = 0;
  while (std::getline(in, line)) {
    ln++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    size_t eq = line.find('=');
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string where = std::string(argv[1]) + ":" + std::to_string(ln);
    if (eq == std::string::npos) return fail(where, "expected key = value");
    std::string key = line.substr(0, eq), val = line.substr(eq + 1);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t\r") + 1);
    val.erase(0, val.find_first_not_of(" \t"));
    val.erase(val.find_last_not_of(" \t\r") + 1);
    uint32_t v = 0;
    uint32_t w = 0;
    std::istringstream words(val);
    std::string w1, w2;
    if (key == "protocol") {
      if (val != "ccp" && val != "xcp") return fail(where, "protocol '" + val + "' not served (ccp or xcp)");
      xcp = val == "xcp";
    } else if (key == "transport") {
      if (val != "can" && val != "udp") return fail(where, "transport must be can or udp");
      xcfg.udp = val == "udp";
    } else if (key == "interface") {
      if (val != "can0" && val != "can1") return fail(where, "interface must be can0 or can1");
      cfg.node = xcfg.node = val == "can1" ? 1 : 0;
    } else if (key == "cro" && hex(val, &v)) {
      cfg.croId = xcfg.cmdId = v;
    } else if (key == "dto" && hex(val, &v)) {
      cfg.dtoId = xcfg.resId = v;
    } else if (key == "daq_id" && (words >> w1 >> w2) && hex(w1, &v) && v < 0x10000 && hex(w2, &w)) {
      xcfg.daqIds[(uint16_t)v] = w;
    } else if (key == "port" && strtoul(val.c_str(), nullptr, 10) < 65536) {
      xcfg.port = (uint16_t)strtoul(val.c_str(), nullptr, 10);
    } else if (key == "byteorder" && (val == "intel" || val == "motorola")) {
      cfg.bigEndian = xcfg.bigEndian = val == "motorola";
    } else if (key == "daq_size" && strtoul(val.c_str(), nullptr, 10) < 256) {
      cfg.daqSize = (uint8_t)strtoul(val.c_str(), nullptr, 10);
    } else if (key == "first_pid" && hex(val, &v) && v < 256) {
      cfg.firstPid = xcfg.firstPid = (uint8_t)v;
    } else if (key == "key_byte" && hex(val, &v) && v < 256) {
      xcfg.keyByte = (uint8_t)v;
    } else if (key == "ts_size" && (val == "0" || val == "1" || val == "2" || val == "4")) {
      xcfg.tsSize = (uint8_t)strtoul(val.c_str(), nullptr, 10);
    } else if (key == "clock_shift") {
      xcfg.clockShift = (int32_t)strtol(val.c_str(), nullptr, 10);
    } else if (key == "event_ms") {
      eventMs = (uint32_t)strtoul(val.c_str(), nullptr, 10);
    } else if (key == "mem") {
      std::istringstream ss(val);
      std::string a, s, x;
      Mem m{};
      if (!(ss >> a >> s >> x) || !hex(a, &m.addr) || !hex(s, &m.size) || !hex(x, &m.value) ||
          (m.size != 1 && m.size != 2 && m.size != 4))
        return fail(where, "mem wants <addr> <1|2|4> <value>");
      mem.push_back(m);
    } else {
      return fail(where, "bad setting '" + key + "'");
    }
  }

  if (xcp) return runXcp(xcfg, mem, eventMs);
  return runCcp(cfg, mem, eventMs);
}
