// Radar simulation: four synthetic targets sent as the radar's own frames while the CAN
// controller of interface 1 loops every sent frame back to the receive path, so the
// radar interface decodes them like a real radar's bursts.
//
// The targets are encoded exactly as the radar encodes them (signs not inverted), in
// slots ordered by distance. NUVIK_SIMULATION is read anew every cycle: 1 moving
// targets, 2 a fixed scene, 3 moving targets with a weaving and a bouncing one; any
// other non-zero value keeps the target table as it is.
#include <cmath>
#include <cstring>
#include <mutex>

#include "modules/apal/can.h"
#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/warning/warning.h"
#include "platform/board/fpga_bus.h"
#include "platform/rtos/rtos.h"

#define NUVIK_CAN_RESET_ENABLE 0x80020000u
#define NUVIK_CAN_MODE 0x80020004u
#define NUVIK_CAN_MODE_LOOPBACK 0x2u

namespace {

const uint32_t kFrameIds[6] = {0x3D3, 0x3D4, 0x3D5, 0x3D6, 0x3D7, 0x3D2};
const uint8_t kOids[4] = {0x0B, 0x22, 0x07, 0x13};

std::mutex g_lock;  // the task and the test seam share the tables
Zorvane_carData_t simdata[4];
uint8_t dist[4];
int8_t incs[4];
int8_t offs[4];
int32_t canTxHandles[6] = {-1, -1, -1, -1, -1, -1};

void startValues(uint8_t mode) {
  memset(simdata, 0, sizeof simdata);
  const uint8_t d[4] = {0, 100, 0, 100};
  const int8_t i[4] = {-1, 1, 1, -2}, o[4] = {-2, 10, -5, 8};
  memcpy(dist, d, 4);
  memcpy(incs, i, 4);
  memcpy(offs, o, 4);
  if (mode == 3) {
    const uint8_t d3[4] = {0, 80, 80, 160};
    const int8_t i3[4] = {-1, -1, -1, -1}, o3[4] = {0, 5, -5, 10};
    memcpy(dist, d3, 4);
    memcpy(incs, i3, 4);
    memcpy(offs, o3, 4);
  }
}

void moving(bool mode3) {
  for (int n = 0; n < 4; n++) {
    if (mode3 && n == 3) {
      if (dist[3] < 31) incs[3] = 1;
      else if (dist[3] > 244) incs[3] = -1;
    }
    dist[n] = (uint8_t)(dist[n] + incs[n]);
    Zorvane_carData_t& t = simdata[n];
    t.carDX = dist[n] < 128 ? (float)dist[n] : 127.0f;
    t.carDY = (mode3 && n == 0) ? (t.carDX - 18.0f) * 0.1f : (float)offs[n];
    t.carVX = (float)(incs[n] * 20);
    t.carRTG = t.carDX * 0.05f;
    t.carTTO = incs[n] < 0 ? t.carDX / -t.carVX : 31.9f;
    t.carIdx = (uint8_t)n;
    t.carLane = t.carDY > 0 ? 2 : 1;
    t.carValid = (t.carDX != 0 && t.carDX < 105 && std::fabs(t.carDY / t.carDX) < 0.84f) ? 1 : 0;
  }
}

void fixedScene(void) {
  const float rows[4][5] = {{20, -1, 0, 1.0f, 2.0f}, {40, 0, 0, 0.5f, 1.0f}, {60, 1, 0, 4.0f, 3.0f},
                            {100, 0, 0, 5.1f, 3.6f}};
  const uint8_t lanes[4] = {1, 1, 2, 1};
  for (int n = 0; n < 4; n++) {
    Zorvane_carData_t& t = simdata[n];
    t.carDX = rows[n][0];
    t.carDY = rows[n][1];
    t.carVX = rows[n][2];
    t.carTTO = rows[n][3];
    t.carRTG = rows[n][4];
    t.carIdx = (uint8_t)n;
    t.carLane = lanes[n];
    t.carValid = 1;
  }
}

// Raw field truncated toward zero, two's complement in bits.
uint32_t field(float v, float scale, int bits) { return (uint32_t)(int32_t)(v * scale) & ((1u << bits) - 1u); }

uint32_t ufield(float v, float scale, int bits) {
  int32_t r = (int32_t)(v * scale);
  if (r < 0) r = 0;
  if (r > (int32_t)((1u << bits) - 1u)) r = (int32_t)((1u << bits) - 1u);
  return (uint32_t)r;
}

void encode(const Zorvane_carData_t& t, uint8_t b[8]) {
  uint32_t dx = field(t.carDX, 16, 12), vx = field(t.carVX, 16, 12), dy = field(t.carDY, 64, 14);
  uint32_t tto = ufield(t.carTTO, 32, 10), rtg = ufield(t.carRTG, 256, 13);
  b[0] = (uint8_t)dx;
  b[1] = (uint8_t)((dx >> 8) | ((vx & 0xF) << 4));
  b[2] = (uint8_t)(vx >> 4);
  b[3] = (uint8_t)dy;
  b[4] = (uint8_t)((dy >> 8) | ((t.carLane & 3u) << 6));
  b[5] = (uint8_t)tto;
  b[6] = (uint8_t)((tto >> 8) | ((t.carValid & 1u) << 2) | ((rtg & 0x1F) << 3));
  b[7] = (uint8_t)(rtg >> 5);
}

void sendCan(uint32_t id, const uint8_t* data, void*) {
  for (int k = 0; k < 6; k++)
    if (kFrameIds[k] == id && canTxHandles[k] >= 0) canTxMsg((uint32_t)canTxHandles[k], 8, data);
}

int nuvik_vexilSim(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  if (seramDataPage.NUVIK_SIMULATION == 3) {
    std::lock_guard<std::mutex> l(g_lock);
    startValues(3);
  }
  for (;;) {
    nuvik_simCycle(seramDataPage.NUVIK_SIMULATION, sendCan, nullptr);
    taskDelay(2);
  }
  return 0;
}

}  // namespace

