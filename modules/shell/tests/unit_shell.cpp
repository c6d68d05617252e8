// Process shell: command table, keys and the checks of a received request.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "modules/nvram/tests/nv_test_env.h"
#include "modules/shell/ryn_shell.h"
#include "platform/kernel/kshell.h"

using namespace nvtest;

namespace {

std::vector<std::string> seen;
int record(int argc, char** argv) {
  seen.clear();
  for (int i = 0; i < argc; i++) seen.push_back(argv[i]);
  return 40 + argc;
}
int other(int, char**) { return 7; }

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    freshDevice();
    seen.clear();
  }
  void TearDown() override { rtosFailPointClear(); }
  static uint32_t keyOf(const char* name) {
    uint32_t key = 0;
    EXPECT_EQ(kshellLookup(0, name, &key), 0) << name;
    return key;
  }
  static std::vector<uint8_t> request(uint32_t key, std::vector<const char*> args) {
    std::vector<uint8_t> msg(KSHELL_MSG_MAX);
    int n = kshellBuildRequest(key, (int)args.size(), args.data(), msg.data(), msg.size());
    EXPECT_GT(n, 0);
    msg.resize(n > 0 ? (size_t)n : 0);
    return msg;
  }
  static void putU32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) m[at + i] = (uint8_t)(v >> (8 * i));
  }
};

TEST_F(Shell, RegisteredCommandRunsWithItsArguments) {
  ASSERT_EQ(ryn_shellAddCommand("rec", record), 1);
  auto msg = request(keyOf("rec"), {"rec", "alpha", "", "gamma"});
  EXPECT_EQ(rynParse_rtp(msg.data(), msg.size()), 44);
  EXPECT_EQ(seen, (std::vector<std::string>{"rec", "alpha", "", "gamma"}));
}

TEST_F(Shell, MalformedRequestsRunNothing) {
  ASSERT_EQ(ryn_shellAddCommand("rec", record), 1);
  const uint32_t key = keyOf("rec");
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  const Case cases[] = {
      {"argument count 0", [](auto& m) { putU32(m, 4, 0); }},
      {"negative count", [](auto& m) { putU32(m, 4, 0xFFFFFFFF); }},
      {"count beyond the message", [](auto& m) { putU32(m, 4, (uint32_t)(m.size() - 8) / 4 + 1); }},
      {"pointer before the first", [](auto& m) { putU32(m, 12, KSHELL_SENDER_BASE - 4); }},
      {"pointer past the end", [](auto& m) { putU32(m, 12, KSHELL_SENDER_BASE + 4000); }},
      {"pointer that wraps", [](auto& m) { putU32(m, 12, KSHELL_SENDER_BASE + 0xFFFFFF00u); }},
      {"string not terminated", [](auto& m) { m.back() = 'x'; }},
      {"unknown key", [](auto& m) { putU32(m, 0, 0x00010033); }},
      {"key of another generation", [key](auto& m) { putU32(m, 0, key + 0x10000); }},
      {"raw code address", [](auto& m) { putU32(m, 0, (uint32_t)(uintptr_t)&record); }},
      {"header only", [](auto& m) { m.resize(8); }},
      {"shorter than a header", [](auto& m) { m.resize(6); }},
  };
  for (const Case& c : cases) {
    auto msg = request(key, {"rec", "x"});
    c.spoil(msg);
    seen.clear();
    EXPECT_EQ(rynParse_rtp(msg.data(), msg.size()), -1) << c.what;
    EXPECT_TRUE(seen.empty()) << c.what;
  }
  EXPECT_EQ(rynParse_rtp(nullptr, 20), -1);
}

