// Small kernel services without an interface word: 2694 drive availability, 2695
// interrupt connection, 2700 EPK forwarding, 2703 current system-log file name, 2704
// setting report, 2705 network interface command and 2706 route command.
//
// Drives are "mounted" as the volume layer's drive states say. The network commands
// are only recorded: the simulated kernel never runs anything on the host, whatever
// text arrives. An interrupt connection remembers the queue name; the board models
// deliver an interrupt with kernelPostInterrupt, which opens that queue by name.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/kernel/kernel_internal.h"
#include "platform/rtos/rtos.h"

namespace {

std::mutex g_mutex;

// ------------------------------------------------------------ EPK, settings
constexpr size_t EPK_MAX = 256;
char g_epk[EPK_MAX];
uint32_t g_setting, g_settingValue;
int g_settingReports;

// ------------------------------------------------------------ network commands
constexpr int NET_KEEP = 64;
constexpr size_t NET_LEN = 256;
struct NetCommand {
  int call;
  char text[NET_LEN];
};
NetCommand g_net[NET_KEEP];
int g_netTotal;

// ------------------------------------------------------------ interrupts
constexpr int IRQ_MAX = 32;
constexpr int IRQ_NUMBER_MAX = 1023;
constexpr size_t QNAME_LEN = 256;
struct IrqConnection {
  bool used;
  int irq;
  char queue[QNAME_LEN];
  uint32_t ack[4];
  MSG_Q_ID q;
};
IrqConnection g_irq[IRQ_MAX];

IrqConnection* findIrq(int irq) {
  for (IrqConnection& c : g_irq)
    if (c.used && c.irq == irq) return &c;
  return nullptr;
}

// ------------------------------------------------------------ handlers

// a0 drive name ("cfg:"), a1 drive-call argument, a2 state word pointer or 0.
long driveAvailable(const kword_t a[8]) {
  char name[16];
  if (!kernelCopyText(name, sizeof(name), reinterpret_cast<const char*>(a[0]))) return kernelFail(EINVAL);
  // The drive states of the volume layer (settings drive.<name>.*, changed by wox-drive);
  // any other drive is never mounted.
  RtosDriveState st;
  long present = rtosDriveIndex(name) >= 0 && name[strlen(name) - 1] == ':' && rtosDriveGet(name, &st) == 0 &&
                 st.present != 0;
  return present != 0 ? 1 : 0;
}

// a0 RtpIndex, a1 queue name, a2 interrupt number, a3..a6 acknowledgement words.
long interruptConnect(const kword_t a[8]) {
  char queue[QNAME_LEN];
  if (!kernelCopyText(queue, sizeof(queue), reinterpret_cast<const char*>(a[1])) || queue[0] == '\0')
    return kernelFail(EINVAL);
  if (a[2] < 0 || a[2] > IRQ_NUMBER_MAX) return kernelFail(EINVAL);
  int irq = (int)a[2];
  std::lock_guard<std::mutex> l(g_mutex);
  IrqConnection* c = findIrq(irq);
  if (c == nullptr) {
    for (IrqConnection& f : g_irq) {
      if (!f.used) {
        c = &f;
        break;
      }
    }
    if (c == nullptr) return kernelFail(ENOSPC);
  } else if (c->q != MSG_Q_ID_NULL) {
    msgQClose(c->q);
  }
  c->used = true;
  c->irq = irq;
  memcpy(c->queue, queue, sizeof(queue));
  for (int i = 0; i < 4; i++) c->ack[i] = (uint32_t)a[3 + i];
  c->q = MSG_Q_ID_NULL;
  kernelLog("interrupt %d connected to %s", irq, queue);
  return 0;
}

// a0 RtpIndex, a1 EPK text.
long forwardEPK(const kword_t a[8]) {
  char epk[EPK_MAX];
  if (!kernelCopyText(epk, sizeof(epk), reinterpret_cast<const char*>(a[1]))) return kernelFail(EINVAL);
  std::lock_guard<std::mutex> l(g_mutex);
  memcpy(g_epk, epk, sizeof(epk));
  kernelLog("EPK forwarded: %s", epk);
  return 0;
}

// a0 buffer, a1 its size: the name of the current system-log file (setting
// kernel.syslog_file). No name: ENOENT; a buffer too small for it: ERANGE.
long syslogFileName(const kword_t a[8]) {
  char* buf = reinterpret_cast<char*>(a[0]);
  size_t size = (size_t)a[1];
  if (buf == nullptr || a[1] <= 0) return kernelFail(EINVAL);
  const char* name = rtosSetting("kernel.syslog_file", "");
  size_t n = name ? strlen(name) : 0;
  if (n == 0) return kernelFail(ENOENT);
  if (n >= size) return kernelFail(ERANGE);
  memcpy(buf, name, n + 1);
  return 0;
}

// a0 RtpIndex, a1 setting number, a2 value.
long reportSetting(const kword_t a[8]) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_setting = (uint32_t)a[1];
  g_settingValue = (uint32_t)a[2];
  g_settingReports++;
  kernelLog("setting %u reported: %u", g_setting, g_settingValue);
  return 0;
}

