// NMEA GPS receiver.
#include "modules/apal/gps.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "modules/syslog/syslog.h"
#include "platform/rtos/rtos.h"

// Reads NMEA sentences from a serial line, keeps their content in one shared record and publishes
// it to global output variables. gps_start prepares the record and its mutex, then spawns two
// tasks. The reading task cuts the byte stream into lines and passes each to gps_parse, which
// checks the checksum and calls the handler for the sentence type. The RMC, GGA and VTG handlers
// publish position, time and motion at once; fix state, precision and satellites wait for the
// output task, which also resets them when the data goes stale. Both tasks touch the record only
// while holding its mutex.
#define GPS_ERR (SYSLOG_LOCAL2 | SYSLOG_ERR)     // 147
#define GPS_INFO (SYSLOG_LOCAL2 | SYSLOG_INFO)   // 150
#define GPS_DEBUG (SYSLOG_LOCAL2 | SYSLOG_DEBUG)  // 151
#define GPS_L3ERR (SYSLOG_LOCAL3 | SYSLOG_ERR)   // 155
#define GPS_L3INFO (SYSLOG_LOCAL3 | SYSLOG_INFO)  // 158

nmeaINFO nmea_info;
// gps_output_step writes GPS_SATS entries into this table, so a different size has to stop the
// build.
static_assert(sizeof gps_info_satid / sizeof gps_info_satid[0] == GPS_SATS, "satellite table of the signal page");

namespace {

struct packMap_t {
  const char* name;
  int type;
};
// The type also selects the bit in smask, (type - 1), so renumbering changes what is published.
// Types 6 and 7 are recognised but have no handler. gps_parse searches from entry 1, which leaves
// type 0 to mean unknown.
const packMap_t nmeaPACKStrMap[] = {{"", 0},     {"TXT", 6}, {"RMC", 4}, {"VTG", 5},
                                    {"GGA", 1},  {"GSA", 2}, {"GSV", 3}, {"GLL", 7}};

SEM_ID mutexOf(const nmeaINFO* info) { return static_cast<SEM_ID>(info->mutex); }

// Reads "%u" from a field; false when the field is missing or does not read.
bool readU(const char* field, uint32_t* out) {
  unsigned v;
  if (field == nullptr || sscanf(field, "%u", &v) != 1) return false;
  *out = v;
  return true;
}

// Time field hhmmss[.f{1,3}]; false on a parse error (logged by the caller's name).
void parseTime(char* field, nmeaINFO* info, const char* who) {
  if (field == nullptr) return;
  size_t len = strlen(field);
  unsigned h, m, s, frac;
  if (len == 6) {
    int n = sscanf(field, "%02u%02u%02u", &h, &m, &s);
    if (n != 3) {
      SYSLOGX_FLOOD(GPS_ERR, "%s error sscanf %d", who, n);
      return;
    }
  } else if (len >= 8 && len <= 10) {
    int n = sscanf(field, "%02u%02u%02u.%u", &h, &m, &s, &frac);
    if (n != 4) {
      SYSLOGX_FLOOD(GPS_ERR, "%s error sscanf %d", who, n);
      return;
    }
    // Two digits each for hours, minutes and seconds plus the point make 7 characters; the rest is
    // the fraction, scaled to hundredths. "123519.5" has 1 digit and gives 50, ".05" gives 5, and
    // ".123" gives 12 with the last digit cut.
    size_t digits = len - 7;
    info->hsec = (int32_t)(digits == 1 ? frac * 10 : digits == 2 ? frac : frac / 10);
  } else {
    SYSLOGX_FLOOD(GPS_ERR, "%s: UTC parse error :%s ", who, field);
    return;
  }
  info->hour = (int32_t)h;
  info->min = (int32_t)m;
  info->sec = (int32_t)s;
}

// NMEA packs degrees and minutes into one number, ddmm.mmmm. Scaling by 0.01 puts the degrees
// before the point, and the rest times 100/60 turns minutes into degrees: 4807.038 becomes
// 48.07038, then 48 + 0.07038 * 1.6667 = 48.1173. trunc rounds towards zero, so southern and
// western values, which are negative, convert the same way.
float toDegrees(double nmea) {
  double x = nmea * 0.01;
  double d = std::trunc(x);
  return (float)(d + (x - d) * 1.6666666666666667);
}

void countError() { gps_err_cnt++; }

}  // namespace

