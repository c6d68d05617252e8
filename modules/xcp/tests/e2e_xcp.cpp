// The XCP slave of the real process, driven over UDP on loopback by the test master.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

constexpr uint32_t kPid = 0x22;
constexpr uint32_t A(uint32_t virt) { return (kPid << 24) | virt; }
const Bytes kOk = {0xFF};
Bytes err(uint8_t code) { return {0xFE, code}; }

// A running process with its own XCP port.
struct Slave : XcpDevice {
  // ownPid false: the device's default PID.
  Slave(std::initializer_list<std::pair<std::string, std::string>> env = {}, bool ownPid = true)
      : XcpDevice(ownPid ? (long)kPid : -1) {
    for (auto& e : env) proc.setEnv(e.first, e.second);
  }
};

TEST(XcpSession, ConnectStatusIdentificationAndUnknownCommands) {
  Slave s;
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  // Disconnected: nothing but CONNECT mode 0 is answered.
  EXPECT_TRUE(m.cmd({0xFD}, 300).empty());
  EXPECT_TRUE(m.cmd({0xFF, 0x01}, 300).empty());
  EXPECT_TRUE(s.proc.waitLog("XCP Connect: User defined mode not supported", 3000));
  EXPECT_EQ(hex(m.connect()), "FF 05 80 FF FF 00 01 01");
  EXPECT_EQ(m.lastCtoCtr, 1);
  EXPECT_TRUE(s.proc.waitLog("XCP: CONNECTED", 3000));

  struct Case {
    Bytes req;
    std::string answer;
  };
  std::string epk = SERAM_BUILTIN_EPK;
  Bytes epkAns = {0xFF, 1, 0, 0, (uint8_t)epk.size(), 0, 0, 0};
  epkAns.insert(epkAns.end(), epk.begin(), epk.end());
  const Case cases[] = {
      {{0xFD}, "FF 00 00 00 00 00"},
      {{0xFB}, "FF 00 00 00 00 00 00 10"},
      {{0xFC}, "FE 00"},
      {{0xFA, 0}, "FF 01 00 00 03 00 00 00 57 4F 58"},
      {{0xFA, 1}, hex(epkAns)},
      {{0xFA, 2}, "FF 01 00 00 00 00 00 00"},
      {{0xFA, 4}, "FF 01 00 00 00 00 00 00"},
      {{0xFA, 5}, "FE 22"},
      {{0xF2, 0}, "FE 20"},  // TRANSPORT_LAYER_CMD is not offered
      {{0xC9}, "FE 20"},
      {{0x10}, "FE 20"},
      {{0xE9}, "FF 01 01"},
      {{0xF9, 2, 0, 0}, "FE 22"},
      {{0xF1, 0x21, 0, 0x80}, "FE 21"},
      // Requests shorter than their fixed fields.
      {{0xF6, 0, 0}, "FE 21"},
      {{0xF4, 4}, "FE 21"},
      {{0xE4, 0, 0}, "FE 21"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(m.cmd(c.req)), c.answer) << hex(c.req);
  // GET_ID type 3 is the maker's web address setting.
  Bytes web = m.cmd({0xFA, 3});
  ASSERT_GE(web.size(), 8u);
  EXPECT_EQ(std::string(web.begin() + 8, web.end()), "https://www.nuvik.example");

  EXPECT_EQ(m.cmd({0xFE}), kOk);
  EXPECT_TRUE(s.proc.waitLog("XCP: DISCONNECTED", 3000));
  EXPECT_TRUE(m.cmd({0xFD}, 300).empty());
}

// The label row of a generated name, from this build's table (what a master's
// description of the data set holds).
const meascalinfo_t* label(const char* name) {
  for (uint32_t i = 0; i < meascalinfo_genRowCount; i++)
    if (strcmp(labelNames[i], name) == 0) return &allmeascalinfo[i];
  return nullptr;
}

// Board signals are read through their label rows: the supply voltage is the row the
// board supervision writes, and the GPS receiver's signals are on the signal page.
TEST(XcpMemory, BoardSignalsAreMeasurableByName) {
  Slave s;
  {
    std::ofstream scn(s.proc.deviceDir() + "/board.scn");
    scn << "ana 29 2.4\n";  // the supply channel after start-up
    std::ofstream conf(s.proc.deviceDir() + "/device.conf");
    conf << "devrec.serial_number = #0815\n";  // '#' in a value is part of it
  }
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  const meascalinfo_t* ub = label("ub");
  ASSERT_NE(ub, nullptr);
  ASSERT_EQ(ub->dType, 2u);
  // 2.4 V x 5.2074 x 10 = 124.98: 124 in 0.1 V steps
  uint16_t value = 0;
  bool seen = woxWaitUntil(
      [&] {
        Bytes up = m.shortUpload(2, A(ub->pAdr & 0xFFFFFF));
        if (up.size() != 3 || up[0] != 0xFF) return false;
        value = (uint16_t)(up[1] | up[2] << 8);
        return value == 124;
      },
      10000);
  EXPECT_TRUE(seen) << "ub read " << value;
  const meascalinfo_t* serial = label("serialnum");
  ASSERT_NE(serial, nullptr);
  Bytes sn = m.shortUpload(2, A(serial->pAdr & 0xFFFFFF));
  ASSERT_EQ(sn.size(), 3u);
  EXPECT_EQ(sn[1] | sn[2] << 8, 815);
  for (const char* name : {"gps_err_cnt", "gps_year", "gps_lat", "gps_fix", "gps_VDOP", "gps_info_satid",
                           "gps_info_satsigstrength"}) {
    SCOPED_TRACE(name);
    const meascalinfo_t* l = label(name);
    ASSERT_NE(l, nullptr);
    uint32_t virt = l->pAdr & 0xFFFFFF;
    EXPECT_TRUE(seramVirtualAddrIsSignalpage(virt) && seramVirtualAddrIsSignalpage(virt + l->dLength * getSizeofType(l->dType) - 1));
    // nothing starts the receiver's tasks: the signals read as their initial zeros
    Bytes up = m.shortUpload((uint8_t)(l->dLength * getSizeofType(l->dType)), A(virt));
    ASSERT_EQ(up.size(), 1 + l->dLength * getSizeofType(l->dType));
    EXPECT_EQ(up[0], 0xFF);
    for (size_t i = 1; i < up.size(); i++) EXPECT_EQ(up[i], 0) << i;
  }
}

TEST(XcpMemory, UploadDownloadPagesAndChecksum) {
  Slave s;
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  std::string epk = SERAM_BUILTIN_EPK;
  Bytes epkBytes(epk.begin(), epk.end());

  // The EPK lies at offset 32 of the reference page.
  Bytes up = m.shortUpload((uint8_t)epk.size(), A(SERAM_EPK_OFFSET));
  ASSERT_EQ(up.size(), epk.size() + 1);
  EXPECT_EQ(Bytes(up.begin() + 1, up.end()), epkBytes);
  EXPECT_EQ(m.setMta(A(SERAM_EPK_OFFSET)), kOk);
  EXPECT_EQ(m.cmd({0xF5, 5}), (Bytes{0xFF, 'N', 'U', 'V', 'I', 'K'}));
  EXPECT_EQ(m.cmd({0xF5, 4}), (Bytes{0xFF, '_', 'W', 'O', 'X'}));  // the MTA advanced

  struct Case {
    const char* what;
    Bytes req;
    Bytes answer;
  };
  const Case cases[] = {
      {"extension 1", {0xF6, 0, 0, 1, 0x20, 0, 0, 0x22}, err(0x22)},
      {"foreign PID", {0xF6, 0, 0, 0, 0x20, 0, 0, 0x23}, err(0x22)},
      {"upload 255", {0xF5, 255}, err(0x22)},
      {"short upload 255", {0xF4, 255, 0, 0, 0x20, 0, 0, 0x22}, err(0x22)},
      {"short upload beyond the area", {0xF4, 4, 0, 0, 0xFE, 0xFF, 0x7F, 0x22}, err(0x25)},
      {"download into the active reference page", {0xED, 1, 0, 0, 0x00, 0x10, 0, 0x22, 0x55}, err(0x24)},
      {"short download 248", {0xED, 248, 0, 0, 0x00, 0x10, 2, 0x22}, err(0x22)},
      {"short download longer than its frame", {0xED, 4, 0, 0, 0x00, 0x10, 2, 0x22, 1, 2}, err(0x21)},
      {"download longer than its frame", {0xF0, 3, 1}, err(0x21)},
      {"download 254", {0xF0, 254}, err(0x22)},
      {"set cal page segment 1", {0xEB, 0x83, 1, 0}, err(0x28)},
      {"set cal page page 2", {0xEB, 0x83, 0, 2}, err(0x26)},
      {"get cal page mode 3", {0xEA, 3, 0}, err(0x27)},
      {"get cal page segment 1", {0xEA, 1, 1}, err(0x28)},
      {"page info segment 1", {0xE7, 0, 1, 0}, err(0x28)},
      {"page info page 2", {0xE7, 0, 0, 2}, err(0x26)},
      {"page info page 0", {0xE7, 0, 0, 0}, {0xFF, 0, 0x0A, 0}},
      {"page info page 1", {0xE7, 0, 0, 1}, {0xFF, 0, 0x2A, 0}},
      {"segment info base", {0xE8, 0, 0, 0}, {0xFF, 0, 0, 0, 0, 0, 0, 0x22}},
      {"segment info length", {0xE8, 0, 0, 1}, {0xFF, 0, 0, 0, 0, 0, 2, 0}},
      {"segment info mode 1", {0xE8, 1, 0, 0}, {0xFF, 2, 0, 0, 0, 0}},
      {"segment info mode 2", {0xE8, 2, 0, 0}, err(0x22)},
      {"segment info segment 1", {0xE8, 0, 1, 0}, err(0x28)},
      {"copy onto the reference page", {0xE4, 0, 1, 0, 0}, err(0x23)},
      {"copy from segment 1", {0xE4, 1, 0, 0, 1}, err(0x28)},
      {"copy from page 2", {0xE4, 0, 2, 0, 1}, err(0x26)},
      {"segment mode of segment 1", {0xE5, 0, 1}, err(0x28)},
      {"checksum beyond the area", {0xF6, 0, 0, 0, 0, 0, 6, 0x22}, kOk},
      {"", {0xF3, 0, 0, 0, 0x10, 0, 0, 0}, err(0x22)},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(m.cmd(c.req)), hex(c.answer)) << c.what;

  // Working page for ECU and XCP: a reference-page address reaches its working copy.
  EXPECT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);
  EXPECT_EQ(m.cmd({0xEA, 1, 0}), (Bytes{0xFF, 0, 0, 1}));
  EXPECT_EQ(m.cmd({0xEA, 2, 0}), (Bytes{0xFF, 0, 0, 1}));
  const std::string check = "123456789";
  EXPECT_EQ(m.shortDownload(A(0x1000), Bytes(check.begin(), check.end())), kOk);
  EXPECT_EQ(m.shortUpload(9, A(0x21000)), m.shortUpload(9, A(0x1000)));
  EXPECT_EQ(m.setMta(A(0x21000)), kOk);
  EXPECT_EQ(hex(m.cmd({0xF3, 0, 0, 0, 9, 0, 0, 0})), "FF 08 00 00 B1 29 00 00");
  // DOWNLOAD continues at the MTA; a datagram's LEN bounds what is written.
  EXPECT_EQ(m.setMta(A(0x1000)), kOk);
  EXPECT_EQ(m.download({0xAA, 0xBB}), kOk);
  EXPECT_EQ(m.download({0xCC}), kOk);
  EXPECT_EQ(hex(m.shortUpload(4, A(0x1000))), "FF AA BB CC 34");
  // Back on the reference page the reference values show again, and a page copy
  // brings them onto the working page.
  EXPECT_EQ(m.cmd({0xEB, 0x83, 0, 0}), kOk);
  Bytes ref = m.shortUpload(4, A(0x1000));
  EXPECT_NE(ref, m.shortUpload(4, A(0x21000)));
  EXPECT_EQ(m.cmd({0xE4, 0, 0, 0, 1}), kOk);
  EXPECT_EQ(ref, m.shortUpload(4, A(0x21000)));
  EXPECT_EQ(m.cmd({0xE6, 1, 0}), kOk);
  EXPECT_EQ(m.cmd({0xE5, 0, 0}), (Bytes{0xFF, 0, 1}));
}

