// Reader and validator of measurement data files: a walk over the items with every
// length checked against the bytes present.
#include "modules/logger/measread/measread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "modules/util/checksum.h"

namespace {

constexpr uint32_t kIdentLen = 42;
constexpr uint32_t kDescrLen = 9;
constexpr uint32_t kMetaHdrLen = 6;
constexpr uint32_t kFrameHdrLen = 4;
constexpr uint32_t kFrameMax = 4096;
// The worst case of the packing is all literals, with one control byte per 128 bytes: 4096 / 128 =
// 32 extra bytes.
constexpr uint32_t kPackedMax = 4096 + 32;
constexpr uint32_t kStatusMax = 116 + 4095;  // header and sections of the record area
constexpr uint32_t kStatusMin = 1206;        // with an empty lap stack
// 13 characters and the terminating zero; ident() compares all 14 bytes, so the zero is part of
// the format.
const char kText[14] = "MeasData v6.0";

// Numbers in the file are big-endian. Neither reader checks bounds, so the caller must have made
// sure of the bytes.
uint16_t rd16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
uint32_t rd32(const uint8_t* p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Longer text is cut to 255 characters, which also limits a reason that is embedded in a verdict
  // text.
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Text of a fixed field: up to its first zero byte.
std::string field(const uint8_t* p, size_t width) {
  // strnlen stops at width, so a field filled to its last byte without a zero is returned whole.
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), width));
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects digits that have passed isHex; any other character would give a meaningless value.
unsigned hexValue(const char* p, int digits) {
  unsigned v = 0;
  for (int i = 0; i < digits; i++) v = v * 16 + (unsigned)(isdigit((unsigned char)p[i]) ? p[i] - '0' : (tolower(p[i]) - 'a' + 10));
  return v;
}

// One walk over a file.
class Walk {
 public:
  // Keeps pointers and a reference only, so data, options and result must outlive the walk.
  Walk(const uint8_t* d, uint64_t n, const MeasReadOptions_t& opt, MeasReadResult_t* r) : d_(d), n_(n), opt_(opt), r_(r) {}

  int run() {
    r_->size = n_;
    r_->readOnly = opt_.readOnly;
    // The order matters: nameCounters() and descriptors() use values that ident() stored, header()
    // starts at the offset descriptors() left, and stream() looks frames up among the descriptors.
    // The first stage that fails has already set the verdict through fail() or cut().
    if (!ident() || !nameCounters() || !descriptors() || !header() || !stream()) return r_->verdict;
    finishBlocks();
    // Closed needs both the read-only flag and a status block; either one alone is just complete.
    r_->verdict = r_->readOnly && !r_->status.empty() ? MEASREAD_CLOSED : MEASREAD_COMPLETE;
    return r_->verdict;
  }

 private:
  // Returns false so that a check can leave with "return fail(...)". Unlike cut(), it does not
  // compute periods and gaps.
  bool fail(uint64_t off, const std::string& why) {
    r_->verdict = MEASREAD_INVALID;
    r_->errOffset = off;
    r_->errItem = item_;
    r_->reason = why;
    return false;
  }
  bool cut(uint64_t off, const std::string& what) {
    // The items before the cut are valid, so their block statistics are still worked out.
    finishBlocks();
    r_->verdict = MEASREAD_CUT;
    r_->errOffset = off;
    r_->errItem = item_;
    r_->reason = what;
    return false;
  }
  // Gives 0 at or past the end, where the plain unsigned subtraction would wrap to a huge count.
  uint64_t avail(uint64_t off) const { return off < n_ ? n_ - off : 0; }
  void whole(MeasReadItem_t& it) {
    // item_ moves on only once an item is accepted. During the checks it is therefore the index of
    // the item being examined, which fail() and cut() report.
    it.index = item_++;
    r_->items++;
    if (opt_.onItem) opt_.onItem(it);
  }

