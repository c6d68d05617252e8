// The overlay feed in the real program as an application script sees it: a test bundle
// whose script sends every feed event with its payload on to a greio channel of the
// test, which decodes what arrives. Calibration over XCP (a working-page download of
// the test mode) and the listen channel's overtake warnings are checked on the way.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/bundle/tests/bundle_install.h"
#include "gui/engine/greio.h"
#include "modules/warning/tests/bundle_copy.h"
#include "modules/warning/tests/label_read.h"
#include "modules/warning/tests/radar_log.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

constexpr uint32_t kPid = 0x22;
const Bytes kOk = {0xFF};



std::string sourcePath(const std::string& rel) {
  std::string f = __FILE__;  // modules/warning/tests/<this file>
  for (int i = 0; i < 4; ++i) f = f.substr(0, f.rfind('/'));
  return f + "/" + rel;
}

struct Event {
  std::string name, format;
  std::vector<uint8_t> data;
  template <typename T>
  T at(size_t off) const {
    T v{};
    if (off + sizeof v <= data.size()) memcpy(&v, data.data() + off, sizeof v);
    return v;
  }
};

// The test's receiving greio channel: a thread drains it into a list (the host's queues
// may hold only a few messages, and the script's sends wait while the queue is full).
class Echo {
 public:
  // The host counts the bytes of message queues per user (RLIMIT_MSGQUEUE), and devices
  // of other tests running at the same time may hold most of them: the channel is kept
  // small (the feed's messages are below 1 KiB) and waits a while for room.
  explicit Echo(const std::string& name) {
    gre_io_options_t small{10, 1024, 0600};
    gre_io_set_options(&small);
    woxWaitUntil(
        [&] {
          io_ = gre_io_open(name.c_str(), GRE_IO_MODE_CREATE | GRE_IO_FLAG_NONBLOCK);
          return io_ != nullptr;
        },
        30000);
    gre_io_set_options(nullptr);
    if (io_) reader_ = std::thread([this] { run(); });
  }
  ~Echo() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (io_) gre_io_close(io_);
  }
  bool ok() const { return io_ != nullptr; }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return events_.size();
  }
  // Waits until an event from index 'from' on satisfies pred; its index, or -1.
  template <typename Pred>
  long waitFor(size_t from, Pred pred, int timeoutMs = 10000) {
    long found = -1;
    woxWaitUntil(
        [&] {
          std::lock_guard<std::mutex> g(m_);
          for (size_t i = from; i < events_.size(); i++)
            if (pred(events_[i])) {
              found = (long)i;
              return true;
            }
          return false;
        },
        timeoutMs);
    return found;
  }

 private:
  gre_io_t* io_ = nullptr;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<Event> events_;

  void run() {
    gre_io_buffer_t* buffer = nullptr;
    while (!stop_) {
      if (gre_io_receive(io_, &buffer) < 0 || !buffer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      char *target = nullptr, *name = nullptr, *format = nullptr;
      void* data = nullptr;
      int size = gre_io_unserialize(buffer, &target, &name, &format, &data);
      if (size < 0 || !name) continue;
      Event e{name, format ? format : "", {}};
      if (size > 0 && data) e.data.assign((uint8_t*)data, (uint8_t*)data + size);
      std::lock_guard<std::mutex> g(m_);
      events_.push_back(std::move(e));
    }
    gre_io_free_buffer(buffer);
  }
};

bool sendEvent(const std::string& channel, const char* name, const char* format, const void* data, int size) {
  gre_io_t* w = gre_io_open(channel.c_str(), GRE_IO_MODE_WRITE);
  if (!w) return false;
  gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, name, format, data, size);
  bool ok = b && gre_io_send(w, b) >= 0;
  gre_io_free_buffer(b);
  gre_io_close(w);
  return ok;
}

// Has the echo application report "app_init". Its channel may open a little after the
// application reported itself ready.
bool askForTheFeed(const std::string& gui) {
  return woxWaitUntil([&] { return sendEvent(gui, "start", nullptr, nullptr, 0); }, 10000);
}

bool sendLog(const std::string& channel, const std::string& text) {
  return sendEvent(channel, "log", "1s0 text", text.c_str(), (int)text.size() + 1);
}

