// A small XCP-on-Ethernet master for the tests, written from the public standard:
// frames of LEN (u16 LE), CTR (u16 LE) and one packet, over UDP on loopback. Command
// answers (PID 0xFF, 0xFE) and event packets (0xFD) come back one frame per datagram and
// are kept apart (answer(), event()); DTO datagrams may hold several frames, which the
// master keeps in dtos().
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace xcptest {

using Bytes = std::vector<uint8_t>;

// A UDP port for a slave that is free right now. It is taken below the ephemeral range
// (where the masters' own sockets get their ports, so they cannot take it before the
// slave binds it), starting at a place given by the process id so that tests running
// side by side try different ports.
inline uint16_t freeUdpPort() {
  static unsigned next = 0;
  for (unsigned i = 0; i < 2000; i++) {
    uint16_t port = (uint16_t)(20000 + ((unsigned)getpid() * 37u + (next++) * 7919u) % 12000u);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bool ok = bind(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    if (ok) return port;
  }
  return 0;
}

struct Frame {
  uint16_t ctr;
  Bytes pkt;
};

class Master {
 public:
  explicit Master(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Room for bursts of DTOs while the test is busy elsewhere (SO_RCVBUFFORCE needs
    // CAP_NET_ADMIN; without it the system's limit applies).
    int want = 8 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (sockaddr*)&me, sizeof me);
    slave_.sin_family = AF_INET;
    slave_.sin_port = htons(port);
    slave_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  // A master on a socket made elsewhere (such as in another network namespace), for the
  // slave at addr (host byte order) and port; it takes the socket over.
  Master(int fd, uint32_t addr, uint16_t port) : fd_(fd) {
    slave_.sin_family = AF_INET;
    slave_.sin_port = htons(port);
    slave_.sin_addr.s_addr = htonl(addr);
  }
  ~Master() { close(fd_); }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Sends raw datagram bytes.
  void sendRaw(const Bytes& d) { sendto(fd_, d.data(), d.size(), 0, (sockaddr*)&slave_, sizeof slave_); }
  // Sends one frame holding pkt.
  void send(const Bytes& pkt) { sendRaw(frame(pkt, ctr_++)); }
  static Bytes frame(const Bytes& pkt, uint16_t ctr) {
    Bytes d = {(uint8_t)pkt.size(), (uint8_t)(pkt.size() >> 8), (uint8_t)ctr, (uint8_t)(ctr >> 8)};
    d.insert(d.end(), pkt.begin(), pkt.end());
    return d;
  }

  // The next command answer (positive or error) within timeoutMs; DTOs and event
  // packets on the way are kept. Empty on time-out.
  Bytes answer(int timeoutMs = 2000) { return next(ctos_, timeoutMs); }
  // The next event packet (0xFD ...) within timeoutMs; empty on time-out.
  Bytes event(int timeoutMs = 2000) { return next(events_, timeoutMs); }
  // Bytes of receive buffer the socket got.
  int receiveBuffer() const {
    int v = 0;
    socklen_t l = sizeof v;
    getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, &l);
    return v;
  }
  Bytes cmd(const Bytes& pkt, int timeoutMs = 2000) {
    send(pkt);
    return answer(timeoutMs);
  }
  // Receives DTOs until at least n are held or the time is over.
  const std::vector<Frame>& waitDtos(size_t n, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (dtos_.size() < n) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      receive(left);
    }
    return dtos_;
  }
  std::vector<Frame>& dtos() { return dtos_; }
  std::vector<size_t>& dtoDatagramSizes() { return dtoDgSizes_; }

  // Standard commands.
  Bytes connect() { return cmd({0xFF, 0x00}); }
  Bytes shortUpload(uint8_t n, uint32_t addr) {
    return cmd({0xF4, n, 0, 0, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16), (uint8_t)(addr >> 24)});
  }
  Bytes setMta(uint32_t addr, uint8_t ext = 0) {
    return cmd({0xF6, 0, 0, ext, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16), (uint8_t)(addr >> 24)});
  }
  Bytes shortDownload(uint32_t addr, const Bytes& data) {
    Bytes p = {0xED, (uint8_t)data.size(), 0, 0, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16),
               (uint8_t)(addr >> 24)};
    p.insert(p.end(), data.begin(), data.end());
    return cmd(p);
  }
  Bytes download(const Bytes& data) {
    Bytes p = {0xF0, (uint8_t)data.size()};
    p.insert(p.end(), data.begin(), data.end());
    return cmd(p);
  }
  Bytes userCmd(uint16_t id) { return cmd({0xF1, 0x20, (uint8_t)id, (uint8_t)(id >> 8)}); }

  uint16_t lastCtoCtr = 0;

 private:
  int fd_;
  sockaddr_in slave_{};
  uint16_t ctr_ = 0;
  std::vector<Frame> ctos_, events_, dtos_;
  std::vector<size_t> dtoDgSizes_;

  Bytes next(std::vector<Frame>& q, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (!q.empty()) {
        Frame f = q.front();
        q.erase(q.begin());
        lastCtoCtr = f.ctr;
        return f.pkt;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !receive(left)) return {};
    }
  }

  bool receive(int timeoutMs) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t buf[2048];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    bool dto = false;
    for (ssize_t at = 0; at + 4 <= n;) {
      uint16_t len = (uint16_t)(buf[at] | (buf[at + 1] << 8));
      uint16_t ctr = (uint16_t)(buf[at + 2] | (buf[at + 3] << 8));
      if (at + 4 + len > n || len == 0) break;
      Frame f{ctr, Bytes(buf + at + 4, buf + at + 4 + len)};
      if (f.pkt[0] == 0xFD) {
        events_.push_back(f);
      } else if (f.pkt[0] >= 0xFC) {
        ctos_.push_back(f);
      } else {
        dtos_.push_back(f);
        dto = true;
      }
      at += 4 + len;
    }
    if (dto) dtoDgSizes_.push_back((size_t)n);
    return true;
  }
};

inline std::string hex(const Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t c : b) {
    snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

}  // namespace xcptest