// The memset also wipes the mutex handle, so the mutex has to be stored after this call, and a
// reset while the tasks run would take it away from them. Year counts from 1900 and month from 0,
// so the start date is 1 January 2000. A tv_sec of -1 means that no sentence has been stamped yet.
void gps_nmea_data_reset(nmeaINFO* info) {
  memset(info, 0, sizeof *info);
  info->year = 100;
  info->day = 1;
  info->fix = 1;
  info->PDOP = info->HDOP = info->VDOP = 100.0;
  info->domains = 1;
  info->domain[0] = {0, 0, GPS_SATS};
  info->last.tv_sec = -1;
  info->last.tv_nsec = 0;
}

void gps_init(void) { gps_nmea_data_reset(&nmea_info); }

// Splits in place and returns the number of delimiters, not of fields. The text before the first
// delimiter, the sentence name, gets no entry: in "GPGGA,1,,3" n is 3, entry 0 is "1", entry 1 is
// null and entry 2 is "3". The entries point into text, which must outlive them; the caller frees
// only the array.
uint32_t gps_strtok(char* text, char*** tokens, char delimiter) {
  *tokens = nullptr;
  if (text == nullptr) return 0;
  uint32_t n = 0;
  for (const char* p = text; *p; p++) n += *p == delimiter;
  // At least one element is requested, so a text without delimiters still yields an array and null
  // stays the sign of a failure.
  char** arr = static_cast<char**>(calloc(n ? n : 1, sizeof(char*)));
  if (arr == nullptr) return 0;
  uint32_t i = 0;
  for (char* p = text; *p; p++) {
    if (*p != delimiter) continue;
    *p = '\0';
    char* field = p + 1;
    // The next character is examined before the loop reaches and overwrites it, which is how two
    // delimiters in a row show up as an empty field.
    arr[i++] = (*field != '\0' && *field != delimiter) ? field : nullptr;
  }
  *tokens = arr;
  return n;
}

// Changes the text: exponent mark and decimal point are replaced by terminators so that each part
// can be read alone as an unsigned integer. "-12.50" gives whole part 12, fraction 50 with 2
// digits, so 12 + 50 * 0.01 = 12.5, then the sign. A missing field gives 0.0, and a part that does
// not read is logged and counts as 0.
double gps_strtod(char* text, const char* name) {
  if (text == nullptr) return 0.0;
  bool neg = false;
  if (*text == '-' || *text == '+') {
    // The sign is kept aside until the end, because a whole part of 0 could not carry it: "-0.5"
    // would otherwise lose its minus.
    neg = *text == '-';
    text++;
  }
  // The exponent is cut off before the point is looked for, so that the fraction's digit count
  // does not include it.
  char* e = strpbrk(text, "eE");
  unsigned expo = 0;
  int expSign = 1;
  if (e) {
    *e = '\0';
    char* ex = e + 1;
    if (*ex == '-' || *ex == '+') {
      expSign = *ex == '-' ? -1 : 1;
      ex++;
    }
    if (sscanf(ex, "%u", &expo) != 1) {
      SYSLOGX_FLOOD(GPS_ERR, "gps_strtod error sscanf (2) %s: %s", name, ex);
      expo = 0;
    }
  }
  char* dot = strchr(text, '.');
  unsigned ip = 0, fp = 0;
  size_t fdigits = 0;
  if (dot) {
    *dot = '\0';
    // The digit count carries the leading zeros that the integer drops: "05" reads as 5, but with
    // 2 digits it is worth 0.05.
    fdigits = strlen(dot + 1);
    if (fdigits > 0 && sscanf(dot + 1, "%u", &fp) != 1) {
      SYSLOGX_FLOOD(GPS_ERR, "gps_strtod error sscanf (3) %s: %s", name, dot + 1);
      fp = 0;
    }
    if (fdigits > 9) {  // more digits than a u32 holds: read the first nine
      char head[10];
      memcpy(head, dot + 1, 9);
      head[9] = '\0';
      fp = (unsigned)strtoul(head, nullptr, 10);
      fdigits = 9;
    }
  }
  if (*text && sscanf(text, "%u", &ip) != 1) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_strtod error sscanf (1) %s: %s", name, text);
    ip = 0;
  }
  double v = ((double)ip + (double)fp * std::pow(10.0, -(double)fdigits)) * std::pow(10.0, expSign * (double)expo);
  return neg ? -v : v;
}

