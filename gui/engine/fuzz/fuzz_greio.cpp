// libFuzzer target: the greio receive path into a running application. The input
// is a sequence of messages, each a u16 length followed by that many bytes as they
// would arrive from the channel; each is unpacked and queued into an application
// whose loop runs on its own thread, and the input ends with a triggered event that
// waits until the loop has handled everything before it. A message that ends the
// loop ("gre.quit") makes the next input start a new application.
#include "gui/engine/fuzz/fuzz_support.h"
#include "gui/engine/fuzz/fuzz_running.h"
#include "gui/engine/greio.h"
#include "gui/engine/model.h"

namespace {

const char* k_model = R"(<model version="1.0"><dimension width="200" height="100"/>
<data key="num" value="3" format="4u1"/><data key="name" value="ping" format="1s0"/>
<layers><layer name="L">
 <control name="c" x="0" y="0" width="50" height="50" findex="1">
  <action type="gra.datachange" input_event="hide" data="${control:grd_hidden}=1"/>
  <action type="gra.sendevent" input_event="hide" data="event=${app:num}"/>
 </control>
 <table name="T" x="60" y="0" width="40" height="20" rows="2" cols="2">
  <templates><control name="cell" width="20" height="10"/></templates>
  <action type="gra.datachange" input_event="grow" data="${app:L.T.grd_rows}=${app:num}"/>
 </table>
 <action type="gra.log" input_event="log" data="a=${app:name}"/>
</layer></layers>
<screens><screen name="S" default="1"><instance layer="L"/>
 <action type="gra.sendevent" input_event="ping" data="event=${app:name}"/>
</screen></screens>
<action type="gra.datachange" input_event="set" data="${app:num}=7"/>
</model>)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_running_app* running = [] {
    fuzz_quiet_log();
    return new fuzz_running_app(k_model, nullptr, 0);
  }();
  fuzz_each_message(data, size, [](gre_io_buffer_t* b) { gre_io_queue_message(running->app(), b); });
  running->sync();
  return 0;
}
