// The reader against files built with the header builders and the frame codec: round
// trips of random records, the verdicts, every refusal with its reason and offset, and
// files cut at every length.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "modules/logger/measread/measread.h"
#include "modules/logger/measread/tests/measfile_fixture.h"

using namespace measfix;

namespace {

// An owned copy of one record. The bytes are copied out of the callback's pointer, so they can be
// compared after the parse has returned. The time stamp is held twice, as the reader's number and
// in the first four bytes, so equality also checks that the two agree.
struct Rec {
  uint8_t id;
  uint32_t ts;
  Bytes bytes;
  bool operator==(const Rec& o) const { return id == o.id && ts == o.ts && bytes == o.bytes; }
};

// Takes opt by value, so hooking in onRecord leaves the caller's options alone. An onRecord
// already in opt is replaced when recs is given. Records are appended to recs, which is not
// cleared first.
MeasReadResult_t parse(const Bytes& b, std::vector<Rec>* recs = nullptr, MeasReadOptions_t opt = {}) {
  if (recs != nullptr)
    opt.onRecord = [recs](const MeasReadRecord_t& r) { recs->push_back({r.blockId, r.timeStamp, Bytes(r.data, r.data + r.size)}); };
  MeasReadResult_t res;
  measread_parse(b.data(), b.size(), opt, &res);
  return res;
}

// Searches by id and returns a pointer into r.blocks, good only while r lives and is not
// reassigned. It gives null for an id the file does not describe; the callers below dereference at
// once, so they must ask for ids with a descriptor.
const MeasReadBlock_t* blockOf(const MeasReadResult_t& r, uint8_t id) {
  for (const MeasReadBlock_t& b : r.blocks)
    if (b.id == id) return &b;
  return nullptr;
}

TEST(MeasRead, RandomRecordsComeBackThroughCodecAndReader) {
  // The fixed seed makes each run draw the same files, so a failing round number from the trace
  // can be repeated.
  std::mt19937 rng(20261227);
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    struct Blk {
      uint8_t id;
      uint32_t size, m, perFrame;
      uint16_t a, b, c;
    };
    std::vector<Blk> blocks;
    // Normal blocks: records of 5 to 4096 bytes, one up to as many as fit, at most 255.
    for (uint8_t id = 1; id <= 3; id++) {
      // Rounds 0 to 2 force block 1 to 5 bytes (time stamp plus one value byte), 4096 (one record
      // fills a frame) and 16. The other sizes are drawn from 5 to 604.
      uint32_t size = round < 3 && id == 1 ? (round == 0 ? 5u : round == 1 ? 4096u : 16u) : 5 + rng() % 600;
      // The count byte of a frame caps the records at 255: 16-byte records would fit 4096 / 16 =
      // 256 times, one too many. With 4096-byte records fit is 1, so the modulus below is never
      // zero.
      uint32_t fit = std::min<uint32_t>(255, 4096 / size);
      blocks.push_back({id, size, 1, (uint32_t)(1 + rng() % fit), 0, 0, 0});
    }
    // High-speed blocks with mixed 4-, 2- and 1-byte channels.
    static const uint32_t ms[] = {2, 10, 20, 100, 200};
    uint32_t m = ms[round % 5];
    uint16_t a = (uint16_t)(rng() % 3), b = (uint16_t)(rng() % 3), c = (uint16_t)(rng() % 3);
    // A high-speed record needs at least one channel, otherwise it would hold nothing but its time
    // stamp.
    if (4 * a + 2 * b + c == 0) c = 1;
    while (4 + m * (4u * a + 2u * b + c) > 4096) a = b = 0, c = 1;
    // The size is the time stamp plus m samples of every channel: m = 10 with a = 1, b = 1, c = 2
    // gives 4 + 10 * 8 = 84. The 200 per frame still fits the one-byte count and is a multiple of
    // each entry of ms.
    blocks.push_back({0x80, 4 + m * (4u * a + 2u * b + c), m, 200, a, b, c});

    File f;
    // The count given here must equal the number of descriptors added next; the reader expects
    // identification block, descriptors, header and frames in this order.
    f.ident((uint8_t)blocks.size());
    for (const Blk& k : blocks) f.descriptor(k.id, k.size);
    // Even rounds write the optional time-master block and odd rounds leave it out, so both header
    // forms are read.
    f.header(round % 2 == 0);
    std::vector<Rec> want;
    MeasReadOptions_t opt;
    for (const Blk& k : blocks) {
      // With the channel counts known the reader returns high-speed records channel by channel, as
      // they were put in. Without them the bytes would come slot by slot and mixed channels would
      // not match want.
      if (k.m > 1) opt.layouts.push_back({k.id, k.a, k.b, k.c});
      // Time stamps with equal neighbours (delta 0) and the 2^32 wrap.
      uint32_t ts = 0xFFFFFFFFu - (uint32_t)(rng() % 3000);
      std::vector<Bytes> recs;
      // From 1 to 3 * perFrame + 2 records, so a block may end in a partly filled frame; perFrame
      // = 1 gives 1 to 5.
      uint32_t count = 1 + rng() % (3 * k.perFrame + 2);
      for (uint32_t i = 0; i < count; i++) {
        uint32_t step = rng() % 4 == 0 ? 0 : 1 + rng() % 500;
        // Unsigned addition wraps as the reader's sum of deltas must: 0xFFFFFFFF plus 1 is 0, and
        // want holds the wrapped value.
        ts += step;
        Bytes r = record(ts, k.size, rng);
        // Starts at byte 4 to keep the time stamp. j / 7 holds a value over seven neighbouring
        // bytes and i / 5 over five successive records.
        if (round % 3 == 0)  // slowly varying values: runs to pack
          for (uint32_t j = 4; j < k.size; j++) r[j] = (uint8_t)(j / 7 + i / 5);
        recs.push_back(r);
        // Filled block by block, the same order in which the frames are added to the file, so got
        // and want can be compared by index.
        want.push_back({k.id, ts, r});
      }
      f.add(frames(k.id, k.size, k.m, recs, k.perFrame, k.a, k.b, k.c));
    }
    std::vector<Rec> got;
    MeasReadResult_t res = parse(f.b, &got, opt);
    ASSERT_EQ(res.verdict, MEASREAD_COMPLETE) << measread_verdictText(res);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], want[i]) << "record " << i;
  }
}

