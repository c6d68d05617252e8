// ZiriVaz2 presence and channels: start and stop, the beacon sender and listener, the
// listener daemons, the connect manager and the per-channel receive tasks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/bc2_impl.h"
#include "modules/ryncom/bcsocket.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/ryncom_log.h"

// Indexed by PID: a channel finds its pid by subtracting the array start from its host pointer, so
// host entries must stay elements of this array.
bc2_host_t hosts_list[BC2_PIDS + 1];
// Set to 1 by BC2_stop and back to 0 by BC2_init. The tasks test it after a blocking call returns,
// so a wake-up caused by the stop is not handled as data or as an error.
std::atomic<uint32_t> BaseCom_stop{0};
std::atomic<int> udp_tx_socket{-1};
std::atomic<int> udp_rx_socket{-1};
std::atomic<uint16_t> bc_rxcnt{0}, cimc_rxcnt{0}, cimc_rxerr{0};
// One bit per PID. bc2_detectMask holds the nodes whose beacon is heard and has not timed out. The
// other two hold the nodes with an established channel of that kind, plus our own bit, set in
// BC2_init.
std::atomic<uint64_t> bc2_detectMask{0}, bc2_ciMask{0}, bc2_dkMask{0};
// Stored by BC2_init before it spawns the tasks, because the listener ports, the peer port rule
// and the beacon are computed from it.
uint16_t ZiriVaz2_PortOffset;

