// Fuzz target of the GUI application link's listen channel: each input is one
// message as it arrives on the channel, unpacked and dispatched ("app_init",
// "overtake_wrn", "log", anything else).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gui/engine/greio.h"
#include "modules/warning/warning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = false;
  if (!once) {
    setenv("WOX_TICK_MODE", "manual", 1);
    once = true;
  }
  if (size > 65536) return 0;
  // An exact-size copy, so that any read past the message is caught.
  gre_io_buffer_t b;
  b.capacity = (int)size;
  b.used = (int)size;
  b.data = (char*)malloc(size ? size : 1);
  if (!b.data) return 0;
  if (size) memcpy(b.data, data, size);
  nuvik_vexilTake(&b);
  free(b.data);
  return 0;
}
