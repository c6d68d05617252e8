// Camera control link: GVCP commands with acknowledge, one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modules/meas/seram.h"
#include "modules/syslog/syslog.h"
#include "modules/warning/camera/camera.h"
#include "modules/warning/camera/camera_internal.h"
#include "platform/rtos/rtos.h"

// Carries one GVCP command at a time over a UDP socket and turns the matching acknowledge into a
// result for the caller. The register and memory calls build a packet on their stack and pass it
// to gvcp_net_send, which numbers it, registers what answer it expects, sends it and waits, with
// repeats. Whoever reads the socket, the receive task or the waiting sender, hands datagrams to
// gvcp_net_handleDatagram, which compares them with the registered request, copies the answer and
// wakes the sender. Apart from the test transport, gvcp_net_ini has to succeed before commands are
// accepted.
#define NET_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define NET_CRIT (SYSLOG_LOCAL2 | SYSLOG_CRIT)
#define NET_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)

namespace {

// Stays -1 without a bound socket. poll ignores a negative descriptor, so a wait then simply runs
// to its time-out.
int sock = -1;
sockaddr_in localAddr{};
sockaddr_in remoteAddr{};
bool adopted = false;  // remoteAddr names a camera, not the discovery address
// Changed under sendMutex while commands run. It skips 0, since a pending id of 0 means that
// nothing is awaited.
uint16_t reqId = 1;
// Locks nest in the order sendMutex, readMutex, rxMutex; taking them the other way round could
// deadlock the sender and the receive task.
SEM_ID sendMutex = SEM_ID_NULL;
SEM_ID rxMutex = SEM_ID_NULL;
// Given once per matched acknowledge, after the answer has been copied, so a sender that takes it
// finds the buffer complete.
SEM_ID rxAck = SEM_ID_NULL;
// While a sender waits for its acknowledge it reads the socket itself (the acknowledge
// then reaches it with one wake-up, not through the receive task and a second one); the
// receive task reads only while no sender owns the socket (both under readMutex) and
// waits for rxResume meanwhile.
SEM_ID readMutex = SEM_ID_NULL;
SEM_ID rxResume = SEM_ID_NULL;
bool senderOwns = false;
bool iniOk = false;
TASK_ID rxTask = TASK_ID_NULL;
void (*timeoutHook)(void) = nullptr;
// Test seam: the wire of the commands when set (see gvcp_net_setTransportForTest).
gvcp_transport_fn transportHook = nullptr;

// The one request being waited for, guarded by rxMutex. The answer pointer is borrowed from the
// sender's caller, so that buffer has to live as long as the registration does.
struct Pending {
  uint16_t reqId;
  uint16_t ack;
  uint8_t* answer;
  size_t cap;
  uint64_t timeMs;
} pending{};
// Kept apart from pending.timeMs, which is also overwritten when a request is cleared; the log of
// a stray acknowledge needs the time of the last real command.
uint64_t lastRegistrationMs = 0;
// The adopted camera's address as the receive task checks it (network order; 0 = none).
uint32_t adoptedIp = 0;

uint64_t nowMs() { return rtosMonotonicNs() / 1000000u; }

// payloadLen counts the bytes after the 8-byte header. gvcp_net_send derives the datagram size
// from this field, so it has to agree with what the builder writes.
void header(uint8_t* buf, uint16_t cmd, uint16_t payloadLen) {
  buf[0] = 0x42;
  buf[1] = 0x01;
  gvcp_put16(buf + 2, cmd);
  gvcp_put16(buf + 4, payloadLen);
  gvcp_put16(buf + 6, 0);  // the request id is filled in when sent
}

// Gives the address in network order. Text that inet_pton refuses, such as a host name, is
// reported and replaced by dflt, which must itself be a valid dotted address.
uint32_t settingAddr(const char* key, const char* text, const char* dflt) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) {
    rtosSettingRefused("camera", key, text, "a dotted IPv4 address", "the default is used");
    inet_pton(AF_INET, dflt, &a);
  }
  return a.s_addr;
}

void countUnexpected(const char* why) {
  uint32_t n = camSignalAdd(&seramSignalPage.gvcp_net_unexpected, 1);
  if (why == nullptr) {
    SYSLOGX_FLOOD(NET_DEBUG, "gvcp_net_RX_task(): unexpected packet %i (incorrect ACK)", (int)n);
  } else {
    SYSLOGX_FLOOD(NET_DEBUG, "gvcp_net_RX_task(): unexpected packet %i (%s)", (int)n, why);
  }
}

