// Virtual-channel archive reader: see vchan_archive.h.
#include "modules/meas/vchan_archive.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/rtp/appman.h"
#include "modules/ryncom/meas_man.h"
#include "modules/syslog/syslog.h"
#include "modules/util/checksum.h"
#include "modules/util/util.h"
#include "modules/xml/xml.h"
#include "platform/rtos/rtos.h"

// Reads a channel list from an AES-encrypted ZIP file and registers its channels as labels that
// can be found by name. A task waits for the drive, then vchan_load has unzip_decr check, decrypt
// and inflate the file and hands the text to vchan_registerText. That walks the XML twice, first
// to count channels and name bytes, then to fill one block of exactly that room. The parsers, the
// text and the block are globals without a lock, so only one walk may run at a time; the block
// outlives the walk, the rest is freed after it.
#define L2_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define L2_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define L2_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

// ---------------------------------------------------------------- password

namespace {

// Built-in defaults of the settings vchan.pwd_text and vchan.pwd_table.
const char kDefaultPwdText[VCHAN_PWD_LEN + 1] = "Wx7$vC#hn!Ar9@kZ";
const char kDefaultPwdTable[] = "3a91c4075be2186df03c59a7e84b2d16";

// Gives 0 to 15, or -1 for a character that is no hex digit; parseTable relies on the negative
// value.
int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, the high one first: "7f" gives 7 << 4 | 15 = 127. The length is
// checked first, so the loop can't read past the text. After a bad digit, out is partly written
// and must not be used.
int parseTable(const char* hex, uint8_t* out) {
  if (strlen(hex) != 2 * VCHAN_PWD_TABLE_LEN) return -1;
  for (int i = 0; i < VCHAN_PWD_TABLE_LEN; i++) {
    int hi = hexNibble(hex[2 * i]), lo = hexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i] = (uint8_t)(hi << 4 | lo);
  }
  return 0;
}

}  // namespace

int vchan_getPwdConsts(vchan_pwdConsts_t* out) {
  const char* text = rtosSetting("vchan.pwd_text", kDefaultPwdText);
  const char* table = rtosSetting("vchan.pwd_table", kDefaultPwdTable);
  if (strlen(text) != VCHAN_PWD_LEN) {
    syslogx(L2_ERR, "get_unzip_pwd(): setting vchan.pwd_text must have %d characters", VCHAN_PWD_LEN);
    return -1;
  }
  if (parseTable(table, out->table) != 0) {
    syslogx(L2_ERR, "get_unzip_pwd(): setting vchan.pwd_table must be %d hex digits", 2 * VCHAN_PWD_TABLE_LEN);
    return -1;
  }
  // The NUL is copied too, because pbkdf2 gets this text without a length.
  memcpy(out->text, text, VCHAN_PWD_LEN + 1);
  return 0;
}

// Writes exactly VCHAN_PWD_LEN characters and no NUL; a caller that needs a C string adds it.
void vchan_derivePwd(const vchan_pwdConsts_t* consts, const char* epk, char* buf) {
  // The EPK's digest is the salt: PBKDF2 takes 16 bytes of salt, and EPKs of one
  // project often agree in their first 16 characters.
  uint8_t digest[20];
  SHA1(digest, epk, (uint32_t)strnlen(epk, SERAM_EPK_LEN));
  uint8_t raw[VCHAN_PWD_LEN];
  pbkdf2(consts->text, digest, 16, 1000, raw, VCHAN_PWD_LEN);
  // Maps each byte to printable ASCII: the remainder is 0 to 94, so the character lies between 32
  // and 126 and is never a NUL. With raw 0xF0 and table 0x0F the XOR is 255, 255 % 95 is 65, and
  // 32 + 65 gives 'a'.
  for (int i = 0; i < VCHAN_PWD_LEN; i++) buf[i] = (char)(' ' + (raw[i] ^ consts->table[i]) % 95);
  memset(raw, 0, sizeof raw);
}

// The buffer needs VCHAN_PWD_LEN bytes and is not terminated here. On -1 its content is unchanged.
int get_unzip_pwd(char* buf, uint32_t len) {
  if (buf == nullptr || len < VCHAN_PWD_LEN) return -1;
  vchan_pwdConsts_t consts;
  if (vchan_getPwdConsts(&consts) != 0) return -1;
  vchan_derivePwd(&consts, seramGetEPKPtr(), buf);
  memset(&consts, 0, sizeof consts);
  return 0;
}

