// Writing side of the virtual-channel archive (wox-chanzip and tests): the same
// WinZip AES entry that unzip_decr reads, with a central directory so that standard
// ZIP tools can list and test it.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/meas/vchan_archive.h"
#include "modules/util/checksum.h"

namespace {

// The low byte goes first, as ZIP stores its numbers; bits above 16 are dropped, which put32
// relies on when it splits a value into two halves.
void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back((uint8_t)x);
  v.push_back((uint8_t)(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xFFFF);
  put16(v, x >> 16);
}

bool deflateRaw(const char* text, size_t len, std::vector<uint8_t>& out) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  // Negative window bits make zlib write a bare deflate stream without its own header and
  // checksum, the form a ZIP entry holds.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&zs, (uLong)len) + 16);
  zs.next_in = (Bytef*)text;
  zs.avail_in = (uInt)len;
  zs.next_out = out.data();
  zs.avail_out = (uInt)out.size();
  // A single call has to finish the stream, so the buffer was sized with deflateBound first; a
  // result other than Z_STREAM_END counts as failure.
  int ret = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return ret == Z_STREAM_END;
}

}  // namespace

int vchan_buildArchive(const char* text, size_t len, const char* entryName, const char* password,
                       const uint8_t salt[8], uint8_t** out, size_t* outLen) {
  *out = nullptr;
  *outLen = 0;
  std::vector<uint8_t> body;
  if (!deflateRaw(text, len, body)) return -1;
  uint8_t keys[34];
  // The 34 derived bytes split into the AES key (0 to 15), the HMAC key (16 to 31) and the
  // password check value (32 and 33) that is stored in front of the data.
  pbkdf2(password, salt, 8, VCHAN_KDF_ITERATIONS, keys, sizeof keys);
  struct AES_ctx aes;
  AES_init_ctx(&aes, keys);
  uint64_t counter = 1;
  vchan_aesCtrLe(&aes, body.data(), body.size(), &counter);
  uint8_t mac[20];
  // The code covers the encrypted bytes, so it has to be computed after the counter mode has run
  // over body.
  vchan_hmacSha1(keys + 16, 16, body.data(), body.size(), mac);

  uint32_t crc = (uint32_t)crc32(0L, (const Bytef*)text, (uInt)len);
  // The stored size counts 8 bytes of salt, 2 of check value and 10 of authentication code: 100
  // deflated bytes give c = 120.
  uint32_t c = (uint32_t)body.size() + 20, u = (uint32_t)len;
  uint32_t n = (uint32_t)strlen(entryName);
  const uint32_t dosTime = 0x6000, dosDate = 0x5A95;  // 2025-04-21 12:00
  auto header = [&](std::vector<uint8_t>& v, bool central) {
    put32(v, central ? 0x02014B50u : 0x04034B50u);
    if (central) put16(v, 20);  // made by
    put16(v, 20);               // needed to extract
    put16(v, 0x0001);           // encrypted
    put16(v, 99);               // WinZip AES
    put16(v, dosTime);
    put16(v, dosDate);
    put32(v, crc);
    put32(v, c);
    put32(v, u);
    put16(v, n);
    // Length of the extra field written below: 4 bytes of tag and size plus 7 bytes of AES data.
    put16(v, 11);
    if (central) {
      put16(v, 0);  // comment
      put16(v, 0);  // disk
      put16(v, 0);  // internal attributes
      put32(v, 0);  // external attributes
      put32(v, 0);  // offset of the local header
    }
    v.insert(v.end(), entryName, entryName + n);
    put16(v, 0x9901);
    put16(v, 7);
    put16(v, 1);  // AE-1: the CRC is kept
    put16(v, 0x4541);
    v.push_back(1);  // AES-128
    put16(v, 8);     // deflate
  };
  std::vector<uint8_t> z;
  header(z, false);
  z.insert(z.end(), salt, salt + 8);
  z.push_back(keys[32]);
  z.push_back(keys[33]);
  z.insert(z.end(), body.begin(), body.end());
  z.insert(z.end(), mac, mac + 10);
  uint32_t cdStart = (uint32_t)z.size();
  header(z, true);
  uint32_t cdSize = (uint32_t)z.size() - cdStart;
  put32(z, 0x06054B50u);
  put16(z, 0);
  put16(z, 0);
  put16(z, 1);
  put16(z, 1);
  put32(z, cdSize);
  put32(z, cdStart);
  put16(z, 0);
  memset(keys, 0, sizeof keys);
  memset(&aes, 0, sizeof aes);
  *out = (uint8_t*)malloc(z.size());
  // Both outputs were cleared at the start, so the caller sees a null pointer and length 0 here.
  if (*out == nullptr) return -1;
  memcpy(*out, z.data(), z.size());
  *outLen = z.size();
  return 0;
}
