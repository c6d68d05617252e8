// Inner records of the ZiriVaz2 transport, shared by its presence, sender and
// receive parts. Fields read by other tasks are atomics; the beacon copy of a host is
// written and read by the beacon listener only.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "modules/ryncom/ZiriVaz2/ziriVaz2.h"
#include "platform/rtos/rtos.h"

struct bc2_host_t;

// One send framer: batches of at most 1472 bytes, in two halves used alternately.
// What the offline framer sends in one call: on TCP the peer reads a stream of whole
// frames, so several batches' worth go with one system call instead of one each. A
// datagram (the online framer on the data port) holds one batch.
#define BC2_TCP_BATCH (16 * BC2_BATCH)

struct bc2_framer_t {
  explicit bc2_framer_t(uint16_t capacity = BC2_BATCH) : cap(capacity), buf(new uint8_t[2 * (size_t)capacity]) {}
  ~bc2_framer_t() { delete[] buf; }
  bc2_framer_t(const bc2_framer_t&) = delete;
  bc2_framer_t& operator=(const bc2_framer_t&) = delete;
  std::mutex lock;
  uint32_t errState = 0;  // 0 ok, 1 last send failed, 2 last send partial
  uint16_t fill = 0;      // bytes in the current batch
  uint16_t sentPos = 0;   // bytes of it already sent (after a partial send)
  uint32_t kind = 1;
  uint32_t half = 0;      // 0 or cap
  const uint16_t cap;     // bytes of one batch
  uint8_t* const buf;     // two batches
};

enum : uint16_t { BC2_CH_IDLE = 0, BC2_CH_DISCONNECTED = 2, BC2_CH_CONNECTED = 3, BC2_CH_CONNECTING = 4 };

struct bc2_channel_t {
  char name[3];
  uint32_t kind;  // 0 CI, 1 DK
  uint16_t pid;
  bc2_host_t* host;
  std::atomic<SEM_ID> sem{SEM_ID_NULL};  // wakes the receive task
  std::atomic<TASK_ID> task{TASK_ID_NULL};
  std::mutex activateLock;  // the beacon listener and the daemon may activate at once
  std::atomic<uint16_t> state{BC2_CH_IDLE};
  // The channel socket. Senders load it and send under sockLock; only the receive
  // task that reads a socket closes it, after taking it out of here under the lock.
  std::atomic<int> sock{-1};
  std::mutex sockLock;
  std::atomic<uint32_t> peerAddr{0};  // host byte order
  std::atomic<uint16_t> peerTcpPort{0};
  std::atomic<uint16_t> peerUdpPort{0};  // DK: 0 until set
  bc2_framer_t* online = nullptr;
  bc2_framer_t* offline = nullptr;
  bool skip = false;  // DK receiver: the last frame had another destination
  std::atomic<uint16_t> mcSent{0}, sent{0}, sendErr{0}, dgRecv{0}, recv{0}, recvErr{0};
  uint8_t floodSend = 0;
  uint32_t stalledRun = 0;  // the offline run in which a wait for room ran out (its task only)
};

struct bc2_host_t {
  uint8_t beacon[BC2_BEACON_LEN];  // last beacon as received (listener only)
  std::atomic<bc2_channel_t*> dk{nullptr};
  std::atomic<bc2_channel_t*> ci{nullptr};
  std::atomic<int64_t> timeoutMs{0};
  std::atomic<uint16_t> state{0};  // 0 offline or never heard, 1 online
  std::atomic<uint16_t> version{0};
  std::atomic<uint16_t> offset{0};
  std::atomic<uint16_t> link{0};     // 2 heard by beacon
  std::atomic<uint32_t> addr{0};     // beacon address, host byte order
  std::atomic<uint32_t> srcAddr{0};  // source of the last beacon
  std::atomic<uint16_t> srcPort{0};
  std::atomic<uint32_t> seq{0};
  std::atomic<uint64_t> peerCi{0}, peerDk{0};
};

// Records 0 to 63 by PID, then the record whose CI channel is the command multicast
// channel.
extern bc2_host_t hosts_list[BC2_PIDS + 1];
extern std::atomic<uint32_t> BaseCom_stop;
extern std::atomic<int> udp_tx_socket;
extern std::atomic<int> udp_rx_socket;
extern std::atomic<uint16_t> bc_rxcnt, cimc_rxcnt, cimc_rxerr;
extern std::atomic<uint64_t> bc2_detectMask, bc2_ciMask, bc2_dkMask;
extern uint16_t ZiriVaz2_PortOffset;

inline std::atomic<uint64_t>& bc2_ownMask(uint32_t kind) { return kind == 0 ? bc2_ciMask : bc2_dkMask; }
inline std::atomic<uint64_t>& bc2_peerMask(bc2_host_t* h, uint32_t kind) { return kind == 0 ? h->peerCi : h->peerDk; }

// Multicast-option and address helpers.
sockaddr_in bc2_sockaddr(uint32_t addrHost, uint16_t port);
// Sends all len bytes on a TCP socket (flags added to MSG_NOSIGNAL); bytes sent, -1 on
// an error before any byte left.
ssize_t bc2_send_all(int fd, const void* buf, size_t len, int flags);
// Receives exactly len bytes: len, 0 when the peer closed, -1 on error.
ssize_t bc2_recv_packet(int fd, void* buf, size_t len);
// Reads and discards len bytes; false when the stream failed.
bool bc2_discard(int fd, size_t len);
// Shuts the channel's socket down (both ways) so its receive task ends the connection.
void BC2_disconnect(bc2_channel_t* ch);
void BC2_snd_framer_ini(bc2_framer_t* f, uint32_t kind);
bool bc2_peer_checks(void);
// Whether addr (host order) is the beacon address of an online host.
bool bc2_is_online_host(uint32_t addr);

// Receive paths.
int bc_ci_receive(bc2_channel_t* ch, int fd);
int bc_dk_receive(bc2_channel_t* ch, int fd);
int BC2_dk_udp_listen(void);
int BC2_CI_MC_listen(void);
void bc2_rx_stop(void);
// The parts of the receivers after the socket (also fed by tests and the fuzzers):
// a CI frame read whole, a data datagram, a command multicast datagram (1 queued).
void bc2_ci_dispatch(bc2_channel_t* ch, ci_msg_t* msg);
void bc2_dk_datagram(const uint8_t* buf, size_t n);
uint16_t bc2_mc_datagram(uint8_t* buf, size_t n, uint32_t src);
// Steps of the beacon listener after the receive (also fed by tests and the fuzzer).
void bc2_handle_beacon(const uint8_t* buf, size_t n, uint32_t src, uint16_t srcPort);
