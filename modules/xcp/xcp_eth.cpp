// XCP on Ethernet over UDP: the receive task, which checks each datagram and hands its
// packet to the command processor, and the send task, which frames every packet
// (LEN, CTR) and packs DTOs several to a datagram of at most 255 bytes.
//
// The master address is taken only from a CONNECT the slave accepted; while a master
// is connected, datagrams from any other address are dropped. An optional allow-list
// of master addresses ("xcp.allowed_masters") drops everything else before that.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "modules/xcp/xcp_impl.h"

#define XCP_RX_MAX 259u
#define XCP_ALLOW_MAX 16

// ------------------------------------------------------------ socket registry
namespace {
uint8_t xcpShutdown = 0;

class xcpSocket {
 public:
  xcpSocket() {
    mutex_ = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    if (mutex_ == SEM_ID_NULL)
      syslogx(XCP_L3(SYSLOG_ERR), "xcpSocket(): semMCreate failed - errno %s", rtosErrnoText(errno));
  }
  ~xcpSocket() {
    xcpShutdown = 1;
    bool locked = mutex_ && semTake(mutex_, WAIT_FOREVER) == OK;
    if (!locked) syslogx(XCP_L2(SYSLOG_ERR), "xcpSocket shutdown - could not get mutex (%s)", rtosErrnoText(errno));
    if (count_ > 0) {
      syslogx(XCP_L1(SYSLOG_DEBUG), "xcpSocket shutdown - closing %u pending sockets", count_);
      while (count_ > 0) close(fds_[--count_]);
    }
    if (mutex_) semDelete(mutex_);
    mutex_ = SEM_ID_NULL;
  }
  int get_socket(int domain, int type, int protocol) {
    if (!mutex_ || semTake(mutex_, WAIT_FOREVER) != OK) {
      syslogx(XCP_L2(SYSLOG_ERR), "xcpSocket::get_socket(): could not get mutex - errno %s", rtosErrnoText(errno));
      return -1;
    }
    int fd = -1;
    if (count_ < 10) {
      fd = socket(domain, type, protocol);
      if (fd >= 0) fds_[count_++] = fd;
    } else {
      syslogx(XCP_L2(SYSLOG_ERR), "xcpSocket::get_socket(): maximum socket reached, no socket given");
    }
    semGive(mutex_);
    return fd;
  }
  int accept_socket(int lfd, sockaddr* addr, socklen_t* len) {
    int fd = accept(lfd, addr, len);
    if (fd < 0) return -1;
    if (!mutex_ || semTake(mutex_, WAIT_FOREVER) != OK) {
      syslogx(XCP_L2(SYSLOG_ERR), "xcpSocket::accept_socket(): could not get mutex - errno %s", rtosErrnoText(errno));
      close(fd);
      return -1;
    }
    if (count_ >= 10) {
      syslogx(XCP_L2(SYSLOG_ERR), "xcpSocket::accept_socket(): maximum socket reached, no socket added to the array");
      semGive(mutex_);
      close(fd);
      errno = 35;
      return -1;
    }
    fds_[count_++] = fd;
    semGive(mutex_);
    return fd;
  }
  int close_socket(int fd) {
    if (count_ == 0) {
      syslogx(XCP_L1(SYSLOG_DEBUG), "xcpSocket::close_socket(%u): invalid file descriptor", (unsigned)fd);
      errno = 9;
      return -1;
    }
    if (!mutex_ || semTake(mutex_, WAIT_FOREVER) != OK) {
      syslogx(XCP_L2(SYSLOG_ERR), "xcpSocket::close_socket(): could not get mutex - errno %s", rtosErrnoText(errno));
      return -1;
    }
    for (unsigned i = 0; i < count_; i++) {
      if (fds_[i] != fd) continue;
      fds_[i] = fds_[--count_];
      semGive(mutex_);
      syslogx(XCP_L1(SYSLOG_DEBUG), "xcpSocket::close_socket(%u)", (unsigned)fd);
      return close(fd);
    }
    semGive(mutex_);
    syslogx(XCP_L1(SYSLOG_DEBUG), "xcpSocket::close_socket(%u): invalid file descriptor", (unsigned)fd);
    errno = 9;
    return -1;
  }

 private:
  int fds_[10] = {};
  unsigned count_ = 0;
  SEM_ID mutex_ = SEM_ID_NULL;
};

xcpSocket xcpSock;
}  // namespace

