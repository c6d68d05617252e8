// Fuzz target of the image front end: arbitrary bytes decoded through the loader
// table under a nine-patch or a plain name, with or without scaling. The first byte
// picks the name, the second the scaling, the next two the requested size; the rest
// is the file. Every decoded pixel must lie in memory the decoder handed out (one check
// of the whole region: a loop over a header's 8192 x 8192 pixels would take the
// fuzzer's time limit), and a nine-patch's guide record must fit its image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "gui/backend/backend.h"

extern "C" void gre_app_log(gr_application_t*, int, const char*, ...) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const char* const names[] = {"gauge.9.png", "gauge.png", nullptr, "x.9ng"};
  const char* name = names[data[0] & 3];
  int flags = data[1] & 1;
  qvimage_result_t r;
  memset(&r, 0, sizeof r);
  r.width = data[2] % 97;
  r.height = data[3] % 97;
  int rc = qvimage_load_mem(data + 4, (int)(size - 4), name, &r, flags);
  if (rc == QVIMAGE_OK) {
    if (r.stride != r.bpp * r.width || r.width <= 0 || r.height <= 0 || r.bpp < 1 || r.bpp > 4) abort();
    if (__asan_region_is_poisoned(r.pixels, (size_t)r.stride * (size_t)r.height) != nullptr) abort();
    if (r.extra) {
      const uint32_t* g = static_cast<gr_ninepatch_guide_t*>(r.extra)->w;
      if ((g[0] & 0xFF) > 2 || ((g[0] >> 8) & 0xFF) > 2) abort();
      for (int z = 0; z < (int)(g[0] & 0xFF); z++)
        if (g[1 + 2 * z] + g[2 + 2 * z] > (uint32_t)r.width) abort();
    }
  } else if (r.pixels) {
    abort();  // a failure hands out no pixels
  }
  free(r.pixels);
  free(r.extra);
  return 0;
}