uint32_t vchan_maxSize(void) {
  // at most 1 GiB: far beyond any channel list
  return (uint32_t)rtosSettingRange("vchan", "vchan.max_size", (long)VCHAN_MAX_SIZE_DEFAULT, 1, 0x40000000L);
}

// ---------------------------------------------------------------- ciphers

void vchan_aesCtrLe(const struct AES_ctx* ctx, uint8_t* buf, size_t len, uint64_t* counter) {
  // The cipher input is the 64-bit counter, low byte first, followed by eight zero bytes: counter
  // 1 gives 01 00 00 and so on. The usual CTR mode counts with the high byte first and would give
  // another key stream from this archive format's. As the stream is only XORed in, the same call
  // encrypts and decrypts.
  uint8_t block[AES_BLOCKLEN];
  for (size_t at = 0; at < len; at += AES_BLOCKLEN) {
    memset(block, 0, sizeof block);
    // A partial last block uses up a whole counter value: 20 bytes from counter 1 take 1 and 2 and
    // leave 3. Data split over several calls must therefore be cut at multiples of 16 bytes.
    uint64_t c = (*counter)++;
    for (int i = 0; i < 8; i++) block[i] = (uint8_t)(c >> (8 * i));
    AES_ECB_encrypt(ctx, block);
    size_t n = len - at < AES_BLOCKLEN ? len - at : AES_BLOCKLEN;
    for (size_t i = 0; i < n; i++) buf[at + i] ^= block[i];
  }
}

void vchan_hmacSha1(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len, uint8_t out[20]) {
  uint8_t k[64] = {0};
  // A key longer than the 64-byte SHA-1 block is replaced by its 20-byte digest; a shorter one is
  // filled up with the zeros k starts with.
  if (keyLen > 64) {
    SHA1(k, key, (uint32_t)keyLen);
  } else {
    memcpy(k, key, keyLen);
  }
  uint8_t pad[64];
  SHA1_CTX ctx;
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x36;
  SHA1Init(&ctx);
  SHA1Update(&ctx, pad, 64);
  // SHA1Update counts 32-bit lengths: feed large inputs in pieces.
  while (len > 0) {
    uint32_t n = len > 0x40000000u ? 0x40000000u : (uint32_t)len;
    SHA1Update(&ctx, data, n);
    data += n;
    len -= n;
  }
  uint8_t inner[20];
  SHA1Final(inner, &ctx);
  // The outer hash takes the same padded key with the other constant, then the inner digest. k
  // must stay intact until here.
  for (int i = 0; i < 64; i++) pad[i] = k[i] ^ 0x5c;
  SHA1Init(&ctx);
  SHA1Update(&ctx, pad, 64);
  SHA1Update(&ctx, inner, 20);
  SHA1Final(out, &ctx);
  memset(k, 0, sizeof k);
  memset(pad, 0, sizeof pad);
}

// ---------------------------------------------------------------- unzip_decr

