// greio over real POSIX message queues: message layout, checks on received
// messages, opening modes and names, the depth the system allows, and messages
// from another process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstdlib>
#include <cstring>

#include "gui/engine/greio.h"
#include "gui/engine/tests/test_support.h"
#include "platform/testsupport/wox_proc.h"

using wox_test::LevelGuard;
using wox_test::LogCapture;
using wox_test::wait_until;

namespace {

// The process id keeps programs that run at the same time from sharing a queue; the result uses
// just letters, digits and dashes, which gre_io_valid_name accepts.
std::string channel(const char* what) { return std::string("wox-test-") + what + "-" + std::to_string(getpid()); }

// Small queues keep the tests within the per-user message-queue budget when many
// test programs run at once.
struct SmallQueues {
  // The options apply to the whole process and are read when a queue is made, so the object must
  // exist before gre_io_open. The fields are depth, message size and permissions.
  explicit SmallQueues(int size = 512) {
    gre_io_options_t o{8, size, 0600};
    gre_io_set_options(&o);
  }
  // A null argument goes back to the process defaults, so a later test does not inherit the small
  // sizes.
  ~SmallQueues() { gre_io_set_options(nullptr); }
};

// The header is 12 bytes: a 32-bit total, then 16-bit lengths of name, target and format, each
// counting its terminating zero. The strings follow, then the data. For "app_init" they take 9 + 1
// + 1 = 11 bytes and end at 23, yet the total is 28, because padding comes before the data.
TEST(GreioMessage, LayoutAndSizes) {
  gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, "app_init", nullptr, nullptr, 0);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(28, b->used);
  char *t, *n, *f;
  void* d;
  // The result is the number of data bytes, so 0 is a valid message without data. Null target and
  // format arguments come back as empty strings, not as null pointers.
  EXPECT_EQ(0, gre_io_unserialize(b, &t, &n, &f, &d));
  EXPECT_STREQ("app_init", n);
  EXPECT_STREQ("", t);
  EXPECT_STREQ("", f);
  EXPECT_EQ(nullptr, d);

  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  b = gre_io_serialize(b, nullptr, "tick", "4u1 x", data, 8);  // reuses and keeps the buffer
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(36, b->used);
  uint32_t total;
  uint16_t lens[3];
  memcpy(&total, b->data, 4);
  memcpy(lens, b->data + 4, 6);
  EXPECT_EQ(36u, total);
  EXPECT_EQ(5, lens[0]);
  EXPECT_EQ(1, lens[1]);
  EXPECT_EQ(6, lens[2]);
  // The strings of this message take 5 + 1 + 6 = 12 bytes and end at 24; the data still begins at
  // 28, and 28 + 8 gives the total of 36.
  EXPECT_EQ(0, memcmp(b->data + 28, data, 8));
  EXPECT_EQ(8, gre_io_unserialize(b, &t, &n, &f, &d));
  // The data pointer points into the buffer, so it is valid only as long as the buffer is neither
  // freed nor reused.
  EXPECT_EQ(b->data + 28, (char*)d);
  EXPECT_STREQ("4u1 x", f);
  // A null buffer also gives 0, like a message without data; the null name is what tells the two
  // apart.
  EXPECT_EQ(0, gre_io_unserialize(nullptr, &t, &n, &f, &d));
  EXPECT_EQ(nullptr, n);
  gre_io_free_buffer(b);
}

// Each case spoils one property of a valid message and expects -1 and a null name. Offsets 4, 6
// and 8 hold the lengths of name, target and format; the strings start at 12, so 12 + 4 is the
// zero that ends "name" and 12 + 5 + 4 + 3 the one that ends "1s0".
TEST(GreioMessage, MalformedMessagesAreRefused) {
  LevelGuard lg(1);
  LogCapture cap;
  gre_io_buffer_t* good = gre_io_serialize(nullptr, "tgt", "name", "1s0", "abc", 4);
  ASSERT_NE(nullptr, good);
  std::vector<char> base(good->data, good->data + good->used);
  auto put16 = [](std::vector<char>& v, int off, uint16_t x) { memcpy(v.data() + off, &x, 2); };
  auto put32 = [](std::vector<char>& v, int off, uint32_t x) { memcpy(v.data() + off, &x, 4); };
  struct Case {
    const char* what;
    std::function<void(std::vector<char>&)> mangle;
  } cases[] = {
      {"short", [](std::vector<char>& v) { v.resize(11); }},
      {"total too big", [&](std::vector<char>& v) { put32(v, 0, (uint32_t)v.size() + 1); }},
      {"total too small", [&](std::vector<char>& v) { put32(v, 0, 12); }},
      {"zero name length", [&](std::vector<char>& v) { put16(v, 4, 0); }},
      {"zero target length", [&](std::vector<char>& v) { put16(v, 6, 0); }},
      {"strings past the end", [&](std::vector<char>& v) { put16(v, 8, 0xFFFF); }},
      {"unterminated name", [](std::vector<char>& v) { v[12 + 4] = 'x'; }},
      {"unterminated format", [](std::vector<char>& v) { v[12 + 5 + 4 + 3] = 'x'; }},
  };
  for (auto& c : cases) {
    // A fresh copy for each case, since the changes would otherwise add up and a case could be
    // refused for the reason of an earlier one.
    std::vector<char> v = base;
    c.mangle(v);
    // The vector owns these bytes, so this buffer must not go to gre_io_free_buffer.
    gre_io_buffer_t b{v.data(), (int)v.size(), (int)v.size()};
    char *t, *n, *f;
    void* d;
    EXPECT_EQ(-1, gre_io_unserialize(&b, &t, &n, &f, &d)) << c.what;
    EXPECT_EQ(nullptr, n) << c.what;
  }
  // Every refusal logs one line, so the count equals the number of cases.
  EXPECT_EQ((int)(sizeof cases / sizeof cases[0]), cap.count("greio: message dropped"));
  gre_io_free_buffer(good);
}

