// Seed-to-key function of the radar's unlock exchange, shared by the program and the
// test radar peer. The key is HMAC-SHA1 of the seed under a secret from the setting
// radar.key_secret; the built-in secret is this project's test secret, so a real radar
// needs its supplier's algorithm and secret in its place.
#include <cctype>
#include <cstring>
#include <mutex>

#include "modules/util/checksum.h"
#include "modules/warning/warning.h"
#include "platform/rtos/rtos.h"

namespace {
const char kDefaultSecret[] = "776f782d7a72762d746573742d6b6579";  // "wox-zrv-test-key"

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (char)tolower((unsigned char)c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hex text of 1..64 bytes into out; 0 when it is not such a text.
size_t parseHex(const char* text, uint8_t out[64]) {
  size_t n = strlen(text);
  if (n == 0 || n % 2 != 0 || n > 128) return 0;
  for (size_t i = 0; i < n; i += 2) {
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i / 2] = (uint8_t)(hi << 4 | lo);
  }
  return n / 2;
}

std::once_flag g_once;
uint8_t g_secret[64];
size_t g_secretLen;
}  // namespace

uint32_t Zorvane_keyOf(const uint8_t* secret, size_t secretLen, uint32_t seed) {
  uint8_t key[64] = {0};
  if (secret == nullptr) secretLen = 0;
  if (secretLen > sizeof key)
    SHA1(key, secret, (uint32_t)secretLen);
  else if (secretLen > 0)
    memcpy(key, secret, secretLen);
  uint8_t inner[64 + 4], outer[64 + 20];
  for (int i = 0; i < 64; i++) {
    inner[i] = (uint8_t)(key[i] ^ 0x36);
    outer[i] = (uint8_t)(key[i] ^ 0x5C);
  }
  inner[64] = (uint8_t)(seed >> 24);
  inner[65] = (uint8_t)(seed >> 16);
  inner[66] = (uint8_t)(seed >> 8);
  inner[67] = (uint8_t)seed;
  SHA1(outer + 64, inner, sizeof inner);
  uint8_t mac[20];
  SHA1(mac, outer, sizeof outer);
  return ((uint32_t)mac[0] << 24) | ((uint32_t)mac[1] << 16) | ((uint32_t)mac[2] << 8) | mac[3];
}

size_t Zorvane_keySecret(uint8_t out[64]) {
  const char* text = rtosSetting("radar.key_secret", kDefaultSecret);
  size_t n = parseHex(text, out);
  if (n == 0) {
    // The refusal names the key only: the rejected text may be (part of) a secret.
    rtosSettingRefused("radar", "radar.key_secret", "(not shown)", "hex text of 1 to 64 bytes",
                       "the built-in test secret is used");
    n = parseHex(kDefaultSecret, out);
  }
  return n;
}

uint32_t SECA_CalcKey_UL(uint32_t seed) {
  std::call_once(g_once, [] { g_secretLen = Zorvane_keySecret(g_secret); });
  return Zorvane_keyOf(g_secret, g_secretLen, seed);
}