void nuvik_simReset(uint8_t mode) {
  std::lock_guard<std::mutex> l(g_lock);
  startValues(mode);
}

void nuvik_simCycle(uint8_t mode, nuvik_simSend_fn send, void* ctx) {
  uint8_t frames[6][8];
  {
    std::lock_guard<std::mutex> l(g_lock);
    if (mode == 1 || mode == 3) moving(mode == 3);
    else if (mode == 2) fixedScene();
    int order[4] = {0, 1, 2, 3};
    for (int pass = 0; pass < 3; pass++)
      for (int k = 0; k < 3 - pass; k++)
        if (dist[order[k + 1]] < dist[order[k]]) {
          int t = order[k];
          order[k] = order[k + 1];
          order[k + 1] = t;
        }
    memset(frames, 0, sizeof frames);
    for (int k = 0; k < 4; k++) {
      const Zorvane_carData_t& t = simdata[order[k]];
      encode(t, frames[k]);
      frames[4][k] = t.carValid ? kOids[order[k]] : 0xFF;
    }
    frames[5][0] = 0xD8;  // -40 degrees
    frames[5][1] = 1;     // yaw rate valid
    frames[5][2] = 1;     // speed valid
  }
  if (send == nullptr) return;
  for (int k = 0; k < 6; k++) send(kFrameIds[k], frames[k], ctx);
}

void nuvik_simIni(void) {
  if (seramDataPage.NUVIK_SIMULATION == 0) return;
  nuvik_simReset(0);
  // Controller off, loopback on, controller on: from now on every frame sent on
  // interface 1 comes back to this process's receive routes and none reaches the bus.
  fpga_wr32(NUVIK_CAN_RESET_ENABLE, 0);
  fpga_wr32(NUVIK_CAN_MODE, fpga_rd32(NUVIK_CAN_MODE) | NUVIK_CAN_MODE_LOOPBACK);
  fpga_wr32(NUVIK_CAN_RESET_ENABLE, 2);
  for (int k = 0; k < 6; k++) canTxHandles[k] = canRegisterTxFunc(1, 0, kFrameIds[k], 8, 0);
  if (taskSpawn("t_VexilSim", 71, VX_FP_TASK, 8192, nuvik_vexilSim, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) == TASK_ID_NULL)
    syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "nuvik_simIni: start of t_VexilSim task failed!");
}