// The default device's PID is the label table's node id: the table's addresses work.
TEST(XcpMemory, LabelTableAddressesWorkOnTheDefaultDevice) {
  Slave s({}, false);
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  ASSERT_EQ(meascalinfo_init(), 1);  // the generated label table, as the process has it
  const meascalinfo_t* epk = meascalinfo_getInfo("EPKID");
  ASSERT_NE(epk, nullptr);
  EXPECT_EQ(epk->pAdr, 0x26000020u);
  std::string builtin = SERAM_BUILTIN_EPK;
  Bytes up = m.shortUpload((uint8_t)builtin.size(), epk->pAdr);
  ASSERT_EQ(up.size(), builtin.size() + 1) << hex(up);
  EXPECT_EQ(std::string(up.begin() + 1, up.end()), builtin);
  EXPECT_EQ(hex(m.cmd({0xE8, 0, 0, 0})), "FF 00 00 00 00 00 00 26");  // segment base with the PID
  // Another top byte (the former default 48) or an address extension: OUT_OF_RANGE.
  EXPECT_EQ(hex(m.shortUpload(4, 0x30000020u)), "FE 22");
  EXPECT_EQ(hex(m.setMta(epk->pAdr, 1)), "FE 22");
  EXPECT_TRUE(s.proc.waitLog("xcpValidateMTA_Address(): PID not valid: 0x30", 3000));
}

