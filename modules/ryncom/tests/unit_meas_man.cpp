// Measurement server in the test process: lists by address and by name, the copier's
// timing and slot layout, the list commands, the refusals of bad requests and the
// time-sync supervision, on the time-sync model.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "modules/ryncom/tests/meas_fixture.h"
#include "modules/ryncom/testsupport/gw_double.h"

using namespace meastest;

namespace {

// Three signals no running module writes: a FLOAT, a UINT8 and a SINT16 (factor 256).
const char* const kF = "fuelcons_scope1";
const char* const kU8 = "ZRV_RaceCar0_OID";
const char* const kS16 = "ZRV_RaceCar0_dx";

// Copies the raw host bytes of the float, so the target address needs no particular alignment.
void setF32(const char* name, float v) { memcpy(memOf(label(name)->pAdr), &v, 4); }

TEST_F(MeasServer, AddressListOpensItsPathAnswersAndCopiesEveryThirdCall) {
  uint32_t a1 = label(kF)->pAdr, a2 = label("ts_glcnt")->pAdr, a3 = label("ts_value")->pAdr;
  // The list is made of groups: a size word, the addresses, then 0, with one more 0 at the very
  // end. A negative size asks for big-endian values. The slot needs 4 bytes of time stamp + 4 + 4
  // + 2 = 14, which fits the block of 16.
  Frame req = createReq(0x1111, 0, 3, 16, 4, 1, {-4, (int32_t)a1, (int32_t)a2, 0, -2, (int32_t)a3, 0, 0});
  auto out = withCmd(serve(req.m), 0x0300);
  ASSERT_EQ(out.size(), 1u);
  const ci_msg_t& open = out[0];
  EXPECT_EQ(dstOf(open), kPeer);
  ASSERT_EQ(lenOf(open), 20);
  EXPECT_EQ(ci_get16(open.data), kOwn);
  EXPECT_EQ(ci_get16(open.data + 2), kPeer);
  EXPECT_EQ(ci_get16(open.data + 4), 0);
  EXPECT_EQ(ci_get16(open.data + 6), 16);
  EXPECT_NE(ci_get32(open.data + 8), 0u);  // the list's key as context
  EXPECT_EQ(ci_get16(open.data + 12), 4);
  EXPECT_EQ(ci_get16(open.data + 14), 1);
  dynkomm_fifo_t* src = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(haOf(open), &src), 1);

  // The list goes live only when the peer has answered the path request with its own magic; the
  // create answer 0x0501 is held back until then.
  auto ans = withCmd(serve(openAnswer(open, 0xAB000042)), 0x0501);
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(dstOf(ans[0]), kPeer);
  EXPECT_EQ(hbOf(ans[0]), 0x1111u);
  uint32_t list = haOf(ans[0]);
  EXPECT_NE(list, 0u);
  // 4 bytes of magic and 2 for each of the three signals.
  ASSERT_EQ(lenOf(ans[0]), 10);  // path magic and three latencies
  EXPECT_EQ(ci_get32(ans[0].data), 0xAB000042u);
  EXPECT_EQ(meas_man_listCount(0), 1u);

  setF32(kF, 2.5f);
  seramSignalPage.ts_glcnt = 0x01020304;
  seramSignalPage.ts_value = 0x0506;
  // With divisor 3 an address list counts its first period in full and copies at the end of it, so
  // call 3 is the first.
  EXPECT_EQ(copyCalls(src, 0, 9), (std::vector<uint32_t>{3, 6, 9}));
  meas_man_copy(0, 0x7777);
  meas_man_copy(0, 0x7777);
  // Call 12 since the start, the third after the copy at call 9, and thus the one that fills a
  // slot.
  meas_man_copy(0, 0x7777);
  uint8_t* s = dynkomm_read(src);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ci_get32(s), 0x7777u);
  float f;
  // The value travels as a big-endian word; going through the integer restores the host order
  // before the bits become a float again.
  uint32_t bits = ci_get32(s + 4);
  memcpy(&f, &bits, 4);
  EXPECT_EQ(f, 2.5f);
  EXPECT_EQ(ci_get32(s + 8), 0x01020304u);
  EXPECT_EQ(ci_get16(s + 12), 0x0506);
  dynkomm_readdone(src);

  // Speed 5: the next copy comes at the 5th call from then.
  serve(Frame(0x0503, kPeer, 0, list, 2).u16(0, 5).m);
  // An address list takes the new divisor at once and restarts its countdown, in contrast to the
  // by-name list further down.
  EXPECT_EQ(copyCalls(src, 0, 10), (std::vector<uint32_t>{5, 10}));

  // Break: the path is closed towards P; a second break names no live list.
  auto brk = serve(Frame(0x0502, kPeer, 0x2222, list).m);
  ASSERT_EQ(withCmd(brk, 0x0301).size(), 1u);
  EXPECT_EQ(ci_get32(withCmd(brk, 0x0301)[0].data), 0xAB000042u);
  EXPECT_EQ(meas_man_listCount(0), 0u);
  // The list is gone, so the answer is 0x1100 with handle A 0 and the caller's handle in B, and no
  // path is closed again.
  auto again = withCmd(serve(Frame(0x0502, kPeer, 0x2222, list).m), 0x1100);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(haOf(again[0]), 0u);
  EXPECT_EQ(hbOf(again[0]), 0x2222u);
}