// Sets an environment variable (null: unsets it) for the life of the object.
struct EnvGuard {
  // The old value is copied before setenv runs, because the pointer that getenv returned may not
  // survive the change. Within the constructor, key means the parameter, not the member.
  EnvGuard(const char* key, const char* value) : key(key) {
    const char* was = getenv(key);
    had = was != nullptr;
    if (had) old = was;
    if (value) setenv(key, value, 1);
    else unsetenv(key);
  }
  ~EnvGuard() {
    if (had) setenv(key.c_str(), old.c_str(), 1);
    else unsetenv(key.c_str());
  }
  std::string key;
  // Tells a variable that was unset from one that was set to an empty string; the destructor
  // removes the first and puts back the second.
  bool had = false;
  std::string old;
};

// Sets WOX_NAMESPACE (null: unsets it) for the life of the object.
struct ScopeGuard : EnvGuard {
  explicit ScopeGuard(const char* scope) : EnvGuard("WOX_NAMESPACE", scope) {}
};

// The device's queue defaults for the life of the object, whatever the environment
// of the test run sets; the process's own come back at the end.
struct DeviceDefaults {
  // Members are built before this body runs, so both variables are already unset when the options
  // are reset. On destruction the order turns round: size and depth put the environment back, then
  // restore reads it again. Moving restore below the guards would break that.
  DeviceDefaults() { gre_io_set_options(nullptr); }
  struct Restore {
    ~Restore() { gre_io_set_options(nullptr); }  // runs after the guards below
  } restore;
  EnvGuard depth{"WOX_GREIO_DEPTH", nullptr};
  EnvGuard size{"WOX_GREIO_MSGSIZE", nullptr};
};

TEST(GreioChannel, QueueNamesFollowTheNameScope) {
  struct Case {
    const char* scope;
    const char* channel;
    const char* name;
  } cases[] = {
      {"", "qvout", "/gre-qvout"},
      {"t12_3", "qvout", "/gre.t12_3.qvout"},
      {"t12_3", "a.b-c", "/gre.t12_3.a.b-c"},
      {"x/y.z w", "plop", "/gre.xyzw.plop"},  // only the characters the platform keeps
      {"/. ", "plop", "/gre-plop"},           // nothing kept: no scope
      {"t1", "a/b", ""},
      {"t1", "", ""},
  };
  // The two-argument form takes the scope from the caller, the one-argument form from
  // WOX_NAMESPACE. An empty result means that the channel is refused.
  for (const Case& c : cases) EXPECT_EQ(c.name, gre_io_queue_name_of(c.channel, c.scope)) << c.scope << " " << c.channel;
  {
    ScopeGuard none(nullptr);
    EXPECT_EQ("/gre-qvout", gre_io_queue_name_of("qvout"));
  }
  {
    ScopeGuard scoped("t77-x");
    EXPECT_EQ("/gre.t77-x.qvout", gre_io_queue_name_of("qvout"));
  }
  // The longest channel fits only without a scope; with one, opening says why not.
  const std::string longest(250, 'a');
  // "/gre-" and 250 characters make 255, which still fits. With the scope "t1" the prefix is
  // "/gre.t1." and the name would be 258 long, so the result is empty, not a shortened name.
  EXPECT_EQ("/gre-" + longest, gre_io_queue_name_of(longest, ""));
  EXPECT_EQ("", gre_io_queue_name_of(longest, "t1"));
  char small[8];
  // "/gre-qvout-long" needs 15 characters and a terminating zero; 8 bytes cannot hold it, and the
  // call fails instead of cutting the name.
  EXPECT_EQ(-1, gre_io_queue_name("", "qvout-long", small, sizeof small));
  EXPECT_EQ(-1, gre_io_queue_name("", "qvout", nullptr, 0));
  LevelGuard lg(1);
  LogCapture cap;
  ScopeGuard scoped(std::string(63, 's').c_str());
  // Cleared so that the value checked below must come from this call. The name would have 5 + 63 +
  // 1 + 250 = 319 characters.
  errno = 0;
  EXPECT_EQ(nullptr, gre_io_open(longest.c_str(), GRE_IO_MODE_CREATE));
  EXPECT_EQ(ENAMETOOLONG, errno);
  EXPECT_TRUE(cap.has("too long with the name scope"));
}

