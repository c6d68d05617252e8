// The system log end to end: records are read back from the real named queue
// "/syslogq", in a namespace of this test process so parallel runs never meet.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace {

// Stays empty until makeDeviceDir has run; TearDown removes a folder only when there is a name
// here.
std::string g_deviceDir;

// Runs before main, before anything touches a named object.
const bool g_envReady = [] {
  woxJoinNamespace("syslogit");
  return true;
}();

// The device folder is made when the tests start, not when the test list is read.
void makeDeviceDir() {
  if (g_deviceDir.empty()) g_deviceDir = woxMakeDeviceDir("syslog");
}

// A second handle on the named queue, apart from the one syslogx sends through. drain reads from
// it, and the full-queue test also fills the queue through it.
MSG_Q_ID g_reader;

class LogEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(g_envReady);
    makeDeviceDir();
    taskRegisterSelf("tSyslogTest", 100);
    // The order matters: syslog_init takes over the handle that syslog_queue_init has set and
    // returns 8 when there is none. The task is registered before both, because the tests expect
    // its name in the tags.
    syslog_queue_init();
    ASSERT_EQ(syslog_init(), 0);
    // Opened without OM_CREATE, so this succeeds only if the queue already exists under that name.
    g_reader = msgQOpen(SYSLOG_QUEUE_NAME, SYSLOG_QUEUE_MSGS, sizeof(SyslogMsg_t), MSG_Q_FIFO, 0, nullptr);
    ASSERT_NE(g_reader, MSG_Q_ID_NULL);
  }
  void TearDown() override {
    msgQClose(g_reader);
    msgQUnlink(SYSLOG_QUEUE_NAME);
    if (!g_deviceDir.empty()) std::filesystem::remove_all(g_deviceDir);
  }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest owns
// the object and deletes it.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnv);

// One received record with the byte count of the receive. tag and text stop at the end of their
// field, so an unterminated field is not read past its bounds.
struct Record {
  ssize_t len;
  SyslogMsg_t msg;
  std::string tag() const { return std::string(msg.tag, strnlen(msg.tag, sizeof(msg.tag))); }
  std::string text() const { return std::string(msg.text, strnlen(msg.text, sizeof(msg.text))); }
};

std::vector<Record> drain() {
  std::vector<Record> out;
  for (;;) {
    Record r;
    // The pattern marks the bytes that the receive did not write; RecordLayoutAndLength uses it to
    // prove that nothing follows the text's terminator.
    memset(&r.msg, 0xA5, sizeof(r.msg));
    r.len = msgQReceive(g_reader, reinterpret_cast<char*>(&r.msg), sizeof(r.msg), NO_WAIT);
    // NO_WAIT turns an empty queue into ERROR, which is the normal way out of the loop.
    if (r.len == ERROR) break;
    out.push_back(r);
  }
  return out;
}

// A tag "<ms> <rest>": true when it has that shape; *ms gets the number.
bool msTag(const std::string& tag, const std::string& rest, unsigned long* ms) {
  // The first character that is no digit must be the first space. For "123 tPing" both positions
  // are 3. A space at position 0 is refused first, since stoul throws on an empty string.
  size_t sp = tag.find(' ');
  if (sp == 0 || sp == std::string::npos || tag.find_first_not_of("0123456789") != sp) return false;
  *ms = std::stoul(tag.substr(0, sp));
  return tag.compare(sp + 1, std::string::npos, rest) == 0;
}

std::vector<std::string> texts(const std::vector<Record>& rs) {
  std::vector<std::string> t;
  for (const Record& r : rs) t.push_back(r.text());
  return t;
}

// Every test starts on an empty queue with no repeat pending: a unique line ends any
// run of repeats of the test before, then everything is drained.
class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts over all tests of the process, so no two boundary lines are equal; an equal one could
    // be folded and would not end the run.
    static int n;
    syslogx(SYSLOG_LOCAL2 | SYSLOG_DEBUG, "-- test boundary %d --", ++n);
    drain();
  }
};

