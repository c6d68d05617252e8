// Fuzz target of the XCP master as a slave meets it: two UDP instances (one Intel with
// 4-byte DTO time stamps, one Motorola without) whose commands go to an unused
// loopback port, made afresh for every input, without tasks: their queues and the DAQ
// queue run synchronously after every event, as the tasks would, and their own 10 ms
// cycle starts them. Each input is a sequence of events (kind byte, length byte, then
// up to 16 bytes e[]); the instance is kind / 8 % 2:
//   kind % 8 == 0  one 10 ms cycle, or 1 + length % 16 of them (length bit 7)
//   1, 6, 7        the answer the master waits for: PID 0xFF, then e[] (8 bytes, or
//                  length % 9 with length bit 7); e[0] as the FIRST_PID of a
//                  START_STOP_DAQ_LIST select is remembered for that list
//   2              an error packet (PID 0xFE) with code e[0]
//   3              any packet of the given length through the receive path
//   4              a DTO of list e[0] % 3: PID e[1], or (e[0] bit 7) the first PID the
//                  list was given plus e[1] % 8; then the payload from e[2] on, as long
//                  as the length says (length 0: the ODT's full size)
//   5              the reply time-out of a waiting instance
// Every packet buffer is exactly as long as the length given to the receive path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/ecu_master/ecu_master.h"
#include "modules/meas/seram.h"

namespace {

void configure(void) {
  auto& p = seramDataPage;
  for (int i = 0; i < 2; i++) {
    p.CfgMat_XcpMr_TransportLayer[i] = 2;
    p.CfgMat_XcpMr_ACTIVE[i] = 1;
    p.CfgMat_XcpMr_UDP_ADDRESS[i] = 0x7F000001u;
    p.CfgMat_XcpMr_UDP_PORT[i] = 9;  // discard: nothing answers
    p.CfgMat_XcpMr_BIGENDIAN[i] = (uint8_t)i;
    p.CfgMat_XcpMr_TIMESTAMP_SIZE[i] = i == 0 ? 4 : 0;
    p.CfgMat_XcpMr_TIMESTAMP_RESOLUTION[i] = 5;
    p.CfgMat_XcpMr_TIMESTAMP_TICKS[i] = 1;
    p.CfgMat_XcpMr_Cond_Adr[i] = 0xFFFFFFFFu;
  }
  for (int k = 0; k < XCPMR_DAQ_CFGS; k++) {
    p.CfgMat_XcpMr_DAQ_MRID[k] = k < 6 ? (uint8_t)(k % 2) : 0xFF;
    p.CfgMat_XcpMr_DAQ_ODT_NUM[k] = (uint8_t)(k * 3 % 8);
  }
  static const uint8_t sizes[5] = {1, 2, 4, 3, 4};
  for (int c = 0; c < XCPMR_CHANNELS; c++) {
    p.CfgMat_XcpMr_CHAN_SIZE[c] = sizes[c % 5];
    p.CfgMat_XcpMr_CHAN_DAQ[c] = c < 600 ? (uint8_t)(c % 7) : (uint8_t)(32 + c % 3);
    p.CfgMat_XcpMr_CHAN_ADR[c] = 0x1000u + 4u * c;
    p.CfgMat_XcpMr_CHAN_TIMEOUT[c] = c % 2 ? 30 : 0xFFFFFFFFu;
    p.CfgMat_XcpMr_CHAN_DEFAULT[c] = (uint32_t)c;
  }
}

void deliver(int inst, const uint8_t* bytes, size_t len) {
  std::vector<uint8_t> pkt(bytes, bytes + len);  // exactly len bytes, no slack
  xcpmr_RxHandler((uint32_t)inst, 0, 0, (uint32_t)len, pkt.empty() ? nullptr : pkt.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool configured = false;
  if (!configured) {
    configure();
    configured = true;
  }
  xcpmr_ini();
  xcpmr_inst_t* in[2] = {xcpmr_newInstance(0), xcpmr_newInstance(1)};
  bool ok = xcpmr_handler_ini(in[0]) == 0 && xcpmr_handler_ini(in[1]) == 0;
  uint8_t firstPid[2][3] = {};
  size_t at = 0;
  while (ok && at < size) {
    uint8_t kind = data[at++];
    uint8_t len = at < size ? data[at++] : 0;
    uint8_t e[16] = {0};
    size_t n = size - at < 16 ? size - at : 16;
    memcpy(e, data + at, n);
    at += n;
    int i = (kind / 8) % 2;
    uint8_t pkt[17] = {0};
    switch (kind % 8) {
      case 0: {
        int cycles = (len & 0x80) ? 1 + len % 16 : 1;
        for (int c = 0; c < cycles; c++) {
          xcpmr_10ms();
          xcpmr_runQueueForTest(in[0], false);
          xcpmr_runQueueForTest(in[1], false);
        }
        break;
      }
      case 1:
      case 6:
      case 7: {
        int sentLen = 0;
        const uint8_t* sent = xcpmr_lastSentForTest(in[i], &sentLen);
        if (sentLen >= 4 && sent[0] == 0xDE && sent[1] == 2) {
          uint16_t list = i == 1 ? (uint16_t)(sent[2] << 8 | sent[3]) : (uint16_t)(sent[2] | sent[3] << 8);
          if (list < 3) firstPid[i][list] = e[0];
        }
        pkt[0] = 0xFF;
        memcpy(pkt + 1, e, 7);
        deliver(i, pkt, (len & 0x80) ? len % 9 : 8);
        break;
      }
      case 2:
        pkt[0] = 0xFE;
        pkt[1] = e[0];
        deliver(i, pkt, 2 + len % 7);
        break;
      case 3: {
        std::vector<uint8_t> any(len);
        for (size_t j = 0; j < any.size(); j++) any[j] = n ? e[j % n] : 0;
        deliver(i, any.data(), any.size());
        break;
      }
      case 4: {
        uint8_t dto[256] = {0};
        dto[0] = (e[0] & 0x80) ? (uint8_t)(firstPid[i][e[0] % 3] + e[1] % 8) : e[1];
        for (size_t j = 1; j < sizeof dto; j++) dto[j] = n > 2 ? e[2 + (j - 1) % (n - 2)] : 0;
        deliver(i, dto, len ? len : 248);
        break;
      }
      case 5:
        xcpmr_runQueueForTest(in[i], true);
        break;
    }
    xcpmr_runQueueForTest(in[0], false);
    xcpmr_runQueueForTest(in[1], false);
    xcpmr_runDaqQueueForTest();
  }
  xcpmr_deleteInstance(in[0]);
  xcpmr_deleteInstance(in[1]);
  xcpmr_resetForTest();
  return 0;
}