// Two receivers of one channel in different scopes each get only their own messages.
TEST(GreioChannel, ScopesKeepTheirChannelsApart) {
  SmallQueues small;
  const std::string ch = channel("scoped");
  // two scopes below the test's, so that the runner removes what a killed run leaves
  const std::string a = woxScopeBelow("a"), b = woxScopeBelow("b");
  gre_io_t *rxa, *rxb, *txa;
  {
    // The scope matters only while a queue is opened: the handles go on working after the guard
    // has put the variable back.
    ScopeGuard in(a.c_str());
    rxa = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
    txa = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE | GRE_IO_FLAG_NONBLOCK);
  }
  {
    ScopeGuard in(b.c_str());
    // Non-blocking, because the test later receives from this empty queue and would otherwise wait
    // there for ever.
    rxb = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE | GRE_IO_FLAG_NONBLOCK);  // not taken from a
  }
  ASSERT_NE(nullptr, rxa);
  ASSERT_NE(nullptr, rxb);
  ASSERT_NE(nullptr, txa);
  EXPECT_STRNE(rxa->queue_name, rxb->queue_name);
  gre_io_buffer_t* m = gre_io_serialize(nullptr, nullptr, "for_a", nullptr, nullptr, 0);
  ASSERT_EQ(0, gre_io_send(txa, m));
  gre_io_buffer_t* got = nullptr;
  ASSERT_GE(gre_io_receive(rxa, &got), 0);
  char *t, *n, *f;
  void* d;
  ASSERT_EQ(0, gre_io_unserialize(got, &t, &n, &f, &d));
  EXPECT_STREQ("for_a", n);
  EXPECT_LT(gre_io_receive(rxb, &got), 0);  // nothing reached b
  EXPECT_EQ(EAGAIN, rxb->last_errno);
  gre_io_free_buffer(got);
  gre_io_free_buffer(m);
  gre_io_close(txa);
  gre_io_close(rxa);
  gre_io_close(rxb);
}

TEST(GreioChannel, NamesModesAndClose) {
  // An empty name, a slash, a space and a control character are refused, so a channel name cannot
  // add a path part to the queue name.
  for (const char* bad : {"", "a/b", "../x", "sp ace", "x\n"}) EXPECT_EQ(nullptr, gre_io_open(bad, 0)) << bad;
  EXPECT_EQ(nullptr, gre_io_open(std::string(251, 'a').c_str(), 0));
  EXPECT_EQ(1, gre_io_valid_name(std::string(250, 'a').c_str()));
  EXPECT_EQ(nullptr, gre_io_open("x", 3));
  // Declared before SmallQueues so that it is destroyed after it: the last reset then happens with
  // the original environment in place.
  DeviceDefaults device;
  gre_io_options_t o;
  gre_io_get_options(&o);
  EXPECT_EQ(0600, o.permissions);
  EXPECT_EQ(128, o.depth);
  EXPECT_EQ(4096, o.message_size);
  SmallQueues small;
  std::string ch = channel("modes");
  EXPECT_EQ(nullptr, gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE));  // no queue yet
  gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  ASSERT_NE(nullptr, rx);
  // The exclusive mode fails on any existing queue, while plain GRE_IO_MODE_CREATE may replace a
  // stale one of the same user.
  EXPECT_EQ(nullptr, gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE_EXCL));
  gre_io_t* tx = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE | GRE_IO_FLAG_NONBLOCK);
  ASSERT_NE(nullptr, tx);
  EXPECT_EQ(512, gre_io_max_message(tx));

  // Too long for the queue: the error stays in the handle.
  gre_io_buffer_t* big = gre_io_serialize(nullptr, nullptr, "big", nullptr, std::vector<char>(600).data(), 600);
  EXPECT_EQ(-1, gre_io_send(tx, big));
  gre_io_error_t err;
  gre_io_get_error_codes(tx, &err);
  // The err field holds the errno value and code the library's own number. An errno without a text
  // of its own gives "Unknown error".
  EXPECT_EQ(EMSGSIZE, err.err);
  EXPECT_STREQ("Unknown error", gre_io_get_error_message(&err));
  gre_io_free_buffer(big);

  // A full queue reports "Message queue full" on a non-blocking sender.
  gre_io_buffer_t* m = gre_io_serialize(nullptr, nullptr, "fill", nullptr, nullptr, 0);
  // The limit of 1000 ends the loop should a send never fail. The message that was too long was
  // not queued, so the count starts from an empty queue and must end at its depth.
  int sent = 0;
  while (gre_io_send(tx, m) == 0 && sent < 1000) ++sent;
  EXPECT_EQ(gre_io_depth(rx), sent);
  gre_io_get_error_codes(tx, &err);
  EXPECT_EQ(GRE_IO_ERR_FULL, err.code);
  EXPECT_STREQ("Message queue full", gre_io_get_error_message(&err));
  gre_io_free_buffer(m);

  gre_io_close(tx);
  gre_io_close(rx);  // the creator removes the name
  EXPECT_EQ(nullptr, gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE));
  gre_io_close(nullptr);
}