// With the test pattern on, a list's values are the pattern of its copy number in the
// byte order of their group, and its slots lie one period apart however the raster ran.
TEST_F(MeasServer, TheTestPatternFillsValuesByCopyNumberOnTheListsGrid) {
  const std::string conf = std::string(getenv("WOX_DEVICE_DIR")) + "/device.conf";
  std::string kept;  // the device's settings, given back at the end
  {
    std::ifstream in(conf);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Writes the whole file anew from the kept text, with or without the pattern line, so repeated
  // switching does not pile up lines. The measurement server is initialised again after the reload
  // so that the setting takes effect.
  auto pattern = [&](bool on) {
    std::ofstream(conf) << kept << (on ? "\nmeas_man.pattern_source = 1\n" : "");
    // The unnamed ofstream above is destroyed at the end of its statement, so the file is flushed
    // and closed before it is read here.
    rtosSettingsReload();
    ASSERT_EQ(meas_man_ini(), 1);
  };
  pattern(true);
  // The pattern depends on the address, so the expected values below must be computed from the
  // same 24-bit addresses that go into the request.
  const uint32_t a1 = label(kF)->pAdr & 0xFFFFFF, a2 = label(kS16)->pAdr & 0xFFFFFF;
  // raster index 3 (10 ms), divisor 1: a big-endian 4-byte and a little-endian 2-byte group
  Frame req = createReq(0x1111, 3, 1, 16, 16, 1, {-4, (int32_t)a1, 0, 2, (int32_t)a2, 0, 0});
  auto out = withCmd(serve(req.m), 0x0300);
  ASSERT_EQ(out.size(), 1u);
  dynkomm_fifo_t* src = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(haOf(out[0]), &src), 1);
  serve(openAnswer(out[0], 0xAB000042));
  // late and bursting raster calls: 1000, then three at once at 1125, then 1250
  for (uint32_t t : {1000u, 1125u, 1125u, 1125u, 1250u}) meas_man_copy(3, t);
  for (uint32_t n = 0; n < 5; n++) {
    SCOPED_TRACE(n);
    uint8_t* slot = dynkomm_read(src);
    ASSERT_NE(slot, nullptr);
    // Stamps run 1000, 1100, 1200, 1300, 1400 although the calls came with 1000, 1125, 1125, 1125,
    // 1250: the first call sets the origin and each further copy adds 100.
    EXPECT_EQ(ci_get32(slot), 1000u + 100u * n);
    EXPECT_EQ(ci_get32(slot + 4), meas_man_pattern(a1, n));
    // The positive size 2 gives little-endian bytes, so they are taken as they lie instead of
    // through ci_get16; only the low 16 bits of the pattern fit.
    uint16_t le;
    memcpy(&le, slot + 8, 2);
    EXPECT_EQ(le, (uint16_t)meas_man_pattern(a2, n));
    // The inverse of the pattern function: address and received value give back the copy number.
    EXPECT_EQ(meas_man_patternIndex(a1, ci_get32(slot + 4)), n);
    dynkomm_readdone(src);
  }
  serve(Frame(0x0504, kPeer, 0, 0).m);
  pattern(false);
}

TEST_F(MeasServer, DivisorZeroNeverCopiesAndRaster10IsAnsweredWithoutSlots) {
  uint32_t a = label("ts_glcnt")->pAdr;
  dynkomm_fifo_t* src = nullptr;
  ci_msg_t ans = openAddressList(createReq(1, 0, 0, 8, 4, 1, {-4, (int32_t)a, 0, 0}), 0xAB000001, &src);
  // 4 bytes of magic plus one latency of 2 bytes; a divisor of 0 is accepted when the list is
  // created and only keeps it from copying.
  ASSERT_EQ(lenOf(ans), 6);
  ASSERT_NE(src, nullptr);
  EXPECT_TRUE(copyCalls(src, 0, 20).empty());
  ans = openAddressList(createReq(2, 10, 1, 8, 4, 1, {-4, (int32_t)a, 0, 0}), 0xAB000002, &src);
  EXPECT_NE(haOf(ans), 0u);
  EXPECT_EQ(meas_man_listCount(10), 1u);
}

TEST_F(MeasServer, RawGroupBelow512GivesZerosAndCountsItsSizeWord) {
  uint32_t a = label("ts_glcnt")->pAdr;
  dynkomm_fifo_t* src = nullptr;
  // (6, 100, 0, -4, a, 0, 0): the raw size word and address 100 both count.
  ci_msg_t ans = openAddressList(createReq(1, 0, 1, 16, 4, 1, {6, 100, 0, -4, (int32_t)a, 0, 0}), 0xAB000003, &src);
  // Three latencies for one real signal, because the size word 6 and the address 100 are each
  // counted like a signal.
  EXPECT_EQ(lenOf(ans), 4 + 2 * 3);
  seramSignalPage.ts_glcnt = 0xCAFE;
  meas_man_copy(0, 5);
  uint8_t* s = dynkomm_read(src);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(s + 4, s + 10), std::vector<uint8_t>(6, 0));
  // The raw group takes slot bytes 4 to 9, so the next value starts at 10; no padding is put in to
  // align it.
  EXPECT_EQ(ci_get32(s + 10), 0xCAFEu);
}

