// Minimal virtual-channel archive reader and persistent variables until they exist.
#include "modules/meas/meascalinfo.h"
#include "modules/meas/variables.h"

