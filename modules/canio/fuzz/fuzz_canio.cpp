// Fuzz target of CAN I/O: each input is a random configuration of both parts (taken
// through the checking and build passes, which must refuse what they cannot run),
// followed by frames for the receive callback with random lengths and DLCs, raster
// and supervision calls, and output builds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "modules/apal/can.h"
#include "modules/canio/canio.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t u8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t u16() { return u8() | (u8() << 8); }
  uint32_t u32() { return u16() | (u16() << 16); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  canRxReqCnt = 0;  // registrations of earlier inputs are of no interest
  canTxReqCnt = 0;
  gw_double_reset();
  CanIn_initConfig();
  CanOut_initConfig();
  uint32_t nMb = r.u8() % 6;
  for (uint32_t i = 0; i < nMb; i++) {
    uint32_t mb = r.u8() % CANIN_MAILBOXES;
    uint32_t intf = r.u8();
    CanInMailBoxConf[mb] = CanInMailBox_t{intf % 4 == 3 ? 0xFFu : intf % 3, r.u32(), 0};
    CanOutMailBox_t& o = CanOutMailBoxConf[mb];
    o.intf = intf % 3;
    o.canId = CanInMailBoxConf[mb].canId;
    o.dlc = (uint8_t)(r.u8() % 16);
    o.length = canDLC2length(o.dlc);
    o.fd = (uint8_t)(intf >> 7);
    o.timeGrid = (int8_t)r.u8() % 24;
    o.edge = r.u8() % 3;
    o.evAddr = r.u32();
    o.evMask = r.u32();
  }
  uint32_t nSig = r.u8() % 40;
  for (uint32_t i = 0; i < nSig; i++) {
    CanInSignal_t& s = CanInSignalConf[i];
    uint32_t flags = r.u8();
    s.msgIdx = r.u8() % 140;
    s.startBit = r.u16() % 600;
    s.bitLen = r.u8() % 70;
    s.bigEndian = flags & 1u;
    s.outType = (flags >> 1) % 3;
    s.rzType = (flags >> 3) % 4;
    s.rzValue = r.u8() % 8;
    s.timeoutMs = (flags & 0x80) ? CANIN_NO_TIMEOUT : r.u8();
    s.timeoutValue = r.u32();
    CanOutSignal_t& o = CanOutSignalConf[i];
    o.msgIdx = s.msgIdx;
    o.kind = (flags >> 3) % 8;
    o.startBit = (uint16_t)s.startBit;
    o.bitLen = s.bitLen;
    o.bigEndian = (uint8_t)s.bigEndian;
    o.isSigned = (uint8_t)((flags >> 5) & 1u);
    o.isFloat = (uint8_t)((flags >> 6) & 1u);
    o.rightShift = r.u8() % 80;
    o.gwAddr = r.u8() & 1 ? 0 : (r.u8() << 24) | 0x40000u | r.u8();
    o.dataType = r.u8() % 7;
    o.mask = r.u32();
    o.fact = (float)(int8_t)r.u8();
    o.offs = (float)(int8_t)r.u8();
    o.rzValue = s.rzValue;
    o.constant = r.u32();
    o.chksumType = r.u8() % 25;
    o.chksumMask = r.u32() | ((uint64_t)r.u32() << 32);
    o.cntStart = r.u8();
    o.cntEnd = r.u8();
  }
  CanIn_init();
  CanOutIntfConf[0].rateLimit = (float)(r.u8() % 100) / 10.0f;
  CanOut_init();
  while (r.n > 0) {
    uint32_t rec = r.u8() % 8;
    uint32_t dlc = r.u8() % 20;  // also codes no frame has
    uint8_t frame[64];
    for (uint8_t& b : frame) b = (uint8_t)r.u8();
    CanInRx_msg(rec, 0, 0, dlc, frame);
    CanIn_supervisor_1ms();
    CanOut_send_message(rec % 4);
    CanOut_event_message();
  }
  CanOut_stop();
  return 0;
}