// A device with the echo bundle on channels of its own, and the test's end of the echo.
struct EchoDevice {
  XcpDevice d{kPid};
  const std::string listen = "qvout-" + d.proc.ns(), gui = "plop-" + d.proc.ns(), echoName = "echo-" + d.proc.ns();
  std::unique_ptr<Echo> echo;
  // Starts the device with its application; "" when it reported itself ready.
  std::string start() {
    d.proc.setEnv("WOX_VEXIL_LISTEN_CHANNEL", listen);
    d.proc.setEnv("WOX_VEXIL_GUI_CHANNEL", gui);
    std::string err = warningtest::copyBundle(sourcePath("modules/warning/tests/data/echo/Vexil"), d.proc.deviceDir(),
                                              {{"@LISTEN@", listen}, {"@ECHO@", echoName}});
    if (!err.empty()) return err;
    echo = std::make_unique<Echo>(echoName);
    if (!echo->ok()) return "no room for the echo channel";
    if (!d.start()) return "the device did not start\n" + d.proc.logText();
    if (echo->waitFor(0, [](const Event& e) { return e.name == "ready"; }, 30000) < 0)
      return "the application did not report\n" + d.proc.logText();
    return "";
  }
};

uint32_t labelAddr(const char* name) {
  const meascalinfo_t* l = warningtest::label(name);
  return l ? (kPid << 24) | (l->pAdr & 0xFFFFFFu) : 0;
}

// SET_CAL_PAGE for the ECU and XCP access of every segment: page 0 reference, 1 working.
Bytes setCalPage(Master& m, uint8_t page) { return m.cmd({0xEB, 0x83, 0, page}); }

std::vector<std::string> names(const std::vector<Event>& v, size_t from, size_t n) {
  std::vector<std::string> out;
  for (size_t i = from; i < v.size() && i < from + n; i++) out.push_back(v[i].name);
  return out;
}

bool isSysStates(const Event& e) { return e.name == "sysStates"; }

