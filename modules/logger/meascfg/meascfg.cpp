// Measurement configuration model, raster tables, choice of form, binary loader and blob.
//
// The binary reader never trusts the file: every field is read through `Bin`, which
// checks the offset against the size, and strings must end inside the file.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/channels/chan_data.h"
#include "modules/logger/cfg_system.h"
#include "modules/logger/meascfg/meascfg.h"
#include "modules/syslog/syslog.h"
#include "modules/util/checksum.h"
#include "modules/util/util.h"

// Turns a kind's configuration file into one heap-allocated MeasConfiguration_t and holds the
// raster tables and limit checks for it. meas_app_get_MEASConfiguration picks the XML or the
// binary form; the binary path reads header, names, blocks, conditions and telemetry in turn
// through Bin. For each block the request list and value sizes come first, then
// meas_app_finishBlock derives the slot size from them, and meas_app_checkConfig judges the
// finished model. Within the binary reader a fault is thrown as BinFail and caught in
// meas_app_load, so callers see null and a log line.
#define MC_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)
#define MC_WARN (SYSLOG_LOCAL2 | SYSLOG_WARNING)
#define MC_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)

// ---------------------------------------------------------------- rasters

uint32_t meas_app_convraster(uint16_t code) {
  if (code >= 0x0101 && code <= 0x010A) return code - 0x0101u;
  // Indexes 10 to 12 belong to the three special codes below, so this second range resumes at 14:
  // 0x010D gives 14 + 2 = 16.
  if (code >= 0x010B && code <= 0x010F) return 14u + (code - 0x010Bu);
  if (code == 0x0300) return 10;
  if (code == 0x0400) return 11;
  if (code == 0x0401) return 12;
  return 9;
}

// Indexes 0 to 12 return static text and leave buf untouched; a result built in buf lives only as
// long as the caller's buffer. Index 14 gives "R:0xE".
const char* convraster2ascii(uint32_t index, char* buf, size_t size) {
  static const char* const names[] = {"1ms",   "2ms",   "5ms", "10ms", "20ms", "50ms",  "100ms",
                                      "200ms", "500ms", "1s",  "Sync", "Lap",  "SB-Lap"};
  if (index < sizeof names / sizeof names[0]) return names[index];
  if (index == MEAS_RASTER_NONE) return "Off";
  if (buf && size) snprintf(buf, size, "R:0x%X", (unsigned)index);
  return buf ? buf : "";
}

const MeasRasterName_t meas_app_rasterNames[19] = {
    {"R1ms", 0},    {"R2ms", 1},    {"R5ms", 2},    {"R10ms", 3},    {"R20ms", 4},   {"R50ms", 5},   {"R100ms", 6},
    {"R200ms", 7},  {"R500ms", 8},  {"R1s", 9},     {"RSYNC", 10},   {"RLAP", 11},   {"RLAP_SB", 12}, {"R5us", 14},
    {"R10us", 15},  {"R50us", 16},  {"R100us", 17}, {"R500us", 18},  {"RNone", 19}};

const char* meas_app_rasterXmlName(uint32_t index) {
  // The table has no entry for index 13, so position and index differ from there on (position 13
  // holds index 14). It must be searched, not subscripted.
  for (const MeasRasterName_t& r : meas_app_rasterNames)
    if ((uint32_t)r.index == index) return r.text;
  return "";
}

// The factor is the number of raster periods in one millisecond, so a high-speed slot spans 1 ms:
// 5 us gives 200 samples, 500 us gives 2.
uint16_t meas_app_samplesPerSlot(uint32_t index) {
  switch (index) {
    case 14: return 200;
    case 15: return 100;
    case 16: return 20;
    case 17: return 10;
    case 18: return 2;
    default: return 1;
  }
}

// ---------------------------------------------------------------- model

void meas_app_free_MEASConfiguration(MeasConfiguration_t* cfg) {
  // Also accepts a partly built configuration: the loader allocates it zeroed, so parts not
  // reached yet are null, which both free and delete ignore. The channel objects are C++ objects
  // and need delete, while the records around them come from calloc.
  if (!cfg) return;
  if (cfg->tele) {
    delete cfg->tele->lapDist;
    delete cfg->tele->gpsLat;
    delete cfg->tele->gpsLong;
    delete cfg->tele->startCond;
  }
  free(cfg->tele);
  free(cfg->blocks);
  free(cfg->conds);
  free(cfg);
}

