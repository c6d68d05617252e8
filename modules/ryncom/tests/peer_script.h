// Pieces of the test peer's scripts (platform/testsupport/bc2_peer.py): payloads as hex
// text, big-endian, and the script operations that send a frame to node 5 and wait.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace peerscript {

inline std::string hex16(uint32_t v) {
  char b[8];
  snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}
inline std::string hex32(uint32_t v) {
  char b[12];
  snprintf(b, sizeof b, "%08x", v);
  return b;
}
// A text and its NUL.
inline std::string hexText(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    char b[4];
    snprintf(b, sizeof b, "%02x", c);
    o += b;
  }
  return o + "00";
}
inline uint32_t be32(const std::string& hex, size_t byteOff) {
  return (uint32_t)std::stoul(hex.substr(2 * byteOff, 8), nullptr, 16);
}
inline uint32_t be16(const std::string& hex, size_t byteOff) {
  return (uint32_t)std::stoul(hex.substr(2 * byteOff, 4), nullptr, 16);
}

inline std::string sendOp(int cmd, uint32_t ha, uint32_t hb, const std::string& payload) {
  return R"({"op": "send", "cmd": )" + std::to_string(cmd) + R"(, "dst": 5, "ha": )" + std::to_string(ha) +
         R"(, "hb": )" + std::to_string(hb) + R"(, "payload": ")" + payload + R"("})";
}
inline std::string waitOp(int ms) { return R"({"op": "wait", "ms": )" + std::to_string(ms) + "}"; }

}  // namespace peerscript
