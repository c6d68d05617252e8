// ZiriVaz2: the transport of the device network. The node multicasts a presence beacon
// every 200 ms and learns its peers from theirs; with every peer that hears it, it
// keeps a TCP command channel (CI, command frames of comint) and a TCP data channel
// (DK, data frames of the fifos). The node whose interface address, read with its last
// byte weighing most, is the larger connects; the other waits on its listeners.
// Commands for all nodes travel on a second multicast group; data may also travel as
// UDP datagrams. Every socket binds to the device-network interface address (setting
// "ryncom.ifaddr") or uses it as its multicast interface.
#pragma once

#include <cstdint>

#include "modules/ryncom/comint.h"

#define BC2_BEACON_GROUP 0xEFEFEFC8u  // 239.239.239.200
#define BC2_CMD_GROUP 0xEFEFEFC9u     // 239.239.239.201
#define BC2_BEACON_PORT 9850
#define BC2_BEACON_TX_PORT 9851
#define BC2_DK_UDP_PORT 9852
#define BC2_CI_PORT 9860
#define BC2_DK_PORT 9861
#define BC2_CI_LOCAL_PORT 9862
#define BC2_DK_LOCAL_PORT 9863
#define BC2_CMD_PORT 9870
#define BC2_BEACON_LEN 60
#define BC2_BEACON_MIN 56
#define BC2_VERSION 0x0205
#define BC2_PIDS 64
#define BC2_BATCH 1472
#define BC2_CI_MAX_PAYLOAD 504

int BC2_init(void);
void BC2_stop(void);

// The device-network interface address (host byte order).
uint32_t BC2_ifaddr(void);
// True once the command multicast channel exists (comint_status).
bool BC2_mcChannelReady(void);

bool BC2_connected(uint16_t pid);
// 2 before the channels are up; then 1 when the peer's version is too old for the
// capability (0: 0x0202, 1: 0x0203, 2: 0x0204; others always 1), else 0.
uint8_t BC2_getRemoteCapabilty(uint16_t pid, uint8_t capability);
// Test seam: marks both channels to the node up or down and sets its version.
void BC2_testSetPeer(uint16_t pid, bool connected, uint16_t version);
uint64_t udp_get_detect_mask(void);
uint64_t comint_get_connect_mask(void);
uint64_t dk_get_connect_mask(void);

struct bc2_debug_pid_t {
  uint32_t seq;
  uint8_t ciState, dkState;
  uint16_t ciSent, ciSendErr, ciRecv, ciRecvErr;
  uint16_t dkOnlineSent, dkOfflineSent, dkSendErr, dkDgRecv, dkRecv, dkRecvErr;
  uint16_t version;
};
struct bc2_debug_glob_t {
  uint32_t seq;
  uint16_t bcRx, cimcRx, cimcErr;
};
int BC2_debugoutPID(uint16_t pid, bc2_debug_pid_t* rec);
bool BC2_debugoutGlob(bc2_debug_glob_t* rec);

// ---- senders
// One command frame to its destination: 0xFFFE by the command multicast group, any
// other PID below 64 on the peer's CI channel. 1 sent, 0 not.
uint16_t comint_put_eth(const ci_msg_t* msg);
uint16_t comint_put_locSock(const ci_msg_t* msg);

// Header of one data frame (wire format, big-endian, read with ci_get16/ci_get32).
struct bc2_dk_header_t {
  uint16_t dstPid;
  uint16_t length;
  uint32_t handle;
};
static_assert(sizeof(bc2_dk_header_t) == 8, "data-frame header is 8 bytes");
// Queue one data frame into the offline (TCP) or online framer of the destination's
// DK channel; 1 when a full batch was sent during the call, 0 when the frame waits in
// the batch, -1 when it was dropped (no channel, too long, or the socket still busy with
// the rest of an earlier batch).
int dyncom_send_eth(const bc2_dk_header_t* hdr, const uint8_t* slot);
int dyncom_send_eth_online(const bc2_dk_header_t* hdr, const uint8_t* slot);
// dyncom_send_eth for the lossless slots of the offline raster's run: a batch that the
// socket refuses waits for room, within the run's budget (below).
int dyncom_send_eth_wait(const bc2_dk_header_t* hdr, const uint8_t* slot);
// Sends what is pending in the offline (1) or online (0) framers of all peers. The
// offline flush waits for room like dyncom_send_eth_wait and ends the offline run.
void Dynkom_flush_eth(int which);