// A receiver takes over an existing queue name only if the queue belongs to the same user, has the
// requested attributes and grants no more than the requested permissions. Mode 0400 lies within
// 0600 and is accepted, 0666 does not and is refused. An accepted queue is made anew, so old
// messages are lost.
TEST(GreioChannel, AnExistingReceiveQueueIsReplacedOnlyWhenItIsOurOwn) {
  LevelGuard lg(1);
  LogCapture cap;
  SmallQueues small;  // 8 messages of 512 bytes, 0600
  std::string ch = channel("owner");
  std::string qn = gre_io_queue_name_of(ch);
  // Leaves a queue under the name with one message in it. Returns false if the process may not
  // give the queue to the wanted owner, which usually needs root; the caller then skips the case.
  auto precreate = [&](mode_t mode, long msgsize, uid_t owner) {
    mq_unlink(qn.c_str());
    struct mq_attr a = {};
    a.mq_maxmsg = 8;
    a.mq_msgsize = msgsize;
    mqd_t q = (mqd_t)-1;
    wait_until(  // the user's queue memory is shared with whatever else runs
        [&] {
          q = mq_open(qn.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600, &a);
          // EMFILE here means that the user's queue memory is used up, which may pass; any other
          // error ends the wait at once.
          return q != (mqd_t)-1 || errno != EMFILE;
        },
        10000);
    EXPECT_NE((mqd_t)-1, q) << strerror(errno);
    EXPECT_EQ(0, fchmod((int)q, mode));  // exactly this mode, whatever the umask
    bool chowned = owner == getuid() || fchown((int)q, owner, (gid_t)-1) == 0;
    // Permissions are checked when a queue is opened, so this descriptor can still send after the
    // mode became 0400 or the owner changed.
    EXPECT_EQ(0, mq_send(q, "stale", 5, 0));
    mq_close(q);
    return chowned;
  };
  struct Case {
    const char* what;
    mode_t mode;
    long msgsize;
    uid_t owner;
    bool accepted;
  } cases[] = {
      {"has wider permissions", 0666, 512, getuid(), false},
      {"has other attributes", 0600, 256, getuid(), false},
      {"belongs to another user", 0600, 512, (uid_t)65534, false},
      {"own stale queue", 0600, 512, getuid(), true},
      {"own, narrower", 0400, 512, getuid(), true},
  };
  for (const Case& c : cases) {
    cap.clear();
    if (!precreate(c.mode, c.msgsize, c.owner)) continue;  // not allowed to give the queue away here
    gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
    if (!c.accepted) {
      EXPECT_EQ(nullptr, rx) << c.what;
      EXPECT_TRUE(cap.has("greio: queue " + qn + " already exists and " + c.what)) << c.what;
      // A refused queue stays in the system, and no handle exists whose close would remove it.
      mq_unlink(qn.c_str());
      continue;
    }
    ASSERT_NE(nullptr, rx) << c.what;
    struct mq_attr a = {};
    ASSERT_EQ(0, mq_getattr(rx->queue, &a));
    EXPECT_EQ(0, a.mq_curmsgs) << c.what;  // a fresh queue: the stale message is gone
    struct stat st;
    // On Linux a queue descriptor is a file descriptor, so fstat gives the mode and owner of the
    // queue.
    ASSERT_EQ(0, fstat((int)rx->queue, &st));
    EXPECT_EQ(0u, st.st_mode & 077) << c.what;
    gre_io_close(rx);
  }
}

