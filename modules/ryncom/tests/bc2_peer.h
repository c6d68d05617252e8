// Test support of the transport tests: a network namespace of the test process's own
// (loopback up, with multicast), and a test peer that speaks the device network from
// the wire formats: beacons, CI and DK framing from either side of the address rule,
// command multicast and data datagrams. Everything runs on 127.0.0.x inside the
// namespace, so test processes side by side never hear each other.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/ryncom/comint.h"

namespace bc2test {

// Enters a network namespace of its own (as root, else inside a user namespace) and
// brings its loopback up with multicast. "" on success, else why not.
inline std::string enterOwnNetns() {
  // unshare moves only the calling thread, and a new user namespace is refused to a process with
  // several threads, so call this before any thread starts.
  if (unshare(CLONE_NEWNET) != 0) {
    // Kept because the second unshare overwrites errno, and the message reports both failures.
    int e = errno;
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("cannot make a network namespace: ") + strerror(e) + " / " + strerror(errno);
  }
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return "no socket";
  ifreq ifr{};
  strcpy(ifr.ifr_name, "lo");
  // The current flags are read first so that setting the new ones keeps the rest. Loopback starts
  // out down in a new namespace.
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    close(s);
    return "no loopback device";
  }
  ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
  int r = ioctl(s, SIOCSIFFLAGS, &ifr);
  close(s);
  return r == 0 ? "" : std::string("cannot bring the loopback up: ") + strerror(errno);
}

inline uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}
inline sockaddr_in sa(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}
// The high 32-bit word comes first, matching put64.
inline uint64_t get64(const uint8_t* p) { return ((uint64_t)ci_get32(p) << 32) | ci_get32(p + 4); }
inline void put64(uint8_t* p, uint64_t v) {
  ci_put32(p, (uint32_t)(v >> 32));
  ci_put32(p + 4, (uint32_t)v);
}

// A beacon's decoded form. detect, ci and dk are bit sets with one bit per pid, so a pid must be
// below 64. Bytes 4 to 9 and 16 to 23 have no field here and are sent as zero.
struct Beacon {
  uint32_t addr = 0;
  uint16_t pid = 0;
  uint32_t timeout = 1000;
  uint64_t detect = 0, ci = 0, dk = 0;
  uint32_t period = 200, seq = 0;
  uint16_t version = 0x0205, offset = 0;
  std::vector<uint8_t> bytes(size_t len = 60) const {
    // All 60 bytes are built first and resized at the end, so a short len cuts the beacon and a
    // long one pads it with zeros, without a write past the buffer.
    std::vector<uint8_t> b(60, 0);
    ci_put32(b.data(), addr);
    ci_put16(b.data() + 10, pid);
    ci_put32(b.data() + 12, timeout);
    put64(b.data() + 24, detect);
    put64(b.data() + 32, ci);
    put64(b.data() + 40, dk);
    ci_put32(b.data() + 48, period);
    ci_put32(b.data() + 52, seq);
    ci_put16(b.data() + 56, version);
    ci_put16(b.data() + 58, offset);
    b.resize(len);
    return b;
  }
  // Reads up to byte 59, so the caller must have checked that at least 60 bytes arrived.
  static Beacon parse(const uint8_t* b) {
    Beacon x;
    x.addr = ci_get32(b);
    x.pid = ci_get16(b + 10);
    x.timeout = ci_get32(b + 12);
    x.detect = get64(b + 24);
    x.ci = get64(b + 32);
    x.dk = get64(b + 40);
    x.period = ci_get32(b + 48);
    x.seq = ci_get32(b + 52);
    x.version = ci_get16(b + 56);
    x.offset = ci_get16(b + 58);
    return x;
  }
};

inline bool recvAll(int fd, void* buf, size_t len, int timeoutMs) {
  size_t got = 0;
  // One deadline covers the whole length, however many pieces it arrives in. After a false return
  // the bytes already read are gone, and the stream may stand in the middle of a frame.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got < len) {
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) return false;
    ssize_t r = recv(fd, static_cast<uint8_t*>(buf) + got, len - got, 0);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}
inline bool sendAll(int fd, const void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t r = send(fd, static_cast<const uint8_t*>(buf) + done, len - done, MSG_NOSIGNAL);
    if (r <= 0) return false;
    done += (size_t)r;
  }
  return true;
}
// True when the peer closed (or reset) the connection within timeoutMs.
inline bool closedByPeer(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  // Peeking leaves the byte for the real reader. Unread data counts as open, so a close behind it
  // is noticed only after that data has been read.
  return recv(fd, &c, 1, MSG_PEEK) <= 0;
}

