// Channel adapter: element parsing, the subscription it makes through the ViviDiro
// client (recorded by the client's test seam), decoding and conversion of delivered
// slots, the update and no-data flags, and the single subscription per channel.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "modules/channels/chan_data.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"

namespace {

// Builds a channel from one element text, as a configuration reader does: the start
// token is taken, then the channel parses the attributes.
std::unique_ptr<ChanData> make(const std::string& attrs, const std::string& content = "") {
  std::string doc = "<ch " + attrs + (content.empty() ? "/>" : ">" + content + "</ch>");
  XmlScan scan(doc.c_str());
  XmlTok_t t;
  XmlScan::resetToken(&t);
  scan.getTok(&t);
  try {
    return std::make_unique<ChanData>(&scan, &t);
  } catch (const char* e) {
    throw std::runtime_error(e);  // the reader's text, shown by gtest
  }
}

std::string element(const char* type, const char* adr, const char* mask, const char* b, const char* c,
                    const char* extra = "") {
  return std::string("type=\"") + type + "\" adr=\"" + adr + "\" mask=\"" + mask + "\" a=\"0\" b=\"" + b +
         "\" c=\"" + c + "\" d=\"0\" e=\"0\" f=\"1\" " + extra;
}

// Delivers one slot (time stamp and the element) to the channel's subscription.
int deliver(const ChanData& ch, std::initializer_list<uint8_t> element) {
  uint8_t slot[8] = {0, 0, 0, 1};
  size_t i = 4;
  for (uint8_t v : element) slot[i++] = v;
  return gw_double_deliver(ch.subscription(), GW_ST_OK, slot);
}

const gw_double_setup_t* setupOf(magicNumber_t m, std::vector<gw_double_setup_t>& all) {
  all = gw_double_setups();
  for (const gw_double_setup_t& s : all)
    if (s.magic == m) return &s;
  return nullptr;
}

}  // namespace

TEST(ChanData, ParsesAddressMaskAndType) {
  struct Case {
    std::string attrs;
    uint32_t address, mask, shift, type;
  } cases[] = {
      {element("UINT16", "1234", "0F00", "1", "0"), 0x1234, 0x0F00, 8, CHAN_UINT16},
      {element("SINT8", "10", "0", "1", "0"), 0x10, 0, 0, CHAN_SINT8},
      {element("UINT32", "00040010", "1", "1", "0", "pid=\"41\""), 0x29040010, 1, 0, CHAN_UINT32},
      {element("UINT32", "29040010", "80000000", "1", "0"), 0x29040010, 0x80000000, 31, CHAN_UINT32},
      {element("BOOL", "20", "0", "1", "0", "name=\"brake\" vtab=\"onoff\""), 0x20, 0, 0, CHAN_BOOL},
  };
  for (const Case& c : cases) {
    auto ch = make(c.attrs);
    EXPECT_EQ(ch->address, c.address) << c.attrs;
    EXPECT_EQ(ch->mask, c.mask) << c.attrs;
    EXPECT_EQ(ch->shift, c.shift) << c.attrs;
    EXPECT_EQ(ch->type, c.type) << c.attrs;
  }
  auto named = make(element("BOOL", "20", "0", "1", "0", "name=\"brake\" vtab=\"onoff\""), "<x a=\"1\"><y/></x>");
  EXPECT_STREQ(named->name, "brake");
  EXPECT_STREQ(named->vtab, "onoff");
  EXPECT_EQ(ChanData::convDataType(9), 255u);

  // Behind a channel with content the reader goes on with the next element.
  const char* doc = "<r><ch type=\"UINT8\" adr=\"10\" mask=\"0\" a=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\">"
                    "<x a=\"1\"><y/></x>text</ch><next/></r>";
  XmlScan scan(doc);
  XmlTok_t t;
  XmlScan::resetToken(&t);
  scan.getTok(&t);  // <r>
  scan.getTok(&t);  // <ch
  ChanData first(&scan, &t);
  scan.getTok(&t);
  EXPECT_TRUE(t.type == XML_TOK_START || t.type == XML_TOK_START_ATTR);
  EXPECT_STREQ(t.name, "next");
}

