// Dispatch, the application-manager group, the small services and the clock group of
// the simulated kernel, called the way the process calls them.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/kernel/kernel_internal.h"
#include "platform/kernel/tests/kernel_test_env.h"

using ktest::appman;
using ktest::Kernel;
using ktest::restart;
using ktest::waitFor;

// ------------------------------------------------------------ dispatch

struct DispatchCase {
  const char* what;
  // The call number, which kernelSyscall takes as its last argument, after the eight argument
  // words.
  int num;
  // Held as 64 bits so that a row can set a bit above the low 32 and show that the whole word is
  // compared, not a truncated one.
  uint64_t ifw;
  kword_t func;
  long result;
  // Compared only in rows whose result is -1; a row that succeeds leaves it at 0 and errno is not
  // looked at.
  int err;
};

// Each row makes one call with its own number, interface word and function. The refusals fall into
// two kinds: a registered number with a wrong word or function gives EINVAL, while a number with
// no handler, negative or past the table, gives ENOSYS.
TEST_F(Kernel, DispatchByNumberAndInterfaceWord) {
  const DispatchCase cases[] = {
      {"appman check", 2752, KERNEL_IFW_APPMAN, 0, 0, 0},
      {"rtc check", 3904, KERNEL_IFW_RTC, 0, 0, 0},
      {"appman check with the clock's word", 2752, KERNEL_IFW_RTC, 0, -1, EINVAL},
      {"rtc check with the manager's word", 3904, KERNEL_IFW_APPMAN, 0, -1, EINVAL},
      {"appman service with a wrong word", 2753, 0x12345678u, 1, -1, EINVAL},
      {"word with a bit above 32", 2752, 0x100000000ull | KERNEL_IFW_APPMAN, 0, -1, EINVAL},
      {"word zero", 3905, 0, 0, -1, EINVAL},
      {"unknown appman function", 2753, KERNEL_IFW_APPMAN, 5, -1, EINVAL},
      {"negative appman function", 2753, KERNEL_IFW_APPMAN, -1, -1, EINVAL},
      {"unknown rtc function", 3905, KERNEL_IFW_RTC, 1, -1, EINVAL},
      {"unregistered number", 2999, KERNEL_IFW_APPMAN, 0, -1, ENOSYS},
      {"negative number", -5, 0, 0, -1, ENOSYS},
      {"number beyond the table", KERNEL_NUM_MAX, 0, 0, -1, ENOSYS},
  };
  for (const DispatchCase& c : cases) {
    // Cleared for each row, otherwise the EINVAL left by one refusal could satisfy the check of
    // the next.
    errno = 0;
    // The interface word travels as the second argument word and the function as the third, so a
    // handler finds them at a[1] and a[2].
    long r = kernelSyscall(0, (kword_t)c.ifw, c.func, 0, 0, 0, 0, 0, c.num);
    EXPECT_EQ(r, c.result) << c.what;
    if (c.result == -1) {
      EXPECT_EQ(errno, c.err) << c.what;
    }
  }
}

// Handlers are plain function pointers with no context argument, so what recordArgs receives has
// to be kept at file level for the test to inspect.
static kword_t g_seen[8];
static long recordArgs(const kword_t a[8]) {
  // The size comes from g_seen because the parameter a is really a pointer, and sizeof(a) would
  // copy one pointer's worth instead of eight words.
  memcpy(g_seen, a, sizeof(g_seen));
  return 42;
}
static long answerSeven(const kword_t*) { return 7; }

// Takes number 5000 through its whole life: registered, replaced by a second registration, then
// removed with a null handler. Number 5001 then shows the variant that checks the interface word
// before the handler runs.
TEST_F(Kernel, RegisteredHandlerGetsAllEightWordsAndCanBeReplacedOrRemoved) {
  kernelRegister(5000, recordArgs);
  EXPECT_EQ(kernelSyscall(1, 2, 3, 4, 5, 6, 7, 8, 5000), 42);
  // Word i was passed as i + 1, so a swapped, shifted or dropped argument shows up as a mismatch
  // at its own index.
  for (int i = 0; i < 8; i++) EXPECT_EQ(g_seen[i], i + 1);
  kernelRegister(5000, answerSeven);
  EXPECT_EQ(kernelSyscall(0, 0, 0, 0, 0, 0, 0, 0, 5000), 7);
  // A null handler empties the slot, and the number answers ENOSYS again like one that was never
  // registered.
  kernelRegister(5000, nullptr);
  errno = 0;
  EXPECT_EQ(kernelSyscall(0, 0, 0, 0, 0, 0, 0, 0, 5000), -1);
  EXPECT_EQ(errno, ENOSYS);
  // An interface-word group never sees a caller of another interface.
  kernelRegisterIfw(5001, 0xABCD0001u, recordArgs);
  // The earlier call left 1 here. Zeroing it makes the next check meaningful: the refused call
  // passes 9, so a handler that ran anyway would change the value.
  g_seen[0] = 0;
  EXPECT_EQ(kernelSyscall(9, 0xABCD0002, 0, 0, 0, 0, 0, 0, 5001), -1);
  EXPECT_EQ(g_seen[0], 0);
  EXPECT_EQ(kernelSyscall(9, 0xABCD0001, 0, 0, 0, 0, 0, 0, 5001), 42);
  EXPECT_EQ(g_seen[0], 9);
}