TEST(GreioChannel, DepthFallsBackToWhatTheSystemAllows) {
  LevelGuard lg(1);
  LogCapture cap;
  DeviceDefaults device;
  std::string ch = channel("depth");
  gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);  // asks for 128
  ASSERT_NE(nullptr, rx);
  // The system may grant fewer than the 128 messages asked for. Opening still succeeds, and one
  // log line names the shortfall.
  int depth = gre_io_depth(rx);
  EXPECT_GE(depth, 1);
  if (depth < 128) {
    EXPECT_EQ(1, cap.count("instead of 128"));
  }
  gre_io_close(rx);  // it may hold all the room there is
  gre_io_options_t small{3, 512, 0600};
  gre_io_set_options(&small);
  std::string ch2 = channel("depth3");
  gre_io_t* rx2 = gre_io_open(ch2.c_str(), GRE_IO_MODE_CREATE);
  // The queue has been made by now. Resetting before the assertion matters because a failed ASSERT
  // leaves the test at once.
  gre_io_set_options(nullptr);
  ASSERT_NE(nullptr, rx2);
  EXPECT_EQ(3, gre_io_depth(rx2));
  EXPECT_EQ(512, gre_io_max_message(rx2));
  gre_io_close(rx2);
}

TEST(GreioChannel, TheEnvironmentGivesTheProcessDefaults) {
  LevelGuard lg(1);
  LogCapture cap;
  {
    EnvGuard depth("WOX_GREIO_DEPTH", "3");
    EnvGuard size("WOX_GREIO_MSGSIZE", "256");
    // The variables are read by this call, so the guards must come first; setting them alone
    // changes nothing.
    gre_io_set_options(nullptr);
    gre_io_options_t o;
    gre_io_get_options(&o);
    EXPECT_EQ(3, o.depth);
    EXPECT_EQ(256, o.message_size);
    EXPECT_EQ(0600, o.permissions);
    std::string ch = channel("envdefaults");
    gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
    ASSERT_NE(nullptr, rx);
    EXPECT_EQ(3, gre_io_depth(rx));
    EXPECT_EQ(256, gre_io_max_message(rx));
    gre_io_close(rx);
    gre_io_options_t partial{0, 0, 0640};  // 0 keeps the process default
    gre_io_set_options(&partial);
    gre_io_get_options(&o);
    EXPECT_EQ(3, o.depth);
    EXPECT_EQ(256, o.message_size);
    EXPECT_EQ(0640, o.permissions);
  }
  EXPECT_EQ(0, cap.count("refused"));
  // The values lie just outside the limits, 0 and 65537 for 1..65536 and 63 for 64.., or have text
  // after the number. Each is replaced by the built-in default, not by the nearest allowed value.
  struct Case {
    const char* key;
    const char* value;
    const char* line;
  } cases[] = {
      {"WOX_GREIO_DEPTH", "0", "greio: WOX_GREIO_DEPTH refused (1..65536): '0'; the default 128 is used"},
      {"WOX_GREIO_DEPTH", "65537", "greio: WOX_GREIO_DEPTH refused (1..65536): '65537'; the default 128 is used"},
      {"WOX_GREIO_DEPTH", "4x", "greio: WOX_GREIO_DEPTH refused (1..65536): '4x'; the default 128 is used"},
      {"WOX_GREIO_MSGSIZE", "63", "greio: WOX_GREIO_MSGSIZE refused (64..16777216): '63'; the default 4096 is used"},
  };
  for (const Case& c : cases) {
    // Unsets both variables before the bad one is set, so the other option shows its built-in
    // default, and drops the options left by the previous step.
    DeviceDefaults device;
    EnvGuard bad(c.key, c.value);
    cap.clear();
    gre_io_set_options(nullptr);
    gre_io_set_options(nullptr);  // a value refused once is not logged again
    gre_io_options_t o;
    gre_io_get_options(&o);
    EXPECT_EQ(128, o.depth) << c.value;
    EXPECT_EQ(4096, o.message_size) << c.value;
    EXPECT_EQ(1, cap.count(c.line)) << c.value;
  }
}

// The user's limit of queue memory (RLIMIT_MSGQUEUE) of this process only, for the life
// of the object: the other programs of the user keep theirs.
struct QueueMemoryLimit {
  explicit QueueMemoryLimit(rlim_t bytes) {
    getrlimit(RLIMIT_MSGQUEUE, &was);
    struct rlimit r = was;
    // Only the soft limit changes. The hard limit stays, so an unprivileged process can raise the
    // soft one again in restore.
    r.rlim_cur = bytes;
    ok = setrlimit(RLIMIT_MSGQUEUE, &r) == 0;
  }
  ~QueueMemoryLimit() { restore(); }
  // May run early, even from another thread, as the limit belongs to the whole process. The
  // destructor then sets the same values again, which does no harm.
  void restore() { setrlimit(RLIMIT_MSGQUEUE, &was); }
  struct rlimit was;
  bool ok;
};

