// The greio plugin through the engine harness over real POSIX queues: the receiver's
// set-up and stop, the requests (set one, set several, get, verbosity, other
// events) with their error paths, and the action "gra.greio".
#include <gtest/gtest.h>
#include <mqueue.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/greio.h"
#include "gui/engine/tests/test_support.h"
#include "gui/harness/harness.h"
#include "gui/plugins/plugins.h"

namespace {

using wox_test::source_path;

// Each test plays an outside peer: it starts an application from one model, writes messages to its
// queue and judges the outcome by log lines, data values, events and pixels. start() builds the
// harness and must come first, as the other Fixture helpers go through h or the channel it opened.
// A message crosses two threads, the receive thread that logs it and the loop that acts on it.
// request() therefore waits for the log line and then settles, so assertions after it see the
// effect. send() alone gives no such promise. The reply and action tests turn this round and read
// from a queue they create themselves.
const std::string k_model = source_path("gui/plugins/tests/data/plugins.gapp");

// Queue names are shared by the whole system, so the process id separates test programs running at
// once and the counter separates calls within one. In process 4321 the first call with "gp" gives
// gp_4321_1. The counter has no lock, so call it from the test thread only.
std::string unique(const std::string& base) {
  static int n = 0;
  return base + "_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

// Members go in reverse order of declaration, so the harness in h stops before channel and level
// are destroyed. Keep h last.
struct Fixture : ::testing::Test {
  wox_test::LevelGuard level{9};
  std::string channel = unique("gp");
  std::unique_ptr<gui_harness::Harness> h;

  // Joins the options with commas: "queue,nonsense=1" becomes "channel=<name>,queue,nonsense=1".
  // With with_channel false and no opts the string is empty, and the plugin has to find a name by
  // itself. A harness still in h is destroyed only once the new one exists, so reset or move h
  // first where that order matters.
  void start(const std::string& opts = "", bool with_channel = true) {
    gui_harness::Options o;
    std::string all = with_channel ? "channel=" + channel : "";
    if (!opts.empty()) all += (all.empty() ? "" : ",") + opts;
    o.engine = {{"greio", all}};
    std::string err;
    h = gui_harness::Harness::create(k_model, o, &err);
    ASSERT_TRUE(h) << err;
    ASSERT_TRUE(h->settle());
  }
  // Waits until the log holds count lines containing part, then settles.
  bool wait_log(const std::string& part, int count = 1) {
    // Gives up after 2000 waits of 5 ms, about ten seconds. The count may be exceeded, so extra
    // lines do not fail the wait.
    for (int i = 0; i < 2000; ++i) {
      // The line only shows that the message arrived; settle() lets the loop finish what it set
      // off.
      if (h->count_log(part) >= count) return h->settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Opens and closes the queue for each message. Returns -1 if the queue cannot be opened or the
  // message cannot be built, otherwise the result of gre_io_send. An empty to means the fixture's
  // own channel.
  int send(const std::string& name, const char* target, const char* format, const void* data, int size,
           const std::string& to = "") {
    gre_io_t* q = gre_io_open((to.empty() ? channel : to).c_str(), GRE_IO_MODE_WRITE);
    if (!q) return -1;
    gre_io_buffer_t* b = gre_io_serialize(nullptr, target, name.c_str(), format, data, size);
    int rc = b ? gre_io_send(q, b) : -1;
    gre_io_free_buffer(b);
    gre_io_close(q);
    return rc;
  }
  // Sends and waits until the receive thread has taken the message.
  void request(const std::string& name, const char* target, const char* format, const void* data, int size) {
    // The log keeps the lines of earlier requests, so a second "greio.iodata_set" must wait for
    // count 2. The count is read before sending, because the receive thread may log before send()
    // returns.
    int before = h->count_log("GREIO received event [" + name + "]");
    ASSERT_EQ(0, send(name, target, format, data, size));
    ASSERT_TRUE(wait_log("GREIO received event [" + name + "]", before + 1));
  }
  // The value and format handed out are the caller's to free, and both start null so that freeing
  // after a failed lookup is harmless. "<missing>" tells an absent variable from an empty string.
  // The value must end in NUL.
  std::string text(const std::string& key) {
    void* v = nullptr;
    char* f = nullptr;
    std::string out = "<missing>";
    if (gr_application_get_data(h->app(), key.c_str(), &v, &f) == 0 && v) out = (const char*)v;
    free(v);
    free(f);
    return out;
  }
  // Returns -999 for a variable that does not exist, so tests must not store that value. It copies
  // four bytes whatever the format, so use it for 4-byte variables only.
  int32_t s32(const std::string& key) {
    void* v = nullptr;
    char* f = nullptr;
    int32_t x = -999;
    if (gr_application_get_data(h->app(), key.c_str(), &v, &f) == 0 && v) memcpy(&x, v, 4);
    free(v);
    free(f);
    return x;
  }
  std::string format_of(const std::string& key) {
    gr_datamgr_t* dm = h->app()->managers->data;
    const char* f = dm->get_format(dm, key.c_str());
    return f ? f : "<none>";
  }
};

// Builds one record of a "greio.mdata_set" request in host byte order: record length (2 bytes),
// key field length (2), value length (4), format (8), then the key field and the value. Key "m1"
// with a 4-byte value takes 16 + 4 + 4 = 24 bytes.
std::vector<uint8_t> record(const std::string& key, const std::string& fmt, const void* value, int vlen,
                            int key_field = -1) {
  // Rounds the key and its NUL up to a multiple of four: "m1" gives (2+1+3)/4*4 = 4, "before"
  // gives (6+1+3)/4*4 = 8. An explicit key_field can leave no room for the NUL.
  int kf = key_field >= 0 ? key_field : (int)((key.size() + 1 + 3) / 4 * 4);
  // The zero fill supplies the NUL after a short format or key, since the copies below leave it
  // out.
  std::vector<uint8_t> r(16 + kf + vlen, 0);
  uint16_t rl = (uint16_t)r.size(), kl = (uint16_t)kf;
  uint32_t vl = (uint32_t)vlen;
  memcpy(&r[0], &rl, 2);
  memcpy(&r[2], &kl, 2);
  memcpy(&r[4], &vl, 4);
  memcpy(&r[8], fmt.data(), std::min<size_t>(fmt.size(), 8));
  memcpy(&r[16], key.data(), std::min<size_t>(key.size(), (size_t)kf));
  // With no value there is no element at this index, so the copy must be skipped.
  if (vlen) memcpy(&r[16 + kf], value, vlen);
  return r;
}

TEST_F(Fixture, ReceiverRegistersPublishesAndIsRemovedAtStop) {
  start();
  EXPECT_EQ(1, h->count_log("QVIO: Receiver registered @ [" + channel + "]"));
  const char* pub = (const char*)gr_string_map_get(h->app()->settings, GREIO_CHANNELS_KEY);
  ASSERT_TRUE(pub);
  EXPECT_EQ(channel, pub);
  h.reset();  // the stop sends greio.quit to the channel, joins the thread, removes the queue
  // Asks the system directly with mq_open, so the check does not depend on how gre_io_open treats
  // a missing queue.
  std::string q = gre_io_queue_name_of(channel);
  mqd_t m = mq_open(q.c_str(), O_WRONLY);
  EXPECT_EQ((mqd_t)-1, m);
  if (m != (mqd_t)-1) mq_close(m);
}

TEST_F(Fixture, ASecondReceiverTakingTheNameOverKeepsItsThreadWhenTheFirstStops) {
  start();
  // Moved out of h so that start() does not destroy it; both applications must live at once.
  auto first = std::move(h);
  start();  // the same channel: the queue is made again for this application
  // A greio.quit sent by name now would land in the second application's queue. The request below
  // shows that the second thread still receives.
  first.reset();  // must neither hang nor end the second one's thread
  uint32_t green = 0xff00ff00;
  request("greio.iodata_set", "col", "4u1", &green, 4);
  EXPECT_EQ(0xff00ff00u, h->pixel(5, 5));
}

TEST_F(Fixture, ChannelNameFallsBackToEnvironmentThenApplicationName) {
  // Set before start() because the plugin looks for its channel while starting, and unset before
  // the second start so that only the model's name remains.
  setenv("GREIONAME", channel.c_str(), 1);
  start("", false);
  EXPECT_EQ(1, h->count_log("QVIO: Receiver registered @ [" + channel + "]"));
  h.reset();
  unsetenv("GREIONAME");
  start("", false);  // the model's name
  EXPECT_EQ(1, h->count_log("QVIO: Receiver registered @ [plugins]"));
}

TEST_F(Fixture, UnopenableChannelAndFailedThreadLeaveTheApplicationRunning) {
  channel = "bad/name";
  start();
  EXPECT_EQ(1, h->count_log("QVIO: Receiver can't open @ [bad/name]"));
  EXPECT_EQ(1, h->count_log("QVIO: greio: invalid channel name [bad/name]"));  // the reason
  EXPECT_FALSE(gr_string_map_get(h->app()->settings, GREIO_CHANNELS_KEY));
  // A plain data change must still be accepted and handled without a receiver.
  EXPECT_EQ(0, h->set_u32("col", 0xff00ff00));
  EXPECT_TRUE(h->settle());
  h.reset();
  channel = unique("gp");
  // Has to be armed before start(), which is where the thread is created.
  greio_fail_thread_start(EAGAIN);
  start();
  EXPECT_EQ(1, h->count_log("QVIO: Can't create listener thread [" + std::to_string(EAGAIN) + "]"));
  EXPECT_FALSE(gr_string_map_get(h->app()->settings, GREIO_CHANNELS_KEY));
  EXPECT_NE(0, send("x", nullptr, nullptr, nullptr, 0));  // the channel is closed and gone
}

// A global because the listener is a plain function. The test zeroes it before adding the listener
// and reads it only after request() has settled.
int g_listener_calls = 0;
void count_listener(gr_datamgr_t*, const char**, int, void*) { ++g_listener_calls; }

TEST_F(Fixture, IodataSetConvertsCreatesAndRedraws) {
  start();
  EXPECT_EQ(0xff0000ffu, h->pixel(5, 5));
  gr_datamgr_t* dm = h->app()->managers->data;
  g_listener_calls = 0;
  dm->add_listener(dm, count_listener, nullptr);
  uint32_t green = 0xff00ff00;
  request("greio.iodata_set", "col", "4u1", &green, 4);
  EXPECT_EQ(0xff00ff00u, h->pixel(5, 5));
  EXPECT_EQ(1, g_listener_calls);
  // A missing key is created with the message's format.
  int16_t v = -5;
  // Two bytes fit "2s1" exactly. The same two bytes sent below as "4s1" are too few, so "speed"
  // keeps the model's 7.
  request("greio.iodata_set", "fresh", "2s1", &v, 2);
  EXPECT_EQ("2s1", format_of("fresh"));
  // A value shorter than its format is refused; the variable keeps its value.
  request("greio.iodata_set", "speed", "4s1", &v, 2);
  EXPECT_EQ(7, s32("speed"));
  EXPECT_GE(h->count_log("Can't assign new data"), 1);
  // Without target.
  request("greio.iodata_set", nullptr, "4u1", &green, 4);
  EXPECT_EQ(1, h->count_log("Ignoring untargetted data set request: [greio.iodata_set]"));
  dm->rem_listener(dm, count_listener, nullptr);
}

// Set requests that wait in the queue behind one (the loop was busy) go to the loop
// together, yet each is a request of its own: the listeners run after each, in the
// order sent, and an event among them is dispatched between the sets before and
// after it.
struct Burst {
  // Guards seen and at_event, which the loop writes and the test reads.
  std::mutex m;
  std::vector<int32_t> seen;  // the value at each listener call that names "burst"
  int32_t at_event = -1;      // the value when "peer.mid" was dispatched
  // Atomic rather than guarded by m, since the held loop polls it without taking the lock.
  std::atomic<bool> go{false};
};
// Call it on the loop, which owns the data. Returns -1 while "burst" does not exist yet.
int32_t burst_value(gr_application_t* app) {
  gr_datamgr_t* dm = app->managers->data;
  void* v = dm->get_data(dm, "burst", nullptr);
  int32_t x = -1;
  if (v) memcpy(&x, v, 4);
  return x;
}

TEST_F(Fixture, SetsWaitingInTheQueueAreAppliedInOrderEachWithItsListeners) {
  start();
  // The callbacks are lambdas without captures, as plain function pointers require, so they reach
  // the test's Burst through this static. It must be set before any of them can run.
  static Burst* b;
  Burst burst;
  b = &burst;
  // The listeners belong to the loop: they are added and removed there.
  gr_iomgr_t* io = h->app()->managers->io;
  auto add = [](gr_iomgr_t*, void* app) {
    gr_datamgr_t* d = ((gr_application_t*)app)->managers->data;
    d->add_listener(d, [](gr_datamgr_t* dm, const char** keys, int n, void*) {
      for (int i = 0; i < n; ++i)
        if (strcmp(keys[i], "burst") == 0) {
          // Reads the value at the moment of the call. If waiting sets were merged, seen would
          // hold repeats such as 3, 3, 3 instead of 1, 2, 3.
          void* v = dm->get_data(dm, "burst", nullptr);
          int32_t x = -1;
          if (v) memcpy(&x, v, 4);
          std::lock_guard<std::mutex> g(b->m);
          b->seen.push_back(x);
        }
    }, nullptr);
    gr_application_add_event_listener(
        (gr_application_t*)app, "peer.mid",
        [](gr_application_t* a, gr_event_t*, void*) {
          int32_t x = burst_value(a);
          std::lock_guard<std::mutex> g(b->m);
          b->at_event = x;
        },
        nullptr);
  };
  // Must come before the loop is held below, or the listeners could not be added in time.
  ASSERT_EQ(0, io->trigger_callback(io, add, h->app()));
  // The loop is held until everything is in the queue.
  io->queue_callback(io, [](gr_iomgr_t*, void*) {
    while (!b->go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, nullptr);
  // A failed ASSERT leaves the test at once and would otherwise leave the loop waiting for ever.
  // It is declared after burst, so it is destroyed first and b still points to a live object.
  struct Release {  // the loop goes on however the test ends
    ~Release() { b->go = true; }
  } release;
  // Non-blocking because the loop is held: a full queue must make gre_io_send fail and end the
  // sending, not hang the test.
  gre_io_t* q = gre_io_open(channel.c_str(), GRE_IO_MODE_WRITE | GRE_IO_FLAG_NONBLOCK);
  ASSERT_TRUE(q);
  int32_t sent = 0;
  for (int32_t i = 1; i <= 100; ++i) {
    gre_io_buffer_t* m = gre_io_serialize(nullptr, "burst", "greio.iodata_set", "4s1", &i, 4);
    int rc = gre_io_send(q, m);
    gre_io_free_buffer(m);
    if (rc != 0) break;  // the queue is full (it may hold fewer than 100 under the system's limit)
    sent = i;
    // With room for four messages, sets 1 and 2, the event and set 3 fit, so sent reaches 3 and
    // passes the check below. If the event itself does not fit, sent stays at 2 and the test fails
    // there.
    if (i == 2) {  // an event among the sets: the smallest queue of the tests holds four
      m = gre_io_serialize(nullptr, nullptr, "peer.mid", nullptr, nullptr, 0);
      rc = gre_io_send(q, m);
      gre_io_free_buffer(m);
      if (rc != 0) break;
    }
  }
  gre_io_close(q);
  ASSERT_GT(sent, 2) << "the queue holds too few messages";
  burst.go = true;
  // Waits for at least sent calls. The settle after it gives surplus calls time to show up, and
  // the exact comparison then catches them.
  ASSERT_TRUE(wox_test::wait_until(
      [&] {
        std::lock_guard<std::mutex> g(burst.m);
        return (int)burst.seen.size() >= sent;
      },
      20000));
  ASSERT_TRUE(h->settle());
  std::vector<int32_t> want;
  for (int32_t i = 1; i <= sent; ++i) want.push_back(i);
  std::lock_guard<std::mutex> g(burst.m);
  EXPECT_EQ(want, burst.seen);
  // The event was sent right after set 2, so a later value would mean that sets had overtaken it.
  EXPECT_EQ(2, burst.at_event);
  h.reset();  // the listeners go with the application, before burst does
}

TEST_F(Fixture, MdataSetSetsRecordsAndStopsAtTheFirstMalformedOne) {
  start();
  int32_t a = 11, b = 22;
  std::vector<uint8_t> req;
  auto add = [&](const std::vector<uint8_t>& r) { req.insert(req.end(), r.begin(), r.end()); };
  add(record("m1", "4s1", &a, 4));
  add(record("m2", "4s1", &b, 4));
  add(record("m3", "1s0", "abc", 4));
  // Ten stray bytes are fewer than a 16-byte header, so they count as one malformed record; the
  // three records before them stay applied.
  req.insert(req.end(), 10, 0xAA);
  request("greio.mdata_set", nullptr, nullptr, req.data(), (int)req.size());
  EXPECT_EQ(11, s32("m1"));
  EXPECT_EQ(22, s32("m2"));
  EXPECT_EQ("abc", text("m3"));
  EXPECT_EQ(1, h->count_log("mdata buffer is incorrect size"));

  struct Case {
    const char* what;
    std::vector<uint8_t> bad;
  };
  std::vector<Case> cases;
  {
    auto r = record("k", "4s1", &a, 4);
    // The record really holds 24 bytes, but its header claims 12, less than the header alone.
    uint16_t l = 12;
    memcpy(&r[0], &l, 2);
    cases.push_back({"length below 16", r});
  }
  {
    auto r = record("k", "4s1", &a, 4);
    uint16_t l = (uint16_t)(r.size() + 20);
    memcpy(&r[0], &l, 2);
    cases.push_back({"length beyond the request", r});
  }
  {
    auto r = record("k", "4s1", &a, 4);
    // Claims 4000 value bytes in a record of 24.
    uint32_t vl = 4000;
    memcpy(&r[4], &vl, 4);
    cases.push_back({"value longer than its record", r});
  }
  // Four characters fill the 4-byte key field and leave no NUL; the next case does the same to the
  // 8-byte format field.
  cases.push_back({"key without NUL", record("abcd", "4s1", &a, 4, 4)});
  cases.push_back({"format without NUL", record("k", "12345678", &a, 4)});
  // Starts at 1 because the request above has already logged the error once; each case adds one,
  // so case n expects 1 + n.
  int n = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Differs in each case, 101 to 105, so "before" cannot pass on a value left by the previous
    // one.
    int32_t v = 100 + n;
    std::vector<uint8_t> q = record("before", "4s1", &v, 4);
    q.insert(q.end(), c.bad.begin(), c.bad.end());
    auto after = record("after", "4s1", &v, 4);
    q.insert(q.end(), after.begin(), after.end());
    request("greio.mdata_set", nullptr, nullptr, q.data(), (int)q.size());
    EXPECT_EQ(1 + n, h->count_log("mdata buffer is incorrect size"));
    EXPECT_EQ(v, s32("before"));
    // "after" is never created, in this case or an earlier one, because processing ends at the bad
    // record.
    EXPECT_EQ(-999, s32("after"));
    ++n;
  }
  // The receiver runs on.
  uint32_t red = 0xffff0000;
  request("greio.iodata_set", "col", "4u1", &red, 4);
  EXPECT_EQ(0xffff0000u, h->pixel(5, 5));
}

TEST_F(Fixture, IodataGetRepliesOnlyToAWellFormedRequest) {
  start();
  std::string reply = unique("gr");
  gre_io_t* rq = gre_io_open(reply.c_str(), GRE_IO_MODE_CREATE | GRE_IO_FLAG_NONBLOCK);
  ASSERT_TRUE(rq);
  // Polls for up to 400 times 5 ms, about two seconds, and returns the event name, or an empty
  // string if nothing came. Name, target, format and data are copied out before the buffer is
  // freed.
  auto take = [&](std::string* target, std::string* fmt, std::vector<uint8_t>* data) {
    gre_io_buffer_t* b = nullptr;
    for (int i = 0; i < 400; ++i) {
      if (gre_io_receive(rq, &b) >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!b || b->used <= 0) {
      gre_io_free_buffer(b);
      return std::string();
    }
    char *t, *n, *f;
    void* d;
    int size = gre_io_unserialize(b, &t, &n, &f, &d);
    std::string name = n ? n : "";
    *target = t ? t : "";
    *fmt = f ? f : "";
    data->assign((uint8_t*)d, (uint8_t*)d + (size > 0 ? size : 0));
    gre_io_free_buffer(b);
    return name;
  };
  // The request's data is the reply channel's name in a field of exactly 25 bytes. The array has
  // 26 so that the oversized request below still reads within it.
  char name[26] = {0};
  snprintf(name, sizeof name, "%s", reply.c_str());
  request("greio.iodata_get", "speed", nullptr, name, 25);
  std::string t, f;
  std::vector<uint8_t> d;
  EXPECT_EQ("greio.iodata_get_reply", take(&t, &f, &d));
  EXPECT_EQ("speed", t);
  EXPECT_EQ("4s1", f);
  ASSERT_EQ(4u, d.size());
  int32_t v;
  memcpy(&v, d.data(), 4);
  EXPECT_EQ(7, v);

  for (int size : {24, 26}) {
    request("greio.iodata_get", "speed", nullptr, name, size);
    EXPECT_EQ(1, h->count_log("Invalid data get event size [" + std::to_string(size) + "]"));
  }
  char unterminated[25];
  // Fills all 25 bytes, so the size is right but the name has no end.
  memset(unterminated, 'a', sizeof unterminated);
  request("greio.iodata_get", "speed", nullptr, unterminated, 25);
  request("greio.iodata_get", nullptr, nullptr, name, 25);
  EXPECT_EQ(1, h->count_log("Ignoring untargetted data get request: [greio.iodata_get]"));
  // Covers the four requests since the last reply: two wrong sizes, the unterminated name and the
  // missing target. It waits out the full two seconds.
  EXPECT_EQ("", take(&t, &f, &d));  // none of those answered
  char missing[25] = "nosuch_reply_channel";
  request("greio.iodata_get", "speed", nullptr, missing, 25);
  EXPECT_EQ(1, h->count_log("Data get can't access client channel [nosuch_reply_channel], error"));
  gre_io_close(rq);
}

TEST_F(Fixture, VerbosityAndOtherEvents) {
  start();
  int32_t level = 4;
  request("greio.verbosity", nullptr, nullptr, &level, 4);
  // Expected to return the level the request set, 4, while passing the fixture's 9 again.
  EXPECT_EQ(4, gr_application_debug(nullptr, 0, 9, 0));
  // Two bytes are not a verbosity value, so the message passes through as an ordinary event. The
  // count of 1 also shows that the 4-byte request was not dispatched.
  int16_t two = 1;
  request("greio.verbosity", nullptr, "2s1", &two, 2);
  EXPECT_EQ(1, h->count_event("greio.verbosity"));
  int32_t x = 3;
  request("car.event", "box", "4s1 x", &x, 4);
  EXPECT_EQ(1, h->count_event("car.event"));
  request("greio.unknown_request", nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(1, h->count_event("greio.unknown_request"));
}

TEST_F(Fixture, QueueModeDeliversEvents) {
  // The unknown option must not keep the receiver from starting.
  start("queue,nonsense=1");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(0, send("q.event", nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(wait_log("GREIO received event [q.event]", 5));
  // The log lines prove receipt only, so delivery is polled for separately, 200 rounds at most.
  for (int i = 0; i < 200 && h->count_event("q.event") < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    h->settle();
  }
  EXPECT_EQ(5, h->count_event("q.event"));
}

TEST_F(Fixture, GreioActionSendsLiteralAndVariableData) {
  start();
  std::string out = unique("go");
  gre_io_t* q = gre_io_open(out.c_str(), GRE_IO_MODE_CREATE | GRE_IO_FLAG_NONBLOCK);
  ASSERT_TRUE(q);
  // The model's actions take their channel from "chan", so it must name the test's queue before
  // the first event.
  ASSERT_EQ(0, h->set_text("chan", out));
  struct Msg {
    std::string name, target, format;
    std::vector<uint8_t> data;
  };
  // Does not wait: callers settle first, so a message is either in the queue already or was never
  // sent.
  auto take = [&](Msg* m) {
    gre_io_buffer_t* b = nullptr;
    if (gre_io_receive(q, &b) < 0) {
      gre_io_free_buffer(b);
      return false;
    }
    char *t, *n, *f;
    void* d;
    int size = gre_io_unserialize(b, &t, &n, &f, &d);
    m->name = n;
    m->target = t;
    m->format = f;
    m->data.assign((uint8_t*)d, (uint8_t*)d + (size > 0 ? size : 0));
    gre_io_free_buffer(b);
    return true;
  };
  Msg m;
  h->send("send.literal");
  ASSERT_TRUE(h->settle());
  ASSERT_TRUE(take(&m));
  EXPECT_EQ("ev.lit", m.name);
  EXPECT_EQ("tg", m.target);
  EXPECT_EQ("4s1", m.format);
  ASSERT_EQ(4u, m.data.size());
  int32_t v;
  memcpy(&v, m.data.data(), 4);
  EXPECT_EQ(42, v);

  h->send("send.ref");  // the variable's own format, "format" ignored
  ASSERT_TRUE(h->settle());
  ASSERT_TRUE(take(&m));
  EXPECT_EQ("ev.ref", m.name);
  EXPECT_EQ("4s1", m.format);
  ASSERT_EQ(4u, m.data.size());
  memcpy(&v, m.data.data(), 4);
  EXPECT_EQ(7, v);

  h->send("send.text");
  ASSERT_TRUE(h->settle());
  ASSERT_TRUE(take(&m));
  EXPECT_EQ("1s0", m.format);
  // Reads up to a NUL, so the terminator has to be part of the data sent.
  EXPECT_EQ("hello", std::string((const char*)m.data.data()));

  h->send("send.nodata");
  ASSERT_TRUE(h->settle());
  ASSERT_TRUE(take(&m));
  EXPECT_EQ("ev.nd", m.name);
  EXPECT_TRUE(m.data.empty());

  h->send("send.noformat");
  h->send("send.nochannel");
  ASSERT_TRUE(h->settle());
  // One failed take covers both events above: neither queued a message.
  EXPECT_FALSE(take(&m));
  EXPECT_EQ(1, h->count_log("Missing data format for greio action"));
  EXPECT_EQ(1, h->count_log("Missing channel name for greio action"));

  // No queue exists under this name. Both the action and the greio library must log the failure,
  // the latter with the queue's full name.
  ASSERT_EQ(0, h->set_text("chan", "nobody_" + out));
  h->send("send.literal");
  ASSERT_TRUE(h->settle());
  EXPECT_EQ(1, h->count_log("Can't open greio channel [nobody_" + out + "]"));
  EXPECT_EQ(1, h->count_log("greio: queue " + gre_io_queue_name_of("nobody_" + out) + " cannot be opened for sending"));
  gre_io_close(q);
}

}  // namespace
