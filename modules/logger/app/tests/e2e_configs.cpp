// The real program's start conditions and the blocks it cannot build or sample: logging enabled,
// full time synchronisation, configurations on "cfg:" whose condition blocks ask the
// program's own measurement server for one byte that the test writes over XCP. The
// byte lies in the working page, which the program never reads while the reference page
// is active, and every data block records it beside a counter, so each record says
// whether the condition held when it was sampled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "modules/logger/measread/measread.h"
#include "modules/logger/tests/e2e_util.h"
#include "modules/meas/seram.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

namespace {

using loggere2e::A;
using loggere2e::kPid;
using loggere2e::label;
using loggere2e::shell;

// The condition byte: the working-page copy of a parameter nothing reads from there.
const uint32_t kCondVirt = SERAM_PAGE_SIZE + (uint32_t)offsetof(seram_dataPage_t, MEAS_APP_DEBUG);

std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%X", (unsigned)v);
  return b;
}

// One copy sequence of a block: alignment, element size and addresses (with the PID).
struct Seq {
  int align, size;
  std::vector<uint32_t> adrs;
};

std::string blockXml(int idx, const std::string& name, const char* raster, const std::vector<Seq>& seqs,
                     int cond = -1) {
  std::string x = "<Block name=\"" + name + "\" idx=\"" + std::to_string(idx) + "\" num_seqs=\"" +
                  std::to_string(seqs.size()) + "\" true_div=\"1\" false_div=\"1\" Raster=\"" + raster + "\"" +
                  (cond >= 0 ? " cond_id=\"" + std::to_string(cond) + "\"" : std::string()) + ">";
  for (size_t i = 0; i < seqs.size(); i++) {
    x += "<CopySeq align=\"" + std::to_string(seqs[i].align) + "\" size=\"" + std::to_string(seqs[i].size) +
         "\" num=\"" + std::to_string(seqs[i].adrs.size()) + "\" idx=\"" + std::to_string(i) + "\">";
    for (size_t a = 0; a < seqs[i].adrs.size(); a++)
      x += "<adr adr=\"" + hex(seqs[i].adrs[a]) + "\" idx=\"" + std::to_string(a) + "\"/>";
    x += "</CopySeq>";
  }
  return x + "</Block>";
}

uint32_t signal(const char* name, uint32_t plus = 0) {
  const meascalinfo_t* l = label(name);
  return (kPid << 24) | ((l ? l->pAdr & 0xFFFFFFu : 0) + plus);
}

// A data block of the counter meas_cnt_int (4 bytes) and the condition byte; cond: the
// block's own condition bit, -1 for none.
std::string condBlock(int idx, const char* raster, int cond = -1) {
  return blockXml(idx, "b", raster, {{4, 4, {signal("meas_cnt_int")}}, {1, 1, {kPid << 24 | kCondVirt}}}, cond);
}

std::string condition(int idx) {
  return "<Condition adr=\"" + hex(kPid << 24 | kCondVirt) + "\" idx=\"" + std::to_string(idx) +
         "\" size=\"1\" pretrigger=\"0\"/>";
}

std::string acqInfo(int blocks, int conds, const std::string& body) {
  return "<AcqInfo ident=\"cond\" num_blocks=\"" + std::to_string(blocks) + "\" num_conditions=\"" +
         std::to_string(conds) + "\" version=\"3\" protocol=\"1\">" + body + "</AcqInfo>";
}

struct Rec {
  uint8_t block;
  uint32_t ts;
  uint8_t cond;  // the condition byte behind the counter (0 in records without one)
};

// Every record of one kind's files (letter 'A' or 'B') in name order.
std::vector<Rec> records(const std::string& dev, char letter, std::string* verdicts) {
  std::vector<std::string> fs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dev + "/volumes/meas", ec))
    if (e.path().filename().string()[0] == letter) fs.push_back(e.path().string());
  std::sort(fs.begin(), fs.end());
  std::vector<Rec> out;
  for (const std::string& f : fs) {
    MeasReadOptions_t opt;
    opt.onRecord = [&](const MeasReadRecord_t& r) {
      out.push_back({r.blockId, r.timeStamp, r.size >= 9 ? r.data[8] : (uint8_t)0});
    };
    MeasReadResult_t res;
    if (measread_file(f.c_str(), opt, &res) != MEASREAD_CLOSED && verdicts)
      *verdicts += f + ": " + measread_verdictText(res) + "\n";
  }
  return out;
}

std::vector<Rec> ofBlock(const std::vector<Rec>& all, uint8_t id) {
  std::vector<Rec> out;
  for (const Rec& r : all)
    if (r.block == id) out.push_back(r);
  return out;
}

