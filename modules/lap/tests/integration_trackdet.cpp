// Track detection on its own task: "cfg:rtracks.xml" in a device folder, positions
// handed in as the lap function's 10 ms step does, the results, the log lines and the
// stored id (NV element 18); and the track-file parser on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "modules/awm/tests/awm_test.h"
#include "modules/lap/lap.h"
#include "modules/lap/tests/nv_fake.h"
#include "modules/raster/tests/logtap.h"
#include "modules/xml/tests/xml_test_util.h"
#include "platform/rtos/rtos.h"

using namespace awmtest;
using xmltest::TempDir;

namespace {

// Drives the detection task through its public calls: a track file is written, gps_trackdet_ini
// starts the task, and gps_trackdet_get both hands in a position and collects a waiting result.
// The fixture points the device folder at a temporary directory, fakes NV memory and gathers
// results and log lines for the tests to compare. The file has to exist before the start, and
// since the task works on its own, tests wait on its round counter or its log lines. The last test
// calls the parser directly, without a task.
constexpr int32_t kIdA = 7, kIdB = 9;
// A near the car's start, B 3 km north of it and 4000 m long.
const char* kTwo =
    "<?xml version=\"1.0\"?>\n<Root><Tracks>\n"
    " <BaseTracks version=\"1\" num=\"1\">\n"
    "  <track name=\"A\" trackId=\"7\" latitude=\"48.0\" longitude=\"11.0\" tracklen=\"2500\"/>\n"
    " </BaseTracks>\n"
    " <Other><track name=\"skipped\"/></Other>\n"
    " <CustomTracks version=\"1\" num=\"1\">\n"
    "  <track name=\"B\" trackId=\"9\" latitude=\"48.027\" longitude=\"11.0\" tracklen=\"4000\"/>\n"
    " </CustomTracks>\n"
    "</Tracks></Root>\n";

// One answer of gps_trackdet_get. In these tests r is 0 for nothing new, 1 for the track stored in
// NV memory and 2 for a track chosen from the position or the lap length.
struct Result {
  int r = 0;
  float lat = 0, lon = 0, len = 0;
  int32_t id = -1;
};

class TrackDet : public ::testing::Test {
 protected:
  TempDir dev;
  awm_services_t svc;
  // Keeps what was drained, because draining empties the tap: a line collected while waiting for
  // another one can still be found later.
  std::vector<LogRecord> log;
  std::vector<Result> results;

