// ping: one ICMP echo request and its reply, without any command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/rtos/rtos.h"

// Sends one ICMP echo request to an IPv4 address and waits for its reply, returning OK, or ERROR
// with errno set. An ICMP datagram socket is tried first and a raw one if that is refused; the
// receive loop then skips unrelated packets until a monotonic deadline. The variable below is that
// wait in seconds, read on each call, and values under 1 count as 1.
int _pingTxTmo = 1;

// Adds big-endian 16-bit words, an odd last byte being the high half. Folding repeats because it
// can carry again: 0x1FFFF becomes 0x10000, then 1, and the result is 0xFFFE.
static uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += (uint32_t)p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

STATUS ping(const char* host, int, unsigned long) {
  if (rtosFailPoint("rtos.ping")) {
    errno = EHOSTUNREACH;
    return ERROR;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Only numeric addresses pass; a host name is not resolved but ends in EINVAL.
  if (!host || inet_pton(AF_INET, host, &to.sin_addr) != 1) {
    errno = EINVAL;
    return ERROR;
  }
  bool raw = false;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0 && (errno == EACCES || errno == EPERM || errno == EPROTONOSUPPORT)) {
    s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (s < 0) return ERROR;
  static std::atomic<uint16_t> seqSrc{1};
  uint16_t seq = seqSrc.fetch_add(1);
  uint16_t ident = (uint16_t)getpid();
  uint8_t req[16] = {8, 0, 0, 0, (uint8_t)(ident >> 8), (uint8_t)ident, (uint8_t)(seq >> 8), (uint8_t)seq,
                     'w', 'o', 'x', 'p', 'i', 'n', 'g', 0};
  // Summed while bytes 2 and 3 are still zero, as the ICMP checksum requires.
  uint16_t c = checksum(req, sizeof req);
  req[2] = (uint8_t)(c >> 8);
  req[3] = (uint8_t)c;
  if (sendto(s, req, sizeof req, 0, (sockaddr*)&to, sizeof to) != (ssize_t)sizeof req) {
    int e = errno;
    close(s);
    errno = e;
    return ERROR;
  }
  uint64_t deadline = rtosMonotonicNs() + (uint64_t)(_pingTxTmo > 0 ? _pingTxTmo : 1) * 1000000000ull;
  for (;;) {
    uint64_t now = rtosMonotonicNs();
    if (now >= deadline) break;
    pollfd pfd{s, POLLIN, 0};
    // The extra millisecond stops a remainder such as 400000 ns from becoming a zero timeout and
    // spinning.
    int r = poll(&pfd, 1, (int)((deadline - now) / 1000000u) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
    if (n <= 0 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    const uint8_t* icmp = buf;
    if (raw) {
      // A raw socket delivers the IP header too; its low nibble counts 4-byte words, so 0x45 gives
      // 20 bytes to skip.
      size_t ihl = (size_t)(buf[0] & 0x0F) * 4;
      if ((size_t)n < ihl + 8) continue;
      icmp = buf + ihl;
      n -= (ssize_t)ihl;
    }
    if (n < 8 || icmp[0] != 0) continue;  // echo reply only
    uint16_t rseq = (uint16_t)(icmp[6] << 8 | icmp[7]);
    uint16_t rid = (uint16_t)(icmp[4] << 8 | icmp[5]);
    // a datagram socket gets its identifier from the kernel; a raw one keeps ours
    if (rseq != seq || (raw && rid != ident)) continue;
    close(s);
    return OK;
  }
  close(s);
  errno = S_pingLib_TIMEOUT;
  return ERROR;
}
