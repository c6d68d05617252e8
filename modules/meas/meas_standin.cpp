// Minimal calibration RAM, label table and variables until their modules exist.
#include <cstring>

#include "modules/meas/meascalinfo.h"
#include "modules/meas/seram.h"
#include "modules/meas/variables.h"

uint32_t seramActiveOffset = 0;
seram_dataPage_t seramDataPage = {
    "NUVIK_WOX_DEFAULT_DATASET_V1", {1000000, 1000000}, {800, 800}, {1, 1}, 0};
char partnum[16];
char serialnum_ascii[16];
uint16_t serialnum = 0xFFFF;

int seramInitialize(void) { return 1; }
const char* seramGetEPKPtr(void) { return seramDataPage.EPK; }
int meascalinfo_init(void) { return 1; }
void meascalinfo_virtchan_ini(void) {}
int variables_ini(void) { return 1; }