TEST(MeasRead, HighSpeedFrameWithoutLayoutGivesSampleSlots) {
  // m = 2, a 2-byte and a 1-byte channel: record ts, X0 X1 (2 bytes each), Y0 Y1.
  Bytes r = {0, 0, 0, 50, 0xA0, 0xA1, 0xB0, 0xB1, 0xC0, 0xC1};
  File f;
  f.ident(1);
  f.descriptor(5, (uint32_t)r.size());
  f.header(false);
  f.add(frames(5, (uint32_t)r.size(), 2, {r}, 100, 0, 1, 1));
  std::vector<Rec> got;
  // No layout is passed, so the reader knows m from the frame but not the channels. It can only
  // return slots of (10 - 4) / 2 = 3 bytes.
  MeasReadResult_t res = parse(f.b, &got);
  ASSERT_EQ(res.verdict, MEASREAD_COMPLETE) << measread_verdictText(res);
  ASSERT_EQ(got.size(), 1u);
  // Slot 0 = X0 Y0, slot 1 = X1 Y1.
  EXPECT_EQ(got[0].bytes, (Bytes{0, 0, 0, 50, 0xA0, 0xA1, 0xC0, 0xB0, 0xB1, 0xC1}));
  EXPECT_EQ(blockOf(res, 5)->samples, 2u);
}