  bool ident() {
    const uint8_t* p = d_;
    uint64_t have = avail(0);
    // Each value is checked as soon as its bytes are present, and the length only afterwards. A
    // short file with a wrong byte is thus invalid, while one that is right as far as it goes is
    // cut.
    if (have >= 2 && rd16(p) != kIdentLen) return fail(0, format("identification block length %u, not 42", rd16(p)));
    for (uint32_t i = 0; i < sizeof kText && 2 + i < have; i++)
      if (p[2 + i] != (uint8_t)kText[i]) return fail(2 + i, "text is not \"MeasData v6.0\"");
    if (have >= 18 && rd16(p + 16) != 0) return fail(16, format("version word at 16 is %u, not 0", rd16(p + 16)));
    if (have >= 20 && rd16(p + 18) != 6) return fail(18, format("version word at 18 is %u, not 6", rd16(p + 18)));
    if (have >= kIdentLen) {
      uint8_t b[kIdentLen];
      memcpy(b, p, sizeof b);
      // The CRC is taken with the length word, the CRC itself and the six date bytes set to zero,
      // so a change to those date bytes does not alter it.
      memset(b, 0, 2);
      memset(b + 20, 0, 2);
      memset(b + 34, 0, 6);
      uint16_t crc = crc16_ccitt_lsb_accu(b, sizeof b, 0xFFFF);
      if (crc != rd16(p + 20)) return fail(20, format("CRC 0x%04X, computed 0x%04X", rd16(p + 20), crc));
    }
    // The cast is needed because ~ works on int and would set the upper bits. Project code 0x1234
    // goes with the complement 0xEDCB.
    if (have >= 26 && (uint16_t)~rd16(p + 22) != rd16(p + 24))
      return fail(22, format("project code complement 0x%04X does not match the project code 0x%04X", rd16(p + 22),
                             rd16(p + 24)));
    if (have >= 34 && p[33] != 0 && p[33] != 2) return fail(33, format("measType %u, not 0 or 2", p[33]));
    if (have < kIdentLen) return cut(0, "identification block");
    r_->crc = rd16(p + 20);
    r_->pcode = rd16(p + 24);
    r_->lap = rd16(p + 26);
    r_->outing = rd16(p + 28);
    r_->fragment = rd16(p + 30);
    r_->descrCount = p[32];
    r_->measType = p[33];
    memcpy(r_->date, p + 34, 6);
    r_->absLap = rd16(p + 40);
    MeasReadItem_t it{};
    it.offset = 0;
    it.length = kIdentLen;
    it.kind = MEASREAD_ITEM_IDENT;
    whole(it);
    return true;
  }

  // The counters of the identification block against a name of the 8.3 form
  // "%c%02x%02x%03x.%1x%02x" (letter, outing, lap, absolute lap in two parts, fragment).
  bool nameCounters() {
    const char* nm = opt_.name;
    // A name of another form is no error; it just gives nothing to compare. For "A0102003.405" the
    // outing is 1, the lap 2, the absolute lap 3 * 16 + 4 = 52 and the fragment 5.
    if (nm == nullptr || strlen(nm) != 12 || nm[8] != '.') return true;
    for (int i = 1; i < 12; i++)
      if (i != 8 && !isHex(nm[i])) return true;
    if (nm[0] != 'A' && nm[0] != 'B') return true;
    uint32_t saved = item_;
    // ident() has already counted its item, but a mismatch found here lies in item 0, so fail()
    // has to report that index.
    item_ = 0;
    bool ok = true;
    if ((nm[0] == 'A') != (r_->measType == 0))
      ok = fail(33, format("measType %u does not match the file name %s", r_->measType, nm));
    else if (hexValue(nm + 1, 2) != (r_->outing & 0xFFu))
      ok = fail(28, format("outing counter %u does not match the file name %s", r_->outing, nm));
    else if (hexValue(nm + 3, 2) != (r_->lap & 0xFFu))
      ok = fail(26, format("lap counter %u does not match the file name %s", r_->lap, nm));
    else if (hexValue(nm + 5, 3) * 16 + hexValue(nm + 9, 1) != r_->absLap)
      ok = fail(40, format("absolute lap counter %u does not match the file name %s", r_->absLap, nm));
    else if (hexValue(nm + 10, 2) != (r_->fragment & 0xFFu))
      ok = fail(30, format("fragment counter %u does not match the file name %s", r_->fragment, nm));
    if (ok) item_ = saved;
    return ok;
  }

