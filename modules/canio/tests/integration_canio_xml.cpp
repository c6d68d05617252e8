// CAN.xml into the four tables: the document structure, defaults, index checks and
// their messages, the tables left free after any error, and one configuration written
// both as calibration parameters and as a file giving the same tables.
#include "modules/canio/tests/canio_test.h"

using namespace caniotest;

namespace {

// These tests feed CAN.xml texts to XmlCanIOParse and then read the CanIn and CanOut tables it
// fills, which are global and shared by the tests here. This first text uses the input and output
// elements with a mix of given and omitted attributes, and one test traces it entry by entry.
// Further tests cover empty and broken texts, where the return value, the log and the free markers
// in the tables are checked together. The last test fills the same tables from the calibration
// page, copies them, parses a file meant to be equal and compares the two results.
const char* kExample = R"(<?xml version="1.0"?>
<Can>
  <CanIn>
    <CanMb idx="0" intf="0" canId="123" fdf="false"/>
    <CanMb idx="1" intf="1" canId="80012345" fdf="True"/>
    <CanSignal chIdx="0" msgIdx="0" sBit="4" len="12" bigEndian="false" outType="UINT16" RCType="SIG"/>
    <CanSignal chIdx="1" msgIdx="1" sBit="0" len="8" bigEndian="true" outType="SINT8" timeout="100"
               timeoutValue="7" RCType="MUX"/>
    <CanSignal chIdx="2" msgIdx="1" sBit="8" len="16" bigEndian="false" outType="FLOAT" RCType="MSIG"/>
  </CanIn>
  <CanOut>
    <Intf idx="0" rateLimt="0.5" startDelay="100"/>
    <CanMb idx="0" intf="0" canDlc="8" canId="321" event="R10ms" fdf="false" brs="false"/>
    <CanMb idx="1" intf="1" canDlc="15" canId="80000400" event="EventBased" fdf="true" brs="true">
      <Channel type="UINT8" adr="40020" mask="2" a="0" b="1.9" c="0" d="0" e="-2.7" f="1" pid="5"/>
    </CanMb>
    <CanMb idx="2" intf="0" canDlc="1" canId="7FF" event="RLAP" fdf="false" brs="false"/>
    <CanSignal chIdx="0" msgIdx="0" sBit="0" len="16" bigEndian="false" RCType="SIG" adrType="meas_by_address"
               adr="40010" mask="FFFF" data_type="UINT16" fact="2" offs="1" signed="false" float="false"/>
    <CanCounter chIdx="1" msgIdx="0" sBit="16" len="4" bigEndian="false" start="1" end="3"/>
    <CanChecksum chIdx="2" msgIdx="0" sBit="56" len="8" bigEndian="false" type="20" chkSumByteMask="7F"/>
    <CanConstant chIdx="3" msgIdx="1" sBit="0" len="8" bigEndian="false" RCType="MUX" value="0"/>
    <CanConstant chIdx="4" msgIdx="1" sBit="8" len="8" bigEndian="true" RCType="MSIG" value="A5"/>
  </CanOut>
</Can>
)";

using CanXml = CanIoTest;