TEST(VexilFeedE2E, ScriptGetsTheFeedAsSent) {
  EchoDevice dev;
  XcpDevice& d = dev.d;
  const std::string &listen = dev.listen, &gui = dev.gui;
  WoxCommandResult r = woxRunCommand(woxBuildPath("tools/provision/wox-provision") +
                                     " -p NUVIK_OFFSET_Z_ABSOLUTE=-5 " + d.proc.deviceDir() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(dev.start(), "");
  Echo& echo = *dev.echo;

  // The application runs, but has not reported "app_init": the program sends it nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(names(echo.events(), 0, 100), std::vector<std::string>{"ready"});
  EXPECT_EQ(d.proc.find("overlay application started"), -1);

  ASSERT_TRUE(askForTheFeed(gui)) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("nuvik_vexilListen(): overlay application started", 10000)) << d.proc.logText();
  ASSERT_GE(echo.waitFor(1, [](const Event& e) { return e.name == "tick"; }), 0) << d.proc.logText();
  ASSERT_GE(echo.waitFor(10, isSysStates), 0) << d.proc.logText();
  std::vector<Event> ev = echo.events();
  // The first cycle: the parameters once, the states, the cars of the burst decoded
  // since start (the one empty burst of a silent radar), the update and the tick.
  ASSERT_EQ(names(ev, 1, 9), (std::vector<std::string>{"overlayParameters", "sysStates", "updateCarData",
                                                        "updateCarData", "updateCarData", "updateCarData",
                                                        "updateOverlay", "tick", "sysStates"}));
  const Event& p = ev[1];
  ASSERT_EQ(p.data.size(), 40u);
  const float floats[8] = {-0.0755f, -5.0f, 0.0f, 10.0f, 20.0f, 1.0f, 10.0f, 25.0f};
  for (int i = 0; i < 8; i++) EXPECT_EQ(p.at<float>(4 * (size_t)i), floats[i]) << "parameter word " << i;
  EXPECT_EQ(p.at<uint16_t>(32), 65535);  // hideTempErrThrs
  EXPECT_EQ(p.at<uint8_t>(34), 10);      // ovtkTOFFD
  for (size_t i = 35; i < 40; i++) EXPECT_EQ(p.data[i], 0) << i;
  const Event& st = ev[2];
  ASSERT_EQ(st.data.size(), 19u);  // the format's fields; the trailing spare byte is not one
  EXPECT_EQ(st.at<uint32_t>(8), 1u);        // camera: no Ethernet link
  EXPECT_EQ(st.at<int8_t>(16), -128);       // camera temperature before the camera reports
  EXPECT_EQ(st.at<uint8_t>(18), 0);         // test mode off
  for (int i = 0; i < 4; i++) {
    const Event& c = ev[3 + (size_t)i];
    ASSERT_EQ(c.data.size(), 24u);
    EXPECT_EQ(c.at<uint8_t>(20), i);  // carIdx
    EXPECT_EQ(c.at<uint8_t>(22), 0);  // carValid: the empty burst
    EXPECT_EQ(c.at<float>(0), 0.0f);
  }
  EXPECT_TRUE(ev[7].data.empty());
  EXPECT_TRUE(ev[8].data.empty());

  // Cycles without a burst: the states and the tick, nothing else.
  size_t from = 9;
  ASSERT_GE(echo.waitFor(from + 20, isSysStates), 0) << d.proc.logText();
  ev = echo.events();
  for (size_t i = from; i < from + 20; i++) EXPECT_EQ(ev[i].name, (i - from) % 2 == 0 ? "sysStates" : "tick") << i;

  // A second "app_init" does not bring the parameters again. (A log text first: the
  // system log folds a repeated line into a count.)
  ASSERT_TRUE(sendLog(listen, "second start"));
  ASSERT_TRUE(d.proc.waitLog("[NUVIK overlay] second start", 10000)) << d.proc.logText();
  size_t logAt = d.proc.log().size();
  from = echo.count();
  ASSERT_TRUE(askForTheFeed(gui)) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("overlay application started", 10000, logAt)) << d.proc.logText();
  ASSERT_GE(echo.waitFor(echo.count() + 10, isSysStates), 0) << d.proc.logText();
  ev = echo.events();
  size_t params = 0;
  for (size_t i = from; i < ev.size(); i++) params += ev[i].name == "overlayParameters";
  EXPECT_EQ(params, 0u);

  // The test mode downloaded into the working page shows while that page is active, and
  // the reference page keeps its own value.
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  const uint32_t testMode = labelAddr("NUVIK_TESTMODE");
  ASSERT_NE(testMode, 0u);
  ASSERT_EQ(setCalPage(m, 1), kOk);
  ASSERT_EQ(m.shortDownload(testMode, {1}), kOk);
  from = echo.count();
  long on = echo.waitFor(from, [](const Event& e) { return isSysStates(e) && e.at<uint8_t>(18) == 1; });
  ASSERT_GE(on, 0) << "test mode not in the states";
  ASSERT_EQ(setCalPage(m, 0), kOk);
  long off = echo.waitFor((size_t)on, [](const Event& e) { return isSysStates(e) && e.at<uint8_t>(18) == 0; });
  ASSERT_GT(off, on);
  ev = echo.events();
  for (long i = on; i < off; i++) {
    if (isSysStates(ev[(size_t)i])) {
      EXPECT_EQ(ev[(size_t)i].at<uint8_t>(18), 1) << i;
    }
  }
  Bytes up = m.shortUpload(1, testMode);
  EXPECT_EQ(up, (Bytes{0xFF, 0}));

  // Overtake warnings on the listen channel: one a byte short changes nothing, a whole
  // one sets the signals. A log text after each shows that it was taken.
  uint8_t ovtk[34];
  const float words[8] = {0.5f, 1.0f, 4.0f, 0.0f, 40.0f, 20.0f, 60.0f, 0.0f};
  memcpy(ovtk, words, 32);
  ovtk[32] = 1;
  ovtk[33] = 1;
  const char* fmt = "4f1 lTTO1 4f1 lTTO2 4f1 rTTO1 4f1 rTTO2 4f1 lDrop1 4f1 lDrop2 4f1 rDrop1 4f1 rDrop2 1u1 left 1u1 right";
  int64_t left = -1, lTTO1 = -1, rDrop1 = -1;
  auto readOvtk = [&] {
    return warningtest::readLabel(m, kPid, "nuvik_ovtkLeft", &left) &&
           warningtest::readLabel(m, kPid, "nuvik_ovtkLTTO1", &lTTO1) &&
           warningtest::readLabel(m, kPid, "nuvik_ovtkRDrop1", &rDrop1);
  };
  ASSERT_TRUE(sendEvent(listen, "overtake_wrn", fmt, ovtk, 33));
  ASSERT_TRUE(sendLog(listen, "short warning sent"));
  ASSERT_TRUE(d.proc.waitLog("[NUVIK overlay] short warning sent", 10000)) << d.proc.logText();
  ASSERT_TRUE(readOvtk());
  EXPECT_EQ(left, 0);
  EXPECT_EQ(lTTO1, 0);
  EXPECT_EQ(rDrop1, 0);
  ASSERT_TRUE(sendEvent(listen, "overtake_wrn", fmt, ovtk, 34));
  ASSERT_TRUE(sendLog(listen, "whole warning sent"));
  ASSERT_TRUE(d.proc.waitLog("[NUVIK overlay] whole warning sent", 10000)) << d.proc.logText();
  ASSERT_TRUE(readOvtk());
  EXPECT_EQ(left, 1);
  float f;
  uint32_t bits = (uint32_t)lTTO1;
  memcpy(&f, &bits, 4);
  EXPECT_EQ(f, 0.5f);
  bits = (uint32_t)rDrop1;
  memcpy(&f, &bits, 4);
  EXPECT_EQ(f, 60.0f);

  ASSERT_TRUE(d.proc.postrun(0));
  EXPECT_TRUE(d.proc.waitLog("Vexil application has been shut down", 20000)) << d.proc.logText();
  EXPECT_EQ(d.proc.wait(20000), 0) << d.proc.logText();
  EXPECT_EQ(d.proc.find("Problem loading Lua script"), -1) << d.proc.logText();
}