// Takes one datagram off the socket, if one is there, and handles it: 1 when it took
// one, 0 when there was none, -1 on a reception error.
int receiveOne(void) {
  uint8_t buf[GVCP_RX_MAX];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // MSG_DONTWAIT matters because the datagram that poll announced may already have been taken by
  // the other reader; a blocking call would then hang the receive task with readMutex held. A
  // datagram longer than the buffer is cut to 2048 bytes.
  ssize_t n = recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT, (sockaddr*)&from, &fromLen);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  gvcp_net_handleDatagram(buf, (size_t)n, from.sin_addr.s_addr, ntohs(from.sin_port));
  return 1;
}

// The sender takes the socket from the receive task (before it sends) or gives it back.
void ownSocket(bool own) {
  // Taking readMutex waits until a read in progress in the receive task is finished, so the two
  // never read at once across the hand-over.
  semTake(readMutex, WAIT_FOREVER);
  senderOwns = own;
  semGive(readMutex);
  // Given only after senderOwns is cleared; in the other order the receive task could wake, still
  // see the socket as owned and go back to sleep with no further wake-up for this command.
  if (!own) semGive(rxResume);
}

// Waits up to ms for the acknowledge of the pending request, reading the socket (the
// sender owns it).
bool waitAck(int ms) {
  // The deadline is fixed once, so unrelated datagrams cannot stretch the wait: with 250 ms from
  // 1000, one handled at 1100 leaves a poll of 150 ms.
  uint64_t deadline = nowMs() + (uint64_t)ms;
  for (;;) {
    // Tested before the deadline, so an acknowledge handled by the last receiveOne still counts.
    // It also catches one that a test transport delivered before the send returned, without any
    // poll.
    if (semTake(rxAck, NO_WAIT) == OK) return true;
    uint64_t now = nowMs();
    if (now >= deadline) return false;
    pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, (int)(deadline - now)) > 0) receiveOne();
  }
}

int rxTaskEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  for (;;) {
    // Polls without a lock so that a sender can claim the socket at any time; ownership is
    // therefore checked again under readMutex before reading.
    pollfd p = {sock, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      SYSLOGX_FLOOD(NET_ERR, "gvcp_net_RX_task(): internal reception error (%s)", strerror(errno));
      return 0;
    }
    semTake(readMutex, WAIT_FOREVER);
    if (senderOwns) {
      semGive(readMutex);
      // A give left over from an earlier command may let this return at once. That costs one extra
      // pass: the loop checks senderOwns again and then blocks.
      semTake(rxResume, WAIT_FOREVER);  // the sender reads until it gives the socket back
      continue;
    }
    int r = receiveOne();
    semGive(readMutex);
    if (r < 0) {
      SYSLOGX_FLOOD(NET_ERR, "gvcp_net_RX_task(): internal reception error (%s)", strerror(errno));
      return 0;
    }
  }
}

// Registers (or clears) the pending request; the caller holds the receive mutex.
void setPendingLocked(uint16_t id, uint16_t ack, uint8_t* answer, size_t cap) {
  pending.reqId = id;
  pending.ack = ack;
  pending.answer = answer;
  pending.cap = cap;
  pending.timeMs = nowMs();
  // Clearing passes id 0 and leaves the time of the last real command untouched.
  if (id != 0) lastRegistrationMs = pending.timeMs;
}

}  // namespace

// The addition is atomic because the sender and the receive task may count at the same time.
// Relaxed order is enough, as the counter publishes no other data.
uint32_t camSignalAdd(uint32_t* field, uint32_t n) {
  return __atomic_add_fetch(field, n, __ATOMIC_RELAXED);
}

uint32_t gvcp_net_linkAddress(void) {
  return settingAddr("camera.link_address", rtosSetting("camera.link_address", "169.254.0.1"), "169.254.0.1");
}
uint32_t gvcp_net_linkNetmask(void) {
  return settingAddr("camera.link_netmask", rtosSetting("camera.link_netmask", "255.255.0.0"), "255.255.0.0");
}
uint32_t gvcp_net_discoveryAddress(void) {
  return settingAddr("camera.discovery_address", rtosSetting("camera.discovery_address", "255.255.255.255"),
                     "255.255.255.255");
}