float gps_strtof(char* text, const char* name) { return (float)gps_strtod(text, name); }

// Accepts plain digits only; a sign, a blank or any other character makes the whole result 0, the
// same as for a missing or empty text.
long gps_strtol(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  long v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (*p - '0');
    if (v > 0x7FFFFFFFL) return 0;
  }
  return v;
}

void gps_sort_sat_list(void) {}

// Runs under the record's mutex when called through gps_readLines. The offsets turn the record's
// calendar into the usual one: year 124 and month 5 are published as 2024 and 6.
void gps_outputRMC(const nmeaINFO* info) {
  gps_lat = toDegrees(info->lat);
  gps_long = toDegrees(info->lon);
  gps_speed = (float)info->speed;
  gps_direction = (float)info->direction;
  gps_year = (uint16_t)(info->year + 1900);
  gps_mon = (uint16_t)(info->mon + 1);
  gps_day = (uint16_t)info->day;
  gps_hour = (uint16_t)info->hour;
  gps_min = (uint16_t)info->min;
  gps_sec = (uint16_t)info->sec;
  gps_hsec = (uint16_t)info->hsec;
}

void gps_outputGGA(const nmeaINFO* info) {
  gps_lat = toDegrees(info->lat);
  gps_long = toDegrees(info->lon);
  gps_alt = (float)info->elv;
  gps_hour = (uint16_t)info->hour;
  gps_min = (uint16_t)info->min;
  gps_sec = (uint16_t)info->sec;
  gps_hsec = (uint16_t)info->hsec;
}

void gps_outputVTG(const nmeaINFO* info) {
  gps_speed = (float)info->speed;
  gps_direction = (float)info->direction;
  gps_declination = (float)info->declination;
}

uint16_t gps_RMC(char* text, nmeaINFO* info) {
  char** f;
  uint32_t n = gps_strtok(text, &f, ',');
  // Eleven delimiters guarantee that the highest index used below, 8, lies inside the array. free
  // accepts the null left by a failed allocation.
  if (f == nullptr || n < 11) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_GPRMC: error element count :%u ", n);
    free(f);
    return 0xFFFF;
  }
  parseTime(f[0], info, "gps_GPRMC");
  if (f[1]) {
    if (strcmp(f[1], "A") == 0) {
      // RMC tells only valid or not, so it raises the lowest values and leaves finer ones alone: a
      // fix of 3 set by GSA stays 3.
      if (info->sig == 0) info->sig = 1;
      if (info->fix == 1) info->fix = 2;
    } else if (strcmp(f[1], "V") == 0) {
      info->sig = 0;
      info->fix = 1;
    } else {
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPRMC: invalid status token AV :%s ", f[1]);
    }
  }
  // The field holds only the size of the angle; the sign follows from the hemisphere letter in the
  // next field. Taking fabs before negating keeps a southern value negative when the number is
  // missing and an earlier, already negative one is still stored.
  if (f[2]) info->lat = gps_strtod(f[2], "RMC lat");
  if (f[3]) {
    if (strcmp(f[3], "S") == 0)
      info->lat = -std::fabs(info->lat);
    else if (strcmp(f[3], "N") != 0)
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPRMC: invalid hemisphere token NS :%s ", f[3]);
  }
  if (f[4]) info->lon = gps_strtod(f[4], "RMC long");
  if (f[5]) {
    if (strcmp(f[5], "W") == 0)
      info->lon = -std::fabs(info->lon);
    else if (strcmp(f[5], "E") != 0)
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPRMC: invalid hemisphere token EW :%s ", f[5]);
  }
  // Knots to km/h, the unit that VTG delivers directly: 10 knots are stored as 18.52.
  if (f[6]) info->speed = gps_strtod(f[6], "RMC speed") * 1.852;
  if (f[7]) info->direction = gps_strtod(f[7], "RMC dir");
  if (f[8]) {
    unsigned d, m, y;
    // The date is ddmmyy: "150624" gives day 15, month 5 and year 124. Two-digit years are
    // therefore taken as 2000 to 2099.
    int k = sscanf(f[8], "%02u%02u%02u", &d, &m, &y);
    if (k == 3) {
      info->day = (int32_t)d;
      info->mon = (int32_t)m - 1;
      info->year = (int32_t)y + 100;
    } else {
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPRMC error sscanf %d", k);
    }
  }
  free(f);
  gps_outputRMC(info);
  return 0;
}

