// libFuzzer target: the reader's run-length unpacker over arbitrary packed bytes. It
// must consume exactly its input or refuse it, and never write past its 4096 bytes:
// the output sits in an exact-size heap block, so AddressSanitizer sees any overrun.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "modules/logger/measread/measread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  uint8_t* out = static_cast<uint8_t*>(malloc(4096));
  std::string why;
  uint32_t at = 0;
  int32_t n = measread_unpack(data, (uint32_t)size, out, 4096, &why, &at);
  if (n > 4096 || (n < 0 && (why.empty() || at >= size))) __builtin_trap();
  free(out);
  return 0;
}