TEST(ChanData, BadElementsThrow) {
  const std::string bad[] = {
      element("INT16", "10", "0", "1", "0"),                                        // type outside the table
      "type=\"UINT8\" adr=\"10\" mask=\"0\" b=\"1\" c=\"0\" d=\"0\" e=\"0\" f=\"1\"",  // no "a"
      element("UINT8", "zz", "0", "1", "0"),                                          // adr not hexadecimal
  };
  for (const std::string& a : bad) EXPECT_ANY_THROW(make(a)) << a;
}

TEST(ChanData, SubscribesOnceWithTheElementsRequest) {
  auto ch = make(element("SINT16", "29040010", "0", "1", "0"));
  ch->setup(3, 10);
  magicNumber_t m = ch->subscription();
  ASSERT_NE(m, 0u);
  std::vector<gw_double_setup_t> all;
  const gw_double_setup_t* s = setupOf(m, all);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->request, (std::vector<uint32_t>{(uint32_t)-2, 0x040010, 0, 0}));
  EXPECT_EQ(s->requestLen, 16);
  EXPECT_EQ(s->raster, 3);
  EXPECT_EQ(s->pid, 0x29);
  EXPECT_EQ(s->stoppable, 0);
  EXPECT_EQ(s->typeBits, 0);
  EXPECT_EQ(s->divisor, 1);
  EXPECT_EQ(s->fifoSlots, 4);
  EXPECT_EQ(s->blockSize, 6);
  EXPECT_EQ(s->timeout, 10u);
  EXPECT_EQ(s->context, (uintptr_t)ch.get());

  // The same raster again subscribes nothing more; another raster ends the old one.
  size_t before = gw_double_setups().size();
  ch->setup(3, 10);
  EXPECT_EQ(gw_double_setups().size(), before);
  EXPECT_EQ(ch->subscription(), m);
  ch->setup(7, 10);
  EXPECT_EQ(gw_double_setups().size(), before + 1);
  EXPECT_NE(ch->subscription(), m);
  EXPECT_EQ(gw_double_deliver(m, GW_ST_OK, nullptr), -1);  // the old one is gone

  // A BOOL is subscribed as one byte; the channel ends its subscription when it goes.
  auto flag = make(element("BOOL", "30", "0", "1", "0"));
  flag->setup(3, 10);
  magicNumber_t fm = flag->subscription();
  ASSERT_NE(setupOf(fm, all), nullptr);
  EXPECT_EQ(setupOf(fm, all)->request[0], (uint32_t)-1);
  EXPECT_EQ(setupOf(fm, all)->blockSize, 5);
  flag.reset();
  EXPECT_EQ(gw_double_deliver(fm, GW_ST_OK, nullptr), -1);
}

TEST(ChanData, DecodesAndConvertsDeliveredValues) {
  struct Case {
    const char* type;
    const char* mask;
    const char* b;
    const char* c;
    std::initializer_list<uint8_t> element;
    double raw, phys;
  } cases[] = {
      {"UINT16", "0F00", "1", "0", {0xAB, 0xCD}, 0xABCD, 0xB},
      {"UINT16", "0", "1", "0", {0xAB, 0xCD}, 0xABCD, 0xABCD},
      {"SINT16", "FF00", "1", "0", {0x80, 0x00}, -32768, -128},
      {"SINT8", "0", "1", "0", {0xFE}, -2, -2},
      {"UINT8", "0", "10", "0", {123}, 123, 12.3},
      {"UINT8", "0", "1", "40", {100}, 100, 60},
      {"SINT32", "0", "1", "0", {0xFF, 0xFF, 0xFF, 0xFD}, -3, -3},
      {"UINT32", "F0000000", "1", "0", {0xA0, 0, 0, 1}, 0xA0000001u, 10},
      {"FLOAT", "0", "1", "0", {0x41, 0x20, 0x00, 0x00}, 10.0, 10.0},
      {"BOOL", "0", "1", "0", {1}, 1, 1},
  };
  for (const Case& c : cases) {
    auto ch = make(element(c.type, "10", c.mask, c.b, c.c));
    ch->setup(3, 10);
    ASSERT_EQ(deliver(*ch, c.element), 1) << c.type;
    double raw = 0, phys = 0;
    ch->getRawData(raw);
    ch->getQuantData(phys);
    EXPECT_DOUBLE_EQ(raw, c.raw) << c.type << " " << c.mask;
    EXPECT_NEAR(phys, c.phys, 1e-6) << c.type << " " << c.mask;
    uint8_t bytes[4] = {};
    ASSERT_EQ(ch->getNewestBytes(bytes, 4), (int)c.element.size());
    EXPECT_EQ(memcmp(bytes, c.element.begin(), c.element.size()), 0) << c.type;
  }
}

