// NMEA GPS receiver: sentence checks, parsers, supervision, and the reader on the
// simulated serial line.
#include <unistd.h>

#include <cstring>
#include <string>

#include "modules/apal/gps.h"
#include "modules/apal/tests/board_fixture.h"
#include "platform/board/board_serial.h"

namespace {

// "$<body>*<checksum>" with the right checksum.
std::string sentence(const std::string& body, int delta = 0) {
  // The checksum is the XOR of the characters between '$' and '*', both excluded, printed as two
  // uppercase hex digits.
  unsigned cs = 0;
  for (char c : body) cs ^= (unsigned char)c;
  char tail[8];
  snprintf(tail, sizeof tail, "*%02X", (cs + delta) & 0xFF);
  return "$" + body + tail;
}

// Most tests hand sentences straight to the parser and look at nmea_info and the gps_ signals; the
// last one goes through the reader task instead. The counters are zeroed after gps_init, so the
// tests can expect absolute numbers.
class Gps : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    gps_init();
    gps_err_cnt = gps_msg_cnt = 0;
  }
  // The length passed on includes the terminating zero, hence size + 1.
  static void parse(const std::string& s) { gps_parse(s.c_str(), (uint16_t)(s.size() + 1), &nmea_info); }
};

TEST_F(Gps, RmcOnAFreshRecord) {
  parse("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A");
  EXPECT_EQ(gps_msg_cnt, 1);
  EXPECT_EQ(gps_err_cnt, 0);
  EXPECT_EQ(gps_hour, 12);
  EXPECT_EQ(gps_min, 35);
  EXPECT_EQ(gps_sec, 19);
  EXPECT_EQ(gps_hsec, 0);
  EXPECT_EQ(nmea_info.sig, 1);
  EXPECT_EQ(nmea_info.fix, 2);
  // Degrees and minutes are packed together: 4807.038 is 48 + 7.038 / 60 = 48.1173.
  EXPECT_NEAR(gps_lat, 48.1173f, 1e-4);
  EXPECT_NEAR(gps_long, 11.516667f, 1e-5);
  // The sentence gives knots and the signal holds km/h: 22.4 x 1.852 = 41.4848.
  EXPECT_NEAR(gps_speed, 41.4848f, 1e-4);
  EXPECT_NEAR(gps_direction, 84.4f, 1e-4);
  // The date reads day, month, two-digit year, and 2000 is added to the year, so 94 becomes 2094.
  EXPECT_EQ(gps_year, 2094);
  EXPECT_EQ(gps_mon, 3);
  EXPECT_EQ(gps_day, 23);
  EXPECT_EQ(nmea_info.smask, 1u << 3);
  // the names are the signal page's rows, which the label table measures
  EXPECT_EQ(seramSignalPage.gps_year, 2094);
  EXPECT_EQ(&gps_lat, &seramSignalPage.gps_lat);

  // The changed digits and hemispheres move the XOR from 6A to 6F while the text still says 6A.
  // The second stays at 19, so nothing of a refused sentence is taken over.
  parse("$GPRMC,123520,A,4807.038,S,01131.000,W,022.4,084.4,230394,003.1,W*6A");  // wrong checksum
  EXPECT_EQ(gps_err_cnt, 1);
  EXPECT_EQ(gps_sec, 19);
}