  bool descriptors() {
    uint64_t off = kIdentLen;
    for (uint32_t k = 0; k < r_->descrCount; k++, off += kDescrLen) {
      if (avail(off) >= 1) {
        uint8_t id = d_[off];
        // 0xFF as first byte marks a meta block in the stream, so frames of such a block could not
        // be told apart.
        if (id == 0xFF) return fail(off, "descriptor with block id 0xFF");
        // block() returns the first match, so a second descriptor of the same id could never be
        // reached.
        for (const MeasReadBlock_t& b : r_->blocks)
          if (b.id == id) return fail(off, format("second descriptor of block id %u", id));
      }
      // Four bytes of time stamp and at least one value byte. This also keeps the division by the
      // record size in frame() away from zero.
      if (avail(off) >= 5 && rd32(d_ + off + 1) < 5)
        return fail(off + 1, format("record size %u of block %u, at least 5", rd32(d_ + off + 1), d_[off]));
      if (avail(off) < kDescrLen) return cut(off, format("descriptor %u of %u", k + 1, r_->descrCount));
      MeasReadBlock_t b{};
      b.id = d_[off];
      b.recordSize = rd32(d_ + off + 1);
      r_->blocks.push_back(b);
      MeasReadItem_t it{};
      it.offset = off;
      it.length = kDescrLen;
      it.kind = MEASREAD_ITEM_DESCR;
      it.blockId = b.id;
      it.recordSize = b.recordSize;
      whole(it);
    }
    off_ = off;
    return true;
  }

  bool header() {
    // The three types must stand in exactly this order; a type 7 block may follow them.
    static const int order[3] = {1, 4, 3};
    for (int t : order) {
      if (avail(off_) == 0) return cut(off_, format("header meta block type %d missing", t));
      if (d_[off_] != 0xFF) return fail(off_, format("header meta block type %d expected, found a frame", t));
      if (!meta(t)) return false;
    }
    if (avail(off_) >= 2 && d_[off_] == 0xFF && d_[off_ + 1] == 7) return meta(7);
    return true;
  }

  bool stream() {
    while (off_ < n_) {
      // The first byte decides between meta block and frame. Each success moves off_ on by at
      // least a header, so the loop ends.
      if (!(d_[off_] == 0xFF ? meta(-1) : frame())) return false;
    }
    return true;
  }

  // A meta block at off_; expected: the type the header needs there, or -1.
  bool meta(int expected) {
    const uint64_t off = off_;
    const uint64_t have = avail(off);
    if (have >= 2) {
      uint8_t type = d_[off + 1];
      if (type > 7) return fail(off + 1, format("meta type %u", type));
      if (expected >= 0 && type != expected)
        return fail(off + 1, format("header meta block type %u where type %d belongs", type, expected));
    }
    if (have < kMetaHdrLen) return cut(off, "meta block header");
    const uint8_t type = d_[off + 1];
    const uint32_t len = rd32(d_ + off + 2);
    // 0 means that the type has no fixed length.
    uint32_t fixed = type == 3 ? 36 : (type == 4 || type == 5) ? 4 : type == 7 ? 12 : 0;
    if (fixed != 0 && len != fixed) return fail(off + 2, format("meta type %u of %u bytes, not %u", type, len, fixed));
    // Tested before the bytes present, so an absurd length makes the file invalid instead of
    // seeming to be a cut.
    if (type == 2 && len > kStatusMax) return fail(off + 2, format("status block of %u bytes, at most %u", len, kStatusMax));
    if (avail(off + kMetaHdrLen) < len) return cut(off, format("meta block type %u of %u bytes", type, len));
    const uint8_t* data = d_ + off + kMetaHdrLen;
    MeasReadItem_t it{};
    it.offset = off;
    // Widened first, because a length near 4 GiB plus the header would wrap in 32 bits.
    it.length = kMetaHdrLen + (uint64_t)len;
    it.kind = MEASREAD_ITEM_META;
    it.metaType = type;
    if (type == 2) {
      MeasReadStatus_t st;
      std::string why;
      uint32_t at = 0;
      // at counts from the start of the status record and is turned into a file offset here. The
      // parsed fields are used for validation only; the raw bytes are kept, and a later status
      // block replaces an earlier one.
      if (!measread_parseStatus(data, len, &st, &why, &at)) return fail(off + kMetaHdrLen + at, "status block: " + why);
      r_->status.assign(data, data + len);
      r_->statusOffset = off;
    } else if (type == 4) {
      it.value = rd32(data);
      r_->hasStartTs = true;
      r_->startTs = it.value;
    } else if (type == 5) {
      it.value = rd32(data);
      r_->closeTs.push_back(it.value);
    } else if (type == 7) {
      r_->hasTimeMaster = true;
      r_->masterDeviceId = rd32(data);
      r_->masterBootCount = rd32(data + 4);
      r_->loggerId = rd32(data + 8);
    }
    r_->metaCount[type]++;
    off_ = off + it.length;
    whole(it);
    return true;
  }

