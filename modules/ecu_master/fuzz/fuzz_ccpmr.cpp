// Fuzz target of the CCP master's reply and DAQ paths: each input is a sequence of
// events (kind byte, then up to 9 bytes) run against two configured instances without
// CAN transport or tasks, the queues being run synchronously after every event:
//   kind % 6 == 0  a reply frame of instance kind/6 % 2 (DLC, 8 bytes) through the
//                  receive callback
//   1              a positive reply carrying the instance's counter (so the start
//                  sequence can be walked to the end)
//   2              a DAQ frame of DAQ record byte % 6 (DLC, 8 bytes: random PIDs)
//   3              the reply time-outs of the waiting instances
//   4              one 10 ms cycle
//   5              a start request (one 10 ms cycle after the instances are stopped)
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "modules/ecu_master/ecu_master.h"
#include "modules/meas/seram.h"
#include "platform/rtos/rtos.h"

static void configure(void) {
  auto& p = seramDataPage;
  for (int i = 0; i < 2; i++) {
    p.CfgMat_CcpMr_CANINT[i] = (uint8_t)i;
    p.CfgMat_CcpMr_ACTIVE[i] = 1;
    p.CfgMat_CcpMr_CMD_CANID[i] = 0x600u + 2u * i;
    p.CfgMat_CcpMr_CMDRET_CANID[i] = 0x601u + 2u * i;
    p.CfgMat_CcpMr_BIGENDIAN[i] = (uint8_t)i;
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    configure();
    if (ccpmr_iniWithoutTransportForTest() != 0) return 0;
    for (int i = 0; i < 110; i++) ccpmr_10ms();  // past the start-up gates
    ready = true;
  }
  size_t at = 0;
  while (at < size) {
    uint8_t kind = data[at++];
    uint8_t ev[9] = {0};
    size_t n = size - at < 9 ? size - at : 9;
    memcpy(ev, data + at, n);
    at += n;
    uint8_t frame[64] = {0};  // the CAN layer hands callbacks 64 readable bytes
    memcpy(frame, ev + 1, 8);
    int inst = (kind / 6) % 2;
    switch (kind % 6) {
      case 0:
        ccpmr_RxHandler((uint32_t)inst, 0, 0, ev[0] % 16, frame);
        break;
      case 1:
        frame[0] = 0xFF;
        frame[1] = 0;
        frame[2] = (uint8_t)ccpmr_counterForTest(inst);
        ccpmr_RxHandler((uint32_t)inst, 0, 0, 8, frame);
        break;
      case 2:
        ccpmr_DaqHandler(ev[0] % 6, 0, 0, ev[0] >> 4, frame);
        break;
      case 3:
        ccpmr_runQueuesForTest(true);
        break;
      case 4:
      case 5:
        ccpmr_10ms();
        break;
    }
    ccpmr_runQueuesForTest(false);
  }
  return 0;
}
