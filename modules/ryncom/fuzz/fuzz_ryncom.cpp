// Fuzz target of the device network's receive paths. The first byte picks the path:
//   0 a CI stream into bc_ci_receive, then the queued frames into the dispatcher
//   1 a beacon into the listener's steps (its address forced into 127.0.0.0/8)
//   2 a command multicast datagram, then the dispatcher
//   3 a DK stream into bc_dk_receive
//   4 a data datagram
// Frames reach the real handlers, the measurement server's included; after each input
// every node's lists are killed, so the memory of served lists stays bounded. Every
// datagram is an exact-size heap copy: a read past its end is seen.
// Streams are fed through a socket pair. The process first enters a network namespace
// of its own where it can, so nothing it does reaches any network.
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>

#include "modules/rtp/appman.h"
#include "modules/meas/meascalinfo.h"
#include "modules/ryncom/SerNet/sernet_man.h"
#include "modules/ryncom/ZiriVaz2/bc2_impl.h"
#include "modules/ryncom/comint.h"
#include "modules/ryncom/comint_test.h"
#include "modules/ryncom/meas_man.h"
#include "modules/ryncom/routing.h"
#include "modules/ryncom/ryncom.h"
#include "modules/ryncom/ryncom_dbg.h"
#include "modules/ryncom/tele/tele_app.h"
#include "platform/rtos/rtos.h"

namespace {

// An exact-size heap copy of n bytes (a valid pointer also for n = 0): a read past its
// end is seen.
std::unique_ptr<uint8_t[]> copyOf(const uint8_t* p, size_t n) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
  if (n > 0) memcpy(b.get(), p, n);
  return b;
}

void serveQueue() {
  static ci_msg_t q[64];
  for (int round = 0; round < 4; round++) {
    int n = comint_testDrainQueue(q, 64);
    if (n == 0) break;
    for (int i = 0; i < n && i < 64; i++) ci_serve_command(&q[i]);
  }
}

void stream(const uint8_t* data, size_t size, bool ci) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
  // The whole input fits the pair's buffer when it is not too long.
  size_t done = 0;
  while (done < size) {
    ssize_t r = write(sv[1], data + done, size - done);
    if (r <= 0) break;
    done += (size_t)r;
  }
  shutdown(sv[1], SHUT_WR);
  static bc2_channel_t ch;
  strcpy(ch.name, ci ? "CI" : "DK");
  ch.kind = ci ? 0 : 1;
  ch.pid = 9;
  ch.host = &hosts_list[9];
  for (int i = 0; i < 1000; i++) {
    int go = ci ? bc_ci_receive(&ch, sv[0]) : bc_dk_receive(&ch, sv[0]);
    if (go == 0) break;
  }
  close(sv[0]);
  close(sv[1]);
  if (ci) serveQueue();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    unshare(CLONE_NEWNET);
    rtosFailPointArm("rtos.task", -1);  // no receive task starts: nothing connects
    app_pid = 5;
    // Frames may open sinks that are never closed: small fifos keep the memory bounded
    // until the handle table runs out, which then serves the refusals.
    setenv("WOX_RYNCOM_MAX_FIFO_SLOTS", "4", 1);
    rtosSettingsReload();
    routing_ini();
    comint_testClear();
    SerNet_man_ini();
    dynkomm_ini();
    meascalinfo_init();
    meas_man_ini();
    gw_meas_ini();  // the measurement client takes the server's answers
    // Bounce answers with this key in handle B reach the ping's callback.
    (void)ryncom_dbg_pingKey();
    ready = true;
  }
  if (size < 1) return 0;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  // First byte 0xFF: a modem status datagram of the JSON telemetry receiver.
  if (data[0] == 0xFF) {
    tele_json_receive((const char*)p, n);
    return 0;
  }
  switch (data[0] % 5) {
    case 0:
      if (n <= 100000) stream(p, n, true);
      break;
    case 1: {
      size_t m = n < 1000 ? n : 1000;
      auto b = copyOf(p, m);
      if (m >= 4) b[0] = 127;  // loopback only
      uint32_t src = m >= 4 ? ci_get32(b.get()) : 0x7F000002u;
      bc2_handle_beacon(b.get(), m, src, 9851);
      break;
    }
    case 2: {
      size_t m = n < 512 ? n : 512;
      auto b = copyOf(p, m);
      bc2_mc_datagram(b.get(), m, 0x7F000002u);
      serveQueue();
      break;
    }
    case 3:
      if (n <= 100000) stream(p, n, false);
      break;
    case 4: {
      size_t m = n < BC2_BATCH ? n : BC2_BATCH;
      bc2_dk_datagram(copyOf(p, m).get(), m);
      break;
    }
  }
  for (uint16_t pid = 0; pid < ROUTING_PIDS; pid++) {
    ci_msg_t kill{};
    ci_put16(&kill.cmd, 0x0504);
    ci_put16(&kill.srcPid, pid);
    ci_put16(&kill.dstPid, 5);
    ci_serve_command(&kill);
  }
  serveQueue();
  return 0;
}
