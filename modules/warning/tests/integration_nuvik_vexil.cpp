// The GUI application link in the test process: the application is made from a model
// in the read-only volume, its feed is watched through an engine event listener, and
// the test plays the application's side of the listen channel.
#include <mqueue.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "gui/engine/engine.h"
#include "gui/engine/greio.h"
#include "modules/warning/tests/warning_test.h"

using namespace warningtest;

namespace {

const char* const kFeed[] = {"overlayParameters", "sysStates", "updateCarData", "updateOverlay", "tick", "test.sync"};

struct Seen {
  std::string name, format;
  std::vector<uint8_t> data;
};

std::mutex mu;
std::condition_variable cv;
std::vector<Seen> seen;

void onEvent(gr_application_t*, gr_event_t* ev, void*) {
  if (!ev || !ev->name) return;
  for (const char* f : kFeed) {
    if (strcmp(ev->name, f) != 0) continue;
    Seen s{ev->name, ev->format ? ev->format : "", {}};
    if (ev->data && ev->data_size > 0) s.data.assign((uint8_t*)ev->data, (uint8_t*)ev->data + ev->data_size);
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
}

std::string listenChannel() { return "qvout-t" + std::to_string(getpid()); }
std::string guiChannel() { return "plop-t" + std::to_string(getpid()); }

// Started once per process: the application lives until the process ends.
gr_application_t* startLink() {
  static gr_application_t* app = nullptr;
  if (app) return app;
  char dir[PATH_MAX];
  if (rtosResolvePath("/romfs/Vexil", dir, sizeof dir) != 0) return nullptr;
  if (system(("mkdir -p '" + std::string(dir) + "'").c_str()) != 0) return nullptr;
  std::ofstream(std::string(dir) + "/NUVIK.gapp") << R"(<?xml version="1.0" encoding="UTF-8"?>
<model version="2.0" name="NUVIK">
  <dimension width="800" height="480"/>
  <layers><layer name="overlay" width="800" height="480"/></layers>
  <screens><screen name="main" default="1"><instance layer="overlay" index="0"/></screen></screens>
</model>
)";
  nuvik_vexilIni();
  for (int i = 0; i < 400 && !nuvik_vexilApp(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app = nuvik_vexilApp();
  if (app) gr_application_add_event_listener(app, "*", onEvent, nullptr);
  atexit([] {
    mq_unlink(gre_io_queue_name_of(listenChannel()).c_str());
    mq_unlink(gre_io_queue_name_of(guiChannel()).c_str());
  });
  return app;
}

class VexilLink : public WarningTest {
 protected:
  void SetUp() override {
    setenv("WOX_VEXIL_LISTEN_CHANNEL", listenChannel().c_str(), 1);
    setenv("WOX_VEXIL_GUI_CHANNEL", guiChannel().c_str(), 1);
    WarningTest::SetUp();
    Zorvane_ini();
    app = startLink();
    ASSERT_NE(app, nullptr) << "the application was not created";
    writer = gre_io_open(listenChannel().c_str(), GRE_IO_MODE_WRITE);
    ASSERT_NE(writer, nullptr);
    logs();
  }
  void TearDown() override {
    gre_io_close(writer);
    WarningTest::TearDown();
  }
  // The application's side: one event on the listen channel.
  void post(const char* name, const char* format = nullptr, const void* data = nullptr, int size = 0) {
    gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, name, format, data, size);
    ASSERT_NE(b, nullptr);
    EXPECT_GE(gre_io_send(writer, b), 0);
    gre_io_free_buffer(b);
  }
  // Everything the engine dispatched from now until its marker event arrived.
  std::vector<Seen> drainUntilSync() {
    gr_application_send_event(app, nullptr, "test.sync", nullptr, nullptr, 0);
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, std::chrono::seconds(20), [] { return !seen.empty() && seen.back().name == "test.sync"; });
    std::vector<Seen> out;
    for (Seen& s : seen)
      if (s.name != "test.sync") out.push_back(std::move(s));
    seen.clear();
    return out;
  }
  std::vector<Seen> cycle() {
    nuvik_vexilComm();
    return drainUntilSync();
  }
  static std::vector<std::string> names(const std::vector<Seen>& s) {
    std::vector<std::string> n;
    for (const Seen& e : s) n.push_back(e.name);
    return n;
  }
  // Waits until a record whose text holds `part` reached the log; every record read
  // stays in `history`.
  bool waitLog(const std::string& part, unsigned* prio = nullptr) {
    for (int i = 0; i < 400; i++) {
      for (const LogRecord& r : logs()) history.push_back(r);
      for (const LogRecord& r : history)
        if (r.text.find(part) != std::string::npos) {
          if (prio) *prio = r.prio;
          return true;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  int countLog(const std::string& part) const {
    int n = 0;
    for (const LogRecord& r : history) n += r.text.find(part) != std::string::npos;
    return n;
  }
  std::vector<LogRecord> history;
  void burst() {
    rxStatus(-40, 1, 1);
    rxCar(0, carFrame(0x140, 0, 64, 1, 32, 1, 256));
    rxOids({0x0B, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
  }
  gr_application_t* app = nullptr;
  gre_io_t* writer = nullptr;
};

template <class T>
T at(const Seen& s, size_t off) {
  T v{};
  if (off + sizeof v <= s.data.size()) memcpy(&v, s.data.data() + off, sizeof v);
  return v;
}

// The whole feed in its order of events, one process run: idle before "app_init",
// then the overlay parameters once, the states every cycle and the cars per burst.
TEST_F(VexilLink, FeedFollowsTheApplicationAndTheRadar) {
  seramDataPage.NUVIK_OFFSET_Z_ABSOLUTE = -5;
  burst();
  for (int i = 0; i < 3; i++) nuvik_vexilComm();
  EXPECT_TRUE(drainUntilSync().empty()) << "fed before app_init";

  post("app_init");
  unsigned prio = 0;
  ASSERT_TRUE(waitLog("nuvik_vexilListen(): overlay application started", &prio));
  EXPECT_EQ(prio, (unsigned)(SYSLOG_LOCAL2 | SYSLOG_INFO));

  std::vector<Seen> first = cycle();
  std::vector<std::string> want = {"overlayParameters", "sysStates", "updateCarData", "updateCarData",
                                   "updateCarData",     "updateCarData", "updateOverlay", "tick"};
  ASSERT_EQ(names(first), want);
  const Seen& ov = first[0];
  ASSERT_EQ(ov.data.size(), 40u);
  EXPECT_EQ(ov.format.rfind("4f1 cam2radar 4f1 offZabs ", 0), 0u) << ov.format;
  EXPECT_EQ(at<float>(ov, 0), -0.0755f);
  EXPECT_EQ(at<float>(ov, 4), -5.0f);
  const float floats[] = {0.0f, 10.0f, 20.0f, 1.0f, 10.0f, 25.0f};
  for (int i = 0; i < 6; i++) EXPECT_EQ(at<float>(ov, 8 + 4 * (size_t)i), floats[i]) << i;
  EXPECT_EQ(at<uint16_t>(ov, 32), 65535);
  EXPECT_EQ(at<uint8_t>(ov, 34), 10);
  for (size_t off = 35; off < 40; off++) EXPECT_EQ(at<uint8_t>(ov, off), 0) << off;

  const Seen& st = first[1];
  ASSERT_EQ(st.data.size(), 20u);
  EXPECT_EQ(at<int8_t>(st, 17), -40);  // radar temperature of the burst's status
  EXPECT_EQ(at<int8_t>(st, 16), seramSignalPage.GEV_temperature);
  EXPECT_EQ(at<uint8_t>(st, 18), 0);
  Zorvane_carData_t cars[4];
  uint32_t bursts = 0;
  ASSERT_EQ(Zorvane_getCarInfo(cars, &bursts), 1);
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(first[2 + (size_t)i].data.size(), sizeof(Zorvane_carData_t));
    EXPECT_EQ(memcmp(first[2 + (size_t)i].data.data(), &cars[i], sizeof cars[i]), 0) << i;
  }
  EXPECT_EQ(at<float>(first[2], 0), -20.0f);
  EXPECT_EQ(first[2].format.rfind("4f1 carDX ", 0), 0u);
  EXPECT_TRUE(first[6].data.empty());
  EXPECT_TRUE(first[7].data.empty());

  // Without a new burst: the states and the tick only.
  EXPECT_EQ(names(cycle()), (std::vector<std::string>{"sysStates", "tick"}));
  // A new burst: its cars once.
  burst();
  EXPECT_EQ(names(cycle()).size(), 7u);
  EXPECT_EQ(names(cycle()).size(), 2u);

  // Test mode follows the active page; other parameters stay as sent.
  seramSetWorkpageActive();
  seramWorkPage.NUVIK_TESTMODE = 1;
  std::vector<Seen> c = cycle();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(at<uint8_t>(c[0], 18), 1);
  seramSetRefpageActive();
  c = cycle();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(at<uint8_t>(c[0], 18), 0);
  seramWorkPage.NUVIK_TESTMODE = 0;

  // A second "app_init" does not send the parameters again.
  history.clear();
  post("app_init");
  ASSERT_TRUE(waitLog("overlay application started"));
  EXPECT_EQ(names(cycle()), (std::vector<std::string>{"sysStates", "tick"}));
}

// The application's events: overtake warnings as signals, its log lines, the rest.
TEST_F(VexilLink, ListenerTakesTheApplicationsEvents) {
  seram_signalPage_t& s = seramSignalPage;
  uint8_t ovtk[34];
  const float words[8] = {0.5f, 1.0f, 4.0f, 0.0f, 40.0f, 20.0f, 60.0f, 0.0f};
  memcpy(ovtk, words, 32);
  ovtk[32] = 1;
  ovtk[33] = 0;
  post("overtake_wrn", "4f1 lTTO1 4f1 lTTO2 4f1 rTTO1 4f1 rTTO2 4f1 lDrop1 4f1 lDrop2 4f1 rDrop1 4f1 rDrop2 1u1 left 1u1 right",
       ovtk, 34);
  post("log", "1s0 msg", "marker-1", 9);
  ASSERT_TRUE(waitLog("[NUVIK overlay] marker-1"));
  const float got[8] = {s.nuvik_ovtkLTTO1,  s.nuvik_ovtkLTTO2,  s.nuvik_ovtkRTTO1,  s.nuvik_ovtkRTTO2,
                        s.nuvik_ovtkLDrop1, s.nuvik_ovtkLDrop2, s.nuvik_ovtkRDrop1, s.nuvik_ovtkRDrop2};
  for (int i = 0; i < 8; i++) EXPECT_EQ(got[i], words[i]) << i;
  EXPECT_EQ(s.nuvik_ovtkLeft, 1);
  EXPECT_EQ(s.nuvik_ovtkRight, 0);

  // 33 bytes change nothing; neither do malformed messages, which are skipped.
  uint8_t shorter[33];
  memset(shorter, 0x41, sizeof shorter);
  post("overtake_wrn", nullptr, shorter, 33);
  gre_io_buffer_t bad{(char*)"\x05\x00\x00\x00", 4, 4};
  EXPECT_GE(gre_io_send(writer, &bad), 0);
  // A text without its NUL is logged up to the end of the data; an empty one not at all.
  post("log", "1s0 msg", "unterminated!", 5);
  post("log", "1s0 msg", "", 1);
  post("someEvent");
  unsigned prio = 0;
  ASSERT_TRUE(waitLog("nuvik_vexilListen(): received unexpected event 'someEvent'", &prio));
  EXPECT_EQ(prio, (unsigned)(SYSLOG_LOCAL2 | SYSLOG_DEBUG));
  EXPECT_EQ(s.nuvik_ovtkLTTO1, 0.5f);
  EXPECT_EQ(s.nuvik_ovtkLeft, 1);
  post("log", "1s0 msg", "marker-2", 9);
  ASSERT_TRUE(waitLog("[NUVIK overlay] marker-2"));
  EXPECT_EQ(countLog("nuvik_vexilListen(): failed to read event_name - skip message"), 1);
  EXPECT_EQ(countLog("[NUVIK overlay] unter"), 1);
  EXPECT_EQ(countLog("[NUVIK overlay]"), 3);  // marker-1, "unter" and marker-2
}

// The render monitor publishes the count every cycle; period and time change only
// with a new frame (the memory render manager completes none here).
TEST_F(VexilLink, RenderMonitorKeepsTimesWithoutANewFrame) {
  seramSignalPage.nuvik_renderCount = 77;
  seramSignalPage.nuvik_renderPeriod = 5;
  seramSignalPage.nuvik_renderTime = 6;
  nuvik_vexilMon();
  EXPECT_EQ(seramSignalPage.nuvik_renderCount, 0u);
  EXPECT_EQ(seramSignalPage.nuvik_renderPeriod, 5u);
  EXPECT_EQ(seramSignalPage.nuvik_renderTime, 6u);
}

}  // namespace