// The stretches [from, to] in which the condition byte read `value`, as one block that
// ran all the time sampled it.
std::vector<std::pair<uint32_t, uint32_t>> phases(const std::vector<Rec>& rs, uint8_t value) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  bool in = false;
  for (const Rec& r : rs) {
    bool v = (r.cond != 0) == (value != 0);
    if (v && !in) out.push_back({r.ts, r.ts});
    if (v) out.back().second = r.ts;
    in = v;
  }
  return out;
}

// A kind's line of "meas state": start, reply and error counts.
struct KindState {
  int starts = -1, replies = -1, errors = -1;
};
KindState kindState(const std::string& out, const char* head) {
  KindState s;
  std::smatch m;
  std::regex re(std::string(head) +
                ": loaded = YES.*\\n --> start_cnt += (\\d+)\\n --> reply_cnt += (\\d+)\\n --> reply_errcnt += (\\d+)");
  if (std::regex_search(out, m, re)) {
    s.starts = std::stoi(m[1]);
    s.replies = std::stoi(m[2]);
    s.errors = std::stoi(m[3]);
  }
  return s;
}

class ConditionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!woxFileExists(WoxProc::executable()) || !woxFileExists(woxBuildPath("tools/shellcmd/wox-shell")))
      GTEST_SKIP() << "wox or wox-shell not built";
    unsetenv("WOX_TICK_MODE");
    port_ = xcptest::freeUdpPort();
  }
  void setup(WoxProc& p, const std::string& m01, const std::string& m03) {
    p.setEnv("WOX_APPPARAM_PID", std::to_string(kPid));
    p.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port_));
    std::ofstream(p.deviceDir() + "/device.conf") << "system.logging = 1\nboard.tsyn.state = 3\n";
    std::filesystem::create_directories(p.deviceDir() + "/volumes/cfg");
    std::ofstream(p.deviceDir() + "/volumes/cfg/m01.xml") << m01;
    if (!m03.empty()) std::ofstream(p.deviceDir() + "/volumes/cfg/m03.xml") << m03;
  }
  // Waits until every list of the kinds asked for is answered; false when one is refused.
  static bool allAnswered(std::string* out, bool withB) {
    bool done = woxWaitUntil(
        [&] {
          *out = shell("0 meas state").out;
          KindState a = kindState(*out, "MEASURE SG   ");
          KindState b = kindState(*out, "MEASURE FDE  ");
          bool aDone = a.starts > 0 && a.replies == a.starts;
          bool bDone = !withB || (b.starts > 0 && b.replies == b.starts);
          return aDone && bDone;
        },
        30000);
    KindState a = kindState(*out, "MEASURE SG   ");
    KindState b = kindState(*out, "MEASURE FDE  ");
    return done && a.errors == 0 && (!withB || b.errors == 0);
  }
  bool setCondition(uint8_t v) {
    xcptest::Master m(port_);
    if (m.connect().size() != 8u) return false;
    return m.shortDownload(A(kCondVirt), {v}) == xcptest::Bytes{0xFF};
  }
  // meas_globcond_m01 over XCP.
  int globcond() {
    xcptest::Master m(port_);
    const meascalinfo_t* l = label("meas_globcond_m01");
    if (l == nullptr || m.connect().size() != 8u) return -1;
    xcptest::Bytes up = m.shortUpload(1, A(l->pAdr & 0xFFFFFF));
    return up.size() == 2u ? up[1] : -1;
  }
  bool waitGlobcond(int v) {
    return woxWaitUntil([&] { return globcond() == v; }, 10000);
  }
  // Sets the condition byte, waits until kind 0's condition signal follows it, and
  // holds it for ms: the records show how long it held.
  bool holdCondition(uint8_t v, int ms) {
    if (!setCondition(v) || !waitGlobcond(v ? 1 : 0)) return false;
    usleep((useconds_t)ms * 1000);
    return true;
  }
  // The orderly shutdown; false when it did not end well.
  static bool shutDown(WoxProc& p) { return p.postrun(0) && p.wait(30000) == 0; }
  uint16_t port_ = 0;
};