inline std::vector<uint8_t> frameBytes(uint16_t cmd, uint16_t src, uint16_t dst, uint32_t ha, uint32_t hb,
                                       const std::vector<uint8_t>& payload, int lenField = -1) {
  std::vector<uint8_t> b(20 + payload.size(), 0);
  // lenField puts a length in the header that differs from the payload, for malformed frames; the
  // default of -1 uses the real size.
  ci_put16(b.data() + 2, (uint16_t)(lenField < 0 ? payload.size() : (size_t)lenField));
  ci_put16(b.data() + 4, src);
  ci_put16(b.data() + 6, dst);
  ci_put32(b.data() + 8, ha);
  ci_put32(b.data() + 12, hb);
  ci_put16(b.data() + 16, cmd);
  if (!payload.empty()) memcpy(b.data() + 20, payload.data(), payload.size());
  return b;
}

struct RxFrame {
  uint16_t len = 0, src = 0, dst = 0, cmd = 0;
  uint32_t ha = 0, hb = 0;
  std::vector<uint8_t> payload;
};
// The timeout applies to the header and again to the payload, so a call can take twice timeoutMs.
// When the payload fails, the header fields are already filled in.
inline bool readFrame(int fd, RxFrame* f, int timeoutMs) {
  uint8_t h[20];
  if (!recvAll(fd, h, 20, timeoutMs)) return false;
  f->len = ci_get16(h + 2);
  f->src = ci_get16(h + 4);
  f->dst = ci_get16(h + 6);
  f->ha = ci_get32(h + 8);
  f->hb = ci_get32(h + 12);
  f->cmd = ci_get16(h + 16);
  f->payload.assign(f->len, 0);
  return f->len == 0 || recvAll(fd, f->payload.data(), f->len, timeoutMs);
}

// The test peer. It beacons every 200 ms (when beaconing is on) and hears the node's
// beacons; it connects to the node or accepts the node's connections by the address
// rule, as a peer of the given version and offset.
class Peer {
 public:
  // Host byte order. This, offset and listenN go into the ports and addresses bound by start(), so
  // set them before it.
  uint32_t addr;
  // Used as a shift count in the beacon's bit sets, so it must be below 64.
  uint16_t pid;
  uint16_t version = 0x0205;
  uint16_t offset = 0;
  int listenN = 0;  // listens at 9860/9861 + offset + 20 * listenN
  std::atomic<bool> beaconing{true};
  std::atomic<uint32_t> seq{0};
  // Another value makes the peer send cut or zero-padded beacons.
  size_t beaconLen = 60;

  Peer(const char* dotted, uint16_t p) : addr(ip(dotted)), pid(p) {}
  ~Peer() { stop(); }