const char* meas_app_checkBlock(const BlkInfo_t* b) {
  // The returned text is a per-thread buffer: the next failing check on the same thread overwrites
  // it, and the caller must not free it.
  static thread_local char msg[128];
  // reqLen counts bytes and the limit counts words, so the bound is 4 * 256 = 1024 bytes.
  if (b->reqLen > 4u * MEAS_REQ_WORDS) {
    snprintf(msg, sizeof msg, "block %u: request of %u bytes exceeds %d words", b->blockId, b->reqLen, MEAS_REQ_WORDS);
    return msg;
  }
  if (b->chanCount > MEAS_REQ_WORDS) {
    snprintf(msg, sizeof msg, "block %u: %u channels exceed %d", b->blockId, b->chanCount, MEAS_REQ_WORDS);
    return msg;
  }
  if (b->slotSize > MEAS_MAX_SLOT) {
    snprintf(msg, sizeof msg, "block %u: slot of %u bytes exceeds %d", b->blockId, b->slotSize, MEAS_MAX_SLOT);
    return msg;
  }
  return nullptr;
}

const char* meas_app_checkConfig(const MeasConfiguration_t* cfg) {
  static thread_local char msg[128];
  // The counts are judged before the arrays are walked.
  if (cfg->blockCount > MEAS_MAX_DATA_BLOCKS) {
    snprintf(msg, sizeof msg, "too many data blocks, %u (at most %d)", cfg->blockCount, MEAS_MAX_DATA_BLOCKS);
    return msg;
  }
  if (cfg->condCount > MEAS_MAX_CONDITIONS) {
    snprintf(msg, sizeof msg, "too many conditions, %u (at most %d)", cfg->condCount, MEAS_MAX_CONDITIONS);
    return msg;
  }
  uint8_t seen[256] = {};
  for (uint32_t i = 0; i < cfg->blockCount; i++) {
    // Ids are compared by their low 8 bits, so 0x0101 collides with 1, and 0x0100 is refused as 0.
    uint8_t id = (uint8_t)cfg->blocks[i].blockId;
    if (id == 0 || id == 255) {
      snprintf(msg, sizeof msg, "invalid block id %u", cfg->blocks[i].blockId);
      return msg;
    }
    if (seen[id]) {
      snprintf(msg, sizeof msg, "duplicate block id %u", cfg->blocks[i].blockId);
      return msg;
    }
    seen[id] = 1;
  }
  for (uint32_t i = 0; i < cfg->blockCount; i++)
    if (const char* m = meas_app_checkBlock(&cfg->blocks[i])) return m;
  // Conditions get the block limits but no id check, because the binary loader gives them all
  // block id 0.
  for (uint32_t i = 0; i < cfg->condCount; i++)
    if (const char* m = meas_app_checkBlock(&cfg->conds[i])) return m;
  return nullptr;
}

// ---------------------------------------------------------------- binary file

