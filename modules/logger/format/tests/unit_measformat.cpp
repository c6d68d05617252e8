// Header items and the frame codec: golden bytes (made by hand with Python's struct
// from the published tables), the packing code, frame limits and the fault paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <vector>

#include "modules/logger/format/measformat.h"
#include "modules/raster/tests/logtap.h"
#include "platform/board/board.h"
#include "platform/board/tsyn_model.h"
#include "platform/rtos/rtos.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte and skips spaces between pairs, so "07 0000002C" gives five bytes. A
// space inside a pair would shift the pairing, and a single digit left at the end is dropped.
Bytes hexBytes(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      i++;
      continue;
    }
    b.push_back((uint8_t)strtoul(s.substr(i, 2).c_str(), nullptr, 16));
    i += 2;
  }
  return b;
}

// All cases share buf. Each builder runs while the arguments of the Bytes constructor are
// evaluated, so the range is copied after buf is filled and before the next case overwrites it.
TEST(MeasFormat, BuildersGiveTheGoldenBytes) {
  static const uint8_t date[6] = {0x26, 0x12, 0x27, 0x01, 0x35, 0x59};
  // 00 2A is the length 42, and ED CB at bytes 22-23 is the complement of the project code 12 34
  // behind it.
  const Bytes identA = {0x00, 0x2A, 0x4D, 0x65, 0x61, 0x73, 0x44, 0x61, 0x74, 0x61, 0x20, 0x76, 0x36, 0x2E,
                        0x30, 0x00, 0x00, 0x00, 0x00, 0x06, 0x28, 0x7A, 0xED, 0xCB, 0x12, 0x34, 0x00, 0x02,
                        0x00, 0x01, 0x00, 0x01, 0x03, 0x00, 0x26, 0x12, 0x27, 0x01, 0x35, 0x59, 0x01, 0x23};
  const Bytes identB = {0x00, 0x2A, 0x4D, 0x65, 0x61, 0x73, 0x44, 0x61, 0x74, 0x61, 0x20, 0x76, 0x36, 0x2E,
                        0x30, 0x00, 0x00, 0x00, 0x00, 0x06, 0xB7, 0xC0, 0x41, 0x10, 0xBE, 0xEF, 0x01, 0x02,
                        0x00, 0x03, 0x00, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFE};
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  std::vector<Case> cases;
  uint8_t buf[64];
  MeasFileIdent_t a{0x1234, 2, 1, 1, 0x123, 3, 0, date};
  cases.push_back({"ident with date", Bytes(buf, buf + measfile_buildIdent(buf, &a)), identA});
  // Values above one byte, such as lap 0x102 and absLap 0xFFFE, show the byte order of the fields.
  // The null date must leave bytes 34-39 zero.
  MeasFileIdent_t b{0xBEEF, 0x102, 3, 0xFF, 0xFFFE, 0, 2, nullptr};
  cases.push_back({"ident without date", Bytes(buf, buf + measfile_buildIdent(buf, &b)), identB});
  // The date is not covered: the same block without it has the same CRC.
  a.date = nullptr;
  Bytes noDate(buf, buf + measfile_buildIdent(buf, &a));
  Bytes want = identA;
  // Bytes 20-21 keep the CRC 28 7A of the dated block, so a checksum that took in the date would
  // fail this comparison.
  memset(want.data() + 34, 0, 6);
  cases.push_back({"ident, clock not converted", noDate, want});
  // 44 is 0x2C; the four bytes behind the record size stay zero. In the next case 1206 is 0x4B6.
  cases.push_back({"descriptor", Bytes(buf, buf + measfile_buildDescriptor(buf, 7, 44)), hexBytes("07 0000002C 00000000")});
  cases.push_back({"meta header", Bytes(buf, buf + measfile_buildMetaHeader(buf, 2, 1206)), hexBytes("FF 02 000004B6")});
  // Four lead bytes and ten characters leave 22 bytes of zero padding up to the 36 of the item.
  cases.push_back({"type 3", Bytes(buf, buf + measfile_buildCarId(buf, "WOX-CAR-07")),
                   hexBytes("00010001 574F582D4341522D3037 00000000000000000000000000000000000000000000")});
  cases.push_back({"type 4/5", Bytes(buf, buf + measfile_buildTimeStamp(buf, 0x89ABCDEF)), hexBytes("89ABCDEF")});
  cases.push_back({"type 7", Bytes(buf, buf + measfile_buildTimeMaster(buf, 0x00C0FFEE, 17, 0xDEADBEEF)),
                   hexBytes("00C0FFEE 00000011 DEADBEEF")});
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // A car id of more than 31 characters keeps 31 and the closing zero byte.
  measfile_buildCarId(buf, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  // The string is read up to the first zero byte: 26 letters and the digits 0 to 4 make 31
  // characters, and byte 35 ends them.
  EXPECT_EQ(std::string((const char*)buf + 4), "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
  EXPECT_EQ(buf[35], 0);
}

// Gives the packer one byte more than the room it asks for, then cuts the vector to the length
// returned. Inputs must stay within 4096 bytes, because the packer clips longer ones.
Bytes pack(const Bytes& in) {
  Bytes out(in.size() + in.size() / 128 + 2);
  out.resize(MeasFrame_packBits(in.data(), out.data(), (uint16_t)in.size()));
  return out;
}

// Checks the packer in three ways: hand-worked cases, the longest output, and random inputs
// against a second implementation that finds its runs by a backward pass.
TEST(MeasFormat, PackingGivesTheGoldenBytes) {
  Bytes literal129(129), literal128(128), noRun(4096);
  // Odd positions hold their index and even ones have 0x80 added, so no two neighbours are equal;
  // position 128 wraps to 0, which still differs from the 127 before it.
  for (size_t i = 0; i < literal129.size(); i++) literal129[i] = (uint8_t)(i & 1 ? i : 0x80 + i);
  for (size_t i = 0; i < literal128.size(); i++) literal128[i] = (uint8_t)i;
  // A pair is too short for a repeat item, so all 4096 bytes stay literal: 32 items of 128 bytes
  // with one control byte each, 4128 bytes in all.
  for (size_t i = 0; i < noRun.size(); i++) noRun[i] = (uint8_t)(i / 2 * 7);  // pairs only
  // The control byte of a literal item is its length less one: 0x7F stands for 128 bytes, and the
  // 0x00 further down for the single byte left over.
  Bytes lit128Packed = {0x7F};
  lit128Packed.insert(lit128Packed.end(), literal128.begin(), literal128.end());
  Bytes lit129Packed = {0x7F};
  lit129Packed.insert(lit129Packed.end(), literal129.begin(), literal129.begin() + 128);
  lit129Packed.push_back(0x00);
  lit129Packed.push_back(literal129[128]);
  // A repeat item has the control byte 2 - length: three bytes give FF, 130 give 0x80. Of 131
  // equal bytes the first piece is (131 - 1) % 130 + 1 = 1 byte, which goes out as the literal 00
  // 05 ahead of 80 05. For 260 bytes the first piece is a full 130, so two repeat items follow
  // each other.
  struct Case {
    const char* what;
    Bytes in;
    Bytes want;
  } cases[] = {
      {"131 x 05", Bytes(131, 0x05), hexBytes("00 05 80 05")},
      {"abcccdde", Bytes{'a', 'b', 'c', 'c', 'c', 'd', 'd', 'e'}, hexBytes("01 61 62 FF 63 02 64 64 65")},
      {"260 x 00", Bytes(260, 0x00), hexBytes("80 00 80 00")},
      {"three equal bytes", Bytes(3, 0x42), hexBytes("FF 42")},
      {"a pair stays literal", Bytes{1, 2, 2, 3}, hexBytes("03 01 02 02 03")},
      {"130 equal bytes", Bytes(130, 0xEE), hexBytes("80 EE")},
      {"128 literal bytes", literal128, lit128Packed},
      {"129 literal bytes", literal129, lit129Packed},
      {"one byte", Bytes{9}, hexBytes("00 09")},
      {"nothing", Bytes{}, Bytes{}},
  };
  for (const Case& c : cases) EXPECT_EQ(pack(c.in), c.want) << c.what;
  // The bound: one control byte per 128 literal bytes.
  EXPECT_EQ(pack(noRun).size(), 4096u + 32u);

  // Against the code as published, run lengths counted backwards into a table, on
  // inputs of every mix of runs and literals.
  auto reference = [](const Bytes& in) {
    const size_t n = in.size();
    std::vector<uint32_t> run(n);
    Bytes out;
    // run[i] becomes the number of equal bytes from i onwards, so the pass has to start at the
    // end, where the count is 1.
    for (size_t i = n; i-- > 0;) {
      run[i] = i + 1 < n && in[i] == in[i + 1] ? run[i + 1] + 1 : 1;
      // Starting again at 1 after 130 puts the odd piece at the front of a long run: 131 equal
      // bytes give run[0] = 1 and run[1] = 130, the same cut as the packer's modulo.
      if (run[i] == 131) run[i] = 1;
    }
    for (size_t i = 0; i < n;) {
      if (run[i] >= 3) {
        out.push_back((uint8_t)(2 - (int)run[i]));
        out.push_back(in[i]);
        i += run[i];
      } else {
        size_t start = i;
        while (i < n && run[i] < 3 && i - start < 128) i++;
        // The loop above takes at least one byte, since run[start] is below 3 here, so the
        // subtraction cannot go below zero.
        out.push_back((uint8_t)(i - start - 1));
        out.insert(out.end(), in.begin() + (long)start, in.begin() + (long)i);
      }
    }
    return out;
  };
  // A fixed seed gives the same 500 inputs in every run, so the round number printed on a failure
  // is enough to find the input again.
  uint32_t seed = 1;
  // Steps the generator and returns the state without its low byte, as the low bits of such a
  // generator modulo 2^32 repeat after short periods.
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int round = 0; round < 500; round++) {
    Bytes in;
    size_t size = 1 + next() % 4096;
    while (in.size() < size) {
      // About one run in eight has 1 to 400 bytes, which takes it past the cut at 130; the others
      // have 1 to 4, around the threshold of 3. With three byte values, neighbouring runs often
      // merge into longer ones.
      uint32_t len = next() % 8 == 0 ? next() % 400 : next() % 4;
      uint8_t v = (uint8_t)(next() % 3);
      // The last run is cut so that the input has exactly size bytes and never exceeds 4096.
      in.insert(in.end(), std::min<size_t>(len + 1, size - in.size()), v);
    }
    ASSERT_EQ(pack(in), reference(in)) << round;
  }
}

// Common ground of the frame tests: a frozen clock at tick 1000, so that frame ages are exact
// numbers, and a drained log, so that counted lines come from the test itself.
class MeasFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    logtapInit();
    board_reset();
    tsyn_freeze(true);
    tsyn_setTimestamp(1000);
    logtapDrain();
  }
  // Clears the fail points even when an assertion ends the test early, so an armed one does not
  // reach the next test.
  void TearDown() override { rtosFailPointClear(); }
  // Builds a record with a big-endian time stamp in the first four bytes and fill in the rest;
  // size must be at least 4.
  static Bytes rec(uint32_t ts, uint32_t size, uint8_t fill = 0x11) {
    Bytes r(size, fill);
    r[0] = (uint8_t)(ts >> 24);
    r[1] = (uint8_t)(ts >> 16);
    r[2] = (uint8_t)(ts >> 8);
    r[3] = (uint8_t)ts;
    return r;
  }
};