namespace {

// Listener n of a kind serves peers whose port offset is 100 * n. The ports lie 20 apart, so
// offsets 0 to 400 in steps of 100 each get their own listener.
constexpr int kListeners = 5;
constexpr int kTcpBuf = 23360;

// The address is cached in host byte order. g_ifaddrRead is stored last, with release, so a reader
// that sees it true also sees the address and the peer-check switch.
std::atomic<uint32_t> g_ifaddr{0};
std::atomic<bool> g_ifaddrRead{false};
std::atomic<int> g_peerChecks{1};
// BC2_init sets this back to 0. A restarted node therefore sends lower numbers than before, which
// is how its peers notice the restart.
std::atomic<uint32_t> g_seq{0};
// Set by a listener daemon once its five sockets listen. Until then no beacon goes out, so peers
// are not invited to connect before a daemon can accept.
std::atomic<bool> bc2_ready2connect{false};
std::atomic<int> g_beaconTx{-1}, g_beaconRx{-1};
std::atomic<int> g_listen[2][kListeners];
uint8_t g_floodOwnPid, g_floodWrongAddr;

// A pid out of range gives 0, so setting or clearing it leaves a mask unchanged and testing it
// yields false.
uint64_t bit(uint16_t pid) { return pid < BC2_PIDS ? (1ull << pid) : 0; }

void setMaskBit(std::atomic<uint64_t>& m, uint16_t pid, bool on) {
  if (on)
    m.fetch_or(bit(pid), std::memory_order_relaxed);
  else
    m.fetch_and(~bit(pid), std::memory_order_relaxed);
}

uint64_t get64(const uint8_t* p) { return ((uint64_t)ci_get32(p) << 32) | ci_get32(p + 4); }
void put64(uint8_t* p, uint64_t v) {
  ci_put32(p, (uint32_t)(v >> 32));
  ci_put32(p + 4, (uint32_t)v);
}

// The address rule: the four octets in network order read as a little-endian number.
uint32_t leNumber(uint32_t addrHost) { return __builtin_bswap32(addrHost); }

// Reads errno at the moment of the call, so use it before another call can overwrite the value.
const char* errText() { return rtosErrnoText(errno); }

// A failed option is logged and the socket is still used. Takes int-valued options; struct-valued
// ones call setsockopt directly.
void setOpt(int fd, int level, int opt, int val, const char* what) {
  if (setsockopt(fd, level, opt, &val, sizeof val) != 0)
    syslogx(BC2_ERR, "ZiriVaz2: setting socket option %s failed, errno %s", what, errText());
}

// Options of every channel socket: low delay, no-delay, buffers, linger 0 (a close
// resets at once) and a send time-out that bounds a command send and the connect.
void tcpOptions(int fd) {
  setOpt(fd, IPPROTO_IP, IP_TOS, 0x10, "IP_TOS");
  setOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
  setOpt(fd, SOL_SOCKET, SO_SNDBUF, kTcpBuf, "SO_SNDBUF");
  setOpt(fd, SOL_SOCKET, SO_RCVBUF, kTcpBuf, "SO_RCVBUF");
  struct linger lg{1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    syslogx(BC2_ERR, "ZiriVaz2: setting socket option SO_LINGER failed, errno %s", errText());
  struct timeval tv{1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    syslogx(BC2_ERR, "ZiriVaz2: setting socket option SO_SNDTIMEO failed, errno %s", errText());
}

// With a port offset of 200, listener 2 gets base + 200 + 40 = base + 240.
uint16_t listenPort(uint32_t kind, int n) {
  return (uint16_t)((kind == 0 ? BC2_CI_PORT : BC2_DK_PORT) + ZiriVaz2_PortOffset + 20 * n);
}

// The peer's listener port for this kind.
uint16_t peerListenPort(uint32_t kind, uint16_t peerVersion, uint16_t peerOffset) {
  uint16_t base = kind == 0 ? BC2_CI_PORT : BC2_DK_PORT;
  // From version 0x0205 on, our own offset selects the peer's listener. With our offset 200 and
  // the peer's 100 this gives base + 100 + 20 * 2 = base + 140, which is the peer's listener 2.
  // The peer in turn accepts us there because 200 == 100 * 2.
  if (peerVersion >= 0x0205) return (uint16_t)(base + peerOffset + 20 * (ZiriVaz2_PortOffset / 100));
  return (uint16_t)(base + peerOffset);
}

// Builds a channel for kind 0 (CI) or 1 (DK) and gives null for other kinds. A CI channel gets no
// framers, which is why other code tests online and offline for null before resetting them.
bc2_channel_t* BC2_create_channel_config(bc2_host_t* h, uint32_t kind) {
  if (kind > 1) return nullptr;
  bc2_channel_t* ch = new bc2_channel_t();
  strcpy(ch->name, kind == 0 ? "CI" : "DK");
  ch->kind = kind;
  ch->pid = (uint16_t)(h - hosts_list);
  ch->host = h;
  ch->peerAddr.store(h->addr.load());
  ch->peerTcpPort.store(peerListenPort(kind, h->version.load(), h->offset.load()));
  if (kind == 1) {
    ch->online = new bc2_framer_t();
    ch->offline = new bc2_framer_t(BC2_TCP_BATCH);
    BC2_snd_framer_ini(ch->online, 1);
    BC2_snd_framer_ini(ch->offline, 1);
  }
  return ch;
}

// Returns the host's channel, or null when there is none and create is false. The slot is checked
// once without the lock and again under it, so two tasks that arrive together end up with the same
// channel.
bc2_channel_t* channelOf(bc2_host_t* h, uint32_t kind, bool create) {
  std::atomic<bc2_channel_t*>& slot = kind == 0 ? h->ci : h->dk;
  bc2_channel_t* ch = slot.load(std::memory_order_acquire);
  if (ch != nullptr || !create) return ch;
  // Created by the beacon listener and the daemons: the first one stored wins.
  static std::mutex createLock;
  std::lock_guard<std::mutex> l(createLock);
  ch = slot.load(std::memory_order_acquire);
  if (ch == nullptr) {
    ch = BC2_create_channel_config(h, kind);
    // Release pairs with the acquire loads above: a task that sees the pointer also sees the
    // filled-in channel.
    slot.store(ch, std::memory_order_release);
  }
  return ch;
}

// Opens the active side of a connection and returns the connected socket or -1. It runs in the
// channel's receive task, so a slow connect does not hold up the beacon listener.
int BC2_connect_active(bc2_channel_t* ch) {
  uint16_t version = ch->host->version.load();
  int fd = bcSocket_get(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // Lets the fixed local port be bound again while an earlier connection from it is still known to
  // the system.
  setOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
  // Port 0 lets the system choose. Peers below 0x0205 get a fixed source port instead, the
  // counterpart of the source port test in connectPassive.
  uint16_t localPort = 0;
  if (version < 0x0205)
    localPort = (uint16_t)((ch->kind == 0 ? BC2_CI_LOCAL_PORT : BC2_DK_LOCAL_PORT) + ZiriVaz2_PortOffset);
  sockaddr_in local = bc2_sockaddr(BC2_ifaddr(), localPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    syslogx(BC2_ERR, "BC2_connect_active: connect active, binding TCP send socket on port: %x failed", localPort);
    bcSocket_close(fd);
    return -1;
  }
  tcpOptions(fd);
  syslogx(BC2_DBG, "BC2_connect_active: going to connect, fd %u", (unsigned)fd);
  sockaddr_in peer = bc2_sockaddr(ch->peerAddr.load(), ch->peerTcpPort.load());
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    syslogx(BC2_ERR, "BC2_connect_active: Connecting TCP socket failed: %s", errText());
    if (!bcSocket_isShutdown()) bcSocket_close(fd);
    return -1;
  }
  syslogx(BC2_DBG, "BC2_connect_active: connected, fd %u", (unsigned)fd);
  return fd;
}

// Receive task of one channel. Each pass takes the semaphore once, uses the socket that
// connectPassive stored or connects by itself, receives until the connection ends, cleans up and
// waits for the next activation. The task outlives its connections and ends on BaseCom_stop or a
// semaphore error.
int ethRecvEntry(_Vx_usr_arg_t a, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  bc2_channel_t* ch = reinterpret_cast<bc2_channel_t*>(a);
  if (ch->kind == 1) taskCpuAffinitySet(0, 1);
  for (;;) {
    if (semTake(ch->sem.load(), WAIT_FOREVER) != OK) {
      syslogx(BC2_ERR, "BC2_eth_recv(): Error aquiring semaphore");
      return 0;
    }
    // BC2_stop gives the semaphore too, so a successful take does not yet mean there is a
    // connection to serve.
    if (BaseCom_stop.load()) return 0;
    int fd = ch->sock.load(std::memory_order_acquire);
    if (fd < 0) {
      fd = BC2_connect_active(ch);
      if (fd < 0) {
        syslogx(BC2_ERR, "BC2_eth_recv: %s - could not create socket!", ch->name);
        // Leaving CONNECTING matters here: BC2_connect_manager ignores channels in that state, so
        // only a return to IDLE lets the next beacon start another attempt.
        ch->state.store(BC2_CH_IDLE);
        continue;
      }
      std::lock_guard<std::mutex> l(ch->sockLock);
      // connectPassive may have stored an accepted socket while the connect was running. The
      // exchange makes the new connection the current one and shuts the other down.
      int old = ch->sock.exchange(fd, std::memory_order_acq_rel);
      if (old >= 0) shutdown(old, SHUT_RDWR);
    }
    ch->state.store(BC2_CH_CONNECTED);
    setMaskBit(bc2_ownMask(ch->kind), ch->pid, true);
    struct timespec ts{};
    rtosClockGettime(CLOCK_MONOTONIC, &ts);
    syslogx(BC2_INFO, "BC2_eth_recv(): %s channel to PID 0x%X established after: %d.%03ds", ch->name, ch->pid,
            (int)ts.tv_sec, (int)(ts.tv_nsec / 1000000));
    for (;;) {
      if (BaseCom_stop.load()) break;
      // The receive function handles one step of input and returns 0 when the connection is
      // finished. BC2_disconnect gets a blocked receive to return by shutting the socket down.
      int go = ch->kind == 0 ? bc_ci_receive(ch, fd) : bc_dk_receive(ch, fd);
      if (go == 0 || BaseCom_stop.load()) break;
    }
    // This task closes only the socket it was reading; a newer one stays.
    {
      std::lock_guard<std::mutex> l(ch->sockLock);
      // If connectPassive has stored a newer socket, the compare fails and that socket stays. The
      // semaphore give that came with it sends the loop straight to it. Clearing the field under
      // the lock before the close keeps BC2_disconnect from shutting down a descriptor number that
      // has already been reused.
      int expect = fd;
      ch->sock.compare_exchange_strong(expect, -1, std::memory_order_acq_rel);
    }
    if (!bcSocket_isShutdown()) {
      syslogx(BC2_INFO, "Zirivaz2: Disconnecting TCP %s socket", ch->name);
      if (bcSocket_close(fd) != 0) syslogx(BC2_ERR, "BC2_disconnect(): close of TCP %s socket failed (%u)", ch->name, fd);
    }
    if (ch->online != nullptr) BC2_snd_framer_ini(ch->online, 1);
    if (ch->offline != nullptr) BC2_snd_framer_ini(ch->offline, 1);
    // The mask bit goes before the state. Once the state leaves CONNECTED the connect manager may
    // act, and with the bit still set it could mark the channel CONNECTED again without a socket.
    setMaskBit(bc2_ownMask(ch->kind), ch->pid, false);
    ch->state.store(BC2_CH_DISCONNECTED);
    if (BaseCom_stop.load()) return 0;
  }
}

// Starts the receive task on the first call and wakes it on later ones. Returns 1 on success, 0
// when the semaphore or the task could not be created. The lock keeps the beacon listener and a
// daemon from both spawning a task for the same channel.
int BC2_recv_activate(bc2_channel_t* ch) {
  std::lock_guard<std::mutex> l(ch->activateLock);
  if (ch->task.load() == TASK_ID_NULL) {
    if (ch->sem.load() == SEM_ID_NULL) {
      // The count starts at 1, so the new task runs its first pass at once and the spawning call
      // needs no extra give. If the spawn fails, the semaphore is kept for the next call.
      ch->sem.store(semCCreate(SEM_Q_PRIORITY, 1));
      if (ch->sem.load() == SEM_ID_NULL) {
        syslogx(BC2_ERR, "BC2_recv_activate(): semCCreate failed - errno %s", errText());
        return 0;
      }
    }
    char name[24];
    // A DK channel to PID 5 gets the task name r_DK_PID05.
    snprintf(name, sizeof name, "r_%s_PID%02X", ch->name, ch->pid);
    TASK_ID t = taskSpawn(name, 77, VX_FP_TASK, 10000, ethRecvEntry, reinterpret_cast<_Vx_usr_arg_t>(ch));
    if (t == TASK_ID_NULL) {
      syslogx(147, "Zirivaz2: creation of %s receive task for PID 0x%X failed", ch->name, ch->pid);
      return 0;
    }
    ch->task.store(t);
    return 1;
  }
  semGive(ch->sem.load());
  return 1;
}

// Called for each kind when a beacon shows that the peer hears us. It refreshes the peer's address
// and port, compares both nodes' connect masks and, if the address rule picks this node, starts
// the connection.
void BC2_connect_manager(bc2_host_t* h, uint32_t kind) {
  bool had = (kind == 0 ? h->ci : h->dk).load() != nullptr;
  if (!had)
    syslogx(BC2_INFO, "BC2_connect_manager: call BC BC2_create_channel_config %s", kind == 0 ? "CI" : "DK");
  bc2_channel_t* ch = channelOf(h, kind, true);
  if (ch == nullptr) return;
  // The peer may have moved (a restart with another address or offset).
  ch->peerAddr.store(h->addr.load());
  ch->peerTcpPort.store(peerListenPort(kind, h->version.load(), h->offset.load()));
  // Filled in only while it is 0, so a port already stored is kept.
  if (kind == 1 && ch->peerUdpPort.load() == 0) ch->peerUdpPort.store((uint16_t)(BC2_DK_UDP_PORT + h->offset.load()));
  uint16_t st = ch->state.load();
  // Beacons keep arriving while a connection stands or is being set up; returning here keeps them
  // from starting a second one. On the side that waits for the peer, the state stays CONNECTING
  // until the accepted socket reaches the receive task.
  if (st == BC2_CH_CONNECTED || st == BC2_CH_CONNECTING) return;
  ch->state.store(BC2_CH_CONNECTING);
  uint16_t pid = ch->pid;
  bool peerHasUs = (bc2_peerMask(h, kind).load() & bit(app_pid)) != 0;
  bool weHavePeer = (bc2_ownMask(kind).load() & bit(pid)) != 0;
  // Both nodes report the channel as up, so there is nothing to connect.
  if (peerHasUs && weHavePeer) {
    ch->state.store(BC2_CH_CONNECTED);
    return;
  }
  // We count the peer as connected but its beacon does not list us: the connection survives on our
  // side only. Shutting it down lets the receive task clean up before a new one is used.
  if (weHavePeer) {
    syslogx(147, "BC2_connect_manager local_con_state chan_type %X, remotePID %X", kind, pid);
    BC2_disconnect(ch);
  }
  if (leNumber(h->addr.load()) < leNumber(BC2_ifaddr())) BC2_recv_activate(ch);
  taskDelay(1);
}

// Body of a listener daemon: opens the five listeners of one kind, then accepts connections and
// hands each to the channel of the matching host. It returns only on a stop or a failure of set-up
// or select.
int connectPassive(uint32_t kind) {
  const char* const logName[2] = {"CI", "DK"};
  int fds[kListeners];
  for (int n = 0; n < kListeners; n++) {
    uint16_t port = listenPort(kind, n);
    int fd = bcSocket_get(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      syslogx(BC2_ERR, "BC2_connect_passive: Create TCP connect listen socket port: %u failed", port);
      return 0;
    }
    setOpt(fd, IPPROTO_IP, IP_TOS, 0x10, "IP_TOS");
    setOpt(fd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
    setOpt(fd, SOL_SOCKET, SO_SNDBUF, kTcpBuf, "SO_SNDBUF");
    setOpt(fd, SOL_SOCKET, SO_RCVBUF, kTcpBuf, "SO_RCVBUF");
    setOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    sockaddr_in a = bc2_sockaddr(BC2_ifaddr(), port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      syslogx(BC2_ERR, "BC2_connect_passive: Binding TCP listen socket on port %u failed errno %s", port, errText());
      bcSocket_close(fd);
      return 0;
    }
    if (listen(fd, 10) != 0) {
      syslogx(BC2_ERR, "BC2_connect_passive: listen on TCP port %u caused error", port);
      bcSocket_close(fd);
      return 0;
    }
    fds[n] = fd;
    // Published so that BC2_stop can shut the listener down and so end the select below.
    g_listen[kind][n].store(fd);
  }
  bc2_ready2connect.store(true);
  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    int maxFd = -1;
    // select changes the set it is given, so the set is rebuilt on each round.
    for (int fd : fds) {
      FD_SET(fd, &rd);
      if (fd > maxFd) maxFd = fd;
    }
    int r = select(maxFd + 1, &rd, nullptr, nullptr, nullptr);
    if (BaseCom_stop.load()) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      syslogx(BC2_ERR, "BC2_connect_passive: select() failed, errno %s", errText());
      return 0;
    }
    if (r == 0) {
      syslogx(BC2_ERR, "BC2_connect_passive: select() timeout");
      return 0;
    }
    for (int n = 0; n < kListeners; n++) {
      if (!FD_ISSET(fds[n], &rd)) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      int s = bcSocket_accept(fds[n], reinterpret_cast<sockaddr*>(&from), &flen);
      if (BaseCom_stop.load()) {
        if (s >= 0) bcSocket_close(s);
        return 0;
      }
      if (s < 0) {
        syslogx(BC2_ERR, "BC2_connect_passive: accept() failed, errno %s", errText());
        continue;
      }
      uint16_t rport = ntohs(from.sin_port);
      uint32_t raddr = ntohl(from.sin_addr.s_addr);
      syslogx(BC2_INFO, "BC2_connect_passive, port %u, fd %u", rport, (unsigned)s);
      tcpOptions(s);
      bc2_host_t* found = nullptr;
      for (int p = 0; p < BC2_PIDS && found == nullptr; p++) {
        bc2_host_t& h = hosts_list[p];
        // Only a host whose beacon has been heard can match, since link, addr, version and offset
        // come from there. A connection that arrives before the peer's first beacon is closed; the
        // peer has to try again.
        if (p == app_pid || h.link.load() != 2 || h.addr.load() != raddr) continue;
        uint16_t v = h.version.load(), off = h.offset.load();
        uint16_t localPort = (uint16_t)((kind == 0 ? BC2_CI_LOCAL_PORT : BC2_DK_LOCAL_PORT) + off);
        // Below 0x0202 the address alone decides. From 0x0202 the source port must be the fixed
        // local port plus the peer's offset, which tells apart nodes that share an address. From
        // 0x0205 the listener number can identify the peer instead: offset 200 matches on listener
        // 2.
        if (v < 0x0202 || (v >= 0x0202 && rport == localPort) || (v >= 0x0205 && off == 100 * n)) found = &h;
      }
      if (found == nullptr) {
        bcSocket_close(s);
        continue;
      }
      bc2_channel_t* ch = channelOf(found, kind, true);
      {
        // A reconnecting peer replaces a connection that was not yet noticed as broken.
        std::lock_guard<std::mutex> l(ch->sockLock);
        int old = ch->sock.exchange(s, std::memory_order_acq_rel);
        if (old >= 0) shutdown(old, SHUT_RDWR);
      }
      // Comes after the socket is stored, because the woken task looks there first and would
      // otherwise connect by itself. If the task is still reading the old socket, the give is
      // counted and it takes up the new one after its clean-up.
      if (BC2_recv_activate(ch) == 0) {
        syslogx(BC2_ERR, "BC2_connect_passive(): creation of %s receive task failed", logName[kind]);
        int expect = s;
        {
          std::lock_guard<std::mutex> l(ch->sockLock);
          // No task will read this socket, so it is taken back out of the channel before the
          // close, unless another one has replaced it already.
          ch->sock.compare_exchange_strong(expect, -1);
        }
        if (bcSocket_close(s) != 0) syslogx(BC2_ERR, "BC2_connect_passive(): close of TCP %s socket failed", logName[kind]);
      }
    }
  }
}

int daemonEntry(_Vx_usr_arg_t kind, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return connectPassive((uint32_t)kind);
}

// The byte offsets must agree with those read in bc2_handle_beacon. The masks go out as this node
// sees them: a peer looks for its own bit in the detect mask at 24 to learn that we hear it, and
// in the masks at 32 and 40 to learn which channels stand.
void buildBeacon(uint8_t* b, uint32_t seq) {
  memset(b, 0, BC2_BEACON_LEN);
  ci_put32(b, BC2_ifaddr());
  ci_put16(b + 10, app_pid);
  // The time in milliseconds a receiver keeps this node online without a further beacon; the
  // receiver adds 200 to it.
  ci_put32(b + 12, 1000);
  put64(b + 24, bc2_detectMask.load(std::memory_order_relaxed));
  put64(b + 32, bc2_ciMask.load(std::memory_order_relaxed) | bit(app_pid));
  put64(b + 40, bc2_dkMask.load(std::memory_order_relaxed) | bit(app_pid));
  ci_put32(b + 48, 200);
  ci_put32(b + 52, seq);
  ci_put16(b + 56, BC2_VERSION);
  ci_put16(b + 58, ZiriVaz2_PortOffset);
}

// Sends a beacon every 200 ms and, in the same rhythm, counts down the hold time of each online
// host. A host that runs out is marked offline and both its channels are disconnected.
int udpSendEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  int fd = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    syslogx(BC2_ERR, "BC2_UDP_send(): Create UDP Tx Socket failed");
    return 0;
  }
  in_addr ifa{htonl(BC2_ifaddr())};
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
    syslogx(BC2_ERR, "BC2_UDP_send(): Socket Tx set socket option IP_MULTICAST_IF failed! (%s)", errText());
    return 0;
  }
  uint16_t port = (uint16_t)(BC2_BEACON_TX_PORT + ZiriVaz2_PortOffset);
  sockaddr_in a = bc2_sockaddr(BC2_ifaddr(), port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    syslogx(BC2_ERR, "BC2_UDP_send(): Socket bind Tx on port %u failed, errno %s", port, errText());
    return 0;
  }
  // A TTL of 1 keeps the beacons from being routed beyond the local network.
  unsigned char off = 0, ttl = 1;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0) {
    syslogx(BC2_ERR, "BC2_UDP_send: Setting Rx socket multicast loop option failed, errno %s", errText());
    return 0;
  }
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  g_beaconTx.store(fd);
  // The group port carries no port offset, so nodes with different offsets still hear each other.
  sockaddr_in group = bc2_sockaddr(BC2_BEACON_GROUP, BC2_BEACON_PORT);
  // 200 ms in ticks: 200 at a clock rate of 1000, 12 at a rate of 60.
  const _Vx_ticks_t period = sysClkRateGet() * 200 / 1000;
  uint64_t next = tick64Get();
  while (BaseCom_stop.load() == 0) {
    // The deadline advances by a fixed period instead of restarting after the work, so the time
    // spent sending does not add up to a drift.
    next += (uint64_t)period;
    uint64_t now = tick64Get();
    if (next > now) taskDelay((_Vx_ticks_t)(next - now));
    else next = now;  // fell behind: no burst of catch-up beacons
    if (BaseCom_stop.load()) break;
    if (bc2_ready2connect.load()) {
      uint8_t b[BC2_BEACON_LEN];
      buildBeacon(b, g_seq.fetch_add(1) + 1);
      if (sendto(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) != (ssize_t)sizeof b)
        syslogx(BC2_ERR, "BC2_UDP_send(): Sending multicast message failed");
    }
    for (int p = 0; p < BC2_PIDS; p++) {
      bc2_host_t& h = hosts_list[p];
      if (h.state.load() == 0 || h.link.load() != 2) continue;
      // With an announced time of 1000 the counter starts at 1200. Six passes bring it to 0, which
      // still counts as online; the seventh gives -200 and the host times out, so roughly 1.2 to
      // 1.4 seconds after its last beacon.
      if (h.timeoutMs.fetch_sub(200) - 200 >= 0) continue;
      syslogx(BC2_WARN, "UDP_send: Channel to PID 0x%X timed out, closing it...", p);
      // From here on our beacons no longer list the peer as heard, so the peer stops calling its
      // connect manager for us until we hear it again.
      setMaskBit(bc2_detectMask, (uint16_t)p, false);
      h.state.store(0);
      syslogx(BC2_WARN, "Host PID 0x%X is Offline", p);  // the PID of its beacon
      syslogx(BC2_ERR, "UDP_send: BC2_disconnect");
      BC2_disconnect(h.ci.load());
      BC2_disconnect(h.dk.load());
    }
  }
  return 0;
}