// The cars of every burst of the lines, as the radar interface decodes them directly.
std::vector<std::string> carsOfEveryBurst(const std::vector<std::string>& lines) {
  std::string bytes;
  bool ok = warningtest::runApart(
      [&](int fd) {
        bool written = true;
        bool parsed = warningtest::decodeLines(lines, [&] {
          Zorvane_carData_t cars[4];
          uint32_t bursts = 0;
          written = written && Zorvane_getCarInfo(cars, &bursts) == 1 && warningtest::writeAll(fd, cars, sizeof cars);
        });
        return parsed && written;
      },
      &bytes);
  std::vector<std::string> out;
  const size_t n = 4 * sizeof(Zorvane_carData_t);
  for (size_t at = 0; ok && at + n <= bytes.size(); at += n) out.push_back(bytes.substr(at, n));
  return out;
}

// Radar frames replayed on the bus (simulation off) reach the script as the cars a
// direct decode of the same frames gives, burst by burst, and the cars move.
TEST(VexilFeedE2E, ReplayedRadarLogReachesTheScriptAsDecoded) {
  const std::string can = woxBuildPath("tools/canbus/wox-can");
  if (!woxFileExists(can)) GTEST_SKIP() << "not built";
  const std::vector<std::string> lines = warningtest::firstBursts(20);
  const std::vector<std::string> direct = carsOfEveryBurst(lines);
  ASSERT_EQ(direct.size(), 20u);
  EchoDevice dev;
  XcpDevice& d = dev.d;
  ASSERT_EQ(dev.start(), "");
  Echo& echo = *dev.echo;
  ASSERT_TRUE(askForTheFeed(dev.gui)) << d.proc.logText();
  // The first cycle's update (the empty burst of the silent radar) is in.
  ASSERT_GE(echo.waitFor(0, [](const Event& e) { return e.name == "updateOverlay"; }), 0) << d.proc.logText();
  const size_t from = echo.count();

  const std::string path = d.proc.deviceDir() + "/replay.log", done = d.proc.deviceDir() + "/replayed";
  {
    std::ofstream out(path);
    for (const std::string& l : lines) out << l << "\n";
  }
  woxRunCommand("(" + can + " replay " + path + "; touch " + done + ") > /dev/null 2>&1 < /dev/null &");
  ASSERT_TRUE(woxWaitUntil([&] { return woxFileExists(done); }, 30000));
  // The last burst's update, within a few feed cycles after the replay.
  auto groups = [&] {
    std::vector<std::string> out;
    std::vector<Event> ev = echo.events();
    std::string cars;
    for (size_t i = from; i < ev.size(); i++) {
      if (ev[i].name == "updateCarData") cars.append(ev[i].data.begin(), ev[i].data.end());
      if (ev[i].name == "updateOverlay") {
        out.push_back(cars);
        cars.clear();
      }
    }
    return out;
  };
  EXPECT_TRUE(woxWaitUntil(
      [&] {
        for (const std::string& g : groups())
          if (g == direct.back()) return true;
        return false;
      },
      5000));
  // Every update holds the cars of one burst of the log, in the log's order (a burst
  // that the next one overtook within a feed cycle is not sent), or the empty burst that
  // the freshness supervision puts in after five cycles without one.
  auto empty = [](const std::string& g) {
    if (g.size() != 4 * sizeof(Zorvane_carData_t)) return false;
    for (size_t c = 0; c < 4; c++) {
      const char* r = g.data() + c * sizeof(Zorvane_carData_t);
      for (int i = 0; i < 20; i++)
        if (r[i] != 0) return false;
      if (r[22] != 0) return false;  // carValid
    }
    return true;
  };
  std::vector<std::string> got;
  for (const std::string& g : groups())
    if (!empty(g)) got.push_back(g);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), direct.back());
  size_t at = 0, distinct = 0;
  for (size_t g = 0; g < got.size(); g++) {
    while (at < direct.size() && direct[at] != got[g]) at++;
    ASSERT_LT(at, direct.size()) << "update " << g << " of " << got.size()
                                 << " is no burst of the log (or out of order): "
                                 << hex(Bytes(got[g].begin(), got[g].end()));
    if (g == 0 || got[g] != got[g - 1]) distinct++;
  }
  EXPECT_GE(distinct, 10u) << "the cars do not move";
  ASSERT_TRUE(d.proc.postrun(0));
  EXPECT_EQ(d.proc.wait(20000), 0) << d.proc.logText();
}