TEST(GreioChannel, AQueueThatCannotBeMadeSaysWhy) {
  LevelGuard lg(1);
  LogCapture cap;
  EnvGuard noWait("WOX_GREIO_ROOM_WAIT_MS", nullptr);
  gre_io_options_t small{4, 512, 0600};
  gre_io_set_options(&small);
  std::string ch = channel("noroom");
  std::string qn = gre_io_queue_name_of(ch);
  {
    // With a limit of 0 bytes even a queue of one message cannot be made, so the fallback to
    // smaller depths runs out and EMFILE remains.
    QueueMemoryLimit none(0);
    ASSERT_TRUE(none.ok);
    errno = 0;
    EXPECT_EQ(nullptr, gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE));
    EXPECT_EQ(EMFILE, errno);
  }
  std::string why = gre_io_open_failure();
  const std::string lead =
      "greio: queue " + qn + " of 4 to 1 messages of 512 bytes cannot be made: " + strerror(EMFILE) +
      " (RLIMIT_MSGQUEUE 0 bytes, ";
  EXPECT_EQ(0u, why.find(lead)) << why;
  // The amount in use depends on other programs, so it is read from the text and put back into the
  // expected line; this way the rest can be compared exactly. The 608 are the 512 message bytes
  // and 96 more that the system charges.
  long used = atol(why.c_str() + lead.size());  // what all queues of the user take now
  EXPECT_EQ(why, lead + std::to_string(used) + " in use, one message takes 608)");

  // Told to wait, the receiver gets its queue once room is made.
  {
    EnvGuard wait("WOX_GREIO_ROOM_WAIT_MS", "60000");
    QueueMemoryLimit none(0);
    // Room is made only after the log shows that the receiver is waiting, so the open cannot
    // succeed at its first try.
    std::thread maker([&] {
      wait_until([&] { return cap.has("greio: waiting up to 60000 ms for room: queue "); }, 60000);
      none.restore();
    });
    gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
    // Joined before the assertion: leaving the test with a running std::thread would end the
    // program, and the thread still uses the limit object.
    maker.join();
    ASSERT_NE(nullptr, rx);
    EXPECT_EQ(4, gre_io_depth(rx));
    EXPECT_EQ(1, cap.count("greio: waiting up to 60000 ms for room: queue " + qn +
                           " of 4 to 1 messages of 512 bytes cannot be made: "));
    EXPECT_EQ(1, cap.count("greio: queue " + qn + " made after waiting for room"));
    // A successful open clears the text of the earlier failure.
    EXPECT_STREQ("", gre_io_open_failure());
    gre_io_close(rx);
  }

  // Messages larger than the system allows.
  gre_io_options_t huge{2, 1 << 20, 0600};
  gre_io_set_options(&huge);
  gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  // A system with high limits or a privileged process may get messages of 1 MiB, so the text is
  // checked only if the open failed.
  if (rx == nullptr) {
    why = gre_io_open_failure();
    EXPECT_NE(std::string::npos, why.find(std::string(strerror(EINVAL)) + " (fs.mqueue.msg_max ")) << why;
    EXPECT_NE(std::string::npos, why.find(", msgsize_max ")) << why;
  }
  gre_io_close(rx);
  gre_io_set_options(nullptr);

  // A sender without a receiver.
  EXPECT_EQ(nullptr, gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE));
  EXPECT_EQ("greio: queue " + qn + " cannot be opened for sending: " + strerror(ENOENT) + " (no receiver has made it)",
            std::string(gre_io_open_failure()));
}

TEST(GreioChannel, QueueBytesAreWhatTheSystemCharges) {
  // A queue made between two readings of the user's total adds its charge to it.
  std::string ch = channel("charge");
  for (int depth : {1, 3, 10}) {
    gre_io_options_t o{depth, 1000, 0600};
    gre_io_set_options(&o);
    // Other programs of the user make and remove queues meanwhile: a few tries.
    long seen = -1;
    // A foreign queue that appears or goes between the two readings falsifies the difference, so
    // the measurement is repeated until it matches, at most 50 times. The start value -1 cannot
    // equal a real charge.
    for (int i = 0; i < 50 && seen != gre_io_queue_bytes(depth, 1000); i++) {
      long before = gre_io_user_queue_bytes();
      ASSERT_GE(before, 0);
      gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
      ASSERT_NE(nullptr, rx);
      // A queue that got less depth than asked for has a smaller charge and is not counted.
      if (gre_io_depth(rx) == depth) seen = gre_io_user_queue_bytes() - before;
      gre_io_close(rx);
    }
    EXPECT_EQ(gre_io_queue_bytes(depth, 1000), seen) << depth;
  }
  gre_io_set_options(nullptr);
}

