// Application data signals: the bridge between the calibration data set, NV memory,
// the clock and the measurable signals.
//
// The car id and the annotation text are kept in NV elements 11 and 10: at start the
// stored texts become the signals carid_wox_info and ecu_annotation_info (the data
// set's texts when NV holds none), and a rising edge of CARID_WOX_WRITE or
// ECU_ANNOTATION_WRITE (a PC tool sets it in the active page) stores the active page's
// text again. The test parameters SIMU8_x / SIMU16_x are mirrored into their signals,
// the date and time and the seconds since power-on are published, and the lap-trigger
// pin (digital input 0) is latched every millisecond so that a 1 ms pulse reaches the
// 10 ms signal B_Laptriggerpin. The first 100 ms cycle also sets the default gateway.
#pragma once
#include <cstdint>

void wox_data_init(void);
// Raster hooks and calls of the rasters and the soft scheduler.
void wox_data_1ms(void);
void wox_data_10ms(void);
void wox_data_100ms(void);
void wox_ftest_100ms(void);
// Forgets the first-call flag, the write requests, the latch and the power-on counter
// (tests).
void wox_data_resetForTest(void);