int xcpSocket_get(int domain, int type, int protocol) { return xcpSock.get_socket(domain, type, protocol); }
int xcpSocket_accept(int fd, sockaddr* addr, socklen_t* len) { return xcpSock.accept_socket(fd, addr, len); }
int xcpSocket_close(int fd) { return xcpSock.close_socket(fd); }
uint8_t xcpSocket_isShutdown(void) { return xcpShutdown; }

// ------------------------------------------------------------ addresses
static uint64_t packAddr(const sockaddr_in* a) {
  return (1ull << 48) | ((uint64_t)ntohl(a->sin_addr.s_addr) << 16) | ntohs(a->sin_port);
}

static uint64_t xcpPendingSender = 0;  // sender of the datagram being handled (receive task)
static uint32_t xcpAllowed[XCP_ALLOW_MAX];
static int xcpAllowedCount = -1;  // -1: not read yet
static bool xcpAllowNone = false;  // the list names masters, but none of them is usable

static void xcpReadAllowList(void) {
  xcpAllowedCount = 0;
  bool named = false;
  std::string s = rtosSetting("xcp.allowed_masters", "");
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    std::string item = s.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) {
      named = true;
      in_addr a;
      if (inet_aton(item.c_str(), &a) && xcpAllowedCount < XCP_ALLOW_MAX) {
        xcpAllowed[xcpAllowedCount++] = ntohl(a.s_addr);
      } else {
        syslogx(XCP_L1(SYSLOG_ERR), "xcpEthTask(): allowed master '%s' ignored", item.c_str());
        rtosSettingRefused("xcp", "xcp.allowed_masters", item.c_str(), "dotted IPv4 addresses separated by ','",
                           "that entry is ignored");
      }
    }
    pos = end + 1;
  }
  // An allow list whose every entry is unusable must not open the slave to everyone.
  xcpAllowNone = named && xcpAllowedCount == 0;
}

static bool xcpSenderAllowed(const sockaddr_in* from) {
  if (xcpAllowedCount < 0) xcpReadAllowList();
  if (xcpAllowNone) return false;
  if (xcpAllowedCount == 0) return true;
  uint32_t ip = ntohl(from->sin_addr.s_addr);
  for (int i = 0; i < xcpAllowedCount; i++)
    if (xcpAllowed[i] == ip) return true;
  return false;
}

void xcpEthAcceptMaster(xcpHandle_t* h) {
  if (h->eth && xcpPendingSender) h->eth->master = xcpPendingSender;
}

// ------------------------------------------------------------ receive side
void xcpEthHandleDatagram(const uint8_t* d, size_t n, const sockaddr_in* from) {
  xcpHandle_t* h = &xcpHandle[0];
  if (n > XCP_RX_MAX) n = XCP_RX_MAX;  // a longer datagram is read as its first 259 bytes
  if (!h->eth || n < 5) return;
  uint16_t len = (uint16_t)(d[0] | (d[1] << 8));
  if (len < 1 || len > XCP_MAX_CTO || 4u + len > n) return;  // only the first frame counts
  if (!xcpSenderAllowed(from)) return;
  uint64_t sender = packAddr(from);
  uint64_t master = h->eth->master;
  // A connected master keeps the session; others may only take it over with CONNECT.
  if (h->state == 2 && master != 0 && sender != master && d[4] != 0xFF) return;
  h->eth->rxCtr = (uint16_t)(d[2] | (d[3] << 8));
  uint8_t pkt[XCP_MAX_CTO + 1];
  memcpy(pkt, d + 4, len);
  xcpPendingSender = sender;
  xcpCommandProcessor(h, pkt, len);
  xcpPendingSender = 0;
}

static int xcpEthTxTask(_Vx_usr_arg_t a1, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                        _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);