// Joins the beacon group on our interface and passes each datagram from another address to
// bc2_handle_beacon. All changes to host entries that come from beacons are made in this one task.
int udpListenEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                   _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  int fd = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    syslogx(BC2_ERR, "BC2_UDP_listen(): Create UDP Rx Socket failed");
    return 0;
  }
  int one = 1, zero = 0;
  // Lets several sockets on one machine share the fixed beacon port.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    syslogx(BC2_ERR, "BC2_UDP_listen: Setting Rx socket reuse address option failed, errno %s", errText());
    return 0;
  }
  ip_mreq mr{};
  mr.imr_multiaddr.s_addr = htonl(BC2_BEACON_GROUP);
  mr.imr_interface.s_addr = htonl(BC2_ifaddr());
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    syslogx(BC2_ERR, "BC2_UDP_listen: Setting Rx socket multicast option failed, errno %s", errText());
    return 0;
  }
  // On Linux this limits the socket to the groups it joined itself; otherwise it could also
  // receive groups joined by other sockets on the machine.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  // Binding to the group address instead of the interface address keeps unicast datagrams to this
  // port away from the listener.
  sockaddr_in a = bc2_sockaddr(BC2_BEACON_GROUP, BC2_BEACON_PORT);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    syslogx(BC2_ERR, "BC2_UDP_listen: Socket bind Rx failed");
    return 0;
  }
  g_beaconRx.store(fd);
  uint8_t buf[1000];
  for (;;) {
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (BaseCom_stop.load()) return 0;
    if (n < 0) {
      if (!bcSocket_isShutdown()) syslogx(BC2_ERR, "BC2_UDP_listen: recvfrom failed errno %s", errText());
      if (bcSocket_isShutdown()) return 0;
      continue;
    }
    // Counts each datagram received, our own and malformed ones included, since it comes before
    // those checks.
    bc_rxcnt.fetch_add(1, std::memory_order_relaxed);
    uint32_t src = ntohl(from.sin_addr.s_addr);
    // Our own beacons (the loopback device returns every multicast datagram).
    if (src == BC2_ifaddr()) continue;
    bc2_handle_beacon(buf, (size_t)n, src, ntohs(from.sin_port));
  }
}

int mcListenEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                  _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return BC2_CI_MC_listen();
}
int dkUdpEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
               _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return BC2_dk_udp_listen();
}

// Shuts down without closing: a task blocked on the socket wakes up, while the descriptor number
// stays taken and cannot be reused under that task. A negative value means the socket was not
// opened.
void shutdownFd(std::atomic<int>& fd) {
  int f = fd.load();
  if (f >= 0) shutdown(f, SHUT_RDWR);
}

}  // namespace

// ---- beacon handling (the listener's steps 3 to 8)
void bc2_handle_beacon(const uint8_t* buf, size_t n, uint32_t src, uint16_t srcPort) {
  if (n < BC2_BEACON_MIN) {
    RYN_FLOOD(g_floodWrongAddr, BC2_ERR, "BC2_UDP_listen() short beacon of %u bytes dropped", (unsigned)n);
    return;
  }
  // The copy is zero-filled, so fields beyond the end of a shorter beacon read as 0, and bytes
  // beyond BC2_BEACON_LEN are ignored.
  uint8_t b[BC2_BEACON_LEN] = {0};
  memcpy(b, buf, n < BC2_BEACON_LEN ? n : BC2_BEACON_LEN);
  uint16_t pid = ci_get16(b + 10);
  // Must come before the pid is used as an index into hosts_list.
  if (pid >= BC2_PIDS) {
    syslogx(BC2_ERR, "BC2_UDP_listen() wrong pid received %d", pid);
    return;
  }
  if (pid == app_pid) {
    RYN_FLOOD(g_floodOwnPid, BC2_ERR, "BC2_UDP_listen() received our own pid, ignored");
    return;
  }
  uint32_t addr = ci_get32(b);
  // The address a beacon names becomes the target of our connections, so it has to equal the
  // sender's address unless ryncom.peer_checks is 0.
  if (bc2_peer_checks() && addr != src) {
    RYN_FLOOD(g_floodWrongAddr, BC2_ERR, "BC2_UDP_listen() beacon of PID 0x%X names address %u.%u.%u.%u, sent from %u.%u.%u.%u: dropped",
              pid, addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255, src >> 24, (src >> 16) & 255,
              (src >> 8) & 255, src & 255);
    return;
  }
  bc2_host_t& h = hosts_list[pid];
  h.srcAddr.store(src);
  h.srcPort.store(srcPort);
  h.link.store(2);
  // A beacon of minimum length has no version field and counts as 0x0200. The offset is read from
  // 0x0202 on; older peers get 0.
  uint16_t version = n <= BC2_BEACON_MIN ? 0x0200 : ci_get16(b + 56);
  h.version.store(version);
  h.offset.store(version >= 0x0202 ? ci_get16(b + 58) : 0);
  h.addr.store(addr);
  h.state.store(1);
  h.timeoutMs.store((int64_t)ci_get32(b + 12) + 200);
  routing_learn_peer(pid, addr);
  uint32_t seq = ci_get32(b + 52);
  uint32_t stored = ci_get32(h.beacon + 52);
  // A lower number means the peer restarted and its old connections are dead. With 500 stored, a
  // first beacon numbered 1 disconnects both channels. An equal number passes, and a stored
  // 0xFFFFFFFF switches the comparison off.
  if (stored != 0xFFFFFFFFu && seq < stored) {
    BC2_disconnect(h.dk.load());
    BC2_disconnect(h.ci.load());
    syslogx(BC2_INFO, "Zirivaz2: Reset detected on PID 0x%X, illegal msg sequence counter", pid);
  }
  // Must follow the comparison, since it overwrites the stored number.
  memcpy(h.beacon, b, BC2_BEACON_LEN);
  h.seq.store(seq);
  h.peerCi.store(get64(b + 32));
  h.peerDk.store(get64(b + 40));
  setMaskBit(bc2_detectMask, pid, true);
  // Connect only when the peer hears us as well. After a first contact this usually takes until a
  // later beacon, once the peer has received one of ours.
  if ((get64(b + 24) & bit(app_pid)) != 0) {
    BC2_connect_manager(&h, 0);
    BC2_connect_manager(&h, 1);
  }
}