TEST_F(MeasServer, BadAddressRequestsGetTheFailureAnswer) {
  int32_t a = (int32_t)label("ts_glcnt")->pAdr;
  // Each case bends one property of an otherwise valid request. "Block below its contents", for
  // example, needs 4 + 4 + 4 = 12 bytes but offers 8, and a raw count of 17 cannot fit a block of
  // 16.
  struct Case {
    const char* what;
    Frame f;
  } cases[] = {
      {"short payload", createReq(7, 0, 1, 8, 4, 1, {-4, a, 0, 0}).len(11)},
      {"request length beyond the payload", createReq(7, 0, 1, 8, 4, 1, {-4, a, 0, 0}, 20)},
      {"request length 0", createReq(7, 0, 1, 8, 4, 1, {-4, a, 0, 0}, 0)},
      {"raster 20", createReq(7, 20, 1, 8, 4, 1, {-4, a, 0, 0})},
      {"block below its contents", createReq(7, 0, 1, 8, 4, 1, {-4, a, a, 0, 0})},
      {"group without its 0", createReq(7, 0, 1, 16, 4, 1, {-4, a, a})},
      {"no final 0", createReq(7, 0, 1, 16, 4, 1, {-4, a, 0})},
      {"raw count beyond the block", createReq(7, 0, 1, 16, 4, 1, {17, a, 0, 0})},
      {"negative raw count", createReq(7, 0, 1, 16, 4, 1, {-3, a, 0, 0})},
      {"3 fifo slots", createReq(7, 0, 1, 8, 3, 1, {-4, a, 0, 0})},
      {"1024 fifo slots", createReq(7, 0, 1, 8, 1024, 1, {-4, a, 0, 0})},
      {"block 1468", createReq(7, 0, 1, 1468, 4, 1, {-4, a, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = serve(c.f.m);
    // The refusal comes before any path is requested from the peer, so there is nothing to close
    // afterwards.
    EXPECT_TRUE(withCmd(out, 0x0300).empty());
    auto ans = withCmd(out, 0x0501);
    ASSERT_EQ(ans.size(), 1u);
    // Handle A 0 marks the failure, while handle B still carries the caller's 7 so that it can
    // match the answer to its request.
    EXPECT_EQ(haOf(ans[0]), 0u);
    EXPECT_EQ(hbOf(ans[0]), 7u);
    ASSERT_EQ(lenOf(ans[0]), 4);
    EXPECT_EQ(ci_get32(ans[0].data), 0u);
  }
  EXPECT_EQ(meas_man_listCount(0), 0u);
}

TEST_F(MeasServer, FailedPathGivesTheFailureAnswer) {
  int32_t a = (int32_t)label("ts_glcnt")->pAdr;
  auto out = withCmd(serve(createReq(8, 0, 1, 8, 4, 1, {-4, a, 0, 0}).m), 0x0300);
  ASSERT_EQ(out.size(), 1u);
  // Here the request itself was valid and a path was asked for. A path magic of 0 means that the
  // peer could not open it, and the pending list must vanish too.
  auto ans = withCmd(serve(openAnswer(out[0], 0)), 0x0501);
  ASSERT_EQ(ans.size(), 1u);
  EXPECT_EQ(haOf(ans[0]), 0u);
  EXPECT_EQ(hbOf(ans[0]), 8u);
  EXPECT_EQ(lenOf(ans[0]), 4);
  EXPECT_EQ(meas_man_listCount(0), 0u);
}

TEST_F(MeasServer, StateRequestsWaitForVirtualChannelsAndCanIo) {
  int32_t a = (int32_t)label("ts_glcnt")->pAdr;
  dynkomm_fifo_t* src = nullptr;
  openAddressList(createReq(1, 3, 1, 8, 4, 1, {-4, a, 0, 0}), 0xAB000004, &src);
  // Handle A of the question comes back as handle B of the answer; handle B names the node whose
  // lists are asked about.
  Frame ask = Frame(0x0505, kPeer, 0x4444, kPeer);
  Frame ask2 = Frame(0x0516, kPeer, 0, kPeer);
  EXPECT_TRUE(serve(ask.m).empty());
  meas_man_virtChan_registered();
  // One of the two reports is not enough: questions stay unanswered until both have come, although
  // the list itself already exists.
  EXPECT_TRUE(serve(ask2.m).empty());
  meas_man_CanIO_initialized();
  auto yes = serve(ask.m);
  ASSERT_EQ(yes.size(), 1u);
  EXPECT_EQ(cmdOf(yes[0]), 0x0103);
  EXPECT_EQ(hbOf(yes[0]), 0x4444u);
  // Node 33 has no list, which gives the "no" answer 0x0104 where node P got 0x0103.
  EXPECT_EQ(cmdOf(serve(Frame(0x0505, kPeer, 1, 33).m).at(0)), 0x0104);
  auto byName = serve(ask2.m);
  ASSERT_EQ(byName.size(), 1u);
  EXPECT_EQ(cmdOf(byName[0]), 0x0517);
  EXPECT_EQ(ci_get32(byName[0].data), 1u);
  // Kill ends every list of P.
  serve(Frame(0x0504, kPeer, 0, 0).m);
  EXPECT_EQ(meas_man_listCount(3), 0u);
  // After the kill the same question turns from 0x0103 to 0x0104, so the answer follows the live
  // lists.
  EXPECT_EQ(cmdOf(serve(ask.m).at(0)), 0x0104);
}

TEST_F(MeasServer, ByNameAnswerDescribesEverySignal) {
  Frame req = create2Req(kPeer, 0xA0A0, 0x77000001, 3, 1, 8, 1, {kF, kU8, kS16});
  auto out = withCmd(serve(req.m), 0x0511);
  ASSERT_EQ(out.size(), 1u);
  const ci_msg_t& a = out[0];
  EXPECT_EQ(haOf(a), 0x77000001u);
  EXPECT_EQ(hbOf(a), 0xA0A0u);
  // A 16-byte head and 20 bytes for each signal record.
  ASSERT_EQ(lenOf(a), 16 + 20 * 3);
  EXPECT_NE(ci_get32(a.data), 0u);
  EXPECT_EQ(ci_get16(a.data + 4), 8);
  // Time stamp, FLOAT, SINT16 and UINT8 take 4 + 4 + 2 + 1 = 11 bytes, and the slot is rounded up
  // to 12.
  EXPECT_EQ(ci_get16(a.data + 6), 12);
  EXPECT_EQ(ci_get16(a.data + 8), 1);
  EXPECT_EQ(ci_get16(a.data + 10), 3);
  EXPECT_EQ(ci_get32(a.data + 12), 3u);
  // Records follow the slot, not the request: the 4-byte signal at 4, the 2-byte one at 8, the
  // 1-byte one at 10. The name field keeps the position in the request, so kS16, asked for third,
  // is record 1 with name 2. The factor 256 is sent as its inverse.
  struct Rec {
    uint16_t offset, name;
    uint8_t type;
    float inv, off;
  } want[] = {{4, 0, 6, 1.0f, 0.0f}, {8, 2, 3, 1.0f / 256, 0.0f}, {10, 1, 0, 1.0f, 0.0f}};
  for (int i = 0; i < 3; i++) {
    const uint8_t* r = a.data + 16 + 20 * i;
    SCOPED_TRACE(i);
    EXPECT_EQ(ci_get16(r), want[i].offset);
    EXPECT_EQ(ci_get16(r + 2), want[i].name);
    EXPECT_EQ(r[6], want[i].type);
    uint32_t b = ci_get32(r + 8);
    float inv;
    memcpy(&inv, &b, 4);
    EXPECT_FLOAT_EQ(inv, want[i].inv);
  }
  EXPECT_EQ(meas_man_listCount(3), 1u);
}

TEST_F(MeasServer, ByNameListCopiesFromCallFourAndAnswersSpeedAndBreak) {
  // A local list: this node asks itself, as the ViviDiro client does.
  std::string names = std::string(kF) + '\0' + kU8 + '\0' + kS16 + '\0';
  ASSERT_EQ(meas_man_create2(0x5151, names.data(), kOwn, 0, 3, (uint16_t)names.size(), 3, 16, 1), 1);
  pump();
  // As this node is its own requester, the result reaches the client double as an event: a is the
  // request's handle and b the list magic used in later commands.
  auto ev = gw_double_events();
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_EQ(ev[0].kind, 2);
  EXPECT_EQ(ev[0].a, 0x5151u);
  uint32_t list = ev[0].b;
  ASSERT_NE(list, 0u);
  ASSERT_TRUE(ev[0].fifo);
  EXPECT_EQ(ci_get32(ev[0].payload.data()), 3u);
  // The local fifo is the one the requester reserved: find it through the 0x0510 sent.
  ci_msg_t sent;
  ASSERT_EQ(comint_testSent(0, &sent), 1);
  ASSERT_EQ(cmdOf(sent), 0x0510);
  dynkomm_fifo_t* f = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(hbOf(sent), &f), 1);

  setF32(kF, -1.5f);
  *memOf(label(kU8)->pAdr) = 0x42;
  int16_t dx = -300;
  memcpy(memOf(label(kS16)->pAdr), &dx, 2);
  // A by-name list first counts down to 0 and copies on the call after that, so with divisor 3 it
  // starts at call 4, one later than an address list; from then on the distance is 3.
  EXPECT_EQ(copyCalls(f, 0, 10), (std::vector<uint32_t>{4, 7, 10}));
  meas_man_copy(0, 1);
  meas_man_copy(0, 1);
  // The three calls carry different stamps to show that the slot takes the one of the call that
  // copies, 77, not of those that only count.
  meas_man_copy(0, 77);
  uint8_t* s = dynkomm_read(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ci_get32(s), 77u);
  EXPECT_EQ(ci_get32(s + 4), 0xBFC00000u);  // -1.5f
  EXPECT_EQ((int16_t)ci_get16(s + 8), -300);
  EXPECT_EQ(s[10], 0x42);
  dynkomm_readdone(f);

  // Speed by name: the new divisor applies after the next copy.
  auto sp = serve(Frame(0x0514, kPeer, 0x99, list, 2).u16(0, 1).m);
  ASSERT_EQ(sp.size(), 1u);
  EXPECT_EQ(cmdOf(sp[0]), 0x0515);
  EXPECT_EQ(ci_get32(sp[0].data), 1u);
  // The countdown of the old divisor 3 runs out first, which gives call 3; after that divisor 1
  // copies on every call.
  EXPECT_EQ(copyCalls(f, 0, 6), (std::vector<uint32_t>{3, 4, 5, 6}));
  // list + 1 is no live list, so the result word is 0.
  EXPECT_EQ(ci_get32(serve(Frame(0x0514, kPeer, 0x99, list + 1, 2).u16(0, 1).m).at(0).data), 0u);

  // Break with handle A 0: stopped, no answer; a second break with handle A answers 0.
  EXPECT_TRUE(serve(Frame(0x0512, kPeer, 0, list).m).empty());
  EXPECT_EQ(meas_man_listCount(0), 0u);
  auto b2 = serve(Frame(0x0512, kPeer, 0x31, list).m);
  ASSERT_EQ(b2.size(), 1u);
  EXPECT_EQ(cmdOf(b2[0]), 0x0513);
  EXPECT_EQ(ci_get32(b2[0].data), 0u);
}

TEST_F(MeasServer, ByNameBreakFromAPeerGivesItsFifoBack) {
  auto a = withCmd(serve(create2Req(kPeer, 0xA1, 0x77000002, 3, 1, 8, 1, {kF}).m), 0x0511);
  ASSERT_EQ(a.size(), 1u);
  uint32_t list = ci_get32(a[0].data);
  auto b = serve(Frame(0x0512, kPeer, 0xB1, list).m);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(cmdOf(b[0]), 0x0513);
  // The server returns the peer's own fifo magic in handle A, which tells the peer which fifo to
  // give back; handle B holds the handle of the break request.
  EXPECT_EQ(haOf(b[0]), 0x77000002u);
  EXPECT_EQ(hbOf(b[0]), 0xB1u);
  EXPECT_EQ(ci_get32(b[0].data), 1u);
}

TEST_F(MeasServer, NameParsing) {
  const meascalinfo_t* arr = label("CfgMat_CanIn_Ch_data_format");
  // records is the number of signals the answer must describe. Cases with a second name show that
  // a bad or unknown name is skipped and the good one after it is still served.
  struct Case {
    const char* what;
    std::vector<std::string> names;
    uint32_t records;
    const char* log;
  } cases[] = {
      {"element of an array", {"CfgMat_CanIn_Ch_data_format[3]"}, 1, nullptr},
      {"element of a scalar", {std::string(kF) + "[3]"}, 0, "is scalar, ignored"},
      {"array without element", {"CfgMat_CanIn_Ch_data_format"}, 0, "is array, but scalar requested"},
      {"empty index", {"CfgMat_CanIn_Ch_data_format[]"}, 0, "measlist parse error"},
      {"missing [", {"CfgMat_CanIn_Ch_data_format3]"}, 0, "measlist parse error"},
      {"non-digit index", {"CfgMat_CanIn_Ch_data_format[x]"}, 0, "measlist parse error"},
      {"index beyond the length", {"CfgMat_CanIn_Ch_data_format[1000]"}, 0, "beyond its length"},
      {"199 characters", {std::string(199, 'q'), kF}, 1, nullptr},
      {"200 characters", {std::string(200, 'q'), kF}, 1, "name too long, signal ignored"},
      {"unknown name", {"no_such_label", kF}, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the log so that each case counts only its own lines.
    timetest::drainLog();
    auto a = withCmd(serve(create2Req(kPeer, 1, 0x77000010, 3, 1, 8, 1, c.names).m), 0x0511);
    ASSERT_EQ(a.size(), 1u);
    if (c.records == 0) {
      EXPECT_EQ(lenOf(a[0]), 12);
    } else {
      ASSERT_GE(lenOf(a[0]), 16);
      EXPECT_EQ(ci_get32(a[0].data + 12), c.records);
    }
    auto lines = timetest::drainLog();
    // Without an expected text the function's own name is searched for and must not occur: an
    // unknown name, and one of 199 characters, are skipped silently, while 200 characters are
    // reported.
    int want = c.log != nullptr ? 1 : 0;
    EXPECT_EQ(timetest::countLog(lines, c.log != nullptr ? c.log : "meas_man_create2_cmd"), want);
  }
  // The element's address: label + 2 x 3, read back through a copy.
  uint16_t v = 0xBEEF;
  memcpy(memOf(arr->pAdr + 6), &v, 2);
  std::string one = std::string("CfgMat_CanIn_Ch_data_format[3]") + '\0';
  ASSERT_EQ(meas_man_create2(1, one.data(), kOwn, 5, 1, (uint16_t)one.size(), 1, 4, 1), 1);
  pump();
  ci_msg_t sent;
  // The last frame sent is the answer this node gave itself, so the request is the one before it;
  // its handle B holds the fifo magic.
  ASSERT_EQ(comint_testSent(comint_testSentCount() - 2, &sent), 1);
  dynkomm_fifo_t* f = nullptr;
  ASSERT_EQ(cmdOf(sent), 0x0510);
  ASSERT_EQ(dynkomm_get_fifo(hbOf(sent), &f), 1);
  // Divisor 1 on a by-name list: this call only brings the countdown to 0, the next one copies.
  meas_man_copy(5, 3);
  meas_man_copy(5, 3);
  uint8_t* s = dynkomm_read(f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ci_get16(s + 4), 0xBEEF);
}

TEST_F(MeasServer, NameListEndsAndLimits) {
  // A last name without NUL ends the parse; the names before it are served.
  std::string raw = std::string(kF) + '\0' + kU8;
  auto a = withCmd(serve(create2Req(kPeer, 1, 0x77000020, 3, 1, 8, 1, {"", ""}, 2, &raw).m), 0x0511);
  ASSERT_EQ(a.size(), 1u);
  // Two names are announced, but kU8 lacks its NUL and is dropped, which leaves the record for kF.
  EXPECT_EQ(ci_get32(a[0].data + 12), 1u);
  EXPECT_EQ(logCount("measlist no chr(0) ending, remaining ignored"), 1);
  // 30 names give 23 records in a payload that reserves 23.
  std::vector<std::string> many(30, kF);
  a = withCmd(serve(create2Req(kPeer, 2, 0x77000021, 3, 1, 8, 1, many).m), 0x0511);
  ASSERT_EQ(a.size(), 1u);
  // 16 + 20 x 23 = 476 bytes. The remaining seven names are left out and the answer still counts
  // as a success, with a log line.
  EXPECT_EQ(lenOf(a[0]), 16 + 20 * 23);
  EXPECT_EQ(ci_get32(a[0].data + 12), 23u);
  EXPECT_EQ(logCount("names requested"), 1);
  // A name list beyond its payload, and a short payload: failure answers.
  Frame over = create2Req(kPeer, 3, 0x77000022, 3, 1, 8, 1, {kF});
  // Raises the announced length of the name list to 400 while the payload keeps its real, much
  // shorter size.
  over.u16(4, 400);
  Frame shortOne = create2Req(kPeer, 3, 0x77000022, 3, 1, 8, 1, {kF}).len(10);
  Frame badSlots = create2Req(kPeer, 3, 0x77000022, 3, 1, 6, 1, {kF});
  for (Frame* f : {&over, &shortOne, &badSlots}) {
    auto r = withCmd(serve(f->m), 0x0511);
    ASSERT_EQ(r.size(), 1u);
    // A failure answer ends after 12 bytes, before the record count, so a receiver has to check
    // the list magic or the length first.
    EXPECT_EQ(lenOf(r[0]), 12);
    EXPECT_EQ(ci_get32(r[0].data), 0u);
  }
  // The requesting side refuses lists above 480 bytes.
  std::string big(481, 'a');
  EXPECT_EQ(meas_man_create2(1, big.data(), kPeer, 3, 1, 481, 1, 8, 1), 0);
}

TEST_F(MeasServer, RequestingSideTakesAnswers) {
  std::string names = std::string(kF) + '\0';
  // Plays the server P: starts a real request, takes the fifo magic from handle B of the 0x0510
  // sent, and feeds in a made-up answer. Returns that magic and the frames sent in response. A
  // payload of 36 bytes has room for 16 + 20, one record.
  auto answer = [&](uint32_t listMagic, uint32_t count, uint16_t len) {
    EXPECT_EQ(meas_man_create2(0x600D, names.data(), kPeer, 3, 1, (uint16_t)names.size(), 1, 8, 1), 1);
    auto out = withCmd(pump(), 0x0510);
    EXPECT_EQ(out.size(), 1u);
    uint32_t fifo = out.empty() ? 0 : hbOf(out[0]);
    Frame a(0x0511, kPeer, fifo, 0x600D, len);
    a.u32(0, listMagic).u16(4, 8).u16(6, 8).u16(8, 1).u16(10, 3).u32(12, count);
    // Reset between request and answer, so that the events checked afterwards come from the answer
    // alone.
    gw_double_reset();
    auto sent = serve(a.m);
    return std::make_pair(fifo, sent);
  };
  // Success: the fifo is activated as a sink of P.
  auto ok = answer(0x5EC0001, 1, 36);
  auto ev = gw_double_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].b, 0x5EC0001u);
  EXPECT_TRUE(ev[0].fifo);
  dynkomm_fifo_t* sink = nullptr;
  ASSERT_EQ(dynkomm_get_fifo(ok.first, &sink), 1);
  // The sink is tied to the node that fills it; the two 0x0513 frames below depend on this to tell
  // the producer from a stranger.
  EXPECT_EQ(sink->producerPid, kPeer);
  // 0x0513 from P frees that sink; from another node it frees nothing.
  serve(Frame(0x0513, 33, ok.first, 0x600D, 4).u32(0, 1).m);
  EXPECT_EQ(dynkomm_get_fifo(ok.first, nullptr), 1);
  serve(Frame(0x0513, kPeer, ok.first, 0x600D, 4).u32(0, 1).m);
  EXPECT_EQ(dynkomm_get_fifo(ok.first, nullptr), 0);
  ev = gw_double_events();
  // Both 0x0513 frames reach the client: the one from node 33 as result 0, the one from P as 1.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].b, 0u);
  EXPECT_EQ(ev[2].b, 1u);

  // A record count beyond the payload: failure, and the server's list is broken.
  auto bad = answer(0x5EC0002, 5, 36);
  // Five records would need 16 + 100 = 116 bytes, but 36 came. The server believes the list is
  // running, so it must be told to end it, by the magic it gave.
  ASSERT_EQ(withCmd(bad.second, 0x0512).size(), 1u);
  EXPECT_EQ(hbOf(withCmd(bad.second, 0x0512)[0]), 0x5EC0002u);
  EXPECT_EQ(gw_double_events().at(0).b, 0u);
  EXPECT_EQ(dynkomm_get_fifo(bad.first, nullptr), 0);
  // List magic 0: failure, fifo magic freed, nothing sent.
  auto none = answer(0, 0, 12);
  // With magic 0 the server holds no list, so a break would have nothing to name; only the local
  // fifo is given back.
  EXPECT_TRUE(none.second.empty());
  EXPECT_EQ(gw_double_events().at(0).b, 0u);
  EXPECT_EQ(dynkomm_get_fifo(none.first, nullptr), 0);
}

TEST_F(MeasServer, ShortFramesOfEveryHandlerAreDroppedOrFail) {
  for (uint16_t cmd : {0x0500, 0x0502, 0x0503, 0x0504, 0x0505, 0x0510, 0x0511, 0x0512, 0x0513, 0x0514, 0x0515,
                       0x0516, 0x0517, 0x0501, 0x0506, 0x0518}) {
    // Every length here is below the 12 bytes of even a failed by-name answer.
    for (uint16_t len : {0, 1, 3, 11}) {
      SCOPED_TRACE(testing::Message() << std::hex << cmd << " " << len);
      Frame f(cmd, kPeer, 0x10, 0x20, len);
      // Fills the whole data area, beyond the stated length too, so a handler reading past that
      // length would pick up 0xFF bytes instead of harmless zeros.
      memset(f.m.data, 0xFF, sizeof f.m.data);
      for (const ci_msg_t& m : serve(f.m)) {
        uint16_t c = cmdOf(m);
        EXPECT_TRUE(c == 0x0501 || c == 0x0511 || c == 0x0515 || c == 0x1100 || c == 0x0512 || c == 0x0513) << std::hex << c;
        if (c == 0x0501) {
          EXPECT_EQ(ci_get32(m.data), 0u);
        }
        if (c == 0x0511) {
          EXPECT_EQ(lenOf(m), 12);
        }
      }
    }
  }
  // None of the short frames may leave a list behind in any raster.
  for (uint32_t r = 0; r < MEAS_MAN_RASTERS; r++) EXPECT_EQ(meas_man_listCount(r), 0u);
}

// ---- supervision

class Offline : public MeasServer {
 protected:
  // The default type 3 is held back until full sync, unlike the type 1 lists above, which copy
  // without any tick. 64 slots leave room for the copies of a test.
  dynkomm_fifo_t* openOffline(uint16_t type = 3, uint16_t raster = 0) {
    dynkomm_fifo_t* src = nullptr;
    int32_t a = (int32_t)label("ts_glcnt")->pAdr;
    openAddressList(createReq(1, raster, 1, 8, 64, type, {-4, a, 0, 0}), 0xAB000100, &src);
    return src;
  }
  // Moves the time on by 10 first, so that the copy is not taken for time running backwards, then
  // reads the fifo empty. Each result therefore speaks only for its own call. The list must have
  // divisor 1, so that every call is due.
  static bool copiedNow(dynkomm_fifo_t* f) {
    tsyn_setTimestamp(tsyn_timestamp() + 10);
    meas_man_copy(0, tsyn_timestamp());
    return !slotStamps(f).empty();
  }
};

TEST_F(Offline, CopiedFromThe11thFullSyncTickAndThroughAShortLoss) {
  dynkomm_fifo_t* f = openOffline();
  ASSERT_NE(f, nullptr);
  ticks(10);
  EXPECT_FALSE(copiedNow(f));
  // The state is logged before copying is allowed: after 10 ticks the line is there, but the list
  // waits for one more.
  EXPECT_EQ(logCount("meas_man_10ms: reached TIMESERVER_STATE_FULL_SYNC"), 1);
  ticks(1);
  EXPECT_TRUE(copiedNow(f));
  tsyn_setState(1, false);
  // The loss is bridged for 500 ticks; the 501st ends the copying.
  ticks(500);
  EXPECT_TRUE(copiedNow(f));
  ticks(1);
  EXPECT_FALSE(copiedNow(f));
}

TEST_F(Offline, LongLossSetsTheSyncErrorAndFullSyncClearsIt) {
  openOffline();
  ticks(11);
  tsyn_setState(1, false);
  // Beyond the point where copying stops; the count of 1 shows that the error is set once and not
  // again on each tick.
  ticks(600);
  EXPECT_EQ(logCount("meas_man_10ms: set ERROR_MGR_ERR_TYPE_SYNC_ERROR"), 1);
  // True only if the first entry with path 0x2001 is active and holds type index 32, so another
  // error under the same path does not count.
  auto active = [] {
    for (int i = 0; i < 20; i++) {
      error_mgr_entry_t e;
      error_mgr_getEntry(i, &e);
      if (e.path == 0x2001) return (e.flags & 1) != 0 && e.typeIndex == 32;
    }
    return false;
  };
  EXPECT_TRUE(active());
  tsyn_setState(3, false);
  // One tick of full sync clears the error, although copying needed 11 of them at the start.
  ticks(1);
  EXPECT_EQ(logCount("meas_man_10ms: clr ERROR_MGR_ERR_TYPE_SYNC_ERROR"), 1);
  EXPECT_FALSE(active());
}

TEST_F(Offline, TimeRunningBackwardsStopsTheListOnceButNotTheWrap) {
  dynkomm_fifo_t* f = openOffline();
  ticks(11);
  // copiedNow adds 10 each time: the first copy is stamped 0xFFFFFFFA, the second 0x00000004. The
  // second number is smaller, but the step is still 10 forwards.
  tsyn_setTimestamp(0xFFFFFFF0u);
  EXPECT_TRUE(copiedNow(f));
  EXPECT_TRUE(copiedNow(f));  // across the 32-bit wrap
  EXPECT_LT(tsyn_timestamp(), 0x100u);
  // From 4 back to 1 is a real step backwards, which stops the list and sends one 0x0506 notice to
  // its owner.
  tsyn_setTimestamp(1);
  meas_man_copy(0, 1);
  auto notice = withCmd(pump(), 0x0506);
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(haOf(notice[0]), 0u);
  EXPECT_NE(hbOf(notice[0]), 0u);
  // Time runs forwards again here, from 1 to 11, but a stopped list does not resume by itself and
  // sends no further notice.
  EXPECT_FALSE(copiedNow(f));
  EXPECT_TRUE(withCmd(pump(), 0x0506).empty());
  timetest::drainLog();
  // Stopped lists are also reported in the log at intervals; the 300 ticks contain one such
  // report.
  ticks(300);
  EXPECT_EQ(logCount("meas_man_10ms(): stopped measbocks found:1"), 1);
}

TEST_F(Offline, UndrainedLocalListCountsItsLosses) {
  std::string names = std::string(kF) + '\0';
  ASSERT_EQ(meas_man_create2(1, names.data(), kOwn, 0, 1, (uint16_t)names.size(), 1, 4, 1), 1);
  pump();
  for (int i = 0; i < 11; i++) meas_man_copy(0, 10);  // countdown 0 first, then 10 copies into 4 slots
  EXPECT_EQ(meas_man_dataLoss(0), 6u);
  // The raster's own counter moves with each lost copy; the log line and the overall count are
  // checked after 100 ticks of the supervision.
  ticks(100);
  EXPECT_EQ(logCount("meas_man_10ms(): data loss update: loss count :6"), 1);
  EXPECT_EQ(meas_man_get_data_loss_cnt(), 6u);
}

TEST_F(Offline, TimeStampZeroAtRaster12TakesTheCurrentTimeUnlessKept) {
  dynkomm_fifo_t* f = nullptr;
  int32_t a = (int32_t)label("ts_glcnt")->pAdr;
  openAddressList(createReq(1, 12, 1, 8, 64, 1, {-4, a, 0, 0}), 0xAB000200, &f);
  tsyn_setTimestamp(4321);
  meas_man_copy(12, 0);
  EXPECT_EQ(slotStamps(f), (std::vector<uint32_t>{4321}));
  dynkomm_fifo_t* g = nullptr;
  // Type 5 keeps a stamp of 0. Being created later, this list stands ahead of the first one in the
  // chain.
  openAddressList(createReq(2, 12, 1, 8, 64, 5, {-4, a, 0, 0}), 0xAB000201, &g);  // now first of chain 12
  meas_man_copy(12, 0);
  // The first list of the chain decides for the whole call: f, which got 4321 before, now gets 0
  // as well because g precedes it.
  EXPECT_EQ(slotStamps(f), (std::vector<uint32_t>{0}));
  EXPECT_EQ(slotStamps(g), (std::vector<uint32_t>{0}));
}

// Breaks and kills on "r_Comint" while raster 0 copies (run under ThreadSanitizer too).
TEST_F(MeasServer, BreaksAndKillsWhileRasterZeroCopies) {
  // Atomic because the copier thread reads it while this thread writes it.
  std::atomic<bool> stop{false};
  std::thread copier([&] {
    uint32_t t = 0;
    while (!stop.load()) meas_man_copy(0, ++t);
  });
  std::string names = std::string(kF) + '\0' + kU8 + '\0';
  // Each round creates a list in the raster being copied and removes it, by a break in even rounds
  // and by a kill in odd ones, so both ways of unlinking meet a running copy.
  for (int round = 0; round < 200; round++) {
    gw_double_reset();
    ASSERT_EQ(meas_man_create2(1, names.data(), kOwn, 0, 1, (uint16_t)names.size(), 2, 8, 0), 1);
    pump();
    auto ev = gw_double_events();
    ASSERT_EQ(ev.size(), 1u);
    if (round % 2 == 0)
      serve(Frame(0x0512, kOwn, 0, ev[0].b).m);
    else
      serve(Frame(0x0504, kOwn, 0, 0).m);
  }
  stop.store(true);
  // The thread uses stop by reference and a joinable std::thread must not be destroyed, so it has
  // to end before the test returns; the count is then read with no copy under way.
  copier.join();
  EXPECT_EQ(meas_man_listCount(0), 0u);
}

}  // namespace
