// Application-manager client: the process index, the parameter block AppParam read
// once at start, the EPK forwarding, symbol look-up, interrupt connection and the
// process watchdog, all through the kernel's numbered system calls.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct AppParam_t {
  uint8_t pid;
  uint8_t coreAffinity;
  uint8_t reserved[2];
  uint32_t baseBootCounter;
  uint32_t ipv4Addr;  // most significant byte is the first dotted number
  uint32_t ipv4Mask;
  uint16_t xcpPort;
  uint16_t bc2PortOffset;
  uint8_t ccpEnable;
  char homeDir[128];
  char nvRamDir[129];
  uint8_t nodeIds[2];  // start of the node-id list
};
#pragma pack(pop)
static_assert(sizeof(AppParam_t) == 280, "parameter block is 280 bytes");
static_assert(offsetof(AppParam_t, homeDir) == 21 && offsetof(AppParam_t, nvRamDir) == 149 &&
                  offsetof(AppParam_t, nodeIds) == 278,
              "parameter block layout");

extern AppParam_t AppParam;
extern uint32_t RtpIndex;
extern uint16_t app_pid;

int RtpManUsr_setIndex(uint32_t index);
uint32_t RtpManUsr_getIndex(void);

int AppMan_init(void);
uint8_t AppMan_getPID(void);
uint8_t AppMan_getCoreAffinity(void);
uint32_t AppMan_getBaseBootCounter(void);
uint32_t AppMan_getIPv4Addr(void);
uint32_t AppMan_getIPv4Mask(void);
uint16_t AppMan_getXCPPort(void);
uint16_t AppMan_getBC2PortOffset(void);
uint8_t AppMan_getCCPEnable(void);
const char* AppMan_getHomeDir(void);
const char* AppMan_getNvRAMDir(void);
void AppMan_DisplayParameters(void);
uint32_t AppMan_getSymbolTableValue(const char* name);

int RtpMan_ForwardEPK(void);
int RtpMan_InformSetting2Kernel(uint32_t setting, uint32_t value);
long RtpManUsrIntr_Connect(uint32_t irq, const char* queueName, uint32_t ack0, uint32_t ack1,
                           uint32_t ack2, uint32_t ack3);

int wdogapp_Init(void);
long wdogapp_Feed(uint32_t* pattern);
long wdogapp_Starve(uint32_t* pattern);
long wdogapp_EnterShutDown(uint32_t* pattern);
void wdog_test_trigger(void);

// Service call of the manager group: RtpIndex, interface word, function, output,
// inputs; the result of the system call.
long appman_call(int num, uint32_t func, uint32_t* out, uint32_t nIn, const intptr_t* in);