// ---- shared helpers
sockaddr_in bc2_sockaddr(uint32_t addrHost, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addrHost);
  a.sin_port = htons(port);
  return a;
}

// Returns our address in host byte order. The first call reads the settings and later ones use the
// cached value; BC2_init makes that first call before any of its tasks exist.
uint32_t BC2_ifaddr(void) {
  if (!g_ifaddrRead.load(std::memory_order_acquire)) {
    uint32_t dflt = AppMan_getIPv4Addr();
    const char* s = rtosSetting("ryncom.ifaddr", "");
    uint32_t v = dflt;
    if (s != nullptr && s[0] != '\0') {
      in_addr ia{};
      if (inet_pton(AF_INET, s, &ia) == 1) {
        v = ntohl(ia.s_addr);
      } else {
        rtosSettingRefused("ryncom", "ryncom.ifaddr", s, "a dotted IPv4 address", "the parameter block's address is used");
      }
    }
    g_ifaddr.store(v);
    g_peerChecks.store(rtosSettingRange("ryncom", "ryncom.peer_checks", 1, 0, 1) != 0 ? 1 : 0);
    g_ifaddrRead.store(true, std::memory_order_release);
  }
  return g_ifaddr.load();
}

bool bc2_peer_checks(void) {
  // Called for its side effect: it makes sure the settings have been read before g_peerChecks is
  // used.
  BC2_ifaddr();
  return g_peerChecks.load() != 0;
}

