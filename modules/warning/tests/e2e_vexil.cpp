// The GUI application link in the real program, simulation off: a bundle in the
// read-only volume whose model reports "app_init" at start and answers every car
// update with a log text; the frame timing and the shutdown are read back over XCP and
// in the system log.
#include <gtest/gtest.h>
#include <mqueue.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gui/bundle/tests/bundle_install.h"
#include "gui/engine/greio.h"
#include "modules/warning/tests/label_read.h"
#include "modules/xcp/tests/xcp_device.h"
#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

using namespace xcptest;

namespace {

constexpr uint32_t kPid = 0x22;

bool readU32(Master& m, const char* name, uint32_t* out) {
  int64_t v = 0;
  if (!warningtest::readLabel(m, kPid, name, &v)) return false;
  *out = (uint32_t)v;
  return true;
}

// No queue of the ended device is left on the host (scope null: the test process's).
bool channelGone(const std::string& channel, const char* scope = nullptr) {
  mqd_t q = mq_open(gre_io_queue_name_of(channel, scope).c_str(), O_RDONLY | O_NONBLOCK);
  if (q != (mqd_t)-1) {
    mq_close(q);
    return false;
  }
  return errno == ENOENT;
}

void installBundle(const std::string& dev, const std::string& listen) {
  std::string dir = dev + "/volumes/romfs/Vexil";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  std::ofstream(dir + "/NUVIK.gapp") << R"(<?xml version="1.0" encoding="UTF-8"?>
<model version="2.0" name="NUVIK">
  <dimension width="800" height="480"/>
  <action type="gra.greio" input_event="gre.init" data="name=)" << listen << R"(,event=app_init"/>
  <action type="gra.greio" input_event="updateOverlay" data="name=)" << listen
                                    << R"(,event=log,format=1s0,data=cars updated"/>
  <action type="gra.greio" input_event="gre.init" data="name=)" << listen << R"(,event=hello"/>
  <layers>
    <layer name="video" width="800" height="480">
      <control name="black" x="0" y="0" width="800" height="480">
        <render handler="fill" static-args="color=0xff000000"/>
      </control>
    </layer>
  </layers>
  <screens><screen name="main" default="1"><instance layer="video" index="0"/></screen></screens>
</model>
)";
}

TEST(VexilE2E, ApplicationIsFedAndShutDown) {
  XcpDevice d(kPid);
  const std::string listen = "qvout-" + d.proc.ns(), gui = "plop-" + d.proc.ns();
  d.proc.setEnv("WOX_VEXIL_LISTEN_CHANNEL", listen);
  d.proc.setEnv("WOX_VEXIL_GUI_CHANNEL", gui);
  installBundle(d.proc.deviceDir(), listen);
  ASSERT_TRUE(d.start()) << d.proc.logText();
  ASSERT_TRUE(d.proc.waitLog("nuvik_vexilListen(): overlay application started", 30000)) << d.proc.logText();
  // The radar is silent: the one empty burst of its fifth cycle is the update.
  EXPECT_TRUE(d.proc.waitLog("[NUVIK overlay] cars updated", 10000)) << d.proc.logText();
  EXPECT_TRUE(d.proc.waitLog("nuvik_vexilListen(): received unexpected event 'hello'", 10000));
  Master m(d.port);
  ASSERT_EQ(m.connect().size(), 8u);
  uint32_t frames = 0;
  EXPECT_TRUE(woxWaitUntil([&] { return readU32(m, "nuvik_renderCount", &frames) && frames >= 1; }, 10000))
      << frames;
  uint32_t renderTime = 0;
  ASSERT_TRUE(readU32(m, "nuvik_renderTime", &renderTime));
  EXPECT_LT(renderTime, 10000000u);  // a frame's render time in microseconds, not a wrapped difference
  EXPECT_EQ(d.proc.find("Failed to create vexil application"), -1);
  ASSERT_TRUE(d.proc.postrun(0));
  EXPECT_TRUE(d.proc.waitLog("Vexil application has been shut down", 20000)) << d.proc.logText();
  EXPECT_EQ(d.proc.wait(20000), 0) << d.proc.logText();
  EXPECT_TRUE(channelGone(listen));
  EXPECT_TRUE(channelGone(gui));
}

// The default bundle of the build (its channel renamed to this device's own): the
// application starts the feed and draws its screens over the boot logo.
TEST(VexilE2E, DefaultBundleStartsTheFeed) {
  const std::string model = woxBuildPath("gui/bundle/Vexil/NUVIK.gapp");
  if (!woxFileExists(model)) GTEST_SKIP() << "not built";
  WoxProc p;
  const std::string listen = "qvout-" + p.ns();
  p.setEnv("WOX_VEXIL_LISTEN_CHANNEL", listen);
  p.setEnv("WOX_VEXIL_GUI_CHANNEL", "plop-" + p.ns());
  installDefaultBundle(p, listen);
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("nuvik_vexilListen(): overlay application started", 30000)) << p.logText();
  const std::string screen = woxBuildPath("tools/screen/wox-screen");
  if (woxFileExists(screen)) {
    std::string png = p.deviceDir() + "/shot.png";
    EXPECT_TRUE(woxWaitUntil(
        [&] { return woxRunCommand(screen + " png -o " + png + " 2>&1").status == 0 && woxFileExists(png); }, 10000));
  }
  ASSERT_TRUE(p.postrun(0));
  EXPECT_TRUE(p.waitLog("Vexil application has been shut down", 20000)) << p.logText();
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  EXPECT_EQ(p.find("ERROR  ["), -1) << p.logText();  // no error line of the engine
}

