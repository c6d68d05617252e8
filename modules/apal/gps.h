// NMEA 0183 GPS receiver on the serial line "/tyCo/1".
//
// A reader task takes the line apart into sentences of at most 82 characters, checks
// the framing ("$" ... "*" checksum) and parses RMC, VTG, GGA, GSA and GSV into one
// receiver record; an output task publishes the record every 100 ms and, when no RMC,
// VTG or GGA arrived for 2.5 s, returns the fix state to "no fix". Both share the
// record under one mutex. Nothing in the process starts the tasks (gps_start does, for
// tests and a later user).
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "modules/meas/seram.h"

#define GPS_SATS 12
#define GPS_DOMAINS 3
#define GPS_LINE_MAX 82

struct nmeaSATELLITE {
  uint32_t id, in_use, elv, azimuth, sig;
};
struct nmeaDOMAIN {
  int32_t inview, first, count;
};
struct nmeaINFO {
  uint32_t smask;
  int32_t year, mon, day, hour, min, sec, hsec;  // year from 1900, month 0..11
  int32_t sig, fix;
  double PDOP, HDOP, VDOP;
  double lat, lon, elv, speed, direction, declination;
  int32_t satinuse;
  int32_t domains;
  nmeaSATELLITE sat[GPS_SATS];
  nmeaDOMAIN domain[GPS_DOMAINS];
  void* mutex;  // SEM_ID
  struct timespec last;
};
extern nmeaINFO nmea_info;

// The published signals are rows of the signal page (modules/meas/seram.h), reached by
// their names and measurable by name: gps_err_cnt, gps_msg_cnt, gps_year ... gps_hsec,
// gps_lat ... gps_declination, gps_smask, gps_sig, gps_fix, gps_PDOP ... gps_VDOP and
// the satellite table gps_info_satid ... gps_info_satsigstrength (GPS_SATS slots each).
// The line's baud rate is the reference-page parameter GPS_BAUDRATE (modules/meas/seram.h),
// read when the reader starts.

void gps_init(void);
void gps_nmea_data_reset(nmeaINFO* info);
int gps_task(void);
int gps_task_output(void);
FILE* gps_intf_open(uint32_t baud);
// The reader task's body on one open line: splits the bytes into sentences (a line
// feed, or 82 characters, ends one; a carriage return before the line feed is dropped;
// a NUL byte drops the sentence so far) and parses each under the record's mutex,
// until the end of the stream.
void gps_readLines(FILE* in);
void gps_parse(const char* sentence, uint16_t length, nmeaINFO* info);
uint16_t gps_RMC(char* text, nmeaINFO* info);
uint16_t gps_VTG(char* text, nmeaINFO* info);
uint16_t gps_GGA(char* text, nmeaINFO* info);
uint16_t gps_GSA(char* text, nmeaINFO* info);
uint16_t gps_GSV(char* text, nmeaINFO* info);
void gps_outputRMC(const nmeaINFO* info);
void gps_outputVTG(const nmeaINFO* info);
void gps_outputGGA(const nmeaINFO* info);
uint32_t gps_strtok(char* text, char*** tokens, char delimiter);
double gps_strtod(char* text, const char* name);
float gps_strtof(char* text, const char* name);
long gps_strtol(const char* text);
void gps_sort_sat_list(void);
int rs232_loopback_2_task(void);
// One supervision and publication step of the output task.
void gps_output_step(void);
// Resets the record, creates its mutex and spawns "tGpsRead" and "tGpsOut" (not
// called by the process). Returns 1 on success.
int gps_start(void);