namespace {

uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
// Each byte is widened before the shift, since p[3] << 24 as an int could run into the sign bit.
// The bytes 50 4B 03 04 give 0x04034B50.
uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// A short read counts as a failure, so no caller goes on with a partly filled buffer.
bool readAll(FILE* f, void* buf, size_t n) { return fread(buf, 1, n, f) == n; }

// The monotonic clock keeps the logged duration right when the wall clock is set meanwhile.
long long monoMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Inflates the raw deflate stream in into out (room for exactly u bytes); 0 or -1.
int inflateEntry(const uint8_t* in, size_t inLen, uint8_t* out, uint32_t u) {
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  // Negative window bits select raw deflate: a ZIP entry carries neither the zlib header nor its
  // checksum.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
    syslogx(L2_ERR, "unzip_decr(): zlib init failure");
    return -1;
  }
  const size_t kChunk = 16384;
  uint32_t produced = 0;
  bool ended = false, failed = false;
  uint8_t spill;  // one byte beyond u: any output there is an entry longer than stated
  for (size_t at = 0; at < inLen && !ended && !failed; at += kChunk) {
    zs.next_in = (Bytef*)(in + at);
    zs.avail_in = (uInt)(inLen - at < kChunk ? inLen - at : kChunk);
    for (;;) {
      // After u bytes the stream may still owe its end marker, so inflate gets the spill byte as
      // room to reach it. For u = 20000 the rooms are 16384, then 3616, then the spill byte; a
      // byte written there fails the entry.
      bool beyond = produced >= u;
      uInt room = beyond ? 1 : (uInt)(u - produced < kChunk ? u - produced : kChunk);
      zs.next_out = beyond ? &spill : out + produced;
      zs.avail_out = room;
      int ret = inflate(&zs, Z_NO_FLUSH);
      uInt written = room - zs.avail_out;
      if (beyond && written > 0) {
        failed = true;
        break;
      }
      produced += written;
      if (ret == Z_STREAM_END) {
        ended = true;
        break;
      }
      // Running out of input is no error here, so this test has to come before the general one on
      // ret.
      if (ret == Z_BUF_ERROR && zs.avail_in == 0) break;  // needs the next chunk
      if (ret != Z_OK) {
        failed = true;
        break;
      }
      // Room left over means that inflate holds no more output for this input. With the room
      // filled, more may be pending, so the loop calls again even without input.
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
  }
  inflateEnd(&zs);
  if (failed || !ended) {
    syslogx(L2_ERR, "unzip_decr(): zlib failure");
    return -1;
  }
  // A stream that ends early is accepted with a warning; the rest of out keeps the zeros of the
  // caller's calloc.
  if (produced < u) syslogx(L2_WARN, "unzip_decr(): zlib unexpected end of stream");
  return 0;
}

}  // namespace