namespace {

// Bounds-checked big-endian view of the file.
struct Bin {
  const uint8_t* p;
  uint32_t n;
  // Subtracting instead of adding off + len keeps a huge offset from wrapping round. With n = 100,
  // off = 96 and len = 8 the test is 8 <= 4, so it fails.
  bool has(uint32_t off, uint32_t len) const { return off <= n && len <= n - off; }
  // The number readers below do no check of their own; has() must have covered their bytes first.
  uint8_t u8(uint32_t o) const { return p[o]; }
  uint16_t u16(uint32_t o) const { return (uint16_t)(p[o] << 8 | p[o + 1]); }
  uint32_t u32(uint32_t o) const { return (uint32_t)u16(o) << 16 | u16(o + 2); }
  uint64_t u64(uint32_t o) const { return (uint64_t)u32(o) << 32 | u32(o + 4); }
  // Copies the zero-terminated string at off; false when it does not end in the file.
  bool str(uint32_t off, char* dst) const {
    if (off >= n) return false;
    const void* z = memchr(p + off, 0, n - off);
    if (!z) return false;
    size_t len = (size_t)((const uint8_t*)z - (p + off));
    // A longer string is cut to 1023 characters and still counts as read; dst must hold
    // MEAS_CFG_TEXT_LEN bytes.
    if (len > MEAS_CFG_TEXT_LEN - 1) len = MEAS_CFG_TEXT_LEN - 1;
    memcpy(dst, p + off, len);
    dst[len] = 0;
    return true;
  }
};

// Carries its text by value, so the message outlives the frame that threw it; longer messages are
// cut to fit.
struct BinFail {
  char text[160];
};

[[noreturn]] __attribute__((format(printf, 1, 2))) void binFail(const char* fmt, ...) {
  BinFail f;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(f.text, sizeof f.text, fmt, ap);
  va_end(ap);
  throw f;
}

// The two bytes at 0x12 hold the stored checksum itself and are left out: the first call covers 0
// to 0x11, and the second continues from its result at 0x14. The caller must have checked that
// 0x14 + tail bytes exist.
uint16_t headerCrc(const Bin& f, uint32_t tail) {
  uint16_t crc = crc16_ccitt_lsb_accu(f.p, 0x12, 0xFFFF);
  return crc16_ccitt_lsb_accu(f.p + 0x14, tail, crc);
}

// Reads one constant of `size` bytes (1, 2 or 4 read as such, others as one byte).
uint32_t parsePackedConst(const Bin& f, uint32_t off, uint32_t size, uint32_t* value) {
  if (size == 1 || size == 2 || size == 4) {
    *value = size == 1 ? f.u8(off) : size == 2 ? f.u16(off) : f.u32(off);
  } else if (size > 0) {
    *value = f.u8(off);
  } else {
    *value = 0;
  }
  // The offset advances by the full size even when only one byte was read, so the next constant is
  // still found in its place.
  return off + size;
}

// Request list of one block from its copy sequences at `off`; fills request words,
// value sizes, request length, channel count and PID.
void convertSeqs(const Bin& f, uint32_t off, uint32_t nseq, uint32_t index, BlkInfo_t* b) {
  uint32_t words = 0, chans = 0;
  bool havePid = false;
  for (uint32_t s = 0; s < nseq; s++) {
    if (!f.has(off, 4)) binFail("copy sequence %u of block %u past the end of the file", s, index);
    uint32_t n = f.u16(off);
    // The value size is the product of two bytes, the first masked to 6 bits: 2 and 2 give 4-byte
    // values.
    uint32_t v = (uint32_t)(f.u8(off + 2) & 0x3F) * f.u8(off + 3);
    if (!f.has(off + 4, 4 * n + 4)) binFail("copy sequence %u of block %u past the end of the file", s, index);
    // Besides the n addresses, room is needed for the size word, the group's 0 and the final 0 of
    // the request. A single sequence can therefore hold at most 253 addresses.
    if (words + n + 2 + 1 > MEAS_REQ_WORDS) binFail("block %u: request exceeds %u words", index, MEAS_REQ_WORDS);
    if (v > 255) binFail("block %u: value size %u too large", index, v);
    // The negative size opens the group. Two 4-byte values A and B as the only sequence become -4,
    // A, B, 0, 0, with reqLen 20.
    b->req[words++] = -(int32_t)v;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t adr = f.u32(off + 4 + 4 * i);
      b->req[words++] = (int32_t)adr;
      b->valSize[chans++] = (uint8_t)v;
      uint16_t pid = (uint16_t)(adr >> 24);
      // Mixed PIDs only cause a warning; the block ends up with the PID of its last address.
      if (havePid && pid != b->pid)
        syslogx(MC_WARN, "meas_app_convert_seq2MeasList(): unexpected pid id (0x%02x) measblock #%u", pid,
                (unsigned)index);
      b->pid = pid;
      havePid = true;
    }
    b->req[words++] = 0;
    if (f.u32(off + 4 + 4 * n) != 0)
      syslogx(MC_WARN, "meas_app_convert_seq2MeasList(): no expected NULL at end of copy sequence in measblock #%u",
              (unsigned)index);
    // A sequence takes 4 header bytes, 4 per address and 4 for the closing word: 16 bytes for two
    // addresses. The next pass checks the new offset before reading there.
    off += 4 + 4 * n + 4;
  }
  // With no sequences this is the only word, and the channel count of 0 makes the loader drop the
  // block.
  b->req[words++] = 0;
  b->reqLen = 4 * words;
  b->chanCount = chans;
}

}  // namespace

