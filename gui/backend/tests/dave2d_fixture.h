// A "dave2d" render manager on the simulated GPU for the back-end tests: a device
// folder and name scope of its own, a minimal application with the engine's file
// I/O and resource managers over a folder of test files, and helpers for frames,
// the frame buffer and the driver's command trace.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "gui/backend/backend.h"
#include "gui/backend/tests/log_capture.h"
#include "platform/board/board_gpu.h"
#include "platform/d2/d2_core.h"
#include "platform/rtos/rtos.h"
#include "platform/testsupport/wox_proc.h"

namespace d2f {

inline const std::string& deviceDir() {
  static std::string dir = [] {
    woxJoinNamespace("dave2d");
    return woxMakeDeviceDir("dave2d");
  }();
  return dir;
}

inline std::string filesDir() {
  std::string d = deviceDir() + "/bundle";
  mkdir(d.c_str(), 0755);
  return d;
}

inline void writeFile(const std::string& name, const std::vector<uint8_t>& data) {
  std::ofstream f(filesDir() + "/" + name, std::ios::binary);
  f.write((const char*)data.data(), (std::streamsize)data.size());
}

inline const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct App {
  gr_application_t app{};
  gr_app_managers_t mgrs{};
  App() {
    app.dir = strdup(filesDir().c_str());
    app.managers = &mgrs;
    mgrs.app = &app;
    mgrs.fio = gr_fiomgr_create_file();
    mgrs.fio->init(mgrs.fio, &app, nullptr);
    mgrs.resource = gr_resourcemgr_create();
    mgrs.resource->init(mgrs.resource, &app, "");
  }
  ~App() {
    mgrs.resource->fini(mgrs.resource);
    if (mgrs.fio->fini) mgrs.fio->fini(mgrs.fio);
    free(app.dir);
  }
};

struct Mgr {
  App a;
  gr_rendermgr_t* r = nullptr;
  int display_rc = -2;
  explicit Mgr(bool display = true, const char* opts = nullptr) {
    deviceDir();
    r = gr_rendermgr_create();
    a.mgrs.render = r;
    r->app = &a.app;
    EXPECT_EQ(r->init(r, &a.app, opts), 0);
    if (display) display_rc = r->display_init(r, 800, 480, 0x7888820, 0);
  }
  ~Mgr() { r->fini(r); }
  uint32_t fb(int x, int y) const { return board_frameBuffer()[(size_t)y * 1024 + (size_t)x]; }
  int frame() {
    r->display_start(r);
    return r->display_update(r);
  }
};

// Commands of the trace (kinds), oldest first.
inline std::vector<d2_trace_t> trace() {
  std::vector<d2_trace_t> v;
  for (int i = 0; i < d2core_traceCount(); i++) {
    d2_trace_t t;
    if (d2core_traceGet(i, &t)) v.push_back(t);
  }
  return v;
}

inline int countKind(const std::vector<d2_trace_t>& v, uint32_t kind) {
  int n = 0;
  for (auto& t : v) n += t.kind == kind;
  return n;
}

}  // namespace d2f
