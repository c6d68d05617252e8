// Checksums, digests and ciphers against published check values and against the
// openssl command-line tool (and python3's hashlib for PBKDF2) on random inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "modules/util/checksum.h"

namespace {

// Checks CRC, MD5, SHA-1, AES-128 and PBKDF2 code in two ways. Plain tests compare with fixed
// expected values and probe limits such as empty input, split calls, counter wrap and long
// passwords. Tests on the fixture draw inputs from a seeded generator, write them to a file in a
// temporary folder, run openssl on it and compare the output; PBKDF2 inputs go on command lines
// and into a Python script instead. Results are mostly compared as lower-case hex strings, so a
// mismatch prints readably.
typedef std::vector<uint8_t> Bytes;

// Writes the high half of a byte first, so 0x2B becomes "2b" and the text lines up with published
// digests.
std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Takes two digits at a time; a last single digit is dropped, so "abc" gives the one byte 0xab.
// std::stoul throws if a pair doesn't start with a number.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
  return b;
}

// Collects the raw standard output, zero bytes included. The exit status is not looked at: a
// command that fails shows up as empty or short output, which then differs from the expected
// bytes.
Bytes run(const std::string& cmd) {
  Bytes out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  pclose(p);
  return out;
}

bool haveTool(const char* name) {
  // "command -v" is the shell's own lookup and exits with 0 only if the name is found, so the tool
  // itself is not started.
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A temporary folder of this test process with one input file.
class AgainstOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the test body is not run and dir_ stays empty, which
    // TearDown relies on.
    if (!haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
    char tmpl[64];
    std::snprintf(tmpl, sizeof tmpl, "/tmp/wox_cksum_%d_XXXXXX", (int)getpid());
    // mkdtemp replaces the six X in place, so it needs a writable array, and the name may be
    // copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/in.bin";
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mkdtemp; the check on dir_ keeps rm from running
    // without a folder. The "!" uses the result of system, which a plain cast to void may not do
    // for the compiler's unused-result warning.
    if (!dir_.empty()) (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Replaces the input file on each call, so a command must have finished before the next input is
  // written. ASSERT leaves only this helper, not the calling test.
  void write(const Bytes& b) {
    FILE* f = std::fopen(file_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // data() of an empty vector may be null, so fwrite is left out; opening with "wb" has already
    // made the file empty.
    if (!b.empty()) {
      ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    }
    std::fclose(f);
  }
  Bytes opensslDigest(const char* alg, const Bytes& in) {
    write(in);
    return run(std::string("openssl dgst -") + alg + " -binary '" + file_ + "'");
  }
  // Pass a null iv for modes without one, such as ECB. Giving the key by -K makes openssl use it
  // directly rather than derive one from a password.
  Bytes opensslEnc(const std::string& mode, const Bytes& key, const Bytes* iv, const Bytes& in) {
    write(in);
    // Without -nopad, ECB would append a whole padding block to input that is already a multiple
    // of 16, and the lengths would differ.
    std::string cmd = "openssl enc -" + mode + " -nopad -K " + hex(key);
    if (iv) cmd += " -iv " + hex(*iv);
    return run(cmd + " -in '" + file_ + "'");
  }
  std::string dir_, file_;
  // The fixed seed makes failures repeatable. googletest builds a new fixture object for each
  // test, so each starts at the same point of the sequence; adding a draw changes the inputs that
  // follow in that test.
  std::mt19937 rng_{12345};
  Bytes random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = (uint8_t)rng_();
    return b;
  }
};

// No closing zero is stored, so the length 9 is passed along with it.
const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

}  // namespace

TEST(Crc, CheckValuesOfEveryVariant) {
  EXPECT_EQ(crc16_ccitt(kCheck, 9), 0x29B1);
  EXPECT_EQ(crc16_ccitt_accu(kCheck, 9, 0xFFFF), 0x29B1);
  EXPECT_EQ(crc16_ccitt_lsb_accu(kCheck, 9, 0xFFFF), 0x6F91);
  EXPECT_EQ(crc16_ccitt_lsb_accu(kCheck, 9, 0), 0x2189);
  EXPECT_EQ(crc16_ibm_accu(kCheck, 9, 0), 0xBB3D);
  // The start value is set by hand here because crc32_start sets 0, which would give the other
  // variant checked below.
  uint32_t s = 0xFFFFFFFF;
  crc32_update(kCheck, 9, &s);
  EXPECT_EQ(s, 0x340BC6D9u);
  EXPECT_EQ(crc32_bsd(kCheck, 9), 0x2DFD2D88u);
  // The standard CRC-32 is the JAMCRC register complemented.
  EXPECT_EQ(~s, 0xCBF43926u);
}

TEST(Crc, EmptyBuffers) {
  // With no bytes to process, the result is the start value itself.
  EXPECT_EQ(crc16_ccitt(kCheck, 0), 0xFFFF);
  EXPECT_EQ(crc32_bsd(kCheck, 0), 0u);
  // Any value but 0 will do: it shows that crc32_start really overwrites the variable.
  uint32_t s = 77;
  crc32_start(&s);
  EXPECT_EQ(s, 0u);
}

TEST(Crc, SplitAnywhereEqualsOneCall) {
  std::mt19937 rng(7);
  Bytes b(300);
  for (auto& x : b) x = (uint8_t)rng();
  uint16_t a1 = crc16_ccitt_accu(b.data(), 300, 0x1234), a2 = crc16_ccitt_lsb_accu(b.data(), 300, 0xFFFF),
           a3 = crc16_ibm_accu(b.data(), 300, 0);
  uint32_t a4 = crc32_bsd(b.data(), 300);
  // Cuts 0 and 300 leave one side empty; 15, 16 and 17 fall around a 16-byte boundary. The result
  // of the first part is the start value of the second, which works only while the functions apply
  // no final inversion.
  for (uint32_t cut : {0u, 1u, 15u, 16u, 17u, 150u, 299u, 300u}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(crc16_ccitt_accu(b.data() + cut, 300 - cut, crc16_ccitt_accu(b.data(), cut, 0x1234)), a1);
    EXPECT_EQ(crc16_ccitt_lsb_accu(b.data() + cut, 300 - cut, crc16_ccitt_lsb_accu(b.data(), cut, 0xFFFF)), a2);
    EXPECT_EQ(crc16_ibm_accu(b.data() + cut, 300 - cut, crc16_ibm_accu(b.data(), cut, 0)), a3);
    uint32_t s;
    crc32_start(&s);
    crc32_update(b.data(), cut, &s);
    crc32_update(b.data() + cut, 300 - cut, &s);
    EXPECT_EQ(s, a4);
  }
}

TEST(Md5, Rfc1321Vectors) {
  struct {
    const char* in;
    const char* md;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& c : cases) {
    md5_context_t ctx;
    uint8_t d[16];
    md5_init(&ctx);
    md5_update(&ctx, c.in, (uint32_t)std::strlen(c.in));
    md5_final(&ctx, d);
    EXPECT_EQ(hex(d, 16), c.md) << c.in;
    // memcmp looks at the whole struct, so md5_final must clear the buffered message bytes and the
    // length as well as the state.
    md5_context_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0) << "context cleared";
  }
  md5_context_t ctx;
  md5_init(&ctx);
  md5_update(&ctx, "abc", 3);
  md5_invalidate(&ctx);
  EXPECT_EQ(ctx.state[0], 0u);
}

