// The simulated GPU, display and semaphores are named objects: each test process
// that draws on the "dave2d" render manager takes a name scope and device folder of
// its own, so that parallel test processes do not share them.
#pragma once

#include <string>

#include "platform/testsupport/wox_proc.h"

inline void plugins_dave2d_scope() {
  static std::string dir = [] {
    woxJoinNamespace("plugins");
    return woxMakeDeviceDir("plugins");
  }();
  (void)dir;
}