// On success the caller owns *text and must free it; *len is the size stated in the header, even
// when the stream gave less. On failure they are null and 0, as far as the pointers were given.
int unzip_decr(const char* path, char** text, uint32_t* len) {
  if (text) *text = nullptr;
  if (len) *len = 0;
  long long started = monoMs();
  FILE* f = path ? rtosFopen(path, "rb") : nullptr;
  if (f == nullptr || text == nullptr || len == nullptr) {
    syslogx(L2_ERR, "unzip_decr(): file not found : %s", path ? path : "(null)");
    if (f) fclose(f);
    return -1;
  }
  uint8_t* data = nullptr;
  int rc = -1;
  // The loop runs once; a break leads to the shared cleanup below. f and data are set to null as
  // soon as they are released, so the cleanup doesn't release them twice.
  do {
    long long fileSize = -1;
    if (fseek(f, 0, SEEK_END) == 0) fileSize = ftell(f);
    if (fileSize < 0 || fseek(f, 0, SEEK_SET) != 0) {
      syslogx(L2_ERR, "unzip_decr(): unexpect header of zip file");
      break;
    }
    uint8_t h[30];
    // Signature and version are judged on the first 6 bytes, so a short file of another kind is
    // reported by its wrong signature.
    if (!readAll(f, h, 6)) {
      syslogx(L2_ERR, "unzip_decr(): unexpect header of zip file");
      break;
    }
    if (le32(h) != 0x04034B50u) {
      syslogx(L2_ERR, "unzip_decr(): wrong local header 0x%08X", le32(h));
      break;
    }
    // The field holds ten times the version: 20, for 2.0, is the highest accepted.
    if (le16(h + 4) >= 21) {
      syslogx(L2_ERR, "unzip_decr(): too high version needed to extract %d", le16(h + 4));
      break;
    }
    if (!readAll(f, h + 6, 24)) {
      syslogx(L2_ERR, "unzip_decr(): unexpect header of zip file");
      break;
    }
    // The sizes must stand in the local header. An entry that moves them to a data descriptor has
    // 0 here and fails the test for at least 20 bytes below.
    uint32_t c = le32(h + 18), u = le32(h + 22);
    uint32_t n = le16(h + 26), m = le16(h + 28);
    // fseek can move past the end of a file without an error, hence the comparison with the file
    // size.
    if (fseek(f, (long)n, SEEK_CUR) != 0 || ftell(f) != 30 + (long)n || 30 + (long long)n > fileSize) {
      syslogx(L2_ERR, "unzip_decr(): unexpect header of zip file");
      break;
    }
    // The AES extra field needs 11 bytes; salt, verifier and code 20 bytes of C; and
    // the entry has to lie inside the file.
    long long dataStart = 30 + (long long)n + m;
    // For a name of 12 bytes and an extra field of 11, dataStart is 53, and c may be at most the
    // file size less 53. The difference is signed, so a start beyond the end gives a negative
    // limit and is refused.
    if (m < 11 || c < 20 || (long long)c > fileSize - dataStart) {
      syslogx(L2_ERR, "unzip_decr(): unexpect header of zip file");
      break;
    }
    // The AES field must be the first extra field, as only the first 11 bytes are looked at.
    // Others may follow; the seek to dataStart passes over them.
    uint8_t x[11];
    bool xok = readAll(f, x, sizeof x);
    if (!xok || le16(x) != 0x9901 || le16(x + 6) != 0x4541) {
      syslogx(L2_ERR, "unzip_decr(): wrong extra field header 0x%04X", xok ? (le16(x) != 0x9901 ? le16(x) : le16(x + 6)) : 0);
      break;
    }
    // Strength 1 is AES-128, which fixes the 8-byte salt and the 16-byte keys used below.
    if (x[8] != 1) {
      syslogx(L2_ERR, "unzip_decr(): wrong AES encryption depth %d", x[8]);
      break;
    }
    // With AES the real compression method stands in the extra field; 8 is deflate, the one
    // inflateEntry can read.
    if (le16(x + 9) != 8) {
      syslogx(L2_ERR, "unzip_decr(): compression algo %d", le16(x + 9));
      break;
    }
    uint32_t cap = vchan_maxSize();
    // Both sizes are checked before memory is taken for them. c is at least 20 by now, so the
    // subtraction can't wrap.
    if (c - 20 > cap) {
      syslogx(L2_ERR, "unzip_decr(): compressed size %u is above vchan.max_size (%u)", c, cap);
      break;
    }
    if (u > cap) {
      syslogx(L2_ERR, "unzip_decr(): uncompressed size %u is above vchan.max_size (%u)", u, cap);
      break;
    }
    uint8_t salt[8];
    if (fseek(f, (long)dataStart, SEEK_SET) != 0 || !readAll(f, salt, sizeof salt)) {
      syslogx(L2_ERR, "unzip_decr(): unexpect header of zip file");
      break;
    }
    char pwd[VCHAN_PWD_LEN + 1];
    if (get_unzip_pwd(pwd, VCHAN_PWD_LEN) != 0) break;
    // get_unzip_pwd leaves the password unterminated, and pbkdf2 takes it without a length.
    pwd[VCHAN_PWD_LEN] = 0;
    // Bytes 0 to 15 are the AES key and bytes 16 to 31 the key of the authentication code.
    uint8_t keys[34];
    pbkdf2(pwd, salt, sizeof salt, VCHAN_KDF_ITERATIONS, keys, sizeof keys);
    memset(pwd, 0, sizeof pwd);

    uint8_t verifier[2];
    bool verOk = readAll(f, verifier, sizeof verifier);
    // C also counts the salt (8), the verifier (2) and the code (10): c = 120 leaves 100 bytes of
    // data.
    size_t dataLen = c - 20;
    data = (uint8_t*)malloc(dataLen + 16);
    if (data == nullptr) {
      syslogx(L2_ERR, "unzip_decr(): out of memory, compressed size %d", (int)c);
      memset(keys, 0, sizeof keys);
      break;
    }
    uint8_t* enc = data + 16;
    if (!readAll(f, enc, dataLen)) {
      syslogx(L2_ERR, "unzip_decr(): data read error compressed size %d", (int)c);
      memset(keys, 0, sizeof keys);
      break;
    }
    uint8_t code[10];
    if (!readAll(f, code, sizeof code)) {
      syslogx(L2_ERR, "unzip_decr(): auth code read error");
      memset(keys, 0, sizeof keys);
      break;
    }
    fclose(f);
    f = nullptr;
    if (!verOk) {
      syslogx(L2_ERR, "unzip_decr(): unexpected shit in zip file");
      memset(keys, 0, sizeof keys);
      break;
    }
    uint8_t mac[20];
    // The code covers the encrypted bytes, so it must be computed before vchan_aesCtrLe overwrites
    // them in place. The archive stores only the first 10 of the 20 bytes. A wrong password also
    // ends here, as it gives another key.
    vchan_hmacSha1(keys + 16, 16, enc, dataLen, mac);
    uint8_t diff = 0;  // constant time: the comparison tells nothing of the code
    for (int i = 0; i < 10; i++) diff |= (uint8_t)(mac[i] ^ code[i]);
    if (diff != 0) {
      syslogx(L2_ERR, "unzip_decr(): auth_code incorrect");
      memset(keys, 0, sizeof keys);
      break;
    }
    struct AES_ctx aes;
    AES_init_ctx(&aes, keys);
    // AES_init_ctx has expanded the key into aes by now, so the raw keys are no longer needed.
    memset(keys, 0, sizeof keys);
    // This archive format numbers its blocks from 1; starting at 0 would garble the whole text.
    uint64_t counter = 1;
    vchan_aesCtrLe(&aes, enc, dataLen, &counter);
    memset(&aes, 0, sizeof aes);

    // The extra zero byte terminates the text even when all u bytes are filled. The cap on u keeps
    // u + 1 from wrapping.
    uint8_t* out = (uint8_t*)calloc((size_t)u + 1, 1);
    if (out == nullptr) {
      syslogx(L2_ERR, "unzip_decr(): out of memory, uncompressed size %u", u);
      break;
    }
    if (inflateEntry(enc, dataLen, out, u) != 0) {
      free(out);
      break;
    }
    free(data);
    data = nullptr;
    *text = (char*)out;
    *len = u;
    syslogx(L2_INFO, "unzip_decr(): sucessfully decrypted and unzipped %s, %d bytes (%d compressed) in %d ms", path,
            (int)u, (int)c, (int)(monoMs() - started));
    rc = 0;
  } while (false);
  if (f) fclose(f);
  free(data);
  return rc;
}

