// Rear camera control over GigE Vision.
//
// The video never passes through this process: the camera streams to the device's own
// address, where a sibling process watches the stream. This module only controls and
// supervises the camera:
//
//   control link    one UDP socket on port 3956 (GVCP), one command at a time with an
//                   acknowledge awaited a quarter second, three attempts; a receive task
//                   "t_GVCP_Net" matches acknowledges to the pending request
//   camera session  the task "t_GVCP_Session": discovery, model recognition, exclusive
//                   control, configuration of image, frame rate, exposure and stream,
//                   then a heartbeat every second that also reads temperature and
//                   exposure; its state is the signal GEV_sessionState
//   stream monitor  the task "t_GVSP_meas": takes the sibling's 84-byte status records
//                   from "/msgQ_GVSP_to_meas" into the stream and link signals
//
// Until a camera is adopted the link takes an acknowledge from any source, but only when
// it answers the pending request; once the session has adopted a camera (its address
// inside the camera-link subnet), only datagrams from that address and port 3956 count.
// Everything else is counted in gvcp_net_unexpected.
#pragma once

#include <cstddef>
#include <cstdint>

#define GVCP_PORT 3956
#define GVCP_HEADER_LEN 8
#define GVCP_RX_MAX 2048
#define GVCP_DISCOVERY_ACK_LEN 256  // header + 248 bytes of device description

// Command and acknowledge codes.
#define GVCP_DISCOVERY_CMD 0x0002
#define GVCP_READREG_CMD 0x0080
#define GVCP_WRITEREG_CMD 0x0082
#define GVCP_READMEM_CMD 0x0084
#define GVCP_WRITEMEM_CMD 0x0086

// Status codes of the standard that the session tells apart.
#define GVCP_STATUS_SUCCESS 0x0000
#define GVCP_STATUS_INVALID_ADDRESS 0x8003
#define GVCP_STATUS_ACCESS_DENIED 0x8006

// Bootstrap registers and the camera's reset register.
#define GEV_REG_HEARTBEAT_TIMEOUT 0x0938
#define GEV_REG_CCP 0x0A00
#define GEV_REG_SCP0 0x0D00
#define GEV_REG_SCPS0 0x0D04
#define GEV_REG_SCDA0 0x0D18
#define GEV_REG_DEVICE_RESET 0x8000BC00u

// GVCP fields are big-endian.
inline void gvcp_put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
inline void gvcp_put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
inline uint16_t gvcp_get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t gvcp_get32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// ------------------------------------------------------------ control link
int gvcp_net_ini(void);
// Sends the command packet (its size from the payload length field) and waits for its
// acknowledge; 1 with the acknowledge in `answer` (at most `answerCap` bytes; the rest
// of the buffer is zeroed), 0 otherwise.
int gvcp_net_send(uint8_t* packet, uint8_t* answer, size_t answerCap);
// Destination of every later command (network order). Setting the discovery address
// (the limited broadcast by default) gives up the adopted camera.
int gvcp_net_setRemoteIP(uint32_t ipNetOrder);
// Registers the pending request, or with zeros clears it; 0 when the receive mutex could
// not be taken (nothing changed).
int gvcp_net_pending_info(uint16_t reqId, uint16_t ackCode, uint8_t* answer, size_t answerCap);

int gvcp_build_discovery(uint8_t* buf);
int gvcp_build_readreg(uint8_t* buf, uint32_t address);
int gvcp_build_writereg(uint8_t* buf, uint32_t address, uint32_t value);
int gvcp_build_readmem(uint8_t* buf, uint32_t address, uint16_t count);
int gvcp_build_writemem(uint8_t* buf, uint32_t address, const uint8_t* data, uint16_t length);

int gvcp_usr_readRegister(uint32_t address, uint32_t* value);
int gvcp_usr_writeRegister(uint32_t address, uint32_t value);
int gvcp_usr_readMem16(uint32_t address, uint16_t count, uint8_t* out, int quiet);
int gvcp_usr_writeMem16(uint32_t address, const uint8_t* data, uint16_t length);

