// Fuzz target of the CCP master as a slave on the bus meets it: two configured
// instances without CAN transport or tasks (their queues run synchronously after every
// event, as the tasks would), started afresh for every input and driven by their own
// 10 ms cycle. Each input is a sequence of events (kind byte, then up to 9 bytes); the
// instance is kind / 8 % 2:
//   kind % 8 == 0  one 10 ms cycle, or 1 + e[0] % 16 of them (e[0] bit 7): the starts,
//                  keep-alives and stops the cycle asks for
//   1              the answer the master waits for: a positive reply with its counter,
//                  e[1] as the ODT count and e[2] as the first PID of a GET_DAQ_SIZE
//   2              a reply with return code e[1] and the master's counter
//   3              any reply frame (DLC e[0] % 16, then 8 bytes)
//   4              a DTO of DAQ record e[0] % 6: PID e[1], or (e[0] bit 7) the first PID
//                  the instance was last given plus e[1] % 8; DLC 8 or (bit 6) e[0] % 9
//   5              the reply time-outs of the waiting instances
//   6, 7           like 1 (a start walks many answers)
// The frames the master sends go nowhere: the CAN layer refuses the instances' "no
// transport" handle.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "modules/ecu_master/ecu_master.h"
#include "modules/meas/seram.h"
#include "platform/rtos/rtos.h"

namespace {

void configure(void) {
  auto& p = seramDataPage;
  for (int i = 0; i < 2; i++) {
    p.CfgMat_CcpMr_CANINT[i] = (uint8_t)i;
    p.CfgMat_CcpMr_ACTIVE[i] = 1;
    p.CfgMat_CcpMr_CMD_CANID[i] = 0x600u + 2u * i;
    p.CfgMat_CcpMr_CMDRET_CANID[i] = 0x601u + 2u * i;
    p.CfgMat_CcpMr_BIGENDIAN[i] = (uint8_t)i;
    // Instance 0: CONNECT, byte-wise ODT entries, keep-alive, DAQ silence watch, the
    // SET_S_STATUS steps; instance 1: CONNECT and SET_S_STATUS only.
    p.CfgMat_CcpMr_MODE[i] = i == 0 ? 0x1F : 0x03;
    p.CfgMat_CcpMr_Cond1_Adr[i] = 0xFFFFFFFFu;
    p.CfgMat_CcpMr_Cond2_Adr[i] = 0xFFFFFFFFu;
  }
  for (int k = 0; k < CCPMR_DAQ_CFGS; k++) {
    p.CfgMat_CcpMr_DAQ_MRID[k] = k < 6 ? (uint8_t)(k % 2) : 0xFF;
    p.CfgMat_CcpMr_DAQ_ID[k] = (uint8_t)k;
    p.CfgMat_CcpMr_DAQ_ODT_NUM[k] = (uint8_t)(k * 3 % 8);
    p.CfgMat_CcpMr_DAQ_CANID[k] = 0x700u + k;
  }
  static const uint8_t sizes[5] = {1, 2, 4, 3, 4};
  for (int c = 0; c < CCPMR_CHANNELS; c++) {
    p.CfgMat_CcpMr_CHAN_SIZE[c] = sizes[c % 5];
    p.CfgMat_CcpMr_CHAN_DAQ[c] = c < 60 ? (uint8_t)(c % 7) : (uint8_t)(20 + c % 3);
    p.CfgMat_CcpMr_CHAN_ADR[c] = 0x1000u + 4u * c;
    p.CfgMat_CcpMr_CHAN_TIMEOUT[c] = c % 2 ? 30 : 0xFFFFFFFFu;
    p.CfgMat_CcpMr_CHAN_DEFAULT[c] = (uint32_t)c;
  }
}

// The receive paths read the CAN layer's 64-byte frame buffers.
void reply(int inst, uint32_t dlc, const uint8_t* f8) {
  uint8_t frame[64] = {0};
  memcpy(frame, f8, 8);
  ccpmr_RxHandler((uint32_t)inst, 0, 0, dlc, frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool configured = false;
  if (!configured) {
    configure();
    configured = true;
  }
  if (ccpmr_iniWithoutTransportForTest() != 0) {
    ccpmr_resetForTest();
    return 0;
  }
  uint8_t firstPid[2] = {0, 0};
  size_t at = 0;
  while (at < size) {
    uint8_t kind = data[at++];
    uint8_t e[9] = {0};
    size_t n = size - at < 9 ? size - at : 9;
    memcpy(e, data + at, n);
    at += n;
    int inst = (kind / 8) % 2;
    uint8_t f[8] = {0};
    switch (kind % 8) {
      case 0: {
        int cycles = (e[0] & 0x80) ? 1 + e[0] % 16 : 1;
        for (int i = 0; i < cycles; i++) {
          ccpmr_10ms();
          ccpmr_runQueuesForTest(false);
        }
        break;
      }
      case 1:
      case 6:
      case 7:
        f[0] = 0xFF;
        f[1] = 0;
        f[2] = (uint8_t)ccpmr_counterForTest(inst);
        f[3] = e[1];
        f[4] = e[2];
        memcpy(f + 5, e + 3, 3);
        firstPid[inst] = e[2];
        reply(inst, 8, f);
        break;
      case 2:
        f[0] = 0xFF;
        f[1] = e[1];
        f[2] = (uint8_t)ccpmr_counterForTest(inst);
        memcpy(f + 3, e + 2, 5);
        reply(inst, 8, f);
        break;
      case 3:
        reply(inst, e[0] % 16, e + 1);
        break;
      case 4: {
        uint32_t rec = e[0] % 6;
        uint8_t frame[64] = {0};
        memcpy(frame, e + 1, 8);
        if (e[0] & 0x80) frame[0] = (uint8_t)(firstPid[rec < 3 ? 0 : 1] + e[1] % 8);
        uint32_t dlc = (e[0] & 0x40) ? e[0] % 9 : 8;
        ccpmr_DaqHandler(rec, 0, 0, dlc, frame);
        break;
      }
      case 5:
        ccpmr_runQueuesForTest(true);
        break;
    }
    ccpmr_runQueuesForTest(false);
  }
  ccpmr_resetForTest();
  return 0;
}
