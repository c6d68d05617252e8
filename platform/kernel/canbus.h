// The simulated CAN bus: one shared-memory ring that every process of the machine
// (of the same WOX_NAMESPACE) attaches to.
//
// This machine cannot create virtual SocketCAN devices, so the two CAN nodes of the
// board are one named shared-memory block "/canbus" (a named object of the rtos
// layer, so parallel tests in their own name scopes never meet). The block holds a
// ring of CANBUS_RING frame slots and a 64-bit head counter. A sender claims the next
// position with an atomic add, writes the slot and publishes it with the slot's
// sequence word (odd while it writes, even when done: a seqlock), then wakes waiters
// through a futex word in the block. Every attached reader keeps its own read
// position and reads the ring at its own pace, so every process sees every frame,
// in one global order; a reader that falls more than a ring behind is moved forward
// and counts the frames it lost (a physical bus would drop them at the controller
// too). A slot whose writer died half-way is skipped after a short wait.
//
// Each frame carries the node (0 = "can0", 1 = "can1"), the identifier, the
// identifier format, the FD flag and FD flags byte, the remote-request flag, the byte
// count, the CAN DLC, the wall-clock time it
// was sent and a sender token, so a process does not receive its own frames (a CAN
// controller does not either). An all-zero block is a valid empty bus, so whoever
// attaches first creates it and no one has to initialise it.
//
// Used by the kernel's CAN service (kernel_can.cpp) and by the host tool wox-can.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#define CANBUS_SHM_NAME "/canbus"
#define CANBUS_RING 4096u
#define CANBUS_NODES 2u
#define CANBUS_MAX_DATA 64u

struct canbus_frame_t {
  uint32_t node;      // 0 or 1
  uint32_t id;        // 11-bit (ext 0) or 29-bit identifier
  uint8_t ext;        // 1 = 29-bit identifier
  uint8_t fd;         // 1 = CAN FD frame
  uint8_t len;        // data bytes: 0..8 classic, one of the 16 FD lengths for FD;
                      // for a remote frame the requested length (no data)
  uint8_t dlc;        // CAN data length code, 0..15
  uint8_t flags;      // FD flags byte of candump "##<flags>", 0..15 (bit 0 bit-rate
                      // switch, bit 1 error state indicator, bit 2 FD format)
  uint8_t rtr;        // 1 = remote frame (classic only)
  uint8_t pad[2];
  uint64_t sender;    // token of the sending attachment
  uint64_t timeNs;    // CLOCK_REALTIME nanoseconds at sending
  uint8_t data[CANBUS_MAX_DATA];
};

struct canbus_t;  // the mapped block

// Maps the bus block (creating it when it does not exist); null on failure (errno).
canbus_t* canbusAttach(void);
void canbusDetach(canbus_t* bus);

// A token unique to this process and call, for canbus_frame_t.sender.
uint64_t canbusNewToken(void);

// Checks a frame for the bus: node below 2, identifier within its format, length 0..8
// for a classic frame, 0..64 for an FD frame, padded with zero bytes to the next FD
// length (0..8, 12, 16, 20, 24, 32, 48, 64), FD flags below 16, a remote frame only
// classic (its data bytes are cleared). Fills dlc from len. False for an invalid
// frame.
bool canbusCheckFrame(canbus_frame_t* f);
// The smallest FD length code whose byte count holds len bytes (len <= 64), else -1.
int canbusLenToDlc(unsigned len);
unsigned canbusDlcToLen(unsigned dlc);

// Puts one frame on the bus (stamps timeNs when it is 0). False, with errno EINVAL,
// for a frame canbusCheckFrame refuses.
bool canbusSend(canbus_t* bus, const canbus_frame_t* f);

// A reader's position on the bus.
struct canbus_reader_t {
  canbus_t* bus;
  uint64_t next;     // ring position of the next frame to read
  uint64_t skipSender;  // frames of this sender token are passed over (0: none)
  uint64_t lost;     // frames passed by because the reader was too slow
};
// Starts reading at the frames sent from now on.
void canbusReaderInit(canbus_reader_t* r, canbus_t* bus, uint64_t skipSender);
// Takes the next frame; waits up to timeoutNs for one. 1 = a frame, 0 = none in time.
int canbusRecv(canbus_reader_t* r, canbus_frame_t* out, uint64_t timeoutNs);

// Frames sent on the bus so far (the head counter).
uint64_t canbusHead(canbus_t* bus);

// candump log format: "(1700000000.123456) can0 123#11223344" for a classic frame,
// "12345678#..." for a 29-bit identifier, "123##<flags><data>" for an FD frame,
// "123#R" or "123#R<len>" for a remote frame. Formats one line (no newline) into out;
// returns its length.
size_t canbusFormatLog(const canbus_frame_t* f, char* out, size_t size);
// What a candump text is.
enum canbus_text_t {
  CANBUS_TEXT_BAD = 0,    // not a frame
  CANBUS_TEXT_FRAME = 1,  // a frame for the bus
  CANBUS_TEXT_ERROR = 2,  // an error frame of a controller ("20000080#..": the error
                          // flag 0x20000000 in an 8-digit identifier); no bus frame
};
// Parses a frame text "123#1122", "12345678#..", "123##1aabb", "123#R", "123#R4" (the
// cansend format), optionally preceded by the interface name ("can0 123#..") and by a
// time stamp "(sec.usec)"; sets timeNs from the stamp (0 without one).
canbus_text_t canbusParseText(const char* text, canbus_frame_t* f);
// canbusParseText for a frame only: an error frame or a bad text gives false.
bool canbusParseFrame(const char* text, canbus_frame_t* f);
