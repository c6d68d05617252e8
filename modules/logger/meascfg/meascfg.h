// Measurement configurations: the in-memory model of what one measurement kind records
// (data blocks, condition blocks, global start condition, telemetry settings) and its two
// loaders, the big-endian binary file ("cfg:/m0N.dat") and the XML document
// ("cfg:/m0N.xml" with "cfg:/no_check.xml"), plus the kind's opaque blob ("cfg:/m0N.qfs").
//
// Every offset, count and string of a file is checked against its size, and every block
// against the limits of its consumers (256 request words and channels, a 4096-byte slot,
// at most 254 data blocks with distinct 8-bit ids 1..254, at most 64 conditions). A file
// that breaks one is refused with a log line naming the fault; the kind then stays
// unconfigured (null).
#pragma once
#include <cstddef>
#include <cstdint>

class ChanData;

#define MEAS_CFG_TEXT_LEN 1024
#define MEAS_REQ_WORDS 256
#define MEAS_MAX_SLOT 4096
#define MEAS_MAX_DATA_BLOCKS 254
#define MEAS_MAX_CONDITIONS 64
#define MEAS_RASTER_NONE 19
#define MEAS_TELE_BLK_NONE 0xFFFF

struct MeasTeleCfg_t {
  uint32_t baudRate;
  uint32_t dataRate;
  uint32_t projectCode;
  uint32_t ipAddr;   // network byte order, 0 = none
  uint16_t port;
  uint8_t mode;      // 0 "VEXA", 1 "GSM", 2 "ETHERNET"
  uint8_t pause;
  uint8_t softwareId;
  ChanData* lapDist;
  ChanData* gpsLat;
  ChanData* gpsLong;
  ChanData* startCond;
};

struct BlkInfo_t {
  int32_t req[MEAS_REQ_WORDS];      // per sequence: -size (or +bytes), addresses, 0; final 0
  uint8_t valSize[MEAS_REQ_WORDS];  // bytes of each value, request order
  uint32_t reqLen;                  // bytes of request words, final 0 included
  uint32_t slotSize;                // 4 + samples per slot * sum of value sizes
  uint32_t chanCount;
  char name[MEAS_CFG_TEXT_LEN];
  uint32_t raster;                  // raster index, 19 = none
  uint16_t pid;
  uint64_t startMask;
  uint16_t mode;
  uint16_t trueDiv;
  uint16_t falseDiv;
  uint16_t blockId;
  uint16_t teleBlk;                 // 0xFFFF = none
  uint16_t extra;
  uint16_t pretrigger;
  uint16_t adrCount[3];             // channels of 4, 2 and 1 bytes
  uint16_t samplesPerSlot;
};

struct MeasConfiguration_t {
  char ident[MEAS_CFG_TEXT_LEN];
  char sourceName[MEAS_CFG_TEXT_LEN];
  char asapName[MEAS_CFG_TEXT_LEN];
  char pstName[MEAS_CFG_TEXT_LEN];
  char userInfo[MEAS_CFG_TEXT_LEN];
  uint16_t protocol;
  MeasTeleCfg_t* tele;
  uint32_t teleLen;
  BlkInfo_t* blocks;
  BlkInfo_t* conds;       // null when there are none
  uint16_t blockCount;
  uint16_t condCount;
  uint64_t globStartMask;
  uint16_t globCond;
  float pretriggerTime;   // seconds; 0 or less = none
};

// ---------------------------------------------------------------- rasters
// Raster code of a configuration to raster index (unknown codes give 9, "1s").
uint32_t meas_app_convraster(uint16_t code);
// Name of a raster index; indexes without a name are written "R:0x%X" into buf.
const char* convraster2ascii(uint32_t index, char* buf, size_t size);
// The raster names of the XML form ("R1ms" ... "R500us", "RNone"), in index order, with
// their indexes; the XML loader reads them, the log lines write them.
struct MeasRasterName_t {
  const char* text;
  int32_t index;
};
extern const MeasRasterName_t meas_app_rasterNames[19];
// The XML name of a raster index, "" for an index without one (13, 20 and above).
const char* meas_app_rasterXmlName(uint32_t index);
// Raster indexes 14 to 18: the sub-millisecond rasters, whose slots carry several samples.
inline bool meas_app_isHighSpeedRaster(uint32_t index) { return index >= 14 && index <= 18; }
// Samples packed into one fifo slot: 14 -> 200, 15 -> 100, 16 -> 20, 17 -> 10, 18 -> 2,
// every other index 1. Shared by both loaders and the data fifos.
uint16_t meas_app_samplesPerSlot(uint32_t index);

// ---------------------------------------------------------------- loading
// Kind 0..2: the XML file if it exists, else the binary one; null when neither exists or
// the load fails. *len (optional) gets the size of the file read.
MeasConfiguration_t* meas_app_get_MEASConfiguration(uint32_t kind, uint32_t* len);
// Binary load of `len` bytes; takes ownership of `contents` (freed with free()).
MeasConfiguration_t* meas_app_load(uint32_t kind, char* contents, uint32_t len);
// XML load; `noCheck` may be null. Texts are zero-terminated and stay the caller's.
MeasConfiguration_t* meas_app_xml_load(uint32_t kind, const char* xml, const char* noCheck);
void meas_app_free_MEASConfiguration(MeasConfiguration_t* cfg);
// The blob of kind 0 or 2, read whole (free() it); kind 1 and missing files give null.
char* meas_app_get_QFSConfiguration(uint32_t kind, uint32_t* len);
// Telemetry settings kept in flash: none in this system.
int load_telecfg_from_flash(void);

// Address counts (4-, 2-, 1-byte values), samples per slot and slot size of a block
// from its value sizes and raster.
void meas_app_finishBlock(BlkInfo_t* b);
// The request of a condition block: one value of `size` bytes at `adr` (its PID byte
// becomes the block's PID), words (-size, address, 0, 0): the group's 0 and the closing
// 0 that every measurement server requires, 16 bytes.
void meas_app_setCondRequest(BlkInfo_t* b, uint32_t adr, uint32_t size);
// Checks a built block against the consumers' limits; 0 or a message text.
const char* meas_app_checkBlock(const BlkInfo_t* b);
// Checks the whole configuration (data-block count and ids); 0 or a message text.
const char* meas_app_checkConfig(const MeasConfiguration_t* cfg);