TEST_F(MeasFrame, RecordsPerFrameFollowTheLimits) {
  // The sample limit is applied first, then 255 records, then the byte limit: 200 / 50 gives 4,
  // 4096 / 404 gives 10, 1000 / 44 gives 22. A limit of 8000 is first lowered to 4096, which is
  // why a record of 4097 bytes does not fit.
  struct Case {
    const char* what;
    uint32_t records, limit, size, m;
    uint32_t want;  // 0: no frame
  } cases[] = {
      {"multiplier 50, 10 asked", 10, 4096, 44, 50, 4},
      {"byte limit", 100, 4096, 404, 1, 10},
      {"byte limit below 4096", 100, 1000, 44, 1, 22},
      {"more than 255 asked", 1000, 4096, 8, 1, 255},
      {"high speed at most 200 samples", 300, 4096, 8, 2, 100},
      {"record larger than the limit", 10, 1000, 1001, 1, 0},
      {"record larger than 4096", 1, 8000, 4097, 1, 0},
      {"no record asked", 0, 4096, 8, 1, 0},
  };
  for (const Case& c : cases) {
    logtapDrain();
    MeasFrame_t* f = MeasFrame_alloc(c.records, c.limit, c.size, c.m);
    if (c.want == 0) {
      EXPECT_EQ(f, nullptr) << c.what;
      EXPECT_EQ(logtapCount(logtapDrain(), "MeasFrame_alloc():Error"), 1) << c.what;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.what;
    EXPECT_EQ(f->recordsPerFrame, c.want) << c.what;
    // The capacity counts record bytes alone, without the frame header and the spare room.
    EXPECT_EQ(f->capacity, c.want * c.size) << c.what;
    EXPECT_EQ(MeasFrame_free(f), 0);
  }
  // With no buffer the frame structure is not allocated either, and the failure has a log text of
  // its own, apart from that of a record that does not fit.
  rtosFailPointArm("measframe.alloc", 1);
  EXPECT_EQ(MeasFrame_alloc(10, 4096, 8, 1), nullptr);
  EXPECT_EQ(logtapCount(logtapDrain(), "MeasFrame_alloc():Error: MeasFrame memory allocation!"), 1);
}

TEST_F(MeasFrame, PutFillsTheFrameWithDeltasAndReportsFull) {
  MeasFrame_t* f = MeasFrame_alloc(3, 4096, 8, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(MeasFrame_getAgeTS(f), 0u);
  // Taken at tick 1000, which becomes the base of the age; the time stamp inside the record plays
  // no part in it.
  EXPECT_EQ(MeasFrame_put(f, rec(0xFFFFFFF0u, 8).data(), 8), 0);
  tsyn_setTimestamp(1250);
  EXPECT_EQ(MeasFrame_getAgeTS(f), 250u);
  EXPECT_EQ(MeasFrame_put(f, rec(0xFFFFFFF0u, 8).data(), 8), 0);  // equal: delta 0
  // 0x10 - 0xFFFFFFF0 is 0x20 in unsigned 32-bit arithmetic, the delta expected in the third
  // record below.
  EXPECT_EQ(MeasFrame_put(f, rec(0x10, 8).data(), 8), 2);          // across the wrap
  EXPECT_EQ(MeasFrame_put(f, rec(0x20, 8).data(), 8), 1);          // full
  const uint8_t shortRec[3] = {0, 0, 1};
  EXPECT_EQ(MeasFrame_put(f, shortRec, 3), 1);  // no time stamp
  EXPECT_EQ(MeasFrame_put(nullptr, rec(0, 8).data(), 8), 1);
  // Skips the header room. The first record is counted from 0 and so keeps its absolute time
  // stamp.
  const uint8_t* d = f->buffer + 4;
  EXPECT_EQ(Bytes(d, d + 4), hexBytes("FFFFFFF0"));
  EXPECT_EQ(Bytes(d + 8, d + 12), hexBytes("00000000"));
  EXPECT_EQ(Bytes(d + 16, d + 20), hexBytes("00000020"));
  EXPECT_EQ(MeasFrame_free(f), 3);  // records in it: nothing freed

  uint32_t first = 0, last = 0;
  ASSERT_EQ(MeasFrame_recode_for_V5_V6(f, 8, &first, &last), 0);
  // Both stamps come from the fields of the frame and not from the stored deltas, so they are
  // absolute, and the last one is the smaller number after the wrap.
  EXPECT_EQ(first, 0xFFFFFFF0u);
  EXPECT_EQ(last, 0x10u);
  uint8_t* buf = nullptr;
  uint32_t len = 0, raw = 0, packed = 0;
  ASSERT_EQ(MeasFrame_get(f, 9, &buf, &len, &raw, &packed), 0);
  EXPECT_EQ(raw, 24u);
  EXPECT_EQ(len, 4 + packed);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(buf[1], 3);
  EXPECT_EQ((buf[2] << 8) | buf[3], (int)packed);
  MeasFrameData_free(buf);
  EXPECT_EQ(MeasFrame_getAgeTS(f), 0u);
  // buf still holds the address released above, so the call has to set it to null itself. The raw
  // and packed sizes are not written for an empty frame.
  EXPECT_EQ(MeasFrame_get(f, 9, &buf, &len, &raw, &packed), 0);  // empty: nothing handed over
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(MeasFrame_free(f), 0);
  EXPECT_EQ(MeasFrame_free(nullptr), 0);
}

// Frames of blocks with different phases fill in different steps: a run starts with a
// short frame, goes on with full ones, and starts again after a frame is handed over
// before it is full (a file change). Phases wrap at the records per frame.
TEST_F(MeasFrame, APhaseShortensTheFirstFrameOfEveryRun) {
  // With four records per frame, phase 1 fills first after 4 - 1 = 3 records and then every four:
  // 3, 7, 11. Phase 6 wraps to 2 and gives 2, 6, 10, 14.
  struct Case {
    uint32_t phase;
    std::vector<int> fills;  // records after which put reports full, in the first 14 records
  } cases[] = {{0, {4, 8, 12}}, {1, {3, 7, 11}}, {3, {1, 5, 9, 13}}, {6, {2, 6, 10, 14}}};
  for (const Case& c : cases) {
    MeasFrame_t* f = MeasFrame_alloc(4, 4096, 8, 1);
    ASSERT_NE(f, nullptr);
    // Has to come before the first record, because the limit of a frame that already holds records
    // is left unchanged.
    MeasFrame_setPhase(f, c.phase);
    std::vector<int> fills;
    for (int r = 1; r <= 14; r++) {
      int got = MeasFrame_put(f, rec((uint32_t)r, 8).data(), 8);
      // A full frame is handed over at once, so the next put always finds room.
      ASSERT_NE(got, 1) << "phase " << c.phase << " record " << r;
      if (got != 2) continue;
      fills.push_back(r);
      uint8_t* buf = nullptr;
      // Handed over without re-coding, since only the record count matters here; the null pointers
      // skip the sizes.
      ASSERT_EQ(MeasFrame_get(f, 1, &buf, nullptr, nullptr, nullptr), 0);
      MeasFrameData_free(buf);
    }
    EXPECT_EQ(fills, c.fills) << "phase " << c.phase;
    // a frame handed over before it is full: the next run is short again
    while (f->records == 0 || f->records == f->limit) ASSERT_NE(MeasFrame_put(f, rec(99, 8).data(), 8), 1);
    // The frame now holds at least one record but is not full. With phase 6 record 14 has just
    // emptied it, so the loop above had to add one.
    uint8_t* buf = nullptr;
    ASSERT_EQ(MeasFrame_get(f, 1, &buf, nullptr, nullptr, nullptr), 0);
    MeasFrameData_free(buf);
    EXPECT_EQ(f->limit, 4 - c.phase % 4) << "phase " << c.phase;
    EXPECT_EQ(MeasFrame_free(f), 0);
  }
}

// With a single record the byte planes are the record itself, so the packed bytes can be written
// down by hand.
TEST_F(MeasFrame, OneRecordFrameCarriesItsAbsoluteTimeStampAndRecordAsIs) {
  MeasFrame_t* f = MeasFrame_alloc(1, 4096, 12, 1);
  ASSERT_NE(f, nullptr);
  // No three neighbouring bytes are equal, so the 12 bytes form one literal item with control byte
  // 0B, 13 (0x0D) packed bytes in all. The wanted header holds block 4, one record and that
  // length.
  Bytes r = hexBytes("0001E240 0102030405060708");
  EXPECT_EQ(MeasFrame_put(f, r.data(), 12), 2);
  ASSERT_EQ(MeasFrame_recode_for_V5_V6(f, 12, nullptr, nullptr), 0);
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(MeasFrame_get(f, 4, &buf, &len, nullptr, nullptr), 0);
  // The packed record is one literal item of the record itself.
  Bytes want = hexBytes("04 01 000D 0B");
  want.insert(want.end(), r.begin(), r.end());
  EXPECT_EQ(Bytes(buf, buf + len), want);
  MeasFrameData_free(buf);
  EXPECT_EQ(MeasFrame_free(f), 0);
}

TEST_F(MeasFrame, RecodingLeavesEmptyAndMismatchedFramesAlone) {
  MeasFrame_t* f = MeasFrame_alloc(4, 4096, 8, 1);
  ASSERT_NE(f, nullptr);
  uint32_t first = 77, last = 77;
  EXPECT_EQ(MeasFrame_recode_for_V5_V6(nullptr, 8, &first, &last), 1);
  // An empty frame returns 0 before the record size is looked at.
  EXPECT_EQ(MeasFrame_recode_for_V5_V6(f, 8, &first, &last), 0);  // empty
  EXPECT_EQ(f->packedBytes, 0);
  EXPECT_EQ(f->wrPos, f->buffer + 4);

  // A record size that does not match the records appended.
  ASSERT_EQ(MeasFrame_put(f, rec(5, 8).data(), 8), 0);
  logtapDrain();
  // One record of 12 bytes does not match the 8 bytes appended.
  EXPECT_EQ(MeasFrame_recode_for_V5_V6(f, 12, &first, &last), 1);
  EXPECT_EQ(logtapCount(logtapDrain(), "MeasFrame_recode_for_V5_V6():Error"), 1);
  EXPECT_EQ(f->packedBytes, 0);
  // Four header bytes and the 8 bytes of the record: the write position has not moved, so the
  // frame is still usable.
  EXPECT_EQ(f->wrPos, f->buffer + 12);
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  // Empties the frame without re-coding, as MeasFrame_free at the end would otherwise return 3 and
  // release nothing.
  ASSERT_EQ(MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr), 0);
  MeasFrameData_free(buf);

  // High-speed frames: no table, a table of another width, s - 4 not a multiple of m.
  MeasFrame_t* hs = MeasFrame_alloc(4, 4096, 24, 10);  // 10 slots of 2 bytes
  ASSERT_NE(hs, nullptr);
  ASSERT_EQ(MeasFrame_put(hs, rec(5, 24).data(), 24), 0);
  EXPECT_EQ(MeasFrame_recode_for_V5_V6(hs, 24, nullptr, nullptr), 1);  // no table
  ASSERT_EQ(MeasFrame_HSL_calc_IndexTranslation(hs, 1, 0, 0), 0);      // 4 bytes per slot
  EXPECT_EQ(MeasFrame_recode_for_V5_V6(hs, 24, nullptr, nullptr), 1);
  ASSERT_EQ(MeasFrame_HSL_calc_IndexTranslation(hs, 0, 1, 0), 0);      // 2 bytes: matches
  // (25 - 4) / 10 rounds down to 2 and so matches the table width; only the test of the remainder,
  // 21 % 10 = 1, refuses this frame.
  MeasFrame_t* odd = MeasFrame_alloc(4, 4096, 25, 10);
  ASSERT_NE(odd, nullptr);
  ASSERT_EQ(MeasFrame_HSL_calc_IndexTranslation(odd, 0, 1, 0), 0);
  ASSERT_EQ(MeasFrame_put(odd, rec(5, 25).data(), 25), 0);
  EXPECT_EQ(MeasFrame_recode_for_V5_V6(odd, 25, nullptr, nullptr), 1);
  // Two refusals of hs and one of odd; building the tables logs nothing here.
  EXPECT_EQ(logtapCount(logtapDrain(), "MeasFrame_recode_for_V5_V6():Error"), 3);
  // The refusals before left the records as they were, so the same frame goes through once its
  // table fits.
  EXPECT_EQ(MeasFrame_recode_for_V5_V6(hs, 24, nullptr, nullptr), 0);
  EXPECT_NE(hs->packedBytes, 0);
  for (MeasFrame_t* x : {hs, odd}) {
    ASSERT_EQ(MeasFrame_get(x, 1, &buf, &len, nullptr, nullptr), 0);
    MeasFrameData_free(buf);
    EXPECT_EQ(MeasFrame_free(x), 0);
  }
  EXPECT_EQ(MeasFrame_HSL_calc_IndexTranslation(nullptr, 1, 0, 0), 1);
  EXPECT_EQ(MeasFrame_free(f), 0);
}

// Within the record all sub-samples of a channel lie together, while a table row gathers the bytes
// of one sub-sample across the channels.
TEST_F(MeasFrame, IndexTableFollowsTheChannelMajorRecord) {
  // m = 2, one 4-byte, one 2-byte, one 1-byte channel: record = ts, A0 A1, B0 B1, C0 C1.
  MeasFrame_t* f = MeasFrame_alloc(2, 4096, 4 + 2 * 7, 2);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(MeasFrame_HSL_calc_IndexTranslation(f, 1, 1, 1), 0);
  ASSERT_EQ(f->indexWidth, 7);
  // A0 lies at 4-7, A1 at 8-11, B0 at 12-13, B1 at 14-15, C0 at 16 and C1 at 17. Row 0 takes the
  // offsets of A0, B0 and C0, row 1 those of A1, B1 and C1.
  const uint16_t want[2][7] = {{4, 5, 6, 7, 12, 13, 16}, {8, 9, 10, 11, 14, 15, 17}};
  for (int u = 0; u < 2; u++)
    for (int k = 0; k < 7; k++) EXPECT_EQ(f->indexTable[u * 7 + k], want[u][k]) << u << " " << k;
  rtosFailPointArm("measframe.alloc", 1);
  EXPECT_EQ(MeasFrame_HSL_calc_IndexTranslation(f, 1, 1, 1), 1);
  // The new table is allocated before the old one is released, so a failure leaves a usable table
  // behind.
  EXPECT_NE(f->indexTable, nullptr);  // the old table stays
  EXPECT_EQ(MeasFrame_free(f), 0);
}

// MeasFrame_get asks for the fresh buffer before it writes the header or resets a field, so a
// failed call can simply be repeated.
TEST_F(MeasFrame, HandOverWithoutAFreshBufferKeepsTheFrame) {
  MeasFrame_t* f = MeasFrame_alloc(4, 4096, 8, 1);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(MeasFrame_put(f, rec(5, 8).data(), 8), 0);
  ASSERT_EQ(MeasFrame_recode_for_V5_V6(f, 8, nullptr, nullptr), 0);
  uint8_t* before = f->buffer;
  uint16_t packed = f->packedBytes;
  uint8_t* buf = nullptr;
  uint32_t len = 0;
  rtosFailPointArm("measframe.alloc", 1);
  EXPECT_EQ(MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr), 1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(f->buffer, before);
  EXPECT_EQ(f->records, 1);
  EXPECT_EQ(f->packedBytes, packed);
  ASSERT_EQ(MeasFrame_get(f, 1, &buf, &len, nullptr, nullptr), 0);  // the next try hands it over
  // The same address as before: the buffer itself changes hands and nothing is copied.
  EXPECT_EQ(buf, before);
  EXPECT_EQ(len, 4u + packed);
  MeasFrameData_free(buf);
  EXPECT_EQ(MeasFrame_get(nullptr, 1, &buf, &len, nullptr, nullptr), 1);
  EXPECT_EQ(MeasFrame_free(f), 0);
}

}  // namespace

