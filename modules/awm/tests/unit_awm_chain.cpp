// The dataset chain at start: accepted or rejected as a whole, with its log lines.
#include <functional>

#include "modules/awm/tests/awm_test.h"

using namespace awmtest;

namespace {

// One row of the table: build fills the parameter page, result is what awm_man_ini must return,
// and vcs is the VC count afterwards. message is looked up only in rows with result 0.
struct ChainCase {
  const char* name;
  std::function<void(Chain&)> build;
  int result;
  std::string message;  // "" for a valid chain
  int vcs;
};

const ChainCase kCases[] = {
    {"empty chain", [](Chain& c) { c.put16(0, 0x1234); }, 1, "", 0},
    {"256 datasets", [](Chain& c) { for (int i = 0; i < 256; i++) c.add(0x0E); }, 1, "", 256},
    {"257 datasets", [](Chain& c) { for (int i = 0; i < 257; i++) c.add(0x0E); }, 0,
     "awm_man_ini: dataset too large (>256)", 0},
    {"bad footer",
     [](Chain& c) {
       c.add(0x01);
       uint32_t at = c.add(0x0C);
       // Type 0x0C is 152 bytes long, so its footer word starts at offset 150. 0x4543 differs from
       // the expected 0x4542 in one bit. The valid 0x01 dataset in front must not survive either,
       // hence 0 VCs.
       c.put16(at + 150, 0x4543);
     },
     0, "awm_man_ini: footer tag not found", 0},
    {"type 258", [](Chain& c) { c.add(258, 42); }, 0, "awm_man_ini: invalid AWM_Tab[] index!", 0},
    {"type 0x100", [](Chain& c) { c.add(0x100, 42); }, 0, "awm_man_ini: AWM has no getCfgLen function", 0},
    {"type 0x04", [](Chain& c) { c.add(0x04, 42); }, 0, "awm_man_ini: AWM has no getCfgLen function", 0},
    {"type 0x18", [](Chain& c) { c.add(0x18, 60); }, 0, "awm_man_ini: AWM has no getCfgLen function", 0},
    {"wrong length", [](Chain& c) { c.add(0x02); c.add(0x0C, 160); }, 0,
     "awm_man_ini: type C - invalid dataset len 152 != 160", 0},
    {"shorter than 42",
     [](Chain& c) {
       // Built by hand: tag at 0, length 10 at 2, type at 4, and the footer at 8, exactly length -
       // 2. The footer is where the length says, so only the small length can be the reason for
       // the rejection.
       c.put16(0, 0x4453);
       c.put16(2, 10);
       c.put16(4, 0x01);
       c.put16(8, 0x4542);
     },
     0, "awm_man_ini: footer tag not found", 0},
    {"length 0",
     [](Chain& c) {
       // The second header gets a tag but no length. With length 0 its footer would be looked for
       // at pos - 2, which is the footer place of the dataset before it, so a correct word stands
       // there and the footer check alone would pass.
       c.add(0x01);
       c.put16(c.pos, 0x4453);
       c.put16(c.pos - 2, 0x4542);
     },
     0, "awm_man_ini: footer tag not found", 0},
    {"runs past the parameter",
     [](Chain& c) {
       while (c.pos + 1196 <= AWM_CHAIN_BYTES) c.add(0x08);
       // The loop stops when fewer than 1196 bytes are left, so this header announces a footer
       // that would lie behind the end of the parameter.
       c.put16(c.pos, 0x4453);
       c.put16(c.pos + 2, 1196);
       c.put16(c.pos + 4, 0x08);
     },
     0, "awm_man_ini: footer tag not found", 0},
    {"one sensor then another word", [](Chain& c) { c.add(0x01); c.put16(96, 0x4454); }, 1, "", 1},
    {"every type once",
     [](Chain& c) {
       // Type 0x04 has no length and is skipped by the if, which leaves 22 of the numbers 0x01 to
       // 0x17.
       for (uint16_t t = 0; t < 0x18; t++)
         if (awm_type_cfg_len(t)) c.add(t);
     },
     1, "", 22},
};

// GoogleTest finds this overload by its name and prints the row's name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainValidation : public ::testing::TestWithParam<ChainCase> {};

// The chain has to be written after freshEngine and before awm_man_ini, which reads it from the
// parameter page. An empty chain counts as valid: the engine starts with a gateway client and no
// VC.
TEST_P(ChainValidation, AcceptsOrRejectsTheWholeChain) {
  const ChainCase& tc = GetParam();
  awm_engine_t& e = freshEngine();
  Chain page;
  tc.build(page);
  EXPECT_EQ(awm_man_ini(), tc.result);
  auto recs = logs();
  if (tc.result) {
    EXPECT_TRUE(hasLog(recs, "awm_man_ini: Dataset valid, starting awm...", 0x96)) << dump(recs);
    EXPECT_NE(e.gw_client_h, nullptr);
  } else {
    EXPECT_TRUE(hasLog(recs, tc.message, 0x93)) << dump(recs);
    EXPECT_FALSE(hasLog(recs, "Dataset valid")) << dump(recs);
    EXPECT_EQ(e.gw_client_h, nullptr);
  }
  // A rejected chain must leave no VC at all, even when datasets before the faulty one were in
  // order, as in the 257 datasets row.
  EXPECT_EQ(vcCount(), tc.vcs);
  if (tc.vcs == 1) {
    EXPECT_NE(awm_man_get_cfg_by_chan(0)->dataset, nullptr);
  }
  // The same bytes in a buffer of exactly the parameter's size: nothing may be read
  // outside it (the address sanitizer sees a read past the end).
  std::vector<uint8_t> exact(seramDataPage.CfgMat_VC_config, seramDataPage.CfgMat_VC_config + AWM_CHAIN_BYTES);
  // Only an out parameter for the validator; its value is not checked afterwards.
  uint32_t n = 99;
  EXPECT_EQ(awm_man_validate(exact.data(), (uint32_t)exact.size(), e.tab, &n), tc.result);

}

INSTANTIATE_TEST_SUITE_P(Cases, ChainValidation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChainCase>& i) {
                           // GoogleTest takes only letters, digits and underscores in a case name,
                           // and names must be unique: "type 0x04" becomes type_0x04. Two rows
                           // that differ only in punctuation would collide. The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::string s = i.param.name;
                           for (char& ch : s)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return s;
                         });

