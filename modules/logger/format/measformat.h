// Measurement data files ("MeasData v6.0"): the bytes of the header items and the frame
// codec that turns the records of one block into packed frames.
//
// A file is an identification block, a table of block descriptors, the header meta
// blocks (types 1, 4, 3 and, when a time master is known, 7) and then frames and
// further meta blocks in queue order. Every number is big-endian. The builders here
// are pure: they take plain values and write into the caller's buffer, so the virtual
// files and writers of the store compose the header from them.
//
// A frame collects the records of one block (u32 time stamp, then the channel values)
// with delta-coded time stamps, is re-coded into byte planes (byte j of every record in
// a row, so slowly changing values give long runs) and packed with a byte-serial
// run-length code. High-speed blocks carry m sub-samples per channel in each record;
// their planes follow the sample slots through an index table built from the channel
// counts. Frame buffers are handed over to the caller instead of being copied.
#pragma once

#include <cstddef>
#include <cstdint>

#define MEASFILE_IDENT_LEN 42
#define MEASFILE_TEXT "MeasData v6.0"
#define MEASFILE_DESCR_LEN 9
#define MEASFILE_META_HDR_LEN 6
#define MEASFILE_META_MARK 0xFF
#define MEASFILE_FRAME_HDR_LEN 4
#define MEASFILE_FRAME_MAX 4096u              // re-coded payload of one frame, at most
#define MEASFILE_PACKED_MAX (4096u + 4096u / 128u)  // its packed length, at most
#define MEASFILE_CARID_LEN 31

// Meta-block types.
enum {
  MEAS_META_CHANNEL_DATA = 0,  // status-block channel data: a one-record frame, no header
  MEAS_META_CONFIG = 1,        // configuration image of the measurement kind
  MEAS_META_STATUS = 2,        // status block
  MEAS_META_CARID = 3,         // 36 bytes: 00 01 00 01, car identification, 0
  MEAS_META_START_TS = 4,      // 4 bytes: file start time stamp
  MEAS_META_CLOSE_TS = 5,      // 4 bytes: close time stamp at a lap trigger
  MEAS_META_SPARE = 6,         // not written by this system
  MEAS_META_TIME_MASTER = 7,   // 12 bytes: master device id, master boot count, logger id
};
#define MEAS_META_CARID_LEN 36
#define MEAS_META_TS_LEN 4
#define MEAS_META_TIME_MASTER_LEN 12

// Big-endian numbers in byte buffers.
inline void measfile_put16(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}
inline void measfile_put32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
inline uint32_t measfile_get32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// ---------------------------------------------------------------- header items
struct MeasFileIdent_t {
  uint16_t pcode;        // project code
  uint16_t lap;
  uint16_t outing;
  uint16_t fragment;
  uint16_t absLap;
  uint8_t descrCount;    // descriptors actually written behind the block
  uint8_t measType;      // 0 or 2
  const uint8_t* date;   // 6 BCD bytes (year % 100, month, day, hour, minute, second), or null: zeros
};

// Each writes its item into out and gives its length in bytes.
// The CRC (CRC-16/MCRF4XX) covers every byte but 0-1, 20-21 and 34-39, so the date and
// the length never change it; the absolute lap at 40-41 is covered.
uint32_t measfile_buildIdent(uint8_t out[MEASFILE_IDENT_LEN], const MeasFileIdent_t* id);
uint16_t measfile_identCrc(const uint8_t block[MEASFILE_IDENT_LEN]);
uint32_t measfile_buildDescriptor(uint8_t out[MEASFILE_DESCR_LEN], uint8_t blockId, uint32_t recordSize);
uint32_t measfile_buildMetaHeader(uint8_t out[MEASFILE_META_HDR_LEN], uint8_t type, uint32_t dataLength);
// Type 3 data: the text is cut to 31 characters and zero-padded.
uint32_t measfile_buildCarId(uint8_t out[MEAS_META_CARID_LEN], const char* carId);
// Type 4 and type 5 data.
uint32_t measfile_buildTimeStamp(uint8_t out[MEAS_META_TS_LEN], uint32_t timeStamp);
// Type 7 data.
uint32_t measfile_buildTimeMaster(uint8_t out[MEAS_META_TIME_MASTER_LEN], uint32_t masterDeviceId,
                                  uint32_t masterBootCount, uint32_t loggerId);

// ---------------------------------------------------------------- frame codec
#define MEASFRAME_SPARE 133u      // packing overhead kept behind every frame buffer
#define MEASFRAME_MAX_RECORDS 255u  // the record count of a frame header is one byte
#define MEASFRAME_MAX_SAMPLES 200u  // sub-samples of a high-speed frame, at most