// Address counts, samples per slot and slot size from the value sizes and the raster.
void meas_app_finishBlock(BlkInfo_t* b) {
  // Value sizes, channel count and raster must be set before this call. Sizes 4, 2 and 2 in raster
  // 16 give 8 bytes per sample, address counts 1, 2, 0 and a slot of 4 + 20 * 8 = 164 bytes. Other
  // sizes add to the slot but to none of the address counts.
  uint32_t bytes = 0;
  b->adrCount[0] = b->adrCount[1] = b->adrCount[2] = 0;
  for (uint32_t i = 0; i < b->chanCount && i < MEAS_REQ_WORDS; i++) {
    bytes += b->valSize[i];
    if (b->valSize[i] == 4) b->adrCount[0]++;
    else if (b->valSize[i] == 2) b->adrCount[1]++;
    else if (b->valSize[i] == 1) b->adrCount[2]++;
  }
  b->samplesPerSlot = meas_app_samplesPerSlot(b->raster);
  b->slotSize = 4 + (uint32_t)b->samplesPerSlot * bytes;
}

void meas_app_setCondRequest(BlkInfo_t* b, uint32_t adr, uint32_t size) {
  // The top address byte moves to pid and is masked out of the request: address 0x03001234 with
  // size 2 gives PID 3 and the words -2, 0x1234, 0, 0.
  b->pid = (uint16_t)(adr >> 24);
  b->req[0] = -(int32_t)size;
  b->req[1] = (int32_t)(adr & 0xFFFFFF);
  b->req[2] = 0;
  b->req[3] = 0;
  b->reqLen = 16;
  b->valSize[0] = (uint8_t)size;
  b->chanCount = 1;
}

