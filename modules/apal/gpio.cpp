// Board digital I/O on the processor's GPIO block, and the board's pin equipment.
#include "modules/apal/gpio.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "modules/rtp/appman.h"
#include "modules/syslog/syslog.h"
#include "platform/board/xgpiops.h"
#include "platform/rtos/rtos.h"

// Turns channel numbers into reads and writes of processor pins through one driver instance that
// the channel calls share. gpio_ini has to succeed first: it allocates the configuration record,
// then the instance, and sets pin directions and start levels. From then on digital_ioIn and
// digital_ioOut check the channel, look up its pin in a table and hand it to the pin driver
// together with g_instance. The LED and Exp calls are thin layers over these two. A serial echo
// task, a name suffix chosen by app_pid and the constant answers about the board's equipment do
// not touch the pins.
#define GPIO_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)

namespace {

XGpioPs_Config* g_config = nullptr;
XGpioPs* g_instance = nullptr;

const int kInPin[9] = {74, 75, 75, 18, 76, 89, 90, 91, 92};
// Output channels to pins; -1 for channel 1, which does not exist.
const int kOutPin[18] = {57, -1, 25, 9, 56, 61, 54, 66, 62, 63, 64, 65, 68, 69, 70, 71, 9, 79};

struct startPin_t {
  uint32_t pin;
  uint32_t value;
};
const startPin_t kStartOutputs[] = {{66, 1}, {61, 0}, {57, 1}, {25, 0}, {9, 0},  {56, 0}, {62, 0},
                                    {63, 0}, {64, 0}, {65, 0}, {68, 0}, {69, 0}, {70, 0}, {71, 0}};
const uint32_t kStartInputs[] = {89, 90, 91, 92};

// Allocation that the tests can make fail: "gpio.alloc" or the platform's "rtos.alloc".
void* gpioAlloc(size_t n) {
  if (rtosFailPoint("gpio.alloc") || rtosFailPoint("rtos.alloc")) return nullptr;
  return calloc(1, n);
}

}  // namespace

// While g_config is set, a further call logs and returns null instead of replacing the record, so
// pointers already handed out stay valid. The file keeps ownership; callers must not free the
// result.
XGpioPs_Config* gpioConfig_ini(uint16_t deviceId, uint32_t baseAddr) {
  if (g_config != nullptr) {
    syslogx(GPIO_ERR, "gpioConfig_ini: gpioConfigPtr already exists");
    return nullptr;
  }
  XGpioPs_Config* c = static_cast<XGpioPs_Config*>(gpioAlloc(sizeof(XGpioPs_Config)));
  if (c == nullptr) {
    syslogx(GPIO_ERR, "gpioConfig_ini: malloc of gpio config failed");
    return nullptr;
  }
  c->DeviceId = deviceId;
  c->BaseAddr = baseAddr;
  g_config = c;
  return c;
}

XGpioPs_Config* gpioConfigPtr_Get(void) {
  if (g_config == nullptr) SYSLOGX_FLOOD(GPIO_ERR, "gpioConfigPtr_Get: invalid config ptr");
  return g_config;
}

XGpioPs* gpioInstancePtr_Get(void) {
  if (g_instance == nullptr) SYSLOGX_FLOOD(GPIO_ERR, "gpioInstancePtr_Get: invalid instance ptr");
  return g_instance;
}

// A second call returns 0, because gpioConfig_ini refuses while a configuration exists.
uint8_t gpio_ini(void) {
  XGpioPs_Config* c = gpioConfig_ini(1, 0xE000A000u);
  if (c == nullptr) return 0;
  XGpioPs* inst = static_cast<XGpioPs*>(gpioAlloc(sizeof(XGpioPs)));
  if (inst == nullptr) {
    SYSLOGX_FLOOD(GPIO_ERR, "gpio_ini: instance ptr invalid");
    return 0;
  }
  XGpioPs_CfgInitialize(inst, c, c->BaseAddr);
  // Stored only after the driver has filled it in, so gpioInstancePtr_Get does not hand out a
  // half-made record.
  g_instance = inst;
  for (const startPin_t& p : kStartOutputs) {
    XGpioPs_SetDirectionPin(inst, p.pin, 1);
    // The level is written before the output is enabled, so the pin starts at its table value: 1
    // for pin 66, 0 for pin 61.
    XGpioPs_WritePin(inst, p.pin, p.value);
    XGpioPs_SetOutputEnablePin(inst, p.pin, 1);
  }
  for (uint32_t pin : kStartInputs) XGpioPs_SetDirectionPin(inst, pin, 0);
  return 1;
}