  // The pointer goes into r_->blocks and stays valid in the stream because only descriptors() adds
  // to that vector.
  MeasReadBlock_t* block(uint8_t id) {
    for (MeasReadBlock_t& b : r_->blocks)
      if (b.id == id) return &b;
    return nullptr;
  }

  const MeasReadLayout_t* layout(uint8_t id) const {
    for (const MeasReadLayout_t& l : opt_.layouts)
      if (l.blockId == id) return &l;
    return nullptr;
  }

  bool frame() {
    const uint64_t off = off_;
    const uint64_t have = avail(off);
    MeasReadBlock_t* b = block(d_[off]);
    if (b == nullptr) return fail(off, format("frame of unknown block id %u", d_[off]));
    if (have >= 2 && d_[off + 1] == 0) return fail(off + 1, "frame of 0 records");
    if (have >= 4 && rd16(d_ + off + 2) > kPackedMax)
      return fail(off + 2, format("packed length %u, at most %u", rd16(d_ + off + 2), kPackedMax));
    if (have < kFrameHdrLen) return cut(off, format("frame header of block %u", b->id));
    const uint32_t count = d_[off + 1];
    const uint32_t packed = rd16(d_ + off + 2);
    if (avail(off + kFrameHdrLen) < packed) return cut(off, format("frame of block %u", b->id));

    uint8_t planes[kFrameMax];
    std::string why;
    uint32_t at = 0;
    // Output is bounded by the size of planes, so a frame that unpacks to more is refused.
    int32_t L = measread_unpack(d_ + off + kFrameHdrLen, packed, planes, sizeof planes, &why, &at);
    if (L < 0) return fail(off + kFrameHdrLen + at, why);
    const uint32_t s = b->recordSize;
    // Also refuses record sizes above 4096, since no frame can hold one such record. records()
    // relies on this for its rec buffer.
    if (L == 0 || (uint32_t)L % s != 0)
      return fail(off + 2, format("unpacked length %d is not a positive multiple of the record size %u", L, s));
    // The frame gives its record count n by length and the sample count by its header; the
    // quotient is the number of sub-samples per record. With record size 44, 88 unpacked bytes and
    // count 20, n is 2 and m is 10, so the 40 value bytes split into 10 sub-samples of 4.
    const uint32_t n = (uint32_t)L / s;
    if (count % n != 0) return fail(off + 1, format("count %u is not a multiple of the %u records of the frame", count, n));
    const uint32_t m = count / n;
    if (m == 0) return fail(off + 1, format("count %u is below the %u records of the frame", count, n));
    if (m > 1 && (s - 4) % m != 0)
      return fail(off + 1, format("multiplier %u does not divide the %u value bytes of block %u", m, s - 4, b->id));

    MeasReadItem_t it{};
    it.offset = off;
    it.length = kFrameHdrLen + packed;
    it.kind = MEASREAD_ITEM_FRAME;
    it.blockId = b->id;
    it.count = (uint8_t)count;
    it.recordSize = s;
    it.packedLen = packed;
    it.rawLen = (uint32_t)L;
    it.records = n;
    it.multiplier = m;
    // Runs before whole(), so onRecord sees the records of a frame before onItem sees the frame.
    // item_ is already the index the frame will get.
    records(*b, planes, n, m, item_, &it);
    b->frames++;
    off_ = off + it.length;
    whole(it);
    return true;
  }