TEST_F(CanXml, ExampleFillsTheTables) {
  // The lambda after the stream operator runs only when the assertion fails, and then adds the
  // parser's log lines to the failure text. The test stops here in that case, because the table
  // checks below would only repeat the failure.
  ASSERT_EQ(XmlCanIOParse(kExample), 0) << [&] {
    std::string t;
    for (const LogRecord& r : logs()) t += r.text + "\n";
    return t;
  }();
  EXPECT_EQ(CanInMailBoxConf[1].intf, 1u);
  // Identifiers in the file are hexadecimal without a prefix, so canId="80012345" must give
  // 0x80012345 and not the decimal number.
  EXPECT_EQ(CanInMailBoxConf[1].canId, 0x80012345u);
  // The file spells this flag "True" with a capital letter, so the check also covers that
  // spelling.
  EXPECT_EQ(CanInMailBoxConf[1].fd, 1u);
  const CanInSignal_t& a = CanInSignalConf[0];
  EXPECT_EQ(a.startBit, 4u);
  EXPECT_EQ(a.bitLen, 12u);
  // The output type is stored as a small code: SINT8 gives 0, UINT16 gives 1 and FLOAT gives 2 in
  // the three signals of the example.
  EXPECT_EQ(a.outType, 1u);
  EXPECT_EQ(a.timeoutMs, CANIN_NO_TIMEOUT);  // omitted: no supervision
  EXPECT_EQ(CanInSignalConf[1].outType, 0u);
  EXPECT_EQ(CanInSignalConf[1].bigEndian, 1u);
  EXPECT_EQ(CanInSignalConf[1].rzType, 1u);
  EXPECT_EQ(CanInSignalConf[1].timeoutMs, 100u);
  EXPECT_EQ(CanInSignalConf[1].timeoutValue, 7u);
  EXPECT_EQ(CanInSignalConf[2].outType, 2u);
  EXPECT_EQ(CanInSignalConf[2].rzType, 2u);
  EXPECT_EQ(CanInSignalConf[2].rzValue, 0u);  // RCValue omitted
  // The file names channels 0 to 2 only, so entry 3 must keep the free marker. An entry counts as
  // unused by its msgIdx, not by zeroed fields, since 0 is a valid mailbox index.
  EXPECT_EQ(CanInSignalConf[3].msgIdx, CANIO_FREE_IDX);
  EXPECT_FLOAT_EQ(CanOutIntfConf[0].rateLimit, 0.5f);
  EXPECT_EQ(CanOutIntfConf[0].startDelay, 100u);
  // Raster names become grid numbers: R10ms is 3 and RLAP is 11, while EventBased is -1 and marks
  // a mailbox that belongs to no raster.
  EXPECT_EQ(CanOutMailBoxConf[0].timeGrid, 3);
  EXPECT_EQ(CanOutMailBoxConf[0].length, 8u);
  const CanOutMailBox_t& ev = CanOutMailBoxConf[1];
  EXPECT_EQ(ev.timeGrid, -1);
  // A canDlc of 15 is a code and not a byte count: the stored length is 64. For codes up to 8, as
  // in mailbox 0, code and length are the same number.
  EXPECT_EQ(ev.length, 64u);
  EXPECT_EQ(ev.fd, 1u);
  EXPECT_EQ(ev.brs, 1u);
  // The channel's pid goes into the top byte above its address: (5 << 24) | 0x40020 = 0x05040020.
  EXPECT_EQ(ev.evAddr, 0x05040020u);
  EXPECT_EQ(ev.evMask, 2u);
  EXPECT_EQ(ev.evDataType, 1u);
  // The event coefficients are whole numbers and the fraction is cut off towards zero, so "1.9"
  // gives 1 and "-2.7" gives -2. Rounding would give 2 and -3.
  EXPECT_EQ(ev.evCoef[1], 1);
  EXPECT_EQ(ev.evCoef[4], -2);
  // The example has no edge attribute, so this is the default.
  EXPECT_EQ(ev.edge, 0u);
  EXPECT_EQ(CanOutMailBoxConf[2].timeGrid, 11);  // RLAP
  const CanOutSignal_t& g = CanOutSignalConf[0];
  EXPECT_EQ(g.kind, 0u);
  EXPECT_EQ(g.gwAddr, 0x40010u);
  EXPECT_EQ(g.mask, 0xFFFFu);
  EXPECT_EQ(g.dataType, 3u);
  EXPECT_FLOAT_EQ(g.fact, 2.0f);
  EXPECT_EQ(CanOutSignalConf[1].kind, 3u);
  EXPECT_EQ(CanOutSignalConf[1].cntStart, 1u);
  EXPECT_EQ(CanOutSignalConf[1].cntEnd, 3u);
  EXPECT_EQ(CanOutSignalConf[2].kind, 4u);
  EXPECT_EQ(CanOutSignalConf[2].chksumType, 20u);
  // One mask bit stands for one payload byte. 0x7F selects bytes 0 to 6 and leaves out byte 7,
  // where the checksum itself is placed (sBit 56 = 7 * 8).
  EXPECT_EQ(CanOutSignalConf[2].chksumMask, 0x7Fu);
  EXPECT_EQ(CanOutSignalConf[3].kind, 1u);  // a MUX constant is the multiplexer
  EXPECT_EQ(CanOutSignalConf[4].kind, 6u);
  EXPECT_EQ(CanOutSignalConf[4].constant, 0xA5u);
  EXPECT_EQ(CanOutSignalConf[4].dataType, 5u);
  // the whole configuration starts
  EXPECT_EQ(CanIn_init(), 0);
  EXPECT_EQ(CanOut_init(), 0);
  // CanOut_init has just started the output with these tables, so it is reset before the next test
  // uses the same module.
  canOut_reset();
}