uint16_t gps_VTG(char* text, nmeaINFO* info) {
  char** f;
  uint32_t n = gps_strtok(text, &f, ',');
  if (f == nullptr || n < 8) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_GPVTG: error element count :%u ", n);
    free(f);
    return 0xFFFF;
  }
  // A wrong unit letter is only logged; the value beside it is stored all the same.
  auto unit = [&](int i, const char* want) {
    if (f[i] && strcmp(f[i], want) != 0) SYSLOGX_FLOOD(GPS_ERR, "gps_GPVTG: invalid token :%s ", f[i]);
  };
  if (f[0]) info->direction = gps_strtod(f[0], "VTG dir");
  unit(1, "T");
  if (f[2]) info->declination = gps_strtod(f[2], "VTG decl");
  unit(3, "M");
  unit(5, "N");
  // Field 4, the speed in knots, is passed over in favour of the km/h value, so that speed has one
  // unit whichever sentence set it.
  if (f[6]) info->speed = gps_strtod(f[6], "VTG speed");
  unit(7, "K");
  free(f);
  gps_outputVTG(info);
  return 0;
}

uint16_t gps_GGA(char* text, nmeaINFO* info) {
  char** f;
  uint32_t n = gps_strtok(text, &f, ',');
  // Fourteen delimiters are demanded although nothing past field 9 is read, so a shortened
  // sentence is refused as a whole before it changes the record.
  if (f == nullptr || n < 14) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_GPGGA: error element count :%u ", n);
    free(f);
    return 0xFFFF;
  }
  parseTime(f[0], info, "gps_GPGGA");
  if (f[1]) info->lat = gps_strtod(f[1], "GGA lat");
  if (f[2]) {
    if (strcmp(f[2], "S") == 0)
      info->lat = -std::fabs(info->lat);
    else if (strcmp(f[2], "N") != 0)
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPGGA: invalid hemisphere token NS :%s ", f[2]);
  }
  if (f[3]) info->lon = gps_strtod(f[3], "GGA long");
  if (f[4]) {
    if (strcmp(f[4], "W") == 0)
      info->lon = -std::fabs(info->lon);
    else if (strcmp(f[4], "E") != 0)
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPGGA: invalid hemisphere token EW :%s ", f[4]);
  }
  uint32_t u;
  if (f[5]) {
    // 0 means no fix and overrides what RMC set. Together with HDOP this value reaches the outputs
    // only in the next gps_output_step.
    if (readU(f[5], &u))
      info->sig = (int32_t)u;
    else
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPGGA error sscanf %d", 0);
  }
  if (f[6]) {
    if (readU(f[6], &u))
      info->satinuse = (int32_t)u;
    else
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPGGA error sscanf %d", 0);
  }
  if (f[7]) info->HDOP = gps_strtod(f[7], "GGA hdop");
  if (f[8]) info->elv = gps_strtod(f[8], "GGA alt");
  if (f[9] && strcmp(f[9], "M") != 0)
    SYSLOGX_FLOOD(GPS_ERR, "gps_GPGGA: invalid unit for elevation token :%s ", f[9]);
  free(f);
  gps_outputGGA(info);
  return 0;
}

uint16_t gps_GSA(char* text, nmeaINFO* info) {
  char** f;
  uint32_t n = gps_strtok(text, &f, ',');
  if (f == nullptr || n < 17) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSA: error element count :%u ", n);
    free(f);
    return 0xFFFF;
  }
  uint32_t u;
  if (f[1] && readU(f[1], &u)) info->fix = (int32_t)u;
  // The sentence lists the satellites used for the fix, so old marks are dropped first.
  // Identifiers are looked up in the table that GSV fills; one that is not there yet is ignored.
  for (auto& s : info->sat) s.in_use = 0;
  for (int i = 2; i <= 13; i++) {
    if (!f[i]) continue;
    if (!readU(f[i], &u)) {
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSA error sscanf %d", 0);
      continue;
    }
    for (auto& s : info->sat)
      if (s.id == u) {
        s.in_use = 1;
        break;
      }
  }
  if (f[14]) info->PDOP = gps_strtod(f[14], "GSA pdop");
  if (f[15]) info->HDOP = gps_strtod(f[15], "GSA hdop");
  if (f[16]) info->VDOP = gps_strtod(f[16], "GSA vdop");
  free(f);
  return 0;
}