TEST(XcpTransport, BadDatagramsAndForeignSendersAreDropped) {
  Slave s;
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  const Bytes bad[] = {
      {},
      {1, 0, 0},                       // header only
      {0, 0, 0, 0, 0xFD},              // LEN 0
      {2, 0, 0, 0, 0xFD},              // LEN beyond the datagram
      {0xFF, 0, 0, 0, 0xFD},           // LEN above a frame
  };
  for (const Bytes& d : bad) {
    m.sendRaw(d);
    EXPECT_TRUE(m.answer(200).empty()) << hex(d);
  }
  // A datagram longer than 259 bytes is read as its first 259: its first frame counts.
  Bytes big(300, 0xFD);
  big[0] = 1;
  big[1] = 0;
  m.sendRaw(big);
  EXPECT_EQ(m.answer().size(), 6u);
  big[0] = 0;  // LEN 256: a first frame beyond those 259 bytes
  big[1] = 1;
  m.sendRaw(big);
  EXPECT_TRUE(m.answer(200).empty());
  // Two frames in one datagram: only the first is handled.
  Bytes two = Master::frame({0xFD}, 7);
  Bytes second = Master::frame({0xFB}, 8);
  two.insert(two.end(), second.begin(), second.end());
  m.sendRaw(two);
  EXPECT_EQ(m.answer().size(), 6u);
  EXPECT_TRUE(m.answer(300).empty());

  // Another host may not speak into the session, only take it over with CONNECT.
  Master other(s.port);
  EXPECT_TRUE(other.cmd({0xFD}, 300).empty());
  EXPECT_EQ(m.cmd({0xFD}).size(), 6u);
  EXPECT_EQ(other.connect().size(), 8u);
  EXPECT_TRUE(m.cmd({0xFD}, 300).empty());
  EXPECT_EQ(other.cmd({0xFD}).size(), 6u);
  EXPECT_TRUE(s.proc.running());
}

TEST(XcpTransport, AllowListKeepsOtherMastersOut) {
  Slave s({{"WOX_XCP_ALLOWED_MASTERS", "10.1.2.3"}});
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  EXPECT_TRUE(m.connect().empty());
}

}  // namespace

