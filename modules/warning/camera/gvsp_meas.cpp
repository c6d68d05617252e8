// Camera stream monitor: the stream watcher's status records into signals.
//
// The sibling process that watches the video stream posts an 84-byte record (native
// u32 words, the link flag in byte 80) on "/msgQ_GVSP_to_meas". The queue is opened,
// not created: the sibling must run before the program, or the monitor stays off and
// the link reads as down.
#include <cerrno>
#include <cstring>

#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/warning/camera/camera.h"
#include "platform/rtos/rtos.h"

#define MON_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {

MSG_Q_ID queue = MSG_Q_ID_NULL;

template <typename T>
void put(T& field, T v) {
  __atomic_store_n(&field, v, __ATOMIC_RELAXED);
}

uint32_t word(const uint8_t* rec, size_t at) {
  uint32_t v;
  memcpy(&v, rec + at, sizeof v);
  return v;
}

int taskEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
              _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  gvsp_meas_task();
  return 0;
}

}  // namespace

int gvsp_meas_takeRecord(const uint8_t* rec, size_t len) {
  if (len != GVSP_MEAS_RECORD_LEN) {
    // A short record would leave stale fields behind; a long one is not ours.
    SYSLOGX_FLOOD(MON_ERR, "gvsp_meas_task(): record of %u bytes ignored (expected %u)", (unsigned)len,
                  (unsigned)GVSP_MEAS_RECORD_LEN);
    return 0;
  }
  seram_signalPage_t& s = seramSignalPage;
  put(s.GEV_streamState, word(rec, 0));
  put(s.gvsp_packets, word(rec, 4));
  put(s.gvsp_blocks, word(rec, 8));
  put(s.gvsp_err_ethCRC, word(rec, 12));
  put(s.gvsp_err_status, word(rec, 16));
  put(s.gvsp_err_blockId, word(rec, 20));
  put(s.gvsp_err_packetId, word(rec, 24));
  put(s.gvsp_err_payloadType, word(rec, 28));
  put(s.gvsp_err_payloadSize, word(rec, 32));
  put(s.gvsp_err_watchdog, word(rec, 36));
  put(s.gvsp_frames, word(rec, 40));
  put(s.GEV_frameDT, word(rec, 44));
  uint32_t vdma = word(rec, 48);
  put(s.gvsp_VDMASR, vdma);
  put(s.gvsp_VDMA_SOFEarly, (uint8_t)((vdma >> 7) & 1));
  put(s.gvsp_VDMA_EOLEarly, (uint8_t)((vdma >> 8) & 1));
  put(s.gvsp_VDMA_SOFLate, (uint8_t)((vdma >> 11) & 1));
  put(s.gvsp_VDMA_EOLLate, (uint8_t)((vdma >> 15) & 1));
  put(s.GEV_Errors, word(rec, 52));
  put(s.gvsp_cam2disp, word(rec, 56));
  uint32_t macTx = word(rec, 60), macRx = word(rec, 64), phyTx = word(rec, 68), phyRx = word(rec, 72),
           phyRxE = word(rec, 76);
  put(s.packMon_gemTx, macTx);
  put(s.packMon_gemRx, macRx);
  put(s.packMon_phyTx, phyTx);
  put(s.packMon_phyRx, phyRx);
  put(s.packMon_phyRxE, phyRxE);
  put(s.gvsp_linkUp, rec[80]);
  uint32_t sent = __atomic_load_n(&s.gvcp_net_sent, __ATOMIC_RELAXED);
  uint32_t acked = __atomic_load_n(&s.gvcp_net_ACKed, __ATOMIC_RELAXED);
  uint32_t unexpected = __atomic_load_n(&s.gvcp_net_unexpected, __ATOMIC_RELAXED);
  put(s.packMon1, (sent & 0xFFu) + (macTx & 0xFFu) * 0x100u + (phyTx & 0xFFu) * 0x10000u + phyRxE * 0x1000000u);
  put(s.packMon2, (phyRx & 0xFFu) + (macRx & 0xFFu) * 0x100u + (acked & 0xFFu) * 0x10000u + unexpected * 0x1000000u);
  return 1;
}

int gvsp_meas_streamStable(void) {
  return __atomic_load_n(&seramSignalPage.GEV_streamState, __ATOMIC_RELAXED) == 0 ? 1 : 0;
}

void gvsp_meas_task(void) {
  uint8_t rec[128];
  for (;;) {
    ssize_t n = msgQReceive(queue, (char*)rec, sizeof rec, WAIT_FOREVER);
    if (n < 0) {
      SYSLOGX_FLOOD(MON_ERR, "gvsp_meas_task(): failed to receive message from GVSP monitor (%s)",
                    rtosErrnoText(errno));
      taskDelay(sysClkRateGet() / 10);  // a broken queue must not spin
      continue;
    }
    gvsp_meas_takeRecord(rec, (size_t)n);
  }
}

int gvsp_meas_ini(void) {
  queue = msgQOpen(GVSP_MEAS_QUEUE, 8, 128, MSG_Q_FIFO, 0, nullptr);
  if (queue == MSG_Q_ID_NULL) {
    syslogx(MON_ERR, "gvsp_meas_ini(): failed to open message queue (%s)", rtosErrnoText(errno));
    return 0;
  }
  if (taskSpawn("t_GVSP_meas", 67, 0, 2048, (FUNCPTR)taskEntry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) == TASK_ID_NULL) {
    syslogx(MON_ERR, "gvsp_meas_ini(): failed to spawn t_GVSP_meas");
    return 0;
  }
  return 1;
}