TEST_F(SyslogTest, RecordLayoutAndLength) {
  // The three long texts use different letters on purpose. 200 and 250 characters are both cut to
  // 199, so with one letter they would be equal, the second would be folded and drain would find
  // no record.
  const std::string t250(250, 'x');
  const std::string t199(199, 'y');
  const std::string t200(200, 'z');
  struct Case {
    std::string text;
    ssize_t len;
    std::string sent;
  } cases[] = {
      {"hello 42", 64 + 8 + 1, "hello 42"},
      {"", 65, ""},
      {t199, 264, t199},
      {t200, 264, t200.substr(0, 199)},
      {t250, 264, t250.substr(0, 199)},
  };
  // The expected lengths are 64 header bytes (4 + 4 + 40 + 16), the text and its terminator:
  // "hello 42" gives 64 + 8 + 1 = 73, and a text of 199 characters gives the full 264.
  for (const Case& c : cases) {
    uint32_t before = (uint32_t)rtosTime();
    syslogx(SYSLOG_LOCAL3 | SYSLOG_WARNING, "%s", c.text.c_str());
    uint32_t after = (uint32_t)rtosTime();
    std::vector<Record> rs = drain();
    ASSERT_EQ(rs.size(), 1u) << c.text.size();
    const Record& r = rs[0];
    EXPECT_EQ(r.len, c.len) << c.text.size();
    EXPECT_EQ(r.msg.prio, (uint32_t)(19 * 8 + 4));
    EXPECT_GE(r.msg.time, before);
    EXPECT_LE(r.msg.time, after);
    EXPECT_STREQ(r.msg.devname, "NUVIK_WOX");
    EXPECT_EQ(r.text(), c.sent);
    unsigned long ms = 0;
    ASSERT_TRUE(msTag(r.tag(), "tSyslogTest", &ms)) << r.tag();
    // The number is the time in milliseconds modulo 100000, so it starts again at 0 after 99999
    // and can't be used to order records.
    EXPECT_LT(ms, 100000u);
    // Nothing behind the text's terminator is sent.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&r.msg)[r.len - 1], 0);
    // A record of the full 264 bytes has no byte behind it to look at.
    if (r.len < (ssize_t)sizeof(SyslogMsg_t)) {
      EXPECT_EQ(reinterpret_cast<const unsigned char*>(&r.msg)[r.len], 0xA5);
    }
  }
}

TEST_F(SyslogTest, GetMsgLenTerminatesAFullText) {
  SyslogMsg_t msg;
  // Leaves no terminator anywhere in the text. The length function then writes one at index 199
  // and counts 64 + 199 + 1 = 264, so it changes the record it measures.
  memset(&msg, 'q', sizeof(msg));
  EXPECT_EQ(syslogx_getMsgLen(&msg), 264u);
  EXPECT_EQ(msg.text[199], '\0');
  msg.text[0] = '\0';
  EXPECT_EQ(syslogx_getMsgLen(&msg), 65u);
}

int longNameTask(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                 _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "from a long name");
  return 0;
}

TEST_F(SyslogTest, TagIsCutTo32Characters) {
  // The name has 34 characters, so with the number and the space in front it can't fit into 32.
  TASK_ID t = taskSpawn("tAVeryLongTaskNameThatGoesOnAndOnX", 100, 0, 65536, longNameTask);
  ASSERT_NE(t, TASK_ID_NULL);
  // The task has to be finished before drain, or its record might not be in the queue yet.
  ASSERT_EQ(taskWait(t, WAIT_FOREVER), OK);
  std::vector<Record> rs = drain();
  ASSERT_EQ(rs.size(), 1u);
  std::string tag = rs[0].tag();
  EXPECT_EQ(tag.size(), 32u) << tag;
  unsigned long ms = 0;
  EXPECT_TRUE(msTag(tag, tag.substr(tag.find(' ') + 1), &ms)) << tag;
  // The space and the digits before it take sp + 1 of the 32 characters, which leaves 31 - sp for
  // the name. With five digits that is 26: "tAVeryLongTaskNameThatGoes".
  EXPECT_EQ(tag.substr(tag.find(' ') + 1), std::string("tAVeryLongTaskNameThatGoesOnAndOnX").substr(0, 31 - tag.find(' ')));
}

TEST_F(SyslogTest, RepeatsAreFoldedIntoASummary) {
  // The first call is sent, the next two only raise the repeat counter to 2. "different" then
  // sends the summary with 2 + 1 = 3 ahead of itself.
  for (int i = 0; i < 3; i++) syslogx(SYSLOG_LOCAL2 | SYSLOG_ERR, "same %d", 7);
  syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "different");
  std::vector<Record> rs = drain();
  ASSERT_EQ(texts(rs), (std::vector<std::string>{"same 7", "Last message repeated 3 times.", "different"}));
  const Record& sum = rs[1];
  EXPECT_EQ(sum.tag(), "[tSyslogTest]");
  // The summary has the priority of the folded message, not that of the INFO message which ended
  // the run.
  EXPECT_EQ(sum.msg.prio, (uint32_t)(SYSLOG_LOCAL2 | SYSLOG_ERR));
  EXPECT_STREQ(sum.msg.devname, "NUVIK_WOX");
  EXPECT_EQ(sum.len, (ssize_t)(64 + strlen("Last message repeated 3 times.") + 1));
}

