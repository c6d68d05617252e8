// ZiriVaz2 receive paths: the CI and DK channel receivers, the data datagram listener
// and the command multicast listener.
//
// Every length comes from the network: a payload that cannot be placed is read and
// discarded in chunks, so the stream stays in step and no buffer is overrun.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "modules/rtp/appman.h"
#include "modules/ryncom/ZiriVaz2/bc2_impl.h"
#include "modules/ryncom/bcsocket.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/ryncom_cmd.h"
#include "modules/ryncom/ryncom_log.h"

namespace {

// Stays -1 until BC2_CI_MC_listen has bound its receive socket; bc2_rx_stop reads it to find the
// descriptor it must shut down.
std::atomic<int> g_mcRx{-1};
uint8_t g_floodUdpFull, g_floodUdpLong, g_floodUdpRoute, g_floodMcShort, g_floodMcForeign;

// A CI frame as it may cross a channel: header and up to 504 payload bytes.
union CiRxFrame {
  ci_msg_t msg;
  // This array sets the size of the union, so the payload read at CI_HEADER_LEN stays inside it
  // for every length up to BC2_CI_MAX_PAYLOAD.
  uint8_t bytes[CI_HEADER_LEN + BC2_CI_MAX_PAYLOAD];
};

const char* errText() { return rtosErrnoText(errno); }

}  // namespace

