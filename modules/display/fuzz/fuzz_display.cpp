// Fuzz target of the display's inputs: each input is a "display.xml" text, read as the
// backlight configuration (scanner, schemas, channel descriptions); its first 20 bytes
// are also taken as a page-set command frame's length and payload.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/display/display.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    const char* dir = getenv("WOX_DEVICE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/fuzz_display.xml";
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  gw_double_reset();
  displayCtrl_readConfig(path.c_str());
  for (int i = -1; i < 8; i++) (void)displayCalcBrightness(i);
  int level, upd;
  displayGetBrightnessChan(&level, &upd);
  displayCtrl_resetForTest();
  if (size >= 2) {
    ci_msg_t m;
    memset(&m, 0, sizeof m);
    m.length = (uint16_t)(data[0] | data[1] << 8);
    size_t n = size - 2 < 16 ? size - 2 : 16;
    memcpy(m.data, data + 2, n);
    // Only the refusals and the "active" case: a new name would ask for a shutdown,
    // which needs no fuzzing.
    if (ci_get16(&m.length) < 16 || n == 0 || m.data[0] == 0) display_pageset_cmd(&m);
  }
  return 0;
}