// A list of satellites is spread over several sentences of up to four each. The handler works out
// from the field count how many this one carries and whether a signal ID follows, then writes them
// into the part of the table that belongs to that signal. All refusals happen before the record is
// changed.
uint16_t gps_GSV(char* text, nmeaINFO* info) {
  char** f;
  uint32_t n = gps_strtok(text, &f, ',');
  uint16_t result = 0xFFFF;
  // Declared ahead of the first goto, since C++ does not allow a jump past an initialisation into
  // its scope. The block further down encloses its own variables for the same reason.
  uint32_t total = 0, num = 0, inview = 0, id = 0, sats = 0;
  bool hasId = false;
  if (f == nullptr || n < 3) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV: error element count :%u ", n);
    goto out;
  }
  if (!readU(f[0], &total)) SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV 1 error sscanf %d", 0);
  if (!readU(f[1], &num)) SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV 2 error sscanf %d", 0);
  // Numbers that failed to read are still 0 and are caught here: num 0 is below 1, and total 0 is
  // below any valid num.
  if (num < 1 || num > 8 || num > total) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV: invalid sentence # token :%s ", f[1] ? f[1] : "");
    goto out;
  }
  if (n == 3) {
    sats = 0;
  } else if (n == 4) {
    sats = 0;
    hasId = true;
    if (!readU(f[3], &id)) SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV 4 error sscanf %d", 0);
  } else {
    // Three leading fields, four per satellite and perhaps the ID: a last sentence with n = 15 has
    // (15 - 3) / 4 = 3 satellites, and n = 16 has the same 3 plus an ID. Sentences before the last
    // must be full, so they need 19 or 20 fields. Other counts are refused.
    sats = num == total ? (n - 3) / 4 : 4;
    if (n == 4 + 4 * sats) {
      hasId = true;
      if (!readU(f[n - 1], &id)) {
        SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV error sscanf domain %d", 0);
        goto out;
      }
    } else if (n != 3 + 4 * sats) {
      SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV: error element count :%u ", n);
      goto out;
    }
  }
  // Only 3 signal domains fit the table: a higher signal ID is refused.
  if (hasId && id >= GPS_DOMAINS) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV: signal id %u out of range (at most %d)", id, GPS_DOMAINS - 1);
    goto out;
  }
  {
    if (!readU(f[2], &inview)) SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV error sscanf inview %d", 0);
    // A signal ID seen for the first time divides the table anew into equal parts, one per domain.
    // With ID 1 there are two domains, starting at slot 0 and at GPS_SATS / 2. The number of
    // domains does not shrink until the record is reset.
    if ((int32_t)id >= info->domains) {
      info->domains = (int32_t)id + 1;
      int32_t per = GPS_SATS / info->domains;
      for (int32_t i = 0; i < info->domains; i++) info->domain[i] = {info->domain[i].inview, i * per, per};
    }
    nmeaDOMAIN& dom = info->domain[id];
    dom.inview = (int32_t)inview;
    if (sats == 0 && inview != 0) SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV unexpected sat count %d", (int)inview);
    for (uint32_t k = 0; k < sats; k++) {
      // Position within the whole list: the second satellite of sentence 3 has index 2 * 4 + 1 =
      // 9. Satellites beyond the domain's part are skipped, so they cannot spill into the next
      // domain.
      uint32_t index = (num - 1) * 4 + k;
      if ((int32_t)index >= dom.count) continue;
      nmeaSATELLITE& s = info->sat[dom.first + index];
      const char* names[4] = {"PRN", "elv", "azimuth", "sig"};
      uint32_t* dst[4] = {&s.id, &s.elv, &s.azimuth, &s.sig};
      for (int j = 0; j < 4; j++) {
        const char* fld = f[3 + 4 * k + j];
        // An empty field leaves the slot's previous value in place.
        if (fld == nullptr) continue;
        uint32_t v;
        if (readU(fld, &v))
          *dst[j] = v;
        else
          SYSLOGX_FLOOD(GPS_ERR, "gps_GPGSV error sscanf %s %d", names[j], 0);
      }
    }
    // The count in view is any number of the sentence: a negative one clears from slot
    // 0, without counting up from it (up to 2^31 steps under the record's mutex).
    for (int32_t i = dom.inview > 0 ? dom.inview : 0; i < dom.count; i++)
      info->sat[dom.first + i] = nmeaSATELLITE{0, 0, 0, 0, 0};
    result = 0;
  }