struct MeasFrame_t {
  uint8_t* wrPos;              // next free byte of the data area
  uint8_t* endPos;             // end of the data area
  uint32_t recordsPerFrame;    // full at this many records
  uint16_t dataBytes;          // record bytes appended
  uint16_t packedBytes;        // bytes after re-coding; 0 until then
  uint8_t records;             // records in the frame
  uint32_t ageBase;            // time stamp at which the first record arrived
  uint32_t firstTs;            // absolute time stamp of the first record
  uint32_t lastTs;             // absolute time stamp of the last record
  uint32_t multiplier;         // sub-samples per channel and record (1: normal block)
  uint16_t* indexTable;        // high-speed blocks: multiplier rows of indexWidth offsets
  uint32_t capacity;           // recordsPerFrame * record size
  uint8_t* buffer;             // 4 header bytes, capacity, MEASFRAME_SPARE
  uint16_t indexWidth;         // bytes of one sample slot the table was built for
  uint32_t limit;              // records that fill the current frame (see MeasFrame_setPhase)
  uint32_t phase;              // records the first frame of a run is short of full
};

// A frame buffer of size + MEASFRAME_SPARE bytes: from a fixed pool of pre-faulted
// buffers, from the heap (with a line) when the pool is empty or size is beyond a
// frame. Null when memory runs out.
uint8_t* MeasFrameData_alloc(uint32_t size);
// Gives back a buffer of MeasFrameData_alloc (its pool or the heap) or any malloc'd
// buffer; every frame buffer handed over by MeasFrame_get is given back with it.
void MeasFrameData_free(void* buf);
// Pooled buffers not in use (0 before the first frame buffer was asked for).
uint32_t MeasFrameData_pooledFree(void);
// records per frame asked, byte limit (at most 4096), record size, multiplier. A
// high-speed frame holds at most 200 sub-samples, any frame at most 255 records and
// at most limit bytes. Null when not one record fits or memory runs out.
MeasFrame_t* MeasFrame_alloc(uint32_t records, uint32_t limit, uint32_t recordSize, uint32_t multiplier);
// 0 freed (null: nothing to do), 3 while records are in the frame (nothing freed).
int MeasFrame_free(MeasFrame_t* frame);
// Staggers the frames of the blocks: a run of frames (from the allocation, and again
// after a frame is handed over before it is full: a file change, its age) begins with
// one frame of recordsPerFrame - phase % recordsPerFrame records, then full ones. Blocks
// whose records come in the same steps and that have different phases then fill their
// frames, and re-code and pack them, in different steps, not all in one.
void MeasFrame_setPhase(MeasFrame_t* frame, uint32_t phase);
// 0 appended, 2 appended and now full, 1 refused (null frame, no room, shorter than a
// time stamp, or the frame is already re-coded).
int MeasFrame_put(MeasFrame_t* frame, const uint8_t* record, uint32_t length);
// 100 us ticks since the first record arrived; 0 for an empty frame.
uint32_t MeasFrame_getAgeTS(const MeasFrame_t* frame);
// Re-codes the records into byte planes and packs them behind the header room. 1 for
// a null frame and for records that do not match the record size or the index table
// (the frame is left as it is, with an error line); 0 otherwise. An empty or already
// re-coded frame is left alone.
int MeasFrame_recode_for_V5_V6(MeasFrame_t* frame, uint32_t recordSize, uint32_t* firstTs, uint32_t* lastTs);
// Hands the frame's buffer (header written) to the caller, who owns it, and gives the
// frame a fresh buffer. No records: *buf null, *len 0. 1 for a null frame and when the
// fresh buffer cannot be allocated (the frame keeps buffer and records).
int MeasFrame_get(MeasFrame_t* frame, uint8_t blockId, uint8_t** buf, uint32_t* len, uint32_t* rawBytes,
                  uint32_t* packedBytes);
// The run-length code; length at most 4096, output room length + length / 128 + 1.
// in and out must not overlap.
uint16_t MeasFrame_packBits(const uint8_t* in, uint8_t* out, uint16_t length);
// Index table of a high-speed block with a 4-byte, b 2-byte and c 1-byte channels.
// 0, or 1 when it cannot be built (null frame, no channel, no memory).
int MeasFrame_HSL_calc_IndexTranslation(MeasFrame_t* frame, uint16_t a, uint16_t b, uint16_t c);
