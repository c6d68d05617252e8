// bench_measframe: throughput of the frame codec (put, re-code, pack, hand-over) and of
// the file reader's decode, in MB/s of record bytes, on normal frames of 8-, 44- and
// 404-byte records and on high-speed frames (m = 200), each with constant, slowly
// varying and random values. References from the same run: zlib compress2 at level 1
// and uncompress on the same frame bytes (one call per frame), and memcpy of the
// records in record-sized pieces into a 4096-byte frame plus one copy out.
//
// usage: bench_measframe [seconds per figure, default 0.3]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "modules/logger/format/measformat.h"
#include "modules/logger/measread/measread.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  uint32_t size;  // record size
  uint32_t m;     // sub-samples
  uint16_t a, b, c;
};

// The records of one frame of the shape, values of the kind. Channels are channel-major
// with their m sub-samples; a normal record is taken as 2-byte channels. Slowly varying
// values follow the sample time t: channel base plus t / 8, with a little noise.
std::vector<Bytes> frameRecords(const Shape& s, uint32_t n, int kind, uint32_t frameNo, std::mt19937& rng) {
  uint32_t m = s.m, a = s.a, b = s.b, c = s.c;
  if (m == 1) a = 0, b = (s.size - 4) / 2, c = (s.size - 4) % 2;
  std::vector<Bytes> recs;
  for (uint32_t i = 0; i < n; i++) {
    Bytes r(s.size);
    const uint32_t rec = frameNo * n + i;
    uint32_t ts = 100000 + 10 * rec;
    r[0] = (uint8_t)(ts >> 24), r[1] = (uint8_t)(ts >> 16), r[2] = (uint8_t)(ts >> 8), r[3] = (uint8_t)ts;
    uint32_t pos = 4, ch = 0;
    auto value = [&](uint32_t u) -> uint32_t {
      uint32_t t = rec * m + u;
      return kind == 0 ? 0x12345678u + ch : kind == 1 ? 1000u * ch + t / 8 + (rng() % 4 == 0) : (uint32_t)rng();
    };
    for (uint32_t x = 0; x < a; x++, ch++)
      for (uint32_t u = 0; u < m; u++, pos += 4) {
        uint32_t v = value(u);
        r[pos] = (uint8_t)(v >> 24), r[pos + 1] = (uint8_t)(v >> 16), r[pos + 2] = (uint8_t)(v >> 8), r[pos + 3] = (uint8_t)v;
      }
    for (uint32_t y = 0; y < b; y++, ch++)
      for (uint32_t u = 0; u < m; u++, pos += 2) {
        uint32_t v = value(u);
        r[pos] = (uint8_t)(v >> 8), r[pos + 1] = (uint8_t)v;
      }
    for (uint32_t z = 0; z < c; z++, ch++)
      for (uint32_t u = 0; u < m; u++) r[pos++] = (uint8_t)value(u);
    recs.push_back(r);
  }
  return recs;
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  double budget = argc > 1 ? atof(argv[1]) : 0.3;
  const Shape shapes[] = {
      {"normal 8 B", 8, 1, 0, 0, 0},
      {"normal 44 B", 44, 1, 0, 0, 0},
      {"normal 404 B", 404, 1, 0, 0, 0},
      {"high speed m=200 (4+2+1 B)", 4 + 200 * 7, 200, 1, 1, 1},
  };
  const char* kinds[] = {"constant", "slow", "random"};
  printf("%-28s %-9s %7s | %9s %9s %9s %6s | %9s %9s %6s | %9s\n", "shape", "values", "ratio", "codec", "zlib-1",
         "codec/z", "goal", "reader", "unz", "goal", "memcpy");
  bool allGoals = true;
  for (const Shape& s : shapes) {
    for (int kind = 0; kind < 3; kind++) {
      std::mt19937 rng(11);
      MeasFrame_t* f = MeasFrame_alloc(255, 4096, s.size, s.m);
      if (s.m > 1) MeasFrame_HSL_calc_IndexTranslation(f, s.a, s.b, s.c);
      const uint32_t n = f->recordsPerFrame;
      // 16 different frames, cycled.
      std::vector<std::vector<Bytes>> set;
      std::vector<Bytes> raw;  // the frame bytes as the records lie in the frame
      for (uint32_t k = 0; k < 16; k++) {
        set.push_back(frameRecords(s, n, kind, k, rng));
        Bytes x;
        for (const Bytes& r : set.back()) x.insert(x.end(), r.begin(), r.end());
        raw.push_back(x);
      }
      const double frameBytes = (double)n * s.size;

      // Codec.
      uint64_t frames = 0, packedSum = 0;
      Bytes file;  // frames for the reader
      auto t0 = Clock::now();
      do {
        for (uint32_t k = 0; k < 16; k++) {
          for (const Bytes& r : set[k]) MeasFrame_put(f, r.data(), s.size);
          MeasFrame_recode_for_V5_V6(f, s.size, nullptr, nullptr);
          uint8_t* buf = nullptr;
          uint32_t len = 0, rawB = 0, packed = 0;
          MeasFrame_get(f, 1, &buf, &len, &rawB, &packed);
          packedSum += packed;
          if (frames < 16) file.insert(file.end(), buf, buf + len);
          MeasFrameData_free(buf);
          frames++;
        }
      } while (seconds(t0) < budget);
      double codec = frames * frameBytes / seconds(t0) / 1e6;
      double ratio = (double)packedSum / (frames * frameBytes);

      // zlib level 1, one call per frame.
      std::vector<Bytes> zframes(16);
      frames = 0;
      t0 = Clock::now();
      do {
        for (uint32_t k = 0; k < 16; k++) {
          uLongf zlen = compressBound((uLong)raw[k].size());
          zframes[k].resize(zlen);
          compress2(zframes[k].data(), &zlen, raw[k].data(), (uLong)raw[k].size(), 1);
          zframes[k].resize(zlen);
          frames++;
        }
      } while (seconds(t0) < budget);
      double zlib = frames * frameBytes / seconds(t0) / 1e6;

      // memcpy: record-sized pieces into a frame buffer, one copy out.
      static uint8_t frameBuf[4096], outBuf[4096];
      frames = 0;
      t0 = Clock::now();
      do {
        for (uint32_t k = 0; k < 16; k++) {
          uint8_t* p = frameBuf;
          for (const Bytes& r : set[k]) {
            memcpy(p, r.data(), s.size);
            p += s.size;
          }
          memcpy(outBuf, frameBuf, (size_t)(p - frameBuf));
          asm volatile("" : : "r"(outBuf) : "memory");
          frames++;
        }
      } while (seconds(t0) < budget);
      double mcpy = frames * frameBytes / seconds(t0) / 1e6;

      // Reader: a file of the 16 frames behind a minimal header, decoded with every
      // record handed to a callback.
      Bytes whole(MEASFILE_IDENT_LEN + MEASFILE_DESCR_LEN);
      MeasFileIdent_t id{1, 0, 0, 1, 0, 1, 0, nullptr};
      measfile_buildIdent(whole.data(), &id);
      measfile_buildDescriptor(whole.data() + MEASFILE_IDENT_LEN, 1, s.size);
      uint8_t hdr[MEASFILE_META_HDR_LEN], d4[4], d3[MEAS_META_CARID_LEN];
      measfile_buildMetaHeader(hdr, MEAS_META_CONFIG, 0);
      whole.insert(whole.end(), hdr, hdr + 6);
      measfile_buildMetaHeader(hdr, MEAS_META_START_TS, 4);
      measfile_buildTimeStamp(d4, 1);
      whole.insert(whole.end(), hdr, hdr + 6);
      whole.insert(whole.end(), d4, d4 + 4);
      measfile_buildMetaHeader(hdr, MEAS_META_CARID, MEAS_META_CARID_LEN);
      measfile_buildCarId(d3, "bench");
      whole.insert(whole.end(), hdr, hdr + 6);
      whole.insert(whole.end(), d3, d3 + sizeof d3);
      whole.insert(whole.end(), file.begin(), file.end());
      MeasReadOptions_t opt;
      opt.layouts.push_back({1, s.a, s.b, s.c});
      uint64_t sink = 0;
      opt.onRecord = [&sink](const MeasReadRecord_t& r) { sink += r.data[r.size - 1]; };
      frames = 0;
      t0 = Clock::now();
      do {
        MeasReadResult_t res;
        if (measread_parse(whole.data(), whole.size(), opt, &res) != MEASREAD_COMPLETE) {
          fprintf(stderr, "bench file does not read: %s\n", measread_verdictText(res).c_str());
          return 1;
        }
        frames += 16;
      } while (seconds(t0) < budget);
      double reader = frames * frameBytes / seconds(t0) / 1e6;

      static uint8_t back[4096];
      frames = 0;
      t0 = Clock::now();
      do {
        for (uint32_t k = 0; k < 16; k++) {
          uLongf blen = sizeof back;
          uncompress(back, &blen, zframes[k].data(), (uLong)zframes[k].size());
          frames++;
        }
      } while (seconds(t0) < budget);
      double unz = frames * frameBytes / seconds(t0) / 1e6;

      bool g1 = codec >= 5 * zlib, g2 = reader >= 0.5 * unz;
      allGoals = allGoals && g1 && g2;
      printf("%-28s %-9s %7.3f | %9.1f %9.1f %9.2f %6s | %9.1f %9.1f %6s | %9.1f\n", s.name, kinds[kind], ratio, codec,
             zlib, codec / zlib, g1 ? "ok" : "MISS", reader, unz, g2 ? "ok" : "MISS", mcpy);
      MeasFrame_free(f);
      (void)sink;
    }
  }
  printf("MB/s of record bytes; ratio = packed / record bytes; goals: codec >= 5x zlib-1, reader >= 0.5x uncompress: %s\n",
         allGoals ? "all met" : "NOT all met");
  return 0;
}
