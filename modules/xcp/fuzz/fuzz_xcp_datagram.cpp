// Fuzz target of the XCP slave's datagram handler: each input is a sequence of
// datagrams (u8 length, then that many bytes) handed to the handler as the receive
// task would, from one of two senders, after a CONNECT, with the calibration area set
// up. Answers are dropped from the transmit queue after every datagram; the DAQ
// sampling of every channel runs after each one, so configurations the fuzzer builds
// are also sampled. Every datagram is an exact-size heap copy: a read past its end is
// seen.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "modules/meas/seram.h"
#include "modules/xcp/xcp.h"
#include "platform/rtos/rtos.h"

// An exact-size heap copy of n bytes (a valid pointer also for n = 0): a read past its
// end is seen.
static std::unique_ptr<uint8_t[]> copyOf(const uint8_t* p, size_t n) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
  if (n > 0) memcpy(b.get(), p, n);
  return b;
}

static sockaddr_in sender(int which) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)(40000 + which));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    // No store task may start: the simulated kernel does not run in this process.
    rtosFailPointArm("rtos.task.r_seram", -1);
    seramInitializeOffsets();
    if (xcpInitializeNoTransport() != 0) return 0;
    ready = true;
  }
  sockaddr_in a = sender(0), b = sender(1);
  const uint8_t connect[6] = {2, 0, 0, 0, 0xFF, 0x00};
  xcpEthHandleDatagram(connect, sizeof connect, &a);
  size_t at = 0;
  while (at < size) {
    size_t n = data[at++];
    bool other = (n & 0x80) != 0;  // the top bit picks the sender
    n = (n & 0x7F) * 3;
    if (n > size - at) n = size - at;
    auto dgram = copyOf(data + at, n);
    at += n;
    xcpEthHandleDatagram(dgram.get(), n, other ? &b : &a);
    for (uint8_t ch = 0; ch < 5; ch++) xcpSendDAQ(ch);
    xcpDrainTxQueue();
  }
  // Leave no configuration behind for the next input.
  const uint8_t disconnect[5] = {1, 0, 0, 0, 0xFE};
  xcpEthHandleDatagram(disconnect, sizeof disconnect, &a);
  xcpEthHandleDatagram(disconnect, sizeof disconnect, &b);
  xcpDrainTxQueue();
  return 0;
}
