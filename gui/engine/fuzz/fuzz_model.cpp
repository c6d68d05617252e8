// libFuzzer target: the GUI model parser over arbitrary text. Each input is loaded
// as model text into a fresh application (managers, object model, data variables),
// its object tree is dumped (which also creates the lazy attribute variables), an
// untargeted and a targeted event run through the action dispatch, and the
// application is freed. Nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/engine/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gr_application_t* app = fuzz_model_app(data, size);
  if (!app) return 0;
  char* dump = gr_model_dump(app);
  free(dump);
  gr_iomgr_t* io = app->managers->io;
  gr_event_t ev = {"gre.press", nullptr, nullptr, 0, 0, nullptr};
  io->queue_event(io, &ev);
  uint8_t pd[20] = {0};
  gr_event_t press = {"gre.press", nullptr, "4u1 button", 0, 20, pd};
  io->queue_event(io, &press);
  gr_event_t tgt = {"ev", "L.c", nullptr, 0, 0, nullptr};
  io->queue_event(io, &tgt);
  gr_application_quit(app);
  gr_application_run(app);  // returns at once without a default screen
  gr_application_free(app);
  return 0;
}