// Kind 0 ('A') waits for its global start condition; kind 2 ('B') has a block with a
// condition bit of its own beside one that always runs and so shows when the byte was
// set. The byte goes 0, 1, 0, 1.
TEST_F(ConditionE2e, GlobalConditionAndOwnMaskRecordOnlyWhileTheConditionHolds) {
  WoxProc p;
  setup(p, acqInfo(1, 1, "<GlobStartCond idx=\"0\"/>" + condBlock(0, "R10ms") + condition(0)),
        acqInfo(2, 1, condBlock(0, "R10ms", 0) + condBlock(1, "R10ms") + condition(0)));
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meas_app_measinit(): m01 configured, 1 blocks, 1 condition blocks", 30000)) << p.logText();
  ASSERT_TRUE(p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 30000)) << p.logText();
  std::string st;
  ASSERT_TRUE(allAnswered(&st, true)) << "every list, the condition blocks' too, is served:\n" << st << p.logText();
  EXPECT_EQ(p.find("request refused"), -1) << p.logText();
  EXPECT_NE(st.find("MEASURE SG   : loaded = YES"), std::string::npos) << st;
  EXPECT_NE(st.find(" --> condition valid = NO"), std::string::npos) << "kind 0 is held:\n" << st;
  // a while with the condition false; the records show how long it was
  usleep(1500 * 1000);
  ASSERT_TRUE(holdCondition(1, 1500)) << p.logText();
  ASSERT_TRUE(holdCondition(0, 2000)) << p.logText();
  ASSERT_TRUE(holdCondition(1, 1500)) << p.logText();
  EXPECT_TRUE(shutDown(p)) << p.logText();

  std::string verdicts;
  std::vector<Rec> a = records(p.deviceDir(), 'A', &verdicts);
  std::vector<Rec> b = records(p.deviceDir(), 'B', &verdicts);
  EXPECT_EQ(verdicts, "") << "every file is closed";
  std::vector<Rec> always = ofBlock(b, 2), own = ofBlock(b, 1);
  // the block without a condition saw the byte 0, 1, 0, 1
  std::vector<std::pair<uint32_t, uint32_t>> off = phases(always, 0), on = phases(always, 1);
  ASSERT_EQ(on.size(), 2u) << "the byte was set twice";
  ASSERT_GE(off.size(), 2u);
  ASSERT_LT(off[0].first, on[0].first);
  const uint32_t offTicks = off[1].second - off[1].first;  // the second false stretch
  ASSERT_GT(offTicks, 10000u) << "more than a second without the condition";

  // A record of a conditioned block with the byte 0 is only the short tail after the
  // byte fell, before the 10 ms check halted the block; none before the first rise.
  for (const auto& [name, rs] : {std::pair{std::string("kind 0"), a}, std::pair{std::string("own mask"), own}}) {
    ASSERT_GT(rs.size(), 100u) << name << " records while the condition holds";
    EXPECT_NE(rs.front().cond, 0) << name << ": the first record is taken with the condition true";
    EXPECT_GE((int32_t)(rs.front().ts - on[0].first), 0) << name << ": nothing before the condition held";
    uint32_t lastOn = 0;
    size_t tail = 0;
    for (const Rec& r : rs) {
      if (r.cond) {
        lastOn = r.ts;
        continue;
      }
      tail++;
      EXPECT_LT(r.ts - lastOn, offTicks / 2) << name << ": recorded at " << r.ts << " while the condition was false";
    }
    EXPECT_LT(tail * 100, (size_t)offTicks / 2) << name;
    // both stretches of the condition are recorded
    for (const auto& [from, to] : on)
      EXPECT_TRUE(std::any_of(rs.begin(), rs.end(), [&](const Rec& r) { return r.ts >= from && r.ts <= to; }))
          << name << ": nothing recorded in " << from << ".." << to;
  }
}

// With a pretrigger time of 2 s the kind records from its start into the pretrigger
// store; the rising condition keeps the last 2 s before it and everything after.
TEST_F(ConditionE2e, PretriggerArmedByTheConditionKeepsItsTimeBeforeTheTrigger) {
  WoxProc p;
  setup(p,
        acqInfo(1, 1,
                "<GlobStartCond idx=\"0\"/><PreTriggerTime time=\"2.0\"/>" + condBlock(0, "R10ms") + condition(0)),
        "");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Pretrigger::Pretrigger(1): buffer time 2.0", 30000)) << p.logText();
  ASSERT_TRUE(p.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 30000)) << p.logText();
  std::string st;
  ASSERT_TRUE(allAnswered(&st, false)) << st << p.logText();
  // longer than the pretrigger time with the condition false: the store drops the oldest
  usleep(4000 * 1000);
  ASSERT_TRUE(holdCondition(1, 1500)) << p.logText();
  EXPECT_TRUE(shutDown(p)) << p.logText();

  std::string verdicts;
  std::vector<Rec> a = records(p.deviceDir(), 'A', &verdicts);
  EXPECT_EQ(verdicts, "") << p.logText();
  ASSERT_GT(a.size(), 100u) << p.logText();
  auto first1 = std::find_if(a.begin(), a.end(), [](const Rec& r) { return r.cond != 0; });
  ASSERT_NE(first1, a.end()) << "records after the trigger";
  const int32_t held = (int32_t)(first1->ts - a.front().ts);
  // The store keeps the frames that reach into the 2 s before the trigger (a frame spans
  // at most 1 s); the trigger comes at the first check that sees the byte set.
  EXPECT_GE(held, 15000) << "the pretrigger time before the trigger is kept";
  EXPECT_LE(held, 31000) << "nothing older than the pretrigger time and one frame";
  EXPECT_EQ(a.front().cond, 0);
  for (size_t i = 1; i < a.size(); i++)
    ASSERT_LT(a[i].ts - a[i - 1].ts, 500u) << "no frame missing from the oldest kept record on, at " << i;
}