// ---------------------------------------------------------------- the walk

namespace {

// The one block of every channel of the archive: hash entries, label entries, names.
struct ChannelBlock {
  // The memory holds capacity hash entries, then capacity label entries, then the names. The
  // accessors work out the offsets from capacity, so it must not change while the block is in use.
  // The names come last because they need no alignment.
  uint8_t* mem = nullptr;
  uint32_t capacity = 0;  // channels
  uint32_t used = 0;
  uint32_t nameBytes = 0;
  uint32_t nameUsed = 0;
  rynhash_entry_t* hash() { return (rynhash_entry_t*)mem; }
  meascalinfo_t* info() { return (meascalinfo_t*)(mem + capacity * sizeof(rynhash_entry_t)); }
  char* names() { return (char*)(mem + capacity * (sizeof(rynhash_entry_t) + sizeof(meascalinfo_t))); }
};

ChannelBlock g_block;

// State of one walk; tidy_up frees it.
XmlScan* g_scan = nullptr;
XmlTagParser* g_channelParser = nullptr;
XmlTagParser* g_masterParser = nullptr;
XmlVTabParser* g_vtab = nullptr;
// Set by vchan_load, which hands the text over; only tidy_up frees it.
char* g_text = nullptr;

void allocMem(uint32_t count, uint32_t nameBytes) {
  // The block stays for the life of the process: the label table points into it. A
  // second archive in one run (tests) gets a block of its own.
  size_t bytes = (size_t)count * (sizeof(rynhash_entry_t) + sizeof(meascalinfo_t)) + nameBytes;
  // calloc may return null for a size of 0, which would look like a lack of memory.
  uint8_t* mem = (uint8_t*)calloc(bytes ? bytes : 1, 1);
  // Thrown as a const char*, the type that vchan_load catches to log the message.
  if (mem == nullptr) throw "out of memory";
  g_block.mem = mem;
  g_block.capacity = count;
  g_block.used = 0;
  g_block.nameBytes = nameBytes;
  g_block.nameUsed = 0;
}

void addInfo(const char* name, const meascalinfo_t* entry) {
  // Of two entries of one name the label table finds the first: a later channel of a
  // name already registered (by the archive or by the program) is left out, with a line.
  const meascalinfo_t* taken = meascalinfo_getInfo(name);
  // A channel left out here takes no room in the block, so used can end below capacity.
  if (taken != nullptr) {
    syslogx(L2_WARN,
            "meascalinfo_virtchan_task(): virtual channel %s (address 0x%08X) left out: the name is already "
            "registered (address 0x%08X), that one is used",
            name, entry->pAdr, taken->pAdr);
    return;
  }
  size_t nlen = strlen(name) + 1;
  // nameUsed grows only after this test, so the subtraction can't wrap. With 10 name bytes and 7
  // used, "ab" needs 3 and fits, while "abc" needs 4 and is refused.
  if (g_block.mem == nullptr || g_block.used >= g_block.capacity || nlen > g_block.nameBytes - g_block.nameUsed) {
    syslogx(L2_ERR, "measCalInfo::addInfo(): could not add info %s", name);
    return;
  }
  rynhash_entry_t* he = &g_block.hash()[g_block.used];
  meascalinfo_t* info = &g_block.info()[g_block.used];
  char* n = g_block.names() + g_block.nameUsed;
  // The caller's name buffer is cleared for the next channel, so the label needs this copy.
  memcpy(n, name, nlen);
  *info = *entry;
  g_block.nameUsed += (uint32_t)nlen;
  g_block.used++;
  // When the table refuses the entry, its room in the block stays taken.
  if (meascalinfo_addInfoPreAlloc(he, n, info) == nullptr)
    syslogx(L2_ERR, "measCalInfo::addInfo(): could not add info %s", name);
}

// Leaves g_text alone: vchan_registerText calls this before it parses, when g_text already holds
// the text to read. The pointers are cleared, so a repeated call does nothing.
void freeWalk() {
  delete g_scan;
  g_scan = nullptr;
  delete g_channelParser;
  g_channelParser = nullptr;
  delete g_masterParser;
  g_masterParser = nullptr;
  delete g_vtab;
  g_vtab = nullptr;
}

void tidy_up() {
  freeWalk();
  free(g_text);
  g_text = nullptr;
}

struct Channel {
  // The tag parser writes the attributes straight into these members. Of the coefficients, only b,
  // c and f enter the label entry.
  int32_t type;
  uint32_t adr, mask;
  float a, b, c, d, e, f;
  char name[255];
};

struct Walk {
  XmlScan* scan;
  XmlTagParser* channelParser;
  XmlTagParser* masterParser;
  Channel* ch;
  // Pass 1 only counts, pass 2 registers. Pass 1 also counts channels that pass 2 leaves out, so
  // the block has room for the whole counted list.
  int pass = 1;
  uint32_t count = 0;
  uint32_t nameBytes = 0;