int gvcp_build_discovery(uint8_t* buf) {
  header(buf, GVCP_DISCOVERY_CMD, 0);
  return 8;
}
int gvcp_build_readreg(uint8_t* buf, uint32_t address) {
  header(buf, GVCP_READREG_CMD, 4);
  gvcp_put32(buf + 8, address);
  return 12;
}
int gvcp_build_writereg(uint8_t* buf, uint32_t address, uint32_t value) {
  header(buf, GVCP_WRITEREG_CMD, 8);
  gvcp_put32(buf + 8, address);
  gvcp_put32(buf + 12, value);
  return 16;
}
// Address and count are both rounded down to multiples of 4: address 0x0D06 with count 15 asks for
// 12 bytes from 0x0D04. The buffer needs 16 bytes.
int gvcp_build_readmem(uint8_t* buf, uint32_t address, uint16_t count) {
  header(buf, GVCP_READMEM_CMD, 8);
  gvcp_put32(buf + 8, address & ~3u);
  gvcp_put16(buf + 12, 0);
  gvcp_put16(buf + 14, (uint16_t)(count & ~3u));
  return 16;
}
// Only the address is rounded down; the length goes out as given. The buffer needs 12 + length
// bytes, and data is not touched when length is 0.
int gvcp_build_writemem(uint8_t* buf, uint32_t address, const uint8_t* data, uint16_t length) {
  header(buf, GVCP_WRITEMEM_CMD, (uint16_t)(4 + length));
  gvcp_put32(buf + 8, address & ~3u);
  if (length > 0) memcpy(buf + 12, data, length);
  return 12 + length;
}

int gvcp_net_ini(void) {
  reqId = 1;
  sendMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (sendMutex == SEM_ID_NULL) {
    syslogx(NET_ERR, "gvcp_net_ini(): failed to create send mutex; abort initialisation");
    return 0;
  }
  rxMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (rxMutex == SEM_ID_NULL) {
    syslogx(NET_ERR, "gvcp_net_ini(): failed to create RX mutex; abort initialisation");
    return 0;
  }
  // Created empty, so the first wait cannot succeed before an acknowledge has come in.
  rxAck = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  if (rxAck == SEM_ID_NULL) {
    syslogx(NET_ERR, "gvcp_net_ini(): failed to create RX ACK mutex; abort initialisation");
    return 0;
  }
  readMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  rxResume = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  if (readMutex == SEM_ID_NULL || rxResume == SEM_ID_NULL) {
    syslogx(NET_ERR, "gvcp_net_ini(): failed to create the socket's reader semaphores; abort initialisation");
    return 0;
  }
  localAddr = sockaddr_in{};
  localAddr.sin_family = AF_INET;
  localAddr.sin_port = htons(GVCP_PORT);
  localAddr.sin_addr.s_addr = gvcp_net_linkAddress();
  remoteAddr = sockaddr_in{};
  remoteAddr.sin_family = AF_INET;
  remoteAddr.sin_port = htons(GVCP_PORT);
  remoteAddr.sin_addr.s_addr = gvcp_net_discoveryAddress();
  adopted = false;
  __atomic_store_n(&adoptedIp, 0u, __ATOMIC_RELAXED);

  sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    syslogx(NET_CRIT, "gvcp_net_ini(): failed to create socket (%s)", strerror(errno));
    return 0;
  }
  // No port sharing: another process of the same user could take acknowledges. The
  // limited broadcast of the discovery needs SO_BROADCAST.
  int one = 1;
  // A failure here is only logged, because commands to a single camera address do not need the
  // broadcast option.
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    syslogx(NET_ERR, "gvcp_net_ini(): failed to set BROADCAST option (%s)", strerror(errno));
  }
  if (bind(sock, (sockaddr*)&localAddr, sizeof localAddr) != 0) {
    syslogx(NET_CRIT, "gvcp_net_ini(): failed to bind socket (%s)", strerror(errno));
    close(sock);
    sock = -1;
    return 0;
  }
  // Spawned only once the semaphores exist and the socket is bound, since the task polls the
  // socket and takes readMutex straight away.
  rxTask = taskSpawn("t_GVCP_Net", 67, 0, 4096, (FUNCPTR)rxTaskEntry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  if (rxTask == TASK_ID_NULL) {
    // Without the receive task no acknowledge can ever arrive: the link stays off.
    syslogx(NET_ERR, "gvcp_net_ini(): start of t_GVCP_Net task failed!");
    return 0;
  }
  // Set last, so gvcp_net_send keeps refusing commands after a start that broke off at an earlier
  // step.
  iniOk = true;
  return 1;
}