TEST(ModuleTable, CarriesTheDatasetLengthsOfAllTypes) {
  const struct {
    uint16_t type, len;
  } kLens[] = {{0x01, 96},  {0x02, 220}, {0x03, 116},  {0x05, 92},  {0x06, 84},  {0x07, 236}, {0x08, 1196}, {0x09, 216},
               {0x0A, 148}, {0x0B, 1968}, {0x0C, 152}, {0x0D, 532}, {0x0E, 164}, {0x0F, 104}, {0x10, 300},  {0x11, 504},
               {0x12, 184}, {0x13, 116}, {0x14, 88},   {0x15, 160}, {0x16, 164}, {0x17, 1176}};
  int filled = 0;
  for (auto& l : kLens) EXPECT_EQ(awm_type_cfg_len(l.type), l.len) << l.type;
  // Counts over the whole table, so an entry added at any number changes the sum and this test
  // must be adapted with it.
  for (uint32_t t = 0; t < AWM_TAB_SIZE; t++) filled += AWM_Tab[t] != nullptr;
  EXPECT_EQ(filled, 23);  // the 22 dataset types and the FIR filter
  // ASSERT, because the next line dereferences the entry. An entry without getCfgLen and an empty
  // slot such as 0x04 both end in the same "no getCfgLen function" rejection in the chain cases.
  ASSERT_NE(AWM_Tab[0x100], nullptr);
  EXPECT_EQ(AWM_Tab[0x100]->getCfgLen, nullptr);
  EXPECT_EQ(AWM_Tab[0x04], nullptr);
  EXPECT_EQ(AWM_Tab[0x101], nullptr);
}

// A probe type records its instantiation: raster preset, queueing of its cyclic step.
struct ProbeLog {
  std::vector<std::string> ev;
} g_probe;
// One element per possible VC. The probe uses the element's address as its instance, so
// subtracting the array start gives the VC number back in the events.
int g_inst[256];

// Three outcomes by VC number: VC 0 keeps the raster offered to it, VC 1 changes it to 0 through
// the pointer, and VC 2 refuses.
void* probeIni(const uint8_t*, uint16_t vc, uint16_t* raster) {
  g_probe.ev.push_back(fmt("ini %u raster %u", vc, *raster));
  if (vc == 2) return nullptr;  // a VC without instance
  if (vc == 1) *raster = 0;
  return &g_inst[vc];
}
void probeCyclic(void* inst, uint32_t) { g_probe.ev.push_back(fmt("cyclic %d", (int)((int*)inst - g_inst))); }
uint8_t probeShutdown(void* inst) {
  g_probe.ev.push_back(fmt("shutdown %d", inst ? (int)((int*)inst - g_inst) : -1));
  return 1;
}
// The length must be the 152 bytes of a real 0x0C dataset, since the chain check compares it with
// the length in the header.
const awm_entry_t kProbe = {probeIni, [] { return (uint16_t)152; }, probeCyclic, nullptr, nullptr, nullptr,
                            nullptr,  nullptr, nullptr,                  probeShutdown, nullptr};

