// libFuzzer target: the greio plugin's handling of received messages. The input is
// a sequence of messages, each a u16 length followed by that many bytes as they
// would arrive from the channel; each goes through the plugin's request handling
// (set one, set several, get, verbosity, other events) in an application whose
// loop runs on its own thread. Inputs whose bytes start with a valid header reach
// the record checks of "greio.mdata_set" and the reply path of "greio.iodata_get".
#define FUZZ_OWN_PLUGINS 1
#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/engine/fuzz/fuzz_running.h"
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

const char* k_opts[] = {"greio", "queue"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_running_app* running = [] {
    fuzz_quiet_log();
    return new fuzz_running_app(k_model, k_opts, 2);
  }();
  fuzz_each_message(data, size, [](gre_io_buffer_t* b) { greio_handle_message(running->app(), nullptr, b); });
  running->sync();
  return 0;
}
