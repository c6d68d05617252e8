// VRG720 six-axis IMU on SPI module 1, chip select 0, clock mode 3.
//
// The glue (vrg720_initialize, vrg720_GetAccelGyro) brings the chip up once and reads
// acceleration (g) and rotation rate (degrees per second) in the vehicle's axes:
// x = chip z, y = -chip x, z = -chip y. The register interface below it frames reads
// (address with bit 7 set, then data) and writes ((address, data) pairs, at most 8 per
// transfer). A read longer than one 16-frame transfer is split into bursts of at most
// 15 bytes: the address advances by 15 per burst, except for the FIFO data register
// 0x24, which is read in place. Faults go into a DiagBuff: bit 16 the last framed
// transfer failed, bit 21 the chip was not found.
#pragma once
#include <cstdint>

#include "modules/apal/diagbuff.h"

#define VRG720_SPI_DEVICE 0x00000101u
#define VRG720_CHIP_ID 0xD1
#define VRG720_FAULT_SPI 0x00010000u
#define VRG720_FAULT_DETECT 0x00200000u
#define VRG720_REG_FIFO_DATA 0x24

#define VRG720_OK 0
#define VRG720_E_NULL_PTR (-1)
#define VRG720_E_COM_FAIL (-2)
#define VRG720_E_DEV_NOT_FOUND (-3)
#define VRG720_E_OUT_OF_RANGE (-4)
#define VRG720_E_INVALID_INPUT (-5)
#define VRG720_E_ACCEL_ODR_BW_INVALID (-6)
#define VRG720_E_GYRO_ODR_BW_INVALID (-7)
#define VRG720_E_LWP_PRE_FLTR_INT_INVALID (-8)
#define VRG720_E_LWP_PRE_FLTR_INVALID (-9)
#define VRG720_E_READ_WRITE_LENGTH_INVALID (-12)
#define VRG720_E_INVALID_CONFIG (-13)

typedef int8_t (*vrg720_com_fptr_t)(uint8_t devAddr, uint8_t reg, uint8_t* data, uint16_t len);
typedef void (*vrg720_delay_fptr_t)(uint32_t ms);

struct vrg720_cfg {
  uint8_t power, odr, range, bw;
};
struct vrg720_sensor_data {
  int16_t x, y, z;
  uint32_t sensortime;
};
struct vrg720_dev {
  uint8_t chip_id;
  uint8_t id;
  uint8_t interface;  // 1 = SPI
  int8_t any_sig_sel;
  vrg720_cfg accel_cfg, prev_accel_cfg;
  vrg720_cfg gyro_cfg, prev_gyro_cfg;
  void* fifo;
  vrg720_com_fptr_t read;
  vrg720_com_fptr_t write;
  vrg720_delay_fptr_t delay_ms;
  // Auxiliary interface: bit 0 enabled, bit 1 manual mode, bits 2..3 read-burst code
  // (1, 2, 6, 8 bytes), bits 4..7 output data rate code; the sensor's 7-bit address.
  uint8_t aux_cfg;
  uint8_t aux_addr;
  DiagBuff faults;
  uint8_t enable;
  uint8_t initialised;
};
extern vrg720_dev vrg720_Device;

// FIFO descriptor of the chip features.
struct vrg720_fifo_frame {
  uint8_t* data;    // buffer
  uint16_t length;  // buffer size on entry, bytes read on return
  uint8_t fifo_header_enable;
  uint8_t fifo_time_enable;
  uint8_t fifo_data_enable;  // sensors enabled in the FIFO (configuration bits 5..7)
  uint16_t accel_byte_start_idx, gyro_byte_start_idx, aux_byte_start_idx;
  uint8_t skipped_frame_count;
  uint32_t sensor_time;
};
// Offset compensation settings: targets of the accelerometer axes for the fast offset
// calibration (2 bits each), gyroscope calibration on, and the two offset enables.
struct vrg720_foc_conf {
  uint8_t foc_acc_x, foc_acc_y, foc_acc_z;
  uint8_t foc_gyr_en;
  uint8_t acc_off_en, gyro_off_en;
};

// Interrupt settings: channel 0 none, 1 INT1, 2 INT2, 3 both; type 0..13 (see
// vrg720_set_int_config); pin bits 0 output enable, 1 output mode, 2 output level,
// 3 edge trigger, 4 input enable, 5..8 latch duration. The type's parameters: the word
// p (bytes b0 = low, b1 = high), the byte b2 after it, a second word p2, and the FIFO
// interrupt flags.
struct vrg720_int_settg {
  uint8_t channel;
  uint32_t type;
  uint16_t pin;
  uint16_t p;
  uint8_t b2;
  uint16_t p2;
  uint8_t fifo_full;
  uint8_t fifo_wm;
};
struct vrg720_offsets {
  int8_t off_acc_x, off_acc_y, off_acc_z;
  int16_t off_gyro_x, off_gyro_y, off_gyro_z;  // 10 bits used
};