// Takes rxMutex itself, so a caller already holding it uses setPendingLocked instead.
int gvcp_net_pending_info(uint16_t id, uint16_t ack, uint8_t* answer, size_t cap) {
  if (semTake(rxMutex, 2) != OK) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_net_pending_info(): failed to get RX mutex (%s)", rtosErrnoText(errno));
    return 0;
  }
  setPendingLocked(id, ack, answer, cap);
  // An acknowledge given after the previous command gave up must not wake this one.
  if (id != 0) semTake(rxAck, NO_WAIT);
  semGive(rxMutex);
  return 1;
}

// Runs in the receive task, in a waiting sender, or inside a test transport. It takes rxMutex,
// which is why the sender must not hold that mutex while it waits.
void gvcp_net_handleDatagram(const uint8_t* d, size_t n, uint32_t srcIp, uint16_t srcPort) {
  // Once a camera is adopted only it may answer; before, any source whose datagram
  // answers the pending request.
  uint32_t camIp = __atomic_load_n(&adoptedIp, __ATOMIC_RELAXED);
  if (camIp != 0 && (srcIp != camIp || srcPort != GVCP_PORT)) {
    countUnexpected("foreign source");
    return;
  }
  // The length test comes first so that bytes 4 and 5 are read only when a whole header is there.
  // With n = 12 a payload field of 4 passes (8 + 4 = 12) and 5 is malformed; trailing extra bytes
  // are tolerated.
  if (n < GVCP_HEADER_LEN || GVCP_HEADER_LEN + (((size_t)d[4] << 8) | d[5]) > n) {
    countUnexpected("malformed");
    return;
  }
  if (semTake(rxMutex, 2) != OK) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_net_RX_task(): failed to get RX mutex (%s); packet dropped", rtosErrnoText(errno));
    return;
  }
  uint16_t ack = (uint16_t)((d[2] << 8) | d[3]);
  uint16_t id = (uint16_t)((d[6] << 8) | d[7]);
  if (pending.reqId != 0) {
    // Both must match: the id ties the answer to this command, the code to its kind. An
    // acknowledge code is the command code plus one, so a read register command 0x0080 expects
    // 0x0081.
    if (id == pending.reqId && ack == pending.ack) {
      if (pending.answer != nullptr) {
        // An answer longer than the caller's buffer is cut to its capacity and still counts as an
        // acknowledge.
        size_t k = n < pending.cap ? n : pending.cap;
        memcpy(pending.answer, d, k);
      }
      // Cleared before the sender is woken, so a duplicate of the same acknowledge finds nothing
      // pending and is counted as unexpected.
      setPendingLocked(0, 0, nullptr, 0);
      semGive(rxAck);
    } else {
      countUnexpected(nullptr);
    }
  } else {
    uint32_t c = camSignalAdd(&seramSignalPage.gvcp_net_unexpected, 1);
    SYSLOGX_FLOOD(NET_DEBUG, "gvcp_net_RX_task(): unexpected packet %i (no ACK expected, last command %i ms ago)",
                  (int)c, (int)(nowMs() - lastRegistrationMs));
  }
  semGive(rxMutex);
}