TEST_F(CanXml, EmptyTextAndMissingCan) {
  // An empty text is accepted as a configuration without entries, while a text with another root
  // element is an error: the parser reaches the end while still looking for Can.
  EXPECT_EQ(XmlCanIOParse(""), 0);
  EXPECT_EQ(CanInMailBoxConf[0].intf, CANIO_FREE_INTF);
  EXPECT_EQ(XmlCanIOParse("<Other/>"), -1);
  EXPECT_EQ(logtapCount(logs(), "XmlCanIOParse(): xml config parse error: XmlCanIOParse(): unexpected EOF"), 1);
  EXPECT_EQ(XmlCanIOParse("<Can><CanIn>"), -1);
  // The count is 1 although the parse of "<Other/>" logged the same prefix, because the logs()
  // call above already took that record. For this reason the records are kept in a variable when
  // more than one check needs them.
  auto l = logs();
  EXPECT_EQ(logtapCount(l, "XmlCanIOParse(): xml config parse error: "), 1) << (l.empty() ? "" : l[0].text);
}

// A CanMb of CanIn with a separate end tag ends the section at that tag.
TEST_F(CanXml, EndTagOfAnInputMailboxEndsTheSection) {
  // The parse succeeds, yet the CanSignal after the end tag is not read. It would fill entry 0 if
  // the section were still open, so the free msgIdx below proves that it was passed over.
  ASSERT_EQ(XmlCanIOParse("<Can><CanIn><CanMb idx=\"0\" intf=\"0\" canId=\"10\" fdf=\"false\"></CanMb>"
                          "<CanSignal chIdx=\"0\" msgIdx=\"0\" sBit=\"0\" len=\"8\" bigEndian=\"false\" "
                          "outType=\"UINT8\" RCType=\"SIG\"/></CanIn></Can>"),
            0);
  EXPECT_EQ(CanInMailBoxConf[0].canId, 0x10u);
  EXPECT_EQ(CanInSignalConf[0].msgIdx, CANIO_FREE_IDX);
}

// One rejected document. The text is what follows the opening Can tag, so each case brings its own
// closing tags or leaves them out on purpose, and the message is a part of a log line, not
// necessarily the whole line.
struct BadXml {
  const char* name;
  std::string text;
  const char* message;
};
// GoogleTest finds this function by its argument type and then prints the case by its name instead
// of dumping the bytes of the struct.
void PrintTo(const BadXml& b, std::ostream* os) { *os << b.name; }
class CanXmlRejected : public CanIoTest, public ::testing::WithParamInterface<BadXml> {};

// Every error leaves all four tables free, also the entries read before it.
TEST_P(CanXmlRejected, ErrorLeavesEveryTableFree) {
  std::string text = "<Can>" + GetParam().text;
  EXPECT_EQ(XmlCanIOParse(text.c_str()), -1);
  auto l = logs();
  // The specific message may occur in more than one record, hence at least once, whereas the
  // summary line checked next must come exactly once per failed parse.
  EXPECT_GE(logtapCount(l, GetParam().message), 1) << GetParam().message;
  EXPECT_EQ(logtapCount(l, "XmlCanIOParse(): xml config parse error: "), 1);
  // Mailboxes are free by their interface and signals by their mailbox index, so the loops look at
  // different fields.
  for (const CanInMailBox_t& m : CanInMailBoxConf) EXPECT_EQ(m.intf, CANIO_FREE_INTF);
  for (const CanOutMailBox_t& m : CanOutMailBoxConf) EXPECT_EQ(m.intf, CANIO_FREE_INTF);
  for (const CanOutSignal_t& s : CanOutSignalConf) EXPECT_EQ(s.msgIdx, CANIO_FREE_IDX);
}