  bool isStart(const XmlTok_t& t) { return t.type == XML_TOK_START || t.type == XML_TOK_START_ATTR; }

  // Skips the element whose start token was just taken.
  void skip(XmlTok_t* t) {
    xmlSkipElement(scan, t);
  }

  void channel(bool own) {
    // Without this an absent attribute could keep the value of the channel before.
    memset(ch, 0, sizeof *ch);
    if (channelParser->parse(scan) == XML_TOK_ATTR_END) {
      XmlTok_t t;
      XmlScan::resetToken(&t);
      // content of a Channel is not read; scanOverTag needs the start event, which
      // the attribute list has left behind, so walk to the element's end instead
      int depth = 1;
      // The depth starts at 1 for the Channel itself and reaches 0 at its end tag. Stopping
      // earlier would let list() take that end tag for the end of the group.
      while (depth > 0) {
        scan->getTok(&t);
        if (t.type == XML_TOK_EOF) return;
        if (t.type == XML_TOK_START) depth++;
        else if (t.type == XML_TOK_START_ATTR) {
          scan->getTok(&t);
          if (t.type == XML_TOK_ATTR_END) depth++;
        } else if (t.type == XML_TOK_END)
          depth--;
      }
    }
    if (pass == 1) {
      count++;
      // The NUL is counted as addInfo stores it: "ab" and "cde" need 3 + 4 = 7 bytes.
      nameBytes += (uint32_t)strlen(ch->name) + 1;
      return;
    }
    // A channel of the program's own list must carry the low byte of app_pid as its top address
    // byte. With 0x20 there, 0x20001000 is accepted and 0x21001000 is ignored. Master channels are
    // not held to this.
    if (own && (ch->adr >> 24) != (uint32_t)(app_pid & 0xFF)) {
      syslogx(L2_ERR, "meascalinfo_virtchan_task(): virtual channel (%s)has external address (0x%08X), ignored...",
              ch->name, ch->adr);
      return;
    }
    meascalinfo_t e;
    e.pAdr = ch->adr;
    e.dType = (uint32_t)ch->type;
    e.dLength = 1;
    e.bitmask = ch->mask;
    // Dividing by f leaves one factor and one offset: b = 2, c = 10 and f = 4 give 0.5 and 2.5.
    e.sens = ch->b / ch->f;
    e.offset = ch->c / ch->f;
    addInfo(ch->name, &e);
  }

