// A private device folder and object namespace for one test process, so tests can
// run in parallel with each other and with other runs on the machine.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace rtos_test {

inline std::string& deviceDir() {
  static std::string d;
  return d;
}

inline int rmEntry(const char* p, const struct stat*, int, struct FTW*) { return remove(p); }

struct Env {
  Env() {
    deviceDir() = woxMakeDeviceDir("rtos_test");
    if (deviceDir().empty()) {
      deviceDir() = "/tmp";
      setenv("WOX_DEVICE_DIR", "/tmp", 1);
    }
    woxJoinNamespace("rtostest");
  }
  ~Env() {
    if (deviceDir().rfind("/tmp/wox_rtos_test_", 0) == 0) nftw(deviceDir().c_str(), rmEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
};

inline Env g_env;

// A name no other process uses.
inline std::string uniq(const char* base) { return std::string(base) + "_" + std::to_string(getpid()); }

}  // namespace rtos_test