int gvcp_net_send(uint8_t* packet, uint8_t* answer, size_t answerCap) {
  if (!iniOk && transportHook == nullptr) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_net_send(): gvcp_net_iniOk not set");
    return 0;
  }
  // Waits up to one second for a command in progress; three unanswered attempts of 250 ms take
  // about 750 ms.
  if (semTake(sendMutex, sysClkRateGet()) != OK) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_net_send(): failed to get mutex (%s)", rtosErrnoText(errno));
    return 0;
  }
  // The id is written once for all attempts, so a late acknowledge of the first attempt also
  // satisfies the second. A repeat is thus the same command to the camera, not a new one.
  gvcp_put16(packet + 6, reqId);
  uint16_t cmd = (uint16_t)((packet[2] << 8) | packet[3]);
  size_t size = GVCP_HEADER_LEN + (((size_t)packet[4] << 8) | packet[5]);
  if (answer != nullptr && answerCap > 0) memset(answer, 0, answerCap);
  bool acked = false;
  // Claimed before the first send, so that the acknowledge is read here and not by the receive
  // task.
  ownSocket(true);
  for (int attempt = 0; attempt < 3 && !acked; attempt++) {
    // Without a registered request an acknowledge could not be told from none: the
    // attempt counts as not acknowledged.
    if (!gvcp_net_pending_info(reqId, (uint16_t)(cmd + 1), answer, answerCap)) continue;
    // Counts attempts, while gvcp_net_ACKed counts commands: one answered on the third try adds 3
    // here and 1 there. The request is registered before this point because the answer may arrive
    // before the send call returns.
    camSignalAdd(&seramSignalPage.gvcp_net_sent, 1);
    if (transportHook != nullptr ? transportHook(packet, size, remoteAddr.sin_addr.s_addr) < 0
                                 : sendto(sock, packet, size, 0, (sockaddr*)&remoteAddr, sizeof remoteAddr) < 0) {
      SYSLOGX_FLOOD(NET_ERR, "gvcp_net_send(): failed to send GVCP command (%s)", strerror(errno));
      gvcp_net_pending_info(0, 0, nullptr, 0);
      continue;
    }
    if (waitAck(250)) {  // a quarter of a second, as the device waits
      acked = true;
      break;
    }
    if (timeoutHook != nullptr) timeoutHook();
    // Between the end of the wait and this lock the request may still be answered, so the outcome
    // is decided under rxMutex: a cleared request means that the answer is already in the buffer.
    if (semTake(rxMutex, 2) != OK) {
      SYSLOGX_FLOOD(NET_ERR, "gvcp_net_send(): failed to get RX mutex (%s)", rtosErrnoText(errno));
      continue;
    }
    if (pending.reqId == 0) {
      acked = true;  // the receive task took the acknowledge just as the wait ended
    } else {
      setPendingLocked(0, 0, nullptr, 0);
    }
    semGive(rxMutex);
  }
  ownSocket(false);
  if (acked) {
    camSignalAdd(&seramSignalPage.gvcp_net_ACKed, 1);
  } else {
    SYSLOGX_FLOOD(NET_DEBUG, "gvcp_net_send(): command failed to be acknowledged");
  }
  // Advanced whatever the outcome, so a late answer to this command does not match the next one.
  // After 0xFFFF it goes on with 1. This has to happen before sendMutex is released.
  reqId = (uint16_t)(reqId == 0xFFFF ? 1 : reqId + 1);
  semGive(sendMutex);
  return acked ? 1 : 0;
}

int gvcp_net_setRemoteIP(uint32_t ip) {
  // The send mutex keeps the destination from changing between the attempts of a command in
  // progress.
  if (semTake(sendMutex, sysClkRateGet()) != OK) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_net_setRemoteIP(): failed to get mutex (%s)", rtosErrnoText(errno));
    return 0;
  }
  remoteAddr.sin_addr.s_addr = ip;
  adopted = ip != gvcp_net_discoveryAddress();
  // Stored atomically because gvcp_net_handleDatagram reads it without sendMutex. The value 0
  // switches the source check off.
  __atomic_store_n(&adoptedIp, adopted ? ip : 0u, __ATOMIC_RELAXED);
  semGive(sendMutex);
  return 1;
}

int gvcp_net_readRegisterStatus(uint32_t address, uint32_t* value) {
  uint8_t pkt[16], ans[64];
  gvcp_build_readreg(pkt, address);
  if (!gvcp_net_send(pkt, ans, sizeof ans)) return -1;
  uint16_t status = gvcp_get16(ans);
  // A success without its 4-byte value reads as 0.
  if (value != nullptr) *value = (status == 0 && gvcp_get16(ans + 4) == 4) ? gvcp_get32(ans + 8) : 0;
  return status;
}

// A status lies in 0 to 0xFFFF, so -1 cannot be confused with one.
int gvcp_net_writeRegisterStatus(uint32_t address, uint32_t value) {
  uint8_t pkt[16], ans[64];
  gvcp_build_writereg(pkt, address, value);
  if (!gvcp_net_send(pkt, ans, sizeof ans)) return -1;
  return gvcp_get16(ans);
}

int gvcp_usr_readRegister(uint32_t address, uint32_t* value) {
  uint8_t pkt[16], ans[64];
  gvcp_build_readreg(pkt, address);
  if (!gvcp_net_send(pkt, ans, sizeof ans)) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_usr_readRegister(): gvcp_net_send() failed");
    return 0;
  }
  uint16_t status = gvcp_get16(ans), len = gvcp_get16(ans + 4);
  // Both conditions are needed: an acknowledge can report success without carrying the 4-byte
  // value. On any failure the caller's value is left unchanged.
  if (status != 0 || len != 4) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_usr_readRegister(): ACK error (status: 0x%04X; length: 0x%04X)", status, len);
    return 0;
  }
  *value = gvcp_get32(ans + 8);
  return 1;
}