static int g_resets;
static void countReset() { g_resets++; }

// Registering the same hook twice must count as one registration, and a reset must also drop the
// hook list. The second reset therefore leaves the count at 1.
TEST_F(Kernel, ResetRunsTheHooksOfTheGroupsOnce) {
  g_resets = 0;
  kernelOnReset(countReset);
  kernelOnReset(countReset);  // once is enough
  kernelResetForTest();
  EXPECT_EQ(g_resets, 1);
  kernelResetForTest();
  EXPECT_EQ(g_resets, 1) << "hooks register again with their group";
}

// Three scopes of fail point are covered: a whole call number, one function of a group written as
// number.function, and a call that has no interface word. Each failure shows as -1 with EIO.
TEST_F(Kernel, FailPointsFailTheCallOrOneFunctionBeforeAnythingElse) {
  uint32_t pattern = 0x55AA;
  kword_t in[1] = {(kword_t)&pattern};
  // A whole call, a bounded number of times.
  rtosFailPointArm("syscall.2752", 1);
  errno = 0;
  // The helper takes the call number, the function, the output word, the number of input words and
  // the input array; a last argument can replace the manager's interface word. The point was armed
  // for one hit, so this call fails and the identical one below succeeds.
  EXPECT_EQ(appman(2752, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(appman(2752, 0, nullptr, 0, nullptr), 0);
  // One function of a group: the others still work and nothing of the failed one
  // happens.
  rtosFailPointArm("syscall.2753.1", -1);
  errno = 0;
  // Armed with -1 rather than a count. The feed must fail without being recorded, which the zero
  // feed count below proves, while function 3 of the same call number still shuts the watchdog
  // down.
  EXPECT_EQ(appman(2753, 1, nullptr, 1, in), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(appman(2753, 3, nullptr, 1, in), 0);
  kernel_watchdog_t wd;
  kernelWatchdogGet(&wd);
  EXPECT_EQ(wd.feeds, 0u);
  EXPECT_TRUE(wd.shutdown);
  // A call without interface word; the point fires before the argument checks.
  rtosFailPointArm("syscall.2700", 1);
  errno = 0;
  EXPECT_EQ(kernelSyscall(0, (kword_t) "EPK", 0, 0, 0, 0, 0, 0, 2700), -1);
  EXPECT_EQ(errno, EIO);
  // The text passed was valid, so an empty record shows that the handler body never ran.
  EXPECT_STREQ(kernelForwardedEPK(), "");
}

// ------------------------------------------------------------ parameter block

static uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
// Assembles the value byte by byte, so the check depends neither on the host's byte order nor on
// the alignment of the field in the block.
static uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// The fields of an application parameter block as a test expects them.
struct AppParamWant {
  uint8_t pid, affinity;
  uint32_t bootCounter, ipv4, netmask;
  uint16_t xcpPort, bc2Offset;
  uint8_t ccpEnable;
  // The home directory starts at byte 21 and the NVRAM directory at 149, which leaves 128 bytes
  // for the first including its terminator. The second runs up to byte 278, so 128 characters and
  // a terminator fit.
  std::string homeDir, nvramDir;
};

// Checks the block at fixed byte offsets instead of through a struct, so a change of layout or
// padding in the kernel's own type cannot hide behind a matching change here. Bytes 2 and 3 are
// not compared.
static void expectAppParam(const uint8_t* block, const AppParamWant& w) {
  EXPECT_EQ(block[0], w.pid);
  EXPECT_EQ(block[1], w.affinity);
  EXPECT_EQ(le32(block + 4), w.bootCounter);
  EXPECT_EQ(le32(block + 8), w.ipv4);
  EXPECT_EQ(le32(block + 12), w.netmask);
  EXPECT_EQ(le16(block + 16), w.xcpPort);
  EXPECT_EQ(le16(block + 18), w.bc2Offset);
  EXPECT_EQ(block[20], w.ccpEnable);
  // Reads up to the terminator. If a 127 character home directory lost its terminator, the string
  // would run on into the NVRAM directory at 149 and the comparison would fail.
  EXPECT_EQ(std::string((const char*)block + 21), w.homeDir);
  EXPECT_EQ(std::string((const char*)block + 149), w.nvramDir);
}

TEST_F(Kernel, ReadParamCopiesTheDefaultBlock) {
  // Eight bytes longer than the block and filled with 0xEE, so a write past the end is noticed
  // instead of damaging the stack.
  uint8_t block[KERNEL_APPPARAM_SIZE + 8];
  memset(block, 0xEE, sizeof(block));
  uint32_t result = 0;
  kword_t in[1] = {(kword_t)block};
  ASSERT_EQ(appman(2753, 0, &result, 1, in), 0);
  // The loaded flag is read from the low byte alone; the test makes no demand on the other three
  // bytes of the word.
  EXPECT_EQ(result & 0xFF, 1u);
  expectAppParam(block, {38, 1, 0u, 0x7F000001u, 0xFFFFFF00u, 5555, 0, 0, "c:/", "c:/nvram"});
  EXPECT_EQ(block[278], 0);
  EXPECT_EQ(block[279], 0);
  EXPECT_EQ(block[280], 0xEE) << "wrote past the 280 bytes";
  // The block handed out by the call and the one from the direct accessor must be identical, byte
  // for byte, including the parts expectAppParam does not look at.
  uint8_t held[KERNEL_APPPARAM_SIZE];
  kernelGetAppParam(held);
  EXPECT_EQ(memcmp(held, block, sizeof(held)), 0);
}

TEST_F(Kernel, ReadParamTakesEverySetting) {
  // 127 characters is the longest home directory accepted; one more is among the refused settings
  // tested further down. The NVRAM directory takes 128.
  std::string longHome(127, 'h');
  std::string longNv(128, 'n');
  // Values sit at or near their limits: 65535 fills the 16-bit port and 4000000000 does not fit a
  // signed 32-bit integer. The process id is written in hexadecimal to show that the 0x prefix is
  // understood.
  restart({{"WOX_APPPARAM_PID", "0x22"},
           {"WOX_APPPARAM_CORE_AFFINITY", "3"},
           {"WOX_APPPARAM_BASE_BOOT_COUNTER", "4000000000"},
           {"WOX_APPPARAM_IPV4", "10.1.2.3"},
           {"WOX_APPPARAM_NETMASK", "255.255.0.0"},
           {"WOX_APPPARAM_XCP_PORT", "65535"},
           {"WOX_APPPARAM_BC2_PORT_OFFSET", "100"},
           {"WOX_APPPARAM_CCP_ENABLE", "1"},
           {"WOX_APPPARAM_HOME_DIR", longHome.c_str()},
           {"WOX_APPPARAM_NVRAM_DIR", longNv.c_str()}});
  uint8_t block[KERNEL_APPPARAM_SIZE];
  uint32_t result = 0;
  kword_t in[1] = {(kword_t)block};
  ASSERT_EQ(appman(2753, 0, &result, 1, in), 0);
  EXPECT_EQ(result & 0xFF, 1u);
  expectAppParam(block, {0x22, 3, 4000000000u, 0x0A010203u, 0xFFFF0000u, 65535, 100, 1, longHome, longNv});
}

TEST_F(Kernel, ParameterBlockComesFromTheDeviceConfiguration) {
  std::string conf = std::string(rtosDeviceDir()) + "/device.conf";
  FILE* f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "# device of the test\nappparam.pid = 77\nappparam.ipv4 = 192.168.7.48\n");
  fclose(f);
  restart({{"WOX_APPPARAM_PID", "78"}});  // the environment wins over the file
  uint8_t block[KERNEL_APPPARAM_SIZE];
  kernelGetAppParam(block);
  EXPECT_EQ(block[0], 78);
  EXPECT_EQ(le32(block + 8), 0xC0A80730u);
  // Restarting without settings drops the override, and the file's 77 shows through.
  restart();
  kernelGetAppParam(block);
  EXPECT_EQ(block[0], 77);
  // The file lies in the device folder, so it must go and the kernel must be restarted, or later
  // tests would start with pid 77.
  unlink(conf.c_str());
  restart();
}

// A setting that cannot be used does not fail the call itself. It returns 0, and the refusal shows
// in the low byte of the result, in an untouched destination and in a log line.
TEST_F(Kernel, RefusedSettingReportsTheBlockAsNotLoaded) {
  std::string tooLong(128, 'h');
  // Each entry breaks one rule: 256 does not fit a byte, 70000 does not fit 16 bits, 4294967296 is
  // one more than 32 bits can hold, 4x has trailing text, and the home directory is one character
  // too long.
  const std::pair<const char*, const char*> bad[] = {
      {"WOX_APPPARAM_PID", "256"},           {"WOX_APPPARAM_PID", "-1"},
      {"WOX_APPPARAM_PID", "4x"},            {"WOX_APPPARAM_XCP_PORT", "70000"},
      {"WOX_APPPARAM_IPV4", "10.1.2"},       {"WOX_APPPARAM_NETMASK", "255.255.255.256"},
      {"WOX_APPPARAM_CCP_ENABLE", "2"},      {"WOX_APPPARAM_HOME_DIR", tooLong.c_str()},
      {"WOX_APPPARAM_BASE_BOOT_COUNTER", "4294967296"},
  };
  for (auto& kv : bad) {
    // One bad setting per restart, so that each is shown to be enough by itself to leave the block
    // unloaded.
    restart({kv});
    uint8_t block[KERNEL_APPPARAM_SIZE];
    memset(block, 0xEE, sizeof(block));
    // Starts as 0xFF so that the 0 expected below has to be written by the call.
    uint32_t result = 0xFF;
    kword_t in[1] = {(kword_t)block};
    EXPECT_EQ(appman(2753, 0, &result, 1, in), 0) << kv.first << "=" << kv.second;
    EXPECT_EQ(result & 0xFF, 0u) << kv.first << "=" << kv.second;
    EXPECT_EQ(block[0], 0xEE) << "the caller's block is left alone";
    EXPECT_FALSE(kernelAppParamLoaded());
    bool noted = false;
    for (int i = 0; i < kernelLogCount(); i++)
      if (strstr(kernelLogLine(i), "refused")) noted = true;
    EXPECT_TRUE(noted) << kv.first;
  }
}

TEST_F(Kernel, ReadParamWithoutDestinationIsRefused) {
  uint32_t result = 0;
  // Two ways of having no destination: no input words at all, and one input word that holds a null
  // pointer.
  EXPECT_EQ(appman(2753, 0, &result, 0, nullptr), -1);
  kword_t in[1] = {0};
  EXPECT_EQ(appman(2753, 0, &result, 1, in), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ------------------------------------------------------------ symbols

TEST_F(Kernel, SymbolLookupByName) {
  ASSERT_TRUE(kernelSymbolRegister("model_partition_1", 0x1001));
  ASSERT_TRUE(kernelSymbolRegister("model_partition_2", 0x1002));
  ASSERT_TRUE(kernelSymbolRegister("model_partition_2", 0x2002));  // replaces
  EXPECT_FALSE(kernelSymbolRegister("", 1));
  // A name of 64 characters is refused at registration, which matches the 64 byte limit of the
  // lookup tested below.
  EXPECT_FALSE(kernelSymbolRegister(std::string(64, 's').c_str(), 1));
  struct Case {
    const char* name;
    long result;
    uint32_t value;
  } cases[] = {{"model_partition_1", 0, 0x1001},
               {"model_partition_2", 0, 0x2002},
               {"model_partition", -1, 0},
               {"", -1, 0}};
  // The name without its number shows that a prefix of a registered name does not match. On a
  // failed lookup the output word keeps the 0 it was given.
  for (const Case& c : cases) {
    uint32_t value = 0;
    kword_t in[1] = {(kword_t)c.name};
    EXPECT_EQ(appman(2753, 4, &value, 1, in), c.result) << c.name;
    EXPECT_EQ(value, c.value) << c.name;
  }
  // A name with no terminator within the longest name is not read past.
  char unterminated[64];
  // Fills the whole array and leaves no terminator, so the lookup has to stop by its own length
  // limit.
  memset(unterminated, 'm', sizeof(unterminated));
  uint32_t value = 0;
  kword_t in[1] = {(kword_t)unterminated};
  EXPECT_EQ(appman(2753, 4, &value, 1, in), -1);
  in[0] = (kword_t) "model_partition_1";
  EXPECT_EQ(appman(2753, 4, nullptr, 1, in), -1) << "no output word";
}

// ------------------------------------------------------------ watchdog

static kernel_watchdog_t watchdog() {
  // Returns a snapshot by value, which lets the waitFor conditions poll a fresh state on each try.
  kernel_watchdog_t w;
  kernelWatchdogGet(&w);
  return w;
}

TEST_F(Kernel, WatchdogCountsFeedsAndGaps) {
  // Far longer than the sleep below, so no expiry disturbs the counts.
  restart({{"WOX_WATCHDOG_TIMEOUT_MS", "5000"}});
  uint32_t pattern = 0xA5A5A5A5;
  kword_t in[1] = {(kword_t)&pattern};
  EXPECT_FALSE(watchdog().supervising) << "no supervision before the first feed";
  ASSERT_EQ(appman(2753, 1, nullptr, 1, in), 0);
  // Makes the gap between the first and second feed the largest. The third feed follows at once,
  // so the last gap must be smaller than the maximum.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  pattern = 0x5A5A5A5A;
  ASSERT_EQ(appman(2753, 1, nullptr, 1, in), 0);
  ASSERT_EQ(appman(2753, 1, nullptr, 1, in), 0);
  kernel_watchdog_t w = watchdog();
  EXPECT_EQ(w.feeds, 3u);
  // One millisecond below the sleep, which leaves room for rounding when the gap is turned into
  // whole milliseconds.
  EXPECT_GE(w.maxGapMs, 29u);
  EXPECT_LT(w.lastGapMs, w.maxGapMs);
  EXPECT_EQ(w.lastPattern, 0x5A5A5A5Au);
  EXPECT_TRUE(w.supervising);
  EXPECT_EQ(w.expiries, 0u);
}

TEST_F(Kernel, WatchdogExpiresWhenFeedsStopAndReArmsOnTheNextFeed) {
  restart({{"WOX_WATCHDOG_TIMEOUT_MS", "20"}});
  uint32_t pattern = 1;
  kword_t in[1] = {(kword_t)&pattern};
  ASSERT_EQ(appman(2753, 1, nullptr, 1, in), 0);
  ASSERT_TRUE(waitFor([] { return watchdog().expiries == 1; }));
  // Three times the timeout. A watchdog that kept expiring during one silence would have counted
  // more than one by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(watchdog().expiries, 1u) << "one expiry per silence";
  EXPECT_FALSE(watchdog().supervising);
  // A feed starts supervision again, and the next silence brings the total to two.
  ASSERT_EQ(appman(2753, 1, nullptr, 1, in), 0);
  ASSERT_TRUE(waitFor([] { return watchdog().expiries == 2; }));
}

TEST_F(Kernel, WatchdogStarveExpiresAtOnce) {
  // Ten minutes, so an expiry within the wait can only come from the starve call, function 2, and
  // not from the timeout.
  restart({{"WOX_WATCHDOG_TIMEOUT_MS", "600000"}});
  uint32_t pattern = 0;
  kword_t in[1] = {(kword_t)&pattern};
  ASSERT_EQ(appman(2753, 1, nullptr, 1, in), 0);
  ASSERT_EQ(appman(2753, 2, nullptr, 1, in), 0);
  ASSERT_TRUE(waitFor([] { return watchdog().expiries == 1; }));
  EXPECT_EQ(watchdog().starves, 1u);
}

// Function 3 ends supervision for good: neither a later feed nor a starve brings it back, although
// the timeout of 10 ms passes several times over.
TEST_F(Kernel, WatchdogShutdownEndsSupervision) {
  restart({{"WOX_WATCHDOG_TIMEOUT_MS", "10"}});
  uint32_t pattern = 3;
  kword_t in[1] = {(kword_t)&pattern};
  ASSERT_EQ(appman(2753, 1, nullptr, 1, in), 0);
  ASSERT_EQ(appman(2753, 3, nullptr, 1, in), 0);
  uint64_t before = watchdog().expiries;  // 0 unless this host stalled between the calls
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(appman(2753, 1, nullptr, 1, in), 0);  // a late feed does not re-arm
  ASSERT_EQ(appman(2753, 2, nullptr, 1, in), 0);  // nor does a starve
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kernel_watchdog_t w = watchdog();
  EXPECT_TRUE(w.shutdown);
  EXPECT_FALSE(w.supervising);
  EXPECT_EQ(w.expiries, before);
  // Both feeds count, also the one after the shutdown. It is recorded without starting
  // supervision.
  EXPECT_EQ(w.feeds, 2u);
}

// Four tasks feed 500 times each, so a lost update would leave the total below 2000. The check
// call mixed in does not count as a feed.
TEST_F(Kernel, WatchdogCallsFromManyTasksAreAllCounted) {
  restart({{"WOX_WATCHDOG_TIMEOUT_MS", "600000"}});
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; t++) {
    tasks.emplace_back([t] {
      uint32_t pattern = (uint32_t)t;
      kword_t in[1] = {(kword_t)&pattern};
      for (int i = 0; i < 500; i++) {
        appman(2753, 1, nullptr, 1, in);
        if (i % 100 == 0) appman(2752, 0, nullptr, 0, nullptr);
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  kernel_watchdog_t w = watchdog();
  EXPECT_EQ(w.feeds, 2000u);
  EXPECT_EQ(w.expiries, 0u);
  // The tasks end in no fixed order, so the last pattern may be that of any task, 0 to 3.
  EXPECT_LT(w.lastPattern, 4u);
}

TEST(KernelDeath, WatchdogExpiryEndsTheProcessInExitMode) {
  // In this style the child starts the test program afresh instead of continuing from a fork of a
  // process that already has threads, whose locks could be left held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ktest::setupProcessScope();
  // The child feeds once and then goes silent. If the watchdog did not end the process, the child
  // would leave with status 0 after five seconds, which does not match the expected 99.
  EXPECT_EXIT(
      {
        restart({{"WOX_WATCHDOG_TIMEOUT_MS", "10"}, {"WOX_WATCHDOG_EXPIRY", "exit"}});
        uint32_t pattern = 0;
        kword_t in[1] = {(kword_t)&pattern};
        appman(2753, 1, nullptr, 1, in);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        exit(0);
      },
      ::testing::ExitedWithCode(99), "process watchdog expired.*status 99");
}

// The kernel.log writer formats its lines while other threads may change the
// environment (a test restarting the kernel with new settings does). Each round is a
// fresh process whose writer formats its first line while another thread keeps
// replacing the environment's array (clearenv frees it); a writer that read the
// environment there (gmtime_r reads TZ on its first use) read freed memory.
TEST(KernelDeath, LogWriterNeverReadsTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ktest::setupProcessScope();
  std::string path = std::string(rtosDeviceDir()) + "/kernel.log";
  // The children's lines carry this run's mark (a repeated run appends to the same file).
  static int runs;
  // The child runs this test body from its start as well. It must take over the parent's mark from
  // the environment, because a mark made from its own process id would not be found by the parent
  // later.
  if (!::testing::internal::InDeathTestChild()) {
    std::string mark = std::to_string(getpid()) + "." + std::to_string(++runs);
    setenv("WOX_TEST_LOG_MARK", mark.c_str(), 1);
  }
  // Copied into a string before the rounds begin, since the child's churn thread clears the
  // environment and the pointer from getenv would not outlast that.
  std::string mark = getenv("WOX_TEST_LOG_MARK");
  time_t before = time(nullptr);
  for (int round = 0; round < 12; round++) {
    EXPECT_EXIT(
        {
          rtosDeviceDir();  // the folder settled before the environment goes
          std::atomic<bool> done{false};
          std::thread churn([&done] {
            // Runs until the log line has been written and synced, so the environment keeps
            // changing for the whole time the writer formats.
            while (!done.load()) {
              clearenv();
              setenv("WOX_CHURN_A", "1", 1);
              setenv("WOX_CHURN_B", "2", 1);
            }
          });
          kernelLog("log writer run %s round %d", mark.c_str(), round);
          kernelLogSync();
          done = true;
          churn.join();
          exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  time_t after = time(nullptr);
  // Every round's line is in the file (or in the one it was renamed to at 1 MiB),
  // stamped in UTC as gmtime_r would stamp it.
  int rounds = 0;
  // Both files are searched because a rename between two rounds may split the lines over them. One
  // that does not exist is skipped.
  for (const std::string& name : {path + ".1", path}) {
    FILE* f = fopen(name.c_str(), "r");
    if (f == nullptr) continue;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
      // The text after the mark matters: without it, run 1 of a process would also match the lines
      // of run 10.
      if (strstr(line, ("log writer run " + mark + " round ").c_str()) == nullptr) continue;
      rounds++;
      struct tm tm {};
      if (strptime(line, "%Y-%m-%d %H:%M:%S", &tm) == nullptr) {
        ADD_FAILURE() << "no time stamp: " << line;
        continue;
      }
      // Reads the broken-down time as UTC. A conversion through the local zone would shift the
      // value and miss the range on hosts outside UTC.
      time_t at = timegm(&tm);
      EXPECT_GE(at, before) << line;
      EXPECT_LE(at, after) << line;
      EXPECT_NE(strstr(line, "] log writer run "), nullptr) << line;
    }
    fclose(f);
  }
  // A missing line would mean that a child ended before its line reached the file.
  EXPECT_EQ(rounds, 12);
  unsetenv("WOX_TEST_LOG_MARK");
}

// ------------------------------------------------------------ small services

TEST_F(Kernel, ForwardedEPKAndReportedSettingAreRecorded) {
  EXPECT_STREQ(kernelForwardedEPK(), "");
  EXPECT_EQ(kernelSyscall(0, (kword_t) "WOX_DATASET_V1.2", 0, 0, 0, 0, 0, 0, 2700), 0);
  EXPECT_STREQ(kernelForwardedEPK(), "WOX_DATASET_V1.2");
  // Noted in the kernel log of the device folder too (written behind the caller).
  std::string path = std::string(rtosDeviceDir()) + "/kernel.log";
  // Opens the file anew on each try, because the line is written by another thread and may appear
  // only after the call has returned.
  auto inFile = [&] {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    char line[256];
    bool found = false;
    while (fgets(line, sizeof(line), f) != nullptr)
      if (strstr(line, "EPK forwarded: WOX_DATASET_V1.2") != nullptr) found = true;
    fclose(f);
    return found;
  };
  EXPECT_TRUE(waitFor(inFile, 10000));
  errno = 0;
  // Both refusals, a null pointer and a text of 300 characters, must leave the text recorded
  // before in place.
  EXPECT_EQ(kernelSyscall(0, 0, 0, 0, 0, 0, 0, 0, 2700), -1);
  EXPECT_EQ(errno, EINVAL);
  std::string huge(300, 'e');
  EXPECT_EQ(kernelSyscall(0, (kword_t)huge.c_str(), 0, 0, 0, 0, 0, 0, 2700), -1);
  EXPECT_STREQ(kernelForwardedEPK(), "WOX_DATASET_V1.2");

  uint32_t setting = 0, value = 0;
  // Returns 0 while no setting has been reported, and 1 with both output words filled afterwards.
  EXPECT_EQ(kernelReportedSetting(&setting, &value), 0);
  EXPECT_EQ(kernelSyscall(0, 7, 1234, 0, 0, 0, 0, 0, 2704), 0);
  EXPECT_EQ(kernelReportedSetting(&setting, &value), 1);
  EXPECT_EQ(setting, 7u);
  EXPECT_EQ(value, 1234u);
}

// The drive name is the first argument word and must include its colon: cfg: is present while cfg
// is unknown. An unknown or empty name is answered with 0, and only a null pointer is an error.
TEST_F(Kernel, DriveAvailability) {
  struct Case {
    const char* drive;
    long result;
  } defaults[] = {{"cfg:", 1}, {"c:", 1}, {"meas:", 1}, {"meas2:", 0}, {"usb_meas:", 0},
                  {"cfg", 0},  {"x:", 0}, {"", 0}};
  for (const Case& c : defaults)
    EXPECT_EQ(kernelSyscall((kword_t)c.drive, 1, 0, 0, 0, 0, 0, 0, 2694), c.result) << c.drive;
  errno = 0;
  EXPECT_EQ(kernelSyscall(0, 1, 0, 0, 0, 0, 0, 0, 2694), -1);
  EXPECT_EQ(errno, EINVAL);
  // Turns both defaults round, so the answers below must come from the settings and not from a
  // fixed list.
  restart({{"WOX_DRIVE_MEAS2_PRESENT", "1"}, {"WOX_DRIVE_CFG_PRESENT", "0"}});
  uint32_t state = 0x10000;
  EXPECT_EQ(kernelSyscall((kword_t) "meas2:", 3, (kword_t)&state, 0, 0, 0, 0, 0, 2694), 1);
  EXPECT_EQ(kernelSyscall((kword_t) "cfg:", 1, 0, 0, 0, 0, 0, 0, 2694), 0);
  EXPECT_EQ(state, 0x10000u) << "the state word is the caller's";
}

TEST_F(Kernel, NetworkCommandsAreRecordedNeverRun) {
  EXPECT_EQ(kernelSyscall((kword_t) "gem0 inet add 10.0.5.48 netmask 255.255.255.0", 0, 0, 0, 0, 0, 0, 0, 2705), 0);
  EXPECT_EQ(kernelSyscall((kword_t) "add default 10.0.5.1", 0, 0, 0, 0, 0, 0, 0, 2706), 0);
  // Shell syntax is only text here.
  EXPECT_EQ(kernelSyscall((kword_t) "add default 1.2.3.4; touch /tmp/x", 0, 0, 0, 0, 0, 0, 0, 2706), 0);
  // The commands of calls 2705 and 2706 share one list in order of arrival, and
  // kernelNetCommandCall tells which call each came from.
  ASSERT_EQ(kernelNetCommandCount(), 3);
  EXPECT_STREQ(kernelNetCommand(0), "gem0 inet add 10.0.5.48 netmask 255.255.255.0");
  EXPECT_EQ(kernelNetCommandCall(0), 2705);
  EXPECT_STREQ(kernelNetCommand(1), "add default 10.0.5.1");
  EXPECT_EQ(kernelNetCommandCall(1), 2706);
  EXPECT_EQ(kernelNetCommand(3), nullptr);
  // Refused: no text, control characters, a text without terminator in 256 bytes.
  std::string huge(400, 'a');
  // Each must fail without adding to the list, which is checked by the count after the loop.
  const char* bad[] = {nullptr, "", "add default\n1.2.3.4", huge.c_str()};
  for (const char* t : bad) {
    errno = 0;
    EXPECT_EQ(kernelSyscall((kword_t)t, 0, 0, 0, 0, 0, 0, 0, 2705), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(kernelNetCommandCount(), 3);
  // Only the last 64 are kept, oldest first.
  for (int i = 0; i < 70; i++) {
    std::string t = "add default 10.0.0." + std::to_string(i);
    kernelSyscall((kword_t)t.c_str(), 0, 0, 0, 0, 0, 0, 0, 2706);
  }
  EXPECT_EQ(kernelNetCommandCount(), 73);
  EXPECT_STREQ(kernelNetCommand(0), "add default 10.0.0.6");
  EXPECT_STREQ(kernelNetCommand(63), "add default 10.0.0.69");
}

TEST_F(Kernel, InterruptIsPostedIntoTheConnectedNamedQueue) {
  // The process id keeps two test runs on one host from sharing a queue.
  std::string name = "/IsrQ_KernelTest_" + std::to_string(getpid());
  MSG_Q_ID q = msgQOpen(name.c_str(), 8, 4, OM_CREATE, 0600, nullptr);
  ASSERT_NE(q, MSG_Q_ID_NULL);
  EXPECT_EQ(kernelPostInterrupt(63, 1), -1) << "nothing connected yet";
  // Connects interrupt 63 to the queue by name. The name goes in the second argument word and the
  // interrupt number in the third.
  EXPECT_EQ(kernelSyscall(0, (kword_t)name.c_str(), 63, 0x11, 0x22, 0x33, 0x44, 0, 2695), 0);
  EXPECT_STREQ(kernelInterruptQueue(63), name.c_str());
  EXPECT_EQ(kernelPostInterrupt(63, 0xCAFE0001u), 0);
  EXPECT_EQ(kernelPostInterrupt(63, 0xCAFE0002u), 0);
  uint32_t word = 0;
  // No waiting is needed, since a post that returned 0 has already put its word in the queue. The
  // result is the message length, 4 bytes.
  ASSERT_EQ(msgQReceive(q, (char*)&word, sizeof(word), NO_WAIT), 4);
  EXPECT_EQ(word, 0xCAFE0001u);
  ASSERT_EQ(msgQReceive(q, (char*)&word, sizeof(word), NO_WAIT), 4);
  EXPECT_EQ(word, 0xCAFE0002u);
  // Refused connections.
  EXPECT_EQ(kernelSyscall(0, 0, 63, 0, 0, 0, 0, 0, 2695), -1);
  EXPECT_EQ(kernelSyscall(0, (kword_t)name.c_str(), -1, 0, 0, 0, 0, 0, 2695), -1);
  EXPECT_EQ(kernelSyscall(0, (kword_t)name.c_str(), 100000, 0, 0, 0, 0, 0, 2695), -1);
  // A queue that does not exist: the post fails, nothing is created.
  std::string missing = name + "_missing";
  // The connection is accepted although no such queue exists; the failure appears only when an
  // interrupt is posted.
  EXPECT_EQ(kernelSyscall(0, (kword_t)missing.c_str(), 64, 0, 0, 0, 0, 0, 2695), 0);
  EXPECT_EQ(kernelPostInterrupt(64, 1), -1);
  msgQClose(q);
  msgQUnlink(name.c_str());
}

// ------------------------------------------------------------ real-time clock

static long rtcWrite(const kernel_timedate_t* d, uint32_t* out) {
  // The date is passed by address as the single input word. The clock group has its own interface
  // word, so the helper's default one must be replaced.
  kword_t in[1] = {(kword_t)d};
  return appman(3905, 0, out, 1, in, KERNEL_IFW_RTC);
}

TEST_F(Kernel, RtcWriteSetsTheProcessCalendarButNotTheHostClock) {
  time_t hostBefore = time(nullptr);
  kernel_timedate_t d = {2031, 2, 28, 13, 45, 30, 250};
  uint32_t out = 0;
  ASSERT_EQ(rtcWrite(&d, &out), 0);
  EXPECT_EQ(out, 1u);
  // 2031-02-28 13:45:30 UTC
  const time_t expected = 1930052730;
  // The calendar keeps running after it is set, so up to two seconds of difference are allowed.
  EXPECT_LE(llabs((long long)(rtosTime() - expected)), 2);
  EXPECT_LE(llabs((long long)(time(nullptr) - hostBefore)), 5) << "host clock moved";
  kernel_timedate_t last;
  EXPECT_EQ(kernelRtcLast(&last), 1);
  EXPECT_EQ(memcmp(&last, &d, sizeof(d)), 0);
}

TEST_F(Kernel, RtcRefusesDatesTheChipCannotHold) {
  // Each date has one field just out of range. The years accepted lie between 1970 and 2099, and
  // 2030 is no leap year, so 29 February is refused there but accepted for 2032 below.
  const kernel_timedate_t bad[] = {
      {1969, 12, 31, 23, 59, 59, 0}, {2100, 1, 1, 0, 0, 0, 0}, {2030, 0, 1, 0, 0, 0, 0},
      {2030, 13, 1, 0, 0, 0, 0},     {2030, 4, 31, 0, 0, 0, 0}, {2030, 2, 29, 0, 0, 0, 0},
      {2030, 1, 0, 0, 0, 0, 0},      {2030, 1, 1, 24, 0, 0, 0}, {2030, 1, 1, 0, 60, 0, 0},
      {2030, 1, 1, 0, 0, 60, 0},     {2030, 1, 1, 0, 0, 0, 1000},
  };
  for (const kernel_timedate_t& d : bad) {
    uint32_t out = 0;
    errno = 0;
    EXPECT_EQ(rtcWrite(&d, &out), -1) << d.year << "-" << d.month << "-" << d.day;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(out, 0u);
  }
  // None of the refused dates may have been kept as the last one written. A null destination is
  // accepted here, so the return value alone can be asked for.
  EXPECT_EQ(kernelRtcLast(nullptr), 0);
  kernel_timedate_t leapDay = {2032, 2, 29, 0, 0, 0, 0};
  EXPECT_EQ(rtcWrite(&leapDay, nullptr), 0);
  EXPECT_EQ(appman(3905, 0, nullptr, 0, nullptr, KERNEL_IFW_RTC), -1) << "no input";
}

// ------------------------------------------------------------ manual tick

TEST_F(Kernel, ManualTickHandsOverExactlyTheTicksGiven) {
  // Without manual mode the tick counts below would not depend on this test alone, so there is no
  // point in going on.
  ASSERT_TRUE(kernelTickManual());
  // Opened the way the raster dispatcher opens it.
  SEM_ID tick = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, 0, nullptr);
  ASSERT_NE(tick, SEM_ID_NULL);
  EXPECT_EQ(semTake(tick, NO_WAIT), ERROR) << "nothing before the first give";
  // Five ticks at once on a binary semaphore: none is lost, they come one by one.
  kernelTickGive(5);
  // A binary semaphore holds at most one give, so the remaining ticks are handed over as earlier
  // ones are taken. That is why each take may have to wait.
  for (int i = 0; i < 5; i++) ASSERT_EQ(semTake(tick, 2000), OK) << i;
  // Polled, because the pending count may reach zero slightly after the last take returns.
  EXPECT_TRUE(waitFor([] { return kernelTickPending() == 0; }));
  EXPECT_EQ(kernelTickCount(), 5u);
  EXPECT_EQ(semTake(tick, NO_WAIT), ERROR);
  EXPECT_EQ(semTake(tick, 20), ERROR) << "no sixth tick";
  kernelTickGive(1);
  EXPECT_EQ(semTake(tick, NO_WAIT), OK) << "a single tick is given at once";
  EXPECT_EQ(kernelTickCount(), 6u);
  semClose(tick);
}

TEST_F(Kernel, ARestartDoesNotReplayStaleTicks) {
  // Three ticks are given and none is taken, so the restart happens with ticks still outstanding.
  // Afterwards the semaphore, the count and the pending number must all be back at their start.
  kernelTickGive(3);
  kernelResetForTest();
  kernelInit();
  SEM_ID tick = semOpen(KERNEL_TICK_NAME, SEM_TYPE_BINARY, SEM_EMPTY, SEM_Q_PRIORITY, 0, nullptr);
  ASSERT_NE(tick, SEM_ID_NULL);
  EXPECT_EQ(semTake(tick, 20), ERROR);
  EXPECT_EQ(kernelTickCount(), 0u);
  EXPECT_EQ(kernelTickPending(), 0u);
  semClose(tick);
}

TEST_F(Kernel, SyslogFileNameComesFromItsSettingAndFailsWhileItIsEmpty) {
  char buf[80] = "old";
  errno = 0;
  // The buffer is the first argument word and its size the second.
  EXPECT_EQ(kernelSyscall((kword_t)buf, sizeof buf, 0, 0, 0, 0, 0, 0, 2703), -1);
  EXPECT_EQ(errno, ENOENT);
  restart({{"WOX_KERNEL_SYSLOG_FILE", "c:/syslog/sys0007.log"}});
  EXPECT_EQ(kernelSyscall((kword_t)buf, sizeof buf, 0, 0, 0, 0, 0, 0, 2703), 0);
  EXPECT_STREQ(buf, "c:/syslog/sys0007.log");
  char small[8] = "keep";
  errno = 0;
  // The name has 21 characters and needs 22 bytes with its terminator, so 8 are too few. The call
  // refuses instead of cutting the name short.
  EXPECT_EQ(kernelSyscall((kword_t)small, sizeof small, 0, 0, 0, 0, 0, 0, 2703), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_STREQ(small, "keep") << "nothing written into a buffer too small";
  EXPECT_EQ(kernelSyscall(0, sizeof buf, 0, 0, 0, 0, 0, 0, 2703), -1);
  EXPECT_EQ(kernelSyscall((kword_t)buf, 0, 0, 0, 0, 0, 0, 0, 2703), -1);
  // The variable is removed and the settings are read again, so that the name does not carry over
  // into later tests.
  unsetenv("WOX_KERNEL_SYSLOG_FILE");
  rtosSettingsReload();
}