static MeasConfiguration_t* binLoad(const Bin& f) {
  // 0x12 bytes are just enough to read the version at 0x10; the full header length depends on that
  // version and is checked after it.
  if (!f.has(0, 0x12)) binFail("Measurement configuration truncated, %u bytes", f.n);
  int version = f.u16(0x10);
  if (version != 2 && version != 3) {
    syslogx(MC_ERR, "Measurement configuration has invalid version, %d", version);
    return nullptr;
  }
  uint32_t tail = version == 3 ? 0x34 : 0x2E;
  if (!f.has(0, 0x14 + tail)) binFail("Measurement configuration truncated, %u bytes", f.n);
  uint16_t stored = f.u16(0x12);
  uint16_t crc = headerCrc(f, tail);
  bool longHeader = version == 3;
  // A version 2 file may also carry the longer header. It is recognised only by its checksum
  // matching over 0x34 bytes, and then has the 64-bit start mask; its block records keep the
  // version 2 layout. The log line shows this form as version -1.
  if (crc != stored && version == 2 && f.has(0, 0x14 + 0x34) && headerCrc(f, 0x34) == stored) {
    longHeader = true;
    crc = stored;
  }
  if (crc != stored) {
    syslogx(MC_ERR, "Measurement configuration invalid! Checksum is: %X expected: %X ", crc, stored);
    return nullptr;
  }
  syslogx(MC_INFO, "Measurement configuration is valid, version %d", version == 2 && longHeader ? -1 : version);

  MeasConfiguration_t* cfg = (MeasConfiguration_t*)calloc(1, sizeof *cfg);
  if (!cfg) binFail("meas_app_load: out of memory");
  // Frees the half-built configuration when binFail throws from any later step; ownership is
  // released just before the successful return.
  struct Guard {
    MeasConfiguration_t* c;
    ~Guard() { meas_app_free_MEASConfiguration(c); }
  } guard{cfg};

  const uint32_t nameOff[4] = {f.u32(0x14), f.u32(0x18), f.u32(0x1C), f.u32(0x20)};
  char* names[4] = {cfg->sourceName, cfg->asapName, cfg->pstName, cfg->userInfo};
  for (int i = 0; i < 4; i++)
    if (!f.str(nameOff[i], names[i])) binFail("name at 0x%X not terminated inside the file", nameOff[i]);
  cfg->protocol = f.u16(0x26);
  uint32_t teleOff = f.u32(0x28), blkOff = f.u32(0x2C), condOff = f.u32(0x30);
  uint32_t nblk = f.u16(0x34), ncond = f.u16(0x36);
  if (longHeader) {
    cfg->globStartMask = f.u64(0x38);
    cfg->globCond = f.u16(0x40);
  } else {
    cfg->globStartMask = f.u16(0x38);
    cfg->globCond = f.u16(0x3A);
  }
  cfg->pretriggerTime = 0;
  // Both counts are limited before they size a table, which keeps the product in the next check
  // small (at most 254 * 30 bytes).
  if (nblk > MEAS_MAX_DATA_BLOCKS) binFail("too many data blocks, %u (at most %u)", nblk, MEAS_MAX_DATA_BLOCKS);
  if (ncond > MEAS_MAX_CONDITIONS) binFail("too many conditions, %u (at most %u)", ncond, MEAS_MAX_CONDITIONS);

  // Blocks.
  const bool v3 = version == 3;
  const uint32_t recSize = v3 ? 30 : 24;
  if (!f.has(blkOff, nblk * recSize)) binFail("block table at 0x%X past the end of the file", blkOff);
  if (nblk) {
    cfg->blocks = (BlkInfo_t*)calloc(nblk, sizeof(BlkInfo_t));
    if (!cfg->blocks)
      binFail(v3 ? "out of memory, cannot allocate memor for BlkInfo #%d" : "out of memory, cannot allocate memory for BlkInfo #%d",
              nblk);
  }
  for (uint32_t i = 0; i < nblk; i++) {
    uint32_t r = blkOff + i * recSize;
    // The target is the next free slot, not slot i: if block 1 of three has no channel, block 2
    // lands in slot 1. The memset clears what a dropped block left there.
    BlkInfo_t* b = &cfg->blocks[cfg->blockCount];
    memset(b, 0, sizeof *b);
    uint32_t seqOff = f.u32(r), bnameOff = f.u32(r + 4);
    if (!f.str(bnameOff, b->name)) binFail("name of block %u not terminated inside the file", i);
    b->raster = meas_app_convraster(f.u16(r + 8));
    // Only the mask width differs between versions: 10 bytes before it, 8 or 2 for the mask and 12
    // after it make the 30 or 24 bytes of recSize.
    uint32_t o = r + 10;
    if (v3) {
      b->startMask = f.u64(o);
      o += 8;
    } else {
      b->startMask = f.u16(o);
      o += 2;
    }
    b->mode = f.u16(o);
    b->trueDiv = f.u16(o + 2);
    b->falseDiv = f.u16(o + 4);
    b->blockId = f.u16(o + 6);
    b->extra = f.u16(o + 8);
    uint32_t nseq = f.u16(o + 10);
    b->teleBlk = v3 ? 0 : MEAS_TELE_BLK_NONE;
    b->pretrigger = 0;
    // Must run before meas_app_finishBlock, which works from the value sizes filled in here.
    convertSeqs(f, seqOff, nseq, i, b);
    meas_app_finishBlock(b);
    if (b->chanCount == 0) {
      syslogx(MC_WARN, "block %d has no channel", (int)i);
      continue;
    }
    cfg->blockCount++;
  }

  // Conditions.
  if (ncond) {
    cfg->conds = (BlkInfo_t*)calloc(ncond, sizeof(BlkInfo_t));
    if (!cfg->conds)
      binFail(v3 ? "out of memory, cannot allocate memory for Conds_ptr #%d" : "out of memory, cannot allocate memor for Conds_ptr #%d",
              ncond);
  }
  uint32_t off = condOff;
  for (uint32_t i = 0; i < ncond; i++) {
    // Condition records vary in length, so each one starts where the previous ended: 8 bytes plus
    // two constants of s bytes, 16 bytes in all for s = 4.
    if (!f.has(off, 8)) binFail("condition %u past the end of the file", i);
    uint32_t adr = f.u32(off);
    uint32_t s = (uint32_t)(f.u8(off + 4) & 0x3F) * f.u8(off + 5);
    if (!f.has(off + 8, 2 * s)) binFail("condition %u past the end of the file", i);
    if (s > 255) binFail("condition %u: value size %u too large", i, s);
    uint32_t c1, c2;
    uint32_t next = parsePackedConst(f, off + 8, s, &c1);
    next = parsePackedConst(f, next, s, &c2);
    BlkInfo_t* b = &cfg->conds[i];
    snprintf(b->name, sizeof b->name, "CondBlk #%d", (int)i);
    b->blockId = 0;
    b->teleBlk = MEAS_TELE_BLK_NONE;
    b->mode = 0;
    b->trueDiv = 1;
    b->falseDiv = 1;
    b->extra = 0;
    meas_app_setCondRequest(b, adr, s);
    // Condition i owns bit i of the 64-bit mask; the limit of 64 conditions keeps the shift in
    // range.
    b->startMask = 1ull << i;
    b->raster = 0;
    meas_app_finishBlock(b);
    cfg->condCount++;
    off = next;
  }

  // Telemetry.
  if (teleOff) {
    // Offset 0 means no telemetry and leaves tele null. Otherwise only the fields read below are
    // filled; the others, channel pointers included, stay zero from calloc.
    if (!f.has(teleOff, 16)) binFail("telemetry record at 0x%X past the end of the file", teleOff);
    cfg->tele = (MeasTeleCfg_t*)calloc(1, sizeof(MeasTeleCfg_t));
    if (!cfg->tele) binFail("meas_app_load: out of memory");
    cfg->teleLen = sizeof(MeasTeleCfg_t);
    cfg->tele->baudRate = f.u32(teleOff);
    cfg->tele->projectCode = f.u32(teleOff + 4);
    cfg->tele->pause = f.u8(teleOff + 14);
    cfg->tele->softwareId = f.u8(teleOff + 15);
  }

  // Ids can be compared only once all blocks are in. A fault is thrown like a read error, so the
  // guard frees the configuration.
  if (const char* m = meas_app_checkConfig(cfg)) binFail("%s", m);
  syslogx(MC_INFO, "Configuration based on: %s", cfg->sourceName);
  // Disarms the guard; without this the returned pointer would already be freed.
  guard.c = nullptr;
  return cfg;
}

