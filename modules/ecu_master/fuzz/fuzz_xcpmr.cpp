// Fuzz target of the XCP master's packet path: each input is a sequence of events (kind
// byte, then a length byte and up to 16 bytes) against two UDP instances (one Intel
// with DTO time stamps, one Motorola) whose commands go to an unused loopback port:
//   kind % 5 == 0  a packet of the given length (random PID) through the receive
//                  callback, then the DAQ queue is decoded
//   1              a positive reply (PID 0xFF) into the state machine
//   2              any reply into the state machine
//   3              the state machine's next send (a DISCONNECT's wait ends at once)
//   4              a request 1 to 4 of the 10 ms cycle, then one 10 ms cycle
// Every packet buffer is exactly as long as the length given to the callback.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "modules/ecu_master/ecu_master.h"
#include "modules/meas/seram.h"

static xcpmr_inst_t* g_in[2];

static void configure(void) {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    configure();
    xcpmr_ini();
    for (int i = 0; i < 2; i++) {
      g_in[i] = xcpmr_newInstance(i);
      if (xcpmr_handler_ini(g_in[i]) != 0) return 0;
    }
    ready = true;
  }
  size_t at = 0;
  while (at < size) {
    uint8_t kind = data[at++];
    uint8_t len = at < size ? data[at++] : 0;
    size_t n = size - at < 16 ? size - at : 16;
    std::vector<uint8_t> pkt(len ? len : 1);
    for (size_t j = 0; j < pkt.size(); j++) pkt[j] = n ? data[at + j % n] : 0;
    at += n;
    int inst = (kind / 5) % 2;
    xcpmr_inst_t* in = g_in[inst];
    switch (kind % 5) {
      case 0:
        xcpmr_RxHandler((uint32_t)inst, 0, 0, len, pkt.data());
        xcpmr_runDaqQueueForTest();
        break;
      case 1:
        pkt[0] = 0xFF;
        [[fallthrough]];
      case 2:
        if (xcpmr_statemachine_receive(in, pkt.data(), len) == -2) xcpmr_takeRequest(in, 1);
        break;
      case 3:
        if (xcpmr_statemachine_send(in) == 100) xcpmr_noReplyTimeout(in);
        break;
      case 4:
        xcpmr_takeRequest(in, 1u + len % 4);
        xcpmr_10ms();
        break;
    }
    uint8_t reply[256];
    while (xcpmr_takeReplyForTest(in, reply) >= 0) {
    }
  }
  return 0;
}