  void SetUp() override {
    setenv("WOX_DEVICE_DIR", dev.path().c_str(), 1);
    freshEngine();
    svc = fakeServices();
    // Changes svc in place, so it comes after fakeServices fills it and before the engine is given
    // it.
    useFakeNv(&svc);
    awm_engine_restart(&svc);
    // Drops lines left by earlier tests, which could otherwise satisfy a waitLog here.
    logtapDrain();
  }
  void TearDown() override {
    // The task is stopped first, while the device folder and the services it works with still
    // exist.
    gps_trackdet_testStop();
    // An armed fail point would otherwise carry over into the next test.
    rtosFailPointClear();
    unsetenv("WOX_DEVICE_DIR");
  }
  static std::string trackFile() {
    char host[512];
    if (rtosResolvePath("cfg:rtracks.xml", host, sizeof host) != 0) return "";
    return host;
  }
  // The stream is a temporary, so the file is closed and complete when this returns and the task
  // may be started. A failed ASSERT leaves only this helper, not the calling test.
  void writeTracks(const std::string& text) {
    std::string f = trackFile();
    ASSERT_FALSE(f.empty());
    std::filesystem::create_directories(std::filesystem::path(f).parent_path());
    std::ofstream(f) << text;
  }
  void drain() {
    for (LogRecord& r : logtapDrain()) log.push_back(r);
  }
  // Searches for part as a substring of every line kept so far, so a line logged before the call
  // counts too. The limit adds up the sleeps alone; real time can be longer.
  bool waitLog(const std::string& part, int ms = 20000) {
    for (int t = 0; t < ms; t += 20) {
      drain();
      if (logtapCount(log, part) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Fetches a waiting result, then hands the position in and waits until a whole round
  // has run with it, and fetches again.
  void feed(float lat, float lon, float dist) {
    fetch();
    // The 0 shows that no result was pending, so whatever the fetch below collects belongs to this
    // position.
    ASSERT_EQ(gps_trackdet_get(lat, lon, dist, nullptr, nullptr, nullptr, nullptr), 0);
    uint32_t r0 = gps_trackdet_testRounds();
    // Two rounds, because one may already be under way when the position arrives; only the second
    // is sure to have started with it.
    for (int t = 0; t < 20000 && gps_trackdet_testRounds() < r0 + 2; t += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(gps_trackdet_testRounds(), r0 + 2) << "no detection rounds";
    fetch();
  }
  void fetch() {
    Result x;
    // NAN as position makes this a pure collecting call that brings the task no usable fix.
    x.r = gps_trackdet_get(NAN, NAN, 0, &x.lat, &x.lon, &x.len, &x.id);
    if (x.r != 0) results.push_back(x);
  }
  void start() {
    gps_trackdet_ini();
    ASSERT_TRUE(waitRound());
  }
  bool waitRound() {
    for (int t = 0; t < 20000; t += 5) {
      if (gps_trackdet_testRounds() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(TrackDet, NearestFirstThenTheTrackWhoseLapMatches) {
  int32_t none = -1;
  // An id of -1 means no stored track, so the choice has to come from the position.
  fakeNv().put(18, 0, &none, 4);
  writeTracks(kTwo);
  uint32_t before = gps_trackdet_testRounds();
  gps_trackdet_ini();
  // 0.0001 degrees of latitude is about 11 m from A, while B is some 3 km off.
  feed(48.0001f, 11.0f, 10.0f);
  ASSERT_GT(gps_trackdet_testRounds(), before);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].r, 2);
  EXPECT_EQ(results[0].id, kIdA);
  EXPECT_FLOAT_EQ(results[0].lat, 48.0f);
  EXPECT_FLOAT_EQ(results[0].lon, 11.0f);
  EXPECT_FLOAT_EQ(results[0].len, 2500.0f);
  EXPECT_TRUE(waitLog("gps_trackdet_task: detected bc nearest track taken:  48.000000  11.000000,   2500.0 id:7"));
  EXPECT_EQ(fakeNv().get<int32_t>(18), kIdA);

  feed(48.027f, 11.0f, 100.0f);   // first entry into B's circle
  feed(48.026f, 11.0f, 200.0f);   // out again
  EXPECT_EQ(results.size(), 1u);  // no lap measured yet: A stays
  // The distance between the two entries is 4120 - 100 = 4020 m, 20 m off B's 4000 m, which is
  // close enough to replace A.
  feed(48.0270f, 11.0f, 4120.0f);  // second entry, 4020 m later
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].r, 2);
  EXPECT_EQ(results[1].id, kIdB);
  EXPECT_FLOAT_EQ(results[1].len, 4000.0f);
  EXPECT_TRUE(waitLog("gps_trackdet_task: detected bc match found:  48.027000  11.000000,   4000.0 id:9"));
  EXPECT_EQ(fakeNv().get<int32_t>(18), kIdB);
}

TEST_F(TrackDet, StoredTrackAmongSeveralIsTakenFirst) {
  int32_t id = kIdB;
  fakeNv().put(18, 0, &id, 4);
  writeTracks(kTwo);
  gps_trackdet_ini();
  // The car stands beside A, yet B is expected: the stored id wins over the nearest track.
  feed(48.0001f, 11.0f, 10.0f);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].r, 1);
  EXPECT_EQ(results[0].id, kIdB);
  EXPECT_TRUE(waitLog("gps_trackdet_task: detected, nvram was taken:"));
}

TEST_F(TrackDet, SingleTrackAtTheFirstPositionAndZeroLatitudeIgnored) {
  writeTracks(
      "<Tracks><BaseTracks version=\"2\" num=\"1\">"
      "<track name=\"S\" trackId=\"3\" latitude=\"48.1\" longitude=\"11.0\" tracklen=\"3000\"/>"
      "</BaseTracks></Tracks>");
  gps_trackdet_ini();
  EXPECT_TRUE(waitLog("gps_trackdet_ini(): repaired nv object"));  // no element 18 yet
  EXPECT_EQ(fakeNv().get<int32_t>(18), -1);
  feed(0.0f, 11.0f, 0.0f);
  feed(NAN, NAN, 0.0f);
  EXPECT_TRUE(results.empty());
  feed(48.0f, 11.0f, 0.0f);  // 11 km away
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].r, 2);
  EXPECT_EQ(results[0].id, 3);
  EXPECT_TRUE(waitLog("gps_trackdet_task: detected bc only track in range:"));
}

// Every file fault ends the task with its line; no result comes, the process runs on.
TEST_F(TrackDet, FileFaultsLeaveDetectionOff) {
  const std::string trk = "<track name=\"x\" trackId=\"1\" latitude=\"48.0\" longitude=\"11.0\" tracklen=\"1\"/>";
  struct Row {
    const char* name;
    std::string text;  // empty: no file
    std::vector<std::string> lines;
  } rows[] = {
      {"missing file", "", {"gps_trackdet_task: could not find cfg:rtracks.xml, no track detection active"}},
      {"no tracks", "<Tracks></Tracks>",
       {"gps_trackdet_task: cfg:rtracks.xml does not contain any tracks, no track detetcion active"}},
      {"track with content",
       "<Tracks><BaseTracks version=\"1\" num=\"1\"><track name=\"x\" trackId=\"1\" latitude=\"1\" "
       "longitude=\"1\" tracklen=\"1\"></track></BaseTracks></Tracks>",
       {"getTracks: /> expected", "xml_load_tracks(): parsing trackdetection tracks failed, no track detection"}},
      {"num -1", "<Tracks><BaseTracks version=\"1\" num=\"-1\">" + trk + "</BaseTracks></Tracks>",
       {"getTracks: num out of range", "xml_load_tracks(): parsing trackdetection tracks failed"}},
      {"num 20000", "<Tracks><BaseTracks version=\"1\" num=\"20000\">" + trk + "</BaseTracks></Tracks>",
       {"getTracks: num out of range", "xml_load_tracks(): parsing trackdetection tracks failed"}},
      {"num 2 with five tracks",
       "<Tracks><BaseTracks version=\"1\" num=\"2\">" + trk + trk + trk + trk + trk + "</BaseTracks></Tracks>",
       {"getTracks: parsed more track elements than mentioned in header",
        "xml_load_tracks(): parsing trackdetection tracks failed"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove(trackFile());
    if (!r.text.empty()) writeTracks(r.text);
    // Several rows expect the same parser line, so both the kept lines and the tap are emptied, or
    // an earlier row's line would pass for this one's.
    log.clear();
    logtapDrain();
    gps_trackdet_ini();
    for (const std::string& l : r.lines) EXPECT_TRUE(waitLog(l)) << l;
    // feed cannot be used here, as it waits for rounds that a finished task no longer runs. The
    // first call hands in a position beside the track, and the second, 300 ms later, would collect
    // a result if detection were running.
    EXPECT_EQ(gps_trackdet_get(48.0f, 11.0f, 0, nullptr, nullptr, nullptr, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(gps_trackdet_get(48.0f, 11.0f, 0, nullptr, nullptr, nullptr, nullptr), 0);
    gps_trackdet_testStop();
  }
}

TEST_F(TrackDet, TaskThatCannotStart) {
  // The file is valid, so the failed task start is the only reason for no results.
  writeTracks(kTwo);
  rtosFailPointArm("rtos.task.r_TrackDet", 1);
  gps_trackdet_ini();
  EXPECT_TRUE(waitLog("gps_trackdet_ini(): start of gps_trackdet_task task failed!"));
  for (int i = 0; i < 30; i++) {
    EXPECT_EQ(gps_trackdet_get(48.0001f, 11.0f, 0, nullptr, nullptr, nullptr, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(TrackFile, ParserCountsAndLimits) {
  logtapInit();
  tracks_s* t = nullptr;
  // Both lists land in one array in file order, and the track under Other is not counted. The
  // caller frees the array with delete[].
  EXPECT_EQ(xml_load_tracks(kTwo, &t), 2);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t[0].trackId, kIdA);
  EXPECT_EQ(t[1].trackId, kIdB);
  EXPECT_FLOAT_EQ(t[1].latitude, 48.027f);
  delete[] t;
  const char* empties =
      "<Tracks><BaseTracks/><CustomTracks version=\"1\" num=\"0\"/>"
      "<BaseTracks><track name=\"n\" trackId=\"1\" latitude=\"1\" longitude=\"1\" tracklen=\"1\"/></BaseTracks>"
      "</Tracks>";
  // Cleared because the array was just freed: the delete[] below must not meet the old pointer if
  // the call allocates nothing.
  t = nullptr;
  // The track in the last list does not count, since its BaseTracks gives no num.
  EXPECT_EQ(xml_load_tracks(empties, &t), 0);
  delete[] t;
  EXPECT_EQ(xml_load_tracks(nullptr, &t), 0);
  EXPECT_EQ(t, nullptr);
  // A missing mandatory attribute fails the whole file.
  EXPECT_EQ(xml_load_tracks("<Tracks><BaseTracks version=\"1\" num=\"1\"><track name=\"n\" trackId=\"1\" "
                            "latitude=\"1\" longitude=\"1\"/></BaseTracks></Tracks>",
                            &t),
            0);
  EXPECT_EQ(t, nullptr);
}

}  // namespace