// Common exit for success and refusal, so the field array is freed exactly once.
out:
  free(f);
  return result;
}

// length may include the terminator, as gps_readLines passes it; strnlen finds the real end. A
// line without '$' is dropped without being counted as an error, while damage after a '$' raises
// gps_err_cnt.
void gps_parse(const char* sentence, uint16_t length, nmeaINFO* info) {
  if (sentence == nullptr || info == nullptr || length <= 5) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_parse: parameter error ");
    return;
  }
  size_t len = strnlen(sentence, length);
  const char* first = static_cast<const char*>(memchr(sentence, '$', len));
  if (first == nullptr) {
    SYSLOGX_FLOOD(GPS_INFO, "gps_parse: sentence misses character '$', ignored, '%s'", sentence);
    return;
  }
  const char* star = static_cast<const char*>(memchr(sentence, '*', len));
  if (star == nullptr) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_parse: sentence misses character '*', '%s'", sentence);
    countError();
    return;
  }
  // If a sentence was broken off and the next one follows on the same line, parsing starts at the
  // last '$': in "$GPRMC,12$GPGGA,...*hh" only the GGA part is used. A '$' that is the very last
  // character starts nothing, so the first one is taken then.
  const char* lastDollar = first;
  for (const char* p = first; p < sentence + len; p++)
    if (*p == '$') lastDollar = p;
  const char* start = (lastDollar != sentence + len - 1) ? lastDollar + 1 : first + 1;
  const char* lastStar = nullptr;
  int stars = 0;
  for (const char* p = start; p < sentence + len; p++)
    if (*p == '*') {
      stars++;
      lastStar = p;
    }
  if (stars > 1 && lastStar < sentence + len - 1) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_parse: found multiple '*' @ %s ", start);
    countError();
    return;
  }
  // The earlier '*' may have stood before the chosen start, in the broken-off part, so its
  // presence has to be checked again.
  if (lastStar == nullptr) {
    SYSLOGX_FLOOD(GPS_ERR, "gps_parse: no checksum found(1) '%s'", sentence);
    countError();
    return;
  }
  const char* endStar = static_cast<const char*>(memchr(start, '*', (size_t)(sentence + len - start)));
  size_t n = (size_t)(endStar - start);
  // The handlers write terminators into their text, so they get a private copy; the caller's
  // sentence stays whole for the log messages.
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == nullptr) return;
  memcpy(copy, start, n);
  copy[n] = '\0';
  int type = 0;
  for (size_t i = 1; i < sizeof nmeaPACKStrMap / sizeof nmeaPACKStrMap[0]; i++)
    if (strstr(copy, nmeaPACKStrMap[i].name)) {
      type = nmeaPACKStrMap[i].type;
      break;
    }
  if (type >= 1 && type <= 5) {
    const char* cs = lastStar + 1;
    if (cs + 2 <= sentence + len) {
      // Preset for an unreadable checksum. The XOR of plain ASCII bytes stays below 0x80 and so
      // does not equal 0xFF.
      unsigned received = 0xFF;
      int k = sscanf(cs, "%02X", &received);
      if (k != 1) {
        SYSLOGX_FLOOD(GPS_ERR, "gps_parse chksum error sscanf %d", k);
        received = 0xFF;
      }
      unsigned computed = 0;
      // The XOR covers everything between '$' and '*', both excluded. It must run before the
      // handlers, which overwrite the commas in copy. For the two letters AB it would be 0x41 ^
      // 0x42 = 0x03.
      for (size_t i = 0; i < n; i++) computed ^= (unsigned char)copy[i];
      if (computed != received) {
        SYSLOGX_FLOOD(GPS_ERR, "gps_parse: checksum error 0x%X <> 0x%X, '%s'", computed, received, sentence);
        countError();
        free(copy);
        return;
      }
    } else {
      SYSLOGX_FLOOD(GPS_ERR, "gps_parse: no checksum found(2) '%s'", sentence);
      countError();
      free(copy);
      return;
    }
  }
  uint16_t r = 0;
  bool handled = true;
  switch (type) {
    case 4: r = gps_RMC(copy, info); break;
    case 5: r = gps_VTG(copy, info); break;
    case 1: r = gps_GGA(copy, info); break;
    case 2: r = gps_GSA(copy, info); break;
    case 3: r = gps_GSV(copy, info); break;
    default: handled = false; break;
  }
  // This time feeds the timeout in gps_output_step. Only position and motion sentences renew it;
  // satellite lists alone do not keep the data fresh.
  if (type == 4 || type == 5 || type == 1) rtosClockGettime(CLOCK_MONOTONIC, &info->last);
  // The handlers' field pointers lead into copy, so they must not keep any of them beyond their
  // return.
  free(copy);
  // Types without a handler count neither as message nor as error.
  if (!handled) return;
  if (r == 0) {
    gps_msg_cnt++;
    // One bit per type received since the last timeout: GGA sets bit 0, RMC with type 4 sets bit
    // 3, value 8.
    info->smask |= 1u << (type - 1);
  } else {
    countError();
  }
}