static int xcpEthTask(_Vx_usr_arg_t a1, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                      _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  xcpHandle_t* h = (xcpHandle_t*)a1;
  xcpEthRecord* r = h->eth;
  int fd = xcpSocket_get(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    syslogx(XCP_L1(SYSLOG_ERR), "xcpEthTask(): Failed to create datagram socket");
    taskSuspend(0);
    return 0;
  }
  // No SO_REUSEPORT: a second process must not be able to share the command port.
  r->socket = fd;
  if (bind(fd, (sockaddr*)&r->local, sizeof r->local) != 0) {
    syslogx(XCP_L1(SYSLOG_ERR), "xcpEthTask(): Failed to bind datagram (%s)", strerror(errno));
    taskSuspend(0);
    return 0;
  }
  r->master = 0;
  char name[32];
  snprintf(name, sizeof name, "r_xcpEthDTO%d", (int)h->instance);
  TASK_ID t = taskSpawn(name, 125, VX_FP_TASK, 200000, xcpEthTxTask, (_Vx_usr_arg_t)h);
  if (t == TASK_ID_NULL) {
    syslogx(XCP_L2(SYSLOG_ERR), "xcpEthInit(): Failed to create xcpEthDTOTask");
    taskSuspend(0);
    return 0;
  }
  if (taskCpuAffinitySet(t, 1u << 1) != OK) {
    syslogx(XCP_L2(SYSLOG_ERR), "xcpEthInit(): Failed set affinity of xcpEthDTOTask");
    return 0;
  }
  syslogx(XCP_L2(SYSLOG_INFO), "xcpEthInit(): Set Task %s to Core#%d", name, 1);
  // The wait is the receive itself (one system call per datagram); its time-out lets
  // the task notice the end of the process and a pending taskDelete.
  timeval tv = {0, 200000};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    syslogx(XCP_L1(SYSLOG_ERR), "xcpEthTask(): Failed to set the receive time-out (%s)", strerror(errno));
  uint8_t buf[XCP_RX_MAX];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
    if (n >= 0) {
      xcpEthHandleDatagram(buf, (size_t)n, &from);
      continue;
    }
    if (xcpSocket_isShutdown()) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      taskDelay(0);  // lets a pending taskDelete end this task
      continue;
    }
    syslogx(XCP_L1(SYSLOG_ERR), "xcpEthTask(): Error receiving from XCP socket");
    taskDelay(1);
  }
}

int xcpEthInit(xcpHandle_t* h, uint32_t addr, uint16_t port) {
  xcpEthRecord* r = new (std::nothrow) xcpEthRecord();
  if (!r) {
    syslogx(XCP_L2(SYSLOG_ERR), "xcpEthInit(): _mem_alloc_zero() failed");
    return 1;
  }
  r->local.sin_family = AF_INET;
  r->local.sin_port = htons(port);
  r->local.sin_addr.s_addr = htonl(addr);
  h->eth = r;
  char name[32];
  snprintf(name, sizeof name, "r_xcpEth%d", (int)h->instance);
  TASK_ID t = taskSpawn(name, 125, VX_FP_TASK, 200000, xcpEthTask, (_Vx_usr_arg_t)h);
  if (t == TASK_ID_NULL) {
    syslogx(XCP_L2(SYSLOG_ERR), "xcpEthInit(): Failed to start xcpEthTask");
    return 1;
  }
  if (taskCpuAffinitySet(t, 1u << 1) != OK) {
    syslogx(XCP_L2(SYSLOG_ERR), "xcpEthInit(): Failed set affinity of %s", name);
    return 1;
  }
  syslogx(XCP_L2(SYSLOG_INFO), "xcpEthInit(): Set Task %s to Core#%d", name, 1);
  return 0;
}