TEST(GreioChannel, ReceiveGrowsAFreshBuffer) {
  std::string ch = channel("grow");
  gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  ASSERT_NE(nullptr, rx);
  gre_io_t* tx = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE);
  gre_io_buffer_t* m = gre_io_serialize(nullptr, "t", "hello", nullptr, nullptr, 0);
  ASSERT_EQ(0, gre_io_send(tx, m));
  // A null buffer makes the receiver allocate one. It must hold the largest message of the queue,
  // not just this short one, because mq_receive fails with EMSGSIZE when given less room. Doubling
  // passes 3200, which is too small, and stops at 6400.
  gre_io_buffer_t* in = nullptr;
  EXPECT_EQ(m->used, gre_io_receive(rx, &in));
  ASSERT_NE(nullptr, in);
  EXPECT_EQ(6400, in->capacity);  // 100 doubled until the queue's 4096-byte messages fit
  EXPECT_EQ(0, memcmp(in->data, m->data, (size_t)m->used));
  gre_io_free_buffer(in);
  gre_io_free_buffer(m);
  gre_io_close(tx);
  gre_io_close(rx);
}

TEST(GreioChannel, MessagesFromAnotherProcess) {
  LevelGuard lg(1);
  LogCapture cap;
  SmallQueues small;
  std::string ch = channel("proc");
  gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  ASSERT_NE(nullptr, rx);
  uint8_t payload[24];
  // Gives unequal bytes from 3 up, so a shifted or cut payload shows; the last, 23 * 11 + 3 = 256,
  // wraps to 0.
  for (int i = 0; i < 24; ++i) payload[i] = (uint8_t)(i * 11 + 3);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: a malformed message, a good one, a lying header, then the quit event.
    mqd_t raw = mq_open(gre_io_queue_name_of(ch).c_str(), O_WRONLY);
    char junk[20] = {};
    uint32_t lie = 999;
    memcpy(junk, &lie, 4);
    // Five bytes are less than the 12-byte header. The second junk message is 20 bytes long and so
    // has a full header, but claims a total of 999.
    int ok = raw != (mqd_t)-1 && mq_send(raw, junk, 5, 0) == 0;
    gre_io_t* tx = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE);
    gre_io_buffer_t* b = gre_io_serialize(nullptr, "layer.ctl", "updateCarData", "4s6 car", payload, 24);
    ok = ok && tx && b && gre_io_send(tx, b) == 0;
    ok = ok && mq_send(raw, junk, sizeof junk, 0) == 0;
    b = gre_io_serialize(b, nullptr, "gre.quit", nullptr, nullptr, 0);
    ok = ok && gre_io_send(tx, b) == 0;
    // Ends the child without destructors or exit handlers, so it neither goes on with the parent's
    // tests nor closes its copy of the receiver, whose close removes the queue name. The exit
    // status carries the child's own checks.
    _exit(ok ? 0 : 1);
  }
  std::vector<std::string> names;
  int refused = 0;
  gre_io_buffer_t* in = nullptr;
  // The quit event comes last, so the loop ends after all four messages. The empty check must come
  // first, since back is not allowed on an empty vector.
  while (names.empty() || names.back() != "gre.quit") {
    ASSERT_GT(gre_io_receive(rx, &in), 0);
    char *t, *n, *f;
    void* d;
    int size = gre_io_unserialize(in, &t, &n, &f, &d);
    if (size < 0) {
      ++refused;
      continue;
    }
    // Stored as a copy, because the next receive writes into the same buffer.
    names.push_back(n);
    if (names.back() == "updateCarData") {
      EXPECT_STREQ("layer.ctl", t);
      EXPECT_STREQ("4s6 car", f);
      ASSERT_EQ(24, size);
      EXPECT_EQ(0, memcmp(d, payload, 24));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ((std::vector<std::string>{"updateCarData", "gre.quit"}), names);
  EXPECT_EQ(2, refused);
  EXPECT_EQ(2, cap.count("greio: message dropped"));
  gre_io_free_buffer(in);
  gre_io_close(rx);
}

// Atomic because an event callback would run on the application's loop thread while the test reads
// the count on its own.
std::atomic<int> g_forged_calls{0};
void forged_target(gr_iomgr_t*, void*) { g_forged_calls++; }

// Events named GR_IO_CB_EVENT carry a function for the loop to call, which makes sense only inside
// the process. One that arrives over a channel must be dropped, while ordinary events sent after
// it still pass.
TEST(GreioChannel, ACallbackEventFromTheChannelNeverRuns) {
  LevelGuard lg(1);
  LogCapture cap;
  SmallQueues small;
  std::string ch = channel("forge");
  gr_application_t* app =
      gr_application_create_args(wox_test::mini_model("screen main default\n").c_str(), GR_SOURCE_TEXT, nullptr, 0);
  ASSERT_NE(nullptr, app);
  std::vector<std::string> seen;
  void* h = gr_application_add_event_listener(
      app, nullptr,
      [](gr_application_t*, gr_event_t* ev, void* u) {
        // The screen manager's start-up events come at a time of their own.
        if (strcmp(ev->name, "gre.init") == 0 || strncmp(ev->name, "gre.screenshow.", 15) == 0) return;
        ((std::vector<std::string>*)u)->push_back(ev->name);
      },
      &seen);
  // From here the listener appends to seen on this thread; the test reads the vector only after
  // the join.
  std::thread loop([&] { gr_application_run(app); });
  gre_io_t* rx = gre_io_open(ch.c_str(), GRE_IO_MODE_CREATE);
  ASSERT_NE(nullptr, rx);
  gre_io_t* tx = gre_io_open(ch.c_str(), GRE_IO_MODE_WRITE);
  ASSERT_NE(nullptr, tx);
  uint8_t forged[16] = {};
  gr_io_callback_t fn = forged_target;
  // The address is a real function of this process, so a call would succeed and be counted; the
  // remaining bytes stay zero.
  memcpy(forged, &fn, sizeof fn);
  gre_io_buffer_t* m = gre_io_serialize(nullptr, nullptr, GR_IO_CB_EVENT, GR_IO_CB_FORMAT, forged, 16);
  ASSERT_EQ(0, gre_io_send(tx, m));
  m = gre_io_serialize(m, nullptr, "hello", nullptr, nullptr, 0);
  ASSERT_EQ(0, gre_io_send(tx, m));
  m = gre_io_serialize(m, nullptr, "gre.quit", nullptr, nullptr, 0);
  ASSERT_EQ(0, gre_io_send(tx, m));
  gre_io_buffer_t* in = nullptr;
  std::vector<int> results;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(gre_io_receive(rx, &in), 0);
    // Gives -1 for the dropped message and 0 for a queued one. The quit event, queued last, ends
    // the loop and lets the join return.
    results.push_back(gre_io_queue_message(app, in));
  }
  loop.join();
  EXPECT_EQ((std::vector<int>{-1, 0, 0}), results);
  EXPECT_EQ(0, g_forged_calls.load());
  EXPECT_TRUE(cap.has("IO: Dropping event [_gre._io_cb]"));
  EXPECT_EQ((std::vector<std::string>{"gre.internalinit", "hello", "gre.quit"}), seen);
  gre_io_free_buffer(in);
  gre_io_free_buffer(m);
  gre_io_close(tx);
  gre_io_close(rx);
  // Done after the loop has ended and before the application is freed, as the handle belongs to
  // that application.
  gr_application_rem_event_listener(app, h);
  gr_application_free(app);
}

