// Checksums, digests and ciphers: see checksum.h.
#include "modules/util/checksum.h"

#include <array>
#include <cstring>

namespace {

// ---------------------------------------------------------------- CRC tables
// MSB-first table: entry i is the CRC register after shifting i through the top byte.
constexpr std::array<uint16_t, 256> makeMsbTable16(uint16_t poly) {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    // The index byte sits in the top bits so that eight left shifts run it out. For i = 1 the
    // register is 0x8000 after seven shifts, and the eighth drops that bit and leaves poly alone.
    uint16_t c = (uint16_t)(i << 8);
    for (int b = 0; b < 8; b++) c = (c & 0x8000) ? (uint16_t)((c << 1) ^ poly) : (uint16_t)(c << 1);
    t[i] = c;
  }
  return t;
}

// Reflected table from the reversed polynomial.
template <typename T>
constexpr std::array<T, 256> makeReflectedTable(T rpoly) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    T c = (T)i;
    // Mirror image of the loop above: bits leave at the low end, so rpoly must be the bit-reversed
    // polynomial. Index 128 needs seven shifts to reach 1, and the eighth leaves rpoly itself.
    for (int b = 0; b < 8; b++) c = (c & 1) ? (T)((c >> 1) ^ rpoly) : (T)(c >> 1);
    t[i] = c;
  }
  return t;
}

// The first table goes with a register shifted left, the other three with one shifted right.
// 0x8408 is 0x1021 with its 16 bits reversed: the same polynomial in the opposite bit order.
constexpr auto kCcittTable = makeMsbTable16(0x1021);
constexpr auto kCcittLsbTable = makeReflectedTable<uint16_t>(0x8408);
constexpr auto kIbmTable = makeReflectedTable<uint16_t>(0xA001);
constexpr auto kCrc32Table = makeReflectedTable<uint32_t>(0xEDB88320u);

static_assert(kCcittTable[1] == 0x1021 && kCcittLsbTable[128] == 0x8408 && kIbmTable[128] == 0xA001 &&
              kCrc32Table[128] == 0xEDB88320u);

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembled byte by byte, so p needs no alignment and the result does not depend on the host's
// byte order.
inline uint32_t loadBe32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline void storeBe32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
inline uint32_t loadLe32(const uint8_t* p) {
  return ((uint32_t)p[3] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[1] << 8) | p[0];
}
inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// Block buffering shared by MD5 and SHA-1: tops up the partial block in `block`
// (`used` bytes buffered), hashes every full block and keeps the rest for later.
template <class Transform>
void feedBlocks(uint8_t block[64], uint32_t used, const uint8_t* p, uint32_t length, Transform transform) {
  if (used) {
    // With 60 bytes buffered and 10 arriving, 4 complete the block, it is hashed, and the other 6
    // go to the start of block. With only 3 arriving the early return leaves 63 buffered; the
    // caller's count is what remembers them.
    uint32_t take = 64 - used;
    if (take > length) take = length;
    std::memcpy(block + used, p, take);
    p += take;
    length -= take;
    if (used + take < 64) return;
    transform(block);
  }
  for (; length >= 64; p += 64, length -= 64) transform(p);
  if (length) std::memcpy(block, p, length);
}

// The closing padding of MD5 and SHA-1 after `used` (< 64) buffered bytes: 0x80, zeros
// up to byte 56 (a block more when there is no room), then the message length as two
// words, `first` at byte 56 and `second` at byte 60, in the digest's byte order.
template <class Transform>
void padLastBlock(uint8_t block[64], uint32_t used, uint32_t first, uint32_t second,
                  void (*store)(uint8_t*, uint32_t), Transform transform) {
  // The byte fits because used is at most 63. With 55 buffered bytes it lands on 55 and the length
  // fills the rest of the same block; with 56 the length no longer fits, and a second block
  // carries it.
  block[used++] = 0x80;
  if (used > 56) {
    std::memset(block + used, 0, 64 - used);
    transform(block);
    used = 0;
  }
  std::memset(block + used, 0, 56 - used);
  store(block + 56, first);
  store(block + 60, second);
  transform(block);
}

}  // namespace

