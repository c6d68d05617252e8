// Fuzz target of the virtual-channel archive reader: a file "channels.zip" read as at
// start-up (unzip_decr: headers, sizes, authentication, AES, deflate; then the walk of
// the channel list into the label table). The first byte picks what the rest is:
//   0  the whole file
//   1  a raw deflate stream: 4 bytes of the declared uncompressed size (little-endian),
//      then the stream, put into an entry encrypted and authenticated with the device's
//      password, so that the inflating and the walk get any stream
//   2  a channel list text, deflated and put into such an entry
// Every input starts with an empty label table, whose entries are then dropped with
// the reader's channel block.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/vchan_archive.h"
#include "modules/rtp/appman.h"
#include "modules/util/checksum.h"
#include "platform/rtos/rtos.h"

namespace {

const uint8_t kSalt[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
uint8_t g_keys[34];

void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back((uint8_t)x);
  v.push_back((uint8_t)(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

// One entry as unzip_decr reads it, around the compressed bytes.
std::vector<uint8_t> entry(std::vector<uint8_t> body, uint32_t u) {
  AES_ctx aes;
  AES_init_ctx(&aes, g_keys);
  uint64_t counter = 1;
  vchan_aesCtrLe(&aes, body.data(), body.size(), &counter);
  uint8_t mac[20];
  vchan_hmacSha1(g_keys + 16, 16, body.data(), body.size(), mac);
  static const char name[] = "channels.xml";
  std::vector<uint8_t> z;
  put32(z, 0x04034B50u);
  put16(z, 20);
  put16(z, 1);
  put16(z, 99);
  put32(z, 0);
  put32(z, 0);
  put32(z, (uint32_t)body.size() + 20);
  put32(z, u);
  put16(z, sizeof name - 1);
  put16(z, 11);
  z.insert(z.end(), name, name + sizeof name - 1);
  put16(z, 0x9901);
  put16(z, 7);
  put16(z, 1);
  put16(z, 0x4541);
  z.push_back(1);
  put16(z, 8);
  z.insert(z.end(), kSalt, kSalt + sizeof kSalt);
  z.push_back(g_keys[32]);
  z.push_back(g_keys[33]);
  z.insert(z.end(), body.begin(), body.end());
  z.insert(z.end(), mac, mac + 10);
  return z;
}

std::vector<uint8_t> deflated(const uint8_t* text, size_t len) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  std::vector<uint8_t> out;
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
  out.resize(deflateBound(&zs, (uLong)len) + 16);
  zs.next_in = (Bytef*)text;
  zs.avail_in = (uInt)len;
  zs.next_out = out.data();
  zs.avail_out = (uInt)out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rynhash_table_t* table = nullptr;
  static std::string path;
  if (table == nullptr) {
    // The device's own process number, as the seeds' channel addresses carry it: a
    // channel of another process is left out before it reaches the label table.
    app_pid = 0x26;
    table = rynhash_createTable(8);
    meascalinfo_rynhashtabRootPtr = table;
    path = std::string(rtosDeviceDir()) + "/channels.zip";
    char pwd[VCHAN_PWD_LEN + 1];
    if (get_unzip_pwd(pwd, VCHAN_PWD_LEN) != 0) abort();
    pwd[VCHAN_PWD_LEN] = 0;
    pbkdf2(pwd, kSalt, sizeof kSalt, VCHAN_KDF_ITERATIONS, g_keys, sizeof g_keys);
  }
  if (size < 1) return 0;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  std::vector<uint8_t> file;
  switch (data[0] % 3) {
    case 0:
      file.assign(d, d + n);
      break;
    case 1:
      if (n < 4) return 0;
      file = entry(std::vector<uint8_t>(d + 4, d + n), (uint32_t)d[0] | d[1] << 8 | d[2] << 16 | (uint32_t)d[3] << 24);
      break;
    default:
      file = entry(deflated(d, n), (uint32_t)n);
      break;
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!file.empty() && fwrite(file.data(), 1, file.size(), f) != file.size()) abort();
  fclose(f);
  vchan_load(path.c_str());
  memset(table->table, 0, sizeof(rynhash_entry_t*) << table->n);
  vchan_releaseBlockForTest();
  return 0;
}
