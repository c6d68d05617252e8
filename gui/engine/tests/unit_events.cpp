// Event queue and main loop: item layout, compression, fixed and growable queues,
// listener handling during dispatch, termination, triggering from other threads,
// and many producers against one loop.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "gui/engine/tests/test_support.h"

using wox_test::LogCapture;
using wox_test::wait_until;

namespace {

struct Io {
  gr_iomgr_t* io;
  explicit Io(const char* opts = nullptr) {
    io = gr_iomgr_create();
    EXPECT_EQ(0, io->init(io, nullptr, opts));
  }
  ~Io() { io->fini(io); }
  int queue(const char* name, const void* data = nullptr, int size = 0, const char* target = nullptr,
            const char* fmt = nullptr, bool compress = false) {
    gr_event_t ev{name, target, fmt, 0, size, (void*)data};
    return compress ? io->queue_compress_event(io, &ev) : io->queue_event(io, &ev);
  }
  int events() {
    int n = 0;
    gr_iomgr_get_queue_info(io, &n, nullptr, nullptr);
    return n;
  }
};

struct Seen {
  std::vector<std::string> names;
  std::vector<std::string> targets;
  std::vector<std::vector<uint8_t>> data;
};

void record(gr_iomgr_t*, gr_event_t* ev, void* user) {
  Seen* s = (Seen*)user;
  s->names.push_back(ev->name);
  s->targets.push_back(ev->target ? ev->target : "");
  const uint8_t* d = (const uint8_t*)ev->data;
  s->data.emplace_back(d, d + ev->data_size);
}

TEST(EventQueue, ItemSizes) {
  EXPECT_EQ(72, gr_eq_item_size(24));
  EXPECT_EQ(40, gr_eq_item_size(0));
  EXPECT_EQ(48, gr_eq_item_size(1));
  EXPECT_EQ(56, gr_eq_item_size(8));  // a multiple of 8 still gains 8 bytes
}

TEST(EventQueue, CompressionMergesOnlyTheSameTarget) {
  Io q;
  Seen s;
  q.io->add_listener(q.io, nullptr, record, &s);
  int32_t a = 1, b = 2, c = 3, d = 4;
  EXPECT_EQ(0, q.queue("upd", &a, 4, "A", "4s1 v", true));
  EXPECT_EQ(0, q.queue("upd", &b, 4, "A", "4s1 v", true));  // merged: carries b
  EXPECT_EQ(0, q.queue("upd", &c, 4, "B", "4s1 v", true));  // other target: kept apart
  EXPECT_EQ(0, q.queue("upd", &d, 2, "B", "4s1 v", true));  // other size: kept apart
  EXPECT_EQ(3, q.events());
  q.queue("gre.quit");
  q.io->event_loop(q.io, nullptr);
  ASSERT_EQ(4u, s.names.size());
  EXPECT_EQ("A", s.targets[0]);
  EXPECT_EQ(2, s.data[0][0]);
  EXPECT_EQ("B", s.targets[1]);
  EXPECT_EQ(3, s.data[1][0]);
  EXPECT_EQ(2u, s.data[2].size());
  EXPECT_EQ("gre.quit", s.names[3]);
}

TEST(EventQueue, FixedSizeQueueDropsInsteadOfGrowing) {
  wox_test::LevelGuard lg(1);
  LogCapture cap;
  Io q("queue_size=100");
  int cur = 0;
  gr_iomgr_get_queue_info(q.io, nullptr, &cur, nullptr);
  EXPECT_EQ(256, cur);
  int ok = 0, dropped = 0;
  uint8_t payload[24] = {};
  for (int i = 0; i < 10; ++i) (q.queue("e", payload, 24) == 0 ? ok : dropped)++;
  EXPECT_GT(ok, 0);
  EXPECT_GT(dropped, 0);
  int resized = -1;
  gr_iomgr_get_queue_info(q.io, nullptr, &cur, &resized);
  EXPECT_EQ(256, cur);
  EXPECT_EQ(0, resized);
  EXPECT_TRUE(cap.has("dropping [e]"));
  EXPECT_EQ(-1, q.queue("big", std::vector<uint8_t>(300).data(), 300));
  EXPECT_TRUE(cap.has("Massive Event! Dropping [big]"));
}

TEST(EventQueue, GrowsKeepsOrderAndIsCapped) {
  Io q("queue_max=16384");
  Seen s;
  q.io->add_listener(q.io, nullptr, record, &s);
  uint8_t payload[24];
  int n = 0;
  for (;; ++n) {
    memcpy(payload, &n, sizeof n);
    int resized = 0;
    gr_iomgr_get_queue_info(q.io, nullptr, nullptr, &resized);
    if (resized) break;
    ASSERT_EQ(0, q.queue("e", payload, 24));
  }
  int cur = 0, resized = 0;
  gr_iomgr_get_queue_info(q.io, nullptr, &cur, &resized);
  EXPECT_EQ(4096, cur);
  EXPECT_EQ(6144, resized);
  // Fill until the cap refuses more.
  int total = n;
  while (true) {
    memcpy(payload, &total, sizeof total);
    if (q.queue("e", payload, 24) != 0) break;
    ++total;
    ASSERT_LT(total, 100000);
  }
  gr_iomgr_get_queue_info(q.io, nullptr, nullptr, &resized);
  EXPECT_LE(resized, 16384);
  q.queue("gre.quit");  // may be refused by the full queue: quit from a listener instead
  struct Quitter {
    static void cb(gr_iomgr_t* io, gr_event_t*, void* user) {
      int* left = (int*)user;
      if (--*left == 0) {
        gr_event_t quit{"gre.quit", nullptr, nullptr, 0, 0, nullptr};
        io->trigger_event(io, &quit);
      }
    }
  };
  int left = total;
  q.io->add_listener(q.io, "e", Quitter::cb, &left);
  q.io->event_loop(q.io, nullptr);
  ASSERT_GE((int)s.names.size(), total);
  for (int i = 0; i < total; ++i) {
    int v;
    memcpy(&v, s.data[i].data(), sizeof v);
    ASSERT_EQ(i, v);  // every old event before any new one
  }
}

struct SelfRemover {
  gr_iomgr_t* io;
  int calls = 0;
  static void cb(gr_iomgr_t* io, gr_event_t*, void* user) {
    SelfRemover* r = (SelfRemover*)user;
    r->calls++;
    io->rem_listener(io, cb, user);
  }
};

TEST(EventLoop, ListenersAndTermination) {
  Io q;
  Seen before, after;
  SelfRemover rem{q.io};
  q.io->add_listener(q.io, nullptr, record, &before);
  q.io->add_listener(q.io, "*", SelfRemover::cb, &rem);
  q.io->add_listener(q.io, "gre.*", record, &after);  // not accepted: never matches
  q.queue("one");
  q.queue("two");
  q.queue("gre.quit");
  q.queue("late");
  gr_event_t first{"gre.internalinit", nullptr, nullptr, 0, 0, nullptr};
  q.io->event_loop(q.io, &first);
  EXPECT_EQ((std::vector<std::string>{"gre.internalinit", "one", "two", "gre.quit"}), before.names);
  EXPECT_EQ(1, rem.calls);
  EXPECT_TRUE(after.names.empty());
  EXPECT_EQ(-1, q.queue("after.quit"));
  EXPECT_EQ(1, q.io->is_pointer_event(q.io, "gre.press"));
  EXPECT_EQ(0, q.io->is_pointer_event(q.io, "gre.key"));
  q.io->add_pointer_event(q.io, "gre.key");
  EXPECT_EQ(1, q.io->is_pointer_event(q.io, "gre.key"));
  q.io->rem_pointer_event(q.io, "gre.key");
  EXPECT_EQ(0, q.io->is_pointer_event(q.io, "gre.key"));
}

struct LoopThread {
  Io& q;
  std::thread t;
  explicit LoopThread(Io& io) : q(io) {
    t = std::thread([this] { q.io->event_loop(q.io, nullptr); });
    EXPECT_TRUE(wait_until([&] { return gr_iomgr_loop_running(q.io) == 1; }));
  }
  ~LoopThread() {
    gr_event_t quit{"gre.quit", nullptr, nullptr, 0, 0, nullptr};
    q.io->queue_event(q.io, &quit);
    t.join();
  }
};

TEST(EventLoop, TriggerWaitsForItsOwnEvent) {
  Io q;
  std::atomic<int> ran{0};
  struct Slow {
    static void cb(gr_iomgr_t*, gr_event_t* ev, void* user) {
      if (strcmp(ev->name, "slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ((std::atomic<int>*)user)->fetch_add(1);
    }
  };
  q.io->add_listener(q.io, nullptr, Slow::cb, &ran);
  {
    LoopThread loop(q);
    gr_event_t ev{"slow", nullptr, nullptr, 0, 0, nullptr};
    EXPECT_EQ(0, q.io->trigger_event(q.io, &ev));
    EXPECT_EQ(1, ran.load());  // returned only after the listener ran
    struct Cb {
      static void fn(gr_iomgr_t* io, void* data) {
        // From the loop thread a trigger only queues and returns at once.
        gr_event_t e{"inner", nullptr, nullptr, 0, 0, nullptr};
        *(int*)data = io->trigger_event(io, &e);
      }
    };
    int inner = -5;
    EXPECT_EQ(0, q.io->trigger_callback(q.io, Cb::fn, &inner));
    EXPECT_EQ(0, inner);
    EXPECT_TRUE(wait_until([&] { return ran.load() == 2; }));
  }
  // After termination a waiting trigger would get -2; with no loop it only queues.
}

TEST(EventLoop, TriggerReturnsMinusTwoWhenTheLoopEnds) {
  Io q;
  struct Ctx {
    Io* q;
    std::atomic<bool> quit_queued{false};
  } ctx{&q};
  struct Quit {
    static void cb(gr_iomgr_t* io, gr_event_t* ev, void* user) {
      Ctx* c = (Ctx*)user;
      if (strcmp(ev->name, "first") != 0) return;
      gr_event_t quit{"gre.quit", nullptr, nullptr, 0, 0, nullptr};
      io->trigger_event(io, &quit);  // from the loop thread: only queued
      c->quit_queued = true;
      // Hold this dispatch until the other thread's event waits behind the quit.
      EXPECT_TRUE(wait_until([&] { return c->q->events() >= 3; }));
    }
  };
  q.io->add_listener(q.io, nullptr, Quit::cb, &ctx);
  std::thread loop([&] { q.io->event_loop(q.io, nullptr); });
  EXPECT_TRUE(wait_until([&] { return gr_iomgr_loop_running(q.io) == 1; }));
  q.queue("first");
  EXPECT_TRUE(wait_until([&] { return ctx.quit_queued.load(); }));
  gr_event_t ev{"never", nullptr, nullptr, 0, 0, nullptr};
  EXPECT_EQ(-2, q.io->trigger_event(q.io, &ev));  // the loop ended before processing it
  loop.join();
}

TEST(EventLoop, SmallFixedQueueWrapsWithoutLosingBytes) {
  Io q("queue_size=256");
  struct Ctx {
    int next = 0;
    int errors = 0;
  } ctx;
  struct Check {
    static void cb(gr_iomgr_t*, gr_event_t* ev, void* user) {
      Ctx* c = (Ctx*)user;
      int len = c->next % 41;
      bool ok = ev->data_size == len && (len == 0 ? ev->data == nullptr : ev->data != nullptr);
      for (int i = 0; ok && i < len; ++i) ok = ((uint8_t*)ev->data)[i] == (uint8_t)(c->next + i);
      if (!ok) c->errors++;
      c->next++;
    }
  };
  q.io->add_listener(q.io, "w", Check::cb, &ctx);
  std::thread loop([&] { q.io->event_loop(q.io, nullptr); });
  for (int n = 0; n < 3000; ++n) {
    uint8_t data[40];
    int len = n % 41;
    for (int i = 0; i < len; ++i) data[i] = (uint8_t)(n + i);
    // A fixed queue refuses events while it is full: the sender waits for room.
    while (q.queue("w", len ? data : nullptr, len) != 0) std::this_thread::yield();
  }
  while (q.queue("gre.quit") != 0) std::this_thread::yield();
  loop.join();
  EXPECT_EQ(3000, ctx.next);
  EXPECT_EQ(0, ctx.errors);
}

TEST(EventLoop, FourProducersHundredThousandEvents) {
  // The cap holds every event, so that none may be dropped even before the loop runs.
  Io q("queue_max=16777216");
  constexpr int k_producers = 4, k_each = 25000;
  std::vector<int> next(k_producers, 0);
  std::atomic<int> errors{0}, total{0};
  struct Ctx {
    std::vector<int>* next;
    std::atomic<int>* errors;
    std::atomic<int>* total;
  } ctx{&next, &errors, &total};
  struct Check {
    static void cb(gr_iomgr_t*, gr_event_t* ev, void* user) {
      Ctx* c = (Ctx*)user;
      if (strcmp(ev->name, "data") != 0) return;
      int32_t v[6];
      if (ev->data_size != 24 || !ev->data || strcmp(ev->format, "4s6 v") != 0) {
        c->errors->fetch_add(1);
        return;
      }
      memcpy(v, ev->data, 24);
      int p = v[0];
      if (p < 0 || p >= k_producers || v[1] != (*c->next)[p] || v[2] != v[1] * 7) c->errors->fetch_add(1);
      else (*c->next)[p]++;
      c->total->fetch_add(1);
    }
  };
  q.io->add_listener(q.io, "data", Check::cb, &ctx);
  std::vector<std::thread> producers;
  for (int p = 0; p < k_producers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < k_each; ++i) {
        int32_t v[6] = {p, i, i * 7, 0, 0, 0};
        if (q.queue("data", v, 24, nullptr, "4s6 v") != 0) errors.fetch_add(1);
      }
    });
  // The loop starts only once the producers have made the queue grow.
  EXPECT_TRUE(wait_until([&] {
    int cur = 0, resized = 0;
    gr_iomgr_get_queue_info(q.io, nullptr, &cur, &resized);
    return cur > 4096 || resized > 0;
  }));
  std::thread loop([&] { q.io->event_loop(q.io, nullptr); });
  for (auto& t : producers) t.join();
  EXPECT_TRUE(wait_until([&] { return total.load() == k_producers * k_each; }, 15000));
  gr_event_t quit{"gre.quit", nullptr, nullptr, 0, 0, nullptr};
  EXPECT_EQ(0, q.io->queue_event(q.io, &quit));
  loop.join();
  EXPECT_EQ(0, errors.load());
  for (int p = 0; p < k_producers; ++p) EXPECT_EQ(k_each, next[p]);
}

}  // namespace