  bool start() {
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr ifa{htonl(addr)};
    // Sends multicast out through the interface holding the peer's address instead of leaving the
    // choice to the routing table.
    setsockopt(tx_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    sockaddr_in b = sa(addr, (uint16_t)(9851 + offset));
    if (bind(tx_, (sockaddr*)&b, sizeof b) != 0) return false;
    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1, zero = 0;
    // The node and other peers in the namespace bind the same group port; without this option the
    // second bind would fail.
    setsockopt(rx_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ip_mreq mr{};
    mr.imr_multiaddr.s_addr = htonl(0xEFEFEFC8u);
    mr.imr_interface.s_addr = htonl(addr);
    if (setsockopt(rx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) return false;
    // Linux by default also delivers groups joined by other sockets; switched off, this socket
    // gets only its own memberships.
    setsockopt(rx_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in g = sa(0xEFEFEFC8u, 9850);
    if (bind(rx_, (sockaddr*)&g, sizeof g) != 0) return false;
    mcRx_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(mcRx_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    mr.imr_multiaddr.s_addr = htonl(0xEFEFEFC9u);
    setsockopt(mcRx_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr);
    setsockopt(mcRx_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    sockaddr_in mg = sa(0xEFEFEFC9u, 9870);
    if (bind(mcRx_, (sockaddr*)&mg, sizeof mg) != 0) return false;
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in u = sa(addr, (uint16_t)(9852 + offset));
    if (bind(udp_, (sockaddr*)&u, sizeof u) != 0) return false;
    for (int k = 0; k < 2; k++) {
      listen_[k] = socket(AF_INET, SOCK_STREAM, 0);
      setsockopt(listen_[k], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // With offset 0 the ports are 9860 and 9861; listenN 1 moves them to 9880 and 9881.
      sockaddr_in l = sa(addr, (uint16_t)(9860 + k + offset + 20 * listenN));
      if (bind(listen_[k], (sockaddr*)&l, sizeof l) != 0 || listen(listen_[k], 4) != 0) return false;
    }
    // Set before the thread exists, because loop() ends as soon as it reads false. The sockets are
    // ready by now, as the loop polls them at once.
    run_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  void stop() {
    // Makes a second stop, such as the destructor's after an explicit one, do nothing; joining the
    // thread twice would throw.
    if (!run_.exchange(false)) return;
    // The join comes before the closes so that the loop no longer polls or accepts on these
    // descriptors.
    thread_.join();
    for (int* fd : {&tx_, &rx_, &mcRx_, &udp_, &listen_[0], &listen_[1]})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
    dropChannel(0);
    dropChannel(1);
  }

  // The node's last beacon as the peer decoded it.
  bool nodeBeacon(Beacon* b) {
    std::lock_guard<std::mutex> l(lock_);
    if (!heard_) return false;
    *b = last_;
    return true;
  }
  // The channel socket of a kind (0 CI, 1 DK), -1 until up.
  int channel(int kind) { return ch_[kind].load(); }
  bool waitChannels(int ms) { return waitFor([this] { return ch_[0] >= 0 && ch_[1] >= 0; }, ms); }
  // Drops a channel (the peer's side closes); it comes up again by the handshake.
  void dropChannel(int kind) {
    // The exchange hands the descriptor to one caller only, so it is closed once even when a test
    // and the loop drop the channel together.
    int fd = ch_[kind].exchange(-1);
    if (fd >= 0) close(fd);
  }
  int udpSocket() const { return udp_; }
  int mcSocket() const { return mcRx_; }
  // Of the last connection of a kind: the peer's own port and the node's port.
  uint16_t lastLocalPort(int kind) const { return localPort_[kind]; }
  uint16_t lastRemotePort(int kind) const { return remotePort_[kind]; }

  // A beacon as the peer sends it now; tests may send odd ones by hand.
  Beacon beacon() {
    Beacon b;
    b.addr = addr;
    b.pid = pid;
    b.version = version;
    b.offset = offset;
    std::lock_guard<std::mutex> l(lock_);
    if (heard_) b.detect = 1ull << last_.pid;
    // The peer's own bit is always set and the node's only while the channel is up. For pid 3 and
    // node pid 5, ci is 0x28 with the channel and 0x08 without.
    b.ci = (1ull << pid) | (ch_[0] >= 0 && heard_ ? 1ull << last_.pid : 0);
    b.dk = (1ull << pid) | (ch_[1] >= 0 && heard_ ? 1ull << last_.pid : 0);
    return b;
  }
  void sendBeaconBytes(const std::vector<uint8_t>& bytes) {
    sockaddr_in g = sa(0xEFEFEFC8u, 9850);
    sendto(tx_, bytes.data(), bytes.size(), 0, (sockaddr*)&g, sizeof g);
  }
  void sendMulticast(const std::vector<uint8_t>& bytes) {
    sockaddr_in g = sa(0xEFEFEFC9u, 9870);
    sendto(tx_, bytes.data(), bytes.size(), 0, (sockaddr*)&g, sizeof g);
  }

  static bool waitFor(const std::function<bool()>& cond, int ms) {
    // Tests the condition every 5 ms, so 100 ms means 20 rounds, and once more at the end; below 5
    // ms there is just that last test.
    for (int i = 0; i < ms / 5; i++) {
      if (cond()) return true;
      usleep(5000);
    }
    return cond();
  }

 private:
  int tx_ = -1, rx_ = -1, mcRx_ = -1, udp_ = -1;
  int listen_[2] = {-1, -1};
  // Atomic because the loop thread sets the channels while test threads read, wait for and drop
  // them.
  std::atomic<int> ch_[2] = {-1, -1};
  uint16_t localPort_[2] = {0, 0}, remotePort_[2] = {0, 0};
  std::atomic<bool> run_{false};
  std::thread thread_;
  // Guards heard_ and last_, which the loop thread writes and tests read through nodeBeacon and
  // beacon.
  std::mutex lock_;
  bool heard_ = false;
  Beacon last_;

  static uint32_t le(uint32_t a) { return __builtin_bswap32(a); }

  // Runs on the loop thread, the only writer of last_, and so reads it without the lock. A failed
  // bind or connect leaves the channel at -1, and the loop tries again in its next 200 ms step.
  void connectTo(int kind) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // The older scheme binds a fixed local port, which may still be in TIME_WAIT from the
    // connection before.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint16_t local = 0, port;
    // When both sides are at least 0x0205, the peer's offset selects the node's port and the local
    // port is left to the kernel: offset 200, kind 1 and node offset 0 give 9861 + 40 = 9901.
    // Otherwise the local port is fixed, 9863 for kind 1 at offset 0.
    if (last_.version >= 0x0205 && version >= 0x0205) {
      port = (uint16_t)(9860 + kind + last_.offset + 20 * (offset / 100));
    } else {
      port = (uint16_t)(9860 + kind + last_.offset);
      local = (uint16_t)(9862 + kind + offset);
    }
    sockaddr_in l = sa(addr, local);
    if (bind(fd, (sockaddr*)&l, sizeof l) != 0) {
      close(fd);
      return;
    }
    sockaddr_in to = sa(last_.addr, port);
    if (connect(fd, (sockaddr*)&to, sizeof to) != 0) {
      close(fd);
      return;
    }
    remotePort_[kind] = port;
    sockaddr_in me{};
    socklen_t ml = sizeof me;
    getsockname(fd, (sockaddr*)&me, &ml);
    localPort_[kind] = ntohs(me.sin_port);
    // Stored last, so a test that sees the channel up finds the ports of this connection already
    // recorded.
    ch_[kind] = fd;
  }

  void loop() {
    auto next = std::chrono::steady_clock::now();
    while (run_) {
      pollfd p[3] = {{rx_, POLLIN, 0}, {listen_[0], POLLIN, 0}, {listen_[1], POLLIN, 0}};
      int wait = (int)std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()).count();
      // The cap of 50 ms lets stop() take effect soon. A negative wait must become 0, because poll
      // would take it as no time limit.
      poll(p, 3, wait < 0 ? 0 : (wait > 50 ? 50 : wait));
      if (p[0].revents & POLLIN) {
        uint8_t b[1000];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(rx_, b, sizeof b, 0, (sockaddr*)&from, &fl);
        // Multicast loops back to its sender, so the peer's own beacons are dropped by source
        // address; short ones are dropped before parse reads 60 bytes.
        if (n >= 60 && ntohl(from.sin_addr.s_addr) != addr) {
          std::lock_guard<std::mutex> l(lock_);
          last_ = Beacon::parse(b);
          heard_ = true;
        }
      }
      for (int k = 0; k < 2; k++) {
        if (p[1 + k].revents & POLLIN) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          int fd = accept(listen_[k], (sockaddr*)&from, &fl);
          if (fd >= 0) {
            remotePort_[k] = ntohs(from.sin_port);
            sockaddr_in me{};
            socklen_t ml = sizeof me;
            getsockname(fd, (sockaddr*)&me, &ml);
            localPort_[k] = ntohs(me.sin_port);
            // A new connection replaces the old one, whose descriptor is closed here.
            int old = ch_[k].exchange(fd);
            if (old >= 0) close(old);
          }
        }
      }
      if (std::chrono::steady_clock::now() >= next) {
        // Advances from the planned time, not from now, so a late round does not shift the 200 ms
        // grid.
        next += std::chrono::milliseconds(200);
        if (beaconing) {
          Beacon b = beacon();
          b.seq = ++seq;
          sendBeaconBytes(b.bytes(beaconLen));
        }
        // The peer connects when its address is the larger and the node hears it.
        bool connectNow = false;
        {
          std::lock_guard<std::mutex> l(lock_);
          // A silent peer (not beaconing) does not reconnect either.
          connectNow = beaconing && heard_ && (last_.detect & (1ull << pid)) != 0 && le(last_.addr) < le(addr);
        }
        if (connectNow) {
          for (int k = 0; k < 2; k++) {
            int fd = ch_[k].load();
            // Polls without waiting. A channel the node closed is dropped and connected again in
            // the same step.
            if (fd >= 0 && closedByPeer(fd, 0)) {
              dropChannel(k);
              fd = -1;
            }
            if (fd < 0) connectTo(k);
          }
        }
      }
    }
  }
};

}  // namespace bc2test
