// wox-ecu: another control unit on the simulated CAN bus, for tests of the CCP master.
//
//   wox-ecu <config file>
//
// The configuration holds "key = value" lines ('#' starts a comment):
//   protocol  = ccp                 the only protocol served
//   interface = can0 | can1
//   cro       = 600                 command identifier, hex (8 digits with bit 31: 29-bit)
//   dto       = 601                 reply and event identifier, hex
//   byteorder = intel | motorola
//   daq_size  = 4                   ODTs per DAQ list answered by GET_DAQ_SIZE
//   first_pid = 10                  hex
//   event_ms  = 10                  every started DAQ list sends one cycle per period (0: none)
//   mem       = <addr hex> <size 1|2|4> <value hex>   (repeatable) a memory value
// Standard input takes commands, one a line:
//   set <addr> <size> <value>   changes a memory value (hex)
//   silent 0|1                  stops / resumes answering
//   negative <code hex>|off     answers that command with a negative return code
//   daq_size <n>                the DAQ size answered from now on
//   wrong_ctr 0|1               replies carry a counter that does not match
//   cycle <list>                sends one DAQ cycle of a started list now
//   quit
// Every command frame received is printed as "CRO xx xx xx xx xx xx xx xx" on standard
// output, and "ready" once the slave listens. The bus and names of the device come from
// WOX_NAMESPACE, as for wox-can.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "tools/ecu/ccp_slave.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: wox-ecu <config file>\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) return fail(argv[1], "cannot open");
  CcpSlave::Config cfg;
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
    if (key == "protocol") {
      if (val != "ccp") return fail(where, "protocol '" + val + "' not served (ccp)");
    } else if (key == "interface") {
      if (val != "can0" && val != "can1") return fail(where, "interface must be can0 or can1");
      cfg.node = val == "can1" ? 1 : 0;
    } else if (key == "cro" && hex(val, &v)) {
      cfg.croId = v;
    } else if (key == "dto" && hex(val, &v)) {
      cfg.dtoId = v;
    } else if (key == "byteorder" && (val == "intel" || val == "motorola")) {
      cfg.bigEndian = val == "motorola";
    } else if (key == "daq_size" && strtoul(val.c_str(), nullptr, 10) < 256) {
      cfg.daqSize = (uint8_t)strtoul(val.c_str(), nullptr, 10);
    } else if (key == "first_pid" && hex(val, &v) && v < 256) {
      cfg.firstPid = (uint8_t)v;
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

  CcpSlave slave(cfg);
  for (const Mem& m : mem) slave.setValue(m.addr, m.value, (int)m.size);
  slave.onCro = [](const std::vector<uint8_t>& f) {
    std::lock_guard<std::mutex> lk(g_out);
    printf("CRO");
    for (uint8_t b : f) printf(" %02x", b);
    printf("\n");
    fflush(stdout);
  };
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop) {
      if (eventMs == 0) {
        usleep(10000);
        continue;
      }
      for (uint8_t l : slave.startedLists()) slave.sendCycle(l);
      usleep(eventMs * 1000);
    }
  });
  {
    std::lock_guard<std::mutex> lk(g_out);
    printf("ready\n");
    fflush(stdout);
  }
  while (std::getline(std::cin, line)) {
    std::istringstream ss(line);
    std::string cmd, a, b, c;
    ss >> cmd >> a >> b >> c;
    uint32_t x = 0, y = 0, z = 0;
    if (cmd == "quit") break;
    if (cmd == "set" && hex(a, &x) && hex(b, &y) && hex(c, &z)) {
      slave.setValue(x, z, (int)y);
    } else if (cmd == "silent") {
      slave.silent = a == "1";
    } else if (cmd == "negative") {
      slave.negativeFor = (a == "off" || !hex(a, &x)) ? -1 : (int)x;
    } else if (cmd == "wrong_ctr") {
      slave.wrongCounter = a == "1";
    } else if (cmd == "daq_size") {
      slave.daqSizeOverride = (uint8_t)strtoul(a.c_str(), nullptr, 10);
    } else if (cmd == "cycle" && hex(a, &x)) {
      slave.sendCycle((uint8_t)x);
    } else if (!cmd.empty()) {
      fprintf(stderr, "wox-ecu: unknown command '%s'\n", line.c_str());
    }
  }
  stop = true;
  events.join();
  return 0;
}
