// Display data channels: conversion, request building and the list's receive states,
// through the ViviDiro stand-in's seam.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "modules/display/display_data.h"
#include "modules/raster/tests/logtap.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"

namespace {

// A channel from its XML description (the scanner stands on its start tag).
DisplayData* fromXml(const std::string& xml) {
  XmlScan scan(xml.c_str());
  XmlTok_t tok;
  XmlScan::resetToken(&tok);
  scan.getTok(&tok);
  // The caller owns the result. If the constructor throws, new releases the memory and the
  // exception passes on to the caller.
  return new DisplayData(&scan);
}

// Describes a linear channel, raw = b * x + c, solved for x: with b 10 and c 5, a raw 25 gives 2.
// The element closes itself with its last two characters, which other tests replace to give it
// content.
std::string chan(const char* type, const char* adr, const char* mask, const char* b, const char* c,
                 const std::string& extra = "") {
  return std::string("<BrightnessInput type=\"") + type + "\" adr=\"" + adr + "\" mask=\"" + mask +
         "\" a=\"0\" b=\"" + b + "\" c=\"" + c + "\" d=\"0\" e=\"0\" f=\"1\"" + extra + "/>";
}

TEST(DisplayData, Conversion) {
  struct Case {
    std::string xml;
    // High byte first, unused bytes zero. The mask also sets the shift: 0x1234 with 0F00 leaves
    // 0x0200, moved down eight bits to 2. In the signed FF00 row, 0xFF00 is -256 and the shift
    // keeps the sign, giving -1. Mask 0 takes the value whole.
    uint8_t raw[4];
    double quant;
  } cases[] = {
      {chan("UINT16", "30000010", "0F00", "1", "0"), {0x12, 0x34}, 2.0},
      {chan("SINT16", "30000010", "FF00", "1", "0"), {0xFF, 0x00}, -1.0},  // shift without mask
      {chan("UINT8", "30000010", "0", "10", "5"), {25}, 2.0},
      {chan("SINT32", "30000010", "0", "1", "0"), {0xFF, 0xFF, 0xFF, 0xFE}, -2.0},
      {chan("FLOAT", "30000010", "0", "2", "0"), {0x40, 0xA0, 0x00, 0x00}, 2.5},
      {chan("BOOL", "30000010", "0", "1", "0"), {1}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    DisplayData* d = fromXml(c.xml);
    EXPECT_EQ(d->getMeasUpdateState(), 0);
    d->putData(c.raw);
    EXPECT_EQ(d->getMeasUpdateState(), 1);
    double q = 0;
    d->getQuantData(q);
    EXPECT_DOUBLE_EQ(q, c.quant);
    // A timeout takes the channel back to the state it had before its first data.
    d->setTimeout();
    EXPECT_EQ(d->getMeasUpdateState(), 0);
    delete d;
  }
}

TEST(DisplayData, UnusableDescriptions) {
  logtapInit();
  logtapDrain();
  DisplayData* d = fromXml(chan("FLOAT", "30000010", "0", "0", "0"));
  EXPECT_EQ(d->size(), 0) << "b = 0 would divide by zero: the channel is off";
  EXPECT_EQ(logtapCount(logtapDrain(), "has unusable coefficients"), 1);
  delete d;
  std::string longName(300, 'n');
  d = fromXml(chan("UINT8", "30000010", "0", "1", "0", " name=\"" + longName + "\""));
  EXPECT_EQ(strlen(d->name), 254u) << "cut and terminated";
  delete d;
  // The constructor throws its message as a const char*, here for missing attributes and then for
  // an unknown type. The delete runs only if nothing was thrown, so a failing check doesn't leak
  // the object.
  EXPECT_THROW(delete fromXml("<BrightnessInput type=\"UINT8\"/>"), const char*);
  EXPECT_THROW(delete fromXml(chan("INT64", "30000010", "0", "1", "0")), const char*);
}

// Content of a channel element is skipped, nested elements included; the reader then
// stands before the next element. A truncated content throws.
TEST(DisplayData, ContentIsSkipped) {
  std::string doc = "<r>" + chan("UINT8", "30000010", "0", "1", "0");
  doc.replace(doc.size() - 2, 2, "><x a=\"1\"><y/></x>text<z></z></BrightnessInput><next/></r>");
  XmlScan scan(doc.c_str());
  XmlTok_t t;
  XmlScan::resetToken(&t);
  scan.getTok(&t);  // <r>
  scan.getTok(&t);  // <BrightnessInput
  DisplayData d(&scan);
  EXPECT_EQ(d.size(), 1);
  scan.getTok(&t);
  EXPECT_TRUE(t.type == XML_TOK_START || t.type == XML_TOK_START_ATTR);
  EXPECT_STREQ(t.name, "next");

  // The inner element and the channel element both stay open, so the skip reaches the end of the
  // text.
  std::string cut = chan("UINT8", "30000010", "0", "1", "0");
  cut.replace(cut.size() - 2, 2, "><x>");
  EXPECT_THROW(delete fromXml(cut), const char*);
  // the node is part of the display channel's address: a "pid" attribute, even one
  // that is no number, is not read
  for (const char* pid : {" pid=\"3\"", " pid=\"zz\""}) {
    DisplayData* p = fromXml(chan("UINT8", "30000010", "0", "1", "0", pid));
    EXPECT_EQ(p->address, 0x30000010u) << pid;
    delete p;
  }
}

// Clears the gateway double before and after a test, since the tests count its setups, and has it
// accept starts.
class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_double_reset();
    gw_double_setStartReply(true, GW_ST_OK, 0);
  }
  void TearDown() override { gw_double_reset(); }
};