  // Byte planes back to records: plane j holds byte j of every record; the time-stamp
  // planes carry the first record's absolute time stamp and then deltas.
  void records(MeasReadBlock_t& b, const uint8_t* planes, uint32_t n, uint32_t m, uint32_t itemNo, MeasReadItem_t* it) {
    const uint32_t s = b.recordSize;
    const uint32_t w = m > 1 ? (s - 4) / m : 0;
    const MeasReadLayout_t* lay = m > 1 ? layout(b.id) : nullptr;
    // A layout whose channel widths do not add up to one sub-sample is dropped; the record then
    // comes out sub-sample by sub-sample and is flagged as such.
    if (lay != nullptr && 4u * lay->channels4 + 2u * lay->channels2 + lay->channels1 != w) lay = nullptr;
    uint8_t rec[kFrameMax];
    uint32_t ts = 0;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t v = ((uint32_t)planes[i] << 24) | ((uint32_t)planes[n + i] << 16) | ((uint32_t)planes[2 * n + i] << 8) |
                   planes[3 * n + i];
      // Deltas add up modulo 2^32, so a time stamp may wrap. Planes holding 1000, 10, 10 give
      // 1000, 1010, 1020.
      ts = i == 0 ? v : ts + v;
      rec[0] = (uint8_t)(ts >> 24);
      rec[1] = (uint8_t)(ts >> 16);
      rec[2] = (uint8_t)(ts >> 8);
      rec[3] = (uint8_t)ts;
      if (m <= 1) {
        for (uint32_t j = 4; j < s; j++) rec[j] = planes[j * n + i];
      } else {
        // Byte k of sub-sample u sits in plane k at position record * m + u, so the m
        // sub-samples of one slot byte lie together.
        const uint8_t* hs = planes + 4 * n + i * m;
        // Each value plane is m * n bytes long and follows the four time-stamp planes of n bytes.
        // With n = 2, m = 10 and w = 4, byte 1 of sub-sample 3 in record 1 is at 8 + 10 + 20 + 3 =
        // 41.
        const uint32_t stride = m * n;
        if (lay == nullptr) {
          for (uint32_t k = 0; k < w; k++) {
            const uint8_t* p = hs + k * stride;
            for (uint32_t u = 0; u < m; u++) rec[4 + u * w + k] = p[u];
          }
        } else {
          // Channel-major as recorded: every channel's m sub-samples together.
          uint8_t* q = rec + 4;
          // k is the plane of the channel's first byte and runs on through the three loops, as
          // does q, the write position. One 2-byte and two 1-byte channels with m = 10 give 20, 10
          // and 10 bytes.
          uint32_t k = 0;
          for (uint32_t x = 0; x < lay->channels4; x++, k += 4) {
            const uint8_t* p = hs + k * stride;
            for (uint32_t u = 0; u < m; u++, q += 4) {
              q[0] = p[u];
              q[1] = p[stride + u];
              q[2] = p[2 * stride + u];
              q[3] = p[3 * stride + u];
            }
          }
          for (uint32_t y = 0; y < lay->channels2; y++, k += 2) {
            const uint8_t* p = hs + k * stride;
            for (uint32_t u = 0; u < m; u++, q += 2) {
              q[0] = p[u];
              q[1] = p[stride + u];
            }
          }
          // The sub-samples of a 1-byte channel already lie together in the plane, so they are
          // copied in one go.
          for (uint32_t z = 0; z < lay->channels1; z++, k++, q += m) memcpy(q, hs + k * stride, m);
        }
      }
      if (i == 0) it->firstTs = ts;
      it->lastTs = ts;
      // b.records is raised only after the loop, so b.records + i is the record's number within
      // the block. The block's very first record has no predecessor; later steps count across
      // frame borders too.
      if (b.records + i > 0) b.steps[ts - b.prevTs]++;
      if (b.records + i == 0) b.firstTs = ts;
      b.prevTs = ts;
      b.lastTs = ts;
      if (opt_.onRecord) {
        // rec is overwritten by the next record, so the callback must copy what it wants to keep.
        MeasReadRecord_t r{b.id, ts, rec, s, m, w, lay != nullptr, itemNo};
        opt_.onRecord(r);
      }
    }
    b.records += n;
    b.samples += (uint64_t)n * m;
  }

  void finishBlocks() {
    for (MeasReadBlock_t& b : r_->blocks) {
      uint64_t best = 0;
      // The period is the most frequent step; on a tie the first one met stays.
      for (const auto& [step, cnt] : b.steps)
        if (cnt > best) best = cnt, b.period = step;
      b.gaps = 0;
      b.maxGap = 0;
      // No step was recorded, or the commonest one is 0; gaps cannot be measured against that.
      if (b.period == 0) continue;
      // A gap is a step of more than one and a half periods: with period 10, 15 is none and 16 is
      // one. maxGap takes the last match, so it is the largest only if steps iterates in ascending
      // order.
      for (const auto& [step, cnt] : b.steps)
        if ((uint64_t)step * 2 > (uint64_t)b.period * 3) b.gaps += cnt, b.maxGap = step;
    }
  }

  const uint8_t* d_;
  uint64_t n_;
  const MeasReadOptions_t& opt_;
  MeasReadResult_t* r_;
  uint32_t item_ = 0;
  // Start of the next item; moved on only after an item has passed its checks.
  uint64_t off_ = 0;
};

}  // namespace

