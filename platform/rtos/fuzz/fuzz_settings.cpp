// Fuzz target of the settings reader: the input is "<device folder>/device.conf",
// read again from scratch; then every key its lines name (the text before the first
// '='), and a few fixed ones, is looked up (the first eight also through the number,
// range and word readers). What the reader hands out must be a value it may keep: not empty, no
// control character, shorter than 256 characters; and a key it reports is found.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/rtos/rtos.h"

namespace {

void check(const char* key, bool readers) {
  const char* v = rtosSetting(key, nullptr);
  if (v != nullptr) {
    size_t n = strlen(v);
    if (n == 0 || n >= 256) abort();
    for (size_t i = 0; i < n; i++)
      if ((unsigned char)v[i] < 0x20 || v[i] == 0x7F) abort();
  }
  if (!readers) return;
  rtosSettingInt(key, 7);
  rtosSettingRange("fuzz", key, 5, -3, 1000);
  static const char* const words[] = {"real", "manual", nullptr};
  rtosSettingWord("fuzz", key, 0, words);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string conf;
  if (conf.empty()) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) abort();
    std::string dir = std::string(cwd) + "/device";
    setenv("WOX_DEVICE_DIR", dir.c_str(), 1);
    rtosSettingsReload();
    conf = std::string(rtosDeviceDir()) + "/device.conf";
  }
  FILE* f = fopen(conf.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  rtosSettingsReload();
  // The keys the input's lines name, as far as they are keys at all.
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (int lines = 0; at < text.size() && lines < 300; lines++) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && isspace((unsigned char)key.back())) key.pop_back();
    size_t b = 0;
    while (b < key.size() && isspace((unsigned char)key[b])) b++;
    key = key.substr(b);
    if (key.empty() || key.find('\0') != std::string::npos) continue;
    check(key.c_str(), lines < 8);
  }
  for (const char* k : {"k", "nv.size", "appparam.ipv4", "watchdog.timeout_ms", "tick.mode", ""}) check(k, true);
  return 0;
}