// Blocks that cannot be built are refused one by one, each with a line that names it,
// its raster, the value size and the reason; a sub-millisecond block that can be built
// is started and said to get nothing; the 10 ms block records.
TEST_F(ConditionE2e, BlocksThatCannotBeBuiltAreRefusedAloneAndTheRestRecords) {
  WoxProc p;
  const uint32_t cnt = signal("meas_cnt_int");
  setup(p,
        acqInfo(5, 0,
                blockXml(0, "plain", "R10ms", {{4, 4, {cnt}}}) +
                    blockXml(1, "hs8", "R500us", {{8, 8, {cnt}}}) +        // an 8-byte copy at 500 us
                    blockXml(2, "wide", "R5us", {{4, 4, {cnt, cnt + 4}}}) +  // 200 x 8 + 4 = 1604 bytes a slot
                    blockXml(3, "hs", "R100us", {{4, 4, {cnt}}}) +           // 10 x 4 + 4 = 44 bytes a slot
                    blockXml(4, "w8", "R10ms", {{8, 8, {cnt}}})),           // an 8-byte copy at 10 ms
        "");
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("meas_app_measinit(): m01 configured, 5 blocks, 0 condition blocks", 30000)) << p.logText();
  ASSERT_TRUE(p.waitLog("meas_app_measinit(): m01 records without 3 refused blocks", 30000)) << p.logText();
  EXPECT_GE(p.find("meas_app_measinit(): m01 BLK #2 'hs8' raster R500us, value size 8: refused, the high-speed index "
                   "table takes only 4-, 2- and 1-byte values"),
            0)
      << p.logText();
  EXPECT_GE(p.find("meas_app_measinit(): m01 BLK #3 'wide' raster R5us, value size 8: refused, slot of 1604 bytes (200 "
                   "samples) above the data path's limit of 1464 bytes"),
            0)
      << p.logText();
  EXPECT_GE(p.find("meas_app_measinit(): m01 BLK #5 'w8' raster R10ms, value size 8: refused, the data fifo takes "
                   "only 1-, 2- and 4-byte values"),
            0)
      << p.logText();
  ASSERT_TRUE(p.waitLog("meas_app_measstart(): m01 BLK #4 'hs' PID 0x22 raster R100us: this device samples no "
                        "sub-millisecond raster, the block gets no record",
                        30000))
      << p.logText();
  EXPECT_LT(p.find("BLK #2 'hs8' PID"), 0) << "a refused block is not started";
  std::string st;
  ASSERT_TRUE(allAnswered(&st, false)) << "the two blocks started are served:\n" << st << p.logText();
  EXPECT_NE(st.find(" --> start_cnt       = 2\n"), std::string::npos) << st;
  EXPECT_LT(p.find("request refused"), 0) << p.logText();
  // the 10 ms block's records reach a file
  ASSERT_TRUE(p.waitLog("meas_app_saveblock(): starting measurement m01 with timestamp: ", 30000)) << p.logText();
  usleep(1500 * 1000);
  EXPECT_TRUE(shutDown(p)) << p.logText();
  std::string verdicts;
  std::vector<Rec> a = records(p.deviceDir(), 'A', &verdicts);
  EXPECT_EQ(verdicts, "") << p.logText();
  EXPECT_GT(ofBlock(a, 1).size(), 10u) << "the 10 ms block records";
  EXPECT_EQ(ofBlock(a, 1).size(), a.size()) << "no other block has a record";
  // the files describe every configured block, the refused ones too, and stay valid
  std::string tool = woxBuildPath("tools/measfile/wox-measfile"), args;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(p.deviceDir() + "/volumes/meas", ec))
    if (e.path().filename().string()[0] == 'A') args += " " + e.path().string();
  if (woxFileExists(tool) && !args.empty()) {
    WoxCommandResult chk = woxRunCommand(tool + " check" + args + " 2>&1");
    EXPECT_EQ(chk.status, 0) << chk.out;
  }
}

}  // namespace