MeasConfiguration_t* meas_app_load(uint32_t kind, char* contents, uint32_t len) {
  (void)kind;
  if (!contents) {
    syslogx(MC_ERR, "Loading measurement configuration failed");
    return nullptr;
  }
  syslogx(MC_INFO, "Loading measurement configuration %s", kind < CFG_MEAS_KINDS ? cfg_meas[kind].binCfg : "");
  MeasConfiguration_t* cfg = nullptr;
  // No BinFail leaves this function, so contents is freed on failure as well as on success.
  try {
    cfg = binLoad(Bin{(const uint8_t*)contents, len});
  } catch (const BinFail& e) {
    syslogx(MC_ERR, "%s", e.text);
    cfg = nullptr;
  }
  free(contents);
  return cfg;
}

// ---------------------------------------------------------------- choice of form, blob

MeasConfiguration_t* meas_app_get_MEASConfiguration(uint32_t kind, uint32_t* len) {
  if (len) *len = 0;
  if (kind >= CFG_MEAS_KINDS) return nullptr;
  const cfg_meas_t& m = cfg_meas[kind];
  uint32_t n = 0;
  // An existing XML file decides the form: if it cannot be read or parsed, the result is null and
  // the binary file is not tried.
  if (fexist(m.xmlCfg)) {
    char* xml = fload(m.xmlCfg, &n);
    if (!xml) {
      syslogx(MC_ERR, "meas_app_get_MEASConfiguration file '%s' could not be read", m.xmlCfg);
      return nullptr;
    }
    char* noCheck = nullptr;
    // The file is optional: when it is missing, the XML loader gets null and loading goes on after
    // a warning.
    if (fexist("cfg:/no_check.xml"))
      noCheck = fload("cfg:/no_check.xml", nullptr);
    else
      syslogx(MC_WARN, "meas_app_get_MEASConfiguration file 'cfg:/no_check.xml' not found");
    MeasConfiguration_t* cfg = meas_app_xml_load(kind, xml, noCheck);
    free(xml);
    free(noCheck);
    // The length is set only together with a configuration, so a failed load leaves it at 0.
    if (cfg && len) *len = n;
    return cfg;
  }
  if (fexist(m.binCfg)) {
    char* bin = fload(m.binCfg, &n);
    if (!bin) {
      syslogx(MC_ERR, "meas_app_get_MEASConfiguration file '%s' could not be read", m.binCfg);
      return nullptr;
    }
    // meas_app_load frees bin itself, so it must not be freed or used here afterwards, unlike the
    // XML text above.
    MeasConfiguration_t* cfg = meas_app_load(kind, bin, n);
    if (cfg && len) *len = n;
    return cfg;
  }
  syslogx(MC_ERR, "meas_app_get_MEASConfiguration file '%s' not found", m.xmlCfg);
  return nullptr;
}

char* meas_app_get_QFSConfiguration(uint32_t kind, uint32_t* len) {
  if (len) *len = 0;
  // This test also keeps kind inside the cfg_meas table before it is used as an index.
  if (kind != 0 && kind != 2) return nullptr;
  const char* path = cfg_meas[kind].blob;
  if (!fexist(path)) {
    syslogx(MC_WARN, "meas_app_get_QFSConfiguration file '%s' not found", path);
    return nullptr;
  }
  uint32_t n = 0;
  char* blob = fload(path, &n);
  if (blob && len) *len = n;
  return blob;
}

int load_telecfg_from_flash(void) { return 0; }
