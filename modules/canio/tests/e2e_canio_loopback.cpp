// CAN output read back: the frames the program sends are dumped with wox-can, checked
// field by field by a Python decoder of its own, then replayed into the program's CAN
// input, configured with the mirror layout, which must show every sent value again.
#include <set>

#include "modules/canio/tests/canio_e2e.h"
#include "platform/testsupport/wox_net.h"

using namespace canioe2e;

namespace {

// One field layout; each is sent at the head of the frame, at its own start bit and
// at the frame's tail, in a classic 8-byte and an FD 64-byte frame.
struct Layout {
  uint32_t bits;
  bool motorola;
  const char* inType;  // the input's output type
  uint32_t value;      // the constant sent (fits the field)
  uint32_t start;      // start bit inside the frame
};

const Layout kLayouts[] = {
    {1, false, "UINT8", 0x1, 13},         {12, false, "UINT16", 0xABC, 4},    {12, true, "UINT16", 0xABC, 4},
    {8, false, "SINT8", 0x80, 16},        {8, true, "SINT8", 0x81, 21},       {16, true, "SINT16", 0x8001, 19},
    {32, false, "FLOAT", 0x3FC00000, 37}, {32, true, "FLOAT", 0xC0490FDB, 9}, {32, false, "UINT32", 0xDEADBEEF, 3},
    {57, false, "UINT32", 0x12345678, 7}, {20, true, "SINT32", 0x80000, 45},  {64, false, "UINT32", 0xCAFEF00D, 128},
    {64, true, "SINT32", 0x87654321, 0},
};

// What memory_canin shows for a sent field: its low 32 bits, sign-extended for a
// signed field shorter than that.
uint32_t expectedCanin(const Layout& l) {
  uint32_t v = l.value;
  if (l.inType[0] == 'S' && l.bits < 32 && ((v >> (l.bits - 1)) & 1u)) v |= ~0u << l.bits;
  return v;
}

struct Placed {
  Layout l;
  uint32_t start;
  uint32_t bytes;  // frame length
  uint32_t id;     // as the dump prints it
  bool fd;
};

// Every layout at head, own start and tail of both frame kinds, where it fits.
std::vector<Placed> placements() {
  std::vector<Placed> out;
  for (const Layout& l : kLayouts)
    for (uint32_t bytes : {8u, 64u}) {
      uint32_t tail = bytes * 8 - l.bits;
      std::set<uint32_t> starts = {0u, l.start, tail};
      for (uint32_t start : starts) {
        if (start + l.bits > bytes * 8 || (start % 8) + l.bits > 64) continue;
        bool fd = bytes == 64;
        uint32_t n = (uint32_t)out.size();
        out.push_back(Placed{l, start, bytes, fd ? 0x1000u + n : 0x100u + n, fd});
      }
    }
  return out;
}

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%X", v);
  return b;
}

std::string canXml(const std::vector<Placed>& ps) {
  std::string in, out;
  for (size_t i = 0; i < ps.size(); i++) {
    const Placed& p = ps[i];
    std::string idx = std::to_string(i), id = hex(p.fd ? 0x80000000u | p.id : p.id);
    std::string order = p.l.motorola ? "true" : "false", fdf = p.fd ? "true" : "false";
    std::string layout = "sBit=\"" + std::to_string(p.start) + "\" len=\"" + std::to_string(p.l.bits) +
                         "\" bigEndian=\"" + order + "\"";
    // the mirror on can1, supervised for a minute so that it shows DEADBEEF until a frame came
    in += "<CanMb idx=\"" + idx + "\" intf=\"1\" canId=\"" + id + "\" fdf=\"" + fdf + "\"/>\n";
    in += "<CanSignal chIdx=\"" + idx + "\" msgIdx=\"" + idx + "\" " + layout + " outType=\"" + p.l.inType +
          "\" RCType=\"SIG\" timeout=\"60000\" timeoutValue=\"3735928559\"/>\n";
    out += "<CanMb idx=\"" + idx + "\" intf=\"0\" canDlc=\"" + (p.fd ? "15" : "8") + "\" canId=\"" + id +
           "\" event=\"R100ms\" fdf=\"" + fdf + "\" brs=\"false\"/>\n";
    out += "<CanConstant chIdx=\"" + idx + "\" msgIdx=\"" + idx + "\" " + layout + " RCType=\"SIG\" value=\"" +
           hex(p.l.value) + "\"/>\n";
  }
  // One message per ms on the sending interface, as a loaded bus spaces them: the
  // replay keeps the gaps and the receive queue is not flooded by a burst.
  return "<Can>\n<CanIn>\n" + in + "</CanIn>\n<CanOut>\n<Intf idx=\"0\" rateLimt=\"1\" startDelay=\"0\"/>\n" + out +
         "</CanOut>\n</Can>\n";
}