const std::string kSig = "sBit=\"0\" len=\"8\" bigEndian=\"false\"";
// A valid input section read before the error.
const std::string kIn = "<CanIn><CanMb idx=\"5\" intf=\"0\" canId=\"10\" fdf=\"false\"/></CanIn>";
// A valid mailbox placed before the faulty element. It gives the parser an entry to take back, and
// its index 5 is what the duplicate case repeats.
const std::string kMb5 = "<CanMb idx=\"5\" intf=\"0\" canId=\"10\" fdf=\"false\"/>";
// The index cases use the first value outside each range: 128 for mailboxes, 1000 for input
// channels, 400 for output channels and 2 for interfaces. In two output messages the number in
// parentheses is the index plus one, 3 for interface 2 and 129 for mailbox 128, while the other
// numbers spelled out are 0. The lambda at the end turns the case name into the test name, so
// names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanXmlRejected,
    ::testing::Values(
        BadXml{"SecondCanIn", kIn + "<CanIn></CanIn></Can>", "XmlCanIOParse(): <CanIn> found twice"},
        BadXml{"SecondCanOut", kIn + "<CanOut></CanOut><CanOut></CanOut></Can>", "XmlCanIOParse(): <CanOut> found twice"},
        BadXml{"InputMailboxTwice",
               "<CanIn>" + kMb5 + "<CanMb idx=\"5\" intf=\"1\" canId=\"11\" fdf=\"false\"/></CanIn></Can>",
               "index found twice (idx)"},
        BadXml{"InputMailbox128", "<CanIn>" + kMb5 + "<CanMb idx=\"128\" intf=\"1\" canId=\"11\" fdf=\"false\"/></CanIn></Can>",
               "index out of range (idx)"},
        BadXml{"InputChannel1000",
               "<CanIn>" + kMb5 + "<CanSignal chIdx=\"1000\" msgIdx=\"0\" " + kSig + " outType=\"UINT8\" RCType=\"SIG\"/></CanIn></Can>",
               "index out of range (chIdx)"},
        BadXml{"InputMsgIdx128",
               "<CanIn>" + kMb5 + "<CanSignal chIdx=\"1\" msgIdx=\"128\" " + kSig + " outType=\"UINT8\" RCType=\"SIG\"/></CanIn></Can>",
               "index out of range (msgIdx)"},
        BadXml{"Interface2", kIn + "<CanOut><Intf idx=\"2\" rateLimt=\"1\" startDelay=\"0\"/></CanOut></Can>",
               "can_wox_XmlCanIOParse(3): parseCanOut: index out of range (idx)"},
        BadXml{"OutputMailbox128",
               kIn + "<CanOut><Intf idx=\"1\" rateLimt=\"1\" startDelay=\"0\"/><CanMb idx=\"128\" intf=\"0\" canDlc=\"8\" "
               "canId=\"1\" event=\"R1ms\" fdf=\"false\" brs=\"false\"/></CanOut></Can>",
               "can_wox_XmlCanIOParse(129): parseCanOut: index out of range (idx)"},
        BadXml{"OutputChannel400",
               kIn + "<CanOut><CanCounter chIdx=\"400\" msgIdx=\"0\" " + kSig + " start=\"0\" end=\"1\"/></CanOut></Can>",
               "can_wox_XmlCanIOParse(0): index out of range (chIdx)"},
        BadXml{"UnknownRaster",
               kIn + "<CanOut><CanMb idx=\"1\" intf=\"0\" canDlc=\"8\" canId=\"1\" event=\"R3ms\" fdf=\"false\" "
               "brs=\"false\"/></CanOut></Can>",
               "can_wox_XmlCanIOParse("},
        BadXml{"MissingAttribute", kIn + "<CanOut><CanChecksum chIdx=\"1\" msgIdx=\"0\" " + kSig + " type=\"1\"/></CanOut></Can>",
               "can_wox_XmlCanIOParse(0): "},
        BadXml{"NoEnd", kIn + "<CanOut>", "can_wox_XmlCanIOParse(0): "}),
    [](const ::testing::TestParamInfo<BadXml>& i) { return i.param.name; });