TEST(Sha1, Fips180Vectors) {
  struct {
    std::string in;
    const char* md;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The 56-character message is one byte too long for its padding: 56 + 1 marker + 8 length bytes
  // make 65, so a second 64-byte block is needed.
  for (auto& c : cases) {
    uint8_t d[20];
    SHA1(d, c.in.data(), (uint32_t)c.in.size());
    EXPECT_EQ(hex(d, 20), c.md);
    // The status set over uneven pieces gives the same digest.
    SHA1Context sc;
    ASSERT_EQ(SHA1Reset(&sc), shaSuccess);
    // Piece sizes run 1, 4, 13, 40, 121 and so on, cut to what is left. The 56-byte message goes
    // in as 1, 4, 13 and 38; the empty one makes no SHA1Input call at all.
    size_t off = 0, step = 1;
    while (off < c.in.size()) {
      size_t n = std::min(step, c.in.size() - off);
      ASSERT_EQ(SHA1Input(&sc, (const uint8_t*)c.in.data() + off, (uint32_t)n), shaSuccess);
      off += n;
      step = step * 3 + 1;
    }
    uint8_t d2[20];
    ASSERT_EQ(SHA1Result(&sc, d2), shaSuccess);
    EXPECT_EQ(hex(d2, 20), c.md);
  }
}

TEST(Sha1, StatusSetCodes) {
  // A length of 0 succeeds before the pointers are looked at; with length 1 the same null context
  // is an error.
  EXPECT_EQ(SHA1Input(nullptr, nullptr, 0), shaSuccess);
  EXPECT_EQ(SHA1Input(nullptr, (const uint8_t*)"a", 1), shaNull);
  EXPECT_EQ(SHA1Reset(nullptr), shaNull);
  SHA1Context c;
  SHA1Reset(&c);
  EXPECT_EQ(SHA1Input(&c, nullptr, 1), shaNull);
  SHA1Input(&c, (const uint8_t*)"abc", 3);
  uint8_t d1[20], d2[20];
  EXPECT_EQ(SHA1Result(&c, d1), shaSuccess);
  // Asking again must return the stored digest, not pad and hash a second time.
  EXPECT_EQ(SHA1Result(&c, d2), shaSuccess);
  EXPECT_EQ(hex(d1, 20), hex(d2, 20));
  EXPECT_EQ(hex(d1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Input after the result is refused, and the error stays in the context, so a later SHA1Result
  // fails too.
  EXPECT_EQ(SHA1Input(&c, (const uint8_t*)"x", 1), shaStateError);
  EXPECT_EQ(c.Corrupted, shaStateError);
  EXPECT_EQ(SHA1Result(&c, d2), shaStateError);
  // The context is already in the state error here, so shaNull shows that the null pointer is
  // tested first.
  EXPECT_EQ(SHA1Result(&c, nullptr), shaNull);
  // A message of 2^64 bits is refused with the null-pointer code.
  SHA1Reset(&c);
  // The two halves hold the message length in bits, here 2^64 - 8. One more byte adds 8 and would
  // wrap the count to 0. The second call below shows that the refusal lasts.
  c.Length_Low = 0xFFFFFFF8u;
  c.Length_High = 0xFFFFFFFFu;
  EXPECT_EQ(SHA1Input(&c, (const uint8_t*)"x", 1), shaNull);
  EXPECT_EQ(SHA1Input(&c, (const uint8_t*)"x", 1), shaNull);
}

TEST(Aes, Fips197AndSp80038aVectors) {
  // FIPS 197 appendix C.1.
  Bytes key = unhex("000102030405060708090a0b0c0d0e0f");
  Bytes blk = unhex("00112233445566778899aabbccddeeff");
  AES_ctx ctx;
  AES_init_ctx(&ctx, key.data());
  // AES-128 has 11 round keys of 16 bytes, so the last begins at byte 160. Checking it first
  // separates a fault in the key expansion from one in the cipher.
  EXPECT_EQ(hex(ctx.RoundKey + 160, 16), "13111d7fe3944a17f307a78b4d2b30c5");
  AES_ECB_encrypt(&ctx, blk.data());
  EXPECT_EQ(hex(blk), "69c4e0d86a7b0430d8cdb78070b4c55a");
  AES_ECB_decrypt(&ctx, blk.data());
  EXPECT_EQ(hex(blk), "00112233445566778899aabbccddeeff");

  // SP 800-38A F.5.1, CTR-AES128.Encrypt, in one call and in calls of 16 and 48.
  Bytes k2 = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  Bytes iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const char* ct =
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
  Bytes b = pt;
  AES_init_ctx_iv(&ctx, k2.data(), iv.data());
  AES_CTR_xcrypt_buffer(&ctx, b.data(), b.size());
  EXPECT_EQ(hex(b), ct);
  b = pt;
  // The call before has moved the counter on by four blocks; without setting it back, this run
  // would use a different key stream. The round keys stay valid.
  AES_ctx_set_iv(&ctx, iv.data());
  AES_CTR_xcrypt_buffer(&ctx, b.data(), 16);
  AES_CTR_xcrypt_buffer(&ctx, b.data() + 16, 48);
  EXPECT_EQ(hex(b), ct);
  // Decryption is the same operation.
  AES_ctx_set_iv(&ctx, iv.data());
  AES_CTR_xcrypt_buffer(&ctx, b.data(), b.size());
  EXPECT_EQ(hex(b), hex(pt));
}

TEST(Aes, CtrCounterWrapsAndShortCallsDiscardTheirBlockRest) {
  Bytes key(16, 0x42);
  Bytes ff(16, 0xFF);
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key.data(), ff.data());
  Bytes b(16, 0);
  AES_CTR_xcrypt_buffer(&ctx, b.data(), 16);
  // The counter is one 128-bit big-endian number: all ones plus 1 gives zero, with no carry kept.
  EXPECT_EQ(hex(ctx.Iv, 16), std::string(32, '0'));
  // Carry through several bytes.
  Bytes iv = unhex("000000000000000000000000ffffffff");
  AES_ctx_set_iv(&ctx, iv.data());
  // Even a single byte uses up a whole counter step, so ffffffff in the low four bytes carries
  // into the byte above.
  AES_CTR_xcrypt_buffer(&ctx, b.data(), 1);
  EXPECT_EQ(hex(ctx.Iv, 16), "00000000000000000000000100000000");

  // 5 bytes, then 16: the second call uses the key stream of counter + 1, not the
  // remaining 11 bytes of the first block.
  Bytes zero(32, 0), whole = zero;
  AES_ctx_set_iv(&ctx, iv.data());
  AES_CTR_xcrypt_buffer(&ctx, whole.data(), 32);  // key stream of counters 0 and 1
  Bytes split = zero;
  AES_ctx_set_iv(&ctx, iv.data());
  AES_CTR_xcrypt_buffer(&ctx, split.data(), 5);
  AES_CTR_xcrypt_buffer(&ctx, split.data() + 5, 16);
  EXPECT_EQ(hex(split.data(), 5), hex(whole.data(), 5));
  // Bytes 5 to 20 of the split run match bytes 16 to 31 of the whole run. Callers that split a
  // message must therefore cut at multiples of 16.
  EXPECT_EQ(hex(split.data() + 5, 16), hex(whole.data() + 16, 16));
}

TEST(Pbkdf2, Rfc6070VectorsAndLimits) {
  struct {
    const char* pw;
    const char* salt;
    uint32_t iter, len;
    const char* dk;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
  };
  for (auto& c : cases) {
    uint8_t out[64];
    pbkdf2(c.pw, (const uint8_t*)c.salt, (uint32_t)std::strlen(c.salt), c.iter, out, c.len);
    EXPECT_EQ(hex(out, c.len), c.dk) << c.iter;
  }

  // Iteration count 0 gives zero bytes.
  uint8_t out[34];
  // The fill pattern proves that the zeros expected below were written by the call. 34 bytes make
  // 68 hex digits.
  std::memset(out, 0xAA, sizeof out);
  pbkdf2("pw", (const uint8_t*)"salt", 4, 0, out, 34);
  EXPECT_EQ(hex(out, 34), std::string(68, '0'));

  // 34 bytes: all of block 1 and the start of block 2; a 20-byte output is block 1.
  uint8_t b1[20], b2[40];
  pbkdf2("pw", (const uint8_t*)"salt", 4, 3, out, 34);
  pbkdf2("pw", (const uint8_t*)"salt", 4, 3, b1, 20);
  pbkdf2("pw", (const uint8_t*)"salt", 4, 3, b2, 40);
  EXPECT_EQ(hex(out, 20), hex(b1, 20));
  EXPECT_EQ(hex(out, 34), hex(b2, 34));

  // Only the first 16 bytes of the salt count.
  const uint8_t salt20[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  uint8_t s16[24], s20[24];
  // 24 bytes of output reach into the second 20-byte block, so the salt limit is checked for both
  // blocks.
  pbkdf2("pw", salt20, 16, 5, s16, 24);
  pbkdf2("pw", salt20, 20, 5, s20, 24);
  EXPECT_EQ(hex(s16, 24), hex(s20, 24));
}

TEST(Pbkdf2, PasswordsOver64BytesAreHashedFirst) {
  // HMAC takes SHA1(key) for keys longer than the block: the same result as giving
  // the 20-byte digest (no zero byte in it here) as the password.
  std::string longPw(100, 'k');
  uint8_t d[20];
  SHA1(d, longPw.data(), (uint32_t)longPw.size());
  std::string dpw((const char*)d, 20);
  // The password is passed as a C string, so a zero byte in the digest would cut it short and make
  // the comparison below meaningless.
  ASSERT_EQ(dpw.find('\0'), std::string::npos);
  uint8_t a[32], b[32];
  pbkdf2(longPw.c_str(), (const uint8_t*)"salt", 4, 2, a, 32);
  pbkdf2(dpw.c_str(), (const uint8_t*)"salt", 4, 2, b, 32);
  EXPECT_EQ(hex(a, 32), hex(b, 32));
  // Exactly 64 bytes is used as it is.
  std::string pw64(64, 'z');
  // If 64 bytes were already hashed first, both calls would work with the same key and the outputs
  // would be equal.
  pbkdf2(pw64.c_str(), (const uint8_t*)"salt", 4, 1, a, 20);
  SHA1(d, pw64.data(), 64);
  pbkdf2(std::string((const char*)d, 20).c_str(), (const uint8_t*)"salt", 4, 1, b, 20);
  EXPECT_NE(hex(a, 20), hex(b, 20));
}

TEST_F(AgainstOpenssl, DigestsAgreeWithOpenssl) {
  // 55 is the longest input whose padding still fits in one 64-byte block and 56 the first that
  // needs another; 119 and 120 are the same pair one block later.
  for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4097}) {
    Bytes in = random(n);
    uint8_t m[16], s[20];
    md5_context_t mc;
    md5_init(&mc);
    // Feed in two pieces to cover the carried block.
    md5_update(&mc, in.data(), (uint32_t)(n / 3));
    md5_update(&mc, in.data() + n / 3, (uint32_t)(n - n / 3));
    md5_final(&mc, m);
    SHA1(s, in.data(), (uint32_t)n);
    SCOPED_TRACE(n);
    EXPECT_EQ(hex(m, 16), hex(opensslDigest("md5", in)));
    EXPECT_EQ(hex(s, 20), hex(opensslDigest("sha1", in)));
  }
}

TEST_F(AgainstOpenssl, AesAgreesWithOpenssl) {
  for (int round = 0; round < 12; round++) {
    Bytes key = random(16), iv = random(16);
    if (round == 0) iv = Bytes(16, 0xFF);  // counter wrap inside the buffer
    size_t blocks = 1 + rng_() % 20;
    Bytes in = random(16 * blocks);
    SCOPED_TRACE(round);

    AES_ctx ctx;
    AES_init_ctx(&ctx, key.data());
    Bytes ecb = in;
    for (size_t i = 0; i < blocks; i++) AES_ECB_encrypt(&ctx, ecb.data() + 16 * i);
    EXPECT_EQ(hex(ecb), hex(opensslEnc("aes-128-ecb", key, nullptr, in)));
    Bytes dec = ecb;
    for (size_t i = 0; i < blocks; i++) AES_ECB_decrypt(&ctx, dec.data() + 16 * i);
    EXPECT_EQ(hex(dec), hex(in));

    // Counter mode in one call of any length, and over splits at multiples of 16.
    size_t len = in.size() - rng_() % 16;
    Bytes part(in.begin(), in.begin() + (long)len);
    Bytes ctr = part;
    AES_init_ctx_iv(&ctx, key.data(), iv.data());
    AES_CTR_xcrypt_buffer(&ctx, ctr.data(), ctr.size());
    Bytes ref = opensslEnc("aes-128-ctr", key, &iv, part);
    EXPECT_EQ(hex(ctr), hex(ref));
    Bytes split = part;
    AES_ctx_set_iv(&ctx, iv.data());
    size_t off = 0;
    while (off < split.size()) {
      // Pieces of 16 to 64 bytes keep the cuts on block boundaries; only the final piece may be
      // shorter, after which no more key stream is needed. For example, 37 bytes may go as 32 and
      // 5.
      size_t n = 16 * (1 + rng_() % 4);
      if (n > split.size() - off) n = split.size() - off;
      AES_CTR_xcrypt_buffer(&ctx, split.data() + off, n);
      off += n;
    }
    EXPECT_EQ(hex(split), hex(ref));
  }
}

TEST_F(AgainstOpenssl, Pbkdf2AgreesWithOpensslAndPython) {
  bool py = haveTool("python3");
  std::string script;
  std::vector<std::string> mine;
  for (int round = 0; round < 24; round++) {
    // At most 64 bytes, so the password is used as the HMAC key without being hashed first.
    size_t pwLen = 1 + rng_() % 64;
    Bytes pw(pwLen);
    // The range 1 to 255 leaves out zero, which would end the C string early while the tools still
    // got the full password.
    for (auto& c : pw) c = (uint8_t)(1 + rng_() % 255);
    if (round == 0) pw.assign(64, 0xFF);
    // 0 to 16 bytes: pbkdf2 ignores salt beyond 16, whereas the tools use all of it, so longer
    // salts would not agree.
    Bytes salt = random(rng_() % 17);
    uint32_t iter = 1 + rng_() % 50;
    if (round == 1) iter = 1000;  // the archive's count
    // Up to 64 bytes covers outputs of one to four SHA-1 blocks, the longest being 20 + 20 + 20 +
    // 4.
    uint32_t len = 1 + rng_() % 64;
    std::string pws(pw.begin(), pw.end());
    Bytes out(len);
    pbkdf2(pws.c_str(), salt.data(), (uint32_t)salt.size(), iter, out.data(), len);
    mine.push_back(hex(out));
    script += "print(hashlib.pbkdf2_hmac('sha1', bytes.fromhex('" + hex(pw) + "'), bytes.fromhex('" + hex(salt) +
              "'), " + std::to_string(iter) + ", " + std::to_string(len) + ").hex())\n";
    if (round < 6 && !salt.empty()) {
      Bytes o = run("openssl kdf -keylen " + std::to_string(len) + " -kdfopt digest:SHA1 -kdfopt hexpass:" + hex(pw) +
                    " -kdfopt hexsalt:" + hex(salt) + " -kdfopt iter:" + std::to_string(iter) + " PBKDF2");
      std::string s;
      // openssl prints upper-case pairs with colons, such as 0C:60, so only the hex digits are
      // kept, in lower case to match hex().
      for (uint8_t c : o)
        if (std::isxdigit(c)) s += (char)std::tolower(c);
      EXPECT_EQ(mine.back(), s) << round;
    }
  }
  if (!py) return;
  FILE* f = std::fopen((dir_ + "/kdf.py").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The script is passed as an argument, not as the format, so a percent sign in it would have no
  // effect.
  std::fprintf(f, "import hashlib\n%s", script.c_str());
  std::fclose(f);
  Bytes o = run("python3 '" + dir_ + "/kdf.py'");
  std::string all(o.begin(), o.end());
  std::string expect;
  // Python prints one line per round in the order the script was built, so joining the results in
  // that order must give the same text.
  for (auto& m : mine) expect += m + "\n";
  EXPECT_EQ(all, expect);
}