bool bc2_is_online_host(uint32_t addr) {
  for (int p = 0; p < BC2_PIDS; p++)
    if (hosts_list[p].state.load() == 1 && hosts_list[p].addr.load() == addr) return true;
  return false;
}

// Ends a connection without closing it. The shutdown makes the receive task's read return, and
// that task then closes the socket, clears the mask bit and sets the state, so these still show
// the connection for a moment after the return.
void BC2_disconnect(bc2_channel_t* ch) {
  if (ch == nullptr) {
    syslogx(BC2_ERR, "BC2_disconnect(): NULL pointer file %s line %d", __FILE__, __LINE__);
    return;
  }
  {
    std::lock_guard<std::mutex> l(ch->sockLock);
    int fd = ch->sock.load();
    if (fd >= 0) {
      if (!bcSocket_isShutdown()) syslogx(BC2_INFO, "Zirivaz2: Disconnecting TCP %s socket", ch->name);
      shutdown(fd, SHUT_RDWR);
    }
  }
  if (ch->online != nullptr) BC2_snd_framer_ini(ch->online, 1);
  if (ch->offline != nullptr) BC2_snd_framer_ini(ch->offline, 1);
}

// Reads exactly len bytes, however the stream is split up. Returns len, 0 when the peer closed,
// even after part of the data, or -1 on an error. A len of 0 also gives 0.
ssize_t bc2_recv_packet(int fd, void* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = recv(fd, static_cast<uint8_t*>(buf) + got, len - got, 0);
    if (r == 0) return 0;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += (size_t)r;
  }
  return (ssize_t)len;
}

