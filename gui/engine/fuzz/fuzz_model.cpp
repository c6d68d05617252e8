// libFuzzer target: the GUI model parser over arbitrary text. Each input is loaded
// as model text into a fresh application (managers, object model, data variables),
// its object tree is dumped (which also creates the lazy attribute variables), an
// untargeted and a targeted event run through the action dispatch, and the
// application is freed. Nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "gui/engine/model.h"
#include "modules/syslog/syslog.h"

// The engine log ends in the system log queue, which a fuzzing process does not
// have: lines go nowhere.
void syslogx(SyslogPrio_t, const char*, ...) {}

static void drop(int, const char*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  static bool once = [] {
    gre_log_set_sink(drop);
    return true;
  }();
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  gr_application_t* app = gr_application_create_args(text.c_str(), GR_SOURCE_TEXT, nullptr, 0);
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