TEST(StaticPlugins, ProgramTableAndPortingLayer) {
  // The table ends with a null entry, which the loop below relies on. Indexes 0 and 22 are its
  // first and last plugins, so the two names also check the order.
  gr_plugin_info_fn* t = gr_application_get_plugins();
  int n = 0;
  while (t[n]) ++n;
  EXPECT_EQ(23, n);
  gr_plugin_info_t info;
  ASSERT_EQ(0, t[0](&info));
  EXPECT_STREQ("animate", info.name);
  EXPECT_EQ(5, info.version[0]);
  free(info.name);  // the application frees both once it has ended the plugin
  free(info.user_data);
  ASSERT_EQ(0, t[22](&info));
  EXPECT_STREQ("Scroll Label", info.name);
  free(info.name);
  free(info.user_data);
  greal_utsname_t u;
  EXPECT_EQ(0, greal_uname(&u));
  // The porting layer reports this fixed name, whatever system the test runs on.
  EXPECT_STREQ("vxworks", u.sysname);
  EXPECT_STREQ("", u.nodename);
  pthread_t th;
  int value = 0;
  ASSERT_EQ(0, greal_pthread_create(&th, nullptr, [](void* p) -> void* {
    *(int*)p = 42;
    return nullptr;
  }, &value, "test"));
  // The join also makes the thread's write to value visible, so the read after it is no race.
  pthread_join(th, nullptr);
  EXPECT_EQ(42, value);
  // The whole program's application comes up with its plugins.
  const std::string own = "channel=" + channel("plugins");
  // Options are pairs of plugin name and argument string; the count passed below is that of the
  // strings, 4, not of the pairs.
  const char* opts[] = {"greio", own.c_str(), "logger", "syslogx"};
  gr_application_t* app = gr_application_create_args(wox_test::mini_model("screen main default\n").c_str(), GR_SOURCE_TEXT, opts, 4);
  ASSERT_NE(nullptr, app);
  EXPECT_EQ(23, app->managers->plugin_count);
  gr_application_free(app);
}

}  // namespace