TEST_F(SyslogTest, HundredRepeatsSendSummaryAndMessageAgain) {
  // Call 1 is sent and calls 2 to 99 are folded, which brings the counter to 98. Call 100 makes it
  // 99, which is no longer below the limit, so the summary (99 + 1) and the message go out and the
  // counter returns to 0.
  for (int i = 0; i < 100; i++) syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "again");
  syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "end");
  EXPECT_EQ(texts(drain()), (std::vector<std::string>{"again", "Last message repeated 100 times.", "again", "end"}));
  // The counter starts again after the full message.
  for (int i = 0; i < 4; i++) syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "end");
  // The "end" sent before the last drain is the first of this run. Four more bring the counter to
  // 4, so the summary says 5 although no "end" is read here.
  syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "after");
  EXPECT_EQ(texts(drain()), (std::vector<std::string>{"Last message repeated 5 times.", "after"}));
}

// A task that logs "ping" each time it is given its semaphore.
SEM_ID g_go, g_done;
int pingTask(_Vx_usr_arg_t rounds, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
             _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  for (int i = 0; i < (int)rounds; i++) {
    semTake(g_go, WAIT_FOREVER);
    syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "ping");
    // Given only after syslogx has returned, so this record is in the queue before the test task
    // logs its next one.
    semGive(g_done);
  }
  return 0;
}

TEST_F(SyslogTest, SameTextFromAlternatingTasksIsNotFolded) {
  g_go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  g_done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  // The 3 rounds must match the loop below: with fewer gives the task would stay in semTake and
  // taskWait would not return.
  TASK_ID t = taskSpawn("tPing", 100, 0, 65536, pingTask, 3);
  ASSERT_NE(t, TASK_ID_NULL);
  for (int i = 0; i < 3; i++) {
    syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "ping");
    semGive(g_go);
    // A limited wait, so a stuck task fails the test instead of hanging it.
    ASSERT_EQ(semTake(g_done, 5000), OK);
  }
  ASSERT_EQ(taskWait(t, WAIT_FOREVER), OK);
  std::vector<Record> rs = drain();
  ASSERT_EQ(rs.size(), 6u);
  for (size_t i = 0; i < rs.size(); i++) {
    EXPECT_EQ(rs[i].text(), "ping");
    // Strict turns put the test task at even places and tPing at odd ones. Each message finds the
    // other task as the last sender, so the equal text is not folded.
    EXPECT_NE(rs[i].tag().find(i % 2 == 0 ? "tSyslogTest" : "tPing"), std::string::npos) << rs[i].tag();
  }
  semDelete(g_go);
  semDelete(g_done);
}

// The macro keeps its static counter where it is expanded, so calls have to go through this one
// function to count as one site. The counter is not reset for the life of the process.
void floodSite(int i) { SYSLOGX_FLOOD(SYSLOG_LOCAL2 | SYSLOG_WARNING, "chatty %d", i); }

TEST_F(SyslogTest, FloodCounterStopsASiteAfter13Messages) {
  for (int i = 0; i < 20; i++) floodSite(i);
  std::vector<Record> rs = drain();
  // Calls 0 to 12 are logged, call 13 sends the warning and moves the counter to 14, and calls 14
  // to 19 do nothing: 13 + 1 records.
  ASSERT_EQ(rs.size(), 14u);
  for (int i = 0; i < 13; i++) EXPECT_EQ(rs[i].text(), "chatty " + std::to_string(i));
  const std::string& w = rs[13].text();
  const std::string head = "Flooding suspicion! Syslogx message 0x", tail = " will be suppressed in future";
  // The counter's address is cut to its low 32 bits and padded with zeros, so it has eight digits
  // on 64-bit systems too.
  ASSERT_EQ(w.size(), head.size() + 8 + tail.size()) << w;
  EXPECT_EQ(w.substr(0, head.size()), head);
  EXPECT_EQ(w.substr(head.size(), 8).find_first_not_of("0123456789abcdef"), std::string::npos) << w;
  EXPECT_EQ(w.substr(head.size() + 8), tail);
  EXPECT_EQ(rs[13].msg.prio & 7u, (uint32_t)SYSLOG_ERR);
  for (int i = 0; i < 5; i++) floodSite(100 + i);
  EXPECT_TRUE(drain().empty());
}