// a0 command text. Recorded, never executed.
long netCommand(int call, const kword_t a[8]) {
  char text[NET_LEN];
  if (!kernelCopyText(text, sizeof(text), reinterpret_cast<const char*>(a[0])) || text[0] == '\0')
    return kernelFail(EINVAL);
  for (const char* p = text; *p; p++)
    if (!isprint((unsigned char)*p)) return kernelFail(EINVAL);
  std::lock_guard<std::mutex> l(g_mutex);
  NetCommand& n = g_net[g_netTotal % NET_KEEP];
  n.call = call;
  memcpy(n.text, text, sizeof(text));
  g_netTotal++;
  kernelLog("%s command: %s", call == 2705 ? "interface" : "route", text);
  return 0;
}
long ifCommand(const kword_t a[8]) { return netCommand(2705, a); }
long routeCommand(const kword_t a[8]) { return netCommand(2706, a); }

const NetCommand* netAt(int i) {
  int kept = g_netTotal < NET_KEEP ? g_netTotal : NET_KEEP;
  if (i < 0 || i >= kept) return nullptr;
  return &g_net[(g_netTotal - kept + i) % NET_KEEP];
}

}  // namespace

void kgroup_misc_register(void) {
  kernelRegister(2694, driveAvailable);
  kernelRegister(2695, interruptConnect);
  kernelRegister(2700, forwardEPK);
  kernelRegister(2703, syslogFileName);
  kernelRegister(2704, reportSetting);
  kernelRegister(2705, ifCommand);
  kernelRegister(2706, routeCommand);
}

void kernelMiscReset(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  g_epk[0] = '\0';
  g_setting = g_settingValue = 0;
  g_settingReports = 0;
  g_netTotal = 0;
  for (IrqConnection& c : g_irq) {
    if (c.used && c.q != MSG_Q_ID_NULL) msgQClose(c.q);
    c = IrqConnection{};
  }
}

const char* kernelForwardedEPK(void) {
  thread_local char copy[EPK_MAX];
  std::lock_guard<std::mutex> l(g_mutex);
  memcpy(copy, g_epk, sizeof(copy));
  return copy;
}

int kernelReportedSetting(uint32_t* setting, uint32_t* value) {
  std::lock_guard<std::mutex> l(g_mutex);
  if (setting) *setting = g_setting;
  if (value) *value = g_settingValue;
  return g_settingReports;
}

int kernelNetCommandCount(void) {
  std::lock_guard<std::mutex> l(g_mutex);
  return g_netTotal;
}

const char* kernelNetCommand(int i) {
  thread_local char copy[NET_LEN];
  std::lock_guard<std::mutex> l(g_mutex);
  const NetCommand* n = netAt(i);
  if (n == nullptr) return nullptr;
  memcpy(copy, n->text, sizeof(copy));
  return copy;
}

int kernelNetCommandCall(int i) {
  std::lock_guard<std::mutex> l(g_mutex);
  const NetCommand* n = netAt(i);
  return n ? n->call : 0;
}

int kernelPostInterrupt(int irq, uint32_t word) {
  std::lock_guard<std::mutex> l(g_mutex);
  IrqConnection* c = findIrq(irq);
  if (c == nullptr) return -1;
  for (int attempt = 0; attempt < 2; attempt++) {
    if (c->q == MSG_Q_ID_NULL) {
      c->q = msgQOpen(c->queue, 0, 0, 0, 0, nullptr);
      if (c->q == MSG_Q_ID_NULL) return -1;
    }
    if (msgQSend(c->q, reinterpret_cast<const char*>(&word), sizeof(word), NO_WAIT, MSG_PRI_NORMAL) == OK)
      return 0;
    if (errno != S_objLib_OBJ_ID_ERROR && errno != S_objLib_OBJ_DELETED) return -1;
    // The receiver made its queue again: open the new one.
    msgQClose(c->q);
    c->q = MSG_Q_ID_NULL;
  }
  return -1;
}

const char* kernelInterruptQueue(int irq) {
  thread_local char copy[QNAME_LEN];
  std::lock_guard<std::mutex> l(g_mutex);
  IrqConnection* c = findIrq(irq);
  if (c == nullptr) return nullptr;
  memcpy(copy, c->queue, sizeof(copy));
  return copy;
}

bool kernelInterruptAck(int irq, uint32_t out[4]) {
  std::lock_guard<std::mutex> l(g_mutex);
  IrqConnection* c = findIrq(irq);
  if (c == nullptr) return false;
  for (int i = 0; i < 4; i++) out[i] = c->ack[i];
  return true;
}
