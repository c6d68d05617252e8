// Telemetry tests: the receiver's own CRC, a UDP receiver on a free loopback port, and
// channels built from a channel element as a configuration reader builds them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "modules/channels/chan_data.h"

// Reflected CCITT (0x8408), start 0xFFFF, no final inversion, bit by bit.
inline uint16_t teleRefCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : (uint16_t)(crc >> 1);
  }
  return crc;
}

// A datagram socket bound to 127.0.0.1 on a port the kernel picks; -1 on failure.
inline int teleReceiver(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (fd < 0 || bind(fd, (sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (sockaddr*)&a, &l) != 0) return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

// A channel of node `pid` at `adr` (hex) with the identity conversion.
inline std::unique_ptr<ChanData> teleChan(const char* type, const char* adr, int pid) {
  std::string doc = std::string("<ch type=\"") + type + "\" adr=\"" + adr + "\" mask=\"0\" pid=\"" +
                    std::to_string(pid) + "\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>";
  XmlScan scan(doc.c_str());
  XmlTok_t t;
  XmlScan::resetToken(&t);
  scan.getTok(&t);
  try {
    return std::make_unique<ChanData>(&scan, &t);
  } catch (const char* e) {
    throw std::runtime_error(e);
  }
}
