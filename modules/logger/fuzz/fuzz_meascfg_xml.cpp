// libFuzzer target: the XML measurement-configuration loader. The input is the
// configuration text, optionally followed by a zero byte and the no-check text.
#include <cstring>
#include <string>

#include "modules/logger/fuzz/meascfg_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18)) return 0;
  std::string in((const char*)data, size);
  size_t z = in.find('\0');
  std::string xml = in.substr(0, z);
  std::string nc = z == std::string::npos ? std::string() : in.substr(z + 1);
  MeasConfiguration_t* cfg = meas_app_xml_load(0, xml.c_str(), z == std::string::npos ? nullptr : nc.c_str());
  meascfgFuzzCheck(cfg);
  meas_app_free_MEASConfiguration(cfg);
  return 0;
}
