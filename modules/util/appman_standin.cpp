// The device's own address until the application-manager client defines it: weak,
// so the real definition replaces it without a clash. Reads the address from the
// kernel's parameter block (bytes 8 to 11, most significant first dotted number).
#include <cstdint>
#include <cstring>

#include "platform/kernel/kernel.h"

__attribute__((weak)) uint32_t AppMan_getIPv4Addr(void) {
  uint8_t block[280];
  kernelGetAppParam(block);
  uint32_t v;
  memcpy(&v, block + 8, sizeof(v));
  return v;
}