// Index of the first log line from 'from' on that holds 'text' and, if given, not 'without'.
long findLine(WoxProc& p, const std::string& text, const std::string& without, size_t from) {
  const auto& log = p.log();
  for (size_t i = from; i < log.size(); i++)
    if (log[i].text.find(text) != std::string::npos &&
        (without.empty() || log[i].text.find(without) == std::string::npos))
      return (long)i;
  return -1;
}

// The default bundle shows the test mode among its state lines while the working page
// that holds it is active; its log text names the change.
TEST(VexilFeedE2E, DefaultBundleShowsTheTestMode) {
  const std::string model = woxBuildPath("gui/bundle/Vexil/NUVIK.gapp");
  if (!woxFileExists(model)) GTEST_SKIP() << "not built";
  XcpDevice d(kPid);
  const std::string listen = "qvout-" + d.proc.ns();
  d.proc.setEnv("WOX_VEXIL_LISTEN_CHANNEL", listen);
  d.proc.setEnv("WOX_VEXIL_GUI_CHANNEL", "plop-" + d.proc.ns());
  installDefaultBundle(d.proc, listen);
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("[NUVIK overlay] radar state", 30000)) << d.proc.logText();
  EXPECT_EQ(findLine(d.proc, ", test", "", 0), -1);
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  ASSERT_EQ(setCalPage(m, 1), kOk);
  size_t at = d.proc.log().size();
  ASSERT_EQ(m.shortDownload(labelAddr("NUVIK_TESTMODE"), {1}), kOk);
  ASSERT_TRUE(d.proc.waitLog("camera state 1, test", 10000, at)) << d.proc.logText();
  at = d.proc.log().size();
  ASSERT_EQ(setCalPage(m, 0), kOk);
  EXPECT_TRUE(woxWaitUntil(
      [&] {
        d.proc.drainLog();
        return findLine(d.proc, "[NUVIK overlay] radar state", ", test", at) >= 0;
      },
      10000))
      << d.proc.logText();
  ASSERT_TRUE(d.proc.postrun(0));
  EXPECT_EQ(d.proc.wait(20000), 0) << d.proc.logText();
}

}  // namespace