namespace {

Bytes u16(uint8_t cmd, uint8_t b1, uint16_t v) { return {cmd, b1, (uint8_t)v, (uint8_t)(v >> 8)}; }
Bytes writeDaq(uint8_t bitOffset, uint8_t size, uint32_t addr, uint8_t ext = 0) {
  return {0xE1, bitOffset, size, ext, (uint8_t)addr, (uint8_t)(addr >> 8), (uint8_t)(addr >> 16), (uint8_t)(addr >> 24)};
}
Bytes listMode(uint16_t list, uint16_t ch, uint8_t prescaler) {
  return {0xE0, 0x10, (uint8_t)list, (uint8_t)(list >> 8), (uint8_t)ch, (uint8_t)(ch >> 8), prescaler, 0};
}
uint32_t ts(const Frame& f) { return f.pkt[3] | (f.pkt[4] << 8) | (f.pkt[5] << 16) | ((uint32_t)f.pkt[6] << 24); }

TEST(XcpDaq, ProcessorInformationAndConfigurationErrors) {
  Slave s;
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  struct Case {
    Bytes req;
    std::string answer;
  };
  const Case cases[] = {
      {{0xDA}, "FF 93 04 00 04 00 00 80"},  // overload indication by event packet
      {{0xD9}, "FF 01 FC 01 FC 5C 01 00"},
      {u16(0xD7, 0, 0), "FF 04 01 00 01 08 0C"},
      {u16(0xD7, 0, 1), "FF 04 01 00 01 07 0D"},
      {u16(0xD7, 0, 2), "FF 04 01 00 01 06 0E"},
      {u16(0xD7, 0, 3), "FF 04 01 00 00 00 0F"},
      {u16(0xD7, 0, 4), "FE 22"},
      {u16(0xD8, 0, 3), "FF 06 01 FF 00 00"},
      {u16(0xD8, 0, 4), "FE 22"},
      {{0xD4, 0, 0, 0, 1}, "FE 29"},        // ALLOC_ODT before ALLOC_DAQ
      {{0xD3, 0, 0, 0, 0, 1}, "FE 29"},     // ALLOC_ODT_ENTRY before ALLOC_ODT
      {u16(0xD5, 0, 5), "FE 22"},
      {u16(0xD5, 0, 2), "FF"},
      {u16(0xD5, 0, 2), "FE 29"},
      {{0xD3, 0, 0, 0, 0, 1}, "FE 29"},
      {{0xD4, 0, 4, 0, 1}, "FE 22"},        // list 4 of 4
      {{0xD4, 0, 3, 0, 2}, "FF"},           // four lists exist for a count of 2
      {{0xD3, 0, 3, 0, 2, 2}, "FE 22"},     // ODT 2 of 2
      {{0xD3, 0, 3, 0, 0, 2}, "FF"},
      {{0xD3, 0, 3, 0, 1, 2}, "FF"},
      {{0xE2, 0, 3, 0, 0, 2}, "FE 22"},     // entry 2 of 2
      {{0xE2, 0, 3, 0, 0, 0}, "FF"},
      {writeDaq(0, 4, A(0x20)), "FE 22"},
      {writeDaq(0xFF, 4, A(0x20), 1), "FE 22"},
      {writeDaq(0xFF, 4, 0x23000020), "FE 22"},
      {writeDaq(0xFF, 249, A(0x20)), "FE 30"},  // 7 + 249 > 255
      {writeDaq(0xFF, 248, A(0x20)), "FF"},
      {writeDaq(0xFF, 1, A(0x20)), "FE 30"},    // the ODT is full
      {{0xE2, 0, 3, 0, 1, 0}, "FF"},
      {writeDaq(0xFF, 252, A(0x20)), "FF"},     // other ODTs: 3-byte header
      {writeDaq(0xFF, 1, A(0x20)), "FE 30"},
      {{0xE2, 0, 3, 0, 0, 1}, "FF"},
      {writeDaq(0xFF, 0, A(0x20)), "FF"},
      {writeDaq(0xFF, 0, A(0x20)), "FE 22"},    // past the last entry
      {listMode(3, 4, 1), "FE 22"},
      {listMode(4, 0, 1), "FE 22"},
      {u16(0xDE, 3, 3), "FE 27"},
      {u16(0xDE, 1, 4), "FE 22"},
      {{0xDD, 3}, "FE 22"},
      {{0xD6}, "FF"},
      {{0xD4, 0, 0, 0, 1}, "FE 29"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(m.cmd(c.req)), c.answer) << hex(c.req);
  EXPECT_TRUE(s.proc.waitLog("XCP WRITE_DAQ: Bit Offset not supported.", 3000));
  Bytes clk = m.cmd({0xDC});
  EXPECT_EQ(clk.size(), 8u);
}

// Gives the program's base tick from outside, one tick at a time, once the previous
// one was taken (manual tick mode: the kernel gives none itself).
struct TickGiver {
  SEM_ID sem = SEM_ID_NULL;
  TickGiver() {
    // The program creates it early in its start; wait for it.
    for (int i = 0; i < 1000 && !sem; i++) {
      sem = semOpen("/BASETICK0", SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_FIFO, 0, nullptr);
      if (!sem) rtosSleepNs(10000000);
    }
  }
  ~TickGiver() {
    if (sem) semClose(sem);
  }
  bool give(int n) {
    for (int i = 0; i < n; i++) {
      if (!sem || semGive(sem) != OK) return false;
      SEM_INFO info{};
      for (int w = 0; w < 20000; w++) {
        if (semInfoGet(sem, &info) != OK) return false;
        if (info.count == 0) break;
        rtosSleepNs(20000);
      }
      rtosSleepNs(150000);  // room for the rasters and the send task
    }
    return true;
  }
  // In manual tick mode the start-up waits on ticks too: gives them ten at a time until
  // the XCP send task runs.
  bool untilXcpRuns(WoxProc& p) {
    const char* line = "xcpEthInit(): Set Task r_xcpEthDTO0";
    for (int i = 0; i < 400 && p.find(line) < 0; i++) {
      give(10);
      p.drainLog();
    }
    return p.find(line) >= 0;
  }
};

// A process in manual tick mode with a connected master.
struct TickedSlave {
  Slave s{{{"WOX_TICK_MODE", "manual"}}};
  std::unique_ptr<TickGiver> tick;
  std::unique_ptr<Master> m;
  bool start() {
    if (!s.proc.start()) return false;
    tick = std::make_unique<TickGiver>();
    if (!tick->sem || !tick->untilXcpRuns(s.proc)) return false;
    m = std::make_unique<Master>(s.port);
    return m->connect().size() == 8u;
  }
};

// One list per raster channel, each one ODT with the first 4 EPK bytes: over 1000
// ticks the 1 ms, 10 ms and 100 ms lists send 1000, 100 and 10 DTOs.
TEST(XcpDaq, ThreeListsDeliverAtTheirRatesWithTimestampsAndValues) {
  TickedSlave t;
  ASSERT_TRUE(t.start()) << t.s.proc.logText();
  TickGiver& tick = *t.tick;
  Master& m = *t.m;
  ASSERT_EQ(m.cmd({0xD6}), kOk);
  ASSERT_EQ(m.cmd(u16(0xD5, 0, 3)), kOk);
  const uint16_t channels[3] = {2, 1, 0};  // list 0 on 1 ms, 1 on 10 ms, 2 on 100 ms
  for (uint16_t l = 0; l < 3; l++) ASSERT_EQ(m.cmd({0xD4, 0, (uint8_t)l, 0, 1}), kOk);
  for (uint16_t l = 0; l < 3; l++) {
    ASSERT_EQ(m.cmd({0xD3, 0, (uint8_t)l, 0, 0, 1}), kOk);
    ASSERT_EQ(m.cmd({0xE2, 0, (uint8_t)l, 0, 0, 0}), kOk);
    ASSERT_EQ(m.cmd(writeDaq(0xFF, 4, A(SERAM_EPK_OFFSET))), kOk);
    ASSERT_EQ(m.cmd(listMode(l, channels[l], 1)), kOk);
    ASSERT_EQ(m.cmd(u16(0xDE, 2, l)), (Bytes{0xFF, 0}));
  }
  ASSERT_EQ(m.cmd({0xDD, 1}), kOk);
  EXPECT_EQ(m.cmd({0xFD})[1] & 0x40, 0x40);  // DAQ_RUNNING
  ASSERT_TRUE(tick.give(1000));
  ASSERT_EQ(m.cmd({0xDD, 0}), kOk);  // stops and flushes the held DTOs
  EXPECT_EQ(m.cmd({0xFD})[1] & 0x40, 0);
  m.waitDtos(1110, 3000);
  size_t count[3] = {0, 0, 0};
  uint16_t lastCtr = 0;
  uint32_t lastTs = 0;
  for (const Frame& f : m.dtos()) {
    ASSERT_EQ(f.pkt.size(), 11u);
    EXPECT_EQ(f.pkt[0], 0);
    uint16_t list = f.pkt[1] | (f.pkt[2] << 8);
    ASSERT_LT(list, 3);
    count[list]++;
    EXPECT_EQ(std::string(f.pkt.begin() + 7, f.pkt.end()), "NUVI");
    EXPECT_GE(ts(f), lastTs);
    lastTs = ts(f);
    if (lastCtr) {
      EXPECT_EQ((uint16_t)(lastCtr + 1), f.ctr);
    }
    lastCtr = f.ctr;
  }
  // A tick given while a loaded machine has not yet run the 1 ms raster of the previous one
  // merges with it (a raster overrun, as on the device): a few 1 ms samples may be missing.
  EXPECT_LE(count[0], 1000u);
  EXPECT_GE(count[0], 980u);
  EXPECT_GE(count[1], 99u);
  EXPECT_LE(count[1], 100u);
  EXPECT_EQ(count[2], 10u);
  // Datagrams never exceed 255 bytes, and 1 ms DTOs share them.
  for (size_t n : m.dtoDatagramSizes()) EXPECT_LE(n, 255u);
  EXPECT_LT(m.dtoDatagramSizes().size(), m.dtos().size());
}

TEST(XcpDaq, PrescalerAndRebindingToAnotherChannel) {
  Slave s;
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  ASSERT_EQ(m.cmd(u16(0xD5, 0, 2)), kOk);
  for (uint8_t l = 0; l < 2; l++) {
    ASSERT_EQ(m.cmd({0xD4, 0, l, 0, 1}), kOk);
    ASSERT_EQ(m.cmd({0xD3, 0, l, 0, 0, 1}), kOk);
    ASSERT_EQ(m.cmd({0xE2, 0, l, 0, 0, 0}), kOk);
    ASSERT_EQ(m.cmd(writeDaq(0xFF, 2, A(SERAM_EPK_OFFSET))), kOk);
  }
  // List 0 first on the 1 ms channel, then moved to 10 ms with prescaler 3 (which frees
  // the 1 ms channel); list 1 on the 100 ms channel.
  ASSERT_EQ(m.cmd(listMode(0, 2, 1)), kOk);
  ASSERT_EQ(m.cmd(listMode(0, 1, 3)), kOk);
  ASSERT_EQ(m.cmd(listMode(1, 0, 1)), kOk);
  // A channel serves one list: binding list 1 where list 0 is bound is refused and
  // changes nothing (list 1 stays on 100 ms, list 0 keeps 10 ms).
  EXPECT_EQ(hex(m.cmd(listMode(1, 1, 1))), "FE 22");
  ASSERT_EQ(m.cmd(listMode(0, 1, 3)), kOk);  // the same list again is a new mode, not a second list
  ASSERT_EQ(m.cmd(u16(0xDE, 1, 0)), (Bytes{0xFF, 0}));
  ASSERT_EQ(m.cmd(u16(0xDE, 1, 1)), (Bytes{0xFF, 0}));
  m.waitDtos(20, 4000);
  ASSERT_EQ(m.cmd({0xDD, 0}), kOk);
  std::vector<uint32_t> st[2];
  for (const Frame& f : m.dtos()) {
    ASSERT_EQ(f.pkt.size(), 9u);
    ASSERT_LT(f.pkt[1], 2);
    st[f.pkt[1]].push_back(ts(f));
  }
  ASSERT_GE(st[0].size(), 10u);
  ASSERT_GE(st[1].size(), 2u);
  // The time stamps are of the real clock: the mean spacing is three 10 ms cycles for
  // list 0 and one 100 ms cycle for list 1.
  auto mean = [](const std::vector<uint32_t>& v) { return double(v.back() - v.front()) / double(v.size() - 1); };
  EXPECT_NEAR(mean(st[0]), 300.0, 60.0);
  EXPECT_NEAR(mean(st[1]), 1000.0, 200.0);
  // DISCONNECT frees the configuration.
  ASSERT_EQ(m.cmd({0xFE}), kOk);
  ASSERT_EQ(m.connect().size(), 8u);
  EXPECT_EQ(hex(m.cmd({0xD4, 0, 0, 0, 1})), "FE 29");
}

}  // namespace

namespace {

std::string text(const Bytes& b, size_t from = 1) { return std::string(b.begin() + (long)from, b.end()); }

TEST(XcpDiag, ReadServicesWriteOfDateAndTimeAndRefusedIds) {
  Slave s({{"WOX_DEVREC_MAX_TECU", "85.4"}, {"WOX_DEVREC_LIFE_TIME", "123456"}, {"WOX_DEVREC_SERIAL_NUMBER", "#0042"}});
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);