TEST_F(Gps, FramingTable) {
  // A line without '$' is logged but not counted as an error, unlike a missing or doubled '*'. The
  // GPTXT rows show that an unhandled sentence type is ignored even with no checksum, and the last
  // row that text before '$' is skipped.
  const struct {
    std::string text;
    int errors, msgs;
    const char* log;
  } cases[] = {
      {"GPRMC,123519,A*00", 0, 0, "misses character '$'"},
      {"$GPRMC,123519,A,,,,,,,,", 1, 0, "misses character '*'"},
      {"$GPGGA,1*2*33", 1, 0, "found multiple '*'"},
      {"$GPGGA,1,2,3*", 1, 0, "no checksum found(2)"},
      {sentence("GPTXT,01,01,02,hello"), 0, 0, nullptr},
      {"$GPTXT,no checksum at all*", 0, 0, nullptr},
      {sentence("GPRMC,1,A"), 1, 0, "gps_GPRMC: error element count :2 "},
      {"junk$" + sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K").substr(1), 0, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    gps_err_cnt = gps_msg_cnt = 0;
    logtapDrain();
    parse(c.text);
    EXPECT_EQ(gps_err_cnt, c.errors);
    EXPECT_EQ(gps_msg_cnt, c.msgs);
    if (c.log) {
      EXPECT_EQ(logCount(c.log), 1);
    }
  }
  // These values come from the last row, the one sentence in the table that is accepted: 10.2 is
  // its km/h field and 34.4 its second course field.
  EXPECT_NEAR(gps_speed, 10.2f, 1e-4);
  EXPECT_NEAR(gps_declination, 34.4f, 1e-4);
}

TEST_F(Gps, TimeFractionsAndGga) {
  const struct {
    const char* t;
    int hsec;
  } cases[] = {{"123519.5", 50}, {"123519.25", 25}, {"123519.257", 25}, {"123519", 25}};
  // The order matters: the last time has no fraction and leaves the 25 of the row before. One
  // digit counts as tenths, so .5 gives 50, and a third digit is cut, so .257 gives 25.
  for (const auto& c : cases) {
    parse(sentence(std::string("GPGGA,") + c.t + ",4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
    EXPECT_EQ(gps_hsec, c.hsec) << c.t;
  }
  EXPECT_NEAR(gps_alt, 545.4f, 1e-3);
  EXPECT_EQ(nmea_info.satinuse, 8);
  EXPECT_EQ(gps_msg_cnt, 4);
  EXPECT_EQ(nmea_info.smask, 1u);
}

TEST_F(Gps, SatellitesInViewAndInUse) {
  // Four satellites fit in a sentence, so the three parts fill slots 0 to 3, 4 to 7 and 8 to 10.
  parse(sentence("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00"));
  parse(sentence("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00"));
  parse(sentence("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00"));
  EXPECT_EQ(gps_msg_cnt, 3);
  parse(sentence("GPGSA,A,3,04,16,18,,,,,,,,,,2.5,1.3,2.1"));
  // The gps_info_ signals are filled from the parsed record by this step, so it must run before
  // they are checked. Satellite 04 is in slot 1 and is listed as in use; 03 in slot 0 is not.
  gps_output_step();
  EXPECT_EQ(gps_info_satid[0], 3u);
  EXPECT_EQ(gps_info_satid[10], 27u);
  EXPECT_EQ(gps_info_satsigstrength[9], 43u);
  EXPECT_EQ(gps_info_satid[11], 0u);
  EXPECT_EQ(gps_info_satinuse[1], 1u);
  EXPECT_EQ(gps_info_satinuse[0], 0u);
  EXPECT_EQ(gps_fix, 3u);
  EXPECT_FLOAT_EQ(gps_PDOP, 2.5f);

  // Signal domains: id 1 splits the table; id 3 would be past the table.
  parse(sentence("GAGSV,1,1,01,301,10,100,30,1"));
  EXPECT_EQ(nmea_info.domains, 2);
  // With two domains the second one starts at slot 6, where it replaces a satellite of the former
  // single domain.
  EXPECT_EQ(nmea_info.sat[6].id, 301u);
  int errs = gps_err_cnt;
  parse(sentence("GAGSV,1,1,01,302,10,100,30,3"));
  EXPECT_EQ(gps_err_cnt, errs + 1);
  EXPECT_EQ(nmea_info.domains, 2);
  // Part 3 of 2 is impossible and counts as an error.
  parse(sentence("GPGSV,2,3,11"));
  EXPECT_EQ(gps_err_cnt, errs + 2);
}

TEST_F(Gps, DataTimeoutReturnsToNoFix) {
  parse("$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A");
  parse(sentence("GPGSA,A,3,04,16,18,,,,,,,,,,2.5,1.3,2.1"));
  gps_output_step();
  EXPECT_EQ(gps_fix, 3u);
  // Moving the stored time back makes the data look old without waiting.
  nmea_info.last.tv_sec -= 3;  // the last position sentence came 3 s ago
  if (nmea_info.last.tv_nsec == 0) nmea_info.last.tv_nsec = 1;
  gps_output_step();
  EXPECT_EQ(gps_sig, 0u);
  EXPECT_EQ(gps_fix, 1u);
  EXPECT_FLOAT_EQ(gps_HDOP, 100.0f);
  EXPECT_EQ(gps_smask, 0u);
  EXPECT_NEAR(gps_lat, 48.1173f, 1e-4);  // position is kept
  EXPECT_EQ(logCount("gps_task_output() gps data on serial timeouted"), 1);
}

// The count in view is stored as it reads; the slots from it up to the domain's end are
// cleared, from slot 0 for a count that is negative as a signed number.
TEST_F(Gps, GsvWithAnyCountInView) {
  // 2147483648 is one past the largest int32_t and is stored as INT32_MIN, and 4294967295 as -1. A
  // count of 99 lies beyond the table, so no slot is cleared.
  struct Case {
    const char* inview;
    int32_t stored;
    int firstCleared;
  } cases[] = {{"11", 11, 11}, {"0", 0, 0}, {"99", 99, 12}, {"2147483647", 2147483647, 12},
               {"2147483648", INT32_MIN, 0}, {"4294967295", -1, 0}};
  for (const Case& c : cases) {
    gps_init();
    // Nonzero ids in all slots make a cleared one stand out.
    for (int i = 0; i < GPS_SATS; i++) nmea_info.sat[i].id = 100 + i;
    gps_err_cnt = gps_msg_cnt = 0;
    parse(sentence(std::string("GPGSV,1,1,") + c.inview));
    EXPECT_EQ(gps_msg_cnt, 1) << c.inview;
    EXPECT_EQ(nmea_info.domain[0].inview, c.stored) << c.inview;
    for (int i = 0; i < GPS_SATS; i++)
      EXPECT_EQ(nmea_info.sat[i].id, i < c.firstCleared ? 100u + i : 0u) << c.inview << " slot " << i;
  }
}

TEST_F(Gps, ReaderTaskOnTheSerialLine) {
  ASSERT_EQ(gps_start(), 1);
  int peer = -1;
  // The line has no peer until the started task has opened it, so the test polls for a limited
  // number of rounds.
  for (int i = 0; i < 200 && peer < 0; i++) {
    peer = board_serialPeer(1);
    if (peer < 0) taskDelay(5);
  }
  ASSERT_GE(peer, 0);
  std::string longLine(90, 'x');
  std::string text = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n" + longLine + "\n" +
                     sentence("GPGGA,101010.5,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "\r\n";
  ASSERT_EQ(write(peer, text.data(), text.size()), (ssize_t)text.size());
  // The task parses on its own time; waiting for the second message also means the long line
  // before it has been dealt with.
  for (int i = 0; i < 200 && gps_msg_cnt < 2; i++) taskDelay(10);
  EXPECT_EQ(gps_msg_cnt, 2);
  EXPECT_EQ(gps_hour, 10);
  EXPECT_EQ(gps_hsec, 50);
  // The long line is two lines of 82 and 8 characters without '$': ignored.
  EXPECT_EQ(gps_err_cnt, 0);
  EXPECT_EQ(logCount("misses character '$'"), 2);
}

}  // namespace
