// Throughput of the checksum, digest and cipher routines, and the time of one key
// derivation with the channel archive's parameters (1000 iterations, 8-byte salt,
// 16-character password, 34 bytes of key material for AES-128). After the
// benchmarks it runs `openssl speed` on the same buffer size for MD5, SHA-1 and
// AES-128-CTR, and zlib's crc32 as a reference for the CRC loops, so the figures of
// one run can be compared side by side.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "modules/util/checksum.h"

namespace {

constexpr size_t kLen = 16384;

std::vector<uint8_t>& buffer() {
  static std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(kLen);
    uint32_t x = 1;
    for (auto& c : v) c = (uint8_t)((x = x * 1103515245u + 12345u) >> 16);
    return v;
  }();
  return b;
}

void setBytes(benchmark::State& st) { st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)kLen); }

void BM_crc16_ccitt(benchmark::State& st) {
  auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(crc16_ccitt(b.data(), kLen));
  setBytes(st);
}
void BM_crc16_ccitt_lsb(benchmark::State& st) {
  auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(crc16_ccitt_lsb_accu(b.data(), kLen, 0xFFFF));
  setBytes(st);
}
void BM_crc16_ibm(benchmark::State& st) {
  auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(crc16_ibm_accu(b.data(), kLen, 0));
  setBytes(st);
}
void BM_crc32_bsd(benchmark::State& st) {
  auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(crc32_bsd(b.data(), kLen));
  setBytes(st);
}
void BM_zlib_crc32_reference(benchmark::State& st) {
  auto& b = buffer();
  for (auto _ : st) benchmark::DoNotOptimize(crc32(0, b.data(), (uInt)kLen));
  setBytes(st);
}
void BM_md5(benchmark::State& st) {
  auto& b = buffer();
  uint8_t d[16];
  for (auto _ : st) {
    md5_context_t c;
    md5_init(&c);
    md5_update(&c, b.data(), kLen);
    md5_final(&c, d);
    benchmark::DoNotOptimize(d);
  }
  setBytes(st);
}
void BM_sha1(benchmark::State& st) {
  auto& b = buffer();
  uint8_t d[20];
  for (auto _ : st) {
    SHA1(d, b.data(), kLen);
    benchmark::DoNotOptimize(d);
  }
  setBytes(st);
}
void BM_aes128_ctr(benchmark::State& st) {
  auto b = buffer();
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, iv[16] = {0};
  AES_ctx ctx;
  AES_init_ctx_iv(&ctx, key, iv);
  for (auto _ : st) {
    AES_CTR_xcrypt_buffer(&ctx, b.data(), kLen);
    benchmark::DoNotOptimize(b.data());
  }
  setBytes(st);
}
void BM_aes128_ecb_decrypt(benchmark::State& st) {
  auto b = buffer();
  uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  AES_ctx ctx;
  AES_init_ctx(&ctx, key);
  for (auto _ : st) {
    for (size_t i = 0; i < kLen; i += 16) AES_ECB_decrypt(&ctx, b.data() + i);
    benchmark::DoNotOptimize(b.data());
  }
  setBytes(st);
}
void BM_pbkdf2_archive(benchmark::State& st) {
  const uint8_t salt[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint8_t out[34];
  for (auto _ : st) {
    pbkdf2("0123456789ABCDEF", salt, 8, 1000, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_crc16_ccitt);
BENCHMARK(BM_crc16_ccitt_lsb);
BENCHMARK(BM_crc16_ibm);
BENCHMARK(BM_crc32_bsd);
BENCHMARK(BM_zlib_crc32_reference);
BENCHMARK(BM_md5);
BENCHMARK(BM_sha1);
BENCHMARK(BM_aes128_ctr);
BENCHMARK(BM_aes128_ecb_decrypt);
BENCHMARK(BM_pbkdf2_archive)->Unit(benchmark::kMillisecond);

// "openssl speed" prints one line per algorithm with the rate in 1000s of bytes per
// second for each block size; we ask for our buffer size only and print MiB/s, the
// unit of the benchmark counters above.
void opensslSpeed(const char* alg) {
  std::string cmd = std::string("openssl speed -seconds 1 -bytes ") + std::to_string(kLen) + " -evp " + alg +
                    " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  char line[512];
  double kb = -1;
  while (std::fgets(line, sizeof line, p)) {
    if (strncasecmp(line, alg, std::strlen(alg)) == 0) {
      const char* num = line + std::strlen(alg);
      double v;
      if (std::sscanf(num, " %lfk", &v) == 1) kb = v;
    }
  }
  pclose(p);
  if (kb < 0)
    std::printf("openssl speed %-12s: not available\n", alg);
  else
    std::printf("openssl speed %-12s: %10.1f MiB/s (%zu-byte blocks)\n", alg, kb * 1000.0 / 1048576.0, kLen);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nReference on this machine:\n");
  for (const char* alg : {"md5", "sha1", "aes-128-ctr"}) opensslSpeed(alg);
  return 0;
}
