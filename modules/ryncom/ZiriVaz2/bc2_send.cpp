// ZiriVaz2 senders: command frames on a peer's CI channel or the command multicast
// group, and data frames batched into a peer's DK channel or data port.
//
// Every send on a channel socket runs under the channel's socket lock, so frames of
// two tasks never interleave. A command send waits at most the socket's send time-out
// (1 s); one that does not complete shuts the channel down, and it reconnects. Data
// sends never wait: a full socket buffer gives a failed or partial send, and after a
// partial one the batch stays until its rest has gone, so no frame is ever torn.
//
// Lossless data of the offline raster is the exception: a batch the socket refuses
// waits for room. The channels' buffers hold 23360 bytes each way, and leaving the rest
// of a run's slots to the next run 10 ms later bounds a channel to about two buffers
// per 10 ms, while the connection itself carries far more once the peer has read. The
// waits of one run of the offline raster (its walks and its flush) share a budget of
// a third of its period, so a stalled peer costs each run at most that, and a channel
// whose wait ran out is not waited on again in that run.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/bc2_impl.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/ryncom_log.h"

namespace {

uint8_t g_floodMc, g_floodDk[4];

// The offline run's waiting budget; only the offline raster's task waits.
constexpr uint64_t kRunWaitNs = 5000000;
uint64_t g_runDeadline = 0;  // 0: nothing waited for yet in this run
uint32_t g_run = 1;

uint64_t monoNs(void) {
  struct timespec ts{};
  rtosClockGettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Waits until fd takes more data, within the run's budget; false when it does not
// (the channel is then not waited on again in this run).
bool waitRoom(bc2_channel_t* ch, int fd) {
  if (ch->stalledRun == g_run) return false;
  uint64_t now = monoNs();
  if (g_runDeadline == 0) g_runDeadline = now + kRunWaitNs;
  if (now < g_runDeadline) {
    uint64_t left = g_runDeadline - now;
    struct timespec ts{(time_t)(left / 1000000000ull), (long)(left % 1000000000ull)};
    struct pollfd p{fd, POLLOUT, 0};
    if (ppoll(&p, 1, &ts, nullptr) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL)))
      return true;
  }
  ch->stalledRun = g_run;
  return false;
}

void endRun(void) {
  g_runDeadline = 0;
  g_run++;
}

