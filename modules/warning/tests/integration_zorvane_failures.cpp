// Failure paths of the radar interface and the simulation start: a radar mutex that
// cannot be taken, failed creation, registration and subscription, an unknown ego data
// type, and a failed task spawn.
#include <atomic>
#include <thread>

#include "modules/warning/tests/warning_test.h"
#include "modules/ryncom/testsupport/gw_double.h"

using namespace warningtest;

namespace {

class ZorvaneFail : public WarningTest {};

TEST_F(ZorvaneFail, AHeldMutexLeavesEachHoldersWorkUndoneButTheExchangeRuns) {
  seramDataPage.CfgMat_VehSpeed_address = 0x30040000u;
  seramDataPage.CfgMat_VehSpeed_data_type = 3;
  seramDataPage.CfgMat_VehSpeed_quant_b = 1;
  seramDataPage.CfgMat_VehSpeed_quant_f = 1;
  Zorvane_ini();
  magicNumber_t m = gw_double_setups().at(0).magic;
  rxStatus(10, 1, 1);
  std::atomic<int> phase{0};
  std::thread holder([&] {
    Zorvane_lockForTest(1);
    phase = 1;
    while (phase.load() != 2) usleep(1000);
    Zorvane_lockForTest(0);
  });
  while (phase.load() != 1) usleep(1000);
  uint16_t msgs = seramSignalPage.ZRV_RaceCar0_msgCtr;
  rxCar(0, carFrame(0x140, 0, 0, 1, 32, 1, 256));
  EXPECT_EQ(seramSignalPage.ZRV_RaceCar0_msgCtr, (uint16_t)(msgs + 1));  // counted, then dropped
  rxStatus(99, 1, 1);
  rxOids({0x0B, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  uint8_t slot[6] = {0, 0, 0, 0, 0x01, 0x00};
  EXPECT_EQ(gw_double_deliver(m, GW_ST_OK, slot), 1);
  Zorvane_carData_t cars[4];
  uint32_t bursts = 7;
  EXPECT_EQ(Zorvane_getCarInfo(cars, &bursts), 0);
  EXPECT_EQ(bursts, 7u);
  for (int i = 0; i < 14; i++) Zorvane_10ms();  // supervision skipped, the exchange runs
  EXPECT_EQ(seramSignalPage.ZRV_Status_temperature, 10);
  EXPECT_EQ(seramSignalPage.ZRV_EgoVehSpeedCAN, 0);
  phase = 2;
  holder.join();
  auto l = logs();
  for (const char* t : {"Zorvane_RX_RaceCar(): failed to get mutex", "Zorvane_RX_Status(): failed to get mutex",
                        "Zorvane_RX_OIDs(): failed to get mutex", "Zorvane_meas_read(): failed to get mutex",
                        "Zorvane_getCarInfo(): failed to get mutex", "Zorvane_10ms(): failed to get mutex"})
    EXPECT_GE(logtapCount(l, t), 1) << t;
  // The exchange step ran (on the error word of start, which shows no loss).
  Zorvane_cryptoInfo_t ci;
  Zorvane_cryptoInfo(&ci);
  EXPECT_EQ(ci.cryptoState, 1u);
  // Once the mutex is free again the burst decodes as usual.
  rxCar(0, carFrame(0x140, 0, 0, 1, 32, 1, 256));
  rxOids({0x0B, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  ASSERT_EQ(Zorvane_getCarInfo(cars, &bursts), 1);
  EXPECT_EQ(bursts, 1u);
  EXPECT_EQ(cars[0].carDX, -20.0f);
}

TEST_F(ZorvaneFail, NoMutexStopsTheStartUp) {
  int32_t before = canRxReqCnt;
  rtosFailPointArm("rtos.sem", 1);
  Zorvane_ini();
  EXPECT_EQ(logtapCount(logs(), "Zorvane_ini(): failed to create mutex; abort initialisation"), 1);
  EXPECT_EQ(canRxReqCnt, before);
  EXPECT_TRUE(gw_double_setups().empty());
}

TEST_F(ZorvaneFail, FailedRegistrationAndUnknownTypeLeaveOnlyThatPartOut) {
  seramDataPage.CfgMat_VehSpeed_address = 0x30040000u;
  seramDataPage.CfgMat_VehSpeed_data_type = 9;
  seramDataPage.CfgMat_YawRate_address = 0x30040004u;
  seramDataPage.CfgMat_YawRate_data_type = 1;
  rtosFailPointArm("syscall.2696", 1);  // the first route: the status frame
  Zorvane_ini();
  auto l = logs();
  EXPECT_EQ(logtapCount(l, "Zorvane_ini(): unknown type (9) for vehicle speed, setup aborted"), 1);
  EXPECT_EQ(logtapCount(l, "Zorvane_ini(): failed to register ZRV status CAN message"), 1);
  EXPECT_EQ(logtapCount(l, "failed to register ZRV racecar"), 0);
  auto s = gw_double_setups();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].context, 1u);
  EXPECT_EQ(s[0].blockSize, 5);
  EXPECT_EQ(s[0].request[0], 0xFFFFFFFFu);
}

TEST_F(ZorvaneFail, FailedSimulationSpawnIsLogged) {
  seramDataPage.NUVIK_SIMULATION = 2;
  rtosFailPointArm("rtos.task.t_VexilSim", 1);
  nuvik_simIni();
  seramDataPage.NUVIK_SIMULATION = 0;
  EXPECT_EQ(logtapCount(logs(), "nuvik_simIni: start of t_VexilSim task failed!"), 1);
  EXPECT_EQ(taskNameToId("t_VexilSim"), TASK_ID_NULL);
}

}  // namespace