TEST_F(Shell, KeysDieWithTheirCommand) {
  ASSERT_EQ(ryn_shellAddCommand("rec", record), 1);
  const uint32_t oldKey = keyOf("rec");
  ASSERT_EQ(ryn_shellRemoveCommand("rec"), 1);
  uint32_t k;
  EXPECT_EQ(kshellLookup(0, "rec", &k), -1);
  auto msg = request(oldKey, {"rec"});
  EXPECT_EQ(rynParse_rtp(msg.data(), msg.size()), -1);
  // The slot taken again by another command: the old key still runs nothing.
  ASSERT_EQ(ryn_shellAddCommand("other", other), 1);
  EXPECT_NE(keyOf("other"), oldKey);
  EXPECT_EQ(rynParse_rtp(msg.data(), msg.size()), -1);
  auto msg2 = request(keyOf("other"), {"other"});
  EXPECT_EQ(rynParse_rtp(msg2.data(), msg2.size()), 7);
  // Registering a name again replaces its callback.
  ASSERT_EQ(ryn_shellAddCommand("other", record), 1);
  auto msg3 = request(keyOf("other"), {"other"});
  EXPECT_EQ(rynParse_rtp(msg3.data(), msg3.size()), 41);
}

TEST_F(Shell, RegistrationFailures) {
  EXPECT_EQ(ryn_shellAddCommand(nullptr, record), 0);
  EXPECT_EQ(ryn_shellAddCommand("nocb", nullptr), 0);
  EXPECT_EQ(ryn_shellRemoveCommand(nullptr), 0);
  EXPECT_EQ(ryn_shellAddCommand("two words", record), 0);  // the kernel takes one word
  rtosFailPointArm("syscall.2690", 1);  // -1 from the kernel is a failure, not a flag 0xFF
  EXPECT_EQ(ryn_shellAddCommand("rec", record), 0);
  uint32_t k;
  EXPECT_NE(kshellLookup(0, "rec", &k), 0);  // unknown, or no table yet
  EXPECT_EQ(ryn_shellRemoveCommand("never"), 0);
  // A full table refuses the next command (earlier tests of this process hold slots).
  int added = 0;
  for (int i = 0; i < RYN_SHELL_MAX_CMDS; i++) {
    std::string name = "c" + std::to_string(i);
    added += ryn_shellAddCommand(name.c_str(), record);
  }
  EXPECT_GT(added, RYN_SHELL_MAX_CMDS - 4);
  EXPECT_EQ(ryn_shellAddCommand("one_more", record), 0);
  EXPECT_EQ(ryn_shellAddCommand("c0", other), 1);  // a registered name still can be replaced
  for (int i = 0; i < RYN_SHELL_MAX_CMDS; i++) ryn_shellRemoveCommand(("c" + std::to_string(i)).c_str());
  EXPECT_EQ(ryn_shellAddCommand("one_more", record), 1);
  ryn_shellRemoveCommand("one_more");
}

}  // namespace

namespace {

// Random damage to a good request: the shell either runs the command with arguments
// that lie inside the message or refuses it; it never reads outside the message.
TEST_F(Shell, RandomlyDamagedRequests) {
  ASSERT_EQ(ryn_shellAddCommand("rec", record), 1);
  uint32_t key = keyOf("rec");
  std::mt19937 rng(20261221);
  int ran = 0, refused = 0;
  for (int round = 0; round < 20000; round++) {
    auto msg = request(key, {"rec", "alpha", "beta", "gamma"});
    int flips = 1 + (int)(rng() % 4);
    for (int f = 0; f < flips; f++) msg[rng() % msg.size()] = (uint8_t)rng();
    if (rng() % 4 == 0) msg.resize(rng() % msg.size());
    // A copy of exactly the received length, so a read past it is caught by the
    // sanitizers.
    std::vector<uint8_t> exact(msg.begin(), msg.end());
    seen.clear();
    int r = rynParse_rtp(exact.empty() ? nullptr : exact.data(), exact.size());
    if (r == -1) {
      refused++;
      EXPECT_TRUE(seen.empty());
    } else {
      ran++;
      EXPECT_EQ(r, 40 + (int)seen.size());
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(ran, 0);
}

}  // namespace
