// Raster framework and hook table.
//
// Registers the process's standard rasters with the scheduler and holds their hooks.
// Each hook calls the cyclic functions of the modules of every subsystem in one fixed
// order, so all modules share these raster tasks. It also defines the shared numbering
// of data rasters, RasterIndex_t, with its period function raster2rate.
#pragma once

#include <cstdint>

// 0..9: the 1, 2, 5, 10, 20, 50, 100, 200, 500 and 1000 ms rasters; 10: a second list
// served in the 1 ms raster; 11: lap-triggered; 12: status block.
typedef uint32_t RasterIndex_t;

// Period of a raster index in ms; -1 for 11 and any index above 12.
int32_t raster2rate(uint32_t index);

// Registers the 15 standard rasters in order; 1 when all succeeded, else 0 (the rasters
// registered so far stay).
int framework_initialize(void);

void r1ms(int slot);
void r2ms(int slot);
void r5ms(int slot);
void r10ms(int slot);
void r20ms(int slot);
void r50ms(int slot);
void r100ms(int slot);
void r200ms(int slot);
void r500ms(int slot);
void r1000ms(int slot);
void rEthSend_online(int slot);
void rEthSend_offline(int slot);
void rMeasure(int slot);
void rLap_sb_per(int slot);
void rLap(int slot);

// Test seam: when set, every call a hook makes is reported first with the called
// function's name and its first argument (0 when it has none).
typedef void (*framework_trace_t)(const char* call, uint32_t arg);
void framework_setTrace(framework_trace_t trace);