TEST(MeasRead, VerdictsAndSummaryOfTheStandardFixture) {
  Bytes file = validFile();
  // Default options leave readOnly false, so the status block alone does not make the file closed.
  MeasReadResult_t res = parse(file);
  ASSERT_EQ(res.verdict, MEASREAD_COMPLETE) << measread_verdictText(res);
  EXPECT_EQ(measread_verdictText(res), "complete, not closed (writable, status block)");
  MeasReadOptions_t ro;
  ro.readOnly = true;
  ro.name = "A0102012.301";
  res = parse(file, nullptr, ro);
  EXPECT_EQ(res.verdict, MEASREAD_CLOSED) << measread_verdictText(res);
  EXPECT_EQ(measread_verdictText(res), "closed");
  EXPECT_EQ(res.pcode, 0x1234);
  EXPECT_EQ(res.absLap, 0x123);
  ASSERT_EQ(res.blocks.size(), 3u);
  // b1 points into res.blocks, so its checks must come before res is assigned again further down.
  const MeasReadBlock_t* b1 = blockOf(res, 1);
  // Twelve records in the main run plus the single one at 6000. At eight per frame the twelve make
  // frames of 8 and 4, and the single record makes the third.
  EXPECT_EQ(b1->records, 13u);
  EXPECT_EQ(b1->frames, 3u);
  EXPECT_EQ(b1->firstTs, 5000u);
  EXPECT_EQ(b1->lastTs, 6000u);
  // Eleven steps of 10 outnumber the one step of 890, so the period is 10 and a gap is a step
  // above 15.
  EXPECT_EQ(b1->period, 10u);
  EXPECT_EQ(b1->gaps, 1u);  // 5110 to 6000
  EXPECT_EQ(b1->maxGap, 890u);
  EXPECT_EQ(blockOf(res, 3)->records, 3u);
  EXPECT_EQ(blockOf(res, 3)->samples, 30u);
  EXPECT_EQ(res.metaCount[2], 1u);
  EXPECT_EQ(res.metaCount[5], 1u);
  ASSERT_EQ(res.closeTs.size(), 1u);
  EXPECT_EQ(res.closeTs[0], 7000u);
  EXPECT_TRUE(res.hasTimeMaster);
  EXPECT_EQ(res.loggerId, 0xDEADBEEFu);
  EXPECT_EQ(res.startTs, 1000u);

  // Read-only without a status block is complete, not closed.
  Layout lay;
  Bytes noStatus = validFile(&lay);
  // Cutting exactly where the status block starts leaves only whole items, so the verdict is
  // complete and not cut.
  noStatus.resize(lay.status);
  res = parse(noStatus, nullptr, ro);
  EXPECT_EQ(res.verdict, MEASREAD_COMPLETE);
  EXPECT_EQ(measread_verdictText(res), "complete, not closed (read-only, no status block)");

  MeasReadStatus_t st;
  std::string why;
  uint32_t at = 0;
  Bytes rec = statusRecord(3);
  ASSERT_TRUE(measread_parseStatus(rec.data(), rec.size(), &st, &why, &at)) << why;
  EXPECT_EQ(st.version, 2);
  // The length counts from its own field at offset 20 to the end: 1206 + 3 * 6 = 1224 bytes, less
  // 20, is 1204.
  EXPECT_EQ(st.length, 1186 + 18);
  EXPECT_EQ(st.headerId1, 0x0FDE);
  EXPECT_EQ(st.fileName, "A0102012.301");
  EXPECT_EQ(st.device, "KAVRO wox");
  EXPECT_EQ(st.versions[0], "node 0x21 V1.2");
  EXPECT_EQ(st.epk, "EPK_WOX_1");
  ASSERT_EQ(st.laps.size(), 3u);
  // The fixture writes i + 1 into the first byte of entry i, so a 3 in the last place shows that
  // the order was kept.
  EXPECT_EQ(st.laps[2][0], 3);
}

// Builds a frame by hand: id, count, packed length high byte first, then the packed bytes. Nothing
// is checked, so a case can combine a count and data that contradict each other.
Bytes frameBytes(uint8_t id, uint8_t count, const Bytes& packed) {
  Bytes f = {id, count, (uint8_t)(packed.size() >> 8), (uint8_t)packed.size()};
  f.insert(f.end(), packed.begin(), packed.end());
  return f;
}

