// Test helpers of the virtual-channel archive: channel list texts, archives built in
// memory with the device's password, files in a temporary folder of the test process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/meas/seram.h"
#include "modules/meas/vchan_archive.h"

namespace vchantest {

// Builds encrypted channel archives in memory and puts them on disk, so that tests can run the
// reader on real files. A list text put together from channel() elements goes through archive(),
// which takes the password of the running program's EPK unless the test passes its own.
// writeFile() then stores the bytes in a folder made on first use and removed at exit.
inline std::string tempDir() {
  static std::string dir;
  if (dir.empty()) {
    char t[] = "/tmp/wox-vchan-test-XXXXXX";
    if (mkdtemp(t) == nullptr) abort();
    dir = t;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  return dir;
}

inline std::string pwdFor(const char* epk) {
  vchan_pwdConsts_t c;
  if (vchan_getPwdConsts(&c) != 0) return "";
  char p[VCHAN_PWD_LEN + 1];
  vchan_derivePwd(&c, epk, p);
  p[VCHAN_PWD_LEN] = 0;
  return p;
}

inline std::vector<uint8_t> archive(const std::string& xml, const std::string& pwd) {
  static const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t* out = nullptr;
  size_t len = 0;
  // A failed build gives an empty vector, which writeFile() stores as an empty file.
  if (vchan_buildArchive(xml.data(), xml.size(), "channels.xml", pwd.c_str(), salt, &out, &len) != 0) return {};
  std::vector<uint8_t> v(out, out + len);
  free(out);
  return v;
}

inline std::vector<uint8_t> archive(const std::string& xml) { return archive(xml, pwdFor(seramGetEPKPtr())); }

inline std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = tempDir() + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

// Low byte first, as the reader's le16 expects: x = 0x0015 is stored as 15 00. Both bytes must
// already exist in v.
inline void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = (uint8_t)x;
  v[at + 1] = (uint8_t)(x >> 8);
}
inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  put16(v, at, (uint16_t)x);
  put16(v, at + 2, (uint16_t)(x >> 16));
}

// A channel element; adr in hex.
inline std::string channel(const std::string& name, uint32_t adr, const char* type = "UINT16", float b = 1,
                           float c = 0, float f = 1, uint32_t mask = 0) {
  // The name goes in unescaped, so it must not hold quotes or other XML markup characters.
  char buf[512];
  snprintf(buf, sizeof buf,
           "<Channel type=\"%s\" adr=\"%X\" mask=\"%X\" a=\"0\" b=\"%g\" c=\"%g\" d=\"0\" e=\"0\" f=\"%g\" "
           "name=\"%s\"/>\n",
           type, adr, mask, (double)b, (double)c, (double)f, name.c_str());
  return buf;
}

}  // namespace vchantest