// Register access that tells the outcomes apart: -1 when the command was not
// acknowledged, else the acknowledge's status (the value is set for status 0 with a
// 4-byte payload). Logs nothing; the session words its own messages.
int gvcp_net_readRegisterStatus(uint32_t address, uint32_t* value);
int gvcp_net_writeRegisterStatus(uint32_t address, uint32_t value);

// Settings of the camera link (network order).
uint32_t gvcp_net_linkAddress(void);
uint32_t gvcp_net_linkNetmask(void);
uint32_t gvcp_net_discoveryAddress(void);

// One received datagram, as the receive task hands it on (also the fuzz entry).
void gvcp_net_handleDatagram(const uint8_t* data, size_t len, uint32_t srcIpNetOrder, uint16_t srcPort);

// Test seams: a hook run in the sender's time-out path just before it takes the receive
// mutex (a late acknowledge can be injected there); a full reset of the link's state
// without a socket (unit tests drive gvcp_net_handleDatagram themselves).
void gvcp_net_setTimeoutHook(void (*hook)(void));
void gvcp_net_resetForTest(bool withSocket);
// Test seam: every command goes to `send` instead of the socket (with the address it
// is meant for, network order); a negative result counts as a failed send. `send` may
// hand the acknowledge to gvcp_net_handleDatagram before it returns. Null (also after
// gvcp_net_resetForTest): the socket again.
typedef int (*gvcp_transport_fn)(const uint8_t* packet, size_t size, uint32_t dstIpNetOrder);
void gvcp_net_setTransportForTest(gvcp_transport_fn send);

// ------------------------------------------------------------ camera session
enum GevSessionState_t : uint32_t {
  GEV_STATE_SEARCHING = 0,
  GEV_STATE_REQUESTING = 1,
  GEV_STATE_CONTROLLED = 2,
  GEV_STATE_UNKNOWN_MODEL = 3,
};

// The camera's register addresses and values used by the session.
struct gvcp_camInfo_t {
  uint32_t widthReg, heightReg, xOffsetReg, yOffsetReg;
  uint32_t acqModeReg, frameRateReg, acqStartReg, acqStopReg;
  uint32_t heartbeatReg;
  uint32_t exposureTimeReg, exposureModeReg, exposurePercentileReg, exposureTargetReg;
  uint32_t temperatureReg;
  uint32_t versionAddr;
  uint32_t frameRate;
  uint32_t startStopValue;
  bool scaledExposure;
};
struct gvcp_camera_t {
  const char* model;
  gvcp_camInfo_t info;
};
extern const gvcp_camera_t gvcp_cameras[2];

int gvcp_session_ini(void);
void gvcp_session_shutdown(void);
// One cycle of the session's state machine (the task runs it once a second, or two ticks
// after a step forward); gives the ticks to wait before the next one, or -1 when the
// task is to suspend itself.
long gvcp_session_cycle(void);
void gvcp_session_resetForTest(void);
// Takes the device texts and the camera's address (network order) from a discovery
// acknowledge of `cap` readable bytes; 0 when it is refused or too short.
int gvcp_session_takeDiscovery(const uint8_t* ack, size_t cap, uint32_t* camIp);

int gvcp_camCtrl_checkModel(const char* modelName, char* modelOut, size_t modelOutSize);
int gvcp_camCtrl_checkVersion(void);
int gvcp_camCtrl_setup(const char* modelName);
int gvcp_camCtrl_start(const char* modelName);
int gvcp_camCtrl_camTemperature(float* out);
int gvcp_camCtrl_camExposure(float* out);

// Conversions of the published values: truncated toward zero and saturated, NaN to
// the "unknown" value.
int8_t gev_temperatureSignal(float celsius);
uint32_t gev_exposureSignal(float exposure);

// ------------------------------------------------------------ stream monitor
#define GVSP_MEAS_QUEUE "/msgQ_GVSP_to_meas"
#define GVSP_MEAS_RECORD_LEN 84

int gvsp_meas_ini(void);
void gvsp_meas_task(void);
int gvsp_meas_streamStable(void);
// Takes one received record into the signals (the task's body; also the fuzz entry).
// Records that are not 84 bytes are refused (0).
int gvsp_meas_takeRecord(const uint8_t* rec, size_t len);