  // A long answer first: later shorter answers must not show its bytes.
  Bytes a = m.userCmd(0x8008);
  ASSERT_EQ(a.size(), 3u);
  std::string expect = std::string(SERAM_BUILTIN_EPK) + "\nNUVIK_#0042";
  EXPECT_EQ(a[1], expect.size());
  EXPECT_EQ(text(m.cmd({0xF5, (uint8_t)expect.size()})), expect);

  EXPECT_EQ(hex(m.userCmd(0x8000)), "FF 04 00");
  EXPECT_EQ(hex(m.cmd({0xF5, 8})), "FF 31 2E 38 00 00 00 00 00");
  EXPECT_EQ(hex(m.userCmd(0x8001)), "FF 06 00");
  EXPECT_EQ(hex(m.cmd({0xF5, 6})), "FF 4E 55 56 49 4B 00");
  EXPECT_EQ(hex(m.userCmd(0x8002)), "FF 10 00");
  EXPECT_EQ(text(m.cmd({0xF5, 13})), "WOX-DD-800480");
  EXPECT_EQ(hex(m.userCmd(0x8007)), "FF 04 00");
  EXPECT_EQ(hex(m.cmd({0xF5, 4})), "FF 40 E2 01 00");
  EXPECT_EQ(hex(m.userCmd(0x8009)), "FF 01 00");
  EXPECT_EQ(hex(m.cmd({0xF5, 1})), "FF 7D");  // 85.4 + 40 rounded
  EXPECT_EQ(hex(m.userCmd(0x800B)), "FF 01 00");
  EXPECT_EQ(hex(m.cmd({0xF5, 1})), "FF 00");
  EXPECT_EQ(hex(m.userCmd(0x800C)), "FF 01 00");
  EXPECT_EQ(hex(m.cmd({0xF5, 1})), "FF 01");
  EXPECT_EQ(hex(m.userCmd(0x8010)), "FF 04 00");
  EXPECT_EQ(hex(m.userCmd(0x8040)), "FF 00 00");
  EXPECT_EQ(hex(m.cmd({0xF5, 1})), "FF 00");
  EXPECT_EQ(hex(m.userCmd(0x808B)), "FF 04 00");
  Bytes t = m.cmd({0xF5, 4});
  ASSERT_EQ(t.size(), 5u);
  uint32_t secs = ((uint32_t)t[1] << 24) | (t[2] << 16) | (t[3] << 8) | t[4];
  EXPECT_NEAR((double)secs, (double)time(nullptr), 5.0);