TEST(CanLoopback, DumpedFramesCarryEveryFieldAndReplayReproducesEveryValue) {
  std::vector<Placed> ps = placements();
  ASSERT_LE(ps.size(), 128u);
  Device d(param("CfgMat_CanVersion", 5));
  writeCanXml(d, canXml(ps));
  ASSERT_TRUE(d.start()) << d.proc.logText();
  std::string started = "CanIn_Init: CanIn successfully started (" + std::to_string(ps.size()) + " messages)";
  ASSERT_TRUE(d.proc.waitLog(started, 10000)) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("CanOut_Init: CanOut configured " + std::to_string(ps.size()) + " signals in " +
                                 std::to_string(ps.size()) + " messages",
                             5000))
      << d.proc.logText();

  // Three rounds of every message from the sending interface.
  std::string log = d.proc.deviceDir() + "/out.log";
  auto r = woxRunCommand(woxCan("dump -i can0 -t 20000 -n " + std::to_string(3 * ps.size()) + " > " + log));
  ASSERT_EQ(r.status, 0) << r.out;

  // The Python decoder finds each configured value in every frame of the log.
  std::string fields = d.proc.deviceDir() + "/fields.txt";
  {
    std::ofstream f(fields);
    for (const Placed& p : ps)
      f << "can0 " << hex(p.id) << " " << p.bytes << " " << p.start << " " << p.l.bits << " "
        << (p.l.motorola ? "motorola" : "intel") << " " << hex(p.l.value) << "\n";
  }
  r = woxRunCommand("python3 " + woxSourcePath("modules/canio/tests/candump_fields.py") + " " + log + " " +
                    fields + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(std::to_string(ps.size()) + " fields checked, 0 mismatches"), std::string::npos) << r.out;

  // Nothing has reached the mirror yet.
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  for (size_t i = 0; i < ps.size(); i++) {
    // the time-out value in the channel's width, extended as a decoded value is
    uint32_t bits = ps[i].l.bits, shown = bits <= 8 ? 0xEF : bits <= 16 ? 0xBEEF : 0xDEADBEEF;
    if (ps[i].l.inType[0] == 'S' && bits < 32 && ((shown >> (bits - 1)) & 1u)) shown |= ~0u << bits;
    ASSERT_EQ(waitCanin(m, (uint32_t)i, shown), shown) << i;
  }

  // The same log replayed onto the mirror's interface.
  std::string mirror = d.proc.deviceDir() + "/mirror.log";
  ASSERT_EQ(system(("sed 's/) can0 /) can1 /' " + log + " > " + mirror).c_str()), 0);
  r = woxRunCommand(woxCan("replay " + mirror + " 2>&1"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(std::to_string(3 * ps.size()) + " frames sent, 0 lines skipped"), std::string::npos) << r.out;
  for (size_t i = 0; i < ps.size(); i++) {
    const Placed& p = ps[i];
    EXPECT_EQ(waitCanin(m, (uint32_t)i, expectedCanin(p.l)), expectedCanin(p.l))
        << "start " << p.start << " bits " << p.l.bits << (p.l.motorola ? " motorola " : " intel ") << p.l.inType
        << " in " << p.bytes << " bytes";
  }
}

}  // namespace
