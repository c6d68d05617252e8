// Calibration RAM: the reference page of calibration parameters, the working page that
// can be made active, and the signal page that modules write and tools measure.
//
// Until paging, CRC checks and XCP access exist, the pages are plain structures with a
// fixed data-set identification (EPK) and the reference page always active.
#pragma once

#include <cstdint>

// Offset to add to a parameter's data-page address to read the active page: 0 for the
// reference page, 0x20000 for the working page.
extern uint32_t seramActiveOffset;

// Calibration parameters read by the base software.
struct seram_dataPage_t {
  char EPK[32];                // data-set identification text
  uint32_t CAN_BAUDRATES[2];   // bit/s per CAN node
  uint16_t CAN_SAMPLEPOINT[2];  // sample point in 1/1000 of the bit time
  uint8_t CAN_SJW[2];          // synchronisation jump width in time quanta
  uint8_t OUTINGCTR_MODE;      // 1: the lap and outing counters are kept locally
};
extern seram_dataPage_t seramDataPage;

// Device identification signals.
extern char partnum[16];
extern char serialnum_ascii[16];
extern uint16_t serialnum;

int seramInitialize(void);           // 1 on success
const char* seramGetEPKPtr(void);    // the EPK text of the running data set
// Raster hooks and calls of the rasters and the soft scheduler.
void seram_1s(void);
