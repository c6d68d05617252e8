// libFuzzer target: the binary measurement-configuration loader over arbitrary file
// bytes. A configuration that loads must keep every block inside its limits.
#include <cstdlib>
#include <cstring>

#include "modules/logger/fuzz/meascfg_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  char* c = (char*)malloc(size ? size : 1);
  if (size) memcpy(c, data, size);
  MeasConfiguration_t* cfg = meas_app_load(0, c, (uint32_t)size);
  meascfgFuzzCheck(cfg);
  meas_app_free_MEASConfiguration(cfg);
  return 0;
}