// Glue.
uint8_t vrg720_initialize(uint8_t enable);
uint8_t vrg720_GetAccelGyro(float* ax, float* ay, float* az, float* gx, float* gy, float* gz);
uint32_t vrg720_getComFaults(void);
uint8_t vrg720_getHWId(void);
int8_t vrg720_spi_read(uint8_t devAddr, uint8_t reg, uint8_t* data, uint16_t len);
int8_t vrg720_spi_write(uint8_t devAddr, uint8_t reg, uint8_t* data, uint16_t len);
void vrg720_delay_ms(uint32_t ms);

// Register interface.
int8_t vrg720_get_regs(uint8_t reg, uint8_t* data, uint16_t len, const vrg720_dev* dev);
int8_t vrg720_set_regs(uint8_t reg, uint8_t* data, uint16_t len, const vrg720_dev* dev);
int8_t vrg720_init(vrg720_dev* dev);
int8_t vrg720_soft_reset(vrg720_dev* dev);
int8_t vrg720_set_sens_conf(vrg720_dev* dev);
int8_t vrg720_set_power_mode(vrg720_dev* dev);
int8_t vrg720_get_sens_conf(vrg720_dev* dev);
int8_t vrg720_get_power_mode(uint8_t* accelPower, uint8_t* gyroPower, const vrg720_dev* dev);
int8_t vrg720_get_sensor_data(uint8_t select, vrg720_sensor_data* accel, vrg720_sensor_data* gyro,
                              const vrg720_dev* dev);

// Chip features without a user in the process: step counter, FIFO, offsets, NVM,
// interrupt status and the self test.
int8_t vrg720_set_step_counter(uint8_t enable, const vrg720_dev* dev);
int8_t vrg720_read_step_counter(uint16_t* count, const vrg720_dev* dev);
int8_t vrg720_get_fifo_data(const vrg720_dev* dev);
int8_t vrg720_set_fifo_flush(const vrg720_dev* dev);
int8_t vrg720_set_fifo_config(uint8_t config, uint8_t enable, const vrg720_dev* dev);
int8_t vrg720_set_fifo_down(uint8_t value, const vrg720_dev* dev);
int8_t vrg720_set_fifo_wm(uint8_t value, const vrg720_dev* dev);
int8_t vrg720_get_offsets(vrg720_offsets* off, const vrg720_dev* dev);
int8_t vrg720_update_nvm(const vrg720_dev* dev);
int8_t vrg720_get_int_status(uint8_t select, uint8_t* out, const vrg720_dev* dev);
int8_t vrg720_perform_self_test(uint8_t select, vrg720_dev* dev);
int8_t vrg720_set_int_config(const vrg720_int_settg* settings, vrg720_dev* dev);
int8_t vrg720_set_offsets(const vrg720_foc_conf* conf, const vrg720_offsets* off, const vrg720_dev* dev);
int8_t vrg720_start_foc(const vrg720_foc_conf* conf, vrg720_offsets* off, const vrg720_dev* dev);
int8_t vrg720_aux_init(const vrg720_dev* dev);
int8_t vrg720_aux_read(uint8_t reg, uint8_t* data, uint16_t len, const vrg720_dev* dev);
int8_t vrg720_aux_write(uint8_t reg, const uint8_t* data, uint16_t len, const vrg720_dev* dev);
int8_t vrg720_config_aux_mode(const vrg720_dev* dev);
int8_t vrg720_set_aux_auto_mode(const uint8_t* reg, vrg720_dev* dev);
int8_t vrg720_read_aux_data_auto_mode(uint8_t* data, const vrg720_dev* dev);
struct vrg720_aux_fifo_data {
  uint8_t data[8];
};
// Frames of the FIFO buffer read by vrg720_get_fifo_data: each call goes on from where
// the previous one of the same sensor stopped; *count is the number of records wanted
// on entry and found on return.
int8_t vrg720_extract_accel(vrg720_sensor_data* out, uint8_t* count, const vrg720_dev* dev);
int8_t vrg720_extract_gyro(vrg720_sensor_data* out, uint8_t* count, const vrg720_dev* dev);
int8_t vrg720_extract_aux(vrg720_aux_fifo_data* out, uint8_t* count, const vrg720_dev* dev);