// A type with only its dataset length (no module).
const awm_entry_t kLenOnly = {nullptr, [] { return (uint16_t)236; }, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(Instantiation, OneInstancePerDatasetItsCyclicStepInItsRaster) {
  awm_engine_t& e = freshEngine();
  // The entry must be exchanged before awm_man_ini, which takes both the length and the ini
  // function from this table.
  e.tab[0x0C] = &kProbe;
  g_probe = {};
  Chain c;
  for (int i = 0; i < 3; i++) c.add(0x0C);
  e.tab[0x07] = &kLenOnly;
  c.add(0x07);  // a type without module: a VC without instance
  ASSERT_EQ(awm_man_ini(), 1);
  // The exact list also proves that VC 3 caused no call, as its type has no ini function.
  EXPECT_EQ(g_probe.ev, (std::vector<std::string>{"ini 0 raster 3", "ini 1 raster 3", "ini 2 raster 3"}));
  EXPECT_EQ(vcCount(), 4);
  EXPECT_EQ(awm_man_get_cfg_by_chan(0)->instance, &g_inst[0]);
  EXPECT_EQ(awm_man_get_cfg_by_chan(0)->queueEntry->raster, 3);
  // The raster written back by the ini function decides the queue, not the one from the dataset.
  EXPECT_EQ(awm_man_get_cfg_by_chan(1)->queueEntry->raster, 0);
  EXPECT_EQ(awm_man_get_cfg_by_chan(2)->instance, nullptr);
  EXPECT_EQ(awm_man_get_cfg_by_chan(2)->queueEntry, nullptr);
  EXPECT_EQ(awm_man_get_cfg_by_chan(3)->instance, nullptr);
  EXPECT_NE(awm_man_get_cfg_by_chan(3)->dataset, nullptr);
  // The VC number starts at bit 8 of the address. 256 is one above the highest VC of a full chain
  // and must give null rather than a neighbour's entry.
  EXPECT_EQ(awm_man_get_cfg((0x1Fu << 18) | (3u << 8)), awm_man_get_cfg_by_chan(3));
  EXPECT_EQ(awm_man_get_cfg((0x1Fu << 18) | (256u << 8)), nullptr);
  EXPECT_EQ(awm_man_get_cfg_by_chan(1023), nullptr);
}

TEST(Instantiation, EngineShutdownStopsAndClearsEveryVc) {
  awm_engine_t& e = freshEngine();
  e.tab[0x0C] = &kProbe;
  g_probe = {};
  Chain c;
  for (int i = 0; i < 2; i++) c.add(0x0C);
  e.tab[0x07] = &kLenOnly;
  c.add(0x07);  // no shutdown operation: stays
  ASSERT_EQ(awm_man_ini(), 1);
  // Drops the ini events so that the list below holds only the shutdown calls.
  g_probe.ev.clear();
  EXPECT_EQ(awm_man_shutdown(), 1);
  EXPECT_EQ(e.stop.load(), 1);
  EXPECT_EQ(g_probe.ev, (std::vector<std::string>{"shutdown 0", "shutdown 1"}));
  // VC 0 was queued in raster 3 and VC 1 in raster 0, so both queues must be empty now.
  EXPECT_EQ(e.head[3], nullptr);
  EXPECT_EQ(e.head[0], nullptr);
  EXPECT_EQ(vcCount(), 1);
  EXPECT_EQ(awm_man_get_cfg_by_chan(0)->instance, nullptr);
  EXPECT_EQ(awm_man_AWM_shutdown(2), 0);
  EXPECT_EQ(awm_man_shutdown(), 0);
  EXPECT_EQ(test1(), 1);
  EXPECT_EQ(test2(), 2);
  EXPECT_EQ(test3(), 3);
  EXPECT_EQ(test4(), 4);
}

TEST(Instantiation, RestartKeepsOnlyTheCalibration) {
  freshEngine();
  Chain c;
  c.add(0x01);
  ASSERT_EQ(awm_man_ini(), 1);
  awm_man_stop();
  awm_engine_t& e = *awm_engine_restart(awm_engine().svc);
  EXPECT_EQ(e.stop.load(), 0);
  EXPECT_EQ(vcCount(), 0);
  // The chain is not written again: the dataset bytes are still in the parameter page, and the
  // second start builds the VC from them.
  ASSERT_EQ(awm_man_ini(), 1);
  EXPECT_EQ(vcCount(), 1);
  awm_engine_discard();
}

}  // namespace
