// Fuzz target of the CAN.xml reader: each input is a CAN.xml text; what it configures
// is then taken through the checking and build passes of both parts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/apal/can.h"
#include "modules/canio/canio.h"
#include "modules/ryncom/gw_client.h"
#include "modules/ryncom/testsupport/gw_double.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // zero-terminated copy
  canRxReqCnt = 0;
  canTxReqCnt = 0;
  gw_double_reset();
  CanIn_initConfig();
  CanOut_initConfig();
  XmlCanIOParse(text.c_str());
  CanIn_init();
  CanOut_init();
  CanOut_stop();
  return 0;
}
