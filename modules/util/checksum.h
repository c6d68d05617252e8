// Checksums, digests and ciphers on byte buffers in memory.
//
// Published algorithms only: four table-driven CRC variants, MD5 (RFC 1321), SHA-1
// (FIPS 180-4) in a streaming form and in the status-returning form of RFC 3174,
// AES-128 (FIPS 197) with ECB blocks and counter mode (SP 800-38A), and PBKDF2 with
// HMAC-SHA1 (RFC 8018). Nothing here keeps global state: a CRC is a plain value the
// caller carries from buffer to buffer, and every streaming operation works on a
// context the caller owns. The CRC tables are computed at compile time from their
// polynomials and live in read-only data.
//
// No CRC applies a final XOR or complements its input; which published model results
// depends on the start value the caller passes (see each function).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- CRC family
// Poly 0x1021, MSB first, caller's start value (0xFFFF: CRC-16/IBM-3740).
uint16_t crc16_ccitt_accu(const void* data, uint32_t length, uint16_t crc);
// crc16_ccitt_accu with start 0xFFFF ("123456789" -> 0x29B1).
uint16_t crc16_ccitt(const void* data, uint32_t length);
// Poly 0x1021 reflected (0x8408), LSB first. Start 0xFFFF: CRC-16/MCRF4XX (0x6F91);
// start 0: CRC-16/KERMIT (0x2189).
uint16_t crc16_ccitt_lsb_accu(const void* data, uint32_t length, uint16_t crc);
// Poly 0x8005 reflected (0xA001), LSB first. Start 0: CRC-16/ARC (0xBB3D).
uint16_t crc16_ibm_accu(const void* data, uint32_t length, uint16_t crc);
// Poly 0x04C11DB7 reflected (0xEDB88320), LSB first, continued in *state.
// Start 0xFFFFFFFF: CRC-32/JAMCRC (0x340BC6D9).
void crc32_start(uint32_t* state);  // *state = 0
void crc32_update(const void* data, uint32_t length, uint32_t* state);
// crc32_start then crc32_update: reflected CRC-32 from 0, no final XOR (0x2DFD2D88).
uint32_t crc32_bsd(const void* data, uint32_t length);

// ---------------------------------------------------------------- MD5
typedef struct {
  uint32_t state[4];
  uint32_t count_lo;  // bytes hashed, low word
  uint32_t count_hi;  // bytes hashed, high word
  uint8_t block[64];
} md5_context_t;

void md5_init(md5_context_t* ctx);
void md5_update(md5_context_t* ctx, const void* data, uint32_t length);
void md5_final(md5_context_t* ctx, uint8_t digest[16]);  // clears the context
void md5_invalidate(md5_context_t* ctx);                 // clears without a digest

// ---------------------------------------------------------------- SHA-1, streaming
typedef struct {
  uint32_t state[5];
  uint32_t count_lo;  // bits hashed, low word
  uint32_t count_hi;  // bits hashed, high word
  uint8_t block[64];
} SHA1_CTX;

void SHA1Init(SHA1_CTX* ctx);
void SHA1Update(SHA1_CTX* ctx, const void* data, uint32_t length);
void SHA1Final(uint8_t digest[20], SHA1_CTX* ctx);  // clears the context
void SHA1(uint8_t digest[20], const void* data, uint32_t length);

// ---------------------------------------------------------------- SHA-1, status codes
enum {
  shaSuccess = 0,
  shaNull = 1,        // null pointer; also the code of a message of 2^64 bits or more
  shaStateError = 3,  // input after the result was taken
};

typedef struct {
  uint32_t Intermediate_Hash[5];
  uint32_t Length_Low;   // bits
  uint32_t Length_High;  // bits
  int32_t Message_Block_Index;
  uint8_t Message_Block[64];
  int32_t Computed;
  int32_t Corrupted;
} SHA1Context;

int32_t SHA1Reset(SHA1Context* ctx);
int32_t SHA1Input(SHA1Context* ctx, const uint8_t* data, uint32_t length);
int32_t SHA1Result(SHA1Context* ctx, uint8_t digest[20]);

// ---------------------------------------------------------------- AES-128
#define AES_BLOCKLEN 16
#define AES_KEYLEN 16
#define AES_KEYEXPSIZE 176

struct AES_ctx {
  uint8_t RoundKey[AES_KEYEXPSIZE];  // 11 round keys
  uint8_t Iv[AES_BLOCKLEN];          // counter block of the counter mode
};

void AES_init_ctx(struct AES_ctx* ctx, const uint8_t key[16]);
void AES_init_ctx_iv(struct AES_ctx* ctx, const uint8_t key[16], const uint8_t iv[16]);
void AES_ctx_set_iv(struct AES_ctx* ctx, const uint8_t iv[16]);
void AES_ECB_encrypt(const struct AES_ctx* ctx, uint8_t block[16]);
void AES_ECB_decrypt(const struct AES_ctx* ctx, uint8_t block[16]);
// XOR with the key stream AES(counter block), counter += 1 per block (128-bit
// big-endian). A length that is not a multiple of 16 discards the rest of the last
// key-stream block: the next call starts on the next counter value.
void AES_CTR_xcrypt_buffer(struct AES_ctx* ctx, uint8_t* buf, size_t length);

// ---------------------------------------------------------------- PBKDF2-HMAC-SHA1
// password: zero-terminated; of the salt only the first 16 bytes are used. Passwords
// up to 64 bytes are the HMAC key as they are; a longer one is hashed to its SHA-1
// first, as HMAC prescribes, so it never overruns the 64-byte key block.
void pbkdf2(const char* password, const uint8_t* salt, uint32_t saltLength, uint32_t iterations,
            uint8_t* out, uint32_t outLength);
