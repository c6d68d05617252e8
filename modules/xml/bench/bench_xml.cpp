// Cost of the lock-step pull parser against expat alone on the same configuration text:
// events per second and bytes per second (the README turns them into ms per MB).
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "modules/xml/xml.h"
#include "modules/xml/xpp.h"

namespace {

// About 1 MB shaped like the CAN and channel configurations: many empty elements with
// attributes, some elements with text, indentation between them.
const std::string& configText() {
  // The lambda runs on the first call and later calls get the same string, so the benchmarks share
  // one text and build it before their timed loops. Size is checked between frames, so the result
  // exceeds 1000000 bytes by at most one frame plus the closing tag.
  static std::string doc = [] {
    std::string s = "<?xml version=\"1.0\"?>\n<CanConfig version=\"3\">\n";
    for (int i = 0; s.size() < 1000000; i++) {
      s += "  <Frame id=\"" + std::to_string(0x100 + i) + "\" bus=\"" + std::to_string(i % 2) + "\">\n";
      // Ids are written in decimal, so frame 0 gets id "256". The adr digits are decimal too, but
      // the schema below reads them as hex: "7C1000" becomes 0x7C1000.
      for (int k = 0; k < 8; k++)
        s += "    <Signal name=\"sig_" + std::to_string(i) + "_" + std::to_string(k) + "\" type=\"u16\" adr=\"7C" +
             std::to_string(1000 + k) + "\" mask=\"FF\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"/>\n";
      s += "    <Comment>frame " + std::to_string(i) + "</Comment>\n  </Frame>\n";
    }
    s += "</CanConfig>\n";
    return s;
  }();
  return doc;
}

struct Counts {
  long events = 0;
};

void XMLCALL onStart(void* ud, const XML_Char*, const XML_Char**) { ((Counts*)ud)->events++; }
void XMLCALL onEnd(void* ud, const XML_Char*) { ((Counts*)ud)->events++; }
// Expat may split one run of text over several calls, and the indentation counts as text, so this
// total need not match the event count of the pull parser.
void XMLCALL onText(void* ud, const XML_Char*, int) { ((Counts*)ud)->events++; }

void BM_ExpatAlone(benchmark::State& state) {
  const std::string& doc = configText();
  long events = 0;
  for (auto _ : state) {
    Counts c;
    // A finished expat parser cannot take a second document without a reset, so each iteration
    // creates and frees its own, and that cost is part of the measured time.
    XML_Parser p = XML_ParserCreateNS(nullptr, ':');
    XML_SetUserData(p, &c);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    // The last argument marks the buffer as final, which makes expat report a document that ends
    // too early.
    if (XML_Parse(p, doc.data(), (int)doc.size(), 1) != XML_STATUS_OK) state.SkipWithError("parse failed");
    XML_ParserFree(p);
    events += c.events;
  }
  state.counters["events/s"] = benchmark::Counter((double)events, benchmark::Counter::kIsRate);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_ExpatAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XppPull(benchmark::State& state) {
  const std::string& doc = configText();
  long events = 0;
  for (auto _ : state) {
    XPP_CONTEXT c = xppCreate();
    xppSetStringInput(c, doc.c_str());
    int ev = xppGetEventType(c);
    // The event current after the input is set is counted before the first xppNext. The end of the
    // document is not counted, and an error also has to end the loop.
    while (ev != XPP_END_DOCUMENT && ev != XPP_ERROR) {
      events++;
      ev = xppNext(c);
    }
    if (ev == XPP_ERROR) state.SkipWithError("parse failed");
    xppDestroy(c);
  }
  state.counters["events/s"] = benchmark::Counter((double)events, benchmark::Counter::kIsRate);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
// Wall-clock time also covers work done outside the calling thread, which that thread's CPU time
// would miss.
BENCHMARK(BM_XppPull)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reader as a configuration parser uses it: tokens, and a schema for every signal.
void BM_XmlScanSchema(benchmark::State& state) {
  const std::string& doc = configText();
  long signals = 0;
  for (auto _ : state) {
    char name[32];
    uint32_t adr, mask;
    int32_t type;
    float coef[6];
    XmlVTabParser types(3);
    types.addPair("u8", 1);
    types.addPair("u16", 3);
    types.addPair("f32", 6);
    // The size must equal the number of attributes added: name, type, adr and mask plus six
    // coefficients make 10. With fewer, parse() throws; one more makes the add call throw.
    XmlTagParser tag(10);
    tag.addAttribute("name", name, sizeof name, XML_TYPE_STRING, false);
    tag.addAttributeVTab("type", types, &type, sizeof type, false);
    tag.addAttribute("adr", &adr, sizeof adr, XML_TYPE_HEX, false);
    tag.addAttribute("mask", &mask, sizeof mask, XML_TYPE_HEX, true);
    const char* cn[6] = {"a", "b", "c", "d", "e", "f"};
    for (int i = 0; i < 6; i++) tag.addAttribute(cn[i], &coef[i], sizeof(float), XML_TYPE_FLOAT, true);
    try {
      XmlScan scan(doc.c_str());
      XmlTok_t tok;
      do {
        scan.getTok(&tok);
        // In this text 'S' singles out Signal, as Frame starts with another letter. parse() has to
        // follow the start token directly, while the attributes of that tag are still pending.
        if (tok.type == XML_TOK_START_ATTR && tok.name[0] == 'S') {
          tag.parse(scan);
          signals++;
        }
      } while (tok.type != XML_TOK_EOF);
    } catch (const char* msg) {
      state.SkipWithError(msg);
    }
  }
  state.counters["signals/s"] = benchmark::Counter((double)signals, benchmark::Counter::kIsRate);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
}
BENCHMARK(BM_XmlScanSchema)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
