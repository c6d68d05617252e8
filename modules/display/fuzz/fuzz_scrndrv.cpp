// Fuzz target of the screen driver's dump input: a buffer in the screen-dump format
// through the checks of scrndrvInitDumpByMem and, when accepted, drawn into the frame
// buffer, the road the kernel's boot logo takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "modules/display/display.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = false;
  if (!once) {
    setenv("WOX_TICK_MODE", "manual", 1);
    scrndrvInit();
    once = true;
  }
  std::vector<uint8_t> copy(data, data + size);  // exactly the input's bytes, no slack
  scrn_dump_t d{};
  if (scrndrvInitDumpByMem(&d, copy.data(), copy.data() + copy.size()) == 1) scrndrvDrawImg(&d);
  return 0;
}