// Frame buffers beyond the pool come from the heap with a line, every buffer is a
// buffer of its own, and both kinds go back through MeasFrameData_free.
TEST(MeasFramePool, BuffersBeyondThePoolComeFromTheHeapAndAllGoBack) {
  logtapInit();
  logtapDrain();
  const uint32_t size = MEASFILE_FRAME_MAX + MEASFILE_FRAME_HDR_LEN;
  // The first request sets up the pool; until then the free count reads 0, so it is taken only
  // after this call.
  uint8_t* first = MeasFrameData_alloc(size);
  ASSERT_NE(first, nullptr);
  // Adds back the buffer just taken, which gives the number free at the start and leaves the test
  // independent of the pool's size.
  const uint32_t pooled = MeasFrameData_pooledFree() + 1;
  // Fails if the pool could not be mapped, since the free count is then 0 and the sum 1.
  ASSERT_GT(pooled, 1u);
  std::vector<uint8_t*> taken{first};
  // pooled - 1 buffers are left in the pool, so the last nine of these requests go to the heap.
  for (uint32_t i = 0; i < pooled + 8; i++) {
    uint8_t* b = MeasFrameData_alloc(size);
    ASSERT_NE(b, nullptr);
    taken.push_back(b);
  }
  // Fills each buffer to the end of its spare room with its own number, so a buffer reaching into
  // the last byte of an earlier one shows up below.
  for (size_t i = 0; i < taken.size(); i++) memset(taken[i], (int)(i & 0xFF), size + MEASFRAME_SPARE);
  for (size_t i = 0; i < taken.size(); i++)
    ASSERT_EQ(taken[i][size + MEASFRAME_SPARE - 1], (uint8_t)(i & 0xFF)) << "buffer " << i << " overlaps another";
  EXPECT_EQ(MeasFrameData_pooledFree(), 0u);
  EXPECT_EQ(std::set<uint8_t*>(taken.begin(), taken.end()).size(), taken.size());
  // Nine buffers came from the heap but one line is logged: the dry flag is set at the first and
  // cleared only when a pooled buffer comes back.
  EXPECT_EQ(logtapCount(logtapDrain(), "pooled frame buffers in use, taking them from the heap"), 1);
  for (uint8_t* b : taken) MeasFrameData_free(b);
  // The free function tells the two kinds apart by address, so the heap buffers do not enter the
  // free list and the count returns to its start.
  EXPECT_EQ(MeasFrameData_pooledFree(), pooled);
}