// On success the stream owns the descriptor and the caller closes both with fclose; on the failure
// paths after the open the descriptor is closed here. A rate outside the list falls back to 9600,
// while the log still shows the requested number.
FILE* gps_intf_open(uint32_t baud) {
  const char* line = "/tyCo/1";
  int fd = rtosOpen(line, O_RDONLY);
  if (fd < 0) {
    syslogx(GPS_L3ERR, "gps_intf_open() Can not open gps stream.");
    return nullptr;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    syslogx(GPS_L3ERR, "gps_intf_open() could not set OPT_LINE: errno %s", rtosErrnoText(errno));
    close(fd);
    return nullptr;
  }
  speed_t sp = baud == 4800 ? B4800 : baud == 19200 ? B19200 : baud == 38400 ? B38400 : baud == 57600 ? B57600
               : baud == 115200 ? B115200 : B9600;
  cfsetispeed(&t, sp);
  cfsetospeed(&t, sp);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    syslogx(GPS_L3ERR, "gps_intf_open() could not set baudrate: errno %s, %d", rtosErrnoText(errno), (int)baud);
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) {
    syslogx(GPS_L3ERR, "gps_intf_open() Failed to fopen '%s'", line);
    close(fd);
    return nullptr;
  }
  syslogx(GPS_L3INFO, "gps_intf_open() fOpened '%s' for gps at %dbaud", line, (int)baud);
  return f;
}

int gps_task(void) {
  uint32_t baud = seramDataPage.GPS_BAUDRATE;  // start-up configuration: reference page
  if (baud == 0) {
    syslogx(GPS_L3ERR, "gps_task() init gps serial baudrate impossible: baudrate zero");
    return -1;
  }
  // End of input is taken as a lost line: the stream is closed and opened again. A failed open
  // ends the task.
  for (;;) {
    FILE* in = gps_intf_open(baud);
    if (in == nullptr) return -1;
    gps_readLines(in);
    fclose(in);
  }
}

void gps_readLines(FILE* in) {
  // The extra byte holds the terminator when a line reaches GPS_LINE_MAX characters. Such a line
  // is parsed at that point and collecting starts over, so n stays within the buffer.
  char buf[GPS_LINE_MAX + 1];
  size_t n = 0;
  for (;;) {
    int c = fgetc(in);
    // Characters collected without a line end are discarded here, not parsed.
    if (c == EOF) break;
    bool end = false;
    if (c == '\n') {
      if (n > 0 && buf[n - 1] == '\r') n--;
      end = true;
    } else if (c == 0) {
      buf[n] = '\0';
      SYSLOGX_FLOOD(GPS_L3ERR, "gps_task() received NULL Byte, dumping sentence '%s'", buf);
      n = 0;
      continue;
    } else {
      buf[n++] = (char)c;
      end = n == GPS_LINE_MAX;
    }
    if (!end) continue;
    buf[n] = '\0';
    if (n > 0) {
      // Held for the parsing only, not while waiting in fgetc, so that a silent line does not
      // block the output task.
      semTake(mutexOf(&nmea_info), WAIT_FOREVER);
      gps_parse(buf, (uint16_t)(n + 1), &nmea_info);
      semGive(mutexOf(&nmea_info));
    }
    n = 0;
  }
}

