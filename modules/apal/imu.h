// IMU driver.
#pragma once
void imu_ini(void);