// ---------------------------------------------------------------- CRC

uint16_t crc16_ccitt_accu(const void* data, uint32_t length, uint16_t crc) {
  const uint8_t* p = (const uint8_t*)data;
  if (!p) return crc;
  // The top byte of the register meets the data byte and picks the table entry; the low byte moves
  // up. From crc 0 a byte 0x01 gives entry 1, 0x1021. Passing the result back as crc continues
  // over the next piece of data.
  for (uint32_t i = 0; i < length; i++) crc = (uint16_t)(kCcittTable[(p[i] ^ (crc >> 8)) & 0xFF] ^ (crc << 8));
  return crc;
}

uint16_t crc16_ccitt(const void* data, uint32_t length) { return crc16_ccitt_accu(data, length, 0xFFFF); }

uint16_t crc16_ccitt_lsb_accu(const void* data, uint32_t length, uint16_t crc) {
  const uint8_t* p = (const uint8_t*)data;
  if (!p) return crc;
  // The low byte selects the entry and the rest shifts down, the direction the reflected tables
  // are built for.
  for (uint32_t i = 0; i < length; i++) crc = (uint16_t)(kCcittLsbTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

uint16_t crc16_ibm_accu(const void* data, uint32_t length, uint16_t crc) {
  const uint8_t* p = (const uint8_t*)data;
  if (!p) return crc;
  for (uint32_t i = 0; i < length; i++) crc = (uint16_t)(kIbmTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

void crc32_start(uint32_t* state) {
  if (state) *state = 0;
}

void crc32_update(const void* data, uint32_t length, uint32_t* state) {
  const uint8_t* p = (const uint8_t*)data;
  if (!p || !state) return;
  uint32_t crc = *state;
  for (uint32_t i = 0; i < length; i++) crc = kCrc32Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  *state = crc;
}

// Neither the start value nor the result is inverted, unlike in zlib's crc32. A state of 0 stays 0
// over zero bytes, so leading zeros do not change the result: {0x00, 0x80} and {0x80} both give
// 0xEDB88320.
uint32_t crc32_bsd(const void* data, uint32_t length) {
  uint32_t s;
  crc32_start(&s);
  crc32_update(data, length, &s);
  return s;
}

// ---------------------------------------------------------------- MD5

namespace {

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

void md5Transform(uint32_t st[4], const uint8_t blk[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; i++) x[i] = loadLe32(blk + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    // Each group of 16 steps has its own mixing function and its own order of reading the words.
    // In the second group g moves by 5: step 16 reads word 81 & 15 = 1, step 17 word 6.
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The words change roles on each step. d is saved first because a takes it last, after the new
    // b has used the old a.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rol(a + f + kMd5K[i] + x[g], kMd5S[i]);
    a = t;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

}  // namespace

void md5_init(md5_context_t* ctx) {
  if (!ctx) return;
  std::memset(ctx, 0, sizeof *ctx);
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

void md5_update(md5_context_t* ctx, const void* data, uint32_t length) {
  if (!ctx || !data || length == 0) return;
  const uint8_t* p = (const uint8_t*)data;
  // count_lo counts bytes, so its low six bits are the fill level of block; it must be read before
  // the new length is added.
  uint32_t used = ctx->count_lo & 63;
  uint32_t lo = ctx->count_lo + length;
  // An unsigned sum that comes out smaller has wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, and the
  // carry goes to count_hi.
  if (lo < ctx->count_lo) ctx->count_hi++;
  ctx->count_lo = lo;
  feedBlocks(ctx->block, used, p, length, [ctx](const uint8_t* b) { md5Transform(ctx->state, b); });
}

void md5_final(md5_context_t* ctx, uint8_t digest[16]) {
  if (!ctx) return;
  uint32_t used = ctx->count_lo & 63;
  // The padding wants the length in bits, so the byte count is shifted left by 3 across both
  // words. 0x20000000 bytes give bitsLo 0 and bitsHi 1. MD5 stores the low word first, SHA-1 the
  // high word.
  uint32_t bitsLo = ctx->count_lo << 3;
  uint32_t bitsHi = (ctx->count_hi << 3) | (ctx->count_lo >> 29);
  padLastBlock(ctx->block, used, bitsLo, bitsHi, storeLe32, [ctx](const uint8_t* b) { md5Transform(ctx->state, b); });
  if (digest)
    for (int i = 0; i < 4; i++) storeLe32(digest + 4 * i, ctx->state[i]);
  // The context is wiped even when digest is null, so md5_init must run before it is used again.
  md5_invalidate(ctx);
}

void md5_invalidate(md5_context_t* ctx) {
  if (ctx) std::memset(ctx, 0, sizeof *ctx);
}

// ---------------------------------------------------------------- SHA-1 core

namespace {

constexpr uint32_t kSha1Init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// The message schedule is kept as a 16-word ring; each round group of five rotates
// the roles of a..e instead of moving the values.
#define SHA1_W(i) (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// One round: b is rotated only after the sum, because f uses the old b. wi appears exactly once
// since SHA1_W writes to the ring each time it is evaluated.
#define SHA1_R(a, b, c, d, e, f, k, wi)      \
  do {                                       \
    e += rol(a, 5) + (f) + (k) + (wi);       \
    b = rol(b, 30);                          \
  } while (0)
#define SHA1_F1(b, c, d) (d ^ (b & (c ^ d)))
#define SHA1_F2(b, c, d) (b ^ c ^ d)
#define SHA1_F3(b, c, d) ((b & c) | (d & (b | c)))

void sha1Transform(uint32_t st[5], const uint8_t blk[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = loadBe32(blk + 4 * i);
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
  int i = 0;
  // After five rounds each name is back in its first role, so the loops step by five. This one
  // covers rounds 0 to 14.
  for (; i < 15; i += 5) {
    SHA1_R(a, b, c, d, e, SHA1_F1(b, c, d), 0x5A827999u, w[i]);
    SHA1_R(e, a, b, c, d, SHA1_F1(a, b, c), 0x5A827999u, w[i + 1]);
    SHA1_R(d, e, a, b, c, SHA1_F1(e, a, b), 0x5A827999u, w[i + 2]);
    SHA1_R(c, d, e, a, b, SHA1_F1(d, e, a), 0x5A827999u, w[i + 3]);
    SHA1_R(b, c, d, e, a, SHA1_F1(c, d, e), 0x5A827999u, w[i + 4]);
  }
  // Round 15 still reads the block; rounds 16 to 19 extend the schedule.
  SHA1_R(a, b, c, d, e, SHA1_F1(b, c, d), 0x5A827999u, w[15]);
  // Slot 16 & 15 = 0 is overwritten with word 16, made from words 13, 8, 2 and 0. The ring holds
  // just the last 16 words, so SHA1_W has to run once per round in rising order.
  SHA1_R(e, a, b, c, d, SHA1_F1(a, b, c), 0x5A827999u, SHA1_W(16));
  SHA1_R(d, e, a, b, c, SHA1_F1(e, a, b), 0x5A827999u, SHA1_W(17));
  SHA1_R(c, d, e, a, b, SHA1_F1(d, e, a), 0x5A827999u, SHA1_W(18));
  SHA1_R(b, c, d, e, a, SHA1_F1(c, d, e), 0x5A827999u, SHA1_W(19));
  for (i = 20; i < 40; i += 5) {
    SHA1_R(a, b, c, d, e, SHA1_F2(b, c, d), 0x6ED9EBA1u, SHA1_W(i));
    SHA1_R(e, a, b, c, d, SHA1_F2(a, b, c), 0x6ED9EBA1u, SHA1_W(i + 1));
    SHA1_R(d, e, a, b, c, SHA1_F2(e, a, b), 0x6ED9EBA1u, SHA1_W(i + 2));
    SHA1_R(c, d, e, a, b, SHA1_F2(d, e, a), 0x6ED9EBA1u, SHA1_W(i + 3));
    SHA1_R(b, c, d, e, a, SHA1_F2(c, d, e), 0x6ED9EBA1u, SHA1_W(i + 4));
  }
  for (; i < 60; i += 5) {
    SHA1_R(a, b, c, d, e, SHA1_F3(b, c, d), 0x8F1BBCDCu, SHA1_W(i));
    SHA1_R(e, a, b, c, d, SHA1_F3(a, b, c), 0x8F1BBCDCu, SHA1_W(i + 1));
    SHA1_R(d, e, a, b, c, SHA1_F3(e, a, b), 0x8F1BBCDCu, SHA1_W(i + 2));
    SHA1_R(c, d, e, a, b, SHA1_F3(d, e, a), 0x8F1BBCDCu, SHA1_W(i + 3));
    SHA1_R(b, c, d, e, a, SHA1_F3(c, d, e), 0x8F1BBCDCu, SHA1_W(i + 4));
  }
  for (; i < 80; i += 5) {
    SHA1_R(a, b, c, d, e, SHA1_F2(b, c, d), 0xCA62C1D6u, SHA1_W(i));
    SHA1_R(e, a, b, c, d, SHA1_F2(a, b, c), 0xCA62C1D6u, SHA1_W(i + 1));
    SHA1_R(d, e, a, b, c, SHA1_F2(e, a, b), 0xCA62C1D6u, SHA1_W(i + 2));
    SHA1_R(c, d, e, a, b, SHA1_F2(d, e, a), 0xCA62C1D6u, SHA1_W(i + 3));
    SHA1_R(b, c, d, e, a, SHA1_F2(c, d, e), 0xCA62C1D6u, SHA1_W(i + 4));
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
}

}  // namespace

void SHA1Init(SHA1_CTX* ctx) {
  if (!ctx) return;
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->state, kSha1Init, sizeof kSha1Init);
}

void SHA1Update(SHA1_CTX* ctx, const void* data, uint32_t length) {
  if (!ctx || !data || length == 0) return;
  const uint8_t* p = (const uint8_t*)data;
  // Unlike in the MD5 context the count here is in bits, hence the shift by 3 before the block
  // offset is taken.
  uint32_t used = (ctx->count_lo >> 3) & 63;
  uint32_t addLo = length << 3;
  uint32_t lo = ctx->count_lo + addLo;
  // length >> 29 recovers the three bits that length << 3 pushes out, and the comparison adds the
  // carry of the low word. A length of 0x20000000 adds 0 to the low word and 1 to the high one.
  ctx->count_hi += (length >> 29) + (lo < ctx->count_lo ? 1 : 0);
  ctx->count_lo = lo;
  feedBlocks(ctx->block, used, p, length, [ctx](const uint8_t* b) { sha1Transform(ctx->state, b); });
}

void SHA1Final(uint8_t digest[20], SHA1_CTX* ctx) {
  if (!ctx) return;
  uint32_t used = (ctx->count_lo >> 3) & 63;
  uint32_t lo = ctx->count_lo, hi = ctx->count_hi;
  padLastBlock(ctx->block, used, hi, lo, storeBe32, [ctx](const uint8_t* b) { sha1Transform(ctx->state, b); });
  if (digest)
    for (int i = 0; i < 5; i++) storeBe32(digest + 4 * i, ctx->state[i]);
  std::memset(ctx, 0, sizeof *ctx);
}

// Null data or length 0 gives the digest of the empty message, because SHA1Update ignores both
// while SHA1Final still pads.
void SHA1(uint8_t digest[20], const void* data, uint32_t length) {
  SHA1_CTX c;
  SHA1Init(&c);
  SHA1Update(&c, data, length);
  SHA1Final(digest, &c);
}

// ---------------------------------------------------------------- SHA-1, status codes

namespace {

void sha1ContextBlock(SHA1Context* ctx) {
  sha1Transform(ctx->Intermediate_Hash, ctx->Message_Block);
  ctx->Message_Block_Index = 0;
}

// Index checked (0..63) by the caller.
void sha1ContextPad(SHA1Context* ctx) {
  padLastBlock(ctx->Message_Block, (uint32_t)ctx->Message_Block_Index, ctx->Length_High, ctx->Length_Low, storeBe32,
               [ctx](const uint8_t*) { sha1ContextBlock(ctx); });
}

}  // namespace

int32_t SHA1Reset(SHA1Context* ctx) {
  if (!ctx) return shaNull;
  std::memset(ctx, 0, sizeof *ctx);
  std::memcpy(ctx->Intermediate_Hash, kSha1Init, sizeof kSha1Init);
  return shaSuccess;
}

// An empty input succeeds before any other check, even with a null context. Errors found in the
// context are kept in Corrupted and returned by later calls until SHA1Reset clears them; input
// after SHA1Result is such an error, because the padding is already hashed in.
int32_t SHA1Input(SHA1Context* ctx, const uint8_t* data, uint32_t length) {
  if (length == 0) return shaSuccess;
  if (!ctx || !data) return shaNull;
  if (ctx->Computed) {
    ctx->Corrupted = shaStateError;
    return shaStateError;
  }
  if (ctx->Corrupted) return ctx->Corrupted;
  // A corrupt index (outside 0..63) would write outside the block; treat it as a
  // corrupted context rather than trusting it.
  if (ctx->Message_Block_Index < 0 || ctx->Message_Block_Index > 63) {
    ctx->Corrupted = shaNull;
    return shaNull;
  }
  for (uint32_t n = 0; n < length; n++) {
    ctx->Message_Block[ctx->Message_Block_Index++] = data[n];
    ctx->Length_Low += 8;
    if (ctx->Length_Low == 0) {
      ctx->Length_High++;
      if (ctx->Length_High == 0) {  // 2^64 bits or more
        ctx->Corrupted = shaNull;
        return shaNull;
      }
    }
    if (ctx->Message_Block_Index == 64) sha1ContextBlock(ctx);
  }
  return shaSuccess;
}

int32_t SHA1Result(SHA1Context* ctx, uint8_t digest[20]) {
  if (!ctx || !digest) return shaNull;
  if (ctx->Corrupted) return ctx->Corrupted;
  // Padding changes the hash, so it runs only on the first call; Computed lets later calls return
  // the same digest from Intermediate_Hash.
  if (!ctx->Computed) {
    if (ctx->Message_Block_Index < 0 || ctx->Message_Block_Index > 63) {
      ctx->Corrupted = shaNull;
      return shaNull;
    }
    sha1ContextPad(ctx);
    std::memset(ctx->Message_Block, 0, sizeof ctx->Message_Block);
    ctx->Length_Low = 0;
    ctx->Length_High = 0;
    ctx->Computed = 1;
  }
  for (int i = 0; i < 5; i++) storeBe32(digest + 4 * i, ctx->Intermediate_Hash[i]);
  return shaSuccess;
}

// ---------------------------------------------------------------- AES-128

namespace {

// Doubles x in GF(2^8): a bit pushed out at the top is folded back with 0x1B, so 0x80 gives 0x1B.
constexpr uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  // Adds a for each set bit of b while a doubles: 0x57 times 3 is 0x57 ^ 0xAE = 0xF9.
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// S-box from its definition: the multiplicative inverse in GF(2^8) followed by the
// affine map.
constexpr std::array<uint8_t, 256> makeSbox() {
  std::array<uint8_t, 256> s{};
  for (unsigned x = 0; x < 256; x++) {
    // 0 has no inverse and keeps 0, which the affine map turns into 0x63. For x = 1 the inverse is
    // 1, the rotations XOR to 0x1F, and 0x1F ^ 0x63 = 0x7C.
    uint8_t inv = 0;
    if (x)
      for (unsigned y = 1; y < 256; y++)
        if (gmul((uint8_t)x, (uint8_t)y) == 1) {
          inv = (uint8_t)y;
          break;
        }
    uint8_t b = inv, r = inv;
    for (int i = 1; i <= 4; i++) r ^= (uint8_t)((b << i) | (b >> (8 - i)));
    s[x] = (uint8_t)(r ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> makeInvSbox(const std::array<uint8_t, 256>& s) {
  std::array<uint8_t, 256> r{};
  for (unsigned i = 0; i < 256; i++) r[s[i]] = (uint8_t)i;
  return r;
}

constexpr auto kSbox = makeSbox();
constexpr auto kInvSbox = makeInvSbox(kSbox);
static_assert(kSbox[0] == 0x63 && kSbox[1] == 0x7C && kSbox[0x53] == 0xED && kInvSbox[0x63] == 0);

// Encryption tables: column (2s, s, s, 3s) of MixColumns for S-box output s, byte 0
// in the low bits, and its rotations.
constexpr std::array<uint32_t, 256> makeTe0() {
  std::array<uint32_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint8_t s = kSbox[i];
    // One lookup does SubBytes and MixColumns for a byte of row 0. Entry 0 has s = 0x63 and
    // xtime(s) = 0xC6, which gives 0xA56363C6.
    t[i] = (uint32_t)xtime(s) | ((uint32_t)s << 8) | ((uint32_t)s << 16) | ((uint32_t)(xtime(s) ^ s) << 24);
  }
  return t;
}
constexpr std::array<uint32_t, 256> rotTable(const std::array<uint32_t, 256>& t, int n) {
  std::array<uint32_t, 256> r{};
  for (unsigned i = 0; i < 256; i++) r[i] = (t[i] << n) | (t[i] >> (32 - n));
  return r;
}
constexpr auto kTe0 = makeTe0();
constexpr auto kTe1 = rotTable(kTe0, 8);
constexpr auto kTe2 = rotTable(kTe0, 16);
constexpr auto kTe3 = rotTable(kTe0, 24);

// in is read completely before out is written, so both may be the same buffer; AES_ECB_encrypt
// relies on that. rk is the 176 bytes built by AES_init_ctx.
void aesEncryptBlock(const uint8_t* rk, const uint8_t in[16], uint8_t out[16]) {
  uint32_t s0 = loadLe32(in) ^ loadLe32(rk), s1 = loadLe32(in + 4) ^ loadLe32(rk + 4),
           s2 = loadLe32(in + 8) ^ loadLe32(rk + 8), s3 = loadLe32(in + 12) ^ loadLe32(rk + 12);
  // ShiftRows: row r of column c comes from column c + r.
  for (int round = 1; round < 10; round++) {
    const uint8_t* k = rk + 16 * round;
    uint32_t t0 = kTe0[s0 & 0xFF] ^ kTe1[(s1 >> 8) & 0xFF] ^ kTe2[(s2 >> 16) & 0xFF] ^ kTe3[s3 >> 24] ^ loadLe32(k);
    uint32_t t1 = kTe0[s1 & 0xFF] ^ kTe1[(s2 >> 8) & 0xFF] ^ kTe2[(s3 >> 16) & 0xFF] ^ kTe3[s0 >> 24] ^ loadLe32(k + 4);
    uint32_t t2 = kTe0[s2 & 0xFF] ^ kTe1[(s3 >> 8) & 0xFF] ^ kTe2[(s0 >> 16) & 0xFF] ^ kTe3[s1 >> 24] ^ loadLe32(k + 8);
    uint32_t t3 = kTe0[s3 & 0xFF] ^ kTe1[(s0 >> 8) & 0xFF] ^ kTe2[(s1 >> 16) & 0xFF] ^ kTe3[s2 >> 24] ^ loadLe32(k + 12);
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  const uint32_t s[4] = {s0, s1, s2, s3};
  const uint8_t* k = rk + 160;
  // The last round has no MixColumns, so it uses the plain S-box instead of the tables.
  for (int c = 0; c < 4; c++) {
    out[4 * c + 0] = (uint8_t)(kSbox[s[c] & 0xFF] ^ k[4 * c + 0]);
    out[4 * c + 1] = (uint8_t)(kSbox[(s[(c + 1) & 3] >> 8) & 0xFF] ^ k[4 * c + 1]);
    out[4 * c + 2] = (uint8_t)(kSbox[(s[(c + 2) & 3] >> 16) & 0xFF] ^ k[4 * c + 2]);
    out[4 * c + 3] = (uint8_t)(kSbox[s[(c + 3) & 3] >> 24] ^ k[4 * c + 3]);
  }
}

// InvMixColumns products by 9, 11, 13 and 14.
constexpr std::array<uint8_t, 256> makeMulTable(uint8_t k) {
  std::array<uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) t[i] = gmul((uint8_t)i, k);
  return t;
}
constexpr auto kMul9 = makeMulTable(9);
constexpr auto kMul11 = makeMulTable(11);
constexpr auto kMul13 = makeMulTable(13);
constexpr auto kMul14 = makeMulTable(14);

// Undoes the rounds of aesEncryptBlock from the last key to the first, in place. InvMixColumns
// follows the key XOR, so the round keys serve as they are, without a separate decryption
// schedule.
void aesDecryptBlock(const uint8_t* rk, uint8_t st[16]) {
  for (int i = 0; i < 16; i++) st[i] ^= rk[160 + i];
  for (int round = 9; round >= 0; round--) {
    // InvShiftRows: row r of column c moves to column c + r.
    uint8_t t[16];
    for (int c = 0; c < 4; c++)
      for (int r = 0; r < 4; r++) t[4 * ((c + r) & 3) + r] = st[4 * c + r];
    for (int i = 0; i < 16; i++) st[i] = (uint8_t)(kInvSbox[t[i]] ^ rk[16 * round + i]);
    if (round == 0) break;
    for (int c = 0; c < 4; c++) {
      uint8_t a0 = st[4 * c], a1 = st[4 * c + 1], a2 = st[4 * c + 2], a3 = st[4 * c + 3];
      st[4 * c + 0] = (uint8_t)(kMul14[a0] ^ kMul11[a1] ^ kMul13[a2] ^ kMul9[a3]);
      st[4 * c + 1] = (uint8_t)(kMul9[a0] ^ kMul14[a1] ^ kMul11[a2] ^ kMul13[a3]);
      st[4 * c + 2] = (uint8_t)(kMul13[a0] ^ kMul9[a1] ^ kMul14[a2] ^ kMul11[a3]);
      st[4 * c + 3] = (uint8_t)(kMul11[a0] ^ kMul13[a1] ^ kMul9[a2] ^ kMul14[a3]);
    }
  }
}

}  // namespace

void AES_init_ctx(struct AES_ctx* ctx, const uint8_t key[16]) {
  if (!ctx || !key) return;
  uint8_t* rk = ctx->RoundKey;
  std::memcpy(rk, key, 16);
  uint8_t rcon = 1;
  // Words 0 to 3 are the key; each later word XORs the word four back with the previous one. Every
  // fourth word first rotates, substitutes and adds rcon, which doubles from 1 to 0x80 and then,
  // through xtime, becomes 0x1B and 0x36.
  for (int i = 4; i < 44; i++) {
    uint8_t t[4] = {rk[4 * (i - 1)], rk[4 * (i - 1) + 1], rk[4 * (i - 1) + 2], rk[4 * (i - 1) + 3]};
    if (i % 4 == 0) {
      uint8_t t0 = t[0];
      t[0] = (uint8_t)(kSbox[t[1]] ^ rcon);
      t[1] = kSbox[t[2]];
      t[2] = kSbox[t[3]];
      t[3] = kSbox[t0];
      rcon = xtime(rcon);
    }
    for (int j = 0; j < 4; j++) rk[4 * i + j] = (uint8_t)(rk[4 * (i - 4) + j] ^ t[j]);
  }
}

void AES_init_ctx_iv(struct AES_ctx* ctx, const uint8_t key[16], const uint8_t iv[16]) {
  AES_init_ctx(ctx, key);
  AES_ctx_set_iv(ctx, iv);
}

void AES_ctx_set_iv(struct AES_ctx* ctx, const uint8_t iv[16]) {
  if (ctx && iv) std::memcpy(ctx->Iv, iv, AES_BLOCKLEN);
}

void AES_ECB_encrypt(const struct AES_ctx* ctx, uint8_t block[16]) {
  if (!ctx || !block) return;
  aesEncryptBlock(ctx->RoundKey, block, block);
}

void AES_ECB_decrypt(const struct AES_ctx* ctx, uint8_t block[16]) {
  if (!ctx || !block) return;
  aesDecryptBlock(ctx->RoundKey, block);
}

// Encrypts and decrypts alike, because the key stream is XORed into buf. A further call continues
// from the advanced Iv, but stays in step only if the earlier lengths were multiples of 16: 20
// bytes use up two counter values and the last 12 key-stream bytes are dropped.
void AES_CTR_xcrypt_buffer(struct AES_ctx* ctx, uint8_t* buf, size_t length) {
  if (!ctx || !buf) return;
  uint8_t ks[16];
  for (size_t off = 0; off < length; off += 16) {
    aesEncryptBlock(ctx->RoundKey, ctx->Iv, ks);
    // Increments Iv as a 128-bit number with the last byte lowest: a byte that wraps from 0xFF to
    // 0 carries into the one before it.
    for (int i = 15; i >= 0; i--)
      if (++ctx->Iv[i] != 0) break;
    size_t n = length - off < 16 ? length - off : 16;
    for (size_t i = 0; i < n; i++) buf[off + i] ^= ks[i];
  }
}

// ---------------------------------------------------------------- PBKDF2-HMAC-SHA1

void pbkdf2(const char* password, const uint8_t* salt, uint32_t saltLength, uint32_t iterations, uint8_t* out,
            uint32_t outLength) {
  if (!out || outLength == 0) return;
  if (!password) password = "";
  if (!salt) saltLength = 0;

  // A password above 64 bytes is replaced by its 20-byte digest; the unused key bytes stay 0.
  uint8_t key[64] = {0};
  size_t pwLen = std::strlen(password);
  if (pwLen > sizeof key)
    SHA1(key, password, (uint32_t)pwLen);
  else
    std::memcpy(key, password, pwLen);

  // Inner and outer messages share one layout: pad, then the 20-byte hash or the
  // message of the round (salt + block index, or the previous U).
  uint8_t inner[64 + 20];
  uint8_t outer[64 + 20];
  for (int i = 0; i < 64; i++) {
    inner[i] = (uint8_t)(key[i] ^ 0x36);
    outer[i] = (uint8_t)(key[i] ^ 0x5C);
  }
  // The room behind the pad is 20 bytes and the 4-byte block index must follow the salt, so at
  // most the first 16 salt bytes take part.
  if (saltLength > 16) saltLength = 16;

  // 34 bytes need 2 blocks, the second supplying the last 14. Dividing first keeps a length near
  // the 32-bit limit from overflowing.
  uint32_t blocks = outLength / 20 + (outLength % 20 ? 1 : 0);
  for (uint32_t blk = 1; blk <= blocks; blk++) {
    uint8_t t[20] = {0};
    uint8_t u[20];
    // t collects the XOR of every u. With 0 iterations it stays zero, and so does the output.
    for (uint32_t it = 0; it < iterations; it++) {
      uint32_t msgLen;
      if (it == 0) {
        if (saltLength) std::memcpy(inner + 64, salt, saltLength);
        storeBe32(inner + 64 + saltLength, blk);
        msgLen = saltLength + 4;
      } else {
        std::memcpy(inner + 64, u, 20);
        msgLen = 20;
      }
      // The inner digest is written directly behind the outer pad, where the second SHA1 reads it;
      // the two calls form one HMAC.
      SHA1(outer + 64, inner, 64 + msgLen);
      SHA1(u, outer, sizeof outer);
      for (int i = 0; i < 20; i++) t[i] ^= u[i];
    }
    uint32_t off = (blk - 1) * 20;
    uint32_t n = outLength - off < 20 ? outLength - off : 20;
    std::memcpy(out + off, t, n);
  }
}
