// Header items of measurement data files.
#include "modules/logger/format/measformat.h"

#include <cstring>

#include "modules/util/checksum.h"

// Writes the fixed-size items at the head of a measurement file into the caller's arrays and
// returns each item's length, so that a caller can append one item after another. Of these items
// the identification block is the one with a checksum. Its builder fills the fields and then calls
// measfile_identCrc, which works on a private copy with the length, CRC and date bytes blanked, so
// a finished block gives the same value again. No state is kept between calls.
uint16_t measfile_identCrc(const uint8_t block[MEASFILE_IDENT_LEN]) {
  uint8_t b[MEASFILE_IDENT_LEN];
  memcpy(b, block, sizeof b);
  memset(b + 0, 0, 2);
  memset(b + 20, 0, 2);
  memset(b + 34, 0, 6);
  return crc16_ccitt_lsb_accu(b, sizeof b, 0xFFFF);
}

uint32_t measfile_buildIdent(uint8_t out[MEASFILE_IDENT_LEN], const MeasFileIdent_t* id) {
  memset(out, 0, MEASFILE_IDENT_LEN);
  memcpy(out + 2, MEASFILE_TEXT, sizeof MEASFILE_TEXT);  // 13 characters and the zero byte
  measfile_put16(out + 16, 0);
  measfile_put16(out + 18, 6);
  // The complement goes ahead of the code itself: 0x1234 is stored as ED CB 12 34.
  measfile_put16(out + 22, (uint16_t)~id->pcode);
  measfile_put16(out + 24, id->pcode);
  measfile_put16(out + 26, id->lap);
  measfile_put16(out + 28, id->outing);
  measfile_put16(out + 30, id->fragment);
  out[32] = id->descrCount;
  out[33] = id->measType;
  measfile_put16(out + 40, id->absLap);
  // All covered fields, absLap at 40 included, must be in place before this call.
  measfile_put16(out + 20, measfile_identCrc(out));
  measfile_put16(out + 0, MEASFILE_IDENT_LEN);
  if (id->date != nullptr) memcpy(out + 34, id->date, 6);
  return MEASFILE_IDENT_LEN;
}

uint32_t measfile_buildDescriptor(uint8_t out[MEASFILE_DESCR_LEN], uint8_t blockId, uint32_t recordSize) {
  memset(out, 0, MEASFILE_DESCR_LEN);
  out[0] = blockId;
  measfile_put32(out + 1, recordSize);
  return MEASFILE_DESCR_LEN;
}

uint32_t measfile_buildMetaHeader(uint8_t out[MEASFILE_META_HDR_LEN], uint8_t type, uint32_t dataLength) {
  out[0] = MEASFILE_META_MARK;
  out[1] = type;
  measfile_put32(out + 2, dataLength);
  return MEASFILE_META_HDR_LEN;
}

uint32_t measfile_buildCarId(uint8_t out[MEAS_META_CARID_LEN], const char* carId) {
  memset(out, 0, MEAS_META_CARID_LEN);
  out[1] = 1;
  out[3] = 1;
  // The text ends at byte 34 at the latest, so byte 35 keeps its zero from the memset.
  if (carId != nullptr) memcpy(out + 4, carId, strnlen(carId, MEASFILE_CARID_LEN));
  return MEAS_META_CARID_LEN;
}

uint32_t measfile_buildTimeStamp(uint8_t out[MEAS_META_TS_LEN], uint32_t timeStamp) {
  measfile_put32(out, timeStamp);
  return MEAS_META_TS_LEN;
}

uint32_t measfile_buildTimeMaster(uint8_t out[MEAS_META_TIME_MASTER_LEN], uint32_t masterDeviceId,
                                  uint32_t masterBootCount, uint32_t loggerId) {
  measfile_put32(out + 0, masterDeviceId);
  measfile_put32(out + 4, masterBootCount);
  measfile_put32(out + 8, loggerId);
  return MEAS_META_TIME_MASTER_LEN;
}
