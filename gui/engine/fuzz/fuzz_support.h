// Shared by the engine's fuzz targets (each includes it once): the engine log ends
// in the system log queue, which a fuzzing process does not have, so lines go
// nowhere; and the application of one input's model text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "gui/engine/engine.h"
#include "modules/syslog/syslog.h"

void syslogx(SyslogPrio_t, const char*, ...) {}
// No plugins unless the target brings its own table.
#ifndef FUZZ_OWN_PLUGINS
extern "C" {
gr_plugin_info_fn gre_static_plugins[] = {nullptr};
}
#endif
// The engine draws with the memory render manager here.
extern "C" gr_rendermgr_t* gr_rendermgr_create(void) { return gr_memrender_create(800, 480); }

inline void fuzz_quiet_log() {
  static bool once = [] {
    gre_log_set_sink([](int, const char*) {});
    return true;
  }();
  (void)once;
}

// The application of an input taken as model text, or null (also for inputs above
// 256 KiB, which only slow the fuzzer down).
inline gr_application_t* fuzz_model_app(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return nullptr;
  fuzz_quiet_log();
  std::string text(reinterpret_cast<const char*>(data), size);
  return gr_application_create_args(text.c_str(), GR_SOURCE_TEXT, nullptr, 0);
}
