// Test-double XCP slave, written from the public XCP protocol layer and its CAN and
// Ethernet (UDP) transport layers. It answers CONNECT, DISCONNECT, GET_STATUS,
// GET_DAQ_PROCESSOR_INFO, FREE_DAQ, ALLOC_DAQ, ALLOC_ODT, ALLOC_ODT_ENTRY,
// SET_DAQ_PTR, WRITE_DAQ, SET_DAQ_LIST_MODE, START_STOP_DAQ_LIST, START_STOP_SYNCH and
// GET_DAQ_CLOCK, keeps a byte memory of slave addresses and sends the DTOs of the
// started DAQ lists (absolute ODT numbers; with time stamps in the list mode, the
// slave's time stamp follows the PID of ODT 0) built from that memory.
//
// On CAN it listens on the simulated bus for its command identifier and answers on its
// response identifier; DTOs go on a list's own identifier, else on the response one. On
// UDP it binds a loopback port; every packet carries the 4-byte header LEN, CTR (both
// little-endian), and replies go to the sender of the last command.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/canbus.h"

class XcpSlave {
 public:
  struct Config {
    bool udp = false;
    uint32_t node = 0;                      // CAN interface
    uint32_t cmdId = 0x640, resId = 0x641;  // bit 31: 29-bit
    std::map<uint16_t, uint32_t> daqIds;    // DTO identifier of a DAQ list (CAN)
    uint16_t port = 0;                      // UDP; 0 takes a free port (port())
    bool bigEndian = false;
    uint8_t firstPid = 0x10;  // FIRST_PID of the first started list; the next lists follow
    uint8_t keyByte = 0;      // DAQ_KEY_BYTE of GET_DAQ_PROCESSOR_INFO
    uint8_t tsSize = 0;       // DTO time stamp bytes with time-stamp mode (0: none)
    int32_t clockShift = 0;   // added to the slave clock
    // The slave clock in 100 us ticks; null: CLOCK_MONOTONIC.
    std::function<uint32_t()> clockSource;
  };
  struct Entry {
    uint8_t size, ext;
    uint32_t addr;
  };