  // The upload buffer ends after 1024 bytes; only a service reaches it.
  EXPECT_EQ(m.userCmd(0x8000).size(), 3u);
  for (int i = 0; i < 4; i++) ASSERT_EQ(m.cmd({0xF5, 254}).size(), 255u);
  EXPECT_EQ(hex(m.cmd({0xF5, 9})), "FE 25");
  EXPECT_EQ(hex(m.cmd({0xF5, 8})).size(), 26u);

  for (uint16_t id : {0x7FFF, 0x8041, 0x8020}) EXPECT_EQ(hex(m.userCmd(id)), "FE 21") << id;
  EXPECT_TRUE(s.proc.waitLog("is an not supported service id!", 3000));

  // Date and time: prepare, download four bytes, execute.
  EXPECT_EQ(hex(m.userCmd(0x808C)), "FF 04 00");
  EXPECT_EQ(m.download({0, 0, 0, 0}), kOk);
  EXPECT_EQ(hex(m.download(Bytes(253, 0))), "FE 24");  // beyond the download buffer
  EXPECT_EQ(hex(m.userCmd(0x8020)), "FF 00 00");
  EXPECT_TRUE(s.proc.waitLog("DIAG_SERVICE_SET_DATE_TIME: RTC set to 01.01.1970 00:00:00.000", 3000)) << s.proc.logText();
  // MTA 0 after the execution: a download goes to the calibration area again.
  EXPECT_EQ(hex(m.download({1})), "FE 24");
}

// A date and time set over the diagnostic services goes to every node through the
// command layer, this one included: its own clock then reads it back.
TEST(XcpDiag, DateAndTimeSetsThisNodesClock) {
  Slave s;
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  const uint32_t when = 1907755200;  // 15.06.2030 12:00:00 UTC
  EXPECT_EQ(hex(m.userCmd(0x808C)), "FF 04 00");
  EXPECT_EQ(m.download({(uint8_t)(when >> 24), (uint8_t)(when >> 16), (uint8_t)(when >> 8), (uint8_t)when}), kOk);
  EXPECT_EQ(hex(m.userCmd(0x8020)), "FF 00 00");
  EXPECT_TRUE(s.proc.waitLog("DIAG_SERVICE_SET_DATE_TIME: RTC set to 15.06.2030 12:00:00.000", 3000)) << s.proc.logText();
  uint32_t secs = 0;
  EXPECT_TRUE(woxWaitUntil(
      [&] {
        if (hex(m.userCmd(0x808B)) != "FF 04 00") return false;
        Bytes t = m.cmd({0xF5, 4});
        if (t.size() != 5) return false;
        secs = ((uint32_t)t[1] << 24) | (t[2] << 16) | (t[3] << 8) | t[4];
        return secs >= when && secs < when + 60;
      },
      5000))
      << "clock reads " << secs << "\n" << s.proc.logText();
}

TEST(XcpStore, StoredWorkingPageIsTheReferencePageAfterTheRestart) {
  // The application manager starts the process again after the store.
  Slave s({{"WOX_APPMAN_RESTART_AFTER_STORE", "1"}});
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  const std::string val = "STORED!";
  EXPECT_EQ(hex(m.cmd({0xF9, 1, 0x34, 0x12})), "FE 22");  // not frozen
  EXPECT_EQ(hex(m.cmd({0xFD})), "FF 00 00 00 34 12");
  EXPECT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);
  EXPECT_EQ(m.shortDownload(A(0x1000), Bytes(val.begin(), val.end())), kOk);
  EXPECT_EQ(m.cmd({0xE6, 1, 0}), kOk);
  EXPECT_EQ(m.cmd({0xF9, 1, 0x78, 0x56}), kOk);
  // STORE_CAL_REQ shows while the store runs; once the store has finished (it may be
  // that fast) the flag is clear again, and a second request is a second store.
  std::string status = hex(m.cmd({0xFD}));
  EXPECT_TRUE(status == "FF 01 00 00 78 56" || status == "FF 00 00 00 78 56") << status;
  std::string second = hex(m.cmd({0xF9, 1, 0, 0}));
  EXPECT_TRUE(second == "FE 10" || second == "FF") << second;
  // EV_STORE_CAL once the image is written (for each store); then the session ends
  // with EV_SESSION_TERMINATED and the orderly shutdown.
  for (int stores = second == "FF" ? 2 : 1; stores > 0; stores--) EXPECT_EQ(hex(m.event(8000)), "FD 03");
  EXPECT_EQ(hex(m.event(8000)), "FD 07 52 45 53 45 54");
  ASSERT_TRUE(s.proc.waitLog("xcpStoreCalReqCallback called, result is 0x00000000", 8000)) << s.proc.logText();
  ASSERT_TRUE(s.proc.waitLog("Main: Shutdown ended, exiting smoothly", 15000)) << s.proc.logText();
  size_t before = s.proc.log().size();
  ASSERT_TRUE(s.proc.waitLog("Startup wox: took", 20000, before)) << "no second start\n" << s.proc.logText();
  ASSERT_TRUE(s.proc.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 5000, before)) << s.proc.logText();
  ASSERT_TRUE(s.proc.running());

  // The restarted process serves the stored image as its reference page.
  Master m2(s.port);
  ASSERT_EQ(m2.connect().size(), 8u);
  EXPECT_EQ(hex(m2.cmd({0xEA, 1, 0})), "FF 00 00 00");  // a start begins on the reference page
  EXPECT_EQ(text(m2.shortUpload((uint8_t)val.size(), A(0x1000))), val);
  ASSERT_TRUE(s.proc.postrun(0));
  EXPECT_EQ(s.proc.wait(15000), 0) << s.proc.logText();
}