TEST_F(Manager, ListsFillUpTo464RequestBytes) {
  DisplayDataManager m;
  // Each channel adds a four-byte offset. The size word -4, 114 offsets and the closing 0 make 116
  // words, or 464 bytes, so the 115th channel opens a second list. The 0 that ends the whole
  // request comes on top, giving 468.
  for (uint32_t i = 0; i < 115; i++) m.addData(new DisplayData(0x30000000u + i * 4, 0, 5, 1, 0), 2);
  ASSERT_EQ(m.listCount(), 2);
  m.createMeaslists();
  m.startMeasurement();
  auto s = gw_double_setups();
  ASSERT_EQ(s.size(), 2u);
  // The newest list comes first in the chain.
  const gw_double_setup_t& full = s[1].request.size() > s[0].request.size() ? s[1] : s[0];
  const gw_double_setup_t& second = &full == &s[1] ? s[0] : s[1];
  EXPECT_EQ(full.requestLen, 468);
  ASSERT_EQ(full.request.size(), 117u);
  EXPECT_EQ(full.request[0], (uint32_t)-4);
  // 0x1C4 is 452, or 113 * 4, the offset of the 114th channel. The top address byte travels as the
  // PID and is left out of the offset.
  EXPECT_EQ(full.request[1], 0x0001C4u) << "chain order: the last filed first";
  EXPECT_EQ(full.request[114], 0u) << "the first filed last";
  EXPECT_EQ(full.request[115], 0u);
  EXPECT_EQ(full.request[116], 0u);
  EXPECT_EQ(full.blockSize, 4 + 4 * 114);
  EXPECT_EQ(second.request, (std::vector<uint32_t>{(uint32_t)-4, 0x1C8u, 0, 0}));
  for (const auto& x : s) {
    EXPECT_EQ(x.pid, 0x30);
    EXPECT_EQ(x.raster, 2);
    EXPECT_EQ(x.stoppable, 0);
    EXPECT_EQ(x.typeBits, 0);
    EXPECT_EQ(x.divisor, 1);
    EXPECT_EQ(x.fifoSlots, 4);
    EXPECT_EQ(x.timeout, 5u);
  }
  m.stopMeasurement();
}

TEST_F(Manager, ChainsInSizeOrderAndReceiveStates) {
  DisplayDataManager m;
  // Filed smallest first, yet the request must list the 4-byte group, then the 2-byte, then the
  // 1-byte one, each opened by its negative size and closed by 0.
  DisplayData* b8 = new DisplayData(0x31000003, 0, 1, 1, 0);
  DisplayData* w16 = new DisplayData(0x31000002, 0, 3, 1, 0);
  DisplayData* d32 = new DisplayData(0x31000001, 0, 5, 1, 0);
  m.addData(b8, 4);
  m.addData(w16, 4);
  m.addData(d32, 4);
  m.addData(new DisplayData(0x00000001, 0, 5, 1, 0), 4);  // PID 0: never measured
  m.addData(new DisplayData(0x31000009, 0, 0xFF, 1, 0), 4);  // unknown type: not filed
  m.createMeaslists();
  m.startMeasurement();
  auto s = gw_double_setups();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].pid, 0x31);
  EXPECT_EQ(s[0].request,
            (std::vector<uint32_t>{(uint32_t)-4, 1, 0, (uint32_t)-2, 2, 0, (uint32_t)-1, 3, 0, 0}));
  EXPECT_EQ(s[0].requestLen, 40);
  EXPECT_EQ(s[0].blockSize, 4 + 4 + 2 + 1);
  // Four leading bytes, then the values in request order: 00 00 01 00 is 256, 01 02 is 258 and the
  // last byte is 7. Together they make the 11 bytes of blockSize.
  const uint8_t slot[] = {0, 0, 0, 9, 0, 0, 1, 0, 0x01, 0x02, 7};
  ASSERT_EQ(gw_double_deliver(s[0].magic, GW_ST_OK, slot), 1);
  double v;
  d32->getQuantData(v);
  EXPECT_EQ(v, 256.0);
  w16->getQuantData(v);
  EXPECT_EQ(v, 258.0);
  b8->getQuantData(v);
  EXPECT_EQ(v, 7.0);
  for (int i = 0; i < 4; i++) gw_double_deliver(s[0].magic, GW_ST_NODATA, nullptr);
  EXPECT_EQ(d32->getMeasUpdateState(), 1) << "four no-data reports keep the values";
  // The fifth no-data report in a row clears the list's channels together, whatever their size.
  gw_double_deliver(s[0].magic, GW_ST_NODATA, nullptr);
  EXPECT_EQ(d32->getMeasUpdateState(), 0);
  EXPECT_EQ(b8->getMeasUpdateState(), 0);
  uint32_t nodeErrors = 0;
  // Starts as true, so a getStatus that left it alone would fail the check below.
  bool anyValid = true;
  m.getStatus(nullptr, &anyValid, nullptr, nullptr, nullptr, &nodeErrors);
  EXPECT_FALSE(anyValid);
  // The bit number is the PID minus decimal 30: 0x31 is 49, so bit 19 is set and no other.
  EXPECT_EQ(nodeErrors, 1u << (0x31 - 30));
  gw_double_deliver(s[0].magic, GW_ST_OK, slot);
  EXPECT_EQ(d32->getMeasUpdateState(), 1);
  gw_double_deliver(s[0].magic, GW_ST_REFUSED, nullptr);
  EXPECT_EQ(d32->getMeasUpdateState(), 0) << "an error report clears at once";
}

}  // namespace