  explicit XcpSlave(const Config& c) : cfg_(c) {
    if (cfg_.udp) {
      fd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(cfg_.port);
      if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ok_ = false;
        return;
      }
      socklen_t l = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
      cfg_.port = ntohs(a.sin_port);
      timeval tv{0, 20000};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    } else {
      bus_ = canbusAttach();
      if (bus_ == nullptr) {
        ok_ = false;
        return;
      }
      token_ = canbusNewToken();
      canbusReaderInit(&rd_, bus_, token_);
    }
    th_ = std::thread([this] { loop(); });
  }
  ~XcpSlave() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) close(fd_);
    if (bus_ != nullptr) canbusDetach(bus_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return cfg_.port; }

  // Called (in the slave's thread) with every command packet received.
  std::function<void(const std::vector<uint8_t>&)> onCmd;

  // Command packets received and done with: answered, or left unanswered.
  uint64_t handled() const { return handled_.load(); }

  // Faults.
  std::atomic<bool> silent{false};
  std::atomic<int> negativeFor{-1};  // command code answered with ERR_OUT_OF_RANGE
  std::atomic<int> odtLimit{-1};     // ALLOC_ODT above this many ODTs: ERR_MEMORY_OVERFLOW
  std::atomic<bool> wrongCounter{false};  // UDP: CTR jumps instead of counting up
  std::atomic<bool> runt{false};          // UDP: each reply is followed by half a header
  std::atomic<bool> pairs{false};         // UDP: two DTOs per datagram
  std::atomic<bool> foreignPids{false};   // each cycle adds a DTO with a PID of no list

  std::vector<std::vector<uint8_t>> cmds() {
    std::lock_guard<std::mutex> lk(mx_);
    return cmds_;
  }
  void clearCmds() {
    std::lock_guard<std::mutex> lk(mx_);
    cmds_.clear();
  }
  // DAQ lists running now.
  std::vector<uint16_t> runningLists() {
    std::lock_guard<std::mutex> lk(mx_);
    std::vector<uint16_t> out;
    for (size_t n = 0; n < lists_.size(); n++)
      if (lists_[n].running) out.push_back((uint16_t)n);
    return out;
  }
  bool connected() {
    std::lock_guard<std::mutex> lk(mx_);
    return connected_;
  }
  // Memory in the slave's own byte order.
  void setValue(uint32_t addr, uint32_t v, int size) {
    std::lock_guard<std::mutex> lk(mx_);
    for (int i = 0; i < size; i++) mem_[addr + i] = (uint8_t)(v >> (cfg_.bigEndian ? 8 * (size - 1 - i) : 8 * i));
  }
  // The slave clock in 100 us ticks.
  uint32_t clock() const {
    if (cfg_.clockSource) return cfg_.clockSource() + (uint32_t)cfg_.clockShift;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint32_t)((uint64_t)ts.tv_sec * 10000u + (uint64_t)ts.tv_nsec / 100000u) + (uint32_t)cfg_.clockShift;
  }
  // Sends one cycle of DTOs of a running list.
  void sendCycle(uint16_t daq) {
    std::vector<std::vector<uint8_t>> dtos;
    uint32_t canId = cfg_.resId;
    {
      std::lock_guard<std::mutex> lk(mx_);
      if (daq >= lists_.size() || !lists_[daq].running) return;
      List& l = lists_[daq];
      auto it = cfg_.daqIds.find(daq);
      if (it != cfg_.daqIds.end()) canId = it->second;
      for (size_t o = 0; o < l.odt.size(); o++) {
        std::vector<uint8_t> p = {(uint8_t)(l.firstPid + o)};
        if (o == 0 && (l.mode & 0x10) && cfg_.tsSize) {
          uint32_t t = clock();
          for (int b = 0; b < cfg_.tsSize; b++)
            p.push_back((uint8_t)(t >> (cfg_.bigEndian ? 8 * (cfg_.tsSize - 1 - b) : 8 * b)));
        }
        for (const Entry& e : l.odt[o])
          for (uint8_t b = 0; b < e.size; b++) p.push_back(mem_[e.addr + b]);
        dtos.push_back(p);
      }
      if (foreignPids) dtos.insert(dtos.begin(), std::vector<uint8_t>{(uint8_t)(l.firstPid + l.odt.size()), 1, 2, 3, 4, 5, 6, 7});
    }
    if (cfg_.udp && pairs) {
      for (size_t i = 0; i < dtos.size(); i += 2) {
        std::vector<uint8_t> d = frame(dtos[i]);
        if (i + 1 < dtos.size()) {
          std::vector<uint8_t> second = frame(dtos[i + 1]);
          d.insert(d.end(), second.begin(), second.end());
        }
        sendDatagram(d);
      }
      return;
    }
    for (auto& p : dtos) send(p, canId);
  }
  // Sends a raw packet (CAN: on the identifier; UDP: framed to the master).
  void sendPacket(const std::vector<uint8_t>& p, uint32_t canId = 0) { send(p, canId ? canId : cfg_.resId); }

 private:
  struct List {
    std::vector<std::vector<Entry>> odt;
    uint8_t mode = 0, firstPid = 0;
    bool selected = false, running = false;
  };

  uint16_t get16(const uint8_t* p) const {
    return cfg_.bigEndian ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[1] << 8 | p[0]);
  }
  uint32_t get32(const uint8_t* p) const {
    return cfg_.bigEndian ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
                          : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
  }
  void put32(std::vector<uint8_t>& r, size_t at, uint32_t v) const {
    for (int b = 0; b < 4; b++) r[at + b] = (uint8_t)(v >> (cfg_.bigEndian ? 8 * (3 - b) : 8 * b));
  }
  std::vector<uint8_t> frame(const std::vector<uint8_t>& p) {
    uint16_t ctr = ctr_.fetch_add(wrongCounter ? 7 : 1);
    std::vector<uint8_t> d(4 + p.size());
    d[0] = (uint8_t)p.size();
    d[1] = (uint8_t)(p.size() >> 8);
    d[2] = (uint8_t)ctr;
    d[3] = (uint8_t)(ctr >> 8);
    if (!p.empty()) memcpy(d.data() + 4, p.data(), p.size());
    return d;
  }
  void sendDatagram(const std::vector<uint8_t>& d) {
    std::lock_guard<std::mutex> lk(peerMx_);
    if (!havePeer_) return;
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  }
  void send(const std::vector<uint8_t>& p, uint32_t canId) {
    if (cfg_.udp) {
      sendDatagram(frame(p));
      return;
    }
    canbus_frame_t f;
    memset(&f, 0, sizeof f);
    f.node = cfg_.node;
    f.ext = (canId & 0x80000000u) ? 1 : 0;
    f.id = canId & (f.ext ? 0x1FFFFFFFu : 0x7FFu);
    f.sender = token_;
    f.len = (uint8_t)(p.size() > 8 ? 8 : p.size());
    memcpy(f.data, p.data(), f.len);
    canbusSend(bus_, &f);
  }

  // The reply to one command (empty: none).
  std::vector<uint8_t> handle(const std::vector<uint8_t>& c) {
    std::lock_guard<std::mutex> lk(mx_);
    cmds_.push_back(c);
    std::vector<uint8_t> ok = {0xFF};
    auto err = [](uint8_t code) { return std::vector<uint8_t>{0xFE, code}; };
    if (negativeFor == c[0]) return err(0x22);
    auto need = [&](size_t n) { return c.size() >= n; };
    switch (c[0]) {
      case 0xFF: {  // CONNECT: DAQ resource, byte order, MAX_CTO 8, MAX_DTO, versions 1
        connected_ = true;
        uint16_t maxDto = cfg_.udp ? 256 : 8;
        return {0xFF, 0x04, (uint8_t)(cfg_.bigEndian ? 1 : 0), 8,
                (uint8_t)(cfg_.bigEndian ? maxDto >> 8 : maxDto), (uint8_t)(cfg_.bigEndian ? maxDto : maxDto >> 8), 1, 1};
      }
      case 0xFE:  // DISCONNECT
        connected_ = false;
        for (List& l : lists_) l.running = l.selected = false;
        return ok;
      case 0xFD:  // GET_STATUS
        return {0xFF, (uint8_t)(runningAny() ? 0x40 : 0), 0, 0, 0, 0};
      case 0xDA:  // GET_DAQ_PROCESSOR_INFO: dynamic, time stamps
        return {0xFF, 0x11, 0x00, 0x00, 0x04, 0x00, 0x00, cfg_.keyByte};
      case 0xD6:  // FREE_DAQ
        lists_.clear();
        return ok;
      case 0xD5:  // ALLOC_DAQ
        if (!need(4)) return err(0x21);
        lists_.assign(get16(&c[2]), List{});
        return ok;
      case 0xD4: {  // ALLOC_ODT
        if (!need(5) || get16(&c[2]) >= lists_.size()) return err(0x22);
        if (odtLimit >= 0 && c[4] > odtLimit) return err(0x30);
        lists_[get16(&c[2])].odt.assign(c[4], {});
        return ok;
      }
      case 0xD3: {  // ALLOC_ODT_ENTRY
        if (!need(6) || get16(&c[2]) >= lists_.size() || c[4] >= lists_[get16(&c[2])].odt.size()) return err(0x22);
        lists_[get16(&c[2])].odt[c[4]].assign(c[5], Entry{0, 0, 0});
        return ok;
      }
      case 0xE2:  // SET_DAQ_PTR
        if (!need(6) || get16(&c[2]) >= lists_.size() || c[4] >= lists_[get16(&c[2])].odt.size() ||
            c[5] >= lists_[get16(&c[2])].odt[c[4]].size())
          return err(0x22);
        ptrDaq_ = get16(&c[2]);
        ptrOdt_ = c[4];
        ptrEntry_ = c[5];
        return ok;
      case 0xE1: {  // WRITE_DAQ: the pointer moves to the next entry
        if (!need(8) || ptrDaq_ >= lists_.size() || ptrOdt_ >= lists_[ptrDaq_].odt.size() ||
            ptrEntry_ >= lists_[ptrDaq_].odt[ptrOdt_].size())
          return err(0x22);
        lists_[ptrDaq_].odt[ptrOdt_][ptrEntry_++] = Entry{c[2], c[3], get32(&c[4])};
        return ok;
      }
      case 0xE0:  // SET_DAQ_LIST_MODE
        if (!need(8) || get16(&c[2]) >= lists_.size()) return err(0x22);
        lists_[get16(&c[2])].mode = c[1];
        return ok;
      case 0xDE: {  // START_STOP_DAQ_LIST: FIRST_PID of absolute ODT numbers
        if (!need(4) || get16(&c[2]) >= lists_.size()) return err(0x22);
        uint16_t n = get16(&c[2]);
        uint32_t pid = cfg_.firstPid;
        for (uint16_t k = 0; k < n; k++) pid += (uint32_t)lists_[k].odt.size();
        lists_[n].firstPid = (uint8_t)pid;
        if (c[1] == 2) lists_[n].selected = true;
        lists_[n].running = c[1] == 1;
        return {0xFF, (uint8_t)pid};
      }
      case 0xDD:  // START_STOP_SYNCH: 0 stop all, 1 start selected, 2 stop selected
        if (!need(2)) return err(0x21);
        for (List& l : lists_) {
          if (c[1] == 0) l.running = false;
          if (c[1] == 1 && l.selected) l.running = true;
          if (c[1] == 2 && l.selected) l.running = false;
          l.selected = false;
        }
        return ok;
      case 0xDC: {  // GET_DAQ_CLOCK: the time stamp in bytes 4 to 7
        std::vector<uint8_t> r = {0xFF, 0, 0, 0, 0, 0, 0, 0};
        put32(r, 4, clock());
        return r;
      }
      default:
        return err(0x20);  // ERR_CMD_UNKNOWN
    }
  }
  bool runningAny() const {
    for (const List& l : lists_)
      if (l.running) return true;
    return false;
  }

  void loop() {
    uint32_t cmdExt = (cfg_.cmdId & 0x80000000u) ? 1 : 0;
    uint32_t cmdId = cfg_.cmdId & (cmdExt ? 0x1FFFFFFFu : 0x7FFu);
    while (!stop_) {
      std::vector<std::vector<uint8_t>> packets;
      if (cfg_.udp) {
        uint8_t buf[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        {
          std::lock_guard<std::mutex> lk(peerMx_);
          peer_ = from;
          havePeer_ = true;
        }
        for (ssize_t at = 0; at + 4 <= n;) {
          uint16_t len = (uint16_t)(buf[at] | buf[at + 1] << 8);
          if (len == 0 || at + 4 + len > n) break;
          packets.emplace_back(buf + at + 4, buf + at + 4 + len);
          at += 4 + len;
        }
      } else {
        canbus_frame_t f;
        if (canbusRecv(&rd_, &f, 20000000) != 1) continue;
        if (f.node != cfg_.node || f.id != cmdId || f.ext != cmdExt || f.len < 1) continue;
        packets.emplace_back(f.data, f.data + f.len);
      }
      for (auto& c : packets) {
        std::vector<uint8_t> r = handle(c);
        if (onCmd) onCmd(c);
        if (!silent && !r.empty()) {
          if (cfg_.udp && runt) {
            std::vector<uint8_t> d = frame(r);
            d.insert(d.end(), {0x02, 0x00});
            sendDatagram(d);
          } else {
            send(r, cfg_.resId);
          }
        }
        handled_++;
      }
    }
  }

  Config cfg_;
  bool ok_ = true;
  int fd_ = -1;
  sockaddr_in peer_{};
  bool havePeer_ = false;
  std::mutex peerMx_;
  std::atomic<uint64_t> handled_{0};  // command packets done with (answered or not)
  std::atomic<uint16_t> ctr_{0};  // the replies' (reception) and the DTOs' (event) threads
  canbus_t* bus_ = nullptr;
  uint64_t token_ = 0;
  canbus_reader_t rd_{};
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::mutex mx_;
  std::vector<std::vector<uint8_t>> cmds_;
  std::vector<List> lists_;
  std::map<uint32_t, uint8_t> mem_;
  uint16_t ptrDaq_ = 0;
  uint8_t ptrOdt_ = 0, ptrEntry_ = 0;
  bool connected_ = false;
};