TEST(XcpStore, FailedStoreKeepsTheProcessAndLetsTheMasterRetry) {
  Slave s({{"WOX_FAILPOINTS", "syscall.2688:1"}});
  ASSERT_TRUE(s.start()) << s.proc.logText();
  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  EXPECT_EQ(m.cmd({0xEB, 0x83, 0, 1}), kOk);
  EXPECT_EQ(m.shortDownload(A(0x1000), {9, 8, 7}), kOk);
  EXPECT_EQ(m.cmd({0xE6, 1, 0}), kOk);
  EXPECT_EQ(m.cmd({0xF9, 1, 0, 0}), kOk);
  ASSERT_TRUE(s.proc.waitLog("xcpStoreCalReqCallback called, result is 0xffffffff", 8000)) << s.proc.logText();
  EXPECT_TRUE(s.proc.waitLog("XCP: calibration store failed", 3000));
  // The master is told without the log: a user event instead of EV_STORE_CAL.
  Bytes failed = m.event(3000);
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(hex(Bytes(failed.begin(), failed.begin() + 2)), "FD FE");
  EXPECT_EQ(text(failed, 2), "STORE_CAL FAILED");
  EXPECT_EQ(hex(m.cmd({0xFD})), "FF 00 00 00 00 00");
  EXPECT_EQ(hex(m.shortUpload(3, A(0x21000))), "FF 09 08 07");  // the working page is intact
  EXPECT_EQ(m.connect().size(), 8u);                           // reconnect allowed again
  Bytes em = m.userCmd(0x800A);  // the error memory records the stopped vehicle functions
  ASSERT_EQ(em.size(), 3u);
  EXPECT_GE(em[1], 1);
  rtosSleepNs(1500000000ull);
  EXPECT_TRUE(s.proc.running());
  // The retry stores and restarts.
  EXPECT_EQ(m.cmd({0xF9, 1, 0, 0}), kOk);
  EXPECT_EQ(hex(m.event(8000)), "FD 03");
  EXPECT_EQ(s.proc.wait(15000), 0) << s.proc.logText();
}

}  // namespace