// ------------------------------------------------------------ send side
static bool xcpSendTo(xcpEthRecord* r, const uint8_t* data, size_t n, ssize_t* sent) {
  uint64_t m = r->master;
  if (!(m >> 48) || r->socket < 0) {
    *sent = (ssize_t)n;  // nobody to send to yet: nothing is lost that a master could see
    return true;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl((uint32_t)(m >> 16));
  to.sin_port = htons((uint16_t)m);
  *sent = sendto(r->socket, data, n, 0, (sockaddr*)&to, sizeof to);
  return *sent == (ssize_t)n;
}

static void xcpSendDtoBuffer(xcpEthRecord* r) {
  ssize_t sent;
  if (!xcpSendTo(r, r->dtoBuf, r->fill, &sent))
    syslogx(XCP_L1(SYSLOG_ERR), "xcpEthTxFrameDTO(): sendto() failed with count %ld and error %s", (long)sent,
            strerror(errno));
  else
    r->flush = 0;
  r->fill = 0;
}

void xcpEthTxProcess(xcpHandle_t* h, const xcpTxMsg* cm) {
  xcpEthRecord* r = h->eth;
  xcpTxMsg m = *cm;
  if (m.length > 256) return;
  switch (m.kind) {
    case XCP_TX_CTO: {
      m.header[0] = (uint8_t)m.length;
      m.header[1] = (uint8_t)(m.length >> 8);
      m.header[2] = (uint8_t)r->ctoCtr;
      m.header[3] = (uint8_t)(r->ctoCtr >> 8);
      r->ctoCtr++;
      ssize_t sent;
      if (!xcpSendTo(r, m.header, 4 + m.length, &sent))
        syslogx(XCP_L1(SYSLOG_ERR), "xcpEthTxFrameCTO(): sendto() failed with count %ld and error %s", (long)sent,
                strerror(errno));
      break;
    }
    case XCP_TX_DTO:
      if (r->fill > 0 && (r->fill + 4 + m.length > XCP_MAX_DTO || r->flush)) {
        ssize_t sent;
        if (!xcpSendTo(r, r->dtoBuf, r->fill, &sent)) {
          syslogx(XCP_L1(SYSLOG_ERR), "xcpEthTxFrameDTO(): sendto() failed with count %ld and error %s", (long)sent,
                  strerror(errno));
          r->fill = 0;
          break;  // this DTO is lost with the held ones
        }
        r->flush = 0;
        r->fill = 0;
      }
      r->dtoBuf[r->fill + 0] = (uint8_t)m.length;
      r->dtoBuf[r->fill + 1] = (uint8_t)(m.length >> 8);
      r->dtoBuf[r->fill + 2] = (uint8_t)r->dtoCtr;
      r->dtoBuf[r->fill + 3] = (uint8_t)(r->dtoCtr >> 8);
      r->dtoCtr++;
      memcpy(r->dtoBuf + r->fill + 4, m.packet, m.length);
      r->fill += 4 + m.length;
      break;
    case XCP_TX_FLUSH:
      if (r->fill > 0) xcpSendDtoBuffer(r);
      break;
    case XCP_TX_RESET:
      r->ctoCtr = 1;
      r->dtoCtr = 1;
      r->flush = 0;
      r->fill = 0;
      break;
    default:
      break;
  }
}

static int xcpEthTxTask(_Vx_usr_arg_t a1, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                        _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  xcpHandle_t* h = (xcpHandle_t*)a1;
  xcpTxMsg m;
  for (;;) {
    ssize_t n = msgQReceive(h->txq, (char*)&m, sizeof m, WAIT_FOREVER);
    if (n < (ssize_t)XCP_TXMSG_HEAD) {
      if (n < 0 && errno == S_objLib_OBJ_DELETED) return 0;
      if (n < 0) {
        syslogx(XCP_L2(SYSLOG_ERR), "xcpEthDTOTask(): _msgq_receive() result: %s", rtosErrnoText(errno));
        taskDelay(1);
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(h->eth->txLock);
    xcpEthTxProcess(h, &m);
    if (h->eth->overloadPending.exchange(0)) {
      xcpTxMsg ev{};
      ev.kind = XCP_TX_CTO;
      ev.length = 2;
      ev.packet[0] = 0xFD;
      ev.packet[1] = XCP_EV_DAQ_OVERLOAD;
      xcpEthTxProcess(h, &ev);
    }
    h->eth->txBusy.fetch_sub(1);  // after the send: an answer made meanwhile waits for it
  }
}

bool xcpEthSendNow(xcpHandle_t* h, const xcpTxMsg* m) {
  xcpEthRecord* r = h->eth;
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> lock(r->txLock);
  if (r->txBusy.load() != 0) return false;
  xcpEthTxProcess(h, m);
  return true;
}

// The controls come from the command path (connect, stopping DAQ), never from a raster:
// like an answer they wait up to 100 ms for room behind a burst of DTOs. A flush lost
// there kept the last DTO of the burst in the send task's buffer for good.
static int xcpQueueCtl(xcpHandle_t* h, uint32_t kind, const char* who) {
  xcpTxMsg m{};
  m.kind = kind;
  if (!xcpTxQueue(h, &m, XCP_TXMSG_HEAD, kXcpCommandPathWait)) {
    SYSLOGX_FLOOD(XCP_L2(SYSLOG_ERR), "%s(): msgQSend() error: %s", who, rtosErrnoText(errno));
  }
  return 0;
}

int xcpEthDtoFlush(xcpHandle_t* h) { return xcpQueueCtl(h, XCP_TX_FLUSH, "xcpEthDtoFlush"); }
int xcpEthReset(xcpHandle_t* h) { return xcpQueueCtl(h, XCP_TX_RESET, "xcpEthReset"); }
void xcpEthDaqOverload(xcpHandle_t* h) {
  if (h->eth) h->eth->overloadPending = 1;
}
void xcpEth_100ms(xcpHandle_t* h) {
  if (h->eth) h->eth->flush = 1;
}