TEST(ChanData, ByteCopyAndIntegerAccessors) {
  auto u16 = make(element("UINT16", "10", "0", "1", "0"));
  u16->setup(3, 10);
  uint8_t none[4];
  EXPECT_EQ(u16->getNewestBytes(none, 4), 0);  // nothing arrived yet
  deliver(*u16, {0x12, 0x34});
  uint16_t h = 0;
  EXPECT_EQ(u16->getRawData(&h, 8), 2);  // cut to the element size
  EXPECT_EQ(h, 0x1234);

  auto fl = make(element("FLOAT", "10", "0", "1", "0"));
  fl->setup(3, 10);
  deliver(*fl, {0xC1, 0x20, 0x00, 0x00});  // -10.0
  float fv = 0;
  EXPECT_EQ(fl->getRawData(&fv, 4), 4);
  EXPECT_EQ(fv, -10.0f);
  uint32_t u = 99;
  int32_t s = 0;
  fl->getRawData(u);
  fl->getRawData(s);
  EXPECT_EQ(u, 0u);  // saturated, not undefined
  EXPECT_EQ(s, -10);
  deliver(*fl, {0x7F, 0xC0, 0x00, 0x00});  // NaN
  fl->getQuantData(s);
  EXPECT_EQ(s, 0);
}

TEST(ChanData, UpdateAndNoDataFlags) {
  auto ch = make(element("UINT8", "10", "0", "1", "0"));
  ch->setup(3, 10);
  double v = -1;
  uint32_t noData = 7;
  EXPECT_EQ(chan_meas_getValue(ch.get(), &v, &noData), 0);
  EXPECT_EQ(noData, 0u);
  deliver(*ch, {42});
  EXPECT_EQ(ch->getMeasUpdateState(), 1);
  EXPECT_EQ(chan_meas_getValue(ch.get(), &v, &noData), 1);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(chan_meas_getValue(ch.get(), &v, &noData), 0);  // once per value

  EXPECT_EQ(gw_double_deliver(ch->subscription(), GW_ST_NODATA, nullptr), 1);
  uint8_t raw = 0;
  EXPECT_EQ(chan_meas_getRawData(ch.get(), &raw, 1, &noData), 0);
  EXPECT_EQ(noData, 1u);
  EXPECT_EQ(raw, 42);  // the last value stays
  deliver(*ch, {43});
  EXPECT_EQ(chan_meas_getRawData(ch.get(), &raw, 1, &noData), 1);
  EXPECT_EQ(noData, 0u);
  EXPECT_EQ(raw, 43);
  deliver(*ch, {44});
  ch->setTimeout();
  EXPECT_EQ(ch->getMeasUpdateState(), 0);

  EXPECT_EQ(chan_meas_getValue(nullptr, &v, &noData), 0);
  EXPECT_EQ(chan_meas_getRawData(nullptr, &raw, 1, &noData), 0);
  chan_meas_setup(nullptr, 10, 3);
  EXPECT_EQ(ChanData::readCyclic(GW_ST_OK, nullptr, 0), 1);
}

// A reader in another task never sees the raw value of one slot with the bytes of
// another (the pairs delivered always match).
TEST(ChanData, ReaderSeesConsistentValues) {
  auto ch = make(element("UINT32", "10", "0", "1", "0"));
  ch->setup(3, 10);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint32_t i = 0; !stop.load(); i++) {
      uint8_t e[4] = {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i};
      ch->putData(e);
    }
  });
  int bad = 0;
  for (int n = 0; n < 200000; n++) {
    uint32_t raw = 0;
    double phys = 0;
    ch->getRawData(raw);
    ch->getQuantData(phys);
    if (phys < raw) bad++;  // phys is read after raw, so never older
  }
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}