TEST_F(SyslogTest, FloodWarningNamesTheSite) {
  uint8_t counter = 13;
  syslogss_floodwarn(&counter);
  std::vector<Record> rs = drain();
  ASSERT_EQ(rs.size(), 1u);
  char want[128];
  snprintf(want, sizeof(want), "Flooding suspicion! Syslogx message 0x%08x will be suppressed in future",
           (unsigned)(uint32_t)(uintptr_t)&counter);
  EXPECT_EQ(rs[0].text(), want);
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

TEST_F(SyslogTest, FullQueueNeverBlocksAndReportsOncePerSeries) {
  // Fill the queue from the reader's side.
  SyslogMsg_t filler;
  memset(&filler, 0, sizeof(filler));
  int filled = 0;
  while (msgQSend(g_reader, reinterpret_cast<char*>(&filler), 65, NO_WAIT, MSG_PRI_NORMAL) == OK) filled++;
  // Holds only because SetUp has emptied the queue. Each filler has 65 bytes, the header and the
  // terminator of an empty text.
  ASSERT_EQ(filled, SYSLOG_QUEUE_MSGS);

  // The error text that follows is left out, so its wording does not matter. rtp#0 expects a
  // process index of 0.
  const std::string line = "syslogx_handleMsgQSendRet: msgQSend SyslogMsgQ rtp#0 full ERRNO: ";
  testing::internal::CaptureStdout();
  uint64_t t0 = rtosMonotonicNs();
  // The changing number keeps the texts different, so each call tries to send. The first failure
  // sets the full flag and prints; the other 49 find it set and stay silent.
  for (int i = 0; i < 50; i++) syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "lost %d", i);
  uint64_t took = rtosMonotonicNs() - t0;
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(out, line), 1u) << out;
  // Not a timing goal, only proof that no send waited for room (a waiting send would
  // take at least a tick each).
  EXPECT_LT(took, 1000000000u);

  // One free slot: the next record goes out and ends the series; a new series is
  // reported again.
  char buf[sizeof(SyslogMsg_t)];
  ASSERT_NE(msgQReceive(g_reader, buf, sizeof(buf), NO_WAIT), ERROR);
  testing::internal::CaptureStdout();
  // This send succeeds, which clears the full flag, and it takes the only free slot. So the first
  // "lost again" fails and prints a new line.
  syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "fits");
  for (int i = 0; i < 10; i++) syslogx(SYSLOG_LOCAL2 | SYSLOG_INFO, "lost again %d", i);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(countOf(out, line), 1u) << out;

  std::vector<Record> rs = drain();
  // One filler was taken and "fits" added: 1023 + 1 records, with "fits" last as the newest.
  ASSERT_EQ(rs.size(), (size_t)SYSLOG_QUEUE_MSGS);
  EXPECT_EQ(rs.back().text(), "fits");
}

TEST_F(SyslogTest, CallsAreCountedPerSeverityAlsoWhenFolded) {
  uint16_t before[8];
  // The counters run on through the whole process, so only differences count. The cast back to 16
  // bits keeps them right over a wrap: from 65534 to 3 is 5.
  memcpy(before, gSyslogMsgCtr, sizeof(before));
  // One of the five is sent and four are folded, but the count is taken before folding, so it
  // rises by 5.
  for (int i = 0; i < 5; i++) syslogx(SYSLOG_LOCAL3 | SYSLOG_NOTICE, "counted");
  syslogx(0 | SYSLOG_CRIT, "crit");
  EXPECT_EQ((uint16_t)(gSyslogMsgCtr[SYSLOG_NOTICE] - before[SYSLOG_NOTICE]), 5);
  EXPECT_EQ((uint16_t)(gSyslogMsgCtr[SYSLOG_CRIT] - before[SYSLOG_CRIT]), 1);
  EXPECT_EQ(texts(drain()), (std::vector<std::string>{"counted", "Last message repeated 5 times.", "crit"}));
}

// Needs no fixture of its own, as LogEnv has set up the queues; before syslog_queue_init both
// getters return the null handle.
TEST(SyslogQueues, HandlesAfterInit) {
  EXPECT_NE(syslog_getQueue(), MSG_Q_ID_NULL);
  EXPECT_NE(syslog_getFlashQueue(), MSG_Q_ID_NULL);
  EXPECT_NE(syslog_getQueue(), syslog_getFlashQueue());
}

TEST(SyslogTaskName, NameOfTheCallingTaskBounded) {
  char buf[40];
  get_task_name(buf, sizeof(buf));
  EXPECT_STREQ(buf, "tSyslogTest");
  char small[5];
  get_task_name(small, sizeof(small));
  // Five bytes hold four characters and the terminator; a name that is too long is cut, not
  // refused.
  EXPECT_STREQ(small, "tSys");
}

}  // namespace