namespace {

TEST(XcpTransport, CommandPortIsNotSharedAndMasterPresenceTimesOut) {
  Slave s;
  ASSERT_TRUE(s.start()) << s.proc.logText();
  // Another socket may not join the port, with or without SO_REUSEPORT.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(s.port);
  EXPECT_NE(bind(fd, (sockaddr*)&a, sizeof a), 0);
  close(fd);

  Master m(s.port);
  ASSERT_EQ(m.connect().size(), 8u);
  ASSERT_EQ(m.cmd({0xFD}).size(), 6u);
  EXPECT_TRUE(s.proc.waitLog("XCP: master present timeout timer setup done", 3000));
  // Four seconds without a command: the master no longer counts as present, the
  // session stays.
  EXPECT_TRUE(s.proc.waitLog("XCP: TIMEOUT on instance number 0", 8000));
  EXPECT_EQ(m.cmd({0xFD}).size(), 6u);
}

// Three DTOs of 104 bytes per 100 ms period: two share a datagram, the third waits for
// the next one; the period's tick sends what is held first.
TEST(XcpTransport, DtosArePackedIntoDatagramsOfAtMost255Bytes) {
  TickedSlave t;
  ASSERT_TRUE(t.start()) << t.s.proc.logText();
  TickGiver& tick = *t.tick;
  Master& m = *t.m;
  ASSERT_EQ(m.cmd(u16(0xD5, 0, 1)), kOk);
  ASSERT_EQ(m.cmd({0xD4, 0, 0, 0, 3}), kOk);
  for (uint8_t o = 0; o < 3; o++) {
    ASSERT_EQ(m.cmd({0xD3, 0, 0, 0, o, 1}), kOk);
    ASSERT_EQ(m.cmd({0xE2, 0, 0, 0, o, 0}), kOk);
    ASSERT_EQ(m.cmd(writeDaq(0xFF, o == 0 ? 93 : 97, A(0x40000))), kOk);
  }
  ASSERT_EQ(m.cmd(listMode(0, 0, 1)), kOk);
  ASSERT_EQ(m.cmd(u16(0xDE, 1, 0)), (Bytes{0xFF, 0}));
  ASSERT_TRUE(tick.give(1000));
  m.waitDtos(28, 2000);
  ASSERT_EQ(m.cmd({0xDD, 0}), kOk);
  m.waitDtos(30, 2000);
  EXPECT_EQ(m.dtos().size(), 30u);
  size_t pairs = 0;
  for (size_t n : m.dtoDatagramSizes()) {
    EXPECT_TRUE(n == 104 || n == 208) << n;
    pairs += n == 208;
  }
  EXPECT_GE(pairs, 9u);
}

// 150 ODTs of 255-byte DTOs per millisecond: more than the 100-message transmit queue
// takes in one sampling. The lost DTOs are counted in the signal xcp_daq_lost, the
// episode is logged once and the master gets EV_DAQ_OVERLOAD; the DTO counter of the
// frames counts only what was sent.
TEST(XcpDaq, OverloadIsCountedLoggedAndToldToTheMaster) {
  TickedSlave t;
  ASSERT_TRUE(t.start()) << t.s.proc.logText();
  TickGiver& tick = *t.tick;
  Master& m = *t.m;
  Slave& s = t.s;
  const int odts = 150, ticks = 50;
  ASSERT_EQ(m.cmd(u16(0xD5, 0, 1)), kOk);
  ASSERT_EQ(m.cmd({0xD4, 0, 0, 0, (uint8_t)odts}), kOk);
  for (int o = 0; o < odts; o++) {
    ASSERT_EQ(m.cmd({0xD3, 0, 0, 0, (uint8_t)o, 1}), kOk);
    ASSERT_EQ(m.cmd({0xE2, 0, 0, 0, (uint8_t)o, 0}), kOk);
    ASSERT_EQ(m.cmd(writeDaq(0xFF, o == 0 ? 248 : 252, A(0x40000))), kOk);
  }
  ASSERT_EQ(m.cmd(listMode(0, 2, 1)), kOk);
  ASSERT_EQ(m.cmd(u16(0xDE, 1, 0)), (Bytes{0xFF, 0}));
  // The ticks come from another thread while this one keeps reading.
  std::thread giver([&] { tick.give(ticks); });
  Bytes ev = m.event(20000);
  giver.join();
  EXPECT_EQ(hex(ev), "FD 06");
  // The answer waits behind the burst still in the slave's send queue.
  ASSERT_EQ(m.cmd({0xDD, 0}, 20000), kOk);
  m.waitDtos(SIZE_MAX, 500);

  Bytes lostAns = m.shortUpload(4, A(0x41908));  // xcp_daq_lost[0]
  ASSERT_EQ(lostAns.size(), 5u);
  uint32_t lost;
  memcpy(&lost, lostAns.data() + 1, 4);
  EXPECT_GT(lost, 0u);
  EXPECT_LT(lost, (uint32_t)(odts * ticks));
  ASSERT_TRUE(s.proc.waitLog("xcpSendCpDAQ(): msgQSend Error", 3000));
  EXPECT_GE(s.proc.find(": DAQ list 0 loses DTOs"), 0);
  // Once the master's socket can hold the whole burst, nothing is lost on the way:
  // every sampled DTO was received or counted, and the frame counter has no gaps.
  if (m.receiveBuffer() >= (4 << 20)) {
    size_t got = m.dtos().size();
    EXPECT_EQ((got + lost) % odts, 0u) << got << " received, " << lost << " lost";
    EXPECT_LE(got + lost, (size_t)(odts * ticks));
    for (size_t i = 1; i < got; i++) ASSERT_EQ((uint16_t)(m.dtos()[i - 1].ctr + 1), m.dtos()[i].ctr) << i;
  }
  // A new configuration starts the count again.
  ASSERT_EQ(m.cmd({0xD6}), kOk);
  ASSERT_EQ(m.cmd(u16(0xD5, 0, 1)), kOk);
  EXPECT_EQ(hex(m.shortUpload(4, A(0x41908))), "FF 00 00 00 00");
}

}  // namespace
