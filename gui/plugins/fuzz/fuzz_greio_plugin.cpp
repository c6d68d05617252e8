// libFuzzer target: the greio plugin's handling of received messages. The input is
// a sequence of messages, each a u16 length followed by that many bytes as they
// would arrive from the channel; each goes through the plugin's request handling
// (set one, set several, get, verbosity, other events) in an application whose
// loop runs on its own thread. Inputs whose bytes start with a valid header reach
// the record checks of "greio.mdata_set" and the reply path of "greio.iodata_get".
#define FUZZ_OWN_PLUGINS 1
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/engine/greio.h"
#include "gui/plugins/plugins.h"

extern "C" {
gr_plugin_info_fn gre_static_plugins[] = {gre_plugin_greio, nullptr};
}

namespace {

const char* k_model = R"(<model version="1.0"><dimension width="100" height="50"/>
<data key="num" value="3" format="4u1"/><data key="name" value="ping" format="1s0"/>
<data key="f" value="1.5" format="4f1"/>
<layers><layer name="L"><control name="c" x="0" y="0" width="50" height="50"/></layer></layers>
<screens><screen name="S" default="1"><instance layer="L"/></screen></screens>
</model>)";

struct Running {
  gr_application_t* app = nullptr;
  std::thread loop;
};

Running* start() {
  Running* r = new Running;
  const char* opts[] = {"greio", "queue"};
  r->app = gr_application_create_args(k_model, GR_SOURCE_TEXT, opts, 2);
  if (!r->app) abort();
  gr_application_t* app = r->app;
  r->loop = std::thread([app] { gr_application_run(app); });
  while (!gr_iomgr_loop_running(app->managers->io)) std::this_thread::yield();
  return r;
}

void stop(Running* r) {
  gr_application_quit(r->app);
  r->loop.join();
  gr_application_free(r->app);
  delete r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Running* running = [] {
    fuzz_quiet_log();
    return start();
  }();
  size_t off = 0;
  while (off + 2 <= size) {
    uint16_t len;
    memcpy(&len, data + off, 2);
    off += 2;
    if (len > size - off) len = (uint16_t)(size - off);
    gre_io_buffer_t* b = gre_io_size_buffer(nullptr, len);
    if (!b) break;
    if (len) memcpy(b->data, data + off, len);
    b->used = len;
    greio_handle_message(running->app, nullptr, b);
    gre_io_free_buffer(b);
    off += len;
  }
  gr_iomgr_t* io = running->app->managers->io;
  gr_event_t sync = {"fuzz.sync", nullptr, nullptr, 0, 0, nullptr};
  if (io->trigger_event(io, &sync) != 0) {  // the loop has ended
    stop(running);
    running = start();
  }
  return 0;
}