uint8_t digital_ioIn(dioInChannel_t channel) {
  // The channel is unsigned, so this single test bounds the index into kInPin.
  if (channel > 8) {
    SYSLOGX_FLOOD(GPIO_ERR, "digital_ioIn(): call to unknown channel");
    return 0;
  }
  return (uint8_t)(XGpioPs_ReadPin(g_instance, (uint32_t)kInPin[channel]) & 1u);
}

void digital_ioOut(dioOutChannel_t channel, uint8_t value) {
  // The range test must stay first, since it guards the table lookup beside it. Channel 1 is in
  // range but holds -1 and is refused before the cast to unsigned.
  if (channel > 17 || kOutPin[channel] < 0) {
    SYSLOGX_FLOOD(GPIO_ERR, "digital_ioOut(): call to unknown channel %d", (int)channel);
    return;
  }
  uint32_t v = value ? 1u : 0u;
  if (channel == 17) v ^= 1u;  // this output is wired inverted
  XGpioPs_WritePin(g_instance, (uint32_t)kOutPin[channel], v);
}

// A mode other than 0 leaves the LEDs as they are. led2 goes to channel 3, whose pin 9 also
// belongs to channel 16, so the later write of the two wins.
void digital_ledOut(uint8_t mode, uint8_t led1, uint8_t led2, uint8_t led3) {
  if (mode != 0) return;
  digital_ioOut(2, led1);
  digital_ioOut(3, led2);
  digital_ioOut(4, led3);
}

uint8_t digital_ioInExp(dioInChannel_t channel) { return digital_ioIn(channel); }
void digital_ioOutExp(dioOutChannel_t channel, uint8_t value) { digital_ioOut(channel, value); }

const char* discover_location(void) {
  static const char* const kSuffix[8] = {"_FL", "_FR", "_RL", "_RR", "_F", "_R", "_C", "_GB"};
  // The test keeps the index within 0..7: app_pid 40 gives "_FL", 47 gives "_GB".
  if (app_pid >= 40 && app_pid <= 47) return kSuffix[app_pid - 40];
  return "";
}

void rs232_loopback(void) {}

// Returns only when the line cannot be opened; otherwise it echoes nonzero bytes for as long as
// the task lives.
int rs232_loopback_task(uint32_t line) {
  char name[32];
  snprintf(name, sizeof name, "%s%d", "/tyCo/", (int)line);
  int fd = rtosOpen(name, O_RDWR);
  if (fd < 0) {
    syslogx(SYSLOG_LOCAL3 | SYSLOG_ERR, "Failed to open '%s' for ftest.", name);
    return -1;
  }
  syslogx(SYSLOG_LOCAL3 | SYSLOG_INFO, "Opened '%s' for ftest.", name);
  struct termios t;
  if (tcgetattr(fd, &t) == 0) {
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
  }
  for (;;) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n == 1 && c != 0) {
      SYSLOGX_FLOOD(SYSLOG_LOCAL3 | SYSLOG_DEBUG, "ftest '%s' got char: %c", name, c);
      if (write(fd, &c, 1) != 1) taskDelay(1);
      tcflush(fd, TCIOFLUSH);
    } else {
      // Reached for a zero byte as well as for a read without data; the pause of one tick keeps
      // the loop from spinning.
      taskDelay(1);
    }
  }
}

void pinConfig_init(void) {}
uint8_t pinConfig_getAnaEnabled(uint16_t) { return 1; }
uint8_t pinConfig_getRevEnabled(uint16_t) { return 1; }
uint8_t pinConfig_getLaptrigEnabled(void) { return 1; }
uint8_t pinConfig_getCAN2Enabled(void) { return 1; }
uint8_t pinConfig_getCANmaxIntf(void) { return 2; }
uint8_t pinConfig_getRS232GPSEnabled(void) { return 1; }
uint8_t pinConfig_getRS232TeleEnabled(void) { return 1; }
uint8_t pinConfig_getRS232Enabled(void) { return 1; }
uint8_t pinConfig_getGpsDevice(void) { return 1; }

// Clearing g_config is what lets gpio_ini pass its check again. Pointers taken earlier from the
// getters are invalid afterwards.
void gpio_resetForTest(void) {
  free(g_config);
  free(g_instance);
  g_config = nullptr;
  g_instance = nullptr;
}
