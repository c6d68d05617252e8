// The real program on a fresh device folder with an XCP port of its own and a chosen PID,
// for end-to-end tests that reach it with the test master; ended in order with the test.
#pragma once

#include <string>

#include "modules/xcp/tests/xcp_master.h"
#include "platform/testsupport/wox_proc.h"

namespace xcptest {

struct XcpDevice {
  WoxProc proc;
  uint16_t port = freeUdpPort();
  // pid < 0: the device's default PID.
  explicit XcpDevice(long pid) {
    proc.setEnv("WOX_APPPARAM_XCP_PORT", std::to_string(port));
    if (pid >= 0) proc.setEnv("WOX_APPPARAM_PID", std::to_string(pid));
  }
  // Started, and its XCP slave is up. The log keeps the lines of an earlier start on the
  // same folder: only lines of this start count.
  bool start() {
    started = proc.log().size();
    return proc.start() && proc.waitLog("Startup wox: took", 20000, started) &&
           proc.waitLog("xcpEthInit(): Set Task r_xcpEthDTO0", 5000, started);
  }
  // Index of the first log line of the latest start.
  size_t started = 0;
  ~XcpDevice() {
    if (proc.running()) {
      proc.postrun();
      proc.wait(15000);
    }
  }
};

}  // namespace xcptest
