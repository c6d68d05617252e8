// Device record client and 1-Wire ROM id.
//
// The device record (MAC address, life time, maximum temperatures, part and serial
// number, revision data, crash and brick counters) is kept by the kernel-side
// application manager. Every item is read or written by one system call of the
// device-record group with the item's function index:
//   3648 compatibility check, 3649 service control, 3650 read item, 3651 write item,
// each with RtpIndex, the group's interface word, the function index, an output
// pointer, the number of input words and the input array. The single input of an item
// call points to the caller's buffer, which must hold the item's width (MAC 6 bytes,
// life time u32 seconds, temperatures f32 degC, part and serial number 16-byte texts,
// revision id u32, revision dates 2 x u32, crash counter u32).
// The 8-byte ROM id of the 1-Wire chip comes from system call 2698.
#pragma once

#include <cstdint>

#define NVRAMST_SYSCALL_COMPAT 3648
#define NVRAMST_SYSCALL_CONTROL 3649
#define NVRAMST_SYSCALL_READ 3650
#define NVRAMST_SYSCALL_WRITE 3651
#define ONEWIRE_SYSCALL_ROMID 2698

// 1 when the kernel knows the group's interface word, else 0 (logged).
int nvramst_init(void);
void nvramst_shutdown(void);
// Status byte of the service, 0 when the call fails.
uint8_t nvramst_iniOk(void);
int nvramst_enableWrites(void);
int nvramst_disableWrites(void);

// Item readers and writers: 0 on success, -1 on failure (the buffer is then as the
// kernel left it).
int nvramst_get_mac(uint8_t* buf);
int nvramst_set_mac(const uint8_t* buf);
int nvramst_get_lifeTime(uint32_t* buf);
int nvramst_set_lifeTime(const uint32_t* buf);
int nvramst_get_maxTECU(float* buf);
int nvramst_set_maxTECU(const float* buf);
int nvramst_get_partNumber(uint8_t* buf);
int nvramst_set_partNumber(const uint8_t* buf);
int nvramst_get_serialNumber(uint8_t* buf);
int nvramst_set_serialNumber(const uint8_t* buf);
int nvramst_get_revisionID(uint32_t* buf);
int nvramst_set_revisionID(const uint32_t* buf);
int nvramst_get_revDates(uint32_t* buf);  // two words
int nvramst_set_revDates(const uint32_t* buf);
int nvramst_get_crashCounter(uint32_t* buf);
int nvramst_set_crashCounter(const uint32_t* buf);
int nvramst_get_maxTDisp(float* buf);
int nvramst_set_maxTDisp(const float* buf);
// Brick counters: the counter number is the input word; the read returns the counter's
// byte, or 0 when the call fails.
uint8_t nvramst_get_brickCounter(uint32_t counter);
int nvramst_set_brickCounter(uint32_t counter, uint8_t value);

// Reads the 8-byte 1-Wire ROM id; on failure logs "Reading OWID failed" and zeroes it.
void ow_readRomID(uint8_t buffer[8]);
int onewire_init(void);  // 1: nothing to initialise