TEST(VexilE2E, MissingModelEndsOnlyTheGuiTask) {
  WoxProc p;
  p.setEnv("WOX_VEXIL_LISTEN_CHANNEL", "qvout-" + p.ns());
  p.setEnv("WOX_VEXIL_GUI_CHANNEL", "plop-" + p.ns());
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("Failed to create vexil application", 30000)) << p.logText();
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
  EXPECT_TRUE(channelGone("qvout-" + p.ns()));
}

// A program whose user has no room left for message queues: the failure line is
// followed by one that says why, with the queue, its size, the limit and what is in use.
TEST(VexilE2E, AListenChannelThatCannotBeMadeSaysWhy) {
  WoxProc p;
  const std::string listen = "qvout-" + p.ns();
  p.setEnv("WOX_VEXIL_LISTEN_CHANNEL", listen);
  p.setEnv("WOX_VEXIL_GUI_CHANNEL", "plop-" + p.ns());
  p.setEnv("WOX_GREIO_DEPTH", "4");
  p.setEnv("WOX_GREIO_ROOM_WAIT_MS", "0");
  installBundle(p.deviceDir(), listen);
  p.setLauncher({"/bin/bash", "-c", "ulimit -S -q 0 && exec \"$0\" \"$@\""});
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.waitLog("nuvik_ini(): failed to open listen channel", 30000)) << p.logText();
  int at = p.find("nuvik_ini(): failed to open listen channel");
  const std::string why = "nuvik_ini(): greio: queue " + gre_io_queue_name_of(listen, p.ns().c_str()) +
                          " of 4 to 1 messages of 4096 bytes cannot be made: " + strerror(EMFILE) +
                          " (RLIMIT_MSGQUEUE 0 bytes, ";
  ASSERT_TRUE(p.waitLog(why, 10000, (size_t)at)) << p.logText();
  const std::string& text = p.log()[p.find(why, (size_t)at)].text;
  long used = atol(text.c_str() + why.size());  // what all queues of the user take now
  EXPECT_EQ(text, why + std::to_string(used) + " in use, one message takes 4192)");
  ASSERT_TRUE(p.postrun(0));
  EXPECT_EQ(p.wait(20000), 0) << p.logText();
}

// Two programs with the default channels side by side, each in a name scope of its
// own: an event sent into one scope's listen channel reaches only that program, and
// each program's own greio traffic stays in its scope.
TEST(VexilE2E, ProgramsInOtherScopesDoNotShareTheDefaultChannels) {
  WoxProc a(true), b(true);
  for (WoxProc* p : {&a, &b}) {
    installBundle(p->deviceDir(), "qvout");
    ASSERT_TRUE(p->start());
  }
  for (WoxProc* p : {&a, &b}) {
    ASSERT_TRUE(p->waitLog("nuvik_vexilListen(): overlay application started", 30000)) << p->logText();
    EXPECT_TRUE(p->waitLog("nuvik_vexilListen(): received unexpected event 'hello'", 10000)) << p->logText();
    EXPECT_FALSE(channelGone("qvout", p->ns().c_str()));
    // The application opens its own channel while it starts, beside its first events.
    EXPECT_TRUE(woxWaitUntil([&] { return !channelGone("plop", p->ns().c_str()); }, 20000)) << p->logText();
  }
  auto post = [](WoxProc& p, const char* event) {
    gre_io_buffer_t* m = gre_io_serialize(nullptr, nullptr, event, nullptr, nullptr, 0);
    mqd_t q = mq_open(gre_io_queue_name_of("qvout", p.ns().c_str()).c_str(), O_WRONLY);
    bool sent = m && q != (mqd_t)-1 && mq_send(q, m->data, (size_t)m->used, 0) == 0;
    if (q != (mqd_t)-1) mq_close(q);
    gre_io_free_buffer(m);
    return sent;
  };
  ASSERT_TRUE(post(a, "only_a"));
  ASSERT_TRUE(post(b, "only_b"));
  EXPECT_TRUE(a.waitLog("received unexpected event 'only_a'", 10000)) << a.logText();
  EXPECT_TRUE(b.waitLog("received unexpected event 'only_b'", 10000)) << b.logText();
  EXPECT_EQ(a.find("'only_b'"), -1);
  EXPECT_EQ(b.find("'only_a'"), -1);
  for (WoxProc* p : {&a, &b}) {
    ASSERT_TRUE(p->postrun(0));
    EXPECT_EQ(p->wait(20000), 0) << p->logText();
    EXPECT_TRUE(channelGone("qvout", p->ns().c_str()));
    EXPECT_TRUE(channelGone("plop", p->ns().c_str()));
  }
}

}  // namespace
