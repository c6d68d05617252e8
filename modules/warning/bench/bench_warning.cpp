// Figures of the warning's 10 ms work in one process, on the real CAN service and GUI
// engine (memory render manager, so the engine's drawing stays out of the figures):
//   - the 10 ms chain Zorvane_10ms, nuvik_vexilMon, nuvik_vexilComm (its events into a
//     running application), nuvik_10ms, with a radar burst every fifth cycle;
//   - Zorvane_RX_RaceCar per frame;
//   - one burst decode (the object-id frame that closes a burst).
// Prints median and p99 of each in microseconds and the chain's p99 as a share of the
// 10 ms period. usage: bench_warning [cycles]
#include <mqueue.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/engine/engine.h"
#include "gui/engine/greio.h"
#include "modules/apal/can.h"
#include "modules/error_mgr/error_mgr.h"
#include "modules/meas/seram.h"
#include "modules/nvram/nvram_dbs.h"
#include "modules/ryncom/gw_client.h"
#include "modules/warning/warning.h"
#include "platform/kernel/kernel.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/bench_stats.h"

extern "C" gr_rendermgr_t* gr_rendermgr_create(void) { return gr_memrender_create(800, 480); }

namespace {

uint8_t car[8] = {0x40, 0x01, 0, 0x40, 0x40, 0x20, 0x04, 0x08};
uint8_t oids[8] = {0x0B, 0x07, 0x22, 0x13, 0, 0, 0, 0};
uint8_t status[8] = {0xD8, 1, 1, 0, 0, 0, 0, 0};

void burst() {
  Zorvane_RX_Status(0, 0x3D2, 0, 8, status);
  for (uint32_t n = 0; n < 4; n++) Zorvane_RX_RaceCar(n, 0x3D3 + n, 0, 8, car);
  Zorvane_RX_OIDs(0, 0x3D7, 0, 8, oids);
}

void report(const char* what, const std::vector<double>& v) {
  printf("%-34s median %8.3f us   p99 %8.3f us\n", what, benchPct(v, 0.5), benchPct(v, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? atoi(argv[1]) : 20000;
  if (cycles < 100) cycles = 100;
  char dir[] = "/tmp/wox-bench-warning-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string ns = "benchwarning" + std::to_string(getpid());
  setenv("WOX_DEVICE_DIR", dir, 1);
  setenv("WOX_NAMESPACE", ns.c_str(), 1);
  setenv("WOX_TICK_MODE", "manual", 1);
  std::string listen = "qvout-" + ns, gui = "plop-" + ns;
  setenv("WOX_VEXIL_LISTEN_CHANNEL", listen.c_str(), 1);
  setenv("WOX_VEXIL_GUI_CHANNEL", gui.c_str(), 1);
  rtosSettingsReload();
  kernelInit();
  if (nvram_dbs_init() != 1 || error_mgr_initState() != 1 || RtpManUsrCan_Init() != 1u) return 1;
  error_mgr_setEventSink([](const void*, const char*, const char*) {});
  Zorvane_ini();

  std::string romfs = std::string(dir) + "/volumes/romfs/Vexil";
  if (system(("mkdir -p " + romfs).c_str()) != 0) return 1;
  std::ofstream(romfs + "/NUVIK.gapp")
      << "<?xml version=\"1.0\"?><model version=\"2.0\" name=\"NUVIK\"><dimension width=\"800\" height=\"480\"/>"
         "<layers><layer name=\"overlay\" width=\"800\" height=\"480\"/></layers><screens><screen name=\"main\" "
         "default=\"1\"><instance layer=\"overlay\" index=\"0\"/></screen></screens></model>\n";
  nuvik_vexilIni();
  for (int i = 0; i < 400 && !nuvik_vexilApp(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!nuvik_vexilApp()) {
    fprintf(stderr, "bench_warning: the application was not created\n");
    return 1;
  }
  gre_io_t* w = gre_io_open(listen.c_str(), GRE_IO_MODE_WRITE);
  gre_io_buffer_t* b = gre_io_serialize(nullptr, nullptr, "app_init", nullptr, nullptr, 0);
  if (!w || !b || gre_io_send(w, b) < 0) return 1;
  gre_io_free_buffer(b);
  gre_io_close(w);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<double> chain, frame, decode;
  for (int i = 0; i < cycles; i++) {
    if (i % 5 == 0) burst();
    double t0 = benchNowUs();
    Zorvane_10ms();
    nuvik_vexilMon();
    nuvik_vexilComm();
    nuvik_10ms();
    chain.push_back(benchNowUs() - t0);
    // The engine takes the events on its own loop between the cycles, as on the device.
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < cycles; i++) {
    double t0 = benchNowUs();
    Zorvane_RX_RaceCar(1, 0x3D4, 0, 8, car);
    double t1 = benchNowUs();
    Zorvane_RX_OIDs(0, 0x3D7, 0, 8, oids);
    double t2 = benchNowUs();
    frame.push_back(t1 - t0);
    decode.push_back(t2 - t1);
  }
  printf("bench_warning: %d cycles\n", cycles);
  report("10 ms chain (burst every 5th)", chain);
  report("Zorvane_RX_RaceCar per frame", frame);
  report("burst decode (object-id frame)", decode);
  printf("chain p99 = %.3f %% of the 10 ms period (goal <= 1 %%)\n", benchPct(chain, 0.99) / 100.0);
  nuvik_vexilShutdown();
  nuvik_vexilWaitEnded(2000);
  mq_unlink(gre_io_queue_name_of(listen).c_str());
  mq_unlink(gre_io_queue_name_of(gui).c_str());
  if (system(("rm -rf " + std::string(dir)).c_str()) != 0) return 0;
  return 0;
}
