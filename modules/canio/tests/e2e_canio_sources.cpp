// One CAN configuration written both ways, as calibration parameters and as cfg:/CAN.xml,
// behaves alike on the bus; a refused receive registration leaves the messages
// registered before it decoded.
#include <set>

#include "modules/canio/tests/canio_e2e.h"

using namespace canioe2e;

namespace {

std::string paramF(const std::string& name, int index, const char* value) {
  return "<Param name=\"" + name + "\" index=\"" + std::to_string(index) + "\" value=\"" + value + "\"/>";
}

uint32_t simuAddr() {
  const meascalinfo_t* simu = label("simu16_1");
  EXPECT_NE(simu, nullptr);
  return simu ? simu->pAdr & 0xFFFFFF : 0;
}

// Input: a plain signal, a multiplexer and a signed Motorola signal of row 4 on can1
// (its time-out long enough that a loaded machine never reaches it during the test).
// Output on can1 every 50 ms: an own-node signal scaled and shifted, a constant, a
// Motorola counter 2..9 and a CRC-8 over bytes 0 to 5.
std::string calibration() {
  uint32_t a = simuAddr();
  return param("CfgMat_CanVersion", 4) + param("SIMU16_1", 0x1234) + inMb(3, 1, 0x80000321u) + inSig(5, 3, 56, 8) +
         inSig(6, 3, 0, 8) + param("CfgMat_CanIn_Ch_RZ_type", 6, 1) + inSig(7, 3, 12, 10 | 0x40 | 0x100, 60000, 9) +
         param("CfgMat_CanIn_Ch_RZ_type", 7, 2) + param("CfgMat_CanIn_Ch_RZ_value", 7, 4) +
         paramF("CanOut_rate_limit", 1, "2.5") + param("CanOut_startdelay", 1, 40) + outMb(2, 1, 0x456, 8, 5) +
         param("CfgMat_CanOut_Mb_ChksumType", 2, 21) + param("CfgMat_CanOut_Mb_ChksumMask", 2, 0x3F) +
         param("CfgMat_CanOut_Mb_CounterStart", 2, 2) + param("CfgMat_CanOut_Mb_CounterEnd", 2, 9) +
         outSig(0, 2, 0, 0 | (3 << 6), 16 | 0x40, a, 3, 0xFFFF) + paramF("CfgMat_CanOut_Ch_fact", 0, "0.5") +
         param("CfgMat_CanOut_Ch_offs", 0, -3) + outSig(1, 2, 0, 16, 8, 0, 5, 0x77) + outSig(2, 2, 3, 24, 4 | 0x100) +
         outSig(3, 2, 4, 56, 8);
}

std::string canXml() {
  char adr[16];
  snprintf(adr, sizeof adr, "%X", simuAddr());
  return std::string(R"(<Can><CanIn>
      <CanMb idx="3" intf="1" canId="80000321" fdf="false"/>
      <CanSignal chIdx="5" msgIdx="3" sBit="56" len="8" bigEndian="false" outType="UINT8" RCType="SIG"/>
      <CanSignal chIdx="6" msgIdx="3" sBit="0" len="8" bigEndian="false" outType="UINT8" RCType="MUX"/>
      <CanSignal chIdx="7" msgIdx="3" sBit="12" len="10" bigEndian="true" outType="SINT16" timeout="60000"
                 timeoutValue="9" RCType="MSIG" RCValue="4"/>
    </CanIn><CanOut>
      <Intf idx="0" rateLimt="0" startDelay="0"/>
      <Intf idx="1" rateLimt="2.5" startDelay="40"/>
      <CanMb idx="2" intf="1" canDlc="8" canId="456" event="R50ms" fdf="false" brs="false"/>
      <CanSignal chIdx="0" msgIdx="2" sBit="0" len="16" bigEndian="false" rightShift="3" RCType="SIG"
                 adrType="meas_by_address" adr=")") +
         adr + R"(" mask="FFFF" data_type="UINT16" fact="0.5" offs="-3"
                 signed="true" float="false"/>
      <CanConstant chIdx="1" msgIdx="2" sBit="16" len="8" bigEndian="false" RCType="SIG" value="77"/>
      <CanCounter chIdx="2" msgIdx="2" sBit="24" len="4" bigEndian="true" start="2" end="9"/>
      <CanChecksum chIdx="3" msgIdx="2" sBit="56" len="8" bigEndian="false" type="21" chkSumByteMask="3F"/>
    </CanOut></Can>)";
}