// The same configuration from both sources gives the same tables.
TEST_F(CanXml, CalibrationAndFileGiveTheSameTables) {
  seram_dataPage_t& c = seramDataPage;
  // The data page is global, so all of it is saved before single cells are changed.
  seram_dataPage_t saved = c;
  c.CfgMat_CanIn_Mb_CanIntf[3] = 1;
  c.CfgMat_CanIn_Mb_CanID[3] = 0x80000321u;
  c.CfgMat_CanIn_Ch_MsgInd[7] = 3;
  c.CfgMat_CanIn_Ch_data_pos[7] = 12;
  // The format word packs several fields: 10 is the length in bits, 0x100 matches bigEndian="true"
  // and 0x40 belongs to the signed output type, which makes 330 in total.
  c.CfgMat_CanIn_Ch_data_format[7] = 10 | 0x40 | 0x100;
  c.CfgMat_CanIn_Ch_RZ_type[7] = 2;
  c.CfgMat_CanIn_Ch_RZ_value[7] = 4;
  c.CfgMat_CanIn_Ch_timeout_ms[7] = 250;
  c.CfgMat_CanIn_Ch_timeout_value[7] = 9;
  c.CanOut_rate_limit[1] = 2.5f;
  c.CanOut_startdelay[1] = 40;
  c.CfgMat_CanOut_Mb_CanIntf[2] = 1;
  c.CfgMat_CanOut_Mb_CanID[2] = 0x456;
  c.CfgMat_CanOut_Mb_CanDlc[2] = 8;
  c.CfgMat_CanOut_Mb_Event[2] = 5;
  // Checksum and counter settings belong to the mailbox in the calibration but are attributes of
  // CanChecksum and CanCounter in the file. Both must end up in the signal entries, which is why
  // the loop at the end compares them there.
  c.CfgMat_CanOut_Mb_ChksumType[2] = 21;
  c.CfgMat_CanOut_Mb_ChksumMask[2] = 0x3F;
  c.CfgMat_CanOut_Mb_CounterStart[2] = 2;
  c.CfgMat_CanOut_Mb_CounterEnd[2] = 9;
  // Fills one column of the output channel matrix. The mailbox is fixed to 2, the only output
  // mailbox this test configures.
  auto out = [&](int i, int kind, int pos, int fmt, uint32_t addr, uint32_t mask, float fact, float offs, int type) {
    c.CfgMat_CanOut_Ch_MsgInd[i] = 2;
    c.CfgMat_CanOut_Ch_RZ_type[i] = (uint8_t)kind;
    c.CfgMat_CanOut_Ch_data_pos[i] = (uint16_t)pos;
    c.CfgMat_CanOut_Ch_data_format[i] = (uint16_t)fmt;
    c.CfgMat_CanOut_Ch_address[i] = addr;
    c.CfgMat_CanOut_Ch_mask[i] = mask;
    c.CfgMat_CanOut_Ch_fact[i] = fact;
    c.CfgMat_CanOut_Ch_offs[i] = offs;
    c.CfgMat_CanOut_Ch_data_type[i] = (uint16_t)type;
  };
  // The position word carries the right shift above its low six bits: 0 | (3 << 6) = 192 means
  // start bit 0 and shift 3. The format 16 | 0x40 means 16 bits, signed.
  out(0, 0, 0 | (3 << 6), 16 | 0x40, 0x0040010, 0xFFFF, 0.5f, -3, 3);
  // In the calibration a constant is kind 0 with data type 5, and its value 0x77 sits in the mask
  // column.
  out(1, 0, 16, 8, 0, 0x77, 0, 0, 5);  // a constant
  out(2, 3, 24, 4 | 0x100, 0, 0, 0, 0, 0);
  out(3, 4, 56, 8, 0, 0, 0, 0, 0);
  CanIn_CfgMat_configure();
  CanOut_CfgMat_configure();
  // The tables are copied because the parse below writes its results into the same arrays.
  std::vector<CanInMailBox_t> inMb(CanInMailBoxConf, CanInMailBoxConf + CANIN_MAILBOXES);
  std::vector<CanInSignal_t> inSig(CanInSignalConf, CanInSignalConf + CANIN_SIGNALS);
  std::vector<CanOutIntf_t> oIf(CanOutIntfConf, CanOutIntfConf + CANOUT_INTERFACES);
  std::vector<CanOutMailBox_t> oMb(CanOutMailBoxConf, CanOutMailBoxConf + CANOUT_MAILBOXES);
  std::vector<CanOutSignal_t> oSig(CanOutSignalConf, CanOutSignalConf + CANOUT_SIGNALS);
  // The page is restored before the ASSERT below, since a failing ASSERT leaves the test at once
  // and later tests would then see the changed page.
  c = saved;
  CanIn_initConfig();
  CanOut_initConfig();
  ASSERT_EQ(XmlCanIOParse(R"(<Can><CanIn>
      <CanMb idx="3" intf="1" canId="80000321" fdf="false"/>
      <CanSignal chIdx="7" msgIdx="3" sBit="12" len="10" bigEndian="true" outType="SINT16" timeout="250"
                 timeoutValue="9" RCType="MSIG" RCValue="4"/>
    </CanIn><CanOut>
      <Intf idx="0" rateLimt="0" startDelay="0"/>
      <Intf idx="1" rateLimt="2.5" startDelay="40"/>
      <CanMb idx="2" intf="1" canDlc="8" canId="456" event="R50ms" fdf="false" brs="false"/>
      <CanSignal chIdx="0" msgIdx="2" sBit="0" len="16" bigEndian="false" rightShift="3" RCType="SIG"
                 adrType="meas_by_address" adr="40010" mask="FFFF" data_type="UINT16" fact="0.5" offs="-3"
                 signed="true" float="false"/>
      <CanConstant chIdx="1" msgIdx="2" sBit="16" len="8" bigEndian="false" RCType="SIG" value="77"/>
      <CanCounter chIdx="2" msgIdx="2" sBit="24" len="4" bigEndian="true" start="2" end="9"/>
      <CanChecksum chIdx="3" msgIdx="2" sBit="56" len="8" bigEndian="false" type="21" chkSumByteMask="3F"/>
    </CanOut></Can>)"),
            0);
  // The configured entries (the rest of this process's data page is not the built-in one).
  EXPECT_EQ(CanInMailBoxConf[3].intf, inMb[3].intf);
  EXPECT_EQ(CanInMailBoxConf[3].canId, inMb[3].canId);
  // The entry is compared as raw memory, so a difference in any field of the input signal is
  // caught, also in one that this test does not name.
  EXPECT_EQ(memcmp(&CanInSignalConf[7], &inSig[7], sizeof(CanInSignal_t)), 0);
  EXPECT_EQ(CanOutIntfConf[1].rateLimit, oIf[1].rateLimit);
  EXPECT_EQ(CanOutIntfConf[1].startDelay, oIf[1].startDelay);
  const CanOutMailBox_t& m = CanOutMailBoxConf[2];
  EXPECT_EQ(m.intf, oMb[2].intf);
  EXPECT_EQ(m.canId, oMb[2].canId);
  EXPECT_EQ(m.dlc, oMb[2].dlc);
  EXPECT_EQ(m.length, oMb[2].length);
  EXPECT_EQ(m.timeGrid, oMb[2].timeGrid);
  for (int i = 0; i < 4; i++) {
    // x comes from the file and y from the calibration.
    const CanOutSignal_t &x = CanOutSignalConf[i], &y = oSig[i];
    EXPECT_EQ(x.msgIdx, y.msgIdx) << i;
    EXPECT_EQ(x.kind, y.kind) << i;
    EXPECT_EQ(x.startBit, y.startBit) << i;
    EXPECT_EQ(x.bitLen, y.bitLen) << i;
    EXPECT_EQ(x.bigEndian, y.bigEndian) << i;
    EXPECT_EQ(x.rightShift, y.rightShift) << i;
    EXPECT_EQ(x.constant, y.constant) << i;
    EXPECT_EQ(x.cntStart, y.cntStart) << i;
    EXPECT_EQ(x.cntEnd, y.cntEnd) << i;
    EXPECT_EQ(x.chksumType, y.chksumType) << i;
    EXPECT_EQ(x.chksumMask, y.chksumMask) << i;
    // Only gateway values use these fields. For the constant the calibration keeps its value and
    // type in the same columns, so a comparison there could differ without meaning anything.
    if (x.kind == 0) {
      EXPECT_EQ(x.gwAddr, y.gwAddr);
      EXPECT_EQ(x.mask, y.mask);
      EXPECT_EQ(x.fact, y.fact);
      EXPECT_EQ(x.offs, y.offs);
      EXPECT_EQ(x.dataType, y.dataType);
      EXPECT_EQ(x.isSigned, y.isSigned);
    }
  }
}

}  // namespace
