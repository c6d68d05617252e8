// Fuzz target of the radar interface's outside input: sequences of frames (identifier,
// length, data) into the receive callbacks, ego-input slots into the read callback and
// 10 ms steps between them. Each record is: kind byte, length byte, data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/warning/warning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = false;
  if (!once) {
    setenv("WOX_TICK_MODE", "manual", 1);
    Zorvane_ini();
    once = true;
  }
  size_t pos = 0;
  while (pos + 2 <= size) {
    uint8_t kind = data[pos], len = data[pos + 1];
    pos += 2;
    size_t n = len < size - pos ? len : size - pos;
    uint8_t buf[64] = {0};  // callbacks may read up to 64 bytes, as the CAN layer hands them
    memcpy(buf, data + pos, n < sizeof buf ? n : sizeof buf);
    pos += n;
    uint32_t delta = (kind >> 4) & 3;  // mostly the right identifier, sometimes a wrong one
    uint32_t dlc = len & 0x0F;
    switch (kind & 7) {
      case 0: Zorvane_RX_RaceCar((kind >> 3) & 7, 0x3D3 + ((kind >> 3) & 3) + delta * 7, 0, dlc, buf); break;
      case 1: Zorvane_RX_Status(0, 0x3D2 + delta, 0, dlc, buf); break;
      case 2: Zorvane_RX_OIDs(0, 0x3D7 + delta, 0, dlc, buf); break;
      case 3: Zorvane_RX_Seed(0, 0x300 + delta, 0, dlc, buf); break;
      case 4: Zorvane_meas_read(buf[0] & 7, (kind & 8) ? nullptr : buf, (kind >> 4) & 3); break;
      default: Zorvane_10ms(); break;
    }
  }
  Zorvane_carData_t cars[4];
  uint32_t bursts;
  Zorvane_getCarInfo(cars, &bursts);
  return 0;
}