namespace {

// The loop holds the item at the start of the buffer for as long as its first
// listener runs: events sent meanwhile must find room (the buffer grows) and none
// may be lost, the quit event included.
struct SlowFirst {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  std::vector<int> got;
  static void cb(gr_iomgr_t*, gr_event_t* ev, void* user) {
    SlowFirst* s = (SlowFirst*)user;
    if (strcmp(ev->name, "first") == 0) {
      s->entered = true;
      EXPECT_TRUE(wait_until([&] { return s->release.load(); }, 20000));
    } else if (strcmp(ev->name, "e") == 0) {
      int v;
      memcpy(&v, ev->data, sizeof v);
      s->got.push_back(v);
    }
  }
};

TEST(EventLoop, EventsSentDuringASlowFirstHandlerAllArrive) {
  struct Case {
    int events;
    int data_size;
  } cases[] = {{200, 0}, {200, 4}, {120, 4}, {1000, 24}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    Io q;
    SlowFirst s;
    q.io->add_listener(q.io, nullptr, SlowFirst::cb, &s);
    std::thread loop([&] { q.io->event_loop(q.io, nullptr); });
    ASSERT_EQ(0, q.queue("first"));
    ASSERT_TRUE(wait_until([&] { return s.entered.load(); }));
    for (int i = 0; i < c.events; ++i) {
      uint8_t d[24] = {};
      memcpy(d, &i, sizeof i);
      // The event without data carries its number in the name's order only.
      EXPECT_EQ(0, c.data_size ? q.queue("e", d, c.data_size) : q.queue("n")) << i;
    }
    EXPECT_EQ(0, q.queue("gre.quit"));  // behind all of them: it must end the loop
    s.release = true;
    loop.join();
    if (c.data_size) {
      ASSERT_EQ((size_t)c.events, s.got.size());
      for (int i = 0; i < c.events; ++i) ASSERT_EQ(i, s.got[(size_t)i]);
    }
  }
}

int g_called = 0;
void mark_called(gr_iomgr_t*, void* data) { g_called += data ? *(int*)data : 1; }

TEST(EventLoop, OnlyTheEngineQueuesCallbacks) {
  wox_test::LevelGuard lg(1);
  LogCapture cap;
  Io q;
  g_called = 0;
  int add = 10;
  uint8_t forged[16];
  gr_io_callback_t fn = mark_called;
  void* data = &add;
  memcpy(forged, &fn, sizeof fn);
  memcpy(forged + 8, &data, sizeof data);
  // Named as the engine's callback event by a sender: refused, never run.
  EXPECT_EQ(-1, q.queue(GR_IO_CB_EVENT, forged, 16, nullptr, GR_IO_CB_FORMAT));
  EXPECT_TRUE(cap.has("IO: Dropping event [_gre._io_cb]"));
  gr_event_t ev{GR_IO_CB_EVENT, nullptr, GR_IO_CB_FORMAT, 0, 16, forged};
  EXPECT_EQ(-1, q.io->trigger_event(q.io, &ev));
  // Given as the loop's first event it is dropped as well.
  cap.clear();
  int one = 1;
  EXPECT_EQ(0, q.io->queue_callback(q.io, mark_called, &one));  // the engine's own: runs
  q.queue("gre.quit");
  q.io->event_loop(q.io, &ev);
  EXPECT_TRUE(cap.has("IO: Dropping event [_gre._io_cb]"));
  EXPECT_EQ(1, g_called);
}

}  // namespace