  // Reads up to the end tag of the group. Both channel() and skip() must consume their whole
  // element, or an inner end tag would end the list too soon.
  void list(bool own) {
    XmlTok_t t;
    for (;;) {
      scan->getTok(&t);
      if (t.type == XML_TOK_EOF || t.type == XML_TOK_END) return;
      if (!isStart(t)) continue;
      if (strcmp(t.name, "Channel") == 0 && t.type == XML_TOK_START_ATTR)
        channel(own);
      else if (strcmp(t.name, "Channel") == 0)
        channel(own);  // no attributes: the schema reports the missing ones
      else
        skip(&t);
    }
  }

  void run() {
    XmlTok_t t;
    bool inList = false;
    int outsideDepth = 0;
    XmlPos_t listStart;
    for (;;) {
      scan->getTok(&t);
      if (t.type == XML_TOK_EOF) return;
      if (!inList) {
        // Outside the list every token is passed over one by one, so a ChannelList
        // below some other root is found as well.
        if (!xmlEntersList(scan, &t, "ChannelList", &outsideDepth)) continue;
        inList = true;
        // Taken just behind the start tag, so the second pass begins with the list's first child
        // and inList must be set again by hand.
        scan->getPos(&listStart);
        continue;
      }
      if (t.type == XML_TOK_END) {  // end of ChannelList
        inList = false;
        // The first list with channels is rewound once; pass = 2 keeps its end from rewinding
        // again. A list without channels allocates nothing, and the search goes on in pass 1.
        if (pass == 1 && count > 0) {
          scan->setPos(&listStart);
          allocMem(count, nameBytes);
          pass = 2;
          inList = true;
        }
        continue;
      }
      if (!isStart(t)) continue;
      if (strcmp(t.name, "WOXChannels") == 0 && t.type == XML_TOK_START) {
        list(true);
      } else if (strcmp(t.name, "MasterChannels") == 0) {
        // The attributes have to be read before the children. If list() ran for an element without
        // content, it would go on into the siblings.
        if (masterParser->parse(scan) == XML_TOK_ATTR_END) list(false);
      } else {
        skip(&t);
      }
    }
  }
};

}  // namespace

// Returns the channels counted in pass 1, including those then left out for a foreign address or a
// name already taken. Exceptions of the walk are passed on after the parsers are freed; the text
// stays with the caller.
uint32_t vchan_registerText(const char* text, uint32_t len) {
  freeWalk();
  g_vtab = new XmlVTabParser(8);
  g_vtab->addPair("UINT8", 0);
  g_vtab->addPair("SINT8", 1);
  g_vtab->addPair("UINT16", 2);
  g_vtab->addPair("SINT16", 3);
  g_vtab->addPair("UINT32", 4);
  g_vtab->addPair("SINT32", 5);
  g_vtab->addPair("FLOAT", 6);
  // BOOL shares code 0 with UINT8, so the label doesn't tell the two apart.
  g_vtab->addPair("BOOL", 0);
  // Static, as the parsers in the globals keep the addresses of these members. A second walk at
  // the same time would overwrite them.
  static Channel ch;
  static char masterName[255];
  g_channelParser = new XmlTagParser(10);
  g_channelParser->addAttributeVTab("type", g_vtab, &ch.type, sizeof ch.type, false);
  g_channelParser->addAttribute("adr", &ch.adr, sizeof ch.adr, XML_TYPE_HEX, false);
  g_channelParser->addAttribute("mask", &ch.mask, sizeof ch.mask, XML_TYPE_HEX, false);
  g_channelParser->addAttribute("a", &ch.a, sizeof ch.a, XML_TYPE_FLOAT, false);
  g_channelParser->addAttribute("b", &ch.b, sizeof ch.b, XML_TYPE_FLOAT, false);
  g_channelParser->addAttribute("c", &ch.c, sizeof ch.c, XML_TYPE_FLOAT, false);
  g_channelParser->addAttribute("d", &ch.d, sizeof ch.d, XML_TYPE_FLOAT, false);
  g_channelParser->addAttribute("e", &ch.e, sizeof ch.e, XML_TYPE_FLOAT, false);
  g_channelParser->addAttribute("f", &ch.f, sizeof ch.f, XML_TYPE_FLOAT, false);
  g_channelParser->addAttribute("name", ch.name, sizeof ch.name, XML_TYPE_STRING, false);
  g_masterParser = new XmlTagParser(1);
  g_masterParser->addAttribute("name", masterName, sizeof masterName, XML_TYPE_STRING, false);
  g_scan = new XmlScan(text, len, VCHAN_ARCHIVE_PATH);
  // The braces fill the first four members in their declared order, and the others keep their
  // defaults. Reordering the members of Walk would break this line.
  Walk w{g_scan, g_channelParser, g_masterParser, &ch};
  try {
    w.run();
  } catch (...) {
    freeWalk();
    throw;
  }
  freeWalk();
  return w.count;
}