// Undoes a run-length packing and returns the unpacked length, or -1 with the reason and the
// offset of the control byte at fault. The bytes 02 41 42 43 FE 00 give three literals and then
// four zeros, 7 bytes. Empty input gives 0, which frame() refuses.
int32_t measread_unpack(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outMax, std::string* why,
                        uint32_t* at) {
  auto refuse = [&](uint32_t ctl, const std::string& w) {
    if (why) *why = w;
    if (at) *at = ctl;
    return -1;
  };
  uint32_t i = 0;
  uint32_t o = 0;
  while (i < inLen) {
    const uint32_t ctl = i;
    const uint8_t c = in[i++];
    if (c < 128) {
      uint32_t cnt = c + 1u;
      // Compared with what is left, not as a sum with the position, so nothing can wrap.
      if (cnt > inLen - i) return refuse(ctl, format("literal run of %u bytes past the end of the packed data", cnt));
      if (cnt > outMax - o) return refuse(ctl, format("run past %u bytes", outMax));
      memcpy(out + o, in + i, cnt);
      i += cnt;
      o += cnt;
    } else {
      // Read as a signed byte, the control value gives runs of 3 (0xFF) to 130 (0x80).
      uint32_t cnt = (uint32_t)(2 - (int)(int8_t)c);
      if (i >= inLen) return refuse(ctl, "repeat run without its byte at the end of the packed data");
      if (cnt > outMax - o) return refuse(ctl, format("run past %u bytes", outMax));
      memset(out + o, in[i++], cnt);
      o += cnt;
    }
  }
  return (int32_t)o;
}

bool measread_parseStatus(const uint8_t* d, size_t size, MeasReadStatus_t* st, std::string* why, uint32_t* at) {
  auto bad = [&](uint32_t off, const std::string& w) {
    if (why) *why = w;
    if (at) *at = off;
    return false;
  };
  static const char kState[12] = "StateData V";
  // The size test has to come first, or memcmp could read past a short record.
  if (size < sizeof kState || memcmp(d, kState, sizeof kState) != 0) return bad(0, "text is not \"StateData V\"");
  if (size < kStatusMin) return bad(0, format("record of %zu bytes, at least %u", size, kStatusMin));
  uint32_t L = rd16(d + 20);
  // The length field counts from its own position at byte 20, so the smallest record of 1206 bytes
  // carries 1186.
  if (20u + L != size) return bad(20, format("length field %u does not match the record of %zu bytes", L, size));
  struct Tag {
    uint32_t off;
    const char* text;
  } tags[] = {{116, "PAGE_01"}, {1180, "PAGE_03"}, {1188, "LAP_STK"}};
  // Eight bytes each, including the zero. The minimum size checked above covers all three
  // positions.
  for (const Tag& t : tags)
    if (memcmp(d + t.off, t.text, 8) != 0) return bad(t.off, format("tag \"%s\" missing", t.text));
  uint32_t n = rd16(d + 1196);
  // Entries take 6 bytes each: 3 entries make 1224 bytes and put LAP_END at 1216. Only after this
  // check is the end tag known to lie inside the record.
  if (1206u + 6u * n != size) return bad(1196, format("lap stack of %u entries does not fit the record of %zu bytes", n, size));
  if (memcmp(d + 1198 + 6 * n, "LAP_END", 8) != 0) return bad(1198 + 6 * n, "tag \"LAP_END\" missing");
  // st is first written here, so a refused record leaves it as it was.
  st->version = rd16(d + 16);
  st->length = (uint16_t)L;
  st->headerId1 = rd16(d + 22);
  st->headerId2 = rd16(d + 24);
  st->pcode = rd16(d + 32);
  st->pcodeNot = rd16(d + 34);
  st->lapStackOffset = rd16(d + 68);
  st->pageOffset = rd16(d + 86);
  st->lapStackOffset2 = rd16(d + 90);
  // The page data follows the 8-byte tag at 116. Its last field ends at 124 + 1056 = 1180, right
  // where the next tag begins.
  const uint8_t* page = d + 124;
  memcpy(st->created, page, 6);
  memcpy(st->requested, page + 6, 6);
  for (int i = 0; i < 10; i++) st->versions[i] = field(page + 32 + 32 * i, 32);
  st->device = field(page + 416, 32);
  st->fileName = field(page + 448, 80);
  st->text1 = field(page + 528, 80);
  st->syslogFile = field(page + 608, 80);
  st->text2 = field(page + 688, 80);
  st->annotation = field(page + 768, 256);
  st->epk = field(page + 1024, 32);
  st->laps.clear();
  for (uint32_t i = 0; i < n; i++) st->laps.emplace_back(d + 1198 + 6 * i, d + 1204 + 6 * i);
  return true;
}