int gvcp_usr_writeRegister(uint32_t address, uint32_t value) {
  uint8_t pkt[16], ans[64];
  gvcp_build_writereg(pkt, address, value);
  if (!gvcp_net_send(pkt, ans, sizeof ans)) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_usr_writeRegister(): gvcp_net_send() failed");
    return 0;
  }
  uint16_t status = gvcp_get16(ans);
  if (status != 0) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_usr_writeRegister(): ACK error (status: 0x%04X)", status);
    return 0;
  }
  return 1;
}

// Reads at most 16 bytes; a larger count is refused without sending. Because of the rounding in
// gvcp_build_readmem, out receives count rounded down to a multiple of 4, starting at the rounded
// address.
int gvcp_usr_readMem16(uint32_t address, uint16_t count, uint8_t* out, int quiet) {
  if (count > 16) return 0;
  uint8_t pkt[16], ans[64];
  gvcp_build_readmem(pkt, address, count);
  uint32_t addr = address & ~3u;
  uint16_t n = (uint16_t)(count & ~3u);
  if (!gvcp_net_send(pkt, ans, sizeof ans)) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_usr_readMem16(): gvcp_net_send() failed");
    return 0;
  }
  uint16_t status = gvcp_get16(ans), len = gvcp_get16(ans + 4);
  uint32_t echoed = gvcp_get32(ans + 8);
  // The payload is the echoed address plus the data, so 16 bytes read means a length of 20.
  // Checking the address makes sure the data belongs to the place asked for.
  if (status != 0 || len != n + 4 || echoed != addr) {
    // quiet drops only the message for an invalid address, for callers that probe whether it
    // exists. The call still fails, and other errors are logged.
    if (!(quiet && status == GVCP_STATUS_INVALID_ADDRESS)) {
      SYSLOGX_FLOOD(NET_ERR, "gvcp_usr_readMem16(): ACK error (status: 0x%04X; length: 0x%04X; address: 0x%08X)",
                    status, len, echoed);
    }
    return 0;
  }
  memcpy(out, ans + 12, n);
  return 1;
}

int gvcp_usr_writeMem16(uint32_t address, const uint8_t* data, uint16_t length) {
  // The limit keeps the packet within pkt: 12 + 16 = 28 of 32 bytes.
  if (length > 16) return 0;
  uint8_t pkt[32], ans[64];
  gvcp_build_writemem(pkt, address, data, length);
  if (!gvcp_net_send(pkt, ans, sizeof ans)) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_usr_writeMem16(): gvcp_net_send() failed");
    return 0;
  }
  uint16_t status = gvcp_get16(ans), index = gvcp_get16(ans + 10);
  // The index in the acknowledge must equal the number of bytes sent; a smaller one means that the
  // write was not completed, even with status 0.
  if (status != 0 || index != length) {
    SYSLOGX_FLOOD(NET_ERR, "gvcp_usr_writeMem16(): ACK error (status: 0x%04X; index: 0x%04X)", status, index);
    return 0;
  }
  return 1;
}

void gvcp_net_setTimeoutHook(void (*hook)(void)) { timeoutHook = hook; }
void gvcp_net_setTransportForTest(gvcp_transport_fn send) { transportHook = send; }

// Takes no lock, so no command may be running. Semaphores are created only where they do not exist
// yet, and a leftover acknowledge is drained. Both hooks are cleared, so a test installs its
// transport after this call, not before.
void gvcp_net_resetForTest(bool withSocket) {
  if (sendMutex == SEM_ID_NULL) sendMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (rxMutex == SEM_ID_NULL) rxMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (rxAck == SEM_ID_NULL) rxAck = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  if (readMutex == SEM_ID_NULL) readMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (rxResume == SEM_ID_NULL) rxResume = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  semTake(rxAck, NO_WAIT);
  pending = Pending{};
  reqId = 1;
  adopted = false;
  __atomic_store_n(&adoptedIp, 0u, __ATOMIC_RELAXED);
  timeoutHook = nullptr;
  transportHook = nullptr;
  // Without a socket gvcp_net_send refuses commands until a transport hook is set.
  iniOk = withSocket && sock >= 0;
}