void vchan_load(const char* path) {
  char* text = nullptr;
  uint32_t len = 0;
  if (unzip_decr(path, &text, &len) != 0) {
    syslogx(L2_ERR, "meascalinfo_virtchan_task: cfg:/channels.zip not correct, no virtual channels registered");
    tidy_up();
    // Failed loads make this call as well, as does the task when the drive never appears.
    meas_man_virtChan_registered();
    return;
  }
  // From here on tidy_up frees the text, on the normal path and in both handlers.
  g_text = text;
  try {
    // The text may end early (a stream shorter than stated): the NUL ends it.
    uint32_t count = vchan_registerText(text, (uint32_t)strnlen(text, len));
    // The text can go now, because the labels use the copies of the names in g_block.
    tidy_up();
    meas_man_virtChan_registered();
    syslogx(L2_INFO, "meascalinfo_virtchan_task: found %d virtual channels, measurement activate", (int)count);
  } catch (const char* msg) {
    syslogx(L2_ERR, "meascalinfo_virtchan_task(): exception thrown %s", msg);
    tidy_up();
    meas_man_virtChan_registered();
  } catch (...) {
    syslogx(L2_ERR, "meascalinfo_virtchan_task(): exception thrown %s", "(unknown)");
    tidy_up();
    meas_man_virtChan_registered();
  }
}

void meascalinfo_virtchan_task(void) {
  int tries = 0;
  while (driveAvailable("cfg:") != 0) {
    // Gives up at the 31st failed check, after 30 waits of a tenth of a second, which is about 3
    // seconds.
    if (++tries > 30) {
      syslogx(L2_ERR, "meascalinfo_virtchan_task(): drive: cfg: not found, no virtual channel measurable");
      meas_man_virtChan_registered();
      return;
    }
    // The delay is in clock ticks: at 1000 ticks a second it is 100.
    taskDelay(sysClkRateGet() / 10);
  }
  vchan_load(VCHAN_ARCHIVE_PATH);
}

// taskSpawn calls its entry with ten arguments, none of which is needed here.
static int virtchanTaskEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                             _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  meascalinfo_virtchan_task();
  return 0;
}

void meascalinfo_virtchan_ini(void) {
  // VX_FP_TASK has the floating-point registers saved for the task, which divides floats for the
  // conversion factors. A failed start is only logged, and then no channel is loaded.
  if (taskSpawn("r_meascalinfo", 133, VX_FP_TASK, 100000, virtchanTaskEntry) == TASK_ID_NULL)
    syslogx(L2_ERR, "main(): start of meascalinfo task failed!");
}

uint32_t vchan_blockUsed(void) { return g_block.used; }
// The label table still points into the freed block, so the archive's labels must not be looked up
// after this.
void vchan_releaseBlockForTest(void) {
  free(g_block.mem);
  g_block = ChannelBlock{};
}
uint32_t vchan_blockCapacity(void) { return g_block.capacity; }
