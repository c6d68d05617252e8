// Cost of the measurement-configuration loaders on the largest valid configuration (254
// blocks, each at the request limit of 256 words): the XML load beside XmlScan with
// XmlTagParser alone over the same text, and the binary load of the same configuration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/logger/meascfg/meascfg.h"
#include "modules/util/checksum.h"
#include "modules/xml/xml.h"

namespace {

// Builds one large configuration twice, as XML text and as a binary image, and times three passes
// over them: the full XML load, the bare token and attribute scan of the same text, and the binary
// load. The difference between the first two is what the loader adds to plain parsing. Both inputs
// are built once, on first use and before the timed loops, from the same block and sequence sizes
// and the same address formula, so a change to one builder has to be made in the other too.
constexpr int kBlocks = 254;
constexpr int kSeqA = 200, kSeqB = 51;  // 1 + (200 + 2) + (51 + 2) = 256 words

const std::string& xmlText() {
  static std::string doc = [] {
    std::string s = "<?xml version=\"1.0\"?>\n<AcqInfo ident=\"bench\" num_blocks=\"254\" num_conditions=\"0\" "
                    "version=\"3\" protocol=\"1\">\n";
    char buf[96];
    for (int b = 0; b < kBlocks; b++) {
      s += "  <Block name=\"block" + std::to_string(b) + "\" idx=\"" + std::to_string(b) +
           "\" num_seqs=\"2\" true_div=\"1\" false_div=\"1\" Raster=\"R1ms\">\n";
      for (int q = 0; q < 2; q++) {
        int n = q ? kSeqB : kSeqA;
        s += "    <CopySeq align=\"1\" size=\"1\" num=\"" + std::to_string(n) + "\" idx=\"" + std::to_string(q) + "\">\n";
        for (int i = 0; i < n; i++) {
          // Blocks lie 1024 apart and sequences 256 apart, more than the 200 addresses of the
          // longer one, so no address repeats: block 1, sequence 1, index 2 gives 11000502.
          snprintf(buf, sizeof buf, "      <adr adr=\"%X\" idx=\"%d\"/>\n", 0x11000000u + (unsigned)(b * 1024 + q * 256 + i), i);
          s += buf;
        }
        s += "    </CopySeq>\n";
      }
      s += "  </Block>\n";
    }
    s += "</AcqInfo>\n";
    return s;
  }();
  return doc;
}

// Stores the high byte first at an offset that must already exist, since the vector is not grown
// here.
void put16(std::vector<uint8_t>& v, size_t o, uint32_t x) {
  v[o] = (uint8_t)(x >> 8);
  v[o + 1] = (uint8_t)x;
}
void put32(std::vector<uint8_t>& v, size_t o, uint32_t x) {
  put16(v, o, x >> 16);
  put16(v, o + 2, x & 0xFFFF);
}

// The image is a 0x48-byte header, one zero byte at 0x48 as the shared empty name, the table of
// 254 entries of 30 bytes from 0x49, and then the sequences from offset 7693. Positions are kept
// as offsets, not pointers, because each resize may move the buffer.
const std::vector<uint8_t>& binFile() {
  static std::vector<uint8_t> f = [] {
    std::vector<uint8_t> v(0x48 + 1, 0);  // header and one empty name for every name
    uint32_t table = (uint32_t)v.size();
    v.resize(table + kBlocks * 30, 0);
    for (int b = 0; b < kBlocks; b++) {
      uint32_t seqs = (uint32_t)v.size();
      for (int q = 0; q < 2; q++) {
        int n = q ? kSeqB : kSeqA;
        size_t o = v.size();
        // A sequence takes four leading bytes, four per address and four trailing zero bytes: 808
        // bytes for 200 addresses and 212 for 51.
        v.resize(o + 4 + 4 * n + 4, 0);
        put16(v, o, (uint32_t)n);
        v[o + 2] = 1;
        v[o + 3] = 1;
        for (int i = 0; i < n; i++) put32(v, o + 4 + 4 * i, 0x11000000u + (uint32_t)(b * 1024 + q * 256 + i));
      }
      size_t r = table + (size_t)b * 30;
      // Only the first sequence's offset is stored; the second follows it directly, so nothing may
      // be appended between them.
      put32(v, r, seqs);
      put32(v, r + 4, 0x48);
      put16(v, r + 8, 0x0101);
      put16(v, r + 18, 1);
      put16(v, r + 20, 1);
      // This field counts from 1, while idx in the XML text counts from 0.
      put16(v, r + 24, (uint32_t)b + 1);
      put16(v, r + 28, 2);
    }
    put16(v, 0x10, 3);
    for (int i = 0; i < 4; i++) put32(v, 0x14 + 4 * i, 0x48);
    put32(v, 0x2C, table);
    put16(v, 0x34, kBlocks);
    // The checksum leaves out its own two bytes at 0x12: the first call covers 0x00 to 0x11, the
    // second continues from its result over 0x14 to 0x47. It has to come after every header field
    // is written; the table and the sequences are not covered.
    uint16_t crc = crc16_ccitt_lsb_accu(v.data(), 0x12, 0xFFFF);
    put16(v, 0x12, crc16_ccitt_lsb_accu(v.data() + 0x14, 0x34, crc));
    return v;
  }();
  return f;
}

void BM_MeasCfgXmlLoad(benchmark::State& state) {
  const std::string& doc = xmlText();
  for (auto _ : state) {
    MeasConfiguration_t* c = meas_app_xml_load(0, doc.c_str(), nullptr);
    // The block count guards against timing a load that stopped early or was refused.
    if (!c || c->blockCount != kBlocks) state.SkipWithError("load failed");
    meas_app_free_MEASConfiguration(c);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_MeasCfgXmlLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader's own pass: tokens, and the schema of each tag kind.
void BM_MeasCfgXmlBarePass(benchmark::State& state) {
  const std::string& doc = xmlText();
  for (auto _ : state) {
    char name[1024];
    int32_t v[8];
    uint32_t adr;
    XmlVTabParser raster(1);
    raster.addPair("R1ms", 0);
    // Each constructor argument equals the number of attributes registered below, 5, 6, 4 and 2.
    // The parsers share name and v because the values are discarded; only the cost of converting
    // them matters here.
    XmlTagParser acq(5), blk(6), seq(4), ad(2);
    acq.addAttribute("ident", name, sizeof name, XML_TYPE_STRING, false);
    acq.addAttribute("num_blocks", &v[0], 4, XML_TYPE_INT, false);
    acq.addAttribute("num_conditions", &v[1], 4, XML_TYPE_INT, false);
    acq.addAttribute("version", &v[2], 4, XML_TYPE_INT, false);
    acq.addAttribute("protocol", &v[3], 4, XML_TYPE_INT, false);
    blk.addAttribute("name", name, sizeof name, XML_TYPE_STRING, false);
    blk.addAttribute("idx", &v[0], 4, XML_TYPE_INT, false);
    blk.addAttribute("num_seqs", &v[1], 4, XML_TYPE_INT, false);
    blk.addAttribute("true_div", &v[2], 4, XML_TYPE_INT, false);
    blk.addAttribute("false_div", &v[3], 4, XML_TYPE_INT, false);
    blk.addAttributeVTab("Raster", raster, &v[4], 4, false);
    seq.addAttribute("align", &v[0], 4, XML_TYPE_INT, false);
    seq.addAttribute("size", &v[1], 4, XML_TYPE_INT, false);
    seq.addAttribute("num", &v[2], 4, XML_TYPE_INT, false);
    seq.addAttribute("idx", &v[3], 4, XML_TYPE_INT, false);
    ad.addAttribute("adr", &adr, 4, XML_TYPE_HEX, false);
    ad.addAttribute("idx", &v[0], 4, XML_TYPE_INT, false);
    try {
      XmlScan scan(doc.c_str());
      XmlTok_t tok;
      do {
        scan.getTok(&tok);
        // At the end of the text this continue jumps to the loop condition, which then ends the
        // loop.
        if (tok.type != XML_TOK_START_ATTR) continue;
        // The first letter is enough for the four tags of this text, as adr and AcqInfo differ in
        // case; another tag with one of these letters would need a comparison of the full name.
        switch (tok.name[0]) {
          case 'a': ad.parse(scan); break;
          case 'C': seq.parse(scan); break;
          case 'B': blk.parse(scan); break;
          case 'A': acq.parse(scan); break;
        }
      } while (tok.type != XML_TOK_EOF);
    } catch (const char* msg) {
      state.SkipWithError(msg);
    }
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_MeasCfgXmlBarePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasCfgBinaryLoad(benchmark::State& state) {
  const std::vector<uint8_t>& f = binFile();
  for (auto _ : state) {
    // Every pass hands meas_app_load a fresh heap copy and never frees it here, so the buffer
    // belongs to the loader from then on. The allocation and the copy are part of the measured
    // time.
    char* c = (char*)malloc(f.size());
    memcpy(c, f.data(), f.size());
    MeasConfiguration_t* cfg = meas_app_load(0, c, (uint32_t)f.size());
    if (!cfg || cfg->blockCount != kBlocks) state.SkipWithError("load failed");
    meas_app_free_MEASConfiguration(cfg);
  }
}
BENCHMARK(BM_MeasCfgBinaryLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
