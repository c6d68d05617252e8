// Reader and validator of measurement data files ("MeasData v6.0").
//
// The reader walks a file item by item exactly as a PC tool would: identification
// block, descriptor table, header meta blocks 1, 4, 3 and an optional 7, then frames
// and meta blocks told apart by their first byte (0xFF starts a meta block). It
// unpacks every frame, turns its byte planes back into records and sums the
// time-stamp deltas into absolute time stamps. It has its own unpacker and plane
// reversal and shares no code with the frame codec, so the two check each other.
//
// Everything read is outside input: every length is checked against the bytes that
// are there before it is used, and nothing is allocated from a length in the file.
// The verdict says whether a file is invalid (where and why), validly cut inside its
// last item (as after a power loss or a full drive), complete but not closed, or
// closed (read-only and carrying a status block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum MeasReadVerdict_t {
  MEASREAD_INVALID = 0,
  MEASREAD_CUT = 1,       // valid up to an item that the end of the file cuts
  MEASREAD_COMPLETE = 2,  // every item whole, not closed
  MEASREAD_CLOSED = 3,    // complete, read-only and with a status block
};

enum MeasReadItemKind_t { MEASREAD_ITEM_IDENT, MEASREAD_ITEM_DESCR, MEASREAD_ITEM_META, MEASREAD_ITEM_FRAME };

struct MeasReadItem_t {
  uint32_t index;      // 0 the identification block, then descriptors, then the rest
  uint64_t offset;     // in the file
  uint64_t length;     // of the whole item
  uint8_t kind;        // MeasReadItemKind_t
  uint8_t metaType;    // meta blocks
  uint8_t blockId;     // descriptors and frames
  uint8_t count;       // frames: count byte (records, or sub-samples of high-speed frames)
  uint32_t recordSize; // descriptors and frames
  uint32_t packedLen;  // frames
  uint32_t rawLen;     // frames: unpacked bytes
  uint32_t records;    // frames
  uint32_t multiplier; // frames: sub-samples per record
  uint32_t firstTs;    // frames: first and last record time stamps
  uint32_t lastTs;
  uint32_t value;      // meta blocks 4 and 5: the time stamp
};

// A decoded record: absolute time stamp (big-endian) in its first four bytes, then the
// values. A high-speed record is given slot by slot (sub-sample u of every channel,
// then u + 1) unless the block's channel counts are known: then channel-major, as the
// block recorded it.
struct MeasReadRecord_t {
  uint8_t blockId;
  uint32_t timeStamp;
  const uint8_t* data;
  uint32_t size;
  uint32_t multiplier;  // 1 for normal blocks
  uint32_t slotSize;    // bytes of one sample slot (high-speed records)
  bool channelMajor;
  uint32_t item;        // the frame it came from
};

struct MeasReadLayout_t {
  uint8_t blockId;
  uint16_t channels4, channels2, channels1;
};

struct MeasReadOptions_t {
  const char* name = nullptr;  // file name (without folder) for the counter check; null: none
  bool readOnly = false;       // the file's read-only attribute
  std::vector<MeasReadLayout_t> layouts;
  std::function<void(const MeasReadItem_t&)> onItem;      // every whole item, in order
  std::function<void(const MeasReadRecord_t&)> onRecord;  // every record, in order
};

struct MeasReadBlock_t {
  uint8_t id;
  uint32_t recordSize;
  uint64_t frames;
  uint64_t records;
  uint64_t samples;   // records times multiplier
  uint32_t firstTs;
  uint32_t lastTs;
  uint32_t period;    // most frequent time-stamp step between records, 0 when unknown
  uint64_t gaps;      // steps above 1.5 periods
  uint32_t maxGap;    // largest such step
  std::map<uint32_t, uint64_t> steps;  // step -> occurrences
  uint32_t prevTs;
};

struct MeasReadResult_t {
  int verdict = MEASREAD_INVALID;
  uint64_t errOffset = 0;  // invalid: where; cut: start of the cut item
  uint32_t errItem = 0;
  std::string reason;      // invalid and cut
  uint64_t size = 0;
  // identification block
  uint16_t pcode = 0, lap = 0, outing = 0, fragment = 0, absLap = 0, crc = 0;
  uint8_t descrCount = 0, measType = 0;
  uint8_t date[6] = {};
  std::vector<MeasReadBlock_t> blocks;
  uint32_t items = 0;      // whole items
  uint64_t metaCount[8] = {};
  bool readOnly = false;
  bool hasStartTs = false;
  uint32_t startTs = 0;
  bool hasTimeMaster = false;
  uint32_t masterDeviceId = 0, masterBootCount = 0, loggerId = 0;
  std::vector<uint32_t> closeTs;   // meta type 5
  std::vector<uint8_t> status;     // data of the last meta type 2
  uint64_t statusOffset = 0;
};

struct MeasReadStatus_t {
  uint16_t version, length, headerId1, headerId2, pcode, pcodeNot;
  uint16_t lapStackOffset, pageOffset, lapStackOffset2;
  uint8_t created[6], requested[6];
  std::string versions[10];
  std::string device, fileName, text1, syslogFile, text2, annotation, epk;
  std::vector<std::vector<uint8_t>> laps;  // 6-byte entries, oldest first
};

// Parses a file's bytes. Gives the verdict (also in res->verdict).
int measread_parse(const uint8_t* data, size_t size, const MeasReadOptions_t& opt, MeasReadResult_t* res);
// Reads the file at path; its name and write permission fill opt.name and opt.readOnly.
// -1 with res->reason when it cannot be read.
int measread_file(const char* path, MeasReadOptions_t opt, MeasReadResult_t* res);
// The status-block record (data of meta type 2). false with the reason and the offset
// in the record when it does not parse.
bool measread_parseStatus(const uint8_t* data, size_t size, MeasReadStatus_t* st, std::string* why, uint32_t* at);
// Unpacks the run-length code: exactly inLen bytes into at most outMax. The unpacked
// length, or -1 with the reason and the offset in the input.
int32_t measread_unpack(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outMax, std::string* why,
                        uint32_t* at);
const char* measread_verdictName(int verdict);  // "invalid", "cut", "complete", "closed"
// "invalid at offset 123, item 4: reason", "cut inside item 9 at offset 300 (frame)",
// "complete, not closed", "closed".
std::string measread_verdictText(const MeasReadResult_t& res);