// Sends a command frame on a TCP channel; 1 sent.
uint16_t sendOnChannel(bc2_channel_t* ch, const ci_msg_t* msg, bool locSock) {
  size_t len = CI_HEADER_LEN + ci_get16(&msg->length);
  std::lock_guard<std::mutex> l(ch->sockLock);
  int fd = ch->sock.load(std::memory_order_acquire);
  if (fd < 0) {
    if (locSock) ch->sendErr.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  ssize_t r = bc2_send_all(fd, msg, len, 0);
  if (r == (ssize_t)len) {
    ch->sent.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  int err = errno;
  if (locSock)
    RYN_FLOOD(ch->floodSend, BC2_ERR, "Zirivaz2: comint_put_locSock() Error sending comint cmd 0x%X to PID 0x%X, %s",
              ci_get16(&msg->cmd), ci_get16(&msg->dstPid), rtosErrnoText(err));
  else
    RYN_FLOOD(ch->floodSend, BC2_ERR, "Zirivaz2: comint_put_eth() Error sending comint cmd to PID 0x%X -> 0x%X, cmd 0x%X",
              ci_get16(&msg->srcPid), ci_get16(&msg->dstPid), ci_get16(&msg->cmd));
  ch->sendErr.fetch_add(1, std::memory_order_relaxed);
  // The stream may hold part of the frame: end the connection so it reconnects clean.
  shutdown(fd, SHUT_RDWR);
  return 0;
}

bc2_channel_t* dkChannel(uint16_t pid) {
  if (pid >= BC2_PIDS) return nullptr;
  return hosts_list[pid].dk.load(std::memory_order_acquire);
}

// Sends the unsent part of the current batch. 0 all sent (framer reset to the other
// half), 1 failed, 2 partial. With wait (TCP only) a full socket is waited for.
int sendBatch(bc2_channel_t* ch, bc2_framer_t* f, bool udp, ssize_t* sentOut, bool wait = false) {
  const uint8_t* p = f->buf + f->half + f->sentPos;
  size_t len = (size_t)(f->fill - f->sentPos);
  ssize_t r;
  if (udp) {
    int fd = udp_tx_socket.load();
    sockaddr_in to = bc2_sockaddr(ch->peerAddr.load(), ch->peerUdpPort.load());
    r = fd < 0 ? -1 : sendto(fd, p, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    std::unique_lock<std::mutex> l(ch->sockLock);
    int fd = ch->sock.load(std::memory_order_acquire);
    r = fd < 0 ? -1 : bc2_send_all(fd, p, len, MSG_DONTWAIT);
    // The lock is let go while waiting; a socket replaced meanwhile ends the wait.
    while (wait && fd >= 0 && r != (ssize_t)len && (r > 0 || errno == EAGAIN || errno == EWOULDBLOCK)) {
      size_t done = r > 0 ? (size_t)r : 0;
      l.unlock();
      bool room = waitRoom(ch, fd);
      l.lock();
      if (!room || ch->sock.load(std::memory_order_acquire) != fd) {
        errno = EAGAIN;
        break;
      }
      ssize_t more = bc2_send_all(fd, p + done, len - done, MSG_DONTWAIT);
      int e = errno;
      r = more > 0 ? (ssize_t)(done + (size_t)more) : done > 0 ? (ssize_t)done : more;
      errno = e;
      if (more <= 0 && e != EAGAIN && e != EWOULDBLOCK) break;
    }
  }
  *sentOut = r;
  if (r == (ssize_t)len) {
    f->fill = 0;
    f->sentPos = 0;
    f->errState = 0;
    f->half = f->half == 0 ? f->cap : 0;
    return 0;
  }
  if (r <= 0) return 1;
  return 2;
}

bool routeIsEth(uint16_t pid) { return routing_get_next(pid).type == ROUTE_ETH; }

int queueFrame(const bc2_dk_header_t* hdr, const uint8_t* slot, bool online, bool wait = false) {
  if (hdr == nullptr) return -1;
  uint16_t pid = ci_get16(&hdr->dstPid);
  uint16_t len = ci_get16(&hdr->length);
  bc2_channel_t* ch = dkChannel(pid);
  bc2_framer_t* f = ch == nullptr ? nullptr : (online ? ch->online : ch->offline);
  if (f == nullptr) return -1;
  bool udp = online && routeIsEth(pid);
  if (!udp && ch->sock.load() < 0) return -1;
  if (udp && udp_tx_socket.load() < 0) return -1;
  // A frame longer than a batch can never be sent whole.
  if (8u + len > BC2_BATCH || (len > 0 && slot == nullptr)) return -1;
  const char* fn = online ? "dyncom_send_eth_online()" : "dyncom_send_eth()";
  std::lock_guard<std::mutex> l(f->lock);
  int result = 0;
  // After a partial send the rest goes first; until it has, new frames are dropped.
  if ((f->fill + 8u + len > f->cap || f->sentPos > 0) && f->fill > 0) {
    uint16_t before = f->sentPos;
    ssize_t sent = 0;
    int st = sendBatch(ch, f, udp, &sent, wait && !udp);
    if (st == 0) {
      (online ? ch->mcSent : ch->sent).fetch_add(1, std::memory_order_relaxed);
      result = 1;
    } else {
      ch->sendErr.fetch_add(1, std::memory_order_relaxed);
      if (st == 1 && f->errState != 1) {
        RYN_FLOOD(g_floodDk[online ? 0 : 1], 147, "%s:[0x%02x] socket send error - errno %s", fn, pid,
                  rtosErrnoText(errno));
        f->errState = 1;
      } else if (st == 2) {
        if (f->errState != 2)
          RYN_FLOOD(g_floodDk[online ? 2 : 3], 147,
                    "%s:[0x%02x] send buffer overrun, req %d only %d error_snd_pos %d bytes of dynkom data sent", fn,
                    pid, (int)(f->fill - before), (int)sent, (int)before);
        f->errState = 2;
        f->sentPos = (uint16_t)(f->sentPos + sent);
      }
      return -1;  // the new frame is dropped
    }
  }
  uint8_t* w = f->buf + f->half + f->fill;
  memcpy(w, hdr, 8);
  if (len > 0) memcpy(w + 8, slot, len);
  f->fill = (uint16_t)(f->fill + 8 + len);
  return result;
}

}  // namespace

bool BC2_mcChannelReady(void) {
  bc2_channel_t* mc = hosts_list[BC2_PIDS].ci.load(std::memory_order_acquire);
  return mc != nullptr && mc->sock.load() >= 0;
}

uint16_t comint_put_eth(const ci_msg_t* msg) {
  if (msg == nullptr) return 0;
  uint16_t dst = ci_get16(&msg->dstPid);
  uint16_t plen = ci_get16(&msg->length);
  if (plen > BC2_CI_MAX_PAYLOAD) return 0;
  if (dst == CI_PID_ALL) {
    bc2_channel_t* mc = hosts_list[BC2_PIDS].ci.load(std::memory_order_acquire);
    if (mc == nullptr || mc->sock.load() < 0) return 0;
    size_t len = CI_HEADER_LEN + plen;
    if (len > CI_MSG_MAX) {
      // Receivers take at most 512 bytes of a multicast datagram.
      mc->sendErr.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    sockaddr_in to = bc2_sockaddr(BC2_CMD_GROUP, BC2_CMD_PORT);
    ssize_t r = sendto(mc->sock.load(), msg, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r != (ssize_t)len) {
      RYN_FLOOD(g_floodMc, BC2_ERR, "Zirivaz2: comint_put_eth() Error sending mulitcast comint cmd");
      mc->sendErr.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    mc->mcSent.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  if (dst >= BC2_PIDS) return 0;
  bc2_channel_t* ch = hosts_list[dst].ci.load(std::memory_order_acquire);
  if (ch == nullptr || ch->sock.load() < 0) return 0;
  return sendOnChannel(ch, msg, false);
}

uint16_t comint_put_locSock(const ci_msg_t* msg) {
  if (msg == nullptr) return 0;
  uint16_t dst = ci_get16(&msg->dstPid);
  if (dst >= BC2_PIDS || ci_get16(&msg->length) > BC2_CI_MAX_PAYLOAD) return 0;
  bc2_channel_t* ch = hosts_list[dst].ci.load(std::memory_order_acquire);
  if (ch == nullptr) return 0;
  return sendOnChannel(ch, msg, true);
}

int dyncom_send_eth(const bc2_dk_header_t* hdr, const uint8_t* slot) { return queueFrame(hdr, slot, false); }

int dyncom_send_eth_wait(const bc2_dk_header_t* hdr, const uint8_t* slot) {
  return queueFrame(hdr, slot, false, true);
}

int dyncom_send_eth_online(const bc2_dk_header_t* hdr, const uint8_t* slot) {
  if (hdr == nullptr) return -1;
  uint16_t pid = ci_get16(&hdr->dstPid);
  if (pid < BC2_PIDS && hosts_list[pid].version.load() < 0x0201) return dyncom_send_eth(hdr, slot);
  return queueFrame(hdr, slot, true);
}

void Dynkom_flush_eth(int which) {
  bool online = which == 0;
  for (uint16_t p = 0; p < BC2_PIDS; p++) {
    if (p == app_pid) continue;
    bc2_channel_t* ch = dkChannel(p);
    if (ch == nullptr) continue;
    bc2_framer_t* f = online ? ch->online : ch->offline;
    if (f == nullptr) continue;
    bool udp = online && routeIsEth(p);
    if (udp ? udp_tx_socket.load() < 0 : ch->sock.load() < 0) continue;
    std::lock_guard<std::mutex> l(f->lock);
    if (f->fill == 0 || f->fill == f->sentPos) continue;
    uint16_t before = f->sentPos;
    ssize_t sent = 0;
    int st = sendBatch(ch, f, udp, &sent, !online);
    if (st == 0) {
      (online ? ch->mcSent : ch->sent).fetch_add(1, std::memory_order_relaxed);
    } else if (st == 1) {
      if (f->errState != 1)
        syslogx(BC2_INFO, "Dynkom_flush_eth(): pid: 0x%02x, send error during flush: %s", p, rtosErrnoText(errno));
      f->errState = 1;
      ch->sendErr.fetch_add(1, std::memory_order_relaxed);
    } else {
      if (f->errState != 2)
        syslogx(BC2_INFO,
                "Dynkom_flush_eth(): pid: 0x%02x, send buffer overrun, req %d only %d error_snd_pos %d bytes of dynkom data sent",
                p, (int)(f->fill - before), (int)sent, (int)before);
      f->errState = 2;
      f->sentPos = (uint16_t)(f->sentPos + sent);
      ch->sendErr.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (!online) endRun();
}

void BC2_snd_framer_ini(bc2_framer_t* f, uint32_t kind) {
  if (f == nullptr) return;
  std::lock_guard<std::mutex> l(f->lock);
  f->errState = 0;
  f->fill = 0;
  f->sentPos = 0;
  f->kind = kind;
  f->half = 0;
}
