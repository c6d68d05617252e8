// bench_vchan: time from the channel archive on disk to the channels registered, for
// a 1,000-channel archive, split into its steps, and the AES-CTR throughput of the
// reader next to "openssl speed -evp aes-128-ctr" of this machine.
//
//   bench_vchan [<repetitions>]    (default 20)
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/meas/vchan_archive.h"
#include "modules/rtp/appman.h"
#include "modules/util/checksum.h"

namespace {

double nowMs() {
  // The steady clock isn't moved by changes to the system time; only differences between two
  // readings mean anything.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double medianMs(int reps, F f) {
  std::vector<double> t;
  for (int i = 0; i < reps; i++) {
    double a = nowMs();
    f(i);
    t.push_back(nowMs() - a);
  }
  std::sort(t.begin(), t.end());
  // For an even count this takes the upper of the two middle values: of 20 runs, index 10, the
  // 11th smallest. At least one run is required.
  return t[t.size() / 2];
}

// Taken by value, so sorting leaves the caller's samples in their order. The vector must not be
// empty.
double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int reps = argc > 1 ? atoi(argv[1]) : 20;
  // atoi gives 0 for text that isn't a number; raising it to 1 keeps the medians from reading
  // empty vectors.
  if (reps < 1) reps = 1;
  app_pid = 0x26;
  meascalinfo_init();

  std::string doc = "<?xml version=\"1.0\"?>\n<ChannelList>\n<WOXChannels>\n";
  char line[512];
  for (int i = 0; i < 1000; i++) {
    // Addresses are 4 apart, so no two channels share one: channel 999 gets 26040F9C.
    snprintf(line, sizeof line,
             "<Channel type=\"SINT16\" adr=\"%X\" mask=\"0\" a=\"0\" b=\"10\" c=\"5\" d=\"0\" e=\"0\" f=\"2\" "
             "name=\"VC_bench_channel_%04d\"/>\n",
             0x26040000 + 4 * i, i);
    doc += line;
  }
  doc += "</WOXChannels>\n</ChannelList>\n";

  vchan_pwdConsts_t consts;
  if (vchan_getPwdConsts(&consts) != 0) return 1;
  char pwd[VCHAN_PWD_LEN + 1];
  vchan_derivePwd(&consts, seramGetEPKPtr(), pwd);
  pwd[VCHAN_PWD_LEN] = 0;
  // The key step below uses this salt again; it must be the one the archive was built with, or the
  // derived keys wouldn't decrypt the data.
  const uint8_t salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  uint8_t* zip = nullptr;
  size_t zipLen = 0;
  if (vchan_buildArchive(doc.data(), doc.size(), "channels.xml", pwd, salt, &zip, &zipLen) != 0) return 1;
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/wox-bench-vchan-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  std::string path = std::string(dir) + "/channels.zip";
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(zip, 1, zipLen, f);
  fclose(f);