void gps_output_step(void) {
  semTake(mutexOf(&nmea_info), WAIT_FOREVER);
  nmeaINFO& r = nmea_info;
  // -1 stands for nothing received yet, 0 for a timeout already handled; both skip the check, so
  // the reset below runs once per loss of data.
  if (r.last.tv_sec != 0 && r.last.tv_nsec != 0 && r.last.tv_sec != -1) {
    struct timespec now;
    rtosClockGettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and corrects the seconds: from 10.9 s to 13.5 s it
    // is 3 - 0.4 = 2.6, which is past the limit.
    double dt = (double)(now.tv_sec - r.last.tv_sec) + (double)(now.tv_nsec - r.last.tv_nsec) * 1e-9;
    if (dt > 2.5) {
      // Back to the values of a receiver without a fix. Position, speed and time outputs keep
      // their last values, so readers must look at gps_sig or gps_fix to tell whether they are
      // current.
      r.smask = 0;
      r.sig = 0;
      r.fix = 1;
      r.PDOP = r.HDOP = r.VDOP = 100.0;
      r.satinuse = 0;
      r.last.tv_sec = 0;
      r.last.tv_nsec = 0;
      for (auto& s : r.sat) s.in_use = 0;
      SYSLOGX_FLOOD(GPS_DEBUG, "gps_task_output() gps data on serial timeouted");
    }
  }
  gps_smask = r.smask;
  gps_sig = (uint32_t)r.sig;
  gps_fix = (uint32_t)r.fix;
  gps_PDOP = (float)r.PDOP;
  gps_HDOP = (float)r.HDOP;
  gps_VDOP = (float)r.VDOP;
  gps_sort_sat_list();
  for (int i = 0; i < GPS_SATS; i++) {
    gps_info_satid[i] = r.sat[i].id;
    gps_info_satinuse[i] = r.sat[i].in_use;
    gps_info_satelevation[i] = r.sat[i].elv;
    gps_info_satazimuth[i] = r.sat[i].azimuth;
    gps_info_satsigstrength[i] = r.sat[i].sig;
  }
  semGive(mutexOf(&nmea_info));
}

int gps_task_output(void) {
  for (;;) {
    gps_output_step();
    // A tenth of a second whatever the tick rate: at 100 ticks per second this waits 10.
    taskDelay(sysClkRateGet() / 10);
  }
}

int rs232_loopback_2_task(void) {
  int fd = rtosOpen("/tyCo/1", O_RDWR);
  FILE* f = fd >= 0 ? fdopen(fd, "r+") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    syslogx(GPS_L3ERR, "Failed to open GPS_IO_CHANNEL");
    return -1;
  }
  syslogx(GPS_L3INFO, "Opened ittyb: for ftest.");
  for (;;) {
    int c = fgetc(f);
    if (c == EOF) {
      // The end-of-file mark of a stream is sticky; unless it is cleared, later reads could go on
      // reporting EOF although new bytes have arrived.
      clearerr(f);
      taskDelay(sysClkRateGet() / 10);
      continue;
    }
    SYSLOGX_FLOOD(GPS_L3ERR, "ftest ittyb: got char: %c", c);
    fputc(c, f);
    fflush(f);
  }
}

// Adapter to the ten-argument entry form that taskSpawn demands; the arguments are unused.
static int gpsReadEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                        _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return gps_task();
}
static int gpsOutEntry(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return gps_task_output();
}

// The order matters: the reset clears the mutex field, the new mutex is stored after it, and only
// then may the tasks start, since both take it. Returns 1 when both tasks were spawned, otherwise
// 0.
int gps_start(void) {
  gps_init();
  SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
  if (m == SEM_ID_NULL) return 0;
  nmea_info.mutex = m;
  // VX_FP_TASK makes the system save the floating-point registers on a task switch, which both
  // tasks need for their double arithmetic.
  if (taskSpawn("tGpsRead", 90, VX_FP_TASK, 20000, gpsReadEntry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) == TASK_ID_NULL)
    return 0;
  if (taskSpawn("tGpsOut", 90, VX_FP_TASK, 20000, gpsOutEntry, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) == TASK_ID_NULL)
    return 0;
  return 1;
}