TEST(MeasRead, CorruptFilesAreRefusedWithReasonAndOffset) {
  Layout L;
  const Bytes good = validFile(&L);
  // The expected offset is 62 bytes into the packed data, the start of the 32nd two-byte pair: 31
  // runs still fit in 4096 bytes and the next does not.
  Bytes runPast;
  for (int i = 0; i < 32; i++) runPast.insert(runPast.end(), {0x80, 0x00});
  // Control byte 0x0B announces 12 literal bytes, which is no multiple of block 1's 8-byte
  // records. Below, 0x0F announces 16, two whole records, so that case gets past the length check
  // and fails on count 3.
  Bytes twelve = {0x0B};
  twelve.resize(13, 0x01);
  Bytes sixteen = {0x0F};
  sixteen.resize(17, 0x01);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    uint64_t offset;
    // 0 leaves the item number unchecked; the offset and reason are still compared.
    uint32_t item;
    const char* reason;  // the start of it
    const char* name = nullptr;
  };
  // Items count from 0: one identification block, three descriptors and four header meta blocks
  // take 0 to 7, so the first frame is item 8.
  const uint32_t firstStreamItem = 1 + 3 + 4;
  // Offsets follow from the layout: 42 bytes of identification, then 9 per descriptor, and 6 bytes
  // of header before the data of a meta block. Cases that resize to L.stream keep the valid front
  // and make the crafted frame the only stream item. Packed length 0x1021 is 4129, one above the
  // limit. The 0xAE run unpacks to one whole 84-byte record, so the check reached is 80 value
  // bytes against multiplier 3.
  std::vector<Case> cases = {
      {"bad CRC", [](Bytes& b) { b[26] ^= 1; }, 20, 0, "CRC 0x"},
      {"wrong text", [](Bytes& b) { b[6] = 'X'; }, 6, 0, "text is not \"MeasData v6.0\""},
      {"version word", [](Bytes& b) { b[19] = 5; }, 18, 0, "version word at 18 is 5, not 6"},
      {"length", [](Bytes& b) { b[1] = 43; }, 0, 0, "identification block length 43, not 42"},
      {"descriptor id 0xFF", [&](Bytes& b) { b[L.descr] = 0xFF; }, 42, 1, "descriptor with block id 0xFF"},
      {"duplicate descriptor", [&](Bytes& b) { b[L.descr + 9] = 1; }, 51, 2, "second descriptor of block id 1"},
      {"record size 4", [&](Bytes& b) { b[L.descr + 4] = 4; }, 43, 1, "record size 4 of block 1, at least 5"},
      {"header out of order", [&](Bytes& b) { b[L.header + 1] = 4; }, L.header + 1, 4,
       "header meta block type 4 where type 1 belongs"},
      {"meta type 8", [&](Bytes& b) { b[L.status + 1] = 8; }, L.status + 1, 0, "meta type 8"},
      {"unknown block id", [&](Bytes& b) { b[L.stream] = 9; }, L.stream, firstStreamItem, "frame of unknown block id 9"},
      {"unpacked length not a multiple", [&](Bytes& b) { b.resize(L.stream); Bytes x = frameBytes(1, 1, twelve); b.insert(b.end(), x.begin(), x.end()); },
       L.stream + 2, firstStreamItem, "unpacked length 12 is not a positive multiple of the record size 8"},
      {"run past 4096", [&](Bytes& b) { b.resize(L.stream); Bytes x = frameBytes(1, 1, runPast); b.insert(b.end(), x.begin(), x.end()); },
       L.stream + 4 + 62, firstStreamItem, "run past 4096 bytes"},
      {"count not a multiple of n", [&](Bytes& b) { b.resize(L.stream); Bytes x = frameBytes(1, 3, sixteen); b.insert(b.end(), x.begin(), x.end()); },
       L.stream + 1, firstStreamItem, "count 3 is not a multiple of the 2 records of the frame"},
      {"multiplier does not divide s - 4", [&](Bytes& b) { b.resize(L.stream); Bytes x = frameBytes(3, 3, Bytes{0xAE, 0x07}); b.insert(b.end(), x.begin(), x.end()); },
       L.stream + 1, firstStreamItem, "multiplier 3 does not divide the 80 value bytes of block 3"},
      {"literal past the packed data", [&](Bytes& b) { b.resize(L.stream); Bytes x = frameBytes(1, 1, Bytes{0x09, 1, 2}); b.insert(b.end(), x.begin(), x.end()); },
       L.stream + 4, firstStreamItem, "literal run of 10 bytes past the end of the packed data"},
      {"packed length too long", [&](Bytes& b) { b[L.stream + 2] = 0x10; b[L.stream + 3] = 0x21; }, L.stream + 2,
       firstStreamItem, "packed length 4129, at most 4128"},
      {"status block tag", [&](Bytes& b) { b[b.size() - 3] = 'X'; }, good.size() - 8, 0, "status block: tag \"LAP_END\" missing"},
      {"status block length field", [&](Bytes& b) { b[L.status + 6 + 21] ^= 1; }, L.status + 6 + 20, 0,
       "status block: length field"},
      {"fixed meta length", [&](Bytes& b) { b[L.header + 6 + 23 + 5] = 5; }, L.header + 6 + 23 + 2, 5, "meta type 4 of 5 bytes, not 4"},
      {"counters against the name", [](Bytes&) {}, 26, 0, "lap counter 2 does not match the file name A0103012.301", "A0103012.301"},
      {"kind letter against measType", [](Bytes&) {}, 33, 0, "measType 0 does not match the file name B0102012.301", "B0102012.301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes a fresh copy, so changes do not add up.
    Bytes b = good;
    c.change(b);
    MeasReadOptions_t opt;
    opt.name = c.name;
    MeasReadResult_t res = parse(b, nullptr, opt);
    EXPECT_EQ(res.verdict, MEASREAD_INVALID) << measread_verdictText(res);
    EXPECT_EQ(res.errOffset, c.offset) << res.reason;
    if (c.item != 0) {
      EXPECT_EQ(res.errItem, c.item) << res.reason;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // reason may vary.
    EXPECT_EQ(res.reason.rfind(c.reason, 0), 0u) << res.reason;
  }
}

TEST(MeasRead, FileCutAtEveryLengthIsCutOrComplete) {
  Layout L;
  const Bytes good = validFile(&L, 1);
  std::vector<uint64_t> ends;  // item ends from the header on
  MeasReadOptions_t opt;
  // Collected from the uncut file, these ends are the only lengths at which a shortened file can
  // consist of whole items.
  opt.onItem = [&](const MeasReadItem_t& it) { ends.push_back(it.offset + it.length); };
  ASSERT_EQ(parse(good, nullptr, opt).verdict, MEASREAD_COMPLETE);
  // Starts at 0, so the empty file is covered too and must count as cut.
  for (size_t n = 0; n < good.size(); n++) {
    Bytes b(good.begin(), good.begin() + (long)n);
    MeasReadResult_t res = parse(b);
    // The time-master block is optional: a file that ends before it is complete.
    bool boundary = (n >= L.stream && std::find(ends.begin(), ends.end(), n) != ends.end()) || n == L.stream - 18;
    // Item ends before L.stream do not count as boundaries, because the header is still incomplete
    // there. The one exception is 18 bytes earlier, where the time-master block (6 bytes of
    // header, 12 of data) would start.
    ASSERT_EQ(res.verdict, boundary ? MEASREAD_COMPLETE : MEASREAD_CUT) << n << ": " << measread_verdictText(res);
    if (!boundary) {
      EXPECT_LE(res.errOffset, n);
    }
  }
  // A cut between the header meta blocks is a cut header.
  Bytes b(good.begin(), good.begin() + (long)L.header);
  // 69 is 42 + 3 * 9. No byte of the missing item is present, so the reported offset equals the
  // file size.
  EXPECT_EQ(measread_verdictText(parse(b)), "cut inside item 4 at offset 69 (header meta block type 1 missing)");
}

TEST(MeasRead, UnpackerInvertsThePackerAndStaysInsideItsBound) {
  std::mt19937 rng(5);
  std::vector<Bytes> inputs = {Bytes(131, 5), Bytes(260, 0), Bytes(3, 7), Bytes{1, 2, 2, 3}, Bytes(4096, 9)};
  for (int i = 0; i < 200; i++) {
    Bytes x(1 + rng() % 4096);
    uint32_t mode = rng() % 3;
    // Mode 0 gives bytes with few repeats; mode 1 draws from three values, so short runs are
    // common.
    for (size_t j = 0; j < x.size(); j++) x[j] = (uint8_t)(mode == 0 ? rng() : mode == 1 ? rng() % 3 : j / (1 + rng() % 200));
    inputs.push_back(x);
  }
  for (const Bytes& in : inputs) {
    // Room for the worst case, one control byte per 128 literals, with two to spare: 4096 bytes
    // need 4096 + 32. The buffer is cut to the returned length on the next line.
    Bytes packed(in.size() + in.size() / 128 + 2);
    packed.resize(MeasFrame_packBits(in.data(), packed.data(), (uint16_t)in.size()));
    // The overhead is rounded up to whole groups of 128, so 4096 bytes may pack to at most 4128,
    // the same limit the reader puts on a frame's packed length.
    EXPECT_LE(packed.size(), in.size() + (in.size() + 127) / 128);
    Bytes out(4096);
    std::string why;
    int32_t n = measread_unpack(packed.data(), (uint32_t)packed.size(), out.data(), 4096, &why, nullptr);
    ASSERT_EQ(n, (int32_t)in.size()) << why;
    out.resize((size_t)n);
    ASSERT_EQ(out, in);
  }
  // Random input never writes past the bound: the guard behind it stays.
  for (int i = 0; i < 2000; i++) {
    Bytes junk(rng() % 200);
    for (uint8_t& v : junk) v = (uint8_t)rng();
    // The 64 bytes after the 4096 are the guard; any write beyond outMax that changes them shows
    // up in the loop below.
    Bytes out(4096 + 64, 0xA5);
    int32_t n = measread_unpack(junk.data(), (uint32_t)junk.size(), out.data(), 4096, nullptr, nullptr);
    // A refusal (-1) passes as well: random bytes may or may not be valid code, and only the bound
    // matters here.
    ASSERT_LE(n, 4096);
    for (size_t j = 4096; j < out.size(); j++) ASSERT_EQ(out[j], 0xA5);
  }
}

TEST(MeasRead, FileOnDiskTakesNameAndWritePermission) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/wox_measread_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/A0102012.301";
  Bytes b = validFile();
  FILE* fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  fwrite(b.data(), 1, b.size(), fp);
  fclose(fp);
  MeasReadResult_t res;
  EXPECT_EQ(measread_file(path.c_str(), {}, &res), MEASREAD_COMPLETE);
  // The bytes stay the same; taking away write permission is what turns complete into closed,
  // since the status block is already there.
  chmod(path.c_str(), 0444);
  EXPECT_EQ(measread_file(path.c_str(), {}, &res), MEASREAD_CLOSED);
  // The lap digits become 04 while the file still says lap 2, so the name taken from the path must
  // make it invalid.
  std::string other = std::string(dir) + "/A0104012.301";
  ASSERT_EQ(rename(path.c_str(), other.c_str()), 0);
  EXPECT_EQ(measread_file(other.c_str(), {}, &res), MEASREAD_INVALID);
  EXPECT_EQ(res.reason, "lap counter 2 does not match the file name A0104012.301");
  // -1 lies outside the verdicts and means the file could not be read at all, unlike an invalid
  // one.
  EXPECT_EQ(measread_file((std::string(dir) + "/none").c_str(), {}, &res), -1);
  EXPECT_EQ(res.reason.rfind("cannot open", 0), 0u);
  // The file has to go first, because rmdir removes only an empty directory.
  unlink(other.c_str());
  rmdir(dir);
}

}  // namespace