// Skips payload nobody wants so that the stream stays aligned with the next message. 1200 bytes
// are read as 512, 512 and 176. False means the connection closed or failed on the way.
bool bc2_discard(int fd, size_t len) {
  uint8_t scratch[512];
  while (len > 0) {
    size_t part = len < sizeof scratch ? len : sizeof scratch;
    if (bc2_recv_packet(fd, scratch, part) != (ssize_t)part) return false;
    len -= part;
  }
  return true;
}

// Returns the number of bytes sent, or -1 if it failed before the first one. A count below len is
// possible after an error or with MSG_DONTWAIT, so compare the result with len. MSG_NOSIGNAL turns
// a broken connection into an error return instead of a signal.
ssize_t bc2_send_all(int fd, const void* buf, size_t len, int flags) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = send(fd, static_cast<const uint8_t*>(buf) + done, len - done, flags | MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return done == 0 ? -1 : (ssize_t)done;
    }
    done += (size_t)r;
    if (flags & MSG_DONTWAIT) break;  // one attempt: the caller keeps the rest
  }
  return (ssize_t)done;
}

// ---- start and stop
int BC2_init(void) {
  // The stop flag, port offset, address and masks must be set before the first taskSpawn, because
  // the tasks read them as soon as they run.
  BaseCom_stop.store(0);
  ZiriVaz2_PortOffset = AppMan_getBC2PortOffset();
  BC2_ifaddr();
  bc2_detectMask.store(0);
  // Our own bits are set from the start, so BC2_connected is true for our own PID without any
  // channel.
  bc2_ciMask.store(bit(app_pid));
  bc2_dkMask.store(bit(app_pid));
  g_seq.store(0);
  // -1 marks a listener as not open, so BC2_stop passes over it.
  for (int k = 0; k < 2; k++)
    for (int n = 0; n < kListeners; n++) g_listen[k][n].store(-1);
  // Lets BC2_getRemoteCapabilty answer for our own PID as for any other node.
  if (app_pid < BC2_PIDS) {
    hosts_list[app_pid].version.store(BC2_VERSION);
    hosts_list[app_pid].offset.store(ZiriVaz2_PortOffset);
  }
  int tx = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
  if (tx < 0) {
    syslogx(BC2_INFO, "Zirivaz2: Create UDP Tx Socket failed (DK)");
    return 0;
  }
  // Data datagrams leave from the interface address; unicast UDP gets no reuse option.
  sockaddr_in a = bc2_sockaddr(BC2_ifaddr(), 0);
  if (bind(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    syslogx(BC2_ERR, "BC2_eth_ini: binding the Tx socket failed, errno %s", errText());
  udp_tx_socket.store(tx);

  struct Step {
    const char* name;
    int prio;
    size_t stack;
    FUNCPTR fn;
    _Vx_usr_arg_t arg;
    const char* failText;
    const char* goneText;
  };
  const Step steps[] = {
      {"r_BC2_CI_daemon", 74, 5000, daemonEntry, 0, "BC2_eth_ini(): taskSpawn failed 'BC2 CI daemon'",
       "BC2_eth_ini(): Failed to start task 'tBC2 CI daemon'"},
      {"r_BC2_DK_daemon", 79, 5000, daemonEntry, 1, "BC2_eth_ini(): Failed to start task 'BC2 DK daemon'",
       "BC2_eth_ini(): Failed to start task 'tBC2_DK_daemon'"},
      {"r_UDP_MC_listen", 75, 5000, udpListenEntry, 0, "BC2_eth_ini(): Failed to start task 'UDP MC listen'",
       "BC2_eth_ini(): Failed to start task 'tUDP MC listen'"},
      {"r_UDP_MC_send", 76, 5000, udpSendEntry, 0, "BC2_eth_ini(): Failed to start task 'UDP MC send'",
       "BC2_eth_ini(): Failed to start task 'tUDP_MC_send'"},
      {"r_BC2_MC_CI_listen", 77, 5000, mcListenEntry, 0, "BC2_eth_ini(): Failed to start task 'BC2 CI MC listen'",
       "BC2_eth_ini(): Failed to start task 'tBC2_MC_CI_listen"},
      {"r_BC2_DK_UDP_listen", 78, 10000, dkUdpEntry, 0, "BC2_eth_ini(): Failed to start task 'BC2 DK UDP listen'",
       "BC2_eth_ini(): Failed to start task 'tBC2_DK_UDP_listen"},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    const Step& s = steps[i];
    TASK_ID t = taskSpawn(s.name, s.prio, VX_FP_TASK, s.stack, s.fn, s.arg);
    if (t == TASK_ID_NULL) {
      syslogx(BC2_ERR, "%s", s.failText);
      // The first five tasks are required: if one cannot be spawned, the calling task suspends
      // itself, and the 0 is returned only if something resumes it. A failure of the sixth is
      // logged and start-up carries on.
      if (i < 5) {
        // Start-up goes no further.
        taskSuspend(0);
        return 0;
      }
      continue;
    }
    // A task that failed in its first moments (it cannot have ended so soon otherwise).
    if (taskIdVerify(t) != OK && BaseCom_stop.load() == 0) syslogx(BC2_ERR, "%s", s.goneText);
  }
  syslogx(150, "BC2_eth_ini(): Initialisation finished");
  return 1;
}

void BC2_stop(void) {
  // Set before any wake-up, so a woken task sees the stop and does not go back to waiting.
  // BC2_stop returns without waiting for the tasks to end.
  BaseCom_stop.store(1);
  // Wake every task blocked in a socket or on its channel semaphore, so each ends.
  for (int k = 0; k < 2; k++)
    for (int n = 0; n < kListeners; n++) shutdownFd(g_listen[k][n]);
  shutdownFd(g_beaconRx);
  // The sender sleeps in taskDelay, not in the socket, so it notices the flag at its next period.
  shutdownFd(g_beaconTx);
  bc2_rx_stop();
  for (int p = 0; p < BC2_PIDS; p++) {
    for (bc2_channel_t* ch : {hosts_list[p].ci.load(), hosts_list[p].dk.load()}) {
      if (ch == nullptr) continue;
      {
        std::lock_guard<std::mutex> l(ch->sockLock);
        int fd = ch->sock.load();
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
      }
      // A receive task is blocked either in its socket or on this semaphore. Both are triggered,
      // since it cannot be told from here which one applies.
      if (ch->sem.load() != SEM_ID_NULL) semGive(ch->sem.load());
    }
  }
}

// ---- masks and debug records
bool BC2_connected(uint16_t pid) {
  if (pid >= BC2_PIDS) return false;
  // A node counts as connected only when both its CI and its DK channel stand.
  return (bc2_ciMask.load() & bit(pid)) != 0 && (bc2_dkMask.load() & bit(pid)) != 0;
}

// Returns 2 when the node is not connected, 1 when it lacks the capability and 0 when it has it.
// Capability 1 needs version 0x0203: a node with 0x0204 gives 0, one with 0x0202 gives 1.
uint8_t BC2_getRemoteCapabilty(uint16_t pid, uint8_t capability) {
  if (!BC2_connected(pid)) return 2;
  static const uint16_t need[3] = {0x0202, 0x0203, 0x0204};
  if (capability > 2) return 1;
  return hosts_list[pid].version.load() < need[capability] ? 1 : 0;
}

uint64_t udp_get_detect_mask(void) { return bc2_detectMask.load(); }
uint64_t comint_get_connect_mask(void) { return bc2_ciMask.load(); }
uint64_t dk_get_connect_mask(void) { return bc2_dkMask.load(); }

// Returns 0 only for a null record. A pid out of range gives 1 and a zeroed record, and the fields
// of a channel that was not created stay 0.
int BC2_debugoutPID(uint16_t pid, bc2_debug_pid_t* rec) {
  if (rec == nullptr) return 0;
  *rec = bc2_debug_pid_t{};
  if (pid >= BC2_PIDS) return 1;
  bc2_host_t& h = hosts_list[pid];
  rec->seq = h.seq.load();
  rec->version = h.version.load();
  if (bc2_channel_t* c = h.ci.load()) {
    rec->ciState = (uint8_t)c->state.load();
    rec->ciSent = c->sent.load();
    rec->ciSendErr = c->sendErr.load();
    rec->ciRecv = c->recv.load();
    rec->ciRecvErr = c->recvErr.load();
  }
  if (bc2_channel_t* d = h.dk.load()) {
    rec->dkState = (uint8_t)d->state.load();
    // For DK, online messages are counted in mcSent and offline ones in sent, so the two figures
    // come from different counters.
    rec->dkOnlineSent = d->mcSent.load();
    rec->dkOfflineSent = d->sent.load();
    rec->dkSendErr = d->sendErr.load();
    rec->dkDgRecv = d->dgRecv.load();
    rec->dkRecv = d->recv.load();
    rec->dkRecvErr = d->recvErr.load();
  }
  return 1;
}

bool BC2_debugoutGlob(bc2_debug_glob_t* rec) {
  if (rec == nullptr) return false;
  rec->seq = g_seq.load();
  rec->bcRx = bc_rxcnt.load();
  rec->cimcRx = cimc_rxcnt.load();
  rec->cimcErr = cimc_rxerr.load();
  return true;
}

// ---- test seam: a node's channels up or down and its version, without a transport
void BC2_testSetPeer(uint16_t pid, bool connected, uint16_t version) {
  if (pid >= BC2_PIDS) return;
  // Changes only the masks that BC2_connected reads, and below them the version. No channel is
  // created, and state and detect mask stay as they are.
  if (connected) {
    bc2_ciMask.fetch_or(bit(pid));
    bc2_dkMask.fetch_or(bit(pid));
  } else {
    bc2_ciMask.fetch_and(~bit(pid));
    bc2_dkMask.fetch_and(~bit(pid));
  }
  hosts_list[pid].version.store(version);
}
