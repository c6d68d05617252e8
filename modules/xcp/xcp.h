// XCP slave on Ethernet (UDP): measurement, calibration, DAQ and diagnostic services.
//
// A PC calibration tool (the master) talks to the one slave instance through UDP
// datagrams, each holding one XCP-on-Ethernet frame (LEN, CTR, packet; little-endian).
// The receive task "r_xcpEth0" checks every datagram (sender, frame length, command
// length) and hands the packet to the command processor, which answers through the
// transmit queue; the send task "r_xcpEthDTO0" is the only writer to the socket. DAQ
// lists are sampled by the 1 ms, 10 ms and 100 ms rasters (event channels 2, 1, 0) and
// their DTOs travel through the same queue, packed several to a datagram.
//
// Memory accesses go to the calibration area of the calibration RAM; addresses carry
// the own PID in their top byte. The MTA may also point into the two buffers of the
// diagnostic services (USER_CMD 0x20), which only a service can select.
//
// Settings: "xcp.bind_address" (dotted IPv4 or "any", default "any"),
// "xcp.allowed_masters" (comma-separated IPv4 addresses; empty allows every host),
// "xcp.web_address" (the text of GET_ID type 3).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ protocol layer
int xcpInitialize(void);  // 0 on success, 1 on failure
void xcp_shutdown_now(void);
uint8_t xcpMasterPresent(void);
uint32_t xcpConnectionGetState(uint32_t instance);  // 0, 2; 3 for an unknown instance
void xcp_activate_xcp_comms_reset(uint8_t on, uint8_t* flag);
const char* xcpErrorCodeToString(uint8_t code);
const char* xcpCommandCodeToString(uint8_t code);

// Raster hooks: 100 ms flush tick, and DAQ sampling of one event channel.
void xcp_100ms(void);
void xcpSendDAQ(uint8_t eventChannel);

// Handles one received datagram from `from` as the receive task does (checks, then the
// command processor). Used by the receive task, the fuzz target and in-process tests.
void xcpEthHandleDatagram(const uint8_t* data, size_t len, const struct sockaddr_in* from);

// For in-process drivers (fuzz target): sets up the protocol layer and the transmit
// queue without sockets or tasks, and drains the queue (answers are discarded).
int xcpInitializeNoTransport(void);
void xcpDrainTxQueue(void);

// ------------------------------------------------------------ socket registry
int xcpSocket_get(int domain, int type, int protocol);
int xcpSocket_accept(int fd, struct sockaddr* addr, socklen_t* len);
int xcpSocket_close(int fd);
uint8_t xcpSocket_isShutdown(void);

// ------------------------------------------------------------ diagnostic services
#define DIAG_UPLOAD_BUFFER_SIZE 1024u
#define DIAG_DOWNLOAD_BUFFER_SIZE 256u
// Positions in the MTA: which buffer, and the offset inside it.
enum diagBufPos_t : uint8_t { DIAG_POS_NONE = 0, DIAG_POS_UPLOAD = 1, DIAG_POS_DOWNLOAD = 2 };

extern uint8_t diagUploadBuffer[DIAG_UPLOAD_BUFFER_SIZE];
extern uint8_t diagDownloadBuffer[DIAG_DOWNLOAD_BUFFER_SIZE];
extern uint32_t diagWriteCMDActive;

// Runs service `id` (input: the USER_CMD bytes after the id). 0 success, 1 failure.
int diagService(uint16_t id, const uint8_t* in, size_t inLen, diagBufPos_t* uplPos, uint8_t* length,
                uint8_t* second, diagBufPos_t* dwnPos);
int diagService_write(const uint8_t* buf);  // 1 success, 0 failure
void diagService_GetProductName(char* buf, size_t size);
void diagService_GetCarId(char* buf, size_t size);
int diagService_addrInUplBuf(uint32_t offset, uint32_t count);
int diagService_addrInDwnBuf(uint32_t offset, uint32_t count);
void diagService_getMilStateAddr(void* p);
void diagService_getErrMonAddr(uint8_t entries, const uint32_t* words);
uint8_t diagService_clrErrMon(void);
