// GPS module (type 0x17), as far as the lap function needs it: the segment trigger
// mode. A stand-in until the GPS module lands: it keeps the values and triggers
// nothing.
#pragma once

#include <cstdint>

void awm_0x17_gpsSetSegmentTriggerMode(uint16_t mode, uint16_t count);