struct Behaviour {
  std::set<std::vector<uint8_t>> payloads;  // of the output message
  std::vector<uint32_t> canin;              // channels 5, 6, 7 after each input frame
};

Behaviour run(bool fromFile) {
  Behaviour b;
  Device d(fromFile ? param("CfgMat_CanVersion", 5) + param("SIMU16_1", 0x1234) : calibration());
  if (fromFile) writeCanXml(d, canXml());
  EXPECT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanIn_Init: CanIn successfully started (1 messages)", 10000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanOut_Init: CanOut configured 4 signals in 1 messages", 5000)) << d.proc.logText();
  // The own-node field: (0x1234 * 0.5 - 3) >> 3 = 0x122, once the data set's value is copied.
  std::string out;
  EXPECT_TRUE(waitFrameStart("can1", {0x22, 0x01}, &out)) << out;
  // Two seconds of the bus hold 40 of the 50 ms messages; the radar interface's frames
  // on the same interface are not this test's.
  out = woxRunCommand(woxCan("dump -t 2000 -i can1")).out;
  for (const DumpFrame& f : parseDump(out))
    if (f.id == 0x456u) b.payloads.insert(f.data);
  Master m(d.port);
  EXPECT_EQ(m.connect().size(), 8u);
  // row 4 with -511 in its Motorola field, then a row without signals
  canSend("can1 00000321#040804000000005A");
  EXPECT_EQ(waitCanin(m, 7, 0xFFFFFE01u), 0xFFFFFE01u);
  for (uint32_t ch : {5u, 6u, 7u}) b.canin.push_back(readCanin(m, ch));
  canSend("can1 00000321#05FFFF0000000033");
  EXPECT_EQ(waitCanin(m, 5, 0x33), 0x33u);
  for (uint32_t ch : {5u, 6u, 7u}) b.canin.push_back(readCanin(m, ch));
  return b;
}

TEST(CanIoSources, OneConfigurationWrittenBothWaysBehavesAlikeOnTheBus) {
  Behaviour cal = run(false);
  Behaviour file = run(true);
  // counter 2..9: eight payloads, each with its own counter nibble and CRC
  EXPECT_EQ(cal.payloads.size(), 8u);
  EXPECT_EQ(cal.payloads, file.payloads);
  EXPECT_EQ(cal.canin, (std::vector<uint32_t>{0x5A, 4, 0xFFFFFE01u, 0x33, 5, 0xFFFFFE01u}));
  EXPECT_EQ(cal.canin, file.canin);
}

// The third of three receive registrations is refused: its interface's error is set
// and the two messages registered before it are still decoded.
TEST(CanIoSources, MessagesRegisteredBeforeARefusedOneAreStillDecoded) {
  Device d(param("CfgMat_CanVersion", 4) + inMb(0, 0, 0x101) + inMb(1, 0, 0x102) + inMb(2, 1, 0x103) +
           inSig(0, 0, 0, 8) + inSig(1, 1, 0, 8) + inSig(2, 2, 0, 8));
  d.proc.setEnv("WOX_FAILPOINTS", "syscall.2696:1@2");
  ASSERT_TRUE(d.start()) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("CanIn_Init: could not bind CAN message", 10000)) << d.proc.logText();
  EXPECT_LT(d.proc.find("CanIn_Init: CanIn successfully started"), 0);
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  canSend("can0 101#11");
  canSend("can0 102#22");
  canSend("can1 103#33");
  EXPECT_EQ(waitCanin(m, 0, 0x11), 0x11u);
  EXPECT_EQ(waitCanin(m, 1, 0x22), 0x22u);
  EXPECT_EQ(waitCanin(m, 2, 0x33, 1000), 0u);
  EXPECT_TRUE(d.proc.running());
}

}  // namespace