  // The pieces, with the same functions the reader uses, and the whole load: each
  // repetition runs every step once, one after the other, so that all medians come
  // from the same stretch of machine load.
  uint8_t keys[34];
  // Start of the encrypted data: 30 bytes of fixed local header, 12 of the name "channels.xml", 11
  // of AES extra field, then 8 of salt and 2 of password check value, 63 in all. Another entry
  // name would shift it.
  const size_t dataOff = 30 + 12 + 11 + 10;
  // What follows the data is taken off too: the 10-byte authentication code, the central directory
  // record with its name and extra field, and the 22-byte end record. A 5164-byte archive thus
  // holds 5000 data bytes.
  size_t dataLen = zipLen - dataOff - 10 - (46 + 12 + 11) - 22;
  std::vector<uint8_t> enc(zip + dataOff, zip + dataOff + dataLen), work;
  struct AES_ctx aes;
  std::vector<uint8_t> text(doc.size() + 1);
  std::vector<double> tPwd, tKdf, tCtrMac, tInflate, tXml, tTotal;
  auto timed = [](std::vector<double>& into, auto f) {
    double a = nowMs();
    f();
    into.push_back(nowMs() - a);
  };
  for (int r = 0; r < reps; r++) {
    timed(tPwd, [&] {
      char p[VCHAN_PWD_LEN];
      vchan_derivePwd(&consts, seramGetEPKPtr(), p);
    });
    timed(tKdf, [&] { pbkdf2(pwd, salt, 8, VCHAN_KDF_ITERATIONS, keys, sizeof keys); });
    // Kept out of the timed steps. The AES key is the first 16 bytes of keys, the MAC key the next
    // 16. The throughput test after the loop uses this context as well.
    AES_init_ctx(&aes, keys);
    timed(tCtrMac, [&] {
      uint8_t mac[20];
      // The MAC covers the encrypted bytes, so it runs on enc, which stays unchanged.
      vchan_hmacSha1(keys + 16, 16, enc.data(), enc.size(), mac);
      // Decryption works in place, so every repetition needs a fresh copy; the copying is part of
      // the measured time.
      work = enc;
      uint64_t c = 1;
      vchan_aesCtrLe(&aes, work.data(), work.size(), &c);
    });
    timed(tInflate, [&] {
      z_stream zs;
      memset(&zs, 0, sizeof zs);
      // Negative window bits select raw deflate: a ZIP entry has no zlib header or checksum.
      inflateInit2(&zs, -MAX_WBITS);
      zs.next_in = work.data();
      zs.avail_in = (uInt)work.size();
      zs.next_out = text.data();
      zs.avail_out = (uInt)doc.size();
      inflate(&zs, Z_FINISH);
      inflateEnd(&zs);
    });
    // registration: each run into a label table of its own, as at start-up
    timed(tXml, [&] {
      meascalinfo_init();
      vchan_registerText(doc.c_str(), (uint32_t)doc.size());
    });
    timed(tTotal, [&] {
      meascalinfo_init();
      vchan_load(path.c_str());
    });
  }
  // The last tTotal step emptied the table and loaded the file, so finding the last channel shows
  // that the load from disk worked, not just the registration from memory.
  if (meascalinfo_getInfo("VC_bench_channel_0999") == nullptr) {
    fprintf(stderr, "bench_vchan: channels were not registered\n");
    return 1;
  }

  // AES-CTR throughput on 16 MiB
  std::vector<uint8_t> big(16u << 20, 0x5A);
  // A fifth of the repetitions but at least 3: the default 20 gives 4.
  double tBig = medianMs(std::max(3, reps / 5), [&](int) {
    uint64_t c = 1;
    vchan_aesCtrLe(&aes, big.data(), big.size(), &c);
  });
  // Bytes are divided by 2^20 and milliseconds turned into seconds: 16 MiB in 80 ms gives 200.
  double ours = (double)big.size() / (1 << 20) / (tBig / 1000.0);

  printf("channel archive of 1000 channels: %zu bytes on disk, %zu bytes of XML (median of %d runs)\n", zipLen,
         doc.size(), reps);
  printf("  password from EPK (PBKDF2, 1000 it.)   %8.2f ms\n", median(tPwd));
  printf("  key material (PBKDF2, 1000 it.)        %8.2f ms\n", median(tKdf));
  printf("  AES-CTR and MAC                        %8.2f ms\n", median(tCtrMac));
  printf("  inflate                                %8.2f ms\n", median(tInflate));
  printf("  XML walk and registration              %8.2f ms\n", median(tXml));
  printf("  total, file to channels registered     %8.2f ms\n", median(tTotal));
  printf("AES-128-CTR of the reader: %.1f MB/s (16 MiB buffer)\n", ours);
  // The child processes write to the same standard output, so buffered text must go out first to
  // keep the order.
  fflush(stdout);
  if (system("command -v openssl >/dev/null 2>&1") == 0) {
    printf("openssl speed -evp aes-128-ctr (same run):\n");
    fflush(stdout);
    int rc = system("openssl speed -seconds 1 -evp aes-128-ctr 2>/dev/null | tail -2");
    (void)rc;
  }
  free(zip);
  remove(path.c_str());
  // remove deletes a directory only when it is empty, so the archive has to go first.
  remove(dir);
  return 0;
}
