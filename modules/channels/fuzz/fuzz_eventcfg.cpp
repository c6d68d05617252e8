// Fuzz target of the event configuration reader: each input is an eventcfg.xml text,
// read as the start-up task reads the file; what it configures is subscribed through
// the ViviDiro client's test double, evaluated once and released.
#include <cstddef>
#include <cstdint>
#include <string>

#include "modules/channels/event_channels.h"
#include "modules/ryncom/testsupport/gw_double.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  gw_double_reset();
  gw_double_setStartReply(true, GW_ST_OK, 0);
  try {
    eventchannels ev(text.data(), text.size(), "cfg:/eventcfg.xml");
    ev.cyclic();
    ev.manager()->stopMeasurement();
  } catch (const char*) {
    // a configuration error: logged by the start-up task, nothing left behind
  }
  return 0;
}