// Reads one frame in two steps, since the payload length is known only from the header. Returns 1
// when the frame has been consumed whole and the stream stands at the next header, and 0 when the
// connection has ended or lost its frame boundary.
int bc_ci_receive(bc2_channel_t* ch, int fd) {
  CiRxFrame f;
  ssize_t r = bc2_recv_packet(fd, f.bytes, CI_HEADER_LEN);
  if (r < 0) {
    // Shutting the sockets down at process exit makes this receive fail as well, so the message is
    // left out then, while the error counter still advances.
    if (!bcSocket_isShutdown())
      syslogx(BC2_ERR, "Zirivaz2: CI channel - Error PID 0x%X receiving serial network header, '%s'", ch->pid, errText());
    ch->recvErr.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (r == 0) {
    syslogx(BC2_ERR, "Zirivaz2: CI channel - socket closed");
    return 0;
  }
  uint16_t len = ci_get16(&f.msg.length);
  if (len > BC2_CI_MAX_PAYLOAD) {
    // The oversized payload must be consumed before going on. With a length of 600, exactly 600
    // bytes are dropped and the next call finds the next header; without that it would take
    // payload bytes for a header.
    if (!bc2_discard(fd, len)) {
      syslogx(BC2_ERR, "Zirivaz2:CI channel - Error receiving comint cmd");
      ch->recvErr.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    syslogx(BC2_ERR, "bc_ci_receive recv. bytes : %d (%d)", (int)len, BC2_CI_MAX_PAYLOAD);
    ch->recvErr.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  // A frame without payload is complete after its header, so a length of 0 skips the read. A short
  // read counts as a failure because the rest of the frame would be missing.
  if (len > 0 && bc2_recv_packet(fd, f.bytes + CI_HEADER_LEN, len) != (ssize_t)len) {
    syslogx(BC2_ERR, "Zirivaz2:CI channel - Error receiving comint cmd");
    ch->recvErr.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  bc2_ci_dispatch(ch, &f.msg);
  return 1;
}

// Frames for this node go to its own command queue, and all others are handed to comint_put_cmd.
// ch may be null and serves only for counting; frames passed on are not counted in recv.
void bc2_ci_dispatch(bc2_channel_t* ch, ci_msg_t* msg) {
  if (ci_get16(&msg->dstPid) == app_pid) {
    if (ch != nullptr) ch->recv.fetch_add(1, std::memory_order_relaxed);
    comint_queue_cmd(msg);
  } else {
    comint_put_cmd(msg, 0);
  }
}

// Reads one data frame: an 8-byte big-endian header, then the payload. The bytes 00 05 00 40 00 00
// 00 07 mean PID 5, 64 payload bytes and handle 7. Returns 1 to go on with the stream and 0 to
// give the connection up.
int bc_dk_receive(bc2_channel_t* ch, int fd) {
  uint8_t h[8];
  ssize_t r = bc2_recv_packet(fd, h, sizeof h);
  if (r < 0) {
    if (!bcSocket_isShutdown())
      syslogx(BC2_ERR, "Zirivaz2: DK channel - Error PID 0x%X receiving serial network header, '%s'", ch->pid, errText());
    ch->recvErr.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (r == 0) {
    syslogx(BC2_INFO, "Zirivaz2: DK channel - socket closed");
    return 0;
  }
  uint16_t dst = ci_get16(h), len = ci_get16(h + 2);
  uint32_t handle = ci_get32(h + 4);
  if (dst != app_pid) {
    syslogx(BC2_ERR, "Zirivaz2: DK channel - received data for PID 0x%X - no routing available", dst);
    ch->recvErr.fetch_add(1, std::memory_order_relaxed);
    // One frame for another PID is tolerated if it has at most 512 bytes: it is discarded and skip
    // is set. A second one in a row ends the connection, as does a longer one at once. A frame for
    // this node in between clears skip.
    if (ch->skip || len > 512) {
      // Cleared on the way out so that the mark does not carry over to what this channel receives
      // next.
      ch->skip = false;
      return 0;
    }
    if (!bc2_discard(fd, len)) {
      syslogx(BC2_ERR, "Zirivaz2: DK channel - Error receiving dynkom data (4)");
      return 0;
    }
    ch->skip = true;
    return 1;
  }
  ch->skip = false;
  // The payload is read into a buffer of this task first and copied into the sink under
  // the fifo table's lock, so a sink released meanwhile is never written.
  if (len > DYNKOMM_SLOT_MAX) {
    // A payload larger than the largest slot is drained and dropped, and the connection is kept
    // because the stream is still in step.
    if (!bc2_discard(fd, len)) {
      syslogx(BC2_ERR, "Zirivaz2: DK channel - Error receiving dynkom data (2)");
      return 0;
    }
    return 1;
  }
  uint8_t payload[DYNKOMM_SLOT_MAX];
  if (len > 0 && bc2_recv_packet(fd, payload, len) != (ssize_t)len) {
    syslogx(BC2_ERR, "Zirivaz2: DK channel - Error receiving dynkom data");
    return 0;
  }
  // Only a missing sink keeps the frame out of recv; one refused because the fifo is full still
  // counts as received.
  if (dynkomm_put_data(handle, payload, len, nullptr) != DYNKOMM_PUT_NO_SINK)
    ch->recv.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

// Walks the frames packed back to back in one datagram. For n = 30 with payloads of 4 and 10
// bytes, pos goes 0, 12, 30 and the loop ends. Fewer than 8 bytes left over cannot hold a header
// and are ignored.
void bc2_dk_datagram(const uint8_t* buf, size_t n) {
  size_t pos = 0;
  while (pos + 8 <= n) {
    uint16_t dst = ci_get16(buf + pos), len = ci_get16(buf + pos + 2);
    uint32_t handle = ci_get32(buf + pos + 4);
    // Frames ahead of the broken one have already been delivered and stay so. This check must
    // precede any use of payload, since len is whatever the sender wrote.
    if (pos + 8 + len > n) break;  // runs past the end: parsing stops
    const uint8_t* payload = buf + pos + 8;
    if (dst == app_pid) {
      dynkomm_sink_info_t f{};
      dynkomm_put_t r = dynkomm_put_data(handle, payload, len, &f);
      if (r == DYNKOMM_PUT_FULL) {
        RYN_FLOOD(g_floodUdpFull, 150,
                  "Zirivaz2: DK UDP channel - cannot write data to fifo data from pid 0x%02x, type 0x%x, slots %d, raster %d",
                  f.producerPid, f.mode, f.slotCount, f.raster);
      } else if (r == DYNKOMM_PUT_TOO_LONG) {
        RYN_FLOOD(g_floodUdpLong, 150,
                  "Zirivaz2: DK UDP channel - data of %u bytes from pid 0x%02x does not fit the fifo's slots of %u "
                  "bytes (type 0x%x, slots %d, raster %d)",
                  (unsigned)len, f.producerPid, (unsigned)f.slotSize, f.mode, f.slotCount, f.raster);
      }
    } else {
      // A foreign frame is only stepped over; unlike on the TCP channel, the frames behind it are
      // still handled.
      RYN_FLOOD(g_floodUdpRoute, 147, "Zirivaz2: DK UDP channel - received data for PID 0x%X - no routing available", dst);
    }
    pos += 8 + len;
  }
}

// Runs as the receive loop until the stop flag or the socket shutdown ends it. A socket already
// stored in udp_rx_socket is used again, so entering a second time does not bind the port twice.
int BC2_dk_udp_listen(void) {
  int fd = udp_rx_socket.load();
  if (fd < 0) {
    fd = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      syslogx(BC2_ERR, "Zirivaz2: Create UDP Rx Socket failed (DK)");
      return 0;
    }
    // A unicast socket bound to the interface address, without any reuse option.
    sockaddr_in a = bc2_sockaddr(BC2_ifaddr(), (uint16_t)(BC2_DK_UDP_PORT + ZiriVaz2_PortOffset));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      syslogx(BC2_ERR, "Zirivaz2: Socket bind Rx failed (DK), %s", errText());
      bcSocket_close(fd);
      return 0;
    }
    // Stored only after the bind has succeeded, so a failed attempt leaves no closed descriptor
    // behind for a later call or for bc2_rx_stop.
    udp_rx_socket.store(fd);
  } else {
    syslogx(BC2_INFO, "Zirivaz2: Socket Rx already exists... (DK)");
  }
  taskCpuAffinitySet(0, 1);
  // recv cuts a datagram longer than this buffer; the parser then stops at the frame that was cut.
  uint8_t buf[BC2_BATCH];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Tested before n, because a receive woken by bc2_rx_stop may return an error or 0 and neither
    // should be logged or parsed.
    if (BaseCom_stop.load()) return 0;
    if (n < 0) {
      if (bcSocket_isShutdown()) return 0;
      syslogx(147, "Zirivaz2: DK UDP channel - Error receiving UDP packet");
      continue;
    }
    bc2_dk_datagram(buf, (size_t)n);
  }
}

// Checks one multicast command and queues it as a local one. src is in host byte order, like
// BC2_ifaddr(). Returns 0 for a dropped datagram, otherwise the result of comint_queue_cmd.
uint16_t bc2_mc_datagram(uint8_t* buf, size_t n, uint32_t src) {
  if (src == BC2_ifaddr()) return 0;  // our own (the loopback device returns it)
  // The first comparison makes sure the length field is present before the second one reads it.
  // Bytes beyond the stated frame length are accepted.
  if (n < CI_HEADER_LEN || n < CI_HEADER_LEN + (size_t)ci_get16(buf + 2)) {
    RYN_FLOOD(g_floodMcShort, BC2_ERR, "BC2_CI_MC_listen(): datagram of %u bytes shorter than its frame, dropped",
              (unsigned)n);
    cimc_rxerr.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  if (bc2_peer_checks() && !bc2_is_online_host(src)) {
    RYN_FLOOD(g_floodMcForeign, BC2_ERR, "BC2_CI_MC_listen(): command from %u.%u.%u.%u, which is no online host, dropped",
              src >> 24, (src >> 16) & 255, (src >> 8) & 255, src & 255);
    cimc_rxerr.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  cimc_rxcnt.fetch_add(1, std::memory_order_relaxed);
  ci_msg_t msg;
  // Clears whatever a short datagram does not fill, so the queued message carries no stack
  // leftovers.
  memset(&msg, 0, sizeof msg);
  memcpy(&msg, buf, n < sizeof msg ? n : sizeof msg);
  // The frame was addressed to the whole group; from here on it has to carry this node's PID.
  ci_put16(&msg.dstPid, app_pid);
  return comint_queue_cmd(&msg);
}

// Prepares a sending and a receiving socket, publishes the sender as the channel in
// hosts_list[BC2_PIDS], and then stays in the receive loop. Until that entry is stored,
// comint_put_eth returns 0 for commands to all nodes.
int BC2_CI_MC_listen(void) {
  int tx = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
  if (tx < 0) {
    syslogx(BC2_ERR, "BC2_CI_MC_listen(): Create MC CI Tx socket failed");
    return 0;
  }
  in_addr ifa{htonl(BC2_ifaddr())};
  if (setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) != 0) {
    syslogx(BC2_ERR, "BC2_CI_MC_listen(): Socket Tx set socket option IP_MULTICAST_IF failed! (%s)", errText());
    return 0;
  }
  // With a TTL of 1 the datagrams do not pass a router, and with loop off the host does not get
  // its own commands back.
  unsigned char off = 0, ttl = 1;
  if (setsockopt(tx, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0) {
    syslogx(BC2_ERR, "BC2_CI_MC_listen(): Socket Tx set socket option no loop failed!");
    return 0;
  }
  setsockopt(tx, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Port 0 lets the system choose the port. The fixed address matters more: receivers recognise a
  // sender, and a node its own datagrams, by the source address.
  sockaddr_in local = bc2_sockaddr(BC2_ifaddr(), 0);
  bind(tx, reinterpret_cast<sockaddr*>(&local), sizeof local);
  int rx = bcSocket_get(AF_INET, SOCK_DGRAM, 0);
  if (rx < 0) {
    syslogx(BC2_ERR, "BC2_CI_MC_listen(): Create MC CI listen Rx socket failed");
    return 0;
  }
  int one = 1, zero = 0;
  // Has to precede the bind, where the option takes effect.
  if (setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    syslogx(BC2_ERR, "BC2_CI_MC_listen(): Setting Rx socket reuse address option failed, errno %s", errText());
    return 0;
  }
  ip_mreq mr{};
  mr.imr_multiaddr.s_addr = htonl(BC2_CMD_GROUP);
  mr.imr_interface.s_addr = htonl(BC2_ifaddr());
  if (setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    syslogx(BC2_ERR, "BC2_CI_MC_listen(): Setting Rx socket multicast option on port %u failed, errno %s", BC2_CMD_PORT,
            errText());
    return 0;
  }
  // Otherwise Linux may also deliver datagrams of groups that other sockets on this host have
  // joined.
  setsockopt(rx, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in a = bc2_sockaddr(BC2_CMD_GROUP, BC2_CMD_PORT);
  if (bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    syslogx(BC2_ERR, "BC2_CI_MC_listen(): Socket bind Rx on port %u failed", BC2_CMD_PORT);
    return 0;
  }
  g_mcRx.store(rx);
  // Index 64 lies just behind the peer PIDs 0 to 63, so hosts_list needs that extra entry. The
  // channel is filled in completely before the release store below; a sender that loads the
  // pointer with acquire then sees all its fields.
  bc2_channel_t* mc = new bc2_channel_t();
  strcpy(mc->name, "CI");
  mc->kind = 0;
  mc->pid = BC2_PIDS;
  mc->host = &hosts_list[BC2_PIDS];
  mc->peerAddr.store(BC2_CMD_GROUP);
  mc->peerTcpPort.store(BC2_CMD_PORT);
  mc->sock.store(tx);
  hosts_list[BC2_PIDS].ci.store(mc, std::memory_order_release);
  uint8_t buf[CI_MSG_MAX];
  for (;;) {
    sockaddr_in from{};
    // Set anew on every pass, because recvfrom overwrites it with the length of the address it
    // returned.
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (BaseCom_stop.load()) return 0;
    if (n < 0) {
      if (bcSocket_isShutdown()) return 0;
      syslogx(BC2_ERR, "BC2_CI_MC_listen(): Error receiving serial network header");
      cimc_rxerr.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    bc2_mc_datagram(buf, (size_t)n, ntohl(from.sin_addr.s_addr));
  }
}

// Wakes both listeners from their blocking receives without closing the sockets. BaseCom_stop has
// to be set first: the listeners test it on waking and would otherwise carry on receiving. A
// listener that never got its socket is skipped.
void bc2_rx_stop(void) {
  int fd = udp_rx_socket.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  fd = g_mcRx.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}