int measread_parse(const uint8_t* data, size_t size, const MeasReadOptions_t& opt, MeasReadResult_t* res) {
  *res = MeasReadResult_t{};
  // The walk only borrows data, opt and res, all of which outlive this call.
  Walk w(data, size, opt, res);
  return w.run();
}

int measread_file(const char* path, MeasReadOptions_t opt, MeasReadResult_t* res) {
  *res = MeasReadResult_t{};
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The text is formed before close(), which could change errno.
    res->reason = fd < 0 ? format("cannot open: %s", strerror(errno)) : "not a regular file";
    if (fd >= 0) close(fd);
    return -1;
  }
  std::vector<uint8_t> bytes((size_t)st.st_size);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t r = read(fd, bytes.data() + got, bytes.size() - got);
    // A read may be interrupted or return fewer bytes than asked for, so the loop goes on until
    // the size from fstat is reached, the file ends or an error occurs.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += (size_t)r;
  }
  close(fd);
  // The file shrank in the meantime or a read failed. Bytes appended after fstat are not seen.
  if (got != bytes.size()) {
    res->reason = format("read %zu of %zu bytes", got, bytes.size());
    return -1;
  }
  const char* slash = strrchr(path, '/');
  // nameCounters() expects the bare file name. The pointer goes into path, which lives through the
  // call.
  opt.name = slash != nullptr ? slash + 1 : path;
  // Goes by the mode bits and not by the caller's rights: 0444 counts as read-only, 0644 does not.
  opt.readOnly = (st.st_mode & 0222) == 0;
  return measread_parse(bytes.data(), bytes.size(), opt, res);
}

const char* measread_verdictName(int verdict) {
  switch (verdict) {
    case MEASREAD_CUT: return "cut";
    case MEASREAD_COMPLETE: return "complete";
    case MEASREAD_CLOSED: return "closed";
    // Values outside the three cases above are reported as invalid.
    default: return "invalid";
  }
}

std::string measread_verdictText(const MeasReadResult_t& r) {
  switch (r.verdict) {
    case MEASREAD_CUT:
      return format("cut inside item %u at offset %llu (%s)", r.errItem, (unsigned long long)r.errOffset, r.reason.c_str());
    case MEASREAD_COMPLETE:
      // Names both conditions for a closed file, so the text shows which one is missing.
      return format("complete, not closed (%s, %s)", r.readOnly ? "read-only" : "writable",
                    r.status.empty() ? "no status block" : "status block");
    case MEASREAD_CLOSED: return "closed";
    default:
      return format("invalid at offset %llu, item %u: %s", (unsigned long long)r.errOffset, r.errItem, r.reason.c_str());
  }
}
